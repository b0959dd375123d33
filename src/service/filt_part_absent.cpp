// filt_part_absent: what the partition event callback hands on to pieces this build does not carry yet: a
// state transfer serves only an empty store (a new partition's replicas), the one case that needs no object
// copies. The piece's own file replaces its entries here.
#include <cstdio>

#include "service/filt_part.h"

namespace {

void report_absent(const char* call) {
    Sys_trace(6, "%s: not in this build; answered as a failed request\n", call);
}

} // namespace

// ---- state transfer between stores ----
void Filt_supply_state(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG stream, ULONG, UCHAR start, REPL_UID) {
    if (!start || pstor->nobj != 0) {
        report_absent("Filt_supply_state");
        return;
    }
    static const VESK_OBJKEY kNull{};
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_STATE_TERM, &kNull);
    preq->ref_count = 1;
    auto* ppd = static_cast<PART_PDESCR*>(pstor->cookie);
    if (Part_supply_state(Filt_part_state(pfilt), ppd, stream, Stor_get_update_id(pstor), 0xFFFFFFFFu,
                          0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 0, 0, 1, &preq->req_hdr.hdr.part_hdr,
                          FILT_REQ_HDR_LEN, 0, 1) != 1) {
        preq->ref_count = 0;
        Filt_free_req(pfilt, preq);
    }
}

int Filt_state_xfer_evt(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code, ULONG partno,
                        REPL_UID value, PART_USER_HDR* phdr, ULONG len) {
    switch (code) {
    case PART_EVT_SUPPLY_FULL:
        Filt_supply_state(pfilt, pstor, len, partno, 1, value);
        return 0;
    case PART_EVT_STATE_OBJ:
        if (reinterpret_cast<STOR_OBJHDR*>(phdr)->req_type == FILT_STATE_TERM) {
            Stor_set_update_id(pstor, value);
            return Part_notify_state_received(Filt_part_state(pfilt), ppd, value);
        }
        report_absent("Filt_state_xfer_evt");
        return 0;
    default:
        report_absent("Filt_state_xfer_evt");
        return 0;
    }
}

void Filt_state_xfer_done(FILT_STATE*, STOR_STATE*, ULONG, PART_USER_HDR*) {}
