// Redis-protocol support library: shared internal types (values, keyspace entries, databases, clients, the
// command table) and the helpers every command family uses. Not part of the library's interface.
#pragma once

#include "resp/ra.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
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

enum class Type : uint8_t { String = 0, List = 1, Hash = 2, Set = 3, ZSet = 4, Stream = 5 };

// How a value is held. Strings: Inline (bytes in the key's entry) or Ext (a separate std::string, for large
// or grown values). Collections: Packed (one flat buffer, for few short elements) or General (a container).
// A packed collection turns general past kPackMaxItems items (kPackMaxHashItems for hashes, as clients of
// this version expect of small hashes) or an element longer than kPackMaxElem bytes; clients see no
// difference, so it never turns back.
enum class Enc : uint8_t { Inline = 0, Ext = 1, Packed = 2, General = 3 };
constexpr size_t kPackMaxItems = 128;
constexpr size_t kPackMaxHashItems = 512;
constexpr size_t kPackMaxElem = 64;
constexpr size_t kInlineMax = 512; // longest string stored inside its key's entry when the key is made

// Set members are ordered by a fixed hash of the member, so every host holding the same members holds them in
// the same order: a random pop chooses by a seed carried in the replicated command and picks alike
// everywhere, whatever form the set has.
uint64_t member_hash(std::string_view s);
struct SetEntry {
    uint64_t h;
    std::string m;
};
// A member named for a look-up, with its hash, without a copy of its bytes.
struct MemberView {
    uint64_t h;
    std::string_view m;
    explicit MemberView(std::string_view s) : h(member_hash(s)), m(s) {}
};
struct SetLess {
    using is_transparent = void;
    bool operator()(const SetEntry& a, const SetEntry& b) const { return a.h != b.h ? a.h < b.h : a.m < b.m; }
    bool operator()(const SetEntry& a, const MemberView& b) const {
        return a.h != b.h ? a.h < b.h : std::string_view(a.m) < b.m;
    }
    bool operator()(const MemberView& a, const SetEntry& b) const {
        return a.h != b.h ? a.h < b.h : a.m < std::string_view(b.m);
    }
    bool operator()(const SetEntry& a, uint64_t h) const { return a.h < h; }
    bool operator()(uint64_t h, const SetEntry& b) const { return h < b.h; }
};
// General sets, hashes and the member table of sorted sets keep that order too, so a scan cursor is the hash
// where the next call goes on: every element present throughout a scan is returned, whatever changes between
// calls.
using SetT = std::set<SetEntry, SetLess>;
using HashT = std::map<SetEntry, std::string, SetLess>;
inline SetEntry member_key(std::string_view s) {
    return SetEntry{member_hash(s), std::string(s)};
}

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
    std::map<SetEntry, double, SetLess> dict;
    ZTree tree;
};
using ListT = std::deque<std::string>;

// A packed collection: items one after another in one allocation, each element a varint length and its bytes
// (a hash item is field then value; a sorted-set item is member then score, kept in score order).
// The header is 6 bytes, unaligned: small values are many, and a packed value is mostly its header.
struct __attribute__((packed)) Pack {
    uint16_t count; // items (at most kPackMaxHashItems)
    uint32_t used;  // bytes of items
    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    const char* end() const { return data() + used; }
};
static_assert(sizeof(Pack) == 6, "packed values keep a 6-byte header");
Pack* pack_new();
void pack_free(Pack* p);
size_t pack_bytes(const Pack* p); // bytes held, for sizes
// Element coding.
size_t elem_size(size_t len);
const char* elem_read(const char* p, std::string_view& out);
void elem_append(std::string& out, std::string_view v);
const char* elem_skip(const char* p);
void score_append(std::string& out, double d);
const char* score_read(const char* p, double& d);
// Changes at a byte offset; each may move the pack and returns its new address.
Pack* pack_splice(Pack* p, size_t off, size_t remove, std::string_view insert, long items_delta);
Pack* pack_append(Pack* p, std::string_view v); // one element as one item

// One key of a database: a single allocation holding the header, the key bytes with a zero byte after them
// (the key pointer handed to change notices reads as a NUL-terminated key), and the value area. The value
// area holds an inline string or the address of the value held apart. An entry never moves while its key
// exists, so that pointer names the key until the key's delete notice; values that outgrow the area move
// apart instead.
struct Entry {
    Entry* next;
    uint32_t keylen;
    uint32_t vlen; // inline string length
    Type type;
    Enc enc;
    uint8_t flags; // kHasExpire, kGrown
    static constexpr uint8_t kHasExpire = 1;
    static constexpr uint8_t kGrown = 2; // a string changed in place (APPEND, SETRANGE) since it was set

    char* key() { return reinterpret_cast<char*>(this) + kHead; }
    const char* key() const { return reinterpret_cast<const char*>(this) + kHead; }
    std::string_view key_view() const { return {key(), keylen}; }
    char* varea() { return key() + keylen + 1; }
    const char* varea() const { return key() + keylen + 1; }
    size_t vcap() const;
    template <class T> T* ptr() const {
        T* p;
        memcpy(&p, varea(), sizeof p);
        return p;
    }
    void set_ptr(const void* p) { memcpy(varea(), &p, sizeof p); }
    Pack* pack() const { return ptr<Pack>(); }

    // General forms.
    ListT& list() { return *ptr<ListT>(); }
    HashT& hash_v() { return *ptr<HashT>(); }
    SetT& set() { return *ptr<SetT>(); }
    ZSetT& zset() { return *ptr<ZSetT>(); }
    bool packed() const { return enc == Enc::Packed; }

    static constexpr size_t kHead = 8 + 4 + 4 + 3;
};
static_assert(offsetof(Entry, flags) + 1 == Entry::kHead, "the key follows the header's last byte");

// Entries and values.
Entry* entry_alloc(std::string_view key, Type t, size_t varea);
void entry_free_value(Entry* e); // frees what the value area refers to; the area is then undefined
void entry_free(Entry* e);
std::string_view str_view(const Entry* e);
// Gives a string key a new value (the old value of any type is freed), inline when it fits the area.
void str_assign(Entry* e, std::string&& v);
void str_assign(Entry* e, std::string_view v);
// The string held apart, for changes in place (APPEND, SETRANGE); an inline value moves there first.
std::string& str_ext(Entry* e);
// Another key's value for dst (whose old value is freed): moved (src keeps an empty string) or copied deep.
// value_area_for sizes a new entry to take src's value.
void value_move(Entry* dst, Entry* src);
void value_copy(Entry* dst, const Entry* src);
size_t value_area_for(const Entry* src);
// Collections: an empty packed value of the type, and turning a packed value general.
void coll_init(Entry* e);
void coll_to_general(Entry* e);
bool fits_packed(std::string_view v);
size_t coll_size(const Entry* e);

// Visiting a collection's items in either form: lists in order, hash fields and set members in the form's own
// order, sorted-set members in score order.
template <class F> void list_each(const Entry* e, F&& fn) {
    if (e->packed()) {
        const Pack* p = e->pack();
        std::string_view v;
        for (const char* q = p->data(); q < p->end();) {
            q = elem_read(q, v);
            fn(v);
        }
    } else {
        for (auto& s : *e->ptr<ListT>())
            fn(std::string_view(s));
    }
}
template <class F> void set_each(const Entry* e, F&& fn) {
    if (e->packed()) {
        list_each(e, fn);
    } else {
        for (auto& m : *e->ptr<SetT>())
            fn(std::string_view(m.m));
    }
}
template <class F> void hash_each(const Entry* e, F&& fn) {
    if (e->packed()) {
        const Pack* p = e->pack();
        std::string_view f, v;
        for (const char* q = p->data(); q < p->end();) {
            q = elem_read(q, f);
            q = elem_read(q, v);
            fn(f, v);
        }
    } else {
        for (auto& kv : *e->ptr<HashT>())
            fn(std::string_view(kv.first.m), std::string_view(kv.second));
    }
}
template <class F> void zset_each(const Entry* e, F&& fn) {
    if (e->packed()) {
        const Pack* p = e->pack();
        std::string_view m;
        double d;
        for (const char* q = p->data(); q < p->end();) {
            q = elem_read(q, m);
            q = score_read(q, d);
            fn(m, d);
        }
    } else {
        for (auto& k : e->ptr<ZSetT>()->tree)
            fn(std::string_view(k.member), k.score);
    }
}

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
    void insert(Entry* e); // key must be absent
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
    // A random entry (none when empty): a random non-empty bucket, then a random entry of its chain.
    Entry* random() const;
    // Unlinks every entry and hands each to fn (which frees it).
    template <class F> void drain(F&& fn) {
        for (auto& t : t_)
            for (Entry*& b : t)
                while (b) {
                    Entry* nx = b->next;
                    fn(b);
                    b = nx;
                }
        reset();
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
    void reset();
    Entry** slot_of(std::string_view key, uint64_t h) const;
    void start_resize(size_t n);
    std::vector<Entry*> t_[2];  // t_[1] holds the new table while resizing
    long long rehash_idx_ = -1; // next bucket of t_[0] to move, -1 when not resizing
    size_t count_ = 0;
    uint64_t seed_;
};

struct Db {
    Dict dict;
    // Expiry times of the keys that have one (absolute ms); their entries carry kHasExpire. The sweep walks
    // its buckets from a cursor.
    std::unordered_map<Entry*, int64_t> expires;
    size_t expire_cursor = 0;
    size_t freed_since_trim = 0; // entries freed since memory was last handed back to the system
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

    // Input and the request being parsed: bytes [qpos, qlen) of qbuf are received and not yet parsed. A large
    // bulk argument is read straight into its own string (big, of which big_have bytes arrived), so it is
    // handed to the command without a copy and never grows qbuf.
    struct Buf {
        char* p = nullptr;
        size_t cap = 0;
        ~Buf() { free(p); }
    } qbuf;
    size_t qlen = 0;
    size_t qpos = 0;
    size_t qpromised =
        0; // room RaResetClient promised the next read (the saved command), kept until it arrives
    std::string big;
    size_t big_have = 0;
    bool big_active = false;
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

    // Blocked on keys (lists, sorted sets or streams, as btype says).
    std::atomic<bool> blocked{false};
    ra::Db* bdb = nullptr;
    std::vector<std::string> bkeys;
    ra::Type btype = ra::Type::List; // type the keys must hold to serve it
    int64_t bdeadline = 0;           // ms, 0 = none
    // Set on the stand-in client that reruns a blocked command when its keys got data: a command that
    // finds nothing again then marks would_block instead of answering.
    bool serving = false;
    bool would_block = false;
    std::atomic<bool> timeout_signalled{false};
    // The owner decides when a blocked command ends (RaSetOwnerTimeouts): a time-out is only reported to it.
    bool owner_timeouts = false;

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
// Runs with the time it was accepted at: the dispatcher appends kClockTag and that time in ms, so that a
// replaying client makes the same stream IDs and delivery times (the command takes them off, cmd_clock).
constexpr uint32_t F_CLOCK = 64;
extern const std::string kClockTag;

using Proc = void (*)(RaClient* c, Db* db, Args& a);
// Key positions of a command whose keys follow a count (numkeys) or an option: false with the error text
// when the request cannot name its keys.
using KeysFn = bool (*)(const Args& a, std::vector<size_t>& pos, std::string& err);
struct Cmd {
    const char* name;
    int arity;
    uint32_t flags;
    int first, last, step; // key positions (last < 0: counted from the end)
    Proc proc;
    int kind;
    const char* acl;       // category list for COMMAND
    KeysFn keys = nullptr; // instead of first/last/step
};
const Cmd* lookup_command(std::string_view name);
const std::vector<Cmd>& command_table();
bool collect_keys(const Cmd* cmd, const Args& a, std::vector<size_t>& pos, std::string* err = nullptr);
// Key finders: numkeys at position 1 before its keys (ZUNION and its kin; SINTERCARD; LMPOP and ZMPOP), a
// destination then numkeys (the STORE forms), a timeout then numkeys (BLMPOP, BZMPOP), SORT's STORE.
bool keys_zunion(const Args& a, std::vector<size_t>& pos, std::string& err);
bool keys_zunion_store(const Args& a, std::vector<size_t>& pos, std::string& err);
bool keys_sintercard(const Args& a, std::vector<size_t>& pos, std::string& err);
bool keys_mpop(const Args& a, std::vector<size_t>& pos, std::string& err);
bool keys_bmpop(const Args& a, std::vector<size_t>& pos, std::string& err);
bool keys_sort(const Args& a, std::vector<size_t>& pos, std::string& err);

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
std::string format_long_double(long double v); // INCRBYFLOAT's form: fixed point, no trailing zeros
// INCRBYFLOAT's and HINCRBYFLOAT's new value v + by in that form; false with the error sent when it is NaN or
// infinite.
bool incr_float(RaClient* c, long double v, long double by, std::string& out);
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
// A new key of an absent name with an empty value (a packed collection, an empty string); ADD + MODIFY follow
// via key_added once it holds something.
Entry* create_key(Db* db, std::string_view key, Type t);
void link_entry(Db* db, Entry* e); // enters a made entry (absent key); announced by the caller
// The key that is to hold a stored result of collection type t, empty: created when absent, else emptied
// whatever its type, its time to live dropped (the result replaces the key whole). Announce it with
// key_stored once it holds the result.
Entry* reset_key_for_store(Db* db, std::string_view key, Type t, bool* existed);
void key_stored(Db* db, Entry* e, bool existed); // key_changed or key_added
void key_added(Db* db, Entry* e);
void key_changed(Db* db, Entry* e);             // OVERWRITE + MODIFY, watchers touched
void delete_entry(Db* db, Entry* e);            // DELETE notice, watchers touched, entry freed
void discard_new_key(Db* db, Entry* e);         // a key created but never announced: freed without notice
Entry* key_by_pointer(Db* db, const char* key); // a notice's key pointer, else a NUL-terminated key
bool delete_key(Db* db, std::string_view key);
int64_t get_expire(const Db* db, const Entry* e); // 0 = none
void set_expire(Db* db, Entry* e, int64_t when);
void set_string(Db* db, std::string_view key, std::string val, int64_t expire, bool keepttl);
void touch_watched(Db* db, std::string_view key);
void signal_ready(Db* db, std::string_view key);
void serve_ready_keys(Db* db);
size_t approx_size(Entry* e, int samples);
void flush_db(Db* db, bool notify);
bool expire_if_needed(Db* db, Entry* e);
// Hands freed memory back to the system shortly after much has been freed (or after any flush, with force):
// the allocator otherwise keeps freed pages of a shrunk keyspace. Called after commands and by the sweep.
void release_memory(Db* db, bool force);
// A value as bytes that carry its key and expiry (serialize_value), and back: decode_value gives a keyless
// entry holding the value (none for bytes that are not an intact value), and its key and expiry when asked.
std::string serialize_value(const Db* db, const Entry* e);
Entry* decode_value(std::string_view bytes, std::string* key = nullptr, int64_t* expire = nullptr);

// SCAN-style cursors, and the options of HSCAN, SSCAN and ZSCAN (key cursor [MATCH p] [COUNT n]); false with
// the error sent.
bool parse_cursor(std::string_view s, uint64_t& v);
struct CollScan {
    uint64_t cursor = 0;
    const std::string* pat = nullptr;
    long long count = 10;
};
bool parse_coll_scan(RaClient* c, const Args& a, CollScan& o);
// One step of a scan over a general container ordered by member hash: up to count elements from the cursor
// (and every further one sharing the last hash, so a cursor never splits them); the next cursor, 0 at the
// end.
template <class C, class F>
uint64_t hash_order_scan(const C& cont, uint64_t cursor, long long count, F&& fn) {
    auto it = cont.lower_bound(cursor);
    long long n = 0;
    uint64_t last = 0;
    for (; it != cont.end(); ++it) {
        const SetEntry& k = key_of(*it);
        if (n >= count && k.h != last)
            return k.h ? k.h : 1;
        fn(*it);
        last = k.h;
        n++;
    }
    return 0;
}
inline const SetEntry& key_of(const SetEntry& e) {
    return e;
}
template <class V> const SetEntry& key_of(const std::pair<const SetEntry, V>& kv) {
    return kv.first;
}

// Random picks (HRANDFIELD, SRANDMEMBER, ZRANDMEMBER): the count argument, and positions out of size for it
// (negative: that many, repeats allowed; else distinct, at most size).
bool parse_rand_count(RaClient* c, const std::string& s, long long& n);
std::vector<size_t> rand_positions(long long n, size_t size);
// The count of LPOP, RPOP, SPOP, ZPOPMIN and ZPOPMAX: not negative. false with the error sent.
bool parse_pop_count(RaClient* c, const std::string& s, long long& count);
// HDEL, SREM and ZREM: takes the fields (members) named from a[2] on out of the collection of type t at a[1]
// with del, replies with how many went and, when any did, hands the changed collection to done.
void remove_members(RaClient* c, Db* db, const Args& a, Type t, bool (*del)(Entry*, std::string_view),
                    void (*done)(Db*, Entry*));
// Sets for the sorted-set commands that take them as inputs, and the store of set results.
bool set_has(const Entry* e, std::string_view m);
bool set_add(Entry* e, std::string_view m);

// Sorted-set values for the commands built on them (geo sets): a member's score, setting one (the member may
// be new), announcing the change (an emptied set is deleted), the members with lo <= score < hi in score
// order (until fn answers false), and replacing a key with a new set (deleted when empty; returns the count).
bool zscore(const Entry* e, std::string_view m, double& s);
void zput(Entry* e, std::string_view m, double score);
void zset_done(Db* db, Entry* e, bool created, bool changed);
void zset_scores_between(const Entry* e, double lo, double hi,
                         const std::function<bool(std::string_view, double)>& fn);
long long store_zset(Db* db, const std::string& dst,
                     const std::vector<std::pair<std::string, double>>& items);

// Families.
void register_key_commands(std::vector<Cmd>& t);
void register_string_commands(std::vector<Cmd>& t);
void register_list_commands(std::vector<Cmd>& t);
void register_hash_commands(std::vector<Cmd>& t);
void register_set_commands(std::vector<Cmd>& t);
void register_zset_commands(std::vector<Cmd>& t);
void register_sort_commands(std::vector<Cmd>& t);
void register_bitmap_commands(std::vector<Cmd>& t);
void register_hll_commands(std::vector<Cmd>& t);
void register_geo_commands(std::vector<Cmd>& t);
void register_stream_commands(std::vector<Cmd>& t);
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
// Blocking commands: the timeout argument as a deadline in ms (0 = none; false with the error sent), and
// what a blocking command does when its keys hold nothing: wait on them (the block callback is told), answer
// at once inside EXEC (nil, as a bulk for the move forms), or, while a blocked command is rerun, mark it.
bool parse_block_timeout(RaClient* c, const std::string& s, int64_t& deadline);
// What follows the direction word of [B]LMPOP and [B]ZMPOP, from position from: [COUNT n], 1 when absent.
// false with the error sent.
bool parse_mpop_count(RaClient* c, const Args& a, size_t from, long long& count);
void wait_for_keys(RaClient* c, Db* db, const Args& a, const std::vector<size_t>& keys, Type t,
                   int64_t deadline, bool bulk_nil);
void pubsub_unsubscribe_all(RaClient* c);
void execute(RaClient* c, Db* db, Args& a, const Cmd* cmd);
std::string cluster_moved(int slot);
inline constexpr const char* kCrossSlot = "CROSSSLOT Keys in request don't hash to the same slot";
int key_slot(std::string_view key);

} // namespace ra
