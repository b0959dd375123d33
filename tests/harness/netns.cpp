// Multi-host test networks over network namespaces (see netns.h for the design and the teardown guarantee).
#include "netns.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vesk::testnet {

namespace {

using namespace std::chrono;

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kNamePrefix = "vk";

std::vector<char*> to_argv(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

int pidfd_of(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits for a child's end up to limit; returns true and the raw status when it ended.
bool wait_child(pid_t pid, milliseconds limit, int* status) {
    int r = waitpid(pid, status, WNOHANG);
    if (r == pid)
        return true;
    if (r < 0)
        return errno == ECHILD ? (*status = 0, true) : false;
    int fd = pidfd_of(pid);
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
        } else {
            // Without pidfd, look again every 10 ms until the deadline.
            std::this_thread::sleep_for(milliseconds(left < 10 ? (left < 0 ? 0 : left) : 10));
        }
        r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (fd >= 0)
                close(fd);
            return true;
        }
        if (steady_clock::now() >= deadline) {
            if (fd >= 0)
                close(fd);
            return false;
        }
    }
}

int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Spawns argv with stdout and stderr into out_path (or a pipe when out_fd is given); env extras appended.
pid_t spawn_to(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out_path, int out_fd, bool new_session, int in_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    sigaddset(&deflt, SIGINT);
    sigaddset(&deflt, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    // The variables given replace those of the same name the test process has.
    auto named = [&](const std::string& var) {
        const std::string name = var.substr(0, var.find('=') + 1);
        for (const std::string& e : env)
            if (e.compare(0, name.size(), name) == 0)
                return true;
        return false;
    };
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e)
        if (!named(*e))
            envs.emplace_back(*e);
    for (auto& e : env)
        envs.push_back(e);
    auto av = to_argv(argv);
    auto ev = to_argv(envs);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

bool ok(const std::vector<std::string>& argv) {
    return run_cmd(argv).exit_code == 0;
}

void must(const std::vector<std::string>& argv) {
    RunResult r = run_cmd(argv);
    if (r.exit_code != 0) {
        std::string cmd;
        for (auto& a : argv)
            cmd += a + " ";
        throw std::runtime_error("test network: '" + cmd + "' failed (" + std::to_string(r.exit_code) +
                                 "): " + r.output);
    }
}

std::vector<std::string> list_netns() {
    std::vector<std::string> out;
    DIR* d = opendir(kNetnsDir);
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

void kill_netns_pids(const std::string& ns) {
    RunResult r = run_cmd({"ip", "netns", "pids", ns});
    std::istringstream in(r.output);
    pid_t p;
    while (in >> p) {
        if (p > 1 && p != getpid())
            kill(p, SIGKILL);
    }
}

// Removes the namespaces that a test process left behind when it died without its reaper (names carry the
// pid).
void sweep_stale() {
    for (auto& name : list_netns()) {
        if (name.rfind(kNamePrefix, 0) != 0)
            continue;
        char* end = nullptr;
        long pid = strtol(name.c_str() + 2, &end, 10);
        if (pid <= 0 || !end || *end != '-')
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        kill_netns_pids(name);
        run_cmd({"ip", "netns", "del", name});
    }
}

std::atomic<int> g_counter{0};

} // namespace

RunResult run_cmd(const std::vector<std::string>& argv, milliseconds limit) {
    RunResult res;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return res;
    pid_t pid = spawn_to(argv, {}, "", p[1], false);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        res.output = "cannot start " + argv[0];
        return res;
    }
    auto deadline = steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd pf{p[0], POLLIN, 0};
        int n = poll(&pf, 1, static_cast<int>(left));
        if (n <= 0)
            continue;
        ssize_t k = read(p[0], buf, sizeof buf);
        if (k <= 0)
            break;
        res.output.append(buf, static_cast<size_t>(k));
    }
    close(p[0]);
    int status = 0;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (!wait_child(pid, left < milliseconds(0) ? milliseconds(0) : left, &status)) {
        kill(pid, SIGKILL);
        wait_child(pid, milliseconds(5000), &status);
        res.exit_code = -1;
        return res;
    }
    res.exit_code = decode_status(status);
    return res;
}

bool netns_exists(const std::string& name) {
    struct stat st;
    return stat((std::string(kNetnsDir) + "/" + name).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------------------
// Proc

Proc::Proc(pid_t pid, std::string out_path, int in_fd)
    : pid_(pid), out_path_(std::move(out_path)), in_fd_(in_fd) {}

Proc::~Proc() {
    if (!reaped_)
        stop(milliseconds(2000));
    close_input();
}

bool Proc::write_line(const std::string& line) {
    if (in_fd_ < 0)
        return false;
    std::string l = line + "\n";
    const char* p = l.data();
    size_t left = l.size();
    while (left > 0) {
        ssize_t k = ::write(in_fd_, p, left);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        left -= static_cast<size_t>(k);
    }
    return true;
}

void Proc::close_input() {
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

bool Proc::running() {
    if (reaped_)
        return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = decode_status(st);
        return false;
    }
    return true;
}

int Proc::wait(milliseconds limit) {
    if (reaped_)
        return status_;
    int st = 0;
    if (!wait_child(pid_, limit, &st))
        return -1;
    reaped_ = true;
    status_ = decode_status(st);
    return status_;
}

int Proc::stop(milliseconds grace) {
    if (reaped_)
        return status_;
    kill(pid_, SIGCONT); // a paused process must be able to act on the termination signal
    kill(pid_, SIGTERM);
    int r = wait(grace);
    if (r == -1 && !reaped_) {
        kill_now();
        r = status_;
    }
    return r;
}

void Proc::kill_now() {
    if (reaped_)
        return;
    kill(pid_, SIGKILL);
    wait(milliseconds(10000));
}

void Proc::pause() {
    if (reaped_)
        return;
    kill(pid_, SIGSTOP);
    // The stop is asynchronous: return once every thread of the process has stopped, so that whatever the
    // test does next happens while the process stands still.
    auto deadline = steady_clock::now() + milliseconds(10000);
    for (;;) {
        bool all = true;
        std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::string st = read_file(dir + "/" + e->d_name + "/stat");
                auto r = st.rfind(')');
                char c = (r == std::string::npos || r + 2 >= st.size()) ? '?' : st[r + 2];
                if (c != 'T' && c != 't' && c != '?')
                    all = false;
            }
            closedir(d);
        }
        if (all || steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

void Proc::resume() {
    if (!reaped_)
        kill(pid_, SIGCONT);
}

std::string Proc::output() const {
    return read_file(out_path_);
}

std::string Proc::output_from(size_t from) const {
    std::ifstream f(out_path_, std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (!f || size <= std::streamoff(from))
        return "";
    std::string out(size_t(size) - from, '\0');
    f.seekg(std::streamoff(from));
    f.read(out.data(), std::streamsize(out.size()));
    out.resize(size_t(f.gcount()));
    return out;
}

bool Proc::wait_output(const std::string& text, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        if (output().find(text) != std::string::npos)
            return true;
        if (!running())
            return output().find(text) != std::string::npos;
        if (steady_clock::now() >= deadline)
            return false;
        // The output is a file another process appends to; look again shortly.
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Host

std::unique_ptr<Proc> Host::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  bool with_stdin) {
    std::string out = net_->tmpdir_ + "/" + ns_ + "-" + std::to_string(nspawned_++) + ".out";
    std::vector<std::string> full = {"ip", "netns", "exec", ns_};
    full.insert(full.end(), argv.begin(), argv.end());
    int in[2] = {-1, -1};
    if (with_stdin && pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("test network: pipe failed");
    // What a host program makes in its temporary directory goes with the network.
    std::vector<std::string> envs = env;
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; }))
        envs.push_back("TMPDIR=" + net_->tmpdir_);
    pid_t pid = spawn_to(full, envs, out, -1, false, in[0]);
    if (in[0] >= 0)
        close(in[0]);
    if (pid > 0)
        net_->register_pid(pid);
    if (pid < 0) {
        if (in[1] >= 0)
            close(in[1]);
        throw std::runtime_error("test network: cannot start " + argv.at(0));
    }
    return std::make_unique<Proc>(pid, out, in[1]);
}

RunResult Host::run(const std::vector<std::string>& argv, milliseconds limit) {
    auto p = spawn(argv);
    RunResult r;
    r.exit_code = p->wait(limit);
    if (r.exit_code == -1)
        p->kill_now();
    r.output = p->output();
    return r;
}

void Host::link_down() {
    must({"ip", "-n", ns_, "link", "set", "eth0", "down"});
}

void Host::link_up() {
    must({"ip", "-n", ns_, "link", "set", "eth0", "up"});
}

void Host::set_loss(int pct) {
    run_cmd({"ip", "netns", "exec", ns_, "nft", "delete", "table", "inet", "vesk_loss"});
    if (pct <= 0)
        return;
    // numgen's range ends at 99, so total loss is a plain drop.
    std::string match = pct >= 100 ? std::string() : " numgen random mod 100 lt " + std::to_string(pct);
    std::string rules = "table inet vesk_loss {\n"
                        " chain in { type filter hook input priority 0; policy accept;"
                        " iifname \"eth0\"" +
                        match +
                        " drop; }\n"
                        " chain out { type filter hook output priority 0; policy accept;"
                        " oifname \"eth0\"" +
                        match + " drop; }\n}\n";
    std::string file = net_->tmpdir_ + "/" + ns_ + "-loss.nft";
    std::ofstream(file) << rules;
    must({"ip", "netns", "exec", ns_, "nft", "-f", file});
}

int Host::kill_connections(const std::string& filter) {
    RunResult r = run_cmd({"ip", "netns", "exec", ns_, "ss", "-K", "-t", "-n", "-H", "( " + filter + " )"});
    if (r.exit_code != 0)
        throw std::runtime_error("test network: ss -K failed: " + r.output);
    int n = 0;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------------------
// Network

bool Network::available(std::string* why) {
    static int cached = -1;
    static std::string reason;
    if (cached < 0) {
        if (geteuid() != 0) {
            cached = 0;
            reason = "not running as root";
        } else {
            std::string probe = std::string(kNamePrefix) + std::to_string(getpid()) + "-probe";
            if (!ok({"ip", "netns", "add", probe})) {
                cached = 0;
                reason = "'ip netns add' failed";
            } else {
                bool good =
                    ok({"ip", "-n", probe, "link", "add", "br0", "type", "bridge"}) &&
                    ok({"ip", "-n", probe, "link", "add", "p0", "type", "veth", "peer", "name", "q0"});
                run_cmd({"ip", "netns", "del", probe});
                cached = good ? 1 : 0;
                if (!good)
                    reason = "cannot create a bridge or veth pair in a namespace";
            }
        }
    }
    if (why)
        *why = reason;
    return cached == 1;
}

Network::Network(int nhosts) {
    if (nhosts < 1 || nhosts > 200)
        throw std::invalid_argument("test network: 1 to 200 hosts");
    // A program that ends early must not take the test down when the test writes to its input.
    signal(SIGPIPE, SIG_IGN);
    sweep_stale();
    tag_ = std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
    sw_ns_ = tag_ + "-sw";
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-net-XXXXXX";
    std::vector<char> tb(templ.begin(), templ.end());
    tb.push_back('\0');
    if (!mkdtemp(tb.data()))
        throw std::runtime_error("test network: mkdtemp failed");
    tmpdir_ = tb.data();

    std::vector<std::string> names = {sw_ns_};
    for (int i = 0; i < nhosts; ++i)
        names.push_back(tag_ + "-h" + std::to_string(i));

    // The reaper first, so that even a half-built network goes away with the test process.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("test network: pipe failed");
    // The test tells the reaper every process it starts ("PID <pid> <start time>"); at the end of the input
    // the reaper kills those still alive (the start time guards against a reused pid), then whatever else
    // runs in the namespaces, and deletes them.
    std::string script =
        "pids=''; while read -r kind p st; do [ \"$kind\" = PID ] && pids=\"$pids $p:$st\"; done; "
        "for e in $pids; do p=${e%%:*}; st=${e#*:}; "
        "cur=$(awk '{print $22}' /proc/$p/stat 2>/dev/null); "
        "[ \"$cur\" = \"$st\" ] && kill -9 \"$p\" 2>/dev/null; done; "
        "for ns in \"$@\"; do for p in $(ip netns pids \"$ns\" 2>/dev/null); do "
        "kill -9 \"$p\" 2>/dev/null; done; done; "
        "for ns in \"$@\"; do ip netns del \"$ns\" 2>/dev/null; done; rm -rf '" +
        tmpdir_ + "'";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "vesk-netns-reaper"};
    argv.insert(argv.end(), names.begin(), names.end());
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, ign;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigemptyset(&ign);
        sigaddset(&ign, SIGINT);
        sigaddset(&ign, SIGTERM);
        sigaddset(&ign, SIGHUP);
        posix_spawnattr_setsigdefault(&attr, &ign);
        // Own session: a signal or kill aimed at the test's process group leaves the reaper to clean up.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        auto av = to_argv(argv);
        int rc = posix_spawn(&reaper_, "/bin/sh", &fa, &attr, av.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(p[0]);
        if (rc != 0) {
            close(p[1]);
            reaper_ = -1;
            throw std::runtime_error("test network: cannot start the reaper");
        }
        reaper_fd_ = p[1];
    }

    try {
        must({"ip", "netns", "add", sw_ns_});
        must({"ip", "-n", sw_ns_, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay",
              "0", "mcast_snooping", "0"});
        must({"ip", "-n", sw_ns_, "link", "set", "br0", "up"});
        for (int i = 0; i < nhosts; ++i) {
            const std::string& ns = names[i + 1];
            std::string port = "p" + std::to_string(i);
            std::string addr = "192.0.2." + std::to_string(i + 1);
            must({"ip", "netns", "add", ns});
            must({"ip", "-n", sw_ns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                  ns});
            must({"ip", "-n", sw_ns_, "link", "set", port, "master", "br0"});
            must({"ip", "-n", sw_ns_, "link", "set", port, "up"});
            must({"ip", "-n", ns, "link", "set", "lo", "up"});
            must({"ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0"});
            must({"ip", "-n", ns, "link", "set", "eth0", "up"});
            // Multicast leaves through the bridge; there is no default route, so nothing else leaves at all.
            must({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"});
            uint32_t hid = (192u << 24) | (0u << 16) | (2u << 8) | static_cast<uint32_t>(i + 1);
            hosts_.push_back(std::unique_ptr<Host>(new Host(this, i, ns, addr, hid)));
        }
    } catch (...) {
        teardown();
        throw;
    }
}

Network::~Network() {
    teardown();
}

void Network::register_pid(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto r = stat.rfind(')');
    if (r == std::string::npos || reaper_fd_ < 0)
        return;
    std::istringstream in(stat.substr(r + 2));
    std::string field;
    // Fields after the command: state is field 3; the start time is field 22.
    for (int i = 3; i <= 22 && (in >> field); ++i) {
    }
    std::string line = "PID " + std::to_string(pid) + " " + field + "\n";
    if (::write(reaper_fd_, line.data(), line.size()) < 0) {
        // the reaper is gone: nothing more to tell it
    }
}

std::vector<std::string> Network::namespaces() const {
    std::vector<std::string> out = {sw_ns_};
    for (auto& h : hosts_)
        out.push_back(h->ns_);
    return out;
}

std::string Network::keep_files() const {
    const char* root = getenv("VESK_TEST_KEEP");
    if (root == nullptr || *root == '\0')
        return "";
    const std::string dest = std::string(root) + "/" + tag_;
    if (run_cmd({"mkdir", "-p", root}).exit_code != 0 || run_cmd({"cp", "-a", tmpdir_, dest}).exit_code != 0)
        return "";
    // The command line names the test (ctest runs each with its own filter); its words apart by spaces.
    std::ifstream in("/proc/self/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    std::ofstream(dest + "/cmdline") << cmd << "\n";
    return dest;
}

void Network::teardown() {
    if (reaper_fd_ >= 0) {
        close(reaper_fd_); // the reaper wakes up, kills what is left and deletes the namespaces
        reaper_fd_ = -1;
    }
    if (reaper_ > 0) {
        int st;
        if (!wait_child(reaper_, milliseconds(60000), &st)) {
            kill(reaper_, SIGKILL);
            wait_child(reaper_, milliseconds(5000), &st);
        }
        reaper_ = -1;
    }
}

} // namespace vesk::testnet
