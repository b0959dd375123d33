// Redis-protocol support library: list commands (LPUSH, RPUSH, LPOP, RPOP, LLEN, LRANGE, LINDEX, LSET, LREM,
// LTRIM) and blocking pops (BLPOP, BRPOP): blocked clients per key, serving them when a push arrives, and the
// registry of blocked clients for time-outs.
#include "resp/resp_int.h"

#include <algorithm>
#include <cmath>

namespace ra {

static std::recursive_mutex g_bmu;
static std::set<RaClient*> g_blocked;

static Entry* get_list(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::List, wrong);
}

void signal_ready(Db* db, std::string_view key) {
    if (db->nblocking.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> g(db->mu);
    auto it = db->blocking.find(std::string(key));
    if (it == db->blocking.end() || it->second.empty())
        return;
    for (auto& k : db->ready_keys)
        if (k == key)
            return;
    db->ready_keys.emplace_back(key);
}

static void push_generic(RaClient* c, Db* db, Args& a, bool left) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::List);
    auto& l = e->list();
    for (size_t i = 2; i < a.size(); i++) {
        if (left)
            l.push_front(std::move(a[i]));
        else
            l.push_back(std::move(a[i]));
    }
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
    signal_ready(db, a[1]);
    add_int(c, (long long)l.size());
}
static void cmd_lpush(RaClient* c, Db* db, Args& a) {
    push_generic(c, db, a, true);
}
static void cmd_rpush(RaClient* c, Db* db, Args& a) {
    push_generic(c, db, a, false);
}

// After removing elements: delete an emptied list, else report the change.
static void list_after_pop(Db* db, Entry* e) {
    if (e->list().empty())
        delete_entry(db, e);
    else
        key_changed(db, e);
}

static void pop_generic(RaClient* c, Db* db, Args& a, bool left) {
    if (a.size() > 3) {
        reply_syntax(c);
        return;
    }
    long long count = -1;
    if (a.size() == 3) {
        if (!parse_ll(a[2], count) || count < 0) {
            add_error(c, "ERR value is out of range, must be positive");
            return;
        }
    }
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        if (count < 0)
            add_null(c);
        else
            add_null_array(c);
        return;
    }
    auto& l = e->list();
    if (count < 0) {
        if (left) {
            add_bulk(c, l.front());
            l.pop_front();
        } else {
            add_bulk(c, l.back());
            l.pop_back();
        }
        list_after_pop(db, e);
        return;
    }
    long long n = std::min<long long>(count, (long long)l.size());
    add_array(c, n);
    for (long long i = 0; i < n; i++) {
        if (left) {
            add_bulk(c, l.front());
            l.pop_front();
        } else {
            add_bulk(c, l.back());
            l.pop_back();
        }
    }
    if (n)
        list_after_pop(db, e);
}
static void cmd_lpop(RaClient* c, Db* db, Args& a) {
    pop_generic(c, db, a, true);
}
static void cmd_rpop(RaClient* c, Db* db, Args& a) {
    pop_generic(c, db, a, false);
}

static void cmd_llen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)e->list().size() : 0);
}

// Normalises a start/stop pair against a length; false when the range is empty.
static bool norm_range(long long& start, long long& end, long long len) {
    if (start < 0)
        start += len;
    if (end < 0)
        end += len;
    if (start < 0)
        start = 0;
    if (start > end || start >= len)
        return false;
    if (end >= len)
        end = len - 1;
    return true;
}

// Reads KEY START END of a ranged list command: false when an index is not an integer or the key holds
// another type (the error then already sent); e is null when the key is missing.
static bool list_range_args(RaClient* c, Db* db, Args& a, long long& start, long long& end, Entry*& e) {
    if (!parse_ll(a[2], start) || !parse_ll(a[3], end)) {
        reply_not_int(c);
        return false;
    }
    bool wrong;
    e = get_list(c, db, a[1], wrong);
    return !wrong;
}

static void cmd_lrange(RaClient* c, Db* db, Args& a) {
    long long start, end;
    Entry* e = nullptr;
    if (!list_range_args(c, db, a, start, end, e))
        return;
    if (!e || !norm_range(start, end, (long long)e->list().size())) {
        add_array(c, 0);
        return;
    }
    auto& l = e->list();
    add_array(c, end - start + 1);
    for (long long i = start; i <= end; i++)
        add_bulk(c, l[i]);
}

static void cmd_lindex(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    long long idx;
    if (!parse_ll(a[2], idx)) {
        reply_not_int(c);
        return;
    }
    if (!e) {
        add_null(c);
        return;
    }
    long long n = (long long)e->list().size();
    if (idx < 0)
        idx += n;
    if (idx < 0 || idx >= n)
        add_null(c);
    else
        add_bulk(c, e->list()[idx]);
}

static void cmd_lset(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_error(c, "ERR no such key");
        return;
    }
    long long idx;
    if (!parse_ll(a[2], idx)) {
        reply_not_int(c);
        return;
    }
    long long n = (long long)e->list().size();
    if (idx < 0)
        idx += n;
    if (idx < 0 || idx >= n) {
        add_error(c, "ERR index out of range");
        return;
    }
    e->list()[idx] = std::move(a[3]);
    key_changed(db, e);
    add_ok(c);
}

static void cmd_lrem(RaClient* c, Db* db, Args& a) {
    long long count;
    if (!parse_ll(a[2], count)) {
        reply_not_int(c);
        return;
    }
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    auto& l = e->list();
    const std::string& v = a[3];
    long long removed = 0;
    if (count >= 0) {
        ListT keep;
        for (auto& s : l) {
            if (s == v && (count == 0 || removed < count)) {
                removed++;
                continue;
            }
            keep.push_back(std::move(s));
        }
        l.swap(keep);
    } else {
        ListT keep;
        for (auto it = l.rbegin(); it != l.rend(); ++it) {
            if (*it == v && removed < -count) {
                removed++;
                continue;
            }
            keep.push_front(std::move(*it));
        }
        l.swap(keep);
    }
    if (removed)
        list_after_pop(db, e);
    add_int(c, removed);
}

static void cmd_ltrim(RaClient* c, Db* db, Args& a) {
    long long start, end;
    Entry* e = nullptr;
    if (!list_range_args(c, db, a, start, end, e))
        return;
    if (!e) {
        add_ok(c);
        return;
    }
    auto& l = e->list();
    long long n = (long long)l.size();
    if (!norm_range(start, end, n)) {
        l.clear();
    } else {
        l.erase(l.begin() + (end + 1), l.end());
        l.erase(l.begin(), l.begin() + start);
    }
    if ((long long)l.size() != n)
        list_after_pop(db, e);
    add_ok(c);
}

// ---- blocking pops

static void block_client(RaClient* c, Db* db, const Args& a, bool left, int64_t deadline) {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    c->bdb = db;
    c->bleft = left;
    c->bdeadline = deadline;
    c->timeout_signalled = false;
    c->bkeys.clear();
    {
        std::lock_guard<std::mutex> g(db->mu);
        for (size_t i = 1; i + 1 < a.size(); i++) {
            if (std::find(c->bkeys.begin(), c->bkeys.end(), a[i]) != c->bkeys.end())
                continue;
            c->bkeys.push_back(a[i]);
            db->blocking[a[i]].push_back(c);
            db->nblocking++;
        }
    }
    c->blocked = true;
    g_blocked.insert(c);
}

void unblock_client(RaClient* c, bool remove_from_keys) {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    if (!c->blocked)
        return;
    Db* db = c->bdb;
    if (remove_from_keys && db) {
        std::lock_guard<std::mutex> g(db->mu);
        for (auto& k : c->bkeys) {
            auto it = db->blocking.find(k);
            if (it == db->blocking.end())
                continue;
            auto& dq = it->second;
            auto p = std::find(dq.begin(), dq.end(), c);
            if (p != dq.end()) {
                dq.erase(p);
                db->nblocking--;
            }
            if (dq.empty())
                db->blocking.erase(it);
        }
    }
    c->bkeys.clear();
    c->bdb = nullptr;
    c->blocked = false;
    g_blocked.erase(c);
}

static void bpop_generic(RaClient* c, Db* db, Args& a, bool left) {
    long double t;
    if (!parse_long_double(a.back(), t) || std::isinf(t) || t * 1000 > (long double)(LLONG_MAX / 2)) {
        add_error(c, "ERR timeout is not a float or out of range");
        return;
    }
    if (t < 0) {
        add_error(c, "ERR timeout is negative");
        return;
    }
    for (size_t i = 1; i + 1 < a.size(); i++) {
        bool wrong;
        Entry* e = get_list(c, db, a[i], wrong);
        if (wrong)
            return;
        if (!e)
            continue;
        auto& l = e->list();
        add_array(c, 2);
        add_bulk(c, a[i]);
        if (left) {
            add_bulk(c, l.front());
            l.pop_front();
        } else {
            add_bulk(c, l.back());
            l.pop_back();
        }
        list_after_pop(db, e);
        return;
    }
    if (c->in_exec) { // inside EXEC a blocking pop does not wait
        add_null_array(c);
        return;
    }
    long long ms = (long long)std::ceil(t * 1000);
    block_client(c, db, a, left, ms > 0 ? now_ms() + ms : 0);
    if (g_cb.block)
        g_cb.block(c, RA_SIGNAL_BLOCK);
}
static void cmd_blpop(RaClient* c, Db* db, Args& a) {
    bpop_generic(c, db, a, true);
}
static void cmd_brpop(RaClient* c, Db* db, Args& a) {
    bpop_generic(c, db, a, false);
}

// Serves clients blocked on keys that received pushes, oldest first, one element each. A client whose
// time-out was already signalled is not served: its owner is about to give it the time-out reply. The
// blocked-client lock is held while one client is served, so its owner cannot free it meanwhile.
void serve_ready_keys(Db* db) {
    while (true) {
        std::string key;
        {
            std::lock_guard<std::mutex> g(db->mu);
            if (db->ready_keys.empty())
                return;
            key = std::move(db->ready_keys.front());
            db->ready_keys.erase(db->ready_keys.begin());
        }
        while (true) {
            std::lock_guard<std::recursive_mutex> rg(g_bmu);
            RaClient* bc = nullptr;
            {
                std::lock_guard<std::mutex> g(db->mu);
                auto it = db->blocking.find(key);
                if (it == db->blocking.end())
                    break;
                for (RaClient* x : it->second)
                    if (!x->timeout_signalled) {
                        bc = x;
                        break;
                    }
            }
            if (!bc)
                break;
            Entry* e = db->dict.find(key);
            if (e && expire_if_needed(db, e))
                e = nullptr;
            if (!e || e->type != Type::List || e->list().empty())
                break;
            auto& l = e->list();
            std::string v;
            if (bc->bleft) {
                v = std::move(l.front());
                l.pop_front();
            } else {
                v = std::move(l.back());
                l.pop_back();
            }
            unblock_client(bc, true);
            std::string r = "*2\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
                            std::to_string(v.size()) + "\r\n" + v + "\r\n";
            append_out(bc, r);
            list_after_pop(db, e);
            if (g_cb.block)
                g_cb.block(bc, RA_SIGNAL_UNBLOCKED); // may free a replaying client: bc is not used after
        }
    }
}

void register_list_commands(std::vector<Cmd>& t) {
    const char* w = "@write @list";
    const char* r = "@read @list";
    t.push_back({"lpush", -3, F_WRITE, 1, 1, 1, cmd_lpush, RA_CMD_WRITE, w});
    t.push_back({"rpush", -3, F_WRITE, 1, 1, 1, cmd_rpush, RA_CMD_WRITE, w});
    t.push_back({"lpop", -2, F_WRITE, 1, 1, 1, cmd_lpop, RA_CMD_WRITE, w});
    t.push_back({"rpop", -2, F_WRITE, 1, 1, 1, cmd_rpop, RA_CMD_WRITE, w});
    t.push_back({"llen", 2, 0, 1, 1, 1, cmd_llen, RA_CMD_WRITE, r});
    t.push_back({"lrange", 4, 0, 1, 1, 1, cmd_lrange, RA_CMD_WRITE, r});
    t.push_back({"lindex", 3, 0, 1, 1, 1, cmd_lindex, RA_CMD_WRITE, r});
    t.push_back({"lset", 4, F_WRITE, 1, 1, 1, cmd_lset, RA_CMD_WRITE, w});
    t.push_back({"lrem", 4, F_WRITE, 1, 1, 1, cmd_lrem, RA_CMD_WRITE, w});
    t.push_back({"ltrim", 4, F_WRITE, 1, 1, 1, cmd_ltrim, RA_CMD_WRITE, w});
    t.push_back(
        {"blpop", -3, F_WRITE | F_BLOCKING, 1, -2, 1, cmd_blpop, RA_CMD_WRITE, "@write @list @blocking"});
    t.push_back(
        {"brpop", -3, F_WRITE | F_BLOCKING, 1, -2, 1, cmd_brpop, RA_CMD_WRITE, "@write @list @blocking"});
}

} // namespace ra

using namespace ra;

int RaClientBlocked(RaClient* c) {
    return c && c->blocked ? 1 : 0;
}
int RaClientIsBlocked(RaClient* c) {
    return RaClientBlocked(c);
}

int RaUnblockTimedOutClient(RaClient* c, int reset, int signal) {
    if (!c)
        return 0;
    {
        std::lock_guard<std::recursive_mutex> rg(g_bmu);
        if (!c->blocked)
            return 0;
        unblock_client(c, true);
    }
    if (reset)
        append_out(c, "*-1\r\n");
    if (signal && g_cb.block)
        g_cb.block(c, reset ? RA_SIGNAL_ENDED : RA_SIGNAL_MOVED);
    return 1;
}

long long ra::blocked_count() {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    return (long long)g_blocked.size();
}

int RaCheckTimedOutClients() {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    int64_t now = now_ms();
    std::vector<RaClient*> due;
    for (RaClient* c : g_blocked)
        if (c->bdeadline && c->bdeadline <= now && !c->timeout_signalled)
            due.push_back(c);
    for (RaClient* c : due) {
        c->timeout_signalled = true;
        if (g_cb.block)
            g_cb.block(c, RA_SIGNAL_TIMEDOUT);
        else
            RaUnblockTimedOutClient(c, 1, 0);
    }
    return (int)due.size();
}
