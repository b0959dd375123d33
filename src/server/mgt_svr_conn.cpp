// mgt_svr_conn: the management connection service (placeholder, replaced below).
#include "server/mgt_svr_int.h"

void* Mgtconn_receiver(void* arg) {
    auto* pc = static_cast<SVRMGT_CDESCR*>(arg);
    SVRMGT_STATE* psvrmgt = pc->psvrmgt;
    {
        Sys_spin_guard g(&psvrmgt->slock);
        if (pc->hdl != NULL_COMM_HDL) {
            Comm_close(&psvrmgt->comm, pc->hdl);
            pc->hdl = NULL_COMM_HDL;
        }
    }
    Svrmgt_free_cdescr(psvrmgt, pc);
    return nullptr;
}
