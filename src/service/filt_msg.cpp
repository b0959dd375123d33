// filt_msg: the message table and the header checks of the connection receiver (see filt_msg.h).
#include "service/filt_msg.h"

#include <cstdio>
#include <cstring>

#include "client/storlib_appid.h"
#include "common/sys_util.h"

// Request entries as {type, reply, permissions, app from key, app from param1}; the reply entries carry only
// their own number, the entries 0 and 13 nothing.
#define REQ(t, r, p, k, a)                                                                                   \
    {                                                                                                        \
        t, r, p, k, a, {                                                                                     \
            0, 0                                                                                             \
        }                                                                                                    \
    }
#define RPY(t)                                                                                               \
    {                                                                                                        \
        t, 0, 0, 0, 0, {                                                                                     \
            0, 0                                                                                             \
        }                                                                                                    \
    }
#define NONE                                                                                                 \
    {                                                                                                        \
        0, 0, 0, 0, 0, {                                                                                     \
            0, 0                                                                                             \
        }                                                                                                    \
    }
const FILT_MSG_ENTRY FILT_MSG_TABLE[FILT_MSG_TABLE_LEN] = {
    NONE,                 // 0
    REQ(1, 5, 2, 1, 0),   // obsolete create
    REQ(2, 5, 2, 1, 0),   // obsolete update
    REQ(3, 5, 1, 1, 0),   // read
    REQ(4, 5, 2, 1, 0),   // remove
    RPY(5),               // access reply
    REQ(6, 5, 1, 1, 0),   // read and lock
    REQ(7, 5, 2, 1, 0),   // obsolete locked update
    REQ(8, 5, 2, 1, 0),   // remove a locked object
    REQ(9, 5, 1, 1, 0),   // lock
    REQ(10, 5, 1, 1, 0),  // unlock
    REQ(11, 5, 2, 1, 0),  // obsolete locked create
    REQ(12, 14, 0, 0, 0), // event poll
    NONE,                 // 13
    RPY(14),              //
    REQ(15, 16, 0, 0, 0), // register event handling
    RPY(16),              //
    REQ(17, 18, 2, 0, 1), // start event handling
    RPY(18),              //
    REQ(19, 20, 0, 0, 1), // stop event handling
    RPY(20),              //
    REQ(21, 5, 0, 1, 0),  // replication data
    REQ(22, 23, 0, 0, 0), // gateway list
    RPY(23),              //
    REQ(24, 25, 2, 0, 1), // clear
    RPY(25),              //
    REQ(26, 27, 0, 0, 0), // client cache size
    RPY(27),              //
    REQ(28, 5, 0, 1, 0),  // remove with option
    REQ(29, 30, 1, 0, 1), // invoke or query
    RPY(30),              //
    REQ(31, 5, 1, 1, 0),  // read metadata
    REQ(32, 5, 2, 1, 0),  // update metadata
    REQ(33, 34, 0, 0, 0), // invocation merge done
    RPY(34),              //
    REQ(35, 36, 0, 0, 1), // log in
    RPY(36),              //
    REQ(37, 5, 2, 1, 0),  // put
    REQ(38, 39, 0, 0, 1), // log out
    RPY(39),              //
    REQ(40, 41, 0, 0, 0), // invocation done
    RPY(41),              //
    REQ(42, 5, 0, 1, 0),  // extended read
    REQ(43, 44, 0, 0, 0), // host address
    RPY(44),              //
    REQ(45, 46, 0, 0, 0), // object counts
    RPY(46),              //
};
#undef REQ
#undef RPY
#undef NONE

namespace {

constexpr uint32_t kAppIdSystemSpace = 0x30000000; // 0x3xxxxxxx: the daemon's own applications
constexpr uint32_t kAppIdHostStats = 0x70000000;
constexpr uint32_t kServerPlaced = 0xFFFE; // a pinned key's partition that the server is to choose

bool is_obsolete(uint32_t t) {
    return t == 1 || t == 2 || t == 7 || t == 11;
}

// The format checks, in the receiver's order: size, code and type; the key a type needs; the version.
Filt_hdr_fault format_fault(const CLMSG_HDR& h, size_t nread, bool key_null) {
    if (nread != sizeof(CLMSG_HDR) || h.code != CLMSG_HDR_CODE || h.msg_type < 1 ||
        h.msg_type > CLMSG_MAX_MSG_TYPE)
        return Filt_hdr_fault::out_of_sync;
    if (key_null && FILT_MSG_TABLE[h.msg_type].app_from_key)
        return Filt_hdr_fault::out_of_sync;
    if (h.version != CLMSG_VERSION)
        return Filt_hdr_fault::incompatible_version;
    return Filt_hdr_fault::none;
}

// The type checks against the table: an empty entry, a reply type, an obsolete request.
Filt_hdr_fault type_fault(uint32_t t) {
    const FILT_MSG_ENTRY& e = FILT_MSG_TABLE[t];
    if (e.msg_type != t)
        return Filt_hdr_fault::unexpected_request;
    if (e.rpy_type == 0)
        return Filt_hdr_fault::invalid_request;
    if (is_obsolete(t))
        return Filt_hdr_fault::obsolete_request;
    return Filt_hdr_fault::none;
}

} // namespace

bool Filt_hdr_fault_is_format(Filt_hdr_fault f) {
    return f == Filt_hdr_fault::out_of_sync || f == Filt_hdr_fault::incompatible_version;
}

FILT_HDR_CHECK Filt_check_hdr(const void* bytes, size_t nread, bool ignore_key_appid) {
    CLMSG_HDR h{};
    if (bytes != nullptr)
        std::memcpy(&h, bytes, nread < sizeof h ? nread : sizeof h);
    FILT_HDR_CHECK c{};
    c.nread = nread > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(nread);
    c.code = h.code;
    c.msg_type = h.msg_type;
    c.version = h.version;
    c.key_null = VESK_OBJKEY_IS_NULL(h.key) ? 1 : 0;
    c.fault = format_fault(h, nread, c.key_null != 0);
    if (c.fault != Filt_hdr_fault::none)
        return c;

    // The store-test application names its partition in the first object-id word; a number out of range
    // is served by partition 0. Every other key that names a partition out of range is refused here, so
    // that no partition table is ever indexed by it.
    if (h.key.app_id == MGTI_APPID_TEST) {
        c.partno = h.key.obj_id.u32_comp[0];
        if (c.partno >= PART_DEF_MAXPART) {
            c.partno = 0;
            c.partno_clamped = true;
        }
    } else {
        c.partno = Vesklib_key_partno(&h.key, ignore_key_appid);
        if (c.partno == VESKLIB_PARTNO_INVALID) {
            c.fault = Filt_hdr_fault::bad_partition;
            return c;
        }
    }
    c.fault = type_fault(h.msg_type);
    return c;
}

bool Filt_key_wants_local_part(const VESK_OBJKEY& key) {
    return (key.flags & VESK_OBJKEY_FLAG_PARTNO) != 0 && (key.obj_id.u32_comp[0] & 0xFFFFu) == kServerPlaced;
}

void Filt_key_set_local_part(VESK_OBJKEY* key, uint32_t part) {
    uint32_t& w = key->obj_id.u32_comp[0];
    w = (w & 0xFFFF0000u) | (part & 0xFFFFu);
}

int Filt_hdr_warning(const FILT_HDR_CHECK& c, const FILT_CONN_ID& n, char* buf, size_t len) {
    const char* peer = n.peer != nullptr ? n.peer : "";
    const auto dsc = static_cast<unsigned long long>(n.dsc);
    const auto hdl = static_cast<unsigned long long>(n.hdl);
    switch (c.fault) {
    case Filt_hdr_fault::none:
        if (len > 0)
            buf[0] = '\0';
        return 0;
    case Filt_hdr_fault::out_of_sync:
        return std::snprintf(buf, len,
                             "Warning: Service connection from %s (%llx s %llu r %u p %d) is out of sync "
                             "(%u %u %u %u) - closing.\n",
                             peer, dsc, hdl, n.nreq, n.pid, c.nread, c.code, c.msg_type, c.key_null);
    case Filt_hdr_fault::incompatible_version:
        return std::snprintf(buf, len,
                             "Warning: service connection from %s (%llx s %llu r %u p %d) has incompatible "
                             "version (%u) - closing.\n",
                             peer, dsc, hdl, n.nreq, n.pid, c.version);
    case Filt_hdr_fault::bad_partition:
        return std::snprintf(buf, len,
                             "Warning: service connection from %s (%llx s %llu r %u p %d) names a partition "
                             "out of range (type %u) - closing.\n",
                             peer, dsc, hdl, n.nreq, n.pid, c.msg_type);
    case Filt_hdr_fault::unexpected_request:
        return std::snprintf(buf, len,
                             "Warning: service connection from %s (%llx s %llu r %u) has unexpected request "
                             "(%u) - closing.\n",
                             peer, dsc, hdl, n.nreq, c.msg_type);
    case Filt_hdr_fault::invalid_request:
        return std::snprintf(
            buf, len,
            "Warning: service connection from %s (%llx s %llu r %u p %d) has invalid request "
            "(%u) - closing.\n",
            peer, dsc, hdl, n.nreq, n.pid, c.msg_type);
    case Filt_hdr_fault::obsolete_request:
        return std::snprintf(
            buf, len,
            "Warning: service connection from %s (%llx s %llu r %u p %d) has obsolete request "
            "(%u) - closing.\n",
            peer, dsc, hdl, n.nreq, n.pid, c.msg_type);
    }
    return 0;
}

int Filt_msg_auth_app(const CLMSG_HDR* hdr, uint32_t* papp_id) {
    SYS_ASSERT(hdr != nullptr && papp_id != nullptr && hdr->msg_type < FILT_MSG_TABLE_LEN);
    const FILT_MSG_ENTRY& e = FILT_MSG_TABLE[hdr->msg_type];
    if (e.permissions == 0)
        return 0;
    uint32_t app_id;
    if (e.app_from_key) {
        app_id = hdr->key.app_id;
    } else if (e.app_from_param1) {
        app_id = hdr->param1;
    } else {
        // The table is ours: an entry that needs a permission names where its application id comes from.
        Sys_trace_int("Tr [fil-cr 2] %u\n", hdr->msg_type);
        Sys_log_assert(__FILE__, __LINE__, "e.app_from_key || e.app_from_param1");
        return 0;
    }
    if (app_id > FILT_MAX_APP_ID)
        return 0;
    *papp_id = app_id;
    return 1;
}

int32_t Filt_auth_ret_code(int auth_result) {
    static constexpr struct {
        int auth;
        int32_t ret;
    } kMap[] = {{-1511, CLMSG_NOT_AUTHORIZED},
                {-1510, CLMSG_NOT_AUTHORIZED},
                {-114, CLMSG_NO_MEMORY},
                {-1501, CLMSG_NO_MEMORY}};
    for (const auto& m : kMap)
        if (m.auth == auth_result)
            return m.ret;
    return CLMSG_NOT_READY;
}

Filt_remcli Filt_remcli_class(const CLMSG_HDR* hdr) {
    const uint32_t t = hdr->msg_type;
    if (t == CLMSG_REPL_DATA_REQ_MSG || t == CLMSG_REPL_REMOVE_REQ_MSG || t == CLMSG_REPL_READ_REQ_MSG)
        return Filt_remcli::mark_only;
    const uint32_t app = hdr->key.app_id;
    if (app == kAppIdHostStats || (app & 0xF0000000u) == kAppIdSystemSpace || t == CLMSG_REPL_GWY_REQ_MSG)
        return Filt_remcli::later;
    if (hdr->cli_flags & CLMSG_CLI_FLAG_LCL_REMCLI)
        return Filt_remcli::mark_only;
    return Filt_remcli::count;
}

const char* Filt_msg_display_verb(uint32_t t) {
    static constexpr struct {
        uint32_t type;
        const char* verb;
    } kVerbs[] = {{1, "creating"},     {3, "reading"},       {2, "updating"},
                  {4, "removing"},     {11, "lock storing"}, {7, "lock updating"},
                  {6, "lock reading"}, {9, "locking"},       {10, "unlocking"}};
    for (const auto& v : kVerbs)
        if (v.type == t)
            return v.verb;
    return nullptr;
}
