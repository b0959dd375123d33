// mgt_svr_pool: the descriptor pools of the server-management state: message buffers, management connection
// descriptors and invocation descriptors (host descriptors are in mgt_svr_host.cpp). Each pool is a free
// queue of records that begin with their link and code; the first records are embedded in the state, more
// come in chunks from Sys_malloc, and chunks are never freed. Counts change only under the state's lock.
#include <cstring>

#include "server/mgt_svr_int.h"

namespace {

// Takes a record from a pool: the free queue, or a new chunk whose records but the first are initialised
// and queued. Under the state's spin lock.
template <class T, class Init>
T* pool_take(SVRMGT_STATE* psvrmgt, ULONG qid, ULONG code, ULONG chunk, ULONG origin, ULONG* pcount,
             Init init) {
    Sys_spin_guard g(&psvrmgt->slock);
    QUEUE* q = Svrmgt_queue(psvrmgt, qid);
    T* p = reinterpret_cast<T*>(Queue_deq(q));
    if (p != nullptr) {
        SYS_ASSERT_TEXT(p->code == code, "dequeued descriptor carries its code");
    } else {
        T* block = static_cast<T*>(Sys_malloc(sizeof(T) * chunk, origin));
        SYS_ASSERT_TEXT(block != NULL, "descriptor chunk allocated");
        for (ULONG i = 0; i < chunk; i++) {
            init(&block[i]);
            if (i > 0)
                Queue_enq(q, &block[i].link);
        }
        p = &block[0];
    }
    (*pcount)++;
    return p;
}

template <class T, class Init>
void pool_give(SVRMGT_STATE* psvrmgt, T* p, ULONG qid, ULONG* pcount, Init init) {
    Sys_spin_guard g(&psvrmgt->slock);
    init(p);
    Queue_enq(Svrmgt_queue(psvrmgt, qid), &p->link);
    SYS_ASSERT(*pcount > 0);
    (*pcount)--;
}

void init_msgbuf(SVRMGT_MSGBUF* p) {
    if (p->code != SVRMGT_MSGBUF_CODE) {
        p->code = SVRMGT_MSGBUF_CODE;
        Link_init(&p->link);
    }
    SYS_ASSERT_TEXT(!Link_inuse(&p->link), "!Link_inuse(&(pmsgbuf->link))");
    p->req_kind = 0;
    p->prpy_body = nullptr;
}

void init_cdescr(SVRMGT_CDESCR* p) {
    if (p->code != SVRMGT_CDESCR_CODE) {
        p->code = SVRMGT_CDESCR_CODE;
        p->psvrmgt = nullptr;
        p->rpyslot.code = 0;
        Link_init(&p->link);
    }
    SYS_ASSERT_TEXT(!Link_inuse(&p->link), "!Link_inuse(&(pcdescr->link))");
    p->hdl = NULL_COMM_HDL;
    p->ssl = 0;
    p->thread = NULLTHREADID;
    p->peer_host = 0;
    p->rpyslot.waiting = 0;
    p->rpyslot.pmsg = nullptr;
    if (p->rpyslot.code != SVRMGT_RPYSLOT_CODE) {
        Event_init(&p->rpyslot.event);
        p->rpyslot.code = SVRMGT_RPYSLOT_CODE;
    } else {
        Event_wait(&p->rpyslot.event, 0); // consumes a late signal of the previous user
    }
}

void init_idescr(SVRMGT_IDESCR* p) {
    if (p->code != SVRMGT_IDESCR_CODE) {
        p->code = SVRMGT_IDESCR_CODE;
        Link_init(&p->link);
    }
    SYS_ASSERT_TEXT(!Link_inuse(&p->link), "!Link_inuse(&(pidescr->link))");
    std::memset(p->word, 0, sizeof p->word);
    p->pdescr = nullptr;
    p->pdata = nullptr;
    p->data_len = 0;
    p->slot = 0;
}

// The global invocation arguments name a results key (40 bytes at offset 0) or carry a request kind above
// the client library's last invocation operation (4) at byte 56.
constexpr ULONG kIndexOpMax = 4;
constexpr size_t kArgsKindOffset = 56;

bool idescr_args_ok(const void* pargs) {
    const UCHAR* a = static_cast<const UCHAR*>(pargs);
    for (size_t i = 0; i < 40; i++)
        if (a[i] != 0)
            return true;
    ULONG kind;
    std::memcpy(&kind, a + kArgsKindOffset, sizeof kind);
    return kind > kIndexOpMax;
}

} // namespace

void Svrmgt_pools_init(SVRMGT_STATE* psvrmgt) {
    for (SVRMGT_MSGBUF& m : psvrmgt->init_msgbuf) {
        init_msgbuf(&m);
        Queue_enq(Svrmgt_queue(psvrmgt, SVRMGT_Q_FREE_MSGBUF), &m.link);
    }
    for (SVRMGT_CDESCR& c : psvrmgt->init_cdescr) {
        init_cdescr(&c);
        Queue_enq(Svrmgt_queue(psvrmgt, SVRMGT_Q_FREE_CDESCR), &c.link);
    }
    for (SVRMGT_IDESCR& d : psvrmgt->init_idescr) {
        init_idescr(&d);
        Queue_enq(Svrmgt_queue(psvrmgt, SVRMGT_Q_FREE_IDESCR), &d.link);
    }
    for (SVRMGT_HSDESCR& h : psvrmgt->init_hsdescr) {
        Svrmgt_init_hsdescr(&h);
        Queue_enq(Svrmgt_queue(psvrmgt, SVRMGT_Q_FREE_HSDESCR), &h.link);
    }
}

SVRMGT_MSGBUF* Svrmgt_get_msgbuf(SVRMGT_STATE* psvrmgt) {
    return pool_take<SVRMGT_MSGBUF>(psvrmgt, SVRMGT_Q_FREE_MSGBUF, SVRMGT_MSGBUF_CODE, SVRMGT_INIT_MSGBUF,
                                    SVRMGT_ORIGIN_MSGBUF, &psvrmgt->nmsgbuf, init_msgbuf);
}

void Svrmgt_free_msgbuf(SVRMGT_STATE* psvrmgt, SVRMGT_MSGBUF* pmsgbuf) {
    SYS_ASSERT_TEXT(pmsgbuf != NULL && pmsgbuf->code == SVRMGT_MSGBUF_CODE,
                    "pmsgbuf != NULL && pmsgbuf->code == SVRMGT_MSGBUF_CODE");
    pool_give(psvrmgt, pmsgbuf, SVRMGT_Q_FREE_MSGBUF, &psvrmgt->nmsgbuf, init_msgbuf);
}

SVRMGT_CDESCR* Svrmgt_get_cdescr(SVRMGT_STATE* psvrmgt) {
    return pool_take<SVRMGT_CDESCR>(psvrmgt, SVRMGT_Q_FREE_CDESCR, SVRMGT_CDESCR_CODE, SVRMGT_INIT_CDESCR,
                                    SVRMGT_ORIGIN_CDESCR, &psvrmgt->ncdescr, init_cdescr);
}

void Svrmgt_free_cdescr(SVRMGT_STATE* psvrmgt, SVRMGT_CDESCR* pcdescr) {
    SYS_ASSERT_TEXT(pcdescr != NULL && pcdescr->code == SVRMGT_CDESCR_CODE,
                    "pcdescr != NULL && pcdescr->code == SVRMGT_CDESCR_CODE");
    Sys_spin_guard g(&psvrmgt->slock);
    Link_unlink(&pcdescr->link); // off the open-connection queue, when still there
    pool_give(psvrmgt, pcdescr, SVRMGT_Q_FREE_CDESCR, &psvrmgt->ncdescr, init_cdescr);
}

SVRMGT_IDESCR* Svrmgt_get_idescr(SVRMGT_STATE* psvrmgt, const void* pargs) {
    SYS_ASSERT_TEXT(pargs != NULL && idescr_args_ok(pargs),
                    "pargs names a results key or a request kind above VESKLIB_INDEX_OP_MAX");
    SVRMGT_IDESCR* p =
        pool_take<SVRMGT_IDESCR>(psvrmgt, SVRMGT_Q_FREE_IDESCR, SVRMGT_IDESCR_CODE, SVRMGT_INIT_IDESCR,
                                 SVRMGT_ORIGIN_IDESCR, &psvrmgt->nidescr, init_idescr);
    std::memcpy(p->args, pargs, sizeof p->args);
    return p;
}

void Svrmgt_free_idescr(SVRMGT_STATE* psvrmgt, SVRMGT_IDESCR* pidescr) {
    SYS_ASSERT_TEXT(pidescr != NULL && pidescr->code == SVRMGT_IDESCR_CODE,
                    "pidescr != NULL && pidescr->code == SVRMGT_IDESCR_CODE");
    if (pidescr->pdata != nullptr)
        Sys_free(pidescr->pdata);
    pidescr->pdata = nullptr;
    pool_give(psvrmgt, pidescr, SVRMGT_Q_FREE_IDESCR, &psvrmgt->nidescr, init_idescr);
}
