// mgt_svr_memb: server management's side of the membership tree: the callback through which the tree asks
// for this host's status, merges statuses, delivers the global status, agreed host lists and management
// multicasts, and reports other groups. The membership policy that answers these events (status merge,
// global status, agreements and the ring) is not part of this build yet: every event is reported in the
// trace and nothing is answered, so the tree sees no status from this host.
#include "server/mgt_svr_int.h"

void Svrmgt_mtree_cb(void* user_data, int event, void* data, ULONG data_len, void* out_ptr, void* out_len) {
    SVRMGT_STATE* psvrmgt = static_cast<SVRMGT_STATE*>(user_data);
    SVRMGT_CHECK(psvrmgt);
    (void)data;
    (void)data_len;
    (void)out_ptr;
    (void)out_len;
    static const char* const kEvents[] = {"",
                                          "Svrmgt_mtree_cb (request status)",
                                          "Svrmgt_mtree_cb (merge status)",
                                          "Svrmgt_mtree_cb (request global status)",
                                          "Svrmgt_mtree_cb (deliver global status)",
                                          "Svrmgt_mtree_cb (agreed host list)",
                                          "Svrmgt_mtree_cb (management multicast)",
                                          "Svrmgt_mtree_cb (split group seen)",
                                          "Svrmgt_mtree_cb (net_perf_factor advice)"};
    if (event < 1 || event > 8) {
        Sys_trace(0, "Tr [mgt-mcb 0] %d\n", event);
        return;
    }
    Svrmgt_absent(kEvents[event], "the membership policy of server management");
}
