// Helpers of the daemon's process tests: running veskd to its end with its output, a daemon started in a
// test host of its own (network namespace, temporary VESK_HOME), raw management connections opened inside
// a test host's namespace, and waiting for conditions with a deadline.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgtcli/mgt_msg.h"
#include "netns.h"

namespace veskd_test {

using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The processes whose program is the given file (zombies excluded), with their parent process ids.
inline std::map<int, int> processes_of(const std::string& program) {
    std::map<int, int> out;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char exe[PATH_MAX] = {};
        const std::string base = "/proc/" + std::string(e->d_name);
        const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || program != std::string(exe, size_t(n)))
            continue;
        // stat: pid (comm) state ppid ...
        const std::string st = slurp(base + "/stat");
        const size_t close = st.rfind(')');
        if (close == std::string::npos || close + 4 >= st.size() || st[close + 2] == 'Z')
            continue;
        out[int(pid)] = std::atoi(st.c_str() + close + 4);
    }
    closedir(d);
    return out;
}

// The path with its links resolved, or the path itself when it cannot be.
inline std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// How long a daemon may take to reach a state or answer: tests run on a machine shared with other work,
// where a daemon that starts in about a second may wait long for a processor; only reaching the state
// counts, and a test that reaches it sooner goes on at once.
constexpr std::chrono::milliseconds kSettle = 120s;

// Waits until cond holds; false at the deadline.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = kSettle) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// How often what occurs in s.
inline size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

struct ProgResult {
    int code = -1;
    std::string out, err;
};

// Runs veskd with the arguments and extra environment to its end; standard output and error apart.
inline ProgResult run_veskd(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    char dir_tmpl[] = "/tmp/veskd_runXXXXXX";
    std::string dir = mkdtemp(dir_tmpl);
    std::string out = dir + "/out", err = dir + "/err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> av = {VESKD_PATH};
    av.insert(av.end(), args.begin(), args.end());
    std::vector<std::string> ev;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VESK_HOME=", 10) != 0)
            ev.emplace_back(*e);
    ev.insert(ev.end(), env.begin(), env.end());
    std::vector<char*> a, e;
    for (auto& s : av)
        a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : ev)
        e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    ProgResult r;
    if (posix_spawn(&pid, VESKD_PATH, &fa, nullptr, a.data(), e.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir.c_str());
    return r;
}

// A TCP connection opened from inside a namespace (the socket stays in it); -1 when it cannot connect.
inline int ns_connect(const std::string& ns, uint32_t addr, uint16_t port) {
    int fd = -1;
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        int ok = setns(nsfd, CLONE_NEWNET);
        close(nsfd);
        if (ok != 0)
            return;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(addr);
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            fd = s;
        else
            close(s);
    });
    t.join();
    return fd;
}

inline bool send_all(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// Reads exactly len bytes within the time limit.
inline bool recv_exact(int fd, void* buf, size_t len, int ms = int(kSettle.count())) {
    char* p = static_cast<char*>(buf);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (len > 0) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            return false;
        ssize_t n = recv(fd, p, len, 0);
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// True when the peer closed the connection without sending anything more.
inline bool closed_without_reply(int fd, int ms = int(kSettle.count())) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// True when nothing arrives within ms (the connection stays open and quiet).
inline bool quiet(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    return poll(&pf, 1, ms) == 0;
}

inline MGTMSG_HDR request(ULONG type, LONG param = 0, ULONG param2 = 0, ULONG len = 0) {
    MGTMSG_HDR h = Mgtmsg_request(type, param, param2);
    h.len = len;
    return h;
}

// The 48 bytes of a reply header as the daemon must write them: the words it names, every other zero.
inline std::vector<unsigned char> reply_bytes(ULONG type, LONG param, ULONG param2 = 0, ULONG len = 0) {
    std::vector<unsigned char> b(48, 0);
    auto put = [&](size_t off, ULONG v) {
        for (int i = 0; i < 4; i++)
            b[off + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, 0xA5A50C01u);
    put(4, 200);
    put(20, type);
    put(28, static_cast<ULONG>(param));
    put(32, param2);
    put(44, len);
    return b;
}

inline ULONG word_at(const std::vector<unsigned char>& b, size_t off) {
    return ULONG(b[off]) | ULONG(b[off + 1]) << 8 | ULONG(b[off + 2]) << 16 | ULONG(b[off + 3]) << 24;
}

// One daemon in the first host of a test network (the second host is a stranger to it), started with
// `veskd -d` in a temporary VESK_HOME that also holds a link to the program, so that the daemon can restart
// itself from its installation directory.
class DaemonNet {
public:
    // params: the text of a parameters file written before the start (none: the daemon creates one).
    explicit DaemonNet(const std::vector<std::string>& args = {"-d"}, bool with_stdin = false,
                       const std::string& params = "")
        : net_(2) {
        home_ = net_.tmpdir() + "/home0";
        mkdir(home_.c_str(), 0755);
        if (!params.empty())
            std::ofstream(home_ + "/vesk_params.txt") << params;
        symlink(VESKD_PATH, (home_ + "/veskd").c_str());
        std::vector<std::string> argv = {VESKD_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = net_.host(0).spawn(argv, {"VESK_HOME=" + home_}, with_stdin);
    }

    vesk::testnet::Network& net() { return net_; }
    vesk::testnet::Proc& proc() { return *proc_; }
    const std::string& home() const { return home_; }
    std::string trace() const { return slurp(home_ + "/vesk_tlog0.txt"); }
    uint32_t addr() { return net_.host(0).host_id(); }

    // A management connection to the daemon from its own host (to addr) or from the stranger host.
    int connect_local(uint32_t to, uint16_t port = MGTI_DEF_MGT_PORT) {
        return ns_connect(net_.host(0).ns(), to, port);
    }
    int connect_stranger(uint16_t port = MGTI_DEF_MGT_PORT) {
        return ns_connect(net_.host(1).ns(), addr(), port);
    }

    bool wait_listening(std::chrono::milliseconds limit = kSettle) {
        return wait_for(
            [&] {
                int fd = connect_local(0x7F000001u);
                if (fd < 0)
                    return false;
                close(fd);
                return true;
            },
            limit);
    }

    bool trace_has(const std::string& text, std::chrono::milliseconds limit = kSettle) {
        return wait_for([&] { return trace().find(text) != std::string::npos; }, limit);
    }

private:
    vesk::testnet::Network net_;
    std::string home_;
    std::unique_ptr<vesk::testnet::Proc> proc_;
};

// Daemons (three unless said) in test hosts of their own, found through the configured host list or by
// multicast discovery. The `vesk` tool in a host talks to that host's daemon.
class GroupNet {
public:
    std::unique_ptr<vesk::testnet::Network> net;
    std::vector<std::string> homes;
    std::vector<std::unique_ptr<vesk::testnet::Proc>> procs;
    // Set before start: every daemon runs in a mount namespace of its own in which its home is mounted at one
    // path, the same on every host (as separate machines have their installations), kept in shared_home.
    bool same_install_path = false;
    std::string shared_home;

    // Multicast: the hosts find each other by discovery; else each has the configured list of all hosts.
    // prepare, when given, is called with each host's index and home before its daemon starts.
    // extra_hosts: hosts of the network beyond the daemons' (no daemon, not in the group's host list).
    void start(bool multicast, int nhosts = 3,
               const std::function<void(int, const std::string&)>& prepare = {}, int extra_hosts = 0) {
        net = std::make_unique<vesk::testnet::Network>(nhosts + extra_hosts);
        std::string peers = multicast ? "use_multicast     1\n" : "use_multicast     0\n";
        for (int i = 0; i < nhosts && !multicast; i++)
            peers += "group_host        " + net->host(i).addr() + "\n";
        for (int i = 0; i < nhosts; i++) {
            std::string home = net->tmpdir() + "/home" + std::to_string(i);
            mkdir(home.c_str(), 0755);
            symlink(VESKD_PATH, (home + "/veskd").c_str());
            std::ofstream(home + "/vesk_params.txt") << "net_interface     192.0.2.0\n"
                                                        "subnet_mask       255.255.255.0\n"
                                                        "startup_delay     0\n"
                                                     << peers;
            homes.push_back(home);
            if (prepare)
                prepare(i, home);
            procs.push_back(spawn_daemon(i));
        }
    }
    // Starts host i's daemon (again).
    std::unique_ptr<vesk::testnet::Proc> spawn_daemon(int i) {
        if (!same_install_path)
            return net->host(i).spawn({VESKD_PATH, "-d"}, {"VESK_HOME=" + homes[i]});
        if (shared_home.empty()) {
            shared_home = net->tmpdir() + "/installation";
            mkdir(shared_home.c_str(), 0755);
        }
        return net->host(i).spawn({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                   "mount --bind \"$1\" \"$2\" && exec \"$3\" -d", "sh", homes[i],
                                   shared_home, VESKD_PATH},
                                  {"VESK_HOME=" + shared_home});
    }
    // failed: the test failed, so what the daemons traced is printed first (a restart or a consistency
    // failure behind an unanswered request shows only there, and the homes go with the network).
    void stop_all(bool failed = false) {
        for (size_t i = 0; failed && net && i < homes.size(); i++)
            std::fprintf(stderr,
                         "=== trace of host %zu (its last 12000 characters, without connection lines)\n%s\n",
                         i, trace_tail(int(i), 12000).c_str());
        stop_daemons(failed);
    }
    // Stops every daemon. failed: a daemon that had ended before is named with its exit status (128 + the
    // signal: a crash leaves no line in its trace), and with VESK_TEST_KEEP=<dir> in the environment the homes
    // (whole traces, statistics logs, a core file) and the programs' output are kept there (Network::keep_files).
    void stop_daemons(bool failed) {
        for (size_t i = 0; i < procs.size(); i++) {
            if (!procs[i])
                continue;
            const bool ended = !procs[i]->running();
            const int status = procs[i]->stop();
            if (failed && ended)
                std::fprintf(stderr, "=== the daemon of host %zu had ended before the test did: status %d\n", i,
                             status);
        }
        const std::string kept = failed && net ? net->keep_files() : "";
        if (!kept.empty())
            std::fprintf(stderr, "=== the daemons' homes and the programs' output are kept in %s\n", kept.c_str());
    }
    std::string trace(int i) const { return slurp(homes[i] + "/vesk_tlog0.txt"); }
    // The last n characters of host i's trace without the lines of connections opened and closed: those of
    // polling tools would push everything else out.
    std::string trace_tail(int i, size_t n) const {
        std::istringstream in(trace(i));
        std::string t, line;
        while (std::getline(in, line))
            if (line.find(" connection from ") == std::string::npos &&
                line.find("path for client parameters") == std::string::npos)
                t += line + "\n";
        return t.substr(t.size() > n ? t.size() - n : 0);
    }
    bool trace_has(int i, const std::string& text, std::chrono::milliseconds limit = kSettle) {
        return wait_for([&] { return trace(i).find(text) != std::string::npos; }, limit);
    }
    // Host `from` sees n hosts in its group. A daemon that started before the others listened forms a group
    // of its own and is merged into theirs seconds later; `join all` reaches only the hosts of the group it
    // is given in, so a host still apart then stays inactive.
    bool one_group(int from, int n, std::chrono::milliseconds limit = kSettle) {
        return wait_for(
            [&] {
                return count(vesk(from, {"query", "all"}).output, "\nhost: ") == size_t(n);
            },
            limit);
    }
    // Host i's `query all` shows n hosts ACTIVE.
    bool active(int i, int n, std::chrono::milliseconds limit = 180s) {
        return wait_for(
            [&] {
                return count(vesk(i, {"query", "all"}).output, "  status: ACTIVE") == size_t(n);
            },
            limit);
    }
    // Host i's region map names a master for every partition: the store answers every request whole.
    bool placed(int i, std::chrono::milliseconds limit = 180s) {
        return wait_for(
            [&] {
                vesk::testnet::RunResult r = vesk(i, {"show_region_map"});
                const size_t at = r.output.find("Status Map:");
                return r.exit_code == 0 && at != std::string::npos && count(r.output.substr(at), ".") == 1024;
            },
            limit);
    }
    // Every host has ended the load balancing it started (partitions no longer move, so each key's master and
    // the host map an invocation goes out with stay the store's) and every partition has a master. An
    // invocation sent while partitions still move may rightly be answered as not ready, and what a host
    // counts of the partitions it masters may rightly change meanwhile.
#ifdef VESKD_CLIENT_PATH
    // A host's balancing has ended when its last "starts" is followed by a "has completed.": a membership
    // change ends a balancing without that line, and the next one starts again. The store plans the moves
    // for a host that joined a few statuses after the join (a plan that only creates partitions or finds
    // them placed starts and completes at once), so a store whose hosts are all active can still have its
    // balancing ahead: every active host must master some, and the state must hold for a few statuses with
    // no balancing started meanwhile.
    bool balanced(std::chrono::milliseconds limit = 300s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto starts = [&] {
            size_t n = 0;
            for (size_t i = 0; i < homes.size(); i++)
                n += count(trace(int(i)), "Global load balancing starts");
            return n;
        };
        auto ended = [&] {
            for (size_t i = 0; i < homes.size(); i++) {
                const std::string t = trace(int(i));
                const size_t started = t.rfind("Global load balancing starts");
                const size_t done = t.rfind("Global load balancing has completed.");
                if (started != std::string::npos && (done == std::string::npos || done < started))
                    return false;
            }
            return placed(0, 1ms) && every_active_host_masters(0);
        };
        while (std::chrono::steady_clock::now() < end) {
            const size_t before = starts();
            if (ended()) {
                std::this_thread::sleep_for(3s);
                if (starts() == before && ended())
                    return true;
                continue;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // Host i's region map names a master for every partition, and as many hosts master partitions as its
    // `query all` shows active.
    bool every_active_host_masters(int i) {
        const size_t nactive = count(vesk(i, {"query", "all"}).output, "  status: ACTIVE");
        const vesk::testnet::RunResult r =
            net->host(i).run({"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH, "map"}, 60s);
        std::istringstream in(r.output);
        std::string word, host;
        size_t nmasters = 0;
        while (in >> word) {
            if (word == "NOMASTER" || word == "ERR")
                return false;
            unsigned n = 0;
            if (word != "HOST" || !(in >> host >> n))
                return false;
            nmasters += n > 0 ? 1 : 0;
        }
        return r.exit_code == 0 && nactive > 0 && nmasters == nactive;
    }
#endif
    // The n daemons started join the store, each once its membership check has completed, and every
    // partition gets a master: "" then, else what did not happen (for programs that report, not assert).
    std::string join_each_and_place(int n, std::chrono::milliseconds limit = 300s) {
        for (int i = 0; i < n; i++)
            if (!trace_has(i, "Membership check completed.", 120s))
                return "a daemon did not start";
        for (int i = 0; i < n; i++)
            if (vesk(i, {"join"}).exit_code != 0)
                return "a join failed";
        return placed(0, limit) ? "" : "the partitions did not all get a master";
    }
    std::vector<std::string> vesk_argv(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESK_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    vesk::testnet::RunResult vesk(int i, const std::vector<std::string>& args) {
        return net->host(i).run(vesk_argv(i, args), kSettle);
    }
};

} // namespace veskd_test
