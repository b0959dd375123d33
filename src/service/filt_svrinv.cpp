// filt_svrinv: the server invocation grid, a worker inside the daemon. Its evaluation events come to one
// handler thread, which hands the local keys to one worker thread per slot (by partition); each slot
// evaluates its keys with the widget evaluation into a running result, and the slots' results merge along
// the binomial tree of slots into slot 0. The handler then merges this host's result into the invocation's
// results object (created, or read locked, merged and written back) and sends its context, which completes
// the invocation once every partition is covered.
//
// A key whose partition is no longer mastered here by the time it is evaluated (the partition moved away
// after the search) withdraws this host's share: it answers for no partition and merges no result, so that
// no run stores an aggregation that lacks the moved partition's objects (see Filt_inv_settle_share).
//
// A parameter object (the widget definition) that cannot be read or parsed fails this host's share of
// the run: every key counts as failed, nothing is evaluated. A merge into the stored result whose text
// cannot be made leaves the stored result as it was and counts this host's keys as failed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/filt_invoke.h"
#include "service/filt_wid.h"
#include "service/widget.h"
#include "util/util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kSvrInvQueueId = 706;
constexpr ULONG kMaxWorkItems = 2000000; // keys turned into work items at a time
constexpr int kSlotWaitMs = 20000;
constexpr int kLockRetryMs = 50;

// A partial result carried between slots.
struct Carry {
    WID_DESCR* res = nullptr;
    ULONG len = 0;
    ULONG succ = 0, fail = 0, items = 0;
};

struct Slot {
    ULONG index = 0;
    ULONG succ_mask = 0; // the successors whose results this slot takes
    ULONG own_bit = 0;   // this slot's bit in its predecessor's mask
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<VESK_OBJKEY> items;
    // Merge state, under m.
    Carry merged;
    ULONG succ_list = 0;
    bool lcl_done = false;
    WID_DESCR* spec = nullptr;
};

struct SvrInv {
    FILT_STATE* pfilt = nullptr;
    std::vector<std::unique_ptr<Slot>> slots;
    BLOCKQ blockq{};
    std::mutex done_m;
    std::condition_variable done_cv;
    bool all_done = false;
    // The partitions of the evaluation under way that had a key no longer mastered here (the handler clears
    // them before it hands out keys; the workers and the handler set them).
    std::atomic<uint32_t> moved[STOR_DEF_NPART / 32] = {};
};

// Never destroyed: its threads wait on it for the life of the process, also while the process exits.
SvrInv& svr() {
    static SvrInv* s = new SvrInv;
    return *s;
}

void mark_moved(SvrInv& s, ULONG partno) {
    if (partno < STOR_DEF_NPART)
        s.moved[partno / 32].fetch_or(1u << (partno % 32), std::memory_order_relaxed);
}

void release(Carry* c) {
    if (c->res != nullptr)
        jwid_decref(c->res);
    *c = Carry{};
}

// Merges the carried result into the target's (target's lock held); the carried result is given back.
void merge_into(Slot& t, Carry& c) {
    t.merged.items += c.items;
    if (t.merged.len == 0) {
        SYS_ASSERT(t.merged.res == nullptr);
        t.merged.res = c.res;
        t.merged.len = c.len;
        t.merged.succ += c.succ;
        t.merged.fail += c.fail;
        c.res = nullptr;
        return;
    }
    SYS_ASSERT(t.merged.len == WID_JSON_TYPE);
    if (c.res == nullptr) {
        t.merged.succ += c.succ;
        t.merged.fail += c.fail;
        return;
    }
    int rc = Widget_merge(&t.merged.res, &t.merged.len, c.res, c.len);
    if (rc == 1) {
        t.merged.succ += c.succ;
        t.merged.fail += c.fail;
    } else {
        Sys_trace(0, "Tr [fil-spw 3] %d\n", rc);
        t.merged.fail += c.succ + c.fail;
    }
    jwid_decref(c.res);
    c.res = nullptr;
}

// Carries a slot's evaluated result up the slot tree as far as the merges are complete.
void merge_up(SvrInv& s, Slot& self, Carry c) {
    ULONG bit = 0;
    Slot* t = &self;
    for (;;) {
        std::unique_lock<std::mutex> g(t->m);
        Sys_trace(6, "Index %d merges into %d: add %d merges to %d\n", int(self.index), int(t->index),
                  int(c.items), int(t->merged.items));
        merge_into(*t, c);
        if (t == &self) {
            t->lcl_done = true;
            t->succ_list |= bit;
        } else {
            t->succ_list |= bit;
            if (!t->lcl_done)
                return;
        }
        if (t->succ_list != t->succ_mask)
            return;
        if (t->index == 0) {
            t->succ_list = 0;
            g.unlock();
            std::lock_guard<std::mutex> d(s.done_m);
            s.all_done = true;
            s.done_cv.notify_all();
            return;
        }
        c = t->merged;
        t->merged = Carry{};
        t->succ_list = 0;
        t->lcl_done = false;
        t->spec = nullptr;
        bit = t->own_bit;
        const ULONG next = Util_get_pred_index(t->index, ULONG(s.slots.size()));
        SYS_ASSERT(next < t->index);
        g.unlock();
        t = s.slots[next].get();
    }
}

// The keys of a local results object: its own block, then the chained blocks.
void read_keys(STOR_OBJDSC* pdsc, ULONG nkeys, std::vector<VESK_OBJKEY>* keys) {
    keys->reserve(nkeys);
    bool first = true;
    for (STOR_OBJDSC* blk = pdsc; blk != nullptr && keys->size() < nkeys;
         blk = static_cast<STOR_OBJDSC*>(blk->xt->pqry)) {
        const ULONG at = first ? STOR_QRYHDR_KEYS_AT : STOR_QRY_INV_KEYS_AT;
        first = false;
        SYS_ASSERT(blk->is_alloc && blk->obj_len >= at);
        const ULONG n =
            std::min<ULONG>(nkeys - ULONG(keys->size()), (blk->obj_len - at) / sizeof(VESK_OBJKEY));
        const size_t had = keys->size();
        keys->resize(had + n);
        std::memcpy(keys->data() + had, reinterpret_cast<const UCHAR*>(blk->phdr) + at,
                    size_t(n) * sizeof(VESK_OBJKEY));
    }
    if (keys->size() != nkeys)
        Sys_trace(0, "Tr [fil-sinv 2a] %u %u\n", unsigned(nkeys), unsigned(keys->size()));
}

bool local_store(FILT_STATE* pfilt, ULONG partno, STOR_STATE** ppstor) {
    if (partno >= 1024)
        return false;
    *ppstor = __atomic_load_n(&pfilt->stor_list[partno], __ATOMIC_ACQUIRE);
    return *ppstor != nullptr && __atomic_load_n(&pfilt->part_master[partno], __ATOMIC_ACQUIRE) != 0;
}

void* Filt_svrpmi_worker(void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    SvrInv& s = svr();
    FILT_STATE* pfilt = s.pfilt;
    Sys_trace(6, "Filt_svrpmi_worker: start\n");
    for (;;) {
        std::vector<VESK_OBJKEY> items;
        WID_DESCR* spec;
        {
            std::unique_lock<std::mutex> g(slot->m);
            while (!slot->go)
                slot->cv.wait_for(g, std::chrono::milliseconds(kSlotWaitMs));
            slot->go = false;
            items.swap(slot->items);
            spec = slot->spec;
        }
        Sys_trace(6, "Filt_svrpmi_worker %d: start evals\n", int(slot->index));
        Carry c;
        for (const VESK_OBJKEY& k : items) {
            STOR_STATE* pstor = nullptr;
            const ULONG partno = Stor_get_partno(&k);
            int rc = -1;
            if (local_store(pfilt, partno, &pstor)) {
                rc = Stor_eval_object(pstor, Widget_eval, &c.res, &c.len, spec,
                                      spec != nullptr ? WID_JSON_TYPE : 0, &k);
                if (rc < 0)
                    Sys_trace(6, "Tr [fil-spw 1a] %d\n", rc);
            } else {
                Sys_trace(0, "Tr [fil-spw 2] %d %d\n", int(partno), int(slot->index));
                mark_moved(s, partno);
            }
            if (rc == 1)
                ++c.succ;
            else
                ++c.fail;
        }
        c.items = ULONG(items.size());
        Sys_trace(6, "Filt_svrmmi_worker %d: evals done; %d wi num_successful %d num_failed %d\n",
                  int(slot->index), int(c.items), int(c.succ), int(c.fail));
        merge_up(s, *slot, c);
    }
    return nullptr;
}

// ---- the handler
// -------------------------------------------------------------------------------------------

// Evaluates the keys on the slots and waits for slot 0's merged result.
Carry evaluate(SvrInv& s, std::vector<std::vector<VESK_OBJKEY>>& work, WID_DESCR* spec) {
    Sys_trace(6, "Filt_start_svrpmi_eval: start new eval\n");
    {
        std::lock_guard<std::mutex> d(s.done_m);
        s.all_done = false;
    }
    for (size_t i = 0; i < s.slots.size(); ++i) {
        Slot& sl = *s.slots[i];
        std::lock_guard<std::mutex> g(sl.m);
        SYS_ASSERT(sl.merged.res == nullptr && sl.merged.len == 0 && sl.succ_list == 0 && !sl.lcl_done);
        sl.spec = spec;
        sl.items.swap(work[i]);
        sl.go = true;
        sl.cv.notify_one();
    }
    Sys_trace(6, "Filt_await_svrpmi_eval: start waiting\n");
    {
        std::unique_lock<std::mutex> d(s.done_m);
        s.done_cv.wait(d, [&] { return s.all_done; });
    }
    Slot& zero = *s.slots[0];
    std::lock_guard<std::mutex> g(zero.m);
    Carry out = zero.merged;
    zero.merged = Carry{};
    zero.succ_list = 0;
    zero.lcl_done = false;
    zero.spec = nullptr;
    Sys_trace(6, "Filt_await_svrpmi_eval: waiting done with ret %d # merged %d\n", 1, int(out.items));
    return out;
}

// The widget definition of the request: the parameter bytes that came behind the request (the event's), or
// the parameter object the request names. A document, or none with *ok false when it cannot be had.
WID_DESCR* read_spec(FILT_STATE* pfilt, FILT_REVENT* w, const FILT_EVINV& ev, const VESK_INDEX_HDR& h,
                     bool* ok) {
    *ok = false;
    void* buf = nullptr;
    ULONG len = 0;
    if (h.immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER) {
        if (ev.params_len == 0) {
            Sys_trace(0, "Tr [fil-sinv 0] %d\n", -2);
            return nullptr;
        }
    } else if (h.immediate_params != 0 || VESK_OBJKEY_IS_NULL(h.params_key)) {
        Sys_trace(0, "Tr [fil-sinv 0] %d\n", -1);
        return nullptr;
    } else {
        int rc = Filt_read_sync(pfilt, 0, &buf, &len, w, &h.params_key);
        if (rc < 0) {
            Sys_trace(0, "Tr [fil-sinv 0] %d\n", rc);
            return nullptr;
        }
    }
    const char* text =
        buf != nullptr ? static_cast<const char*>(buf) : reinterpret_cast<const char*>(ev.params.get());
    if (buf == nullptr)
        len = ev.params_len;
    WID_DESCR* spec = nullptr;
    if (text != nullptr && len > 0 && len <= FILT_WID_MAX_SPEC)
        spec = jwid_loadb(text, len, 0, nullptr);
    if (buf != nullptr)
        Sys_free(buf);
    if (spec == nullptr) {
        Sys_trace(0, "Tr [fil-sinv 2b]\n");
        return nullptr;
    }
    *ok = true;
    return spec;
}

std::string text_of(WID_DESCR* d, bool* ok) {
    *ok = true;
    if (d == nullptr)
        return {};
    const size_t n = jwid_dumpb(d, nullptr, 0, 0);
    std::string t;
    try {
        t.assign(n, '\0');
    } catch (...) {
        Sys_trace(0, "Tr [fil-sinv 2c]\n");
        *ok = false;
        return {};
    }
    if (n == 0 || jwid_dumpb(d, t.data(), n, 0) != n) {
        Sys_trace(0, "Tr [fil-sinv 2c]\n");
        *ok = false;
    }
    return t;
}

uint32_t minutes_of(uint32_t secs) {
    const uint64_t m = (uint64_t(secs == 0 ? FILT_MAX_INVOKE_WAIT_S : secs) + 60 + 59) / 60;
    return m > 65535 ? 65535 : uint32_t(m);
}

// Merges this host's result text into the results object: true when it is stored (alone or merged).
bool store_result(VESKLIB_HANDLE h, const VESK_OBJKEY& key, WID_DESCR* mine, const std::string& text,
                  uint32_t timeout_s) {
    int rc = Vesklib_store_obj(h, 0, text.data(), uint32_t(text.size()), minutes_of(timeout_s), key);
    if (rc != VESKLIB_ERR_OBJ_EXISTS) {
        if (rc != 1)
            Sys_trace(0, "Tr [fil-sinv 6] %d\n", rc);
        return rc == 1;
    }
    const auto deadline =
        Clock::now() + std::chrono::seconds(timeout_s == 0 ? FILT_MAX_INVOKE_WAIT_S : timeout_s);
    uint32_t len = 0;
    for (;;) {
        rc = Vesklib_read_and_lock_obj(h, 0, 0, &len, key);
        if (rc != VESKLIB_ERR_OBJ_LOCKED || Clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    if (rc < 1) {
        Sys_trace(0, "Tr [fil-sinv 5] %d\n", rc);
        return false;
    }
    const uint32_t tkt = uint32_t(rc);
    std::string stored(len, '\0');
    if (len > 0 && Vesklib_get_read_data(h, stored.data(), len) != 1) {
        Sys_trace(0, "Tr [fil-sinv 5] %d\n", -1);
        Vesklib_unlock_obj(h, tkt, 0, key);
        return false;
    }
    std::string out = text;
    if (!stored.empty()) {
        WID_DESCR* other = jwid_loadb(stored.data(), stored.size(), 0, nullptr);
        ULONG mlen = WID_JSON_TYPE;
        int mrc = other == nullptr ? -1 : Widget_merge(&mine, &mlen, other, WID_JSON_TYPE);
        if (other != nullptr)
            jwid_decref(other);
        bool ok = mrc == 1;
        if (ok)
            out = text_of(mine, &ok);
        if (!ok) {
            // The stored result stays as it was; this host's keys count as failed.
            Sys_trace(0, "Tr [fil-sinv 3] %d]n", mrc);
            Vesklib_unlock_obj(h, tkt, 0, key);
            return false;
        }
    }
    rc = Vesklib_update_locked_obj(h, tkt, 1, 0, out.data(), uint32_t(out.size()), key);
    if (rc < 1) {
        Sys_trace(0, "Tr [fil-sinv 4] %d\n", rc);
        Vesklib_unlock_obj(h, tkt, 0, key);
        return false;
    }
    return true;
}

struct Handler {
    SvrInv& s;
    FILT_STATE* pfilt;
    FILT_REVENT w{};
    VESKLIB_HANDLE h = VESKLIB_NULL_HANDLE;

    VESKLIB_HANDLE handle() {
        if (h == VESKLIB_NULL_HANDLE)
            h = Vesklib_open();
        return h;
    }

    // Spreads up to kMaxWorkItems keys from first over the slots; the number of keys not local here.
    ULONG spread(const std::vector<VESK_OBJKEY>& keys, ULONG first, ULONG n,
                 std::vector<std::vector<VESK_OBJKEY>>* work) {
        ULONG nonlocal = 0;
        const ULONG nslr = ULONG(s.slots.size());
        for (ULONG i = first; i < first + n; ++i) {
            const VESK_OBJKEY& k = keys[i];
            STOR_STATE* pstor = nullptr;
            const ULONG partno = Stor_get_partno(&k);
            if (!local_store(pfilt, partno, &pstor)) {
                // The first of a run is traced (a partition that moved away has thousands).
                if (nonlocal++ == 0)
                    Sys_trace(0, "Tr [fil-sinv 2] %d %d\n", int(partno), int(i));
                mark_moved(s, partno);
                continue;
            }
            (*work)[partno % nslr].push_back(k);
        }
        return nonlocal;
    }

    void eval_event(FILT_EDESCR* ped) {
        auto* pev = static_cast<FILT_EVINV*>(ped->pparams);
        ped->pparams = nullptr;
        SYS_ASSERT(pev != nullptr && pev->pdsc != nullptr);
        STOR_INVCON_REC ic;
        Filt_inv_context(pfilt, *pev, &ic);
        bool spec_ok = false;
        WID_DESCR* spec = read_spec(pfilt, &w, *pev, ic.req_hdr, &spec_ok);
        Carry total;
        ULONG nonlocal = 0;
        std::vector<VESK_OBJKEY> keys;
        if (spec_ok)
            read_keys(pev->pdsc, ic.num_keys, &keys);
        Filt_free_evinv(pfilt, pev);
        for (std::atomic<uint32_t>& w : s.moved)
            w.store(0, std::memory_order_relaxed);
        if (spec_ok) {
            Sys_trace(6, "Svr_invoke_handler: create %d work items\n", int(ic.num_keys));
            const ULONG nkeys = ULONG(keys.size());
            for (ULONG first = 0; first < nkeys; first += kMaxWorkItems) {
                const ULONG n = std::min(kMaxWorkItems, nkeys - first);
                std::vector<std::vector<VESK_OBJKEY>> work(s.slots.size());
                nonlocal += spread(keys, first, n, &work);
                Carry part = evaluate(s, work, spec);
                Slot tmp;
                tmp.merged = total;
                merge_into(tmp, part);
                total = tmp.merged;
            }
            nonlocal += ic.num_keys - ULONG(keys.size());
            if (ic.num_keys != total.succ + total.fail + nonlocal) {
                Sys_trace(0, "%d: %d %d %d\n", int(ic.num_keys), int(total.succ), int(total.fail),
                          int(nonlocal));
                SYS_ASSERT(ic.num_keys == total.succ + total.fail + nonlocal);
            }
            jwid_decref(spec);
        } else {
            total.fail = ic.num_keys;
        }
        ic.num_successful = total.succ;
        ic.num_failed = total.fail + nonlocal;
        // The evaluation is over (slot 0 merged every slot under the done lock): the marks are all in.
        uint32_t moved[STOR_DEF_NPART / 32];
        for (ULONG i = 0; i < STOR_DEF_NPART / 32; ++i)
            moved[i] = s.moved[i].load(std::memory_order_relaxed);
        if (!Filt_inv_settle_share(&ic, moved)) {
            Sys_trace(0, "Tr [fil-sinv 2b] %u %u\n", unsigned(ic.num_keys), unsigned(nonlocal));
            release(&total);
        }
        if (total.res != nullptr) {
            bool ok = false;
            const std::string text = text_of(total.res, &ok);
            VESKLIB_HANDLE hh = handle();
            if (!ok || hh == VESKLIB_NULL_HANDLE ||
                !store_result(hh, ic.results_key, total.res, text, ic.req_hdr.timeout_s)) {
                ic.num_failed += ic.num_successful;
                ic.num_successful = 0;
            }
            release(&total);
        }
        int rc = Filt_send_invcon(pfilt, &w, ic);
        if (rc < 1)
            Sys_trace(0, "Tr [fil-sinv 16] %d\n", rc);
    }

    // A node of the host tree has all its contexts: its partial result (the parameters key) merges into its
    // predecessor's (the results key), and the node's context goes on with the counts it carries, its
    // successful keys counted as failed when the merge failed.
    void merge_event(FILT_EDESCR* ped) {
        std::unique_ptr<STOR_INVCON_REC> pic(static_cast<STOR_INVCON_REC*>(ped->pparams));
        ped->pparams = nullptr;
        STOR_INVCON_REC ic = *pic;
        bool ok = false;
        VESKLIB_HANDLE hh = handle();
        std::string part;
        if (hh != VESKLIB_NULL_HANDLE) {
            uint32_t len = 0;
            int rc = Vesklib_read_obj(hh, 0, &len, ic.req_hdr.params_key);
            if (rc == 1 && len > FILT_WID_MAX_RESULT) {
                Vesklib_flush_read_data(hh);
                rc = -1;
            }
            if (rc == 1) {
                part.assign(len, '\0');
                rc = len == 0 ? 1 : Vesklib_get_read_data(hh, part.data(), len);
            }
            if (rc != 1) {
                Sys_trace(0, "Tr [fil-sinv 14] %d\n", rc);
            } else if (part.empty()) {
                ok = true; // nothing to merge
            } else if (WID_DESCR* doc = jwid_loadb(part.data(), part.size(), 0, nullptr)) {
                ok = store_result(hh, ic.results_key, doc, part, ic.req_hdr.timeout_s);
                jwid_decref(doc);
            } else {
                Sys_trace(0, "Tr [fil-sinv 9] %d\n", -1);
            }
        }
        if (!ok) {
            ic.num_failed += ic.num_successful;
            ic.num_successful = 0;
        }
        ic.num_keys = ic.held_keys;
        ic.node_flags &= STOR_INVCON_NODE_MERGE | STOR_INVCON_NODE_LEAF;
        const int rc = Filt_send_invcon(pfilt, &w, ic);
        if (rc < 1)
            Sys_trace(0, "Tr [fil-sinv 15] %d\n", rc);
        // The partial goes also when its context could not be sent: nothing can merge it any more.
        Filt_inv_merged_away(pfilt, &w, ic);
    }
};

void* Svr_inv_handler(void* arg) {
    auto* pfilt = static_cast<FILT_STATE*>(arg);
    SvrInv& s = svr();
    Handler hd{s, pfilt};
    Filt_revent_init(pfilt, &hd.w);
    Sys_trace(0, "Svr_inv_handler: start on q %llx\n", (unsigned long long)(uintptr_t)&s.blockq);
    for (;;) {
        LINK* l = Blockq_deq(&s.blockq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != nullptr);
        auto* ped = reinterpret_cast<FILT_EDESCR*>(l);
        SYS_ASSERT(ped->code == FILT_EDESCR_CODE);
        Sys_trace(6, "Svr_inv_handler: got req; last_code = %d; eval is %d merge is %d; last_partno = %d\n",
                  int(ped->ev_code), int(STOR_EXP_INV_EVAL), int(STOR_EXP_INV_MERGE), int(ped->partno));
        if (ped->ev_code == STOR_EXP_INV_EVAL && ped->pparams != nullptr)
            hd.eval_event(ped);
        else if (ped->ev_code == STOR_EXP_INV_MERGE && ped->pparams != nullptr)
            hd.merge_event(ped);
        else
            Sys_trace(0, "Tr [fil-sinv 1] %d\n", int(ped->ev_code));
        Filt_free_edescr(pfilt, ped);
    }
    return nullptr;
}

} // namespace

void Filt_svrinv_start(FILT_STATE* pfilt) {
    SvrInv& s = svr();
    SYS_ASSERT(s.pfilt == nullptr || s.pfilt == pfilt);
    if (s.pfilt != nullptr)
        return;
    s.pfilt = pfilt;
    const ULONG nslr = pfilt->nslr;
    SYS_ASSERT(nslr >= 1 && nslr <= FILT_MAX_SLOTS);
    Blockq_init(&s.blockq, kSvrInvQueueId);
    for (ULONG i = 0; i < nslr; ++i) {
        auto sl = std::make_unique<Slot>();
        sl->index = i;
        sl->succ_mask = Util_get_succ_mask(i, nslr, nslr);
        sl->own_bit = Util_get_pred_mask(i, nslr);
        s.slots.push_back(std::move(sl));
    }
    for (auto& sl : s.slots) {
        THREADID t = Thread_fork(Filt_svrpmi_worker, sl.get());
        SYS_ASSERT(t != THREADID{});
    }
}

void Filt_svrinv_start_handler(FILT_STATE* pfilt) {
    SYS_ASSERT(svr().pfilt == pfilt);
    THREADID t = Thread_fork(Svr_inv_handler, pfilt);
    SYS_ASSERT(t != THREADID{});
}

void Filt_svrinv_register(FILT_STATE* pfilt) {
    SvrInv& s = svr();
    if (s.pfilt != pfilt || pfilt->svr_inv_igid == 0)
        return;
    Filt_register_app_events(pfilt, pfilt->svr_inv_igid, ULONG(getpid()), 0, 0, 0, nullptr, &s.blockq, 1, 1,
                             0);
}
