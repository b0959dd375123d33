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

/* Starts the library, once per process. grid_id 0: a plain Node.js client that only sends twin messages
 * and log records (cb must be NULL, model_buf may be NULL). Any other grid id: a worker of that Node.js
 * grid; cb receives the grid's twin messages and model_buf (at least NSHIM_MODEL_NAME_BUF bytes) the model
 * name; the model's files are in Nshim_get_js_path() when it returns. 1, or -1 (the reason is traced). */
VESK_API int32_t Nshim_init(uint32_t grid_id, NSHIM_HOST_CB cb, char* model_buf, uint32_t buf_len);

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

/* Queues a message to the twin (model, instance) of the model's grid. 1, or -1 when it cannot be queued
 * (too many waiting, no memory, bad arguments). Returns at once; the message is sent in the background. */
VESK_API int32_t Nshim_send_to_twin(const char* model, const char* instance, const void* data, uint32_t len);

/* Answers the source of the message the instance is handling (the grid that sent it, or the web gateway
 * connector, for which the data must be JSON). 1, or -1 (no message of that instance is being handled,
 * invalid JSON for the connector, or it cannot be queued). */
VESK_API int32_t Nshim_send_to_source(const char* model, const char* instance, const void* data,
                                      uint32_t len);

/* Queues a log record of the model: two code bytes and a text (cut to 4096 characters). The second
 * argument is not used. */
VESK_API void Nshim_log_msg(const char* model, const char* unused, uint8_t code0, uint8_t code1,
                            const char* text);

/* Queues the model's JSON schema (at most 65536 characters) for the widget models. */
VESK_API void Nshim_set_js_schema(const char* model, const char* schema);

/* ---- Node.js grids and twins through a client handle of the caller (libvesk_svccli's Vesklib_open);
 * each returns 1 on success. ---- */

/* Stores the model (a .js file or a .zip holding "<model>.js") and the grid object of a new Node.js grid
 * "__<model>_IG" and gives its grid id. -1 bad argument (a model name of 1 to 120 characters without "/",
 * "\\" or control characters, not "." or ".."), -2 file cannot be opened, -3 no memory, -4 not a .js or
 * .zip file or it cannot be read, -5 the store cannot be reached or written, -6 the grid exists already, or
 * the client library's code. Model and grid objects are taken only from management programs. */
VESK_API int32_t Ncli_start_ig(uint32_t hdl, const char* model, const char* path, const char* worker_args,
                               uint32_t* grid_id);
/* Removes the grid and model objects (with clear, also every object of the model's application). */
VESK_API int32_t Ncli_stop_ig(uint32_t hdl, const char* model, uint8_t clear);
/* Removes the grid object and stores it again five seconds later. */
VESK_API int32_t Ncli_restart_ig(uint32_t hdl, const char* model);
/* Posts one message (at most 4096 bytes) to the twin (model, instance) of the grid grid_id; outside: the
 * sender is in no grid. ev_params must be NULL. -1 bad argument, -2 no memory, -3 the reply cannot be read,
 * -4 the instance failed the message, or the client library's code. */
VESK_API int32_t Ncli_post_msg(uint32_t hdl, uint32_t grid_id, uint8_t outside, const char* model,
                               const char* instance, const void* ev_params, const void* payload,
                               uint32_t len);
/* Gathers the statistics of the model's twins from its grid and stores the twin statistics document
 * under ("__orvellan_twin_statistics", model). */
VESK_API int32_t Ncli_gen_stats(uint32_t hdl, uint32_t grid_id, const char* model);
/* Stores the system statistics widget definition. */
VESK_API int32_t Ncli_start_sys_stats(uint32_t hdl);

/* Diagnostics. Ncli_test_query runs a widget query over the "StatusTracker" application's objects on the
 * server invocation grid and prints its results: 1; -3 the invocation failed; -4 no results; -5 no
 * memory; -6 the results cannot be read. Ncli_test_msgq exercises the web connector's message queue
 * (enqueue, read, purge, append, read back): 1, or the first failing step's client code (-1 when a read
 * handed back other messages than were queued). */
VESK_API int32_t Ncli_test_query(uint32_t hdl);
VESK_API int32_t Ncli_test_msgq(uint32_t hdl);

#ifdef __cplusplus
}
#endif

#endif
