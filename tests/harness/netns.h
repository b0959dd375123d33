// Multi-host test networks: every test host is a network namespace of its own, joined to the other hosts of
// its network by a bridge that lives in a further namespace, so nothing of the test network is visible in the
// machine's own namespace and nothing routes out of it. Hosts get addresses in 192.0.2.0/24 (reserved for
// documentation), loopback and a multicast route on their link, and may run programs whose output the test
// collects. Faults: link down, random packet loss through nftables, killing TCP connections with `ss -K`,
// pausing processes with SIGSTOP/SIGCONT.
//
// Teardown is owned by a small reaper process started with the network: it waits on a pipe from the test and,
// when the pipe closes (normal teardown, a failed test, SIGINT, or the test process being killed on a ctest
// time-out), kills every process left in the network's namespaces by its id and deletes the namespaces.
// Names carry the test process id and a counter, so tests run in parallel under ctest -j.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::testnet {

// Result of a program run to completion.
struct RunResult {
    int exit_code = -1; // exit status, or 128 + signal number, or -1 when it did not end in time
    std::string output; // standard output and standard error, interleaved as written
};

// A process started inside a test host. Ended (by its own id) when the object goes away.
class Proc {
public:
    Proc(pid_t pid, std::string out_path, int in_fd = -1);
    ~Proc();
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the end; -1 when the deadline passed first (the process keeps running).
    int wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after grace; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    void kill_now();
    void pause();  // SIGSTOP
    void resume(); // SIGCONT
    std::string output() const;
    // The output from byte `from` on: what a caller that keeps its place reads, without copying again what
    // it has already seen (a daemon's output grows by a trace line per connection).
    std::string output_from(size_t from) const;
    // Writes one line to the process's standard input (spawned with with_stdin); false when it is gone.
    bool write_line(const std::string& line);
    // Closes the process's standard input.
    void close_input();
    // Waits until the output contains text; false at the deadline or when the process ended without it.
    bool wait_output(const std::string& text, std::chrono::milliseconds limit);

private:
    pid_t pid_;
    std::string out_path_;
    int in_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

class Network;

// One test host: a namespace with one link ("eth0") to the network's bridge.
class Host {
public:
    const std::string& ns() const { return ns_; }
    const std::string& addr() const { return addr_; } // dotted IPv4 address
    uint32_t host_id() const { return host_id_; }     // the address in host byte order
    int index() const { return index_; }

    // Starts argv inside the host; output goes to a file of the network's temporary directory.
    // With with_stdin the test writes to the program's standard input (Proc::write_line).
    std::unique_ptr<Proc> spawn(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {}, bool with_stdin = false);
    // Runs argv inside the host to its end (or the limit, after which it is killed).
    RunResult run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

    void link_down();
    void link_up();
    // Drops pct percent of the packets this host receives and sends (nftables, numgen random); 0 removes it.
    void set_loss(int pct);
    // Kills the host's TCP connections that match an `ss` filter, e.g. "dport = :722 or sport = :722".
    // Returns the number of connections killed.
    int kill_connections(const std::string& filter);

private:
    friend class Network;
    Host(Network* net, int index, std::string ns, std::string addr, uint32_t host_id)
        : net_(net), index_(index), ns_(std::move(ns)), addr_(std::move(addr)), host_id_(host_id) {}
    Network* net_;
    int index_;
    std::string ns_;
    std::string addr_;
    uint32_t host_id_;
    int nspawned_ = 0;
};

class Network {
public:
    // Whether this process can build test networks (root, namespaces, veth, bridge); why not otherwise.
    static bool available(std::string* why);

    // Builds a network of nhosts hosts with addresses 192.0.2.1, 192.0.2.2, ...
    explicit Network(int nhosts);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    Host& host(int i) { return *hosts_.at(i); }
    int size() const { return static_cast<int>(hosts_.size()); }
    const std::string& tmpdir() const { return tmpdir_; }
    // Every namespace of the network (the switch first), for tests of the teardown itself.
    std::vector<std::string> namespaces() const;
    // Tears down now (also done by the destructor); idempotent.
    void teardown();
    // With VESK_TEST_KEEP=<dir> in the environment: copies the network's temporary directory (what its
    // programs wrote there: daemons' homes with their traces, each program's output) to <dir>/<network name>,
    // with the test program's command line beside it, so that a failed run can be read after the network is
    // gone. Returns the copy's path; "" without the variable or when the copy failed.
    std::string keep_files() const;

private:
    friend class Host;
    void register_pid(pid_t pid);
    std::string tag_;
    std::string sw_ns_;
    std::string tmpdir_;
    std::vector<std::unique_ptr<Host>> hosts_;
    pid_t reaper_ = -1;
    int reaper_fd_ = -1;
};

// Runs a command in the machine's namespace (for the harness and its tests); exit status and output.
RunResult run_cmd(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
// Whether a namespace of that name exists.
bool netns_exists(const std::string& name);

} // namespace vesk::testnet

// In a GoogleTest body: skip with the reason when test networks cannot be built here.
#define VESK_REQUIRE_NETNS()                                                                                 \
    do {                                                                                                     \
        std::string vesk_netns_why_;                                                                         \
        if (!::vesk::testnet::Network::available(&vesk_netns_why_))                                          \
            GTEST_SKIP() << "needs root and network namespaces: " << vesk_netns_why_;                        \
    } while (0)
