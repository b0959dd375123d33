// Client protocol layouts decoded from hand-written bytes, the reply-type table, the error texts, key
// equality, application ids of names and partitions of keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/storlib_appid.h"
#include "client/storlib_proto.h"
#include "util/util_hash.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    std::memcpy(&b[off], &v, 4);
}

TEST(ClientProtocol, DecodesHandWrittenReplyHeader) {
    std::vector<uint8_t> b(208, 0);
    put32(b, 0, 0xA5A50701);
    put32(b, 4, 200);
    put32(b, 8, 0x11);
    put32(b, 12, 0x12);
    put32(b, 16, 4242);
    put32(b, 20, 3);
    put32(b, 24, 5);
    put32(b, 28, 0x2001); // param1
    put32(b, 32, 0x2002);
    put32(b, 36, 0x2003);
    put32(b, 40, 0x2004);
    put32(b, 44, 0x2005);
    put32(b, 48, 0x0ABCDEF0); // key.app_id
    b[52] = 0x22;             // key.flags
    b[53] = 9;                // key.type_index
    put32(b, 56, 0xE0);       // key.ext_obj_id word 0
    put32(b, 72, 0xC0);       // key.obj_id word 0
    put32(b, 84, 0xC3);       // key.obj_id word 3
    put32(b, 88, 0x77);       // aux_key.app_id (event replies: guid_hash)
    b[92] = 1;                // use_guid
    put32(b, 128, 4);         // key2.app_id: the event kind in event replies
    put32(b, 168, 300);
    put32(b, 172, 290);
    put32(b, 176, uint32_t(-4));
    put32(b, 180, 0x00120005);
    put32(b, 184, 0xFFFFFFFF);
    put32(b, 188, 0x66);
    put32(b, 192, 4);
    b[196] = 0x81; // 385
    b[197] = 0x01;
    b[198] = 224;
    for (int i = 0; i < 8; ++i)
        b[200 + i] = uint8_t(i + 1);

    CLMSG_HDR h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.code, CLMSG_HDR_CODE);
    EXPECT_EQ(h.version, 200u);
    EXPECT_EQ(h.aux_param1, 0x11u);
    EXPECT_EQ(h.aux_param2, 0x12u);
    EXPECT_EQ(h.pid, 4242u);
    EXPECT_EQ(h.init_count, 3u);
    EXPECT_EQ(h.msg_type, 5u);
    EXPECT_EQ(h.param1, 0x2001u);
    EXPECT_EQ(h.param5, 0x2005u);
    EXPECT_EQ(h.key.app_id, 0x0ABCDEF0u);
    EXPECT_EQ(h.key.flags, 0x22);
    EXPECT_EQ(h.key.type_index, 9);
    EXPECT_EQ(h.key.ext_obj_id.u32_comp[0], 0xE0u);
    EXPECT_EQ(h.key.obj_id.u32_comp[0], 0xC0u);
    EXPECT_EQ(h.key.obj_id.u8_comp[12], 0xC3);
    EXPECT_EQ(h.aux_key.app_id, 0x77u);
    EXPECT_EQ(b[CLMSG_EVID_USE_GUID_OFFSET], 1);
    EXPECT_EQ(h.key2.app_id, 4u);
    EXPECT_EQ(h.body_len, 300u);
    EXPECT_EQ(h.data_len, 290u);
    EXPECT_EQ(h.ret_code, -4);
    EXPECT_EQ(h.lock_tkt, 0x00120005u);
    EXPECT_EQ(h.auth_tkt, MGTI_MGT_AUTH_TKT);
    EXPECT_EQ(h.param6, 0x66u);
    EXPECT_EQ(h.cli_flags, CLMSG_CLI_FLAG_LCL_REMCLI);
    EXPECT_EQ(h.client_build, 385);
    EXPECT_EQ(h.reserved4, 224);
    EXPECT_EQ(h.cookie, 0x0807060504030201ull);
}

TEST(ClientProtocol, DecodesExtendedDataHeaderAndGatewayEntry) {
    std::vector<uint8_t> b(40, 0);
    put32(b, 0, 0xA5A50703);
    put32(b, 12, 3);
    put32(b, 16, 100);
    put32(b, 20, 2);
    put32(b, 24, 8);
    put32(b, 28, 1);
    put32(b, 32, 80);
    put32(b, 36, 3);
    CLMSG_EXTDATA_HDR e;
    std::memcpy(&e, b.data(), sizeof e);
    EXPECT_EQ(e.code, CLMSG_EXTHDR_CODE);
    EXPECT_EQ(e.num_blocks, 3u);
    EXPECT_EQ(e.blocks[0].length, 100u);
    EXPECT_EQ(e.blocks[0].type, 2u);
    EXPECT_EQ(e.blocks[2].length, 80u);
    EXPECT_EQ(e.blocks[2].type, 3u);
    EXPECT_EQ(Clmsg_extdata_hdr_len(1), 32u);
    EXPECT_EQ(Clmsg_extdata_hdr_len(2), 32u);
    EXPECT_EQ(Clmsg_extdata_hdr_len(3), 40u);

    std::vector<uint8_t> g(140, 0);
    put32(g, 0, 0xA5A50702);
    put32(g, 4, 0xC0000201); // 192.0.2.1
    put32(g, 8, 721);
    put32(g, 12, 0x1);                 // partition 0
    put32(g, 12 + 4 * 31, 0x80000000); // partition 1023
    CLMSG_GINFO gi;
    std::memcpy(&gi, g.data(), sizeof gi);
    EXPECT_EQ(gi.code, CLMSG_GINFO_CODE);
    EXPECT_EQ(gi.host, 0xC0000201u);
    EXPECT_EQ(gi.port, 721u);
    EXPECT_EQ(gi.part_map[0], 1u);
    EXPECT_EQ(gi.part_map[31] >> 31, 1u);

    std::vector<uint8_t> md(448, 0);
    put32(md, 0, 0x00010000); // index_spec[0]: index 0, flags 1
    put32(md, 8, 0xAAAA);     // its value word 0
    put32(md, 40, 1);         // index_spec[1].index
    put32(md, 320, 1000);     // size
    put32(md, 440, 55);       // create_tm
    VESK_OBJ_METADATA m;
    std::memcpy(&m, md.data(), sizeof m);
    EXPECT_EQ(m.index_spec[0].flags, 1);
    EXPECT_EQ(m.index_spec[0].value.u32_comp[0], 0xAAAAu);
    EXPECT_EQ(m.index_spec[1].index, 1);
    EXPECT_EQ(m.size, 1000u);
    EXPECT_EQ(m.create_tm, 55u);
}

TEST(ClientProtocol, ReplyTypeTable) {
    struct C {
        uint32_t req, rpy;
    } cases[] = {{3, 5},   {4, 5},   {8, 5},   {9, 5},   {10, 5},  {12, 14}, {15, 16}, {17, 18},
                 {19, 20}, {21, 5},  {22, 23}, {24, 25}, {26, 27}, {28, 5},  {29, 30}, {31, 5},
                 {32, 5},  {33, 34}, {35, 36}, {37, 5},  {38, 39}, {40, 41}, {42, 5},  {43, 44},
                 {45, 46}, {13, 0},  {5, 0},   {46, 0},  {0, 0},   {47, 0},  {1, 5},   {6, 5}};
    for (auto c : cases)
        EXPECT_EQ(Clmsg_reply_type(c.req), c.rpy) << c.req;
    int nreply = 0;
    for (uint32_t t = 0; t <= 50; ++t)
        nreply += Clmsg_is_reply_type(t);
    EXPECT_EQ(nreply, 15);
    for (uint32_t t : {1u, 2u, 7u, 11u})
        EXPECT_TRUE(Clmsg_is_obsolete(t));
    EXPECT_FALSE(Clmsg_is_obsolete(3));
}

TEST(ClientProtocol, ErrorTextsAndResultCodes) {
    EXPECT_STREQ(Vesklib_get_error_msg(-101), "VESK store access: cannot initialize store access module");
    EXPECT_STREQ(
        Vesklib_get_error_msg(-129),
        "VESK store access: a request was made to perform an operation not implemented in this release");
    EXPECT_STREQ(Vesklib_get_error_msg(-118),
                 "VESK store access: a timeout occurred while performing the operation");
    for (int c : {-130, -131, -132, -133, -116, -100, 1, 0, -200})
        EXPECT_EQ(Vesklib_get_error_msg(c), nullptr) << c;
    struct M {
        int32_t rc;
        int want;
    } map[] = {{1, 1},      {-1, -115},  {-2, -112},  {-3, -114},  {-4, -109},  {-7, -117},  {-8, -118},
               {-9, -119},  {-10, -120}, {-11, -108}, {-13, -122}, {-14, -124}, {-15, -125}, {-16, -126},
               {-17, -127}, {-18, -128}, {-19, -129}, {-22, -133}, {-12, 0},    {-5, 0},     {4, 0}};
    for (auto m : map)
        EXPECT_EQ(Clmsg_map_ret_code(m.rc), m.want) << m.rc;
}

TEST(ClientProtocol, KeyEqualityAndNull) {
    VESK_OBJKEY a{};
    a.app_id = 5;
    a.obj_id.u64_comp[0] = 1;
    a.ext_obj_id.u64_comp[1] = 7;
    VESK_OBJKEY b = a;
    b.type_index = 9;
    b.reserved = 3;
    b.flags = 0x10 | 0x20;
    b.ext_obj_id.u64_comp[1] = 8; // ignored without bit 1
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(a, b));
    b.flags |= 0x02;
    EXPECT_FALSE(VESK_OBJKEY_IS_EQ(a, b));
    a.flags |= 0x02;
    EXPECT_FALSE(VESK_OBJKEY_IS_EQ(a, b)); // now the extended ids count and differ
    b.ext_obj_id.u64_comp[1] = 7;
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(a, b));
    b.obj_id.u64_comp[1] = 1;
    EXPECT_FALSE(VESK_OBJKEY_IS_EQ(a, b));

    VESK_OBJKEY z{};
    EXPECT_TRUE(VESK_OBJKEY_IS_NULL(z));
    z.type_index = 4; // not part of nullness
    EXPECT_TRUE(VESK_OBJKEY_IS_NULL(z));
    z.flags = 0x10;
    EXPECT_FALSE(VESK_OBJKEY_IS_NULL(z));
}

// A reply echoes the request's key; a pinned key that leaves its partition to the server (0xFFFE) comes back
// with the partition chosen, or 0xFFFF for none, and nothing else changed.
TEST(ClientProtocol, ReplyKeyOfAServerPlacedKey) {
    VESK_OBJKEY req{};
    req.app_id = 5;
    req.flags = VESK_OBJKEY_FLAG_PARTNO;
    req.obj_id.u32_comp[0] = 0x00A5FFFE;
    req.obj_id.u32_comp[1] = 9;
    struct Case {
        const char* name;
        void (*change)(VESK_OBJKEY&);
        bool ok;
    };
    const Case cases[] = {
        {"same key", [](VESK_OBJKEY&) {}, true},
        {"placed in 517", [](VESK_OBJKEY& k) { k.obj_id.u32_comp[0] = 0x00A50205; }, true},
        {"no partition free", [](VESK_OBJKEY& k) { k.obj_id.u32_comp[0] = 0x00A5FFFF; }, true},
        {"partition 1024", [](VESK_OBJKEY& k) { k.obj_id.u32_comp[0] = 0x00A50400; }, false},
        {"high half changed", [](VESK_OBJKEY& k) { k.obj_id.u32_comp[0] = 0x00A60205; }, false},
        {"other word changed",
         [](VESK_OBJKEY& k) { k.obj_id.u32_comp[0] = 0x00A50205, k.obj_id.u32_comp[1] = 8; }, false},
        {"flags changed", [](VESK_OBJKEY& k) { k.obj_id.u32_comp[0] = 0x00A50205, k.flags = 0x30; }, false},
        {"application changed", [](VESK_OBJKEY& k) { k.app_id = 6; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VESK_OBJKEY rpy = req;
        c.change(rpy);
        EXPECT_EQ(Clmsg_reply_key_ok(req, rpy), c.ok);
    }
    // A key that names its partition itself must come back unchanged.
    VESK_OBJKEY pinned = req;
    pinned.obj_id.u32_comp[0] = 0x00A50007;
    VESK_OBJKEY moved = pinned;
    moved.obj_id.u32_comp[0] = 0x00A50008;
    EXPECT_FALSE(Clmsg_reply_key_ok(pinned, moved));
    EXPECT_TRUE(Clmsg_reply_key_ok(pinned, pinned));
}

// ---------------------------------------------------------------------------------------------------------
// Application ids
// ---------------------------------------------------------------------------------------------------------

uint32_t appid(const std::string& s) {
    uint32_t id = 0xDEADBEEF;
    EXPECT_EQ(Vesklib_convert_appname_to_app_id(s.data(), uint32_t(s.size()), &id), 1) << s;
    return id;
}

TEST(ClientAppIds, ReservedAndHashedNames) {
    struct R {
        const char* name;
        uint32_t id;
    } reserved[] = {{"__VESK_appname_default", 0},
                    {"__VESK_appname_all", 0xFFFFFFFF},
                    {"__VESK_appname_store_test", 0x10000000},
                    {"__VESK_appname_system_backrest", 0x30000002},
                    {"__VESK_appname_store_clear", 0x30000009},
                    {"__VESK_appname_invoke_once", 0x40000001}};
    for (auto r : reserved)
        EXPECT_EQ(appid(r.name), r.id) << r.name;
    // Reserved names are case-sensitive and whole: other spellings and prefixes are hashed user ids.
    for (const char* s : {"__vesk_appname_all", "__VESK_appname_al", "__VESK_appname_all2", "_", "__VESK"}) {
        uint32_t id = appid(s);
        EXPECT_LE(id, 0x0FFFFFFEu) << s;
    }
    EXPECT_EQ(appid("__vesk_appname_all"), appid("__VESK_APPNAME_ALL"));
    EXPECT_EQ(appid("Orders"), appid("oRDERS"));
    EXPECT_NE(appid("orders"), appid("order"));
}

TEST(ClientAppIds, FoldsBytesIntoWords) {
    // Three bytes are one word; bytes are signed, so 0xE9 counts as -23.
    uint32_t w = ('a' * 256u + 'b') * 256u + 'c';
    EXPECT_EQ(appid("abc"), Hash_hash(w, w) % 0x0FFFFFFF);
    EXPECT_EQ(appid("ABC"), appid("abc"));
    uint32_t w8 = uint32_t(-23);
    EXPECT_EQ(appid("\xE9"), Hash_hash(w8, w8) % 0x0FFFFFFF);
    // Five bytes: a full word, then a word of one byte chained through the hash.
    uint32_t w0 = (('h' * 256u + 'e') * 256u + 'l') * 256u + 'l';
    uint32_t w1 = 'o';
    EXPECT_EQ(appid("hello"), Hash_hash(Hash_hash(w0, w0), w1) % 0x0FFFFFFF);
}

TEST(ClientAppIds, BadArguments) {
    uint32_t id;
    std::string long_name(281, 'x');
    EXPECT_EQ(Vesklib_convert_appname_to_app_id(long_name.data(), 281, &id), -106);
    EXPECT_EQ(Vesklib_convert_appname_to_app_id(long_name.data(), 280, &id), 1);
    EXPECT_EQ(Vesklib_convert_appname_to_app_id("abc", 0, &id), -106);
    EXPECT_EQ(Vesklib_convert_appname_to_app_id(nullptr, 3, &id), -106);
    EXPECT_EQ(Vesklib_convert_appname_to_app_id("abc", 3, nullptr), -106);
    EXPECT_EQ(Vesklib_convert_appname_to_app_id("a\0c", 3, &id), -106);
    // Only the first length bytes count; the name need not be terminated.
    EXPECT_EQ(Vesklib_convert_appname_to_app_id("abcdef", 3, &id), 1);
    EXPECT_EQ(id, appid("abc"));
}

// ---------------------------------------------------------------------------------------------------------
// Partitions
// ---------------------------------------------------------------------------------------------------------

VESK_OBJKEY key(uint32_t app, uint32_t o0, uint32_t o1 = 0, uint32_t o2 = 0, uint32_t o3 = 0) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = o0;
    k.obj_id.u32_comp[1] = o1;
    k.obj_id.u32_comp[2] = o2;
    k.obj_id.u32_comp[3] = o3;
    return k;
}

TEST(ClientPartitions, OfKeys) {
    VESK_OBJKEY k = key(0x1234567, 11, 22, 33, 44);
    uint32_t h = Hash_hash(11 ^ 22, 33 ^ 44);
    EXPECT_EQ(Vesklib_key_partno(&k, false), Hash_hash(h, 0x1234567) & 0x3FF);
    EXPECT_EQ(Vesklib_key_partno(&k, true), h & 0x3FF);
    // The application id's space bits do not take part.
    VESK_OBJKEY sys = k;
    sys.app_id |= 0x50000000;
    EXPECT_EQ(Vesklib_key_partno(&sys, false), Vesklib_key_partno(&k, false));
    // With ignore_key_appid, keys differing only in app_id share a partition.
    VESK_OBJKEY other = k;
    other.app_id = 99;
    EXPECT_EQ(Vesklib_key_partno(&other, true), Vesklib_key_partno(&k, true));
    // 256-bit keys mix the extended id in; without bit 1 it is ignored.
    VESK_OBJKEY ext = k;
    ext.ext_obj_id.u32_comp[0] = 5;
    ext.ext_obj_id.u32_comp[2] = 6;
    EXPECT_EQ(Vesklib_key_partno(&ext, true), h & 0x3FF);
    ext.flags = VESK_OBJKEY_FLAG_EXT_ID;
    EXPECT_EQ(Vesklib_key_partno(&ext, true), Hash_hash(h, Hash_hash(5, 6)) & 0x3FF);
}

TEST(ClientPartitions, NamedPartitions) {
    VESK_OBJKEY p7 = key(3, 0xABCD0007);
    p7.flags = VESK_OBJKEY_FLAG_PARTNO;
    EXPECT_EQ(Vesklib_key_partno(&p7, false), 7u);
    VESK_OBJKEY hashed = key(3, 0xFFFF);
    uint32_t want = Vesklib_key_partno(&hashed, false);
    hashed.flags = VESK_OBJKEY_FLAG_PARTNO;
    EXPECT_EQ(Vesklib_key_partno(&hashed, false), want);
    VESK_OBJKEY fffe = key(3, 0xFFFE);
    uint32_t want2 = Vesklib_key_partno(&fffe, false);
    fffe.flags = VESK_OBJKEY_FLAG_PARTNO;
    EXPECT_EQ(Vesklib_key_partno(&fffe, false), want2);

    VESK_OBJKEY test = key(MGTI_APPID_TEST, 5);
    test.flags = VESK_OBJKEY_FLAG_PARTNO | VESK_OBJKEY_FLAG_EXT_ID;
    EXPECT_EQ(Vesklib_key_partno(&test, false), 5u);
    VESK_OBJKEY inv = key(MGTI_APPID_INVOKE, 1);
    inv.ext_obj_id.u32_comp[1] = 1023;
    EXPECT_EQ(Vesklib_key_partno(&inv, false), 1023u);

    // Named partitions out of range are refused, never masked into the 1024-entry map.
    VESK_OBJKEY big = key(3, 1024);
    big.flags = VESK_OBJKEY_FLAG_PARTNO;
    EXPECT_EQ(Vesklib_key_partno(&big, false), VESKLIB_PARTNO_INVALID);
    big.obj_id.u32_comp[0] = 0xFFFD;
    EXPECT_EQ(Vesklib_key_partno(&big, false), VESKLIB_PARTNO_INVALID);
    VESK_OBJKEY tbig = key(MGTI_APPID_TEST, 1024);
    EXPECT_EQ(Vesklib_key_partno(&tbig, false), VESKLIB_PARTNO_INVALID);
    VESK_OBJKEY ibig = key(MGTI_APPID_INVOKE, 1);
    ibig.ext_obj_id.u32_comp[1] = 5000;
    EXPECT_EQ(Vesklib_key_partno(&ibig, false), VESKLIB_PARTNO_INVALID);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The scripted service refuses what a service refuses
// ---------------------------------------------------------------------------------------------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "clmsg_fixture.h"

namespace {

// Sends one header on a fresh plain socket; true when the service answered, false when it closed.
bool exchange(uint16_t port, const CLMSG_HDR& h) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    send(fd, &h, sizeof h, MSG_NOSIGNAL);
    CLMSG_HDR r;
    ssize_t n = recv(fd, &r, sizeof r, MSG_WAITALL);
    close(fd);
    return n == ssize_t(sizeof r);
}

TEST(ClientScriptedService, RefusesHeadersAServiceRefuses) {
    vesk_test::ClmsgFixture fx;
    CLMSG_HDR ok;
    Clmsg_init_req(&ok, CLMSG_CCACHE_SZ_REQ_MSG, 1, 1, false);
    EXPECT_TRUE(exchange(fx.port(), ok));
    struct C {
        const char* name;
        void (*spoil)(CLMSG_HDR&);
    } cases[] = {
        {"type 13", [](CLMSG_HDR& h) { h.msg_type = 13; }},
        {"a reply type", [](CLMSG_HDR& h) { h.msg_type = 5; }},
        {"obsolete type 7", [](CLMSG_HDR& h) { h.msg_type = 7; }},
        {"type 47", [](CLMSG_HDR& h) { h.msg_type = 47; }},
        {"version 199", [](CLMSG_HDR& h) { h.version = 199; }},
        {"wrong code", [](CLMSG_HDR& h) { h.code = 0x2A2A2A2A; }},
    };
    int refused = 0;
    for (const auto& c : cases) {
        CLMSG_HDR h = ok;
        c.spoil(h);
        EXPECT_FALSE(exchange(fx.port(), h)) << c.name;
        ++refused;
    }
    EXPECT_EQ(fx.refused(), refused);
}

} // namespace
