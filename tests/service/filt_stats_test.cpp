// The request service's statistics: the five-second rate ring, the striped counters under concurrent
// writers, the host statistics record over real stores (master, replica, timed and untimed objects), the
// sampling of the stores' per-second counters, and the statistics log's take-and-reset.
#include "service/filt.h"

#include "../store/stor_test_util.h"
#include "store/stor_repl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "mgtcli/mgt_msg.h"

namespace {

using namespace stor_test;

TEST(FiltRateRing, AveragesOverTheSamplesTakenThenTheLastFive) {
    // counts of rate 0 per second -> the rate after that second.
    struct Step {
        ULONG count;
        ULONG rate;
    };
    const Step steps[] = {
        {10, 10}, // one sample: 10 / 1
        {20, 15}, // 30 / 2
        {0, 10},  // 30 / 3
        {6, 9},   // 36 / 4
        {4, 8},   // 40 / 5: the ring is full
        {50, 16}, // the first sample (10) leaves: 80 / 5
        {0, 12},  // 20 leaves: 60 / 5
        {0, 12},  // 0 leaves
        {0, 10},  // 6 leaves: 54 / 5, rounded down
        {0, 10},  // 4 leaves: 50 / 5
        {0, 0},   // 50 leaves
    };
    FILT_RATE_RING ring{};
    for (size_t i = 0; i < std::size(steps); ++i) {
        ULONG counts[FILT_NCOUNTS] = {};
        counts[0] = steps[i].count;
        counts[FILT_NCOUNTS - 1] = steps[i].count + 5; // the last replication count, 5 more each second
        ULONG rate[FILT_NCOUNTS];
        Filt_rate_ring_add(&ring, counts, rate);
        EXPECT_EQ(rate[0], steps[i].rate) << "second " << i + 1;
        EXPECT_EQ(rate[FILT_NCOUNTS - 1], steps[i].rate + 5) << "second " << i + 1;
        EXPECT_EQ(rate[1], 0u);
    }
}

class FiltStats : public ::testing::Test {
protected:
    void SetUp() override {
        Sys_util_init();
        pfilt_ = new FILT_STATE{};
        Filt_state_init(pfilt_, 2, 0x7F000001, nullptr);
        Filt_settings_init(pfilt_, 0);
    }
    void TearDown() override {
        Filt_state_cleanup(pfilt_);
        delete pfilt_;
    }
    FILT_STATE* pfilt_ = nullptr;
};

TEST_F(FiltStats, StripedCountersLoseNothingUnderConcurrentWriters) {
    constexpr int kThreads = 8, kPerThread = 20000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0};
    // A reader takes the counter while writers raise it: every increment is taken exactly once.
    std::thread reader([&] {
        while (!stop.load())
            taken += Filt_stat_take(pfilt_, FILT_STAT_NRD);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Filt_stat_add(pfilt_, FILT_STAT_NRD);
                Filt_stat_add(pfilt_, FILT_STAT_NRDPD);
                Filt_stat_sub(pfilt_, FILT_STAT_NRDPD);
                Filt_stat_max(pfilt_, FILT_STAT_QRY_MAX, uint64_t(t) * 1000 + i % 7);
            }
        });
    for (auto& w : writers)
        w.join();
    stop = true;
    reader.join();
    taken += Filt_stat_take(pfilt_, FILT_STAT_NRD);
    EXPECT_EQ(taken.load(), uint64_t(kThreads) * kPerThread);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_NRD), 0u);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_NRDPD), 0u) << "a gauge raised and lowered returns to 0";
    EXPECT_EQ(Filt_stat_take_max(pfilt_, FILT_STAT_QRY_MAX), uint64_t(kThreads - 1) * 1000 + 6);
    EXPECT_EQ(Filt_stat_take_max(pfilt_, FILT_STAT_QRY_MAX), 0u);
}

TEST_F(FiltStats, LatencyIsCountedOnlyWhileEnabled) {
    Filt_stat_latency(pfilt_, true, 100, 1000);
    Filt_stat_latency(pfilt_, true, 300, 24);
    Filt_set_lstats(pfilt_, 0);
    Filt_stat_latency(pfilt_, true, 5000, 5000);
    Filt_stat_latency(pfilt_, false, 5000, 5000);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_PUT_N), 2u);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_PUT_TM), 400u);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_PUT_LN), 1024u);
    EXPECT_EQ(Filt_stat_take_max(pfilt_, FILT_STAT_PUT_TMMAX), 300u);
    EXPECT_EQ(Filt_stat_take_max(pfilt_, FILT_STAT_PUT_LNMAX), 1000u);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_RD_N), 0u);
}

TEST_F(FiltStats, HostWithoutStoresReportsZeros) {
    FILT_HOSTSTATS rec;
    std::memset(&rec, 0xEE, sizeof rec);
    Filt_init_hoststats(&rec);
    FILT_HOSTSTATS zero{};
    EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);
    Filt_get_hoststats(pfilt_, &rec);
    EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);
}

// Masters, replicas and their objects on a real store manager.
TEST_F(FiltStats, HostRecordCountsMasterAndReplicaStores) {
    STOR_MGT_STATE* m = new_manager();
    pfilt_->pstormgt = m;
    STOR_STATE* m1 = store(10, m);
    STOR_STATE* m2 = store(11, m);
    STOR_STATE* r1 = Stor_alloc_store(m, 12, 0, nullptr); // a replica: its timeouts stay off
    ASSERT_NE(r1, nullptr);
    // Master 1: two timed objects (3 and 125 minutes) and one untimed; master 2: one untimed; replica: two.
    ASSERT_TRUE(put(m1, obj(pkey(10, 1), 3, 100, 0, m)));
    ASSERT_TRUE(put(m1, obj(pkey(10, 2), 125, 100, 0, m)));
    ASSERT_TRUE(put(m1, obj(pkey(10, 3), 0, 100, 0, m)));
    ASSERT_TRUE(put(m2, obj(pkey(11, 1), 0, 100, 0, m)));
    ASSERT_TRUE(put(r1, obj(pkey(12, 1), 0, 100, 0, m)));
    ASSERT_TRUE(put(r1, obj(pkey(12, 2), 0, 100, 0, m)));

    FILT_HOSTSTATS rec;
    Filt_get_hoststats(pfilt_, &rec);
    EXPECT_EQ(rec.nmp, 2u);
    EXPECT_EQ(rec.nrp, 1u);
    EXPECT_EQ(rec.nmo, 4u);
    EXPECT_EQ(rec.nro, 2u);
    EXPECT_EQ(rec.nmuo, m1->nuser_obj + m2->nuser_obj);
    EXPECT_EQ(rec.ntimed, 2u);
    EXPECT_EQ(rec.nuntimed, 2u);
    EXPECT_EQ(rec.max_timeout_min, 125u);
    EXPECT_EQ(rec.mom, m1->nmem + m2->nmem);
    EXPECT_EQ(rec.rom, r1->nmem);
    EXPECT_GT(rec.mom, 0u);
    EXPECT_EQ(pfilt_->stats.nmo, 4u) << "the service's totals follow the record";

    // A store that reports more timed objects than objects reports no more timed objects than objects.
    {
        Sys_spin_guard g(&m2->st_slock);
        m2->ntimed += 50;
    }
    Filt_get_hoststats(pfilt_, &rec);
    EXPECT_EQ(rec.ntimed, rec.nmo);
    {
        Sys_spin_guard g(&m2->st_slock);
        m2->ntimed -= 50;
    }

    // Sampling: the stores' creates of this second count for masters only, and every store's counters
    // start again from 0; the live counters are taken likewise.
    Filt_stat_add(pfilt_, FILT_STAT_LIVE_RD, 7);
    Filt_stat_add(pfilt_, FILT_STAT_LIVE_PUT, 3);
    // Remote store 2 took six objects this second (as its replicator threads count them).
    __atomic_add_fetch(&m->repdsc_list[2].nrate, 6u, __ATOMIC_RELAXED);
    FILT_RATE_RING ring{};
    Filt_stats_sample(pfilt_, &ring);
    EXPECT_EQ(pfilt_->stats.avg_repl[2], 6u);
    EXPECT_EQ(pfilt_->stats.tot_repl[2], 6u);
    EXPECT_EQ(pfilt_->stats.avg_repl[1], 0u);
    Filt_get_hoststats(pfilt_, &rec);
    EXPECT_EQ(rec.rate1_4[0], 4u) << "creates in master stores";
    EXPECT_EQ(rec.tot1_4[0], 4u);
    EXPECT_EQ(rec.rate5, 7u);
    EXPECT_EQ(rec.rate6, 3u);
    EXPECT_EQ(r1->ncreates, 0u);
    Filt_stats_sample(pfilt_, &ring);
    Filt_get_hoststats(pfilt_, &rec);
    EXPECT_EQ(rec.rate1_4[0], 2u) << "(4 + 0) / 2 seconds";
    EXPECT_EQ(rec.tot1_4[0], 4u) << "cumulative counts are not counted twice";
    EXPECT_EQ(rec.rate5, 3u);
    EXPECT_EQ(pfilt_->stats.tot_repl[2], 6u) << "the count was taken once";

    MGTI_CLI_STATS cs{};
    cs.stores[0].qlength = 99;
    Filt_get_clistats(pfilt_, &cs);
    EXPECT_EQ(cs.stores[0].qlength, 0u);
    EXPECT_EQ(cs.stores[0].rate, 0u);
    EXPECT_EQ(cs.stores[2].rate, 3u) << "(6 + 0) / 2 seconds";
    pfilt_->pstormgt = nullptr;
}

TEST_F(FiltStats, LogTakesAndResetsThePerOperationCounters) {
    Filt_stat_add(pfilt_, FILT_STAT_NRD, 5);
    Filt_stat_add(pfilt_, FILT_STAT_NRDPD, 2);
    Filt_stat_add(pfilt_, FILT_STAT_NQRY, 0);
    Filt_stat_latency(pfilt_, false, 10, 10);
    Filt_log_stats(pfilt_);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_NRD), 0u);
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_NRDPD), 2u) << "reads in flight are not reset";
    EXPECT_EQ(Filt_stat_sum(pfilt_, FILT_STAT_RD_N), 0u);
}

TEST_F(FiltStats, CollectorThreadSamplesEverySecond) {
    Filt_stat_add(pfilt_, FILT_STAT_LIVE_PUT, 10);
    THREADID t = Thread_fork(Filt_stats_collector, pfilt_);
    ASSERT_NE(t, THREADID{});
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Filt_stat_sum(pfilt_, FILT_STAT_LIVE_PUT) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no sample taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Filt_stats_stop(pfilt_);
    Sys_spin_guard g(&pfilt_->slock);
    EXPECT_EQ(pfilt_->stats.tot[5], 10u);
}

} // namespace
