// storlib client protocol: the table of message and reply types, the mapping of reply codes to the
// library's result codes, the error texts, and the building and checking of headers.
#include "client/storlib_proto.h"

#include <cstring>

#include "common/sys_util.h"

namespace {

// Reply type of each request type 0..46; 0 = not a request.
constexpr uint8_t kReplyOf[CLMSG_MAX_MSG_TYPE + 1] = {
    /*0*/ 0,
    /*1*/ 5,   5,         5,         5,         /*5*/ 0,   /*6*/ 5,   5,        5,         5,
    5,         5,
    /*12*/ 14, /*13*/ 0,  /*14*/ 0,  /*15*/ 16, /*16*/ 0,  /*17*/ 18, /*18*/ 0, /*19*/ 20, /*20*/ 0,
    /*21*/ 5,  /*22*/ 23, /*23*/ 0,  /*24*/ 25, /*25*/ 0,  /*26*/ 27, /*27*/ 0, /*28*/ 5,  /*29*/ 30,
    /*30*/ 0,
    /*31*/ 5,  /*32*/ 5,  /*33*/ 34, /*34*/ 0,  /*35*/ 36, /*36*/ 0,  /*37*/ 5, /*38*/ 39, /*39*/ 0,
    /*40*/ 41, /*41*/ 0,  /*42*/ 5,  /*43*/ 44, /*44*/ 0,  /*45*/ 46, /*46*/ 0,
};

// Texts of -101 .. -132, indexed by -101 minus the code; codes without text are null.
const char* const kErrorText[32] = {
    "VESK store access: cannot initialize store access module",
    "VESK store access: invalid or stale access handle",
    "VESK store access: handle is in use by another storage operation",
    "VESK store access: can't connect to the local service",
    "VESK store access: null value supplied for object key",
    "VESK store access: invalid arguments supplied",
    "VESK store access: communications error accessing the local service",
    "VESK store access: object already exists; cannot be created",
    "VESK store access: object not found; cannot be updated or removed",
    "VESK store access: a read operation was not in progress",
    "VESK store access: the application name is already in use",
    "VESK store access: object was locked with another lock ticket",
    "VESK store access: error code not used",
    "VESK store access: insufficient memory exists to create object",
    "VESK store access: operation failed",
    nullptr, // -116 is not assigned
    "VESK store access: the store is not ready to perform this operation",
    "VESK store access: a timeout occurred while performing the operation",
    "VESK store access: object does not exist but a read-through is in progress",
    "VESK store access: update failed due to version mismatch with optimistic locking",
    "VESK store access: invalid property specification supplied",
    "VESK store access: this application does not use authorization",
    "VESK store access: another user is already logged in to this application on this client",
    "VESK store access: user is not authorized for this operation",
    "VESK store access: cannot access this object from a remote store",
    "VESK store access: none of the specified remote stores exists or is active",
    "VESK store access: a name for the local store has not yet been set",
    "VESK store access: a proxy object was found on a remote store read",
    "VESK store access: a request was made to perform an operation not implemented in this release",
    nullptr, // -130 cancelled
    nullptr, // -131 data cancelled
    nullptr, // -132 bad parents
};

} // namespace

uint32_t Clmsg_reply_type(uint32_t req_type) {
    return req_type <= CLMSG_MAX_MSG_TYPE ? kReplyOf[req_type] : 0;
}

bool Clmsg_is_reply_type(uint32_t t) {
    switch (t) {
    case 5:
    case 14:
    case 16:
    case 18:
    case 20:
    case 23:
    case 25:
    case 27:
    case 30:
    case 34:
    case 36:
    case 39:
    case 41:
    case 44:
    case 46:
        return true;
    default:
        return false;
    }
}

bool Clmsg_is_obsolete(uint32_t t) {
    return t == 1 || t == 2 || t == 7 || t == 11;
}

int Clmsg_map_ret_code(int32_t rc) {
    switch (rc) {
    case CLMSG_SUCCESS:
        return VESKLIB_RET_SUCCESS;
    case CLMSG_FAILED:
        return VESKLIB_ERR_OP_FAILED;
    case CLMSG_LOCKED:
        return VESKLIB_ERR_OBJ_LOCKED;
    case CLMSG_NO_MEMORY:
        return VESKLIB_ERR_NO_MEMORY;
    case CLMSG_NOT_FOUND:
        return VESKLIB_ERR_OBJ_NOT_FOUND;
    case CLMSG_NOT_READY:
        return VESKLIB_ERR_NOT_READY;
    case CLMSG_TIMEOUT:
        return VESKLIB_ERR_TIMEOUT;
    case CLMSG_READ_THROUGH:
        return VESKLIB_ERR_OBJ_READING;
    case CLMSG_VERSION_MISMATCH:
        return VESKLIB_ERR_VERSION_MISMATCH;
    case CLMSG_EXISTS:
        return VESKLIB_ERR_OBJ_EXISTS;
    case CLMSG_NO_AUTHORIZATION:
        return VESKLIB_ERR_NO_AUTHORIZATION;
    case CLMSG_NOT_AUTHORIZED:
        return VESKLIB_ERR_NOT_AUTHORIZED;
    case CLMSG_REMOTE_DENIED:
        return VESKLIB_ERR_REMOTE_DENIED;
    case CLMSG_NO_REMOTE_STORE:
        return VESKLIB_ERR_NO_REMOTE_STORE;
    case CLMSG_NO_LOCAL_NAME:
        return VESKLIB_ERR_NO_LOCAL_NAME;
    case CLMSG_PROXY_FOUND:
        return VESKLIB_ERR_PROXY_FOUND;
    case CLMSG_NOT_IMPLEMENTED:
        return VESKLIB_ERR_NOT_IMPLEMENTED;
    case CLMSG_REMOTE_READ_FAILED:
        return VESKLIB_ERR_REMOTE_READ_FAILED;
    default:
        return 0;
    }
}

extern "C" const char* Vesklib_get_error_msg(int code) {
    if (code > -101 || code < -132)
        return nullptr;
    return kErrorText[-101 - code];
}

void Clmsg_init_req(CLMSG_HDR* hdr, uint32_t msg_type, uint32_t pid, uint32_t init_count, bool lcl_remcli) {
    std::memset(hdr, 0, sizeof *hdr);
    hdr->code = CLMSG_HDR_CODE;
    hdr->version = CLMSG_VERSION;
    hdr->pid = pid;
    hdr->init_count = init_count;
    hdr->msg_type = msg_type;
    hdr->client_build = VESKLIB_CLIENT_BUILD;
    if (lcl_remcli)
        hdr->cli_flags |= CLMSG_CLI_FLAG_LCL_REMCLI;
}

bool Clmsg_reply_key_ok(const VESK_OBJKEY& req, const VESK_OBJKEY& rpy) {
    if (VESK_OBJKEY_IS_EQ(rpy, req))
        return true;
    // A pinned key with 0xFFFE leaves the partition to the server, which answers with the key as it placed
    // it: only the low half of the first object-id word may differ, and it names a partition or none.
    constexpr uint32_t kServerPlaced = 0xFFFE, kNone = 0xFFFF;
    const uint32_t w = req.obj_id.u32_comp[0];
    if ((req.flags & VESK_OBJKEY_FLAG_PARTNO) == 0 || (w & 0xFFFFu) != kServerPlaced)
        return false;
    const uint32_t low = rpy.obj_id.u32_comp[0] & 0xFFFFu;
    if (low >= PART_DEF_MAXPART && low != kNone)
        return false;
    VESK_OBJKEY placed = req;
    placed.obj_id.u32_comp[0] = (w & 0xFFFF0000u) | low;
    return VESK_OBJKEY_IS_EQ(rpy, placed) && rpy.flags == req.flags;
}

int Clmsg_check_reply(const CLMSG_HDR* req, const CLMSG_HDR* rpy, uint32_t nread, uint32_t expected_type,
                      bool check_key) {
    if (nread != sizeof(CLMSG_HDR)) {
        Sys_trace(0, "Tr [stl-rpy 0] short reply %u to request %u\n", nread, req->msg_type);
        return 0;
    }
    if (rpy->code != CLMSG_HDR_CODE || rpy->msg_type != expected_type) {
        Sys_trace(0, "Tr [stl-rpy 1] reply code %x type %u to request %u\n", rpy->code, rpy->msg_type,
                  req->msg_type);
        return 0;
    }
    if (check_key && !Clmsg_reply_key_ok(req->key, rpy->key)) {
        Sys_trace(0, "Tr [stl-rpy 2] reply key %x/%x differs from request key %x/%x (type %u)\n",
                  rpy->key.app_id, rpy->key.obj_id.u32_comp[0], req->key.app_id, req->key.obj_id.u32_comp[0],
                  req->msg_type);
        return 0;
    }
    return 1;
}
