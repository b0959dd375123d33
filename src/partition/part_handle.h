// part_handle: the table behind the references the partition and replication layers give to peers. A peer
// echoes such a reference back (a request reference in a reply, a quorum descriptor reference in every
// replication message); the receiver must tell the current record from a stale or forged one without
// dereferencing what the peer sent. A reference is therefore a table index plus a generation: records are
// registered once (their pools grow in blocks and are never freed), the generation rises each time a record
// is handed out again, and a reference names a record only while both match.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

template <typename T> class Part_handle_table {
public:
    static constexpr uint32_t kPageBits = 10;
    static constexpr uint32_t kPageSize = 1u << kPageBits;
    static constexpr uint32_t kPages = 4096;

    Part_handle_table() {
        for (auto& p : pages_)
            p.store(nullptr, std::memory_order_relaxed);
    }
    ~Part_handle_table() {
        for (auto& p : pages_)
            delete[] p.load(std::memory_order_relaxed);
    }
    Part_handle_table(const Part_handle_table&) = delete;
    Part_handle_table& operator=(const Part_handle_table&) = delete;

    // Registers a record; its index for life. False when the table is full.
    bool add(T* rec, uint32_t* pindex) {
        std::lock_guard<std::mutex> g(mu_);
        uint32_t i = count_.load(std::memory_order_relaxed);
        if (i >= kPageSize * kPages)
            return false;
        auto& page = pages_[i >> kPageBits];
        T** p = page.load(std::memory_order_relaxed);
        if (!p) {
            p = new T*[kPageSize]();
            page.store(p, std::memory_order_release);
        }
        p[i & (kPageSize - 1)] = rec;
        count_.store(i + 1, std::memory_order_release);
        *pindex = i;
        return true;
    }

    // The record registered under an index, or null.
    T* at(uint32_t index) const {
        if (index >= count_.load(std::memory_order_acquire))
            return nullptr;
        T** p = pages_[index >> kPageBits].load(std::memory_order_acquire);
        return p ? p[index & (kPageSize - 1)] : nullptr;
    }

    uint32_t size() const { return count_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::atomic<uint32_t> count_{0};
    std::atomic<T**> pages_[kPages];
};

// A reference: generation in the high word, index + 1 in the low word (so it is never 0).
inline uint64_t Part_handle_make(uint32_t index, uint32_t gen) {
    return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(index) + 1);
}
inline bool Part_handle_split(uint64_t ref, uint32_t* pindex, uint32_t* pgen) {
    uint32_t lo = static_cast<uint32_t>(ref);
    if (lo == 0)
        return false;
    *pindex = lo - 1;
    *pgen = static_cast<uint32_t>(ref >> 32);
    return true;
}
