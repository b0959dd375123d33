// The driver the store-level benchmarks share: real veskd daemons on namespace hosts (tests/harness/) that
// form their store, join it and place the partitions, beside redis-server on the same hosts (one server, or a
// Redis Cluster of three masters with a replica each, every replica on another host than its master), and
// the figures both sides are compared by: processor time, resident memory, system calls and context
// switches of the server processes, read from /proc and, where it runs, perf stat.
#pragma once

#include "netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace store_bench {

using namespace std::chrono_literals;
using vesk::testnet::Host;
using vesk::testnet::Network;
using vesk::testnet::Proc;
using vesk::testnet::RunResult;

constexpr int kSvrPort = 721; // the service port of a daemon run as root

inline int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step = 100ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- what a server process costs --------------------------------------------------------------------------

// Processor time (user + system) of a process and all its threads so far, in seconds.
inline double cpu_seconds(pid_t pid) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(s.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th of the line.
    for (int i = 3; i <= 15 && in >> f; i++) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(const std::vector<pid_t>& pids) {
    double t = 0;
    for (pid_t p : pids)
        t += cpu_seconds(p);
    return t;
}

// Resident bytes of a process (VmRSS).
inline long long rss_bytes(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Context switches (voluntary and not) of every thread a process has now.
inline long long ctx_switches(pid_t pid) {
    long long n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream in(slurp(dir + "/" + e->d_name + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::stoll(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return n;
}

// What a set of server processes spent while a phase ran: processor seconds, and system calls and context
// switches where perf counts them (else context switches from /proc and no system calls).
struct Cost {
    double cpu = 0;
    long long syscalls = -1;
    long long ctxsw = -1;
    std::map<std::string, long long> events; // every event perf stat counted, by name
};

class Cost_meter {
public:
    // extra: further perf events to count (e.g. syscalls:sys_enter_sched_yield), found in Cost::events.
    explicit Cost_meter(std::vector<pid_t> pids, std::vector<std::string> extra = {})
        : pids_(std::move(pids)), extra_(std::move(extra)) {
        cpu0_ = cpu_seconds(pids_);
        for (pid_t p : pids_)
            ctx0_ += ctx_switches(p);
        start_perf();
    }
    ~Cost_meter() { stop_perf(); }
    Cost_meter(const Cost_meter&) = delete;
    Cost_meter& operator=(const Cost_meter&) = delete;

    Cost stop() {
        Cost c;
        c.cpu = cpu_seconds(pids_) - cpu0_;
        long long ctx1 = 0;
        for (pid_t p : pids_)
            ctx1 += ctx_switches(p);
        c.ctxsw = ctx1 - ctx0_;
        if (stop_perf())
            read_perf_csv(out_, &c);
        unlink(out_.c_str());
        return c;
    }

    // The system calls and context switches of a perf stat -x , output file, into *c.
    static void read_perf_csv(const std::string& path, Cost* c) {
        std::istringstream in(slurp(path));
        std::string line;
        while (std::getline(in, line)) {
            // CSV: count,unit,event,...
            const size_t a = line.find(','), b = line.find(',', a + 1), e = line.find(',', b + 1);
            if (a == std::string::npos || b == std::string::npos)
                continue;
            const std::string count = line.substr(0, a), event = line.substr(b + 1, e - b - 1);
            if (count.empty() || !isdigit(static_cast<unsigned char>(count[0])))
                continue;
            c->events[event] = std::stoll(count);
            if (event == "raw_syscalls:sys_enter")
                c->syscalls = std::stoll(count);
            else if (event == "context-switches")
                c->ctxsw = std::stoll(count);
        }
    }

private:
    void start_perf() {
        if (access("/usr/bin/perf", X_OK) != 0 || pids_.empty())
            return;
        char tmpl[] = "/tmp/vesk-bench-perf-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        close(fd);
        out_ = tmpl;
        std::string list;
        for (pid_t p : pids_)
            list += (list.empty() ? "" : ",") + std::to_string(p);
        std::string events = "raw_syscalls:sys_enter,context-switches";
        for (const std::string& e : extra_)
            events += "," + e;
        std::vector<std::string> argv = {"perf", "stat", "-x", ",", "-o", out_, "-e", events, "-p", list};
        std::vector<char*> av;
        for (auto& s : argv)
            av.push_back(s.data());
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&perf_, "/usr/bin/perf", &fa, nullptr, av.data(), environ) != 0)
            perf_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // perf attaches to the threads before it counts: give it the moment it needs.
        std::this_thread::sleep_for(300ms);
    }
    bool stop_perf() {
        if (perf_ <= 0)
            return false;
        kill(perf_, SIGINT);
        int st = 0;
        waitpid(perf_, &st, 0);
        perf_ = -1;
        return true;
    }

    std::vector<pid_t> pids_;
    std::vector<std::string> extra_;
    double cpu0_ = 0;
    long long ctx0_ = 0;
    pid_t perf_ = -1;
    std::string out_;
};

// A client program run under perf stat: the system calls and context switches of the whole process (its
// start-up included, which a run of many requests makes small). Without perf: no wrap, nothing counted.
class Client_counter {
public:
    Client_counter() {
        if (access("/usr/bin/perf", X_OK) != 0)
            return;
        char tmpl[] = "/tmp/vesk-bench-perfc-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        close(fd);
        out_ = tmpl;
    }
    ~Client_counter() {
        if (!out_.empty())
            unlink(out_.c_str());
    }
    Client_counter(const Client_counter&) = delete;
    Client_counter& operator=(const Client_counter&) = delete;

    std::vector<std::string> wrap() const {
        if (out_.empty())
            return {};
        return {"perf", "stat", "-x", ",", "-o", out_, "-e", "raw_syscalls:sys_enter,context-switches", "--"};
    }
    Cost read() const {
        Cost c;
        if (!out_.empty())
            Cost_meter::read_perf_csv(out_, &c);
        return c;
    }

private:
    std::string out_;
};

// ---- our store on namespace hosts -------------------------------------------------------------------------

// Daemons on hosts 0..n-1 of a test network, each with a home of its own (parameters file naming every host
// as a group host, no multicast), formed into one store whose partitions are placed over all of them.
class Vesk_hosts {
public:
    Vesk_hosts(Network& net, int n, std::string veskd, std::string tool, std::string client)
        : net_(net), n_(n), veskd_(std::move(veskd)), tool_(std::move(tool)), client_(std::move(client)) {}
    ~Vesk_hosts() { stop(); }

    int size() const { return n_; }
    const std::string& home(int i) const { return homes_[size_t(i)]; }
    pid_t pid(int i) const { return procs_[size_t(i)] ? procs_[size_t(i)]->pid() : -1; }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> v;
        for (int i = 0; i < n_; i++)
            if (pid(i) > 0)
                v.push_back(pid(i));
        return v;
    }

    // "" when every host is active and the partitions are spread over them, else what did not happen.
    std::string start(const std::string& extra_params = "") {
        std::string peers = "use_multicast     0\n";
        for (int i = 0; i < n_; i++)
            peers += "group_host        " + net_.host(i).addr() + "\n";
        procs_.resize(size_t(n_));
        for (int i = 0; i < n_; i++) {
            const std::string home = net_.tmpdir() + "/vesk" + std::to_string(i);
            mkdir(home.c_str(), 0755);
            symlink(veskd_.c_str(), (home + "/veskd").c_str());
            std::ofstream(home + "/vesk_params.txt") << "net_interface     192.0.2.0\n"
                                                        "subnet_mask       255.255.255.0\n"
                                                        "startup_delay     0\n"
                                                     << peers << extra_params;
            homes_.push_back(home);
            spawn(i);
        }
        for (int i = 0; i < n_; i++)
            if (!wait_for([&] { return started(i) > 0; }, 120s))
                return "daemon " + std::to_string(i) + " did not start";
        if (tool(0, {"join", "all"}).exit_code != 0)
            return "join refused";
        if (!wait_for([&] { return active(0) == n_; }, 180s))
            return "the hosts did not become active";
        if (!placed(0, n_, 300s))
            return "the partitions were not placed";
        return "";
    }

    RunResult tool(int i, const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + home(i), tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        return net_.host(i).run(argv, limit);
    }
    // Runs the benchmark client program on host i with the host's daemon home.
    // env: further NAME=value settings for the client.
    // wrap: a command the client runs under (perf stat -- ...), or none.
    RunResult client(int i, const std::vector<std::string>& args, std::chrono::milliseconds limit = 600s,
                     const std::vector<std::string>& env = {}, const std::vector<std::string>& wrap = {}) {
        std::vector<std::string> argv = wrap;
        argv.insert(argv.end(), {"env", "VESK_HOME=" + home(i) + "/"});
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(client_);
        argv.insert(argv.end(), args.begin(), args.end());
        return net_.host(i).run(argv, limit);
    }
    std::unique_ptr<Proc> spawn_client(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + home(i) + "/", client_};
        argv.insert(argv.end(), args.begin(), args.end());
        return net_.host(i).spawn(argv, {}, true);
    }
    // Hosts that report ACTIVE, as host i sees them.
    int active(int i) { return int(count_of(tool(i, {"query", "all"}).output, "  status: ACTIVE")); }
    // Partition -> address of its master ("0.0.0.0" none), as host i reports it.
    std::map<unsigned, std::string> masters(int i) {
        std::istringstream in(client(i, {"masters"}, 60s).output);
        std::map<unsigned, std::string> m;
        std::string tag, host;
        unsigned p;
        while (in >> tag >> p >> host)
            if (tag == "P")
                m[p] = host;
        return m;
    }
    // Whether every partition is mastered by one of nhosts hosts in about equal shares.
    bool placed(int i, int nhosts, std::chrono::milliseconds limit) {
        return wait_for(
            [&] {
                std::map<std::string, int> n;
                for (const auto& [p, h] : masters(i))
                    n[h]++;
                if (int(n.size()) != nhosts || n.count("0.0.0.0"))
                    return false;
                for (const auto& [h, c] : n)
                    if (c < 1024 / nhosts - 16 || c > 1024 / nhosts + 16)
                        return false;
                return true;
            },
            limit, 500ms);
    }
    void kill(int i) {
        if (procs_[size_t(i)]) {
            procs_[size_t(i)]->kill_now();
            procs_[size_t(i)]->wait(30s);
        }
    }
    // Starts host i's daemon again and joins it; "" or what failed.
    std::string restart_and_join(int i) {
        const size_t before = started(i);
        spawn(i);
        if (!wait_for([&] { return started(i) > before; }, 120s))
            return "the daemon did not start again";
        if (!wait_for([&] { return tool(i, {"join"}).exit_code == 0; }, 120s))
            return "join refused";
        return "";
    }
    void stop() {
        for (auto& p : procs_)
            if (p)
                p->stop();
        procs_.clear();
    }

private:
    void spawn(int i) { procs_[size_t(i)] = net_.host(i).spawn({veskd_, "-d"}, {"VESK_HOME=" + home(i)}); }
    size_t started(int i) {
        return count_of(slurp(home(i) + "/vesk_tlog0.txt"), "Membership check completed.");
    }

    Network& net_;
    int n_;
    std::string veskd_, tool_, client_;
    std::vector<std::string> homes_;
    std::vector<std::unique_ptr<Proc>> procs_;
};

// ---- Redis -----------------------------------------------------------------------------------------------

// What redis-benchmark reported for one test: requests per second and the median latency.
struct Redis_result {
    double rps = 0;
    double p50_us = 0;
};

// redis-benchmark's CSV ("test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",...), by test name.
inline std::map<std::string, Redis_result> parse_redis_benchmark(const std::string& out) {
    std::map<std::string, Redis_result> r;
    const std::regex line("\"([A-Z]+)\",\"([0-9.]+)\",\"([0-9.]+)\",\"([0-9.]+)\",\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        r[(*it)[1].str()] = Redis_result{std::stod((*it)[2].str()), std::stod((*it)[5].str()) * 1000.0};
    return r;
}

// Runs f on a thread that has entered the namespace (the sockets it makes stay in it); nothing when the
// namespace cannot be entered.
inline void in_ns(const std::string& ns, const std::function<void()>& f) {
    std::thread t([&] {
        const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        const int ok = setns(nsfd, CLONE_NEWNET);
        close(nsfd);
        if (ok == 0)
            f();
    });
    t.join();
}

// A pipelined Redis connection opened from inside a namespace host (the socket stays in its namespace).
class Resp_conn {
public:
    Resp_conn(const std::string& ns, const std::string& addr, int port) {
        in_ns(ns, [&] {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
            if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                fd_ = s;
            else
                close(s);
        });
    }
    ~Resp_conn() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Sends the commands (each a list of arguments) and reads one reply per command; the number of replies
    // that were not errors, or -1 when the connection failed.
    long run(const std::vector<std::vector<std::string>>& cmds) {
        std::string out;
        for (const auto& c : cmds) {
            out += "*" + std::to_string(c.size()) + "\r\n";
            for (const auto& a : c)
                out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        }
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return -1;
            at += size_t(n);
        }
        long good = 0;
        for (size_t i = 0; i < cmds.size(); i++) {
            std::string line;
            if (!read_line(&line))
                return -1;
            if (line.empty() || line[0] == '-')
                continue;
            good++;
            if (line[0] == '$' && std::stol(line.substr(1)) >= 0) {
                std::string skip;
                if (!read_bytes(std::stol(line.substr(1)) + 2))
                    return -1;
            }
        }
        return good;
    }

private:
    bool fill() {
        char b[65536];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0)
            return false;
        buf_.append(b, size_t(n));
        return true;
    }
    bool read_line(std::string* line) {
        for (;;) {
            const size_t e = buf_.find("\r\n", pos_);
            if (e != std::string::npos) {
                *line = buf_.substr(pos_, e - pos_);
                pos_ = e + 2;
                compact();
                return true;
            }
            if (!fill())
                return false;
        }
    }
    bool read_bytes(long n) {
        while (long(buf_.size() - pos_) < n)
            if (!fill())
                return false;
        pos_ += size_t(n);
        compact();
        return true;
    }
    void compact() {
        if (pos_ > 1 << 20) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }
    int fd_ = -1;
    std::string buf_;
    size_t pos_ = 0;
};

// One redis-server on a namespace host, persistence off.
class Redis_server {
public:
    Redis_server(Host& h, const std::string& dir, int port, const std::vector<std::string>& extra = {})
        : host_(h), port_(port) {
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> argv = {
            "redis-server",     "--port", std::to_string(port), "--bind", h.addr(), "127.0.0.1",
            "--save",           "",       "--appendonly",       "no",     "--dir",  dir,
            "--protected-mode", "no"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv_ = argv;
        proc_ = h.spawn(argv);
    }
    bool ready() { return proc_->wait_output("Ready to accept connections", 30s); }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    int port() const { return port_; }
    Host& host() { return host_; }
    void kill() {
        proc_->kill_now();
        proc_->wait(10s);
    }
    void restart() { proc_ = host_.spawn(argv_); }

private:
    Host& host_;
    int port_;
    std::vector<std::string> argv_;
    std::unique_ptr<Proc> proc_;
};

// The cluster's key hash: CRC16 (XMODEM) of the key modulo 16384.
inline unsigned redis_slot(const std::string& s) {
    unsigned crc = 0;
    for (unsigned char c : s) {
        crc ^= unsigned(c) << 8;
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc % 16384;
}

// A Redis Cluster on hosts 0..n-1: a master on base_port and a replica on base_port + 1 of every host, each
// replica on another host than its master (redis-cli --cluster create places them so).
class Redis_cluster {
public:
    Redis_cluster(Network& net, int n, int base_port = 7000, int node_timeout_ms = 5000)
        : net_(net), n_(n), base_(base_port), timeout_ms_(node_timeout_ms) {}

    std::string start() {
        for (int k = 0; k < 2; k++)
            for (int h = 0; h < n_; h++)
                nodes_.push_back(std::make_unique<Redis_server>(
                    net_.host(h), net_.tmpdir() + "/redis" + std::to_string(h) + "-" + std::to_string(k),
                    base_ + k,
                    std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                             net_.tmpdir() + "/redis" + std::to_string(h) + "-" +
                                                 std::to_string(k) + "/nodes.conf",
                                             "--cluster-node-timeout", std::to_string(timeout_ms_)}));
        for (auto& nd : nodes_)
            if (!nd->ready())
                return "redis-server did not start";
        std::vector<std::string> args = {"--cluster", "create"};
        for (auto& nd : nodes_)
            args.push_back(nd->host().addr() + ":" + std::to_string(nd->port()));
        args.insert(args.end(), {"--cluster-replicas", "1", "--cluster-yes"});
        const RunResult r = cli(0, args, 120s);
        if (r.exit_code != 0)
            return "cluster create failed: " + r.output;
        if (!healthy(120s))
            return "the cluster did not become ok";
        // A replica that has not yet finished its first copy of its master's data refuses to take over
        // (its data counts as too old), so a master killed right after the start would never be replaced.
        if (!replicas_linked(120s))
            return "the replicas did not finish copying their masters";
        return "";
    }
    // Every replica's link to its master is up.
    bool replicas_linked(std::chrono::milliseconds limit) {
        return wait_for(
            [&] {
                for (auto& nd : nodes_) {
                    const std::string info =
                        cli(host_of(*nd), {"-h", nd->host().addr(), "-p", std::to_string(nd->port()), "info",
                                           "replication"})
                            .output;
                    if (info.find("role:slave") != std::string::npos &&
                        info.find("master_link_status:up") == std::string::npos)
                        return false;
                }
                return true;
            },
            limit, 200ms);
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> v;
        for (auto& nd : nodes_)
            v.push_back(nd->pid());
        return v;
    }
    RunResult cli(int host, const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
        std::vector<std::string> argv = {"redis-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return net_.host(host).run(argv, limit);
    }
    // cluster_state:ok and every slot served by a master that is not failed.
    bool healthy(std::chrono::milliseconds limit) {
        return wait_for(
            [&] {
                return cli(0, {"-h", net_.host(0).addr(), "-p", std::to_string(base_), "cluster", "info"})
                               .output.find("cluster_state:ok") != std::string::npos &&
                       covered() == 16384;
            },
            limit, 200ms);
    }
    // The masters that serve slots: "addr:port" -> slot ranges.
    std::map<std::string, std::vector<std::pair<unsigned, unsigned>>> masters() {
        std::map<std::string, std::vector<std::pair<unsigned, unsigned>>> m;
        std::istringstream in(
            cli(0, {"-h", net_.host(0).addr(), "-p", std::to_string(base_), "cluster", "nodes"}).output);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string id, addr, flags, master, ping, pong, epoch, state, range;
            ls >> id >> addr >> flags >> master >> ping >> pong >> epoch >> state;
            if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos)
                continue;
            addr = addr.substr(0, addr.find('@'));
            while (ls >> range) {
                unsigned a, b;
                if (std::sscanf(range.c_str(), "%u-%u", &a, &b) == 2)
                    m[addr].push_back({a, b});
                else if (std::sscanf(range.c_str(), "%u", &a) == 1)
                    m[addr].push_back({a, a});
            }
        }
        return m;
    }
    // The node that listens on host h at base_port + k.
    Redis_server& node(int h, int k) { return *nodes_[size_t(k * n_ + h)]; }
    // The node serving slots on host h, or null.
    Redis_server* master_on(int h) {
        for (const auto& [addr, ranges] : masters())
            for (auto& nd : nodes_)
                if (&nd->host() == &net_.host(h) &&
                    addr == nd->host().addr() + ":" + std::to_string(nd->port()) && !ranges.empty())
                    return nd.get();
        return nullptr;
    }
    // A key of one of the slots node nd serves.
    std::string key_on(Redis_server& nd) {
        const auto m = masters();
        auto it = m.find(nd.host().addr() + ":" + std::to_string(nd.port()));
        if (it == m.end() || it->second.empty())
            return "";
        const auto r = it->second.front();
        for (int i = 0;; i++) {
            const std::string k = "failover-" + std::to_string(i);
            const unsigned s = redis_slot(k);
            if (s >= r.first && s <= r.second)
                return k;
        }
    }
    void stop() { nodes_.clear(); }

private:
    int host_of(Redis_server& nd) {
        for (int h = 0; h < n_; h++)
            if (&nd.host() == &net_.host(h))
                return h;
        return 0;
    }
    unsigned covered() {
        unsigned n = 0;
        for (const auto& [addr, ranges] : masters())
            for (const auto& r : ranges)
                n += r.second - r.first + 1;
        return n;
    }
    Network& net_;
    int n_, base_, timeout_ms_;
    std::vector<std::unique_ptr<Redis_server>> nodes_;
};

} // namespace store_bench
