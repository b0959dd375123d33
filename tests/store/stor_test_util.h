// Shared by the object store suites: a clock whose ticks the test hands out, a store manager running on it
// over a peer transport's frame pools, a recorder of store events, keys, and storing and removing objects
// through the store's create and remove operations.
#pragma once

#include "peer/prot_int.h"
#include "store/stor_int.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace stor_test {

// ---- the clock
// ------------------------------------------------------------------------------------------------- A
// manager's timer thread waits in wait_tick (with its slot 0) until the test releases a tick; advance(n)
// releases n ticks and returns once every timer thread has run them all for every slot (callbacks included).
class ManualClock {
public:
    static ManualClock& get() {
        static ManualClock* c = new ManualClock;
        return *c;
    }
    static ULONG time_secs() { return get().now_.load(); }
    static void wait_tick(STOR_SLRES* s) { get().wait(s); }

    // Returns once the manager's timer thread waits for its ticks; its slots run only the ticks released
    // after that.
    void wait_slots(STOR_MGT_STATE* m) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return m->nslr == 0 || slots_.count(&m->pslres[0]) != 0; });
    }
    void advance(uint64_t n) {
        std::unique_lock<std::mutex> g(mu_);
        released_ += n;
        cv_.notify_all();
        cv_.wait(g, [&] {
            for (const auto& [s, done] : slots_)
                if (done < released_)
                    return false;
            return true;
        });
    }
    // Releases n ticks without waiting for the slots to run them (for slots that leave the clock's pace).
    void release(uint64_t n) {
        std::lock_guard<std::mutex> g(mu_);
        released_ += n;
        cv_.notify_all();
    }
    void add_secs(ULONG s) { now_ += s; }

private:
    void wait(const STOR_SLRES* s) {
        std::unique_lock<std::mutex> g(mu_);
        auto [it, fresh] = slots_.try_emplace(s, released_);
        if (!fresh)
            it->second++;
        cv_.notify_all();
        cv_.wait(g, [&] { return slots_[s] < released_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t released_ = 0;
    std::map<const STOR_SLRES*, uint64_t> slots_; // ticks done by each slot
    std::atomic<ULONG> now_{1700000000};
};

inline const STOR_CLOCK kManualClock = {ManualClock::time_secs, ManualClock::wait_tick};

// ---- events
// --------------------------------------------------------------------------------------------------------
struct Ev {
    ULONG code, subcode;
    STOR_STATE* pstor;
    ULONG value;
    VESK_OBJKEY key, key2;
};

class Events {
public:
    static Events& get() {
        static Events* e = new Events;
        return *e;
    }
    static int cb(void* user, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value, VESK_OBJKEY key,
                  VESK_OBJKEY key2) {
        Events& e = get();
        std::function<void(const Ev&)> hook;
        {
            std::lock_guard<std::mutex> g(e.mu_);
            e.evs_.push_back(Ev{code, subcode, pstor, value, key, key2});
            hook = e.hook_;
        }
        if (hook)
            hook(Ev{code, subcode, pstor, value, key, key2});
        return 1;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        evs_.clear();
    }
    // The events of one store (or, with null, those without a store).
    std::vector<Ev> of(STOR_STATE* pstor) {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Ev> r;
        for (const Ev& e : evs_)
            if (e.pstor == pstor)
                r.push_back(e);
        return r;
    }
    std::vector<ULONG> codes(STOR_STATE* pstor) {
        std::vector<ULONG> r;
        for (const Ev& e : of(pstor))
            r.push_back(e.code);
        return r;
    }
    // Runs on the thread that raises the event, after it is recorded.
    void set_hook(std::function<void(const Ev&)> h) {
        std::lock_guard<std::mutex> g(mu_);
        hook_ = std::move(h);
    }

private:
    std::mutex mu_;
    std::vector<Ev> evs_;
    std::function<void(const Ev&)> hook_;
};

// ---- the manager
// ------------------------------------------------------------------------------------------------------
struct MgtArgs {
    ULONG lru_threshold = 100;
    ULONG repl_threshold = 100;
    UCHAR hash_tbl_factor = 1;
    UCHAR lock_timeout = 10;
    ULONGLONG max_memory = 0;
    ULONGLONG high_limit = 0;
    ULONGLONG cac_max = 0;
};

// Frame pools of a peer transport, as the store's received objects need them.
inline PROT_STATE* prot_pools() {
    static PROT_STATE* p = [] {
        Sys_util_init();
        auto* st = new PROT_STATE{};
        st->code = PROT_STATE_CODE;
        Prot_init_pools(st, 2);
        return st;
    }();
    return p;
}

// A manager of its own, on the manual clock.
inline STOR_MGT_STATE* new_manager(const MgtArgs& a = MgtArgs{}) {
    PROT_STATE* pprot = prot_pools();
    stor_clock = &kManualClock;
    auto* m = new STOR_MGT_STATE{};
    EXPECT_EQ(Stor_mgt_init(m, pprot, 0x7F000001, Events::cb, nullptr, a.lru_threshold, a.repl_threshold,
                            a.hash_tbl_factor, a.lock_timeout, a.max_memory, a.high_limit, a.cac_max),
              1);
    ManualClock::get().wait_slots(m);
    return m;
}

// The manager the suites share (one per process).
inline STOR_MGT_STATE* mgr() {
    static STOR_MGT_STATE* m = new_manager();
    return m;
}

inline void ticks(uint64_t n) {
    ManualClock::get().advance(n);
}

// The store of a partition, allocated on first use and mastered here.
inline STOR_STATE* store(ULONG partno, STOR_MGT_STATE* m = mgr()) {
    STOR_STATE* ps = &m->store[partno];
    if (!ps->in_use) {
        EXPECT_EQ(Stor_alloc_store(m, partno, 0, nullptr), ps);
        Stor_enable_timeouts(ps);
    }
    return ps;
}

// ---- keys
// ---------------------------------------------------------------------------------------------------------------
inline VESK_OBJKEY key(ULONG app, ULONG o0, ULONG o1 = 0, ULONG o2 = 0, ULONG o3 = 0, UCHAR flags = 0) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.flags = flags;
    k.obj_id.u32_comp[0] = o0;
    k.obj_id.u32_comp[1] = o1;
    k.obj_id.u32_comp[2] = o2;
    k.obj_id.u32_comp[3] = o3;
    return k;
}
// A key pinned to a partition; n tells keys of one partition apart.
inline VESK_OBJKEY pkey(ULONG partno, ULONG n, ULONG app = 5) {
    return key(app, partno, n, 0, 0, VESK_OBJKEY_FLAG_PARTNO);
}

// ---- storing and removing
// ------------------------------------------------------------------------------------------------
inline ULONG data_off(STOR_OBJDSC* d) {
    return Stor_hdr_len(d->phdr);
}

// A new object of data_len bytes (byte i = fill + i) with the given timeout word.
inline STOR_OBJDSC* obj(const VESK_OBJKEY& k, ULONG timeout, ULONG data_len = 100, UCHAR fill = 0,
                        STOR_MGT_STATE* m = mgr()) {
    std::vector<UCHAR> data(data_len);
    for (ULONG i = 0; i < data_len; ++i)
        data[i] = UCHAR(fill + i);
    STOR_OBJDSC* d = Stor_alloc_obj(m, timeout, data.data(), data_len, 0, 0, &k, 0, 0);
    EXPECT_NE(d, nullptr);
    if (d != nullptr)
        Stor_set_obj_params(d, 0, 1, 0, 0, nullptr, nullptr);
    return d;
}

inline REPL_UID next_uid(STOR_STATE* ps) {
    return ps->update_id + 1;
}

// A create with the store's next update id: true when stored. The store lock (recursive for its owner) keeps
// the update ids of concurrent callers in order, as the partition layer does for the request service.
inline bool put(STOR_STATE* ps, STOR_OBJDSC* d) {
    Sys_spin_guard g(&ps->st_slock);
    return Stor_store_obj(ps, next_uid(ps), d, 0) == 1;
}

// A remove request for the key: 1 removed, -203 absent.
inline int remove(STOR_STATE* ps, const VESK_OBJKEY& k) {
    Sys_spin_guard g(&ps->st_slock);
    return Stor_remove_obj(ps, next_uid(ps), 0, 0, 0, 0, k, VESK_OBJKEY{}, 0);
}

// Lock tickets: client id, request id (never 0), kind 1 lock / 2 unlock, owner check.
inline ULONG tkt(ULONG client, ULONG req, ULONG kind, bool owner_checked = false) {
    return (client & 0xFFFF) | ((req & 0xFF) << 16) | (kind << 24) | (owner_checked ? 0x40000000u : 0u);
}

// Polls pred until it holds or two seconds pass.
inline bool eventually(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#define EXPECT_CONSISTENCY_FAILURE(stmt, regex)                                                              \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            Sys_set_break_enabled(0);                                                                        \
            stmt;                                                                                            \
        },                                                                                                   \
        ::testing::ExitedWithCode(255), regex)

} // namespace stor_test
