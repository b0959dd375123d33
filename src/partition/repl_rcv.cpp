// repl_rcv: the boundary check of received replication messages and the lookup of the descriptor a message
// addresses. Nothing here trusts a peer: lengths come first, then the words they cover.
#include "partition/repl_rcv.h"

#include "partition/repl_int.h"

REPL_RCV_ACTION Repl_rcv_check(const REPL_OBJ_HDR* h, ULONG len, bool has_conn) {
    if (h == nullptr || len < REPL_DIAG_LEN)
        return REPL_RCV_DROP;
    const ULONG type = h->msg_type;
    const ULONG need = Repl_msg_hdr_len(type);
    if (need == 0 || len < need)
        return REPL_RCV_DROP;
    if (type == REPL_PROT_TEST || type == REPL_PROT_TEST_RPY) {
        if (h->qid0 >= PROT_DEF_NUM_CSLOTS)
            return REPL_RCV_DROP;
    } else if (h->qid0 >= REPL_NQSLOTS) {
        return REPL_RCV_DROP;
    }
    if (!has_conn && type != REPL_QSTATE_OBJ)
        return REPL_RCV_DROP;
    switch (type) {
    case REPL_QCREATE_RPY:
    case REPL_QPROBE:
    case REPL_QPROBE_RPY:
    case REPL_QSYNC_REQ:
    case REPL_QSYNC_READY:
    case REPL_QSYNC_RPY:
    case REPL_QMOVE_REQ:
        return REPL_RCV_RCVR;
    default:
        return REPL_RCV_HERE;
    }
}

bool Repl_rcv_own_slot(const REPL_OBJ_HDR* h, ULONG host_id, ULONG max_replicas, ULONG* pindex) {
    if (h->data.slv_host[0] == host_id) {
        *pindex = 0;
        return true;
    }
    if (max_replicas == 2 && h->data.slv_host[1] == host_id) {
        *pindex = 1;
        return true;
    }
    return false;
}

REPL_QDESCR* Repl_rcv_target(REPL_STATE* prepl, ULONG qid0, ULONGLONG ref) {
    if (qid0 >= REPL_NQSLOTS)
        return nullptr;
    REPL_QDESCR* pqd = Repl_qdescr_lookup(prepl, qid0);
    if (!pqd || pqd->code != REPL_QDESCR_CODE || Repl_qdescr_ref(pqd) != ref)
        return nullptr;
    return pqd;
}
