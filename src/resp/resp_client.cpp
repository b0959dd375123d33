// Redis-protocol support library: clients. Owns request parsing (multibulk and inline, pipelined, with
// limits), the command table and dispatch (arity, subscribed context, hash slots and CROSSSLOT, the kinds
// handed to the hash-slot callback), running a command (RaFinishCommand), the command copy handed out for
// replication, and reply delivery through the writer callback.
#include "resp/resp_int.h"

#include <algorithm>
#include <random>

namespace ra {

Callbacks g_cb;
const std::string kClockTag("\xff"
                            "clock",
                            6);
static std::atomic<uint64_t> g_next_client_id{1};
// The limits are read on every read batch by every connection thread: each is an atomic of its own, so reads
// take no lock (a limit changed meanwhile applies from the next batch).
static std::atomic<size_t> g_max_bulk{RaLimits().max_bulk_len};
static std::atomic<size_t> g_max_multibulk{RaLimits().max_multibulk_len};
static std::atomic<size_t> g_max_inline{RaLimits().max_inline_len};
static std::atomic<size_t> g_max_request{RaLimits().max_request_len};

// ---- command table

static std::vector<Cmd>& table_storage() {
    static std::vector<Cmd> t;
    return t;
}

static const std::unordered_map<std::string, const Cmd*>& table_index() {
    static std::unordered_map<std::string, const Cmd*> idx = [] {
        auto& t = table_storage();
        register_string_commands(t);
        register_key_commands(t);
        register_list_commands(t);
        register_hash_commands(t);
        register_set_commands(t);
        register_zset_commands(t);
        register_sort_commands(t);
        register_bitmap_commands(t);
        register_hll_commands(t);
        register_geo_commands(t);
        register_stream_commands(t);
        register_multi_commands(t);
        register_pubsub_commands(t);
        register_server_commands(t);
        register_cluster_commands(t);
        std::unordered_map<std::string, const Cmd*> m;
        for (auto& c : t)
            m[c.name] = &c;
        return m;
    }();
    return idx;
}

const std::vector<Cmd>& command_table() {
    table_index();
    return table_storage();
}

const Cmd* lookup_command(std::string_view name) {
    if (name.size() > 32)
        return nullptr;
    std::string l;
    for (char ch : name)
        l.push_back((char)tolower((unsigned char)ch));
    auto& idx = table_index();
    auto it = idx.find(l);
    return it == idx.end() ? nullptr : it->second;
}

bool collect_keys(const Cmd* cmd, const Args& a, std::vector<size_t>& pos, std::string* err) {
    pos.clear();
    if (cmd->keys) {
        std::string e;
        if (cmd->keys(a, pos, e))
            return true;
        pos.clear();
        if (err)
            *err = std::move(e);
        return false;
    }
    if (cmd->first <= 0)
        return true;
    int argc = (int)a.size();
    int last = cmd->last < 0 ? argc + cmd->last : cmd->last;
    for (int i = cmd->first; i <= last && i < argc; i += cmd->step)
        pos.push_back((size_t)i);
    return true;
}

// How a command answers a bad key count: the ZUNION kin, SINTERCARD, and the pops over several keys each
// word it their own way.
enum class NumkeysWords { Zunion, Card, Mpop };

static bool numkeys_keys(const Args& a, size_t nk, size_t first_key, NumkeysWords words,
                         std::vector<size_t>& pos, std::string& err) {
    long long n;
    bool is_int = parse_ll(a[nk], n);
    if (words == NumkeysWords::Zunion) {
        if (!is_int) {
            err = "ERR value is not an integer or out of range";
            return false;
        }
        if (n <= 0) {
            std::string name;
            for (char ch : a[0])
                name.push_back((char)tolower((unsigned char)ch));
            err = "ERR at least 1 input key is needed for '" + name + "' command";
            return false;
        }
    } else if (!is_int || n <= 0) {
        err = "ERR numkeys should be greater than 0";
        return false;
    }
    if ((unsigned long long)n > a.size() - first_key) {
        err = words == NumkeysWords::Card ? "ERR Number of keys can't be greater than number of args"
                                          : "ERR syntax error";
        return false;
    }
    for (long long i = 0; i < n; i++)
        pos.push_back(first_key + (size_t)i);
    return true;
}

bool keys_zunion(const Args& a, std::vector<size_t>& pos, std::string& err) {
    return numkeys_keys(a, 1, 2, NumkeysWords::Zunion, pos, err);
}
bool keys_zunion_store(const Args& a, std::vector<size_t>& pos, std::string& err) {
    pos.push_back(1);
    return numkeys_keys(a, 2, 3, NumkeysWords::Zunion, pos, err);
}
bool keys_sintercard(const Args& a, std::vector<size_t>& pos, std::string& err) {
    return numkeys_keys(a, 1, 2, NumkeysWords::Card, pos, err);
}
bool keys_mpop(const Args& a, std::vector<size_t>& pos, std::string& err) {
    return numkeys_keys(a, 1, 2, NumkeysWords::Mpop, pos, err);
}
bool keys_bmpop(const Args& a, std::vector<size_t>& pos, std::string& err) {
    return numkeys_keys(a, 2, 3, NumkeysWords::Mpop, pos, err);
}

// SORT key [BY p] [LIMIT o c] [GET p ...] [ASC|DESC] [ALPHA] [STORE dst]: the key and the STORE target.
bool keys_sort(const Args& a, std::vector<size_t>& pos, std::string&) {
    pos.push_back(1);
    size_t store = 0;
    for (size_t i = 2; i < a.size(); i++) {
        if (eq_nocase(a[i], "limit"))
            i += 2;
        else if (eq_nocase(a[i], "by") || eq_nocase(a[i], "get"))
            i += 1;
        else if (eq_nocase(a[i], "store") && i + 1 < a.size())
            store = ++i;
    }
    if (store)
        pos.push_back(store);
    return true;
}

// ---- replies and helpers

static void reply_moved(RaClient* c) {
    add_error(c, cluster_moved(c->slot));
}

// A command refused before it runs. Inside a transaction the refusal dooms it (EXEC will discard), which the
// daemon learns through the ignored-write kind.
static void reject(RaClient* c, const std::string& err) {
    c->finished = true;
    add_error(c, err);
    if (c->multi) {
        c->multi_dirty = true;
        if (g_cb.hashslot)
            g_cb.hashslot(c, RA_KEYLESS_SLOT, 1, RA_CMD_IGNORED_WRITE);
    }
}

static std::string unknown_command_text(const Args& a) {
    std::string args;
    for (size_t i = 1; i < a.size() && args.size() < 128; i++) {
        size_t room = 128 - args.size();
        args += "'" + a[i].substr(0, room) + "' ";
    }
    return "ERR unknown command '" + a[0].substr(0, 128) + "', with args beginning with: " + args;
}

static uint64_t random_u63() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng() >> 1;
}

void execute(RaClient* c, Db* db, Args& a, const Cmd* cmd) {
    cmd->proc(c, db, a);
    if (db) {
        db->dict.rehash_step(16);
        serve_ready_keys(db);
        if (!db->expires.empty())
            RaExpireCycle(static_cast<RaDb*>(db), 8);
        release_memory(db, false);
    }
}

// Runs a parsed request: checks, rewriting for replication, then the hash-slot callback decides where it
// runs.
static void dispatch(RaClient* c, Args&& argv) {
    g_commands++;
    c->cargv = std::move(argv);
    c->cmd = lookup_command(c->cargv[0]);
    c->cmd_pending = true;
    c->finished = false;
    c->internal_args = false;
    c->pending_built = false;
    c->slot = RA_KEYLESS_SLOT;
    Args& a = c->cargv;
    const Cmd* cmd = c->cmd;
    if (!cmd) {
        reject(c, unknown_command_text(a));
        return;
    }
    int argc = (int)a.size();
    if ((cmd->arity > 0 && argc != cmd->arity) || argc < -cmd->arity) {
        std::string n = cmd->name;
        reject(c, "ERR wrong number of arguments for '" + n + "' command");
        return;
    }
    if ((!c->channels.empty() || !c->patterns.empty()) && !(cmd->flags & F_SUBOK)) {
        c->finished = true;
        add_error(c,
                  std::string("ERR Can't execute '") + cmd->name +
                      "': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this "
                      "context");
        return;
    }
    if (c->multi && (cmd->kind == RA_CMD_MULTI || cmd->kind == RA_CMD_WATCH)) {
        c->finished = true;
        add_error(c, cmd->kind == RA_CMD_MULTI ? "ERR MULTI calls can not be nested"
                                               : "ERR WATCH inside MULTI is not allowed");
        return;
    }
    if (cmd->flags & F_WRITE) {
        if (rewrite_relative_times(a))
            c->cmd = cmd = lookup_command(a[0]);
        if (cmd->proc && !c->replica && eq_nocase(a[0], "spop")) {
            a.push_back("SEED");
            a.push_back(std::to_string(random_u63()));
            c->internal_args = true;
        }
    }
    std::vector<size_t> kp;
    std::string kerr;
    if (!collect_keys(cmd, a, kp, &kerr)) {
        reject(c, kerr);
        return;
    }
    if (!kp.empty()) {
        int slot = key_slot(a[kp[0]]);
        for (size_t i = 1; i < kp.size(); i++)
            if (key_slot(a[kp[i]]) != slot) {
                reject(c, kCrossSlot);
                return;
            }
        c->slot = slot;
        // A transaction keeps to one slot, so it runs whole on the one database that holds it. A command for
        // another slot is answered QUEUED but not handed on; it dooms the transaction, whose EXEC then
        // refuses it as a cross-slot request.
        if (c->multi && !c->replica && !(cmd->flags & F_NOQUEUE)) {
            if (c->multi_slot < 0) {
                c->multi_slot = slot;
            } else if (slot != c->multi_slot) {
                c->finished = true;
                if (!c->multi_dirty && !c->watch_dirty)
                    c->multi_cross_first = true;
                c->multi_cross = true;
                if (g_cb.hashslot)
                    g_cb.hashslot(c, RA_KEYLESS_SLOT, 1, RA_CMD_IGNORED_WRITE);
                add_status(c, "QUEUED");
                return;
            }
        }
    }
    if ((cmd->flags & F_CLOCK) && !c->replica) {
        a.push_back(kClockTag);
        a.push_back(std::to_string(now_ms()));
        c->internal_args = true;
    }
    int kind = cmd->kind;
    int is_write = (cmd->flags & F_WRITE) ? 1 : 0;
    // A keyed command given no key (OBJECT HELP) touches no database: it runs as a server command, never as a
    // keyless write the daemon would not expect.
    if (kp.empty() && kind == RA_CMD_WRITE) {
        kind = RA_CMD_SERVER;
        is_write = 0;
    }
    if (kind == RA_CMD_EXEC && c->multi && (c->multi_dirty || c->multi_cross))
        kind = RA_CMD_EXEC_DISCARD;
    if (c->replica && !kp.empty()) {
        RaFinishCommand(c, 1);
    } else if (g_cb.hashslot) {
        g_cb.hashslot(c, kp.empty() ? RA_KEYLESS_SLOT : c->slot, is_write, kind);
    } else {
        RaFinishCommand(c, 1);
    }
    if (!c->finished) {
        if (kind == RA_CMD_SERVER) {
            RaFinishCommand(c, 1);
        } else if (kind == RA_CMD_EXEC_DISCARD) {
            c->finished = true;
            refuse_exec(c);
        } else {
            c->finished = true;
            add_error(c, "TRYAGAIN command was not run");
        }
    }
}

static void protocol_error(RaClient* c, const char* what) {
    add_error(c, std::string("ERR Protocol error: ") + what);
    c->close_after = true;
}

// Splits an inline request into words: blanks separate, double quotes allow \n \r \t \b \a \\ \" \xHH,
// single quotes allow \'; a closing quote must end the word.
static bool split_inline(std::string_view line, Args& out) {
    size_t i = 0, n = line.size();
    auto hexval = [](char ch) -> int {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F')
            return ch - 'A' + 10;
        return -1;
    };
    while (true) {
        while (i < n && isspace((unsigned char)line[i]))
            i++;
        if (i >= n)
            return true;
        std::string cur;
        bool inq = false, insq = false, done = false;
        while (!done) {
            if (inq) {
                if (i >= n)
                    return false;
                char ch = line[i];
                if (ch == '\\' && i + 3 < n && line[i + 1] == 'x' && hexval(line[i + 2]) >= 0 &&
                    hexval(line[i + 3]) >= 0) {
                    cur.push_back((char)(hexval(line[i + 2]) * 16 + hexval(line[i + 3])));
                    i += 3;
                } else if (ch == '\\' && i + 1 < n) {
                    i++;
                    char e = line[i];
                    cur.push_back(e == 'n'   ? '\n'
                                  : e == 'r' ? '\r'
                                  : e == 't' ? '\t'
                                  : e == 'b' ? '\b'
                                  : e == 'a' ? '\a'
                                             : e);
                } else if (ch == '"') {
                    if (i + 1 < n && !isspace((unsigned char)line[i + 1]))
                        return false;
                    done = true;
                } else
                    cur.push_back(ch);
            } else if (insq) {
                if (i >= n)
                    return false;
                char ch = line[i];
                if (ch == '\\' && i + 1 < n && line[i + 1] == '\'') {
                    i++;
                    cur.push_back('\'');
                } else if (ch == '\'') {
                    if (i + 1 < n && !isspace((unsigned char)line[i + 1]))
                        return false;
                    done = true;
                } else
                    cur.push_back(ch);
            } else {
                if (i >= n) {
                    done = true;
                    break;
                }
                char ch = line[i];
                if (isspace((unsigned char)ch)) {
                    done = true;
                    break;
                } else if (ch == '"')
                    inq = true;
                else if (ch == '\'')
                    insq = true;
                else
                    cur.push_back(ch);
            }
            if (i < n)
                i++;
        }
        out.push_back(std::move(cur));
    }
}

static const char* find_crlf(const char* p, const char* end) {
    while (p < end) {
        const char* r = (const char*)memchr(p, '\r', end - p);
        if (!r || r + 1 >= end)
            return nullptr;
        if (r[1] == '\n')
            return r;
        p = r + 1;
    }
    return nullptr;
}

static bool parse_len(const char* p, const char* e, long long& v) {
    return parse_ll(std::string_view(p, e - p), v);
}

enum class Step { More, Wait, Stop };

// A line of an inline request: split into words and run.
static Step parse_inline(RaClient* c, const RaLimits& lim) {
    const char* base = c->qbuf.p;
    const char *p = base + c->qpos, *end = base + c->qlen;
    const char* nl = (const char*)memchr(p, '\n', end - p);
    if (!nl) {
        if ((size_t)(end - p) > lim.max_inline_len) {
            protocol_error(c, "too big inline request");
            return Step::Stop;
        }
        return Step::Wait;
    }
    if ((size_t)(nl - p) > lim.max_inline_len) {
        protocol_error(c, "too big inline request");
        return Step::Stop;
    }
    const char* le = nl;
    if (le > p && le[-1] == '\r')
        le--;
    Args a;
    bool ok = split_inline(std::string_view(p, le - p), a);
    c->qpos = nl + 1 - base;
    if (!ok) {
        protocol_error(c, "unbalanced quotes in request");
        return Step::Stop;
    }
    if (!a.empty()) {
        dispatch(c, std::move(a));
        flush_rbuf(c);
    }
    return Step::More;
}

// The "*<n>" line that opens a multibulk request.
static Step parse_multibulk_len(RaClient* c, const RaLimits& lim) {
    const char* base = c->qbuf.p;
    const char *p = base + c->qpos, *end = base + c->qlen;
    const char* cr = find_crlf(p, end);
    if (!cr) {
        if ((size_t)(end - p) > 64 * 1024) {
            protocol_error(c, "too big mbulk count string");
            return Step::Stop;
        }
        return Step::Wait;
    }
    long long n;
    if (!parse_len(p + 1, cr, n) || n > (long long)lim.max_multibulk_len) {
        protocol_error(c, "invalid multibulk length");
        return Step::Stop;
    }
    c->qpos = cr + 2 - base;
    if (n <= 0)
        return Step::More;
    c->in_multibulk = true;
    c->mb_left = n;
    c->bulk_len = -1;
    c->req_bytes = 0;
    c->argv.clear();
    c->argv.reserve((size_t)std::min<long long>(n, 1024));
    return Step::More;
}

// Bulk arguments from this size on are read into their own string.
constexpr size_t kBigArg = 32 * 1024;

// Starts reading a large argument into its own string, taking what already arrived of it. The string grows
// as the bytes arrive (a declared length alone reserves little), fourfold each time, so that growing copies
// at most a third of it; once whole it is handed to the command as it is.
static void grow_big_arg(RaClient* c) {
    size_t want = (size_t)c->bulk_len + 2;
    size_t next = std::min(want, std::max<size_t>(c->big.size() * 4, 256u << 10));
    c->big.resize(next);
}

static void start_big_arg(RaClient* c) {
    c->big.clear();
    c->big_have = 0;
    grow_big_arg(c);
    size_t have = std::min<size_t>((size_t)c->bulk_len + 2, c->qlen - c->qpos);
    if (have > c->big.size()) {
        c->big.resize(have);
    }
    memcpy(&c->big[0], c->qbuf.p + c->qpos, have);
    c->qpos += have;
    c->big_have = have;
    c->big_active = true;
}

static bool big_arg_done(const RaClient* c) {
    return c->big_have == (size_t)c->bulk_len + 2;
}

// Ends a large argument once all of it arrived; the two bytes after it are skipped, as after any argument.
static void finish_big_arg(RaClient* c) {
    c->big.resize((size_t)c->bulk_len);
    c->argv.push_back(std::move(c->big));
    c->big = std::string();
    c->big_active = false;
    c->big_have = 0;
    c->bulk_len = -1;
    c->mb_left--;
}

// The "$<len>" lines and bytes of a multibulk request's arguments; runs the request once all are in.
static Step parse_bulk_args(RaClient* c, const RaLimits& lim) {
    while (c->mb_left > 0) {
        const char* base = c->qbuf.p;
        const char *p = base + c->qpos, *end = base + c->qlen;
        if (c->bulk_len < 0) {
            if (p >= end)
                return Step::Wait;
            if (*p != '$') {
                std::string m = "expected '$', got '";
                m.push_back(*p);
                m += "'";
                protocol_error(c, m.c_str());
                return Step::Stop;
            }
            const char* cr = find_crlf(p, end);
            if (!cr) {
                if ((size_t)(end - p) > 64 * 1024) {
                    protocol_error(c, "too big bulk count string");
                    return Step::Stop;
                }
                return Step::Wait;
            }
            long long len;
            if (!parse_len(p + 1, cr, len) || len < 0 || (size_t)len > lim.max_bulk_len) {
                protocol_error(c, "invalid bulk length");
                return Step::Stop;
            }
            c->req_bytes += (size_t)len;
            if (c->req_bytes > lim.max_request_len) {
                protocol_error(c, "request exceeds the size limit");
                return Step::Stop;
            }
            c->bulk_len = len;
            c->qpos = cr + 2 - base;
            if ((size_t)len >= kBigArg) {
                start_big_arg(c);
                if (!big_arg_done(c))
                    return Step::Wait;
                finish_big_arg(c);
            }
            continue;
        }
        if ((long long)(end - p) < c->bulk_len + 2)
            return Step::Wait;
        c->argv.emplace_back(p, (size_t)c->bulk_len);
        c->qpos += (size_t)c->bulk_len + 2;
        c->bulk_len = -1;
        c->mb_left--;
    }
    c->in_multibulk = false;
    Args a;
    a.swap(c->argv);
    dispatch(c, std::move(a));
    flush_rbuf(c);
    return Step::More;
}

// Parses and runs every complete request in the buffer; stops at an incomplete one, at a blocked client and
// after a protocol error or QUIT.
static void process_input(RaClient* c) {
    const RaLimits lim = RaGetLimits();
    while (!c->blocked && !c->close_after && !c->big_active && (c->qpos < c->qlen || c->in_multibulk)) {
        Step st;
        if (c->in_multibulk)
            st = parse_bulk_args(c, lim);
        else if (c->qbuf.p[c->qpos] != '*')
            st = parse_inline(c, lim);
        else
            st = parse_multibulk_len(c, lim);
        if (st != Step::More)
            break;
    }
    flush_rbuf(c);
}

// Makes the input buffer hold at least want bytes.
static void qbuf_reserve(RaClient* c, size_t want) {
    if (c->qbuf.cap >= want)
        return;
    char* p = static_cast<char*>(realloc(c->qbuf.p, want));
    if (!p)
        throw std::bad_alloc();
    c->qbuf.p = p;
    c->qbuf.cap = want;
}

} // namespace ra

using namespace ra;

void RaInstallWriterCallback(RaWriterCallback cb) {
    g_cb.writer = cb;
}
void RaInstallCmdHashslotCallback(RaCmdHashslotCallback cb) {
    g_cb.hashslot = cb;
}
void RaInstallPubsubCallback(RaPubsubCallback cb) {
    g_cb.pubsub = cb;
}
void RaInstallLockCallback(RaLockCallback cb) {
    g_cb.lock = cb;
}
void RaInstallBlockCallback(RaBlockCallback cb) {
    g_cb.block = cb;
}
void RaInstallSetNextDBCallback(RaSetNextDbCallback cb) {
    g_cb.setnextdb = cb;
}
void RaInstallFlushDBCallback(RaFlushDbCallback cb) {
    g_cb.flushdb = cb;
}
void RaInstallChangeNotificationCallback(RaChangeNotificationCallback cb) {
    g_cb.change = cb;
}

void RaSetLimits(const RaLimits& l) {
    g_max_bulk.store(l.max_bulk_len, std::memory_order_relaxed);
    g_max_multibulk.store(l.max_multibulk_len, std::memory_order_relaxed);
    g_max_inline.store(l.max_inline_len, std::memory_order_relaxed);
    g_max_request.store(l.max_request_len, std::memory_order_relaxed);
}

RaLimits RaGetLimits() {
    RaLimits l;
    l.max_bulk_len = g_max_bulk.load(std::memory_order_relaxed);
    l.max_multibulk_len = g_max_multibulk.load(std::memory_order_relaxed);
    l.max_inline_len = g_max_inline.load(std::memory_order_relaxed);
    l.max_request_len = g_max_request.load(std::memory_order_relaxed);
    return l;
}

RaClient* RaCreateClient() {
    RaClient* c = new RaClient;
    c->id = g_next_client_id++;
    g_clients++;
    return c;
}

void RaFreeClient(RaClient* c) {
    if (!c)
        return;
    unblock_client(c, true);
    unwatch_all(c);
    pubsub_unsubscribe_all(c);
    g_clients--;
    delete c;
}

void RaResetClient(RaClient* c) {
    if (!c)
        return;
    // The owner puts the saved copy of the command in progress (a blocked pop released to run again) into
    // the next read buffer in one piece: keep room for all of it.
    size_t need = 0;
    if (!c->cargv.empty()) {
        const char* b;
        RaGetPendingCommand(c, &b, &need);
    }
    unblock_client(c, true);
    c->qlen = c->qpos = 0;
    qbuf_reserve(c, need + 16 * 1024);
    c->qpromised = need + 16 * 1024;
    c->big = std::string();
    c->big_active = false;
    c->big_have = 0;
    c->in_multibulk = false;
    c->mb_left = 0;
    c->bulk_len = -1;
    c->argv.clear();
    c->cmd_pending = false;
    c->finished = false;
    c->rbuf.clear();
}

void RaSetClientCookie(RaClient* c, void* cookie) {
    c->cookie = cookie;
}
void* RaGetClientCookie(RaClient* c) {
    return c->cookie;
}
void RaSetClientCookie1(RaClient* c, void* cookie) {
    c->cookie1 = cookie;
}
void* RaGetClientCookie1(RaClient* c) {
    return c->cookie1;
}
void RaSetClientDb(RaClient* c, RaDb* db) {
    c->db = db;
}
RaDb* RaGetClientDb(RaClient* c) {
    return c->db;
}
void RaSetReplica(RaClient* c, void* cookie) {
    c->replica = true;
    c->cookie = cookie;
}
void RaSetMulti(RaClient* c) {
    c->multi = true;
}
uint64_t RaGetClientId(RaClient* c) {
    return c->id;
}

// The read buffer stays about one request plus a read: parsed bytes are dropped once they dominate it, and a
// buffer that grew for a burst of requests shrinks back once they are done.
static void compact_input(RaClient* c) {
    constexpr size_t kMinRoom = 16 * 1024, kShrinkAbove = 64 * 1024;
    if (c->qpos && (c->qpos == c->qlen || c->qpos >= kShrinkAbove)) {
        if (c->qpos < c->qlen)
            memmove(c->qbuf.p, c->qbuf.p + c->qpos, c->qlen - c->qpos);
        c->qlen -= c->qpos;
        c->qpos = 0;
    }
    if (c->qbuf.cap > kShrinkAbove && c->qlen < c->qbuf.cap / 4 && c->qbuf.cap > c->qpromised) {
        size_t want = std::max({kMinRoom, c->qlen * 2, c->qpromised});
        char* p = static_cast<char*>(realloc(c->qbuf.p, want));
        if (p) {
            c->qbuf.p = p;
            c->qbuf.cap = want;
        }
    }
    if (c->qbuf.cap - c->qlen < kMinRoom)
        qbuf_reserve(c, std::max(c->qbuf.cap * 2, c->qlen + kMinRoom));
}

int RaPrepareClientRead(RaClient* c, char** buf, size_t* room, void** arg) {
    if (arg)
        *arg = c;
    if (c->big_active) {
        if (c->big_have == c->big.size())
            grow_big_arg(c);
        *buf = &c->big[c->big_have];
        *room = c->big.size() - c->big_have;
        return 1;
    }
    compact_input(c);
    *buf = c->qbuf.p + c->qlen;
    *room = c->qbuf.cap - c->qlen;
    return 1;
}

int RaProcessClientRead(RaClient* c, size_t n, void*) {
    if (!c)
        return -1;
    if (c->close_after) // closing: later input is dropped, not kept
        return 1;
    if (c->big_active) {
        c->big_have += std::min(n, c->big.size() - c->big_have);
        if (!big_arg_done(c))
            return 1;
        finish_big_arg(c);
        if (c->mb_left == 0) {
            if (parse_bulk_args(c, RaGetLimits()) == Step::Stop) {
                flush_rbuf(c);
                return 1;
            }
        }
        process_input(c);
        return 1;
    }
    if (n > c->qbuf.cap - c->qlen)
        n = c->qbuf.cap - c->qlen;
    c->qlen += n;
    if (n)
        c->qpromised = 0;
    // Input held while blocked counts against the request limit, so a blocked client cannot grow it freely.
    if (c->blocked && c->qlen - c->qpos > RaGetLimits().max_request_len) {
        add_error(c, "ERR Protocol error: request exceeds the size limit");
        c->close_after = true;
        flush_rbuf(c);
    }
    process_input(c);
    return 1;
}

int RaClientHasReplies(RaClient* c) {
    std::lock_guard<std::mutex> g(c->omu);
    return c->out.empty() && c->rbuf.empty() ? 0 : 1;
}

int RaWriteToClient(RaClient* c) {
    if (!c)
        return -1;
    flush_rbuf(c);
    std::string data;
    {
        std::lock_guard<std::mutex> g(c->omu);
        data.swap(c->out);
    }
    if (!data.empty() && g_cb.writer) {
        long r = g_cb.writer(c, data.data(), data.size());
        if (r < 0) {
            // The connection is gone: the client ends, so it neither runs later input nor gathers replies.
            c->close_after = true;
            return -1;
        }
    }
    return c->close_after ? 0 : 1;
}

int RaGetPendingCommand(RaClient* c, const char** bytes, size_t* len) {
    if (!c || c->cargv.empty()) {
        if (bytes)
            *bytes = nullptr;
        if (len)
            *len = 0;
        return 0;
    }
    if (!c->pending_built) {
        std::string& s = c->pending;
        s.clear();
        s += "*" + std::to_string(c->cargv.size()) + "\r\n";
        for (auto& a : c->cargv) {
            s += "$" + std::to_string(a.size()) + "\r\n";
            s += a;
            s += "\r\n";
        }
        c->pending_built = true;
    }
    *bytes = c->pending.data();
    *len = c->pending.size();
    return 1;
}

int RaGetPendingCommand(RaClient* c, const char** bytes) {
    size_t len = 0;
    const char* b = nullptr;
    RaGetPendingCommand(c, &b, &len);
    if (bytes)
        *bytes = b;
    return (int)len;
}

int RaGetPendingCommand(RaClient* c, char** bytes) {
    const char* b = nullptr;
    int len = RaGetPendingCommand(c, &b);
    if (bytes)
        *bytes = const_cast<char*>(b);
    return len;
}

int RaFinishCommand(RaClient* c, int use_db) {
    if (!c || !c->cmd_pending || c->finished || !c->cmd)
        return -1;
    c->finished = true;
    const Cmd* cmd = c->cmd;
    // Whether the command names a key was settled when it was parsed: the arguments may since carry the
    // values the library added for its replicas (a clock), which are no keys.
    bool keyed = c->slot != RA_KEYLESS_SLOT;
    Db* db = static_cast<Db*>(c->db);
    if (keyed && (!use_db || !db)) {
        // Before redirecting, ask whether the slot is served here: while the slot has no settled owner the
        // daemon holds the client there until the map shows one, so the redirection names the new owner.
        // Replaying clients (no connection state) are never redirected elsewhere and are not asked.
        int here = 1;
        if (g_cb.hashslot && c->cookie && !c->replica)
            here = g_cb.hashslot(c, c->slot, (cmd->flags & F_WRITE) ? 1 : 0, RA_CMD_CHECKLOCAL);
        // A redirected command dooms its transaction, as a refused one does: EXEC then discards it.
        if (c->multi && !(cmd->flags & F_NOQUEUE))
            c->multi_dirty = true;
        if (here == RA_SLOT_UNSETTLED)
            add_error(c, "TRYAGAIN the slot's partition has no settled master yet; try again later");
        else
            reply_moved(c);
        flush_rbuf(c);
        return 0;
    }
    if (c->multi && !(cmd->flags & F_NOQUEUE)) {
        // Queued requests count against the request limit, so a transaction cannot grow without bound.
        size_t bytes = 0;
        for (auto& x : c->cargv)
            bytes += x.size() + 16;
        if (c->mqueue_bytes + bytes > RaGetLimits().max_request_len) {
            c->multi_dirty = true;
            add_error(c, "ERR transaction exceeds the size limit");
            flush_rbuf(c);
            return 1;
        }
        c->mqueue_bytes += bytes;
        c->mqueue.push_back(c->cargv);
        add_status(c, "QUEUED");
        flush_rbuf(c);
        return 1;
    }
    execute(c, use_db ? db : nullptr, c->cargv, cmd);
    flush_rbuf(c);
    return 1;
}
