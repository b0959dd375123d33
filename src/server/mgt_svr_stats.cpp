// mgt_svr_stats: the request service's host statistics as server management shows them: in the local host's
// record (host information, and the record another host asks for) and, summed over the store's members by
// the membership exchange, in the store information.
#include <cstring>

#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr_int.h"
#include "partition/part.h"
#include "peer/prot.h"

namespace {

// The six rates of the request service start with creates, updates, reads and removes.
constexpr int kCreates = 0, kUpdates = 1, kReads = 2, kRemoves = 3;

ULONGLONG kib_rounded_up(ULONGLONG bytes) {
    return (bytes + 1023) / 1024;
}

} // namespace

void Svrmgt_hoststats_to_hinfo(const FILT_HOSTSTATS& st, MGTI_HOST_INFO* h) {
    h->num_objects = st.nmo;
    h->object_mem_kb = kib_rounded_up(st.mom);
    h->creates_per_sec = st.rate1_4[kCreates];
    h->reads_per_sec = st.rate1_4[kReads];
    h->updates_per_sec = st.rate1_4[kUpdates];
    h->deletes_per_sec = st.rate1_4[kRemoves];
    h->num_timed_objects = st.ntimed;
    h->reserved1172 = st.nuntimed; // the untimed objects: the public record names the word as reserved
    h->max_timeout_min = st.max_timeout_min;
}

void Svrmgt_hoststats_to_storinfo(const FILT_HOSTSTATS& st, MGTI_STOR_INFO* si) {
    si->num_objects = st.nmo;
    si->object_mem_kb = kib_rounded_up(st.mom);
    si->reads_per_sec = st.rate1_4[kReads];
    si->updates_per_sec = st.rate1_4[kUpdates];
    si->creates_per_sec = st.rate1_4[kCreates];
    si->deletes_per_sec = st.rate1_4[kRemoves];
    si->num_timed_objects = st.ntimed;
    si->num_untimed_objects = st.nuntimed;
    si->max_timeout_min = st.max_timeout_min;
}

void Svrmgt_refresh_local_hoststats(SVRMGT_STATE* ps, MGTI_HOST_INFO* pcopy) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return; // the request service is down (clean-up): the record keeps its last figures
    FILT_HOSTSTATS st;
    Filt_init_hoststats(&st);
    Filt_get_hoststats(pf, &st);
    {
        Sys_spin_guard g(&ps->slock);
        Svrmgt_hoststats_to_hinfo(st, &ps->plocal->hstat.hinfo);
        if (pcopy != nullptr)
            Svrmgt_hoststats_to_hinfo(st, pcopy);
    }
    if (pcopy != nullptr)
        pcopy->event_handler = Filt_get_event_ip(pf);
}

void Svrmgt_log_layer_stats(SVRMGT_STATE* ps, bool with_part) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf != nullptr) {
        Filt_log_stats(pf);
        if (pf->pstormgt != nullptr)
            Stor_mgt_log_stats(pf->pstormgt);
    }
    if (PART_STATE* pp = Svrmgt_part(ps); pp != nullptr && with_part)
        Part_log_stats(pp);
    if (PROT_STATE* pprot = Svrmgt_prot(ps))
        Prot_log_stats(pprot);
}
