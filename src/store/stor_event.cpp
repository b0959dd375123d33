// stor_event: the partition's event ring. Each partition can keep, in an object of its own (application
// 0x30000007, pinned to the partition), a ring of the last 999 changes to user objects that clients read to
// learn what changed. Event ids count per store until the ring exists and in the ring afterwards; an id
// never is 0. The ring object may lie in received frames, so it is read and written through the block
// accessors.
#include "store/stor_int.h"

#include <cstring>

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

// ---------------------------------------------------------------------------------------------------------------
// Event retrieval: a client's notification requests matched against the ring, answered in the same buffer.

namespace {

constexpr int kEventsLost = 5;

bool ev_id_newer(ULONG a, ULONG b) { // a follows b in the wrapping id order
    return LONG(a - b) > 0;
}

// A notification request matches an entry when it asks for the entry's kind and names its application
// (scopes 1 and 2) or its key (scope 3).
bool ev_matches(const STOR_EV_NOTIF_REQ& r, const STOR_EV_ENTRY& e) {
    if ((r.kinds & e.type) == 0)
        return false;
    switch (r.scope) {
    case STOR_EV_SCOPE_APP1:
    case STOR_EV_SCOPE_APP2:
        return r.key.app_id == e.key.app_id;
    case STOR_EV_SCOPE_KEY:
        return VESK_OBJKEY_IS_EQ(r.key, e.key);
    default:
        return false;
    }
}

struct EvWalk {
    STOR_OBJDSC* ring;
    ULONG off; // of the ring in the object
    RingHead h;
    const STOR_EV_NOTIF_REQ* req;
    ULONG nreq;
    STOR_EV_RPY_HDR* rpy;
    STOR_EV_RPY_ENTRY* out;
};

STOR_EV_ENTRY ev_entry(const EvWalk& w, ULONG i) {
    STOR_EV_ENTRY e;
    stor_obj_read(w.ring, w.off + ULONG(offsetof(STOR_EV_BUF, entry)) + i * ULONG(sizeof e), &e, sizeof e);
    return e;
}

ULONG ev_next(ULONG i) {
    return (i + 1) % STOR_DEF_NUMSEVDESCR;
}

// Where the client's walk starts: the ring index, or the ring's put index when nothing is new. 1, or 5
// when events the client has not seen have left the ring.
int ev_start(const EvWalk& w, ULONG last_id, ULONG* pstart) {
    *pstart = w.h.puti;
    if (w.h.takei == w.h.puti || (last_id != 0 && !ev_id_newer(w.h.ev_id, last_id)))
        return 1;
    ULONG first = ev_entry(w, w.h.takei).ev_id;
    if (last_id == 0 || first == next_ev_id(last_id)) {
        *pstart = w.h.takei;
        return 1;
    }
    if (ev_id_newer(first, last_id)) {
        *pstart = w.h.takei; // the client missed events that the ring dropped
        return kEventsLost;
    }
    for (ULONG i = w.h.takei; i != w.h.puti; i = ev_next(i)) {
        if (ev_entry(w, i).ev_id == last_id) {
            *pstart = ev_next(i);
            return 1;
        }
    }
    SYS_ASSERT(false); // ids in the ring are consecutive
    return 1;
}

// Writes the matches of the entries from start on until the put index or a full reply; the more flag when
// matches are left for the next call.
void ev_collect(EvWalk& w, ULONG start, ULONG* pflags) {
    ULONG n = 0;
    for (ULONG i = start; i != w.h.puti; i = ev_next(i)) {
        STOR_EV_ENTRY e = ev_entry(w, i);
        Sys_trace(6, "Check entry with ev_id %d type %d app_id %d verno %d\n", (int)e.ev_id, (int)e.type,
                  (int)e.key.app_id, (int)e.update_id);
        ULONG j = 0;
        for (; j < w.nreq && n < STOR_DEF_NUMSEVDESCR; ++j) {
            const STOR_EV_NOTIF_REQ& r = w.req[j];
            Sys_trace(6, "...notif request: scope %d type %d app_id %d\n", (int)r.scope, (int)r.kinds,
                      (int)r.key.app_id);
            if (!ev_matches(r, e))
                continue;
            Sys_trace(6, "matched\n");
            STOR_EV_RPY_ENTRY o{};
            o.kind = e.type;
            o.handle = r.handle;
            o.update_id = e.update_id;
            o.region = (e.type & STOR_EVTYPE_REGION_MASK) ? e.key.obj_id.u32_comp[3] : 0;
            o.key = e.key;
            memcpy(&w.out[n++], &o, sizeof o);
        }
        if (n < STOR_DEF_NUMSEVDESCR) {
            w.rpy->last_id = e.ev_id;
            continue;
        }
        // The reply is full. The entry counts as delivered when none of its remaining requests matches.
        bool rest = false;
        for (; j < w.nreq && !rest; ++j)
            rest = ev_matches(w.req[j], e);
        Sys_trace(6, "reached notif buffer limit (total %d cur %d max %d)\n", (int)n, (int)j,
                  (int)STOR_DEF_NUMSEVDESCR);
        if (!rest)
            w.rpy->last_id = e.ev_id;
        if (rest || ev_next(i) != w.h.puti)
            *pflags |= STOR_EV_MORE;
        Sys_trace(6, "handle buffer limit exit with last %d i %d nentries %d\n", (int)w.rpy->last_id, (int)i,
                  (int)n);
        break;
    }
    w.rpy->nentries = n;
}

} // namespace

int Stor_get_events(STOR_STATE* pstor, void* pbuf, ULONG buf_len, ULONG* pflags) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pbuf != nullptr && pflags != nullptr);
    *pflags &= ~STOR_EV_MORE;
    // The buffer comes from a client's request: its size must be exactly that of its request count.
    if (buf_len < sizeof(STOR_EV_REQ_HDR))
        return STOR_ERR_BAD_REQ;
    auto* base = static_cast<UCHAR*>(pbuf);
    STOR_EV_REQ_HDR rq;
    memcpy(&rq, base, sizeof rq);
    if (buf_len != Stor_ev_buflen(rq.nreq))
        return STOR_ERR_BAD_REQ;
    Sys_trace(6, "Stor_get_events: partno %d nentries %d\n", (int)pstor->store_id, (int)rq.nreq);
    Sys_spin_guard g(&pstor->st_slock);
    if (!pstor->tmo_enabled)
        return STOR_ERR_BAD_REQ;
    EvWalk w{};
    w.ring = find_ring(pstor);
    if (w.ring == nullptr) {
        Sys_trace(6, "obj not found\n");
        return STOR_ERR_NO_OBJ;
    }
    if (w.ring->phdr == nullptr) {
        Sys_trace(0, "Tr [sto-sge 0]\n");
        return STOR_ERR_NO_OBJ;
    }
    w.off = Stor_hdr_len(w.ring->phdr);
    stor_obj_read(w.ring, w.off, &w.h, sizeof w.h);
    SYS_ASSERT(w.h.code == STOR_EVBUF_CODE && w.h.puti < STOR_DEF_NUMSEVDESCR &&
               w.h.takei < STOR_DEF_NUMSEVDESCR && w.h.ev_id != 0);
    w.req = reinterpret_cast<const STOR_EV_NOTIF_REQ*>(base + sizeof rq);
    w.nreq = rq.nreq;
    w.rpy = reinterpret_cast<STOR_EV_RPY_HDR*>(base + sizeof rq + rq.nreq * sizeof(STOR_EV_NOTIF_REQ));
    w.out = reinterpret_cast<STOR_EV_RPY_ENTRY*>(w.rpy + 1);
    w.rpy->nentries = 0;
    w.rpy->last_id = w.h.ev_id;
    ULONG start;
    int rc = ev_start(w, rq.last_id, &start);
    if (start == w.h.puti) {
        Sys_trace(6, "no new events; exit\n");
        return 1;
    }
    ev_collect(w, start, pflags);
    Sys_trace(6, "returning %d entries and id %d; puti %d takei %d\n", (int)w.rpy->nentries,
              (int)w.rpy->last_id, (int)w.h.puti, (int)w.h.takei);
    return rc;
}
