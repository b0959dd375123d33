/* vesklib.h: the application interface to the store (service client library libvesk_svccli, link with
 * -lvesk_svccli). Everything an application needs is declared and explained here.
 *
 * Configuration. The library starts itself on the first call that needs it (or on Vesklib_init). It reads
 * its settings from the installation directory: the directory named by the environment variable VESK_HOME
 * (ending in "/"), else the default installation directory. There it reads the client parameters file
 * "vesk_client_params.txt" (retries, access time, client mode, remote stores) and, when this host runs a
 * daemon, the host parameters file "vesk_params.txt" (the service port). Without a host parameters file
 * the library is a remote client and needs a remote store configured in the client parameters file. The
 * trace log "vesk_tlog0.txt" in the log directory says what start-up decided and why it failed.
 *
 * Results. Functions return 1 (VESKLIB_RET_SUCCESS; some also other positive values, as said with them)
 * or one of the negative VESKLIB_ERR_ codes below, whose texts Vesklib_get_error_msg returns. A start-up
 * failure (-101) is final for the process: every later call returns it.
 *
 * Handles. Requests run on handles (Vesklib_open). A handle carries one request at a time; a second
 * request on a busy handle returns VESKLIB_ERR_HANDLE_BUSY (-103) rather than waiting. A read is two
 * steps: after a read returns with a non-zero length the handle stays busy until the caller has pulled
 * all the data (Vesklib_get_read_data) or discarded it (Vesklib_flush_read_data). Handles are not shared
 * between processes.
 *
 * Time. Every network step of a request is limited by the access time of the client parameters
 * (max_access_time, seconds; 0 = unlimited) or of Vesklib_override_init_params (milliseconds); a step
 * that outlives it fails with VESKLIB_ERR_TIMEOUT (-118). Object timeouts are timeout words (below).
 *
 * Records. Parameter records passed by pointer (VESKLIB_OBJ_PARAMS, VESKLIB_OBJ_PARAMS_EXT,
 * VESK_OBJ_METADATA, VESKLIB_EXTDATA_DESCR, VESK_INDEX_HDR, ...) must be zero-filled before the caller
 * sets the fields it uses: unused and reserved fields are read and must be 0.
 */
#ifndef VESK_VESKLIB_H
#define VESK_VESKLIB_H

#include <stddef.h>
#include <stdint.h>

#include "vesk/vesk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------------
 * Keys
 * ------------------------------------------------------------------------------------------------------ */

/* 16 bytes of an object id, seen as two u64, four u32 or sixteen u8. */
typedef union VESK_OBJ_ID {
    uint64_t u64_comp[2];
    uint32_t u32_comp[4];
    uint8_t u8_comp[16];
} VESK_OBJ_ID;

/* The key of every object (40 bytes, the same in memory and on the wire). */
typedef struct VESK_OBJKEY {
    uint32_t app_id;
    uint8_t flags;      /* VESK_OBJKEY_FLAG_ */
    uint8_t type_index; /* carried unchanged */
    uint16_t reserved;
    VESK_OBJ_ID ext_obj_id;
    VESK_OBJ_ID obj_id;
} VESK_OBJKEY;

#define VESK_OBJKEY_FLAG_EXT_ID 0x02 /* the extended object id is part of the key (256-bit key) */
#define VESK_OBJKEY_FLAG_STRING 0x10 /* the key was made from a string (such keys carry 0x12) */
#define VESK_OBJKEY_FLAG_PARTNO 0x20 /* the low 16 bits of obj_id word 0 name the partition */

/* Keys are equal by app_id, obj_id, bit 1 of flags and, with that bit, ext_obj_id. */
#define VESK_OBJKEY_IS_EQ(k1, k2)                                                                            \
    ((k1).app_id == (k2).app_id && (k1).obj_id.u64_comp[0] == (k2).obj_id.u64_comp[0] &&                     \
     (k1).obj_id.u64_comp[1] == (k2).obj_id.u64_comp[1] &&                                                   \
     (((k1).flags ^ (k2).flags) & VESK_OBJKEY_FLAG_EXT_ID) == 0 &&                                           \
     (((k1).flags & VESK_OBJKEY_FLAG_EXT_ID) == 0 ||                                                         \
      ((k1).ext_obj_id.u64_comp[0] == (k2).ext_obj_id.u64_comp[0] &&                                         \
       (k1).ext_obj_id.u64_comp[1] == (k2).ext_obj_id.u64_comp[1])))

#define VESK_OBJKEY_IS_NULL(k)                                                                               \
    ((k).app_id == 0 && (k).flags == 0 && (k).ext_obj_id.u64_comp[0] == 0 &&                                 \
     (k).ext_obj_id.u64_comp[1] == 0 && (k).obj_id.u64_comp[0] == 0 && (k).obj_id.u64_comp[1] == 0)

/* ------------------------------------------------------------------------------------------------------
 * Application ids
 * ------------------------------------------------------------------------------------------------------ */

#ifndef MGTI_DEF_APP_ID
#define MGTI_DEF_APP_ID 0x00000000u
#define MGTI_ALL_APP_IDS 0xFFFFFFFFu
#define MGTI_MAX_APP_ID 0x0FFFFFFFu
#define MGTI_APPID_SPACE_MASK 0xF0000000u
#define MGTI_APPSP_USER 0x00000000u
#define MGTI_APPID_TEST 0x10000000u
#define MGTI_APPID_SYSTEM_BACKREST 0x30000002u
#define MGTI_APPID_SYSTEM_CLEAR 0x30000009u
#define MGTI_APPID_INVOKE 0x40000000u
#define MGTI_APPID_INVOKE_ONCE 0x40000001u
#endif
#define VESKLIB_APPID_APPNAME_RECORDS 0x30000001u /* application-name records */
#define VESKLIB_APPID_INLINE_RESULTS 0x40000002u  /* inline invocation results and parameters */

#define VESKLIB_DEF_MAX_APPNM_LEN 280

/* ------------------------------------------------------------------------------------------------------
 * Handles, results and error codes
 * ------------------------------------------------------------------------------------------------------ */

typedef uint32_t VESKLIB_HANDLE; /* (table << 16) | entry; Vesklib_open returns 0xFFFFFFFF (-1) on failure */
#define VESKLIB_NULL_HANDLE 0xFFFFFFFFu

typedef uintptr_t VESKLIB_COOKIE; /* copied into the request and returned unchanged in its reply */

#define VESKLIB_RET_SUCCESS 1
#define VESKLIB_ERR_CANT_INIT (-101)
#define VESKLIB_ERR_BAD_HANDLE (-102)
#define VESKLIB_ERR_HANDLE_BUSY (-103)
#define VESKLIB_ERR_CANT_CONNECT (-104)
#define VESKLIB_ERR_BAD_KEY (-105)
#define VESKLIB_ERR_BAD_ARGS (-106)
#define VESKLIB_ERR_CANT_ACCESS (-107)
#define VESKLIB_ERR_OBJ_EXISTS (-108)
#define VESKLIB_ERR_OBJ_NOT_FOUND (-109)
#define VESKLIB_ERR_NOT_READING (-110)
#define VESKLIB_ERR_APPNAME_IN_USE (-111)
#define VESKLIB_ERR_OBJ_LOCKED (-112)
#define VESKLIB_ERR_NOT_USED (-113)
#define VESKLIB_ERR_NO_MEMORY (-114)
#define VESKLIB_ERR_OP_FAILED (-115)
#define VESKLIB_ERR_NOT_READY (-117)
#define VESKLIB_ERR_TIMEOUT (-118)
#define VESKLIB_ERR_OBJ_READING (-119)
#define VESKLIB_ERR_VERSION_MISMATCH (-120)
#define VESKLIB_ERR_BAD_PROPERTIES (-121)
#define VESKLIB_ERR_NO_AUTHORIZATION (-122)
#define VESKLIB_ERR_LOGGED_IN (-123)
#define VESKLIB_ERR_NOT_AUTHORIZED (-124)
#define VESKLIB_ERR_REMOTE_DENIED (-125)
#define VESKLIB_ERR_NO_REMOTE_STORE (-126)
#define VESKLIB_ERR_NO_LOCAL_NAME (-127)
#define VESKLIB_ERR_PROXY_FOUND (-128)
#define VESKLIB_ERR_NOT_IMPLEMENTED (-129)
#define VESKLIB_ERR_CANCELLED (-130)
#define VESKLIB_ERR_DATA_CANCELLED (-131)
#define VESKLIB_ERR_BAD_PARENTS (-132)
#define VESKLIB_ERR_REMOTE_READ_FAILED (-133)

/* ------------------------------------------------------------------------------------------------------
 * Object parameters, index values, metadata and extended data
 * ------------------------------------------------------------------------------------------------------ */

/* Timeout word of an object: bits 28-31 the granularity, bits 0-27 the value; 0 = no timeout. Minutes
 * (granularity 0) up to 65535, or seconds (granularity 1, VESKLIB_TIMEOUT_SECONDS(s)) up to 4194303. */
#ifndef MGTI_TIMEOUT_GRAN_MINUTES
#define MGTI_TIMEOUT_GRAN_MINUTES 0u
#define MGTI_TIMEOUT_GRAN_SECONDS 1u
#endif
#define VESKLIB_TIMEOUT_GRAN_MINUTES 0u
#define VESKLIB_TIMEOUT_GRAN_SECONDS 1u
#define VESKLIB_MAX_TIMEOUT_MINUTES 65535u
#define VESKLIB_MAX_TIMEOUT_SECONDS 4194303u
#define VESKLIB_TIMEOUT_SECONDS(s) (0x10000000u | (uint32_t)(s))

/* The older parameter record (96 bytes). */
typedef struct VESKLIB_OBJ_PARAMS {
    uint32_t timeout;
    uint8_t absolute_timeout;
    uint8_t allow_lru;
    uint8_t allow_repl;
    uint8_t reserved;
    uint32_t num_parents;
    VESK_OBJKEY parent_list[2];
} VESKLIB_OBJ_PARAMS;

/* The parameter record every put reads (120 bytes); fields past parent_list are read only as
 * params_ver (or put flag 0x400 for reserved2) says. */
typedef struct VESKLIB_OBJ_PARAMS_EXT {
    uint32_t timeout;
    uint8_t absolute_timeout; /* 0 sliding; 1 and 2 the absolute forms */
    uint8_t allow_lru;
    uint8_t allow_repl;
    uint8_t allow_remote;
    uint8_t backstore_mode; /* 0, 1 or 2 (params_ver >= 1) */
    uint8_t pad0;
    uint16_t num_parents;
    uint8_t params_ver; /* 0, 1 or 2 */
    uint8_t immutable;  /* params_ver >= 1 */
    uint16_t pad1;
    VESK_OBJKEY parent_list[2];
    uint32_t backstore_timeout; /* params_ver >= 1, at most 65535 */
    uint32_t coherency_timeout; /* params_ver 2, at most 65535 */
    uint32_t takeover_count;    /* params_ver 2 */
    uint8_t coherency_policy;   /* params_ver 2: 0, 1 or 2 */
    uint8_t reserved0;
    uint16_t reserved1;
    uint32_t reserved2; /* sent as param6 with put flag 0x400 */
    uint32_t reserved3;
} VESKLIB_OBJ_PARAMS_EXT;

/* One index value, compared as four 64-bit words. */
typedef union VESK_INDEX_VALUE {
    uint64_t u64_comp[4];
    uint32_t u32_comp[8];
    uint8_t u8_comp[32];
} VESK_INDEX_VALUE;

#define VESK_INDEX_SPEC_FLAG_SET 0x1
typedef struct VESK_INDEX_SPEC {
    uint16_t index; /* 0 to 7 */
    uint16_t flags; /* bit 0: the value is set */
    uint32_t reserved;
    VESK_INDEX_VALUE value;
} VESK_INDEX_SPEC;

#define VESKLIB_DEF_MAX_INDEX 8

/* An object's metadata record (448 bytes in memory, on the wire and in object record files). */
typedef struct VESK_OBJ_METADATA {
    VESK_INDEX_SPEC index_spec[VESKLIB_DEF_MAX_INDEX];
    uint32_t size;
    uint32_t timeout;
    uint8_t absolute_timeout;
    uint8_t allow_lru;
    uint8_t allow_repl;
    uint8_t backstore_mode;
    uint16_t num_parents;
    uint8_t immutable;
    uint8_t timeout_granularity;
    uint32_t backstore_timeout;
    uint32_t coherency_timeout;
    uint32_t param0;
    uint32_t param1;
    VESK_OBJKEY parent_list[2];
    uint32_t takeover_count;
    uint8_t coherency_policy;
    uint8_t replication_status;
    uint8_t is_proxy;
    uint8_t allow_remote;
    uint32_t create_tm;
    uint32_t update_tm;
} VESK_OBJ_METADATA;

/* Block types of extended data. */
#define MGTI_EXTDATA_NULL 0
#define MGTI_EXTDATA_KEYSTRING 1
#define MGTI_EXTDATA_PROPSPEC 2
#define MGTI_EXTDATA_PARENTS 3
#define MGTI_EXTDATA_MAX_TYPE 3
#define VESKLIB_MAX_DATA_BLOCKS 3

typedef struct VESKLIB_BLOCK_DESCR {
    const void* pdata;
    uint32_t data_len;  /* not 0 */
    uint32_t data_type; /* MGTI_EXTDATA_ type */
} VESKLIB_BLOCK_DESCR;

/* The data argument of a put with VESKLIB_PUT_EXTDATA; its length argument is its size (56). */
typedef struct VESKLIB_EXTDATA_DESCR {
    uint32_t reserved0;
    uint32_t reserved1;
    const void* pobj_data;
    uint32_t obj_data_len; /* at most 0x40000000 */
    uint32_t num_blocks;   /* 0 to 2 */
    VESKLIB_BLOCK_DESCR block_list[2];
} VESKLIB_EXTDATA_DESCR;

/* The same with room for all three blocks; its length argument is its size (72). */
typedef struct VESKLIB_EXTDATA_DESCR3 {
    uint32_t reserved0;
    uint32_t reserved1;
    const void* pobj_data;
    uint32_t obj_data_len;
    uint32_t num_blocks; /* 0 to 3 */
    VESKLIB_BLOCK_DESCR block_list[VESKLIB_MAX_DATA_BLOCKS];
} VESKLIB_EXTDATA_DESCR3;

/* Put flags. */
#define VESKLIB_PUT_CREATE 0x1
#define VESKLIB_PUT_UPDATE 0x2
#define VESKLIB_PUT_LOCK_ON_CREATE 0x4
#define VESKLIB_PUT_LOCKED_UPDATE 0x8
#define VESKLIB_PUT_UNLOCK 0x10
#define VESKLIB_PUT_CHECK_VERSION 0x20
#define VESKLIB_PUT_EXTDATA 0x40
#define VESKLIB_PUT_OPT_80 0x80
#define VESKLIB_PUT_OPT_100 0x100
#define VESKLIB_PUT_OPT_200 0x200
#define VESKLIB_PUT_OPT_400 0x400

/* Put status word bits. */
#define VESKLIB_PUT_STATUS_CREATED 0x1
#define VESKLIB_PUT_STATUS_UPDATED 0x2
#define VESKLIB_PUT_STATUS_GWY_CHANGED 0x4
#define VESKLIB_PUT_STATUS_REMOTE_FORM 0x8

/* Read options (the flags argument of Vesklib_read_obj_ext_opt and the other reads that take one). The
 * options without a meaning here are carried to the server, which interprets them. */
#define VESKLIB_READ_LOCK 0x1    /* lock the object; the result is the lock ticket */
#define VESKLIB_READ_THROUGH 0x2 /* ask for a read-through (needs the read-through rules) */
#define VESKLIB_READ_OPT_10 0x10
#define VESKLIB_READ_APPLY_THROUGH_RULES 0x20 /* apply the read-through rules for this read */
#define VESKLIB_READ_LOCAL_KEYS 0x40          /* with a partition key: the keys held in that partition */
#define VESKLIB_READ_OPT_80 0x80
#define VESKLIB_READ_KEY2 0x100     /* a second key is given (with 0x80 it is sent) */
#define VESKLIB_READ_OPT_200 0x200  /* needs extra request bytes */
#define VESKLIB_READ_DT_STATS 0x400 /* with a partition key: digital-twin statistics */

/* Version option of the reads: send the caller's version (1) or not (0). */
#define VESKLIB_VERSION_OPT_NONE 0
#define VESKLIB_VERSION_OPT_SEND 1

/* Remove options (Vesklib_remove_obj_ext): carried to the server. */
#define VESKLIB_REMOVE_OPT_2 0x2

/* Read status word bits. */
#define VESKLIB_READ_STATUS_RESULT5 0x1
#define VESKLIB_READ_STATUS_PARAM3_BIT0 0x2
#define VESKLIB_READ_STATUS_GWY_CHANGED 0x4
#define VESKLIB_READ_STATUS_PARAM3_BIT1 0x8

/* Start-up flags of Vesklib_init_ext. */
#define VESKLIB_INIT_LOCAL 0x1      /* a plain local client whenever this host runs a daemon; no statistics */
#define VESKLIB_INIT_FIRST_ADDR 0x2 /* ask gateways for their first address */
#define VESKLIB_INIT_WAIT_GWY 0x4   /* with no gateway active, pause and try again instead of failing */

/* Lock tickets: bits 0-15 the client id, bits 16-23 a request byte that is never 0 in a valid ticket. */
#define PART_NULL_LOCK_TKT 0u

/* Read-metadata options (Vesklib_read_metadata_ext) and update-metadata options. */
#define VESKLIB_READMETA_LOCK 0x1        /* lock the object; the result is the lock ticket */
#define VESKLIB_READMETA_OPT_10 0x10     /* carried to the server */
#define VESKLIB_UPDATEMETA_TIMEOUT 0x200 /* apply the record's timeout (a timeout word) */

/* ------------------------------------------------------------------------------------------------------
 * Application names and information
 * ------------------------------------------------------------------------------------------------------ */

#define VESKLIB_APPID_APPINFO 0x30000004u     /* application information records */
#define MGTI_APPID_SYSTEM_INVGRID 0x30000005u /* invocation-grid objects */
#define MGTI_DEF_MAX_REM_STORES 8
#define MGTI_MAX_STORE_NAME_LEN 79

/* One listed application name (Vesklib_get_appname_data), 292 bytes. */
typedef struct VESK_APPNAME_ENTRY {
    char name[284]; /* zero-filled behind the name, so always terminated */
    uint32_t name_len;
    uint32_t app_id;
} VESK_APPNAME_ENTRY;

/* One listed application with its object counts (Vesklib_get_appname_data_ext), 328 bytes. */
typedef struct VESK_APPNAME_ENTRY_EXT {
    char name[284];
    uint32_t name_len; /* 0 when the application has no name record */
    uint32_t app_id;
    uint32_t count;   /* objects of the application (0 from an old server) */
    uint32_t min_len; /* smallest and largest data length */
    uint32_t max_len;
    uint32_t reserved1[2];
    uint64_t total_bytes; /* data bytes of all its objects */
    uint32_t reserved2[2];
} VESK_APPNAME_ENTRY_EXT;

/* An application's remote-store names (Vesklib_set_app_remstore_access, Vesklib_read_appinfo), 652 bytes. */
typedef struct MGTI_APP_INFO {
    uint8_t reserved[8];
    uint32_t num_stores; /* 1 to 8 */
    char store_names[MGTI_DEF_MAX_REM_STORES][MGTI_MAX_STORE_NAME_LEN + 1];
} MGTI_APP_INFO;

/* The reply data of a query: the count and the keys (a count has the 8-byte head only). */
typedef struct VESK_KEY_LIST {
    uint32_t reserved; /* the query's operation */
    uint32_t count;
    VESK_OBJKEY keys[1]; /* count keys */
} VESK_KEY_LIST;

/* ------------------------------------------------------------------------------------------------------
 * Queries and invocations
 * ------------------------------------------------------------------------------------------------------ */

#define VESKLIB_INDEX_OP_QUERY 1
#define VESKLIB_INDEX_OP_INVOKE 2
#define VESKLIB_INDEX_OP_INVOKE_ONE_KEY 3
#define VESKLIB_INDEX_OP_COUNT 4

#define VESKLIB_QUERY_INDEX_MATCH_ANY 0
#define VESKLIB_QUERY_INDEX_MATCH_ALL 1
#define VESKLIB_QUERY_USE_QUERY_SPEC 2

#define VESKLIB_PARAMS_KEY 0            /* the parameters are the object named by params_key */
#define VESKLIB_PARAMS_IMMEDIATE 1      /* up to 32 parameter bytes in params_key itself */
#define VESKLIB_PARAMS_KEY_IS_POINTER 2 /* length u32 at params_key, the bytes' address 24 bytes further */
#define VESKLIB_MAX_INLINE_PARAMS_LEN 65536

/* Built-in system operations. */
#define VESKLIB_SYSOP_STORE_TEST 0xA5A50CFF00000001ull
#define VESKLIB_SYSOP_STORE_CLEAR 0xA5A50CFF00000003ull
#define VESKLIB_SYSOP_APP_COUNTS 0xA5A50CFF00000004ull
#define VESKLIB_SYSOP_MERGE_APP_COUNTS 0xA5A50CFF00000005ull

/* A query, count or invocation request (104 bytes), followed in the caller's buffer by the index specs,
 * the query-spec blob or, for VESKLIB_INDEX_OP_INVOKE_ONE_KEY, the one key. Zero-fill it first. */
typedef struct VESK_INDEX_HDR {
    uint32_t reserved;  /* operation: VESKLIB_INDEX_OP_ */
    uint32_t app_id;    /* application whose objects are selected */
    uint32_t num_index; /* index specs that follow, or the query-spec length with reserved1 2 */
    uint32_t reserved1; /* selection: VESKLIB_QUERY_ */
    uint64_t invoke_op; /* evaluation operation (invocations) */
    uint64_t merge_op;  /* merge operation */
    uint32_t timeout_s; /* time limit of an invocation in seconds; 0 = none */
    uint32_t event_app_id;
    uint8_t immediate_params; /* VESKLIB_PARAMS_ */
    uint8_t reserved2[7];
    VESK_OBJKEY params_key;
    uint32_t invgrid_id; /* the invocation grid that must run it; 0 = none */
    uint32_t reserved3;
    uint8_t mode;     /* evaluation mode passed to the workers */
    uint8_t mode_ext; /* 1 alternative evaluation mode, 2 single-key delivery */
    uint8_t reserved4[6];
} VESK_INDEX_HDR;

/* The reply data of an invocation (96 bytes). */
typedef struct VESK_INVOKE_RESULT {
    uint32_t reserved;
    uint32_t num_successful;
    uint32_t num_failed;
    uint32_t reserved1;
    VESK_OBJKEY results_key;    /* object holding the merged result, null when none */
    VESK_OBJKEY exceptions_key; /* object holding the workers' exception records, null when none */
} VESK_INVOKE_RESULT;

#define VESKLIB_INV_REQ_EVAL 0
#define VESKLIB_INV_REQ_MERGE 1
#define VESKLIB_INV_REQ_EVAL_ONE_KEY 2

/* What an invocation callback is handed. */
typedef struct VESKLIB_INVOKE_PARAMS {
    uint32_t app_id;
    uint64_t invoke_op;
    uint64_t merge_op;
    uint32_t num_keys; /* keys to pull with Vesklib_get_invoke_keys inside the callback */
    uint32_t context;  /* names this invocation in every later call about it */
    uint32_t timeout_s;
    uint32_t event_app_id;
    VESK_OBJKEY params_key;  /* read it with Vesklib_read_obj (inline parameters are served locally) */
    VESK_OBJKEY results_key; /* store the results here */
    VESK_OBJKEY exceptions_key;
    uint8_t immediate_params;
    uint8_t merge_request; /* VESKLIB_INV_REQ_ */
    uint8_t req_mode;
} VESKLIB_INVOKE_PARAMS;

/* ------------------------------------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------------------------------------ */

#define VESKLIB_CB_TYPE_NONE 0
#define VESKLIB_CB_TYPE_EVENT 1
#define VESKLIB_CB_TYPE_INVOKE 2
#define VESKLIB_CB_TYPE_EVENT_EXT 3
#define VESKLIB_CB_TYPE_INVOKE_EXT 4

/* Event codes handed to an event callback. */
#define VESKLIB_EVENT_REFRESH_AHEAD 4
#define VESKLIB_EVENT_WRITE_BEHIND 5
#define VESKLIB_EVENT_ERASE_BEHIND 6
#define VESKLIB_EVENT_IG_STOP 7 /* an invocation grid's stop signal, or a grid worker lost its server */

/* Event callbacks run on the library's event threads and return 1 or 2 (reported to the server), guid
 * is the 16-byte identity of the handle that started the events, or null. Invocation callbacks return 3
 * (accepted), -2 or -3. */
typedef int (*VESKLIB_EVENT_CB)(uint32_t code, VESK_OBJKEY key);
typedef int (*VESKLIB_EVENT_EXT_CB)(const uint8_t* guid, uint32_t code, VESK_OBJKEY key);
typedef int (*VESKLIB_INVOKE_CB)(VESKLIB_INVOKE_PARAMS* params);
typedef int (*VESKLIB_INVOKE_EXT_CB)(const uint8_t* guid, VESKLIB_INVOKE_PARAMS* params);
/* Any of the four, as Vesklib_register_cb takes it. */
typedef void (*VESKLIB_CB)(void);
/* The completion callback of the asynchronous operations: handle, cookie, result, length, lock ticket,
 * version, status flags; returns 1. */
typedef int (*VESKLIB_ASYNC_CB)(VESKLIB_HANDLE hdl, uint64_t cookie, int32_t ret, uint32_t len, uint32_t tkt,
                                uint32_t ver, uint32_t flgs);

/* ------------------------------------------------------------------------------------------------------
 * Invocation grids
 * ------------------------------------------------------------------------------------------------------ */

#define MGTI_IG_TYPE_DOTNET 1
#define MGTI_IG_TYPE_JAVA 2
#define MGTI_IG_TYPE_C 3
#define MGTI_IG_TYPE_NODE 4
#define MGTI_IG_TYPE_BOOTSTRAP 5

/* The data of a grid object (1416 bytes). */
typedef struct MGTI_IGOBJ {
    char name[256];
    uint32_t ig_id;
    uint32_t flags;
    char worker_args[1024];
    char jar_dir[128];
} MGTI_IGOBJ;

/* The digital-twin statistics of an application on one host (16 bytes, little-endian): the objects of the
 * twin application in the partitions that host masters and their data bytes, as counted by the host every
 * ten seconds while a twin grid of the application runs there. */
typedef struct MGTI_DT_STATS {
    uint64_t num_objs;  /* the object count (a 32-bit count, high half 0) */
    uint64_t num_bytes; /* the objects' data bytes */
} MGTI_DT_STATS;

#define VESKLIB_MAX_PATH_LEN 240 /* buffer of Vesklib_get_install_path */
#define VESKLIB_MAX_USER_NAME_LEN 256
#define VESKLIB_MAX_ENC_CRED_LEN 8192

/* ------------------------------------------------------------------------------------------------------
 * Functions
 * ------------------------------------------------------------------------------------------------------ */

/* ---- Start-up and configuration --------------------------------------------------------------------- */

/* Starts the library (reads the parameter files, chooses the client mode, starts its threads). Every
 * function starts it when needed, so calling this is optional. 1 when started (also when it was started
 * before); -101 when start-up failed now or earlier; -114 when its tables cannot be allocated.
 * Vesklib_init is Vesklib_init_ext(0); flags are VESKLIB_INIT_ bits. */
VESK_API int Vesklib_init(void);
VESK_API int Vesklib_init_ext(uint32_t flags);
/* Used instead of the client parameters file when called before start-up: retries of local and remote
 * requests (0 to 200), the access time in milliseconds (0 = unlimited, else 200 to 255000) and the
 * connections per gateway (2 to 128). 1, or -106 for a value out of range. */
VESK_API int Vesklib_override_init_params(uint32_t local_retries, uint32_t remote_retries,
                                          uint32_t access_time_ms, uint32_t server_connections);
/* From now on, for the life of the process, keys keep their extended object id (key flag 0x02); until this
 * is called the handle operations clear that flag (except for application-name records). */
VESK_API void Vesklib_use_large_keys(void);
/* Writes the text into the library's trace log. */
VESK_API void Vesklib_log(const char* text);
/* This client's host address (IPv4, host byte order). */
VESK_API uint32_t Vesklib_get_host_addr(void);

/* The text of a result code; null for codes outside -101 to -132 and for codes without text. */
VESK_API const char* Vesklib_get_error_msg(int code);

/* ---- Application ids and partitions ----------------------------------------------------------------- */

/* The application id of a name: the first length (1 to 280) bytes, case of ASCII letters ignored. 1, or
 * -106 for a null name or output, a length of 0 or above 280, or a zero byte within the name. */
VESK_API int Vesklib_convert_appname_to_app_id(const char* name, uint32_t length, uint32_t* papp_id);
/* Registers a name in this process (and, unless the handle is VESKLIB_NULL_HANDLE, stores its name record
 * in the store through the handle) and gives its id. 1; -106 for bad arguments; -111 when the id is taken
 * by another name in this process. */
VESK_API int Vesklib_register_appname_hdl(VESKLIB_HANDLE hdl, const char* name, uint32_t length,
                                          uint32_t* papp_id);
/* The partition of a key, 0 to 1023. */
VESK_API uint32_t Vesklib_get_partno(VESK_OBJKEY key);

/* ---- Handles ---------------------------------------------------------------------------------------- */

/* A new handle, or VESKLIB_NULL_HANDLE (-1) when none is left or start-up failed. With a 16-byte GUID the
 * handle acts for the login made under that identity (Vesklib_login). */
VESK_API VESKLIB_HANDLE Vesklib_open(void);
VESK_API VESKLIB_HANDLE Vesklib_open_ext(const uint8_t* pguid);
/* 1 when the handle can take a request; -103 while a request runs on it or read data waits to be pulled;
 * -102 for an invalid handle. */
VESK_API int Vesklib_handle_ready(VESKLIB_HANDLE hdl);
/* Closes the handle's connection and gives the handle back. 1, or -102. */
VESK_API int Vesklib_close(VESKLIB_HANDLE hdl);
/* Removes every object of an application (a user id, MGTI_ALL_APP_IDS or the Redis-support application);
 * with local set only on this host's server. 1; -106 for another id; -124 when not authorized; the
 * request errors (-102 to -107, -118). */
VESK_API int Vesklib_clear_objects(VESKLIB_HANDLE hdl, uint32_t app_id);
VESK_API int Vesklib_clear_objects_ext(VESKLIB_HANDLE hdl, uint32_t app_id, int local);
/* The server's maximum client cache size, or a request error. */
VESK_API int Vesklib_get_max_client_cache_sz(VESKLIB_HANDLE hdl);

/* ---- Store, update and remove ---------------------------------------------------------------------------
 * Common results: -102 invalid handle; -103 handle busy; -104 no connection to the store; -105 null key;
 * -106 invalid arguments; -107 communication failure after the retries; -117 store not ready; -118 time-out;
 * -124 not authorized; and the results each operation names. data may be null when data_len is 0; data_len
 * is at most 0x40000000 bytes. params points to a VESKLIB_OBJ_PARAMS or VESKLIB_OBJ_PARAMS_EXT record.
 * A key whose flags carry VESK_OBJKEY_FLAG_STRING takes a VESKLIB_EXTDATA_DESCR as data (its size as
 * data_len). cookie is returned in the reply unchanged; pass 0. */

/* Creates an object (timeout word as in VESKLIB_OBJ_PARAMS, replicated). 1; -108 when it exists; -114
 * when the store has no memory for it. */
VESK_API int Vesklib_store_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                               uint32_t timeout, VESK_OBJKEY key);
VESK_API int Vesklib_store_obj_ext(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                   uint32_t data_len, const void* params, VESK_OBJKEY key);
/* The same, giving the new object's version in *pversion. */
VESK_API int Vesklib_store_obj_ext_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                       uint32_t data_len, const void* params, uint32_t* pversion,
                                       VESK_OBJKEY key);
/* Replaces an existing object's data. 1; -109 when it does not exist; -112 when it is locked. */
VESK_API int Vesklib_update_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                uint32_t data_len, VESK_OBJKEY key);
VESK_API int Vesklib_update_obj_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                    uint32_t data_len, uint32_t* pversion, VESK_OBJKEY key);
/* Creates an object locked; the result is its lock ticket (positive), else as Vesklib_store_obj. */
VESK_API int Vesklib_store_and_lock_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                        uint32_t data_len, uint32_t timeout, VESK_OBJKEY key);
VESK_API int Vesklib_store_and_lock_obj_ext(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                            uint32_t data_len, const void* params, VESK_OBJKEY key);
VESK_API int Vesklib_store_and_lock_obj_ext_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                                uint32_t data_len, const void* params, uint32_t* pversion,
                                                VESK_OBJKEY key);
/* Updates an object held under lock_tkt, releasing the lock with the update when unlock is not 0. 1;
 * -106 for a ticket without its request byte (bits 16-23); -109; -112 when locked under another ticket. */
VESK_API int Vesklib_update_locked_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                       VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                                       VESK_OBJKEY key);
VESK_API int Vesklib_update_locked_obj_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                           VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                                           VESK_OBJKEY key, uint32_t* pversion);
/* The general put: flags are VESKLIB_PUT_ bits (neither create nor update: create or replace); pmetadata
 * sets the eight index values (entry i of index_spec must have index i); *pstatus receives
 * VESKLIB_PUT_STATUS_ bits; *pversion is the version to check with VESKLIB_PUT_CHECK_VERSION and receives
 * the new one. 1, or the lock ticket with VESKLIB_PUT_LOCK_ON_CREATE; -120 on a version mismatch; -121 for
 * an invalid property specification; -132 for invalid parent keys; the results above. */
VESK_API int Vesklib_put_obj_ext_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                     const void* data, uint32_t data_len, uint32_t flags, VESK_OBJKEY key,
                                     const void* params, const VESK_OBJ_METADATA* pmetadata,
                                     uint32_t* pstatus, uint32_t* pversion);
/* The put of the key/value data sets: param3 and aux_param1 are carried to the server. */
VESK_API int Vesklib_put_obj_cmap(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                  uint32_t data_len, uint32_t param3, uint32_t aux_param1, VESK_OBJKEY key,
                                  uint32_t flags, uint32_t* pstatus, uint32_t* pversion);
/* Removes an object. 1; -109 when it does not exist. options (VESKLIB_REMOVE_ bits) and param2 are
 * carried to the server. */
VESK_API int Vesklib_remove_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, VESK_OBJKEY key);
VESK_API int Vesklib_remove_obj_ext(VESKLIB_HANDLE hdl, uint32_t options, uint32_t param2,
                                    VESKLIB_COOKIE cookie, VESK_OBJKEY key);

/* ---- Reads and locks ------------------------------------------------------------------------------------
 * A read returns 1 with the object's length in *plen (or, when locking, its lock ticket) and leaves the
 * data waiting on the handle: pull it with Vesklib_get_read_data or discard it with Vesklib_flush_read_data
 * before the handle takes another request. A length of 0 leaves nothing waiting. Results besides the
 * common ones: -109 not found; -112 locked under another ticket; -119 a read-through is in progress;
 * -125 to -129 for remote-store reads. version_opt is a VESKLIB_VERSION_OPT_ value: with SEND the caller's
 * *pversion goes to the server; *pversion receives the object's version. */
VESK_API int Vesklib_read_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen, VESK_OBJKEY key);
VESK_API int Vesklib_read_obj_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                  uint32_t version_opt, uint32_t* pversion, VESK_OBJKEY key);
/* Reads and locks: the result is the lock ticket. lock_tkt 0 lets the library make one. */
VESK_API int Vesklib_read_and_lock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                       uint32_t* plen, VESK_OBJKEY key);
VESK_API int Vesklib_read_and_lock_obj_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                           uint32_t* plen, uint32_t version_opt, uint32_t* pversion,
                                           VESK_OBJKEY key);
/* The general read: flags are VESKLIB_READ_ options, *pstatus receives VESKLIB_READ_STATUS_ bits. */
VESK_API int Vesklib_read_obj_ext_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                      uint32_t* plen, uint32_t version_opt, uint32_t* pversion,
                                      VESK_OBJKEY key, uint32_t flags, uint32_t* pstatus);
/* Reads with extra request bytes (and a second key) that the server interprets. */
VESK_API int Vesklib_read_ev_notif(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                   uint32_t extra_len, const void* extra_data, uint32_t flags,
                                   VESK_OBJKEY key, uint32_t* pstatus);
VESK_API int Vesklib_read_obj_cmap(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                   uint32_t extra_len, const void* extra_data, uint32_t flags,
                                   VESK_OBJKEY key, VESK_OBJKEY key2, uint32_t* pstatus);
/* Copies the next len bytes of the waiting read into dst (len may be less than what waits; the rest stays
 * waiting). 1; -110 when no read is waiting; -106 for more than waits or a null dst; -107 or -118 when the
 * connection fails (the read is then over). */
VESK_API int Vesklib_get_read_data(VESKLIB_HANDLE hdl, void* dst, uint32_t len);
/* Discards what waits of a read, also the data an asynchronous read left waiting. 1; -110 when nothing
 * waits; -107 or -118. */
VESK_API int Vesklib_flush_read_data(VESKLIB_HANDLE hdl);
/* Locks an object; the result is the lock ticket (lock_tkt 0 lets the library make one). */
VESK_API int Vesklib_lock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, VESK_OBJKEY key);
/* Releases the lock held under lock_tkt, or removes the object held under it. 1; -106 for a ticket
 * without its request byte; -109; -112 when held under another ticket. */
VESK_API int Vesklib_unlock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                VESK_OBJKEY key);
VESK_API int Vesklib_remove_locked_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                       VESK_OBJKEY key);
/* Merges count per-application count records (40 bytes each: app_id, count, smallest and largest data
 * length, total data bytes at byte 24) into the results object under its lock. 1 or -1. */
VESK_API int Vesklib_merge_appct_result(VESKLIB_HANDLE hdl, const void* records, uint32_t count,
                                        VESK_OBJKEY results_key);

/* ---- Metadata -----------------------------------------------------------------------------------------
 * An object's VESK_OBJ_METADATA record (448 bytes). A read returns 1 (or the lock ticket with
 * VESKLIB_READMETA_LOCK) with the record's length in *plen and leaves the record waiting on the handle like
 * a read's data. An update sends the record's eight index specs (entry i must have index i) and, with
 * VESKLIB_UPDATEMETA_TIMEOUT, its timeout word. Results as for reads and puts. */
VESK_API int Vesklib_read_metadata(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int lock, VESKLIB_COOKIE cookie,
                                   uint32_t* plen, VESK_OBJKEY key);
VESK_API int Vesklib_read_metadata_ext(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                       uint32_t* plen, uint32_t options, uint32_t* pstatus, VESK_OBJKEY key);
VESK_API int Vesklib_update_metadata(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock, VESKLIB_COOKIE cookie,
                                     const VESK_OBJ_METADATA* pmetadata, VESK_OBJKEY key);
VESK_API int Vesklib_update_metadata_ext(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                         VESKLIB_COOKIE cookie, const VESK_OBJ_METADATA* pmetadata,
                                         uint32_t options, VESK_OBJKEY key, uint32_t* pstatus);

/* ---- Application names and information ------------------------------------------------------------- */

/* Registers an application name and stores its name record; the result is the application id (as a
 * non-negative int) or a result code (-101, -106, -111). */
VESK_API int Vesklib_register_appname(const char* name, uint32_t len);
/* Reads an application's name record: the name (without terminator) waits on the handle, its length in
 * *plen. */
VESK_API int Vesklib_read_appname(VESKLIB_HANDLE hdl, uint32_t app_id, VESKLIB_COOKIE cookie, uint32_t* plen);
/* Reads an application's MGTI_APP_INFO into dst. 1; -106 without dst; -115 when the record has another
 * length; the read's result (-109 when the application has none). */
VESK_API int Vesklib_read_appinfo(VESKLIB_HANDLE hdl, uint32_t app_id, VESKLIB_COOKIE cookie,
                                  MGTI_APP_INFO* dst);
/* Starts reading the name behind a string key (bit VESK_OBJKEY_FLAG_STRING): 1 with its length in *plen;
 * pull it with Vesklib_get_read_data. */
VESK_API int Vesklib_read_keystring(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                    VESK_OBJKEY key);
/* Lists every application name of the store: 1 with the number in *pcount. With a count above 0 the
 * caller must then copy the names with Vesklib_get_appname_data (buf of count entries) from the same
 * thread: until it does, other listings in the process wait. */
VESK_API int Vesklib_read_appname_list(VESKLIB_HANDLE hdl, uint32_t* pcount);
VESK_API int Vesklib_get_appname_data(VESK_APPNAME_ENTRY* buf, uint32_t count);
/* The same with object counts: 1 (counts present, or nothing listed), 2 (names only, from an old server),
 * 0 (the server's build could not be learned) or a negative result; copy with
 * Vesklib_get_appname_data_ext. */
VESK_API int Vesklib_read_appname_list_ext(VESKLIB_HANDLE hdl, uint32_t* pcount);
VESK_API int Vesklib_get_appname_data_ext(VESK_APPNAME_ENTRY_EXT* buf, uint32_t count);
/* Copies the installation directory (ending in "/") into buf (VESKLIB_MAX_PATH_LEN bytes). 1 or -115. */
VESK_API int Vesklib_get_install_path(char* buf);
/* Sets each given output to the major, minor and release numbers; returns the build number. */
VESK_API int Vesklib_get_version(uint32_t* pmajor, uint32_t* pminor, uint32_t* prelease);

/* ---- Switches and queries ------------------------------------------------------------------------------ */

/* Management access: with the 16-byte access code (setting VESK_ACCESS_CODE) every request of the process
 * carries the management ticket. 1, or -106 for another code or length. Vesklib_clear_logstr ends it. */
VESK_API int Vesklib_set_logstr(const void* code, uint32_t len);
VESK_API void Vesklib_clear_logstr(void);
/* Fills 1024 entries, one per partition, with the IPv4 address (host byte order) of the server that
 * masters it; 127.0.0.1 everywhere in a local client; 0 where no server is known. 1 or -106. */
VESK_API int Vesklib_get_partmap(uint32_t* map);
VESK_API int Vesklib_get_regionmap(uint32_t* map);
/* Remote clients: a server address for every partition (gaps take the address before them). 1; -106;
 * -107 when no server is known even after fetching the gateway list; -115 in a local client. */
VESK_API int Vesklib_get_ip_list(uint32_t* map);
/* The version of a remote client's gateway list (0 in a local client), and the connections per gateway. */
VESK_API uint32_t Vesklib_get_remcli_gwy_verno(void);
VESK_API uint32_t Vesklib_get_max_svr_conn(void);
/* The process's completion callback of the asynchronous operations. 1, or -106 for null. */
VESK_API int Vesklib_register_async_cb(VESKLIB_ASYNC_CB callback);

/* ---- Events and callbacks ------------------------------------------------------------------------------
 * Register a callback first (the library then keeps a connection that waits for events, and threads that
 * call the callback), then switch events of an application on (it must be registered in the process). */
VESK_API int Vesklib_register_cb(uint32_t cb_type, VESKLIB_CB callback);
VESK_API int Vesklib_register_event_cb(VESKLIB_EVENT_CB callback);
VESK_API int Vesklib_register_invoke_cb(VESKLIB_INVOKE_CB callback);
/* 1; -102; -106 for MGTI_ALL_APP_IDS or an application not registered in the process; -103, -104, -107,
 * -118 from the request; -104 also when the server restarted (the events come back on by themselves);
 * -124 when not authorized. Stopping events that were never started gives -115. */
VESK_API int Vesklib_start_app_event_handling(VESKLIB_HANDLE hdl, uint32_t app_id);
VESK_API int Vesklib_stop_app_event_handling(VESKLIB_HANDLE hdl, uint32_t app_id);
/* Makes this process a worker of the invocation grid whose object key is given. */
VESK_API int Vesklib_start_ig_event_handling(VESKLIB_HANDLE hdl, VESK_OBJKEY key);
/* An application's backing-store settings (read-through, write-through, a third server setting). */
VESK_API int Vesklib_set_app_backing_store_mode(uint32_t app_id, uint8_t read_through, uint8_t write_through,
                                                uint8_t bs_setting3);
/* Stores an application's remote-store names (count names of 1 to 79 characters, count 1 to 8) and its
 * remote-access switch. 1; -106; -107 when the names could not be stored. */
VESK_API int Vesklib_set_app_remstore_access(VESKLIB_HANDLE hdl, uint32_t app_id, uint8_t remote_access,
                                             uint32_t count, const char* const* names);

/* ---- Queries and invocations ---------------------------------------------------------------------------
 * Vesklib_invoke sends a query, count or invocation (a VESK_INDEX_HDR and what follows it, req_len bytes
 * in all); on 1 *preply_len holds the length of the reply data (a VESK_KEY_LIST or a VESK_INVOKE_RESULT)
 * waiting on the handle. Results: -105, -106, -121 for the request; -115 failed; -117 not ready (or no such
 * grid); -118; -124. Inside an invocation callback: pull the keys with Vesklib_get_invoke_keys; afterwards
 * report the end with Vesklib_complete_invoke on a handle of the caller's (on failure Vesklib_flush_invoke
 * releases the invocation). */
VESK_API int Vesklib_invoke(VESKLIB_HANDLE hdl, uint64_t cookie, VESK_INDEX_HDR* req, uint32_t req_len,
                            uint32_t* preply_len);
VESK_API int Vesklib_get_invoke_keys(uint32_t context, void* buffer, uint32_t nkeys);
VESK_API int Vesklib_flush_invoke_keys(uint32_t context);
VESK_API int Vesklib_complete_invoke(VESKLIB_HANDLE hdl, uint32_t context, uint32_t successes,
                                     uint32_t failures);
VESK_API int Vesklib_flush_invoke(uint32_t context);

/* ---- Logins --------------------------------------------------------------------------------------------
 * A user logs in to an application (registered in the process) on a handle; the ticket then goes with
 * every request for that application from handles of the same identity. user_name null: the process's
 * user; enc_cred null and len 0: the default credential. */
VESK_API int Vesklib_get_def_enc_cred(const char* app_name, uint32_t app_name_len, const char* user_name,
                                      uint32_t user_name_len, uint8_t* out32);
VESK_API int Vesklib_login(VESKLIB_HANDLE hdl, uint32_t app_id, const char* user_name, const void* enc_cred,
                           uint32_t enc_cred_len);
/* With notify 0 only this process forgets the login. */
VESK_API int Vesklib_logout(VESKLIB_HANDLE hdl, uint32_t app_id, const char* user_name, const void* enc_cred,
                            uint32_t enc_cred_len, uint8_t notify);

/* ---- Invocation grids, string keys and local reads ----------------------------------------------------- */

/* The id of a grid name (its first 256 bytes). */
VESK_API uint32_t Vesklib_get_ig_id(const char* name);
VESK_API int Vesklib_ig_exists(VESKLIB_HANDLE hdl, const char* name, uint8_t* exists);
VESK_API int Vesklib_start_C_ig(VESKLIB_HANDLE hdl, const char* name);
VESK_API int Vesklib_stop_C_ig(VESKLIB_HANDLE hdl, const char* name);
/* Start-up of a C grid worker: registers both callbacks and the grid's events; *key receives the grid
 * object's key. */
VESK_API int Vesklib_C_ig_worker_init(VESKLIB_HANDLE hdl, uint32_t grid_id, VESKLIB_EVENT_CB event_cb,
                                      VESKLIB_INVOKE_CB invoke_cb, VESK_OBJKEY* key);
/* The key of the object named obj_name in application app_name (flags 0x12, SHA-256 of the name widened to
 * two bytes a character); wide_out, when given, receives the widened name (2 bytes a character, at most
 * 8192 bytes). 1, or -1 for an application name that is empty or 280 bytes or longer. */
VESK_API int Vesklib_make_string_key(const char* app_name, const char* obj_name, uint8_t* wide_out,
                                     VESK_OBJKEY* key);
/* The keys of an application's objects held by this host's server: *keys_out receives a block of keys
 * (free it with Vesklib_free) ending with a null key, or null when there are none. */
VESK_API int Vesklib_read_local_keys(VESKLIB_HANDLE hdl, uint32_t app_id, VESK_OBJKEY** keys_out);
/* An application's digital-twin statistics from this host's server: stats_out receives an MGTI_DT_STATS
 * (16 bytes). 1; -109 when no twin grid of the application runs on this host; -115 when this process is
 * not a local client or no partition of this host answered. */
VESK_API int Vesklib_read_local_dt_stats(VESKLIB_HANDLE hdl, uint32_t app_id, void* stats_out);
/* The remote store that notifications of a cache name go to (store_name_out of 80 bytes): 1 when its
 * override is on, 0 when not, -1 when no notification entry names the cache. */
VESK_API int Vesklib_get_notify_config(const char* cache_name, char* store_name_out);
/* Frees a block the library handed to the caller. */
VESK_API void Vesklib_free(void* block);

/* ---- Asynchronous operations ----------------------------------------------------------------------------
 * Each starts the request of its synchronous form on the handle and returns 1 at once; the outcome reaches
 * the process's completion callback (Vesklib_register_async_cb, register it first) with the cookie given
 * here: ret 1 or a negative result, len the length of data waiting to be fetched (then fetch it with
 * Vesklib_get_read_data_async and the same cookie), tkt a lock ticket, ver the version, flgs the outcome
 * flags (0x1 created, 0x2 updated, 0x4 the gateway list changed, 0x8 the remote form). A negative start
 * result means no callback follows. One operation runs on a handle at a time; buffers given to an
 * operation must stay valid until its callback. Remote clients over TLS get -129. */
VESK_API int Vesklib_put_obj_ext_opt_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, const void* data,
                                           uint32_t data_len, uint32_t flags, VESK_OBJKEY key, const void* params,
                                           const VESK_OBJ_METADATA* pmetadata, uint32_t version, uint64_t cookie);
VESK_API int Vesklib_read_obj_ext_opt_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, uint32_t version_opt,
                                            uint32_t version, VESK_OBJKEY key, VESK_OBJKEY key2, uint32_t extra_len,
                                            const void* extra_data, uint32_t flags, uint64_t cookie);
VESK_API int Vesklib_get_read_data_async(VESKLIB_HANDLE hdl, void* dst, uint64_t cookie, uint32_t len);
VESK_API int Vesklib_remove_obj_ext_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, uint32_t options, uint32_t param2,
                                          VESK_OBJKEY key, uint64_t cookie);
VESK_API int Vesklib_lock_obj_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESK_OBJKEY key, uint64_t cookie);
VESK_API int Vesklib_unlock_obj_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESK_OBJKEY key, uint64_t cookie);
VESK_API int Vesklib_invoke_async(VESKLIB_HANDLE hdl, VESK_INDEX_HDR* req, uint32_t req_len, uint64_t cookie);
VESK_API int Vesklib_update_metadata_ext_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                               const VESK_OBJ_METADATA* pmetadata, uint32_t options,
                                               VESK_OBJKEY key, uint64_t cookie);
VESK_API int Vesklib_read_metadata_ext_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, uint32_t options,
                                             VESK_OBJKEY key, uint64_t cookie);
/* Cancels the operation with the cookie: 1 (its callback reports -130), -131 for data waiting to be
 * fetched (dropped, no callback), -115 another cookie, -102 nothing running. */
VESK_API int Vesklib_cancel_async(VESKLIB_HANDLE hdl, uint64_t cookie);

#ifdef __cplusplus
}
#endif

#endif
