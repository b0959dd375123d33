// Scripted request service (test support, never installed): a small server on 127.0.0.1 that speaks the
// 208-byte client protocol, records every request it received (header and body, byte for byte) and
// answers with the replies a test scripts. It answers host-id requests by itself. The same tests are
// meant to run against a real veskd once it serves clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/storlib_proto.h"

namespace vesk_test {

struct FixtureRequest {
    CLMSG_HDR hdr;             // as received
    std::vector<uint8_t> raw;  // the 208 header bytes as received
    std::vector<uint8_t> body; // the body bytes as received
    int conn;                  // connection number (1, 2, ... in accept order)
};

struct FixtureReply {
    enum Action {
        kReply,    // send hdr, then data
        kClose,    // close the connection without answering
        kStall,    // answer nothing; hold the connection until the client drops it or the fixture stops
        kRawBytes, // send data only (a malformed reply), then close the connection
        kNoReply,  // send nothing and go on reading requests (a request that asks for no answer)
    };
    Action action = kReply;
    CLMSG_HDR hdr{};
    std::vector<uint8_t> data;
    bool close_after = false; // close the connection once the reply is out
    bool stall_after = false; // then hold the connection without reading or answering
    // How a kReply goes out. By default the header and the data are two writes. With pieces, the header,
    // the data and the trailing bytes are cut into writes of these sizes (the last piece takes what is
    // left), piece_gap apart, so that the client sees them arrive as separate segments; a reply whose
    // pieces add up to less than it is cut short there. With trailing bytes and no pieces, header, data and
    // trailing bytes go out in one write.
    std::vector<size_t> pieces;
    std::chrono::milliseconds piece_gap{20};
    std::vector<uint8_t> trailing; // bytes sent right behind the reply (for instance the next reply)
    bool cut_short = false;        // with pieces: send only what the pieces add up to
};

class ClmsgFixture {
public:
    using Handler = std::function<FixtureReply(const FixtureRequest&)>;

    // Listens on a loopback address (127.0.0.1 unless another 127/8 address is given) and a free port.
    explicit ClmsgFixture(uint32_t loopback_addr = 0x7F000001);
    ~ClmsgFixture();
    ClmsgFixture(const ClmsgFixture&) = delete;
    ClmsgFixture& operator=(const ClmsgFixture&) = delete;

    uint16_t port() const { return port_; }
    uint32_t addr() const { return addr_; }
    void set_handler(Handler h);
    // New connections are refused from now on (a gateway that died); open ones are served on.
    void stop_listening();
    // While off, new connections are not taken up: they wait in the listening socket's queue of 64, and once
    // that is full the kernel drops further connection attempts, which the clients' kernels repeat later (a
    // server too busy to accept).
    void set_accepting(bool on) { accepting_ = on; }
    // The host id the fixture reports to host-id requests.
    void set_host_id(uint32_t id) { host_id_ = id; }
    // The lowest server build host-id replies report (reserved4).
    void set_min_build(uint16_t build) { min_build_ = build; }
    // Host-id requests get no answer at all while this is set: the connection is held open.
    void set_stall_host_id(bool stall) { stall_host_id_ = stall; }
    // Whether requests are kept for requests() (on by default; a benchmark that sends millions turns it off).
    void set_recording(bool on) { recording_ = on; }

    // Requests received so far (host-id requests included), and forgetting them.
    std::vector<FixtureRequest> requests();
    std::vector<FixtureRequest> requests_of_type(uint32_t msg_type);
    void clear();
    int connections() const { return nconn_.load(); }
    // Connections closed because a header failed the service's checks.
    int refused() {
        std::lock_guard<std::mutex> g(mu_);
        return refused_;
    }
    // Waits until n requests of the type have arrived, at most the deadline.
    bool wait_for(uint32_t msg_type, size_t n, std::chrono::milliseconds deadline);

    // The reply a service gives to a request: the request's header with the reply type and result.
    static FixtureReply reply_to(const FixtureRequest& rq, int32_t ret_code);
    // The body of a gateway-list reply naming one gateway, at host and port, that masters every partition.
    static std::vector<uint8_t> whole_store_gateway_list(uint32_t host, uint32_t port) {
        CLMSG_GINFO e{};
        e.code = CLMSG_GINFO_CODE;
        e.host = host;
        e.port = port;
        for (auto& w : e.part_map)
            w = 0xFFFFFFFF;
        std::vector<uint8_t> out(sizeof e);
        std::memcpy(out.data(), &e, sizeof e);
        return out;
    }

private:
    void accept_loop();
    void serve(int fd, int conn);
    bool read_full(int fd, void* buf, size_t len);
    bool write_full(int fd, const void* buf, size_t len);
    bool write_reply(int fd, const FixtureReply& rp);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    uint32_t addr_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{true};
    std::atomic<bool> accepting_{true};
    std::atomic<int> nconn_{0};
    std::atomic<uint32_t> host_id_{0x7F000001};
    std::atomic<bool> stall_host_id_{false};
    std::atomic<bool> recording_{true};
    std::atomic<uint16_t> min_build_{385};
    std::mutex mu_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<FixtureRequest> received_;
    int refused_ = 0;
    std::vector<int> conn_fds_;
    std::thread acceptor_;
    std::vector<std::thread> servers_;
};

} // namespace vesk_test
