// Store and read requests against the scripted request service, field by field: the parameter bits and
// fields of store requests, the option bits and bodies of reads, the forms of success a read may be
// answered with, the read-through, write-through and remote-access rules of an application, and stale
// reads.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/storlib_int.h"
#include "storlib_env.h"

using namespace vesk_test;
using std::chrono::milliseconds;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

class ClientRw : public FixtureHandleTest {
protected:
    // The one request of a type received since the last clear.
    FixtureRequest only(uint32_t type) {
        auto v = g_fixture->requests_of_type(type);
        EXPECT_EQ(v.size(), 1u) << "requests of type " << type;
        return v.empty() ? FixtureRequest{} : v.back();
    }
};

bool key_bytes_eq(const VESK_OBJKEY& a, const VESK_OBJKEY& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A service that answers puts as a store would: create-or-replace with 2 (created), a create that locks
// with the ticket it was sent, everything else with 1; the object's new version is 1234.
FixtureReply store_like(const FixtureRequest& rq) {
    FixtureReply r = ClmsgFixture::reply_to(rq, 1);
    if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG) {
        if (rq.hdr.param1 & 0x8)
            r.hdr.ret_code = 2;
        else if (rq.hdr.param1 & 0x400)
            r.hdr.ret_code = int32_t(rq.hdr.lock_tkt);
        r.hdr.param1 = 1234;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Store requests
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientRw, PutParameterBitsAndFields) {
    g_fixture->set_handler(store_like);
    VESK_OBJKEY key = mkkey(7, 100);
    char d[5] = {1, 2, 3, 4, 5};
    auto rec = [](auto fill) {
        VESKLIB_OBJ_PARAMS_EXT p{};
        fill(p);
        return p;
    };
    struct C {
        const char* name;
        uint32_t flags;
        bool with_params;
        VESKLIB_OBJ_PARAMS_EXT p;
        uint32_t tkt;
        uint32_t version;
        uint32_t param1, param2, param4, param5;
        int32_t timeout_word;
    } cases[] = {
        {"create, no record", VESKLIB_PUT_CREATE, false, {}, 0, 0, 0, 0, 0, 0, 0},
        {"create-or-replace, no record", 0, false, {}, 0, 0, 0x8, 0, 0, 0, 0},
        {"update, no record", VESKLIB_PUT_UPDATE, false, {}, 0, 0, 0x200, 0, 0, 0, 0},
        {"record version 0: fields past the older record are not read", VESKLIB_PUT_CREATE, true,
         rec([](auto& p) {
             p.timeout = 0x10000005;
             p.absolute_timeout = 1;
             p.allow_lru = p.allow_repl = p.allow_remote = 1;
             p.backstore_mode = 1;
             p.immutable = 1;
             p.backstore_timeout = 77;
             p.coherency_policy = 1;
             p.coherency_timeout = 9;
         }),
         0, 0, 0x40 | 0x80 | 0x100 | 0x8000 | 0x80000, 0, 0, 0, 0x10000005},
        {"record version 1: backing store mode 1, immutable", VESKLIB_PUT_CREATE, true, rec([](auto& p) {
             p.params_ver = 1;
             p.backstore_mode = 1;
             p.backstore_timeout = 300;
             p.immutable = 1;
             p.coherency_policy = 2; // version 2 fields stay unread
             p.coherency_timeout = 9;
             p.takeover_count = 4;
         }),
         0, 0, 0x1 | 0x4 | 0x8000, 300, 0, 0, 0},
        {"record version 1: backing store mode 2", VESKLIB_PUT_CREATE, true, rec([](auto& p) {
             p.params_ver = 1;
             p.backstore_mode = 2;
             p.backstore_timeout = 65535;
         }),
         0, 0, 0x2 | 0x8000, 65535, 0, 0, 0},
        {"record version 1: no backing store, its timeout not sent", VESKLIB_PUT_CREATE, true,
         rec([](auto& p) {
             p.params_ver = 1;
             p.backstore_timeout = 70000; // not checked without a backing-store mode
         }),
         0, 0, 0x8000, 0, 0, 0, 0},
        {"record version 2: coherency policy 1", VESKLIB_PUT_CREATE, true, rec([](auto& p) {
             p.params_ver = 2;
             p.coherency_policy = 1;
             p.coherency_timeout = 40;
             p.takeover_count = 9;
         }),
         0, 0, 0x10000 | 0x8000, 0, 40, 9, 0},
        {"record version 2: coherency policy 2", VESKLIB_PUT_CREATE, true, rec([](auto& p) {
             p.params_ver = 2;
             p.coherency_policy = 2;
             p.coherency_timeout = 65535;
             p.takeover_count = 0xFFFFFFFF;
         }),
         0, 0, 0x20000 | 0x8000, 0, 65535, 0xFFFFFFFF, 0},
        {"absolute timeout 2", VESKLIB_PUT_CREATE, true, rec([](auto& p) { p.absolute_timeout = 2; }), 0, 0,
         0x100000 | 0x8000, 0, 0, 0, 0},
        {"option 0x200 with absolute timeout 1", VESKLIB_PUT_CREATE | VESKLIB_PUT_OPT_200, true,
         rec([](auto& p) { p.absolute_timeout = 1; }), 0, 0, 0x40 | 0x8000 | 0x800000, 0, 0, 0, 0},
        {"option 0x200 with a sliding timeout",
         VESKLIB_PUT_CREATE | VESKLIB_PUT_OPT_200,
         true,
         {},
         0,
         0,
         0x8000,
         0,
         0,
         0,
         0},
        {"options 0x80 and 0x100",
         VESKLIB_PUT_CREATE | VESKLIB_PUT_OPT_80 | VESKLIB_PUT_OPT_100,
         false,
         {},
         0,
         0,
         0x200000 | 0x400000,
         0,
         0,
         0,
         0},
        {"locked update that unlocks",
         VESKLIB_PUT_UPDATE | VESKLIB_PUT_LOCKED_UPDATE | VESKLIB_PUT_UNLOCK,
         false,
         {},
         0x40120005,
         0,
         0x200 | 0x800 | 0x1000,
         0,
         0,
         0,
         0},
        {"version check on an update",
         VESKLIB_PUT_UPDATE | VESKLIB_PUT_CHECK_VERSION,
         false,
         {},
         0,
         33,
         0x200 | 0x2000,
         33,
         0,
         0,
         0},
        {"version check on a create-or-replace",
         VESKLIB_PUT_CHECK_VERSION,
         false,
         {},
         0,
         34,
         0x8 | 0x2000,
         34,
         0,
         0,
         0},
        {"the version replaces the backing-store timeout", VESKLIB_PUT_UPDATE | VESKLIB_PUT_CHECK_VERSION,
         true, rec([](auto& p) {
             p.params_ver = 1;
             p.backstore_mode = 1;
             p.backstore_timeout = 300;
         }),
         0, 35, 0x1 | 0x8000 | 0x200 | 0x2000, 35, 0, 0, 0},
        {"lock on create",
         VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE,
         false,
         {},
         0,
         0,
         0x400,
         0,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        g_fixture->clear();
        uint32_t status = 0, ver = c.version;
        int rc = Vesklib_put_obj_ext_opt(hdl_, c.tkt, 0x55, d, sizeof d, c.flags, key,
                                         c.with_params ? &c.p : nullptr, nullptr, &status, &ver);
        if (c.flags & VESKLIB_PUT_LOCK_ON_CREATE) {
            EXPECT_GT(rc, 0) << c.name;
        } else {
            EXPECT_EQ(rc, 1) << c.name;
        }
        EXPECT_EQ(ver, 1234u) << c.name;
        EXPECT_EQ(status, (c.flags & VESKLIB_PUT_UPDATE) ? 2u : 1u) << c.name;
        FixtureRequest rq = only(CLMSG_PUT_REQ_MSG);
        EXPECT_EQ(rq.hdr.param1, c.param1) << c.name;
        EXPECT_EQ(rq.hdr.param2, c.param2) << c.name;
        EXPECT_EQ(rq.hdr.param3, 0u) << c.name;
        EXPECT_EQ(rq.hdr.param4, c.param4) << c.name;
        EXPECT_EQ(rq.hdr.param5, c.param5) << c.name;
        EXPECT_EQ(rq.hdr.param6, 0u) << c.name;
        EXPECT_EQ(rq.hdr.aux_param1, 0u) << c.name;
        EXPECT_EQ(rq.hdr.ret_code, c.timeout_word) << c.name;
        EXPECT_EQ(rq.hdr.cookie, 0x55u) << c.name;
        EXPECT_EQ(rq.hdr.data_len, sizeof d) << c.name;
        EXPECT_EQ(rq.hdr.body_len, sizeof d) << c.name;
        if (c.flags & VESKLIB_PUT_LOCKED_UPDATE) {
            EXPECT_EQ(rq.hdr.lock_tkt, c.tkt) << c.name << ": the caller's ticket as given";
        } else if (c.flags & VESKLIB_PUT_LOCK_ON_CREATE) {
            EXPECT_EQ(uint32_t(rc), rq.hdr.lock_tkt) << c.name;
        } else {
            EXPECT_EQ(rq.hdr.lock_tkt, 0u) << c.name;
        }
    }
}

TEST_F(ClientRw, PutParentsRecordLayoutsAndPassThroughWords) {
    g_fixture->set_handler(store_like);
    VESK_OBJKEY key = mkkey(7, 101);
    char d[3] = {};
    // Two parents of the extended record travel in aux_key and key2.
    VESKLIB_OBJ_PARAMS_EXT p{};
    p.num_parents = 2;
    p.parent_list[0] = mkkey(3, 1, 2);
    p.parent_list[1] = mkkey(4, 5, 6);
    ASSERT_EQ(Vesklib_store_obj_ext(hdl_, 0, d, sizeof d, &p, key), 1);
    FixtureRequest rq = only(CLMSG_PUT_REQ_MSG);
    EXPECT_TRUE(key_bytes_eq(rq.hdr.aux_key, p.parent_list[0]));
    EXPECT_TRUE(key_bytes_eq(rq.hdr.key2, p.parent_list[1]));
    // One parent: aux_key only.
    g_fixture->clear();
    p.num_parents = 1;
    ASSERT_EQ(Vesklib_store_obj_ext(hdl_, 0, d, sizeof d, &p, key), 1);
    rq = only(CLMSG_PUT_REQ_MSG);
    EXPECT_TRUE(key_bytes_eq(rq.hdr.aux_key, p.parent_list[0]));
    EXPECT_TRUE(key_bytes_eq(rq.hdr.key2, VESK_OBJKEY{}));

    // The older record is read through the extended layout: its 32-bit parent count is not the 16-bit
    // count the put reads (no parents travel), and its reserved byte reads as allow_remote.
    g_fixture->clear();
    VESKLIB_OBJ_PARAMS old{};
    old.timeout = 9;
    old.allow_lru = 1;
    old.reserved = 1;
    old.num_parents = 1;
    old.parent_list[0] = mkkey(3, 1);
    ASSERT_EQ(Vesklib_store_obj_ext(hdl_, 0, d, sizeof d, &old, key), 1);
    rq = only(CLMSG_PUT_REQ_MSG);
    EXPECT_EQ(rq.hdr.param1, 0x80u | 0x8000u | 0x80000u);
    EXPECT_EQ(rq.hdr.ret_code, 9);
    EXPECT_TRUE(key_bytes_eq(rq.hdr.aux_key, VESK_OBJKEY{}));

    // The data-set put carries param3 and aux_param1; without a record a non-zero aux_param1 sets 0x100.
    g_fixture->clear();
    uint32_t status = 0, ver = 0;
    ASSERT_EQ(Vesklib_put_obj_cmap(hdl_, 0, d, sizeof d, 7, 9, key, 0, &status, &ver), 1);
    rq = only(CLMSG_PUT_REQ_MSG);
    EXPECT_EQ(rq.hdr.param3, 7u);
    EXPECT_EQ(rq.hdr.aux_param1, 9u);
    EXPECT_EQ(rq.hdr.param1, 0x8u | 0x100u);
    EXPECT_EQ(status, 1u);

    // Option 0x400 needs ignore_key_appid; it then sends reserved2 as param6, whatever params_ver says.
    g_fixture->clear();
    VESKLIB_OBJ_PARAMS_EXT r2{};
    r2.reserved2 = 0xABCD1234;
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, VESKLIB_PUT_CREATE | VESKLIB_PUT_OPT_400, key,
                                      &r2, nullptr, nullptr, nullptr),
              -106);
    EXPECT_TRUE(g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG).empty());
    vesklib.ignore_key_appid = true;
    int rc = Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, VESKLIB_PUT_CREATE | VESKLIB_PUT_OPT_400, key,
                                     &r2, nullptr, nullptr, nullptr);
    vesklib.ignore_key_appid = false;
    ASSERT_EQ(rc, 1);
    rq = only(CLMSG_PUT_REQ_MSG);
    EXPECT_EQ(rq.hdr.param1, 0x8000u | 0x2000000u);
    EXPECT_EQ(rq.hdr.param6, 0xABCD1234u);

    // An index record: bit 0x10, the 448 bytes before the data.
    g_fixture->clear();
    VESK_OBJ_METADATA md{};
    for (uint16_t i = 0; i < 8; ++i) {
        md.index_spec[i].index = i;
        md.index_spec[i].value.u64_comp[0] = 100 + i;
    }
    md.index_spec[2].flags = VESK_INDEX_SPEC_FLAG_SET;
    ASSERT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, VESKLIB_PUT_CREATE, key, nullptr, &md, nullptr,
                                      nullptr),
              1);
    rq = only(CLMSG_PUT_REQ_MSG);
    EXPECT_EQ(rq.hdr.param1, 0x10u);
    EXPECT_EQ(rq.hdr.body_len, sizeof md + sizeof d);
    EXPECT_EQ(rq.hdr.data_len, sizeof d);
    ASSERT_EQ(rq.body.size(), sizeof md + sizeof d);
    EXPECT_EQ(std::memcmp(rq.body.data(), &md, sizeof md), 0);
}

// Header, index record and data reach the service byte for byte whatever the data's size: parts that fit
// one piece go out with the header in one write, a larger one piece by piece after it.
TEST_F(ClientRw, PutBodiesArriveWholeAtEverySize) {
    g_fixture->set_handler(store_like);
    const VESK_OBJKEY key = mkkey(7, 102);
    VESK_OBJ_METADATA md{};
    for (uint16_t i = 0; i < 8; ++i)
        md.index_spec[i].index = i;
    md.index_spec[1].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[1].value.u64_comp[0] = 42;
    for (uint32_t size : {1u, 100u, 2448u, 2449u, 8224u, 300000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> d(size);
        for (uint32_t i = 0; i < size; i++)
            d[i] = uint8_t(i * 13 + size);
        for (bool with_index : {false, true}) {
            g_fixture->clear();
            ASSERT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d.data(), size, VESKLIB_PUT_CREATE, key, nullptr,
                                              with_index ? &md : nullptr, nullptr, nullptr),
                      1);
            FixtureRequest rq = only(CLMSG_PUT_REQ_MSG);
            std::vector<uint8_t> want(with_index ? sizeof md : 0);
            if (with_index)
                std::memcpy(want.data(), &md, sizeof md);
            want.insert(want.end(), d.begin(), d.end());
            EXPECT_EQ(rq.hdr.body_len, want.size());
            EXPECT_TRUE(rq.body == want) << "index record " << with_index;
        }
    }
}

TEST_F(ClientRw, WriteThroughBitOfPutsAndRemoves) {
    uint32_t app = 0;
    ASSERT_EQ(Vesklib_register_appname_hdl(hdl_, "rw-write-through", 16, &app), 1);
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app);
    ASSERT_NE(pa, nullptr);
    VESK_OBJKEY key = mkkey(app, 1);
    char d[1] = {};
    struct C {
        bool check, write_through, bs3;
        uint32_t bit;
    } cases[] = {
        {true, true, false, 0x20}, {true, true, true, 0}, {true, false, false, 0}, {false, true, false, 0}};
    for (const auto& c : cases) {
        vesklib.check_write_thru_nobs = c.check;
        pa->write_through = c.write_through;
        pa->bs_setting3 = c.bs3;
        g_fixture->clear();
        EXPECT_EQ(Vesklib_update_obj(hdl_, 0, d, 1, key), 1);
        EXPECT_EQ(Vesklib_remove_obj_ext(hdl_, 2, 0, 0, key), 1);
        EXPECT_EQ(Vesklib_remove_locked_obj(hdl_, 0x00010001, 0, key), 1);
        EXPECT_EQ(only(CLMSG_PUT_REQ_MSG).hdr.param1, 0x200u | c.bit);
        EXPECT_EQ(only(CLMSG_REMOVE_REQ_MSG).hdr.param1, 0x2u | c.bit);
        EXPECT_EQ(only(CLMSG_REMOVE_LOCKED_REQ_MSG).hdr.param1, c.bit);
        // Another application's objects are not touched by the rule.
        g_fixture->clear();
        EXPECT_EQ(Vesklib_remove_obj(hdl_, 0, mkkey(app + 1, 1)), 1);
        EXPECT_EQ(only(CLMSG_REMOVE_REQ_MSG).hdr.param1, 0u);
    }
    vesklib.check_write_thru_nobs = false;
    pa->write_through = false;
    pa->bs_setting3 = false;
}

// ---------------------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientRw, ReadOptionBitsAndBody) {
    VESK_OBJKEY key = mkkey(7, 200);
    VESK_OBJKEY key2 = mkkey(8, 0x2222, 3);
    const char extra[] = {'x', 'y', 'z'};
    struct C {
        const char* name;
        uint32_t flags;
        bool with_extra;
        uint32_t bits;
        bool key2_sent;
    } cases[] = {
        {"none", 0, false, 0, false},
        {"0x10", 0x10, false, 0x200, false},
        {"0x40", 0x40, true, 0x400, false},
        {"0x80 alone", 0x80, true, 0x1000, false},
        {"0x100 alone: the second key is checked, not sent", 0x100, true, 0, false},
        {"0x80 and 0x100: the second key goes before the extra bytes", 0x180, true, 0x1000 | 0x4000, true},
        {"0x200 with extra bytes", 0x200, true, 0x8000, false},
        {"0x400", 0x400, false, 0x10000, false},
        {"lock", VESKLIB_READ_LOCK, false, 0x10 | 0x800, false},
    };
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.hdr.lock_tkt = rq.hdr.lock_tkt;
        r.hdr.param3 = 0; // no result bits
        return r;
    });
    for (const auto& c : cases) {
        g_fixture->clear();
        uint32_t len = 99, status = 99;
        int rc = Vesklib_read_obj_cmap(hdl_, 0x77, &len, c.with_extra ? 3 : 0, c.with_extra ? extra : nullptr,
                                       c.flags, key, key2, &status);
        if (c.flags & VESKLIB_READ_LOCK) {
            EXPECT_GT(rc, 0) << c.name;
        } else {
            EXPECT_EQ(rc, 1) << c.name;
        }
        EXPECT_EQ(len, 0u) << c.name;
        EXPECT_EQ(status, 0u) << c.name;
        FixtureRequest rq = only(CLMSG_READ_REQ_MSG);
        EXPECT_EQ(rq.hdr.param2, c.bits) << c.name;
        EXPECT_EQ(rq.hdr.param3, c.with_extra ? 3u : 0u) << c.name;
        EXPECT_EQ(rq.hdr.cookie, 0x77u) << c.name;
        // The header announces the body the service reads: the second key when sent, the extra bytes.
        EXPECT_EQ(rq.hdr.body_len, (c.key2_sent ? sizeof key2 : 0) + (c.with_extra ? 3u : 0u)) << c.name;
        std::vector<uint8_t> want;
        if (c.key2_sent) {
            auto* k = reinterpret_cast<const uint8_t*>(&key2);
            want.assign(k, k + sizeof key2);
        }
        if (c.with_extra)
            want.insert(want.end(), extra, extra + 3);
        EXPECT_EQ(rq.body, want) << c.name;
    }

    // The event-notification read carries the same options and extra bytes, without a second key.
    g_fixture->clear();
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_ev_notif(hdl_, 0, &len, 3, extra, 0x40, key, nullptr), 1);
    FixtureRequest rq = only(CLMSG_READ_REQ_MSG);
    EXPECT_EQ(rq.hdr.param2, 0x400u);
    EXPECT_EQ(rq.hdr.param3, 3u);
    EXPECT_EQ(rq.body, std::vector<uint8_t>(extra, extra + 3));

    // Argument errors: nothing is sent.
    g_fixture->clear();
    struct A {
        const char* name;
        uint32_t* plen;
        uint32_t extra_len;
        const void* extra_data;
        uint32_t flags;
        VESK_OBJKEY k2;
    } bad[] = {
        {"no length output", nullptr, 0, nullptr, 0, key2},
        {"extra length without bytes", &len, 3, nullptr, 0, key2},
        {"second key announced but null", &len, 0, nullptr, 0x100, VESK_OBJKEY{}},
        {"option 0x200 without extra bytes", &len, 0, nullptr, 0x200, key2},
        {"read-through option without read-through", &len, 0, nullptr, 0x2, key2},
    };
    for (const auto& a : bad)
        EXPECT_EQ(
            Vesklib_read_obj_cmap(hdl_, 0, a.plen, a.extra_len, a.extra_data, a.flags, key, a.k2, nullptr),
            -106)
            << a.name;
    EXPECT_EQ(Vesklib_read_ev_notif(hdl_, 0, &len, 0, nullptr, 0, VESK_OBJKEY{}, nullptr), -105);
    EXPECT_EQ(Vesklib_read_ev_notif(VESKLIB_NULL_HANDLE, 0, &len, 0, nullptr, 0, key, nullptr), -102);
    EXPECT_TRUE(g_fixture->requests_of_type(CLMSG_READ_REQ_MSG).empty());
}

TEST_F(ClientRw, ReadOfManagementSpaceKey) {
    VESK_OBJKEY key = mkkey(0x70000007, 0x300);
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1);
    FixtureRequest rq = only(CLMSG_READ_REQ_MSG);
    EXPECT_EQ(rq.hdr.key.app_id, 7u) << "sent without the space bits";
    EXPECT_EQ(rq.hdr.param2, 0x8u);
    EXPECT_EQ(rq.hdr.auth_tkt, 0xFFFFFFFFu) << "the management ticket";
}

TEST_F(ClientRw, ReadSuccessForms) {
    VESK_OBJKEY key = mkkey(7, 201);
    const char extra[] = {1};
    struct C {
        const char* name;
        int32_t ret;
        uint32_t param3;
        uint32_t flags;
        bool with_status;
        int want;
        uint32_t want_status;
    } cases[] = {
        {"1", 1, 0, 0, true, 1, 0},
        {"5 sets status bit 0", 5, 0, 0, true, 1, 0x1},
        {"4 counts as 1", 4, 0, 0, true, 1, 0},
        {"param3 bit 0 sets status bit 1", 1, 0x1, 0, true, 1, 0x2},
        {"param3 bit 0 makes any result count as 1", 9, 0x1, 0, true, 1, 0x2},
        {"param3 bit 1 with option 0x200 sets status bit 3", 1, 0x2, 0x200, true, 1, 0x8},
        {"param3 bit 1 without option 0x200", 1, 0x2, 0, true, 1, 0},
        {"5 and both param3 bits", 5, 0x3, 0x200, true, 1, 0x1 | 0x2 | 0x8},
        {"no status output: 5 cannot be received", 5, 0, 0, false, -115, 0},
        {"no status output: 4 cannot be received", 4, 0, 0, false, -115, 0},
        {"no status output: param3 bit 0 with 1", 1, 0x1, 0, false, 1, 0},
        {"no status output: 9 with param3 bit 0", 9, 0x1, 0, false, -115, 0},
        {"status output: 9 alone", 9, 0, 0, true, -115, 0},
    };
    for (const auto& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, c.ret);
            r.hdr.param1 = 66;
            r.hdr.param3 = c.param3;
            return r;
        });
        uint32_t len = 5, status = 0xFFFF;
        int rc = Vesklib_read_ev_notif(hdl_, 0, &len, (c.flags & 0x200) ? 1 : 0,
                                       (c.flags & 0x200) ? extra : nullptr, c.flags, key,
                                       c.with_status ? &status : nullptr);
        int conns = g_fixture->connections();
        EXPECT_EQ(rc, c.want) << c.name;
        if (c.with_status && c.want == 1) {
            EXPECT_EQ(status, c.want_status) << c.name;
        }
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.name;
        // An answer the read cannot receive closes the connection; the next request opens a new one.
        g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
        EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1) << c.name;
        EXPECT_EQ(g_fixture->connections(), conns + (c.want < 0 ? 1 : 0)) << c.name;
    }
    // The version comes back whenever a version output is given, with either version option.
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.hdr.param1 = 4321;
        return r;
    });
    uint32_t len = 0, ver = 0;
    EXPECT_EQ(Vesklib_read_obj_opt(hdl_, 0, &len, 0, &ver, key), 1);
    EXPECT_EQ(ver, 4321u);
}

TEST_F(ClientRw, ReadThroughAndRemoteAccessRules) {
    uint32_t app = 0;
    ASSERT_EQ(Vesklib_register_appname_hdl(hdl_, "rw-read-through", 15, &app), 1);
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app);
    ASSERT_NE(pa, nullptr);
    VESK_OBJKEY key = mkkey(app, 1);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r =
            ClmsgFixture::reply_to(rq, int32_t(rq.hdr.msg_type == CLMSG_LOCK_REQ_MSG ? rq.hdr.lock_tkt : 1));
        r.hdr.lock_tkt = rq.hdr.lock_tkt;
        return r;
    });
    struct C {
        const char* name;
        bool check, read_through, remote_access, bs3;
        uint32_t flags;
        int want;      // 1 sent, else the refusal
        uint32_t bits; // param2 of the request, without the lock bits
    } cases[] = {
        {"read-through, backing store", true, true, false, false, 0, 1, 0x2 | 0x4},
        {"read-through asked for", true, true, false, false, 0x2, 1, 0x2 | 0x20 | 0x4},
        {"read-through without bs_setting3 clear", true, true, false, true, 0x2, 1, 0x2 | 0x20},
        {"read-through and backing store refuse a lock", true, true, false, false, VESKLIB_READ_LOCK, -106,
         0},
        {"read-through alone allows a lock", true, true, false, true, VESKLIB_READ_LOCK, 1, 0x2},
        {"no read-through: backing store only", true, false, false, false, 0, 1, 0x4},
        {"no read-through, bs_setting3", true, false, false, true, 0, 1, 0},
        {"no read-through: option 0x2 refused", true, false, false, false, 0x2, -106, 0},
        {"option 0x20 applies read-through", true, false, false, false, 0x20, 1, 0x2},
        {"option 0x20 with 0x2", true, false, false, false, 0x22, 1, 0x2 | 0x20},
        {"remote access", true, false, true, false, 0, 1, 0x4 | 0x40},
        {"remote access refuses read-through", true, true, true, false, 0, -106, 0},
        {"switch off: rules not applied", false, true, true, false, 0, 1, 0},
        {"switch off: option 0x20 applies them", false, true, false, true, 0x20, 1, 0x2},
    };
    for (const auto& c : cases) {
        vesklib.check_read_through = c.check;
        pa->read_through = c.read_through;
        pa->remote_access = c.remote_access;
        pa->bs_setting3 = c.bs3;
        g_fixture->clear();
        uint32_t len = 0;
        int rc = Vesklib_read_obj_ext_opt(hdl_, 0, 0, &len, 0, nullptr, key, c.flags, nullptr);
        auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
        if (c.want != 1) {
            EXPECT_EQ(rc, c.want) << c.name;
            EXPECT_TRUE(reads.empty()) << c.name;
            continue;
        }
        EXPECT_GT(rc, 0) << c.name;
        ASSERT_EQ(reads.size(), 1u) << c.name;
        EXPECT_EQ(reads[0].hdr.param2 & ~uint32_t(0x10 | 0x800), c.bits) << c.name;
    }
    // The rules belong to the key's application: another application's reads carry none of the bits.
    vesklib.check_read_through = true;
    pa->read_through = true;
    g_fixture->clear();
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(app + 1, 1)), 1);
    EXPECT_EQ(only(CLMSG_READ_REQ_MSG).hdr.param2, 0u);
    // A lock of an application with remote access says so.
    pa->read_through = false;
    pa->remote_access = true;
    g_fixture->clear();
    EXPECT_GT(Vesklib_lock_obj(hdl_, 0, 0, key), 0);
    EXPECT_EQ(only(CLMSG_LOCK_REQ_MSG).hdr.param2, 0x40u | 0x800u);
    vesklib.check_read_through = false;
    pa->read_through = pa->remote_access = pa->bs_setting3 = false;
}

TEST_F(ClientRw, ApplicationNameRecordWithTooLongANameRegistersNothing) {
    // The first 280 bytes (the longest name) give the record's id, but the record holds 300: no name.
    std::string name(VESKLIB_DEF_MAX_APPNM_LEN, 'n');
    uint32_t id = 0;
    ASSERT_EQ(Vesklib_convert_appname_to_app_id(name.data(), uint32_t(name.size()), &id), 1);
    ASSERT_EQ(Vesklib_adsc_lookup(id), nullptr);
    std::vector<uint8_t> rec(name.begin(), name.end());
    rec.resize(300, 'x');
    g_fixture->set_handler([&](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.hdr.data_len = uint32_t(rec.size());
        r.data = rec;
        return r;
    });
    uint32_t len = 0;
    std::vector<uint8_t> buf(300);
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(VESKLIB_APPID_APPNAME_RECORDS, id)), 1);
    ASSERT_EQ(len, 300u);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, buf.data(), 300), 1);
    EXPECT_EQ(Vesklib_adsc_lookup(id), nullptr);
    // With a terminator after the name, the name is taken.
    rec.assign(name.begin(), name.end());
    rec.push_back(0);
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(VESKLIB_APPID_APPNAME_RECORDS, id)), 1);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, buf.data(), len), 1);
    EXPECT_NE(Vesklib_adsc_lookup(id), nullptr);
}

TEST_F(ClientRw, AttemptLimitsAndTheNotReadyWaitSwitchedOff) {
    VESK_OBJKEY key = mkkey(7, 203);
    char d[2] = {};
    uint32_t len = 0;
    // A connection that breaks after every request: each attempt reaches the service, up to the tries of
    // a request, then -107.
    g_fixture->set_handler([](const FixtureRequest&) {
        FixtureReply r;
        r.action = FixtureReply::kClose;
        return r;
    });
    struct C {
        const char* name;
        uint32_t type;
        std::function<int()> call;
    } cases[] = {
        {"put", CLMSG_PUT_REQ_MSG, [&] { return Vesklib_store_obj(hdl_, 0, d, 2, 0, key); }},
        {"read", CLMSG_READ_REQ_MSG, [&] { return Vesklib_read_obj(hdl_, 0, &len, key); }},
        {"remove", CLMSG_REMOVE_REQ_MSG, [&] { return Vesklib_remove_obj(hdl_, 0, key); }},
        {"lock", CLMSG_LOCK_REQ_MSG, [&] { return Vesklib_lock_obj(hdl_, 0, 0, key); }},
        {"unlock", CLMSG_UNLOCK_REQ_MSG, [&] { return Vesklib_unlock_obj(hdl_, 0x00010001, 0, key); }},
    };
    for (const auto& c : cases) {
        g_fixture->clear();
        EXPECT_EQ(c.call(), -107) << c.name;
        EXPECT_EQ(g_fixture->requests_of_type(c.type).size(), size_t(vesklib.max_req_tries)) << c.name;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.name;
    }
    EXPECT_EQ(vesklib.max_req_tries, 3u) << "two retries after the first try";

    // A retry limit of 0 gives -118 without a byte sent.
    ULONG tries = vesklib.max_req_tries;
    vesklib.max_req_tries = 0;
    g_fixture->clear();
    int rc_put = Vesklib_store_obj(hdl_, 0, d, 2, 0, key);
    int rc_read = Vesklib_read_obj(hdl_, 0, &len, key);
    vesklib.max_req_tries = tries;
    EXPECT_EQ(rc_put, -118);
    EXPECT_EQ(rc_read, -118);
    EXPECT_TRUE(g_fixture->requests().empty());

    // With not_ready_timeout 0 a not-ready store answers the put at once, with one request.
    g_fixture->set_handler([](const FixtureRequest& rq) {
        return ClmsgFixture::reply_to(rq, rq.hdr.msg_type == CLMSG_PUT_REQ_MSG ? -7 : 1);
    });
    ULONG wait = vesklib.not_ready_timeout;
    vesklib.not_ready_timeout = 0;
    g_fixture->clear();
    auto t0 = std::chrono::steady_clock::now();
    int rc = Vesklib_store_obj(hdl_, 0, d, 2, 0, key);
    auto el = std::chrono::steady_clock::now() - t0;
    vesklib.not_ready_timeout = wait;
    EXPECT_EQ(rc, -117);
    EXPECT_LT(el, milliseconds(500));
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG).size(), 1u);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
}

TEST_F(ClientRw, FlushOfInlineInvocationParametersLeavesTheConnectionAlone) {
    char d[1] = {};
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 204)), 1); // the handle holds a connection
    VESKLIB_INVDSC* pi = Vesklib_invdsc_get();
    ASSERT_NE(pi, nullptr);
    pi->pparams_data = Sys_malloc(16, 200);
    pi->params_data_len = 16;
    VESK_OBJKEY pk = mkkey(VESKLIB_APPID_INLINE_RESULTS, MGTI_OBJID_INLINE_PARAMS, pi->context);
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, pk), 1);
    ASSERT_EQ(len, 16u);
    int conns = g_fixture->connections();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Vesklib_flush_read_data(hdl_), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500)) << "nothing waits on the connection";
    EXPECT_EQ(Vesklib_flush_read_data(hdl_), -110);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 204)), 1);
    EXPECT_EQ(g_fixture->connections(), conns) << "the connection was kept";
    Vesklib_invdsc_free(pi);
}

TEST_F(ClientRw, FlushErrorsEndTheReadAndTheNextRequestReconnects) {
    VESK_OBJKEY key = mkkey(7, 205);
    struct C {
        const char* name;
        bool close;
        int want;
        size_t sent;
    } cases[] = {{"connection closed inside the data", true, -107, 50},
                 {"data stops coming", false, -118, 50},
                 {"no data comes", false, -118, 0}};
    for (const auto& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
                r.hdr.data_len = 100;
                r.data.assign(c.sent, 0x44); // less than the reply announced
                r.close_after = c.close;
                r.stall_after = !c.close;
            }
            return r;
        });
        uint32_t len = 0;
        ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1) << c.name;
        ASSERT_EQ(len, 100u);
        EXPECT_EQ(Vesklib_flush_read_data(hdl_), c.want) << c.name;
        EXPECT_EQ(Vesklib_flush_read_data(hdl_), -110) << c.name << ": the read ended";
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.name;
        int conns = g_fixture->connections();
        g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
        char d[1] = {};
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, key), 1) << c.name;
        EXPECT_EQ(g_fixture->connections(), conns + 1) << c.name;
    }
}

TEST_F(ClientRw, MergeOfCountsUnlocksWhenTheUpdateFails) {
    VESK_OBJKEY results = mkkey(7, 0x4343);
    STOR_APPCT_DESCR have{};
    have.app_id = 5;
    have.count = 1;
    std::vector<uint8_t> held(sizeof have);
    std::memcpy(held.data(), &have, sizeof have);
    // The object exists and can be locked, but the update that would write the merged table fails.
    g_fixture->set_handler([&](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG)
            r.hdr.ret_code = (rq.hdr.param1 & 0x200) ? -1 : -11;
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            r.hdr.lock_tkt = rq.hdr.lock_tkt;
            r.hdr.param3 = 0;
            r.hdr.data_len = uint32_t(held.size());
            r.data = held;
        }
        return r;
    });
    STOR_APPCT_DESCR in{};
    in.app_id = 6;
    in.count = 2;
    EXPECT_EQ(Vesklib_merge_appct_result(hdl_, &in, 1, results), -1);
    auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    auto unlocks = g_fixture->requests_of_type(CLMSG_UNLOCK_REQ_MSG);
    ASSERT_EQ(unlocks.size(), 1u) << "the lock the merge took is released";
    EXPECT_EQ(unlocks[0].hdr.lock_tkt, reads[0].hdr.lock_tkt);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].hdr.param1, 0x200u | 0x800u | 0x1000u) << "a locked update that unlocks";
    EXPECT_EQ(puts[1].hdr.data_len, 80u);
    EXPECT_EQ(puts[1].hdr.lock_tkt, reads[0].hdr.lock_tkt);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
}

TEST_F(ClientRw, StaleReadsAnswerVersionReadsThatTimeOut) {
    VESK_OBJKEY key = mkkey(7, 202);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            FixtureReply r;
            r.action = FixtureReply::kStall;
            return r;
        }
        return ClmsgFixture::reply_to(rq, 1);
    });
    vesklib.allow_stale_reads = true;
    uint32_t len = 7, ver = 3;
    int versioned = Vesklib_read_obj_opt(hdl_, 0, &len, 1, &ver, key);
    int plain = Vesklib_read_obj(hdl_, 0, &len, key);
    int locking = Vesklib_read_and_lock_obj_opt(hdl_, 0, 0, &len, 1, &ver, key);
    vesklib.allow_stale_reads = false;
    int not_allowed = Vesklib_read_obj_opt(hdl_, 0, &len, 1, &ver, key);
    EXPECT_EQ(versioned, 1);
    EXPECT_EQ(plain, -118);
    EXPECT_EQ(locking, -118);
    EXPECT_EQ(not_allowed, -118);
    // Nothing is left pending by the stale answer.
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
    char d[1] = {};
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, key), 1);
}

} // namespace
