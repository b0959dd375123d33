// Events and invocations against a scripted event service: the registration of the event connection and
// of an application's events, the event threads that long-poll and call the callback, the re-registration
// after the server restarts, and invocation events handed to the evaluation callback (its keys, inline
// parameters and results, its completion) or to the built-in handlers (store test, application counts).
// The event threads live for the process, so these tests share one registration in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "client/storlib_int.h"
#include "storlib_env.h"

using namespace vesk_test;
using std::chrono::seconds;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

template <class T> std::vector<uint8_t> bytes_of(const T& v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The service's side of events: registrations with the current epoch, polls answered from a queue of
// events (an empty reply after 100 ms without one), completions and count requests answered.
class EventService {
public:
    uint32_t epoch() {
        std::lock_guard<std::mutex> g(mu_);
        return epoch_;
    }
    // The server restarts: a new epoch in every reply from now on.
    void restart(uint32_t epoch) {
        std::lock_guard<std::mutex> g(mu_);
        epoch_ = epoch;
    }
    void push(FixtureReply r) {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(std::move(r));
        cv_.notify_all();
    }
    // Polls with the given status that arrived so far.
    size_t polls_with_status(uint32_t status) {
        size_t n = 0;
        for (auto& r : g_fixture->requests_of_type(CLMSG_ASYNC_REQ_MSG))
            n += r.hdr.param1 == status ? 1 : 0;
        return n;
    }

    FixtureReply operator()(const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        std::unique_lock<std::mutex> g(mu_);
        r.hdr.param1 = epoch_;
        switch (rq.hdr.msg_type) {
        case CLMSG_REGEV_REQ_MSG:
            if ((rq.hdr.cli_flags & CLMSG_CLI_FLAG_ADD_EVCONN) == 0)
                cookie_ = 0xC0C0000000ull + epoch_;
            r.hdr.cookie = cookie_;
            break;
        case CLMSG_ASYNC_REQ_MSG:
            if (cv_.wait_for(g, std::chrono::milliseconds(100), [&] { return !events_.empty(); })) {
                FixtureReply e = std::move(events_.front());
                events_.pop_front();
                e.hdr.code = CLMSG_HDR_CODE;
                e.hdr.version = CLMSG_VERSION;
                e.hdr.msg_type = CLMSG_ASYNC_RPY_MSG;
                e.hdr.ret_code = 1;
                e.hdr.param1 = epoch_;
                e.hdr.cookie = rq.hdr.cookie;
                return e;
            }
            break;
        case CLMSG_APPCT_REQ_MSG: {
            STOR_APPCT_DESCR a[2]{};
            a[0].app_id = 21;
            a[0].count = 3;
            a[1].app_id = 22;
            a[1].count = 1;
            r.data.resize(sizeof a);
            std::memcpy(r.data.data(), a, sizeof a);
            r.hdr.data_len = sizeof a;
            break;
        }
        case CLMSG_READ_REQ_MSG:
            if (rq.hdr.key.app_id == MGTI_APPID_TEST) { // the store test reads back what it stored
                const uint32_t pattern = 0xA5A5A5A5;
                r.data = bytes_of(pattern);
                r.hdr.data_len = 4;
            }
            break;
        default:
            break;
        }
        return r;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint32_t epoch_ = 1000;
    uint64_t cookie_ = 0;
    std::deque<FixtureReply> events_;
};

EventService* g_svc = nullptr;

// What the callbacks saw.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, VESK_OBJKEY>> events;
    std::vector<VESKLIB_INVOKE_PARAMS> invocations;
    std::vector<std::vector<uint8_t>> keys; // keys an evaluation pulled
    std::vector<std::string> inline_params; // inline parameters a single-key evaluation read
    int event_result = 1;
    bool pull_keys = true;

    template <class P> bool wait(P pred) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, seconds(20), pred);
    }
};
Seen g_seen;

int on_event(uint32_t code, VESK_OBJKEY key) {
    std::lock_guard<std::mutex> g(g_seen.mu);
    g_seen.events.emplace_back(code, key);
    g_seen.cv.notify_all();
    return g_seen.event_result;
}

int on_invoke(VESKLIB_INVOKE_PARAMS* p) {
    std::vector<uint8_t> keys;
    std::string params;
    bool pull;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        pull = g_seen.pull_keys;
    }
    if (pull && p->num_keys != 0) {
        keys.resize(p->num_keys * 40);
        // In two pulls, as a callee may.
        if (Vesklib_get_invoke_keys(p->context, keys.data(), 1) != 1 ||
            Vesklib_get_invoke_keys(p->context, keys.data() + 40, p->num_keys - 1) != 1)
            keys.clear();
    }
    if (p->merge_request == VESKLIB_INV_REQ_EVAL_ONE_KEY) {
        // Inline parameters are read like an object; results stored under the inline key stay here.
        VESKLIB_HANDLE h = Vesklib_open();
        uint32_t len = 0;
        if (Vesklib_read_obj(h, 0, &len, p->params_key) == 1 && len != 0) {
            params.resize(len);
            Vesklib_get_read_data(h, params.data(), len);
        }
        const char res[] = "result!";
        Vesklib_store_obj(h, 0, res, 7, 0, p->results_key);
        Vesklib_close(h);
    }
    std::lock_guard<std::mutex> g(g_seen.mu);
    g_seen.invocations.push_back(*p);
    g_seen.keys.push_back(keys);
    g_seen.inline_params.push_back(params);
    g_seen.cv.notify_all();
    return 3;
}

VESK_OBJKEY key_of(uint32_t app, uint32_t o0) {
    return mkkey(app, o0);
}

// An ordinary event of a kind on a key of the application.
FixtureReply event(uint32_t kind, VESK_OBJKEY key) {
    FixtureReply e;
    e.hdr.key = key;
    e.hdr.key2.app_id = kind;
    e.hdr.param3 = key.app_id;
    return e;
}

// An invocation event: its record, inline parameters and keys.
FixtureReply invocation(uint32_t kind, const STOR_INVCON& ic, const std::string& params,
                        const std::vector<VESK_OBJKEY>& keys) {
    FixtureReply e;
    e.hdr.key = key_of(ic.req_hdr.app_id, 1);
    e.hdr.key2.app_id = kind;
    e.hdr.param3 = ic.req_hdr.app_id;
    e.hdr.data_len = uint32_t(sizeof ic + params.size());
    e.data = bytes_of(ic);
    e.data.insert(e.data.end(), params.begin(), params.end());
    for (auto& k : keys) {
        std::vector<uint8_t> b = bytes_of(k);
        e.data.insert(e.data.end(), b.begin(), b.end());
    }
    return e;
}

STOR_INVCON invcon(uint32_t app, uint64_t invoke_op, uint32_t num_keys) {
    STOR_INVCON ic{};
    ic.code = STOR_INVCON_CODE;
    ic.num_keys = num_keys;
    ic.num_successful = num_keys;
    ic.results_key = mkkey(0x30000007, 500 + num_keys);
    ic.req_hdr.reserved = VESKLIB_INDEX_OP_INVOKE;
    ic.req_hdr.app_id = app;
    ic.req_hdr.invoke_op = invoke_op;
    ic.req_hdr.merge_op = 0x88;
    ic.req_hdr.timeout_s = 30;
    return ic;
}

class Events : public ::testing::Test {
protected:
    // Every test program registers once (each test may run in a process of its own): the application's
    // events are asked for before the callback, so the registration starts them.
    static void SetUpTestSuite() {
        g_svc = new EventService;
        g_fixture->set_handler([](const FixtureRequest& rq) { return (*g_svc)(rq); });
        g_app = uint32_t(Vesklib_register_appname("EvApp", 5));
        hdl_ = Vesklib_open();
        g_fixture->clear();
        ASSERT_EQ(Vesklib_start_app_event_handling(hdl_, g_app), 1);
        g_requests_before_cb = g_fixture->requests();
        ASSERT_EQ(Vesklib_register_event_cb(on_event), 1);
        g_registration = g_fixture->requests();
        ASSERT_EQ(Vesklib_register_invoke_cb(on_invoke), 1);
    }
    static std::vector<FixtureRequest> g_requests_before_cb, g_registration;
    static uint32_t g_app;
    static VESKLIB_HANDLE hdl_;
};
uint32_t Events::g_app = 0;
VESKLIB_HANDLE Events::hdl_ = VESKLIB_NULL_HANDLE;
std::vector<FixtureRequest> Events::g_requests_before_cb, Events::g_registration;

std::vector<FixtureRequest> of_type(const std::vector<FixtureRequest>& all, uint32_t type) {
    std::vector<FixtureRequest> out;
    for (auto& r : all)
        if (r.hdr.msg_type == type)
            out.push_back(r);
    return out;
}

// The registration: events of an application switched on before any callback start with it.
TEST_F(Events, RegistrationStartsTheEventsAndThreads) {
    EXPECT_TRUE(of_type(g_requests_before_cb, CLMSG_STARTEV_REQ_MSG).empty()) << "no callback yet";
    EXPECT_EQ(Vesklib_stop_app_event_handling(hdl_, 0x0ABCDEF), -106) << "not registered in the process";
    auto regs = of_type(g_registration, CLMSG_REGEV_REQ_MSG);
    ASSERT_EQ(regs.size(), 4u) << "the registration and three more connections of it";
    EXPECT_EQ(regs[0].hdr.cli_flags, 0u);
    EXPECT_EQ(regs[0].hdr.cookie, 0u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(regs[i].hdr.cli_flags, CLMSG_CLI_FLAG_ADD_EVCONN);
        EXPECT_EQ(regs[i].hdr.param1, 1000u);
        EXPECT_EQ(regs[i].hdr.cookie, 0xC0C0000000ull + 1000);
    }
    auto starts = of_type(g_registration, CLMSG_STARTEV_REQ_MSG);
    ASSERT_EQ(starts.size(), 1u) << "the application's events that were on";
    EXPECT_EQ(starts[0].hdr.param1, g_app);
    EXPECT_EQ(starts[0].hdr.param2, 1000u);
    EXPECT_EQ(starts[0].hdr.cookie, 0xC0C0000000ull + 1000);
    // Polls carry the registration's cookie.
    ASSERT_TRUE(g_fixture->wait_for(CLMSG_ASYNC_REQ_MSG, 4, seconds(10)));
    for (auto& p : g_fixture->requests_of_type(CLMSG_ASYNC_REQ_MSG))
        EXPECT_EQ(p.hdr.cookie, 0xC0C0000000ull + 1000);
    // A second callback is ignored.
    g_fixture->clear();
    EXPECT_EQ(Vesklib_register_event_cb(on_event), 1);
    EXPECT_TRUE(g_fixture->requests_of_type(CLMSG_REGEV_REQ_MSG).empty());
    EXPECT_EQ(Vesklib_register_cb(VESKLIB_CB_TYPE_NONE, reinterpret_cast<VESKLIB_CB>(on_event)), -106);
    EXPECT_EQ(Vesklib_register_cb(7, reinterpret_cast<VESKLIB_CB>(on_event)), -106);
}

TEST_F(Events, ObjectEventsReachTheCallbackWithTheirCodes) {
    const struct {
        uint32_t kind, code;
    } cases[] = {{1, 1}, {3, 3}, {7, 4}, {9, 6}, {11, 7}, {19, 14}, {13, 0}, {10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        size_t before;
        {
            std::lock_guard<std::mutex> g(g_seen.mu);
            before = g_seen.events.size();
        }
        g_svc->push(event(c.kind, key_of(g_app, 100 + c.kind)));
        ASSERT_TRUE(g_seen.wait([&] { return g_seen.events.size() > before; }));
        std::lock_guard<std::mutex> g(g_seen.mu);
        EXPECT_EQ(g_seen.events.back().first, c.code);
        EXPECT_EQ(g_seen.events.back().second.obj_id.u32_comp[0], 100 + c.kind);
    }
    // The callback's result goes back with the next poll of the thread that delivered.
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        g_seen.event_result = 2;
    }
    const size_t twos = g_svc->polls_with_status(2);
    g_svc->push(event(1, key_of(g_app, 200)));
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (g_svc->polls_with_status(2) == twos && std::chrono::steady_clock::now() < deadline)
        g_fixture->wait_for(CLMSG_ASYNC_REQ_MSG, g_fixture->requests_of_type(CLMSG_ASYNC_REQ_MSG).size() + 1,
                            std::chrono::milliseconds(200));
    EXPECT_GT(g_svc->polls_with_status(2), twos);
    std::lock_guard<std::mutex> g(g_seen.mu);
    g_seen.event_result = 1;
}

TEST_F(Events, EvaluationCallbackPullsKeysAndTheCompletionReportsCounts) {
    STOR_INVCON ic = invcon(g_app, 0x77, 2);
    ic.report_counts = 1;
    const std::vector<VESK_OBJKEY> keys{key_of(g_app, 31), key_of(g_app, 32)};
    g_svc->push(invocation(4, ic, "", keys));
    ASSERT_TRUE(g_seen.wait([] { return !g_seen.invocations.empty(); }));
    VESKLIB_INVOKE_PARAMS p;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        p = g_seen.invocations.back();
        ASSERT_EQ(g_seen.keys.back().size(), 80u);
        VESK_OBJKEY k2;
        std::memcpy(&k2, g_seen.keys.back().data() + 40, 40);
        EXPECT_EQ(k2.obj_id.u32_comp[0], 32u);
    }
    EXPECT_EQ(p.app_id, g_app);
    EXPECT_EQ(p.invoke_op, 0x77u);
    EXPECT_EQ(p.merge_op, 0x88u);
    EXPECT_EQ(p.num_keys, 2u);
    EXPECT_EQ(p.timeout_s, 30u);
    EXPECT_EQ(p.merge_request, VESKLIB_INV_REQ_EVAL);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(p.results_key, ic.results_key));
    // The accepted invocation's status goes back with the next poll of the thread that delivered it.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (g_svc->polls_with_status(4) == 0 && std::chrono::steady_clock::now() < deadline)
        g_fixture->wait_for(CLMSG_ASYNC_REQ_MSG, 1000, std::chrono::milliseconds(100));
    EXPECT_GT(g_svc->polls_with_status(4), 0u);
    g_fixture->clear();
    ASSERT_EQ(Vesklib_complete_invoke(hdl_, p.context, 1, 1), 1);
    auto done = g_fixture->requests_of_type(CLMSG_INVDONE_REQ_MSG);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].hdr.param2, g_svc->epoch());
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(done[0].hdr.key, ic.results_key));
    ASSERT_EQ(done[0].body.size(), 504u);
    STOR_INVCON back;
    std::memcpy(&back, done[0].body.data(), sizeof back);
    EXPECT_EQ(back.num_successful, 1u);
    EXPECT_EQ(back.num_failed, 1u);
    EXPECT_EQ(std::memcmp(&back.req_hdr, &ic.req_hdr, sizeof ic.req_hdr), 0) << "sent back unchanged";
    EXPECT_EQ(Vesklib_flush_invoke(p.context), -106) << "the completion freed the invocation";
}

// Without the count-reporting flag a completion of (0, 1) turns every success into a failure; keys the
// callback leaves are discarded so that the connection stays in step for the next event.
TEST_F(Events, UnreadKeysAreDiscardedAndCountsFollowTheRecordsFlag) {
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        g_seen.pull_keys = false;
    }
    STOR_INVCON ic = invcon(g_app, 0x78, 3);
    ic.num_successful = 3;
    size_t before;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        before = g_seen.invocations.size();
    }
    g_svc->push(invocation(4, ic, "", {key_of(g_app, 41), key_of(g_app, 42), key_of(g_app, 43)}));
    g_svc->push(event(2, key_of(g_app, 44)));
    ASSERT_TRUE(g_seen.wait([&] { return g_seen.invocations.size() > before; }));
    ASSERT_TRUE(g_seen.wait([] {
        return !g_seen.events.empty() && g_seen.events.back().second.obj_id.u32_comp[0] == 44;
    })) << "the event after the invocation arrives whole";
    VESKLIB_INVOKE_PARAMS p;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        p = g_seen.invocations.back();
        g_seen.pull_keys = true;
    }
    g_fixture->clear();
    ASSERT_EQ(Vesklib_complete_invoke(hdl_, p.context, 0, 1), 1);
    auto done = g_fixture->requests_of_type(CLMSG_INVDONE_REQ_MSG);
    ASSERT_EQ(done.size(), 1u);
    STOR_INVCON back;
    std::memcpy(&back, done[0].body.data(), sizeof back);
    EXPECT_EQ(back.num_successful, 0u);
    EXPECT_EQ(back.num_failed, 3u);
}

// A single-key evaluation reads its parameters from the invocation and completes with its inline results.
TEST_F(Events, SingleKeyEvaluationWithInlineParametersAndResults) {
    STOR_INVCON ic = invcon(g_app, 0x79, 1);
    ic.req_hdr.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    ic.req_hdr.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    ic.req_hdr.mode_ext = 2;
    ic.route_word = 0x7F000001;
    size_t before;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        before = g_seen.invocations.size();
    }
    g_svc->push(invocation(6, ic, "hello", {key_of(g_app, 51)}));
    ASSERT_TRUE(g_seen.wait([&] { return g_seen.invocations.size() > before; }));
    VESKLIB_INVOKE_PARAMS p;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        p = g_seen.invocations.back();
        EXPECT_EQ(g_seen.inline_params.back(), "hello");
    }
    EXPECT_EQ(p.merge_request, VESKLIB_INV_REQ_EVAL_ONE_KEY);
    EXPECT_EQ(p.req_mode, 3);
    EXPECT_EQ(p.params_key.app_id, 0x40000002u);
    EXPECT_EQ(p.params_key.obj_id.u32_comp[0], 0xBDBD2222u);
    EXPECT_EQ(p.results_key.obj_id.u32_comp[0], 0xBDBD2323u);
    EXPECT_EQ(p.results_key.obj_id.u32_comp[1], p.context);
    g_fixture->clear();
    ASSERT_EQ(Vesklib_complete_invoke(hdl_, p.context, 1, 0), 1);
    auto done = g_fixture->requests_of_type(CLMSG_SMIDONE_REQ_MSG);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].hdr.body_len, 504u + 7u);
    EXPECT_EQ(std::string(done[0].body.begin() + 504, done[0].body.end()), "result!");
    EXPECT_TRUE(g_fixture->requests_of_type(CLMSG_READ_REQ_MSG).empty())
        << "the parameters came with the event";
}

// The built-in handlers run on their own threads: per-application counts ask this host's server (45) and
// merge the records into the results object; the store test writes, reads back and removes a test object
// per key. Each completes its invocation.
TEST_F(Events, BuiltInInvocationsRunTheirHandlers) {
    g_fixture->clear();
    STOR_INVCON counts = invcon(MGTI_APPID_INVOKE_ONCE, VESKLIB_SYSOP_APP_COUNTS, 0);
    counts.report_counts = 1;
    counts.results_key = mkkey(0x30000007, 900);
    g_svc->push(invocation(4, counts, "", {}));
    ASSERT_TRUE(g_fixture->wait_for(CLMSG_INVDONE_REQ_MSG, 1, seconds(20)));
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_APPCT_REQ_MSG).size(), 1u);
    bool merged = false;
    for (auto& r : g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG))
        if (VESK_OBJKEY_IS_EQ(r.hdr.key, counts.results_key)) {
            merged = true;
            ASSERT_EQ(r.body.size(), 80u);
            STOR_APPCT_DESCR a;
            std::memcpy(&a, r.body.data() + 40, sizeof a);
            EXPECT_EQ(a.app_id, 22u);
        }
    EXPECT_TRUE(merged) << "the records are stored in the results object";
    STOR_INVCON back;
    std::memcpy(&back, g_fixture->requests_of_type(CLMSG_INVDONE_REQ_MSG)[0].body.data(), sizeof back);
    EXPECT_EQ(back.num_successful, 1u);
    EXPECT_EQ(back.num_failed, 0u);

    g_fixture->clear();
    STOR_INVCON test = invcon(MGTI_APPID_TEST, VESKLIB_SYSOP_STORE_TEST, 1);
    test.report_counts = 1;
    VESK_OBJKEY part5 = mkkey(MGTI_APPID_TEST, 5);
    g_svc->push(invocation(4, test, "", {part5}));
    ASSERT_TRUE(g_fixture->wait_for(CLMSG_INVDONE_REQ_MSG, 1, seconds(20)));
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 2u) << "create and update";
    EXPECT_EQ(puts[0].hdr.key.app_id, MGTI_APPID_TEST);
    EXPECT_EQ(puts[0].hdr.key.flags, VESK_OBJKEY_FLAG_PARTNO);
    EXPECT_EQ(puts[0].hdr.key.obj_id.u32_comp[0], 5u);
    EXPECT_EQ(puts[0].hdr.param1 & 0x40, 0x40u) << "an absolute timeout";
    EXPECT_EQ(puts[0].hdr.ret_code, 2) << "of two minutes";
    EXPECT_EQ(puts[0].body, std::vector<uint8_t>(4, 0xA5));
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_READ_REQ_MSG).size(), 2u);
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_REMOVE_REQ_MSG).size(), 1u);
    std::memcpy(&back, g_fixture->requests_of_type(CLMSG_INVDONE_REQ_MSG)[0].body.data(), sizeof back);
    EXPECT_EQ(back.num_successful, 1u);
}

// The server restarts: the next poll reply carries a new epoch, the event thread registers again and the
// events of the application come back on; object events flow again.
TEST_F(Events, ANewServerEpochRegistersAgain) {
    g_fixture->clear();
    g_svc->restart(2000);
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    bool restarted = false;
    while (!restarted && std::chrono::steady_clock::now() < deadline) {
        g_fixture->wait_for(CLMSG_STARTEV_REQ_MSG, 1, std::chrono::milliseconds(200));
        for (auto& s : g_fixture->requests_of_type(CLMSG_STARTEV_REQ_MSG))
            restarted = restarted || (s.hdr.param1 == g_app && s.hdr.param2 == 2000);
    }
    ASSERT_TRUE(restarted);
    auto regs = g_fixture->requests_of_type(CLMSG_REGEV_REQ_MSG);
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(regs[0].hdr.cli_flags, 0u) << "a new registration";
    size_t before;
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        before = g_seen.events.size();
    }
    g_svc->push(event(1, key_of(g_app, 300)));
    ASSERT_TRUE(g_seen.wait([&] { return g_seen.events.size() > before; }));
    // Stopping the events: the request and, after it, events of the application are off.
    g_fixture->clear();
    ASSERT_EQ(Vesklib_stop_app_event_handling(hdl_, g_app), 1);
    auto stops = g_fixture->requests_of_type(CLMSG_STOPEV_REQ_MSG);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].hdr.param1, g_app);
    EXPECT_EQ(Vesklib_stop_app_event_handling(hdl_, g_app), -115) << "already off";
}

// A C grid worker: both callbacks registered (the event callback is the one already there) and the grid's
// events started with the grid object's key.
TEST_F(Events, GridWorkerStartsItsGridsEvents) {
    g_fixture->clear();
    VESK_OBJKEY key{};
    ASSERT_EQ(Vesklib_C_ig_worker_init(hdl_, 77, on_event, on_invoke, &key), 1);
    EXPECT_EQ(key.app_id, 0x30000005u);
    EXPECT_EQ(key.obj_id.u32_comp[0], 77u);
    EXPECT_EQ(key.obj_id.u32_comp[1], 3u);
    EXPECT_EQ(key.obj_id.u32_comp[2], 0xBDBD3535u);
    auto starts = g_fixture->requests_of_type(CLMSG_STARTEV_REQ_MSG);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].hdr.param1, 77u);
    EXPECT_EQ(starts[0].hdr.param2, g_svc->epoch());
    EXPECT_EQ(starts[0].hdr.param3, 1u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(starts[0].hdr.key, key));
    EXPECT_EQ(vesklib.igid.load(), 77u);
    EXPECT_EQ(Vesklib_C_ig_worker_init(hdl_, 77, on_event, nullptr, &key), -106);
}

} // namespace
