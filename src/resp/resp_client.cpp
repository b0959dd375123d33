// Redis-protocol support library: clients. Owns request parsing (multibulk and inline, pipelined, with
// limits), the command table and dispatch (arity, subscribed context, hash slots and CROSSSLOT, the kinds
// handed to the hash-slot callback), running a command (RaFinishCommand), the command copy handed out for
// replication, and reply delivery through the writer callback.
#include "resp/resp_int.h"

#include <algorithm>
#include <random>

namespace ra {

Callbacks g_cb;
static std::atomic<uint64_t> g_next_client_id{1};
static std::mutex g_limits_mu;
static RaLimits g_limits;
static std::atomic<size_t> g_max_bulk{RaLimits().max_bulk_len};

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

void collect_keys(const Cmd* cmd, const Args& a, std::vector<size_t>& pos) {
    pos.clear();
    if (cmd->first <= 0)
        return;
    int argc = (int)a.size();
    int last = cmd->last < 0 ? argc + cmd->last : cmd->last;
    for (int i = cmd->first; i <= last && i < argc; i += cmd->step)
        pos.push_back((size_t)i);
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
    collect_keys(cmd, a, kp);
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
    int kind = cmd->kind;
    int is_write = (cmd->flags & F_WRITE) ? 1 : 0;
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

// Parses and runs every complete request in the buffer; stops at an incomplete one, at a blocked client and
// after a protocol error or QUIT.
static void process_input(RaClient* c) {
    const RaLimits lim = RaGetLimits();
    while (!c->blocked && !c->close_after && c->qpos < c->qlen) {
        const char* base = c->qbuf.data();
        const char *p = base + c->qpos, *end = base + c->qlen;
        if (!c->in_multibulk) {
            if (*p != '*') {
                const char* nl = (const char*)memchr(p, '\n', end - p);
                if (!nl) {
                    if ((size_t)(end - p) > lim.max_inline_len)
                        protocol_error(c, "too big inline request");
                    break;
                }
                if ((size_t)(nl - p) > lim.max_inline_len) {
                    protocol_error(c, "too big inline request");
                    break;
                }
                const char* le = nl;
                if (le > p && le[-1] == '\r')
                    le--;
                Args a;
                bool ok = split_inline(std::string_view(p, le - p), a);
                c->qpos = nl + 1 - base;
                if (!ok) {
                    protocol_error(c, "unbalanced quotes in request");
                    break;
                }
                if (a.empty())
                    continue;
                dispatch(c, std::move(a));
                flush_rbuf(c);
                continue;
            }
            const char* cr = find_crlf(p, end);
            if (!cr) {
                if ((size_t)(end - p) > 64 * 1024)
                    protocol_error(c, "too big mbulk count string");
                break;
            }
            long long n;
            if (!parse_len(p + 1, cr, n) || n > (long long)lim.max_multibulk_len) {
                protocol_error(c, "invalid multibulk length");
                break;
            }
            c->qpos = cr + 2 - base;
            if (n <= 0)
                continue;
            c->in_multibulk = true;
            c->mb_left = n;
            c->bulk_len = -1;
            c->req_bytes = 0;
            c->argv.clear();
            c->argv.reserve((size_t)std::min<long long>(n, 1024));
            continue;
        }
        bool wait = false;
        while (c->mb_left > 0) {
            base = c->qbuf.data();
            p = base + c->qpos;
            end = base + c->qlen;
            if (c->bulk_len < 0) {
                if (p >= end) {
                    wait = true;
                    break;
                }
                if (*p != '$') {
                    std::string m = "expected '$', got '";
                    m.push_back(*p);
                    m += "'";
                    protocol_error(c, m.c_str());
                    return;
                }
                const char* cr = find_crlf(p, end);
                if (!cr) {
                    if ((size_t)(end - p) > 64 * 1024) {
                        protocol_error(c, "too big bulk count string");
                        return;
                    }
                    wait = true;
                    break;
                }
                long long len;
                if (!parse_len(p + 1, cr, len) || len < 0 || (size_t)len > lim.max_bulk_len) {
                    protocol_error(c, "invalid bulk length");
                    return;
                }
                c->req_bytes += (size_t)len;
                if (c->req_bytes > lim.max_request_len) {
                    protocol_error(c, "request exceeds the size limit");
                    return;
                }
                c->bulk_len = len;
                c->qpos = cr + 2 - base;
                continue;
            }
            if ((long long)(end - p) < c->bulk_len + 2) {
                wait = true;
                break;
            }
            c->argv.emplace_back(p, (size_t)c->bulk_len);
            c->qpos += (size_t)c->bulk_len + 2;
            c->bulk_len = -1;
            c->mb_left--;
        }
        if (wait)
            break;
        c->in_multibulk = false;
        Args a;
        a.swap(c->argv);
        dispatch(c, std::move(a));
        flush_rbuf(c);
    }
    flush_rbuf(c);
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
    std::lock_guard<std::mutex> g(g_limits_mu);
    g_limits = l;
    g_max_bulk = l.max_bulk_len;
}

RaLimits RaGetLimits() {
    std::lock_guard<std::mutex> g(g_limits_mu);
    return g_limits;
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
    if (c->qbuf.size() < need + 16 * 1024)
        c->qbuf.resize(need + 16 * 1024);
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

int RaPrepareClientRead(RaClient* c, char** buf, size_t* room, void** arg) {
    // Drop parsed bytes once they dominate the buffer, so it stays about one request plus a read.
    if (c->qpos && (c->qpos == c->qlen || c->qpos >= 64 * 1024)) {
        if (c->qpos < c->qlen)
            memmove(&c->qbuf[0], c->qbuf.data() + c->qpos, c->qlen - c->qpos);
        c->qlen -= c->qpos;
        c->qpos = 0;
    }
    const size_t min_room = 16 * 1024;
    if (c->qbuf.size() - c->qlen < min_room) {
        size_t want = std::max(c->qbuf.size() * 2, c->qlen + min_room);
        c->qbuf.resize(want);
    }
    *buf = &c->qbuf[c->qlen];
    *room = c->qbuf.size() - c->qlen;
    if (arg)
        *arg = c;
    return 1;
}

int RaProcessClientRead(RaClient* c, size_t n, void*) {
    if (!c)
        return -1;
    if (n > c->qbuf.size() - c->qlen)
        n = c->qbuf.size() - c->qlen;
    if (c->close_after) // closing: later input is dropped, not kept
        return 1;
    c->qlen += n;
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
    std::vector<size_t> kp;
    collect_keys(cmd, c->cargv, kp);
    bool keyed = !kp.empty();
    Db* db = static_cast<Db*>(c->db);
    if (keyed && (!use_db || !db)) {
        // Before redirecting, ask whether the slot is served here: while the slot has no settled owner the
        // daemon holds the client there until the map shows one, so the redirection names the new owner.
        // Replaying clients (no connection state) are never redirected elsewhere and are not asked.
        if (g_cb.hashslot && c->cookie && !c->replica)
            g_cb.hashslot(c, c->slot, (cmd->flags & F_WRITE) ? 1 : 0, RA_CMD_CHECKLOCAL);
        // A redirected command dooms its transaction, as a refused one does: EXEC then discards it.
        if (c->multi && !(cmd->flags & F_NOQUEUE))
            c->multi_dirty = true;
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
