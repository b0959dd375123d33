// Redis-protocol support library: shared internal types (values, keyspace entries, databases, clients, the
// command table) and the helpers every command family uses. Not part of the library's interface.
#pragma once

#include "resp/ra.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace ra {

using Args = std::vector<std::string>;

enum class Type : uint8_t { String = 0, List = 1, Hash = 2, Set = 3, ZSet = 4 };

// Set members are ordered by a fixed hash of the member, so every host holding the same members holds them in
// the same order: a random pop chooses by a seed carried in the replicated command and picks alike
// everywhere.
uint64_t member_hash(std::string_view s);
struct SetEntry {
    uint64_t h;
    std::string m;
};
struct SetLess {
    using is_transparent = void;
    bool operator()(const SetEntry& a, const SetEntry& b) const { return a.h != b.h ? a.h < b.h : a.m < b.m; }
};
using SetT = std::set<SetEntry, SetLess>;

struct ZKey {
    double score;
    std::string member;
};
struct ZLess {
    bool operator()(const ZKey& a, const ZKey& b) const {
        if (a.score != b.score)
            return a.score < b.score;
        return a.member < b.member;
    }
};
using ZTree = __gnu_pbds::tree<ZKey, __gnu_pbds::null_type, ZLess, __gnu_pbds::rb_tree_tag,
                               __gnu_pbds::tree_order_statistics_node_update>;
struct ZSetT {
    std::unordered_map<std::string, double> dict;
    ZTree tree;
};
using ListT = std::deque<std::string>;
using HashT = std::unordered_map<std::string, std::string>;
using Complex = std::variant<ListT, HashT, SetT, ZSetT>;

// One key of a database. Entries never move while they exist, so the key bytes handed to the change
// notification stay valid until the key's delete notice.
struct Entry {
    Entry* next = nullptr;
    uint64_t hash = 0;
    std::string key;
    int64_t expire = 0; // absolute ms since the epoch, 0 = none
    Type type = Type::String;
    std::string str;
    std::unique_ptr<Complex> cx;

    ListT& list() { return std::get<ListT>(*cx); }
    HashT& hash_v() { return std::get<HashT>(*cx); }
    SetT& set() { return std::get<SetT>(*cx); }
    ZSetT& zset() { return std::get<ZSetT>(*cx); }
};

// Chained hash table with power-of-two buckets that grows and shrinks incrementally: while it resizes,
// entries live in two tables and every change moves a few buckets across, so no single call pays for millions
// of keys. Scan cursors walk buckets in reverse-bit order, so a scan returns every key present throughout it
// even when the table resizes between calls.
class Dict {
public:
    Dict();
    ~Dict();
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
    Entry* find(std::string_view key) const;
    void insert(Entry* e); // key must be absent; e->hash is set here
    Entry* unlink(std::string_view key);
    size_t size() const { return count_; }
    bool resizing() const { return rehash_idx_ >= 0; }
    size_t buckets() const { return t_[0].size() + t_[1].size(); }
    void rehash_step(int n); // moves up to n buckets of a resize in progress
    template <class F> void for_each(F&& fn) const {
        for (auto& t : t_)
            for (Entry* b : t)
                for (Entry* e = b; e; e = e->next)
                    fn(e);
    }
    // Visits the bucket chains of one cursor position and returns the next cursor, 0 at the end. fn must not
    // change the table.
    template <class F> uint64_t scan(uint64_t v, F&& fn) const {
        if (count_ == 0)
            return 0;
        if (!resizing()) {
            uint64_t m = t_[0].size() - 1;
            visit(t_[0][v & m], fn);
            v |= ~m;
            return next_cursor(v);
        }
        const std::vector<Entry*>*small = &t_[0], *large = &t_[1];
        if (small->size() > large->size())
            std::swap(small, large);
        uint64_t m0 = small->size() - 1, m1 = large->size() - 1;
        visit((*small)[v & m0], fn);
        // Then every bucket of the larger table that the small bucket expands into.
        do {
            visit((*large)[v & m1], fn);
            v |= ~m1;
            v = next_cursor(v);
        } while (v & (m0 ^ m1));
        return v;
    }
    void clear(); // frees every entry
    uint64_t key_hash(std::string_view key) const;

private:
    template <class F> static void visit(Entry* e, F& fn) {
        for (; e; e = e->next)
            fn(e);
    }
    static uint64_t next_cursor(uint64_t v) {
        v = rev64(v);
        v++;
        return rev64(v);
    }
    static uint64_t rev64(uint64_t v) {
        v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
        v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
        v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
        return __builtin_bswap64(v);
    }
    void start_resize(size_t n);
    std::vector<Entry*> t_[2];  // t_[1] holds the new table while resizing
    long long rehash_idx_ = -1; // next bucket of t_[0] to move, -1 when not resizing
    size_t count_ = 0;
    uint64_t seed_;
};

struct Db {
    Dict dict;
    std::set<std::pair<int64_t, Entry*>> expires;
    // Watched keys and clients blocked on keys; guarded by mu because a client may be freed while another
    // thread runs commands on this database.
    std::mutex mu;
    std::unordered_map<std::string, std::vector<RaClient*>> watched;
    std::unordered_map<std::string, std::deque<RaClient*>> blocking;
    std::atomic<size_t> nwatched{0};
    std::atomic<size_t> nblocking{0};
    std::vector<std::string> ready_keys;
    // Keys holding a zero byte, by the pointer their notices handed out: the owner may name such a key by
    // that pointer alone.
    std::unordered_map<const char*, Entry*> binary_keys;
};

struct Cmd;

} // namespace ra

struct RaClient {
    uint64_t id = 0;
    void* cookie = nullptr;
    void* cookie1 = nullptr;
    RaDb* db = nullptr;
    bool replica = false;
    std::string name;

    // Input and the request being parsed.
    std::string qbuf; // storage; bytes [qpos, qlen) are received and not yet parsed
    size_t qlen = 0;
    size_t qpos = 0;
    long long mb_left = 0; // arguments still to read of a multibulk request; 0 = between requests
    long long bulk_len = -1;
    bool in_multibulk = false;
    size_t req_bytes = 0;
    ra::Args argv;

    // The command in progress.
    ra::Args cargv;
    const ra::Cmd* cmd = nullptr;
    bool cmd_pending = false;
    bool finished = false;
    bool internal_args = false; // cargv carries resolved values (seed of a random pop)
    bool pending_built = false;
    std::string pending;
    int slot = RA_KEYLESS_SLOT;

    // Replies: rbuf is written by the thread running the client's command, out also by other threads (served
    // blocked pops, published messages) under omu.
    std::string rbuf;
    std::mutex omu;
    std::string out;
    std::atomic<bool> close_after{false};

    // Transaction and watches.
    bool multi = false;
    bool multi_dirty = false;
    bool multi_cross = false;       // a command for another slot than the first came: EXEC discards
    bool multi_cross_first = false; // ... while the transaction was still clean: EXEC answers CROSSSLOT
    int multi_slot = -1;            // slot of the transaction's first keyed command
    bool in_exec = false;
    bool exec_locked = false; // EXEC runs on a database given to it (held under the daemon's lock)
    std::vector<ra::Args> mqueue;
    size_t mqueue_bytes = 0;
    std::vector<std::pair<ra::Db*, std::string>> watched;
    std::atomic<bool> watch_dirty{false};

    // Blocked on list keys.
    std::atomic<bool> blocked{false};
    ra::Db* bdb = nullptr;
    std::vector<std::string> bkeys;
    bool bleft = true;
    int64_t bdeadline = 0; // ms, 0 = none
    std::atomic<bool> timeout_signalled{false};

    // Subscriptions (guarded by the subscription registry's lock).
    std::set<std::string> channels;
    std::set<std::string> patterns;
};

struct RaDb : ra::Db {};

namespace ra {

// Command flags.
constexpr uint32_t F_WRITE = 1;
constexpr uint32_t F_SERVER = 2;   // keyless server command (kind 9)
constexpr uint32_t F_PUBSUB = 4;   // kind 1
constexpr uint32_t F_SUBOK = 8;    // allowed while subscribed
constexpr uint32_t F_NOQUEUE = 16; // runs at once inside MULTI
constexpr uint32_t F_BLOCKING = 32;

using Proc = void (*)(RaClient* c, Db* db, Args& a);
struct Cmd {
    const char* name;
    int arity;
    uint32_t flags;
    int first, last, step; // key positions (last < 0: counted from the end)
    Proc proc;
    int kind;
    const char* acl; // category list for COMMAND
};
const Cmd* lookup_command(std::string_view name);
const std::vector<Cmd>& command_table();
void collect_keys(const Cmd* cmd, const Args& a, std::vector<size_t>& pos);

// Global state.
struct Callbacks {
    RaWriterCallback writer = nullptr;
    RaCmdHashslotCallback hashslot = nullptr;
    RaPubsubCallback pubsub = nullptr;
    RaLockCallback lock = nullptr;
    RaBlockCallback block = nullptr;
    RaSetNextDbCallback setnextdb = nullptr;
    RaFlushDbCallback flushdb = nullptr;
    RaChangeNotificationCallback change = nullptr;
};
extern Callbacks g_cb;
int64_t now_ms();

// Replies (to the running command's buffer).
void add_raw(RaClient* c, std::string_view s);
void add_status(RaClient* c, std::string_view s);
void add_error(RaClient* c, std::string_view s); // s begins with its code, e.g. "ERR ..."
void add_int(RaClient* c, long long v);
void add_bulk(RaClient* c, std::string_view s);
void add_null(RaClient* c);
void add_null_array(RaClient* c);
void add_array(RaClient* c, long long n);
void add_double(RaClient* c, double d);
void add_ok(RaClient* c);
std::string format_double(double d);
void reply_wrongtype(RaClient* c);
void reply_syntax(RaClient* c);
void reply_not_int(RaClient* c);
void reply_arity(RaClient* c, std::string_view cmdname);
void flush_rbuf(RaClient* c);
void append_out(RaClient* c, std::string_view s); // from any thread
constexpr size_t kMaxPendingMessages = 32u << 20; // unread published bytes before a subscriber is dropped

// Parsing numbers exactly as clients expect.
bool parse_ll(std::string_view s, long long& v);
bool parse_double(std::string_view s, double& v); // no NaN
bool parse_long_double(std::string_view s, long double& v);
std::string ll_to_str(long long v);
bool eq_nocase(std::string_view a, std::string_view b);
bool glob_match(std::string_view pat, std::string_view s, bool nocase = false);

// Keyspace.
Entry* lookup(Db* db, std::string_view key); // expired keys are removed here
Entry* lookup_type(RaClient* c, Db* db, std::string_view key, Type t, bool& wrong);
Entry* create_key(Db* db, std::string_view key, Type t); // absent key; ADD + MODIFY follow via key_added
void key_added(Db* db, Entry* e);
void key_changed(Db* db, Entry* e);             // OVERWRITE + MODIFY, watchers touched
void delete_entry(Db* db, Entry* e);            // DELETE notice, watchers touched, entry freed
void discard_new_key(Db* db, Entry* e);         // a key created but never announced: freed without notice
Entry* key_by_pointer(Db* db, const char* key); // a notice's key pointer, else a NUL-terminated key
bool delete_key(Db* db, std::string_view key);
void set_expire(Db* db, Entry* e, int64_t when);
void set_string(Db* db, std::string_view key, std::string val, int64_t expire, bool keepttl);
void touch_watched(Db* db, std::string_view key);
void signal_ready(Db* db, std::string_view key);
void serve_ready_keys(Db* db);
size_t approx_size(Entry* e, int samples);
void flush_db(Db* db, bool notify);
bool expire_if_needed(Db* db, Entry* e);

// Families.
void register_key_commands(std::vector<Cmd>& t);
void register_string_commands(std::vector<Cmd>& t);
void register_list_commands(std::vector<Cmd>& t);
void register_hash_commands(std::vector<Cmd>& t);
void register_set_commands(std::vector<Cmd>& t);
void register_zset_commands(std::vector<Cmd>& t);
void register_multi_commands(std::vector<Cmd>& t);
void register_pubsub_commands(std::vector<Cmd>& t);
void register_server_commands(std::vector<Cmd>& t);
void register_cluster_commands(std::vector<Cmd>& t);
bool rewrite_relative_times(Args& a);
void db_totals(RaClient* c, long long& keys, long long& expires);
long long blocked_count();
extern std::atomic<long long> g_clients;
extern std::atomic<long long> g_commands;
void multi_exec(RaClient* c, Db* db);
bool exec_refused(RaClient* c);
void refuse_exec(RaClient* c); // ends a transaction that is not run, with the reply a refused EXEC gets
void unwatch_all(RaClient* c);
void unblock_client(RaClient* c, bool remove_from_keys);
void pubsub_unsubscribe_all(RaClient* c);
void execute(RaClient* c, Db* db, Args& a, const Cmd* cmd);
std::string cluster_moved(int slot);
inline constexpr const char* kCrossSlot = "CROSSSLOT Keys in request don't hash to the same slot";
int key_slot(std::string_view key);

} // namespace ra
