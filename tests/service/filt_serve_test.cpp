// The service port over loopback: requests answered by the receiver itself, malformed headers that close
// only their own connection, the connection limit (a connection beyond it waits in the listener until
// another ends), and stopping and restarting the service. The client side is plain sockets writing the
// protocol's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "service/filt_part.h"
#include "service/filt_serve.h"

#include "../common/sys_util_a_helpers.h"
#include "filt_client_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using filt_test::Client;
using filt_test::free_port;
using filt_test::request;

class FiltServe : public ::testing::Test {
protected:
    static constexpr ULONG kLimit = 4;
    static void SetUpTestSuite() {
        log_ = new rta::TempDir;
        Sys_util_init();
        ASSERT_EQ(Sys_trace_init(log_->path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0), 1);
    }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    // What the service traced since mark.
    static std::string trace_since(size_t mark) {
        return rta::read_file(log_->file("vesk_tlog0.txt")).substr(mark);
    }
    static size_t trace_mark() { return rta::read_file(log_->file("vesk_tlog0.txt")).size(); }
    void SetUp() override {
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Comm_init(&comm_, 0x7F000001);
        Filt_state_init(&filt_, 2, 0x0A0B0C0D, nullptr);
        port_ = free_port();
        Filt_serve_init(&filt_, &comm_, port_, 0, kLimit);
        filt_.gwy_list_id = 0x00050003;
        Filt_start_server(&filt_);
        wait_for([&] { return listening(); });
    }
    // A receiver gives its connection's permit back after its connection stopped counting as in use: only
    // then has it done with the service's state, which the next test initialises again.
    void TearDown() override {
        Filt_stop_server(&filt_);
        if (!listener_gone()) {
            Client wake(port_); // the listener leaves on the next connection it accepts
        }
        wait_for([&] { return listener_gone() && in_use() == 0 && permits() == int(kLimit); });
    }
    ULONG in_use() {
        Sys_spin_guard g(&filt_.slock);
        return filt_.ncdescr;
    }
    int permits() { return __atomic_load_n(&filt_.conn_sem.count, __ATOMIC_ACQUIRE); }
    bool listening() {
        Sys_spin_guard g(&filt_.slock);
        return filt_.listen_hdl != NULL_COMM_HDL;
    }
    bool listener_gone() {
        Sys_spin_guard g(&filt_.slock);
        return filt_.thrd_listener == THREADID{};
    }
    template <typename F> void wait_for(F cond) {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!cond()) {
            ASSERT_LT(Clock::now(), end) << "condition not reached";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The host-address request answered on a connection.
    void expect_served(Client& c) {
        CLMSG_HDR h = request(CLMSG_HOST_IP_REQ_MSG, 0);
        h.ret_code = 77;
        c.send_bytes(&h, sizeof h);
        CLMSG_HDR r{};
        ASSERT_EQ(c.reply(&r, 10000), 1);
        EXPECT_EQ(r.msg_type, CLMSG_HOST_IP_RPY_MSG);
        EXPECT_EQ(r.param1, 0x0A0B0C0Du);
        EXPECT_EQ(r.param2, 0x00050003u);
        EXPECT_EQ(r.reserved4, VESKLIB_CLIENT_BUILD);
        EXPECT_EQ(r.ret_code, 77);
        EXPECT_EQ(r.cookie, h.cookie);
    }

    // Sends a request (and body bytes of filler) and expects the reply code on the same connection.
    void expect_answer(Client& c, const CLMSG_HDR& h, int32_t code) {
        c.send_bytes(&h, sizeof h);
        if (h.body_len != 0) {
            std::vector<char> body(h.body_len, 'b');
            c.send_bytes(body.data(), body.size());
        }
        CLMSG_HDR r{};
        ASSERT_EQ(c.reply(&r, 10000), 1);
        EXPECT_EQ(r.msg_type, FILT_MSG_TABLE[h.msg_type].rpy_type);
        EXPECT_EQ(r.ret_code, code);
    }

    inline static rta::TempDir* log_ = nullptr;
    // The service's state lives as long as the process, as the daemon's does: the widget invoker, started
    // once per process by the first Filt_start_server, keeps its address for good, and a thread's last
    // steps after the service let it go may still touch it. (Kept in the test object, the state was
    // unmapped with it, under a receiver still on its way out.)
    inline static COMM_STATE comm_{};
    inline static FILT_STATE filt_;
    uint16_t port_ = 0;
};

TEST_F(FiltServe, AnswersOnTheRequestsOwnHeader) {
    Client c(port_);
    expect_served(c);
    // Object counts without a store: none, and no data behind the reply.
    CLMSG_HDR h = request(CLMSG_APPCT_REQ_MSG, 0);
    c.send_bytes(&h, sizeof h);
    CLMSG_HDR r{};
    ASSERT_EQ(c.reply(&r, 10000), 1);
    EXPECT_EQ(r.msg_type, CLMSG_APPCT_RPY_MSG);
    EXPECT_EQ(r.data_len, 0u);
    // A one-key invocation's answer shorter than a context is refused after its body, in step.
    h = request(CLMSG_SMIDONE_REQ_MSG);
    h.body_len = h.data_len = 100;
    c.send_bytes(&h, sizeof h);
    std::vector<char> body(100, 'x');
    c.send_bytes(body.data(), body.size());
    ASSERT_EQ(c.reply(&r, 10000), 1);
    EXPECT_EQ(r.msg_type, CLMSG_SMIDONE_RPY_MSG);
    EXPECT_EQ(r.ret_code, CLMSG_FAILED);
    EXPECT_EQ(r.param2, 0x00050003u);
    expect_served(c);
    // One whose context names no invocation waiting here is acknowledged and dropped, its result read past.
    h = request(CLMSG_SMIDONE_REQ_MSG);
    h.body_len = h.data_len = 504 + 20;
    c.send_bytes(&h, sizeof h);
    std::vector<char> answer(504 + 20, 'z');
    c.send_bytes(answer.data(), answer.size());
    ASSERT_EQ(c.reply(&r, 10000), 1);
    EXPECT_EQ(r.msg_type, CLMSG_SMIDONE_RPY_MSG);
    EXPECT_EQ(r.ret_code, CLMSG_SUCCESS);
    expect_served(c);
    // An invocation's completion whose context the service never handed out is refused, in step.
    h = request(CLMSG_INVDONE_REQ_MSG);
    h.body_len = h.data_len = 504;
    c.send_bytes(&h, sizeof h);
    std::vector<char> ctx(504, 'y');
    c.send_bytes(ctx.data(), ctx.size());
    ASSERT_EQ(c.reply(&r, 10000), 1);
    EXPECT_EQ(r.msg_type, CLMSG_INVDONE_RPY_MSG);
    EXPECT_EQ(r.ret_code, CLMSG_FAILED);
    expect_served(c);
}

// Requests that arrive together (the first of the connection among them) are each served in step: the
// connection reads ahead, and what one receive brought beyond a request (bodies read past, whole next
// requests) is what the following reads are served from.
TEST_F(FiltServe, RequestsThatArriveInOneWriteAreAnsweredInOrder) {
    Client c(port_);
    std::vector<char> wire;
    auto add = [&](CLMSG_HDR h, size_t body, char fill) {
        h.body_len = h.data_len = ULONG(body);
        const char* p = reinterpret_cast<const char*>(&h);
        wire.insert(wire.end(), p, p + sizeof h);
        wire.insert(wire.end(), body, fill);
    };
    struct Expect {
        ULONG rpy_type;
        int32_t code;
    };
    std::vector<Expect> want;
    for (int round = 0; round < 3; ++round) {
        CLMSG_HDR ip = request(CLMSG_HOST_IP_REQ_MSG, 0);
        ip.ret_code = 100 + round; // echoed: tells the rounds apart
        add(ip, 0, 0);
        want.push_back({CLMSG_HOST_IP_RPY_MSG, 100 + round});
        add(request(CLMSG_SMIDONE_REQ_MSG), 100, 'x'); // too short for a context: refused, body read past
        want.push_back({CLMSG_SMIDONE_RPY_MSG, CLMSG_FAILED});
        add(request(CLMSG_SMIDONE_REQ_MSG), 504 + 20 + 4096, 'z'); // longer than what is read ahead
        want.push_back({CLMSG_SMIDONE_RPY_MSG, CLMSG_SUCCESS});
        add(request(CLMSG_APPCT_REQ_MSG, 0), 0, 0);
        want.push_back({CLMSG_APPCT_RPY_MSG, CLMSG_SUCCESS});
    }
    c.send_bytes(wire.data(), wire.size());
    for (size_t i = 0; i < want.size(); ++i) {
        CLMSG_HDR r{};
        ASSERT_EQ(c.reply(&r, 10000), 1) << "reply " << i;
        EXPECT_EQ(r.msg_type, want[i].rpy_type) << "reply " << i;
        if (r.msg_type != CLMSG_APPCT_RPY_MSG) {
            EXPECT_EQ(r.ret_code, want[i].code) << "reply " << i;
        }
        ASSERT_EQ(r.data_len, 0u) << "reply " << i;
    }
    expect_served(c);
}

TEST_F(FiltServe, MalformedHeadersCloseOnlyTheirConnection) {
    Client bystander(port_);
    expect_served(bystander);
    // The warnings name the connection as the receiver sees it: a local client, its descriptor, handle and
    // requests so far, and the pid the header carried.
    struct Case {
        const char* name;
        void (*edit)(CLMSG_HDR&);
        size_t len;
        const char* warning; // the end of the warning's text
    } cases[] = {
        {"Redis command", [](CLMSG_HDR& h) { std::memcpy(&h, "*1\r\n$4\r\nPING\r\n", 14); }, 208,
         "is out of sync (208 168636714 "},
        {"wrong code", [](CLMSG_HDR& h) { h.code = 0xA5A50702; }, 208,
         "is out of sync (208 2779055874 3 0) - closing."},
        {"type 0", [](CLMSG_HDR& h) { h.msg_type = 0; }, 208,
         "is out of sync (208 2779055873 0 0) - closing."},
        {"type 47", [](CLMSG_HDR& h) { h.msg_type = 47; }, 208,
         "is out of sync (208 2779055873 47 0) - closing."},
        {"read of a null key", [](CLMSG_HDR& h) { std::memset(&h.key, 0, sizeof h.key); }, 208,
         "is out of sync (208 2779055873 3 1) - closing."},
        {"version", [](CLMSG_HDR& h) { h.version = 199; }, 208, "has incompatible version (199) - closing."},
        {"type 13", [](CLMSG_HDR& h) { h.msg_type = 13; }, 208, "has unexpected request (13) - closing."},
        {"reply type 46", [](CLMSG_HDR& h) { h.msg_type = 46; }, 208, "has invalid request (46) - closing."},
        {"reply type 14", [](CLMSG_HDR& h) { h.msg_type = 14; }, 208, "has invalid request (14) - closing."},
        {"obsolete type 7", [](CLMSG_HDR& h) { h.msg_type = 7; }, 208, "has obsolete request (7) - closing."},
        {"obsolete type 1", [](CLMSG_HDR& h) { h.msg_type = 1; }, 208, "has obsolete request (1) - closing."},
        {"partition out of range",
         [](CLMSG_HDR& h) {
             h.key.flags = VESK_OBJKEY_FLAG_PARTNO;
             h.key.obj_id.u32_comp[0] = 5000;
         },
         208, "names a partition out of range (type 3) - closing."},
        {"short first header", [](CLMSG_HDR&) {}, 3, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t mark = trace_mark();
        Client c(port_);
        CLMSG_HDR h = request(CLMSG_READ_REQ_MSG);
        k.edit(h);
        c.send_bytes(&h, k.len);
        if (k.len < sizeof h)
            shutdown(c.fd, SHUT_WR);
        CLMSG_HDR r{};
        EXPECT_EQ(c.reply(&r, 10000), 0) << "the connection is closed without a reply";
        if (k.warning != nullptr) {
            const std::string t = trace_since(mark);
            EXPECT_NE(t.find("ervice connection from local client ("), std::string::npos) << t;
            EXPECT_NE(t.find(k.warning), std::string::npos) << t;
            EXPECT_NE(t.find("Closing service connection from local client"), std::string::npos) << t;
        }
        expect_served(bystander);
    }
    // A malformed header after a good one closes the connection too.
    Client c(port_);
    expect_served(c);
    CLMSG_HDR h = request(CLMSG_ASYNC_RPY_MSG);
    c.send_bytes(&h, sizeof h);
    CLMSG_HDR r{};
    EXPECT_EQ(c.reply(&r, 10000), 0);
    wait_for([&] { return in_use() == 1; });
}

// The permission a type needs is checked against the request's ticket by authorization. With no
// authorization list in use, a request without a ticket passes and one with a ticket is refused as not
// authorized; the refused request's body is read past and the connection goes on. Applications outside the
// user space and types that need no permission are never checked.
TEST_F(FiltServe, TicketsAreCheckedForTheTypesPermission) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t app;    // of the key
        uint32_t param1; // the application of types that take it from param1
        uint32_t ticket;
        uint32_t body;
        int32_t code;
    } cases[] = {
        // Reads and puts reach their family (not served here, without a partition layer) or are refused.
        {"read without a ticket", CLMSG_READ_REQ_MSG, 7, 0, 0, 0, CLMSG_NOT_IMPLEMENTED},
        {"read with a ticket", CLMSG_READ_REQ_MSG, 7, 0, 5, 0, CLMSG_NOT_AUTHORIZED},
        {"read with the management ticket", CLMSG_READ_REQ_MSG, 7, 0, MGTI_MGT_AUTH_TKT, 0,
         CLMSG_NOT_IMPLEMENTED},
        {"put with a ticket and a body", CLMSG_PUT_REQ_MSG, 7, 0, 5, 300, CLMSG_NOT_AUTHORIZED},
        {"remove in the system space", CLMSG_REMOVE_REQ_MSG, 0x30000004, 0, 5, 0, CLMSG_NOT_IMPLEMENTED},
        {"clear names its application in param1", CLMSG_CLEAR_REQ_MSG, 0, 7, 5, 0, CLMSG_NOT_AUTHORIZED},
        {"gateway list needs no permission", CLMSG_REPL_GWY_REQ_MSG, 0, 0, 5, 0, 1},
    };
    Client c(port_);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CLMSG_HDR h = request(k.type, k.app);
        h.param1 = k.param1;
        h.auth_tkt = k.ticket;
        h.body_len = k.body;
        expect_answer(c, h, k.code);
        expect_served(c);
    }
}

TEST_F(FiltServe, ConnectionBeyondTheLimitWaitsForAClose) {
    std::vector<std::unique_ptr<Client>> open;
    for (ULONG i = 0; i < kLimit; ++i) {
        open.push_back(std::make_unique<Client>(port_));
        expect_served(*open.back());
    }
    EXPECT_EQ(in_use(), kLimit);
    Client extra(port_);
    CLMSG_HDR h = request(CLMSG_HOST_IP_REQ_MSG, 0);
    extra.send_bytes(&h, sizeof h);
    CLMSG_HDR r{};
    EXPECT_EQ(extra.reply(&r, 300), -1) << "served beyond the limit";
    // Served connections go on meanwhile.
    expect_served(*open[1]);
    open.erase(open.begin());
    ASSERT_EQ(extra.reply(&r, 10000), 1);
    EXPECT_EQ(r.msg_type, CLMSG_HOST_IP_RPY_MSG);
    EXPECT_EQ(in_use(), kLimit);
}

TEST_F(FiltServe, StopRefusesNewConnectionsAndRestartServesAgain) {
    Client before(port_);
    expect_served(before);
    Filt_stop_server(&filt_);
    {
        Client late(port_);
        CLMSG_HDR h = request(CLMSG_HOST_IP_REQ_MSG, 0);
        late.send_bytes(&h, sizeof h);
        CLMSG_HDR r{};
        EXPECT_EQ(late.reply(&r, 10000), 0);
    }
    wait_for([&] { return listener_gone(); });
    // The open connection ends at its next request.
    CLMSG_HDR h = request(CLMSG_HOST_IP_REQ_MSG, 0);
    before.send_bytes(&h, sizeof h);
    CLMSG_HDR r{};
    EXPECT_EQ(before.reply(&r, 10000), 0);

    EXPECT_EQ(filt_.listen_hdl, NULL_COMM_HDL) << "the ended listener's endpoint is not kept";
    Filt_start_server(&filt_);
    wait_for([&] { return listening(); });
    Client after(port_);
    expect_served(after);
}

// The service cleaned up (a daemon restarting) while every connection has requests queued: each receiver,
// whatever step it is at, ends its own connection without a consistency failure, and the listener leaves.
// The clean-up used to close the handles under the receivers and clear them, so that a receiver's next
// read or write went to a null handle (or to another connection that took the same number).
TEST_F(FiltServe, CleanupWhileEveryConnectionIsBusyEndsThemWithoutAConsistencyFailure) {
    const size_t mark = trace_mark();
    std::vector<std::unique_ptr<Client>> conns;
    for (ULONG i = 0; i < kLimit; ++i) {
        conns.push_back(std::make_unique<Client>(port_));
        expect_served(*conns.back());
    }
    // Each client keeps a run of requests queued, so that its receiver is always between two of them.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> load;
    for (auto& c : conns)
        load.emplace_back([&, fd = c->fd] {
            std::vector<CLMSG_HDR> run(32, request(CLMSG_HOST_IP_REQ_MSG, 0));
            std::vector<char> replies(run.size() * sizeof(CLMSG_HDR));
            while (!stop) {
                if (::send(fd, run.data(), run.size() * sizeof run[0], MSG_NOSIGNAL) <= 0)
                    return;
                size_t got = 0;
                while (got < replies.size()) {
                    ssize_t k = recv(fd, replies.data() + got, replies.size() - got, 0);
                    if (k <= 0)
                        return;
                    got += size_t(k);
                }
                served += int(run.size());
            }
        });
    wait_for([&] { return served > 2000; });
    Filt_cleanup(&filt_);
    wait_for([&] { return in_use() == 0 && listener_gone(); });
    stop = true;
    for (auto& t : load)
        t.join();
    EXPECT_EQ(trace_since(mark).find("consistency"), std::string::npos) << trace_since(mark);
}

// With the request display on, each request is traced as it is served: object requests with their verb
// and key, an event poll and any other type by their own lines.
TEST_F(FiltServe, RequestDisplayTracesEachRequest) {
    Client c(port_);
    const size_t mark = trace_mark();
    filt_display = 1;
    CLMSG_HDR h = request(CLMSG_READ_REQ_MSG);
    h.key.obj_id.u32_comp[0] = 0x11;
    h.key.obj_id.u32_comp[3] = 0x44;
    expect_answer(c, h, CLMSG_NOT_IMPLEMENTED);
    expect_served(c);
    filt_display = 0;
    expect_served(c);
    const std::string t = trace_since(mark);
    EXPECT_NE(t.find(" pid 4242 reading object with key 11 0 0 44\n"), std::string::npos) << t;
    EXPECT_NE(t.find("VESK: hdl request 43\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("VESK: hdl request 43\n"), t.rfind("VESK: hdl request 43\n")) << "traced while off";
}

// Every request type reaches the family that serves it; types the receiver answers itself, obsolete
// types, replies and the empty entries have none.
TEST(FiltServeTable, EachRequestTypeGoesToItsFamily) {
    struct Case {
        std::vector<uint32_t> types;
        FILT_FAMILY_FN fn;
    };
    const Case cases[] = {
        {{3, 4, 6, 8, 9, 10, 28, 31, 42}, Filt_serve_read},
        {{21, 32, 37}, Filt_serve_put},
        {{12, 15, 17, 19}, Filt_serve_events},
        {{29, 33, 40}, Filt_serve_invoke},
        {{22, 24, 26, 35, 38}, Filt_serve_admin},
    };
    std::vector<FILT_FAMILY_FN> expect(FILT_MSG_TABLE_LEN, nullptr);
    for (const Case& c : cases)
        for (uint32_t t : c.types)
            expect[t] = c.fn;
    for (uint32_t t = 0; t < FILT_MSG_TABLE_LEN; ++t) {
        EXPECT_EQ(FILT_SERVE_TABLE[t], expect[t]) << "type " << t;
        // A family is only ever reached by a request type that has a reply.
        if (FILT_SERVE_TABLE[t] != nullptr) {
            EXPECT_NE(FILT_MSG_TABLE[t].rpy_type, 0u) << "type " << t;
        }
    }
}

} // namespace
