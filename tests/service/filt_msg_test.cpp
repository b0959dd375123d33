// The connection receiver's message table and header checks: the table against the protocol's documented
// entries, every warning of a malformed header byte for byte, the partition a header names, the
// permission a type needs, the ticket results and the remote-client rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/storlib_appid.h"
#include "service/filt_msg.h"

namespace {

// A well-formed read of key {7, 0x01020304...} as the client library writes it.
std::vector<uint8_t> read_request() {
    std::vector<uint8_t> b(208, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    put(0, 0xA5A50701); // code
    put(4, 200);        // version
    put(16, 4242);      // pid
    put(24, 3);         // read
    b[48] = 7;          // key.app_id
    put(72, 0x01020304);
    put(76, 0x05060708);
    b[196] = 385 & 0xFF;
    b[197] = 385 >> 8;
    return b;
}

CLMSG_HDR as_hdr(const std::vector<uint8_t>& b) {
    CLMSG_HDR h{};
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

std::string warning(const std::vector<uint8_t>& b, size_t nread) {
    FILT_HDR_CHECK c = Filt_check_hdr(b.data(), nread, false);
    FILT_CONN_ID id{"10.0.0.9", 0xabc0, 17, 3, 4242};
    char buf[512];
    int n = Filt_hdr_warning(c, id, buf, sizeof buf);
    EXPECT_EQ(n, int(std::strlen(buf)));
    return buf;
}

void set_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    std::memcpy(&b[off], &v, 4);
}

TEST(FiltMsgTable, MatchesTheProtocolTable) {
    struct Row {
        uint32_t type, rpy, perm, from_key, from_param1;
    } rows[] = {
        {1, 5, 2, 1, 0},   {2, 5, 2, 1, 0},   {3, 5, 1, 1, 0},   {4, 5, 2, 1, 0},   {6, 5, 1, 1, 0},
        {7, 5, 2, 1, 0},   {8, 5, 2, 1, 0},   {9, 5, 1, 1, 0},   {10, 5, 1, 1, 0},  {11, 5, 2, 1, 0},
        {12, 14, 0, 0, 0}, {15, 16, 0, 0, 0}, {17, 18, 2, 0, 1}, {19, 20, 0, 0, 1}, {21, 5, 0, 1, 0},
        {22, 23, 0, 0, 0}, {24, 25, 2, 0, 1}, {26, 27, 0, 0, 0}, {28, 5, 0, 1, 0},  {29, 30, 1, 0, 1},
        {31, 5, 1, 1, 0},  {32, 5, 2, 1, 0},  {33, 34, 0, 0, 0}, {35, 36, 0, 0, 1}, {37, 5, 2, 1, 0},
        {38, 39, 0, 0, 1}, {40, 41, 0, 0, 0}, {42, 5, 0, 1, 0},  {43, 44, 0, 0, 0}, {45, 46, 0, 0, 0},
    };
    bool seen[FILT_MSG_TABLE_LEN] = {};
    for (const Row& r : rows) {
        const FILT_MSG_ENTRY& e = FILT_MSG_TABLE[r.type];
        SCOPED_TRACE(r.type);
        EXPECT_EQ(e.msg_type, r.type);
        EXPECT_EQ(e.rpy_type, r.rpy);
        EXPECT_EQ(e.permissions, r.perm);
        EXPECT_EQ(e.app_from_key, r.from_key);
        EXPECT_EQ(e.app_from_param1, r.from_param1);
        // The client library's reply table agrees with the service's.
        EXPECT_EQ(Clmsg_reply_type(r.type), r.rpy);
        seen[r.type] = true;
    }
    for (uint32_t t : {5u, 14u, 16u, 18u, 20u, 23u, 25u, 27u, 30u, 34u, 36u, 39u, 41u, 44u, 46u}) {
        const FILT_MSG_ENTRY& e = FILT_MSG_TABLE[t];
        EXPECT_EQ(e.msg_type, t);
        EXPECT_EQ(e.rpy_type + e.permissions + e.app_from_key + e.app_from_param1, 0u) << t;
        seen[t] = true;
    }
    for (uint32_t t : {0u, 13u}) {
        uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(&FILT_MSG_TABLE[t], zero, 16), 0) << t;
        seen[t] = true;
    }
    for (uint32_t t = 0; t < FILT_MSG_TABLE_LEN; ++t)
        EXPECT_TRUE(seen[t]) << "entry " << t << " not covered";
}

// Each way a header can be malformed, with the exact warning the receiver traces before it closes.
TEST(FiltHdrCheck, MalformedHeadersAndTheirWarnings) {
    const std::string from = "Warning: Service connection from 10.0.0.9 (abc0 s 17 r 3 p 4242)";
    const std::string from_lc = "Warning: service connection from 10.0.0.9 (abc0 s 17 r 3 p 4242)";
    struct Case {
        const char* name;
        void (*edit)(std::vector<uint8_t>&);
        size_t nread;
        Filt_hdr_fault fault;
        std::string text;
    } cases[] = {
        {"short header", [](std::vector<uint8_t>&) {}, 204, Filt_hdr_fault::out_of_sync,
         from + " is out of sync (204 2779055873 3 0) - closing.\n"},
        {"wrong code (a Redis command)", [](std::vector<uint8_t>& b) { std::memcpy(&b[0], "*1\r\n", 4); },
         208, Filt_hdr_fault::out_of_sync, from + " is out of sync (208 168636714 3 0) - closing.\n"},
        {"type 0", [](std::vector<uint8_t>& b) { set_u32(b, 24, 0); }, 208, Filt_hdr_fault::out_of_sync,
         from + " is out of sync (208 2779055873 0 0) - closing.\n"},
        {"type 47", [](std::vector<uint8_t>& b) { set_u32(b, 24, 47); }, 208, Filt_hdr_fault::out_of_sync,
         from + " is out of sync (208 2779055873 47 0) - closing.\n"},
        {"read with a null key", [](std::vector<uint8_t>& b) { std::memset(&b[48], 0, 40); }, 208,
         Filt_hdr_fault::out_of_sync, from + " is out of sync (208 2779055873 3 1) - closing.\n"},
        {"bad version", [](std::vector<uint8_t>& b) { set_u32(b, 4, 199); }, 208,
         Filt_hdr_fault::incompatible_version, from_lc + " has incompatible version (199) - closing.\n"},
        {"type 13",
         [](std::vector<uint8_t>& b) {
             set_u32(b, 24, 13);
             std::memset(&b[48], 0, 40);
         },
         208, Filt_hdr_fault::unexpected_request,
         "Warning: service connection from 10.0.0.9 (abc0 s 17 r 3) has unexpected request (13) - "
         "closing.\n"},
        {"reply type 14", [](std::vector<uint8_t>& b) { set_u32(b, 24, 14); }, 208,
         Filt_hdr_fault::invalid_request, from_lc + " has invalid request (14) - closing.\n"},
        {"reply type 46", [](std::vector<uint8_t>& b) { set_u32(b, 24, 46); }, 208,
         Filt_hdr_fault::invalid_request, from_lc + " has invalid request (46) - closing.\n"},
        {"obsolete type 7", [](std::vector<uint8_t>& b) { set_u32(b, 24, 7); }, 208,
         Filt_hdr_fault::obsolete_request, from_lc + " has obsolete request (7) - closing.\n"},
        {"partition-named key out of range",
         [](std::vector<uint8_t>& b) {
             b[52] = VESK_OBJKEY_FLAG_PARTNO;
             set_u32(b, 72, 0x0400);
         },
         208, Filt_hdr_fault::bad_partition,
         from_lc + " names a partition out of range (type 3) - closing.\n"},
        {"invocation key with a partition word out of range",
         [](std::vector<uint8_t>& b) {
             set_u32(b, 48, MGTI_APPID_INVOKE);
             set_u32(b, 60, 5000);
         },
         208, Filt_hdr_fault::bad_partition,
         from_lc + " names a partition out of range (type 3) - closing.\n"},
        // A version fault is found before a type fault: the receiver checks the format first.
        {"bad version and reply type",
         [](std::vector<uint8_t>& b) {
             set_u32(b, 4, 1);
             set_u32(b, 24, 5);
         },
         208, Filt_hdr_fault::incompatible_version, from_lc + " has incompatible version (1) - closing.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = read_request();
        c.edit(b);
        EXPECT_EQ(Filt_check_hdr(b.data(), c.nread, false).fault, c.fault);
        EXPECT_EQ(warning(b, c.nread), c.text);
    }
}

TEST(FiltHdrCheck, WellFormedHeadersAndTheirPartitions) {
    {
        std::vector<uint8_t> b = read_request();
        FILT_HDR_CHECK c = Filt_check_hdr(b.data(), 208, false);
        EXPECT_EQ(c.fault, Filt_hdr_fault::none);
        CLMSG_HDR h = as_hdr(b);
        EXPECT_EQ(c.partno, Vesklib_key_partno(&h.key, false));
        EXPECT_EQ(warning(b, 208), "");
    }
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t app_id;
        uint8_t flags;
        uint32_t o0;
        uint32_t want_part;
        bool clamped;
    } cases[] = {
        {"event poll with a null key", 12, 0, 0, 0, 0xFFFFFFFF, false},
        {"partition-named key", 3, 7, VESK_OBJKEY_FLAG_PARTNO, 0x12340155, 0x155, false},
        {"store-test key names its partition", 3, MGTI_APPID_TEST, 0, 1023, 1023, false},
        {"store-test key out of range is served by partition 0", 3, MGTI_APPID_TEST, 0, 1024, 0, true},
        {"system-space put", 37, 0x30000004, 0, 9, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = read_request();
        set_u32(b, 24, c.type);
        set_u32(b, 48, c.app_id);
        b[52] = c.flags;
        set_u32(b, 72, c.o0);
        if (c.app_id == 0 && c.o0 == 0)
            std::memset(&b[48], 0, 40);
        FILT_HDR_CHECK k = Filt_check_hdr(b.data(), 208, false);
        EXPECT_EQ(k.fault, Filt_hdr_fault::none);
        EXPECT_EQ(k.partno_clamped, c.clamped);
        if (c.want_part != 0xFFFFFFFF) {
            EXPECT_EQ(k.partno, c.want_part);
        }
        EXPECT_LT(k.partno, 1024u);
    }
}

// A pinned key with 0xFFFE leaves its partition to the server; the pick replaces only the low half of the
// first object-id word, and the placed key then names that partition (or hashes, when none was free).
TEST(FiltHdrCheck, ServerPlacedPartition) {
    struct Case {
        const char* name;
        uint8_t flags;
        uint32_t o0;
        bool wants;
    };
    const Case cases[] = {
        {"pinned 0xFFFE", 0x20, 0xFFFE, true},
        {"pinned 0xFFFE with high bits", 0x22, 0x1234FFFE, true},
        {"pinned 0xFFFF (hashed)", 0x20, 0xFFFF, false},
        {"pinned partition 5", 0x20, 5, false},
        {"unpinned 0xFFFE", 0x00, 0xFFFE, false},
        {"string key 0xFFFE", 0x10, 0xFFFE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VESK_OBJKEY k{};
        k.app_id = 7;
        k.flags = c.flags;
        k.obj_id.u32_comp[0] = c.o0;
        EXPECT_EQ(Filt_key_wants_local_part(k), c.wants);
    }
    std::vector<uint8_t> b = read_request();
    b[52] = 0x20;
    set_u32(b, 72, 0xABCDFFFE);
    CLMSG_HDR h = as_hdr(b);
    ASSERT_TRUE(Filt_key_wants_local_part(h.key));
    Filt_key_set_local_part(&h.key, 517);
    EXPECT_EQ(h.key.obj_id.u32_comp[0], 0xABCD0205u);
    EXPECT_FALSE(Filt_key_wants_local_part(h.key));
    FILT_HDR_CHECK k = Filt_check_hdr(&h, 208, false);
    EXPECT_EQ(k.fault, Filt_hdr_fault::none);
    EXPECT_EQ(k.partno, 517u);
    // No partition mastered here: the key is served by its hashed partition.
    h = as_hdr(b);
    Filt_key_set_local_part(&h.key, 0xFFFF);
    EXPECT_EQ(h.key.obj_id.u32_comp[0], 0xABCDFFFFu);
    k = Filt_check_hdr(&h, 208, false);
    EXPECT_EQ(k.fault, Filt_hdr_fault::none);
    EXPECT_EQ(k.partno, Vesklib_key_partno(&h.key, false));
}

TEST(FiltHdrCheck, FormatFaultsComeBeforeTheServiceState) {
    EXPECT_TRUE(Filt_hdr_fault_is_format(Filt_hdr_fault::out_of_sync));
    EXPECT_TRUE(Filt_hdr_fault_is_format(Filt_hdr_fault::incompatible_version));
    for (auto f : {Filt_hdr_fault::none, Filt_hdr_fault::bad_partition, Filt_hdr_fault::unexpected_request,
                   Filt_hdr_fault::invalid_request, Filt_hdr_fault::obsolete_request})
        EXPECT_FALSE(Filt_hdr_fault_is_format(f));
}

TEST(FiltMsgAuth, ApplicationCheckedPerType) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t key_app;
        uint32_t param1;
        int want;
        uint32_t want_app;
    } cases[] = {
        {"read checks the key's application", 3, 77, 5, 1, 77},
        {"clear checks param1", 24, 77, 5, 1, 5},
        {"gateway list needs nothing", 22, 77, 5, 0, 0},
        {"replication data needs nothing", 21, 77, 5, 0, 0},
        {"system-space put is never checked", 37, 0x30000004, 5, 0, 0},
        {"store-test read is never checked", 3, MGTI_APPID_TEST, 5, 0, 0},
        {"largest user application is checked", 37, 0x0FFFFFFF, 5, 1, 0x0FFFFFFF},
        {"start events for a grid id is not checked", 17, 0, 0x10000001, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLMSG_HDR h{};
        h.msg_type = c.type;
        h.key.app_id = c.key_app;
        h.param1 = c.param1;
        uint32_t app = 0;
        EXPECT_EQ(Filt_msg_auth_app(&h, &app), c.want);
        EXPECT_EQ(app, c.want_app);
    }
    struct Ret {
        int auth;
        int32_t ret;
    } rets[] = {{-1511, -14}, {-1510, -14}, {-114, -3}, {-1501, -3}, {-1502, -7}, {-1, -7}, {0, -7}};
    for (const Ret& r : rets)
        EXPECT_EQ(Filt_auth_ret_code(r.auth), r.ret) << r.auth;
}

TEST(FiltMsgRemoteClient, WhichRequestsCountTheClientHost) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t app;
        uint32_t flags;
        Filt_remcli want;
    } cases[] = {
        {"client read", 3, 7, 0, Filt_remcli::count},
        {"replication data from a server", 21, 7, 0, Filt_remcli::mark_only},
        {"remove with option from a server", 28, 7, 0, Filt_remcli::mark_only},
        {"extended read from a server", 42, 0x30000001, 0, Filt_remcli::mark_only},
        {"host statistics object", 3, 0x70000000, 0, Filt_remcli::later},
        {"system-space object", 37, 0x3000000A, 0x4, Filt_remcli::later},
        {"gateway list", 22, 0, 0, Filt_remcli::later},
        {"local client acting as remote", 3, 7, 0x4, Filt_remcli::mark_only},
        {"auxiliary event connection", 12, 0, 0x8, Filt_remcli::count},
    };
    for (const Case& c : cases) {
        CLMSG_HDR h{};
        h.msg_type = c.type;
        h.key.app_id = c.app;
        h.cli_flags = c.flags;
        EXPECT_EQ(Filt_remcli_class(&h), c.want) << c.name;
    }
}

} // namespace
