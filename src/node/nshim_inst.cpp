// nshim_inst: instance sizes and eviction order of the Node.js worker.
#include "node/nshim_inst.h"

std::string NshimInstances::key(uint32_t hdtid, const std::string& id) {
    std::string k(reinterpret_cast<const char*>(&hdtid), sizeof hdtid);
    return k + id;
}

std::vector<std::string> NshimInstances::record(uint32_t hdtid, const std::string& id, uint32_t len) {
    const int s = int(hdtid & (NSHIM_NUM_SLOTS - 1));
    Slot& slot = slots_[s];
    const Desc* mine;
    uint32_t old_len = 0;
    {
        std::lock_guard<std::recursive_mutex> g(slot.lock);
        auto it = slot.index.find(key(hdtid, id));
        if (it != slot.index.end()) {
            old_len = it->second->len;
            slot.lru.splice(slot.lru.end(), slot.lru, it->second);
        } else {
            slot.lru.push_back(Desc{hdtid, id, 0});
            slot.index.emplace(key(hdtid, id), std::prev(slot.lru.end()));
        }
        Desc& d = slot.lru.back();
        d.len = len;
        mine = &d;
    }
    total_.fetch_add(uint64_t(len) - uint64_t(old_len));

    std::vector<std::string> victims;
    while (total_.load() > bound_.load()) {
        std::lock_guard<std::mutex> g(evict_lock_);
        if (!evict_one(s, mine, &victims))
            break;
    }
    return victims;
}

// Drops the oldest instance of the first slot, from `from_slot` on, whose list has one that is not `keep`.
bool NshimInstances::evict_one(int from_slot, const Desc* keep, std::vector<std::string>* victims) {
    for (int t = 0; t < NSHIM_NUM_SLOTS; ++t) {
        Slot& slot = slots_[(from_slot + t) & (NSHIM_NUM_SLOTS - 1)];
        std::lock_guard<std::recursive_mutex> g(slot.lock);
        if (slot.lru.empty() || &slot.lru.front() == keep)
            continue;
        Desc& v = slot.lru.front();
        victims->push_back(v.id);
        total_.fetch_sub(v.len);
        slot.index.erase(key(v.hdtid, v.id));
        slot.lru.pop_front();
        return true;
    }
    return false;
}

bool NshimInstances::recorded_len(uint32_t hdtid, const std::string& id, uint32_t* len) {
    Slot& slot = slots_[hdtid & (NSHIM_NUM_SLOTS - 1)];
    std::lock_guard<std::recursive_mutex> g(slot.lock);
    auto it = slot.index.find(key(hdtid, id));
    if (it == slot.index.end())
        return false;
    *len = it->second->len;
    return true;
}

size_t NshimInstances::count() {
    size_t n = 0;
    for (auto& slot : slots_) {
        std::lock_guard<std::recursive_mutex> g(slot.lock);
        n += slot.lru.size();
    }
    return n;
}

void NshimInstances::clear() {
    std::lock_guard<std::mutex> e(evict_lock_);
    for (auto& slot : slots_) {
        std::lock_guard<std::recursive_mutex> g(slot.lock);
        slot.lru.clear();
        slot.index.clear();
    }
    total_.store(0);
}
