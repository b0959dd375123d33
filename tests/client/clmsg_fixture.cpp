// Scripted request service: plain POSIX sockets on 127.0.0.1, one thread per connection.
#include "clmsg_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vesk_test {

ClmsgFixture::ClmsgFixture(uint32_t loopback_addr) : addr_(loopback_addr) {
    if ((loopback_addr >> 24) != 127)
        throw std::runtime_error("fixture: loopback addresses only");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("fixture: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback_addr);
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fixture: bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    handler_ = [](const FixtureRequest& rq) { return reply_to(rq, 1); };
    acceptor_ = std::thread([this] { accept_loop(); });
}

ClmsgFixture::~ClmsgFixture() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conn_fds_)
            ::shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto& t : servers_)
        if (t.joinable())
            t.join();
    ::close(listen_fd_);
}

void ClmsgFixture::set_handler(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
}

std::vector<FixtureRequest> ClmsgFixture::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

std::vector<FixtureRequest> ClmsgFixture::requests_of_type(uint32_t msg_type) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<FixtureRequest> out;
    for (auto& r : received_)
        if (r.hdr.msg_type == msg_type)
            out.push_back(r);
    return out;
}

void ClmsgFixture::clear() {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear();
}

bool ClmsgFixture::wait_for(uint32_t msg_type, size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, deadline, [&] {
        size_t c = 0;
        for (auto& r : received_)
            if (r.hdr.msg_type == msg_type)
                ++c;
        return c >= n;
    });
}

FixtureReply ClmsgFixture::reply_to(const FixtureRequest& rq, int32_t ret_code) {
    FixtureReply r;
    r.hdr = rq.hdr;
    r.hdr.msg_type = Clmsg_reply_type(rq.hdr.msg_type);
    r.hdr.ret_code = ret_code;
    r.hdr.body_len = 0;
    r.hdr.data_len = 0;
    r.hdr.reserved4 = 385;
    return r;
}

void ClmsgFixture::stop_listening() {
    listening_ = false;
    ::shutdown(listen_fd_, SHUT_RDWR);
}

void ClmsgFixture::accept_loop() {
    while (!stopping_) {
        if (!accepting_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_ || !listening_)
                return;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int conn = ++nconn_;
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        conn_fds_.push_back(fd);
        servers_.emplace_back([this, fd, conn] { serve(fd, conn); });
    }
}

bool ClmsgFixture::read_full(int fd, void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool ClmsgFixture::write_full(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// A kReply's bytes: as two writes (header, data) by default, or in the pieces or the one write the reply
// asks for.
bool ClmsgFixture::write_reply(int fd, const FixtureReply& rp) {
    if (rp.pieces.empty() && rp.trailing.empty())
        return write_full(fd, &rp.hdr, sizeof rp.hdr) &&
               (rp.data.empty() || write_full(fd, rp.data.data(), rp.data.size()));
    std::vector<uint8_t> all(sizeof rp.hdr);
    std::memcpy(all.data(), &rp.hdr, sizeof rp.hdr);
    all.insert(all.end(), rp.data.begin(), rp.data.end());
    all.insert(all.end(), rp.trailing.begin(), rp.trailing.end());
    if (rp.pieces.empty())
        return write_full(fd, all.data(), all.size());
    size_t at = 0;
    for (size_t i = 0; i < rp.pieces.size() && at < all.size(); ++i) {
        size_t n = std::min(rp.pieces[i], all.size() - at);
        if (i > 0)
            std::this_thread::sleep_for(rp.piece_gap); // pacing: each piece reaches the client on its own
        if (!write_full(fd, all.data() + at, n))
            return false;
        at += n;
    }
    if (at < all.size() && !rp.cut_short) {
        std::this_thread::sleep_for(rp.piece_gap);
        return write_full(fd, all.data() + at, all.size() - at);
    }
    return true;
}

// Body bytes that follow a request header: reads announce theirs in their parameters, other requests in
// body_len.
static size_t body_length(const CLMSG_HDR& h) {
    if (h.msg_type == CLMSG_READ_REQ_MSG)
        return ((h.param2 & 0x4000) ? sizeof(VESK_OBJKEY) : 0) + h.param3;
    // A replicated read's body-length word holds the name field's size; the name itself is param3 bytes.
    if (h.msg_type == CLMSG_REPL_READ_REQ_MSG)
        return h.param3;
    return h.body_len;
}

void ClmsgFixture::serve(int fd, int conn) {
    for (;;) {
        FixtureRequest rq;
        rq.raw.resize(sizeof(CLMSG_HDR));
        rq.conn = conn;
        if (!read_full(fd, rq.raw.data(), rq.raw.size()))
            break;
        std::memcpy(&rq.hdr, rq.raw.data(), sizeof rq.hdr);
        // The service's checks, in its order: out of step, version, a type it has no entry for or that is a
        // reply type, an obsolete type. Each closes the connection.
        const CLMSG_HDR& in = rq.hdr;
        if (in.code != CLMSG_HDR_CODE || in.msg_type < 1 || in.msg_type > CLMSG_MAX_MSG_TYPE ||
            in.version != CLMSG_VERSION || Clmsg_reply_type(in.msg_type) == 0 ||
            Clmsg_is_obsolete(in.msg_type)) {
            std::lock_guard<std::mutex> g(mu_);
            refused_++;
            break;
        }
        size_t blen = body_length(rq.hdr);
        if (blen > (64u << 20))
            break;
        rq.body.resize(blen);
        if (blen && !read_full(fd, rq.body.data(), blen))
            break;
        Handler h;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (recording_)
                received_.push_back(rq);
            h = handler_;
            cv_.notify_all();
        }
        FixtureReply rp;
        if (rq.hdr.msg_type == CLMSG_HOST_IP_REQ_MSG && stall_host_id_) {
            rp.action = FixtureReply::kStall;
        } else if (rq.hdr.msg_type == CLMSG_HOST_IP_REQ_MSG) {
            rp = reply_to(rq, 1);
            rp.hdr.param1 = host_id_.load();
            rp.hdr.reserved4 = min_build_.load();
        } else {
            rp = h(rq);
        }
        if (rp.action == FixtureReply::kClose)
            break;
        if (rp.action == FixtureReply::kNoReply)
            continue;
        if (rp.action == FixtureReply::kReply && (rp.close_after || rp.stall_after)) {
            if (!write_reply(fd, rp) || rp.close_after)
                break;
            rp.action = FixtureReply::kStall;
        }
        if (rp.action == FixtureReply::kStall) {
            // Hold the connection: the client's timer must cut it off; its reset ends this wait.
            pollfd p{fd, POLLIN, 0};
            while (!stopping_) {
                int n = ::poll(&p, 1, 50);
                if (n > 0) {
                    char c;
                    if (::recv(fd, &c, 1, MSG_PEEK) <= 0)
                        break;
                }
            }
            break;
        }
        if (rp.action == FixtureReply::kReply) {
            if (!write_reply(fd, rp))
                break;
            continue;
        }
        if (!rp.data.empty() && !write_full(fd, rp.data.data(), rp.data.size()))
            break;
        if (rp.action == FixtureReply::kRawBytes)
            break;
    }
    std::lock_guard<std::mutex> g(mu_);
    for (auto& f : conn_fds_)
        if (f == fd)
            f = -1;
    ::close(fd);
}

} // namespace vesk_test
