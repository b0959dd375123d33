// storlib provider runner (see storlib_provrun.h): the line reader and the run of a provider program,
// shared by the client library and the management library.
#include "client/storlib_provrun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/sys_util.h"

extern char** environ;

namespace {

constexpr const char* kReadGateways = "read_gateways";
constexpr const char* kRedacted = "<redacted>";

bool is_sep(char c) {
    return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A port field: 1 to 65535 in decimal digits only, else 0.
ULONG parse_port(std::string_view f) {
    if (f.empty() || f.size() > 5)
        return 0;
    ULONG v = 0;
    for (char c : f) {
        if (!is_digit(c))
            return 0;
        v = v * 10 + ULONG(c - '0');
    }
    return v <= 65535 ? v : 0;
}

// An address field in dotted form, else 0.
COMM_HOST_ID parse_addr(std::string_view f) {
    char buf[INET_ADDRSTRLEN];
    if (f.empty() || f.size() >= sizeof buf)
        return 0;
    std::memcpy(buf, f.data(), f.size());
    buf[f.size()] = '\0';
    in_addr a;
    if (inet_pton(AF_INET, buf, &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

} // namespace

Vesklib_prov_line Vesklib_provider_parse_line(std::string_view line, VESKLIB_PROV_GWY* out) {
    if (line.size() > VESKLIB_PROVIDER_LINE_MAX)
        line = line.substr(0, VESKLIB_PROVIDER_LINE_MAX);
    if (line.size() < 2)
        return Vesklib_prov_line::kSkip;
    if (!is_digit(line[0]))
        return is_letter(line[0]) ? Vesklib_prov_line::kError : Vesklib_prov_line::kUnknown;
    std::string_view f[6];
    size_t n = 0, i = 0;
    while (n < 6) {
        while (i < line.size() && is_sep(line[i]))
            ++i;
        if (i == line.size())
            break;
        size_t start = i;
        while (i < line.size() && !is_sep(line[i]))
            ++i;
        f[n++] = line.substr(start, i - start);
    }
    if (n < 6)
        return Vesklib_prov_line::kShort;
    out->secure_mgt_port = parse_port(f[0]);
    out->public_addr = parse_addr(f[1]);
    out->secure_svr_port = parse_port(f[2]);
    out->mgt_port = parse_port(f[3]);
    out->private_addr = parse_addr(f[4]);
    out->svr_port = parse_port(f[5]);
    return Vesklib_prov_line::kGateway;
}

Vesklib_prov_line Vesklib_provider_read_line(std::string_view line, const char* prefix,
                                             VESKLIB_PROV_GWY* out) {
    Vesklib_prov_line kind = Vesklib_provider_parse_line(line, out);
    if (kind == Vesklib_prov_line::kError) {
        std::string text(line.substr(0, VESKLIB_PROVIDER_LINE_MAX));
        Sys_trace(0, "%s: Error - storage access provider returns: %s; aborting\n", prefix, text.c_str());
    } else if (kind == Vesklib_prov_line::kUnknown) {
        Sys_trace(0, "%s: Error - storage access provider returns unknown value; aborting\n", prefix);
    }
    return kind;
}

Vesklib_prov_line Vesklib_provider_read_gateway(std::string_view line, const char* prefix, ULONG ntaken,
                                                bool* full, VESKLIB_PROV_GWY* out) {
    if (*full)
        return Vesklib_prov_line::kSkip;
    if (ntaken == MGTI_OLD_MAX_REM_GATEWAYS) {
        Sys_trace(0, "Vesk client lib: max # gateways received from access provider.\n");
        *full = true;
        return Vesklib_prov_line::kSkip;
    }
    return Vesklib_provider_read_line(line, prefix, out);
}

bool Vesklib_provider_pick(const VESKLIB_PROV_GWY& g, bool priv, bool secure, const char* prefix,
                           const char* store, VESKLIB_PROV_PICK* out) {
    out->mgt_port = secure ? g.secure_mgt_port : g.mgt_port;
    out->svr_port = secure ? g.secure_svr_port : g.svr_port;
    out->addr = priv ? g.private_addr : g.public_addr;
    if (out->addr != 0 && out->mgt_port != 0 && out->svr_port != 0)
        return true;
    if (priv)
        Sys_trace(0,
                  "%s: Invalid private gateway (%d %x %d) read from store access provider for %s (ignored)\n",
                  prefix, int(out->mgt_port), out->addr, int(out->svr_port), store);
    else
        Sys_trace(0, "Invalid public gateway (%d %x %d) read from store access provider for %s (ignored)\n",
                  int(out->mgt_port), out->addr, int(out->svr_port), store);
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Running a provider
// ---------------------------------------------------------------------------------------------------------

namespace {

// A provider program: its path, its argument vector (as the program sees it) and the same arguments with
// credentials replaced, for traces.
struct ProviderCall {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> shown;
};

// The blank-separated command line the arguments make, the form whose length is bounded and traced.
std::string command_line(const std::string& path, const std::vector<std::string>& args) {
    std::string s = "\"" + path + "\"";
    for (size_t i = 1; i < args.size(); ++i)
        s += " " + args[i];
    return s;
}

// Builds the call of the descriptor's program. 1, or -1 (traced).
int make_call(const MGTI_STORE_ACC* pacc, const char* prefix, ProviderCall* call) {
    const char* store = pacc->store_name;
    const char* prog = pacc->linux_svc;
    if (prog[0] == '\0') {
        Sys_trace(0, "%s: active store (%s) has no storage provider.\n", prefix, store);
        return -1;
    }
    // The program is one of the installation's own: a bare file name in the installation directory.
    if (std::strchr(prog, '/') != nullptr || std::strstr(prog, "..") != nullptr) {
        Sys_trace(0, "%s: store access provider name %s of %s is not a file name; refused.\n", prefix, prog,
                  store);
        return -1;
    }
    char ipath[PARAMS_PATH_LEN];
    if (Params_get_path(ipath) != 1) {
        Sys_trace(0, "%s: cannot obtain path for executables to call store access provider for %s.\n", prefix,
                  store);
        return -1;
    }
    call->path = std::string(ipath) + prog;
    const bool gcp = std::strcmp(pacc->win_svc, MGTI_GCP_ADAPTER_WIN_SVC) == 0;
    if (gcp) {
        const char* token = Params_get_saf_token(pacc);
        call->args = {call->path, kReadGateways, token != nullptr ? token : "", pacc->svc_parm[1], store};
        call->shown = {call->path, kReadGateways, "<saf>", pacc->svc_parm[1], store};
    } else {
        call->args = {call->path,        kReadGateways,     pacc->svc_parm[0],
                      pacc->svc_parm[1], pacc->svc_parm[2], store};
        call->shown = {call->path, kReadGateways, kRedacted, kRedacted, kRedacted, store};
    }
    if (command_line(call->path, call->args).size() > VESKLIB_PROVIDER_CMD_MAX) {
        Sys_trace(0, "%s: cannot determine storage access provider for %s.\n", prefix, store);
        return -1;
    }
    if (sys_trace_level > 5) {
        const std::vector<std::string>& a = call->shown;
        if (gcp)
            Sys_trace(6,
                      "%s: spawn GCP store acc provider for store (%s); path: %s progname: %s; "
                      "args: %s %s %s %s\n",
                      prefix, store, ipath, prog, a[2].c_str(), a[3].c_str(), "<empty>", store);
        else
            Sys_trace(6,
                      "%s: spawn store access provider for store (%s); path: %s progname: %s; "
                      "args: %s %s %s %s\n",
                      prefix, store, ipath, prog, a[2].c_str(), a[3].c_str(), a[4].c_str(), store);
    }
    return 1;
}

// A started provider: its process and the read end of its standard output.
struct RunningProvider {
    pid_t pid = -1;
    int out = -1;
};

// Starts the program with standard input from /dev/null and standard output into a pipe. false when it
// cannot be started.
bool spawn_provider(const ProviderCall& call, RunningProvider* rp) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : call.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, call.path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    rp->pid = pid;
    rp->out = fds[0];
    return true;
}

// Reads the provider's output line by line until its end or the deadline, handing each line (without its
// line end, cut to the characters that count) to take, which returns false to stop reading. Returns 1 at
// the end of the output or when take stopped, 0 when the deadline passed.
template <class Take> int read_lines(int fd, std::chrono::steady_clock::time_point deadline, Take&& take) {
    std::string line;
    bool dropping = false; // the rest of a line longer than what counts
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return 0;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            if (!line.empty())
                take(std::string_view(line)); // a last line without its line end
            return 1;
        }
        for (ssize_t i = 0; i < got; ++i) {
            char c = buf[i];
            if (c == '\n') {
                bool go_on = take(std::string_view(line));
                line.clear();
                dropping = false;
                if (!go_on)
                    return 1;
                continue;
            }
            if (dropping)
                continue;
            if (line.size() == VESKLIB_PROVIDER_LINE_MAX)
                dropping = true;
            else
                line.push_back(c);
        }
    }
}

// Ends the provider: waits for it until the deadline, then stops it. A provider's exit status is not
// looked at; it is traced when the program failed.
void finish_provider(RunningProvider* rp, std::chrono::steady_clock::time_point deadline, const char* prefix,
                     const char* store) {
    close(rp->out);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(rp->pid, &status, WNOHANG);
        if (r == rp->pid || (r < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(rp->pid, SIGKILL);
            while (waitpid(rp->pid, &status, 0) < 0 && errno == EINTR) {
            }
            Sys_trace(0, "%s: store access provider for %s did not end in time; stopped.\n", prefix, store);
            return;
        }
        Thread_sleep(5);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        Sys_trace(0, "%s: store access provider for %s exited with status %d.\n", prefix, store,
                  WEXITSTATUS(status));
}

} // namespace

int Vesklib_provider_run(const MGTI_STORE_ACC* pacc, ULONG time_ms, const char* prefix,
                         const std::function<bool(std::string_view)>& take) {
    ProviderCall call;
    if (make_call(pacc, prefix, &call) != 1)
        return -1;
    const char* store = pacc->store_name;
    Sys_trace(0, "%s: spawn store access provider for active store (%s)\n", prefix, store);
    if (sys_trace_level > 5)
        Sys_trace(6, "%s: invoke (%s)\n", prefix, command_line(call.path, call.shown).c_str());
    RunningProvider rp;
    if (!spawn_provider(call, &rp)) {
        Sys_trace(0, "%s: cannot spawn storage access provider for %s.\n", prefix, store);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_ms);
    int rc = read_lines(rp.out, deadline, take);
    // Output the run no longer reads (after an error line or a short line) leaves the program free to end.
    finish_provider(&rp, rc == 1 ? deadline : std::chrono::steady_clock::now(), prefix, store);
    if (rc == 0) {
        Sys_trace(0, "%s: store access provider for %s gave no complete answer in %u ms.\n", prefix, store,
                  unsigned(time_ms));
        return 0;
    }
    return 1;
}
