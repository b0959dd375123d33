// mgt_svr_debug: the trace dumps of server management, called by the debug console and the management
// command: the membership ring and host queue (Svrmgt_print_nborq) and the state (Svrmgt_debug).
#include "server/mgt_svr_int.h"

namespace {

SVRMGT_HSDESCR* from_nlink(LINK* l) {
    return reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) - offsetof(SVRMGT_HSDESCR, nlink));
}

} // namespace

void Svrmgt_print_nborq(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    // A diagnostic: the queues are walked without the lock.
    Sys_trace(0, "Svrmgt neighbor queue...\n");
    QUEUE* rq = Svrmgt_queue(psvrmgt, SVRMGT_Q_NBORS);
    for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l)) {
        SVRMGT_HSDESCR* p = from_nlink(l);
        SYS_ASSERT_TEXT(p->code == SVRMGT_HSDESCR_CODE, "phsdescr->code == SVRMGT_HSDESCR_CODE");
        char addr[16];
        std::snprintf(addr, sizeof addr, "%s", Sys_ipstr(p->hstat.hinfo.host_id));
        Sys_trace(0, "Host %s: P0 %x S0 %x status %x memb_status %x seeking %x lv_seek %d lv_done %d\n", addr,
                  p->lpred_host, p->lsucc_host, p->hstat.hinfo.status, p->hstat.memb_status, p->hstat.seeking,
                  (int)p->hstat.lv_seeking, (int)p->hstat.lv_done);
    }
    Sys_trace(0, "Svrmgt host queue...\n");
    QUEUE* hq = Svrmgt_queue(psvrmgt, SVRMGT_Q_HOSTS);
    for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
        auto* p = reinterpret_cast<SVRMGT_HSDESCR*>(l);
        char addr[16];
        std::snprintf(addr, sizeof addr, "%s", Sys_ipstr(p->hstat.hinfo.host_id));
        Sys_trace(0, "Host %s: seeking %x \n", addr, p->hstat.seeking);
    }
}

void Svrmgt_debug(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    const SVRMGT_HSDESCR* pl = psvrmgt->plocal;
    Sys_trace(0,
              "Svrmgt_debug: local state %d memb %d leave state %d ndisc %d memb_nhosts %d store time %d\n",
              (int)pl->hstat.hinfo.status, (int)pl->hstat.memb_status, (int)psvrmgt->lcl_leave_state,
              (int)psvrmgt->disc_npeers, (int)psvrmgt->memb_nhosts, (int)pl->hstat.store_time);
    Sys_trace(0, "\tparams_ok %d host_id_ok %d join_timed_out %d\n", (int)psvrmgt->params_ok,
              (int)psvrmgt->host_id_ok, (int)psvrmgt->join_timed_out);
    Sys_trace(0, "\tnhsdescr %d nmsgbuf %d ncdescr %d restart_req %d term_req %d stop_pend %d\n",
              (int)psvrmgt->nhsdescr, (int)psvrmgt->nmsgbuf, (int)psvrmgt->ncdescr,
              (int)psvrmgt->restart_requested, (int)psvrmgt->term_requested, (int)psvrmgt->stop_pending);
    Svrmgt_print_nborq(psvrmgt);
    Sys_spin_guard g(&psvrmgt->slock);
    for (ULONG p = 0; p < MGTI_MAX_NPART; p++)
        Sys_trace(0, "part %d: mastlist %d r0 %d r1 %d\n", (int)p, (int)psvrmgt->mastlist[p],
                  (int)SVRMGT_NHOSTS_NONE, (int)SVRMGT_NHOSTS_NONE);
    for (ULONG p = 0; p < MGTI_MAX_NPART; p++)
        if (psvrmgt->mastlist[p] == SVRMGT_NHOSTS_NONE)
            Sys_trace(0, "Part %d is missing\n", (int)p);
}
