// Redis-protocol support library: transactions and optimistic locking (MULTI, EXEC, DISCARD, WATCH,
// UNWATCH). Queued commands run on the database the client holds when EXEC runs; a touched watched key
// turns EXEC into a null reply.
#include "resp/resp_int.h"

#include <algorithm>

namespace ra {

void unwatch_all(RaClient* c) {
    for (auto& w : c->watched) {
        Db* db = w.first;
        std::lock_guard<std::mutex> g(db->mu);
        auto it = db->watched.find(w.second);
        if (it == db->watched.end())
            continue;
        auto& v = it->second;
        auto p = std::find(v.begin(), v.end(), c);
        if (p != v.end()) {
            v.erase(p);
            db->nwatched--;
        }
        if (v.empty())
            db->watched.erase(it);
    }
    c->watched.clear();
    c->watch_dirty = false;
}

static void end_transaction(RaClient* c) {
    c->multi = false;
    c->multi_dirty = false;
    c->multi_cross = false;
    c->multi_cross_first = false;
    c->mqueue.clear();
    c->mqueue_bytes = 0;
    unwatch_all(c);
}

static void cmd_multi(RaClient* c, Db*, Args&) {
    c->multi = true;
    c->multi_dirty = false;
    c->multi_cross = false;
    c->multi_cross_first = false;
    c->multi_slot = -1;
    add_ok(c);
}

bool exec_refused(RaClient* c) {
    return c->multi && (c->multi_dirty || c->multi_cross || c->watch_dirty);
}

// Ends a transaction that is not run. A command for another slot that came while the transaction was still
// clean refuses it as a cross-slot request; otherwise a refused command aborts it, and a touched watched key
// gives the null reply.
void refuse_exec(RaClient* c) {
    bool cross = c->multi_cross_first, errors = c->multi_dirty, touched = c->watch_dirty;
    end_transaction(c);
    if (cross)
        add_error(c, kCrossSlot);
    else if (errors || !touched)
        add_error(c, "EXECABORT Transaction discarded because of previous errors.");
    else
        add_null_array(c);
}

static void cmd_exec(RaClient* c, Db* db, Args&) {
    if (!c->multi) {
        add_error(c, "ERR EXEC without MULTI");
        return;
    }
    if (exec_refused(c)) {
        refuse_exec(c);
        return;
    }
    std::vector<Args> q;
    q.swap(c->mqueue);
    c->mqueue_bytes = 0;
    c->multi = false;
    unwatch_all(c);
    if (!db)
        db = static_cast<Db*>(c->db);
    // A transaction that changes nothing runs without a database of its own (the daemon binds one only for
    // writes): its reads take the database of its slot's partition from the daemon, locked around the run.
    RaDb* saved = c->db;
    int locked = -1;
    if (!db && c->multi_slot >= 0 && g_cb.setnextdb && !c->replica) {
        int want = c->multi_slot / 16;
        int got = g_cb.setnextdb(c, want, 1);
        if (got == want && c->db) {
            db = static_cast<Db*>(c->db);
            locked = got;
        } else if (got >= 0) {
            g_cb.setnextdb(c, got, 0);
            c->db = saved;
        }
    }
    add_array(c, (long long)q.size());
    c->in_exec = true;
    c->exec_locked = db != nullptr;
    std::vector<size_t> kp;
    for (auto& a : q) {
        const Cmd* cmd = lookup_command(a[0]);
        collect_keys(cmd, a, kp);
        if (!kp.empty() && !db) {
            add_error(c, cluster_moved(key_slot(a[kp[0]])));
            continue;
        }
        cmd->proc(c, db, a);
    }
    c->in_exec = false;
    c->exec_locked = false;
    c->multi_dirty = false;
    if (locked >= 0) {
        g_cb.setnextdb(c, locked, 0);
        c->db = saved;
    }
}

static void cmd_discard(RaClient* c, Db*, Args&) {
    if (!c->multi) {
        add_error(c, "ERR DISCARD without MULTI");
        return;
    }
    end_transaction(c);
    add_ok(c);
}

static void cmd_watch(RaClient* c, Db* db, Args& a) {
    for (size_t i = 1; i < a.size(); i++) {
        bool have = false;
        for (auto& w : c->watched)
            if (w.first == db && w.second == a[i])
                have = true;
        if (have)
            continue;
        c->watched.emplace_back(db, a[i]);
        std::lock_guard<std::mutex> g(db->mu);
        db->watched[a[i]].push_back(c);
        db->nwatched++;
    }
    add_ok(c);
}

static void cmd_unwatch(RaClient* c, Db*, Args&) {
    unwatch_all(c);
    add_ok(c);
}

void register_multi_commands(std::vector<Cmd>& t) {
    const char* tx = "@fast @transaction";
    t.push_back({"multi", 1, F_NOQUEUE, 0, 0, 0, cmd_multi, RA_CMD_MULTI, tx});
    t.push_back({"exec", 1, F_WRITE | F_NOQUEUE, 0, 0, 0, cmd_exec, RA_CMD_EXEC, "@slow @transaction"});
    t.push_back({"discard", 1, F_WRITE | F_NOQUEUE, 0, 0, 0, cmd_discard, RA_CMD_DISCARD, tx});
    t.push_back({"watch", -2, F_WRITE | F_NOQUEUE, 1, -1, 1, cmd_watch, RA_CMD_WATCH, tx});
    t.push_back({"unwatch", 1, F_WRITE | F_NOQUEUE, 0, 0, 0, cmd_unwatch, RA_CMD_UNWATCH, tx});
}

} // namespace ra
