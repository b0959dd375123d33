/* br.h: backup and restore of the store to files on every host.
 *
 * An invoking process backs up the objects of one application, of all applications or of the
 * Redis-protocol support application into files in a directory on every host of the store, and restores
 * them later. The operation runs as three invocations (preparation, main stage, completion) of the
 * reserved application 0x30000002 that every daemon's backup/restore worker executes; the global lock
 * object of that application lets one operation run in the store at a time and carries its statistics,
 * status and cancel requests.
 *
 * Backup directories lie inside the folder "backup" of each host's installation directory: a relative
 * path is taken inside it, an absolute path only when it lies inside it, and a path that leads out of it
 * (through "..", or a symbolic link) is refused with BR_ERR_BAD_ARGS_DIR_PATH.
 *
 * Results: 1 on success, a BR_ERR_ code below, or a client-library code (vesklib.h).
 */
#ifndef VESK_BR_H
#define VESK_BR_H

#include <stddef.h>
#include <stdint.h>

#include "vesk/vesklib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BR_TIMESTAMP_LEN 20
#define BR_MAX_DIR_PATH_LEN 128
#define BR_MAX_FILE_ID_LEN 128
#define BR_APPID_SYSTEM_BACKREST 0x30000002u
#define BR_ALL_APP_IDS 0xFFFFFFFFu

#define BR_ERR_NO_INSTALL_PATH (-1401)
#define BR_ERR_CANT_SETUP (-1402)
#define BR_ERR_CANT_ACCESS_DIR (-1403)
#define BR_ERR_CANT_INIT_FILE (-1404)
#define BR_ERR_FILE_ID_EXISTS (-1405)
#define BR_ERR_CANT_OPEN_FILE (-1406)
#define BR_ERR_CANT_OPEN_HANDLE (-1407)
#define BR_ERR_CANT_BACKUP_OBJ (-1408)
#define BR_ERR_CANT_CLOSE_HANDLE (-1409)
#define BR_ERR_CANT_CLOSE_FILE (-1410)
#define BR_ERR_CANT_DELETE_FILE (-1411)
#define BR_ERR_CANT_OPEN_LOCK_FILE (-1414)
#define BR_ERR_CANT_LIST_FILES (-1415)
#define BR_ERR_CANT_CREATE_FILE_LIST (-1416)
#define BR_ERR_CANT_WRITE_LOCK_FILE (-1417)
#define BR_ERR_CANT_CLOSE_LOCK_FILE (-1418)
#define BR_ERR_CANT_READ_LOCK_FILE (-1419)
#define BR_ERR_CANT_CLAIM_FILE (-1420)
#define BR_ERR_CANT_RESTORE_OBJ (-1421)
#define BR_ERR_CANT_DELETE_FILE_LIST (-1423)
#define BR_ERR_PARAMS_MISMATCH (-1424)
#define BR_ERR_IN_PROGRESS (-1425)
#define BR_ERR_NOT_IN_PROGRESS (-1426)
#define BR_ERR_INIT_NO_MEMORY (-1427)
#define BR_ERR_NO_MEMORY (-1428)
#define BR_ERR_CANT_START_THREAD (-1429)
#define BR_ERR_NOT_READY (-1430)
#define BR_ERR_BAD_ARGS_APP_ID (-1431)
#define BR_ERR_BAD_ARGS_BOOL (-1432)
#define BR_ERR_BAD_ARGS_DIR_PATH (-1433)
#define BR_ERR_BAD_ARGS_FILE_ID (-1434)
#define BR_ERR_BAD_ARGS_NULL (-1435)
#define BR_ERR_BAD_ARGS_QUERY (-1436)
#define BR_ERR_BAD_ARGS_WRONG_OP (-1437)
#define BR_ERR_LOW_MEMORY (-1451)
#define BR_ERR_REMOTE (-1452)

/* Index-value query (328 bytes, as VESKPMI_QUERY_SPEC). */
typedef struct BR_QUERY_SPEC {
    uint8_t match_all;
    uint32_t num_index_specs; /* 0 to 7 */
    VESK_INDEX_SPEC index_spec[8];
} BR_QUERY_SPEC;

typedef struct BR_ARGS {
    uint32_t app_id; /* BR_ALL_APP_IDS for all applications */
    uint8_t use_query_spec;
    BR_QUERY_SPEC query_spec;
    const char* pdir_path;    /* required */
    const char* pfile_id;     /* may be NULL */
    uint8_t use_timestamp;    /* backup only */
    uint8_t use_max_file_len; /* backup only */
    uint64_t max_file_len;    /* backup only, bytes */
    uint8_t overwrite;        /* restore only */
} BR_ARGS;

/* The parameters of an operation (632 bytes, little-endian): the same in every stage and host. */
typedef struct BR_PARAMS {
    char dir_path[BR_MAX_DIR_PATH_LEN];
    char file_id[BR_MAX_FILE_ID_LEN];
    char timestamp[BR_TIMESTAMP_LEN];
    uint32_t host_id;
    uint32_t app_id;
    uint32_t reserved0;
    uint8_t is_backup;
    uint8_t use_query_spec;
    uint8_t use_timestamp;
    uint8_t use_max_file_len;
    uint8_t overwrite;
    uint8_t align[3];
    uint64_t max_file_len;
    BR_QUERY_SPEC query_spec;
} BR_PARAMS;

typedef enum BR_STATUS { BR_STATUS_OK = 0, BR_STATUS_CANCELLED = 1, BR_STATUS_ERROR = 2 } BR_STATUS;

typedef enum BR_ASYNC_STATUS {
    BR_ASYNC_STATUS_CLEAR = 0,
    BR_ASYNC_STATUS_IN_PROGRESS = 1,
    BR_ASYNC_STATUS_COMPLETED = 2
} BR_ASYNC_STATUS;

/* Statistics of an operation (64 bytes, little-endian), summed over all hosts. */
typedef struct BR_STATS {
    uint64_t num_files_successful;
    uint64_t num_user_objs_successful;
    uint64_t num_name_objs_successful;
    uint64_t num_depy_objs_successful;
    uint64_t num_user_objs_skipped;
    uint64_t num_name_objs_skipped;
    uint64_t num_depy_objs_skipped;
    uint8_t status; /* BR_STATUS */
    uint8_t num_cancels;
    uint16_t reserved1;
    /* Objects that could not be backed up or restored whole (a Redis-protocol object whose chunk chain
     * could not be read to its end, a record the store refused); was reserved2 (always 0). */
    uint32_t num_objs_failed;
} BR_STATS;

/* Data of the global lock object (696 bytes). */
typedef struct BR_GLOBAL_LOCK_OBJ {
    BR_STATS stats;
    BR_PARAMS params;
} BR_GLOBAL_LOCK_OBJ;

#ifdef __cplusplus
static_assert(sizeof(BR_QUERY_SPEC) == 328, "BR_QUERY_SPEC");
static_assert(sizeof(BR_PARAMS) == 632, "BR_PARAMS");
static_assert(offsetof(BR_PARAMS, timestamp) == 256, "timestamp");
static_assert(offsetof(BR_PARAMS, host_id) == 276, "host_id");
static_assert(offsetof(BR_PARAMS, app_id) == 280, "app_id");
static_assert(offsetof(BR_PARAMS, is_backup) == 288, "is_backup");
static_assert(offsetof(BR_PARAMS, overwrite) == 292, "overwrite");
static_assert(offsetof(BR_PARAMS, max_file_len) == 296, "max_file_len");
static_assert(offsetof(BR_PARAMS, query_spec) == 304, "query_spec");
static_assert(sizeof(BR_STATS) == 64, "BR_STATS");
static_assert(offsetof(BR_STATS, status) == 56, "status");
static_assert(offsetof(BR_STATS, num_cancels) == 57, "num_cancels");
static_assert(sizeof(BR_GLOBAL_LOCK_OBJ) == 696, "BR_GLOBAL_LOCK_OBJ");
#endif

/* Whole operations on the caller's thread and handle; *pstats_out receives the final statistics. */
VESK_API int Br_backup(VESKLIB_HANDLE hdl, const BR_ARGS* pargs, BR_STATS* pstats_out);
VESK_API int Br_restore(VESKLIB_HANDLE hdl, const BR_ARGS* pargs, BR_STATS* pstats_out);
/* Background operations of this process (one at a time): started here, followed with Br_check_completion.
 * With close_hdl_when_done the handle belongs to the operation from the call on. */
VESK_API int Br_start_backup(VESKLIB_HANDLE hdl, uint8_t close_hdl_when_done, const BR_ARGS* pargs);
VESK_API int Br_start_restore(VESKLIB_HANDLE hdl, uint8_t close_hdl_when_done, const BR_ARGS* pargs);
VESK_API int Br_check_completion(VESKLIB_HANDLE hdl, BR_ASYNC_STATUS* pstatus_out, BR_STATS* pstats_out,
                                 BR_PARAMS* pparams_out, int32_t* pret_out);
/* The operation that runs in the store, from any process. */
VESK_API int Br_get_stats(VESKLIB_HANDLE hdl, uint8_t* pis_in_progress_out, BR_STATS* pstats_out,
                          BR_PARAMS* pparams_out);
VESK_API int Br_cancel(VESKLIB_HANDLE hdl, uint8_t* pis_in_progress_out, BR_STATUS* pstatus_out);
/* Time limit of an operation in seconds (0: none); 3600 until set. */
VESK_API void Br_set_timeout(uint32_t seconds);

/* The worker that every daemon runs. */
VESK_API int Br_worker_init(uint32_t ra_appid);
VESK_API int Br_worker_start(uint32_t ra_appid);
VESK_API int Br_worker_stop(uint32_t ra_appid);
VESK_API void Br_worker_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
