/* climgt.h: the management interface to the daemons of a store (management client library libvesk_mgtcli).
 *
 * A management program starts the library once (Climgt_init or Climgt_init_ex), then asks any daemon of
 * the store for its host list, host records, store information and region map, changes host parameters
 * and sends host commands. Requests run on management handles (0..63); the functions without a handle
 * argument use the library's own reading handle. Functions return 1 on success (some a count), or one of
 * the negative CLIMGT_ERR_ codes; the server error value that explains -110, -114 and -115 is fetched
 * with Climgt_get_last_errval.
 */
#ifndef VESK_CLIMGT_H
#define VESK_CLIMGT_H

#include <stdint.h>

#include "vesk/mgti.h"
#include "vesk/vesklib.h"
#include "vesk/vesk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------------
 * Handles, results and error codes
 * ------------------------------------------------------------------------------------------------------ */

typedef uint32_t CLIMGT_HANDLE;
#define CLIMGT_DEF_MAX_HANDLES 64
#define CLIMGT_NULL_HANDLE 64u

#define CLIMGT_RET_SUCCESS 1
#define CLIMGT_ERR_FAILED (-1)               /* start-up failed; argument or operation failure */
#define CLIMGT_ERR_NO_REMCLI_CONN (-101)     /* remote client without an open management connection */
#define CLIMGT_ERR_DT_NOT_DELIVERED (-102)   /* a message did not reach its digital-twin instance */
#define CLIMGT_ERR_IG_EXISTS (-103)          /* an invocation grid of that name exists */
#define CLIMGT_ERR_BAD_ARGS (-104)           /* invalid argument */
#define CLIMGT_ERR_BAD_MODEL_FILE (-105)     /* not a usable model file */
#define CLIMGT_ERR_BAD_HANDLE (-106)         /* invalid or unallocated handle */
#define CLIMGT_ERR_BAD_PARAM (-110)          /* a parameter is invalid; the reason is the error value */
#define CLIMGT_ERR_DATA_PENDING (-111)       /* an announced reply body was not read or discarded */
#define CLIMGT_ERR_REMOTE_UNREACHABLE (-112) /* remote hosts cannot be reached, or the reply failed */
#define CLIMGT_ERR_NO_MEMORY (-113)          /* not enough memory in this process */
#define CLIMGT_ERR_NOT_COMPLETED (-114) /* the server did not complete it; the reason is the error value */
#define CLIMGT_ERR_CANT_ADD (-115)      /* a gateway, remote store or provider cannot be added */
#define CLIMGT_ERR_CANT_START (-116)    /* the management or service client library fails to start */
#define CLIMGT_ERR_CANT_CONNECT (-117)  /* the local daemon cannot be reached */
#define CLIMGT_ERR_NO_DATA (-118)       /* no reply body is announced on the handle */
#define CLIMGT_ERR_CANT_WRITE_PARAMS (-119) /* the client parameters file cannot be written */
#define CLIMGT_ERR_NOT_FOUND (-122)         /* the named remote store or gateway was not found */
#define CLIMGT_ERR_NOT_STARTED (-123)       /* the library has not been started */
#define CLIMGT_ERR_GWY_NOT_FOUND (-130)     /* the gateway to remove is not configured */

/* ------------------------------------------------------------------------------------------------------
 * Hosts, statuses and commands
 * ------------------------------------------------------------------------------------------------------ */

#define MGTI_THIS_HOST 0x7F000001u /* the daemon that answers (127.0.0.1) */
#define MGTI_ALL_HOSTS 0xFFFFFFFFu
#define MGTI_MAX_NHOSTS 256
#define MGTI_MAX_NPART 1024

/* Host statuses as management clients see them. */
#define MGTI_HOST_UNKNOWN 0
#define MGTI_HOST_INACTIVE 1
#define MGTI_HOST_JOINING 2
#define MGTI_HOST_ACTIVE 3
#define MGTI_HOST_LEAVING 4
#define MGTI_HOST_STARTING 5 /* starting, or isolated by a network outage */
#define MGTI_HOST_NOT_READY 6
#define MGTI_HOST_NOT_CONNECTED 7 /* inactive and connected to no host group */
#define MGTI_HOST_MAX_STATUS 7

/* Store statuses (MGTI_STOR_INFO.status). */
#define MGTI_STORE_UNKNOWN 0
#define MGTI_STORE_INACTIVE 1
#define MGTI_STORE_ACTIVE 2
#define MGTI_STORE_READ_ONLY 3
#define MGTI_STORE_NOT_READY 4

/* Host commands (Climgt_cmd_host). */
#define MGTI_CMD_JOIN 1
#define MGTI_CMD_LEAVE 2
#define MGTI_CMD_RESTART 3
#define MGTI_CMD_RESTART_NOW 4
#define MGTI_CMD_LOG_STATS 5
#define MGTI_CMD_GROUP_CONNECT_CREATE 6
#define MGTI_CMD_GROUP_CONNECT 7
#define MGTI_CMD_GROUP_CREATE 8
#define MGTI_CMD_GROUP_DISCONNECT 9
#define MGTI_CMD_NEW_KEYPAIR 10
#define MGTI_CMD_FREE_MEM 11
#define MGTI_CMD_MAX 11

/* Management commands (Climgt_mgt_cmd). */
#define MGTI_MGT_CMD_NONE 0
#define MGTI_MGT_CMD_NET_ON 1
#define MGTI_MGT_CMD_NET_OFF 2
#define MGTI_MGT_CMD_DEBUG 3
#define MGTI_MGT_CMD_BREAK 4

/* Server error values with a meaning of their own to callers. */
#define MGTI_ERR_CMD_MIN 14
#define MGTI_ERR_CMD_MAX 25
#define MGTI_ERR_VAL_NOT_READY 64
#define MGTI_ERR_VAL_NO_BR 66 /* no backup or restore is in progress */
#define MGTI_ERR_VAL_STORE_CHANGED 105
#define MGTI_ERR_CANNOT_CREATE_KEYPAIR 117
#define MGTI_ERR_MTREE_MIN 200
#define MGTI_ERR_MTREE_MAX 206

/* Region statuses of the region status map. */
#define MGTI_REGION_NONE 0
#define MGTI_REGION_READY 1
#define MGTI_REGION_WORKING 2
#define MGTI_REGION_MOVING 3
#define MGTI_REGION_NOT_READY 4
#define MGTI_REGION_UNKNOWN 5

/* Remote-store commands (Climgt_cli_cmd). */
#define MGTI_CLI_CMD_TEST 1
#define MGTI_CLI_CMD_START 2
#define MGTI_CLI_CMD_START_SYNC 3
#define MGTI_CLI_CMD_STOP 4
#define MGTI_CLI_CMD_POPULATE 5
#define MGTI_CLI_CMD_MAX 5

/* Operations on store access descriptors (Climgt_set_store_acc_info). */
#define MGTI_STORE_ACC_OP_SELECT 1
#define MGTI_STORE_ACC_OP_DESELECT 2
#define MGTI_STORE_ACC_OP_REMOVE 3
#define MGTI_STORE_ACC_OP_ADD 4
#define MGTI_STORE_ACC_OP_DESELECT_NOWRITE 5

/* Remote-client access states reported for that name (MGTI_REMSTORE_STATS.status). */
#define MGTI_REMCLI_NOT_OPEN 0
#define MGTI_REMCLI_NOT_CONFIGURED 1
#define MGTI_REMCLI_OPEN 2

/* ------------------------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------------------------ */

/* One host of a host list (12 bytes). */
typedef struct MGTI_HLIST_ENTRY {
    uint32_t host_id;
    uint8_t is_local; /* 1 for the daemon that answered */
    uint8_t reserved[3];
    uint32_t status; /* MGTI_HOST_ */
} MGTI_HLIST_ENTRY;

/* The store information (144 bytes). Counts and rates are store-wide. */
typedef struct MGTI_STOR_INFO {
    uint32_t status; /* MGTI_STORE_ */
    uint32_t num_hosts;
    uint32_t num_objects;
    uint32_t reserved12;
    uint64_t object_mem_kb;
    uint32_t reads_per_sec;
    uint32_t updates_per_sec;
    uint32_t creates_per_sec;
    uint32_t deletes_per_sec;
    uint32_t num_timed_objects;
    uint32_t num_untimed_objects;
    uint32_t max_timeout_min;
    uint32_t event_posts_per_sec;
    uint32_t invokes_per_sec;
    char local_store_name[80];
    uint32_t reserved140;
} MGTI_STOR_INFO;

/* One partition's record (88 bytes); beyond the partition number its fields are the daemon's. */
typedef struct MGTI_PART_INFO {
    uint32_t partno;
    uint8_t data[84];
} MGTI_PART_INFO;

/* Performance totals since the daemon started (16 bytes). */
typedef struct MGTI_PERF_INFO {
    uint32_t reads;
    uint32_t updates;
    uint32_t creates;
    uint32_t removes;
} MGTI_PERF_INFO;

/* Load information (32 bytes). */
typedef struct MGTI_LOAD_INFO {
    uint32_t reserved0;
    uint32_t reserved4;
    uint32_t reserved8;
    uint32_t num_mastered; /* partitions this host masters */
    uint32_t reserved16;
    uint32_t reserved20;
    uint32_t num_moving; /* partitions being moved */
    uint8_t reserved28;
    uint8_t load_balancing; /* 1 while load balancing is active */
    uint8_t reserved30[2];
} MGTI_LOAD_INFO;

/* One partition of the region status map (16 bytes); the map has MGTI_MAX_NPART of them. */
typedef struct MGTI_HMP_ENTRY {
    uint8_t status; /* MGTI_REGION_ */
    uint8_t reserved1[3];
    uint32_t master; /* address of the host that masters the partition, 0 for none */
    uint8_t reserved8[8];
} MGTI_HMP_ENTRY;
#define MGTI_HMP_MAP_SIZE (MGTI_MAX_NPART * 16)

/* Statistics of one remote store (100 bytes). */
typedef struct MGTI_REMSTORE_STATS {
    char name[80];
    uint32_t status;
    uint32_t rate;
    uint32_t gw; /* gateways in use */
    uint32_t qlength;
    uint8_t sync_all;
    uint8_t access_mode;
    uint8_t reserved98[2];
} MGTI_REMSTORE_STATS;

/* The client statistics (808 bytes). */
typedef struct MGTI_CLI_STATS {
    uint32_t num_rem_stores;
    uint32_t reserved4;
    MGTI_REMSTORE_STATS stores[MGTI_DEF_MAX_REM_STORES];
} MGTI_CLI_STATS;

/* Statistics of a backup or restore (Climgt_br_get_stats). */
#define CLIMGT_BR_MAX_DIR_PATH_LEN 128
#define CLIMGT_BR_MAX_FILE_ID_LEN 128
typedef struct CLIMGT_BR_STATS {
    uint64_t num_files_successful;
    uint64_t num_user_objs_successful;
    uint64_t num_name_objs_successful;
    uint64_t num_depy_objs_successful;
    uint64_t num_user_objs_skipped;
    uint64_t num_name_objs_skipped;
    uint64_t num_depy_objs_skipped;
    uint32_t status; /* 0 OK, 1 cancelled, 2 error */
    uint64_t reserved1;
    uint64_t num_objs_successful;
    uint64_t reserved2;
    uint64_t num_objs_skipped;
    char dir_path[CLIMGT_BR_MAX_DIR_PATH_LEN];
    char file_id[CLIMGT_BR_MAX_FILE_ID_LEN];
    uint8_t is_backup;
    uint32_t host_id; /* the client host that started it */
    uint32_t app_id;
    uint8_t use_max_file_len;
    uint64_t max_file_len;
    uint8_t overwrite;
} CLIMGT_BR_STATS;

/* The arguments of a backup or restore start. */
typedef struct CLIMGT_BR_ARGS {
    uint32_t app_select; /* 0 all namespaces, 1 the default namespace, 2 the one named by papp_name */
    const char* papp_name;
    const char* pdir_path;    /* NULL: "backup" (the backup directory of every host's installation) */
    const char* pfile_id;     /* NULL: a backup's file id is its start time */
    uint8_t use_max_file_len; /* backup only */
    uint64_t max_file_len;    /* backup only, bytes */
    uint8_t overwrite;        /* restore only */
} CLIMGT_BR_ARGS;

/* The result of a completion check. */
typedef struct CLIMGT_BR_COMPLETION {
    uint8_t is_in_progress; /* this process's operation runs */
    uint8_t is_completed;   /* it completed, and this call collected its result */
    uint32_t errval;        /* when completed: 1 for success, else the error value */
} CLIMGT_BR_COMPLETION;

/* The result of a poll. */
typedef struct CLIMGT_BR_POLL_INFO {
    uint8_t is_in_progress;     /* a backup or restore runs in the store */
    uint8_t is_own_in_progress; /* it is this process's */
    CLIMGT_BR_STATS stats;
    uint8_t is_completed; /* this process's operation completed since the last check */
    uint32_t completion_errval;
    CLIMGT_BR_STATS final_stats;
} CLIMGT_BR_POLL_INFO;

/* ------------------------------------------------------------------------------------------------------
 * Start-up, handles and the library's state
 * ------------------------------------------------------------------------------------------------------ */

VESK_API int Climgt_init(void);
VESK_API int Climgt_init_ex(int open_handles);
VESK_API void Climgt_cleanup(void);
VESK_API CLIMGT_HANDLE Climgt_open(uint32_t host_id);
VESK_API int Climgt_close(CLIMGT_HANDLE hdl);
VESK_API int Climgt_free_handle(CLIMGT_HANDLE hdl);
VESK_API CLIMGT_HANDLE Climgt_get_handle(void);
VESK_API uint32_t Climgt_get_version(void);
VESK_API uint32_t Climgt_get_last_errval(void);
VESK_API int Climgt_set_retry_params(int ntries, int wait_seconds);
VESK_API void Climgt_svccli_cleanup(void);

/* Announced reply bodies. */
VESK_API int Climgt_get_read_data_hdl(CLIMGT_HANDLE hdl, void* buffer, uint32_t length);
VESK_API int Climgt_get_read_data(void* buffer, uint32_t length);
VESK_API int Climgt_flush_read_data_hdl(CLIMGT_HANDLE hdl);
VESK_API int Climgt_flush_read_data(void);

/* ------------------------------------------------------------------------------------------------------
 * Host and store information
 * ------------------------------------------------------------------------------------------------------ */

VESK_API int Climgt_get_hostlist_hdl(CLIMGT_HANDLE hdl, MGTI_HLIST_ENTRY* entries, uint32_t capacity);
VESK_API int Climgt_get_hostlist(MGTI_HLIST_ENTRY* entries, uint32_t capacity);
VESK_API int Climgt_get_hostlist_void(MGTI_HLIST_ENTRY* entries, uint32_t capacity);
VESK_API int Climgt_get_hostinfo_hdl(CLIMGT_HANDLE hdl, uint32_t host_id, MGTI_HOST_INFO* record);
VESK_API int Climgt_get_hostinfo(uint32_t host_id, MGTI_HOST_INFO* record);
VESK_API int Climgt_get_hostinfo_void(uint32_t host_id, MGTI_HOST_INFO* record);
VESK_API int Climgt_set_hostinfo_hdl(CLIMGT_HANDLE hdl, MGTI_HOST_INFO* record);
VESK_API int Climgt_set_hostinfo(MGTI_HOST_INFO* record);
VESK_API int Climgt_set_hostinfo_void(MGTI_HOST_INFO* record);
VESK_API int Climgt_get_storinfo_hdl(CLIMGT_HANDLE hdl, MGTI_STOR_INFO* record);
VESK_API int Climgt_get_storinfo(MGTI_STOR_INFO* record);
VESK_API int Climgt_get_storinfo_void(MGTI_STOR_INFO* record);
VESK_API int Climgt_get_partinfo_hdl(CLIMGT_HANDLE hdl, uint32_t partno, MGTI_PART_INFO* record);
VESK_API int Climgt_get_partinfo(uint32_t partno, MGTI_PART_INFO* record);
VESK_API int Climgt_get_partinfo_void(uint32_t partno, MGTI_PART_INFO* record);
VESK_API int Climgt_get_perfinfo_hdl(CLIMGT_HANDLE hdl, MGTI_PERF_INFO* record);
VESK_API int Climgt_get_perfinfo(MGTI_PERF_INFO* record);
VESK_API int Climgt_get_perfinfo_void(MGTI_PERF_INFO* record);
VESK_API int Climgt_get_loadinfo_hdl(CLIMGT_HANDLE hdl, MGTI_LOAD_INFO* record);
/* The region status map: MGTI_MAX_NPART entries (MGTI_HMP_MAP_SIZE bytes). */
VESK_API int Climgt_get_hmp_status_hdl(CLIMGT_HANDLE hdl, MGTI_HMP_ENTRY* map);
VESK_API int Climgt_get_hmp_status(MGTI_HMP_ENTRY* map);
VESK_API int Climgt_get_hmp_status_void(MGTI_HMP_ENTRY* map);
/* The interface addresses of this host (local clients only); returns their number. */
VESK_API int Climgt_get_local_if_list(uint32_t* addresses, uint32_t subnet_mask, uint32_t capacity);

/* ------------------------------------------------------------------------------------------------------
 * Host commands, change waits and store-wide commands
 * ------------------------------------------------------------------------------------------------------ */

VESK_API int Climgt_cmd_host_hdl(CLIMGT_HANDLE hdl, uint32_t host_id, uint32_t command);
VESK_API int Climgt_cmd_host(uint32_t host_id, uint32_t command);
/* Blocks until some host's status changes (host id MGTI_ALL_HOSTS). */
VESK_API int Climgt_await_host_change_hdl(CLIMGT_HANDLE hdl, uint32_t host_id);
VESK_API int Climgt_await_host_change(uint32_t host_id);
VESK_API int Climgt_mgt_cmd_hdl(CLIMGT_HANDLE hdl, uint32_t command, uint32_t argument, uint32_t* value);
VESK_API int Climgt_mgt_cmd(uint32_t command, uint32_t argument, uint32_t* value);
VESK_API int Climgt_clear_store_hdl(CLIMGT_HANDLE hdl);
VESK_API int Climgt_clear_store(void);
VESK_API int Climgt_test_store_hdl(CLIMGT_HANDLE hdl);
VESK_API int Climgt_test_store(void);
/* Sends the close message on the reading handle (which nonzero) or the waiting handle (which 0). */
VESK_API void Climgt_request_close(int which);

/* ------------------------------------------------------------------------------------------------------
 * Client information
 * ------------------------------------------------------------------------------------------------------ */

/* The daemon's client information. Credential texts of the credential-file provider come attached to
 * their descriptors and belong to the caller. */
VESK_API int Climgt_get_client_info_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_INFO* record);
VESK_API int Climgt_get_client_info(MGTI_CLI_INFO* record);
VESK_API int Climgt_get_client_info_void(MGTI_CLI_INFO* record);
VESK_API int Climgt_get_client_stats_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_STATS* record);
VESK_API int Climgt_get_client_stats(MGTI_CLI_STATS* record);
VESK_API int Climgt_get_client_stats_void(MGTI_CLI_STATS* record);
/* Statistics of one remote store; for MGTI_REMCLI_STORE_NAME the state of remote-client access
 * (status MGTI_REMCLI_*), or -122 on a local-client installation. The handle is not used. */
VESK_API int Climgt_get_remstore_stats_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REMSTORE_STATS* entry);
VESK_API int Climgt_get_remstore_stats(const char* name, MGTI_REMSTORE_STATS* entry);
VESK_API int Climgt_get_remstore_stats_void(const char* name, MGTI_REMSTORE_STATS* entry);

/* Validates a client information record and stores it on the daemon, which keeps it in step on every host.
 * A credential-file provider's descriptor carries its text (parameter 0), which is sent after the record. */
VESK_API int Climgt_set_client_info_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_INFO* record);
VESK_API int Climgt_set_client_info(MGTI_CLI_INFO* record);
VESK_API int Climgt_set_client_info_void(MGTI_CLI_INFO* record);
/* The gateways the daemon uses for a remote store: up to capacity entries, *count all of them. */
VESK_API int Climgt_get_active_gateway_list_hdl(CLIMGT_HANDLE hdl, const char* name,
                                                MGTI_REM_GATEWAY* entries, uint32_t capacity,
                                                uint32_t* count);
VESK_API int Climgt_get_active_gateway_list(const char* name, MGTI_REM_GATEWAY* entries, uint32_t capacity,
                                            uint32_t* count);
VESK_API int Climgt_get_active_gateway_list_void(const char* name, MGTI_REM_GATEWAY* entries,
                                                 uint32_t capacity, uint32_t* count);
/* A remote-store command (MGTI_CLI_CMD_); an empty name means every store for start and stop. For
 * MGTI_REMCLI_STORE_NAME, MGTI_CLI_CMD_POPULATE fills this installation's gateways from the store. */
VESK_API int Climgt_cli_cmd_hdl(CLIMGT_HANDLE hdl, uint32_t command, const char* name);
VESK_API int Climgt_cli_cmd(uint32_t command, const char* name);
VESK_API int Climgt_cli_cmd_void(uint32_t command, const char* name);
/* One remote-store entry and, for a store reached through an access provider, its descriptor (whose
 * credential-file text, if any, belongs to the caller: free()). The handle is not used. */
VESK_API int Climgt_get_remstore_info_ex_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry,
                                             MGTI_STORE_ACC* descriptor);
VESK_API int Climgt_get_remstore_info_ex(const char* name, MGTI_REM_INFO* entry, MGTI_STORE_ACC* descriptor);
VESK_API int Climgt_get_remstore_info_ex_void(const char* name, MGTI_REM_INFO* entry,
                                              MGTI_STORE_ACC* descriptor);
VESK_API int Climgt_get_remstore_info_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry);
VESK_API int Climgt_get_remstore_info(const char* name, MGTI_REM_INFO* entry);
VESK_API int Climgt_get_remstore_info_void(const char* name, MGTI_REM_INFO* entry);
/* Adds, replaces or (remove nonzero) removes a remote-store entry. The handle is not used. */
VESK_API int Climgt_set_remstore_info_ex_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry,
                                             MGTI_STORE_ACC* descriptor, int remove);
VESK_API int Climgt_set_remstore_info_ex(const char* name, MGTI_REM_INFO* entry, MGTI_STORE_ACC* descriptor,
                                         int remove);
VESK_API int Climgt_set_remstore_info_ex_void(const char* name, MGTI_REM_INFO* entry,
                                              MGTI_STORE_ACC* descriptor, int remove);
VESK_API int Climgt_set_remstore_info_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry,
                                          int remove);
VESK_API int Climgt_set_remstore_info(const char* name, MGTI_REM_INFO* entry, int remove);
VESK_API int Climgt_set_remstore_info_void(const char* name, MGTI_REM_INFO* entry, int remove);
/* Adds or (remove nonzero) removes one gateway (address and server port) of a remote store. */
VESK_API int Climgt_set_gateway_info_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_GATEWAY* gateway,
                                         int remove);
VESK_API int Climgt_set_gateway_info(const char* name, MGTI_REM_GATEWAY* gateway, int remove);
VESK_API int Climgt_set_gateway_info_void(const char* name, MGTI_REM_GATEWAY* gateway, int remove);
/* Announces the list of connected remote clients (MGTI_REMCLI_ENTRY_SIZE bytes each: address, connections);
 * read it with Climgt_get_read_data_hdl. */
#define MGTI_REMCLI_ENTRY_SIZE 8
VESK_API int Climgt_get_remcli_list_hdl(CLIMGT_HANDLE hdl, uint32_t* length);
VESK_API int Climgt_get_remcli_list(uint32_t* length);
VESK_API int Climgt_get_remcli_list_void(uint32_t* length);

/* ------------------------------------------------------------------------------------------------------
 * Invocation grids
 * ------------------------------------------------------------------------------------------------------ */

#define CLIMGT_IG_NAME_LEN 256
#define CLIMGT_MAX_IG_NAMES 1024
/* The invocation grids of the store: the keys of their grid objects (a VESK_KEY_LIST) and their names
 * (CLIMGT_IG_NAME_LEN bytes each, in key order, for at most the first CLIMGT_MAX_IG_NAMES keys). Both
 * belong to the caller (free()); both are NULL when the store has no grid. 1, or -1. A grid stops on every
 * host when its grid object is removed (Climgt_remove_key). */
VESK_API int Climgt_get_igs(VESK_KEY_LIST** keys_out, char** names_out);
/* Starts a grid of Node.js workers on every host for the digital-twin model in the file (a .js file, or a
 * .zip holding "<model>.js"), with the worker arguments (Node.js size settings only), and gives its grid
 * id when grid_id is not NULL. 1; -1 a NULL argument; -104 bad argument; -122 the file cannot be opened;
 * -113 no memory; -105 not a .js or .zip file or it cannot be read; -112 the store cannot be reached or
 * written; -103 the grid exists already; -114 otherwise. */
VESK_API int Climgt_start_node_ig(const char* model, const char* path, const char* worker_args,
                                  uint32_t* grid_id);
/* Posts a message (1 to 4096 bytes) to the digital-twin instance of the model. 1; -1 a NULL argument or
 * length 0; -104 bad argument; -113 no memory; -112 the reply cannot be read or the store not reached;
 * -102 the instance failed the message; -114 otherwise. */
VESK_API int Climgt_post_DT_msg(const char* model, const char* instance, const void* msg, uint32_t len);

/* ------------------------------------------------------------------------------------------------------
 * Authorization of namespaces by users
 * ------------------------------------------------------------------------------------------------------ */

/* One record of an authorization listing (820 bytes): a namespace's method (entry_type 0), a user's
 * permissions (entry_type 1), or a current login (entry_type 0, with permissions and times). */
typedef struct MGTI_AUTH_LIST {
    uint32_t app_id;
    uint32_t auth_method; /* 1 default, 2 custom, 3 mixed */
    uint8_t entry_type;   /* 0 namespace or login, 1 user */
    uint8_t reserved9[3];
    uint32_t permissions; /* 1 read, 2 write, 3 both */
    uint32_t timeout_s;
    uint32_t expire_time;
    char app_name[281];
    char prov_path[257];
    char user_name[257];
    uint8_t reserved819;
} MGTI_AUTH_LIST;
#define MGTI_AUTH_LIST_SIZE 820
#define MGTI_AUTH_ALL_APPS 0xFFFFFFFFu

/* Sets a namespace's method (0 removes it; 2 custom and 3 mixed need the provider program's path). */
VESK_API int Climgt_auth_set_name_hdl(CLIMGT_HANDLE hdl, const char* app_name, uint32_t method,
                                      const char* path);
VESK_API int Climgt_auth_set_name(const char* app_name, uint32_t method, const char* path);
/* Sets a user's permissions (1 to 3) and login timeout in seconds (1 to 3932100); both 0 remove the user. */
VESK_API int Climgt_auth_set_user_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user,
                                      uint32_t permissions, uint32_t timeout_s);
VESK_API int Climgt_auth_set_user(const char* app_name, const char* user, uint32_t permissions,
                                  uint32_t timeout_s);
/* Removes every authorization setting. */
VESK_API int Climgt_auth_clear_hdl(CLIMGT_HANDLE hdl);
VESK_API int Climgt_auth_clear(void);
/* Removes users (null namespace: all namespaces; null user: all users). */
VESK_API int Climgt_auth_clear_user_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user);
VESK_API int Climgt_auth_clear_user(const char* app_name, const char* user);
/* Announces the selected settings as MGTI_AUTH_LIST records; read them with Climgt_get_read_data_hdl. */
VESK_API int Climgt_auth_list_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user, int list_names,
                                  int list_users, uint32_t* length);
VESK_API int Climgt_auth_list(const char* app_name, const char* user, int list_names, int list_users,
                              uint32_t* length);
/* Announces the current logins as MGTI_AUTH_LIST records. */
VESK_API int Climgt_auth_list_logins_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user,
                                         uint32_t* length);
VESK_API int Climgt_auth_list_logins(const char* app_name, const char* user, uint32_t* length);
/* Ends logins (null: all namespaces, all users). */
VESK_API int Climgt_auth_clear_logins_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user);
VESK_API int Climgt_auth_clear_logins(const char* app_name, const char* user);
/* Logs the user in to the namespace with its default credential and out again (a test of the login). */
VESK_API int Climgt_auth_login(const char* app_name, const char* user);

/* ------------------------------------------------------------------------------------------------------
 * The client parameters of this installation (vesk_client_params.txt)
 * ------------------------------------------------------------------------------------------------------ */

/* A remote-client installation's parameters; credential-file texts in the record returned belong to the
 * caller (free()). -114 on a local installation or when the file cannot be read. */
VESK_API int Climgt_get_rem_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra);
VESK_API int Climgt_set_rem_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra);
/* A local installation's client parameters; -114 on a remote-client installation. */
VESK_API int Climgt_get_lcl_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra);
VESK_API int Climgt_set_lcl_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra);
/* The store access descriptors (room for MGTI_MAX_STORE_ACC_DESCR); their number. Credential-file texts
 * stay the library's and are valid until the next call that re-reads the parameters. */
VESK_API int Climgt_get_store_acc_info(MGTI_STORE_ACC* descriptors);
VESK_API int Climgt_get_store_acc_info_void(MGTI_STORE_ACC* descriptors);
/* Selects, deselects, removes or adds a store access provider (MGTI_STORE_ACC_OP_). */
VESK_API int Climgt_set_store_acc_info(const char* store_name, MGTI_STORE_ACC* descriptor, int operation);
VESK_API int Climgt_set_store_acc_info_void(const char* store_name, MGTI_STORE_ACC* descriptor,
                                            int operation);

/* ------------------------------------------------------------------------------------------------------
 * Namespaces and data sets (through the service client library)
 * ------------------------------------------------------------------------------------------------------ */

/* Gathers the namespace list (plain, or with object counts: 2 instead of 1 when the servers are too old to
 * count) on the shared service-client handle: 1 (or 2) with the number of namespaces in *count_out. A count
 * above 0 must be followed by the matching get with that count, which copies the list and releases it. */
VESK_API int Climgt_read_appname_list(uint32_t* count_out);
VESK_API int Climgt_read_appname_list_ext(uint32_t* count_out);
VESK_API int Climgt_get_appname_data(VESK_APPNAME_ENTRY* buffer, uint32_t count);
VESK_API int Climgt_get_appname_data_ext(VESK_APPNAME_ENTRY_EXT* buffer, uint32_t count);
/* The keys of the cached data sets (a VESK_KEY_LIST, the caller's to free(); NULL when there is none). 1, -1
 * when no handle could be taken, or the client library's code. */
VESK_API int Climgt_get_hdsk(VESK_KEY_LIST** list_out);
/* The key string of an object as text (the caller's to free(); NULL when the object has none). 1, -1, or the
 * client library's code (-109 not found). */
VESK_API int Climgt_get_keystring(char** keystring_out, VESK_OBJKEY key);
/* Removes an object: the removal's result; -1 when no handle could be taken. */
VESK_API int Climgt_remove_key(VESK_OBJKEY key);

/* ------------------------------------------------------------------------------------------------------
 * Backup and restore
 * ------------------------------------------------------------------------------------------------------ */

/* A backup or restore runs in the store as this process's background operation: started here, followed
 * with Climgt_br_check_completion (or Climgt_br_poll) until it completes. -114 with the error value on a
 * failure (65: another backup or restore runs; 52, 73, 74: a refused argument). */
VESK_API int Climgt_br_start_backup(const CLIMGT_BR_ARGS* args);
VESK_API int Climgt_br_start_restore(const CLIMGT_BR_ARGS* args);
VESK_API int Climgt_br_check_completion(CLIMGT_BR_COMPLETION* completion, CLIMGT_BR_STATS* stats);
/* Statistics of the backup or restore that runs in the store; -114 with error value 66 when none runs. */
VESK_API int Climgt_br_get_stats(CLIMGT_BR_STATS* stats);
VESK_API int Climgt_br_get_stats_int(CLIMGT_BR_STATS* stats, uint8_t trace_unreachable);
/* Cancels the running operation; *prev_status_out 0 it ran and is cancelled now, 1 it was cancelled
 * already, 2 it had ended with an error. -114 with error value 66 when none runs. */
VESK_API int Climgt_br_cancel(int* prev_status_out);
VESK_API int Climgt_br_poll(CLIMGT_BR_POLL_INFO* info);

#ifdef __cplusplus
}
#endif

#endif /* VESK_CLIMGT_H */
