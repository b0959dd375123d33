// Twin statistics of a worker: the ring always answers for five seconds, messages that would make the
// averages meaningless are skipped and counted, and records of several workers fold into one.
#include <gtest/gtest.h>

#include <cstring>

#include "node/nshim_stats.h"

namespace {

TEST(NshimStats, RecordLayoutMatchesTheStoredBytes) {
    NCLI_STATS s{1, 0x0203, 0x0405, 6, 7, 8, 0};
    const uint8_t want[40] = {1, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 5, 4, 0, 0,
                              0, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&s, want, sizeof want), 0);
}

TEST(NshimStats, RecordCoversFiveSeconds) {
    NshimStatsRing ring;
    ring.add(100, 10);
    // Within the first second nothing is complete: the record is not valid.
    NCLI_STATS r = ring.record(3);
    EXPECT_EQ(r.valid, 0u);
    EXPECT_EQ(r.instances, 3u);

    // Two completed seconds: the last one is counted three more times.
    ring.tick(); // second 1: 100/10, one message
    ring.add(200, 20);
    ring.add(300, 30);
    ring.tick();       // second 2: 500/50, two messages
    ring.add(999, 99); // the second being filled is not counted
    r = ring.record(3);
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.obj_bytes, 100u + 4 * 500u);
    EXPECT_EQ(r.msg_bytes, 10u + 4 * 50u);
    EXPECT_EQ(r.messages, 1u + 4 * 2u);
    EXPECT_EQ(r.active, 1u + 4 * 2u);

    // After the ring has turned, exactly the last five seconds count.
    for (int s = 0; s < 10; ++s) {
        ring.add(1, 1);
        ring.tick();
    }
    r = ring.record(3);
    EXPECT_EQ(r.messages, 5u);
    EXPECT_EQ(r.obj_bytes, 5u);
}

TEST(NshimStats, MessagesWithoutSizesAreSkippedAndCounted) {
    NshimStatsRing ring;
    EXPECT_FALSE(ring.add(0, 10)) << "instance without a known state size";
    EXPECT_FALSE(ring.add(10, 0)) << "empty payload";
    EXPECT_TRUE(ring.add(10, 10));
    EXPECT_EQ(ring.skipped(), 2u);
    ring.tick();
    EXPECT_EQ(ring.record(1).messages, 5u);
}

TEST(NshimStats, RecordsFoldIntoTheResultsObject) {
    const NCLI_STATS invalid{0, 0, 0, 0, 4, 0, 0};
    const NCLI_STATS a{1, 100, 10, 2, 3, 5, 0};
    const NCLI_STATS b{1, 50, 5, 1, 1, 2, 0};
    NCLI_STATS stored{};
    Nshim_stats_combine(&stored, true, invalid);
    EXPECT_EQ(stored.valid, 0u);
    // A worker that answered in its first second is replaced by one with figures.
    Nshim_stats_combine(&stored, false, a);
    EXPECT_EQ(memcmp(&stored, &a, sizeof a), 0);
    Nshim_stats_combine(&stored, false, b);
    EXPECT_EQ(stored.obj_bytes, 150u);
    EXPECT_EQ(stored.msg_bytes, 15u);
    EXPECT_EQ(stored.active, 3u);
    EXPECT_EQ(stored.instances, 4u);
    EXPECT_EQ(stored.messages, 7u);
    NCLI_STATS before = stored;
    Nshim_stats_combine(&stored, false, invalid);
    EXPECT_EQ(memcmp(&stored, &before, sizeof before), 0);
}

} // namespace
