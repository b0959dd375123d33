// filt_conn: connection and client-host descriptors. Every service connection has a connection descriptor,
// its receiver's frame: handle, event queue and waiter. Connections from the same remote host share one
// client-host descriptor, found by address in a hash of 256 queues, which counts the host's open connections
// and whether it registered as a remote client. Both pools start with descriptors built into the state record
// and grow by heap blocks that are never given back; they change under the service lock, and the client-host
// hash also under the hash lock.
#include <atomic>
#include <cstring>

#include "service/filt.h"
#include "util/util_hash.h"

namespace {

// Given once when the service fills up, again only after it has had room since.
std::atomic<bool> g_conn_limit_warned{false};

ULONG cl_bucket(ULONG ip) {
    return Hash_hash(ip, ip) & 0xFFu;
}

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

FILT_CDESCR* cdescr_block_grow(FILT_STATE* pfilt) {
    auto* blk = static_cast<FILT_CDESCR*>(
        Sys_malloc(sizeof(FILT_CDESCR) * FILT_CDESCR_BLOCK, FILT_ORIGIN_CDESCR_BLOCK));
    SYS_ASSERT_TEXT(blk != nullptr, "pcdescr != NULL");
    for (ULONG i = 0; i < FILT_CDESCR_BLOCK; ++i) {
        blk[i].code = 0;
        Filt_cdescr_init(pfilt, &blk[i], pfilt->next_cdescr_index + i);
        if (i > 0)
            Queue_enq(&pfilt->cdescr_freeq, &blk[i].link);
    }
    pfilt->next_cdescr_index += FILT_CDESCR_BLOCK;
    return &blk[0];
}

FILT_CLDESCR* cldescr_block_grow(FILT_STATE* pfilt) {
    auto* blk = static_cast<FILT_CLDESCR*>(
        Sys_malloc(sizeof(FILT_CLDESCR) * FILT_CLDESCR_BLOCK, FILT_ORIGIN_CLDESCR_BLOCK));
    SYS_ASSERT_TEXT(blk != nullptr, "pcld != NULL");
    for (ULONG i = 0; i < FILT_CLDESCR_BLOCK; ++i) {
        blk[i].code = 0;
        Filt_cldescr_init(&blk[i]);
        if (i > 0)
            Queue_enq(&pfilt->cldescr_freeq, &blk[i].link);
    }
    return &blk[0];
}

// The caller holds the hash lock.
FILT_CLDESCR* cl_find(FILT_STATE* pfilt, ULONG ip) {
    QUEUE* q = &pfilt->cl_hash[cl_bucket(ip)];
    unsigned long long steps = 0;
    for (LINK* l = Queue_front(q); l != nullptr; l = Queue_next(q, l)) {
        SYS_ASSERT(++steps <= FILT_LOOP_LIMIT);
        auto* c = reinterpret_cast<FILT_CLDESCR*>(l);
        SYS_ASSERT(c->code == FILT_CLDESCR_CODE);
        if (c->client_ip == ip)
            return c;
    }
    return nullptr;
}

} // namespace

// ---- connection descriptors ------------------------------------------------------------------------------

void Filt_cdescr_init(FILT_STATE* pfilt, FILT_CDESCR* pcd, ULONG index) {
    if (pcd->code != FILT_CDESCR_CODE) {
        std::memset(static_cast<void*>(pcd), 0, sizeof *pcd);
        pcd->code = FILT_CDESCR_CODE;
        pcd->index = index;
        Link_init(&pcd->link);
        Blockq_init(&pcd->blockq, FILT_CONN_BLOCKQ_ID);
    } else {
        SYS_ASSERT_TEXT(!Link_inuse(&pcd->link), "!Link_inuse(&(pcdescr->link))");
        SYS_ASSERT_TEXT(Queue_empty(&pcd->blockq.q), "Blockq_empty(&(pcdescr->blockq))");
    }
    pcd->ssl = 0;
    pcd->hdl = 0;
    pcd->tid = THREADID{};
    pcd->pcld = nullptr;
    // A new handle for the waiter: answers still travelling for the connection before cannot reach this one.
    Filt_revent_init(pfilt, &pcd->revent);
}

FILT_CDESCR* Filt_alloc_cdescr(FILT_STATE* pfilt) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    auto* pcd = reinterpret_cast<FILT_CDESCR*>(Queue_deq(&pfilt->cdescr_freeq));
    if (pcd == nullptr)
        pcd = cdescr_block_grow(pfilt);
    SYS_ASSERT_TEXT(pcd->code == FILT_CDESCR_CODE, "pcdescr->code == FILT_CDESCR_CODE");
    pcd->pfilt = pfilt;
    pfilt->ncdescr++;
    return pcd;
}

void Filt_free_cdescr(FILT_STATE* pfilt, FILT_CDESCR* pcd) {
    check_state(pfilt);
    SYS_ASSERT(pcd != nullptr && pcd->code == FILT_CDESCR_CODE);
    Sys_spin_guard g(&pfilt->slock);
    if (Link_inuse(&pcd->link))
        Link_unlink(&pcd->link);
    Filt_cdescr_init(pfilt, pcd, pcd->index);
    Queue_enq(&pfilt->cdescr_freeq, &pcd->link);
    SYS_ASSERT(pfilt->ncdescr > 0);
    pfilt->ncdescr--;
}

bool Filt_conn_limit_reached(ULONG ncdescr, ULONG limit) {
    if (ncdescr != limit)
        return false;
    return !g_conn_limit_warned.exchange(true);
}

void Filt_conn_limit_closed(ULONG ncdescr, ULONG limit) {
    if (ncdescr < limit)
        g_conn_limit_warned = false;
}

// ---- client-host descriptors -----------------------------------------------------------------------------

void Filt_cldescr_init(FILT_CLDESCR* pcld) {
    if (pcld->code != FILT_CLDESCR_CODE) {
        pcld->code = FILT_CLDESCR_CODE;
        Link_init(&pcld->link);
    } else {
        SYS_ASSERT_TEXT(!Link_inuse(&pcld->link), "!Link_inuse(&(pcld->link))");
    }
    pcld->client_ip = 0;
    pcld->ref_count = 0;
    pcld->is_remcli = 0;
}

FILT_CLDESCR* Filt_cldescr_lookup(FILT_STATE* pfilt, ULONG client_ip) {
    check_state(pfilt);
    Sys_spin_guard h(&pfilt->hlock);
    return cl_find(pfilt, client_ip);
}

FILT_CLDESCR* Filt_cldescr_ref(FILT_STATE* pfilt, ULONG client_ip) {
    check_state(pfilt);
    if (client_ip == 0 || client_ip == FILT_LOCALHOST)
        return nullptr;
    Sys_spin_guard g(&pfilt->slock);
    Sys_spin_guard h(&pfilt->hlock);
    FILT_CLDESCR* c = cl_find(pfilt, client_ip);
    if (c != nullptr) {
        c->ref_count++;
        Sys_trace(6, "Incrementd ref count for client IP for %s to %d\n", Sys_ipstr(client_ip),
                  static_cast<int>(c->ref_count));
        return c;
    }
    // The pool is the service lock's: taken while both locks are held, so no other thread can insert the
    // same address meanwhile.
    c = reinterpret_cast<FILT_CLDESCR*>(Queue_deq(&pfilt->cldescr_freeq));
    if (c == nullptr)
        c = cldescr_block_grow(pfilt);
    SYS_ASSERT(c->code == FILT_CLDESCR_CODE);
    pfilt->ncldescr++;
    c->client_ip = client_ip;
    c->ref_count = 1;
    Queue_enq(&pfilt->cl_hash[cl_bucket(client_ip)], &c->link);
    return c;
}

void Filt_cldescr_release(FILT_STATE* pfilt, FILT_CLDESCR* pcld) {
    check_state(pfilt);
    SYS_ASSERT(pcld != nullptr && pcld->code == FILT_CLDESCR_CODE);
    Sys_spin_guard g(&pfilt->slock);
    if (pcld->ref_count > 0) {
        pcld->ref_count--;
        Sys_trace(6, "Decremented ref count for client IP for %s to %d\n", Sys_ipstr(pcld->client_ip),
                  static_cast<int>(pcld->ref_count));
        if (pcld->ref_count > 0)
            return;
    }
    if (pcld->is_remcli) {
        SYS_ASSERT(pfilt->nremcli > 0);
        pfilt->nremcli--;
        pcld->is_remcli = 0;
        Sys_trace(0, "De-registering remote client %s; number remote clients now %u\n",
                  Sys_ipstr(pcld->client_ip), pfilt->nremcli);
    }
    {
        Sys_spin_guard h(&pfilt->hlock);
        Link_unlink(&pcld->link);
    }
    Filt_cldescr_init(pcld);
    Queue_enq(&pfilt->cldescr_freeq, &pcld->link);
    SYS_ASSERT(pfilt->ncldescr > 0);
    pfilt->ncldescr--;
    Sys_trace(6, "Now free client descr; num descriptors after %d\n", static_cast<int>(pfilt->ncldescr));
}
