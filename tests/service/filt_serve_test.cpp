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

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "service/filt_serve.h"

#include "filt_client_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using filt_test::Client;
using filt_test::free_port;
using filt_test::request;

class FiltServe : public ::testing::Test {
protected:
    static constexpr ULONG kLimit = 4;
    static void SetUpTestSuite() { Sys_util_init(); }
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
    void TearDown() override {
        Filt_stop_server(&filt_);
        Client wake(port_); // the listener leaves on the next connection it accepts
        wait_for([&] { return listener_gone() && in_use() == 0; });
    }
    ULONG in_use() {
        Sys_spin_guard g(&filt_.slock);
        return filt_.ncdescr;
    }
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

    COMM_STATE comm_{};
    FILT_STATE filt_;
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
    // A request family not served yet says so, after its body, and the connection stays in step.
    h = request(CLMSG_INVOKE_REQ_MSG);
    h.body_len = 100;
    c.send_bytes(&h, sizeof h);
    std::vector<char> body(100, 'x');
    c.send_bytes(body.data(), body.size());
    ASSERT_EQ(c.reply(&r, 10000), 1);
    EXPECT_EQ(r.msg_type, CLMSG_INVOKE_RPY_MSG);
    EXPECT_EQ(r.ret_code, CLMSG_NOT_IMPLEMENTED);
    EXPECT_EQ(r.param2, 0x00050003u);
    expect_served(c);
}

TEST_F(FiltServe, MalformedHeadersCloseOnlyTheirConnection) {
    Client bystander(port_);
    expect_served(bystander);
    struct Case {
        const char* name;
        void (*edit)(CLMSG_HDR&);
        size_t len;
    } cases[] = {
        {"Redis command", [](CLMSG_HDR& h) { std::memcpy(&h, "*1\r\n$4\r\nPING\r\n", 14); }, 208},
        {"type 0", [](CLMSG_HDR& h) { h.msg_type = 0; }, 208},
        {"read of a null key", [](CLMSG_HDR& h) { std::memset(&h.key, 0, sizeof h.key); }, 208},
        {"version", [](CLMSG_HDR& h) { h.version = 199; }, 208},
        {"type 13", [](CLMSG_HDR& h) { h.msg_type = 13; }, 208},
        {"reply type", [](CLMSG_HDR& h) { h.msg_type = 46; }, 208},
        {"obsolete type", [](CLMSG_HDR& h) { h.msg_type = 7; }, 208},
        {"partition out of range",
         [](CLMSG_HDR& h) {
             h.key.flags = VESK_OBJKEY_FLAG_PARTNO;
             h.key.obj_id.u32_comp[0] = 5000;
         },
         208},
        {"short first header", [](CLMSG_HDR&) {}, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port_);
        CLMSG_HDR h = request(CLMSG_READ_REQ_MSG);
        k.edit(h);
        c.send_bytes(&h, k.len);
        if (k.len < sizeof h)
            shutdown(c.fd, SHUT_WR);
        CLMSG_HDR r{};
        EXPECT_EQ(c.reply(&r, 10000), 0) << "the connection is closed without a reply";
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
