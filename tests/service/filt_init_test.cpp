// The service's start-up over the real partition layer and store on loopback, and the partition events that
// need no peer: a second start-up changes nothing, the store of a partition is created and freed with its
// partition, answers for waiters that no longer wait wake nobody, an answer whose message is given back still
// reaches its waiter, and the record's clean-up is safe on a record that was never started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "filt_client_util.h"
#include "peer/prot_hdr.h"
#include "peer/prot_int.h"
#include "service/filt_part.h"

namespace {

using filt_test::free_port;

FILT_INIT_ARGS args(COMM_STATE* pcomm) {
    FILT_INIT_ARGS a{};
    a.pcomm = pcomm;
    a.is_server = 1;
    a.host_id = FILT_LOCALHOST;
    a.int_port = free_port();
    a.svr_port = free_port();
    a.lru_threshold = 90;
    a.repl_threshold = 90;
    a.high_limit = 1ull << 28;
    a.maxevtries = 5;
    a.rebal_factor = 10;
    a.hash_tbl_factor = 1;
    a.lock_timeout = 30;
    a.lowest_ver = 385;
    a.mcast_hdr_sz = 16;
    a.pubsub_room = 64;
    a.install_path = "/tmp";
    return a;
}

class FiltInit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Sys_util_init();
        Comm_init(&comm_, FILT_LOCALHOST);
        filt_ = new FILT_STATE();
        ASSERT_EQ(Filt_init(filt_, args(&comm_)), 1);
    }
    static inline COMM_STATE comm_{};
    static inline FILT_STATE* filt_ = nullptr;

    // Partition p made here as its master, and its store.
    static std::pair<PART_PDESCR*, STOR_STATE*> master_of(ULONG p) {
        auto* ppart = static_cast<PART_STATE*>(filt_->ppart);
        Part_create_part(ppart, p, 1);
        return {reinterpret_cast<PART_PDESCR*>(ppart->pdescr_tbl[p]), filt_->stor_list[p]};
    }
    // Object n of application 5 in partition p's store, as the next update; its key.
    static VESK_OBJKEY store_object(STOR_STATE* pstor, ULONG p, ULONG n) {
        VESK_OBJKEY k{};
        k.app_id = 5;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = p;
        k.obj_id.u32_comp[1] = n;
        const char data[8] = "object";
        STOR_OBJDSC* d = Stor_alloc_obj(filt_->pstormgt, 0, data, sizeof data, 0, 0, &k, 0, 0);
        EXPECT_NE(d, nullptr);
        Stor_set_obj_params(d, 0, 1, 0, 0, nullptr, nullptr);
        Sys_spin_guard g(&pstor->st_slock);
        EXPECT_EQ(Stor_store_obj(pstor, pstor->update_id + 1, d, 0), 1);
        return k;
    }
};

TEST_F(FiltInit, BuildsTheLayersOnceAndInstallsTheMasterPath) {
    EXPECT_EQ(filt_->code, FILT_STATE_CODE);
    ASSERT_NE(filt_->ppart, nullptr);
    ASSERT_NE(filt_->pstormgt, nullptr);
    EXPECT_NE(filt_->access_fn, nullptr);
    EXPECT_EQ(Filt_part_state(filt_)->evt_cb_funcp, &Filt_part_evt_cb);
    EXPECT_EQ(Filt_part_state(filt_)->evt_user, filt_);
    EXPECT_EQ(filt_->nslr, std::min<ULONG>(2 * Sys_get_num_lprocs(), FILT_MAX_SLOTS));
    EXPECT_EQ(filt_->maxevtries, 5u);
    EXPECT_EQ(filt_->lowest_ver, 385u);
    EXPECT_EQ(filt_->accepting, 0) << "start-up does not open the service port";
    // A second start-up on the same record leaves it as it is.
    void* ppart = filt_->ppart;
    STOR_MGT_STATE* m = filt_->pstormgt;
    FILT_INIT_ARGS again = args(&comm_);
    again.maxevtries = 9;
    EXPECT_EQ(Filt_init(filt_, again), 1);
    EXPECT_EQ(filt_->ppart, ppart);
    EXPECT_EQ(filt_->pstormgt, m);
    EXPECT_EQ(filt_->maxevtries, 5u);
}

// A store created for a partition is the partition's cookie and its entry in the store list; freeing it
// empties the entry, and freeing a partition without a store only traces.
TEST_F(FiltInit, PartitionStoresComeAndGo) {
    PART_PDESCR pd{};
    pd.code = PART_PDESCR_CODE;
    pd.partno = 17;
    Spinlock_init(&pd.slock, 604, nullptr);
    const ULONG nstor = filt_->nstor;
    EXPECT_EQ(Filt_part_evt_cb(filt_, &pd, PART_EVT_STORE_CREATED, 17, 0, nullptr, 0, 0), 1);
    STOR_STATE* pstor = filt_->stor_list[17];
    ASSERT_NE(pstor, nullptr);
    EXPECT_EQ(pd.cookie, pstor);
    EXPECT_EQ(filt_->nstor, nstor + 1);
    EXPECT_EQ(filt_->part_master[17], 0);
    EXPECT_EQ(Filt_part_evt_cb(filt_, &pd, PART_EVT_MASTER, 17, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(filt_->part_master[17], 1);
    EXPECT_EQ(Filt_part_evt_cb(filt_, &pd, PART_EVT_MOVING, 17, 0, nullptr, 0, 0), 1);
    EXPECT_EQ(filt_->part_master[17], 0);
    EXPECT_EQ(Filt_part_evt_cb(filt_, &pd, PART_EVT_STORE_REMOVED, 17, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(filt_->stor_list[17], nullptr);
    EXPECT_EQ(filt_->nstor, nstor);
    PART_PDESCR none{};
    none.code = PART_PDESCR_CODE;
    none.partno = 18;
    EXPECT_EQ(Filt_part_evt_cb(filt_, &none, PART_EVT_STORE_REMOVED, 18, 0, nullptr, 0, 0), 0);
}

// Answers for a waiter that waits for nothing, or for another request, wake nobody.
TEST_F(FiltInit, StaleAnswersWakeNobody) {
    FILT_REVENT w{};
    Filt_revent_init(filt_, &w);
    const LONG id = Filt_revent_arm(filt_, &w);
    FILT_REQ* preq = Filt_alloc_req(filt_, FILT_READ_REQ, &filt_->edescr_builtin[0].key);
    PART_USER_HDR& h = preq->req_hdr.hdr.part_hdr;
    h.cookie = w.cookie;
    h.req_id = static_cast<uint32_t>(id + 1);
    h.result = -203;
    EXPECT_EQ(
        Filt_part_evt_cb(filt_, nullptr, PART_EVT_SIGNAL, PART_DEF_MAXPART, 0, &h, PART_USER_HDR_LEN, 0), 0);
    EXPECT_EQ(Filt_part_evt_cb(filt_, nullptr, PART_EVT_UPD_DONE, 0, 0, &h, FILT_REQ_HDR_LEN, 0), 0);
    EXPECT_EQ(w.waiting, 1);
    EXPECT_EQ(w.signaled, 0);
    // The right request id wakes it with the header's result.
    h.req_id = static_cast<uint32_t>(id);
    EXPECT_EQ(
        Filt_part_evt_cb(filt_, nullptr, PART_EVT_SIGNAL, PART_DEF_MAXPART, 0, &h, PART_USER_HDR_LEN, 0), 1);
    FILT_REVENT_RESULT r{};
    Filt_revent_wait(filt_, &w, &r);
    EXPECT_EQ(r.ret_code, -203);
    // A second answer to the same request wakes nobody.
    EXPECT_EQ(
        Filt_part_evt_cb(filt_, nullptr, PART_EVT_SIGNAL, PART_DEF_MAXPART, 0, &h, PART_USER_HDR_LEN, 0), 0);
    Filt_free_req(filt_, preq);
    Filt_revent_release(filt_, &w);
}

// A remote master's answer without an object (the copy this host holds is current, the object is missing, a
// proxy's redirect) reaches its waiter however the message carried it. The message is given back before the
// waiter is signalled: a frame then goes to the next reader that needs one, and a contiguous message's
// buffer goes back to the heap, which clears it. Read from the message after that, the waiter's handle and
// request id are another message's or zero: the requester's client would wait for good.
TEST_F(FiltInit, AnAnswerWithoutObjectReachesItsWaiterAfterItsMessageIsGivenBack) {
    struct Case {
        const char* what;
        bool contiguous;
        LONG result;
    };
    const Case cases[] = {
        {"in a frame, current copy", false, 1},
        {"contiguous, current copy", true, 1},
        {"contiguous, no object", true, -201},
        {"contiguous, proxy redirect", true, STOR_ERR_PROXY_SYNC},
    };
    PROT_STATE* pprot = Filt_part_state(filt_)->pprot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILT_REVENT w{};
        Filt_revent_init(filt_, &w);
        const LONG id = Filt_revent_arm(filt_, &w);
        const ULONG inuse = pprot->nrcv_inuse;
        STOR_OBJHDR* h;
        if (c.contiguous) {
            auto* buf =
                static_cast<PROT_MSGHDR*>(Sys_malloc(FILT_REQ_HDR_LEN + sizeof(void*), PROT_ORIGIN_CONTIG));
            ASSERT_NE(buf, nullptr);
            Prot_msghdr_init(buf);
            ASSERT_NE(Prot_get_and_attach_rcvmsg(pprot, buf, FILT_REQ_HDR_LEN), nullptr);
            h = reinterpret_cast<STOR_OBJHDR*>(buf);
        } else {
            PROT_RCVMSG* f = Prot_get_rcvmsg(pprot);
            ASSERT_NE(f, nullptr);
            f->count = FILT_REQ_HDR_LEN;
            f->prot_hdr.flags |= PROT_MSG_IN_RCVMSG;
            h = reinterpret_cast<STOR_OBJHDR*>(&f->prot_hdr);
        }
        h->req_type = FILT_READ_RESULT;
        h->obj_flags = 0;
        h->mst_index = 3;
        h->poll_value = 77;
        PART_USER_HDR& ph = h->part_hdr;
        ph.msg_type = PART_MSG_READ_RPY;
        ph.msg_len = FILT_REQ_HDR_LEN;
        ph.cookie = w.cookie;
        ph.req_id = static_cast<uint32_t>(id);
        ph.result = c.result;
        EXPECT_EQ(Filt_part_evt_cb(filt_, nullptr, PART_EVT_READ_RPY, 5, 42, &ph, FILT_REQ_HDR_LEN, 0), 0);
        EXPECT_EQ(pprot->nrcv_inuse, inuse) << "the message is given back";
        FILT_REVENT_RESULT r{};
        const bool proxy = c.result == STOR_ERR_PROXY_SYNC;
        if (Filt_revent_wait_ms(filt_, &w, 0, &r) == 1) {
            EXPECT_EQ(r.ret_code, c.result);
            EXPECT_EQ(r.value, proxy ? 77u : 42u);
            EXPECT_EQ(r.pdsc, proxy ? reinterpret_cast<STOR_OBJDSC*>(uintptr_t{3}) : nullptr);
        } else {
            ADD_FAILURE() << "the waiter was not signalled";
            Filt_revent_disarm(filt_, &w, &r);
        }
        Filt_revent_release(filt_, &w);
    }
}

// The end of a catch-up that sent a replica only the objects changed since its update id tells the sender's
// object count. A replica that then holds more objects than its sender still has some that were removed
// while it lagged (removals are not sent): it is not in step and reports the transfer failed, so that the
// sender makes it again from the whole store. Otherwise it takes the sender's update id.
TEST_F(FiltInit, ACatchUpEndsInStepOnlyWhenTheReplicaHoldsNoObjectItsSenderRemoved) {
    const ULONG p = 300;
    const auto [ppd, pstor] = master_of(p);
    ASSERT_NE(ppd, nullptr);
    ASSERT_NE(pstor, nullptr);
    for (ULONG n = 1; n <= 5; ++n)
        store_object(pstor, p, n);
    ASSERT_FALSE(HasFailure());
    // The last message of such a catch-up: a term with the sender's count in its index word.
    auto in_step_after_term = [&](REPL_UID value, ULONG sender_count) {
        VESK_OBJKEY zero{};
        FILT_REQ* preq = Filt_alloc_req(filt_, FILT_STATE_TERM, &zero);
        preq->ref_count = 1;
        PART_USER_HDR* h = &preq->req_hdr.hdr.part_hdr;
        h->lock_tkt.ulong_val = 0xFFFFFFFFu;
        h->cookie = sender_count;
        Filt_part_evt_cb(filt_, ppd, PART_EVT_STATE_OBJ, p, value, h, FILT_REQ_HDR_LEN, 0);
        preq->ref_count = 0;
        Filt_free_req(filt_, preq);
        return Stor_get_update_id(pstor) == value;
    };
    const struct {
        const char* what;
        ULONG sender_count;
        bool in_step;
    } cases[] = {
        {"the sender holds as many", 5, true},
        {"the sender holds more", 9, true},
        {"two removed while the replica lagged", 3, false},
        {"one removed", 4, false},
        {"a sender that does not tell its count", 0xFFFFFFFFu, true},
    };
    REPL_UID value = Stor_get_update_id(pstor);
    for (const auto& c : cases) {
        value += 10;
        EXPECT_EQ(in_step_after_term(value, c.sender_count), c.in_step) << c.what;
    }
}

// Before an update leaves the master's queue it learns from the master's copy what the object's lock means
// for it: one without a ticket whether it keeps the lock, one under a lock ticket whether it passes the lock
// (every host then applies that answer, whatever its own copy's lock clock says); unlocks, creates and
// requests that change no stored object are not asked.
TEST_F(FiltInit, AnUpdateLearnsAtTheMasterWhatTheObjectsLockMeansForIt) {
    const ULONG p = 301;
    const auto [ppd, pstor] = master_of(p);
    ASSERT_NE(ppd, nullptr);
    ASSERT_NE(pstor, nullptr);
    const VESK_OBJKEY k = store_object(pstor, p, 1);
    ASSERT_FALSE(HasFailure());
    const ULONG lock = 0x01010007u;
    ASSERT_GT(Stor_lock_obj(pstor, pstor->update_id + 1, lock, 0, &k), 0);
    constexpr ULONG kAnswer = STOR_UPD_LOCK_DECIDED | STOR_UPD_LOCK_GRANTED, kOwnerChecked = 0x40000000u;
    const struct {
        const char* what;
        UCHAR req_type, allow_upd;
        ULONG tkt;
        bool lapsed;  // the master's copy of the lock has lapsed
        ULONG answer; // the flags the request leaves with
    } cases[] = {
        {"update, lock held", FILT_UPDATE_OBJ, 0, 0, false, kAnswer},
        {"put, lock held", FILT_STORE_OBJ, 1, 0, false, kAnswer},
        {"metadata update, lock held", FILT_HDR_UPDATE_REQ, 0, 0, false, kAnswer},
        {"update under the lock's ticket", FILT_UPDATE_OBJ, 0, lock, false, kAnswer},
        {"put that locks, lock held", FILT_UPDATE_OBJ, 1, lock | kOwnerChecked, false, STOR_UPD_LOCK_DECIDED},
        {"unlock", FILT_UPDATE_OBJ, 0, 0x02010007u, false, 0},
        {"create", FILT_STORE_OBJ, 0, 0, false, 0},
        {"removal", FILT_REMOVE_REQ, 0, 0, false, 0},
        {"update, lock lapsed", FILT_UPDATE_OBJ, 0, 0, true, STOR_UPD_LOCK_DECIDED},
        {"put, lock lapsed", FILT_STORE_OBJ, 1, 0, true, STOR_UPD_LOCK_DECIDED},
        {"put that locks, lock lapsed", FILT_UPDATE_OBJ, 1, lock | kOwnerChecked, true, kAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lapsed)
            Stor_disarm_lock_expiry(filt_->pstormgt, Stor_find_obj(pstor, &k)); // as the lock clock does
        FILT_REQ* preq = Filt_alloc_req(filt_, c.req_type, &k);
        preq->ref_count = 1;
        STOR_OBJHDR& h = preq->req_hdr.hdr;
        h.allow_upd = c.allow_upd;
        h.req_param = c.req_type == FILT_HDR_UPDATE_REQ ? STOR_UPD_METADATA : 0;
        h.part_hdr.lock_tkt.ulong_val = c.tkt;
        EXPECT_EQ(Filt_part_evt_cb(filt_, ppd, PART_EVT_DECIDE_LOCK, p, Stor_get_update_id(pstor),
                                   &h.part_hdr, FILT_REQ_HDR_LEN, 0),
                  1);
        EXPECT_EQ(h.req_param & kAnswer, c.answer);
        EXPECT_EQ(h.req_param & STOR_UPD_METADATA,
                  c.req_type == FILT_HDR_UPDATE_REQ ? STOR_UPD_METADATA : 0u);
        preq->ref_count = 0;
        Filt_free_req(filt_, preq);
    }
}

TEST(FiltCleanup, ARecordNeverStartedIsLeftAlone) {
    FILT_STATE* pf = new FILT_STATE();
    Filt_cleanup(pf);
    Filt_cleanup(nullptr);
    EXPECT_EQ(pf->code, 0u);
    delete pf;
}

// The statistics thread reads the stores' site-replication slots every second; the clean-up frees them, so
// the thread has ended by the time the clean-up returns (it went on and read freed slots).
TEST(FiltCleanup, TheStatisticsThreadHasEndedWhenTheCleanUpReturns) {
    Sys_util_init();
    COMM_STATE* comm = new COMM_STATE{};
    Comm_init(comm, FILT_LOCALHOST);
    FILT_STATE* pf = new FILT_STATE();
    ASSERT_EQ(Filt_init(pf, args(comm)), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!__atomic_load_n(&pf->stats.running, __ATOMIC_ACQUIRE)) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the statistics thread never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Filt_cleanup(pf);
    EXPECT_EQ(__atomic_load_n(&pf->stats.running, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(pf->pstormgt->repdsc_list, nullptr);
    // The layers' other threads run for the life of the process: the records stay.
}

} // namespace
