// Store events and expiry at the level of the service's functions, over the real store on a clock the test
// hands out and a partition access of one host that runs every request at the master on a thread of its own,
// in order, as the partition layer does: removals, expiries and dependency removals go to the store, reads
// hand back the stored object, and every request ends once (its descriptor back in the pool, its waiter
// answered through its handle). What is checked: what an expiry becomes (offer, another notification,
// removal, the remover), the cascade from a parent to its dependents through their masters, dependency
// objects in several frames with empty slots, the unlink of a removed child from its parent, a master that
// never answers, and the events that go to the host's management.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// The service's headers first: the client protocol's constants must precede the partition records' macros.
#include "service/filt_expire.h"

#include "partition/part.h"

#include "../store/stor_test_util.h"

namespace {

using namespace stor_test;

// ---- the partition access of one host -------------------------------------------------------------------

struct Req {
    UCHAR type;
    ULONG partno;
    UCHAR is_update;
    VESK_OBJKEY key, parent0;
    ULONG timeout, flags;
    bool waited; // carried a waiter
    LONG result;
};

class Master {
public:
    static Master& get() {
        static Master* m = new Master;
        return *m;
    }
    static int access(void*, ULONG partno, UCHAR, UCHAR is_update, UCHAR, uintptr_t cookie,
                      PART_USER_HDR* preq, ULONG len) {
        EXPECT_EQ(len, FILT_REQ_HDR_LEN);
        Master& m = get();
        std::lock_guard<std::mutex> g(m.mu_);
        m.q_.push_back({preq, cookie, partno, is_update});
        m.cv_.notify_all();
        return 1;
    }
    void attach(FILT_STATE* pfilt) {
        std::lock_guard<std::mutex> g(mu_);
        pfilt_ = pfilt;
        done_.clear();
        mute_ = false;
        if (!worker_.joinable())
            worker_ = std::thread([this] { run(); });
    }
    // Waits until nothing is queued or running.
    bool idle(int ms = 5000) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return q_.empty() && !busy_; });
    }
    std::vector<Req> done() {
        std::lock_guard<std::mutex> g(mu_);
        return done_;
    }
    // A muted master takes requests and never answers nor ends them; unmute hands them back to the test.
    void mute() {
        std::lock_guard<std::mutex> g(mu_);
        mute_ = true;
    }
    struct Held {
        PART_USER_HDR* h;
        uintptr_t cookie;
        ULONG partno;
        UCHAR is_update;
    };
    std::vector<Held> unmute() {
        std::lock_guard<std::mutex> g(mu_);
        mute_ = false;
        std::vector<Held> r;
        r.swap(held_);
        return r;
    }
    bool wait_held(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return held_.size() >= n; });
    }
    // Runs a request at the master: the store operation its type stands for.
    LONG apply(const Held& r, FILT_REVENT_RESULT* pres) {
        auto* h = reinterpret_cast<STOR_OBJHDR*>(r.h);
        STOR_STATE* ps = &mgr()->store[r.partno];
        EXPECT_TRUE(ps->in_use) << r.partno;
        Sys_spin_guard g(&ps->st_slock);
        const REPL_UID uid = next_uid(ps);
        switch (h->req_type) {
        case FILT_READ_REQ: {
            STOR_OBJDSC* d = nullptr;
            ULONG len = 0;
            UCHAR skip = 0;
            LONG rc = Stor_read_obj(ps, 0, 0, 0, 0, 0, h->key, &d, &len, &skip, nullptr);
            *pres = {rc, 0, rc > 0 ? d : nullptr, rc > 0 ? ps : nullptr};
            return rc;
        }
        case FILT_REMOVE_REQ:
            return Stor_remove_obj(ps, uid, 0, 0, 0, h->req_param, h->key, h->parent[0], 0);
        case FILT_EXPIRE_REQ:
            return Stor_expire_obj(ps, &h->key, &h->parent[0]);
        case FILT_DEPEND_REQ:
            EXPECT_EQ(h->timeout, FILT_DEPEND_REM);
            return Stor_depend_rem(ps, uid, &h->key, &h->parent[0]);
        default:
            ADD_FAILURE() << "request type " << int(h->req_type);
            return -1;
        }
    }
    // The end of a request: its descriptor goes back to its pool and its waiter gets the answer.
    void finish(const Held& r, LONG rc, FILT_REVENT_RESULT res) {
        auto* h = reinterpret_cast<STOR_OBJHDR*>(r.h);
        Req rec{h->req_type, r.partno,     r.is_update,   h->key, h->parent[0],
                h->timeout,  h->req_param, r.cookie != 0, rc};
        const LONG req_id = LONG(r.h->req_id);
        auto* preq = reinterpret_cast<FILT_REQ*>(reinterpret_cast<char*>(r.h) - offsetof(FILT_REQ, req_hdr));
        EXPECT_EQ(preq->code, FILT_REQ_CODE);
        EXPECT_EQ(preq->ref_count, 1);
        preq->ref_count = 0;
        Filt_free_req(pfilt_, preq);
        {
            std::lock_guard<std::mutex> g(mu_);
            done_.push_back(rec);
        }
        if (r.cookie != 0) {
            if (res.pdsc == nullptr)
                res.ret_code = rc;
            if (Filt_revent_signal(pfilt_, r.cookie, req_id, &res) != 1 && res.pdsc != nullptr)
                Stor_release_store_obj(res.pstor, res.pdsc);
        }
    }

private:
    void run() {
        for (;;) {
            Held r;
            {
                std::unique_lock<std::mutex> g(mu_);
                busy_ = false;
                cv_.notify_all();
                cv_.wait(g, [&] { return !q_.empty(); });
                r = q_.front();
                q_.pop_front();
                if (mute_) {
                    held_.push_back(r);
                    cv_.notify_all();
                    continue;
                }
                busy_ = true;
            }
            FILT_REVENT_RESULT res{};
            LONG rc = apply(r, &res);
            finish(r, rc, res);
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Held> q_;
    std::vector<Held> held_;
    std::vector<Req> done_;
    bool busy_ = false, mute_ = false;
    FILT_STATE* pfilt_ = nullptr;
    std::thread worker_;
};

// ---- the host's management
// ----------------------------------------------------------------------------------

std::vector<ULONG> g_mgt_codes;
int mgt_cb(void*, void* data, int code, ULONG param, void* buf, ULONG len) {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(param, 0u);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    g_mgt_codes.push_back(static_cast<ULONG>(code));
    return 1;
}

// ---- the fixture
// ------------------------------------------------------------------------------------------------

constexpr ULONG kApp = 7;

class FiltExpire : public ::testing::Test {
protected:
    void SetUp() override {
        mgr();
        pfilt_ = new FILT_STATE();
        Filt_state_init(pfilt_, 4, 0x7F000001, mgr());
        pfilt_->access_fn = &Master::access;
        Master::get().attach(pfilt_);
        pfilt_->evt_cb_funcp = mgt_cb;
        g_mgt_codes.clear();
        master_.master = 1;
        replica_.master = 0;
        FILT_STATE* pfilt = pfilt_;
        Events::get().set_hook([pfilt](const Ev& e) {
            Filt_stor_evt_cb(pfilt, e.code, e.subcode, e.pstor, e.value, e.key, e.key2);
        });
        Filt_expire_start(pfilt_);
    }
    void TearDown() override {
        EXPECT_TRUE(settled());
        for (ULONG p : parts_)
            Stor_free_store(&mgr()->store[p]);
        Events::get().set_hook(nullptr);
        Filt_state_cleanup(pfilt_);
        delete pfilt_;
    }
    // The store of a partition (one that no other test uses), mastered here unless said otherwise.
    STOR_STATE* part(ULONG partno, bool master = true) {
        STOR_STATE* ps = &mgr()->store[partno];
        EXPECT_FALSE(ps->in_use) << "partition " << partno << " is used by another test";
        EXPECT_EQ(Stor_alloc_store(mgr(), partno, 0, master ? &master_ : &replica_), ps);
        Stor_enable_timeouts(ps);
        parts_.push_back(partno);
        return ps;
    }
    // Everything handed on has been handled: no work item, event descriptor or request in use.
    bool settled() {
        return eventually([&] {
            return Master::get().idle(0) && pfilt_->ndepdsc == 0 && pfilt_->nreq == 0 && pfilt_->nedescr == 0;
        });
    }
    // The object an expiry names: a key in the backing-store space names its object's companion.
    static STOR_OBJDSC* expiring(STOR_STATE* ps, const VESK_OBJKEY& k) {
        if ((k.app_id & FILT_APPID_SPACE_MASK) != STOR_APPID_SPACE_BACKSTORE)
            return Stor_find_obj(ps, &k);
        VESK_OBJKEY base = k;
        base.app_id &= MGTI_MAX_APP_ID;
        STOR_OBJDSC* d = Stor_find_obj(ps, &base);
        return d != nullptr ? d->xt->pdsc_async : nullptr;
    }
    static bool stored(STOR_STATE* ps, const VESK_OBJKEY& k) {
        Sys_spin_guard g(&ps->st_slock);
        return expiring(ps, k) != nullptr;
    }
    static bool expired(STOR_STATE* ps, const VESK_OBJKEY& k) {
        Sys_spin_guard g(&ps->st_slock);
        STOR_OBJDSC* d = expiring(ps, k);
        return d != nullptr && d->tqindex == STOR_EXPIRED_TQINDEX;
    }
    // Expires an object and lets the store take note of its notification without the service hearing of it.
    void expire_unheard(STOR_STATE* ps, const VESK_OBJKEY& k) {
        Events::get().set_hook(nullptr);
        ULONG slri;
        {
            Sys_spin_guard g(&ps->st_slock);
            STOR_OBJDSC* d = expiring(ps, k);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(Stor_expire_enq(mgr(), d, STOR_EXP_REQUEST), 1);
            slri = d->slri;
        }
        Stor_notify_expired(mgr(), slri);
        FILT_STATE* pfilt = pfilt_;
        Events::get().set_hook([pfilt](const Ev& e) {
            Filt_stor_evt_cb(pfilt, e.code, e.subcode, e.pstor, e.value, e.key, e.key2);
        });
    }
    // Expires an object as a request would: the service hears of it at once.
    void expire_now(STOR_STATE* ps, const VESK_OBJKEY& k) {
        ULONG slri;
        {
            Sys_spin_guard g(&ps->st_slock);
            STOR_OBJDSC* d = Stor_find_obj(ps, &k);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(Stor_expire_enq(mgr(), d, STOR_EXP_REQUEST), 1);
            slri = d->slri;
        }
        Stor_notify_expired(mgr(), slri);
    }
    static std::vector<Req> of_type(const std::vector<Req>& rs, UCHAR type) {
        std::vector<Req> r;
        std::copy_if(rs.begin(), rs.end(), std::back_inserter(r),
                     [&](const Req& x) { return x.type == type; });
        return r;
    }
    // A parent in partition pp with dependents in the given partitions (each its own object).
    VESK_OBJKEY family(ULONG pp, const std::vector<ULONG>& children, std::vector<VESK_OBJKEY>* pkids,
                       ULONG parent_timeout = 0) {
        STOR_STATE* ps = &mgr()->store[pp];
        VESK_OBJKEY parent = pkey(pp, 1, kApp);
        EXPECT_TRUE(put(ps, obj(parent, parent_timeout)));
        for (size_t i = 0; i < children.size(); ++i) {
            STOR_STATE* pc = &mgr()->store[children[i]];
            VESK_OBJKEY c = pkey(children[i], ULONG(100 + i), kApp);
            STOR_OBJDSC* d = obj(c, 0);
            Stor_set_obj_params(d, 0, 1, 0, 0, &parent, nullptr);
            EXPECT_TRUE(put(pc, d));
            Sys_spin_guard g(&ps->st_slock);
            EXPECT_EQ(Stor_depend_add(ps, next_uid(ps), &parent, &c), 1);
            pkids->push_back(c);
        }
        return parent;
    }

    FILT_STATE* pfilt_ = nullptr;
    PART_PDESCR master_{}, replica_{};
    std::vector<ULONG> parts_;
};

// What one expiry notification becomes, by the object's space, the notification count, the offers the
// host allows and the application's registration.
TEST_F(FiltExpire, ExpiryDecisionTable) {
    enum Outcome { kIgnored, kRemoved, kAskedAgain, kOffered, kKept };
    struct Case {
        const char* name;
        ULONG partno;
        bool master;
        ULONG app;
        ULONG subcode;
        ULONG count;      // notifications given before this one
        ULONG maxevtries; // offers allowed
        int registered;   // 0 none, 1 with an event queue, 2 with 16 unanswered offers and none ever handled,
                          // 3 with an event queue that already holds 4096 offers (a client that stopped
                          // polling)
        Outcome outcome;
    } cases[] = {
        {"at a replica", 500, false, kApp, STOR_EXP_TIMEOUT, 0, 0, 0, kIgnored},
        {"no offers allowed", 501, true, kApp, STOR_EXP_TIMEOUT, 0, 0, 0, kRemoved},
        {"offers left, nobody registered", 502, true, kApp, STOR_EXP_TIMEOUT, 0, 3, 0, kAskedAgain},
        {"last of the offers", 503, true, kApp, STOR_EXP_TIMEOUT, 2, 3, 0, kRemoved},
        {"offered to the registered client", 504, true, kApp, STOR_EXP_TIMEOUT, 0, 3, 1, kOffered},
        {"client offered its last time", 505, true, kApp, STOR_EXP_TIMEOUT, 3, 3, 1, kRemoved},
        {"client that never handles events", 506, true, kApp, STOR_EXP_TIMEOUT, 0, 5, 2, kRemoved},
        {"client that stopped polling: as if nobody were registered", 509, true, kApp, STOR_EXP_TIMEOUT, 0, 3,
         3, kAskedAgain},
        {"backing store refresh, nobody registered", 507, true, 0x60000000u | kApp, STOR_EXP_REFRESHA, 0, 0,
         0, kKept},
        {"backing store write-behind offered to the base application", 508, true, 0x60000000u | kApp,
         STOR_EXP_WRITEBEH, 0, 2, 1, kOffered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STOR_STATE* ps = part(c.partno, c.master);
        VESK_OBJKEY k = pkey(c.partno, 1, c.app);
        const VESK_OBJKEY base = pkey(c.partno, 1, kApp);
        ASSERT_TRUE(put(ps, obj(base, 0)));
        if (!VESK_OBJKEY_IS_EQ(k, base)) { // a backing-store key: the object's write-behind companion
            ASSERT_EQ(Stor_set_writebeh(ps, Stor_find_obj(ps, &base)), 1);
        }
        expire_unheard(ps, k);
        pfilt_->maxevtries = c.maxevtries;
        BLOCKQ q;
        Blockq_init(&q, 799);
        FILT_ADESCR* pad = nullptr;
        if (c.registered) {
            pad = Filt_register_app_events(pfilt_, kApp, 4242, 0, 0, 0, nullptr, &q, 0, 0, 0);
            ASSERT_NE(pad, nullptr);
            if (c.registered == 2) {
                pad->unhandled_events = 16;
                pad->events_handled = 0;
            }
        }
        constexpr ULONG kQueuedOffersBound = 4096;
        for (ULONG i = 0; c.registered == 3 && i < kQueuedOffersBound; ++i)
            Blockq_enq(&q, &Filt_alloc_edescr(pfilt_)->link);
        const size_t before = Master::get().done().size();
        Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, c.subcode, ps, c.count, k, VESK_OBJKEY{});
        if (c.registered == 3) {
            EXPECT_EQ(q.q.count, kQueuedOffersBound) << "the full queue took no further offer";
            while (LINK* f = Blockq_deq(&q, 0))
                Filt_free_edescr(pfilt_, reinterpret_cast<FILT_EDESCR*>(f));
        }
        LINK* l = Blockq_deq(&q, 0);
        EXPECT_EQ(l != nullptr, c.outcome == kOffered);
        if (l != nullptr) {
            auto* ped = reinterpret_cast<FILT_EDESCR*>(l);
            EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ped->key, k));
            EXPECT_EQ(ped->ev_code, c.subcode);
            EXPECT_EQ(ped->partno, c.partno);
            EXPECT_EQ(ped->pad, pad);
            Filt_free_edescr(pfilt_, ped);
        }
        ASSERT_TRUE(settled());
        EXPECT_EQ(stored(ps, k), c.outcome != kRemoved);
        const std::vector<Req> rs = Master::get().done();
        ASSERT_EQ(rs.size() - before, c.outcome == kRemoved ? 1u : 0u);
        if (c.outcome == kRemoved) {
            const Req& r = rs.back();
            EXPECT_EQ(r.type, FILT_REMOVE_REQ);
            EXPECT_EQ(r.partno, c.partno);
            EXPECT_TRUE(r.waited) << "the expire handler waits for the master's answer";
            EXPECT_EQ(r.result, 1);
        }
        // Asked again: the store notifies once more; kept: the store took it off the expired queue.
        if (c.outcome == kAskedAgain || c.outcome == kIgnored || c.outcome == kOffered) {
            EXPECT_TRUE(expired(ps, k));
        }
        if (c.outcome == kKept) {
            EXPECT_FALSE(expired(ps, k));
        }
        // Asked again: marked not yet notified, so the store's next walk notifies it again.
        if (c.outcome == kAskedAgain || c.outcome == kIgnored || c.outcome == kOffered) {
            EXPECT_EQ(expiring(ps, k)->hdld, c.outcome == kAskedAgain ? 0 : 1);
        }
        if (pad != nullptr) {
            EXPECT_EQ(Filt_stop_app_events(pfilt_, kApp, 4242), 1);
        }
        Blockq_cleanup(&q);
    }
}

// The renotification path end to end on the store's clock: with three offers and nobody registered, the
// object stays through two notifications a minute apart and is removed at the third.
TEST_F(FiltExpire, NotifiedAgainUntilTheOffersRunOut) {
    STOR_STATE* ps = part(510);
    pfilt_->maxevtries = 3;
    VESK_OBJKEY k = pkey(510, 1, kApp);
    ASSERT_TRUE(put(ps, obj(k, STOR_TOUT_SECS(1))));
    ticks(12);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(expired(ps, k));
    ticks(STOR_RENOTIFY_TICKS);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(expired(ps, k)) << "second notification: one offer left";
    ticks(STOR_RENOTIFY_TICKS);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(stored(ps, k));
}

// A parent that times out takes its three dependents, each in another partition, through their masters:
// the dependency object is read at the parent's master, each dependent is expired with the parent as
// reason, the dependency object and the parent are removed, then each expired dependent is removed.
TEST_F(FiltExpire, ParentExpiryRemovesItsDependentsThroughTheirMasters) {
    STOR_STATE* pp = part(520);
    const std::vector<ULONG> where = {521, 522, 523};
    for (ULONG p : where)
        part(p);
    std::vector<VESK_OBJKEY> kids;
    VESK_OBJKEY parent = family(520, where, &kids, STOR_TOUT_SECS(2));
    const VESK_OBJKEY dkey = Filt_dep_key(parent);
    ASSERT_TRUE(stored(pp, dkey));
    ticks(40);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(stored(pp, parent));
    EXPECT_FALSE(stored(pp, dkey));
    for (size_t i = 0; i < kids.size(); ++i)
        EXPECT_FALSE(stored(&mgr()->store[where[i]], kids[i])) << i;

    const std::vector<Req> rs = Master::get().done();
    auto at = [&](UCHAR type, const VESK_OBJKEY& k) {
        for (size_t i = 0; i < rs.size(); ++i)
            if (rs[i].type == type && VESK_OBJKEY_IS_EQ(rs[i].key, k))
                return ptrdiff_t(i);
        return ptrdiff_t(-1);
    };
    const ptrdiff_t read = at(FILT_READ_REQ, dkey), rm_dep = at(FILT_REMOVE_REQ, dkey),
                    rm_parent = at(FILT_REMOVE_REQ, parent);
    ASSERT_GE(read, 0);
    EXPECT_EQ(rs[read].partno, 520u);
    ASSERT_GT(rm_dep, read);
    ASSERT_GT(rm_parent, rm_dep);
    for (size_t i = 0; i < kids.size(); ++i) {
        SCOPED_TRACE(i);
        const ptrdiff_t ex = at(FILT_EXPIRE_REQ, kids[i]), rm = at(FILT_REMOVE_REQ, kids[i]);
        ASSERT_GT(ex, read);
        EXPECT_EQ(rs[ex].partno, where[i]);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(rs[ex].parent0, parent));
        EXPECT_EQ(rs[ex].result, 1);
        ASSERT_GT(rm, ex);
        EXPECT_EQ(rs[rm].partno, where[i]);
        EXPECT_EQ(rs[rm].result, 1);
    }
}

// Dependents listed over three frames of the dependency object with emptied slots between them: exactly
// the dependents still listed are expired, each once, and none of the removed ones.
TEST_F(FiltExpire, DependentsOverSeveralFramesWithEmptySlots) {
    STOR_STATE* pp = part(530);
    part(531);
    std::vector<VESK_OBJKEY> kids;
    VESK_OBJKEY parent = family(530, std::vector<ULONG>(140, 531), &kids);
    std::set<ULONG> gone;
    for (ULONG i : {0u, 1u, 51u, 52u, 53u, 90u, 124u, 139u}) {
        Sys_spin_guard g(&pp->st_slock);
        ASSERT_EQ(Stor_depend_rem(pp, next_uid(pp), &parent, &kids[i]), 1);
        gone.insert(kids[i].obj_id.u32_comp[1]);
    }
    expire_now(pp, parent);
    ASSERT_TRUE(settled());
    std::multiset<ULONG> expired_ids;
    for (const Req& r : of_type(Master::get().done(), FILT_EXPIRE_REQ))
        expired_ids.insert(r.key.obj_id.u32_comp[1]);
    EXPECT_EQ(expired_ids.size(), kids.size() - gone.size());
    for (const VESK_OBJKEY& k : kids) {
        const ULONG id = k.obj_id.u32_comp[1];
        EXPECT_EQ(expired_ids.count(id), gone.count(id) ? 0u : 1u) << id;
    }
    EXPECT_FALSE(stored(pp, parent));
    EXPECT_FALSE(stored(pp, Filt_dep_key(parent)));
}

// A dependent removed on its own is taken out of its parent's dependency object at the parent's master:
// nobody waits for it, and the parent's later expiry finds one dependent fewer.
TEST_F(FiltExpire, RemovedDependentIsUnlinkedFromItsParent) {
    STOR_STATE* pp = part(540);
    STOR_STATE* pc = part(541);
    std::vector<VESK_OBJKEY> kids;
    VESK_OBJKEY parent = family(540, {541, 541}, &kids);
    ASSERT_EQ(remove(pc, kids[0]), 1);
    ASSERT_TRUE(settled());
    const std::vector<Req> deps = of_type(Master::get().done(), FILT_DEPEND_REQ);
    ASSERT_EQ(deps.size(), 1u);
    EXPECT_EQ(deps[0].partno, 540u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(deps[0].key, parent));
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(deps[0].parent0, kids[0]));
    EXPECT_FALSE(deps[0].waited);
    EXPECT_EQ(deps[0].result, 1);
    expire_now(pp, parent);
    ASSERT_TRUE(settled());
    const std::vector<Req> ex = of_type(Master::get().done(), FILT_EXPIRE_REQ);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ex[0].key, kids[1]));
    EXPECT_FALSE(stored(pc, kids[1]));
}

// A parent whose dependency object is gone (read fails) is still removed; an expiring dependency object
// goes to the remover whatever its application.
TEST_F(FiltExpire, RemoverWithoutAReadableDependencyObject) {
    STOR_STATE* ps = part(550);
    VESK_OBJKEY k = pkey(550, 1, kApp);
    ASSERT_TRUE(put(ps, obj(k, 0)));
    Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, STOR_EXP_TIMEOUT, ps, 0, k, k);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(stored(ps, k));
    std::vector<Req> rs = Master::get().done();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].type, FILT_READ_REQ);
    EXPECT_EQ(rs[0].result, STOR_ERR_NO_OBJ);
    EXPECT_EQ(rs[1].type, FILT_REMOVE_REQ);
    EXPECT_FALSE(rs[1].waited);

    // A dependency object that expires by itself: its dependents are expired and it is removed, nothing else.
    std::vector<VESK_OBJKEY> kids;
    part(551);
    VESK_OBJKEY parent = family(550, {551}, &kids);
    const VESK_OBJKEY dkey = Filt_dep_key(parent);
    Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, STOR_EXP_TIMEOUT, ps, 0, dkey, VESK_OBJKEY{});
    ASSERT_TRUE(settled());
    EXPECT_FALSE(stored(ps, dkey));
    EXPECT_TRUE(stored(ps, parent));
    EXPECT_FALSE(stored(&mgr()->store[551], kids[0]));
}

// A master that never answers holds an expire handler for six periods, then the handler takes the next item;
// the late answer finds the handler's waiter no longer waiting and wakes nobody.
TEST_F(FiltExpire, HandlerGivesUpOnASilentMaster) {
    pfilt_->exp_wait_ms = 20;
    STOR_STATE* ps = part(560);
    VESK_OBJKEY a = pkey(560, 1, kApp), b = pkey(560, 2, kApp);
    ASSERT_TRUE(put(ps, obj(a, 0)));
    ASSERT_TRUE(put(ps, obj(b, 0)));
    Master::get().mute();
    Filt_enq_expire(pfilt_, &a, nullptr);
    Filt_enq_expire(pfilt_, &b, nullptr);
    ASSERT_TRUE(Master::get().wait_held(2)) << "the second item was not taken after the first was given up";
    std::vector<Master::Held> held = Master::get().unmute();
    ASSERT_EQ(held.size(), 2u);
    FILT_REVENT_RESULT res{};
    const LONG rc = Master::get().apply(held[0], &res);
    const uintptr_t stale = held[0].cookie;
    const LONG stale_id = LONG(held[0].h->req_id);
    Master::get().finish(held[0], rc, res);
    FILT_REVENT_RESULT again{1, 0, nullptr, nullptr};
    EXPECT_EQ(Filt_revent_signal(pfilt_, stale, stale_id, &again), 0);
    FILT_REVENT_RESULT res2{};
    Master::get().finish(held[1], Master::get().apply(held[1], &res2), res2);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(stored(ps, a));
    EXPECT_FALSE(stored(ps, b));
}

// Events that are reported or passed to the host's management, and codes the store never raises.
TEST_F(FiltExpire, ThresholdsAndOtherEvents) {
    const struct {
        ULONG code;
        ULONG mgt; // 0: none
    } cases[] = {
        {STOR_EVT_HIGH_MEM, 0},
        {STOR_EVT_LOW_MEM, 0},
        {STOR_EVT_LRU_START, FILT_MGT_EVT_LRU_START},
        {STOR_EVT_LRU_STOP, FILT_MGT_EVT_LRU_STOP},
        {STOR_EVT_REPL_SUSP_START, FILT_MGT_EVT_REPL_SUSP_START},
        {STOR_EVT_REPL_SUSP_STOP, FILT_MGT_EVT_REPL_SUSP_STOP},
        {STOR_EVT_TIMER_DELAY, FILT_MGT_EVT_TIMER_DELAY},
        {STOR_EVT_MERGE_DONE, 0}, // a merge that names no requesting host signals nobody
        {STOR_EVT_MERGE_REQ, 0},
        {STOR_EVT_REM_POLL, 0},
        {STOR_EVT_REM_POLL_VALID, 0},
    };
    for (const auto& c : cases) {
        g_mgt_codes.clear();
        Filt_stor_evt_cb(pfilt_, c.code, 0, nullptr, 0, VESK_OBJKEY{}, VESK_OBJKEY{});
        EXPECT_EQ(g_mgt_codes, c.mgt ? std::vector<ULONG>{c.mgt} : std::vector<ULONG>{}) << c.code;
    }
    EXPECT_TRUE(Master::get().done().empty());
    // Without a management, a late clock is only traced; a threshold event is our own fault.
    pfilt_->evt_cb_funcp = nullptr;
    Filt_stor_evt_cb(pfilt_, STOR_EVT_TIMER_DELAY, 0, nullptr, 0, VESK_OBJKEY{}, VESK_OBJKEY{});
    EXPECT_CONSISTENCY_FAILURE(
        Filt_stor_evt_cb(pfilt_, STOR_EVT_LRU_START, 0, nullptr, 0, VESK_OBJKEY{}, VESK_OBJKEY{}), "");
    for (ULONG code : {0u, 13u, 16u})
        EXPECT_CONSISTENCY_FAILURE(
            Filt_stor_evt_cb(pfilt_, code, 0, nullptr, 0, VESK_OBJKEY{}, VESK_OBJKEY{}), "")
            << code;
}

// Expiries the store must never raise are our own state gone wrong.
TEST_F(FiltExpire, ImpossibleExpiriesAreConsistencyFailures) {
    STOR_STATE* ps = part(570);
    const VESK_OBJKEY user = pkey(570, 1, kApp);
    EXPECT_CONSISTENCY_FAILURE(Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, 0, ps, 0, user, VESK_OBJKEY{}), "");
    EXPECT_CONSISTENCY_FAILURE(
        Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, STOR_EXP_MAX + 1, ps, 0, user, VESK_OBJKEY{}), "");
    STOR_STATE none{};
    EXPECT_CONSISTENCY_FAILURE(
        Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, STOR_EXP_TIMEOUT, &none, 0, user, VESK_OBJKEY{}), "");
}

// Only the store's companions live in the backing-store and erase-behind key spaces, and they expire with
// backing-store codes. An object found there that expires by its own timeout (one a client wrote before
// keys were checked where requests enter, or one a state transfer brought) is removed like any other
// expired object nobody is offered, and the host carries on.
TEST_F(FiltExpire, ForeignObjectsInCompanionSpacesExpireAndGo) {
    const ULONG apps[] = {0x60000000u | kApp, 0x80000000u | kApp};
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(apps[i]);
        STOR_STATE* ps = part(571 + i);
        const VESK_OBJKEY k = pkey(571 + i, 1, apps[i]);
        ASSERT_TRUE(put(ps, obj(k, STOR_TOUT_SECS(1))));
        pfilt_->maxevtries = 3;
        const size_t before = Master::get().done().size();
        Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, STOR_EXP_TIMEOUT, ps, 0, k, VESK_OBJKEY{});
        ASSERT_TRUE(settled());
        EXPECT_FALSE(stored(ps, k));
        const std::vector<Req> rs = Master::get().done();
        ASSERT_EQ(rs.size() - before, 1u);
        EXPECT_EQ(rs.back().type, FILT_REMOVE_REQ);
        EXPECT_EQ(rs.back().result, 1);
    }
}

// The companion of a write-behind object that is also a parent: the store names the key as key2 when a
// dependency record exists under it, which for the companion is its object's. The companion's expiry is
// not the parent's: it is taken off the expired queue, the parent and its dependent stay, the host
// carries on.
TEST_F(FiltExpire, WriteBehindCompanionOfAParentIsNotTheParent) {
    STOR_STATE* ps = part(574);
    const VESK_OBJKEY base = pkey(574, 1, kApp), child = pkey(574, 2, kApp);
    ASSERT_TRUE(put(ps, obj(base, 0)));
    ASSERT_TRUE(put(ps, obj(child, 0)));
    {
        Sys_spin_guard g(&ps->st_slock);
        ASSERT_EQ(Stor_depend_add(ps, next_uid(ps), &base, &child), 1);
    }
    ASSERT_EQ(Stor_set_writebeh(ps, Stor_find_obj(ps, &base)), 1);
    const VESK_OBJKEY k = pkey(574, 1, 0x60000000u | kApp);
    expire_unheard(ps, k);
    pfilt_->maxevtries = 0;
    const size_t before = Master::get().done().size();
    Filt_stor_evt_cb(pfilt_, STOR_EVT_EXPIRED, STOR_EXP_WRITEBEH, ps, 0, k, k);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(expired(ps, k));
    EXPECT_EQ(Master::get().done().size(), before);
    EXPECT_TRUE(stored(ps, base));
    EXPECT_TRUE(stored(ps, child));
}

} // namespace
