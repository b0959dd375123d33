// The store's side of Redis-protocol clients: the record of a partition's keys kept from the library's
// notices, chunks of keys (their layout, their cursor, their restore and the refusal of malformed ones),
// commands replayed at a replica with the mirrors of other hosts' clients, the master running a client's
// command, and the chunk read.
#include "stor_test_util.h"

#include "resp/ra.h"
#include "store/stor_ra.h"

#include <map>
#include <string>

namespace {

using namespace stor_test;

constexpr ULONG kRaApp = 0xD0000123u;

STOR_MGT_STATE* ra_mgr() {
    static STOR_MGT_STATE* m = [] {
        STOR_MGT_STATE* mg = mgr();
        Stor_mgt_set_ra_appid(mg, kRaApp);
        // The request service's part for replica-side clients: one released by its command's end goes.
        RaInstallBlockCallback([](RaClient* c, int signal) {
            if (RaGetClientCookie(c) == nullptr && signal != RA_SIGNAL_BLOCK)
                Stor_ra_free_replica_client(c, signal == RA_SIGNAL_TIMEDOUT, signal == RA_SIGNAL_TIMEDOUT);
            return 1;
        });
        return mg;
    }();
    return m;
}

std::string enc(const std::vector<std::string>& args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (auto& a : args)
        s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

// The n-th key name of the form <prefix><i> that belongs to partition p.
std::string key_in(ULONG p, int n, const std::string& prefix = "k") {
    for (int i = 0;; i++) {
        std::string k = prefix + std::to_string(i);
        if (ULONG(RaKeyHashSlot(k.data(), k.size())) / 16 == p && n-- == 0)
            return k;
    }
}

STOR_RA_XACT_PROP prop(USHORT action, ULONG client_id = 7, UCHAR ignore = 0) {
    return STOR_RA_XACT_PROP{STOR_RAACTIONPROP_CODE, 0x0A000005u, client_id, action, ignore, 0};
}

// A command request of partition p as the request service builds it.
STOR_OBJDSC* request(ULONG p, const std::string& cmd, const STOR_RA_XACT_PROP* pp) {
    VESK_OBJKEY k = key(kRaApp, p, 0, 0, 0, 0x22);
    const ULONG plen = pp != nullptr ? sizeof *pp : 0;
    STOR_OBJDSC* d = Stor_alloc_obj(ra_mgr(), 0, nullptr, ULONG(cmd.size()), plen, 0, &k, 0, 0);
    EXPECT_NE(d, nullptr);
    auto* b = reinterpret_cast<UCHAR*>(d->phdr);
    memcpy(b + Stor_hdr_len(d->phdr), cmd.data(), cmd.size());
    if (pp != nullptr)
        memcpy(b + d->obj_len - plen, pp, plen);
    d->phdr->obj_flags |= STOR_OBJFLAGS_RA_SUPPORT;
    Stor_set_obj_params(d, 0, 0, 1, 0, nullptr, nullptr);
    return d;
}

// Applies a command to partition p's store as its master (with the client) or a replica (without).
int apply(STOR_STATE* ps, const std::vector<std::string>& args, const STOR_RA_XACT_PROP* pp = nullptr,
          RaClient* c = nullptr) {
    STOR_OBJDSC* d = request(ps->store_id, enc(args), pp);
    Stor_objdsc_xt(d)->ra_client = c;
    Sys_spin_guard g(&ps->st_slock);
    return Stor_update_obj(ps, next_uid(ps), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
}

// A replica's store of partition p, empty.
STOR_STATE* replica(ULONG p) {
    STOR_STATE* ps = store(p, ra_mgr());
    Stor_disable_timeouts(ps);
    Stor_ra_flush_db(ps);
    return ps;
}

// The serialized value of a key in the store's database ("" when absent).
std::string value_of(STOR_STATE* ps, const std::string& k) {
    char* out = nullptr;
    size_t len = 0;
    if (RaSerializeObject(k.data(), k.size(), static_cast<RaDb*>(ps->ra_state.db), &out, &len) != RA_OK)
        return "";
    std::string s(out, len);
    RaFreeBuffer(out);
    return s;
}

std::map<std::string, std::string> contents(STOR_STATE* ps) {
    std::map<std::string, std::string> m;
    for (STOR_RAKEYDSC* d = ps->ra_state.chg_front; d != nullptr; d = d->next) {
        std::string k(d->key, d->keylen);
        m[k] = value_of(ps, k);
    }
    return m;
}

std::vector<std::string> chunks_of(STOR_STATE* ps, REPL_UID first = STOR_INITIAL_UID) {
    std::vector<std::string> out;
    ULONGLONG cursor = STOR_RA_NO_CURSOR;
    ULONG seq = STOR_RA_NO_SEQ;
    for (;;) {
        void* c = nullptr;
        ULONG len = 0;
        EXPECT_EQ(Stor_ra_create_chunk(ps, &cursor, &seq, first, &c, &len), 1);
        if (c == nullptr)
            break;
        out.emplace_back(static_cast<char*>(c), len);
        Sys_free(c);
        if (cursor == STOR_RA_NO_CURSOR)
            break;
    }
    return out;
}

STOR_RA_CHKHDR chunk_hdr(const std::string& c) {
    STOR_RA_CHKHDR h;
    memcpy(&h, c.data() + STOR_HDR_LEN, sizeof h);
    return h;
}

// ---------------------------------------------------------------------------------------------------------

TEST(StorRa, ChunkAndPropertyLayoutsAreTheWireFormats) {
    STOR_STATE* ps = replica(3);
    const std::string k = key_in(3, 0);
    ASSERT_EQ(apply(ps, {"SET", k, "hello"}), STOR_RET_OBJ_CREATED);
    const std::string v = value_of(ps, k);
    ASSERT_FALSE(v.empty());
    // A chunk written byte by byte: header room, the chunk header, one entry.
    std::string c(STOR_HDR_LEN, '\0');
    auto u32 = [&](uint32_t x) { c.append(reinterpret_cast<const char*>(&x), 4); };
    u32(0xA5A50812u);
    const uint32_t len = uint32_t(STOR_HDR_LEN + 24 + 16 + k.size() + 1 + v.size());
    u32(len);
    u32(1);
    u32(0xFFFFFFFAu);
    u32(0);
    u32(0);
    u32(0xA5A50814u);
    u32(uint32_t(k.size()));
    u32(uint32_t(v.size()));
    u32(77);
    c += k;
    c.push_back('\0');
    c += v;
    ASSERT_EQ(c.size(), len);
    EXPECT_EQ(Stor_ra_check_chunk(c.data(), ULONG(c.size())), 1);
    // The store builds the same bytes for that key, but for the update id.
    auto built = chunks_of(ps);
    ASSERT_EQ(built.size(), 1u);
    std::string mine = built[0];
    memset(&mine[STOR_HDR_LEN + 24 + 12], 0, 4);
    std::string theirs = c;
    memset(&theirs[STOR_HDR_LEN + 24 + 12], 0, 4);
    EXPECT_EQ(mine, theirs);
    // The action property: code, host, client, action (u16 at 12), master-ignore (byte 14).
    STOR_RA_XACT_PROP p = prop(STOR_RA_ACT_MULTI, 9, 1);
    const unsigned char want[16] = {0x15, 0x08, 0xA5, 0xA5, 5, 0, 0, 10, 9, 0, 0, 0, 2, 0, 1, 0};
    EXPECT_EQ(memcmp(&p, want, 16), 0);
}

TEST(StorRa, TheStoreRecordsEveryKeyAndItsSize) {
    STOR_STATE* ps = replica(5);
    const std::string a = key_in(5, 0), b = key_in(5, 1);
    const ULONG objs = ps->nobj;
    ASSERT_EQ(apply(ps, {"SET", a, std::string(1000, 'x')}), STOR_RET_OBJ_CREATED); // also the support object
    ASSERT_EQ(apply(ps, {"RPUSH", b, "1", "2", "3"}), STOR_RET_OBJ_UPDATED);
    EXPECT_EQ(ps->nra_obj, 2u);
    EXPECT_EQ(ps->nobj, objs + 3);
    EXPECT_GE(ps->ra_mem, 1000u);
    STOR_RAKEYDSC* da = Stor_ra_find_keydsc(ps, a.data(), ULONG(a.size()));
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->objlen, 1000u);
    // An overwrite moves the key to the end of the change queue with a later sequence number.
    const ULONG seq = da->seqno;
    ASSERT_EQ(ps->ra_state.chg_front, da);
    ASSERT_EQ(apply(ps, {"SET", a, "short"}), STOR_RET_OBJ_UPDATED);
    EXPECT_EQ(ps->ra_state.chg_rear, da);
    EXPECT_NE(da->seqno, seq);
    EXPECT_EQ(da->objlen, 5u);
    ASSERT_EQ(apply(ps, {"DEL", a}), STOR_RET_OBJ_UPDATED);
    EXPECT_EQ(Stor_ra_find_keydsc(ps, a.data(), ULONG(a.size())), nullptr);
    EXPECT_EQ(ps->nra_obj, 1u);
    // A flush empties the record and its counts.
    Stor_ra_flush_db(ps);
    EXPECT_EQ(ps->nra_obj, 0u);
    EXPECT_EQ(ps->ra_mem, 0u);
    EXPECT_EQ(ps->ra_state.nkeydsc, 0u);
    EXPECT_EQ(RaDbSize(static_cast<RaDb*>(ps->ra_state.db)), 0u);
}

TEST(StorRa, ChunksCarryEveryKeyAndRestoreItIncludingLongNamesAndValues) {
    STOR_STATE* ps = replica(9);
    for (int i = 0; i < 300; i++)
        ASSERT_GT(apply(ps, {"SET", key_in(9, i), "value" + std::to_string(i)}), 0);
    const std::string big_value_key = key_in(9, 0, "bv"),
                      long_name = std::string(100 * 1024, 'n') + "{" + key_in(9, 0, "t") + "}";
    ASSERT_GT(apply(ps, {"SET", big_value_key, std::string(20000, 'v')}), 0);
    ASSERT_GT(apply(ps, {"HSET", long_name, "f", "x"}), 0);
    const auto before = contents(ps);
    ASSERT_EQ(before.size(), 302u);
    auto chunks = chunks_of(ps);
    ASSERT_GT(chunks.size(), 5u);
    size_t keys = 0;
    for (const std::string& c : chunks) {
        STOR_RA_CHKHDR h = chunk_hdr(c);
        EXPECT_EQ(h.chunklen, c.size());
        EXPECT_EQ(Stor_ra_check_chunk(c.data(), ULONG(c.size())), 1);
        ASSERT_GE(h.nobj, 1u);
        keys += h.nobj;
        // A chunk is at most 4096 bytes unless one key alone needs more.
        if (c.size() > STOR_RA_CHUNK_LEN)
            EXPECT_EQ(h.nobj, 1u);
    }
    EXPECT_EQ(keys, 302u);
    Stor_ra_flush_db(ps);
    for (const std::string& c : chunks)
        ASSERT_EQ(Stor_RA_receive_chunk(ps, c.data(), ULONG(c.size()), 1), 1);
    EXPECT_EQ(contents(ps), before);
    EXPECT_EQ(ps->nra_obj, 302u);
    // Restored once more without from_update, keys that exist stay as they are.
    ASSERT_EQ(apply(ps, {"SET", big_value_key, "changed"}), STOR_RET_OBJ_UPDATED);
    for (const std::string& c : chunks)
        ASSERT_EQ(Stor_RA_receive_chunk(ps, c.data(), ULONG(c.size()), 0), 1);
    EXPECT_NE(value_of(ps, big_value_key), before.at(big_value_key));
}

TEST(StorRa, ACursorGoesOnWhereItEndedAfterItsKeyChangedOrWent) {
    STOR_STATE* ps = replica(11);
    for (int i = 0; i < 100; i++)
        ASSERT_GT(apply(ps, {"SET", key_in(11, i), std::string(200, 'a')}), 0);
    ULONGLONG cursor = STOR_RA_NO_CURSOR;
    ULONG seq = STOR_RA_NO_SEQ;
    void* c = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_ra_create_chunk(ps, &cursor, &seq, STOR_INITIAL_UID, &c, &len), 1);
    const ULONG first = chunk_hdr(std::string(static_cast<char*>(c), len)).nobj;
    Sys_free(c);
    ASSERT_NE(cursor, STOR_RA_NO_CURSOR);
    // The cursor's key is overwritten (it moves to the end) and the one after it deleted: the next chunk
    // starts at the first key not changed before the cursor's sequence number, and every key still comes.
    STOR_RAKEYDSC* at = stor_ra_keydsc_at(ps, cursor);
    ASSERT_NE(at, nullptr);
    const std::string moved(at->key, at->keylen), gone(at->next->key, at->next->keylen);
    ASSERT_EQ(apply(ps, {"SET", moved, "new"}), STOR_RET_OBJ_UPDATED);
    ASSERT_EQ(apply(ps, {"DEL", gone}), STOR_RET_OBJ_UPDATED);
    size_t rest = 0;
    bool saw_moved = false;
    while (cursor != STOR_RA_NO_CURSOR) {
        ASSERT_EQ(Stor_ra_create_chunk(ps, &cursor, &seq, STOR_INITIAL_UID, &c, &len), 1);
        if (c == nullptr)
            break;
        std::string s(static_cast<char*>(c), len);
        Sys_free(c);
        rest += chunk_hdr(s).nobj;
        saw_moved = saw_moved || s.find(moved + '\0') != std::string::npos;
    }
    EXPECT_TRUE(saw_moved);
    EXPECT_EQ(first + rest, 99u);
    // A cursor that names no descriptor in use resumes by its sequence number alone.
    cursor = 1ull << 40;
    seq = STOR_RA_NO_SEQ + 1;
    EXPECT_EQ(Stor_ra_create_chunk(ps, &cursor, &seq, STOR_INITIAL_UID, &c, &len), 1);
    ASSERT_NE(c, nullptr);
    Sys_free(c);
}

TEST(StorRa, MalformedChunksAreRefusedWholeWithoutARestart) {
    STOR_STATE* ps = replica(13);
    ASSERT_GT(apply(ps, {"SET", key_in(13, 0), "a"}), 0);
    ASSERT_GT(apply(ps, {"SET", key_in(13, 1), "b"}), 0);
    const std::string good = chunks_of(ps).at(0);
    ASSERT_EQ(chunk_hdr(good).nobj, 2u);
    Stor_ra_flush_db(ps);
    const size_t e0 = STOR_HDR_LEN + 24; // first entry
    const std::string other = key_in(14, 0);
    struct Case {
        const char* what;
        std::function<std::string(std::string)> spoil;
    } cases[] = {
        {"short", [](std::string c) { return c.substr(0, STOR_HDR_LEN + 10); }},
        {"chunk code",
         [](std::string c) {
             c[STOR_HDR_LEN] ^= 1;
             return c;
         }},
        {"chunklen past the bytes",
         [](std::string c) {
             c.resize(c.size() - 1);
             return c;
         }},
        {"more entries than bytes",
         [](std::string c) {
             c[STOR_HDR_LEN + 8] = 3;
             return c;
         }},
        {"entry code",
         [&](std::string c) {
             c[e0] ^= 1;
             return c;
         }},
        {"value past the end",
         [&](std::string c) {
             c[e0 + 8] = char(0x7F);
             return c;
         }},
        {"key without its zero byte",
         [&](std::string c) {
             c[e0 + 16 + c[e0 + 4]] = 'z';
             return c;
         }},
        {"key of another partition",
         [&](std::string c) {
             memcpy(&c[e0 + 16], other.data(), std::min<size_t>(other.size(), size_t(c[e0 + 4])));
             return c;
         }},
    };
    for (const Case& k : cases) {
        std::string bad = k.spoil(good);
        EXPECT_EQ(Stor_RA_receive_chunk(ps, bad.data(), ULONG(bad.size()), 1), -1) << k.what;
        EXPECT_EQ(ps->nra_obj, 0u) << k.what;
    }
    ASSERT_EQ(Stor_RA_receive_chunk(ps, good.data(), ULONG(good.size()), 1), 1);
    EXPECT_EQ(ps->nra_obj, 2u);
}

TEST(StorRa, AReplicaMirrorsTransactionsAndBlockedCommandsOfOtherHostsClients) {
    STOR_STATE* ps = replica(17);
    const std::string w = key_in(17, 0), l = key_in(17, 1);
    // A watch, then a transaction's commands, then its EXEC: the mirror queues them and runs them at EXEC.
    auto p1 = prop(STOR_RA_ACT_WATCH);
    ASSERT_GT(apply(ps, {"WATCH", w}, &p1), 0);
    auto p2 = prop(STOR_RA_ACT_MULTI);
    ASSERT_GT(apply(ps, {"SET", w, "in-tx"}, &p2), 0);
    EXPECT_EQ(value_of(ps, w), "");
    auto p3 = prop(STOR_RA_ACT_EXEC);
    ASSERT_GT(apply(ps, {"EXEC"}, &p3), 0);
    EXPECT_NE(value_of(ps, w), "");
    // A discarded transaction changes nothing.
    auto p4 = prop(STOR_RA_ACT_MULTI, 8);
    ASSERT_GT(apply(ps, {"DEL", w}, &p4), 0);
    auto p5 = prop(STOR_RA_ACT_END, 8, 1);
    ASSERT_GT(apply(ps, {"DISCARD"}, &p5), 0);
    EXPECT_NE(value_of(ps, w), "");
    // A blocked pop's mirror is served by a later push exactly as its master's client, and goes.
    auto b1 = prop(STOR_RA_ACT_PLAIN, 21);
    ASSERT_GT(apply(ps, {"BLPOP", l, "0"}, &b1), 0);
    auto pushp = prop(STOR_RA_ACT_PLAIN, 22);
    ASSERT_GT(apply(ps, {"RPUSH", l, "x", "y"}, &pushp), 0);
    EXPECT_EQ(value_of(ps, l).find('x'), std::string::npos); // x went to the blocked pop
    // A pop timed out at its master is released here at the same point: a later push stays in the list.
    auto b2 = prop(STOR_RA_ACT_PLAIN, 23);
    ASSERT_GT(apply(ps, {"BLPOP", key_in(17, 2), "5"}, &b2), 0);
    auto t2 = prop(STOR_RA_ACT_TIMEOUT, 23, 1);
    ASSERT_GT(apply(ps, {}, &t2), 0);
    ASSERT_GT(apply(ps, {"RPUSH", key_in(17, 2), "kept"}, &pushp), 0);
    EXPECT_NE(value_of(ps, key_in(17, 2)).find("kept"), std::string::npos);
    // The mirror of a pop whose connection ended goes too.
    auto b3 = prop(STOR_RA_ACT_PLAIN, 24);
    ASSERT_GT(apply(ps, {"BLPOP", key_in(17, 3), "0"}, &b3), 0);
    auto e3 = prop(STOR_RA_ACT_END, 24, 1);
    ASSERT_GT(apply(ps, {}, &e3), 0);
    ASSERT_GT(apply(ps, {"RPUSH", key_in(17, 3), "kept"}, &pushp), 0);
    EXPECT_NE(value_of(ps, key_in(17, 3)).find("kept"), std::string::npos);
    // Releasing the store's blocked clients ends what is left.
    auto b4 = prop(STOR_RA_ACT_PLAIN, 25);
    ASSERT_GT(apply(ps, {"BLPOP", key_in(17, 4), "0"}, &b4), 0);
    Stor_ra_cleanup_blocked_clients(ps, 1);
    ASSERT_GT(apply(ps, {"RPUSH", key_in(17, 4), "kept"}, &pushp), 0);
    EXPECT_NE(value_of(ps, key_in(17, 4)).find("kept"), std::string::npos);
}

TEST(StorRa, TheMasterRunsTheCommandOnTheClientThatSentIt) {
    STOR_STATE* ps = store(19, ra_mgr());
    Stor_enable_timeouts(ps);
    static std::string written;
    RaInstallWriterCallback([](RaClient*, const char* b, size_t n) {
        written.append(b, n);
        return long(n);
    });
    // Keyed writes go to the store as its requests with the client; reads run on the store's database.
    static STOR_STATE* target;
    target = ps;
    RaInstallCmdHashslotCallback([](RaClient* c, int, int is_write, int kind) {
        if (kind == RA_CMD_SERVER)
            return 0;
        if (!is_write)
            return Stor_ra_run_read(target, c);
        const char* cmd;
        size_t len;
        RaGetPendingCommand(c, &cmd, &len);
        auto p = prop(STOR_RA_ACT_PLAIN);
        STOR_OBJDSC* d = request(target->store_id, std::string(cmd, len), &p);
        Stor_objdsc_xt(d)->ra_client = c;
        Sys_spin_guard g(&target->st_slock);
        Stor_update_obj(target, next_uid(target), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
        return 0;
    });
    RaClient* c = RaCreateClient();
    RaSetClientCookie(c, &written);
    auto feed = [&](const std::string& bytes) {
        written.clear();
        char* buf;
        size_t room;
        void* arg;
        RaPrepareClientRead(c, &buf, &room, &arg);
        memcpy(buf, bytes.data(), bytes.size());
        RaProcessClientRead(c, bytes.size(), arg);
        RaWriteToClient(c);
        return written;
    };
    const std::string k = key_in(19, 0);
    EXPECT_EQ(feed(enc({"INCR", k})), ":1\r\n");
    EXPECT_EQ(feed(enc({"INCRBY", k, "41"})), ":42\r\n");
    EXPECT_EQ(feed(enc({"GET", k})), "$2\r\n42\r\n");
    EXPECT_NE(Stor_ra_find_keydsc(ps, k.data(), ULONG(k.size())), nullptr);
    RaFreeClient(c);
    RaInstallCmdHashslotCallback(nullptr);
    RaInstallWriterCallback(nullptr);
}

TEST(StorRa, AChunkReadPagesThroughThePartitionByACheckedCursor) {
    STOR_STATE* ps = replica(21);
    for (int i = 0; i < 200; i++)
        ASSERT_GT(apply(ps, {"SET", key_in(21, i), std::string(100, 'c')}), 0);
    VESK_OBJKEY k = key(kRaApp, 21, STOR_RA_CHUNK_OBJ, 0, 0, 0x22);
    size_t keys = 0;
    for (int n = 0; n < 100; n++) {
        STOR_OBJDSC* d = nullptr;
        ULONG len = 0;
        ASSERT_EQ(Stor_read_obj(ps, 0, 0, 0, 0, 5, k, &d, &len, nullptr, nullptr), 1);
        ASSERT_NE(d, nullptr);
        std::string c(reinterpret_cast<char*>(d->phdr), len);
        EXPECT_TRUE(d->phdr->obj_flags & STOR_OBJFLAGS_RA_CHUNK);
        Stor_release_obj(ra_mgr(), d);
        STOR_RA_CHKHDR h = chunk_hdr(c);
        keys += h.nobj;
        if (h.next_pkd == STOR_RA_NO_CURSOR)
            break;
        k.ext_obj_id.u64_comp[0] = h.next_pkd;
        k.obj_id.u32_comp[2] = h.next_seqno;
    }
    EXPECT_EQ(keys, 200u);
    // A cursor from a client that names nothing in use reads from the sequence number, never follows it.
    k.ext_obj_id.u64_comp[0] = 0xDEADBEEFull;
    k.obj_id.u32_comp[2] = STOR_RA_NO_SEQ + 1;
    STOR_OBJDSC* d = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_read_obj(ps, 0, 0, 0, 0, 5, k, &d, &len, nullptr, nullptr), 1);
    Stor_release_obj(ra_mgr(), d);
}

} // namespace
