// Events, semaphores, gates and blocking queues: signal and wake-up semantics, timed waits that honour
// their deadlines, initialisation misuse, blocking queues under a bounded multi-producer multi-consumer
// stress run with concurrent removals (no element lost or delivered twice), and waits that a signal
// handler interrupts.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "sys_util_b_helpers.h"

namespace {

using namespace std::chrono;
using rtb_test::runtime_init;
using rtb_test::wait_until;

struct Item {
    LINK link; // first, so the link's address is the item's
    int id;
};

Item* item_of(LINK* l) {
    return reinterpret_cast<Item*>(l);
}

long long ms_since(steady_clock::time_point t0) {
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

class Waits : public ::testing::Test {
protected:
    void SetUp() override { runtime_init(); }
};

// ---------------------------------------------------------------------------------------------------------
// Deadlines

TEST_F(Waits, DeadlineIsNowPlusMillisecondsWithCarry) {
    // Sweeping the milliseconds makes some deadlines cross a whole second, which must carry into the
    // seconds and leave the nanoseconds below one second.
    for (unsigned ms = 0; ms < 3000; ms += 13) {
        struct timespec before, ts, after;
        clock_gettime(CLOCK_REALTIME, &before);
        Sys_set_timeout_tm(&ts, ms);
        clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_GE(ts.tv_nsec, 0);
        ASSERT_LT(ts.tv_nsec, 1000000000L);
        long double lo = before.tv_sec * 1e9L + before.tv_nsec + ms * 1e6L;
        long double hi = after.tv_sec * 1e9L + after.tv_nsec + ms * 1e6L;
        long double got = ts.tv_sec * 1e9L + ts.tv_nsec;
        ASSERT_GE(got, lo) << ms;
        ASSERT_LE(got, hi) << ms;
    }
}

// Every timed wait gives up no earlier than its time and not much later.
struct TimedWaitCase {
    const char* name;
    int (*wait_ms)(int ms); // runs one timed wait on a fresh, unsignalled object; returns its result
    int timeout_result;
};

void PrintTo(const TimedWaitCase& c, std::ostream* os) {
    *os << c.name;
}

int event_wait_fresh(int ms) {
    THREADEVENT ev{};
    Event_init(&ev);
    int r = Event_wait(&ev, ms);
    Event_cleanup(&ev);
    return r;
}
int sem_wait_fresh(int ms) {
    THREADSEM s{};
    Sem_init(&s, 0);
    int r = Sem_wait(&s, ms);
    Sem_cleanup(&s);
    return r;
}
int gate_wait_fresh(int ms) {
    THREADBARRIER b{};
    Barr_init(&b);
    int r = Barr_wait(&b, ms);
    Barr_cleanup(&b);
    return r;
}
int blockq_deq_fresh(int ms) {
    BLOCKQ bq{};
    Blockq_init(&bq, 101);
    LINK* l = Blockq_deq(&bq, static_cast<unsigned>(ms));
    Blockq_cleanup(&bq);
    return l == nullptr ? 0 : 1;
}

const TimedWaitCase kTimed[] = {
    {"event", event_wait_fresh, 0},
    {"semaphore", sem_wait_fresh, 0},
    {"gate", gate_wait_fresh, 0},
    {"blocking_queue", blockq_deq_fresh, 0},
};

class TimedWaits : public ::testing::TestWithParam<TimedWaitCase> {
protected:
    void SetUp() override { runtime_init(); }
};

TEST_P(TimedWaits, GiveUpAfterTheirTime) {
    for (int ms : {10, 150}) {
        auto t0 = steady_clock::now();
        EXPECT_EQ(GetParam().wait_ms(ms), GetParam().timeout_result) << ms;
        long long took = ms_since(t0);
        EXPECT_GE(took, ms - 1) << "gave up early";
        EXPECT_LT(took, ms + 2000) << "overslept its deadline";
    }
}

TEST_P(TimedWaits, ZeroDoesNotSleep) {
    auto t0 = steady_clock::now();
    EXPECT_EQ(GetParam().wait_ms(0), 0);
    EXPECT_LT(ms_since(t0), 1000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimedWaits, ::testing::ValuesIn(kTimed),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Events

TEST_F(Waits, EventSignalsDoNotAccumulate) {
    THREADEVENT ev{};
    Event_init(&ev);
    EXPECT_EQ(Event_signal(&ev), 1);
    EXPECT_EQ(Event_signal(&ev), 1);
    EXPECT_EQ(Event_wait(&ev, 0), 1);
    EXPECT_EQ(Event_wait(&ev, 20), 0);
    Event_cleanup(&ev);
}

TEST_F(Waits, EventWakesABlockedWaiterAndIsConsumed) {
    THREADEVENT ev{};
    Event_init(&ev);
    std::atomic<int> result{-5};
    std::thread waiter([&] { result = Event_wait(&ev, -1); });
    // Give the waiter a chance to block first, then signal; either order must wake it.
    std::this_thread::sleep_for(milliseconds(20));
    Event_signal(&ev);
    ASSERT_TRUE(wait_until([&] { return result.load() != -5; }));
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(Event_wait(&ev, 0), 0) << "the wake-up must consume the signal";
    Event_cleanup(&ev);
}

TEST_F(Waits, EventOneSignalWakesOneOfManyWaiters) {
    THREADEVENT ev{};
    Event_init(&ev);
    std::atomic<int> woken{0}, timed_out{0};
    std::vector<std::thread> ws;
    for (int i = 0; i < 4; i++)
        ws.emplace_back([&] { (Event_wait(&ev, 400) == 1 ? woken : timed_out)++; });
    std::this_thread::sleep_for(milliseconds(30));
    Event_signal(&ev);
    for (auto& t : ws)
        t.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timed_out.load(), 3);
    Event_cleanup(&ev);
}

TEST_F(Waits, EventTimedWaitSeesASignalBeforeItsDeadline) {
    THREADEVENT ev{};
    Event_init(&ev);
    std::thread signaller([&] {
        std::this_thread::sleep_for(milliseconds(30));
        Event_signal(&ev);
    });
    auto t0 = steady_clock::now();
    EXPECT_EQ(Event_wait(&ev, 5000), 1);
    EXPECT_LT(ms_since(t0), 4000);
    signaller.join();
    Event_cleanup(&ev);
}

// A waiter that is cancelled while it waits must not leave the object's mutex locked for everybody else.
THREADEVENT g_cancel_ev;
THREADBARRIER g_cancel_gate;
std::atomic<int> g_cancel_started{0};
void* wait_event_forever(void*) {
    g_cancel_started++;
    Event_wait(&g_cancel_ev, -1);
    return nullptr;
}
void* wait_gate_forever(void*) {
    g_cancel_started++;
    Barr_wait(&g_cancel_gate, -1);
    return nullptr;
}

TEST_F(Waits, CancelledWaitersLeaveEventAndGateUsable) {
    memset(&g_cancel_ev, 0, sizeof(g_cancel_ev));
    memset(&g_cancel_gate, 0, sizeof(g_cancel_gate));
    Event_init(&g_cancel_ev);
    Barr_init(&g_cancel_gate);
    g_cancel_started = 0;
    THREADID t1 = Thread_fork(wait_event_forever, nullptr);
    THREADID t2 = Thread_fork(wait_gate_forever, nullptr);
    ASSERT_NE(t1, NULLTHREADID);
    ASSERT_NE(t2, NULLTHREADID);
    ASSERT_TRUE(wait_until([] { return g_cancel_started.load() == 2; }));
    std::this_thread::sleep_for(milliseconds(30));
    Thread_kill(&t1);
    Thread_kill(&t2);
    EXPECT_EQ(t1, NULLTHREADID);
    // Both mutexes must be free again: these calls would block forever otherwise.
    std::atomic<bool> done{false};
    std::thread user([&] {
        EXPECT_EQ(Event_signal(&g_cancel_ev), 1);
        EXPECT_EQ(Event_wait(&g_cancel_ev, 0), 1);
        EXPECT_EQ(Barr_release(&g_cancel_gate), 1);
        EXPECT_EQ(Barr_wait(&g_cancel_gate, 0), 1);
        done = true;
    });
    bool finished = wait_until([&] { return done.load(); });
    if (!finished) {
        user.detach();
        FAIL() << "an event or gate mutex stayed locked after its waiter was cancelled";
    }
    user.join();
}

TEST(WaitsDeathTest, InitialisingTwiceWithoutCleanup) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            runtime_init();
            THREADEVENT ev{};
            Event_init(&ev);
            Event_init(&ev);
        },
        "eventp->code != 0xA5A50005");
    EXPECT_CONSISTENCY_FAILURE(
        {
            runtime_init();
            THREADSEM s{};
            Sem_init(&s, 0);
            Sem_init(&s, 0);
        },
        "semp->code != 0xA5A50007");
    EXPECT_CONSISTENCY_FAILURE(
        {
            runtime_init();
            THREADBARRIER b{};
            Barr_init(&b);
            Barr_init(&b);
        },
        "barrp->code != 0xA5A50006");
    EXPECT_CONSISTENCY_FAILURE(
        {
            runtime_init();
            THREADEVENT ev{};
            Event_wait(&ev, 0);
        },
        "eventp->code == 0xA5A50005");
}

TEST_F(Waits, CleanupAllowsANewInitialisation) {
    THREADEVENT ev{};
    THREADSEM s{};
    THREADBARRIER b{};
    for (int i = 0; i < 2; i++) {
        Event_init(&ev);
        Sem_init(&s, 1);
        Barr_init(&b);
        EXPECT_EQ(Event_wait(&ev, 0), 0);
        EXPECT_EQ(Sem_wait(&s, 0), 1);
        EXPECT_EQ(Barr_wait(&b, 0), 0);
        Event_cleanup(&ev);
        Sem_cleanup(&s);
        Barr_cleanup(&b);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Semaphores

TEST_F(Waits, SemaphoreCountsTakesAndSignals) {
    THREADSEM s{};
    Sem_init(&s, 2);
    EXPECT_EQ(Sem_wait(&s, 0), 1);
    EXPECT_EQ(Sem_wait(&s, -1), 1);
    EXPECT_EQ(Sem_wait(&s, 0), 0);
    EXPECT_EQ(Sem_signal(&s), 1);
    EXPECT_EQ(Sem_wait(&s, 10), 1);
    EXPECT_EQ(Sem_wait(&s, 0), 0);
    Sem_cleanup(&s);
}

// ---------------------------------------------------------------------------------------------------------
// Gates

TEST_F(Waits, OpenGateLetsEveryWaiterThroughUntilReset) {
    THREADBARRIER b{};
    Barr_init(&b);
    std::atomic<int> passed{0};
    std::vector<std::thread> ws;
    for (int i = 0; i < 6; i++)
        ws.emplace_back([&] {
            if (Barr_wait(&b, -1) == 1)
                passed++;
        });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(passed.load(), 0);
    EXPECT_EQ(Barr_release(&b), 1);
    for (auto& t : ws)
        t.join();
    EXPECT_EQ(passed.load(), 6);
    // Passing does not close it; waits return at once.
    EXPECT_EQ(Barr_wait(&b, 0), 1);
    EXPECT_EQ(Barr_wait(&b, -1), 1);
    EXPECT_EQ(Barr_release(&b), -1) << "releasing an open gate";
    EXPECT_EQ(Barr_reset(&b), 1);
    EXPECT_EQ(Barr_wait(&b, 10), 0);
    EXPECT_EQ(Barr_release(&b), 1);
    Barr_cleanup(&b);
}

// ---------------------------------------------------------------------------------------------------------
// Blocking queues

class Blockq : public Waits {
protected:
    void SetUp() override {
        Waits::SetUp();
        Blockq_init(&bq, 104);
        for (int i = 0; i < 4; i++) {
            Link_init(&items[i].link);
            items[i].id = i;
        }
    }
    void TearDown() override { Blockq_cleanup(&bq); }
    BLOCKQ bq{};
    Item items[4];
};

TEST_F(Blockq, FirstInFirstOut) {
    Blockq_enq(&bq, &items[0].link);
    Blockq_enq(&bq, &items[1].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), &items[0].link);
    EXPECT_EQ(Blockq_deq(&bq, 10), &items[1].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), nullptr);
}

// A link put first goes before every link queued, and counts like any other (also for a blocked consumer).
TEST_F(Blockq, ALinkPutFirstIsTakenBeforeThoseQueued) {
    Blockq_enq(&bq, &items[0].link);
    Blockq_enq(&bq, &items[1].link);
    Blockq_enq_first(&bq, &items[2].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), &items[2].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), &items[0].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), &items[1].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), nullptr);
    std::atomic<LINK*> got{nullptr};
    std::thread consumer([&] { got = Blockq_deq(&bq, SYS_WAIT_FOREVER); });
    Blockq_enq_first(&bq, &items[3].link);
    ASSERT_TRUE(wait_until([&] { return got.load() != nullptr; }));
    consumer.join();
    EXPECT_EQ(got.load(), &items[3].link);
}

TEST_F(Blockq, UnlinkOfAnUnclaimedLinkRemovesItAndItsCount) {
    Blockq_enq(&bq, &items[0].link);
    Blockq_enq(&bq, &items[1].link);
    EXPECT_EQ(Blockq_unlink(&bq, &items[0].link), 1);
    EXPECT_FALSE(Link_inuse(&items[0].link));
    EXPECT_EQ(Blockq_deq(&bq, 0), &items[1].link);
    EXPECT_EQ(Blockq_deq(&bq, 0), nullptr) << "the removed link's count must be gone too";
    EXPECT_EQ(Blockq_unlink(&bq, &items[2].link), 0) << "a link in no queue";
    QUEUE other;
    Queue_init(&other, 5);
    Queue_enq(&other, &items[3].link);
    EXPECT_EQ(Blockq_unlink(&bq, &items[3].link), 0) << "a link of another queue";
    EXPECT_TRUE(Queue_in_q(&other, &items[3].link));
}

TEST_F(Blockq, BlockedConsumerGetsWhatIsEnqueuedLater) {
    std::atomic<LINK*> got{nullptr};
    std::thread consumer([&] { got = Blockq_deq(&bq, SYS_WAIT_FOREVER); });
    std::this_thread::sleep_for(milliseconds(20));
    Blockq_enq(&bq, &items[2].link);
    ASSERT_TRUE(wait_until([&] { return got.load() != nullptr; }));
    consumer.join();
    EXPECT_EQ(got.load(), &items[2].link);
}

TEST(BlockqDeathTest, EnqOfAQueuedLink) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            runtime_init();
            BLOCKQ bq{};
            Blockq_init(&bq, 104);
            LINK l;
            Link_init(&l);
            Blockq_enq(&bq, &l);
            Blockq_enq(&bq, &l);
        },
        "Tr \\[sys-qen\\] 3 3");
}

// Signal handler for the interruption tests: counts deliveries, does nothing else.
std::atomic<int> g_usr1_count{0};
extern "C" void on_usr1(int) {
    g_usr1_count++;
}

// Installs the counting handler without SA_RESTART for the test's lifetime.
class Interrupted : public Waits {
protected:
    void SetUp() override {
        Waits::SetUp();
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_usr1;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
    }
    void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }
    // Interrupts thread t until the handler has run there `times` more times.
    void interrupt(pthread_t t, int times) {
        for (int i = 0; i < times; i++) {
            int before = g_usr1_count.load();
            pthread_kill(t, SIGUSR1);
            ASSERT_TRUE(wait_until([&] { return g_usr1_count.load() > before; }));
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    struct sigaction old_;
};

TEST_F(Interrupted, SemaphoreWaitReportsTheInterruption) {
    THREADSEM s{};
    Sem_init(&s, 0);
    std::atomic<int> result{-5};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        result = Sem_wait(&s, -1);
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    std::this_thread::sleep_for(milliseconds(20));
    interrupt(waiter.native_handle(), 1);
    ASSERT_TRUE(wait_until([&] { return result.load() != -5; }));
    waiter.join();
    EXPECT_EQ(result.load(), -1);
    Sem_cleanup(&s);
}

TEST_F(Interrupted, BlockingQueueConsumerKeepsWaitingThroughSignals) {
    // A worker blocked on its queue must not fail when a signal handler runs on its thread; it keeps
    // waiting and takes the next link, and a timed wait still ends at its deadline.
    BLOCKQ bq{};
    Blockq_init(&bq, 105);
    Item it;
    Link_init(&it.link);
    std::atomic<LINK*> got{nullptr};
    std::atomic<bool> started{false};
    std::thread consumer([&] {
        started = true;
        got = Blockq_deq(&bq, SYS_WAIT_FOREVER);
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    std::this_thread::sleep_for(milliseconds(20));
    interrupt(consumer.native_handle(), 3);
    EXPECT_EQ(got.load(), nullptr);
    Blockq_enq(&bq, &it.link);
    ASSERT_TRUE(wait_until([&] { return got.load() != nullptr; }));
    consumer.join();
    EXPECT_EQ(got.load(), &it.link);

    std::atomic<int> timed{-5};
    std::thread timed_consumer([&] {
        auto t0 = steady_clock::now();
        LINK* l = Blockq_deq(&bq, 300);
        timed = l == nullptr ? static_cast<int>(ms_since(t0)) : -1;
    });
    std::this_thread::sleep_for(milliseconds(50));
    interrupt(timed_consumer.native_handle(), 2);
    timed_consumer.join();
    EXPECT_GE(timed.load(), 299) << "an interrupted timed wait ended early or returned a link";
    EXPECT_LT(timed.load(), 2300);
    Blockq_cleanup(&bq);
}

// ---------------------------------------------------------------------------------------------------------
// Stress: waiters whose short timed waits keep running out while signallers post. A waiter that gives up
// just as a signal counts it in must still take that count, so every signal is taken exactly once and
// none is left over.

TEST(SemStress, NoCountLostOrDuplicatedWhenWaitsTimeOut) {
    runtime_init();
    constexpr int kSignallers = 3;
    constexpr int kWaiters = 6;
    constexpr int kPerSignaller = 20000;
    THREADSEM s{};
    Sem_init(&s, 0);
    std::atomic<int> taken{0}, timeouts{0};
    std::atomic<bool> signalled_all{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWaiters; w++)
        threads.emplace_back([&, w] {
            for (;;) {
                int r = Sem_wait(&s, w % 3 == 0 ? -1 : 1 + w % 2);
                if (r == 1) {
                    if (++taken == kSignallers * kPerSignaller) {
                        for (int k = 0; k < kWaiters; k++) // release the waiters without a time limit
                            Sem_signal(&s);
                    }
                    if (taken > kSignallers * kPerSignaller)
                        return;
                } else {
                    EXPECT_EQ(r, 0);
                    timeouts++;
                    if (signalled_all && taken >= kSignallers * kPerSignaller)
                        return;
                }
            }
        });
    std::vector<std::thread> signallers;
    for (int g = 0; g < kSignallers; g++)
        signallers.emplace_back([&, g] {
            for (int i = 0; i < kPerSignaller; i++) {
                EXPECT_EQ(Sem_signal(&s), 1);
                if ((i + g) % 512 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(1500)); // let waits run out
            }
        });
    for (auto& t : signallers)
        t.join();
    signalled_all = true;
    for (auto& t : threads)
        t.join();
    // Every signal, and each of the releasing ones, was taken once: what is left is what no waiter needed.
    int left = 0;
    while (Sem_wait(&s, 0) == 1)
        left++;
    EXPECT_EQ(taken.load() + left, kSignallers * kPerSignaller + kWaiters);
    EXPECT_GT(timeouts.load(), 0) << "no wait ran out; the test did not exercise giving up";
    Sem_cleanup(&s);
}

// Stress: a request and its answer, as a connection thread and the thread that completes its request hand
// them over: each side waits on its own event in short timed waits (and now and then one side is late, so
// that waits run out around the other side's signal) and signals the other's. A signal lost to a wait that
// gave up would stop the exchange (caught by the bound); a signal taken twice would show as an answer before
// its request. Each answer's event is also cleaned up and made again by its waiter right after the wait,
// which must leave the signaller's wake-up nothing of the event to touch.
TEST(EventStress, RequestsAndAnswersHandedOverWithoutALostOrDoubledSignal) {
    runtime_init();
    constexpr int kRounds = 20000;
    THREADEVENT req{}, ans{};
    Event_init(&req);
    Event_init(&ans);
    std::atomic<int> asked{0}, answered{0}, timeouts{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        for (int n = 0; n < kRounds && !stop;) {
            const int r = Event_wait(&req, n % 3 == 0 ? 1 : -1);
            if (r != 1) {
                EXPECT_EQ(r, 0);
                timeouts++;
                continue;
            }
            EXPECT_EQ(asked.load(), n + 1) << "a request taken twice";
            if (n % 256 == 7) // a slow answer: the asker's short wait runs out before it comes
                std::this_thread::sleep_for(milliseconds(3));
            answered = ++n;
            Event_signal(&ans);
        }
    });
    auto t0 = steady_clock::now();
    for (int n = 0; n < kRounds; ++n) {
        if (n % 256 == 131) // a late request: a short wait of the server runs out before it comes
            std::this_thread::sleep_for(milliseconds(3));
        asked = n + 1;
        Event_signal(&req);
        int r;
        while ((r = Event_wait(&ans, 1 + n % 2)) == 0) {
            timeouts++;
            if (ms_since(t0) > 60000)
                break;
        }
        ASSERT_EQ(r, 1) << "round " << n << ": the answer's signal was lost";
        ASSERT_EQ(answered.load(), n + 1) << "an answer taken twice";
        if (n % 64 == 0) {
            Event_cleanup(&ans);
            memset(&ans, 0, sizeof ans);
            Event_init(&ans);
        }
    }
    stop = true;
    Event_signal(&req);
    server.join();
    EXPECT_EQ(Event_wait(&ans, 0), 0);
    EXPECT_GT(timeouts.load(), 0) << "no wait ran out; the test did not exercise giving up";
    Event_cleanup(&req);
    Event_cleanup(&ans);
}

// ---------------------------------------------------------------------------------------------------------
// Stress: producers, consumers and a remover share one blocking queue; every element comes out exactly
// once, through a consumer or through Blockq_unlink.

TEST(BlockqStress, NoElementLostOrDuplicated) {
    runtime_init();
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    constexpr int kTotal = kProducers * kPerProducer;

    BLOCKQ bq{};
    Blockq_init(&bq, 106);
    std::vector<Item> items(kTotal);
    for (int i = 0; i < kTotal; i++) {
        Link_init(&items[i].link);
        items[i].id = i;
    }
    std::vector<std::atomic<int>> seen(kTotal);
    for (auto& s : seen)
        s = 0;
    std::atomic<int> out{0}, unlinked{0};
    std::atomic<bool> producers_done{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++)
                EXPECT_EQ(Blockq_enq(&bq, &items[p * kPerProducer + i].link), 1);
        });
    // The consumers hold back until the remover has taken some links, so removal is exercised even when a
    // loaded host leaves the remover unscheduled for a while; from then on all of them race.
    constexpr int kRemovedFirst = 100;
    for (int c = 0; c < kConsumers; c++)
        threads.emplace_back([&] {
            EXPECT_TRUE(wait_until([&] { return unlinked.load() >= kRemovedFirst; }, milliseconds(20000)))
                << "the remover took no links";
            while (out.load() < kTotal) {
                LINK* l = Blockq_deq(&bq, 20);
                if (l == nullptr)
                    continue;
                EXPECT_FALSE(Link_inuse(l));
                seen[item_of(l)->id]++;
                out++;
            }
        });
    threads.emplace_back([&] {
        std::mt19937 rng(77);
        while (out.load() < kTotal) {
            int i = static_cast<int>(rng() % kTotal);
            if (Blockq_unlink(&bq, &items[i].link) == 1) {
                seen[i]++;
                unlinked++;
                out++;
            }
            if (producers_done.load() && rng() % 64 == 0)
                std::this_thread::yield();
        }
    });
    for (int p = 0; p < kProducers; p++)
        threads[p].join();
    producers_done = true;
    for (size_t t = kProducers; t < threads.size(); t++)
        threads[t].join();

    EXPECT_EQ(out.load(), kTotal);
    EXPECT_GT(unlinked.load(), 0) << "the remover never won a race; the test did not exercise removal";
    int lost = 0, dup = 0;
    for (auto& s : seen) {
        lost += s.load() == 0;
        dup += s.load() > 1;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(Blockq_deq(&bq, 0), nullptr);
    EXPECT_TRUE(Queue_empty(&bq.q));
    Blockq_cleanup(&bq);
}

// ---------------------------------------------------------------------------------------------------------
// Stress: items circulate through two blocking queues, the way workers hand work back and forth. Producers
// take a free item from the return queue and hand it over on the work queue; consumers take it and hand it
// back. Consumers wait without limit, with short timed waits that keep running out (a consumer that gives
// up just as a producer counts it in must still take that count and its link) or only try. Afterwards every
// item is in exactly one of the two queues, each queue's count of unclaimed links equals its links, and
// every hand-off was received exactly once.

TEST(BlockqStress, HandOffsThroughTwoQueuesLoseNothing) {
    runtime_init();
    constexpr int kPool = 64;
    constexpr int kProducers = 3;
    constexpr int kConsumers = 5;
    constexpr int kPerProducer = 30000;
    BLOCKQ work{}, back{};
    Blockq_init(&work, 107);
    Blockq_init(&back, 108);
    std::vector<Item> items(kPool);
    for (int i = 0; i < kPool; i++) {
        Link_init(&items[i].link);
        items[i].id = i;
        Blockq_enq(&back, &items[i].link);
    }
    std::atomic<long> sent{0}, received{0}, timeouts{0};
    std::atomic<bool> stop{false};
    std::atomic<int> alive{kConsumers};
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                LINK* l = Blockq_deq(&back, p == 0 ? 1 : SYS_WAIT_FOREVER);
                if (l == nullptr) { // a timed wait ran out: try again
                    timeouts++;
                    i--;
                    continue;
                }
                EXPECT_FALSE(Link_inuse(l));
                sent++;
                EXPECT_EQ(Blockq_enq(&work, l), 1);
            }
        });
    for (int c = 0; c < kConsumers; c++)
        consumers.emplace_back([&, c] {
            const unsigned ms = c % 3 == 0 ? SYS_WAIT_FOREVER : c % 3 == 1 ? 1u : 0u;
            for (;;) {
                LINK* l = Blockq_deq(&work, ms);
                if (l == nullptr) {
                    if (stop.load())
                        break;
                    timeouts++;
                    if (ms == 0)
                        std::this_thread::yield();
                    continue;
                }
                EXPECT_FALSE(Link_inuse(l));
                received++;
                EXPECT_EQ(Blockq_enq(&back, l), 1);
                if (stop.load())
                    break;
            }
            alive--;
        });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(wait_until([&] { return received.load() == sent.load(); }, milliseconds(20000)));
    // Consumers that wait without limit are released by one more item each, which they hand back.
    stop = true;
    while (alive.load() > 0) {
        LINK* l = Blockq_deq(&back, 10);
        if (l == nullptr)
            continue;
        sent++;
        Blockq_enq(&work, l);
        wait_until([&] { return received.load() == sent.load() || alive.load() == 0; }, milliseconds(1000));
    }
    for (auto& t : consumers)
        t.join();

    EXPECT_EQ(received.load() + static_cast<long>(Queue_count(&work.q)), sent.load());
    EXPECT_GE(sent.load(), static_cast<long>(kProducers) * kPerProducer);
    EXPECT_GT(timeouts.load(), 0) << "no wait ran out or found nothing; giving up was not exercised";
    std::vector<int> where(kPool, 0);
    for (BLOCKQ* q : {&work, &back}) {
        EXPECT_EQ(q->sem.count, static_cast<int>(Queue_count(&q->q))) << "unclaimed links = links";
        for (LINK* l = Queue_front(&q->q); l != nullptr; l = Queue_next(&q->q, l))
            where[item_of(l)->id]++;
    }
    for (int i = 0; i < kPool; i++)
        EXPECT_EQ(where[i], 1) << "item " << i;
    Blockq_cleanup(&work);
    Blockq_cleanup(&back);
}

} // namespace
