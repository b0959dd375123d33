// Request descriptors and waiters: the slot pools, request ids, and the rule that only the current request's
// answer, under the waiter's current handle, wakes a waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "service/filt.h"

namespace {

VESK_OBJKEY part_key(ULONG partno, ULONG o1 = 0) {
    VESK_OBJKEY k{};
    k.app_id = 7;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = partno;
    k.obj_id.u32_comp[1] = o1;
    return k;
}

class FiltReq : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sys_util_init(); }
    void SetUp() override {
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Filt_state_init(&filt_, 4, 0x0A000001, nullptr);
    }
    void TearDown() override { Filt_state_cleanup(&filt_); }
    FILT_REVENT_RESULT result(LONG rc, ULONG value = 0) {
        return FILT_REVENT_RESULT{rc, value, nullptr, nullptr};
    }

    FILT_STATE filt_;
};

TEST_F(FiltReq, DescriptorsComeFromTheKeysSlotAndGrowByBlocks) {
    // Partitions 1, 5, 9, ... share slot 1 of 4.
    std::vector<FILT_REQ*> held;
    for (ULONG i = 0; i < FILT_REQ_BLOCK + 1; ++i) {
        VESK_OBJKEY k = part_key(1 + 4 * (i % 8), i);
        FILT_REQ* r = Filt_alloc_req(&filt_, FILT_READ_REQ, &k);
        ASSERT_EQ(r->slri, 1u);
        EXPECT_EQ(r->ref_count, 0);
        EXPECT_EQ(r->req_hdr.hdr.req_type, FILT_READ_REQ);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(r->req_hdr.hdr.key, k));
        EXPECT_EQ(r->req_hdr.hdr.timeout, FILT_REQ_TIMEOUT_RESET);
        EXPECT_EQ(r->req_hdr.hdr.part_hdr.partno, FILT_NOPART);
        EXPECT_EQ(r->req_hdr.hdr.pdsc, nullptr);
        for (FILT_REQ* h : held)
            ASSERT_NE(h, r);
        held.push_back(r);
    }
    EXPECT_EQ(filt_.nreq, FILT_REQ_BLOCK + 1);
    // The 33rd grew the pool by a whole block: 31 of it are free now.
    EXPECT_EQ(Queue_count(&filt_.pslres[1].req_freeq), FILT_REQ_BLOCK - 1);
    EXPECT_EQ(Queue_count(&filt_.pslres[2].req_freeq), 0u);

    // A freed descriptor is reset and reused; no new block is taken.
    FILT_REQ* first = held[0];
    first->ref_count = 1;
    first->req_hdr.hdr.req_type = FILT_LOCK_REQ;
    first->req_hdr.hdr.timeout = 77;
    first->req_hdr.hdr.part_hdr.partno = 5;
    for (FILT_REQ* r : held)
        Filt_free_req(&filt_, r);
    EXPECT_EQ(filt_.nreq, 0u);
    EXPECT_EQ(Queue_count(&filt_.pslres[1].req_freeq), 2 * FILT_REQ_BLOCK);
    EXPECT_EQ(first->ref_count, 0);
    EXPECT_EQ(first->req_hdr.hdr.req_type, 0);
    EXPECT_EQ(first->req_hdr.hdr.timeout, FILT_REQ_TIMEOUT_RESET);
    EXPECT_EQ(first->req_hdr.hdr.part_hdr.partno, FILT_NOPART);
    EXPECT_TRUE(VESK_OBJKEY_IS_NULL(first->req_hdr.hdr.key));
}

TEST_F(FiltReq, RequestIdsSkipZero) {
    FILT_REVENT w{};
    Filt_revent_init(&filt_, &w);
    EXPECT_EQ(Filt_revent_arm(&filt_, &w), 1);
    EXPECT_EQ(Filt_revent_arm(&filt_, &w), 2);
    w.req_id = -1;
    EXPECT_EQ(Filt_revent_arm(&filt_, &w), 1);
    w.req_id = 0x7FFFFFFF;
    EXPECT_EQ(Filt_revent_arm(&filt_, &w), LONG(0x80000000u));
    Filt_revent_release(&filt_, &w);
}

TEST_F(FiltReq, OnlyTheCurrentAnswerWakesTheWaiter) {
    FILT_REVENT w{};
    Filt_revent_init(&filt_, &w);
    const uint64_t cookie = w.cookie;
    ASSERT_NE(cookie, 0u);
    FILT_REVENT_RESULT r = result(3, 44);

    // Not armed: nothing is accepted.
    EXPECT_EQ(Filt_revent_signal(&filt_, cookie, 1, &r), 0);
    LONG id = Filt_revent_arm(&filt_, &w);
    struct Case {
        const char* name;
        uint64_t cookie;
        LONG req_id;
    } stale[] = {
        {"earlier request", cookie, id - 1},
        {"later request", cookie, id + 1},
        {"another generation", cookie + (uint64_t(1) << 32), id},
        {"another table entry", cookie + 1, id},
        {"slot out of range", cookie | (uint64_t(0xFFF) << 20), id},
        {"generation 0", cookie & 0xFFFFFFFFu, id},
        {"zero", 0, id},
    };
    for (const Case& c : stale)
        EXPECT_EQ(Filt_revent_signal(&filt_, c.cookie, c.req_id, &r), 0) << c.name;
    EXPECT_EQ(w.waiting, 1);
    EXPECT_EQ(w.signaled, 0);

    EXPECT_EQ(Filt_revent_signal(&filt_, cookie, id, &r), 1);
    // A duplicate of the answer is dropped.
    FILT_REVENT_RESULT dup = result(-4);
    EXPECT_EQ(Filt_revent_signal(&filt_, cookie, id, &dup), 0);
    FILT_REVENT_RESULT got{};
    Filt_revent_wait(&filt_, &w, &got);
    EXPECT_EQ(got.ret_code, 3);
    EXPECT_EQ(got.value, 44u);
    Filt_revent_release(&filt_, &w);
}

// A bounded wait that runs out leaves the request to the partition layer: once the waiter gives up, a late
// answer wakes nobody; an answer that came just before it gave up is still taken.
TEST_F(FiltReq, BoundedWaitGivesUpAndDropsTheLateAnswer) {
    FILT_REVENT w{};
    Filt_revent_init(&filt_, &w);
    FILT_REVENT_RESULT got{};
    LONG id = Filt_revent_arm(&filt_, &w);
    EXPECT_EQ(Filt_revent_wait_ms(&filt_, &w, 20, &got), 0);
    EXPECT_EQ(Filt_revent_disarm(&filt_, &w, &got), 0);
    FILT_REVENT_RESULT late = result(1, 9);
    EXPECT_EQ(Filt_revent_signal(&filt_, w.cookie, id, &late), 0);
    EXPECT_EQ(w.waiting, 0);
    EXPECT_EQ(w.signaled, 0);

    // Answered in time.
    id = Filt_revent_arm(&filt_, &w);
    FILT_REVENT_RESULT r = result(2, 10);
    EXPECT_EQ(Filt_revent_signal(&filt_, w.cookie, id, &r), 1);
    EXPECT_EQ(Filt_revent_wait_ms(&filt_, &w, 1000, &got), 1);
    EXPECT_EQ(got.ret_code, 2);

    // Answered after the wait ran out but before the waiter gave up: the answer is taken and its signal
    // does not linger for the next request.
    id = Filt_revent_arm(&filt_, &w);
    EXPECT_EQ(Filt_revent_wait_ms(&filt_, &w, 0, &got), 0);
    r = result(3, 11);
    EXPECT_EQ(Filt_revent_signal(&filt_, w.cookie, id, &r), 1);
    EXPECT_EQ(Filt_revent_disarm(&filt_, &w, &got), 1);
    EXPECT_EQ(got.ret_code, 3);
    EXPECT_EQ(got.value, 11u);
    Filt_revent_arm(&filt_, &w);
    EXPECT_EQ(Filt_revent_wait_ms(&filt_, &w, 20, &got), 0);
    Filt_revent_disarm(&filt_, &w, nullptr);
    Filt_revent_release(&filt_, &w);
}

TEST_F(FiltReq, AnswersToAnEarlierUserOfTheWaiterAreDropped) {
    FILT_REVENT w{};
    Filt_revent_init(&filt_, &w);
    const uint64_t old_cookie = w.cookie;
    LONG id = Filt_revent_arm(&filt_, &w);
    // The connection closes with its request outstanding; its descriptor serves a new connection whose first
    // request has the same id.
    Filt_revent_init(&filt_, &w);
    EXPECT_NE(w.cookie, old_cookie);
    EXPECT_EQ(Filt_revent_arm(&filt_, &w), id);
    FILT_REVENT_RESULT r = result(1);
    EXPECT_EQ(Filt_revent_signal(&filt_, old_cookie, id, &r), 0);
    EXPECT_EQ(Filt_revent_signal(&filt_, w.cookie, id, &r), 1);
    Filt_revent_wait(&filt_, &w, nullptr);
    const uint64_t last = w.cookie;
    Filt_revent_release(&filt_, &w);
    Filt_revent_init(&filt_, &w);
    LONG id2 = Filt_revent_arm(&filt_, &w);
    EXPECT_EQ(Filt_revent_signal(&filt_, last, id2, &r), 0);
    Filt_revent_release(&filt_, &w);
}

TEST_F(FiltReq, ManyWaitersAnsweredFromOtherThreads) {
    constexpr int kWaiters = 200, kRounds = 50;
    std::vector<FILT_REVENT> w(kWaiters);
    for (auto& x : w)
        Filt_revent_init(&filt_, &x);
    std::atomic<int> bad{0};
    std::vector<std::thread> owners;
    std::vector<std::atomic<uint64_t>> posted(kWaiters);
    for (auto& p : posted)
        p = 0;
    for (int i = 0; i < kWaiters; ++i) {
        owners.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                LONG id = Filt_revent_arm(&filt_, &w[i]);
                posted[i] = (uint64_t(uint32_t(id)) << 32) | 1;
                FILT_REVENT_RESULT got{};
                Filt_revent_wait(&filt_, &w[i], &got);
                if (got.ret_code != id || got.value != ULONG(i))
                    bad++;
            }
        });
    }
    std::thread answerer([&] {
        int done = 0;
        std::vector<int> rounds(kWaiters, 0);
        while (done < kWaiters) {
            for (int i = 0; i < kWaiters; ++i) {
                uint64_t p = posted[i].exchange(0);
                if (p == 0)
                    continue;
                LONG id = LONG(uint32_t(p >> 32));
                FILT_REVENT_RESULT r{id, ULONG(i), nullptr, nullptr};
                // The answer to the previous request arrives late, then the real one.
                Filt_revent_signal(&filt_, w[i].cookie, id - 1, &r);
                if (Filt_revent_signal(&filt_, w[i].cookie, id, &r) != 1)
                    bad++;
                if (++rounds[i] == kRounds)
                    done++;
            }
        }
    });
    for (auto& t : owners)
        t.join();
    answerer.join();
    EXPECT_EQ(bad.load(), 0);
    for (auto& x : w)
        Filt_revent_release(&filt_, &x);
}

} // namespace
