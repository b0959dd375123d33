// Inter-host management requests on one host's state: the message layout against hand-written bytes, the
// checks of what another host sends, the replies the Worker builds (a key pair is never sent, malformed
// requests get none), replies that name no waiting requester, the ping figures, and a store clear that
// reports a host that did not clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/mgt_svr_req.h"
#include "svr_test_util.h"

namespace {

constexpr ULONG L = 0x0A000003u, B = 0x0A000002u;

using svr_test::read_trace;
using svr_test::trace_dir;

// A request as another host writes it: header, then the body.
std::vector<UCHAR> request(ULONG type, ULONGLONG pevent, ULONG req_no, const void* body = nullptr,
                           ULONG body_len = 0, ULONG len = SVRMGT_REQ_LEN) {
    if (len < sizeof(SVRMGT_MSG) + body_len)
        len = ULONG(sizeof(SVRMGT_MSG)) + body_len;
    std::vector<UCHAR> m(len, 0);
    auto* h = reinterpret_cast<SVRMGT_MSG*>(m.data());
    h->prot_hdr.comm_hdr.src_host = B;
    h->msg_type = type;
    h->pevent = pevent;
    h->req_no = req_no;
    if (body_len)
        std::memcpy(m.data() + sizeof(SVRMGT_MSG), body, body_len);
    return m;
}

// ---- layout and checks (pure) ----------------------------------------------------------------------------

TEST(SvrmgtReqMsg, ShortReplyBytes) {
    SVRMGT_SHORT_RPY r{};
    r.hdr.msg_type = SVRMGT_MSG_KEYPAIR_GET_RPY;
    r.hdr.pevent = 0x0000000300000007ull;
    r.hdr.req_no = 9;
    r.param = -1;
    r.param2 = 0x11223344u;
    const UCHAR want[32] = {26,   0,    0,    0,    0,    0,    0,    0,     // type, reserved
                            7,    0,    0,    0,    3,    0,    0,    0,     // slot handle
                            9,    0,    0,    0,    0,    0,    0,    0,     // request number, reserved
                            0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11}; // param, param2
    EXPECT_EQ(std::memcmp(reinterpret_cast<const UCHAR*>(&r) + 112, want, sizeof want), 0);
}

TEST(SvrmgtReqMsg, KindsAndReplyTypes) {
    struct Case {
        ULONG type;
        Svrmgt_msg_kind kind;
        ULONG reply;
    };
    using K = Svrmgt_msg_kind;
    const Case cases[] = {
        {0, K::invalid, 0},           {1, K::request, 2},   {2, K::reply, 0},     {3, K::request, 4},
        {5, K::request, 6},           {7, K::request, 8},   {9, K::request, 10},  {11, K::request, 12},
        {13, K::invalid, 0},          {14, K::request, 15}, {16, K::request, 17}, {18, K::request, 19},
        {20, K::request, 21},         {21, K::reply, 0},    {22, K::ack, 0},      {23, K::request, 24},
        {25, K::request, 26},         {26, K::reply, 0},    {27, K::request, 21}, {28, K::invalid, 0},
        {0xFFFFFFFFu, K::invalid, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Svrmgt_msg_kind_of(c.type), c.kind) << c.type;
        EXPECT_EQ(Svrmgt_reply_type_of(c.type), c.reply) << c.type;
    }
}

TEST(SvrmgtReqMsg, LengthsEachTypeNeeds) {
    struct Case {
        ULONG type, len;
        bool ok;
    };
    const Case cases[] = {
        {SVRMGT_MSG_HINFO_GET, 136, true},
        {SVRMGT_MSG_HINFO_GET, 135, false},
        {SVRMGT_MSG_HINFO_SET, 2479, false},
        {SVRMGT_MSG_HINFO_SET, 2480, true},
        {SVRMGT_MSG_CMD, 139, false},
        {SVRMGT_MSG_CMD, 140, true},
        {SVRMGT_MSG_CLEAR, 139, false},
        {SVRMGT_MSG_CLEAR_INACTIVE, 144, true},
        {SVRMGT_MSG_CLIENT_SV, 30751, false},
        {SVRMGT_MSG_CLIENT_SV, SVRMGT_MAX_MSGLEN, true},
        {SVRMGT_MSG_CLIENT_SV, SVRMGT_MAX_MSGLEN + 1, false},
        {SVRMGT_MSG_HINFO_GET_RPY, 2479, false},
        {SVRMGT_MSG_HINFO_GET_RPY, 2480, true},
        {SVRMGT_MSG_CMD_RPY, 143, false},
        {SVRMGT_MSG_CMD_RPY, 144, true},
        {SVRMGT_MSG_CLIENT_GET_RPY, 30752, true},
        {SVRMGT_MSG_CLIENT_GET_RPY, 2480, false},
        {SVRMGT_MSG_KEYPAIR_GET, SVRMGT_MSGBUF_AREA + 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Svrmgt_msg_len_ok(c.type, c.len), c.ok) << c.type << " " << c.len;
}

// ---- one host's state ------------------------------------------------------------------------------------

struct Req : testing::Test {
    SVRMGT_STATE* ps = nullptr;
    void SetUp() override {
        ps = svr_test::local_state(L);
        Svrmgt_insert_host(ps, ps->plocal);
        ASSERT_EQ(Comm_init(&ps->comm, SVRMGT_LOOPBACK), 1);
    }

    SVRMGT_HSDESCR* add_host(ULONG id, ULONG memb_status) {
        SVRMGT_HSDESCR* d = Svrmgt_alloc_hsdescr(ps);
        Svrmgt_init_hsdescr(d);
        d->hstat.hinfo.host_id = id;
        d->hstat.memb_status = memb_status;
        Svrmgt_insert_host(ps, d);
        return d;
    }

    // The reply the Worker builds for a request, or none.
    bool reply(const std::vector<UCHAR>& req, SVRMGT_WORK_RPY* out) {
        return Svrmgt_build_reply(ps, B, req.data(), ULONG(req.size()), out);
    }
};

TEST_F(Req, RepliesOfTheWorker) {
    struct Case {
        const char* what;
        ULONG type;
        ULONG word; // the body word (a command or an application id)
        std::function<void(SVRMGT_STATE*)> setup;
        ULONG rpy_type, rpy_len;
        LONG param;
        ULONG param2;
    };
    auto none = [](SVRMGT_STATE*) {};
    const Case cases[] = {
        {"no information", SVRMGT_MSG_NOINFO, 0, none, 6, 2480, 0, 0},
        {"authorization list: none kept", SVRMGT_MSG_AUTHLIST_GET, 0, none, 24, 2480, 0, 0},
        {"key pair: never sent", SVRMGT_MSG_KEYPAIR_GET, 0, none, 26, 144, -1, 0},
        {"join with invalid parameters", SVRMGT_MSG_CMD, SVRMGT_CMD_JOIN,
         [](SVRMGT_STATE* s) { s->params_ok = 0; }, 8, 144, -1, 15},
        {"join outside a group", SVRMGT_MSG_CMD, SVRMGT_CMD_JOIN, none, 8, 144, -1, 201},
        {"join while joining", SVRMGT_MSG_CMD, SVRMGT_CMD_JOIN,
         [](SVRMGT_STATE* s) {
             s->mtree_id = 5;
             s->thrd_joiner = Thread_myid();
         },
         8, 144, -1, 18},
        {"join before the membership is known", SVRMGT_MSG_CMD, SVRMGT_CMD_JOIN,
         [](SVRMGT_STATE* s) { s->mtree_id = 5; }, 8, 144, -1, MGTI_ERR_VAL_NOT_READY},
        {"leave of an inactive host", SVRMGT_MSG_CMD, SVRMGT_CMD_LEAVE, none, 8, 144, -1, 19},
        {"restart", SVRMGT_MSG_CMD, SVRMGT_CMD_RESTART, none, 8, 144, 2, 0},
        {"a command only the local tool gives", SVRMGT_MSG_CMD, 9, none, 8, 144, -1, 0},
        {"clear of an application id that does not exist", SVRMGT_MSG_CLEAR, 0x20000000u, none, 21, 144, -1,
         0},
        {"clear for an inactive host by an inactive host", SVRMGT_MSG_CLEAR_INACTIVE, 5, none, 21, 144, -7,
         0},
        {"store test on an inactive host", SVRMGT_MSG_STORE_TEST, 0, none, 12, 144, -7, 23},
        // With hosts of old builds each host tests its local client access: not on a store that is not
        // ready, and not while another test runs.
        {"local access test on a store not ready", SVRMGT_MSG_STORE_TEST, 0,
         [](SVRMGT_STATE* s) {
             s->new_builds_only = 0;
             s->plocal->hstat.hinfo.not_ready = 1;
         },
         12, 144, -7, 22},
        {"local access test while another runs", SVRMGT_MSG_STORE_TEST, 0,
         [](SVRMGT_STATE* s) {
             s->new_builds_only = 0;
             s->thrd_tester = Thread_myid();
         },
         12, 144, -7, 23},
    };
    for (const Case& c : cases) {
        ps->params_ok = 1;
        ps->mtree_id = 0;
        ps->thrd_joiner = NULLTHREADID;
        ps->thrd_tester = NULLTHREADID;
        ps->new_builds_only = 1;
        ps->plocal->hstat.hinfo.not_ready = 0;
        c.setup(ps);
        SVRMGT_WORK_RPY out;
        ASSERT_TRUE(reply(request(c.type, 0x0000000100000004ull, 77, &c.word, 4), &out)) << c.what;
        ASSERT_EQ(out.msg.size(), c.rpy_len) << c.what;
        const auto* h = reinterpret_cast<const SVRMGT_MSG*>(out.msg.data());
        EXPECT_EQ(h->msg_type, c.rpy_type) << c.what;
        EXPECT_EQ(h->pevent, 0x0000000100000004ull) << c.what;
        EXPECT_EQ(h->req_no, 77u) << c.what;
        EXPECT_EQ(Svrmgt_rpy_param(out.msg), c.param) << c.what;
        EXPECT_EQ(Svrmgt_rpy_param2(out.msg), c.param2) << c.what;
    }
    EXPECT_NE(read_trace().find("Key pair requested by remote host 10.0.0.2 refused"), std::string::npos);
}

// Leave refusals: a host the store lists as active takes a leave also while its Joiner still opens it to
// clients (the Leaver waits for the Joiner); a host that is joining or inactive does not.
TEST_F(Req, ALeaveIsTakenWhileTheJoinerStillOpensAnActiveHost) {
    struct Case {
        const char* what;
        ULONG status;
        bool joiner, leaver;
        ULONG want;
    };
    const Case cases[] = {
        {"active, Joiner opening it to clients", SVRMGT_HOST_ACTIVE, true, false, 0},
        {"active, nothing running", SVRMGT_HOST_ACTIVE, false, false, 0},
        {"joining", SVRMGT_HOST_JOINING, true, false, 19},
        {"inactive", SVRMGT_HOST_INACTIVE, false, false, 19},
        {"active, a Leaver already runs", SVRMGT_HOST_ACTIVE, true, true, 20},
    };
    ps->mtree_id = 5;
    for (const Case& c : cases) {
        ps->plocal->hstat.hinfo.status = c.status;
        ps->thrd_joiner = c.joiner ? Thread_myid() : NULLTHREADID;
        ps->thrd_leaver = c.leaver ? Thread_myid() : NULLTHREADID;
        EXPECT_EQ(Svrmgt_leave_refusal(ps), c.want) << c.what;
    }
    ps->thrd_joiner = ps->thrd_leaver = NULLTHREADID;
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
}

TEST_F(Req, HostInformationShowsASeekingHostAsJoining) {
    ps->plocal->hstat.seeking = 1;
    ps->plocal->hstat.hinfo.lock_timeout = 61;
    SVRMGT_WORK_RPY out;
    ASSERT_TRUE(reply(request(SVRMGT_MSG_HINFO_GET, 1ull << 32 | 1, 1), &out));
    ASSERT_EQ(out.msg.size(), sizeof(SVRMGT_RPYMSG));
    const auto* r = reinterpret_cast<const SVRMGT_RPYMSG*>(out.msg.data());
    EXPECT_EQ(r->hdr.msg_type, ULONG(SVRMGT_MSG_HINFO_GET_RPY));
    EXPECT_EQ(r->hinfo.status, SVRMGT_HOST_JOINING);
    EXPECT_EQ(r->hinfo.lock_timeout, 61);
    EXPECT_EQ(ps->plocal->hstat.hinfo.status, SVRMGT_HOST_INACTIVE); // the local record is not changed
}

TEST_F(Req, HostRecordsThatCannotBeAppliedAreRefused) {
    // A record without a site name, with more group hosts than a parameters file holds, or without a usable
    // subnet is refused before anything is applied.
    MGTI_HOST_INFO rec = ps->plocal->hstat.hinfo;
    Params_init(&rec);
    rec.net_interface = 0x0A000000u;
    rec.lorn_local_name[0] = '\0';
    const MGTI_HOST_INFO before = ps->plocal->hstat.hinfo;
    for (int variant = 0; variant < 3; variant++) {
        if (variant == 1) {
            std::snprintf(rec.lorn_local_name, sizeof rec.lorn_local_name, "site");
            rec.num_peers = MGTI_DEF_MAX_PEERS + 1;
        }
        if (variant == 2) {
            rec.num_peers = 0;
            rec.subnet_mask = 0;
        }
        SVRMGT_WORK_RPY out;
        ASSERT_TRUE(reply(request(SVRMGT_MSG_HINFO_SET, 1ull << 32 | 1, 1, &rec, sizeof rec), &out));
        EXPECT_EQ(Svrmgt_rpy_param(out.msg), MGTI_HOST_OP_DONE_ERR) << variant;
        EXPECT_EQ(std::memcmp(&ps->plocal->hstat.hinfo, &before, sizeof before), 0) << variant;
    }
}

// A setting changed through management stamps the record with a management time above the one held here,
// even within the second of the last change: that time is the version the other hosts adopt records by.
TEST_F(Req, EveryParameterChangeGetsANewerManagementTime) {
    vesk_test::TempDir dir("vesk-svr-req-");
    setenv("VESK_HOME", dir.path().c_str(), 1); // the parameters file is written there
    MGTI_HOST_INFO& held = ps->plocal->hstat.hinfo;
    Params_init(&held);
    held.host_id = L;
    held.net_interface = 0x0A000000u;
    // A version from a host whose clock is ahead stands for the last change in the same second.
    held.mgt_time = ULONG(time(nullptr)) + 100;
    for (UCHAR timeout : {61, 62}) {
        const ULONG before = held.mgt_time;
        MGTI_HOST_INFO rec = held;
        rec.lock_timeout = timeout;
        const SVRMGT_HREC_RESULT r = Svrmgt_apply_local_hinfo(ps, &rec);
        ASSERT_GE(r.r, 1) << int(timeout);
        EXPECT_EQ(held.lock_timeout, timeout);
        EXPECT_GT(held.mgt_time, before) << int(timeout);
    }
    unsetenv("VESK_HOME");
}

TEST_F(Req, MalformedRequestsGetNoReply) {
    const ULONG cmd = SVRMGT_CMD_JOIN;
    MGTI_HOST_INFO rec{};
    struct Case {
        const char* what;
        std::vector<UCHAR> msg;
    };
    const Case cases[] = {
        {"no reply slot", request(SVRMGT_MSG_CMD, 0, 1, &cmd, 4)},
        {"a command without its word", request(SVRMGT_MSG_CMD, 1ull << 32 | 1, 1, nullptr, 0, 136)},
        {"a host record cut short", request(SVRMGT_MSG_HINFO_SET, 1ull << 32 | 1, 1, &rec, sizeof rec - 1)},
        {"a reply type", request(SVRMGT_MSG_CMD_RPY, 1ull << 32 | 1, 1)},
        {"an acknowledgement", request(SVRMGT_MSG_REQ_ACK, 1ull << 32 | 1, 1)},
        {"type 13", request(13, 1ull << 32 | 1, 1)},
        {"type 28", request(28, 1ull << 32 | 1, 1)},
        {"shorter than a header", std::vector<UCHAR>(100, 0)},
    };
    for (const Case& c : cases) {
        SVRMGT_WORK_RPY out;
        EXPECT_FALSE(reply(c.msg, &out)) << c.what;
    }
}

TEST_F(Req, ReceivedMessagesNobodyWaitsForAreDropped) {
    // Replies naming slots that do not exist (a handle that looks like an address, a generation never
    // given, slot 0) and messages of unknown types are dropped; nothing is queued for the Worker.
    for (ULONGLONG pevent : {0x00007F1234567890ull, 0x0000000100000009ull, 0ull, ~0ull}) {
        std::vector<UCHAR> m = request(SVRMGT_MSG_CMD_RPY, pevent, 1);
        Svrmgt_receive_msg(ps, std::move(m), nullptr);
    }
    Svrmgt_receive_msg(ps, request(40, 1, 1), nullptr);
    Svrmgt_receive_msg(ps, request(SVRMGT_MSG_REQ_ACK, 1, 1), nullptr); // from a host this one does not know
    Svrmgt_receive_msg(ps, request(SVRMGT_MSG_CMD, 1ull << 32 | 1, 1), nullptr); // no connection to answer on
    EXPECT_EQ(Blockq_deq(&ps->bq_worker, 0), nullptr);
    EXPECT_NE(read_trace().find("Tr [mgt rcb1] 40 a000002"), std::string::npos);
}

// ---- pinging ---------------------------------------------------------------------------------------------

TEST_F(Req, PingFiguresAndTheHighLatencyState) {
    struct Step {
        double lat;
        double last, avg, max;
        ULONG n;
        bool high;
    };
    // The first sample sets every figure and never warns; ten times the average warns, at most twice the
    // average before the sample ends the warning.
    const Step steps[] = {
        {1.0, 1.0, 1.0, 1.0, 1, false},  {1.0, 1.0, 1.0, 1.0, 2, false},    {10.0, 10.0, 4.0, 10.0, 3, true},
        {9.0, 9.0, 5.25, 10.0, 4, true}, {10.5, 10.5, 6.3, 10.5, 5, false},
    };
    SVRMGT_PINGSTAT st{};
    for (const Step& s : steps) {
        Svrmgt_ping_sample(ps, &st, "10.0.0.2", s.lat);
        EXPECT_DOUBLE_EQ(st.last_ms, s.last) << s.lat;
        EXPECT_DOUBLE_EQ(st.avg_ms, s.avg) << s.lat;
        EXPECT_DOUBLE_EQ(st.max_ms, s.max) << s.lat;
        EXPECT_EQ(st.nsamples, s.n) << s.lat;
        EXPECT_EQ(st.flags != 0, s.high) << s.lat;
    }
    const std::string t = read_trace();
    EXPECT_NE(t.find("Warning: observed high ping latency (10 ms) to host 10.0.0.2"), std::string::npos);
    EXPECT_NE(t.find("Observed return to normal ping latency (last: 10.5 ms) to host 10.0.0.2"),
              std::string::npos);
}

TEST_F(Req, PingStatisticsAreLoggedAndReset) {
    SVRMGT_HSDESCR* d = add_host(B, SVRMGT_HOST_INACTIVE);
    Svrmgt_ping_sample(ps, &d->ping, "10.0.0.2", 2.5);
    Svrmgt_log_ping_stats(ps, true);
    Svrmgt_log_ping_stats(ps, false);
    const std::string t = read_trace();
    const size_t first =
        t.find("Tr [mgt-ls 0] rem host 10.0.0.2: ping latency (ms): last 2.5 ave 2.5 max 2.5 ns 1 high 0\n");
    const size_t reset = t.find("Tr [mgt-ls 1] (resetting network statistics)\n");
    const size_t zero =
        t.find("Tr [mgt-ls 0] rem host 10.0.0.2: ping latency (ms): last 0 ave 0 max 0 ns 0 high 0\n");
    ASSERT_NE(first, std::string::npos) << t;
    ASSERT_NE(zero, std::string::npos) << t;
    EXPECT_TRUE(first < reset && reset < zero) << t;
    EXPECT_EQ(t.find("rem host 10.0.0.3"), std::string::npos); // never the local host
}

// ---- store clear -----------------------------------------------------------------------------------------

TEST_F(Req, OldGroupClearReportsAHostThatDidNotClear) {
    // A group with a host of an old build clears host by host; a host that cannot be reached has not
    // cleared, so the clear fails instead of reporting success.
    ps->lowest_ver = 240;
    ps->plocal->hstat.memb_status = SVRMGT_HOST_INACTIVE;
    add_host(B, SVRMGT_HOST_ACTIVE);
    EXPECT_EQ(Svrmgt_clear_appid(ps, 5), MGTI_HOST_OP_FAILED_VAL);
    EXPECT_NE(read_trace().find("Clear of app id 5 did not complete on host 10.0.0.2 (-3)."),
              std::string::npos);
}

TEST_F(Req, ClearFromAnInactiveHostNeedsAnActiveHostThatCleared) {
    add_host(B, SVRMGT_HOST_ACTIVE)->hstat.hinfo.not_ready = 1;
    EXPECT_EQ(Svrmgt_clear_appid(ps, 5), MGTI_HOST_OP_FAILED_VAL); // a not-ready host ends the walk
    ps->plocal->hstat.memb_status = SVRMGT_HOST_ACTIVE;
    ps->plocal->hstat.hinfo.not_ready = 1;
    EXPECT_EQ(Svrmgt_clear_appid(ps, MGTI_ALL_APP_IDS), MGTI_HOST_OP_FAILED_VAL);
}

} // namespace
