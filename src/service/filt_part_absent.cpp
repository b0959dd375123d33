// filt_part_absent: what the partition event callback hands on to pieces this build does not carry yet. A
// read at the master answers "bad request" to its requester instead of leaving it waiting; a store event is
// not acted on. Each piece's own file replaces its entry here.
#include <cstdio>

#include "service/filt_part.h"

namespace {

void report_absent(const char* call) {
    Sys_trace(6, "%s: not in this build; answered as a failed request\n", call);
}

} // namespace

// ---- reads at the partition master ----
int Filt_master_read_local(FILT_STATE* pfilt, PART_PDESCR*, STOR_STATE*, int, PART_USER_HDR* phdr, uint32_t) {
    report_absent("Filt_master_read_local");
    FILT_REVENT_RESULT r{STOR_ERR_BAD_REQ, 0, nullptr, nullptr};
    Filt_revent_signal(pfilt, phdr->cookie, static_cast<LONG>(phdr->req_id), &r);
    return STOR_ERR_BAD_REQ;
}

int Filt_master_read_remote(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE*, int, REPL_UID value,
                            PART_USER_HDR* phdr, uint32_t) {
    report_absent("Filt_master_read_remote");
    auto* h = reinterpret_cast<STOR_OBJHDR*>(phdr);
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_READ_RESULT, &h->key);
    preq->ref_count = 1;
    preq->req_hdr.hdr.timeout = 0;
    Part_supply_read_data(Filt_part_state(pfilt), ppd, value, STOR_ERR_BAD_REQ, &preq->req_hdr.hdr.part_hdr,
                          FILT_REQ_HDR_LEN);
    return STOR_ERR_BAD_REQ;
}

// ---- store events ----
int Filt_stor_evt_cb(void*, ULONG, ULONG, STOR_STATE*, ULONG, VESK_OBJKEY, VESK_OBJKEY) {
    return 0;
}
