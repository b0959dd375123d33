// Tests of server management's pure decisions: the factory code, interface selection, memory limits, the
// management request header and request table, the body checks, the display status of hosts, the daemon's
// command line and the layout diagnostic.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/mgt_params.h"
#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr_check.h"
#include "server/vesk_svr.h"

namespace {

// ---- factory code ----------------------------------------------------------------------------------------

TEST(SvrmgtFactory, DecodesEachFieldAndItsDefaults) {
    struct Case {
        ULONG code;
        bool coded, illegal, count_illegal, small;
        ULONG count, delay, rebal;
    };
    const Case cases[] = {
        {0, false, false, false, false, 5, 2, 64},                        // no code: the defaults
        {0x5B000000u, true, false, false, false, 5, 2, 64},               // marker only: the defaults
        {0x12000007u, false, true, false, false, 5, 2, 64},               // no marker: ignored whole
        {0x5B000003u, true, false, true, false, 5, 2, 64},                // count 3: illegal, 5 used
        {0x5B00001Fu, true, false, true, false, 5, 2, 64},                // count 31: illegal
        {0x5B000007u, true, false, false, false, 7, 2, 64},               // count 7
        {0x5B000000u | (9u << 5), true, false, false, false, 5, 9, 64},   // delay 9
        {0x5B000000u | (80u << 15), true, false, false, false, 5, 2, 80}, // rebalancing factor 80
        {0x5B800000u, true, false, false, true, 5, 2, 64},                // small buffers
    };
    for (const Case& c : cases) {
        SVRMGT_FACTORY f = Svrmgt_decode_factory(c.code);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(f.coded, c.coded);
        EXPECT_EQ(f.illegal, c.illegal);
        EXPECT_EQ(f.count_illegal, c.count_illegal);
        EXPECT_EQ(f.small_buffers, c.small);
        EXPECT_EQ(f.mcast_count, c.count);
        EXPECT_EQ(f.mcast_delay, c.delay);
        EXPECT_EQ(f.rebal_factor, c.rebal);
    }
    EXPECT_EQ(Svrmgt_decode_factory(0x5B000000u | (12u << 10)).hb_field, 12u);
}

// ---- interface selection ---------------------------------------------------------------------------------

TEST(SvrmgtInterface, SelectsByRule) {
    constexpr ULONG mask = 0xFFFFFF00u, def = 0xFFFFFF00u;
    const ULONG two[] = {0xC0000201u, 0x0A000005u}; // 192.0.2.1, 10.0.0.5
    const ULONG one[] = {0xC0000207u};
    struct Case {
        const ULONG* list;
        ULONG n;
        ULONG net_if;
        Svrmgt_ifsel_how how;
        ULONG host_id;
        ULONG net_if_after;
    };
    const Case cases[] = {
        {two, 2, 0x0A000000u, Svrmgt_ifsel_how::match, 0x0A000005u, 0x0A000000u},
        {two, 2, 0xC0000200u, Svrmgt_ifsel_how::match, 0xC0000201u, 0xC0000200u},
        {two, 2, 0x7F000001u, Svrmgt_ifsel_how::loopback, 0x7F000001u, 0x7F000001u},
        {nullptr, 0, 0x7F000001u, Svrmgt_ifsel_how::loopback, 0x7F000001u, 0x7F000001u},
        {one, 1, def, Svrmgt_ifsel_how::only_one, 0xC0000207u, 0xC0000200u},         // unconfigured host
        {one, 1, 0x0B000000u, Svrmgt_ifsel_how::no_match, 0x7F000001u, 0x0B000000u}, // configured elsewhere
        {two, 2, def, Svrmgt_ifsel_how::no_match, 0x7F000001u, def}, // two candidates: no guess
        {nullptr, 0, def, Svrmgt_ifsel_how::none, 0x7F000001u, def},
    };
    for (const Case& c : cases) {
        SVRMGT_IFSEL s = Svrmgt_select_interface(c.list, c.n, c.net_if, mask);
        SCOPED_TRACE(testing::Message() << std::hex << c.net_if << " n=" << c.n);
        EXPECT_EQ(s.how, c.how);
        EXPECT_EQ(s.host_id, c.host_id);
        EXPECT_EQ(s.net_interface, c.net_if_after);
    }
}

TEST(SvrmgtInterface, HostListKeepsSubnetsAndTheLoopback) {
    ULONG list[4] = {0xC0000201u, 0x0A000005u, 0, 0};
    EXPECT_EQ(Svrmgt_subnet_list(list, 2, 0xFFFFFF00u, 4), 3u);
    EXPECT_EQ(list[0], 0xC0000200u);
    EXPECT_EQ(list[1], 0x0A000000u);
    EXPECT_EQ(list[2], 0x7F000001u);
    // A full list gets no loopback entry.
    ULONG full[2] = {0xC0000201u, 0x0A000005u};
    EXPECT_EQ(Svrmgt_subnet_list(full, 2, 0xFFFF0000u, 2), 2u);
    EXPECT_EQ(full[1], 0x0A000000u);
}

TEST(SvrmgtLimits, HighMemoryEventTriesAndThresholds) {
    const ULONGLONG avail = 10'000'000'000ull;
    SVRMGT_LIMITS l = Svrmgt_compute_limits(avail, 0, 10000, 500, 5, 150);
    EXPECT_EQ(l.high_mem, 9'000'000'000ull);
    EXPECT_EQ(l.max_cache, 10'000'000ull);
    EXPECT_EQ(l.max_event_tries, 100u);
    EXPECT_EQ(l.lru_threshold, 10u);
    EXPECT_EQ(l.repl_threshold, 100u);
    EXPECT_EQ(Svrmgt_compute_limits(avail, 2'000'000, 0, 1, 50, 60).high_mem,
              2'000'000'000ull); // lower limit
    EXPECT_EQ(Svrmgt_compute_limits(avail, 20'000'000, 0, 1, 50, 60).high_mem,
              9'000'000'000ull); // above: 90%
}

// ---- management requests ---------------------------------------------------------------------------------

// A header as the bytes a client writes (little-endian words at the documented offsets).
std::vector<UCHAR> hdr_bytes(ULONG code, ULONG version, ULONG type) {
    std::vector<UCHAR> b(48, 0);
    auto put = [&](size_t off, ULONG v) {
        for (int i = 0; i < 4; i++)
            b[off + i] = UCHAR(v >> (8 * i));
    };
    put(0, code);
    put(4, version);
    put(20, type);
    return b;
}

TEST(SvrmgtRequest, HeaderChecks) {
    struct Case {
        ULONG code, version, type, nread;
        Svrmgt_hdr_verdict v;
    };
    const Case cases[] = {
        {0xA5A50C01u, 200, 7, 48, Svrmgt_hdr_verdict::ok},
        {0xA5A50C02u, 200, 39, 48, Svrmgt_hdr_verdict::ok},
        {0xA5A50C01u, 200, 58, 48, Svrmgt_hdr_verdict::ok},
        {0xA5A50C01u, 200, 7, 47, Svrmgt_hdr_verdict::out_of_sync},
        {0xA5A50C00u, 200, 7, 48, Svrmgt_hdr_verdict::out_of_sync},
        {0xA5A50C01u, 200, 0, 48, Svrmgt_hdr_verdict::out_of_sync},
        {0xA5A50C01u, 200, 59, 48, Svrmgt_hdr_verdict::out_of_sync},
        {0xA5A50C01u, 199, 7, 48, Svrmgt_hdr_verdict::bad_version},
        {0xA5A50C01u, 201, 7, 48, Svrmgt_hdr_verdict::bad_version},
        {0xA5A50C00u, 199, 7, 48, Svrmgt_hdr_verdict::out_of_sync}, // sync is checked first
    };
    for (const Case& c : cases) {
        auto b = hdr_bytes(c.code, c.version, c.type);
        EXPECT_EQ(Svrmgt_check_mgt_hdr(b.data(), c.nread), c.v)
            << std::hex << c.code << " " << std::dec << c.version << " " << c.type;
    }
}

TEST(SvrmgtRequest, TableCoversEveryRequestTypeAndNothingElse) {
    const ULONG requests[] = {1,  3,  5,  7,  9,  11, 14, 15, 17, 19, 21, 23, 25, 27, 29,
                              31, 33, 35, 37, 39, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58};
    std::vector<bool> is_request(60, false);
    for (ULONG t : requests)
        is_request[t] = true;
    for (ULONG t = 0; t < 60; t++) {
        const SVRMGT_REQ_SPEC* s = Svrmgt_req_spec(t);
        ASSERT_EQ(s != nullptr, bool(is_request[t])) << t;
        if (s != nullptr && t != 14 && t != 39) {
            EXPECT_EQ(s->reply_type, Mgtmsg_reply_type(t)) << t;
        }
    }
    // Replies the clients read whole; state changes only for trusted senders.
    struct Expect {
        ULONG type, reply_size, body;
        Svrmgt_access access;
    };
    const Expect expect[] = {
        {1, 52, 0, Svrmgt_access::open},
        {3, 2392, 0, Svrmgt_access::open},
        {5, 48, 2344, Svrmgt_access::trusted},
        {7, 192, 0, Svrmgt_access::open},
        {9, 48, 0, Svrmgt_access::open},
        {11, 48, 0, Svrmgt_access::trusted},
        {17, 64, 0, Svrmgt_access::open},
        {19, 80, 0, Svrmgt_access::open},
        {21, 48, 0, Svrmgt_access::trusted},
        {23, 48, 0, Svrmgt_access::trusted},
        {25, 48, 0, Svrmgt_access::trusted},
        {27, 30664, 0, Svrmgt_access::open},
        {31, 856, 0, Svrmgt_access::open},
        {33, 48, 80, Svrmgt_access::trusted},
        {35, 1184, 80, Svrmgt_access::open},
        {37, 1184, 80, Svrmgt_access::open},
        {15, 48, 0, Svrmgt_access::open},
        {29, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::trusted},
        {40, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::trusted},
        {42, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::trusted},
        {44, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::open},
        {46, 48, 0, Svrmgt_access::trusted},
        {48, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::trusted},
        {50, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::open},
        {52, 48, SVRMGT_BODY_VARIABLE, Svrmgt_access::trusted},
        {54, 48, 0, Svrmgt_access::open},
        {56, 48, 0, Svrmgt_access::open},
        {58, 52, 0, Svrmgt_access::open},
    };
    for (const Expect& e : expect) {
        const SVRMGT_REQ_SPEC* s = Svrmgt_req_spec(e.type);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->reply_size, e.reply_size) << e.type;
        EXPECT_EQ(s->body_len, e.body) << e.type;
        EXPECT_EQ(s->access, e.access) << e.type;
    }
}

TEST(SvrmgtRequest, TrustedSenders) {
    EXPECT_TRUE(Svrmgt_sender_trusted(0x7F000001u, false, false));
    EXPECT_TRUE(Svrmgt_sender_trusted(0xC0000209u, true, false));
    EXPECT_TRUE(Svrmgt_sender_trusted(0xC0000209u, false, true));
    EXPECT_FALSE(Svrmgt_sender_trusted(0xC0000209u, false, false));
}

TEST(SvrmgtRequest, BodyChecks) {
    EXPECT_TRUE(Svrmgt_auth_body_ok(44, 848));
    EXPECT_FALSE(Svrmgt_auth_body_ok(44, 849));
    EXPECT_FALSE(Svrmgt_auth_body_ok(42, 0xFFFFFFFFu));
    EXPECT_TRUE(Svrmgt_auth_body_ok(46, 0));
    EXPECT_FALSE(Svrmgt_auth_body_ok(46, 848));

    char name[80] = {};
    EXPECT_FALSE(Svrmgt_store_name_ok(name)); // empty
    std::strcpy(name, "remote1");
    EXPECT_TRUE(Svrmgt_store_name_ok(name));
    std::memset(name, 'x', sizeof name); // no terminator within 80 bytes
    EXPECT_FALSE(Svrmgt_store_name_ok(name));

    MGTI_HOST_INFO r;
    Params_init(&r);
    r.net_interface = 0xC0000200u;
    EXPECT_TRUE(Svrmgt_hinfo_set_ok(0xC0000201u, &r));
    EXPECT_FALSE(Svrmgt_hinfo_set_ok(0, &r)); // no target
    MGTI_HOST_INFO bad = r;
    bad.subnet_mask = 0;
    EXPECT_FALSE(Svrmgt_hinfo_set_ok(1, &bad));
    bad = r;
    bad.net_interface = 0x0A000000u;
    bad.subnet_mask = 0x0000FFFFu; // names no subnet
    EXPECT_FALSE(Svrmgt_hinfo_set_ok(1, &bad));
    bad = r;
    bad.disc_port = bad.int_port;
    EXPECT_FALSE(Svrmgt_hinfo_set_ok(1, &bad));
}

// ---- display status
// ----------------------------------------------------------------------------------------

SVRMGT_DISP_IN in_group(ULONG status) {
    SVRMGT_DISP_IN in{};
    in.use_multicast = false;
    in.in_group = true;
    in.status = status;
    return in;
}

TEST(SvrmgtDisplay, HostListRules) {
    struct Case {
        const char* what;
        SVRMGT_DISP_IN in;
        ULONG status;
        bool clear;
    };
    auto with = [](SVRMGT_DISP_IN in, auto f) {
        f(in);
        return in;
    };
    const Case cases[] = {
        {"no group, no multicast, local",
         with(in_group(1), [](auto& i) { i.in_group = false, i.is_local = true; }), 7, true},
        {"no group, another host", with(in_group(1), [](auto& i) { i.in_group = false; }), 1, false},
        {"multicast found nothing, local",
         with(in_group(1), [](auto& i) { i.use_multicast = true, i.is_local = true; }), 5, true},
        {"multicast found nothing, other", with(in_group(3), [](auto& i) { i.use_multicast = true; }), 0,
         true},
        {"multicast on a loopback host",
         with(in_group(3), [](auto& i) { i.use_multicast = i.local_loopback = true; }), 3, false},
        {"global join", with(in_group(1), [](auto& i) { i.glob_op = 1; }), 2, true},
        {"global leave", with(in_group(3), [](auto& i) { i.glob_op = 2; }), 4, true},
        {"pending leave, active", with(in_group(3), [](auto& i) { i.pending_cmd = 4; }), 4, false},
        {"pending leave, left", with(in_group(1), [](auto& i) { i.pending_cmd = 4; }), 1, true},
        {"active not ready", with(in_group(3), [](auto& i) { i.not_ready = true; }), 6, false},
        {"plain", in_group(2), 2, false},
    };
    for (const Case& c : cases) {
        SVRMGT_DISP_OUT o = Svrmgt_display_in_list(c.in);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.clear_mark, c.clear) << c.what;
    }
}

TEST(SvrmgtDisplay, HostInformationRules) {
    SVRMGT_DISP_IN in = in_group(3);
    in.glob_op = 2;
    in.not_ready = true;
    // The local host under a global leave shows not ready when its store is not ready.
    EXPECT_EQ(Svrmgt_display_local(in).status, 6u);
    EXPECT_EQ(Svrmgt_display_remote(in).status, 4u); // another host: the leave wins
    in = in_group(1);
    in.in_group = false;
    EXPECT_EQ(Svrmgt_display_local(in).status, 7u);
    in.use_multicast = true; // multicast found nothing yet: starting
    EXPECT_EQ(Svrmgt_display_local(in).status, 5u);
    in.status = 7; // before networking it stays 7
    EXPECT_EQ(Svrmgt_display_local(in).status, 7u);
    in = in_group(1);
    in.pending_cmd = 4;
    EXPECT_TRUE(Svrmgt_display_local(in).clear_mark);
    EXPECT_TRUE(Svrmgt_display_remote(in).clear_mark);
    in.status = 3;
    in.not_ready = true;
    EXPECT_EQ(Svrmgt_display_remote(in).status, 4u); // the mark skips the not-ready rule
}

// ---- command line
// -------------------------------------------------------------------------------------------

TEST(VeskSvrArgs, OptionTable) {
    struct Case {
        std::vector<const char*> argv;
        Vesk_svr_mode mode;
        const char* path;
        bool netoff, curdir;
    };
    const Case cases[] = {
        {{"veskd"}, Vesk_svr_mode::service, nullptr, false, false},
        {{"veskd", "-p"}, Vesk_svr_mode::install_params, nullptr, false, false},
        {{"veskd", "-p", "/opt/v"}, Vesk_svr_mode::install_params, "/opt/v", false, false},
        {{"veskd", "-p", "/opt/v", "x"}, Vesk_svr_mode::install_params, nullptr, false, false},
        {{"veskd", "-u", "-n"}, Vesk_svr_mode::debug, nullptr, true, false},
        {{"veskd", "-v", "-n"}, Vesk_svr_mode::debug, nullptr, true, true},
        {{"veskd", "-u", "-x"}, Vesk_svr_mode::debug, nullptr, false, false},
        {{"veskd", "-d", "-n"}, Vesk_svr_mode::daemon, nullptr, false, false},
        {{"veskd", "-e"}, Vesk_svr_mode::daemon, nullptr, false, true},
        {{"veskd", "-b"}, Vesk_svr_mode::restart, nullptr, false, false},
        {{"veskd", "-i"}, Vesk_svr_mode::install_service, nullptr, false, false},
        {{"veskd", "-r"}, Vesk_svr_mode::remove_service, nullptr, false, false},
        {{"veskd", "-h"}, Vesk_svr_mode::usage, nullptr, false, false},
        {{"veskd", "/?"}, Vesk_svr_mode::usage, nullptr, false, false},
        {{"veskd", "-x"}, Vesk_svr_mode::unknown, nullptr, false, false},
        {{"veskd", "-dd"}, Vesk_svr_mode::unknown, nullptr, false, false}, // words compare exactly
    };
    for (const Case& c : cases) {
        VESK_SVR_ARGS a = Vesk_svr_parse_args(int(c.argv.size()), c.argv.data());
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(a.mode, c.mode);
        EXPECT_STREQ(a.path, c.path);
        EXPECT_EQ(a.networking_off, c.netoff);
        EXPECT_EQ(a.use_cur_dir, c.curdir);
    }
}

TEST(VeskSvrLayout, BuiltLayoutsMatchAndMismatchesAreReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Vesk_svr_alignment_check(), 0);
    const VESK_SVR_LAYOUT bad[] = {{"T", nullptr, 8, 16}, {"T", "f", 4, 4}, {"U", "g", 2, 6}};
    EXPECT_EQ(Vesk_svr_check_layouts(bad, 3), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error: size of type T is 8 bytes but expected 16 bytes.\n"
                   "Error: alignment of U.g is 2 but expected 6.\n");
}

} // namespace
