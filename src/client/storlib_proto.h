// storlib client protocol: the 208-byte CLMSG_HDR that begins every request and reply between the client
// library and a server's request service, the extended-data header of block-carrying requests, the
// gateway entry of gateway-list replies, the message and reply types, the reply result codes and their
// mapping to the library's result codes. Little-endian, written as the structures lie in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/vesklib.h"

// ---------------------------------------------------------------------------------------------------------
// Codes and constants
// ---------------------------------------------------------------------------------------------------------

inline constexpr uint32_t CLMSG_HDR_CODE = 0xA5A50701;
inline constexpr uint32_t CLMSG_GINFO_CODE = 0xA5A50702;
inline constexpr uint32_t CLMSG_EXTHDR_CODE = 0xA5A50703;
inline constexpr uint32_t CLMSG_VERSION = 200;
inline constexpr uint16_t VESKLIB_CLIENT_BUILD = 385;
inline constexpr uint32_t CLMSG_MAX_MSG_TYPE = 46;

// cli_flags bits the library sets.
inline constexpr uint32_t CLMSG_CLI_FLAG_LCL_REMCLI = 0x4; // local client acting as a remote client
inline constexpr uint32_t CLMSG_CLI_FLAG_ADD_EVCONN = 0x8; // additional event connection

// Login tickets carried in auth_tkt.
inline constexpr uint32_t MGTI_NULL_AUTH_TKT = 0;
inline constexpr uint32_t MGTI_MGT_AUTH_TKT = 0xFFFFFFFF;

// Message types (requests and replies share one numbering).
enum : uint32_t {
    CLMSG_READ_REQ_MSG = 3,
    CLMSG_REMOVE_REQ_MSG = 4,
    CLMSG_ACCESS_RPY_MSG = 5,
    CLMSG_READ_LOCK_OLD_REQ_MSG = 6,
    CLMSG_REMOVE_LOCKED_REQ_MSG = 8,
    CLMSG_LOCK_REQ_MSG = 9,
    CLMSG_UNLOCK_REQ_MSG = 10,
    CLMSG_ASYNC_REQ_MSG = 12,
    CLMSG_ASYNC_RPY_MSG = 14,
    CLMSG_REGEV_REQ_MSG = 15,
    CLMSG_REGEV_RPY_MSG = 16,
    CLMSG_STARTEV_REQ_MSG = 17,
    CLMSG_STARTEV_RPY_MSG = 18,
    CLMSG_STOPEV_REQ_MSG = 19,
    CLMSG_STOPEV_RPY_MSG = 20,
    CLMSG_REPL_DATA_REQ_MSG = 21,
    CLMSG_REPL_GWY_REQ_MSG = 22,
    CLMSG_REPL_GWY_RPY_MSG = 23,
    CLMSG_CLEAR_REQ_MSG = 24,
    CLMSG_CLEAR_RPY_MSG = 25,
    CLMSG_CCACHE_SZ_REQ_MSG = 26,
    CLMSG_CCACHE_SZ_RPY_MSG = 27,
    CLMSG_REPL_REMOVE_REQ_MSG = 28,
    CLMSG_INVOKE_REQ_MSG = 29,
    CLMSG_INVOKE_RPY_MSG = 30,
    CLMSG_READMETA_REQ_MSG = 31,
    CLMSG_UPDATEMETA_REQ_MSG = 32,
    CLMSG_INVDONE_REQ_MSG = 33,
    CLMSG_INVDONE_RPY_MSG = 34,
    CLMSG_LOGIN_REQ_MSG = 35,
    CLMSG_LOGIN_RPY_MSG = 36,
    CLMSG_PUT_REQ_MSG = 37,
    CLMSG_LOGOUT_REQ_MSG = 38,
    CLMSG_LOGOUT_RPY_MSG = 39,
    CLMSG_SMIDONE_REQ_MSG = 40,
    CLMSG_SMIDONE_RPY_MSG = 41,
    CLMSG_REPL_READ_REQ_MSG = 42,
    CLMSG_HOST_IP_REQ_MSG = 43,
    CLMSG_HOST_IP_RPY_MSG = 44,
    CLMSG_APPCT_REQ_MSG = 45,
    CLMSG_APPCT_RPY_MSG = 46,
};

// Result codes of replies (ret_code).
enum : int32_t {
    CLMSG_SUCCESS = 1,
    CLMSG_SUCCESS_TO = 4,
    CLMSG_FAILED = -1,
    CLMSG_LOCKED = -2,
    CLMSG_NO_MEMORY = -3,
    CLMSG_NOT_FOUND = -4,
    CLMSG_WRONG_CLIENT = -5,
    CLMSG_NOT_READY = -7,
    CLMSG_TIMEOUT = -8,
    CLMSG_READ_THROUGH = -9,
    CLMSG_VERSION_MISMATCH = -10,
    CLMSG_EXISTS = -11,
    CLMSG_NO_AUTHORIZATION = -13,
    CLMSG_NOT_AUTHORIZED = -14,
    CLMSG_REMOTE_DENIED = -15,
    CLMSG_NO_REMOTE_STORE = -16,
    CLMSG_NO_LOCAL_NAME = -17,
    CLMSG_PROXY_FOUND = -18,
    CLMSG_NOT_IMPLEMENTED = -19,
    CLMSG_NOT_MASTER = -21, // a read of a partition's own records on a host that does not master it
    CLMSG_REMOTE_READ_FAILED = -22,
};

// ---------------------------------------------------------------------------------------------------------
// Wire structures
// ---------------------------------------------------------------------------------------------------------

// Header of every request and reply.
struct CLMSG_HDR {
    uint32_t code;       // CLMSG_HDR_CODE
    uint32_t version;    // 200
    uint32_t aux_param1; // request-specific
    uint32_t aux_param2; // request-specific
    uint32_t pid;        // client process id, never 0
    uint32_t init_count; // the library's start-up count
    uint32_t msg_type;   // 1 to 46
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
    uint32_t param4;
    uint32_t param5;
    VESK_OBJKEY key;
    VESK_OBJKEY aux_key;
    VESK_OBJKEY key2;
    uint32_t body_len; // bytes of body after the header
    uint32_t data_len; // object data within the body; in replies the data that follows or waits
    int32_t ret_code;  // reply result; in a store request the timeout word
    uint32_t lock_tkt;
    uint32_t auth_tkt;
    uint32_t param6;
    uint32_t cli_flags;
    uint16_t client_build; // 385
    uint16_t reserved4;    // replies: lowest server build
    uint64_t cookie;       // returned unchanged
};

static_assert(sizeof(VESK_OBJKEY) == 40);
static_assert(offsetof(VESK_OBJKEY, app_id) == 0);
static_assert(offsetof(VESK_OBJKEY, flags) == 4);
static_assert(offsetof(VESK_OBJKEY, type_index) == 5);
static_assert(offsetof(VESK_OBJKEY, reserved) == 6);
static_assert(offsetof(VESK_OBJKEY, ext_obj_id) == 8);
static_assert(offsetof(VESK_OBJKEY, obj_id) == 24);

static_assert(sizeof(CLMSG_HDR) == 208);
static_assert(offsetof(CLMSG_HDR, code) == 0);
static_assert(offsetof(CLMSG_HDR, version) == 4);
static_assert(offsetof(CLMSG_HDR, aux_param1) == 8);
static_assert(offsetof(CLMSG_HDR, aux_param2) == 12);
static_assert(offsetof(CLMSG_HDR, pid) == 16);
static_assert(offsetof(CLMSG_HDR, init_count) == 20);
static_assert(offsetof(CLMSG_HDR, msg_type) == 24);
static_assert(offsetof(CLMSG_HDR, param1) == 28);
static_assert(offsetof(CLMSG_HDR, param2) == 32);
static_assert(offsetof(CLMSG_HDR, param3) == 36);
static_assert(offsetof(CLMSG_HDR, param4) == 40);
static_assert(offsetof(CLMSG_HDR, param5) == 44);
static_assert(offsetof(CLMSG_HDR, key) == 48);
static_assert(offsetof(CLMSG_HDR, aux_key) == 88);
static_assert(offsetof(CLMSG_HDR, key2) == 128);
static_assert(offsetof(CLMSG_HDR, body_len) == 168);
static_assert(offsetof(CLMSG_HDR, data_len) == 172);
static_assert(offsetof(CLMSG_HDR, ret_code) == 176);
static_assert(offsetof(CLMSG_HDR, lock_tkt) == 180);
static_assert(offsetof(CLMSG_HDR, auth_tkt) == 184);
static_assert(offsetof(CLMSG_HDR, param6) == 188);
static_assert(offsetof(CLMSG_HDR, cli_flags) == 192);
static_assert(offsetof(CLMSG_HDR, client_build) == 196);
static_assert(offsetof(CLMSG_HDR, reserved4) == 198);
static_assert(offsetof(CLMSG_HDR, cookie) == 200);

// Identity block of the registering handle carried in aux_key of event replies.
inline constexpr size_t CLMSG_EVID_GUID_HASH_OFFSET = 88;
inline constexpr size_t CLMSG_EVID_USE_GUID_OFFSET = 92;
inline constexpr size_t CLMSG_EVID_GUID_OFFSET = 112;

// One block descriptor of the extended-data header.
struct CLMSG_EXTDATA_BLOCK {
    uint32_t length;
    uint32_t type; // MGTI_EXTDATA_ type, 1 to 3
};

// Extended-data header: 32 bytes, 40 on the wire when a third block descriptor follows.
struct CLMSG_EXTDATA_HDR {
    uint32_t code; // CLMSG_EXTHDR_CODE
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t num_blocks; // 1 to 3
    CLMSG_EXTDATA_BLOCK blocks[VESKLIB_MAX_DATA_BLOCKS];
};

static_assert(sizeof(CLMSG_EXTDATA_BLOCK) == 8);
static_assert(sizeof(CLMSG_EXTDATA_HDR) == 40);
static_assert(offsetof(CLMSG_EXTDATA_HDR, num_blocks) == 12);
static_assert(offsetof(CLMSG_EXTDATA_HDR, blocks) == 16);

// Bytes of the extended-data header on the wire for a number of blocks.
constexpr uint32_t Clmsg_extdata_hdr_len(uint32_t num_blocks) {
    return num_blocks >= 3 ? 40 : 32;
}

// Partition bitmap: 32 words, bit b of word w is partition 32 w + b.
inline constexpr uint32_t PART_DEF_MAXPART = 1024;
inline constexpr uint32_t PART_DEF_MAPVECSZ = 32;

// One gateway of a gateway-list reply.
struct CLMSG_GINFO {
    uint32_t code; // CLMSG_GINFO_CODE
    uint32_t host; // IPv4 host id
    uint32_t port; // client service port
    uint32_t part_map[PART_DEF_MAPVECSZ];
};

static_assert(sizeof(CLMSG_GINFO) == 140);
static_assert(offsetof(CLMSG_GINFO, host) == 4);
static_assert(offsetof(CLMSG_GINFO, port) == 8);
static_assert(offsetof(CLMSG_GINFO, part_map) == 12);

// Parameter records and metadata that requests carry whole.
static_assert(sizeof(VESKLIB_OBJ_PARAMS) == 96);
static_assert(offsetof(VESKLIB_OBJ_PARAMS, num_parents) == 8);
static_assert(offsetof(VESKLIB_OBJ_PARAMS, parent_list) == 16);
static_assert(sizeof(VESKLIB_OBJ_PARAMS_EXT) == 120);
static_assert(offsetof(VESKLIB_OBJ_PARAMS_EXT, allow_remote) == offsetof(VESKLIB_OBJ_PARAMS, reserved));
static_assert(offsetof(VESKLIB_OBJ_PARAMS_EXT, num_parents) == 10);
static_assert(offsetof(VESKLIB_OBJ_PARAMS_EXT, params_ver) == 12);
static_assert(offsetof(VESKLIB_OBJ_PARAMS_EXT, parent_list) == 16);
static_assert(offsetof(VESKLIB_OBJ_PARAMS_EXT, backstore_timeout) == 96);
static_assert(sizeof(VESK_INDEX_VALUE) == 32);
static_assert(sizeof(VESK_INDEX_SPEC) == 40);
static_assert(offsetof(VESK_INDEX_SPEC, value) == 8);
static_assert(sizeof(VESK_OBJ_METADATA) == 448);
static_assert(offsetof(VESK_OBJ_METADATA, size) == 320);
static_assert(offsetof(VESK_OBJ_METADATA, timeout) == 324);
static_assert(offsetof(VESK_OBJ_METADATA, num_parents) == 332);
static_assert(offsetof(VESK_OBJ_METADATA, immutable) == 334);
static_assert(offsetof(VESK_OBJ_METADATA, timeout_granularity) == 335);
static_assert(offsetof(VESK_OBJ_METADATA, backstore_timeout) == 336);
static_assert(offsetof(VESK_OBJ_METADATA, parent_list) == 352);
static_assert(offsetof(VESK_OBJ_METADATA, takeover_count) == 432);
static_assert(offsetof(VESK_OBJ_METADATA, coherency_policy) == 436);
static_assert(offsetof(VESK_OBJ_METADATA, allow_remote) == 439);
static_assert(offsetof(VESK_OBJ_METADATA, create_tm) == 440);
static_assert(offsetof(VESK_OBJ_METADATA, update_tm) == 444);
static_assert(sizeof(VESKLIB_EXTDATA_DESCR) == 56);
static_assert(sizeof(VESKLIB_EXTDATA_DESCR3) == 72);
static_assert(sizeof(VESK_INDEX_HDR) == 104);
static_assert(offsetof(VESK_INDEX_HDR, invoke_op) == 16 && offsetof(VESK_INDEX_HDR, merge_op) == 24 &&
              offsetof(VESK_INDEX_HDR, timeout_s) == 32 && offsetof(VESK_INDEX_HDR, event_app_id) == 36 &&
              offsetof(VESK_INDEX_HDR, immediate_params) == 40 &&
              offsetof(VESK_INDEX_HDR, params_key) == 48 && offsetof(VESK_INDEX_HDR, invgrid_id) == 88 &&
              offsetof(VESK_INDEX_HDR, mode) == 96 && offsetof(VESK_INDEX_HDR, mode_ext) == 97);
static_assert(sizeof(VESK_INVOKE_RESULT) == 96);
static_assert(offsetof(VESK_INVOKE_RESULT, results_key) == 16 &&
              offsetof(VESK_INVOKE_RESULT, exceptions_key) == 56);
static_assert(offsetof(VESK_KEY_LIST, keys) == 8);
static_assert(sizeof(VESK_APPNAME_ENTRY) == 292);
static_assert(sizeof(VESK_APPNAME_ENTRY_EXT) == 328);
static_assert(offsetof(VESK_APPNAME_ENTRY_EXT, app_id) == 288 &&
              offsetof(VESK_APPNAME_ENTRY_EXT, count) == 292 &&
              offsetof(VESK_APPNAME_ENTRY_EXT, max_len) == 300 &&
              offsetof(VESK_APPNAME_ENTRY_EXT, total_bytes) == 312);
static_assert(sizeof(MGTI_APP_INFO) == 652);
static_assert(offsetof(MGTI_APP_INFO, num_stores) == 8 && offsetof(MGTI_APP_INFO, store_names) == 12);
static_assert(sizeof(MGTI_IGOBJ) == 1416);
static_assert(offsetof(MGTI_IGOBJ, ig_id) == 256 && offsetof(MGTI_IGOBJ, worker_args) == 264 &&
              offsetof(MGTI_IGOBJ, jar_dir) == 1288);

// The parameter bytes of an invocation that carries them behind the request (VESKLIB_PARAMS_KEY_IS_POINTER):
// their length at params_key byte 0, their address in this process at params_key byte 24.
inline constexpr size_t VESK_PARAMS_LEN_OFFSET = 0;
inline constexpr size_t VESK_PARAMS_ADDR_OFFSET = 24;

// ---------------------------------------------------------------------------------------------------------
// Protocol helpers
// ---------------------------------------------------------------------------------------------------------

// Reply type of a request type; 0 for a type that is not a request this protocol accepts (unassigned,
// a reply type, or outside 1 to 46). The obsolete types 1, 2, 7 and 11 have their table entry (5).
uint32_t Clmsg_reply_type(uint32_t req_type);
// Whether a type is one of the reply types.
bool Clmsg_is_reply_type(uint32_t msg_type);
// Whether a request type is obsolete (the service closes the connection).
bool Clmsg_is_obsolete(uint32_t msg_type);

// Client result of a reply code by the protocol's table; 1 for success (1), 0 for a code the table
// leaves to the request's own handling (4, -5, -7, -8, other codes the table does not name).
int Clmsg_map_ret_code(int32_t ret_code);

// Whether a reply's key answers the request's: the same key, or the request's pinned 0xFFFE key with the
// partition the server chose for it.
bool Clmsg_reply_key_ok(const VESK_OBJKEY& req, const VESK_OBJKEY& rpy);

// Fills an all-zero request header with the common fields (code, version, pid, init_count, type,
// build, the local-as-remote client flag).
void Clmsg_init_req(CLMSG_HDR* hdr, uint32_t msg_type, uint32_t pid, uint32_t init_count, bool lcl_remcli);

// Checks a reply as every requester does: all 208 bytes read, the header code, the expected reply type
// and, for object requests answered by type 5, the echoed key. A reply that fails is a protocol error of
// the server: it is traced and the caller closes the connection; it never ends the application's thread.
// Returns 1 when the reply is good, 0 otherwise.
int Clmsg_check_reply(const CLMSG_HDR* req, const CLMSG_HDR* rpy, uint32_t nread, uint32_t expected_type,
                      bool check_key);
