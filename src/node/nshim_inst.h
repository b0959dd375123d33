// nshim_inst: the instances whose states the Node.js host keeps in memory, with the size of each, per slot
// in least-recently-recorded order. Above the memory bound the oldest instances of the slots are named for
// the host to drop; the one just recorded never is.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#define NSHIM_NUM_SLOTS 4
#define NSHIM_DEF_MAX_MEM 1000000000ull

class NshimInstances {
public:
    // Records the state length of an instance (slot hdtid & 3) and returns the ids of the instances to drop
    // to get back under the bound, oldest first.
    std::vector<std::string> record(uint32_t hdtid, const std::string& id, uint32_t len);
    // The recorded state length of an instance, when it has one.
    bool recorded_len(uint32_t hdtid, const std::string& id, uint32_t* len);
    void set_bound(uint64_t bytes) { bound_.store(bytes); }
    uint64_t total() const { return total_.load(); }
    size_t count();
    void clear();

private:
    struct Desc {
        uint32_t hdtid;
        std::string id;
        uint32_t len;
    };
    struct Slot {
        std::recursive_mutex lock; // buckets and the least-recently-recorded list
        std::list<Desc> lru;
        std::unordered_map<std::string, std::list<Desc>::iterator> index;
    };
    static std::string key(uint32_t hdtid, const std::string& id);
    bool evict_one(int from_slot, const Desc* keep, std::vector<std::string>* victims);

    Slot slots_[NSHIM_NUM_SLOTS];
    std::mutex evict_lock_; // taken before any slot lock
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> bound_{NSHIM_DEF_MAX_MEM};
};
