// mgt_svr_check: pure decisions of server management (see mgt_svr_check.h).
#include "server/mgt_svr_check.h"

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
