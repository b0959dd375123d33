// Scripted management peer (test support, never installed): a small server on 127.0.0.1 that answers the
// management protocol the way a daemon does for the requests the management library and the vesk tool send.
// It keeps a model of one daemon and the hosts of its store (statuses as management clients see them, the
// host records, whether the daemon belongs to a host group, joins and leaves in progress, a status version
// that wakes host-change waits), records every request byte for byte, and lets a test script the reply to
// any request. The same tests move to a real veskd once it exists.
//
// A program that uses the peer runs in a network of its own when it can (private_net.h): the peer listens on
// a port the kernel picks on one loopback address and then needs the same port on another, which a busy
// program beside it (a fuzzer connecting thousands of times from that address) may hold in TIME_WAIT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../harness/private_net.h"
#include "mgtcli/mgt_msg.h"

namespace vesk_test {

struct PeerRequest {
    MGTMSG_HDR hdr;
    std::vector<uint8_t> raw;  // the 48 header bytes as received
    std::vector<uint8_t> body; // the body bytes the request type carries
    int conn;                  // connection number, 1, 2, ... in accept order
};

struct PeerReply {
    enum Action {
        kModel, // answer as the model says
        kBytes, // write bytes as they are
        kClose, // close the connection without answering
        kStall, // answer nothing and keep the connection until the client drops it or the peer stops
    };
    Action action = kModel;
    std::vector<uint8_t> bytes;
    bool close_after = false;
};

struct PeerHost {
    uint32_t host_id = 0;
    uint32_t status = MGTI_HOST_INACTIVE; // as management clients see it
    bool reachable = true;                // answers requests forwarded to it
    MGTI_HOST_INFO hinfo{};
};

// The bytes of a reply header, for scripted replies.
std::vector<uint8_t> header_bytes(uint32_t type, int32_t param, uint32_t param2,
                                  uint32_t code = MGTMSG_HDR_CODE, uint32_t len = 0);

class MgtPeer {
public:
    using Handler = std::function<PeerReply(const PeerRequest&)>;

    // A handler that answers requests of one type with the given bytes and leaves the others to the model.
    static Handler reply_to(uint32_t type, std::vector<uint8_t> bytes, bool close_after = false);

    // A fresh daemon: this host (local_id) alone, in no host group, status 7, with the parameter defaults,
    // use_multicast off and this peer's port as its management port. It listens on listen_addr (a 127/8
    // address) at the given port, or a free one, and on local_id too when that is a 127/8 address, so that a
    // client reaches the daemon at its host address as well.
    explicit MgtPeer(uint32_t local_id = 0x7F010002, uint32_t listen_addr = 0x7F000001, uint16_t port = 0);
    ~MgtPeer();
    MgtPeer(const MgtPeer&) = delete;
    MgtPeer& operator=(const MgtPeer&) = delete;

    uint16_t port() const { return port_; }
    void stop();

    // ---- Scripting ----
    void set_handler(Handler h);
    std::vector<PeerRequest> requests();
    std::vector<PeerRequest> requests_of_type(uint32_t msg_type);
    void clear_requests();
    bool wait_for(uint32_t msg_type, size_t n, std::chrono::milliseconds deadline);
    int connections();
    // Waits until n connections were accepted in all, at most the deadline.
    bool wait_connections(int n, std::chrono::milliseconds deadline);
    int open_connections();

    // ---- The model ----
    // Back to a fresh daemon (the handler and the recorded requests go too).
    void reset();
    uint32_t local_id() const { return local_id_; }
    MGTI_HOST_INFO local_record();
    void set_local_record(const MGTI_HOST_INFO& h);
    // Connect to a host group (as create_group does).
    void form_group();
    // Adds another host of the group (status as given), or changes a host's status; both wake change waits.
    void add_host(uint32_t host_id, uint32_t status, bool reachable = true);
    void set_status(uint32_t host_id, uint32_t status);
    // A host stops reporting: it leaves the list.
    void remove_host(uint32_t host_id);
    uint32_t status_of(uint32_t host_id);
    // Host-list, host-information and store-information requests answered while a join or leave is still
    // under way before it completes (0: the next such request already sees it completed).
    void set_transition_polls(int n);
    void set_storinfo_counts(const MGTI_STOR_INFO& counts);

    // Picks a free loopback port for a test to hand to the peer (the peer listens there after a restart).
    static uint16_t free_port();

private:
    struct Conn;
    void listen_on(uint16_t port);
    void close_listeners();
    void accept_loop();
    void serve(Conn* c);
    bool read_request(Conn* c, PeerRequest* rq);
    bool answer(Conn* c, const PeerRequest& rq);
    void restart_on(uint16_t port);
    void close_all_connections();

    // Model answers (mu_ held by the caller where noted).
    std::vector<uint8_t> model_reply(Conn* c, const PeerRequest& rq, bool* close, uint16_t* restart_port);
    std::vector<uint8_t> reply_hlist();
    std::vector<uint8_t> reply_hinfo(const PeerRequest& rq);
    std::vector<uint8_t> reply_hinfo_set(const PeerRequest& rq, uint16_t* restart_port);
    std::vector<uint8_t> reply_storinfo();
    std::vector<uint8_t> reply_host_cmd(const PeerRequest& rq);
    std::vector<uint8_t> reply_await(Conn* c);
    std::vector<uint8_t> reply_store_test();
    std::vector<uint8_t> reply_hmp();
    int local_command(uint32_t cmd, uint32_t* errval);
    int all_hosts_command(uint32_t cmd, uint32_t* errval);
    PeerHost* find_host(uint32_t host_id);
    PeerHost& local();
    PeerHost fresh_local() const;
    void advance_transitions();
    void bump();

    const uint32_t local_id_;
    const uint32_t listen_addr_;
    uint16_t port_ = 0;
    std::vector<int> lsocks_; // listeners
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<Conn*> conns_;
    int nconn_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<PeerRequest> requests_;

    // Model.
    std::vector<PeerHost> hosts_; // ascending host id
    bool in_group_ = false;
    uint32_t statver_ = 1;
    uint32_t glob_op_ = 0;
    int transition_polls_ = 0;
    int polls_left_ = 0;
    MGTI_STOR_INFO counts_{};
    uint32_t epoch_ = 0x5EED;
};

} // namespace vesk_test
