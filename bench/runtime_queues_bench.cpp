// Hand-off of work items between two threads through blocking queues. Items circulate in a fixed pool:
// the producer takes a free item from the return queue and hands it over on the work queue; the consumer
// takes it and hands it back, so both directions cross a blocking queue and memory stays bounded. With a
// pool of one item every hand-off is a full wake-up round trip; with a larger pool the queues batch.
// The runtime's BLOCKQ (queue plus semaphore, intrusive links) runs beside the usual
// std::mutex + std::condition_variable queue of pointers.
//
// What makes the figure fair and repeatable on a shared machine:
// - Both sides run the same two threads over the same pool; everything is set up, and the consumer is
//   running, before the clock starts; the consumer is stopped and joined after it stops.
// - Many short repetitions of each case, interleaved at random with the other side's, and the median of
//   them: the other work on the machine slows both sides alike. Three long repetitions let one unlucky
//   stretch of scheduling decide the figure.
// - Besides the wall clock, each case reports the processor time of both threads together per hand-off
//   (what the hand-off costs, whatever else runs on the machine); the second set of ratio lines compares
//   that.
// - Each case also counts context switches per hand-off ("switches"): the time of a repetition follows
//   them closely (roughly 100 ns plus a few microseconds per switch here), and how often the threads
//   sleep and wake is the scheduler's doing far more than the queue's, which is why single repetitions
//   scatter and only the median of many means something.
// - VESK_BENCH_CPUS="a,b" pins producer and consumer to processors a and b, for a quiet machine: pinned,
//   the two never end up taking turns on one processor, which the scheduler now and then arranges and
//   which changes the figure by itself. Run under `chrt -f 5` as well, the threads also stop waiting for
//   other work on their processors. On a busy shared machine pinning alone is worse (a pinned thread
//   waits for whatever else runs on its processor), so by default nothing is pinned.
#include "bench_ratio.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sys_util.h"

namespace {

// An item fills a cache line, as the records that travel through the system's queues (requests, messages,
// descriptors) do: packed closer, producer and consumer would write neighbouring items' links in one line.
struct alignas(64) Item {
    LINK link; // first: the link's address is the item's
    long seq;
};

// Each queue on cache lines of its own, on both sides: two queues next to each other in one line would make
// producer and consumer bounce it whatever the queue does.
// The usual standard-library blocking queue.
class alignas(128) Std_queue {
public:
    explicit Std_queue(ULONG) {}
    void push(Item* it) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(it);
        }
        cv_.notify_one();
    }
    Item* pop() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !q_.empty(); });
        Item* it = q_.front();
        q_.pop_front();
        return it;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item*> q_;
};

// A BLOCKQ with the same push/pop shape.
class alignas(128) Runtime_queue {
public:
    explicit Runtime_queue(ULONG id) { Blockq_init(&bq_, id); }
    ~Runtime_queue() { Blockq_cleanup(&bq_); }
    void push(Item* it) { Blockq_enq(&bq_, &it->link); }
    Item* pop() { return reinterpret_cast<Item*>(Blockq_deq(&bq_, SYS_WAIT_FOREVER)); }

private:
    BLOCKQ bq_{};
};

// The two processors of the hand-off, or -1 for none.
struct Cpu_pair {
    int producer = -1;
    int consumer = -1;
};

Cpu_pair choose_cpus() {
    Cpu_pair p;
    const char* env = getenv("VESK_BENCH_CPUS");
    if (env != nullptr && sscanf(env, "%d,%d", &p.producer, &p.consumer) == 2 && p.producer >= 0 &&
        p.consumer >= 0 && p.producer != p.consumer)
        return p;
    return Cpu_pair{};
}

const Cpu_pair& cpus() {
    static const Cpu_pair p = choose_cpus();
    return p;
}

void pin_to(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Pins the calling (producer) thread for the life of the object and gives its old processors back after.
class Pinned_here {
public:
    explicit Pinned_here(int cpu) {
        ok_ = cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof old_, &old_) == 0;
        if (ok_)
            pin_to(cpu);
    }
    ~Pinned_here() {
        if (ok_)
            pthread_setaffinity_np(pthread_self(), sizeof old_, &old_);
    }

private:
    cpu_set_t old_;
    bool ok_ = false;
};

// Context switches of the process so far, voluntary (sleeps) and forced.
long context_switches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// An extra item, never in the pool, tells the consumer to end.
template <class Q> void run_handoff(benchmark::State& state) {
    const int pool = static_cast<int>(state.range(0));
    Q work(101), back(102);
    std::vector<Item> items(pool + 1);
    for (auto& it : items)
        Link_init(&it.link);
    for (int i = 0; i < pool; i++)
        back.push(&items[i]);
    Item* stop = &items[pool];

    Pinned_here pin(cpus().producer);
    std::atomic<bool> ready{false};
    std::thread consumer([&] {
        pin_to(cpus().consumer);
        ready.store(true, std::memory_order_release);
        for (;;) {
            Item* it = work.pop();
            if (it == stop)
                return;
            benchmark::DoNotOptimize(it->seq);
            back.push(it);
        }
    });
    while (!ready.load(std::memory_order_acquire))
        std::this_thread::yield();

    long seq = 0;
    long switches0 = context_switches();
    for (auto _ : state) {
        Item* it = back.pop();
        it->seq = seq++;
        work.push(it);
    }
    // The clock stopped with the loop.
    long switches = context_switches() - switches0;
    work.push(stop);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    // How often a thread gave up its processor per hand-off: the sleeps and wake-ups that dominate it.
    state.counters["switches"] =
        benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kAvgIterations);
}

void BM_handoff_blockq(benchmark::State& state) {
    run_handoff<Runtime_queue>(state);
}
void BM_handoff_std_mutex_cv(benchmark::State& state) {
    run_handoff<Std_queue>(state);
}

// The instructions of a hand-off without a second thread: one enqueue and one dequeue on one queue that
// never runs empty (no wake-up, no cache line from another processor). Timed on the processor clock.
template <class Q> void run_enq_deq(benchmark::State& state) {
    Q q(103);
    std::vector<Item> items(2);
    for (auto& it : items)
        Link_init(&it.link);
    q.push(&items[0]);
    Item* next = &items[1];
    for (auto _ : state) {
        q.push(next);
        next = q.pop();
        benchmark::DoNotOptimize(next);
    }
}

void BM_enq_deq_blockq(benchmark::State& state) {
    run_enq_deq<Runtime_queue>(state);
}
void BM_enq_deq_std_mutex_cv(benchmark::State& state) {
    run_enq_deq<Std_queue>(state);
}

BENCHMARK(BM_enq_deq_blockq);
BENCHMARK(BM_enq_deq_std_mutex_cv);
BENCHMARK(BM_handoff_blockq)->Arg(1)->Arg(256)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_handoff_std_mutex_cv)->Arg(1)->Arg(256)->MeasureProcessCPUTime()->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    Sys_util_init();
    const Cpu_pair& p = cpus();
    if (p.producer >= 0)
        printf("producer on processor %d, consumer on processor %d\n", p.producer, p.consumer);
    // Many short repetitions rather than the usual three long ones: the median of fifteen is what settles
    // the figure on a busy machine.
    return vesk_bench::main(argc, argv,
                            {{"enqueue and dequeue, one thread", "BM_enq_deq_blockq", "BM_enq_deq_std_mutex_cv"},
                             {"hand-off, pool 1", "BM_handoff_blockq/1/process_time/real_time",
                              "BM_handoff_std_mutex_cv/1/process_time/real_time"},
                             {"hand-off, pool 256", "BM_handoff_blockq/256/process_time/real_time",
                              "BM_handoff_std_mutex_cv/256/process_time/real_time"},
                             {"hand-off, pool 1, processor time of both threads",
                              "BM_handoff_blockq/1/process_time/real_time",
                              "BM_handoff_std_mutex_cv/1/process_time/real_time", true},
                             {"hand-off, pool 256, processor time of both threads",
                              "BM_handoff_blockq/256/process_time/real_time",
                              "BM_handoff_std_mutex_cv/256/process_time/real_time", true}},
                            15, "0.1");
}
