// Client library services against the scripted request service: metadata reads and updates, application
// names (records, listings with and without counts, information records, key strings), the queries and
// switches of the process, logins, invocation grids and string keys. Digests the library computes are
// checked against OpenSSL's command line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/query.h"
#include "client/storlib_int.h"
#include "storlib_env.h"
#include "util/util_hash.h"
#include "vesk/veskpmi.h"

using namespace vesk_test;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(std::string(kDefaultClientParams) +
                                                                   "notify_config     s1, cacheA, 1\n"
                                                                   "notify_config     s2, cacheA, 0\n"
                                                                   "notify_config     s3, cacheB, 0\n"));

class Services : public FixtureHandleTest {
protected:
    // Answers one request type with a result and data (others succeed).
    void answer(uint32_t type, int32_t rc, std::vector<uint8_t> data = {}) {
        g_fixture->set_handler([=](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, rq.hdr.msg_type == type ? rc : 1);
            if (rq.hdr.msg_type == type && rc >= 1) {
                r.hdr.data_len = uint32_t(data.size());
                r.data = data;
            }
            return r;
        });
    }
    size_t sent(uint32_t type) { return g_fixture->requests_of_type(type).size(); }
};

template <class T> std::vector<uint8_t> bytes_of(const T& v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The SHA-256 digest of some bytes by OpenSSL's command line.
std::vector<uint8_t> openssl_sha256(const std::vector<uint8_t>& in) {
    char path[] = "/tmp/vesk-sha-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in.data(), in.size()), ssize_t(in.size()));
    close(fd);
    std::string cmd = std::string("openssl dgst -sha256 -r ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    char hex[65] = {};
    EXPECT_EQ(fread(hex, 1, 64, p), 64u);
    pclose(p);
    unlink(path);
    std::vector<uint8_t> d(32);
    for (int i = 0; i < 32; ++i)
        d[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return d;
}

std::vector<uint8_t> widened(const std::string& s) {
    std::vector<uint8_t> w;
    for (char c : s) {
        w.push_back(uint8_t(c));
        w.push_back(0);
    }
    return w;
}

VESK_OBJKEY record_key(uint32_t record_app, uint32_t app) {
    VESK_OBJKEY k{};
    k.app_id = record_app;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    for (auto& w : k.obj_id.u32_comp)
        w = app;
    return k;
}

// ---------------------------------------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------------------------------------

VESK_OBJ_METADATA sample_metadata() {
    VESK_OBJ_METADATA m{};
    for (uint16_t i = 0; i < 8; ++i) {
        m.index_spec[i].index = i;
        m.index_spec[i].flags = i % 2;
        m.index_spec[i].value.u64_comp[0] = 0x1111 * (i + 1);
    }
    m.size = 1234;
    m.timeout = 30;
    m.allow_repl = 1;
    m.create_tm = 0xABCD;
    return m;
}

TEST_F(Services, MetadataReadSendsItsBitsAndLeavesTheRecordToPull) {
    const VESK_OBJ_METADATA m = sample_metadata();
    const std::vector<uint8_t> rec = bytes_of(m);
    ASSERT_EQ(rec.size(), 448u);
    // The record as it stands in the layout: size at 320, create_tm at 440.
    EXPECT_EQ(rec[320], 0xD2);
    EXPECT_EQ(rec[321], 0x04);
    EXPECT_EQ(rec[440], 0xCD);
    g_fixture->set_handler([&](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_READMETA_REQ_MSG) {
            if (rq.hdr.param2 & 0x10)
                r.hdr.lock_tkt = rq.hdr.lock_tkt;
            r.hdr.data_len = 448;
            r.data = rec;
        }
        return r;
    });
    VESK_OBJKEY key = mkkey(7, 21);
    VESK_OBJKEY space7 = mkkey(0x70000007, 22);
    const struct {
        const char* what;
        VESK_OBJKEY key;
        uint32_t tkt, options;
        uint32_t param2;
        uint32_t app_sent, auth;
    } cases[] = {
        {"plain", key, 0, 0, 0, 7, 0},
        {"locking, ticket made here", key, 0, VESKLIB_READMETA_LOCK, 0x10 | 0x800, 7, 0},
        {"locking, caller's ticket", key, 0x40230005, VESKLIB_READMETA_LOCK, 0x10, 7, 0},
        {"option 0x10", key, 0, VESKLIB_READMETA_OPT_10, 0x200, 7, 0},
        {"application space 7", space7, 0, 0, 0x8, 7, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_fixture->clear();
        uint32_t len = 0, status = 9;
        int rc = Vesklib_read_metadata_ext(hdl_, c.tkt, 0, &len, c.options, &status, c.key);
        if (c.options & VESKLIB_READMETA_LOCK) {
            EXPECT_GT(rc, 0);
            EXPECT_NE(rc & 0x00FF0000, 0);
        } else {
            EXPECT_EQ(rc, 1);
        }
        EXPECT_EQ(len, 448u);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(Vesklib_handle_ready(hdl_), -103) << "the record waits on the handle";
        std::vector<uint8_t> got(448);
        ASSERT_EQ(Vesklib_get_read_data(hdl_, got.data(), 448), 1);
        EXPECT_EQ(got, rec);
        auto reqs = g_fixture->requests_of_type(CLMSG_READMETA_REQ_MSG);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].hdr.param2, c.param2);
        EXPECT_EQ(reqs[0].hdr.key.app_id, c.app_sent);
        EXPECT_EQ(reqs[0].hdr.auth_tkt, c.auth);
        EXPECT_EQ(reqs[0].hdr.body_len, 0u);
        if (c.tkt != 0) {
            EXPECT_EQ(reqs[0].hdr.lock_tkt, c.tkt & ~0x40000000u);
        }
    }
    // Refused before anything is sent.
    g_fixture->clear();
    uint32_t len = 0;
    VESK_OBJKEY bit6 = key;
    bit6.flags = 0x40;
    EXPECT_EQ(Vesklib_read_metadata(hdl_, 0, 0, 0, &len, bit6), -106);
    EXPECT_EQ(Vesklib_read_metadata(hdl_, 0x00230005, 0, 0, &len, key), -106); // a ticket without the lock
    EXPECT_EQ(Vesklib_read_metadata(hdl_, 0x5, 1, 0, &len, key), -106); // a ticket without its request byte
    EXPECT_EQ(Vesklib_read_metadata(hdl_, 0, 0, 0, nullptr, key), -106);
    EXPECT_EQ(Vesklib_read_metadata(hdl_, 0, 0, 0, &len, VESK_OBJKEY{}), -105);
    EXPECT_EQ(sent(CLMSG_READMETA_REQ_MSG), 0u);
}

TEST_F(Services, MetadataReadResults) {
    VESK_OBJKEY key = mkkey(7, 23);
    const struct {
        int32_t code;
        int want;
    } cases[] = {{-1, -115},  {-2, -112},  {-3, -114},  {-4, -109},  {-7, -117},  {-8, -118},
                 {-14, -124}, {-15, -125}, {-16, -126}, {-17, -127}, {-99, -115}, {5, -115}};
    for (const auto& c : cases) {
        answer(CLMSG_READMETA_REQ_MSG, c.code);
        uint32_t len = 7;
        EXPECT_EQ(Vesklib_read_metadata(hdl_, 0, 0, 0, &len, key), c.want) << c.code;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.code;
    }
}

TEST_F(Services, MetadataUpdateSendsTheRecord) {
    VESK_OBJKEY key = mkkey(7, 24);
    VESK_OBJ_METADATA m = sample_metadata();
    m.timeout = 0x1000003C; // 60 seconds
    const struct {
        const char* what;
        uint32_t tkt;
        int unlock;
        uint32_t options;
        uint32_t param1;
        int32_t timeout_slot;
    } cases[] = {
        {"plain", 0, 0, 0, 0, 0},
        {"with its timeout", 0, 0, VESKLIB_UPDATEMETA_TIMEOUT, 0x800000, 0x1000003C},
        {"unlocking under a ticket", 0x00450007, 1, 0, 0x1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_fixture->clear();
        uint32_t status = 9;
        ASSERT_EQ(Vesklib_update_metadata_ext(hdl_, c.tkt, c.unlock, 0, &m, c.options, key, &status), 1);
        EXPECT_EQ(status, 0u);
        auto reqs = g_fixture->requests_of_type(CLMSG_UPDATEMETA_REQ_MSG);
        ASSERT_EQ(reqs.size(), 1u);
        const CLMSG_HDR& h = reqs[0].hdr;
        EXPECT_EQ(h.param1, c.param1);
        EXPECT_EQ(h.ret_code, c.timeout_slot);
        EXPECT_EQ(h.lock_tkt, c.tkt);
        EXPECT_EQ(h.body_len, 448u);
        EXPECT_EQ(reqs[0].body, bytes_of(m));
    }
    // Refused before anything is sent.
    g_fixture->clear();
    VESK_OBJ_METADATA out_of_place = m;
    out_of_place.index_spec[2].index = 3;
    EXPECT_EQ(Vesklib_update_metadata(hdl_, 0, 0, 0, &out_of_place, key), -106);
    VESK_OBJ_METADATA long_timeout = m;
    long_timeout.timeout = 0x10000000 + 4194304;
    EXPECT_EQ(
        Vesklib_update_metadata_ext(hdl_, 0, 0, 0, &long_timeout, VESKLIB_UPDATEMETA_TIMEOUT, key, nullptr),
        -106);
    EXPECT_EQ(Vesklib_update_metadata(hdl_, 0, 0, 0, nullptr, key), -106);
    EXPECT_EQ(Vesklib_update_metadata(hdl_, 0x7, 0, 0, &m, key), -106);
    EXPECT_EQ(sent(CLMSG_UPDATEMETA_REQ_MSG), 0u);
}

// An update's failures are failures: not-ready, time-outs and codes no table names are not reported as
// success.
TEST_F(Services, MetadataUpdateResults) {
    VESK_OBJKEY key = mkkey(7, 25);
    VESK_OBJ_METADATA m = sample_metadata();
    const struct {
        int32_t code;
        int want;
    } cases[] = {{1, 1},      {2, 1},     {-1, -115}, {-2, -112},  {-4, -109},
                 {-14, -124}, {-7, -117}, {-8, -118}, {-99, -115}, {0, -115}};
    for (const auto& c : cases) {
        answer(CLMSG_UPDATEMETA_REQ_MSG, c.code);
        EXPECT_EQ(Vesklib_update_metadata(hdl_, 0, 0, 0, &m, key), c.want) << c.code;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Application names
// ---------------------------------------------------------------------------------------------------------

TEST_F(Services, RegisteringANameStoresItsRecord) {
    answer(CLMSG_PUT_REQ_MSG, 1);
    int id = Vesklib_register_appname("Orders", 6);
    ASSERT_GE(id, 0);
    uint32_t expect = 0;
    ASSERT_EQ(Vesklib_convert_appname_to_app_id("orders", 6, &expect), 1);
    EXPECT_EQ(uint32_t(id), expect);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    const CLMSG_HDR& h = puts[0].hdr;
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(h.key, record_key(0x30000001, expect)));
    EXPECT_EQ(h.key.flags, VESK_OBJKEY_FLAG_EXT_ID) << "the name record's key keeps its extended id";
    EXPECT_EQ(h.param1, 0x100u | 0x8000u) << "a create, replicated, with a parameter record";
    EXPECT_EQ(h.ret_code, 0) << "no timeout";
    EXPECT_EQ(std::string(puts[0].body.begin(), puts[0].body.end()), "Orders");
    // The record exists already: the registration still succeeds.
    g_fixture->clear();
    answer(CLMSG_PUT_REQ_MSG, -11);
    EXPECT_EQ(Vesklib_register_appname("Orders", 6), id);
    EXPECT_EQ(sent(CLMSG_PUT_REQ_MSG), 1u);
    EXPECT_EQ(Vesklib_register_appname("", 0), -106);
}

TEST_F(Services, ApplicationInformationIsReadWhole) {
    MGTI_APP_INFO info{};
    info.num_stores = 2;
    std::strcpy(info.store_names[0], "siteB");
    std::strcpy(info.store_names[1], "siteC");
    answer(CLMSG_READ_REQ_MSG, 1, bytes_of(info));
    MGTI_APP_INFO got{};
    ASSERT_EQ(Vesklib_read_appinfo(hdl_, 77, 0, &got), 1);
    EXPECT_EQ(got.num_stores, 2u);
    EXPECT_STREQ(got.store_names[1], "siteC");
    auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].hdr.key.app_id, 0x30000004u);
    EXPECT_EQ(reads[0].hdr.key.obj_id.u32_comp[3], 77u);
    // A record of another length is refused and the handle is left idle; a missing one is the read's -109.
    answer(CLMSG_READ_REQ_MSG, 1, std::vector<uint8_t>(100, 1));
    EXPECT_EQ(Vesklib_read_appinfo(hdl_, 77, 0, &got), -115);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    answer(CLMSG_READ_REQ_MSG, -4);
    EXPECT_EQ(Vesklib_read_appinfo(hdl_, 77, 0, &got), -109);
    EXPECT_EQ(Vesklib_read_appinfo(hdl_, 77, 0, nullptr), -106);
}

// A listing server: the query of all name records answers with their keys, each record with its name;
// the count invocation with a results object of count records.
struct ListingServer {
    std::vector<std::pair<uint32_t, std::string>> names; // application id, name ("" = no record)
    std::vector<STOR_APPCT_DESCR> counts;
    VESK_OBJKEY results_key = mkkey(0x30000007, 77);

    FixtureReply operator()(const FixtureRequest& rq) const {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        const CLMSG_HDR& h = rq.hdr;
        if (h.msg_type == CLMSG_INVOKE_REQ_MSG) {
            VESK_INDEX_HDR q;
            std::memcpy(&q, rq.body.data(), sizeof q);
            if (q.reserved == VESKLIB_INDEX_OP_QUERY) {
                std::vector<uint8_t> list(8);
                uint32_t head[2] = {1, 0};
                for (auto& n : names)
                    if (!n.second.empty()) {
                        std::vector<uint8_t> k = bytes_of(record_key(0x30000001, n.first));
                        list.insert(list.end(), k.begin(), k.end());
                        head[1]++;
                    }
                std::memcpy(list.data(), head, 8);
                r.data = list;
            } else {
                VESK_INVOKE_RESULT res{};
                res.reserved = 2;
                res.num_successful = 3;
                res.results_key = results_key;
                r.data = bytes_of(res);
            }
            r.hdr.data_len = uint32_t(r.data.size());
        } else if (h.msg_type == CLMSG_READ_REQ_MSG && VESK_OBJKEY_IS_EQ(h.key, results_key)) {
            for (auto& c : counts) {
                std::vector<uint8_t> b = bytes_of(c);
                r.data.insert(r.data.end(), b.begin(), b.end());
            }
            r.hdr.data_len = uint32_t(r.data.size());
        } else if (h.msg_type == CLMSG_READ_REQ_MSG && h.key.app_id == 0x30000001) {
            r.hdr.ret_code = -4;
            for (auto& n : names)
                if (n.first == h.key.obj_id.u32_comp[0] && !n.second.empty()) {
                    r.hdr.ret_code = 1;
                    r.data.assign(n.second.begin(), n.second.end());
                    r.hdr.data_len = uint32_t(r.data.size());
                }
        }
        return r;
    }
};

TEST_F(Services, ListingNames) {
    ListingServer srv;
    srv.names = {{11, "alpha"}, {12, "Beta"}};
    g_fixture->set_handler(srv);
    uint32_t n = 0;
    ASSERT_EQ(Vesklib_read_appname_list(hdl_, &n), 1);
    ASSERT_EQ(n, 2u);
    auto inv = g_fixture->requests_of_type(CLMSG_INVOKE_REQ_MSG);
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].hdr.param1, 0x30000001u);
    EXPECT_EQ(inv[0].hdr.body_len, 104u);
    VESK_INDEX_HDR q;
    std::memcpy(&q, inv[0].body.data(), sizeof q);
    EXPECT_EQ(q.reserved, 1u);
    EXPECT_EQ(q.app_id, 0x30000001u);
    EXPECT_EQ(q.num_index, 0u);
    std::vector<VESK_APPNAME_ENTRY> e(2);
    EXPECT_EQ(Vesklib_get_appname_data(e.data(), 3), -106) << "another count keeps the list";
    ASSERT_EQ(Vesklib_get_appname_data(e.data(), 2), 1);
    EXPECT_STREQ(e[0].name, "alpha");
    EXPECT_EQ(e[0].name_len, 5u);
    EXPECT_EQ(e[0].app_id, 11u);
    EXPECT_STREQ(e[1].name, "Beta");
    EXPECT_EQ(Vesklib_get_appname_data(e.data(), 2), -115) << "nothing kept any more";
    // An empty store: 1 with 0 and nothing to copy.
    g_fixture->set_handler(ListingServer{});
    ASSERT_EQ(Vesklib_read_appname_list(hdl_, &n), 1);
    EXPECT_EQ(n, 0u);
}

TEST_F(Services, ListingWithCounts) {
    ListingServer srv;
    srv.names = {{11, "alpha"}, {12, ""}}; // 12 has objects but no name record
    STOR_APPCT_DESCR a{}, b{};
    a.app_id = 11;
    a.count = 4;
    a.min_len = 10;
    a.max_len = 90;
    a.total_bytes = 200;
    b.app_id = 12;
    b.count = 1;
    b.total_bytes = 7;
    srv.counts = {a, b};
    g_fixture->set_handler(srv);
    uint32_t n = 0;
    ASSERT_EQ(Vesklib_read_appname_list_ext(hdl_, &n), 1);
    ASSERT_EQ(n, 2u);
    auto inv = g_fixture->requests_of_type(CLMSG_INVOKE_REQ_MSG);
    ASSERT_EQ(inv.size(), 1u);
    VESK_INDEX_HDR q;
    std::memcpy(&q, inv[0].body.data(), sizeof q);
    EXPECT_EQ(q.reserved, 2u);
    EXPECT_EQ(q.app_id, 0x40000001u);
    EXPECT_EQ(q.reserved1, 1u);
    EXPECT_EQ(q.invoke_op, VESKLIB_SYSOP_APP_COUNTS);
    EXPECT_EQ(q.merge_op, VESKLIB_SYSOP_MERGE_APP_COUNTS);
    EXPECT_EQ(q.timeout_s, 60u);
    EXPECT_EQ(q.event_app_id, 0x30000009u);
    EXPECT_EQ(q.immediate_params, 1);
    EXPECT_EQ(inv[0].hdr.param1, 0x30000009u) << "the ticket's application is the event application";
    std::vector<VESK_APPNAME_ENTRY_EXT> e(2);
    ASSERT_EQ(Vesklib_get_appname_data_ext(e.data(), 2), 1);
    EXPECT_STREQ(e[0].name, "alpha");
    EXPECT_EQ(e[0].count, 4u);
    EXPECT_EQ(e[0].max_len, 90u);
    EXPECT_EQ(e[0].total_bytes, 200u);
    EXPECT_EQ(e[1].app_id, 12u);
    EXPECT_EQ(e[1].name_len, 0u);
    EXPECT_EQ(e[1].count, 1u);

    // Servers up to build 313 list names only.
    g_fixture->set_min_build(313);
    ASSERT_EQ(Vesklib_read_appname_list_ext(hdl_, &n), 2);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(Vesklib_get_appname_data_ext(e.data(), 1), 1);
    EXPECT_STREQ(e[0].name, "alpha");
    EXPECT_EQ(e[0].count, 0u);
    // An old store without names lists nothing, like a newer one: 1 with 0 and nothing to copy.
    g_fixture->set_handler(ListingServer{});
    n = 7;
    ASSERT_EQ(Vesklib_read_appname_list_ext(hdl_, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Vesklib_get_appname_data_ext(e.data(), 0), -115) << "nothing kept";
    g_fixture->set_min_build(385);
}

TEST_F(Services, KeyStringsAreServedFromTheCacheOrTheStore) {
    uint32_t app = 0;
    ASSERT_EQ(Vesklib_convert_appname_to_app_id("ks-app", 6, &app), 1);
    VESK_OBJKEY key{};
    ASSERT_EQ(Vesklib_make_string_key("ks-app", "doc-1", nullptr, &key), 1);
    // A put of the key with its key-string block enters the string in the cache.
    std::vector<uint8_t> wide = widened("doc-1");
    VESKLIB_EXTDATA_DESCR d{};
    const char data[] = "payload";
    d.pobj_data = data;
    d.obj_data_len = 7;
    d.num_blocks = 1;
    d.block_list[0] = {wide.data(), uint32_t(wide.size()), MGTI_EXTDATA_KEYSTRING};
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, &d, sizeof d, 0, key), 1);
    g_fixture->clear();
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_keystring(hdl_, 0, &len, key), 1);
    ASSERT_EQ(len, wide.size());
    EXPECT_EQ(Vesklib_handle_ready(hdl_), -103);
    std::vector<uint8_t> got(len);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, got.data(), len), 1);
    EXPECT_EQ(got, wide);
    EXPECT_EQ(sent(CLMSG_READ_REQ_MSG), 0u) << "served from the cache";
    // Another key's string comes from its key-string record in the store.
    VESK_OBJKEY other{};
    ASSERT_EQ(Vesklib_make_string_key("ks-app", "doc-2", nullptr, &other), 1);
    std::vector<uint8_t> wide2 = widened("doc-2");
    answer(CLMSG_READ_REQ_MSG, 1, wide2);
    ASSERT_EQ(Vesklib_read_keystring(hdl_, 0, &len, other), 1);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, got.data(), len), 1);
    auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].hdr.key.app_id, 0x50000000u | app);
    EXPECT_EQ(Vesklib_read_keystring(hdl_, 0, &len, mkkey(3, 1)), -106) << "not a string key";
}

TEST_F(Services, VersionAndInstallPath) {
    uint32_t ma = 0, mi = 0, re = 0;
    EXPECT_EQ(Vesklib_get_version(&ma, &mi, &re), 385);
    EXPECT_EQ(ma, 5u);
    EXPECT_EQ(mi, 15u);
    EXPECT_EQ(re, 2u);
    EXPECT_EQ(Vesklib_get_version(nullptr, nullptr, nullptr), 385);
    char path[VESKLIB_MAX_PATH_LEN];
    ASSERT_EQ(Vesklib_get_install_path(path), 1);
    EXPECT_EQ(std::string(path), std::string(getenv("VESK_HOME")));
}

// ---------------------------------------------------------------------------------------------------------
// Queries and switches
// ---------------------------------------------------------------------------------------------------------

TEST_F(Services, ManagementAccessCarriesTheManagementTicket) {
    const char code[] = "q7wm5rtz0vbxh1ce";
    EXPECT_EQ(Vesklib_set_logstr(code, 17), -106);
    EXPECT_EQ(Vesklib_set_logstr("q7wm5rtz0vbxh1cf", 16), -106);
    EXPECT_EQ(Vesklib_set_logstr(nullptr, 16), -106);
    char d[1] = {};
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 30)), 1);
    ASSERT_EQ(Vesklib_set_logstr(code, 16), 1);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 30)), 1);
    Vesklib_clear_logstr();
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(7, 30)), 1);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].hdr.auth_tkt, 0u);
    EXPECT_EQ(puts[1].hdr.auth_tkt, 0xFFFFFFFFu);
    EXPECT_EQ(puts[2].hdr.auth_tkt, 0u);
}

TEST_F(Services, QueriesOfALocalClient) {
    std::vector<uint32_t> map(1024, 5);
    EXPECT_EQ(Vesklib_get_ip_list(map.data()), -115);
    EXPECT_EQ(map[0], 5u) << "nothing written";
    EXPECT_EQ(Vesklib_get_ip_list(nullptr), -106);
    ASSERT_EQ(Vesklib_get_regionmap(map.data()), 1);
    EXPECT_EQ(map[1023], 0x7F000001u);
    EXPECT_EQ(Vesklib_get_max_svr_conn(), 4u);
    EXPECT_EQ(Vesklib_register_async_cb(nullptr), -106);
    EXPECT_EQ(Vesklib_register_async_cb([](VESKLIB_HANDLE, uint64_t, int32_t, uint32_t, uint32_t, uint32_t,
                                           uint32_t) { return 1; }),
              1);
    char store[80];
    EXPECT_EQ(Vesklib_get_notify_config("cacheA", store), 1) << "the first entry of the cache answers";
    EXPECT_STREQ(store, "s1");
    EXPECT_EQ(Vesklib_get_notify_config("cacheB", store), 0);
    EXPECT_STREQ(store, "s3");
    EXPECT_EQ(Vesklib_get_notify_config("cacheC", store), -1);
}

// ---------------------------------------------------------------------------------------------------------
// Queries and invocations
// ---------------------------------------------------------------------------------------------------------

// A valid query spec: one query value and an expression comparing property 3 with it.
std::vector<uint8_t> small_query_spec() {
    std::vector<uint8_t> b(24 + 8, 0);
    const uint16_t count = 2, none = 0xFFFF, expr_index = 1;
    std::memcpy(&b[4], &count, 2);
    for (int i = 0; i < 8; ++i)
        std::memcpy(&b[8 + 2 * i], i == 1 ? &expr_index : &none, 2);
    auto add_value = [&](int idx, uint8_t type, const std::vector<uint8_t>& v) {
        const uint32_t off = uint32_t(b.size()), len = uint32_t(v.size());
        std::memcpy(&b[24 + 4 * idx], &off, 4);
        std::vector<uint8_t> h(8, 0);
        std::memcpy(&h[0], &len, 4);
        h[6] = type;
        b.insert(b.end(), h.begin(), h.end());
        b.insert(b.end(), v.begin(), v.end());
        while (b.size() % 4)
            b.push_back(0);
    };
    add_value(0, INT32_TC, {5, 0, 0, 0});
    add_value(1, BYTEARRAY_TC, {QUERY_OP_COMPARE, QUERY_CMP_EQUAL, 3, 0, 0, 0});
    const uint32_t size = uint32_t(b.size());
    std::memcpy(&b[0], &size, 4);
    return b;
}

// A request buffer: the header and what follows it.
struct InvokeRequest {
    std::vector<uint8_t> buf;
    explicit InvokeRequest(const VESK_INDEX_HDR& h, const std::vector<uint8_t>& tail = {})
        : buf(bytes_of(h)) {
        buf.insert(buf.end(), tail.begin(), tail.end());
    }
    VESK_INDEX_HDR* hdr() { return reinterpret_cast<VESK_INDEX_HDR*>(buf.data()); }
    uint32_t len() const { return uint32_t(buf.size()); }
};

TEST_F(Services, InvocationsOverIndexValuesAndQuerySpecs) {
    VESK_INVOKE_RESULT res{};
    res.reserved = 2;
    res.num_successful = 7;
    res.num_failed = 1;
    res.results_key = mkkey(0x30000007, 41);
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = 9;
    q.num_index = 2;
    q.reserved1 = VESKLIB_QUERY_INDEX_MATCH_ALL;
    q.invoke_op = 0x1234;
    q.merge_op = 0x5678;
    q.timeout_s = 30;
    std::vector<uint8_t> specs;
    for (uint16_t i = 0; i < 2; ++i) {
        VESK_INDEX_SPEC sp{};
        sp.index = uint16_t(i * 3);
        sp.flags = 1;
        sp.value.u64_comp[0] = 100 + i;
        std::vector<uint8_t> b = bytes_of(sp);
        specs.insert(specs.end(), b.begin(), b.end());
    }
    InvokeRequest by_index(q, specs);
    answer(CLMSG_INVOKE_REQ_MSG, 1, bytes_of(res));
    uint32_t rlen = 0;
    ASSERT_EQ(Vesklib_invoke(hdl_, 0, by_index.hdr(), by_index.len(), &rlen), 1);
    ASSERT_EQ(rlen, 96u);
    VESK_INVOKE_RESULT got{};
    ASSERT_EQ(Vesklib_get_read_data(hdl_, &got, 96), 1);
    EXPECT_EQ(got.num_successful, 7u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(got.results_key, res.results_key)) << "the merged results' object";
    auto inv = g_fixture->requests_of_type(CLMSG_INVOKE_REQ_MSG);
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].hdr.param1, 9u);
    EXPECT_EQ(inv[0].hdr.param3, 0u);
    EXPECT_EQ(inv[0].hdr.body_len, 104u + 80u);
    EXPECT_EQ(inv[0].hdr.data_len, 104u + 80u);
    EXPECT_EQ(inv[0].body, by_index.buf);

    // A query by a query spec: the keys it selects wait on the handle.
    const std::vector<uint8_t> spec = small_query_spec();
    VESK_INDEX_HDR qq{};
    qq.reserved = VESKLIB_INDEX_OP_QUERY;
    qq.app_id = 9;
    qq.reserved1 = VESKLIB_QUERY_USE_QUERY_SPEC;
    qq.num_index = uint32_t(spec.size());
    InvokeRequest by_spec(qq, spec);
    std::vector<uint8_t> list(8 + 80);
    const uint32_t head[2] = {1, 2};
    std::memcpy(list.data(), head, 8);
    answer(CLMSG_INVOKE_REQ_MSG, 1, list);
    g_fixture->clear();
    ASSERT_EQ(Vesklib_invoke(hdl_, 0, by_spec.hdr(), by_spec.len(), &rlen), 1);
    ASSERT_EQ(rlen, 88u);
    ASSERT_EQ(Vesklib_flush_read_data(hdl_), 1);
    inv = g_fixture->requests_of_type(CLMSG_INVOKE_REQ_MSG);
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].body, by_spec.buf);

    // One key: the key goes in the message header, the body is the request header alone, followed by the
    // parameters the caller points at.
    VESK_INDEX_HDR q1{};
    q1.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    q1.app_id = 9;
    q1.num_index = 1;
    q1.invoke_op = 0x99;
    q1.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    static const char params[] = "param-bytes";
    const uint32_t plen = 11;
    std::memcpy(reinterpret_cast<uint8_t*>(&q1.params_key), &plen, 4);
    const void* addr = params;
    std::memcpy(reinterpret_cast<uint8_t*>(&q1.params_key) + 24, &addr, sizeof addr);
    InvokeRequest one(q1, bytes_of(mkkey(9, 77)));
    answer(CLMSG_INVOKE_REQ_MSG, 1);
    g_fixture->clear();
    ASSERT_EQ(Vesklib_invoke(hdl_, 0, one.hdr(), one.len(), &rlen), 1);
    EXPECT_EQ(rlen, 0u);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    inv = g_fixture->requests_of_type(CLMSG_INVOKE_REQ_MSG);
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].hdr.key.obj_id.u32_comp[0], 77u);
    EXPECT_EQ(inv[0].hdr.param3, 11u);
    EXPECT_EQ(inv[0].hdr.body_len, 104u + 11u);
    EXPECT_EQ(std::string(inv[0].body.begin() + 104, inv[0].body.end()), "param-bytes");
}

TEST_F(Services, InvocationRequestChecksAndResults) {
    auto hdr = [](uint32_t op, uint32_t app, uint32_t kind = 0, uint32_t nidx = 0) {
        VESK_INDEX_HDR h{};
        h.reserved = op;
        h.app_id = app;
        h.reserved1 = kind;
        h.num_index = nidx;
        h.invoke_op = 1;
        return h;
    };
    std::vector<uint8_t> bad_index(40, 0);
    bad_index[0] = 8; // index 8
    std::vector<uint8_t> broken_spec = small_query_spec();
    broken_spec[24 + 8 + 6] = 200; // an unknown type
    VESK_INDEX_HDR big = hdr(VESKLIB_INDEX_OP_INVOKE, 9);
    big.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    static std::vector<uint8_t> params(65537, 'p');
    uint32_t n65537 = 65537;
    std::memcpy(reinterpret_cast<uint8_t*>(&big.params_key), &n65537, 4);
    const void* addr = params.data();
    std::memcpy(reinterpret_cast<uint8_t*>(&big.params_key) + 24, &addr, sizeof addr);
    VESK_INDEX_HDR no_op = hdr(VESKLIB_INDEX_OP_INVOKE, 9);
    no_op.invoke_op = 0;
    VESK_INDEX_HDR imm3 = hdr(VESKLIB_INDEX_OP_QUERY, 9);
    imm3.immediate_params = 3;
    const struct {
        const char* what;
        InvokeRequest req;
        int want;
    } cases[] = {
        {"operation 5", InvokeRequest(hdr(5, 9)), -106},
        {"immediate kind 3", InvokeRequest(imm3), -106},
        {"query of a system application", InvokeRequest(hdr(VESKLIB_INDEX_OP_QUERY, 0x10000000)), -106},
        {"index 8", InvokeRequest(hdr(VESKLIB_INDEX_OP_QUERY, 9, 0, 1), bad_index), -106},
        {"spec length differs", InvokeRequest(hdr(VESKLIB_INDEX_OP_QUERY, 9, 2, 10), small_query_spec()),
         -106},
        {"malformed spec",
         InvokeRequest(hdr(VESKLIB_INDEX_OP_QUERY, 9, 2, uint32_t(broken_spec.size())), broken_spec), -121},
        {"no evaluation operation", InvokeRequest(no_op), -106},
        {"65537 parameter bytes", InvokeRequest(big), -106},
        {"one key of another application",
         InvokeRequest(hdr(VESKLIB_INDEX_OP_INVOKE_ONE_KEY, 9, 0, 1), bytes_of(mkkey(8, 1))), -106},
        {"one null key",
         InvokeRequest(hdr(VESKLIB_INDEX_OP_INVOKE_ONE_KEY, 9, 0, 1), bytes_of(VESK_OBJKEY{})), -105},
    };
    uint32_t rlen = 0;
    for (const auto& c : cases) {
        InvokeRequest r = c.req;
        EXPECT_EQ(Vesklib_invoke(hdl_, 0, r.hdr(), r.len(), &rlen), c.want) << c.what;
    }
    VESK_INDEX_HDR ok = hdr(VESKLIB_INDEX_OP_COUNT, 9);
    EXPECT_EQ(Vesklib_invoke(hdl_, 0, nullptr, 104, &rlen), -106);
    EXPECT_EQ(Vesklib_invoke(hdl_, 0, &ok, 103, &rlen), -106);
    EXPECT_EQ(sent(CLMSG_INVOKE_REQ_MSG), 0u);

    // Results: failures are failures, whatever code the server chose.
    const struct {
        int32_t code;
        int want;
    } results[] = {{1, 1},      {-1, -115}, {-3, -115},  {-7, -117}, {-8, -118},
                   {-14, -124}, {-4, -109}, {-99, -115}, {0, -115}};
    for (const auto& c : results) {
        answer(CLMSG_INVOKE_REQ_MSG, c.code);
        EXPECT_EQ(Vesklib_invoke(hdl_, 0, &ok, 104, &rlen), c.want) << c.code;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    }
}

// The invoker's results: the merged result and the exceptions are read from the objects the reply names and
// those objects removed; a results object the servers named but that cannot be read, or an exceptions
// object that is no whole list of records, fails the call with its own code instead of stopping the
// caller's process.
TEST_F(Services, TheInvokersResultsAndUnreadableResultsObjects) {
    const VESK_OBJKEY results_key = mkkey(0x40000000, 5);
    const VESK_OBJKEY exceptions_key = mkkey(0x40000000, 6);
    const std::vector<uint8_t> merged = {1, 2, 3, 4, 5, 6, 7, 8};
    VESKPMI_EXCEPTION e{};
    e.code = 7;
    e.is_eval = 1;
    e.key = mkkey(9, 70);
    const std::vector<uint8_t> one_exception = bytes_of(e);
    const struct {
        const char* what;
        int32_t results_read; // the server's answer to the read of the results object
        std::vector<uint8_t> exceptions;
        int want;
    } cases[] = {
        {"both objects read", 1, one_exception, 1},
        {"results object not found", -4, one_exception, VESKPMI_ERR_RESULTS_UNREADABLE},
        {"results read failed", -1, one_exception, VESKPMI_ERR_RESULTS_UNREADABLE},
        {"results read not ready", -7, one_exception, VESKPMI_ERR_RESULTS_UNREADABLE},
        {"exceptions not whole records", 1, std::vector<uint8_t>(one_exception.size() - 1, 0),
         VESKPMI_ERR_RESULTS_UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            const CLMSG_HDR& h = rq.hdr;
            if (h.msg_type == CLMSG_INVOKE_REQ_MSG) {
                VESK_INVOKE_RESULT res{};
                res.reserved = VESKLIB_INDEX_OP_INVOKE;
                res.num_successful = 4;
                res.num_failed = 1;
                res.results_key = results_key;
                res.exceptions_key = exceptions_key;
                r.data = bytes_of(res);
            } else if (h.msg_type == CLMSG_READ_REQ_MSG && VESK_OBJKEY_IS_EQ(h.key, results_key)) {
                r.hdr.ret_code = c.results_read;
                if (c.results_read == 1)
                    r.data = merged;
            } else if (h.msg_type == CLMSG_READ_REQ_MSG && VESK_OBJKEY_IS_EQ(h.key, exceptions_key)) {
                r.data = c.exceptions;
            }
            r.hdr.data_len = uint32_t(r.data.size());
            return r;
        });
        g_fixture->clear();
        VESKPMI_INVOKE_ARGS a{};
        a.app_id = 9;
        a.func_id_eval = 1;
        a.func_id_merge = 2;
        a.timeout_s = 30;
        a.use_query_spec = VESKPMI_QUERY_NONE;
        a.use_exceptions = 1;
        EXPECT_EQ(Veskpmi_invoke(hdl_, &a), c.want);
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << "the handle stays usable";
        if (c.want != 1) {
            EXPECT_EQ(a.presults_obj_out, nullptr);
            EXPECT_EQ(a.pexceptions_out, nullptr);
            continue;
        }
        ASSERT_EQ(a.results_obj_len_out, merged.size());
        EXPECT_EQ(std::memcmp(a.presults_obj_out, merged.data(), merged.size()), 0);
        EXPECT_EQ(a.num_successful_out, 4u);
        EXPECT_EQ(a.num_failed_out, 1u);
        ASSERT_EQ(a.num_exceptions_out, 1u);
        EXPECT_EQ(a.pexceptions_out[0].code, 7);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(a.pexceptions_out[0].key, e.key));
        // Both objects are removed once read.
        size_t removed = 0;
        for (const FixtureRequest& rq : g_fixture->requests())
            removed +=
                rq.hdr.msg_type == CLMSG_REMOVE_REQ_MSG &&
                (VESK_OBJKEY_IS_EQ(rq.hdr.key, results_key) || VESK_OBJKEY_IS_EQ(rq.hdr.key, exceptions_key));
        EXPECT_EQ(removed, 2u);
        Veskpmi_free(a.presults_obj_out);
        Veskpmi_free(a.pexceptions_out);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Per-application settings
// ---------------------------------------------------------------------------------------------------------

TEST_F(Services, RemoteStoreAccessIsStoredAndMarksReads) {
    int app = Vesklib_register_appname("Shipping", 8);
    ASSERT_GE(app, 0);
    const char* names[] = {"siteB", "siteC"};
    answer(CLMSG_PUT_REQ_MSG, 2); // created
    g_fixture->clear();
    ASSERT_EQ(Vesklib_set_app_remstore_access(hdl_, uint32_t(app), 1, 2, names), 1);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].hdr.key.app_id, 0x30000004u);
    EXPECT_EQ(puts[0].hdr.key.obj_id.u32_comp[2], uint32_t(app));
    EXPECT_EQ(puts[0].hdr.param1 & 0x8, 0x8u) << "create or replace";
    ASSERT_EQ(puts[0].body.size(), 652u);
    MGTI_APP_INFO info;
    std::memcpy(&info, puts[0].body.data(), sizeof info);
    EXPECT_EQ(info.num_stores, 2u);
    EXPECT_STREQ(info.store_names[1], "siteC");
    // Reads and locks of the application now ask for remote-store access.
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(uint32_t(app), 1)), 1);
    auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].hdr.param2 & 0x40, 0x40u);
    const std::string long_name(80, 'n');
    const char* too_long[] = {long_name.c_str()};
    const char* empty[] = {""};
    EXPECT_EQ(Vesklib_set_app_remstore_access(hdl_, uint32_t(app), 1, 0, names), -106);
    EXPECT_EQ(Vesklib_set_app_remstore_access(hdl_, uint32_t(app), 1, 9, names), -106);
    EXPECT_EQ(Vesklib_set_app_remstore_access(hdl_, uint32_t(app), 1, 1, too_long), -106);
    EXPECT_EQ(Vesklib_set_app_remstore_access(hdl_, uint32_t(app), 1, 1, empty), -106);
    EXPECT_EQ(Vesklib_set_app_remstore_access(hdl_, 0x0ABCDEF, 1, 1, names), -106);
    answer(CLMSG_PUT_REQ_MSG, -1);
    EXPECT_EQ(Vesklib_set_app_remstore_access(hdl_, uint32_t(app), 1, 1, names), -107);
}

TEST_F(Services, BackingStoreModeMarksReadsAndWrites) {
    int app = Vesklib_register_appname("Warehouse", 9);
    ASSERT_GE(app, 0);
    ASSERT_EQ(Vesklib_set_app_backing_store_mode(uint32_t(app), 1, 1, 0), 1);
    EXPECT_EQ(Vesklib_set_app_backing_store_mode(0xFFFFFFFF, 1, 1, 0), -106);
    g_fixture->clear();
    uint32_t len = 0;
    char d[1] = {};
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(uint32_t(app), 2)), 1);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(uint32_t(app), 2)), 1);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(uint32_t(app) ^ 1, 2)), 1);
    auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].hdr.param2 & 0x6, 0x6u) << "read-through, and the backing store";
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].hdr.param1 & 0x20, 0x20u) << "write-through";
    EXPECT_EQ(puts[1].hdr.param1 & 0x20, 0u) << "another application";
}

// ---------------------------------------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------------------------------------

TEST(ServicesLogin, DefaultCredentialIsTheDigestOfBothNames) {
    uint8_t c1[32], c2[32];
    ASSERT_EQ(Vesklib_get_def_enc_cred("Billing", 7, "alice", 5, c1), 1);
    std::vector<uint8_t> both{'B', 'i', 'l', 'l', 'i', 'n', 'g', 'a', 'l', 'i', 'c', 'e'};
    EXPECT_EQ(std::vector<uint8_t>(c1, c1 + 32), openssl_sha256(both));
    // The digest covers the plain concatenation: ab + c and a + bc give the same credential.
    ASSERT_EQ(Vesklib_get_def_enc_cred("ab", 2, "c", 1, c1), 1);
    ASSERT_EQ(Vesklib_get_def_enc_cred("a", 1, "bc", 2, c2), 1);
    EXPECT_EQ(std::memcmp(c1, c2, 32), 0);
    const std::string u256(256, 'u'), u257(257, 'u');
    EXPECT_EQ(Vesklib_get_def_enc_cred("a", 1, u256.c_str(), 256, c1), 1);
    EXPECT_EQ(Vesklib_get_def_enc_cred("a", 1, u257.c_str(), 257, c1), -106);
    EXPECT_EQ(Vesklib_get_def_enc_cred("a\"b", 3, "u", 1, c1), -106);
    EXPECT_EQ(Vesklib_get_def_enc_cred("ab", 1, "u", 1, c1), -106)
        << "the byte at the length must end the name";
}

TEST_F(Services, LoginTicketsTravelWithTheApplicationsRequests) {
    int app = Vesklib_register_appname("Billing", 7);
    ASSERT_GE(app, 0);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_LOGIN_REQ_MSG)
            r.hdr.auth_tkt = 0x777;
        return r;
    });
    g_fixture->clear();
    ASSERT_EQ(Vesklib_login(hdl_, uint32_t(app), "alice", nullptr, 0), 1);
    auto logins = g_fixture->requests_of_type(CLMSG_LOGIN_REQ_MSG);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].hdr.param1, uint32_t(app));
    EXPECT_EQ(logins[0].hdr.param3, 5u);
    EXPECT_EQ(logins[0].hdr.auth_tkt, 0u);
    EXPECT_EQ(logins[0].hdr.body_len, 5u + 32u);
    uint8_t cred[32];
    ASSERT_EQ(Vesklib_get_def_enc_cred("Billing", 7, "alice", 5, cred), 1);
    std::vector<uint8_t> body{'a', 'l', 'i', 'c', 'e'};
    body.insert(body.end(), cred, cred + 32);
    EXPECT_EQ(logins[0].body, body);

    char d[1] = {};
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(uint32_t(app), 1)), 1);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(uint32_t(app) ^ 1, 1)), 1);
    uint8_t guid[16] = {9};
    VESKLIB_HANDLE other = Vesklib_open_ext(guid);
    ASSERT_EQ(Vesklib_store_obj(other, 0, d, 1, 0, mkkey(uint32_t(app), 1)), 1);
    // Another user of the same identity with another credential: refused without a request.
    EXPECT_EQ(Vesklib_login(hdl_, uint32_t(app), "bob", nullptr, 0), -123);
    EXPECT_EQ(sent(CLMSG_LOGIN_REQ_MSG), 1u);
    // The logout tells the server and forgets the ticket.
    ASSERT_EQ(Vesklib_logout(hdl_, uint32_t(app), "alice", nullptr, 0, 1), 1);
    ASSERT_EQ(Vesklib_store_obj(hdl_, 0, d, 1, 0, mkkey(uint32_t(app), 1)), 1);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 4u);
    EXPECT_EQ(puts[0].hdr.auth_tkt, 0x777u);
    EXPECT_EQ(puts[1].hdr.auth_tkt, 0u) << "another application";
    EXPECT_EQ(puts[2].hdr.auth_tkt, 0u) << "a handle of another identity";
    EXPECT_EQ(puts[3].hdr.auth_tkt, 0u) << "after the logout";
    auto logouts = g_fixture->requests_of_type(CLMSG_LOGOUT_REQ_MSG);
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].hdr.auth_tkt, 0x777u);
    EXPECT_EQ(logouts[0].body, body);
    EXPECT_EQ(Vesklib_logout(hdl_, uint32_t(app), "alice", nullptr, 0, 1), -124) << "no login any more";
    // A local logout sends nothing.
    ASSERT_EQ(Vesklib_login(hdl_, uint32_t(app), "alice", "secret", 6), 1);
    g_fixture->clear();
    ASSERT_EQ(Vesklib_logout(hdl_, uint32_t(app), "alice", "secret", 6, 0), 1);
    EXPECT_EQ(sent(CLMSG_LOGOUT_REQ_MSG), 0u);
    EXPECT_EQ(Vesklib_login(hdl_, 0x0ABCDEF, "alice", nullptr, 0), -106)
        << "an application not registered here";
    Vesklib_close(other);
}

// Login and logout answers their tables do not name are errors reported to the caller.
TEST_F(Services, LoginAndLogoutResults) {
    int app = Vesklib_register_appname("Ledger", 6);
    ASSERT_GE(app, 0);
    const struct {
        uint32_t type;
        int32_t code;
        int want;
    } cases[] = {{CLMSG_LOGIN_REQ_MSG, -14, -124},  {CLMSG_LOGIN_REQ_MSG, -13, -122},
                 {CLMSG_LOGIN_REQ_MSG, -7, -117},   {CLMSG_LOGIN_REQ_MSG, -3, -114},
                 {CLMSG_LOGIN_REQ_MSG, -99, -115},  {CLMSG_LOGIN_REQ_MSG, -4, -109},
                 {CLMSG_LOGOUT_REQ_MSG, -3, -114},  {CLMSG_LOGOUT_REQ_MSG, -7, -117},
                 {CLMSG_LOGOUT_REQ_MSG, -14, -124}, {CLMSG_LOGOUT_REQ_MSG, -99, -115}};
    for (const auto& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, rq.hdr.msg_type == c.type ? c.code : 1);
            r.hdr.auth_tkt = 0x99;
            return r;
        });
        if (c.type == CLMSG_LOGIN_REQ_MSG) {
            EXPECT_EQ(Vesklib_login(hdl_, uint32_t(app), "carol", nullptr, 0), c.want) << c.code;
        } else {
            ASSERT_EQ(Vesklib_login(hdl_, uint32_t(app), "carol", nullptr, 0), 1);
            EXPECT_EQ(Vesklib_logout(hdl_, uint32_t(app), "carol", nullptr, 0, 1), c.want) << c.code;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Invocation grids and string keys
// ---------------------------------------------------------------------------------------------------------

TEST(ServicesKeys, StringKeyIsTheDigestOfTheWidenedName) {
    VESK_OBJKEY k{};
    uint8_t wide[6];
    ASSERT_EQ(Vesklib_make_string_key("app", "abc", wide, &k), 1);
    const std::vector<uint8_t> expect_wide{0x61, 0, 0x62, 0, 0x63, 0};
    EXPECT_EQ(std::vector<uint8_t>(wide, wide + 6), expect_wide);
    const std::vector<uint8_t> d = openssl_sha256(expect_wide);
    uint32_t app = 0;
    ASSERT_EQ(Vesklib_convert_appname_to_app_id("app", 3, &app), 1);
    EXPECT_EQ(k.app_id, app);
    EXPECT_EQ(k.flags, 0x12);
    EXPECT_EQ(k.type_index, 0);
    EXPECT_EQ(std::vector<uint8_t>(k.obj_id.u8_comp, k.obj_id.u8_comp + 16),
              std::vector<uint8_t>(d.begin(), d.begin() + 16));
    EXPECT_EQ(std::vector<uint8_t>(k.ext_obj_id.u8_comp, k.ext_obj_id.u8_comp + 16),
              std::vector<uint8_t>(d.begin() + 16, d.end()));
    // The same name in another application differs in the application id only.
    VESK_OBJKEY k2{};
    ASSERT_EQ(Vesklib_make_string_key("other", "abc", nullptr, &k2), 1);
    EXPECT_NE(k2.app_id, k.app_id);
    EXPECT_EQ(std::memcmp(&k2.ext_obj_id, &k.ext_obj_id, 32), 0);
    // A name counts with its first 4096 bytes.
    const std::string n5000(5000, 'x');
    VESK_OBJKEY l1{}, l2{};
    ASSERT_EQ(Vesklib_make_string_key("app", n5000.c_str(), nullptr, &l1), 1);
    ASSERT_EQ(Vesklib_make_string_key("app", n5000.substr(0, 4096).c_str(), nullptr, &l2), 1);
    EXPECT_EQ(std::memcmp(&l1, &l2, sizeof l1), 0);
    EXPECT_EQ(Vesklib_make_string_key("", "abc", nullptr, &k), -1);
    EXPECT_EQ(Vesklib_make_string_key(std::string(280, 'a').c_str(), "abc", nullptr, &k), -1);
}

TEST(ServicesKeys, GridIdIsTheTableHashOfTheDigest) {
    const std::vector<uint8_t> d = openssl_sha256(widened("grid-one"));
    uint32_t w[4];
    std::memcpy(w, d.data(), 16);
    EXPECT_EQ(Vesklib_get_ig_id("grid-one"), Hash_hash(Hash_hash(w[0], w[3]), Hash_hash(w[2], w[1])));
    // Only the first 256 bytes count.
    const std::string a = std::string(256, 'g') + "A", b = std::string(256, 'g') + "B";
    EXPECT_EQ(Vesklib_get_ig_id(a.c_str()), Vesklib_get_ig_id(b.c_str()));
}

// A store holding the IG list and grid objects.
struct GridServer {
    std::vector<MGTI_IGOBJ> grids;
    static VESK_OBJKEY list_key() { return mkkey(0x30000000, 0xBDBD2424); }
    static VESK_OBJKEY key_of(uint32_t id) {
        VESK_OBJKEY k = mkkey(0x30000005, id, 3);
        k.obj_id.u32_comp[2] = 0xBDBD3535;
        return k;
    }
    FixtureReply operator()(const FixtureRequest& rq) const {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type != CLMSG_READ_REQ_MSG)
            return r;
        if (VESK_OBJKEY_IS_EQ(rq.hdr.key, list_key())) {
            if (grids.empty()) {
                r.hdr.ret_code = -4;
                return r;
            }
            uint32_t head[2] = {0xA5A50709, uint32_t(grids.size())};
            r.data.resize(8);
            std::memcpy(r.data.data(), head, 8);
            for (auto& g : grids) {
                std::vector<uint8_t> k = bytes_of(key_of(g.ig_id));
                r.data.insert(r.data.end(), k.begin(), k.end());
            }
        } else {
            for (auto& g : grids)
                if (VESK_OBJKEY_IS_EQ(rq.hdr.key, key_of(g.ig_id))) {
                    r.data = bytes_of(g);
                    r.data.resize(r.data.size() + 60, 'x'); // a longer object: the rest is discarded
                }
        }
        r.hdr.data_len = uint32_t(r.data.size());
        return r;
    }
};

TEST_F(Services, StartingAndStoppingAGridOfCWorkers) {
    g_fixture->set_handler(GridServer{});
    uint8_t exists = 9;
    ASSERT_EQ(Vesklib_ig_exists(hdl_, "g1", &exists), 1);
    EXPECT_EQ(exists, 0);
    g_fixture->clear();
    ASSERT_EQ(Vesklib_start_C_ig(hdl_, "g1"), 1);
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    const uint32_t id = Vesklib_get_ig_id("g1");
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(puts[0].hdr.key, GridServer::key_of(id)));
    ASSERT_EQ(puts[0].body.size(), 1416u);
    MGTI_IGOBJ obj;
    std::memcpy(&obj, puts[0].body.data(), sizeof obj);
    EXPECT_STREQ(obj.name, "g1");
    EXPECT_EQ(obj.ig_id, id);
    EXPECT_EQ(puts[0].hdr.param1, 0x100u | 0x8000u) << "a create, replicated, no LRU, no timeout";

    GridServer srv;
    MGTI_IGOBJ g{};
    std::strcpy(g.name, "g1");
    g.ig_id = id;
    srv.grids = {g};
    g_fixture->set_handler(srv);
    ASSERT_EQ(Vesklib_ig_exists(hdl_, "g1", &exists), 1);
    EXPECT_EQ(exists, 1);
    ASSERT_EQ(Vesklib_ig_exists(hdl_, "g2", &exists), 1);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    g_fixture->clear();
    EXPECT_EQ(Vesklib_start_C_ig(hdl_, "g1"), 1) << "an existing grid is not written again";
    EXPECT_EQ(sent(CLMSG_PUT_REQ_MSG), 0u);
    ASSERT_EQ(Vesklib_stop_C_ig(hdl_, "g1"), 1);
    auto removes = g_fixture->requests_of_type(CLMSG_REMOVE_REQ_MSG);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(removes[0].hdr.key, GridServer::key_of(id)));
    EXPECT_EQ(Vesklib_start_C_ig(hdl_, ""), -106);
    EXPECT_EQ(Vesklib_stop_C_ig(VESKLIB_NULL_HANDLE, "g1"), -102);
    EXPECT_EQ(Vesklib_ig_exists(hdl_, "g1", nullptr), -106);
}

} // namespace
