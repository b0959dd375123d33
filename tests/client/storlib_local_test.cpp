// The client library in local mode against the scripted request service: the bytes of a store request,
// the put family's argument checks (nothing sent), result mapping, the not-ready wait, two-step reads,
// busy handles, lock tickets, time-outs with reconnection, and replies that break the protocol.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "storlib_env.h"

using namespace vesk_test;
using std::chrono::milliseconds;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

class ClientLocal : public FixtureHandleTest {
protected:
    // Answers every request of one type with the given result (others succeed).
    void answer(uint32_t type, int32_t rc, uint32_t data_len = 0, std::vector<uint8_t> data = {}) {
        g_fixture->set_handler([=](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, rq.hdr.msg_type == type ? rc : 1);
            if (rq.hdr.msg_type == type) {
                r.hdr.data_len = data_len;
                r.data = data;
            }
            return r;
        });
    }
    size_t sent(uint32_t type) { return g_fixture->requests_of_type(type).size(); }
};

// ---------------------------------------------------------------------------------------------------------
// Golden bytes of a store request
// ---------------------------------------------------------------------------------------------------------

void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    std::memcpy(&b[off], &v, 4);
}

TEST_F(ClientLocal, StoreRequestHeaderGoldenBytes) {
    VESK_OBJKEY key = mkkey(7, 0x01020304, 0x05060708);
    key.obj_id.u32_comp[2] = 0x090A0B0C;
    key.obj_id.u32_comp[3] = 0x0D0E0F10;
    key.type_index = 3;
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0x1122334455667788ull, data.data(), 100, 5, key), 1);
    auto reqs = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(reqs.size(), 1u);
    const FixtureRequest& rq = reqs[0];

    // The documented layout, written out byte by byte.
    std::vector<uint8_t> want(208, 0);
    put_u32(want, 0, 0xA5A50701); // code
    put_u32(want, 4, 200);        // version
    put_u32(want, 16, uint32_t(getpid()));
    std::memcpy(&want[20], &rq.raw[20], 4); // init_count: the library's own start-up count
    put_u32(want, 24, 37);                  // store request
    put_u32(want, 28, 0x8100);              // a parameter record was given, replicated
    want[48] = 7;                           // key.app_id
    want[53] = 3;                           // key.type_index
    put_u32(want, 72, 0x01020304);          // key.obj_id
    put_u32(want, 76, 0x05060708);
    put_u32(want, 80, 0x090A0B0C);
    put_u32(want, 84, 0x0D0E0F10);
    put_u32(want, 168, 100); // body_len
    put_u32(want, 172, 100); // data_len
    put_u32(want, 176, 5);   // timeout word: 5 minutes
    want[196] = 385 & 0xFF;  // client_build
    want[197] = 385 >> 8;
    for (int i = 0; i < 8; ++i)
        want[200 + i] = uint8_t(0x88 - 0x11 * i); // cookie, little-endian
    EXPECT_EQ(rq.raw, want);
    EXPECT_GE(rq.hdr.init_count, 1u);
    EXPECT_EQ(rq.body, data);
}

// ---------------------------------------------------------------------------------------------------------
// Argument checks: nothing is sent
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientLocal, PutArgumentChecksSendNothing) {
    VESK_OBJKEY key = mkkey(7, 1);
    char d[8] = {};
    uint32_t ver = 0;
    VESKLIB_OBJ_PARAMS_EXT p{};
    p.timeout = 5;
    struct C {
        const char* name;
        uint32_t flags;
        uint32_t tkt;
        const void* params;
        uint32_t* pversion;
        int want;
    } cases[] = {
        {"create with update", VESKLIB_PUT_CREATE | VESKLIB_PUT_UPDATE, 0, nullptr, nullptr, -106},
        {"lock-on-create without create", VESKLIB_PUT_LOCK_ON_CREATE, 0, nullptr, nullptr, -106},
        {"unlock without locked update", VESKLIB_PUT_UPDATE | VESKLIB_PUT_UNLOCK, 0x10005, nullptr, nullptr,
         -106},
        {"unlock with lock-on-create", VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE | VESKLIB_PUT_UNLOCK,
         0, nullptr, nullptr, -106},
        {"locked update without update", VESKLIB_PUT_LOCKED_UPDATE, 0x10005, nullptr, nullptr, -106},
        {"locked update, ticket without request byte", VESKLIB_PUT_UPDATE | VESKLIB_PUT_LOCKED_UPDATE,
         0x0000FFFF, nullptr, nullptr, -106},
        {"version check without version", VESKLIB_PUT_UPDATE | VESKLIB_PUT_CHECK_VERSION, 0, nullptr, nullptr,
         -106},
        {"version check with create", VESKLIB_PUT_CREATE | VESKLIB_PUT_CHECK_VERSION, 0, nullptr, &ver, -106},
        {"flag 0x400 without ignore_key_appid", VESKLIB_PUT_OPT_400, 0, &p, nullptr, -106},
        {"flag 0x200 without parameters", VESKLIB_PUT_OPT_200, 0, nullptr, nullptr, -106},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, c.tkt, 0, d, sizeof d, c.flags, key, c.params, nullptr,
                                          nullptr, c.pversion),
                  c.want)
            << c.name;

    // Timeout words.
    struct T {
        uint32_t word;
        int want_ok;
    } touts[] = {
        {65535, 1}, {65536, 0}, {0x10000000 + 4194303, 1}, {0x10000000 + 4194304, 0}, {0x20000001, 0}};
    for (const auto& t : touts) {
        VESKLIB_OBJ_PARAMS_EXT q{};
        q.timeout = t.word;
        int rc = Vesklib_store_obj_ext(hdl_, 0, d, sizeof d, &q, key);
        EXPECT_EQ(rc, t.want_ok ? 1 : -106) << std::hex << t.word;
    }
    // Data and keys.
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, nullptr, 4, 0, key), -106);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 0x40000001, 0, key), -106);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, nullptr, 0, 0, key), 1); // empty object without data is fine
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, VESK_OBJKEY{}), -105);
    EXPECT_EQ(Vesklib_remove_obj(hdl_, 0, VESK_OBJKEY{}), -105);
    VESK_OBJ_METADATA md{};
    for (uint16_t i = 0; i < 8; ++i)
        md.index_spec[i].index = i;
    md.index_spec[3].index = 4;
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, 0, key, nullptr, &md, nullptr, nullptr), -106);
    // Parents: a null parent or one outside the user application space.
    VESKLIB_OBJ_PARAMS_EXT pp{};
    pp.num_parents = 1;
    EXPECT_EQ(Vesklib_store_obj_ext(hdl_, 0, d, sizeof d, &pp, key), -106);
    pp.parent_list[0] = mkkey(0x10000000, 1);
    EXPECT_EQ(Vesklib_store_obj_ext(hdl_, 0, d, sizeof d, &pp, key), -106);
    // Keys that name a partition out of range never reach the partition map or the wire.
    VESK_OBJKEY named = mkkey(7, 1024);
    named.flags = VESK_OBJKEY_FLAG_PARTNO;
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, named), -106);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, mkkey(MGTI_APPID_TEST, 2000)), -106);
    // Handles.
    for (VESKLIB_HANDLE bad : {0x640000u, 0x10064u, 0x630000u, VESKLIB_NULL_HANDLE})
        EXPECT_EQ(Vesklib_store_obj(bad, 0, d, sizeof d, 0, key), -102) << std::hex << bad;

    // Only the accepted puts of the timeout table and the empty object reached the service.
    EXPECT_EQ(sent(CLMSG_PUT_REQ_MSG), 3u);
    EXPECT_EQ(sent(CLMSG_REMOVE_REQ_MSG), 0u);
}

TEST_F(ClientLocal, ExtendedDataChecksAndBody) {
    VESK_OBJKEY key = mkkey(7, 2);
    std::vector<uint8_t> obj(10, 0xAB);
    // A one-value property spec: INT32 5.
    std::vector<uint8_t> spec = {40, 0, 0, 0, 1, 0, 0, 0};
    spec.insert(spec.end(), 16, 0xFF);
    spec.insert(spec.end(), {28, 0, 0, 0, 4, 0, 0, 0, 0, 0, 9, 0, 5, 0, 0, 0});
    VESK_OBJKEY parents[2] = {mkkey(1, 1), mkkey(1, 2)};
    // Parent-keys blocks carry the parents beyond the two of the parameter record.
    VESKLIB_OBJ_PARAMS_EXT prm{};
    prm.num_parents = 4;
    prm.parent_list[0] = mkkey(1, 10);
    prm.parent_list[1] = mkkey(1, 11);

    VESKLIB_EXTDATA_DESCR d{};
    d.pobj_data = obj.data();
    d.obj_data_len = uint32_t(obj.size());
    d.num_blocks = 2;
    d.block_list[0] = {parents, sizeof parents, MGTI_EXTDATA_PARENTS};
    d.block_list[1] = {spec.data(), uint32_t(spec.size()), MGTI_EXTDATA_PROPSPEC};
    uint32_t flags = VESKLIB_PUT_EXTDATA;

    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d, 57, flags, key, &prm, nullptr, nullptr, nullptr), -106);
    VESKLIB_EXTDATA_DESCR same = d;
    same.block_list[1].data_type = MGTI_EXTDATA_PARENTS;
    EXPECT_EQ(
        Vesklib_put_obj_ext_opt(hdl_, 0, 0, &same, sizeof same, flags, key, &prm, nullptr, nullptr, nullptr),
        -106);
    VESKLIB_EXTDATA_DESCR bad_spec = d;
    std::vector<uint8_t> broken = spec;
    broken[0] = 41;
    bad_spec.block_list[1].pdata = broken.data();
    EXPECT_EQ(
        Vesklib_put_obj_ext_opt(hdl_, 0, 0, &bad_spec, sizeof d, flags, key, &prm, nullptr, nullptr, nullptr),
        -121);
    VESKLIB_EXTDATA_DESCR odd = d;
    odd.block_list[0].data_len = 60;
    EXPECT_EQ(
        Vesklib_put_obj_ext_opt(hdl_, 0, 0, &odd, sizeof d, flags, key, &prm, nullptr, nullptr, nullptr),
        -132);
    VESKLIB_OBJ_PARAMS_EXT three = prm;
    three.num_parents = 3; // two in the record + two in the block = 4, not 3
    EXPECT_EQ(
        Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d, sizeof d, flags, key, &three, nullptr, nullptr, nullptr),
        -132);
    three.num_parents = 2;
    three.parent_list[1] = VESK_OBJKEY{}; // a counted parent of the record that is null
    EXPECT_EQ(
        Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d, sizeof d, flags, key, &three, nullptr, nullptr, nullptr),
        -106);
    three.num_parents = 1; // one valid parent in the record + two in the block = 3, not 1
    EXPECT_EQ(
        Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d, sizeof d, flags, key, &three, nullptr, nullptr, nullptr),
        -132);
    VESKLIB_EXTDATA_DESCR nullparent = d;
    VESK_OBJKEY withnull[2] = {mkkey(1, 1), VESK_OBJKEY{}};
    nullparent.block_list[0].pdata = withnull;
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, &nullparent, sizeof d, flags, key, &prm, nullptr, nullptr,
                                      nullptr),
              -132);
    EXPECT_EQ(sent(CLMSG_PUT_REQ_MSG), 0u);

    // Accepted: body is extended header (caller's order), data, then property spec before parents.
    ASSERT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d, sizeof d, flags | VESKLIB_PUT_CREATE, key, &prm,
                                      nullptr, nullptr, nullptr),
              1);
    auto reqs = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(reqs.size(), 1u);
    const auto& rq = reqs[0];
    EXPECT_TRUE(rq.hdr.param1 & 0x4000);
    EXPECT_EQ(rq.hdr.data_len, obj.size());
    ASSERT_EQ(rq.body.size(), 32 + obj.size() + spec.size() + sizeof parents);
    CLMSG_EXTDATA_HDR ext;
    std::memcpy(&ext, rq.body.data(), 32);
    EXPECT_EQ(ext.code, CLMSG_EXTHDR_CODE);
    EXPECT_EQ(ext.num_blocks, 2u);
    EXPECT_EQ(ext.blocks[0].type, uint32_t(MGTI_EXTDATA_PARENTS));
    EXPECT_EQ(ext.blocks[1].type, uint32_t(MGTI_EXTDATA_PROPSPEC));
    EXPECT_EQ(std::vector<uint8_t>(rq.body.begin() + 32, rq.body.begin() + 42), obj);
    EXPECT_EQ(std::vector<uint8_t>(rq.body.begin() + 42, rq.body.begin() + 42 + long(spec.size())), spec);
    EXPECT_EQ(0, std::memcmp(rq.body.data() + 42 + spec.size(), parents, sizeof parents));

    // Three blocks need the three-entry descriptor and send a 40-byte extended header.
    g_fixture->clear();
    std::vector<uint8_t> name = {'a', 0, 'b', 0};
    VESKLIB_EXTDATA_DESCR3 d3{};
    d3.pobj_data = obj.data();
    d3.obj_data_len = uint32_t(obj.size());
    d3.num_blocks = 3;
    d3.block_list[0] = d.block_list[0];
    d3.block_list[1] = d.block_list[1];
    d3.block_list[2] = {name.data(), uint32_t(name.size()), MGTI_EXTDATA_KEYSTRING};
    d.num_blocks = 3;
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d, sizeof d, flags, key, &prm, nullptr, nullptr, nullptr),
              -106);
    ASSERT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, &d3, sizeof d3, flags | VESKLIB_PUT_CREATE, key, &prm,
                                      nullptr, nullptr, nullptr),
              1);
    reqs = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body.size(), 40 + obj.size() + spec.size() + name.size() + sizeof parents);
    EXPECT_EQ(reqs[0].hdr.body_len, reqs[0].body.size());

    // No blocks: an ordinary put of the descriptor's data.
    g_fixture->clear();
    VESKLIB_EXTDATA_DESCR plain{};
    plain.pobj_data = obj.data();
    plain.obj_data_len = uint32_t(obj.size());
    ASSERT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, &plain, sizeof plain, flags | VESKLIB_PUT_CREATE, key,
                                      nullptr, nullptr, nullptr, nullptr),
              1);
    reqs = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].hdr.param1 & 0x4000);
    EXPECT_EQ(reqs[0].body, obj);
}

// ---------------------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientLocal, PutResultMapping) {
    VESK_OBJKEY key = mkkey(7, 3);
    char d[4] = {1, 2, 3, 4};
    struct C {
        int32_t code;
        int want;
    } cases[] = {{-1, -115},  {-2, -112},  {-3, -114},  {-4, -109},  {-8, -118},
                 {-10, -120}, {-11, -108}, {-14, -124}, {-16, -126}, {-17, -127}};
    for (const auto& c : cases) {
        answer(CLMSG_PUT_REQ_MSG, c.code);
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, key), c.want) << c.code;
    }
    // Results a put cannot receive are the server's fault: a failed operation on a closed connection.
    for (int32_t code : {-12, -99, 0}) {
        answer(CLMSG_PUT_REQ_MSG, code);
        int conns = g_fixture->connections();
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, key), -115) << code;
        answer(CLMSG_PUT_REQ_MSG, 1);
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, key), 1);
        EXPECT_EQ(g_fixture->connections(), conns + 1) << "the next request reconnects";
    }
    // Create-or-replace: 2 created, 3 replaced, both return 1; anything else is refused.
    uint32_t status = 0, ver = 0;
    answer(CLMSG_PUT_REQ_MSG, 2);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 2);
        r.hdr.param1 = 42;
        return r;
    });
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, 0, key, nullptr, nullptr, &status, &ver), 1);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(ver, 42u);
    answer(CLMSG_PUT_REQ_MSG, 3);
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, 0, key, nullptr, nullptr, &status, nullptr),
              1);
    EXPECT_EQ(status, 2u);
    answer(CLMSG_PUT_REQ_MSG, 7); // remote-store form of "created"
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, 0, key, nullptr, nullptr, &status, nullptr),
              1);
    EXPECT_EQ(status, 1u | 8u);
    answer(CLMSG_PUT_REQ_MSG, 1);
    EXPECT_EQ(Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, 0, key, nullptr, nullptr, &status, nullptr),
              -115);
    // The bits a create-or-replace and an update send.
    g_fixture->clear();
    answer(CLMSG_PUT_REQ_MSG, 3);
    Vesklib_put_obj_ext_opt(hdl_, 0, 0, d, sizeof d, 0, key, nullptr, nullptr, nullptr, nullptr);
    answer(CLMSG_PUT_REQ_MSG, 1);
    Vesklib_update_obj(hdl_, 0, d, sizeof d, key);
    auto reqs = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].hdr.param1, 0x8u);
    EXPECT_EQ(reqs[1].hdr.param1, 0x200u);
}

TEST_F(ClientLocal, NotReadyWait) {
    VESK_OBJKEY key = mkkey(7, 4);
    char d[4] = {};
    std::atomic<int> n{0};
    g_fixture->set_handler([&](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG && n++ < 3)
            return ClmsgFixture::reply_to(rq, -7);
        return ClmsgFixture::reply_to(rq, 1);
    });
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, key), 1);
    EXPECT_EQ(sent(CLMSG_PUT_REQ_MSG), 4u);

    // A store that stays not ready: -117 once not_ready_timeout (1 s) has passed.
    answer(CLMSG_PUT_REQ_MSG, -7);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, key), -117);
    auto el = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(el, milliseconds(900));
    EXPECT_LT(el, milliseconds(5000));
    // A remove does not wait: -7 maps to -117 at once.
    answer(CLMSG_REMOVE_REQ_MSG, -7);
    EXPECT_EQ(Vesklib_remove_obj(hdl_, 0, key), -117);
}

TEST_F(ClientLocal, RemoveResults) {
    VESK_OBJKEY key = mkkey(7, 5);
    struct C {
        int32_t code;
        int want;
    } cases[] = {{1, 1},      {2, 1},     {-4, -109}, {-10, -120}, {-1, -115},
                 {-14, -124}, {-2, -112}, {0, -115},  {-50, -115}, {-12, -115}};
    for (const auto& c : cases) {
        answer(CLMSG_REMOVE_REQ_MSG, c.code);
        EXPECT_EQ(Vesklib_remove_obj_ext(hdl_, 0x7, 99, 0, key), c.want) << c.code;
    }
    auto reqs = g_fixture->requests_of_type(CLMSG_REMOVE_REQ_MSG);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].hdr.param1, 0x2u); // only option bit 1 travels
    EXPECT_EQ(reqs[0].hdr.param2, 99u);
    EXPECT_EQ(reqs[0].hdr.body_len, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientLocal, TwoStepReadWithPartialPulls) {
    VESK_OBJKEY key = mkkey(7, 6);
    std::vector<uint8_t> obj(100);
    for (size_t i = 0; i < obj.size(); ++i)
        obj[i] = uint8_t(255 - i);
    answer(CLMSG_READ_REQ_MSG, 1, 100, obj);
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1);
    ASSERT_EQ(len, 100u);
    // Another request while the data waits: busy, nothing sent.
    size_t puts = sent(CLMSG_PUT_REQ_MSG);
    char d[2] = {};
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 2, 0, key), -103);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), -103);
    EXPECT_EQ(sent(CLMSG_PUT_REQ_MSG), puts);
    std::vector<uint8_t> got(101);
    EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), 101),
              -106); // more than pending: refused, still pending
    EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), 60), 1);
    EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data() + 60, 40), 1);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), obj);
    EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), 1), -110);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);

    // Flush discards what waits; the connection stays usable.
    int conns = g_fixture->connections();
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 2, 0, key), -103);
    EXPECT_EQ(Vesklib_flush_read_data(hdl_), 1);
    EXPECT_EQ(Vesklib_flush_read_data(hdl_), -110);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 2, 0, key), 1);
    EXPECT_EQ(g_fixture->connections(), conns);

    // Missing object and empty object: nothing pending.
    answer(CLMSG_READ_REQ_MSG, -4);
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), -109);
    EXPECT_EQ(len, 0u);
    answer(CLMSG_READ_REQ_MSG, 1, 0);
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), 1), -110);
}

TEST_F(ClientLocal, ReadArgumentsAndResults) {
    VESK_OBJKEY key = mkkey(7, 7);
    uint32_t len = 0, ver = 0;
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, nullptr, key), -106);
    EXPECT_EQ(Vesklib_read_obj_opt(hdl_, 0, &len, 2, &ver, key), -106);
    EXPECT_EQ(Vesklib_read_obj_opt(hdl_, 0, &len, 1, nullptr, key), -106);
    EXPECT_EQ(Vesklib_read_obj_ext_opt(hdl_, 0x10005, 0, &len, 0, nullptr, key, 0, nullptr),
              -106);                                                     // ticket, no lock
    EXPECT_EQ(Vesklib_read_and_lock_obj(hdl_, 0x5, 0, &len, key), -106); // ticket without request byte
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, VESK_OBJKEY{}), -105);
    EXPECT_EQ(sent(CLMSG_READ_REQ_MSG), 0u);

    struct C {
        int32_t code;
        int want;
    } cases[] = {{-1, -115},  {-2, -112},  {-3, -114},  {-4, -109},  {-7, -117},
                 {-8, -118},  {-9, -119},  {-14, -124}, {-15, -125}, {-16, -126},
                 {-17, -127}, {-19, -129}, {-12, -115}, {0, -115},   {9, -115}};
    for (const auto& c : cases) {
        answer(CLMSG_READ_REQ_MSG, c.code);
        EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), c.want) << c.code;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.code;
    }
    // Version read: the caller's version goes out in param1 with bit 0x1, the object's comes back.
    g_fixture->clear();
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 5);
        r.hdr.param1 = 77;
        r.hdr.param3 = 1;
        return r;
    });
    ver = 12;
    uint32_t status = 0;
    EXPECT_EQ(Vesklib_read_obj_ext_opt(hdl_, 0, 0, &len, 1, &ver, key, 0, &status), 1);
    EXPECT_EQ(ver, 77u);
    EXPECT_EQ(status, 0x1u | 0x2u);
    auto reqs = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].hdr.param1, 12u);
    EXPECT_EQ(reqs[0].hdr.param2, 0x1u);
    EXPECT_EQ(reqs[0].hdr.body_len, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Locks and tickets
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientLocal, LockTickets) {
    VESK_OBJKEY key = mkkey(7, 8);
    uint32_t len = 0;
    // The service grants the ticket it was sent.
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG)
            r.hdr.lock_tkt = rq.hdr.lock_tkt | 0x01000000; // the partition layer may set upper bits
        if (rq.hdr.msg_type == CLMSG_LOCK_REQ_MSG || rq.hdr.msg_type == CLMSG_PUT_REQ_MSG)
            r.hdr.ret_code = int32_t(rq.hdr.lock_tkt);
        return r;
    });
    int t1 = Vesklib_read_and_lock_obj(hdl_, 0, 0, &len, key);
    int t2 = Vesklib_lock_obj(hdl_, 0, 0, key);
    char d[1] = {};
    int t3 = Vesklib_store_and_lock_obj(hdl_, 0, d, 1, 0, key);
    for (int t : {t1, t2, t3}) {
        ASSERT_GT(t, 0);
        EXPECT_NE(t & 0x00FF0000, 0);
    }
    EXPECT_EQ(t1 & 0xFFFF, t2 & 0xFFFF) << "the low 16 bits are this process's client id";
    EXPECT_EQ(t2 & 0xFFFF, t3 & 0xFFFF);
    auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].hdr.param2, 0x10u | 0x800u); // locking read, ticket made by the library
    EXPECT_EQ(t1, int(reads[0].hdr.lock_tkt | 0x01000000));
    auto locks = g_fixture->requests_of_type(CLMSG_LOCK_REQ_MSG);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].hdr.param2, 0x800u);

    // A caller's ticket goes out with bit 30 cleared.
    g_fixture->clear();
    EXPECT_EQ(Vesklib_lock_obj(hdl_, 0x40ABCDEF, 0, key), 0x00ABCDEF);
    locks = g_fixture->requests_of_type(CLMSG_LOCK_REQ_MSG);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].hdr.lock_tkt, 0x00ABCDEFu);

    // A granted ticket of another client or request is the server's fault.
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.hdr.lock_tkt = rq.hdr.lock_tkt ^ 0x1;
        r.hdr.ret_code = rq.hdr.msg_type == CLMSG_LOCK_REQ_MSG ? int32_t(rq.hdr.lock_tkt ^ 0x00010000) : 1;
        return r;
    });
    EXPECT_EQ(Vesklib_read_and_lock_obj(hdl_, 0, 0, &len, key), -115);
    EXPECT_EQ(Vesklib_lock_obj(hdl_, 0, 0, key), -115);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);

    // A refused lock maps through the result-code table.
    struct L {
        int32_t code;
        int want;
    } lock_cases[] = {{-1, -115},  {-2, -112},  {-4, -109},  {-7, -117},  {-8, -118}, {-9, -119},
                      {-14, -124}, {-15, -125}, {-16, -126}, {-17, -127}, {-19, -129}};
    for (const auto& c : lock_cases) {
        answer(CLMSG_LOCK_REQ_MSG, c.code);
        EXPECT_EQ(Vesklib_lock_obj(hdl_, 0, 0, key), c.want) << c.code;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.code;
    }

    // Unlock and remove-locked: the ticket must carry its request byte and is sent as given.
    g_fixture->clear();
    EXPECT_EQ(Vesklib_unlock_obj(hdl_, 0x0000FFFF, 0, key), -106);
    EXPECT_EQ(Vesklib_remove_locked_obj(hdl_, 0x00000001, 0, key), -106);
    EXPECT_EQ(sent(CLMSG_UNLOCK_REQ_MSG) + sent(CLMSG_REMOVE_LOCKED_REQ_MSG), 0u);
    struct C {
        uint32_t type;
        int32_t code;
        int want;
    } cases[] = {{CLMSG_UNLOCK_REQ_MSG, 1, 1},
                 {CLMSG_UNLOCK_REQ_MSG, -2, -112},
                 {CLMSG_UNLOCK_REQ_MSG, -4, -109},
                 {CLMSG_UNLOCK_REQ_MSG, -99, -115},
                 {CLMSG_UNLOCK_REQ_MSG, 0, -115},
                 {CLMSG_UNLOCK_REQ_MSG, -7, -117},
                 {CLMSG_REMOVE_LOCKED_REQ_MSG, 1, 1},
                 {CLMSG_REMOVE_LOCKED_REQ_MSG, -14, -124},
                 {CLMSG_REMOVE_LOCKED_REQ_MSG, -4, -109},
                 {CLMSG_REMOVE_LOCKED_REQ_MSG, -77, -115}};
    for (const auto& c : cases) {
        answer(c.type, c.code);
        int rc = c.type == CLMSG_UNLOCK_REQ_MSG ? Vesklib_unlock_obj(hdl_, 0x40120005, 0, key)
                                                : Vesklib_remove_locked_obj(hdl_, 0x40120005, 0, key);
        EXPECT_EQ(rc, c.want) << c.type << " " << c.code;
    }
    auto unl = g_fixture->requests_of_type(CLMSG_UNLOCK_REQ_MSG);
    ASSERT_FALSE(unl.empty());
    EXPECT_EQ(unl[0].hdr.lock_tkt, 0x40120005u);
}

// ---------------------------------------------------------------------------------------------------------
// Time-outs and broken replies
// ---------------------------------------------------------------------------------------------------------

TEST_F(ClientLocal, OperationOutlivingAccessTimeReconnects) {
    VESK_OBJKEY key = mkkey(7, 9);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            FixtureReply r;
            r.action = FixtureReply::kStall;
            return r;
        }
        return ClmsgFixture::reply_to(rq, 1);
    });
    uint32_t len = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), -118);
    auto el = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(el, milliseconds(900));
    EXPECT_LT(el, milliseconds(4000));
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    int conns = g_fixture->connections();
    char d[3] = {};
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 3, 0, key), 1);
    EXPECT_EQ(g_fixture->connections(), conns + 1);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].conn, g_fixture->connections());
}

TEST_F(ClientLocal, MalformedRepliesAreProtocolErrors) {
    VESK_OBJKEY key = mkkey(7, 10);
    char d[3] = {};
    struct C {
        const char* name;
        std::function<void(FixtureReply&)> spoil;
    } cases[] = {
        {"wrong reply type", [](FixtureReply& r) { r.hdr.msg_type = 23; }},
        {"wrong code", [](FixtureReply& r) { r.hdr.code = 0xA5A50702; }},
        {"other key", [](FixtureReply& r) { r.hdr.key.obj_id.u32_comp[0] ^= 1; }},
        {"short reply, then the connection closes",
         [](FixtureReply& r) {
             r.action = FixtureReply::kRawBytes;
             r.data.assign(100, 0);
         }},
        {"connection closed", [](FixtureReply& r) { r.action = FixtureReply::kClose; }},
    };
    for (const auto& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG)
                c.spoil(r);
            return r;
        });
        int rc = Vesklib_store_obj(hdl_, 0, d, 3, 0, key);
        EXPECT_EQ(rc, -107) << c.name;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.name;
    }
    // A key that differs only in type_index or flag bits other than bit 1 is the same key.
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.hdr.key.type_index ^= 0xFF;
        r.hdr.key.flags ^= 0x20;
        return r;
    });
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 3, 0, key), 1);
}

TEST_F(ClientLocal, SmallRequests) {
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_CCACHE_SZ_REQ_MSG)
            r.hdr.param1 = 4096;
        if (rq.hdr.msg_type == CLMSG_CLEAR_REQ_MSG && rq.hdr.param1 == 9)
            r.hdr.ret_code = -14;
        return r;
    });
    EXPECT_EQ(Vesklib_get_max_client_cache_sz(hdl_), 4096);
    EXPECT_EQ(Vesklib_clear_objects(hdl_, 5), 1);
    EXPECT_EQ(Vesklib_clear_objects(hdl_, 9), -124);
    EXPECT_EQ(Vesklib_clear_objects(hdl_, 0x10000000), -106);
    EXPECT_EQ(Vesklib_clear_objects_ext(hdl_, MGTI_ALL_APP_IDS, 1), 1);
    auto clr = g_fixture->requests_of_type(CLMSG_CLEAR_REQ_MSG);
    ASSERT_EQ(clr.size(), 3u);
    EXPECT_EQ(clr[2].hdr.param1, MGTI_ALL_APP_IDS);
    EXPECT_EQ(clr[2].hdr.param2, 1u);
}

TEST(ClientHandles, FirstInFirstOutReuseAndConcurrentRequests) {
    VESKLIB_HANDLE a = Vesklib_open(), b = Vesklib_open();
    ASSERT_NE(a, VESKLIB_NULL_HANDLE);
    ASSERT_NE(b, VESKLIB_NULL_HANDLE);
    EXPECT_EQ(Vesklib_close(a), 1);
    EXPECT_EQ(Vesklib_close(a), -102);
    EXPECT_EQ(Vesklib_handle_ready(a), -102);
    // The freed value comes back only after every handle freed before it.
    std::vector<VESKLIB_HANDLE> opened;
    VESKLIB_HANDLE h;
    while ((h = Vesklib_open()) != a) {
        ASSERT_NE(h, VESKLIB_NULL_HANDLE);
        opened.push_back(h);
    }
    EXPECT_GT(opened.size(), 0u);
    opened.push_back(h);
    // Requests of many threads, each on its own handle, all complete.
    g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            VESKLIB_HANDLE hh = opened[size_t(i) % opened.size()];
            char d[16] = {};
            if (Vesklib_store_obj(hh, 0, d, 16, 0, mkkey(7, 100 + i)) == 1)
                ++ok;
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(ok.load(), 8);
    for (auto x : opened)
        Vesklib_close(x);
    Vesklib_close(b);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Descriptor tables
// ---------------------------------------------------------------------------------------------------------

#include "client/storlib_int.h"

namespace {

// The slots' tick wraps from 0xFFFFFFFF to 0; an operation started just before expires like any other.
TEST_F(ClientLocal, OperationTimedAcrossTheTickWrap) {
    ASSERT_GT(vesklib.nslr, 0u);
    for (ULONG i = 0; i < vesklib.nslr; ++i) {
        VESKLIB_SLRES* ps = &vesklib.pslres[i];
        Sys_spin_guard g(&ps->timer_lock);
        ps->tick = 0xFFFFFFFD;
    }
    g_fixture->set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            FixtureReply r;
            r.action = FixtureReply::kStall;
            return r;
        }
        return ClmsgFixture::reply_to(rq, 1);
    });
    uint32_t len = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 30)), -118);
    auto el = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(el, milliseconds(900));
    EXPECT_LT(el, milliseconds(4000));
    VESKLIB_SLRES* mine = &vesklib.pslres[hdl_ % vesklib.nslr];
    EXPECT_LT(mine->tick, 100u) << "the tick wrapped";
}

TEST_F(ClientLocal, InlineInvocationParametersAndResultsStayInTheProcess) {
    VESKLIB_INVDSC* pi = Vesklib_invdsc_get();
    ASSERT_NE(pi, nullptr);
    const char params[] = "params!";
    pi->pparams_data = Sys_malloc(sizeof params, 200);
    std::memcpy(pi->pparams_data, params, sizeof params);
    pi->params_data_len = sizeof params;
    VESK_OBJKEY pk = mkkey(VESKLIB_APPID_INLINE_RESULTS, MGTI_OBJID_INLINE_PARAMS, pi->context);
    VESK_OBJKEY rk = mkkey(VESKLIB_APPID_INLINE_RESULTS, MGTI_OBJID_INLINE_RESULTS, pi->context);
    size_t before = g_fixture->requests().size();

    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, pk), 1);
    EXPECT_EQ(len, sizeof params);
    char d[4] = {};
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 4, 0, mkkey(7, 1)), -103) << "the parameters wait to be pulled";
    char got[sizeof params] = {};
    EXPECT_EQ(Vesklib_get_read_data(hdl_, got, 3), -106) << "inline parameters are pulled whole";
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, pk), 1);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, got, sizeof params), 1);
    EXPECT_STREQ(got, params);

    const char res[] = "results";
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, res, sizeof res, 0, rk), 1);
    ASSERT_EQ(pi->results_data_len, sizeof res);
    EXPECT_EQ(std::memcmp(pi->presults_data, res, sizeof res), 0);
    EXPECT_EQ(Vesklib_update_obj(hdl_, 0, nullptr, 0, rk), 1);
    EXPECT_EQ(pi->results_data_len, 0u);
    EXPECT_EQ(g_fixture->requests().size(), before) << "nothing was sent";

    // Keys that name no invocation of this process are bad arguments, never a broken invariant.
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(VESKLIB_APPID_INLINE_RESULTS, 0x1234, pi->context)),
              -106);
    EXPECT_EQ(
        Vesklib_read_obj(hdl_, 0, &len, mkkey(VESKLIB_APPID_INLINE_RESULTS, MGTI_OBJID_INLINE_PARAMS, 1023)),
        -106);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, res, 2, 0,
                                mkkey(VESKLIB_APPID_INLINE_RESULTS, MGTI_OBJID_INLINE_RESULTS, 5000)),
              -106);
    EXPECT_EQ(Vesklib_invdsc_lookup(1024), nullptr);
    Vesklib_invdsc_free(pi);
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, pk), -106) << "a freed invocation has no parameters";
}

TEST_F(ClientLocal, KeyStringCache) {
    std::string s128(128, 'a'), s129(129, 'b');
    VESK_OBJKEY k1 = Vesklib_keystring_key(mkkey(9, 1)), k2 = Vesklib_keystring_key(mkkey(9, 2));
    EXPECT_EQ(k1.app_id, 0x50000009u);
    VESKLIB_KSDSC* a = Vesklib_ksdsc_setup(s128.data(), 128, &k1);
    VESKLIB_KSDSC* b = Vesklib_ksdsc_setup(s129.data(), 129, &k2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->heap_str, nullptr);
    EXPECT_NE(b->heap_str, nullptr);
    EXPECT_EQ(std::string(Vesklib_ksdsc_str(b), 129), s129);
    EXPECT_EQ(Vesklib_ksdsc_setup("x", 1, &k1), a) << "an existing key keeps its string";
    EXPECT_EQ(Vesklib_ksdsc_lookup(&k1), a);
    EXPECT_EQ(Vesklib_ksdsc_setup(s129.data(), 0x100001, &k1), nullptr);

    // A put with a key-string block enters the string under the key-string key.
    std::vector<uint8_t> name = {'n', 0, 'm', 0};
    VESK_OBJKEY obj = mkkey(9, 77);
    obj.flags = 0x12;
    uint8_t data[3] = {1, 2, 3};
    VESKLIB_EXTDATA_DESCR d{};
    d.pobj_data = data;
    d.obj_data_len = 3;
    d.num_blocks = 1;
    d.block_list[0] = {name.data(), 4, MGTI_EXTDATA_KEYSTRING};
    VESKLIB_OBJ_PARAMS p{};
    ASSERT_EQ(Vesklib_store_obj_ext(hdl_, 0, &d, sizeof d, &p, obj), 1);
    VESK_OBJKEY ksk = Vesklib_keystring_key(obj);
    ksk.flags = 0x10; // bit 1 is cleared on the way; the cached key matches by id
    VESKLIB_KSDSC* ks = Vesklib_ksdsc_lookup(&ksk);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->len, 4u);
    EXPECT_EQ(std::memcmp(Vesklib_ksdsc_str(ks), name.data(), 4), 0);
    // The last pull of a read of a key-string key enters its bytes too.
    VESK_OBJKEY rk = Vesklib_keystring_key(mkkey(9, 88));
    answer(CLMSG_READ_REQ_MSG, 1, 6, {'a', 'b', 'c', 'd', 'e', 'f'});
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, rk), 1);
    char buf[6];
    ASSERT_EQ(Vesklib_get_read_data(hdl_, buf, 6), 1);
    ASSERT_NE(Vesklib_ksdsc_lookup(&rk), nullptr);
    EXPECT_EQ(std::string(Vesklib_ksdsc_str(Vesklib_ksdsc_lookup(&rk)), 6), "abcdef");
}

TEST(ClientKeyStrings, LeastRecentlyUsedKeyStringIsRecycledWhenFull) {
    // 1024 descriptors at start-up and up to 100 blocks of 1024 more: 103,424 in all.
    const uint32_t total = 1024 + 100 * 1024;
    for (uint32_t i = 0; i < total; ++i) {
        VESK_OBJKEY k = Vesklib_keystring_key(mkkey(3, 0x100000 + i));
        ASSERT_NE(Vesklib_ksdsc_setup(i % 2 ? "odd" : "even", i % 2 ? 3 : 4, &k), nullptr) << i;
    }
    // (Earlier tests of this process may hold a few entries, so the very first keys may be gone already.)
    VESK_OBJKEY first = Vesklib_keystring_key(mkkey(3, 0x100000)),
                second = Vesklib_keystring_key(mkkey(3, 0x100010));
    ASSERT_NE(Vesklib_ksdsc_lookup(&second), nullptr); // now the most recently used
    VESK_OBJKEY extra = Vesklib_keystring_key(mkkey(3, 0x900000));
    std::string long_str(300, 'z');
    ASSERT_NE(Vesklib_ksdsc_setup(long_str.data(), 300, &extra), nullptr);
    EXPECT_NE(Vesklib_ksdsc_lookup(&extra), nullptr);
    EXPECT_NE(Vesklib_ksdsc_lookup(&second), nullptr);
    // Whatever was least recently used went; the table never grows past its limit.
    EXPECT_EQ(vesklib.nksdsc_blocks, 101u);
    EXPECT_EQ(Vesklib_ksdsc_lookup(&first), nullptr);
}

TEST_F(ClientLocal, LoginTicketsTravelWithRequestsOfTheirApplication) {
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl_);
    ASSERT_NE(ph, nullptr);
    uint8_t guid[16] = {1, 2, 3};
    VESKLIB_HANDLE hg = Vesklib_open_ext(guid);
    VESKLIB_HDLREC* pg = Vesklib_hdl_lookup(hg);
    auto cred = [] {
        void* p = Sys_malloc(4, 310);
        std::memcpy(p, "cred", 4);
        return p;
    };
    ASSERT_EQ(Vesklib_ldsc_add(5, ph, 0x1234, cred(), 4), 1);
    ASSERT_EQ(Vesklib_ldsc_add(5, pg, 0x5678, cred(), 4), 1);
    VESKLIB_LDSC *l1, *l2;
    {
        Sys_spin_guard g(&vesklib.ldsc_slock);
        l1 = Vesklib_ldsc_lookup(5, ph);
        l2 = Vesklib_ldsc_lookup(5, pg);
    }
    ASSERT_NE(l1, nullptr);
    ASSERT_NE(l2, nullptr);
    char d[1] = {};
    g_fixture->clear();
    Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(5, 1));
    Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(6, 1));
    Vesklib_store_obj(hg, 0, d, 1, 0, mkkey(5, 1));
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].hdr.auth_tkt, 0x1234u);
    EXPECT_EQ(puts[1].hdr.auth_tkt, 0u);
    EXPECT_EQ(puts[2].hdr.auth_tkt, 0x5678u);
    EXPECT_TRUE(Vesklib_auth_is_present(5, 0x5678, guid, pg->guid_hash));
    EXPECT_FALSE(Vesklib_auth_is_present(5, 0x1234, guid, pg->guid_hash));
    EXPECT_TRUE(Vesklib_auth_is_present(5, 0, nullptr, 0));
    Vesklib_ldsc_remove(l1);
    Vesklib_ldsc_remove(l2);
    g_fixture->clear();
    Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(5, 1));
    puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].hdr.auth_tkt, 0u) << "the last logout switches login tickets off";
    Vesklib_close(hg);
}

TEST_F(ClientLocal, ApplicationNameRecordReadRegistersTheName) {
    uint32_t id = 0;
    ASSERT_EQ(Vesklib_convert_appname_to_app_id("Inventory", 9, &id), 1);
    ASSERT_EQ(Vesklib_adsc_lookup(id), nullptr);
    VESK_OBJKEY rec = mkkey(VESKLIB_APPID_APPNAME_RECORDS, id);
    answer(CLMSG_READ_REQ_MSG, 1, 9, {'I', 'n', 'v', 'e', 'n', 't', 'o', 'r', 'y'});
    uint32_t len = 0;
    char buf[9];
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, rec), 1);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, buf, 9), 1);
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(id);
    ASSERT_NE(pa, nullptr);
    EXPECT_STREQ(pa->norm_name, "inventory");
    // A record whose name does not give its id registers nothing.
    VESK_OBJKEY other = mkkey(VESKLIB_APPID_APPNAME_RECORDS, id ^ 1);
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, other), 1);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, buf, 9), 1);
    EXPECT_EQ(Vesklib_adsc_lookup(id ^ 1), nullptr);
    // Registering another name under a taken id is refused.
    VESKLIB_ADSC* dup = nullptr;
    EXPECT_EQ(Vesklib_adsc_setup(id, "Other", 5, "other", 5, &dup), -111);
    uint32_t id2 = 0;
    EXPECT_EQ(Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, "INVENTORY", 9, &id2), 1);
    EXPECT_EQ(id2, id);
}

// The application-name table: one descriptor per id, names compared lower-cased, growth past the eight
// descriptors made at start-up.
TEST(ClientDescriptors, ApplicationNameTable) {
    struct C {
        const char* name;
        const char* norm;
        uint32_t id;
        int want;
    } cases[] = {
        {"Payroll", "payroll", 0x0123456, 1},
        {"PAYROLL", "payroll", 0x0123456, 1},      // the same name in other letters: the same descriptor
        {"Payroll2", "payroll2", 0x0123456, -111}, // another name under a taken id
        {"Pay", "pay", 0x0123456, -111},
    };
    VESKLIB_ADSC* first = nullptr;
    for (const auto& c : cases) {
        VESKLIB_ADSC* pa = nullptr;
        uint32_t n = uint32_t(std::strlen(c.name));
        EXPECT_EQ(Vesklib_adsc_setup(c.id, c.name, n, c.norm, n, &pa), c.want) << c.name;
        if (c.want != 1)
            continue;
        if (first == nullptr)
            first = pa;
        EXPECT_EQ(pa, first) << c.name;
        EXPECT_EQ(Vesklib_adsc_lookup(c.id), first) << c.name;
    }
    EXPECT_STREQ(first->name, "Payroll") << "the name as first registered";
    // Forty more names: the table grows in blocks and every name keeps its own descriptor.
    std::vector<std::pair<uint32_t, VESKLIB_ADSC*>> got;
    for (int i = 0; i < 40; ++i) {
        std::string name = "app-table-" + std::to_string(i);
        uint32_t id = 0;
        ASSERT_EQ(Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, name.data(), uint32_t(name.size()), &id),
                  1)
            << name;
        got.emplace_back(id, Vesklib_adsc_lookup(id));
        ASSERT_NE(got.back().second, nullptr) << name;
        EXPECT_EQ(std::string(got.back().second->name), name);
    }
    for (auto& [id, pa] : got)
        EXPECT_EQ(Vesklib_adsc_lookup(id), pa);
    uint32_t id = 0;
    EXPECT_EQ(Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, "x", 1, nullptr), -106);
    EXPECT_EQ(Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, "x", 0, &id), -106);
    EXPECT_EQ(Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, "__VESK_appname_all", 18, &id), 1);
    EXPECT_EQ(id, 0xFFFFFFFFu);
}

TEST_F(ClientLocal, StatisticsCountCallsThatGotAReply) {
    uint64_t puts0 = vesklib.stats[VESKLIB_STATS_PUT0].count.load();
    uint64_t rd0 = vesklib.stats[VESKLIB_STATS_RD0].count.load();
    char d[50] = {};
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 50, 0, mkkey(7, 1)), 1);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 50, 0, VESK_OBJKEY{}), -105); // no reply, not counted
    answer(CLMSG_READ_REQ_MSG, -4);
    uint32_t len;
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 1)), -109);
    EXPECT_EQ(vesklib.stats[VESKLIB_STATS_PUT0].count.load(), puts0 + 1);
    EXPECT_EQ(vesklib.stats[VESKLIB_STATS_RD0].count.load(), rd0 + 1);
    EXPECT_GE(vesklib.stats[VESKLIB_STATS_PUT0].max_len.load(), 50u);
}

TEST_F(ClientLocal, HandleTablesHoldTenThousandHandles) {
    std::vector<VESKLIB_HANDLE> hs;
    for (;;) {
        VESKLIB_HANDLE h = Vesklib_open();
        if (h == VESKLIB_NULL_HANDLE)
            break;
        ASSERT_LE(h, 0x63FFFFu);
        ASSERT_LT(h & 0xFFFF, 100u);
        hs.push_back(h);
    }
    EXPECT_EQ(hs.size() + 1, 10000u) << "one handle is the fixture's";
    for (auto h : hs)
        EXPECT_EQ(Vesklib_close(h), 1);
    EXPECT_EQ(Vesklib_handle_ready(0x640000), -102);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Merging per-application counts against a small object store kept by the scripted service
// ---------------------------------------------------------------------------------------------------------

namespace {

struct MiniStore {
    std::mutex m;
    std::map<uint32_t, std::vector<uint8_t>> objects; // by obj_id word 0
    std::map<uint32_t, uint32_t> locks;               // ticket by obj_id word 0
    int refuse_locks = 0;                             // locked by another merger this many times

    FixtureReply serve(const FixtureRequest& rq) {
        std::lock_guard<std::mutex> g(m);
        uint32_t id = rq.hdr.key.obj_id.u32_comp[0];
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        switch (rq.hdr.msg_type) {
        case CLMSG_PUT_REQ_MSG:
            if (rq.hdr.param1 & 0x200) { // update
                if (!objects.count(id))
                    r.hdr.ret_code = -4;
                else if ((rq.hdr.param1 & 0x800) && locks[id] != rq.hdr.lock_tkt)
                    r.hdr.ret_code = -2;
                else {
                    objects[id] = rq.body;
                    if (rq.hdr.param1 & 0x1000)
                        locks.erase(id);
                }
            } else if (objects.count(id)) {
                r.hdr.ret_code = -11;
            } else {
                objects[id] = rq.body;
            }
            break;
        case CLMSG_READ_REQ_MSG:
            if (!objects.count(id)) {
                r.hdr.ret_code = -4;
            } else if ((rq.hdr.param2 & 0x10) && (locks.count(id) || refuse_locks > 0)) {
                if (refuse_locks > 0)
                    --refuse_locks;
                r.hdr.ret_code = -2;
            } else {
                if (rq.hdr.param2 & 0x10) {
                    locks[id] = rq.hdr.lock_tkt;
                    r.hdr.lock_tkt = rq.hdr.lock_tkt;
                }
                r.data = objects[id];
                r.hdr.data_len = uint32_t(r.data.size());
            }
            break;
        case CLMSG_UNLOCK_REQ_MSG:
            locks.erase(id);
            break;
        default:
            break;
        }
        return r;
    }
};

STOR_APPCT_DESCR appct(uint32_t app, uint32_t count, uint32_t mn, uint32_t mx, uint64_t total) {
    STOR_APPCT_DESCR d{};
    d.app_id = app;
    d.count = count;
    d.min_len = mn;
    d.max_len = mx;
    d.total_bytes = total;
    return d;
}

TEST_F(ClientLocal, MergeApplicationCounts) {
    MiniStore store;
    g_fixture->set_handler([&](const FixtureRequest& rq) { return store.serve(rq); });
    VESK_OBJKEY results = mkkey(0x40000000 + 0, 0x4242);
    results.ext_obj_id.u32_comp[1] = 3; // invocation-system keys name their partition
    // Into a results object that does not exist: created with the records unchanged.
    STOR_APPCT_DESCR first[1] = {appct(5, 10, 100, 900, 5000)};
    ASSERT_EQ(Vesklib_merge_appct_result(hdl_, first, 1, results), 1);
    ASSERT_EQ(store.objects[0x4242].size(), 40u);
    EXPECT_EQ(std::memcmp(store.objects[0x4242].data(), first, 40), 0);

    // Records of 5 and 7 into an object holding 5, while another merger holds the lock for a while.
    store.refuse_locks = 3;
    STOR_APPCT_DESCR more[3] = {appct(5, 2, 50, 1000, 1200), appct(7, 1, 30, 30, 30),
                                appct(5, 0, 1, 99999, 0)};
    ASSERT_EQ(Vesklib_merge_appct_result(hdl_, more, 3, results), 1);
    const auto& obj = store.objects[0x4242];
    ASSERT_EQ(obj.size(), 80u);
    STOR_APPCT_DESCR got[2];
    std::memcpy(got, obj.data(), 80);
    EXPECT_EQ(got[0].app_id, 5u);
    EXPECT_EQ(got[0].count, 12u);
    EXPECT_EQ(got[0].min_len, 50u);
    EXPECT_EQ(got[0].max_len, 1000u);
    EXPECT_EQ(got[0].total_bytes, 6200u);
    EXPECT_EQ(got[1].app_id, 7u);
    EXPECT_EQ(got[1].count, 1u);
    EXPECT_EQ(got[1].total_bytes, 30u);
    EXPECT_TRUE(store.locks.empty()) << "the merge unlocks what it locked";

    // A results object that is no array of records is left alone, and unlocked.
    store.objects[0x4242].resize(41);
    EXPECT_EQ(Vesklib_merge_appct_result(hdl_, more, 1, results), -1);
    EXPECT_TRUE(store.locks.empty());
    EXPECT_EQ(store.objects[0x4242].size(), 41u);
    EXPECT_EQ(Vesklib_merge_appct_result(hdl_, more, 0, results), -1);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
}

TEST_F(ClientLocal, GrantedTicketWithUpperBitsIsATicket) {
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_LOCK_REQ_MSG || rq.hdr.msg_type == CLMSG_PUT_REQ_MSG)
            r.hdr.ret_code = int32_t(rq.hdr.lock_tkt | 0x80000000u);
        return r;
    });
    int t = Vesklib_lock_obj(hdl_, 0, 0, mkkey(7, 1));
    EXPECT_LT(t, 0);
    EXPECT_NE(uint32_t(t) & 0x00FF0000, 0u);
    EXPECT_EQ(uint32_t(t) >> 31, 1u);
    char d[1] = {};
    int t2 = Vesklib_store_and_lock_obj(hdl_, 0, d, 1, 0, mkkey(7, 2));
    EXPECT_EQ(uint32_t(t2) >> 31, 1u);
    EXPECT_EQ(uint32_t(t2) & 0xFFFF, uint32_t(t) & 0xFFFF);
}

} // namespace

#include "client/storlib_gwy.h"

namespace {

TEST(ClientDescriptors, FortySixthRemoteStoreCannotBeOpened) {
    std::vector<VESKLIB_REMDSC*> got;
    for (int i = 0; i < 45; ++i) {
        VESKLIB_REMDSC* pd = Vesklib_remdsc_get();
        ASSERT_NE(pd, nullptr) << i;
        EXPECT_EQ(pd->last_gwy, 256u);
        EXPECT_EQ(pd->partmap[1023].load(), 256u);
        got.push_back(pd);
    }
    EXPECT_EQ(Vesklib_remdsc_get(), nullptr);
    Vesklib_remdsc_free(got[7]);
    EXPECT_EQ(Vesklib_remdsc_get(), got[7]) << "a freed descriptor is used again";
    for (auto* pd : got)
        Vesklib_remdsc_free(pd);
}

TEST_F(ClientLocal, EveryStartUpCallCounts) {
    char d[1] = {};
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 1)), 1);
    EXPECT_EQ(Vesklib_init(), 1);
    EXPECT_EQ(Vesklib_init(), 1);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 1)), 1);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].hdr.init_count, puts[0].hdr.init_count + 2);
}

} // namespace

namespace {

// A local client reaches every partition through its local server; asking sends nothing.
TEST_F(ClientLocal, PartitionMapOfALocalClient) {
    std::vector<ULONG> hosts(1024, 0);
    EXPECT_EQ(Vesklib_get_partmap(nullptr), -106);
    EXPECT_EQ(Vesklib_get_partmap(hosts.data()), 1);
    for (ULONG p = 0; p < 1024; ++p)
        ASSERT_EQ(hosts[p], 0x7F000001u) << p;
    EXPECT_TRUE(g_fixture->requests().empty());
    EXPECT_EQ(Vesklib_get_remcli_gwy_verno(), 0u);
}

TEST(ClientConnections, RequestHeaderWithOneReconnection) {
    uint16_t port = g_fixture->port();
    bool host_id_known = vesklib.my_host_id.load() != 0;
    for (bool timed : {false, true}) {
        g_fixture->clear();
        COMM_HDL conn = NULL_COMM_HDL; // no connection yet: the first write fails, the second goes out
        CLMSG_HDR h;
        Vesklib_init_req(&h, CLMSG_CCACHE_SZ_REQ_MSG);
        int rc = timed ? Vesklib_timed_write_request_ext(&conn, nullptr, &h, 0x7F000001, port, 2)
                       : Vesklib_write_request_ext(&conn, nullptr, &h, 0x7F000001, port, 2);
        ASSERT_EQ(rc, 1);
        ASSERT_NE(conn, NULL_COMM_HDL);
        ASSERT_TRUE(g_fixture->wait_for(CLMSG_CCACHE_SZ_REQ_MSG, 1, std::chrono::seconds(5)));
        CLMSG_HDR rpy;
        ULONG n = 0;
        ASSERT_EQ(Comm_conn_read(&vesklib.comm, conn, &rpy, sizeof rpy, sizeof rpy, &n), 1);
        EXPECT_EQ(rpy.msg_type, CLMSG_CCACHE_SZ_RPY_MSG);
        Comm_close(&vesklib.comm, conn);
    }
    if (!host_id_known) {
        // The first connection to the local server without a handle learnt this client's host id.
        std::ifstream f(std::string(getenv("VESK_HOME")) + "vesk_tlog0.txt");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find("VESK client lib: local host id = 127.0.0.1 (4)"), std::string::npos) << all;
    }
    // A target of address or port 0 is refused at once.
    COMM_HDL conn = NULL_COMM_HDL;
    EXPECT_EQ(Vesklib_timed_comm_open_ext(&conn, nullptr, 0, port, 1), -1);
    EXPECT_EQ(Vesklib_timed_comm_open_ext(&conn, nullptr, 0x7F000001, 0, 1), -1);
}

} // namespace

namespace {

TEST_F(ClientLocal, PullErrorsEndTheReadAndTheNextRequestReconnects) {
    VESK_OBJKEY key = mkkey(7, 11);
    struct C {
        const char* name;
        bool close;
        int want;
    } cases[] = {{"connection closed inside the data", true, -107}, {"data stops coming", false, -118}};
    for (const auto& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
                r.hdr.data_len = 100;
                r.data.assign(50, 0x33); // half of what the reply announced
                r.close_after = c.close;
                r.stall_after = !c.close;
            }
            return r;
        });
        uint32_t len = 0;
        ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, key), 1) << c.name;
        ASSERT_EQ(len, 100u);
        std::vector<uint8_t> buf(100);
        EXPECT_EQ(Vesklib_get_read_data(hdl_, buf.data(), 40), 1) << c.name;
        EXPECT_EQ(Vesklib_get_read_data(hdl_, buf.data() + 40, 60), c.want) << c.name;
        EXPECT_EQ(Vesklib_get_read_data(hdl_, buf.data(), 1), -110) << c.name << ": the read ended";
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.name;
        int conns = g_fixture->connections();
        g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
        char d[1] = {};
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, key), 1) << c.name;
        EXPECT_EQ(g_fixture->connections(), conns + 1) << c.name;
    }
}

} // namespace

namespace {

TEST_F(ClientLocal, SecondThreadOnABusyHandleWaitsForTheRequestToEnd) {
    std::mutex m;
    std::condition_variable cv;
    bool read_arrived = false, release = false;
    g_fixture->set_handler([&](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            std::unique_lock<std::mutex> g(m);
            read_arrived = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
        }
        return ClmsgFixture::reply_to(rq, 1);
    });
    uint32_t len = 0;
    int read_rc = 0, put_rc = 0;
    std::thread reader([&] { read_rc = Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 20)); });
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return read_arrived; }));
    }
    std::thread writer([&] {
        char d[1] = {};
        put_rc = Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 21));
    });
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    reader.join();
    writer.join();
    EXPECT_EQ(read_rc, 1);
    EXPECT_EQ(put_rc, 1) << "a synchronous request of another thread is waited for, not refused";
    auto all = g_fixture->requests();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].hdr.msg_type, CLMSG_READ_REQ_MSG);
    EXPECT_EQ(all.back().hdr.msg_type, CLMSG_PUT_REQ_MSG);
}

} // namespace
