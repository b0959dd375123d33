// Hand-off of work items between two threads through blocking queues. Items circulate in a fixed pool:
// the producer takes a free item from the return queue and hands it over on the work queue; the consumer
// takes it and hands it back, so both directions cross a blocking queue and memory stays bounded. With a
// pool of one item every hand-off is a full wake-up round trip; with a larger pool the queues batch.
// The runtime's BLOCKQ (queue plus semaphore, intrusive links) runs beside the usual
// std::mutex + std::condition_variable queue of pointers.
#include "bench_ratio.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sys_util.h"

namespace {

struct Item {
    LINK link; // first: the link's address is the item's
    long seq;
};

// The usual standard-library blocking queue.
class Std_queue {
public:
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
class Runtime_queue {
public:
    explicit Runtime_queue(ULONG id) { Blockq_init(&bq_, id); }
    ~Runtime_queue() { Blockq_cleanup(&bq_); }
    void push(Item* it) { Blockq_enq(&bq_, &it->link); }
    Item* pop() { return reinterpret_cast<Item*>(Blockq_deq(&bq_, SYS_WAIT_FOREVER)); }

private:
    BLOCKQ bq_{};
};

// A null item tells the consumer to stop.
template <class Q> void run_handoff(benchmark::State& state) {
    Sys_util_init();
    const int pool = static_cast<int>(state.range(0));
    Q work(101), back(102);
    std::vector<Item> items(pool + 1);
    for (auto& it : items)
        Link_init(&it.link);
    for (int i = 0; i < pool; i++)
        back.push(&items[i]);
    Item* stop = &items[pool];

    std::thread consumer([&] {
        for (;;) {
            Item* it = work.pop();
            if (it == stop)
                return;
            benchmark::DoNotOptimize(it->seq);
            back.push(it);
        }
    });
    long seq = 0;
    for (auto _ : state) {
        Item* it = back.pop();
        it->seq = seq++;
        work.push(it);
    }
    work.push(stop);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}

// Queue ids for the wrapper constructors; the standard queue ignores them.
struct Std_queue_id : Std_queue {
    explicit Std_queue_id(ULONG) {}
};

void BM_handoff_blockq(benchmark::State& state) {
    run_handoff<Runtime_queue>(state);
}
void BM_handoff_std_mutex_cv(benchmark::State& state) {
    run_handoff<Std_queue_id>(state);
}

BENCHMARK(BM_handoff_blockq)->Arg(1)->Arg(256)->UseRealTime();
BENCHMARK(BM_handoff_std_mutex_cv)->Arg(1)->Arg(256)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return vesk_bench::main(
        argc, argv,
        {{"hand-off, pool 1", "BM_handoff_blockq/1/real_time", "BM_handoff_std_mutex_cv/1/real_time"},
         {"hand-off, pool 256", "BM_handoff_blockq/256/real_time", "BM_handoff_std_mutex_cv/256/real_time"}});
}
