// mgt_svr_check: pure decisions of server management (see mgt_svr_check.h).
#include "server/mgt_svr_check.h"

#include <cstring>

#include "common/mgt_params.h"
#include "mgtcli/mgt_msg.h"

namespace {

constexpr ULONG kLoopback = 0x7F000001u;

ULONG field(ULONG code, unsigned shift, unsigned bits) {
    return (code >> shift) & ((1u << bits) - 1u);
}

ULONG clamp(ULONG v, ULONG lo, ULONG hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

} // namespace

SVRMGT_FACTORY Svrmgt_decode_factory(ULONG code) {
    SVRMGT_FACTORY f{};
    f.mcast_count = SVRMGT_DEF_MCAST_COUNT;
    f.mcast_delay = SVRMGT_DEF_MCAST_DELAY;
    f.rebal_factor = SVRMGT_DEF_REBAL_FACTOR;
    if (code == 0)
        return f;
    if (field(code, 24, 8) != SVRMGT_FACTORY_MARKER) {
        f.illegal = true;
        return f;
    }
    f.coded = true;
    f.count_field = field(code, 0, 5);
    f.count_illegal = (f.count_field >= 1 && f.count_field <= 4) || f.count_field == 31;
    if (f.count_field != 0 && !f.count_illegal)
        f.mcast_count = f.count_field;
    if (ULONG d = field(code, 5, 5); d != 0)
        f.mcast_delay = d;
    f.hb_field = field(code, 10, 5);
    if (ULONG r = field(code, 15, 8); r != 0)
        f.rebal_factor = r;
    f.small_buffers = field(code, 23, 1) != 0;
    return f;
}

SVRMGT_IFSEL Svrmgt_select_interface(const ULONG* list, ULONG n, ULONG net_interface, ULONG subnet_mask) {
    SVRMGT_IFSEL sel{Svrmgt_ifsel_how::none, kLoopback, net_interface};
    if (net_interface == kLoopback) {
        sel.how = Svrmgt_ifsel_how::loopback;
        return sel;
    }
    if (n == 0)
        return sel;
    const ULONG wanted = net_interface & subnet_mask;
    for (ULONG i = 0; i < n; i++)
        if ((list[i] & subnet_mask) == wanted) {
            sel.how = Svrmgt_ifsel_how::match;
            sel.host_id = list[i];
            return sel;
        }
    // An unconfigured record still holds the default interface: its subnet is the mask with the last byte
    // cleared.
    const bool default_if = wanted == (subnet_mask & 0xFFFFFF00u);
    if (n == 1 && default_if) {
        sel.how = Svrmgt_ifsel_how::only_one;
        sel.host_id = list[0];
        sel.net_interface = list[0] & subnet_mask;
        return sel;
    }
    sel.how = Svrmgt_ifsel_how::no_match;
    return sel;
}

ULONG Svrmgt_subnet_list(ULONG* list, ULONG n, ULONG mask, ULONG max) {
    for (ULONG i = 0; i < n; i++)
        list[i] &= mask;
    if (n < max)
        list[n++] = kLoopback;
    return n;
}

SVRMGT_LIMITS Svrmgt_compute_limits(ULONGLONG avail_pmem, ULONG max_memory_k, ULONG max_cache_k,
                                    ULONG max_event_tries, ULONG lru_threshold, ULONG repl_threshold) {
    SVRMGT_LIMITS l{};
    l.high_mem = avail_pmem / 10 * 9;
    l.max_mem = ULONGLONG(max_memory_k) * 1000u;
    if (l.max_mem != 0 && l.max_mem <= l.high_mem)
        l.high_mem = l.max_mem;
    l.max_cache = ULONGLONG(max_cache_k) * 1000u;
    l.max_event_tries = max_event_tries > 100 ? 100 : max_event_tries;
    l.lru_threshold = clamp(lru_threshold, 10, 100);
    l.repl_threshold = clamp(repl_threshold, 10, 100);
    return l;
}

// ---- management requests -------------------------------------------------------------------------------

Svrmgt_hdr_verdict Svrmgt_check_mgt_hdr(const void* phdr, ULONG nread) {
    if (nread != sizeof(MGTMSG_HDR))
        return Svrmgt_hdr_verdict::out_of_sync;
    MGTMSG_HDR h;
    std::memcpy(&h, phdr, sizeof h);
    if ((h.code != MGTMSG_HDR_CODE && h.code != MGTMSG_MTREE_CODE) || h.msg_type < 1 ||
        h.msg_type > MGTMSG_MAX_MSG)
        return Svrmgt_hdr_verdict::out_of_sync;
    if (h.version != MGTMSG_VERSION)
        return Svrmgt_hdr_verdict::bad_version;
    return Svrmgt_hdr_verdict::ok;
}

namespace {

constexpr ULONG kHdr = sizeof(MGTMSG_HDR);
constexpr auto kOpen = Svrmgt_access::open;
constexpr auto kTrusted = Svrmgt_access::trusted;
constexpr ULONG kVar = SVRMGT_BODY_VARIABLE;

const SVRMGT_REQ_SPEC kReqSpecs[] = {
    {MGTMSG_HLIST_GET_OLD_MSG, MGTMSG_HLIST_RPY_MSG, sizeof(MGTMSG_HLIST), 0, kOpen},
    {MGTMSG_HINFO_GET_MSG, MGTMSG_HINFO_GET_RPY_MSG, sizeof(MGTMSG_HINFO), 0, kOpen},
    {MGTMSG_HINFO_SET_MSG, MGTMSG_HINFO_SET_RPY_MSG, kHdr, sizeof(MGTI_HOST_INFO), kTrusted},
    {MGTMSG_STORINFO_GET_MSG, MGTMSG_STORINFO_GET_RPY_MSG, sizeof(MGTMSG_STORINFO), 0, kOpen},
    {MGTMSG_PARTINFO_GET_MSG, MGTMSG_PARTINFO_GET_RPY_MSG, kHdr, 0, kOpen},
    {MGTMSG_HOST_CMD_MSG, MGTMSG_HOST_CMD_RPY_MSG, kHdr, 0, kTrusted},
    {MGTMSG_CLOSE_MSG, 0, 0, 0, kOpen},
    {MGTMSG_AWAIT_CHG_MSG, MGTMSG_AWAIT_CHG_RPY_MSG, kHdr, 0, kOpen},
    {MGTMSG_PERFINFO_GET_MSG, MGTMSG_PERFINFO_GET_RPY_MSG, sizeof(MGTMSG_PERFINFO), 0, kOpen},
    {MGTMSG_LOADINFO_GET_MSG, MGTMSG_LOADINFO_GET_RPY_MSG, sizeof(MGTMSG_LOADINFO), 0, kOpen},
    {MGTMSG_MGT_CMD_MSG, MGTMSG_MGT_CMD_RPY_MSG, kHdr, 0, kTrusted},
    {MGTMSG_STORE_CLEAR_MSG, MGTMSG_STORE_CLEAR_RPY_MSG, kHdr, 0, kTrusted},
    {MGTMSG_STORE_TEST_MSG, MGTMSG_STORE_TEST_RPY_MSG, kHdr, 0, kTrusted},
    // Open to every sender; the store-access providers' credentials in it are masked for untrusted ones.
    {MGTMSG_CLIINFO_GET_MSG, MGTMSG_CLIINFO_GET_RPY_MSG, sizeof(MGTMSG_CLIINFO), 0, kOpen},
    {MGTMSG_CLIINFO_SET_MSG, MGTMSG_CLIINFO_SET_RPY_MSG, kHdr, kVar, kTrusted},
    {MGTMSG_CLISTAT_GET_MSG, MGTMSG_CLISTAT_GET_RPY_MSG, sizeof(MGTMSG_CLISTAT), 0, kOpen},
    {MGTMSG_CLICMD_MSG, MGTMSG_CLICMD_RPY_MSG, kHdr, MGTI_MAX_STORE_NAME, kTrusted},
    {MGTMSG_CLIACT_GET_MSG, MGTMSG_CLIACT_GET_RPY_MSG, sizeof(MGTMSG_CLIACT), MGTI_MAX_STORE_NAME, kOpen},
    {MGTMSG_LCLGWY_GET_MSG, MGTMSG_LCLGWY_GET_RPY_MSG, sizeof(MGTMSG_CLIACT), MGTI_MAX_STORE_NAME, kOpen},
    {MGTMSG_MTREE_MSG, 0, 0, kVar, kOpen},
    {MGTMSG_AUTH_NAME_MSG, MGTMSG_AUTH_NAME_RPY_MSG, kHdr, kVar, kTrusted},
    {MGTMSG_AUTH_USER_MSG, MGTMSG_AUTH_USER_RPY_MSG, kHdr, kVar, kTrusted},
    {MGTMSG_AUTH_LIST_MSG, MGTMSG_AUTH_LIST_RPY_MSG, kHdr, kVar, kOpen},
    {MGTMSG_AUTH_CLEAR_MSG, MGTMSG_AUTH_CLEAR_RPY_MSG, kHdr, 0, kTrusted},
    {MGTMSG_AUTH_CLEAR_U_MSG, MGTMSG_AUTH_CLEAR_U_RPY_MSG, kHdr, kVar, kTrusted},
    {MGTMSG_AUTH_LIST_L_MSG, MGTMSG_AUTH_LIST_L_RPY_MSG, kHdr, kVar, kOpen},
    {MGTMSG_AUTH_CLEAR_L_MSG, MGTMSG_AUTH_CLEAR_L_RPY_MSG, kHdr, kVar, kTrusted},
    {MGTMSG_HMPSTAT_MSG, MGTMSG_HMPSTAT_RPY_MSG, kHdr, 0, kOpen},
    {MGTMSG_REMCLI_MSG, MGTMSG_REMCLI_RPY_MSG, kHdr, 0, kOpen},
    {MGTMSG_HLIST_GET_MSG, MGTMSG_HLIST_RPY_MSG, sizeof(MGTMSG_HLIST), 0, kOpen},
};

} // namespace

const SVRMGT_REQ_SPEC* Svrmgt_req_spec(ULONG type) {
    for (const SVRMGT_REQ_SPEC& s : kReqSpecs)
        if (s.type == type)
            return &s;
    return nullptr;
}

bool Svrmgt_auth_body_ok(ULONG type, ULONG len) {
    if (type == MGTMSG_AUTH_CLEAR_MSG)
        return len == 0;
    return len == sizeof(MGTMSG_AUTH_INFO);
}

bool Svrmgt_request_body(ULONG type, ULONG announced_len, const SVRMGT_REQ_SPEC& spec, ULONG* plen) {
    *plen = 0;
    if (spec.body_len != SVRMGT_BODY_VARIABLE) {
        *plen = spec.body_len;
        return true;
    }
    if (type < MGTMSG_AUTH_NAME_MSG || type > MGTMSG_AUTH_CLEAR_L_MSG ||
        !Svrmgt_auth_body_ok(type, announced_len))
        return false;
    *plen = announced_len;
    return true;
}

bool Svrmgt_store_name_ok(const char* name80) {
    size_t n = strnlen(name80, MGTI_MAX_STORE_NAME);
    return n >= 1 && n < MGTI_MAX_STORE_NAME;
}

bool Svrmgt_hinfo_set_ok(ULONG target, const void* record) {
    MGTI_HOST_INFO r;
    std::memcpy(&r, record, sizeof r);
    return target != 0 && r.net_interface != 0 && r.subnet_mask != 0 &&
           (r.net_interface & r.subnet_mask) != 0 && r.disc_port != r.int_port &&
           r.lorn_local_name[0] != '\0' && r.num_peers <= MGTI_DEF_MAX_PEERS;
}

// ---- display status -------------------------------------------------------------------------------------

namespace {

constexpr ULONG kInactive = 1, kJoining = 2, kActive = 3, kLeaving = 4, kStartingOrIsolated = 5,
                kNotReady = 6, kNoGroup = 7, kStartingLocal = 7;
constexpr ULONG kGlobJoin = 1, kGlobLeave = 2, kMarkLeave = 4;

} // namespace

SVRMGT_DISP_OUT Svrmgt_display_in_list(const SVRMGT_DISP_IN& in) {
    if (!in.use_multicast && !in.in_group && in.is_local)
        return {kNoGroup, true};
    if (in.use_multicast && !in.disc_found && !in.local_loopback)
        return {in.is_local ? kStartingOrIsolated : 0u, true};
    if (in.glob_op == kGlobJoin && in.status == kInactive)
        return {kJoining, true};
    if (in.glob_op == kGlobLeave && in.status == kActive)
        return {kLeaving, true};
    if (in.pending_cmd == kMarkLeave) {
        if (in.status == kActive)
            return {kLeaving, false};
        return {in.status, true};
    }
    if (in.status == kActive && in.not_ready)
        return {kNotReady, false};
    return {in.status, false};
}

SVRMGT_DISP_OUT Svrmgt_display_local(const SVRMGT_DISP_IN& in) {
    SVRMGT_DISP_OUT out{in.status, false};
    if (!in.use_multicast && !in.in_group)
        out.status = kNoGroup;
    if (in.glob_op == kGlobJoin && in.status == kInactive)
        out.status = kJoining;
    else if (in.glob_op == kGlobLeave && in.status == kActive)
        out.status = kLeaving;
    if (in.pending_cmd == kMarkLeave) {
        if (out.status == kActive)
            out.status = kLeaving;
        else
            out.clear_mark = true;
    }
    if (in.status == kActive && in.not_ready)
        out.status = kNotReady;
    if (in.use_multicast && !in.disc_found && !in.local_loopback && in.status != kStartingLocal)
        out.status = kStartingOrIsolated;
    return out;
}

SVRMGT_DISP_OUT Svrmgt_display_remote(const SVRMGT_DISP_IN& in) {
    SVRMGT_DISP_OUT out{in.status, false};
    if (in.glob_op == kGlobJoin && out.status == kInactive)
        out.status = kJoining;
    else if (in.glob_op == kGlobLeave && out.status == kActive)
        out.status = kLeaving;
    if (in.pending_cmd == kMarkLeave) {
        if (out.status == kActive)
            out.status = kLeaving;
        else
            out.clear_mark = true;
        return out;
    }
    if (out.status == kActive && in.not_ready)
        out.status = kNotReady;
    return out;
}
