// Redis-protocol support library: streams. Owns the stream value (entries in nodes, IDs, trimming, the
// accounting of consumer-group read counters) and the commands on entries: XADD, XLEN, XRANGE, XREVRANGE,
// XDEL, XTRIM, XSETID and XINFO. Consumer groups and reads are in resp_stream_group.cpp.
#include "resp/resp_stream.h"

#include <algorithm>
#include <climits>

namespace ra {

// ---- the value

StreamT::StreamT(const StreamT& o)
    : nodes(o.nodes), length(o.length), entries_added(o.entries_added), last_id(o.last_id),
      max_deleted(o.max_deleted) {
    for (auto& [gname, og] : o.groups) {
        auto g = std::make_unique<StreamGroup>();
        g->last_id = og->last_id;
        g->entries_read = og->entries_read;
        for (auto& [cname, oc] : og->consumers) {
            auto c = std::make_unique<StreamConsumer>();
            c->name = oc->name;
            c->seen_time = oc->seen_time;
            g->consumers.emplace(cname, std::move(c));
        }
        for (auto& [id, on] : og->pel) {
            StreamConsumer* c = g->consumers.at(on.consumer->name).get();
            StreamNack& n = g->pel[id];
            n.delivery_time = on.delivery_time;
            n.delivery_count = on.delivery_count;
            n.consumer = c;
            c->pel[id] = &n;
        }
        groups.emplace(gname, std::move(g));
    }
}

StreamT& stream_of(Entry* e) {
    return *e->ptr<StreamT>();
}
const StreamT& stream_of(const Entry* e) {
    return *e->ptr<StreamT>();
}

Entry* create_stream(Db* db, std::string_view key) {
    Entry* e = entry_alloc(key, Type::Stream, sizeof(void*));
    e->set_ptr(new StreamT);
    e->enc = Enc::General;
    link_entry(db, e);
    return e;
}

static void varint_put(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back((char)(v | 0x80));
        v >>= 7;
    }
    out.push_back((char)v);
}

static const char* varint_get(const char* p, uint64_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = (uint8_t)*p++;
        v |= (uint64_t)(b & 0x7f) << shift;
        if (!(b & 0x80))
            return p;
    }
}

const char* read_entry(StreamID base, const char* p, StreamEntry& out) {
    out.at = p;
    out.deleted = *p++ != 0;
    uint64_t dms, seq;
    p = varint_get(p, dms);
    p = varint_get(p, seq);
    out.id = {base.ms + dms, seq};
    p = varint_get(p, out.nfields);
    out.fields = p;
    for (uint64_t i = 0; i < out.nfields; i++)
        p = elem_skip(p);
    out.next = p;
    return p;
}

void node_append(StreamNode& n, StreamID base, StreamID id, bool deleted, const std::string_view* fields,
                 size_t nfields) {
    n.buf.push_back(deleted ? 1 : 0);
    varint_put(n.buf, id.ms - base.ms);
    varint_put(n.buf, id.seq);
    varint_put(n.buf, nfields);
    for (size_t i = 0; i < nfields; i++)
        elem_append(n.buf, fields[i]);
    n.live += deleted ? 0 : 1;
    n.total++;
}

void append_entry(StreamT& s, StreamID id, const Args& a, size_t first_field, size_t nfields) {
    auto last = s.nodes.empty() ? s.nodes.end() : std::prev(s.nodes.end());
    if (last == s.nodes.end() || last->second.total >= kNodeEntries || last->second.buf.size() >= kNodeBytes)
        last = s.nodes.emplace_hint(s.nodes.end(), id, StreamNode{});
    std::vector<std::string_view> f(a.begin() + (long)first_field, a.begin() + (long)(first_field + nfields));
    node_append(last->second, last->first, id, false, f.data(), f.size());
    s.length++;
}

// Visits every entry of a node, deleted ones included, until fn answers false.
template <class F> static bool node_each(const std::pair<const StreamID, StreamNode>& n, F&& fn) {
    const char* p = n.second.buf.data();
    const char* end = p + n.second.buf.size();
    StreamEntry e;
    while (p < end) {
        p = read_entry(n.first, p, e);
        if (!fn(e))
            return false;
    }
    return true;
}

void node_entries(const std::pair<const StreamID, StreamNode>& n,
                  const std::function<bool(const StreamEntry&)>& fn) {
    node_each(n, fn);
}

bool find_entry(const StreamT& s, StreamID id, StreamEntry* out) {
    auto it = s.nodes.upper_bound(id);
    if (it == s.nodes.begin())
        return false;
    --it;
    bool found = false;
    node_each(*it, [&](const StreamEntry& e) {
        if (e.id < id)
            return true;
        if (e.id == id && !e.deleted) {
            found = true;
            if (out)
                *out = e;
        }
        return false;
    });
    return found;
}

bool delete_entry_id(StreamT& s, StreamID id) {
    auto it = s.nodes.upper_bound(id);
    if (it == s.nodes.begin())
        return false;
    --it;
    const char* flag = nullptr;
    node_each(*it, [&](const StreamEntry& e) {
        if (e.id == id && !e.deleted)
            flag = e.at;
        return e.id < id;
    });
    if (!flag)
        return false;
    StreamNode& n = it->second;
    n.buf[(size_t)(flag - n.buf.data())] = 1;
    s.length--;
    if (--n.live == 0)
        s.nodes.erase(it);
    return true;
}

StreamID first_entry_id(const StreamT& s) {
    StreamID id;
    if (!s.nodes.empty())
        node_each(*s.nodes.begin(), [&](const StreamEntry& e) {
            if (e.deleted)
                return true;
            id = e.id;
            return false;
        });
    return id;
}

StreamID last_entry_id(const StreamT& s) {
    StreamID id;
    if (!s.nodes.empty())
        node_each(*s.nodes.rbegin(), [&](const StreamEntry& e) {
            if (!e.deleted)
                id = e.id;
            return true;
        });
    return id;
}

void walk_entries(const StreamT& s, StreamID lo, StreamID hi, bool rev,
                  const std::function<bool(const StreamEntry&)>& fn) {
    if (lo > hi || s.nodes.empty())
        return;
    if (!rev) {
        auto it = s.nodes.upper_bound(lo);
        if (it != s.nodes.begin())
            --it;
        for (; it != s.nodes.end() && it->first <= hi; ++it) {
            bool go = node_each(*it, [&](const StreamEntry& e) {
                if (e.id < lo || e.deleted)
                    return true;
                if (e.id > hi)
                    return false;
                return fn(e);
            });
            if (!go)
                return;
        }
        return;
    }
    auto it = s.nodes.upper_bound(hi);
    std::vector<StreamEntry> in_node;
    while (it != s.nodes.begin()) {
        --it;
        in_node.clear();
        node_each(*it, [&](const StreamEntry& e) {
            if (e.id > hi)
                return false;
            if (e.id >= lo && !e.deleted)
                in_node.push_back(e);
            return true;
        });
        for (auto r = in_node.rbegin(); r != in_node.rend(); ++r)
            if (!fn(*r))
                return;
        if (it->first < lo)
            return;
    }
}

void add_counted_array(RaClient* c, const std::function<long long()>& fill) {
    std::string before;
    std::swap(before, c->rbuf);
    long long n = fill();
    std::swap(before, c->rbuf);
    add_array(c, n);
    add_raw(c, before);
}

void reply_entry(RaClient* c, const StreamEntry& e) {
    add_array(c, 2);
    add_bulk(c, e.id.text());
    add_array(c, (long long)e.nfields);
    std::string_view v;
    const char* p = e.fields;
    for (uint64_t i = 0; i < e.nfields; i++) {
        p = elem_read(p, v);
        add_bulk(c, v);
    }
}

size_t stream_bytes(const StreamT& s) {
    size_t n = sizeof(StreamT);
    for (auto& kv : s.nodes)
        n += kv.second.buf.capacity() + 64;
    for (auto& [name, g] : s.groups) {
        n += name.size() + sizeof(StreamGroup) + g->pel.size() * 64;
        for (auto& [cname, c] : g->consumers)
            n += cname.size() + sizeof(StreamConsumer) + c->pel.size() * 48;
    }
    return n;
}

// ---- read counters of consumer groups

// The read counter an entry would have: every entry ever added counts one, so it is known for the last ID,
// and for the first entry and anything before it while no deleted entry lies inside the stream.
int64_t estimate_entries_read(const StreamT& s, StreamID id) {
    if (!s.entries_added)
        return 0;
    if (!s.length && id <= s.last_id)
        return (int64_t)s.entries_added;
    if (id == s.last_id)
        return (int64_t)s.entries_added;
    if (id > s.last_id)
        return -1;
    StreamID first = first_entry_id(s);
    if (s.max_deleted.zero() || s.max_deleted < first) {
        if (id < first)
            return (int64_t)(s.entries_added - s.length);
        if (id == first)
            return (int64_t)(s.entries_added - s.length + 1);
    }
    return -1;
}

bool has_tombstones_from(const StreamT& s, StreamID start) {
    if (!s.length || s.max_deleted.zero())
        return false;
    return s.max_deleted >= std::max(start, first_entry_id(s)) && s.max_deleted <= s.last_id;
}

// Entries added minus entries read, negative when a group was set to have read more than was added (as
// XGROUP SETID ... ENTRIESREAD allows); unknown when the added count does not fit a signed 64-bit number (a
// restored value's counters come from outside, and the subtraction would overflow).
static std::optional<int64_t> lag_of(const StreamT& s, int64_t read) {
    if (read < 0 || s.entries_added > uint64_t(INT64_MAX))
        return std::nullopt;
    return int64_t(s.entries_added) - read;
}

std::optional<int64_t> group_lag(const StreamT& s, const StreamGroup& g) {
    if (g.entries_read >= 0 && !has_tombstones_from(s, g.last_id))
        return lag_of(s, g.entries_read);
    return lag_of(s, estimate_entries_read(s, g.last_id));
}

// ---- arguments

// A number as clients of this version write IDs: leading blanks and a plus sign allowed, then digits only.
static bool parse_u64(std::string_view s, uint64_t& v) {
    size_t i = 0;
    while (i < s.size() && isspace((unsigned char)s[i]))
        i++;
    if (i < s.size() && s[i] == '+')
        i++;
    if (i == s.size())
        return false;
    unsigned __int128 x = 0;
    for (; i < s.size(); i++) {
        char ch = s[i];
        if (ch < '0' || ch > '9')
            return false;
        x = x * 10 + (unsigned)(ch - '0');
        if (x > UINT64_MAX)
            return false;
    }
    v = (uint64_t)x;
    return true;
}

bool parse_stream_id(std::string_view s, StreamID& id, uint64_t missing_seq, bool min_max) {
    if (min_max && s == "-") {
        id = {};
        return true;
    }
    if (min_max && s == "+") {
        id = StreamID::max();
        return true;
    }
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) {
        id.seq = missing_seq;
        return parse_u64(s, id.ms);
    }
    return parse_u64(s.substr(0, dash), id.ms) && parse_u64(s.substr(dash + 1), id.seq);
}

void reply_invalid_id(RaClient* c) {
    add_error(c, "ERR Invalid stream ID specified as stream command argument");
}

bool parse_stream_ids(RaClient* c, const Args& a, size_t from, std::vector<StreamID>& ids) {
    ids.resize(a.size() - from);
    for (size_t i = from; i < a.size(); i++)
        if (!parse_stream_id(a[i], ids[i - from], 0)) {
            reply_invalid_id(c);
            return false;
        }
    return true;
}

bool parse_range_end(RaClient* c, std::string_view s, bool start, StreamID& id) {
    bool excl = !s.empty() && s[0] == '(';
    if (excl)
        s.remove_prefix(1);
    if (!parse_stream_id(s, id, start ? 0 : UINT64_MAX, !excl)) {
        reply_invalid_id(c);
        return false;
    }
    if (!excl)
        return true;
    if (start) {
        if (id == StreamID::max()) {
            add_error(c, "ERR invalid start ID for the interval");
            return false;
        }
        id = id.seq == UINT64_MAX ? StreamID{id.ms + 1, 0} : StreamID{id.ms, id.seq + 1};
    } else {
        if (id.zero()) {
            add_error(c, "ERR invalid end ID for the interval");
            return false;
        }
        id = id.seq == 0 ? StreamID{id.ms - 1, UINT64_MAX} : StreamID{id.ms, id.seq - 1};
    }
    return true;
}

int64_t cmd_clock(RaClient* c, Args& a) {
    size_t n = a.size();
    if (n >= 2 && a[n - 2] == kClockTag && (c->internal_args || c->replica || c->in_exec || c->serving)) {
        long long t;
        bool ok = parse_ll(a[n - 1], t);
        a.resize(n - 2);
        if (ok && !c->serving)
            return t;
    }
    return now_ms();
}

Entry* stream_at(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::Stream, wrong);
}

void stream_changed(Db* db, Entry* e) {
    key_changed(db, e);
    signal_ready(db, e->key_view());
}

// ---- trimming

int parse_trim_option(RaClient* c, const Args& a, size_t& i, TrimSpec& t) {
    const std::string& w = a[i];
    bool maxlen = eq_nocase(w, "maxlen"), minid = eq_nocase(w, "minid");
    if ((maxlen || minid) && i + 1 < a.size()) {
        if (t.by != TrimSpec::By::None && t.by != (maxlen ? TrimSpec::By::MaxLen : TrimSpec::By::MinId)) {
            add_error(c, "ERR syntax error, MAXLEN and MINID options at the same time are not compatible");
            return -1;
        }
        t.by = maxlen ? TrimSpec::By::MaxLen : TrimSpec::By::MinId;
        t.approx = false;
        size_t v = i + 1;
        if ((a[v] == "~" || a[v] == "=") && v + 1 < a.size()) {
            t.approx = a[v] == "~";
            v++;
        }
        if (maxlen) {
            if (!parse_ll(a[v], t.maxlen)) {
                reply_not_int(c);
                return -1;
            }
            if (t.maxlen < 0) {
                add_error(c, "ERR The MAXLEN argument must be >= 0.");
                return -1;
            }
        } else if (!parse_stream_id(a[v], t.minid, 0)) {
            reply_invalid_id(c);
            return -1;
        }
        i = v;
        return 1;
    }
    if (eq_nocase(w, "limit") && i + 1 < a.size()) {
        if (!parse_ll(a[i + 1], t.limit)) {
            reply_not_int(c);
            return -1;
        }
        if (t.limit < 0) {
            add_error(c, "ERR The LIMIT argument must be >= 0.");
            return -1;
        }
        i++;
        return 1;
    }
    return 0;
}

bool check_trim(RaClient* c, const TrimSpec& t) {
    if (t.limit >= 0 && !t.approx) {
        add_error(c, t.by == TrimSpec::By::None
                         ? "ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"
                         : "ERR syntax error, LIMIT cannot be used without the special ~ option");
        return false;
    }
    return true;
}

// Whether the entry at the stream's front goes under the trim rule, given the length left.
static bool trims(const TrimSpec& t, uint64_t length, StreamID id) {
    return t.by == TrimSpec::By::MaxLen ? length > (uint64_t)t.maxlen : id < t.minid;
}

static StreamID last_live_id(const std::pair<const StreamID, StreamNode>& n) {
    StreamID last;
    node_each(n, [&](const StreamEntry& e) {
        if (!e.deleted)
            last = e.id;
        return true;
    });
    return last;
}

uint64_t trim_stream(StreamT& s, const TrimSpec& t) {
    if (t.by == TrimSpec::By::None)
        return 0;
    // "~" removes whole nodes only, at most limit entries (by default a hundred nodes' worth).
    uint64_t limit = UINT64_MAX;
    if (t.approx && t.limit != 0)
        limit = t.limit < 0 ? 100 * kNodeEntries : (uint64_t)t.limit;
    uint64_t removed = 0;
    while (!s.nodes.empty()) {
        auto it = s.nodes.begin();
        StreamNode& n = it->second;
        bool whole = t.by == TrimSpec::By::MaxLen ? s.length - n.live >= (uint64_t)t.maxlen
                                                  : last_live_id(*it) < t.minid;
        if (whole) {
            if (removed + n.live > limit)
                break;
            removed += n.live;
            s.length -= n.live;
            s.nodes.erase(it);
            continue;
        }
        if (t.approx)
            break;
        // Exact: the entries at the front of this node are marked deleted one by one.
        std::vector<size_t> marks;
        uint64_t left = s.length;
        node_each(*it, [&](const StreamEntry& e) {
            if (e.deleted)
                return true;
            if (!trims(t, left, e.id))
                return false;
            marks.push_back((size_t)(e.at - n.buf.data()));
            left--;
            return true;
        });
        for (size_t off : marks)
            n.buf[off] = 1;
        n.live -= (uint32_t)marks.size();
        s.length -= marks.size();
        removed += marks.size();
        if (n.live == 0)
            s.nodes.erase(it);
        break;
    }
    return removed;
}

// ---- XADD, XLEN, XRANGE, XREVRANGE, XDEL, XTRIM, XSETID

// The ID a new entry gets: "*" from the clock (or past the last ID when the clock is behind it), "ms-*" the
// next sequence of ms, or as given. False with the error sent.
static bool next_id(RaClient* c, const StreamT* s, const std::string& arg, int64_t now, StreamID& id) {
    StreamID last = s ? s->last_id : StreamID{};
    if (last == StreamID::max()) {
        add_error(c, "ERR The stream has exhausted the last possible ID, unable to add more items");
        return false;
    }
    const char* smaller = "ERR The ID specified in XADD is equal or smaller than the target stream top item";
    if (arg == "*") {
        uint64_t ms = (uint64_t)std::max<int64_t>(now, 0);
        if (ms > last.ms)
            id = {ms, 0};
        else
            id = last.seq == UINT64_MAX ? StreamID{last.ms + 1, 0} : StreamID{last.ms, last.seq + 1};
        return true;
    }
    if (arg.size() >= 2 && arg.compare(arg.size() - 2, 2, "-*") == 0) {
        uint64_t ms;
        if (!parse_u64(std::string_view(arg).substr(0, arg.size() - 2), ms)) {
            reply_invalid_id(c);
            return false;
        }
        if (ms < last.ms || (ms == last.ms && last.seq == UINT64_MAX)) {
            add_error(c, smaller);
            return false;
        }
        id = ms == last.ms ? StreamID{ms, last.seq + 1} : StreamID{ms, 0};
        return true;
    }
    if (!parse_stream_id(arg, id, 0)) {
        reply_invalid_id(c);
        return false;
    }
    if (id <= last) {
        add_error(c, id.zero() ? "ERR The ID specified in XADD must be greater than 0-0" : smaller);
        return false;
    }
    return true;
}

// XADD key [NOMKSTREAM] [MAXLEN|MINID [=|~] threshold [LIMIT count]] *|id field value [field value ...]
static void cmd_xadd(RaClient* c, Db* db, Args& a) {
    int64_t now = cmd_clock(c, a);
    bool nomk = false;
    TrimSpec t;
    size_t i = 2;
    for (; i < a.size(); i++) {
        if (eq_nocase(a[i], "nomkstream")) {
            nomk = true;
            continue;
        }
        int r = parse_trim_option(c, a, i, t);
        if (r < 0)
            return;
        if (r == 0)
            break;
    }
    if (i >= a.size()) {
        reply_arity(c, "xadd");
        return;
    }
    if (!check_trim(c, t))
        return;
    if (a[i] != "*" && (a[i].size() < 2 || a[i].compare(a[i].size() - 2, 2, "-*") != 0)) {
        StreamID probe;
        if (!parse_stream_id(a[i], probe, 0)) {
            reply_invalid_id(c);
            return;
        }
        if (probe.zero()) {
            add_error(c, "ERR The ID specified in XADD must be greater than 0-0");
            return;
        }
    }
    size_t nfields = a.size() - i - 1;
    if (nfields == 0 || nfields % 2) {
        reply_arity(c, "xadd");
        return;
    }
    bool wrong;
    Entry* e = stream_at(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e && nomk) {
        add_null(c);
        return;
    }
    StreamID id;
    if (!next_id(c, e ? &stream_of(e) : nullptr, a[i], now, id))
        return;
    bool created = !e;
    if (created)
        e = create_stream(db, a[1]);
    StreamT& s = stream_of(e);
    append_entry(s, id, a, i + 1, nfields);
    s.last_id = id;
    s.entries_added++;
    trim_stream(s, t);
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
    signal_ready(db, a[1]);
    add_bulk(c, id.text());
}

static void cmd_xlen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = stream_at(c, db, a[1], wrong);
    if (!wrong)
        add_int(c, e ? (long long)stream_of(e).length : 0);
}

// XRANGE key start end [COUNT n] and XREVRANGE key end start [COUNT n].
static void range_generic(RaClient* c, Db* db, Args& a, bool rev) {
    StreamID lo, hi;
    if (!parse_range_end(c, a[rev ? 3 : 2], true, lo) || !parse_range_end(c, a[rev ? 2 : 3], false, hi))
        return;
    long long count = -1;
    if (a.size() == 6 && eq_nocase(a[4], "count")) {
        if (!parse_ll(a[5], count)) {
            reply_not_int(c);
            return;
        }
        if (count < 0)
            count = 0;
    } else if (a.size() != 4) {
        reply_syntax(c);
        return;
    }
    bool wrong;
    Entry* e = stream_at(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_array(c, 0);
        return;
    }
    if (count == 0) {
        add_null_array(c);
        return;
    }
    add_counted_array(c, [&] {
        long long n = 0;
        if (e)
            walk_entries(stream_of(e), lo, hi, rev, [&](const StreamEntry& x) {
                reply_entry(c, x);
                return ++n != count;
            });
        return n;
    });
}

static void cmd_xrange(RaClient* c, Db* db, Args& a) {
    range_generic(c, db, a, false);
}
static void cmd_xrevrange(RaClient* c, Db* db, Args& a) {
    range_generic(c, db, a, true);
}

static void cmd_xdel(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = stream_at(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    std::vector<StreamID> ids;
    if (!parse_stream_ids(c, a, 2, ids))
        return;
    long long n = 0;
    {
        StreamT& s = stream_of(e);
        for (StreamID id : ids)
            if (delete_entry_id(s, id)) {
                n++;
                s.max_deleted = std::max(s.max_deleted, id);
            }
        if (n)
            stream_changed(db, e);
    }
    add_int(c, n);
}

// XTRIM key MAXLEN|MINID [=|~] threshold [LIMIT count]
static void cmd_xtrim(RaClient* c, Db* db, Args& a) {
    TrimSpec t;
    for (size_t i = 2; i < a.size(); i++) {
        int r = parse_trim_option(c, a, i, t);
        if (r < 0)
            return;
        if (r == 0) {
            reply_syntax(c);
            return;
        }
    }
    if (t.by == TrimSpec::By::None) {
        reply_syntax(c);
        return;
    }
    if (!check_trim(c, t))
        return;
    bool wrong;
    Entry* e = stream_at(c, db, a[1], wrong);
    if (wrong)
        return;
    uint64_t n = e ? trim_stream(stream_of(e), t) : 0;
    if (n)
        stream_changed(db, e);
    add_int(c, (long long)n);
}

// XSETID key last-id [ENTRIESADDED entries-added] [MAXDELETEDID max-deleted-id]
static void cmd_xsetid(RaClient* c, Db* db, Args& a) {
    StreamID id, maxdel;
    long long added = -1;
    bool has_maxdel = false;
    if (!parse_stream_id(a[2], id, 0)) {
        reply_invalid_id(c);
        return;
    }
    for (size_t i = 3; i < a.size(); i++) {
        if (eq_nocase(a[i], "entriesadded") && i + 1 < a.size()) {
            if (!parse_ll(a[++i], added)) {
                reply_not_int(c);
                return;
            }
            if (added < 0) {
                add_error(c, "ERR entries_added must be positive");
                return;
            }
        } else if (eq_nocase(a[i], "maxdeletedid") && i + 1 < a.size()) {
            if (!parse_stream_id(a[++i], maxdel, 0)) {
                reply_invalid_id(c);
                return;
            }
            has_maxdel = true;
        } else {
            reply_syntax(c);
            return;
        }
    }
    if (has_maxdel && id < maxdel) {
        add_error(c, "ERR The ID specified in XSETID is smaller than the provided max_deleted_entry_id");
        return;
    }
    bool wrong;
    Entry* e = stream_at(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_error(c, "ERR no such key");
        return;
    }
    StreamT& s = stream_of(e);
    if (added >= 0 && (uint64_t)added < s.length) {
        add_error(c, "ERR The entries_added specified in XSETID is smaller than the target stream length");
        return;
    }
    if (s.length && id < last_entry_id(s)) {
        add_error(c, "ERR The ID specified in XSETID is smaller than the target stream top item");
        return;
    }
    s.last_id = id;
    if (added >= 0)
        s.entries_added = (uint64_t)added;
    if (has_maxdel)
        s.max_deleted = maxdel;
    stream_changed(db, e);
    add_ok(c);
}

// ---- XINFO

static void reply_count_or_null(RaClient* c, int64_t v) {
    if (v < 0)
        add_null(c);
    else
        add_int(c, v);
}

static void reply_lag(RaClient* c, std::optional<int64_t> lag) {
    if (lag)
        add_int(c, *lag);
    else
        add_null(c);
}

// The first fields of XINFO STREAM, plain and FULL alike. The radix-tree figures of clients of this version
// are the count of nodes and, as the tree would need about one inner node per node, that plus one.
static void stream_summary(RaClient* c, const StreamT& s) {
    add_bulk(c, "length");
    add_int(c, (long long)s.length);
    add_bulk(c, "radix-tree-keys");
    add_int(c, (long long)s.nodes.size());
    add_bulk(c, "radix-tree-nodes");
    add_int(c, (long long)s.nodes.size() + 1);
    add_bulk(c, "last-generated-id");
    add_bulk(c, s.last_id.text());
    add_bulk(c, "max-deleted-entry-id");
    add_bulk(c, s.max_deleted.text());
    add_bulk(c, "entries-added");
    add_int(c, (long long)s.entries_added);
    add_bulk(c, "recorded-first-entry-id");
    add_bulk(c, first_entry_id(s).text());
}

static void reply_edge_entry(RaClient* c, const StreamT& s, bool last) {
    bool found = false;
    walk_entries(s, {}, StreamID::max(), last, [&](const StreamEntry& x) {
        reply_entry(c, x);
        found = true;
        return false;
    });
    if (!found)
        add_null(c);
}

static void xinfo_group_full(RaClient* c, const StreamT& s, const std::string& name, const StreamGroup& g,
                             long long count) {
    add_array(c, 14);
    add_bulk(c, "name");
    add_bulk(c, name);
    add_bulk(c, "last-delivered-id");
    add_bulk(c, g.last_id.text());
    add_bulk(c, "entries-read");
    reply_count_or_null(c, g.entries_read);
    add_bulk(c, "lag");
    reply_lag(c, group_lag(s, g));
    add_bulk(c, "pel-count");
    add_int(c, (long long)g.pel.size());
    add_bulk(c, "pending");
    long long n = count ? std::min<long long>(count, (long long)g.pel.size()) : (long long)g.pel.size();
    add_array(c, n);
    auto it = g.pel.begin();
    for (long long k = 0; k < n; k++, ++it) {
        add_array(c, 4);
        add_bulk(c, it->first.text());
        add_bulk(c, it->second.consumer->name);
        add_int(c, it->second.delivery_time);
        add_int(c, (long long)it->second.delivery_count);
    }
    add_bulk(c, "consumers");
    add_array(c, (long long)g.consumers.size());
    for (auto& [cname, con] : g.consumers) {
        add_array(c, 8);
        add_bulk(c, "name");
        add_bulk(c, cname);
        add_bulk(c, "seen-time");
        add_int(c, con->seen_time);
        add_bulk(c, "pel-count");
        add_int(c, (long long)con->pel.size());
        add_bulk(c, "pending");
        long long m =
            count ? std::min<long long>(count, (long long)con->pel.size()) : (long long)con->pel.size();
        add_array(c, m);
        auto p = con->pel.begin();
        for (long long k = 0; k < m; k++, ++p) {
            add_array(c, 3);
            add_bulk(c, p->first.text());
            add_int(c, p->second->delivery_time);
            add_int(c, (long long)p->second->delivery_count);
        }
    }
}

static void xinfo_stream(RaClient* c, const StreamT& s, const Args& a) {
    bool full = a.size() >= 4;
    long long count = 10;
    if (full &&
        (!eq_nocase(a[3], "full") || (a.size() != 4 && (a.size() != 6 || !eq_nocase(a[4], "count"))))) {
        add_error(c, "ERR unknown subcommand or wrong number of arguments for 'STREAM'. Try XINFO HELP.");
        return;
    }
    if (a.size() == 6) {
        if (!parse_ll(a[5], count)) {
            reply_not_int(c);
            return;
        }
        if (count < 0)
            count = 0;
    }
    if (!full) {
        add_array(c, 20);
        stream_summary(c, s);
        add_bulk(c, "groups");
        add_int(c, (long long)s.groups.size());
        add_bulk(c, "first-entry");
        reply_edge_entry(c, s, false);
        add_bulk(c, "last-entry");
        reply_edge_entry(c, s, true);
        return;
    }
    add_array(c, 18);
    stream_summary(c, s);
    add_bulk(c, "entries");
    add_counted_array(c, [&] {
        long long n = 0;
        walk_entries(s, {}, StreamID::max(), false, [&](const StreamEntry& x) {
            reply_entry(c, x);
            return ++n != count;
        });
        return n;
    });
    add_bulk(c, "groups");
    add_array(c, (long long)s.groups.size());
    for (auto& [name, g] : s.groups)
        xinfo_group_full(c, s, name, *g, count);
}

static void xinfo_groups(RaClient* c, const StreamT& s) {
    add_array(c, (long long)s.groups.size());
    for (auto& [name, g] : s.groups) {
        add_array(c, 12);
        add_bulk(c, "name");
        add_bulk(c, name);
        add_bulk(c, "consumers");
        add_int(c, (long long)g->consumers.size());
        add_bulk(c, "pending");
        add_int(c, (long long)g->pel.size());
        add_bulk(c, "last-delivered-id");
        add_bulk(c, g->last_id.text());
        add_bulk(c, "entries-read");
        reply_count_or_null(c, g->entries_read);
        add_bulk(c, "lag");
        reply_lag(c, group_lag(s, *g));
    }
}

static void xinfo_consumers(RaClient* c, const StreamGroup& g) {
    int64_t now = now_ms();
    add_array(c, (long long)g.consumers.size());
    for (auto& [name, con] : g.consumers) {
        add_array(c, 6);
        add_bulk(c, "name");
        add_bulk(c, name);
        add_bulk(c, "pending");
        add_int(c, (long long)con->pel.size());
        add_bulk(c, "idle");
        add_int(c, std::max<int64_t>(0, now - con->seen_time));
    }
}

static const char* const kXinfoHelp[] = {
    "XINFO <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "CONSUMERS <key> <groupname>",
    "    Show consumers of <groupname>.",
    "GROUPS <key>",
    "    Show the stream consumer groups.",
    "STREAM <key> [FULL [COUNT <count>]",
    "    Show information about the stream.",
    "HELP",
    "    Prints this help.",
};

static void cmd_xinfo(RaClient* c, Db* db, Args& a) {
    const std::string& sub = a[1];
    struct Sub {
        const char* name;
        size_t min_args, max_args;
    };
    static const Sub subs[] = {{"stream", 3, 6}, {"groups", 3, 3}, {"consumers", 4, 4}, {"help", 2, 2}};
    const Sub* s = nullptr;
    for (auto& x : subs)
        if (eq_nocase(sub, x.name))
            s = &x;
    if (!s) {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try XINFO HELP.");
        return;
    }
    if (a.size() < s->min_args || a.size() > s->max_args || (!db && !eq_nocase(sub, "help"))) {
        if (eq_nocase(sub, "stream") && a.size() > s->max_args)
            add_error(c, "ERR unknown subcommand or wrong number of arguments for 'STREAM'. Try XINFO HELP.");
        else
            add_error(c, std::string("ERR wrong number of arguments for 'xinfo|") + s->name + "' command");
        return;
    }
    if (eq_nocase(sub, "help")) {
        add_array(c, (long long)(sizeof kXinfoHelp / sizeof *kXinfoHelp));
        for (const char* l : kXinfoHelp)
            add_status(c, l);
        return;
    }
    bool wrong;
    Entry* e = stream_at(c, db, a[2], wrong);
    if (wrong)
        return;
    if (!e) {
        add_error(c, "ERR no such key");
        return;
    }
    const StreamT& st = stream_of(e);
    if (eq_nocase(sub, "stream")) {
        xinfo_stream(c, st, a);
    } else if (eq_nocase(sub, "groups")) {
        xinfo_groups(c, st);
    } else {
        auto g = st.groups.find(a[3]);
        if (g == st.groups.end()) {
            add_error(c, "NOGROUP No such consumer group '" + a[3] + "' for key name '" + a[2] + "'");
            return;
        }
        xinfo_consumers(c, *g->second);
    }
}

void register_stream_commands(std::vector<Cmd>& t) {
    const char* w = "@write @stream";
    const char* r = "@read @stream";
    t.push_back({"xadd", -5, F_WRITE | F_CLOCK, 1, 1, 1, cmd_xadd, RA_CMD_WRITE, w});
    t.push_back({"xlen", 2, 0, 1, 1, 1, cmd_xlen, RA_CMD_WRITE, r});
    t.push_back({"xrange", -4, 0, 1, 1, 1, cmd_xrange, RA_CMD_WRITE, r});
    t.push_back({"xrevrange", -4, 0, 1, 1, 1, cmd_xrevrange, RA_CMD_WRITE, r});
    t.push_back({"xdel", -3, F_WRITE, 1, 1, 1, cmd_xdel, RA_CMD_WRITE, w});
    t.push_back({"xtrim", -4, F_WRITE, 1, 1, 1, cmd_xtrim, RA_CMD_WRITE, w});
    t.push_back({"xsetid", -3, F_WRITE, 1, 1, 1, cmd_xsetid, RA_CMD_WRITE, w});
    t.push_back({"xinfo", -2, 0, 2, 2, 1, cmd_xinfo, RA_CMD_WRITE, r});
    register_stream_group_commands(t);
}

} // namespace ra
