/* veskpmi.h: parallel method invocation over the objects of an application.
 *
 * An invoker (Veskpmi_invoke) names an application, a query that selects its objects, an evaluation
 * function and a merge function by their ids, and optional parameters. Every host of the store selects its
 * matching objects and hands them to the worker processes registered there for the application
 * (Veskpmi_worker_start); each worker evaluates its objects in parallel threads, merges the per-object
 * results with the merge function and merges its result into the invocation's results object. The invoker
 * gets the merged result, the counts of objects evaluated successfully and unsuccessfully, and (on request)
 * the exceptions: one record per failed object (the evaluation's non-zero return, or the client-library
 * error met reading the object) and per failed merge.
 *
 * Worker functions:
 *  - evaluation: (object data, its length, parameters, their length, &result, &result length) -> 0 or an
 *    exception code. The object data and the parameters belong to the module; a result must be allocated
 *    with Veskpmi_malloc and passes to the module. An invoke-once evaluation gets no object (NULL, 0).
 *  - merge: (destination, its length, source, its length, &merged, &merged length) -> 0 or an exception
 *    code. It may merge into the destination in place and return it, or return a new Veskpmi_malloc block
 *    (the module frees the old destination). The module frees the source.
 * Worker functions run on the module's worker threads; Veskpmi_get_key and the other accessors work only
 * there.
 *
 * Results: all calls return 1 on success, a VESKPMI_ERR_ code below, or a client-library code (vesklib.h).
 */
#ifndef VESK_VESKPMI_H
#define VESK_VESKPMI_H

#include <stdint.h>

#include "vesk/vesklib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VESKPMI_NUM_FUNC_IDS 64
#define VESKPMI_MAX_IMMEDIATE_PARAMS_LEN 32

/* Query forms (use_query_spec). */
#define VESKPMI_QUERY_NONE 0  /* every object of the application */
#define VESKPMI_QUERY_INDEX 1 /* a VESKPMI_QUERY_SPEC of index values */
#define VESKPMI_QUERY_BLOB 2  /* a query-spec blob (BLOB_VALUE_COLLECTION) */

#define VESKPMI_ERR_CANT_START_THREAD (-1301)
#define VESKPMI_ERR_INIT_NO_MEMORY (-1302)
#define VESKPMI_ERR_NO_MEMORY (-1303)
#define VESKPMI_ERR_CANT_OPEN_HANDLE (-1304)
#define VESKPMI_ERR_FUNC_ID_REGISTERED (-1305)
#define VESKPMI_ERR_BAD_ARGS_NULL (-1306)
#define VESKPMI_ERR_BAD_ARGS_APP_ID (-1307)
#define VESKPMI_ERR_BAD_ARGS_BOOL (-1308)
#define VESKPMI_ERR_BAD_ARGS_FUNC_ID (-1309)
#define VESKPMI_ERR_BAD_ARGS_QUERY (-1310)
#define VESKPMI_ERR_BAD_ARGS_PARAMS (-1311)
#define VESKPMI_ERR_NOT_WORKER_THREAD (-1312)
/* A results object the servers named could not be read (they report it; the caller gets an error). */
#define VESKPMI_ERR_RESULTS_UNREADABLE (-1313)

#define VESKPMI_APPID_INVOKE_ONCE 0x40000001u
#define VESKPMI_APPID_SYSTEM_BACKREST 0x30000002u
#define VESKPMI_ALL_APP_IDS 0xFFFFFFFFu

/* Index-value query (328 bytes). */
typedef struct VESKPMI_QUERY_SPEC {
    uint8_t match_all; /* 1: every index value must match; 0: any */
    uint32_t num_index_specs;
    VESK_INDEX_SPEC index_spec[8];
} VESKPMI_QUERY_SPEC;

/* One exception (48 bytes, little-endian). */
typedef struct VESKPMI_EXCEPTION {
    int32_t code;
    uint8_t is_eval; /* 1: an evaluation or the read of its object; 0: a merge */
    uint8_t reserved0;
    uint16_t reserved1;
    VESK_OBJKEY key; /* all zero for a merge */
} VESKPMI_EXCEPTION;

typedef struct VESKPMI_INVOKE_ARGS {
    uint32_t app_id;
    uint32_t func_id_eval;
    uint32_t func_id_merge;
    const void* pparams_obj; /* parameters handed to every evaluation; NULL exactly when the length is 0 */
    uint32_t params_obj_len;
    uint32_t query_spec_len;
    const void* pquery_spec;
    uint32_t timeout_s;
    uint8_t use_query_spec; /* VESKPMI_QUERY_ */
    uint8_t use_exceptions;
    /* outputs, written when the call returns 1; the caller frees both buffers with Veskpmi_free */
    uint32_t num_successful_out;
    uint32_t num_failed_out;
    void* presults_obj_out;
    uint32_t results_obj_len_out;
    VESKPMI_EXCEPTION* pexceptions_out;
    uint32_t num_exceptions_out;
} VESKPMI_INVOKE_ARGS;

typedef struct VESKPMI_INVOKE_EXT_ARGS {
    uint32_t event_app_id; /* the application whose workers run it */
    uint8_t ignore_sliding_timeouts;
    uint8_t is_singleton; /* a worker process runs one such invocation at a time */
    uint32_t invgrid_id;  /* the invocation grid whose workers run it (Vesklib_get_ig_id); 0: none */
} VESKPMI_INVOKE_EXT_ARGS;

typedef int32_t (*VESKPMI_EVAL_FUNC)(const void* pdata, uint32_t data_len, const void* pparams,
                                     uint32_t params_len, void** presult, uint32_t* presult_len);
typedef int32_t (*VESKPMI_MERGE_FUNC)(void* pdst, uint32_t dst_len, const void* psrc, uint32_t src_len,
                                      void** pmerged, uint32_t* pmerged_len);

/* ---- invoker ---- */
VESK_API int Veskpmi_invoke(VESKLIB_HANDLE hdl, VESKPMI_INVOKE_ARGS* args);
VESK_API int Veskpmi_invoke_ext(VESKLIB_HANDLE hdl, VESKPMI_INVOKE_ARGS* args,
                                const VESKPMI_INVOKE_EXT_ARGS* ext);
VESK_API void* Veskpmi_malloc(uint64_t size);
VESK_API void Veskpmi_free(void* p);

/* ---- worker ---- */
/* app_id VESKPMI_ALL_APP_IDS: the evaluation serves invocations of every application. */
VESK_API int Veskpmi_worker_register_eval_func(VESKPMI_EVAL_FUNC fn, uint32_t func_id, uint32_t app_id);
VESK_API int Veskpmi_worker_register_invoke_once_eval_func(VESKPMI_EVAL_FUNC fn, uint32_t func_id,
                                                           uint32_t app_id);
VESK_API int Veskpmi_worker_register_merge_func(VESKPMI_MERGE_FUNC fn, uint32_t func_id, uint32_t app_id);
/* thread_count 0: the number of online processors plus one, at most 32. */
VESK_API int Veskpmi_worker_init_ext(uint32_t thread_count);
VESK_API int Veskpmi_worker_start(uint32_t app_id);
VESK_API int Veskpmi_worker_init(uint32_t app_id);
VESK_API int Veskpmi_worker_stop(uint32_t app_id);
VESK_API int Veskpmi_worker_register_app_name(VESKLIB_HANDLE hdl, uint32_t app_id);
/* Serves an invocation grid: registers this process as a worker of the grid (the grid object of the given
 * id and type, MGTI_IG_TYPE_) and evaluates the grid's invocations with the functions registered for their
 * application or for VESKPMI_ALL_APP_IDS, until the grid stops or the server connection is lost. 1 then, or
 * the registration's failure. */
VESK_API int Veskpmi_worker_run_ig(uint32_t grid_id, uint32_t grid_type);
/* Accessors for worker functions (worker threads only, else -1312). */
VESK_API int Veskpmi_get_key(VESK_OBJKEY* key_out);
VESK_API int Veskpmi_get_worker_thread_index(void);
VESK_API int Veskpmi_worker_get_svr_host_id(uint32_t* id_out);
VESK_API int Veskpmi_get_worker_thread_count(void);

#ifdef __cplusplus
}
#endif

#endif
