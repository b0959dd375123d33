// stor_event: the partition's event ring. Each partition can keep, in an object of its own (application
// 0x30000007, pinned to the partition), a ring of the last 999 changes to user objects that clients read to
// learn what changed. Event ids count per store until the ring exists and in the ring afterwards; an id
// never is 0. The ring object may lie in received frames, so it is read and written through the block
// accessors.
#include "store/stor_int.h"

namespace {

ULONG next_ev_id(ULONG id) {
    return id + 1 == 0 ? 1 : id + 1;
}

// The ring object of the store, remembered on first use; st_slock held.
STOR_OBJDSC* find_ring(STOR_STATE* pstor) {
    if (pstor->evbuf_dsc == nullptr) {
        VESK_OBJKEY k = Stor_evbuf_key(pstor->store_id);
        pstor->evbuf_dsc = Stor_find_obj(pstor, &k);
    }
    return pstor->evbuf_dsc;
}

struct RingHead {
    ULONG code, puti, takei, ev_id;
};
static_assert(sizeof(RingHead) == offsetof(STOR_EV_BUF, entry));

} // namespace

void Stor_track_event(STOR_STATE* pstor, UCHAR type, REPL_UID update_id, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    Sys_trace(6, "Stor_track_event: partno %d type %d verno %d app_id %d\n", (int)pstor->store_id, (int)type,
              (int)update_id, (int)pkey->app_id);
    if (!stor_is_user_appid(pkey->app_id))
        return;
    Sys_spin_guard g(&pstor->st_slock);
    if (!__atomic_load_n(&pstor->pstormgt->track_events, __ATOMIC_ACQUIRE)) {
        pstor->ev_id = next_ev_id(pstor->ev_id);
        return;
    }
    STOR_OBJDSC* pring = find_ring(pstor);
    if (pring == nullptr) {
        pstor->ev_id = next_ev_id(pstor->ev_id);
        Sys_trace(6, "Store event buffer for part %d not found\n", (int)pstor->store_id);
        return;
    }
    if (pring->phdr == nullptr) {
        Sys_trace(0, "Tr [sto-ste 0]\n");
        return;
    }
    ULONG off = Stor_hdr_len(pring->phdr);
    SYS_ASSERT(ULONGLONG(pring->obj_len) >= ULONGLONG(off) + sizeof(STOR_EV_BUF));
    RingHead h;
    stor_obj_read(pring, off, &h, sizeof h);
    SYS_ASSERT(h.code == STOR_EVBUF_CODE && h.puti < STOR_DEF_NUMSEVDESCR && h.takei < STOR_DEF_NUMSEVDESCR &&
               h.ev_id != 0);
    Sys_trace(6, "Track for part %d: puti %d takei %d ev_id before %d\n", (int)pstor->store_id, (int)h.puti,
              (int)h.takei, (int)h.ev_id);

    h.ev_id = next_ev_id(h.ev_id);
    STOR_EV_ENTRY e{};
    e.ev_id = h.ev_id;
    e.type = type;
    e.update_id = update_id;
    e.key = *pkey;
    stor_obj_write(pring, off + ULONG(offsetof(STOR_EV_BUF, entry)) + h.puti * ULONG(sizeof e), &e, sizeof e);
    h.puti = (h.puti + 1) % STOR_DEF_NUMSEVDESCR;
    if (h.puti == h.takei)
        h.takei = (h.takei + 1) % STOR_DEF_NUMSEVDESCR;
    stor_obj_write(pring, off, &h, sizeof h);
    Sys_trace(6, "Track for part %d after: puti %d takei %d ev_id before %d\n", (int)pstor->store_id,
              (int)h.puti, (int)h.takei, (int)h.ev_id);
}
