// Redis-protocol support library: stream reads and consumer groups: XREAD and XREADGROUP (with BLOCK, on the
// blocking machinery of the list commands), XGROUP, XACK, XPENDING, XCLAIM and XAUTOCLAIM.
//
// A group remembers the last ID it delivered, its read counter (entries_read, for the lag) and its pending
// entries: delivered, not yet acknowledged, each owned by one consumer with its delivery time and count.
#include "resp/resp_stream.h"

#include <algorithm>
#include <climits>

namespace ra {

namespace {

std::string nogroup_text(const std::string& key, const std::string& group) {
    return "NOGROUP No such key '" + key + "' or consumer group '" + group + "'";
}

StreamGroup* find_group(StreamT& s, const std::string& name) {
    auto it = s.groups.find(name);
    return it == s.groups.end() ? nullptr : it->second.get();
}

StreamConsumer* find_consumer(StreamGroup& g, const std::string& name) {
    auto it = g.consumers.find(name);
    return it == g.consumers.end() ? nullptr : it->second.get();
}

// The consumer of that name, made when missing; true in made.
StreamConsumer* consumer_for(StreamGroup& g, const std::string& name, int64_t now, bool* made = nullptr) {
    auto& slot = g.consumers[name];
    if (made)
        *made = !slot;
    if (!slot) {
        slot = std::make_unique<StreamConsumer>();
        slot->name = name;
        slot->seen_time = now;
    }
    return slot.get();
}

void drop_nack(StreamGroup& g, std::map<StreamID, StreamNack>::iterator it) {
    it->second.consumer->pel.erase(it->first);
    g.pel.erase(it);
}

// Gives a pending entry to consumer c.
void assign_nack(StreamNack& n, StreamID id, StreamConsumer* c) {
    if (n.consumer == c)
        return;
    if (n.consumer)
        n.consumer->pel.erase(id);
    n.consumer = c;
    c->pel[id] = &n;
}

// Stream and group named by a request; false with the error sent (an answer of nothing, for
// missing_is_empty, is up to the caller when the key is missing: then e is none).
bool group_of(RaClient* c, Db* db, const std::string& key, const std::string& group, Entry*& e,
              StreamGroup*& g, bool missing_is_empty) {
    bool wrong;
    g = nullptr;
    e = stream_at(c, db, key, wrong);
    if (wrong)
        return false;
    if (!e) {
        if (missing_is_empty)
            return true;
        add_error(c, nogroup_text(key, group));
        return false;
    }
    g = find_group(stream_of(e), group);
    if (!g) {
        add_error(c, nogroup_text(key, group));
        return false;
    }
    return true;
}

} // namespace

// ---- XREAD, XREADGROUP

// The keys of XREAD and XREADGROUP: the first half of what follows STREAMS (before a clock the dispatcher
// appended). A request whose keys cannot be told has none here; the command then answers the error.
bool keys_xread(const Args& a, std::vector<size_t>& pos, std::string&) {
    size_t n = a.size();
    if (n >= 2 && a[n - 2] == kClockTag)
        n -= 2;
    for (size_t i = 1; i < n; i++) {
        if (eq_nocase(a[i], "block") || eq_nocase(a[i], "count")) {
            i++;
        } else if (eq_nocase(a[i], "group")) {
            i += 2;
        } else if (eq_nocase(a[i], "streams")) {
            size_t rest = n - i - 1;
            if (rest == 0 || rest % 2)
                return true;
            for (size_t k = 0; k < rest / 2; k++)
                pos.push_back(i + 1 + k);
            return true;
        }
    }
    return true;
}

namespace {

struct ReadReq {
    bool group_mode = false;
    std::string group, consumer;
    long long count = 0; // 0: no limit
    bool block = false;
    long long block_ms = 0;
    bool noack = false;
    size_t first_key = 0, nkeys = 0;
};

bool parse_read(RaClient* c, const Args& a, bool group_mode, ReadReq& r) {
    r.group_mode = group_mode;
    bool has_group = false;
    for (size_t i = 1; i < a.size(); i++) {
        const std::string& w = a[i];
        size_t left = a.size() - i - 1;
        if (eq_nocase(w, "count") && left >= 1) {
            if (!parse_ll(a[++i], r.count)) {
                reply_not_int(c);
                return false;
            }
            r.count = std::max(r.count, 0LL);
        } else if (eq_nocase(w, "block") && left >= 1) {
            if (!parse_ll(a[++i], r.block_ms)) {
                add_error(c, "ERR timeout is not an integer or out of range");
                return false;
            }
            if (r.block_ms < 0) {
                add_error(c, "ERR timeout is negative");
                return false;
            }
            r.block = true;
        } else if (eq_nocase(w, "streams") && left >= 1) {
            if (left % 2) {
                add_error(c, "ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be "
                             "specified.");
                return false;
            }
            r.first_key = i + 1;
            r.nkeys = left / 2;
            break;
        } else if (eq_nocase(w, "group") && left >= 2) {
            if (!group_mode) {
                add_error(c,
                          "ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
                return false;
            }
            r.group = a[i + 1];
            r.consumer = a[i + 2];
            has_group = true;
            i += 2;
        } else if (eq_nocase(w, "noack")) {
            if (!group_mode) {
                add_error(c,
                          "ERR The NOACK option is only supported by XREADGROUP. You called XREAD instead.");
                return false;
            }
            r.noack = true;
        } else {
            reply_syntax(c);
            return false;
        }
    }
    if (!r.first_key) {
        reply_syntax(c);
        return false;
    }
    if (group_mode && !has_group) {
        add_error(c, "ERR Missing GROUP option for XREADGROUP");
        return false;
    }
    return true;
}

// What each stream of a read asks for: new entries after an ID (XREAD, and ">" of XREADGROUP) or a
// consumer's pending entries after an ID.
struct ReadStream {
    Entry* e = nullptr;
    StreamGroup* g = nullptr;
    bool new_entries = true;
    StreamID after;
};

// Checks every stream of the request before anything is read; false with the error sent. A blocked
// XREADGROUP run again learns here that its stream or group went.
bool prepare_read(RaClient* c, Db* db, const Args& a, const ReadReq& r, std::vector<ReadStream>& out) {
    out.resize(r.nkeys);
    for (size_t k = 0; k < r.nkeys; k++) {
        const std::string& key = a[r.first_key + k];
        const std::string& ids = a[r.first_key + r.nkeys + k];
        ReadStream& rs = out[k];
        if (r.group_mode && ids == "$") {
            add_error(
                c, "ERR The $ ID is meaningless in the context of XREADGROUP: you want to read the history "
                   "of this consumer by specifying a proper ID, or use the > ID to get new messages. The $ "
                   "ID would just return an empty result set.");
            return false;
        }
        if (!r.group_mode && ids == ">") {
            add_error(c, "ERR The > ID can be specified only when calling XREADGROUP using the GROUP <group> "
                         "<consumer> option.");
            return false;
        }
        bool wrong;
        rs.e = db ? lookup(db, key) : nullptr;
        wrong = rs.e && rs.e->type != Type::Stream;
        if (r.group_mode) {
            if (c->serving && (wrong || !rs.e)) {
                add_error(c, "UNBLOCKED the stream key no longer exists");
                return false;
            }
            if (wrong) {
                reply_wrongtype(c);
                return false;
            }
            rs.g = rs.e ? find_group(stream_of(rs.e), r.group) : nullptr;
            if (!rs.g) {
                add_error(c, c->serving
                                 ? "NOGROUP the consumer group this client was blocked on no longer exists"
                                 : "NOGROUP No such key '" + key + "' or consumer group '" + r.group +
                                       "' in XREADGROUP with GROUP option");
                return false;
            }
        } else if (wrong) {
            if (!c->serving) {
                reply_wrongtype(c);
                return false;
            }
            rs.e = nullptr; // a waiting XREAD waits on for a stream of that name
        }
        if (ids == "$") {
            rs.after = rs.e ? stream_of(rs.e).last_id : StreamID{};
        } else if (ids == ">") {
            rs.after = rs.g->last_id;
        } else {
            rs.new_entries = !r.group_mode;
            if (!parse_stream_id(ids, rs.after, 0)) {
                reply_invalid_id(c);
                return false;
            }
        }
    }
    return true;
}

StreamID id_after(StreamID id) {
    return id.seq == UINT64_MAX ? StreamID{id.ms + 1, 0} : StreamID{id.ms, id.seq + 1};
}

// New entries for a group: each moves the group's last ID and read counter and, unless NOACK, becomes
// pending for the consumer (taking over an entry delivered before a SETID moved the group back).
long long deliver_new(RaClient* c, StreamT& s, StreamGroup& g, const ReadReq& r, int64_t now) {
    long long n = 0;
    if (g.last_id == StreamID::max())
        return 0;
    StreamConsumer* con = nullptr;
    walk_entries(s, id_after(g.last_id), StreamID::max(), false, [&](const StreamEntry& x) {
        if (g.entries_read >= 0 && !has_tombstones_from(s, g.last_id))
            g.entries_read++;
        else
            g.entries_read = estimate_entries_read(s, x.id);
        g.last_id = x.id;
        if (!con) { // a consumer comes to be with its first delivery
            con = consumer_for(g, r.consumer, now);
            con->seen_time = now;
        }
        if (!r.noack) {
            StreamNack& nack = g.pel[x.id];
            nack.delivery_time = now;
            nack.delivery_count = 1;
            assign_nack(nack, x.id, con);
        }
        reply_entry(c, x);
        return ++n != r.count;
    });
    return n;
}

// A consumer's pending entries after an ID, delivered again; an entry deleted meanwhile shows as its ID with
// no fields.
long long deliver_history(RaClient* c, StreamT& s, StreamConsumer* con, StreamID after, const ReadReq& r,
                          int64_t now) {
    long long n = 0;
    for (auto it = con->pel.upper_bound(after); it != con->pel.end() && (!r.count || n < r.count);
         ++it, ++n) {
        StreamEntry x;
        if (find_entry(s, it->first, &x)) {
            it->second->delivery_time = now;
            it->second->delivery_count++;
            reply_entry(c, x);
        } else {
            add_array(c, 2);
            add_bulk(c, it->first.text());
            add_null_array(c);
        }
    }
    return n;
}

// Before a read waits, "$" becomes the ID it stands for now, so that the waiting read, and the copy of it
// the daemon keeps to run again, wait for entries after it.
void pin_last_ids(RaClient* c, Args& a, const ReadReq& r, const std::vector<ReadStream>& rs) {
    for (size_t k = 0; k < r.nkeys; k++) {
        std::string& ids = a[r.first_key + r.nkeys + k];
        if (ids == "$")
            ids = rs[k].after.text();
    }
    c->pending_built = false;
}

void read_generic(RaClient* c, Db* db, Args& a, bool group_mode) {
    int64_t now = group_mode ? cmd_clock(c, a) : now_ms();
    ReadReq r;
    std::vector<ReadStream> rs;
    if (!parse_read(c, a, group_mode, r) || !prepare_read(c, db, a, r, rs))
        return;
    if (!db) { // no key could be told from the request, so none was checked: nothing to read
        reply_syntax(c);
        return;
    }
    bool changed = false;
    long long streams = 0;
    std::string before;
    std::swap(before, c->rbuf);
    for (size_t k = 0; k < r.nkeys; k++) {
        ReadStream& x = rs[k];
        if (!x.e)
            continue;
        StreamT& s = stream_of(x.e);
        std::string items;
        std::swap(items, c->rbuf);
        long long n = 0;
        if (!group_mode) {
            if (x.after != StreamID::max())
                walk_entries(s, id_after(x.after), StreamID::max(), false, [&](const StreamEntry& e) {
                    reply_entry(c, e);
                    return ++n != r.count;
                });
        } else if (x.new_entries) {
            n = deliver_new(c, s, *x.g, r, now);
            changed |= n > 0;
        } else {
            StreamConsumer* con = consumer_for(*x.g, r.consumer, now);
            con->seen_time = now;
            n = deliver_history(c, s, con, x.after, r, now);
            changed = true;
        }
        std::swap(items, c->rbuf);
        if (n == 0 && x.new_entries)
            continue;
        streams++;
        add_array(c, 2);
        add_bulk(c, a[r.first_key + k]);
        add_array(c, n);
        add_raw(c, items);
    }
    std::swap(before, c->rbuf);
    if (changed) {
        for (auto& x : rs)
            if (x.e)
                key_changed(db, x.e);
    }
    if (streams) {
        add_array(c, streams);
        add_raw(c, before);
        return;
    }
    if (!r.block) {
        add_null_array(c);
        return;
    }
    if (!c->serving)
        pin_last_ids(c, a, r, rs);
    std::vector<size_t> keys;
    for (size_t k = 0; k < r.nkeys; k++)
        keys.push_back(r.first_key + k);
    wait_for_keys(c, db, a, keys, Type::Stream, r.block_ms ? now_ms() + r.block_ms : 0, false);
}

} // namespace

static void cmd_xread(RaClient* c, Db* db, Args& a) {
    read_generic(c, db, a, false);
}
static void cmd_xreadgroup(RaClient* c, Db* db, Args& a) {
    read_generic(c, db, a, true);
}

// ---- XGROUP

static const char* const kXgroupHelp[] = {
    "XGROUP <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "CREATE <key> <groupname> <id|$> [option]",
    "    Create a new consumer group. Options are:",
    "    * MKSTREAM",
    "      Create the empty stream if it does not exist.",
    "    * ENTRIESREAD entries_read",
    "      Set the group's entries_read counter (internal use).",
    "CREATECONSUMER <key> <groupname> <consumer>",
    "    Create a new consumer in the specified group.",
    "DELCONSUMER <key> <groupname> <consumer>",
    "    Remove the specified consumer.",
    "DESTROY <key> <groupname>",
    "    Remove the specified group.",
    "SETID <key> <groupname> <id|$> [ENTRIESREAD entries_read]",
    "    Set the current group ID and entries_read counter.",
    "HELP",
    "    Prints this help.",
};

namespace {

// ENTRIESREAD n: -1 or more; false with the error sent.
bool parse_entries_read(RaClient* c, const std::string& s, int64_t& v) {
    long long n;
    if (!parse_ll(s, n)) {
        reply_not_int(c);
        return false;
    }
    if (n < -1) {
        add_error(c, "ERR value for ENTRIESREAD must be positive or -1");
        return false;
    }
    v = n;
    return true;
}

// The options of CREATE (from position 5) or SETID; false with the error sent.
bool parse_group_options(RaClient* c, const Args& a, bool create, bool& mkstream, int64_t& entries_read) {
    for (size_t i = 5; i < a.size(); i++) {
        if (create && eq_nocase(a[i], "mkstream")) {
            mkstream = true;
        } else if (eq_nocase(a[i], "entriesread") && i + 1 < a.size() && (create || a.size() == 7)) {
            if (!parse_entries_read(c, a[++i], entries_read))
                return false;
        } else {
            add_error(c, std::string("ERR unknown subcommand or wrong number of arguments for '") +
                             (create ? "CREATE" : "SETID") + "'. Try XGROUP HELP.");
            return false;
        }
    }
    return true;
}

void xgroup_create_or_setid(RaClient* c, Db* db, Args& a, bool create) {
    bool mkstream = false;
    int64_t entries_read = -1;
    if (!parse_group_options(c, a, create, mkstream, entries_read))
        return;
    bool wrong;
    Entry* e = stream_at(c, db, a[2], wrong);
    if (wrong)
        return;
    if (!e && !(create && mkstream)) {
        add_error(
            c,
            "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use "
            "the MKSTREAM option to create an empty stream automatically.");
        return;
    }
    StreamID id;
    if (a[4] != "$" && !parse_stream_id(a[4], id, 0)) {
        reply_invalid_id(c);
        return;
    }
    bool created = !e;
    if (created)
        e = create_stream(db, a[2]);
    StreamT& s = stream_of(e);
    if (a[4] == "$")
        id = s.last_id;
    StreamGroup* g = find_group(s, a[3]);
    if (create && g) {
        add_error(c, "BUSYGROUP Consumer Group name already exists");
        return;
    }
    if (!create && !g) {
        add_error(c, "NOGROUP No such consumer group '" + a[3] + "' for key name '" + a[2] + "'");
        return;
    }
    if (create) {
        auto ng = std::make_unique<StreamGroup>();
        g = ng.get();
        s.groups.emplace(a[3], std::move(ng));
    }
    g->last_id = id;
    g->entries_read = entries_read;
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
    add_ok(c);
}

} // namespace

static void cmd_xgroup(RaClient* c, Db* db, Args& a) {
    int64_t now = cmd_clock(c, a);
    const std::string& sub = a[1];
    struct Sub {
        const char* name;
        size_t min_args, max_args;
    };
    static const Sub subs[] = {{"create", 5, SIZE_MAX},  {"setid", 5, SIZE_MAX}, {"destroy", 4, 4},
                               {"createconsumer", 5, 5}, {"delconsumer", 5, 5},  {"help", 2, 2}};
    const Sub* s = nullptr;
    for (auto& x : subs)
        if (eq_nocase(sub, x.name))
            s = &x;
    if (!s) {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try XGROUP HELP.");
        return;
    }
    if (a.size() < s->min_args || a.size() > s->max_args || (!db && !eq_nocase(sub, "help"))) {
        add_error(c, std::string("ERR wrong number of arguments for 'xgroup|") + s->name + "' command");
        return;
    }
    if (eq_nocase(sub, "help")) {
        add_array(c, (long long)(sizeof kXgroupHelp / sizeof *kXgroupHelp));
        for (const char* l : kXgroupHelp)
            add_status(c, l);
        return;
    }
    if (eq_nocase(sub, "create") || eq_nocase(sub, "setid")) {
        xgroup_create_or_setid(c, db, a, eq_nocase(sub, "create"));
        return;
    }
    bool wrong;
    Entry* e = stream_at(c, db, a[2], wrong);
    if (wrong)
        return;
    if (!e) {
        add_error(
            c,
            "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use "
            "the MKSTREAM option to create an empty stream automatically.");
        return;
    }
    StreamT& st = stream_of(e);
    if (eq_nocase(sub, "destroy")) {
        bool gone = st.groups.erase(a[3]) > 0;
        if (gone) {
            key_changed(db, e);
            signal_ready(db, a[2]); // readers blocked on the group learn it went
        }
        add_int(c, gone ? 1 : 0);
        return;
    }
    StreamGroup* g = find_group(st, a[3]);
    if (!g) {
        add_error(c, "NOGROUP No such consumer group '" + a[3] + "' for key name '" + a[2] + "'");
        return;
    }
    if (eq_nocase(sub, "createconsumer")) {
        bool made;
        consumer_for(*g, a[4], now, &made);
        if (made)
            key_changed(db, e);
        add_int(c, made ? 1 : 0);
        return;
    }
    // DELCONSUMER: its pending entries go with it.
    StreamConsumer* con = find_consumer(*g, a[4]);
    long long pending = 0;
    if (con) {
        pending = (long long)con->pel.size();
        for (auto& kv : con->pel)
            g->pel.erase(kv.first);
        g->consumers.erase(a[4]);
        key_changed(db, e);
    }
    add_int(c, pending);
}

// ---- XACK, XPENDING

static void cmd_xack(RaClient* c, Db* db, Args& a) {
    Entry* e;
    StreamGroup* g;
    bool wrong;
    e = stream_at(c, db, a[1], wrong);
    if (wrong)
        return;
    g = e ? find_group(stream_of(e), a[2]) : nullptr;
    if (!g) {
        add_int(c, 0);
        return;
    }
    std::vector<StreamID> ids;
    if (!parse_stream_ids(c, a, 3, ids))
        return;
    long long n = 0;
    for (StreamID id : ids) {
        auto it = g->pel.find(id);
        if (it == g->pel.end())
            continue;
        drop_nack(*g, it);
        n++;
    }
    if (n)
        key_changed(db, e);
    add_int(c, n);
}

static void xpending_summary(RaClient* c, const StreamGroup* g) {
    add_array(c, 4);
    if (!g || g->pel.empty()) {
        add_int(c, 0);
        add_null(c);
        add_null(c);
        add_null_array(c);
        return;
    }
    add_int(c, (long long)g->pel.size());
    add_bulk(c, g->pel.begin()->first.text());
    add_bulk(c, g->pel.rbegin()->first.text());
    add_counted_array(c, [&] {
        long long n = 0;
        for (auto& [name, con] : g->consumers)
            if (!con->pel.empty()) {
                add_array(c, 2);
                add_bulk(c, name);
                add_bulk(c, std::to_string(con->pel.size()));
                n++;
            }
        return n;
    });
}

// XPENDING key group [[IDLE min-idle-time] start end count [consumer]]
static void cmd_xpending(RaClient* c, Db* db, Args& a) {
    bool extended = a.size() > 3;
    long long min_idle = 0, count = 0;
    StreamID lo, hi;
    size_t i = 3;
    if (extended) {
        if (eq_nocase(a[3], "idle") && a.size() > 4) {
            if (!parse_ll(a[4], min_idle)) {
                reply_not_int(c);
                return;
            }
            i = 5;
        }
        if (a.size() < i + 3) {
            reply_syntax(c);
            return;
        }
        if (!parse_range_end(c, a[i], true, lo) || !parse_range_end(c, a[i + 1], false, hi))
            return;
        if (!parse_ll(a[i + 2], count)) {
            reply_not_int(c);
            return;
        }
    }
    Entry* e;
    StreamGroup* g;
    if (!group_of(c, db, a[1], a[2], e, g, false))
        return;
    if (!extended) {
        xpending_summary(c, g);
        return;
    }
    const StreamConsumer* only = nullptr;
    if (a.size() > i + 3) {
        only = find_consumer(*g, a[i + 3]);
        if (!only) {
            add_array(c, 0);
            return;
        }
    }
    int64_t now = now_ms();
    add_counted_array(c, [&] {
        long long n = 0;
        auto visit = [&](StreamID id, const StreamNack& nack) {
            if (id > hi || n >= count)
                return false;
            int64_t idle = now - nack.delivery_time;
            if (idle < min_idle)
                return true;
            add_array(c, 4);
            add_bulk(c, id.text());
            add_bulk(c, nack.consumer->name);
            add_int(c, idle);
            add_int(c, (long long)nack.delivery_count);
            n++;
            return true;
        };
        if (only) {
            for (auto it = only->pel.lower_bound(lo); it != only->pel.end() && visit(it->first, *it->second);
                 ++it) {
            }
        } else {
            for (auto it = g->pel.lower_bound(lo); it != g->pel.end() && visit(it->first, it->second); ++it) {
            }
        }
        return n;
    });
}

// ---- XCLAIM, XAUTOCLAIM

namespace {

struct ClaimOpts {
    int64_t delivery_time = 0;
    long long retrycount = -1;
    bool force = false, justid = false;
    StreamID lastid;
    bool has_lastid = false;
};

// The options after XCLAIM's IDs; false with the error sent.
bool parse_claim_options(RaClient* c, const Args& a, size_t i, int64_t now, ClaimOpts& o) {
    for (; i < a.size(); i++) {
        const std::string& w = a[i];
        bool has_next = i + 1 < a.size();
        long long v;
        if (eq_nocase(w, "force")) {
            o.force = true;
        } else if (eq_nocase(w, "justid")) {
            o.justid = true;
        } else if (eq_nocase(w, "idle") && has_next) {
            if (!parse_ll(a[++i], v)) {
                add_error(c, "ERR Invalid IDLE option argument for XCLAIM");
                return false;
            }
            o.delivery_time = now - v;
        } else if (eq_nocase(w, "time") && has_next) {
            if (!parse_ll(a[++i], v)) {
                add_error(c, "ERR Invalid TIME option argument for XCLAIM");
                return false;
            }
            o.delivery_time = v;
        } else if (eq_nocase(w, "retrycount") && has_next) {
            if (!parse_ll(a[++i], v)) {
                add_error(c, "ERR Invalid RETRYCOUNT option argument for XCLAIM");
                return false;
            }
            o.retrycount = v;
        } else if (eq_nocase(w, "lastid") && has_next) {
            if (!parse_stream_id(a[++i], o.lastid, 0)) {
                reply_invalid_id(c);
                return false;
            }
            o.has_lastid = true;
        } else {
            add_error(c, "ERR Unrecognized XCLAIM option '" + w + "'");
            return false;
        }
    }
    return true;
}

bool parse_min_idle(RaClient* c, const std::string& s, const char* cmd, long long& v) {
    if (!parse_ll(s, v)) {
        add_error(c, std::string("ERR Invalid min-idle-time argument for ") + cmd);
        return false;
    }
    v = std::max(v, 0LL);
    return true;
}

} // namespace

// XCLAIM key group consumer min-idle-time id [id ...] [IDLE ms] [TIME ms] [RETRYCOUNT n] [FORCE] [JUSTID]
// [LASTID id]
static void cmd_xclaim(RaClient* c, Db* db, Args& a) {
    int64_t now = cmd_clock(c, a);
    Entry* e;
    StreamGroup* g;
    if (!group_of(c, db, a[1], a[2], e, g, false))
        return;
    long long min_idle;
    if (!parse_min_idle(c, a[4], "XCLAIM", min_idle))
        return;
    std::vector<StreamID> ids;
    size_t i = 5;
    for (StreamID id; i < a.size() && parse_stream_id(a[i], id, 0); i++)
        ids.push_back(id);
    ClaimOpts o;
    o.delivery_time = now;
    if (!parse_claim_options(c, a, i, now, o))
        return;
    StreamT& s = stream_of(e);
    bool changed = false;
    if (o.has_lastid && o.lastid > g->last_id) {
        g->last_id = o.lastid;
        changed = true;
    }
    StreamConsumer* con = nullptr;
    add_counted_array(c, [&] {
        long long n = 0;
        for (StreamID id : ids) {
            auto it = g->pel.find(id);
            StreamEntry x;
            bool exists = find_entry(s, id, &x);
            bool forced = false;
            if (it == g->pel.end()) {
                // FORCE makes an entry that exists pending, delivered once, for the claiming consumer.
                if (!o.force || !exists)
                    continue;
                it = g->pel.emplace(id, StreamNack{now, 1, nullptr}).first;
                forced = true;
            } else if (!exists) {
                drop_nack(*g, it); // its entry went: nothing left to claim
                changed = true;
                continue;
            }
            StreamNack& nack = it->second;
            if (!forced && min_idle && now - nack.delivery_time < min_idle)
                continue;
            if (!con)
                con = consumer_for(*g, a[3], now);
            con->seen_time = now;
            assign_nack(nack, id, con);
            nack.delivery_time = o.delivery_time;
            if (o.retrycount >= 0)
                nack.delivery_count = (uint64_t)o.retrycount;
            else if (!o.justid)
                nack.delivery_count++;
            changed = true;
            if (o.justid)
                add_bulk(c, id.text());
            else
                reply_entry(c, x);
            n++;
        }
        return n;
    });
    if (changed)
        key_changed(db, e);
}

// XAUTOCLAIM key group consumer min-idle-time start [COUNT count] [JUSTID]: claims pending entries idle long
// enough from start on, looking at no more than ten times count of them; answers the cursor to go on from,
// what it claimed, and the IDs of pending entries whose entries went (they are dropped).
static void cmd_xautoclaim(RaClient* c, Db* db, Args& a) {
    int64_t now = cmd_clock(c, a);
    long long min_idle, count = 100;
    if (!parse_min_idle(c, a[4], "XAUTOCLAIM", min_idle))
        return;
    StreamID start;
    if (!parse_range_end(c, a[5], true, start))
        return;
    bool justid = false;
    for (size_t i = 6; i < a.size(); i++) {
        if (eq_nocase(a[i], "count") && i + 1 < a.size()) {
            if (!parse_ll(a[++i], count) || count < 1 || count > LLONG_MAX / 10) {
                add_error(c, "ERR COUNT must be > 0");
                return;
            }
        } else if (eq_nocase(a[i], "justid")) {
            justid = true;
        } else {
            reply_syntax(c);
            return;
        }
    }
    Entry* e;
    StreamGroup* g;
    if (!group_of(c, db, a[1], a[2], e, g, false))
        return;
    StreamT& s = stream_of(e);
    std::vector<StreamID> deleted;
    StreamConsumer* con = nullptr;
    long long attempts = count * 10;
    auto it = g->pel.lower_bound(start);
    add_array(c, 3);
    std::string claimed;
    std::swap(claimed, c->rbuf);
    long long n = 0;
    while (it != g->pel.end() && attempts-- > 0 && n < count) {
        StreamEntry x;
        auto cur = it++;
        if (!find_entry(s, cur->first, &x)) {
            deleted.push_back(cur->first);
            drop_nack(*g, cur);
            n++;
            continue;
        }
        StreamNack& nack = cur->second;
        if (min_idle && now - nack.delivery_time < min_idle)
            continue;
        if (!con)
            con = consumer_for(*g, a[3], now);
        con->seen_time = now;
        assign_nack(nack, cur->first, con);
        nack.delivery_time = now;
        if (!justid)
            nack.delivery_count++;
        if (justid)
            add_bulk(c, cur->first.text());
        else
            reply_entry(c, x);
        n++;
    }
    std::swap(claimed, c->rbuf);
    add_bulk(c, it == g->pel.end() ? "0-0" : it->first.text());
    add_array(c, n - (long long)deleted.size());
    add_raw(c, claimed);
    add_array(c, (long long)deleted.size());
    for (StreamID id : deleted)
        add_bulk(c, id.text());
    if (n)
        key_changed(db, e);
}

void register_stream_group_commands(std::vector<Cmd>& t) {
    const char* w = "@write @stream";
    const char* r = "@read @stream";
    t.push_back(
        {"xread", -4, F_BLOCKING, 1, 1, 1, cmd_xread, RA_CMD_WRITE, "@read @stream @blocking", keys_xread});
    t.push_back({"xreadgroup", -7, F_WRITE | F_BLOCKING | F_CLOCK, 1, 1, 1, cmd_xreadgroup, RA_CMD_WRITE,
                 "@write @stream @blocking", keys_xread});
    t.push_back({"xgroup", -2, F_WRITE | F_CLOCK, 2, 2, 1, cmd_xgroup, RA_CMD_WRITE, w});
    t.push_back({"xack", -4, F_WRITE, 1, 1, 1, cmd_xack, RA_CMD_WRITE, w});
    t.push_back({"xpending", -3, 0, 1, 1, 1, cmd_xpending, RA_CMD_WRITE, r});
    t.push_back({"xclaim", -6, F_WRITE | F_CLOCK, 1, 1, 1, cmd_xclaim, RA_CMD_WRITE, w});
    t.push_back({"xautoclaim", -6, F_WRITE | F_CLOCK, 1, 1, 1, cmd_xautoclaim, RA_CMD_WRITE, w});
}

} // namespace ra
