// nshim_stats: the statistics ring of a Node.js grid worker.
#include "node/nshim_stats.h"

namespace {

void add_counts(NCLI_STATS* to, const NCLI_STATS& from) {
    to->obj_bytes += from.obj_bytes;
    to->msg_bytes += from.msg_bytes;
    to->active += from.active;
    to->messages += from.messages;
}

} // namespace

void NshimStatsRing::tick() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    b_[pos_].valid = 1;
    pos_ = (pos_ + 1) % NSHIM_NUM_BUCKETS;
    b_[pos_] = NCLI_STATS{};
}

bool NshimStatsRing::add(uint32_t state_size, uint32_t payload_len) {
    if (state_size == 0 || payload_len == 0) {
        skipped_.fetch_add(1);
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    NCLI_STATS& b = b_[pos_];
    b.obj_bytes += state_size;
    b.msg_bytes += payload_len;
    b.active += 1;
    b.messages += 1;
    return true;
}

NCLI_STATS NshimStatsRing::record(uint32_t instances) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    NCLI_STATS r{};
    r.instances = instances;
    int nvalid = 0;
    for (const NCLI_STATS& b : b_) {
        if (b.valid == 0)
            continue;
        add_counts(&r, b);
        ++nvalid;
    }
    r.valid = nvalid > 0 ? 1 : 0;
    const NCLI_STATS& last = b_[(pos_ + NSHIM_NUM_BUCKETS - 1) % NSHIM_NUM_BUCKETS];
    if (nvalid > 0 && last.valid != 0)
        for (int i = nvalid; i < NSHIM_STATS_SECONDS; ++i)
            add_counts(&r, last);
    return r;
}

void NshimStatsRing::clear() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (NCLI_STATS& b : b_)
        b = NCLI_STATS{};
    pos_ = 0;
    skipped_.store(0);
}

void Nshim_stats_combine(NCLI_STATS* stored, bool stored_empty, const NCLI_STATS& given) {
    if (stored_empty || stored->valid == 0) {
        *stored = given;
        return;
    }
    if (given.valid == 0)
        return;
    add_counts(stored, given);
    stored->instances += given.instances;
}
