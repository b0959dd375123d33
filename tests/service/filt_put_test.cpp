// What a put, metadata update or replication-data request becomes, from its header and extended-data header
// as received: the request kind, flags, lock ticket and object settings, the parts of the body, or the reply
// that refuses a request the client library never sends. And the reply code of each store answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/filt_keys.h"
#include "service/filt_put.h"

#include "partition/part_hdr.h"
#include "store/stor_hdr.h"

namespace {

constexpr uint32_t kTkt = 0x00051234; // request id 5, client 0x1234

CLMSG_HDR put(uint32_t param1, uint32_t data_len = 10) {
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.msg_type = CLMSG_PUT_REQ_MSG;
    h.key.app_id = 7;
    h.key.obj_id.u32_comp[0] = 1;
    h.param1 = param1;
    h.data_len = data_len;
    h.body_len = data_len;
    return h;
}

struct Case {
    const char* what;
    CLMSG_HDR h;
    bool compat_218;
    int32_t reject;                        // expected reject code (0: accepted)
    void (*check)(const FILT_PUT_PLAN& p); // further checks of an accepted plan
};

CLMSG_HDR with(CLMSG_HDR h, void (*f)(CLMSG_HDR&)) {
    f(h);
    return h;
}

TEST(FiltPutPlan, HeadersBecomeRequestsOrRefusals) {
    const Case cases[] = {
        {"create", put(0x8000), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.req_type, 1);
             EXPECT_EQ(p.put_switch, 0);
             EXPECT_EQ(p.set_params, 1);
             EXPECT_EQ(p.lock_tkt, 0u);
             EXPECT_EQ(p.coh_policy, 3);
         }},
        {"create or replace", put(0x8008), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.req_type, 3);
             EXPECT_EQ(p.put_switch, 1);
         }},
        {"plain update keeps the stored settings", put(0x200), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.req_type, 3);
             EXPECT_EQ(p.put_switch, 0);
             EXPECT_EQ(p.set_params, 0);
             EXPECT_EQ(p.flags, 0u);
         }},
        {"update with parameters restarting the timer", put(0x200 | 0x8000 | 0x800000), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.flags, 0x800u | 0x800000u);
             EXPECT_EQ(p.set_params, 2);
         }},
        {"put and lock asks for an owner-checked lock",
         with(put(0x400), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.lock_tkt, kTkt | (PART_TKT_REQ_LOCK << 24) | 0x40000000u);
             EXPECT_EQ(p.lock_req, 1);
         }},
        {"put and lock with an old host in the group",
         with(put(0x400), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), true, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.lock_tkt, kTkt | (PART_TKT_REQ_LOCK << 24)); }},
        {"put and lock without a request id", with(put(0x400), [](CLMSG_HDR& h) { h.lock_tkt = 0x1234; }),
         false, CLMSG_FAILED, nullptr},
        {"locked update that unlocks",
         with(put(0x200 | 0x800 | 0x1000), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.lock_tkt, kTkt | (PART_TKT_REQ_UNLOCK << 24)); }},
        {"locked update without a request id", with(put(0x800), [](CLMSG_HDR& h) { h.lock_tkt = 0x1234; }),
         false, CLMSG_FAILED, nullptr},
        {"lock and locked update at once", with(put(0xC00), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), false,
         CLMSG_FAILED, nullptr},
        {"a ticket the put does not take", with(put(0x8008), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), false,
         CLMSG_FAILED, nullptr},
        {"largest timeout in seconds", with(put(0), [](CLMSG_HDR& h) { h.ret_code = 0x103FFFFF; }), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.timeout, 0x103FFFFFu); }},
        {"timeout over the limit in seconds", with(put(0), [](CLMSG_HDR& h) { h.ret_code = 0x10400000; }),
         false, CLMSG_FAILED, nullptr},
        {"timeout over the limit in minutes", with(put(0), [](CLMSG_HDR& h) { h.ret_code = 0x11112; }), false,
         CLMSG_FAILED, nullptr},
        {"timeout of an unknown granularity", with(put(0), [](CLMSG_HDR& h) { h.ret_code = 0x20000001; }),
         false, CLMSG_FAILED, nullptr},
        {"body shorter than the parts", with(put(0), [](CLMSG_HDR& h) { h.body_len = 9; }), false,
         CLMSG_FAILED, nullptr},
        {"body longer than the parts", with(put(0), [](CLMSG_HDR& h) { h.body_len = 11; }), false,
         CLMSG_FAILED, nullptr},
        {"data over the largest object",
         with(put(0), [](CLMSG_HDR& h) { h.data_len = h.body_len = 0x40000001; }), false, CLMSG_FAILED,
         nullptr},
        {"metadata and index block", with(put(0x10), [](CLMSG_HDR& h) { h.body_len = 10 + 448; }), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.meta_len, 448u);
             EXPECT_EQ(p.index_len, 320u);
             EXPECT_EQ(p.flags & 0x4u, 0x4u);
         }},
        {"metadata announced but not sent", put(0x10), false, CLMSG_FAILED, nullptr},
        {"conditional update", with(put(0x2200), [](CLMSG_HDR& h) { h.param2 = 77; }), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.flags & 0x400u, 0x400u);
             EXPECT_EQ(p.update_id, 77u);
         }},
        {"master copy in a remote store", put(0x80000 | 0x20000), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.coh_policy, 2);
             EXPECT_EQ(p.obj_flags & STOR_OBJFLAGS_MST_PEND, STOR_OBJFLAGS_MST_PEND);
         }},
        // Only a create makes a pending master: an update keeps the stored object's role, also one that
        // brings its own parameters.
        {"update with parameters under the notify policy", put(0x200 | 0x8000 | 0x80000 | 0x20000), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.obj_flags & STOR_OBJFLAGS_MST_PEND, 0u); }},
        {"remote access of the first form", put(0x80000 | 0x10000), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.coh_policy, 1); }},
        {"refresh-ahead with its timeout", with(put(0x1 | 0x4), [](CLMSG_HDR& h) { h.param2 = 30; }), false,
         0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.obj_flags, STOR_OBJFLAGS_REFRESHA | STOR_OBJFLAGS_IMMUTABLE);
             EXPECT_EQ(p.bs_timeout, 30u);
         }},
        {"backing-store timeout over the limit", with(put(0x2), [](CLMSG_HDR& h) { h.param2 = 0x400000; }),
         false, CLMSG_FAILED, nullptr},
        {"data-set chunk",
         with(put(0x400000, 12),
              [](CLMSG_HDR& h) {
                  h.key.flags = 0x40;
                  h.key.obj_id.u8_comp[4] = 0xA7;
              }),
         false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.dataset, 1);
             EXPECT_EQ(p.contiguous, 1);
             EXPECT_EQ(p.obj_flags & STOR_OBJFLAGS_DATASET, STOR_OBJFLAGS_DATASET);
             EXPECT_EQ(p.extra_len, 0u);
         }},
        {"key/value put with room for blocks",
         with(put(0x8, 40),
              [](CLMSG_HDR& h) {
                  h.key.flags = 0x40;
                  h.key.obj_id.u8_comp[4] = 0xAA;
                  h.aux_param1 = 40 + 136 * 3;
              }),
         false, 0, [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.extra_len, 136u * 3); }},
        {"key/value put whose allocation length is below its data",
         with(put(0x8, 40),
              [](CLMSG_HDR& h) {
                  h.key.flags = 0x40;
                  h.key.obj_id.u8_comp[4] = 0xAA;
                  h.aux_param1 = 39;
              }),
         false, CLMSG_FAILED, nullptr},
        {"data-set chunk that locks or updates",
         with(put(0x400, 12),
              [](CLMSG_HDR& h) {
                  h.key.flags = 0x40;
                  h.key.obj_id.u8_comp[4] = 0xA7;
                  h.lock_tkt = 0x00010001;
              }),
         false, CLMSG_FAILED, nullptr},
        {"data-set chunk shorter than its header",
         with(put(0x8, 11),
              [](CLMSG_HDR& h) {
                  h.key.flags = 0x40;
                  h.key.obj_id.u8_comp[4] = 0xA7;
              }),
         false, CLMSG_FAILED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILT_PUT_PLAN p = Filt_put_plan(&c.h, nullptr, 0, c.compat_218, false);
        EXPECT_EQ(p.reject_code, c.reject);
        if (c.reject == 0 && c.check != nullptr)
            c.check(p);
    }
}

CLMSG_HDR meta(uint32_t param1) {
    CLMSG_HDR h = put(param1, 0);
    h.msg_type = CLMSG_UPDATEMETA_REQ_MSG;
    h.body_len = 448;
    return h;
}

CLMSG_HDR repl(uint32_t kind, uint32_t param1 = 0x1000000) {
    CLMSG_HDR h = put(param1);
    h.msg_type = CLMSG_REPL_DATA_REQ_MSG;
    h.param2 = kind;
    return h;
}

TEST(FiltPutPlan, MetadataUpdatesAndReplicationData) {
    const Case cases[] = {
        {"metadata update", meta(0), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.req_type, 3);
             EXPECT_EQ(p.flags, 0x1u);
             EXPECT_EQ(p.meta_len, 448u);
         }},
        {"metadata update with a new timeout",
         with(meta(0x800000), [](CLMSG_HDR& h) { h.ret_code = 0x10000010; }), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.flags, 0x800001u); }},
        {"metadata update with a bad timeout",
         with(meta(0x800000), [](CLMSG_HDR& h) { h.ret_code = 0x30000010; }), false, CLMSG_FAILED, nullptr},
        {"metadata update that unlocks", with(meta(0x1000), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), false,
         0, [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.lock_tkt, kTkt | (PART_TKT_REQ_UNLOCK << 24)); }},
        {"metadata update with a ticket without request id",
         with(meta(0), [](CLMSG_HDR& h) { h.lock_tkt = 9; }), false, CLMSG_FAILED, nullptr},
        {"metadata update carrying data",
         with(meta(0),
              [](CLMSG_HDR& h) {
                  h.data_len = 4;
                  h.body_len = 452;
              }),
         false, CLMSG_FAILED, nullptr},
        {"replication data", repl(1), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.req_type, 14);
             EXPECT_EQ(p.flags, 0u);
             EXPECT_EQ(p.no_reply, 0);
         }},
        {"replication of metadata", with(repl(3), [](CLMSG_HDR& h) { h.body_len += 448; }), false, 0,
         [](const FILT_PUT_PLAN& p) {
             EXPECT_EQ(p.flags, 0x4u);
             EXPECT_EQ(p.meta_len, 448u);
         }},
        {"replication that only touches", repl(4), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.flags, 0x400000u); }},
        {"replication kind 0", repl(0), false, CLMSG_FAILED, nullptr},
        {"replication kind 5", repl(5), false, CLMSG_FAILED, nullptr},
        {"replication kind far out", repl(0xFFFFFFFF), false, CLMSG_FAILED, nullptr},
        {"replication without replies", repl(1, 0), false, 0,
         [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.no_reply, 1); }},
        {"replication with a ticket", with(repl(1), [](CLMSG_HDR& h) { h.lock_tkt = kTkt; }), false,
         CLMSG_FAILED, nullptr},
        {"replication marked as a proxy update", repl(1, 0x1000000 | 0x40000), false, CLMSG_FAILED, nullptr},
        {"replication with its store's name",
         with(repl(1, 0x1000000 | 0x8000000),
              [](CLMSG_HDR& h) {
                  h.param3 = 5;
                  h.body_len += 5;
              }),
         false, 0, [](const FILT_PUT_PLAN& p) { EXPECT_EQ(p.name_len, 5u); }},
        {"replication with an empty store name", repl(1, 0x1000000 | 0x8000000), false, CLMSG_FAILED,
         nullptr},
        {"replication with a store name too long",
         with(repl(1, 0x1000000 | 0x8000000),
              [](CLMSG_HDR& h) {
                  h.param3 = 80;
                  h.body_len += 80;
              }),
         false, CLMSG_FAILED, nullptr},
        {"replication with stores to notify",
         with(repl(2),
              [](CLMSG_HDR& h) {
                  h.param6 = 20;
                  h.body_len += 448;
              }),
         false, CLMSG_NOT_IMPLEMENTED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILT_PUT_PLAN p = Filt_put_plan(&c.h, nullptr, 0, c.compat_218, false);
        EXPECT_EQ(p.reject_code, c.reject);
        if (c.reject == 0 && c.check != nullptr)
            c.check(p);
    }
}

// The keys of a put: the store's own key spaces and system objects are never a client's to write, and a
// parent is the null key or a user application's key whose partition is in range, whatever the put's type.
TEST(FiltPutPlan, KeysAClientMayWriteAndParentsItMayName) {
    auto app = [](CLMSG_HDR h, uint32_t app_id) {
        h.key.app_id = app_id;
        return h;
    };
    auto pinned = [](uint32_t app_id, uint32_t word0) {
        VESK_OBJKEY k{};
        k.app_id = app_id;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = word0;
        return k;
    };
    struct KeyCase {
        const char* what;
        uint32_t app_id;
        bool writable;
    } keys[] = {
        {"user application", 7, true},
        {"store test", 0x10000000, true},
        {"application information", 0x30000004, true},
        {"invocation results", 0x40000000, true},
        {"replaced application id", 0x70000007, true},
        {"dependency record", 0x20000007, false},
        {"event ring", 0x30000007, false},
        {"region event", 0x30000008, false},
        {"key-string object", 0x50000007, false},
        {"backing-store companion", 0x60000005, false},
        {"erase-behind object", 0x80000001, false},
        {"properties read", 0x90000007, false},
        {"read-through touch companion", 0xA0000007, false},
        {"extra-parents object", 0xC0000007, false},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.what);
        VESK_OBJKEY key{};
        key.app_id = k.app_id;
        key.obj_id.u32_comp[0] = 1;
        EXPECT_EQ(Filt_key_writable(key), k.writable);
        const int32_t want = k.writable ? 0 : CLMSG_FAILED;
        for (CLMSG_HDR h : {app(put(0x8000), k.app_id), app(meta(0), k.app_id), app(repl(1), k.app_id)})
            EXPECT_EQ(Filt_put_plan(&h, nullptr, 0, false, false).reject_code, want) << h.msg_type;
    }

    // Backing-store work lives in a companion the store finds again by the key's low 28 bits: only user
    // applications' objects take it.
    struct BsCase {
        const char* what;
        CLMSG_HDR h;
        int32_t reject;
    } bs[] = {
        {"write-behind of a user object", with(put(0x8002), [](CLMSG_HDR& h) { h.param2 = 5; }), 0},
        {"write-behind in the store test's space",
         with(put(0x8002),
              [](CLMSG_HDR& h) {
                  h.key.app_id = 0x10000309;
                  h.param2 = 5;
              }),
         CLMSG_FAILED},
        {"refresh-ahead of a system object",
         with(put(0x8001),
              [](CLMSG_HDR& h) {
                  h.key.app_id = 0x30000004;
                  h.param2 = 5;
              }),
         CLMSG_FAILED},
        {"write-behind now of a system object",
         with(put(0x8020), [](CLMSG_HDR& h) { h.key.app_id = 0x40000000; }), CLMSG_FAILED},
        {"an update of a system object", with(put(0x8200), [](CLMSG_HDR& h) { h.key.app_id = 0x30000004; }),
         0},
        {"replication data with backing-store settings of a system object",
         with(repl(1, 0x1000000 | 0x4000000), [](CLMSG_HDR& h) { h.key.app_id = 0x10000309; }), CLMSG_FAILED},
    };
    for (const BsCase& c : bs)
        EXPECT_EQ(Filt_put_plan(&c.h, nullptr, 0, false, false).reject_code, c.reject) << c.what;

    struct ParentCase {
        const char* what;
        VESK_OBJKEY parent;
        bool ok;
    } parents[] = {
        {"none", VESK_OBJKEY{}, true},
        {"a user object", pinned(7, 5), true},
        {"a user object hashed to its partition",
         [] {
             VESK_OBJKEY k{};
             k.app_id = 9;
             k.obj_id.u32_comp[0] = 0xF00D;
             return k;
         }(),
         true},
        {"a partition out of range", pinned(7, 0xF00D), false},
        {"a system object", pinned(0x30000001, 5), false},
        {"an erase-behind object", pinned(0x80000001, 5), false},
        {"a dependency record", pinned(0x20000007, 5), false},
        {"the store test", pinned(0x10000000, 5), false},
    };
    for (const ParentCase& c : parents) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Filt_parent_ok(c.parent, false), c.ok);
        for (int which = 0; which < 2; ++which) {
            CLMSG_HDR h = put(0x8000);
            (which == 0 ? h.aux_key : h.key2) = c.parent;
            EXPECT_EQ(Filt_put_plan(&h, nullptr, 0, false, false).reject_code, c.ok ? 0 : CLMSG_FAILED)
                << which;
            h.msg_type = CLMSG_REPL_DATA_REQ_MSG;
            h.param2 = 1;
            EXPECT_EQ(Filt_put_plan(&h, nullptr, 0, false, false).reject_code, c.ok ? 0 : CLMSG_FAILED)
                << which;
        }
        // A metadata update sets no parents: whatever its header holds there is not looked at.
        CLMSG_HDR h = meta(0);
        h.aux_key = c.parent;
        EXPECT_EQ(Filt_put_plan(&h, nullptr, 0, false, false).reject_code, 0);
        // A parent key list: null keys are skipped, every other key must be a parent.
        const VESK_OBJKEY list[] = {VESK_OBJKEY{}, pinned(7, 6), c.parent};
        EXPECT_EQ(Filt_parent_list_ok(list, 3, false), c.ok);
    }
}

// The extended-data header as the client library lays it out: code, two unused words, the block count,
// then {length, type} per block.
std::vector<uint8_t> ext_bytes(uint32_t code, uint32_t nblocks,
                               std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    std::vector<uint8_t> b(nblocks >= 3 ? 40 : 32, 0);
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + i] = uint8_t(v >> (8 * i));
    };
    put32(0, code);
    put32(12, nblocks);
    for (size_t i = 0; i < blocks.size() && 16 + 8 * i + 8 <= b.size(); ++i) {
        put32(16 + 8 * i, blocks[i].first);
        put32(20 + 8 * i, blocks[i].second);
    }
    return b;
}

TEST(FiltPutPlan, ExtendedDataHeader) {
    // Announced: the first call only says how much to read.
    CLMSG_HDR h = put(0x4000);
    h.body_len = 32 + 10;
    FILT_PUT_PLAN p = Filt_put_plan(&h, nullptr, 0, false, false);
    EXPECT_EQ(p.reject_code, 0);
    EXPECT_EQ(p.ext_len, 32u);
    // A body too short to hold the header it announces is refused before any of it is read: a plain body
    // of 23 bytes, as a client may send with the bit set by mistake.
    h.body_len = h.data_len = 23;
    EXPECT_EQ(Filt_put_plan(&h, nullptr, 0, false, false).reject_code, CLMSG_FAILED);
    // A header of three blocks whose third descriptor did not fit the body: only its first 32 bytes.
    h.body_len = 32 + 10;
    h.data_len = 10;
    EXPECT_EQ(Filt_put_plan(&h, ext_bytes(CLMSG_EXTHDR_CODE, 3, {{1, 1}, {1, 2}}).data(), 32, false, false)
                  .reject_code,
              CLMSG_FAILED);
    const std::vector<uint8_t> three =
        ext_bytes(CLMSG_EXTHDR_CODE, 3, {{12, MGTI_EXTDATA_PROPSPEC}, {5, MGTI_EXTDATA_KEYSTRING}, {80, 3}});
    EXPECT_EQ(Filt_put_ext_more(three.data()), 8u);
    EXPECT_EQ(Filt_put_ext_more(ext_bytes(CLMSG_EXTHDR_CODE, 2, {}).data()), 0u);

    h.body_len = 40 + 10 + 12 + 5 + 80;
    p = Filt_put_plan(&h, three.data(), 40, false, false);
    EXPECT_EQ(p.reject_code, 0);
    EXPECT_EQ(p.prop_len, 12u);
    EXPECT_EQ(p.kstr_len, 5u);
    EXPECT_EQ(p.parents_len, 80u);
    EXPECT_EQ(p.ext_len, 40u);

    struct Bad {
        const char* what;
        std::vector<uint8_t> ext;
        uint32_t body_len;
    };
    const Bad bad[] = {
        {"wrong code", ext_bytes(0xA5A50701, 1, {{12, MGTI_EXTDATA_PROPSPEC}}), 32 + 10 + 12},
        {"no blocks", ext_bytes(CLMSG_EXTHDR_CODE, 0, {}), 32 + 10},
        {"four blocks", ext_bytes(CLMSG_EXTHDR_CODE, 4, {}), 40 + 10},
        {"a block of no type", ext_bytes(CLMSG_EXTHDR_CODE, 1, {{12, MGTI_EXTDATA_NULL}}), 32 + 10 + 12},
        {"a block of type 4", ext_bytes(CLMSG_EXTHDR_CODE, 1, {{12, 4}}), 32 + 10 + 12},
        {"an empty block", ext_bytes(CLMSG_EXTHDR_CODE, 1, {{0, MGTI_EXTDATA_KEYSTRING}}), 32 + 10},
        {"a type twice", ext_bytes(CLMSG_EXTHDR_CODE, 2, {{3, 1}, {4, 1}}), 32 + 10 + 7},
        {"parents not whole keys", ext_bytes(CLMSG_EXTHDR_CODE, 1, {{41, MGTI_EXTDATA_PARENTS}}),
         32 + 10 + 41},
        {"blocks longer than the body", ext_bytes(CLMSG_EXTHDR_CODE, 1, {{12, MGTI_EXTDATA_PROPSPEC}}),
         32 + 10},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        CLMSG_HDR hb = put(0x4000);
        hb.body_len = b.body_len;
        EXPECT_EQ(Filt_put_plan(&hb, b.ext.data(), uint32_t(b.ext.size()), false, false).reject_code,
                  CLMSG_FAILED);
    }
}

TEST(FiltPutPlan, StoreAnswersBecomeReplyCodes) {
    struct Case {
        int32_t answer;
        bool put_switch;
        uint32_t lock_tkt;
        int32_t reply;
        bool known;
    };
    const uint32_t lock = kTkt | (1u << 24) | 0x40000000u;
    const Case cases[] = {
        {STOR_RET_OBJ_CREATED, true, 0, 2, true},
        {STOR_RET_OBJ_UPDATED, true, 0, 3, true},
        {STOR_RET_OBJ_CREATED, false, 0, 1, true},
        {STOR_RET_OBJ_UPDATED, false, 0, 1, true},
        {1, false, 0, 1, true},
        {4, false, 0, 4, true},
        {-217, false, 0, -16, true},
        {-211, false, 0, -12, true},
        {-210, false, 0, CLMSG_EXISTS, true},
        {-209, false, 0, CLMSG_VERSION_MISMATCH, true},
        {-204, false, 0, CLMSG_NO_MEMORY, true},
        {-203, false, 0, CLMSG_NOT_FOUND, true},
        {-202, false, 0, CLMSG_LOCKED, true},
        {-201, false, 0, CLMSG_FAILED, true},
        {-102, false, 0, CLMSG_NO_MEMORY, true},
        {-101, false, 0, CLMSG_FAILED, true},
        {-205, false, 0, CLMSG_FAILED, false},
        // A granted lock comes back as its ticket, even when its top bit makes it read negative.
        {int32_t(lock | 0x80000000u), false, lock, int32_t(lock | 0x80000000u), true},
        {-202, false, lock, CLMSG_LOCKED, true},
    };
    for (const Case& c : cases) {
        bool known = false;
        EXPECT_EQ(Filt_put_reply_code(c.answer, c.put_switch, c.lock_tkt, &known), c.reply) << c.answer;
        EXPECT_EQ(known, c.known) << c.answer;
    }
}

// A put while the store's high-memory flag is set: not ready while the stores hold at most half the high
// limit (the memory is held elsewhere and soon given back), out of memory otherwise. The start of a transient
// period and the end of any period are traced once, however many puts meet them.
TEST(FiltPutHighMemory, NotReadyWhileTransientOutOfMemoryOtherwise) {
    constexpr uint64_t kMB = 1024 * 1024, kLimit = 1000 * kMB;
    struct Step {
        const char* what;
        bool refused;         // the flag is set (else: a put's object was allocated)
        uint64_t store_bytes; // the stores' bytes as last counted
        int64_t now;
        int32_t reply;     // of a refused put
        const char* trace; // traced by this step, or none
    } steps[] = {
        {"transient starts", true, 300 * kMB, 1000, CLMSG_NOT_READY,
         "Transient high memory use detected; server now not ready (high limit 1000 MB, store 300 MB)"},
        {"still transient", true, 500 * kMB, 1100, CLMSG_NOT_READY, nullptr},
        {"resolved", false, 400 * kMB, 1600, 0,
         "Transient high memory use resolved; server now ready (duration 600 msec; high limit 1000 MB, store "
         "400 "
         "MB)"},
        {"nothing to resolve", false, 400 * kMB, 1700, 0, nullptr},
        {"stores are full", true, 501 * kMB, 2000, CLMSG_NO_MEMORY, nullptr},
        {"still full", true, 900 * kMB, 2500, CLMSG_NO_MEMORY, nullptr},
        {"resolved again", false, 700 * kMB, 4000, 0,
         "High store memory use resolved (duration 2000 msec; high limit 1000 MB, 700, MB)"},
    };
    FILT_HIGHMEM hm;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        testing::internal::CaptureStderr();
        if (s.refused)
            EXPECT_EQ(Filt_put_high_memory(&hm, kLimit, s.store_bytes, s.now), s.reply);
        else
            Filt_put_memory_available(&hm, kLimit, s.store_bytes, s.now);
        const std::string t = testing::internal::GetCapturedStderr();
        if (s.trace != nullptr)
            EXPECT_NE(t.find(s.trace), std::string::npos) << t;
        else
            EXPECT_EQ(t.find("memory use"), std::string::npos) << t;
    }
}

// A put this store masters for its remote store: the remote create's answer decides the reply, whether the
// local claim is settled (and how), and whether the local object goes because the other store holds the key.
TEST(FiltPutRemoteForm, RemoteCreateAnswersDecideTheReply) {
    struct Case {
        const char* what;
        bool reachable;
        int answer;
        int32_t result;
        uint32_t marker;
        bool remove, unexpected;
    };
    const Case cases[] = {
        {"created there", true, 1, 1, 0x10000u, false, false},
        {"created after a gateway failover", true, 2, 1, 0x10000u, false, false},
        {"not replicated to in pull mode", false, 1, 6, 0x1010000u, false, false},
        {"cannot be reached", true, -104, 6, 0x1010000u, false, false},
        {"the other store holds the key", true, -108, CLMSG_EXISTS, 0u, true, false},
        {"the other store failed", true, -115, 6, 0x1010000u, false, true},
        {"not in pull mode there", true, -126, 6, 0x1010000u, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FILT_REMCR_STEP s = Filt_create_remote_step(c.reachable, c.answer);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.marker, c.marker);
        EXPECT_EQ(s.remove, c.remove);
        EXPECT_EQ(s.unexpected, c.unexpected);
    }
    // Pending: created (2), updated (3) and plain success (1) say the remote form is pending; a failure
    // replaces the put's code; a settled create leaves it.
    const int32_t codes[][3] = {{1, 6, 6}, {2, 6, 7}, {3, 6, 8}, {2, 1, 2}, {2, CLMSG_EXISTS, CLMSG_EXISTS}};
    for (const auto& c : codes)
        EXPECT_EQ(Filt_create_remote_code(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

} // namespace
