// The recording stand-in for the request service (see part_standin.h).
#include "part_standin.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace part_test {

namespace {

bool in_rcvmsg(const PART_USER_HDR* h) {
    return (h->repl_hdr.prot_hdr.flags & PROT_MSG_IN_RCVMSG) != 0;
}

template <typename Pred>
bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int ms, Pred p) {
    return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
}

} // namespace

std::vector<UCHAR> make_object(const std::string& key, const std::string& value) {
    std::vector<UCHAR> o(8 + key.size() + value.size());
    const ULONG kl = static_cast<ULONG>(key.size()), vl = static_cast<ULONG>(value.size());
    memcpy(o.data(), &kl, 4);
    memcpy(o.data() + 4, &vl, 4);
    memcpy(o.data() + 8, key.data(), kl);
    memcpy(o.data() + 8 + kl, value.data(), vl);
    return o;
}

void copy_out(PART_USER_HDR* h, ULONG off, ULONG len, void* out) {
    if (len == 0)
        return;
    if (in_rcvmsg(h) && !(h->repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG)) {
        Prot_copy_out_msg(Part_hdr_rcvmsg(h), out, off, len);
        return;
    }
    memcpy(out, reinterpret_cast<UCHAR*>(h) + off, len);
}

bool parse_object(PART_USER_HDR* h, ULONG len, std::string* key, std::string* value) {
    if (len < PART_USER_HDR_LEN + 8)
        return false;
    ULONG kv[2];
    copy_out(h, PART_USER_HDR_LEN, 8, kv);
    if (static_cast<ULONGLONG>(kv[0]) + kv[1] + 8 + PART_USER_HDR_LEN != len)
        return false;
    key->resize(kv[0]);
    value->resize(kv[1]);
    copy_out(h, PART_USER_HDR_LEN + 8, kv[0], key->data());
    copy_out(h, PART_USER_HDR_LEN + 8 + kv[0], kv[1], value->data());
    return true;
}

Standin::~Standin() {
    for (auto& t : suppliers_)
        if (t.joinable())
            t.detach();
}

int Standin::evt_cb(void* user, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value, PART_USER_HDR* phdr,
                    ULONG len, uintptr_t extra) {
    return static_cast<Standin*>(user)->on_event(ppd, code, partno, value, phdr, len, extra);
}

void Standin::apply(ULONG partno, PART_USER_HDR* h, ULONG len, REPL_UID value) {
    std::string k, v;
    if (!parse_object(h, len, &k, &v))
        return;
    std::lock_guard<std::mutex> g(mu_);
    Store& s = stores_[partno];
    s.objs[k] = {v, value};
    s.update_id = value;
    s.log.push_back({value, k, v});
}

// A header is free again: a received message goes back to the transport, a buffer of ours is dropped, a
// request of ours is released.
void Standin::release(PART_USER_HDR* h) {
    if (in_rcvmsg(h)) {
        Part_free_rcvd(ppart_, h);
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = own_bufs_.find(h);
    if (it != own_bufs_.end()) {
        delete it->second;
        own_bufs_.erase(it);
        return;
    }
    auto* w = reinterpret_cast<Waiter*>(h->cookie);
    auto wi = std::find(waiters_.begin(), waiters_.end(), w);
    if (wi == waiters_.end())
        return;
    w->released = true;
    drop_if_unused(w);
    cv_.notify_all();
}

void Standin::drop_if_unused(Waiter* w) {
    if (w->done && w->released && !w->waited) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
        delete w;
    }
}

void Standin::finish(Waiter* w) {
    auto wi = std::find(waiters_.begin(), waiters_.end(), w);
    if (wi == waiters_.end())
        return;
    w->done = true;
    cv_.notify_all();
    drop_if_unused(w);
}

int Standin::on_event(PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value, PART_USER_HDR* h, ULONG len,
                      uintptr_t extra) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back({code, partno, value, h ? h->result : 0, h ? h->ref_count : -1});
        cv_.notify_all();
        for (auto it = hooks_.begin(); it != hooks_.end(); ++it)
            if (it->code == code && it->partno == partno) {
                hook = std::move(it->f);
                hooks_.erase(it);
                break;
            }
    }
    if (hook)
        hook();
    switch (code) {
    case PART_EVT_STORE_CREATED: {
        std::lock_guard<std::mutex> g(mu_);
        stores_[partno] = Store{};
        Part_set_part_cookie(ppart_, ppd, &stores_[partno]);
        return 1;
    }
    case PART_EVT_STORE_REMOVED: {
        std::lock_guard<std::mutex> g(mu_);
        stores_.erase(partno);
        return 1;
    }
    case PART_EVT_APPLY_LOCAL:
    case PART_EVT_APPLY_REMOTE:
    case PART_EVT_APPLY_REPLICA:
        apply(partno, h, len, value);
        return 1;
    case PART_EVT_READ_LOCAL:
    case PART_EVT_READ_LOCAL_OPT: {
        std::string k, v;
        auto* w = reinterpret_cast<Waiter*>(h->cookie);
        std::lock_guard<std::mutex> g(mu_);
        k.assign(reinterpret_cast<char*>(h) + PART_USER_HDR_LEN + 8, h->msg_len - PART_USER_HDR_LEN - 8);
        Store& s = stores_[partno];
        auto it = s.objs.find(k);
        w->found = it != s.objs.end();
        w->read_value = w->found ? it->second.first : "";
        w->value = s.update_id;
        w->result = w->found ? 1 : -203;
        finish(w);
        return 1;
    }
    case PART_EVT_READ_REMOTE:
    case PART_EVT_READ_REMOTE_OPT: {
        std::string k(h->msg_len - PART_USER_HDR_LEN - 8, '\0');
        copy_out(h, PART_USER_HDR_LEN + 8, static_cast<ULONG>(k.size()), k.data());
        std::string v;
        bool found;
        REPL_UID u;
        {
            std::lock_guard<std::mutex> g(mu_);
            Store& s = stores_[partno];
            auto it = s.objs.find(k);
            found = it != s.objs.end();
            v = found ? it->second.first : "";
            u = s.update_id;
        }
        std::vector<Behind> start_now;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto it = behind_.begin(); it != behind_.end();)
                if (it->partno == partno) {
                    start_now.push_back(*it);
                    it = behind_.erase(it);
                } else {
                    ++it;
                }
        }
        for (const Behind& b : start_now)
            update_async(b.partno, b.key, b.value);
        auto obj = make_object(k, v);
        auto* buf = new std::vector<UCHAR>(PART_USER_HDR_LEN + (found ? obj.size() : 0));
        auto* r = reinterpret_cast<PART_USER_HDR*>(buf->data());
        Prot_msghdr_init(&r->repl_hdr.prot_hdr);
        if (found)
            memcpy(buf->data() + PART_USER_HDR_LEN, obj.data(), obj.size());
        {
            std::lock_guard<std::mutex> g(mu_);
            own_bufs_[r] = buf;
        }
        Part_supply_read_data(ppart_, ppd, u, found ? 1 : -203, r, static_cast<ULONG>(buf->size()));
        return 1;
    }
    case PART_EVT_SUPPLY_STATE:
    case PART_EVT_SUPPLY_FULL: {
        std::lock_guard<std::mutex> g(mu_);
        suppliers_.emplace_back(&Standin::supply, this, ppd, len, value, code == PART_EVT_SUPPLY_FULL);
        return 1;
    }
    case PART_EVT_STATE_OBJ:
        state_object(ppd, h, len);
        return 1;
    case PART_EVT_STATE_DONE: {
        const bool last = h->repl_hdr.data.more == 0;
        release(h);
        if (last)
            Part_notify_state_received(ppart_, ppd, value);
        return 1;
    }
    case PART_EVT_HDR_RELEASED:
    case PART_EVT_REQ_ENDED:
        release(h);
        return 1;
    case PART_EVT_UPD_DONE:
    case PART_EVT_READ_REINIT: {
        std::lock_guard<std::mutex> g(mu_);
        auto* w = reinterpret_cast<Waiter*>(h->cookie);
        if (std::find(waiters_.begin(), waiters_.end(), w) != waiters_.end()) {
            w->result = h->result;
            w->value = value;
            finish(w);
        }
        return 1;
    }
    case PART_EVT_READ_RPY: {
        std::string k, v;
        const bool obj = parse_object(h, len, &k, &v);
        {
            std::lock_guard<std::mutex> g(mu_);
            auto* w = reinterpret_cast<Waiter*>(h->cookie);
            if (std::find(waiters_.begin(), waiters_.end(), w) != waiters_.end()) {
                w->result = h->result;
                w->value = value;
                w->found = obj;
                w->read_value = v;
                finish(w);
            }
        }
        Part_free_rcvd(ppart_, h);
        return 1;
    }
    case PART_EVT_DECIDE_LOCK:
        // As the request service: only a lock request can be refused here.
        return h != nullptr && PART_TKT_IS_LOCK_REQ(h->lock_tkt.ulong_val) ? lock_verdict_.load() : 1;
    case PART_EVT_MASTER:
    case PART_EVT_MOVING: {
        std::lock_guard<std::mutex> g(mu_);
        stores_[partno].master = code == PART_EVT_MASTER;
        return 1;
    }
    default:
        return 1;
    }
}

void Standin::state_object(PART_PDESCR* ppd, PART_USER_HDR* h, ULONG len) {
    std::string k, v;
    if (len == PART_USER_HDR_LEN || !parse_object(h, len, &k, &v)) {
        std::lock_guard<std::mutex> g(mu_);
        stores_[ppd->partno].update_id = h->value;
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    Store& s = stores_[ppd->partno];
    s.objs[k] = {v, h->value};
    if (REPL_UID_LT(s.update_id, h->value) || s.update_id == REPL_NULL_UID)
        s.update_id = h->value;
}

// A stream of the partition's objects in update order (from an update id, or all), one object per slot the
// replication layer grants, ended by its last object (or one terminating message without an object).
void Standin::supply(PART_PDESCR* ppd, ULONG stream, REPL_UID from, bool full) {
    std::vector<Applied> objs;
    REPL_UID last_u;
    {
        std::lock_guard<std::mutex> g(mu_);
        Store& s = stores_[ppd->partno];
        for (auto& [k, vu] : s.objs)
            if (full || REPL_UID_LE(from, vu.second))
                objs.push_back({vu.second, k, vu.first});
        last_u = s.update_id;
    }
    std::sort(objs.begin(), objs.end(),
              [](const Applied& a, const Applied& b) { return REPL_UID_LT(a.update_id, b.update_id); });
    REPL_STATE* prepl = &ppart_->repl;
    const ULONG n = static_cast<ULONG>(objs.size());
    for (ULONG i = 0; i < std::max<ULONG>(n, 1); ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Repl_quorum_stream_num_avail(prepl, ppd->pqd, stream) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (Repl_quorum_stream_reserve(prepl, ppd->pqd, stream) != 1)
            return;
        std::vector<UCHAR> obj = n ? make_object(objs[i].key, objs[i].value) : std::vector<UCHAR>();
        auto* buf = new std::vector<UCHAR>(PART_USER_HDR_LEN + obj.size());
        auto* h = reinterpret_cast<PART_USER_HDR*>(buf->data());
        Prot_msghdr_init(&h->repl_hdr.prot_hdr);
        if (!obj.empty())
            memcpy(buf->data() + PART_USER_HDR_LEN, obj.data(), obj.size());
        {
            std::lock_guard<std::mutex> g(mu_);
            own_bufs_[h] = buf;
        }
        const bool last = i + 1 >= n;
        const REPL_UID u = n ? objs[i].update_id : last_u;
        if (Part_supply_state(ppart_, ppd, stream, u, i, i, n, 0, 0, last ? 1 : 0, h,
                              static_cast<ULONG>(buf->size()), 0, 1) != 1) {
            std::lock_guard<std::mutex> g(mu_);
            own_bufs_.erase(h);
            delete buf;
            return;
        }
    }
}

Waiter* Standin::start(ULONG partno, bool upd, const std::string& key, const std::string& value, UCHAR option,
                       bool waited, ULONG tkt) {
    auto* w = new Waiter();
    w->waited = waited;
    std::vector<UCHAR> obj = upd ? make_object(key, value) : make_object(key, "");
    if (!upd)
        obj.resize(8 + key.size());
    w->buf.assign(PART_USER_HDR_LEN + obj.size(), 0);
    memcpy(w->buf.data() + PART_USER_HDR_LEN, obj.data(), obj.size());
    auto* h = reinterpret_cast<PART_USER_HDR*>(w->buf.data());
    Prot_msghdr_init(&h->repl_hdr.prot_hdr);
    {
        std::lock_guard<std::mutex> g(mu_);
        h->req_id = next_req_id_++;
        waiters_.push_back(w);
    }
    h->lock_tkt.ulong_val = tkt;
    const int r = Part_access(ppart_, partno, upd ? 1 : 0, option, reinterpret_cast<uintptr_t>(w), h,
                              static_cast<ULONG>(w->buf.size()));
    if (r != 1) {
        std::lock_guard<std::mutex> g(mu_);
        w->result = r;
        w->done = w->released = true;
        drop_if_unused(w);
        return waited ? w : nullptr;
    }
    return w;
}

LONG Standin::wait_done(Waiter* w, int timeout_ms, REPL_UID* pvalue, std::string* pread) {
    std::unique_lock<std::mutex> lk(mu_);
    const bool ok = wait_for(lk, cv_, timeout_ms, [&] { return w->done; });
    const LONG r = ok ? w->result : -1000;
    if (pvalue)
        *pvalue = w->value;
    if (pread)
        *pread = w->read_value;
    // Its header may still be held (a send in flight): it goes when released.
    w->waited = false;
    if (ok)
        drop_if_unused(w);
    return r;
}

LONG Standin::update(ULONG partno, const std::string& key, const std::string& value, int timeout_ms,
                     UCHAR option, REPL_UID* pvalue) {
    return wait_done(start(partno, true, key, value, option, true), timeout_ms, pvalue, nullptr);
}

LONG Standin::lock(ULONG partno, const std::string& key, const std::string& value, ULONG tkt, int timeout_ms,
                   REPL_UID* pvalue) {
    return wait_done(start(partno, true, key, value, 0, true, tkt), timeout_ms, pvalue, nullptr);
}

int Standin::update_async(ULONG partno, const std::string& key, const std::string& value) {
    start(partno, true, key, value, 0, false);
    return 1;
}

void Standin::on_next_event(int code, ULONG partno, std::function<void()> f) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_.push_back({code, partno, std::move(f)});
}

void Standin::behind_next_remote_read(ULONG partno, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(mu_);
    behind_.push_back({partno, key, value});
}

bool Standin::wait_all(int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu_);
    return wait_for(lk, cv_, timeout_ms, [&] {
        return std::all_of(waiters_.begin(), waiters_.end(), [](Waiter* w) { return w->done; });
    });
}

LONG Standin::read(ULONG partno, const std::string& key, std::string* value, int timeout_ms) {
    return wait_done(start(partno, false, key, "", 0, true), timeout_ms, nullptr, value);
}

bool Standin::has_store(ULONG partno) {
    std::lock_guard<std::mutex> g(mu_);
    return stores_.count(partno) != 0;
}

Store Standin::store(ULONG partno) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = stores_.find(partno);
    return it == stores_.end() ? Store{} : it->second;
}

std::vector<Evt> Standin::events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

size_t Standin::count(int code, ULONG partno) {
    std::lock_guard<std::mutex> g(mu_);
    return std::count_if(events_.begin(), events_.end(), [&](const Evt& e) {
        return e.code == code && (partno == PART_DEF_MAXPART || e.partno == partno);
    });
}

bool Standin::wait_event(int code, ULONG partno, int timeout_ms, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return wait_for(lk, cv_, timeout_ms, [&] {
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Evt& e) {
                   return e.code == code && (partno == PART_DEF_MAXPART || e.partno == partno);
               })) >= n;
    });
}

bool Standin::wait_store(ULONG partno, size_t n, REPL_UID u, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = stores_.find(partno);
            if (it != stores_.end() && it->second.objs.size() == n && it->second.update_id == u)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
}

bool Standin::wait_master_ready(ULONG partno, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart_, partno));
        if (ppd && ppd->master && ppd->ready)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
}

size_t Standin::in_flight() {
    std::lock_guard<std::mutex> g(mu_);
    return waiters_.size();
}

} // namespace part_test
