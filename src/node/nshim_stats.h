// nshim_stats: the twin statistics of a Node.js grid worker - a ring of one-second buckets that handled
// messages fill, the five-second record a statistics invocation takes from it, and how records of several
// workers fold into one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#define NSHIM_NUM_BUCKETS 6
#define NSHIM_STATS_SECONDS 5

// The record the grid's workers merge (stored format, little-endian).
struct NCLI_STATS {
    uint64_t valid; // non-zero once filled
    uint64_t obj_bytes;
    uint64_t msg_bytes;
    uint32_t active;
    uint32_t instances;
    uint32_t messages;
    uint32_t reserved;
};
static_assert(sizeof(NCLI_STATS) == 40);
static_assert(offsetof(NCLI_STATS, obj_bytes) == 8);
static_assert(offsetof(NCLI_STATS, msg_bytes) == 16);
static_assert(offsetof(NCLI_STATS, active) == 24);
static_assert(offsetof(NCLI_STATS, instances) == 28);
static_assert(offsetof(NCLI_STATS, messages) == 32);

class NshimStatsRing {
public:
    // The tracker, once a second: the bucket being filled becomes valid and the next one is cleared.
    void tick();
    // One handled message. A message without a payload or whose instance has no known state size adds
    // nothing (it is counted in skipped()): averages over it would be meaningless.
    bool add(uint32_t state_size, uint32_t payload_len);
    // The record of the last five seconds: the valid buckets summed, the last completed one counted again
    // for each second not yet covered; valid 0 before the first second has passed.
    NCLI_STATS record(uint32_t instances);
    uint64_t skipped() const { return skipped_.load(); }
    void clear();

private:
    std::recursive_mutex lock_;
    NCLI_STATS b_[NSHIM_NUM_BUCKETS] = {};
    int pos_ = 0;
    std::atomic<uint64_t> skipped_{0};
};

// Folds a record into the one stored in the results object (`stored_empty`: the object holds no record
// yet): an empty or invalid stored record is replaced, two valid ones are summed, an invalid given record
// changes nothing.
void Nshim_stats_combine(NCLI_STATS* stored, bool stored_empty, const NCLI_STATS& given);
