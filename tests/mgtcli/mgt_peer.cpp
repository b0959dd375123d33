// Scripted management peer: see mgt_peer.h. Plain POSIX sockets, one thread per connection, so that it shares
// nothing with the library under test.
#include "mgt_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/mgt_params.h"
#include "../harness/test_ports.h"

namespace vesk_test {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

std::string dotted(uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
           std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

bool read_all(int fd, void* buf, size_t len) {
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

bool write_all(int fd, const void* buf, size_t len) {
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

MGTMSG_HDR reply_hdr(uint32_t type, int32_t param, uint32_t param2, uint32_t len = 0) {
    MGTMSG_HDR h{};
    h.code = MGTMSG_HDR_CODE;
    h.version = MGTMSG_VERSION;
    h.msg_type = type;
    h.param = param;
    h.param2 = param2;
    h.len = len;
    return h;
}

template <typename T> void append(std::vector<uint8_t>& v, const T& x) {
    const auto* p = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), p, p + sizeof x);
}

std::vector<uint8_t> header_only(uint32_t type, int32_t param, uint32_t param2) {
    std::vector<uint8_t> v;
    append(v, reply_hdr(type, param, param2));
    return v;
}

// The body length a request type carries after its header.
size_t body_len(const MGTMSG_HDR& h) {
    switch (h.msg_type) {
    case MGTMSG_HINFO_SET_MSG:
        return sizeof(MGTI_HOST_INFO);
    case MGTMSG_CLIINFO_SET_MSG:
        return sizeof(MGTI_CLI_INFO);
    case MGTMSG_CLICMD_MSG:
    case MGTMSG_CLIACT_GET_MSG:
    case MGTMSG_LCLGWY_GET_MSG:
        return 80;
    default:
        return h.len;
    }
}

// A change of any of these needs a restart of the daemon, allowed only while it is inactive.
bool needs_restart(const MGTI_HOST_INFO& a, const MGTI_HOST_INFO& b) {
    return a.net_interface != b.net_interface || a.subnet_mask != b.subnet_mask || a.mcast_ip != b.mcast_ip ||
           a.int_port != b.int_port || a.svr_port != b.svr_port || a.disc_port != b.disc_port ||
           a.gateway_ip != b.gateway_ip || a.ssl_svr_port != b.ssl_svr_port;
}

} // namespace

std::vector<uint8_t> header_bytes(uint32_t type, int32_t param, uint32_t param2, uint32_t code,
                                  uint32_t len) {
    MGTMSG_HDR h = reply_hdr(type, param, param2, len);
    h.code = code;
    std::vector<uint8_t> v;
    append(v, h);
    return v;
}

MgtPeer::Handler MgtPeer::reply_to(uint32_t type, std::vector<uint8_t> bytes, bool close_after) {
    return [type, bytes, close_after](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type == type) {
            r.action = PeerReply::kBytes;
            r.bytes = bytes;
            r.close_after = close_after;
        }
        return r;
    };
}

struct MgtPeer::Conn {
    int fd = -1;
    int number = 0;
    uint32_t statver = 0; // status version seen by this connection's last change wait
    std::thread th;
    bool done = false;
};

MgtPeer::MgtPeer(uint32_t local_id, uint32_t listen_addr, uint16_t port)
    : local_id_(local_id), listen_addr_(listen_addr) {
    // In a network of its own the program's host has loopback alone: give it the daemon's host address, as a
    // daemon's host has, so that the library finds the local record's network among this host's interfaces.
    if (private_network.active && (local_id_ >> 24) == 127 && local_id_ != kLoopback) {
        const std::string cmd = "ip addr replace " + dotted(local_id_) + "/8 dev lo";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("scripted management peer: " + cmd + " failed");
    }
    listen_on(port);
    hosts_.push_back(fresh_local());
    acceptor_ = std::thread([this] { accept_loop(); });
}

PeerHost MgtPeer::fresh_local() const {
    PeerHost h;
    h.host_id = local_id_;
    h.status = MGTI_HOST_NOT_CONNECTED;
    Params_init(&h.hinfo);
    h.hinfo.host_id = local_id_;
    // Its network is loopback, which every test machine has: records sent back for it pass the management
    // library's check that a local host's network is one of this host's.
    h.hinfo.net_interface = kLoopback;
    h.hinfo.subnet_mask = 0xFF000000;
    h.hinfo.use_multicast = 0;
    h.hinfo.disc_port = port_;
    h.hinfo.num_if = 1;
    h.hinfo.if_list[0] = local_id_;
    h.hinfo.server_version = (385u << 16) | (2u << 8) | (15u << 4) | 5u;
    return h;
}

void MgtPeer::reset() {
    std::lock_guard<std::mutex> g(mu_);
    hosts_.clear();
    hosts_.push_back(fresh_local());
    in_group_ = false;
    glob_op_ = 0;
    transition_polls_ = 0;
    polls_left_ = 0;
    counts_ = MGTI_STOR_INFO{};
    handler_ = nullptr;
    requests_.clear();
    bump();
}

MgtPeer::~MgtPeer() {
    stop();
}

namespace {

int listen_socket(uint32_t addr, uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
        const int e = errno;
        ::close(s);
        throw std::runtime_error("scripted management peer cannot listen on " + dotted(addr) + ":" +
                                 std::to_string(port) + ": " + std::strerror(e));
    }
    return s;
}

} // namespace

// Listens on listen_addr and, like a daemon reached at its own address, on the host's address too when that
// is a loopback address. A free port of the first address may be taken on the second (by another program's
// connections from that address): then another port is tried.
void MgtPeer::listen_on(uint16_t port) {
    const bool second = (local_id_ >> 24) == 127 && local_id_ != listen_addr_;
    for (int attempt = 0;; ++attempt) {
        int s = listen_socket(listen_addr_, port);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        lsocks_ = {s};
        if (!second)
            return;
        try {
            lsocks_.push_back(listen_socket(local_id_, port_));
            return;
        } catch (const std::runtime_error&) {
            close_listeners();
            if (port != 0 || attempt == 100)
                throw;
        }
    }
}

void MgtPeer::close_listeners() {
    for (int s : lsocks_) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
    }
    lsocks_.clear();
}

uint16_t MgtPeer::free_port() { return vesk_test::unbound_port(); }

void MgtPeer::accept_loop() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_)
                return;
            for (int s : lsocks_)
                fds.push_back({s, POLLIN, 0});
        }
        // A restart replaces the listeners: look again now and then.
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        int fd = -1;
        for (const pollfd& p : fds)
            if (fd < 0 && (p.revents & POLLIN))
                fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0)
            continue;
        ::fcntl(fd, F_SETFL, 0); // blocking, as the connection threads read
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new Conn;
        c->fd = fd;
        c->number = ++nconn_;
        c->statver = statver_;
        conns_.push_back(c);
        c->th = std::thread([this, c] { serve(c); });
        cv_.notify_all();
    }
}

void MgtPeer::stop() {
    std::vector<Conn*> conns;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_)
            return;
        stopping_ = true;
        for (int s : lsocks_)
            ::shutdown(s, SHUT_RDWR);
        for (Conn* c : conns_)
            ::shutdown(c->fd, SHUT_RDWR);
        conns.swap(conns_);
    }
    cv_.notify_all();
    if (acceptor_.joinable())
        acceptor_.join();
    for (Conn* c : conns) {
        if (c->th.joinable())
            c->th.join();
        ::close(c->fd);
        delete c;
    }
    std::lock_guard<std::mutex> g(mu_);
    close_listeners();
}

void MgtPeer::close_all_connections() {
    for (Conn* c : conns_)
        ::shutdown(c->fd, SHUT_RDWR);
}

// A daemon that restarts drops every connection and comes back listening on its (new) management port.
void MgtPeer::restart_on(uint16_t port) {
    std::lock_guard<std::mutex> g(mu_);
    close_all_connections();
    close_listeners();
    listen_on(port);
    cv_.notify_all();
}

void MgtPeer::serve(Conn* c) {
    for (;;) {
        PeerRequest rq;
        if (!read_request(c, &rq) || !answer(c, rq))
            break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(mu_);
    c->done = true;
}

bool MgtPeer::read_request(Conn* c, PeerRequest* rq) {
    rq->raw.resize(sizeof(MGTMSG_HDR));
    if (!read_all(c->fd, rq->raw.data(), rq->raw.size()))
        return false;
    std::memcpy(&rq->hdr, rq->raw.data(), sizeof rq->hdr);
    rq->conn = c->number;
    // A daemon closes a connection that is out of step or of another version, without answering.
    bool in_sync = rq->hdr.code == MGTMSG_HDR_CODE && rq->hdr.msg_type >= 1 &&
                   rq->hdr.msg_type <= MGTMSG_MAX_MSG && rq->hdr.version == MGTMSG_VERSION;
    size_t blen = in_sync ? body_len(rq->hdr) : 0;
    if (blen > sizeof(MGTI_CLI_INFO))
        in_sync = false;
    if (in_sync) {
        rq->body.resize(blen);
        if (blen > 0 && !read_all(c->fd, rq->body.data(), blen))
            return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(*rq);
    cv_.notify_all();
    return in_sync;
}

bool MgtPeer::answer(Conn* c, const PeerRequest& rq) {
    Handler h;
    {
        std::lock_guard<std::mutex> g(mu_);
        h = handler_;
    }
    PeerReply scripted = h ? h(rq) : PeerReply{};
    switch (scripted.action) {
    case PeerReply::kBytes:
        return write_all(c->fd, scripted.bytes.data(), scripted.bytes.size()) && !scripted.close_after;
    case PeerReply::kClose:
        return false;
    case PeerReply::kStall: {
        uint8_t b;
        while (::recv(c->fd, &b, 1, 0) > 0) {
        }
        return false;
    }
    case PeerReply::kModel:
        break;
    }
    bool close = false;
    uint16_t restart_port = 0;
    std::vector<uint8_t> out = model_reply(c, rq, &close, &restart_port);
    bool ok = out.empty() || write_all(c->fd, out.data(), out.size());
    if (restart_port != 0)
        restart_on(restart_port);
    return ok && !close && restart_port == 0;
}

std::vector<uint8_t> MgtPeer::model_reply(Conn* c, const PeerRequest& rq, bool* close,
                                          uint16_t* restart_port) {
    switch (rq.hdr.msg_type) {
    case MGTMSG_HLIST_GET_OLD_MSG:
    case MGTMSG_HLIST_GET_MSG:
        return reply_hlist();
    case MGTMSG_HINFO_GET_MSG:
        return reply_hinfo(rq);
    case MGTMSG_HINFO_SET_MSG:
        return reply_hinfo_set(rq, restart_port);
    case MGTMSG_STORINFO_GET_MSG:
        return reply_storinfo();
    case MGTMSG_PARTINFO_GET_MSG:
        return header_only(MGTMSG_PARTINFO_GET_RPY_MSG, MGTI_HOST_OP_REFUSED, 0);
    case MGTMSG_HOST_CMD_MSG:
        return reply_host_cmd(rq);
    case MGTMSG_CLOSE_MSG:
        *close = true;
        return {};
    case MGTMSG_AWAIT_CHG_MSG:
        return reply_await(c);
    case MGTMSG_PERFINFO_GET_MSG: {
        std::vector<uint8_t> v;
        append(v, reply_hdr(MGTMSG_PERFINFO_GET_RPY_MSG, 1, 0));
        append(v, MGTI_PERF_INFO{11, 22, 33, 44});
        return v;
    }
    case MGTMSG_LOADINFO_GET_MSG: {
        std::vector<uint8_t> v;
        append(v, reply_hdr(MGTMSG_LOADINFO_GET_RPY_MSG, 1, 0));
        MGTI_LOAD_INFO l{};
        append(v, l);
        return v;
    }
    case MGTMSG_MGT_CMD_MSG: {
        std::lock_guard<std::mutex> g(mu_);
        int32_t r = rq.hdr.param >= 0 && rq.hdr.param <= 4 ? 1 : MGTI_HOST_OP_REFUSED;
        return header_only(MGTMSG_MGT_CMD_RPY_MSG, r, epoch_);
    }
    case MGTMSG_STORE_CLEAR_MSG:
        return header_only(MGTMSG_STORE_CLEAR_RPY_MSG, 1, 0);
    case MGTMSG_STORE_TEST_MSG:
        return reply_store_test();
    case MGTMSG_CLIINFO_GET_MSG: {
        std::vector<uint8_t> v;
        append(v, reply_hdr(MGTMSG_CLIINFO_GET_RPY_MSG, 1, 0));
        auto ci = std::make_unique<MGTI_CLI_INFO>();
        MGTI_EXTRA_CLI_INFO extra;
        Params_cli_init(ci.get(), &extra);
        append(v, *ci);
        return v;
    }
    case MGTMSG_CLISTAT_GET_MSG: {
        std::vector<uint8_t> v;
        append(v, reply_hdr(MGTMSG_CLISTAT_GET_RPY_MSG, 1, 0));
        MGTI_CLI_STATS s{};
        append(v, s);
        return v;
    }
    case MGTMSG_HMPSTAT_MSG:
        return reply_hmp();
    case MGTMSG_REMCLI_MSG:
        return header_only(MGTMSG_REMCLI_RPY_MSG, 1, 0);
    default:
        // Types without a handler are refused like a header out of step.
        *close = true;
        return {};
    }
}

// ---- Model
// -------------------------------------------------------------------------------------------------

PeerHost& MgtPeer::local() {
    return *find_host(local_id_);
}

PeerHost* MgtPeer::find_host(uint32_t host_id) {
    for (PeerHost& h : hosts_)
        if (h.host_id == host_id)
            return &h;
    return nullptr;
}

void MgtPeer::bump() {
    ++statver_;
    cv_.notify_all();
}

// Joins and leaves under way complete once the polls that may still see them have passed.
void MgtPeer::advance_transitions() {
    bool pending = std::any_of(hosts_.begin(), hosts_.end(), [](const PeerHost& h) {
        return h.status == MGTI_HOST_JOINING || h.status == MGTI_HOST_LEAVING;
    });
    if (!pending)
        return;
    if (polls_left_ > 0) {
        --polls_left_;
        return;
    }
    for (PeerHost& h : hosts_) {
        if (h.status == MGTI_HOST_JOINING)
            h.status = MGTI_HOST_ACTIVE;
        else if (h.status == MGTI_HOST_LEAVING)
            h.status = MGTI_HOST_INACTIVE;
    }
    glob_op_ = 0;
    bump();
}

std::vector<uint8_t> MgtPeer::reply_hlist() {
    std::lock_guard<std::mutex> g(mu_);
    advance_transitions();
    std::vector<uint8_t> v;
    MGTMSG_HLIST head{};
    head.hdr = reply_hdr(MGTMSG_HLIST_RPY_MSG, 1, 0);
    head.listsz = uint32_t(hosts_.size());
    append(v, head);
    for (const PeerHost& h : hosts_) {
        MGTI_HLIST_ENTRY e{};
        e.host_id = h.host_id;
        e.is_local = h.host_id == local_id_ ? 1 : 0;
        e.status = h.status;
        append(v, e);
    }
    return v;
}

std::vector<uint8_t> MgtPeer::reply_hinfo(const PeerRequest& rq) {
    std::lock_guard<std::mutex> g(mu_);
    advance_transitions();
    auto m = std::make_unique<MGTMSG_HINFO>();
    uint32_t want = uint32_t(rq.hdr.param);
    if (want == kLoopback)
        want = local_id_;
    PeerHost* h = find_host(want);
    int32_t result = 1;
    if (h == nullptr) {
        result = MGTI_HOST_OP_NO_CONN;
    } else {
        m->hinfo = h->hinfo;
        m->hinfo.host_id = h->host_id;
        m->hinfo.status = h->status;
        m->hinfo.is_local = h->host_id == local_id_ ? 1 : 0;
        if (!h->reachable) {
            m->hinfo.status = MGTI_HOST_UNKNOWN;
            result = MGTI_HOST_OP_NO_ANSWER;
        }
    }
    m->hdr = reply_hdr(MGTMSG_HINFO_GET_RPY_MSG, result, 0);
    std::vector<uint8_t> v;
    append(v, *m);
    return v;
}

std::vector<uint8_t> MgtPeer::reply_hinfo_set(const PeerRequest& rq, uint16_t* restart_port) {
    std::lock_guard<std::mutex> g(mu_);
    MGTI_HOST_INFO r;
    std::memcpy(&r, rq.body.data(), sizeof r);
    uint32_t target = uint32_t(rq.hdr.param);
    PeerHost* h = r.is_local ? &local() : find_host(target);
    if (h == nullptr)
        return header_only(MGTMSG_HINFO_SET_RPY_MSG, MGTI_HOST_OP_NO_CONN, 0);
    if (!h->reachable)
        return header_only(MGTMSG_HINFO_SET_RPY_MSG, MGTI_HOST_OP_NO_ANSWER, target);
    if (h->status == MGTI_HOST_NOT_CONNECTED)
        h->status = MGTI_HOST_INACTIVE;
    int32_t result = 1;
    if (needs_restart(h->hinfo, r))
        result = h->status == MGTI_HOST_INACTIVE ? MGTI_HOST_OP_DONE_RESTART : MGTI_HOST_OP_DONE_ERR;
    // Another host's restart is that host's business: the answering daemon reports plain success.
    const bool forwarded = h->host_id != local_id_;

    if (result != MGTI_HOST_OP_DONE_ERR) {
        r.status = h->hinfo.status;
        r.is_local = 0;
        h->hinfo = r;
        if (result == MGTI_HOST_OP_DONE_RESTART && !forwarded)
            *restart_port = uint16_t(r.disc_port);
    }
    if (forwarded && result == MGTI_HOST_OP_DONE_RESTART)
        result = 1;
    return header_only(MGTMSG_HINFO_SET_RPY_MSG, result, target);
}

std::vector<uint8_t> MgtPeer::reply_storinfo() {
    std::lock_guard<std::mutex> g(mu_);
    advance_transitions();
    MGTMSG_STORINFO m{};
    m.hdr = reply_hdr(MGTMSG_STORINFO_GET_RPY_MSG, 1, 0);
    m.storinfo = counts_;
    uint32_t members = 0;
    for (const PeerHost& h : hosts_)
        members += (h.status == MGTI_HOST_ACTIVE || h.status == MGTI_HOST_LEAVING) ? 1 : 0;
    m.storinfo.num_hosts = members;
    m.storinfo.status = !in_group_     ? MGTI_STORE_UNKNOWN
                        : members == 0 ? MGTI_STORE_INACTIVE
                                       : MGTI_STORE_ACTIVE;
    std::vector<uint8_t> v;
    append(v, m);
    return v;
}

int MgtPeer::local_command(uint32_t cmd, uint32_t* errval) {
    PeerHost& l = local();
    switch (cmd) {
    case MGTI_CMD_JOIN:
        // Inactive, connected to a group or not (a fresh daemon is inactive in no group).
        if (l.status != MGTI_HOST_INACTIVE && l.status != MGTI_HOST_NOT_CONNECTED)
            *errval = l.status == MGTI_HOST_JOINING ? 18 : 17;
        else if (!in_group_)
            *errval = 201;
        else {
            l.status = MGTI_HOST_JOINING;
            polls_left_ = transition_polls_;
            bump();
        }
        break;
    case MGTI_CMD_LEAVE:
        if (l.status != MGTI_HOST_ACTIVE)
            *errval = 19;
        else if (!in_group_)
            *errval = 201;
        else {
            l.status = MGTI_HOST_LEAVING;
            polls_left_ = transition_polls_;
            bump();
        }
        break;
    case MGTI_CMD_GROUP_CONNECT:
        *errval = in_group_ ? 200 : 204; // no group host could be reached
        break;
    case MGTI_CMD_GROUP_CONNECT_CREATE:
    case MGTI_CMD_GROUP_CREATE:
        if (in_group_) {
            *errval = 200;
        } else {
            in_group_ = true;
            l.status = MGTI_HOST_INACTIVE;
            bump();
        }
        break;
    case MGTI_CMD_GROUP_DISCONNECT:
        if (!in_group_) {
            *errval = 201;
        } else {
            in_group_ = false;
            l.status = MGTI_HOST_NOT_CONNECTED;
            bump();
        }
        break;
    default: // restarts, statistics, key pair and memory are carried out without a visible change
        break;
    }
    return *errval == 0 ? 1 : MGTI_HOST_OP_REFUSED;
}

int MgtPeer::all_hosts_command(uint32_t cmd, uint32_t* errval) {
    switch (cmd) {
    case MGTI_CMD_JOIN:
    case MGTI_CMD_LEAVE:
        if (!in_group_) {
            *errval = 201;
        } else if (glob_op_ != 0) {
            *errval = 20;
        } else {
            glob_op_ = cmd;
            for (PeerHost& h : hosts_) {
                if (cmd == MGTI_CMD_JOIN && h.status == MGTI_HOST_INACTIVE)
                    h.status = MGTI_HOST_JOINING;
                if (cmd == MGTI_CMD_LEAVE && h.status == MGTI_HOST_ACTIVE)
                    h.status = MGTI_HOST_LEAVING;
            }
            polls_left_ = transition_polls_;
            bump();
        }
        break;
    case MGTI_CMD_RESTART:
    case MGTI_CMD_RESTART_NOW:
    case MGTI_CMD_LOG_STATS:
    case MGTI_CMD_FREE_MEM:
        break;
    default:
        *errval = MGTI_ERR_CMD_MIN; // a global command that does not exist
        break;
    }
    return *errval == 0 ? 1 : MGTI_HOST_OP_REFUSED;
}

std::vector<uint8_t> MgtPeer::reply_host_cmd(const PeerRequest& rq) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t target = uint32_t(rq.hdr.param);
    const uint32_t cmd = rq.hdr.param2;
    uint32_t errval = 0;
    int result;
    if (target == kLoopback || target == local_id_) {
        result = local_command(cmd, &errval);
    } else if (target == MGTI_ALL_HOSTS) {
        result = all_hosts_command(cmd, &errval);
    } else {
        PeerHost* h = find_host(target);
        if (h == nullptr)
            return header_only(MGTMSG_HOST_CMD_RPY_MSG, MGTI_HOST_OP_NO_CONN, 0);
        if (!h->reachable)
            return header_only(MGTMSG_HOST_CMD_RPY_MSG, MGTI_HOST_OP_NO_ANSWER, 0);
        result = 1;
        if (cmd == MGTI_CMD_JOIN || cmd == MGTI_CMD_LEAVE) {
            const uint32_t need = cmd == MGTI_CMD_JOIN ? MGTI_HOST_INACTIVE : MGTI_HOST_ACTIVE;
            if (h->status != need) {
                // The answering host's own refusal comes back as -1 with its error value.
                errval = cmd == MGTI_CMD_JOIN ? 17 : 19;
                result = MGTI_HOST_OP_DONE_ERR;
            } else {
                h->status = cmd == MGTI_CMD_JOIN ? MGTI_HOST_JOINING : MGTI_HOST_LEAVING;
                polls_left_ = transition_polls_;
                bump();
            }
        }
    }
    return header_only(MGTMSG_HOST_CMD_RPY_MSG, result, result == 1 ? target : errval);
}

std::vector<uint8_t> MgtPeer::reply_await(Conn* c) {
    std::unique_lock<std::mutex> g(mu_);
    // At most two waits of 5 seconds for a change this connection has not seen.
    for (int i = 0; i < 2 && c->statver == statver_ && !stopping_; ++i)
        cv_.wait_for(g, std::chrono::milliseconds(5000), [&] { return c->statver != statver_ || stopping_; });
    c->statver = statver_;
    return header_only(MGTMSG_AWAIT_CHG_RPY_MSG, 1, MGTI_ALL_HOSTS);
}

std::vector<uint8_t> MgtPeer::reply_store_test() {
    std::lock_guard<std::mutex> g(mu_);
    if (!in_group_)
        return header_only(MGTMSG_STORE_TEST_RPY_MSG, MGTI_HOST_OP_FAILED_VAL, 21);
    if (local().status != MGTI_HOST_ACTIVE)
        return header_only(MGTMSG_STORE_TEST_RPY_MSG, MGTI_HOST_OP_FAILED_VAL, 23);
    return header_only(MGTMSG_STORE_TEST_RPY_MSG, 1, 0);
}

std::vector<uint8_t> MgtPeer::reply_hmp() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint8_t> v;
    append(v, reply_hdr(MGTMSG_HMPSTAT_RPY_MSG, 1, 0));
    const bool active = local().status == MGTI_HOST_ACTIVE;
    for (uint32_t p = 0; p < MGTI_MAX_NPART; ++p) {
        MGTI_HMP_ENTRY e{};
        e.status = active ? MGTI_REGION_READY : MGTI_REGION_UNKNOWN;
        e.master = active ? local_id_ : 0;
        append(v, e);
    }
    return v;
}

// ---- Scripting and model access
// ----------------------------------------------------------------------------

void MgtPeer::set_handler(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
}

std::vector<PeerRequest> MgtPeer::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<PeerRequest> MgtPeer::requests_of_type(uint32_t msg_type) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<PeerRequest> out;
    for (const PeerRequest& r : requests_)
        if (r.hdr.msg_type == msg_type)
            out.push_back(r);
    return out;
}

void MgtPeer::clear_requests() {
    std::lock_guard<std::mutex> g(mu_);
    requests_.clear();
}

bool MgtPeer::wait_for(uint32_t msg_type, size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, deadline, [&] {
        return size_t(std::count_if(requests_.begin(), requests_.end(),
                                    [&](const PeerRequest& r) { return r.hdr.msg_type == msg_type; })) >= n;
    });
}

int MgtPeer::connections() {
    std::lock_guard<std::mutex> g(mu_);
    return nconn_;
}

bool MgtPeer::wait_connections(int n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, deadline, [&] { return nconn_ >= n; });
}

int MgtPeer::open_connections() {
    std::lock_guard<std::mutex> g(mu_);
    return int(std::count_if(conns_.begin(), conns_.end(), [](const Conn* c) { return !c->done; }));
}

MGTI_HOST_INFO MgtPeer::local_record() {
    std::lock_guard<std::mutex> g(mu_);
    return local().hinfo;
}

void MgtPeer::set_local_record(const MGTI_HOST_INFO& h) {
    std::lock_guard<std::mutex> g(mu_);
    local().hinfo = h;
}

void MgtPeer::form_group() {
    std::lock_guard<std::mutex> g(mu_);
    in_group_ = true;
    if (local().status == MGTI_HOST_NOT_CONNECTED)
        local().status = MGTI_HOST_INACTIVE;
    bump();
}

void MgtPeer::add_host(uint32_t host_id, uint32_t status, bool reachable) {
    std::lock_guard<std::mutex> g(mu_);
    PeerHost h;
    h.host_id = host_id;
    h.status = status;
    h.reachable = reachable;
    Params_init(&h.hinfo);
    h.hinfo.host_id = host_id;
    h.hinfo.net_interface = host_id;
    h.hinfo.use_multicast = 0;
    h.hinfo.num_if = 1;
    h.hinfo.if_list[0] = host_id;
    hosts_.push_back(h);
    std::sort(hosts_.begin(), hosts_.end(),
              [](const PeerHost& a, const PeerHost& b) { return a.host_id < b.host_id; });
    bump();
}

void MgtPeer::set_status(uint32_t host_id, uint32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    if (PeerHost* h = find_host(host_id))
        h->status = status;
    bump();
}

void MgtPeer::remove_host(uint32_t host_id) {
    std::lock_guard<std::mutex> g(mu_);
    hosts_.erase(std::remove_if(hosts_.begin(), hosts_.end(),
                                [host_id](const PeerHost& h) { return h.host_id == host_id; }),
                 hosts_.end());
    bump();
}

uint32_t MgtPeer::status_of(uint32_t host_id) {
    std::lock_guard<std::mutex> g(mu_);
    PeerHost* h = find_host(host_id);
    return h ? h->status : MGTI_HOST_UNKNOWN;
}

void MgtPeer::set_transition_polls(int n) {
    std::lock_guard<std::mutex> g(mu_);
    transition_polls_ = n;
}

void MgtPeer::set_storinfo_counts(const MGTI_STOR_INFO& counts) {
    std::lock_guard<std::mutex> g(mu_);
    counts_ = counts;
}

} // namespace vesk_test
