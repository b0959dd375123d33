/* nshim.h: the C interface of libvesk_node_interop, the native half of a Node.js worker that hosts the
 * JavaScript digital-twin models of an invocation grid. The Node.js program loads the library, starts it
 * with Nshim_init and from then on the library connects it to the store. Strings are NUL-terminated. */
#ifndef VESK_NSHIM_H
#define VESK_NSHIM_H

#include <stdint.h>

#include "vesk/vesk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Smallest model name buffer a grid worker passes to Nshim_init (a model name has at most 120
 * characters). */
#define NSHIM_MODEL_NAME_BUF 121

/* Operations of the host callback. */
#define NSHIM_OP_CREATE 1  /* the instance has no stored state: data NULL, n 0 */
#define NSHIM_OP_STATE 2   /* the instance's stored state: data the state text, n its length */
#define NSHIM_OP_MESSAGE 3 /* a message: data the payload (NUL-terminated), n the source grid id */

/* Results of the host callback: 1 success; for NSHIM_OP_MESSAGE, -2 when the instance is not in the
 * host's memory (the library then loads its state and delivers again); anything else fails the message. */
#define NSHIM_CB_OK 1
#define NSHIM_CB_NOT_LOADED (-2)

typedef int32_t (*NSHIM_HOST_CB)(uint64_t op, const char* model, const char* instance, const void* data,
                                 uint64_t n);

/* The directory the model's files were written to, ending in "/" ("" before start-up). */
VESK_API const char* Nshim_get_js_path(void);

/* The kind of model the library hosts: always 0 (JavaScript). */
VESK_API int32_t Nshim_get_model_type(void);

/* Writes a line of the host program into the trace when tracing is on. */
VESK_API void Nshim_trace_msg(const char* msg);

/* Records the state the host gives for an instance while handling a message of that instance (it is
 * stored when the message completes) and returns, in a list the host frees with Nshim_free_lrulist, the
 * ids of the instances it must drop from memory to stay under the memory bound (NULL and 0 when none).
 * Returns 1, or -1 (no message of that instance is being handled, bad arguments, no memory). */
VESK_API int32_t Nshim_put_object(const char* model, const char* instance, const void* state, uint32_t len,
                                  char*** drop_list, uint32_t* drop_count);

/* Frees a list of instance ids from Nshim_put_object. */
VESK_API void Nshim_free_lrulist(char** list, uint32_t count);

/* The bytes of instance states the host may keep in memory before the oldest are dropped
 * (1,000,000,000 unless set). */
VESK_API void Nshim_set_max_mem(uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
