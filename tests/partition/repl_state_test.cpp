// Releasing a quorum descriptor that another thread still holds without its lock: the quorum worker that
// claimed or took it from the work queue, an add-replica worker that took it from the add queue and waits
// for a permit, and a re-initialisation that found it first on the master queue. The released descriptor
// must not be handed out again while the holder can still look at it, and the holder must not find a
// consistency failure when it does. Each holder is stopped at its point by scheduling: the test keeps a
// quorum lock the held thread waits for, takes the queue's count itself as a second worker would, or keeps
// the permits the add worker waits for.
#include "part_test_util.h"

#include <thread>

using namespace part_test;

namespace {

void* const kCookie = reinterpret_cast<void*>(0x10);

// Whether the descriptor is on the free list of descriptors.
bool on_free_list(ReplRig& rig, REPL_QDESCR* pqd) {
    Repl_guard g(&rig.r->repl_slock);
    return Queue_in_q(&rig.r->free_qdq, &pqd->link) == TRUE;
}

// Creates quorums for partitions first, first + 1, ... (no neighbours: each is ready at once) until the
// free list has been used up once over; true when none of them is pqd.
bool none_reuses(ReplRig& rig, REPL_QDESCR* pqd, ULONG first) {
    ULONG nfree;
    {
        Repl_guard g(&rig.r->repl_slock);
        nfree = Queue_count(&rig.r->free_qdq);
    }
    bool reused = false;
    for (ULONG p = first; p < first + nfree + 4; ++p) {
        REPL_QDESCR* q = Repl_quorum_create(rig.r, kCookie, p, 0);
        EXPECT_NE(q, nullptr);
        reused = reused || q == pqd;
    }
    return !reused;
}

// Whether some thread waits for the lock (the lock word marks contention until it is released).
bool lock_contended(REPL_QDESCR* pqd) {
    return __atomic_load_n(&pqd->slock.cs.word, __ATOMIC_ACQUIRE) == 2;
}

} // namespace

TEST(ReplState, AQuorumReleasedWhileTheWorkerHoldsItWaitsForTheWorker) {
    ReplRig rig(1);
    REPL_QDESCR* busy = Repl_quorum_create(rig.r, kCookie, 1, 0);
    ASSERT_NE(busy, nullptr);
    struct Case {
        const char* what;
        ULONG partno;
        bool dequeued; // the worker took the link off the queue, else it only claimed it
    };
    const Case cases[] = {
        {"link claimed, still queued", 2, false},
        {"link taken off the queue, quorum not yet locked", 3, true},
    };
    ULONG next_part = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        REPL_QDESCR* pqd = Repl_quorum_create(rig.r, kCookie, c.partno, 0);
        ASSERT_NE(pqd, nullptr);
        const ULONG n0 = rig.r->nqdescr;
        // The worker thread takes `busy` and waits for its lock.
        Repl_lock(&busy->slock);
        Repl_quorum_check(rig.r, busy);
        ASSERT_TRUE(eventually([&] { return lock_contended(busy); }));
        // This thread is a second worker: it claims the count of pqd's link (and takes the link).
        Repl_quorum_check(rig.r, pqd);
        ASSERT_TRUE(Link_inuse(&pqd->work_link));
        ASSERT_EQ(Sem_wait(&rig.r->workq.sem, 0), 1);
        LINK* taken = nullptr;
        if (c.dequeued) {
            taken = Queue_deq(&rig.r->workq.q);
            ASSERT_EQ(taken, &pqd->work_link);
        }
        // The partition is dropped meanwhile.
        Repl_quorum_remove(rig.r, pqd);
        Repl_unlock(&busy->slock);
        EXPECT_EQ(Repl_qdescr_lookup(rig.r, c.partno), nullptr);
        EXPECT_EQ(rig.r->nqdescr, n0 - 1);
        EXPECT_EQ(pqd->status, static_cast<ULONG>(REPL_QUORUM_NULL));
        EXPECT_EQ(pqd->qid0, REPL_NQSLOTS);
        EXPECT_FALSE(on_free_list(rig, pqd)) << "handed out again while a worker holds it";
        EXPECT_TRUE(none_reuses(rig, pqd, next_part));
        next_part += 64;
        // The held worker goes on: it finds the descriptor released and lets go of it.
        if (!c.dequeued)
            taken = Queue_deq(&rig.r->workq.q);
        ASSERT_EQ(taken, &pqd->work_link);
        Repl_worker_one(rig.r, pqd);
        EXPECT_TRUE(on_free_list(rig, pqd));
        EXPECT_FALSE(Link_inuse(&pqd->work_link));
        EXPECT_TRUE(eventually([&] {
            Repl_guard q(&busy->slock);
            return !busy->in_workq;
        })) << "the worker handled the quorum it waited for";
    }
}

TEST(ReplState, AQuorumReleasedWhileAnAddWorkerHoldsItWaitsForThatWorker) {
    ReplRig rig(1);
    rig.r->aw_permit_ms = 60000;
    for (int i = 0; i < REPL_ADD_PERMITS; ++i)
        ASSERT_EQ(Sem_wait(&rig.r->add_sem, 0), 1);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, kCookie, 5, 0);
    ASSERT_NE(pqd, nullptr);
    Repl_enq_add_req(rig.r, pqd, NULL_REPL_INDEX, rig.conn_a);
    // An add worker took it off the add queue and waits for a permit.
    ASSERT_TRUE(eventually([&] { return !Link_inuse(&pqd->add_link); }));
    EXPECT_EQ(pqd->add_enq, 1);
    Repl_quorum_remove(rig.r, pqd);
    EXPECT_EQ(rig.r->nqdescr, 0u);
    EXPECT_FALSE(on_free_list(rig, pqd)) << "handed out again while an add worker holds it";
    EXPECT_TRUE(none_reuses(rig, pqd, 200));
    for (int i = 0; i < REPL_ADD_PERMITS; ++i)
        Sem_signal(&rig.r->add_sem);
    EXPECT_TRUE(eventually([&] { return on_free_list(rig, pqd); }));
    EXPECT_TRUE(rig.sent_of(REPL_QCREATE_REQ).empty()) << "no replica added for a released quorum";
    int n = 0;
    while (Sem_wait(&rig.r->add_sem, 0) == 1)
        ++n;
    EXPECT_EQ(n, REPL_ADD_PERMITS) << "the worker gave its permit back";
}

TEST(ReplState, ReinitialisationLeavesAQuorumReleasedMeanwhileToItsReleaser) {
    ReplRig rig(1);
    REPL_QDESCR* x = Repl_quorum_create(rig.r, kCookie, 7, 0);
    REPL_QDESCR* y = Repl_quorum_create(rig.r, kCookie, 8, 0);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // The re-initialisation finds x first on the master queue and waits for its lock; meanwhile the
    // partition layer drops x.
    Repl_lock(&x->slock);
    std::thread t([&] { Repl_reinit(rig.r); });
    ASSERT_TRUE(eventually([&] { return lock_contended(x); }));
    Repl_quorum_remove(rig.r, x);
    Repl_unlock(&x->slock);
    t.join();
    EXPECT_EQ(rig.r->nqdescr, 0u);
    EXPECT_EQ(Repl_qdescr_lookup(rig.r, 7), nullptr);
    EXPECT_EQ(Repl_qdescr_lookup(rig.r, 8), nullptr);
    EXPECT_TRUE(on_free_list(rig, x));
    EXPECT_TRUE(on_free_list(rig, y));
    Repl_guard g(&rig.r->repl_slock);
    EXPECT_TRUE(Queue_empty(&rig.r->qdescr_masterq));
    EXPECT_EQ(Queue_count(&rig.r->free_qdq), REPL_NPOOL_QDESCR);
}

// The replication dump gives every quorum one line of the trace; a replica quorum's line ends with its
// inactive mark. Written in two calls, each a trace line of its own, the mark came out on a line apart.
TEST(ReplState, DebugDumpGivesAReplicaQuorumOneLine) {
    ReplRig rig(1);
    REPL_QDESCR* m = Repl_quorum_create(rig.r, kCookie, 21, 0);
    REPL_QDESCR* s = Repl_quorum_create(rig.r, kCookie, 22, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(s, nullptr);
    {
        Repl_guard g(&rig.r->repl_slock);
        Repl_q_move(rig.r, s, &rig.r->qdescr_masterq, &rig.r->qdescr_slaveq);
    }
    testing::internal::CaptureStderr();
    Repl_debug(rig.r);
    const std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> qid_lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.find(" - inact"), std::string::npos) << out;
        if (line.find("\tqid ") != std::string::npos)
            qid_lines.push_back(line);
    }
    ASSERT_EQ(qid_lines.size(), 2u) << out;
    EXPECT_NE(qid_lines[0].find("\tqid 21 "), std::string::npos) << out;
    EXPECT_TRUE(qid_lines[0].ends_with(" add 0 rem 0")) << out;
    EXPECT_NE(qid_lines[1].find("\tqid 22 "), std::string::npos) << out;
    EXPECT_TRUE(qid_lines[1].ends_with(" add 0 rem 0 inact 0")) << out;
    Repl_guard g(&rig.r->repl_slock);
    Repl_q_move(rig.r, s, &rig.r->qdescr_slaveq, &rig.r->qdescr_masterq);
}
