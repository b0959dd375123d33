/* vesklib.h: the application interface to the store (service client library libvesk_svccli).
 *
 * Applications, the management library and the Node.js worker call these functions. Every object
 * lives under a 40-byte key (VESK_OBJKEY); a handle carries one request at a time. Functions return
 * 1 (VESKLIB_RET_SUCCESS, some also other positive values) or one of the VESKLIB_ERR_ codes below,
 * whose texts Vesklib_get_error_msg returns.
 */
#ifndef VESK_VESKLIB_H
#define VESK_VESKLIB_H

#include <stddef.h>
#include <stdint.h>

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

/* Timeout word: bits 28-31 granularity, bits 0-27 the value. */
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

/* Read options. */
#define VESKLIB_READ_LOCK 0x1

/* Read status word bits. */
#define VESKLIB_READ_STATUS_RESULT5 0x1
#define VESKLIB_READ_STATUS_PARAM3_BIT0 0x2
#define VESKLIB_READ_STATUS_GWY_CHANGED 0x4
#define VESKLIB_READ_STATUS_PARAM3_BIT1 0x8

/* Start-up flags of Vesklib_init_ext. */
#define VESKLIB_INIT_LOCAL 0x1
#define VESKLIB_INIT_FIRST_ADDR 0x2
#define VESKLIB_INIT_WAIT_GWY 0x4

/* Lock tickets: bits 0-15 the client id, bits 16-23 a request byte that is never 0 in a valid ticket. */
#define PART_NULL_LOCK_TKT 0u

/* ------------------------------------------------------------------------------------------------------
 * Functions
 * ------------------------------------------------------------------------------------------------------ */

/* Start-up and configuration. */
int Vesklib_init(void);
int Vesklib_init_ext(uint32_t flags);
int Vesklib_override_init_params(uint32_t local_retries, uint32_t remote_retries, uint32_t access_time_ms,
                                 uint32_t server_connections);
void Vesklib_log(const char* text);
uint32_t Vesklib_get_host_addr(void);

/* Error texts: null for codes without text and outside -101 to -132. */
const char* Vesklib_get_error_msg(int code);

/* Application ids and partitions. */
int Vesklib_convert_appname_to_app_id(const char* name, uint32_t length, uint32_t* papp_id);
int Vesklib_register_appname_hdl(VESKLIB_HANDLE hdl, const char* name, uint32_t length, uint32_t* papp_id);
uint32_t Vesklib_get_partno(VESK_OBJKEY key);

/* Handles. */
VESKLIB_HANDLE Vesklib_open(void);
VESKLIB_HANDLE Vesklib_open_ext(const uint8_t* pguid);
int Vesklib_handle_ready(VESKLIB_HANDLE hdl);
int Vesklib_close(VESKLIB_HANDLE hdl);
int Vesklib_clear_objects(VESKLIB_HANDLE hdl, uint32_t app_id);
int Vesklib_clear_objects_ext(VESKLIB_HANDLE hdl, uint32_t app_id, int local);
int Vesklib_get_max_client_cache_sz(VESKLIB_HANDLE hdl);

/* Store, update and remove. */
int Vesklib_store_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                      uint32_t timeout, VESK_OBJKEY key);
int Vesklib_store_obj_ext(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                          const void* params, VESK_OBJKEY key);
int Vesklib_store_obj_ext_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                              const void* params, uint32_t* pversion, VESK_OBJKEY key);
int Vesklib_update_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                       VESK_OBJKEY key);
int Vesklib_update_obj_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                           uint32_t* pversion, VESK_OBJKEY key);
int Vesklib_store_and_lock_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                               uint32_t timeout, VESK_OBJKEY key);
int Vesklib_store_and_lock_obj_ext(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                   uint32_t data_len, const void* params, VESK_OBJKEY key);
int Vesklib_store_and_lock_obj_ext_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                       uint32_t data_len, const void* params, uint32_t* pversion,
                                       VESK_OBJKEY key);
int Vesklib_update_locked_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock, VESKLIB_COOKIE cookie,
                              const void* data, uint32_t data_len, VESK_OBJKEY key);
int Vesklib_update_locked_obj_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock, VESKLIB_COOKIE cookie,
                                  const void* data, uint32_t data_len, VESK_OBJKEY key, uint32_t* pversion);
int Vesklib_put_obj_ext_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, const void* data,
                            uint32_t data_len, uint32_t flags, VESK_OBJKEY key, const void* params,
                            const VESK_OBJ_METADATA* pmetadata, uint32_t* pstatus, uint32_t* pversion);
int Vesklib_put_obj_cmap(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                         uint32_t param3, uint32_t aux_param1, VESK_OBJKEY key, uint32_t flags,
                         uint32_t* pstatus, uint32_t* pversion);
int Vesklib_remove_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, VESK_OBJKEY key);
int Vesklib_remove_obj_ext(VESKLIB_HANDLE hdl, uint32_t options, uint32_t param2, VESKLIB_COOKIE cookie,
                           VESK_OBJKEY key);

/* Reads and locks. */
int Vesklib_read_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen, VESK_OBJKEY key);
int Vesklib_read_obj_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen, uint32_t version_opt,
                         uint32_t* pversion, VESK_OBJKEY key);
int Vesklib_read_and_lock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, uint32_t* plen,
                              VESK_OBJKEY key);
int Vesklib_read_and_lock_obj_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                  uint32_t* plen, uint32_t version_opt, uint32_t* pversion, VESK_OBJKEY key);
int Vesklib_read_obj_ext_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, uint32_t* plen,
                             uint32_t version_opt, uint32_t* pversion, VESK_OBJKEY key, uint32_t flags,
                             uint32_t* pstatus);
int Vesklib_read_ev_notif(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen, uint32_t extra_len,
                          const void* extra_data, uint32_t flags, VESK_OBJKEY key, uint32_t* pstatus);
int Vesklib_read_obj_cmap(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen, uint32_t extra_len,
                          const void* extra_data, uint32_t flags, VESK_OBJKEY key, VESK_OBJKEY key2,
                          uint32_t* pstatus);
int Vesklib_get_read_data(VESKLIB_HANDLE hdl, void* dst, uint32_t len);
int Vesklib_flush_read_data(VESKLIB_HANDLE hdl);
int Vesklib_lock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, VESK_OBJKEY key);
int Vesklib_unlock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, VESK_OBJKEY key);
int Vesklib_remove_locked_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie, VESK_OBJKEY key);
/* Merges count per-application count records (40 bytes each: app_id, count, smallest and largest data
 * length, total data bytes at byte 24) into the results object under its lock. 1 or -1. */
int Vesklib_merge_appct_result(VESKLIB_HANDLE hdl, const void* records, uint32_t count,
                               VESK_OBJKEY results_key);

#ifdef __cplusplus
}
#endif

#endif
