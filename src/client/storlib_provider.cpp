// storlib store access providers: a store in a cloud names its gateways through an outside program, which
// the library runs with the argument "read_gateways" and whose output lines (six fields each) become the
// store's gateway list. The program is started without a shell, from the installation directory only, with
// its arguments as a vector, and is stopped when it outlives its time; credentials among its arguments
// never reach a trace.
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

#include "client/storlib_rem.h"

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
int make_call(const MGTI_STORE_ACC* pacc, ProviderCall* call) {
    const char* store = pacc->store_name;
    const char* prog = pacc->linux_svc;
    if (prog[0] == '\0') {
        Sys_trace(0, "VESK client lib: active store (%s) has no storage provider.\n", store);
        return -1;
    }
    // The program is one of the installation's own: a bare file name in the installation directory.
    if (std::strchr(prog, '/') != nullptr || std::strstr(prog, "..") != nullptr) {
        Sys_trace(0, "VESK client lib: store access provider name %s of %s is not a file name; refused.\n", prog,
                  store);
        return -1;
    }
    char ipath[PARAMS_PATH_LEN];
    if (Params_get_path(ipath) != 1) {
        Sys_trace(0,
                  "VESK client lib: cannot obtain path for executables to call store access provider for %s.\n",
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
        Sys_trace(0, "VESK client lib: cannot determine storage access provider for %s.\n", store);
        return -1;
    }
    if (sys_trace_level > 5) {
        const std::vector<std::string>& a = call->shown;
        if (gcp)
            Sys_trace(6,
                      "VESK client lib: spawn GCP store acc provider for store (%s); path: %s progname: %s; "
                      "args: %s %s %s %s\n",
                      store, ipath, prog, a[2].c_str(), a[3].c_str(), "<empty>", store);
        else
            Sys_trace(6,
                      "VESK client lib: spawn store access provider for store (%s); path: %s progname: %s; "
                      "args: %s %s %s %s\n",
                      store, ipath, prog, a[2].c_str(), a[3].c_str(), a[4].c_str(), store);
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
template <class Take>
int read_lines(int fd, std::chrono::steady_clock::time_point deadline, Take&& take) {
    std::string line;
    bool dropping = false; // the rest of a line longer than what counts
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
void finish_provider(RunningProvider* rp, std::chrono::steady_clock::time_point deadline, const char* store) {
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
            Sys_trace(0, "VESK client lib: store access provider for %s did not end in time; stopped.\n", store);
            return;
        }
        Thread_sleep(5);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        Sys_trace(0, "VESK client lib: store access provider for %s exited with status %d.\n", store,
                  WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------------------------------------
// Turning the output into gateways
// ---------------------------------------------------------------------------------------------------------

// One run: the record and descriptor the output fills, and how it reads the lines.
struct ProviderRun {
    MGTI_REM_INFO* rec;
    VESKLIB_REMDSC* pd;
    MGTI_CLI_INFO* pcli; // the client parameters in the remote-client mode (the record is reset on first use)
    const char* store;
    bool priv;
    bool secure;
    bool azure;
    ULONG ntaken = 0;
    bool full = false; // 64 gateways taken: the rest of the output is read and ignored
    bool failed = false;
    bool ended = false;
};

void take_first_gateway(ProviderRun& r, ULONG mgt_port) {
    if (r.pcli != nullptr) {
        // The remote-client access record: every field before the gateway list starts at 0.
        std::memset(r.rec, 0, offsetof(MGTI_REM_INFO, gateways));
        std::snprintf(r.rec->name, sizeof r.rec->name, "%s", MGTI_REMCLI_STORE_NAME);
        r.pcli->num_rem_stores = 1;
    }
    r.rec->num_gateways = 0;
    r.rec->mgt_port = mgt_port;
    if (r.priv)
        Sys_trace(0, "VESK client lib: setup 1st private gateway for active store (%s); mgt_port = %d.\n", r.store,
                  int(mgt_port));
    else
        Sys_trace(0, "VESK client lib: setup 1st public gateway for active store (%s); mgt_port = %d ssl = %d.\n",
                  r.store, int(mgt_port), int(r.secure));
    if (r.azure) {
        r.pd->eff_addr = 0;
        r.pd->eff_port = 0;
        Sys_trace(0, "Vesk client lib: Azure public access tracking private gateway IPs through the VIP\n");
    }
}

// The effective address of the Azure public case: the first line's public address and port.
void track_azure_vip(ProviderRun& r, const VESKLIB_PROV_GWY& g, ULONG svr_port) {
    if (r.pd->eff_addr == 0) {
        r.pd->eff_addr = g.public_addr;
        r.pd->eff_port = svr_port;
        Sys_trace(0, "Vesk_client_lib: Using Azure VIP %s:%d to access the store\n", Sys_ipstr(g.public_addr),
                  int(svr_port));
    } else if (g.public_addr != r.pd->eff_addr) {
        Sys_trace(0, "Vesk_client_lib: warning: Azure VIP mismatch %x %x\n", r.pd->eff_addr, g.public_addr);
    }
}

// Applies one gateway line.
void take_gateway(ProviderRun& r, const VESKLIB_PROV_GWY& g) {
    const ULONG mgt = r.secure ? g.secure_mgt_port : g.mgt_port;
    const ULONG svr = r.secure ? g.secure_svr_port : g.svr_port;
    const COMM_HOST_ID addr = r.priv ? g.private_addr : g.public_addr;
    if (addr == 0 || mgt == 0 || svr == 0) {
        Sys_trace(0,
                  r.priv ? "VESK client lib: Invalid private gateway (%d %x %d) read from store access provider "
                           "for %s (ignored)\n"
                         : "Invalid public gateway (%d %x %d) read from store access provider for %s (ignored)\n",
                  int(mgt), addr, int(svr), r.store);
        return;
    }
    if (r.ntaken == 0) {
        take_first_gateway(r, mgt);
    } else if (mgt != r.rec->mgt_port) {
        SYS_ASSERT(r.rec->mgt_port != 0);
        Sys_trace(0,
                  r.priv ? "VESK client lib: Different mgt port for gateway (%d %x %d) read from store access "
                           "provider for %s (ignored)\n"
                         : "Different mgt port for gateway (%d %x %d) read from store access provider for %s "
                           "(ignored)\n",
                  int(mgt), addr, int(svr), r.store);
        return;
    }
    // After the reset of the first gateway, so that a secure store's remote client keeps its TLS.
    r.rec->use_secure_conn = r.secure ? 1 : 0;
    r.pd->use_ssl = r.secure;
    if (r.azure)
        track_azure_vip(r, g, svr);
    Sys_trace(0,
              r.priv ? "VESK client lib: setup private gateway %d for active store (%s): %s, %d.\n"
                     : "VESK client lib: setup public gateway %d for active store (%s): %s, %d.\n",
              int(r.ntaken), r.store, Sys_ipstr(addr), int(svr));
    MGTI_REM_GATEWAY& e = r.rec->gateways[r.rec->num_gateways];
    e.state = 0;
    e.reserved = 0;
    e.ip = addr;
    e.svr_port = svr;
    r.rec->num_gateways++;
    r.ntaken++;
}

// Applies one output line; false stops the reading (the end of the usable output, or a failure).
bool take_line(ProviderRun& r, std::string_view line) {
    if (r.full)
        return true;
    if (r.ntaken == MGTI_OLD_MAX_REM_GATEWAYS) {
        Sys_trace(0, "Vesk client lib: max # gateways received from access provider.\n");
        r.full = true;
        return true;
    }
    VESKLIB_PROV_GWY g{};
    switch (Vesklib_provider_parse_line(line, &g)) {
    case Vesklib_prov_line::kSkip:
        return true;
    case Vesklib_prov_line::kError: {
        std::string text(line.substr(0, VESKLIB_PROVIDER_LINE_MAX));
        Sys_trace(0, "VESK client lib: Error - storage access provider returns: %s; aborting\n", text.c_str());
        r.failed = true;
        return false;
    }
    case Vesklib_prov_line::kUnknown:
        Sys_trace(0, "VESK client lib: Error - storage access provider returns unknown value; aborting\n");
        r.failed = true;
        return false;
    case Vesklib_prov_line::kShort:
        Sys_trace(6, "VESK client lib: parse gateways for active store (%s).\n", r.store);
        r.ended = true;
        return false;
    case Vesklib_prov_line::kGateway:
        Sys_trace(6, "VESK client lib: parse gateways for active store (%s).\n", r.store);
        take_gateway(r, g);
        return true;
    }
    return true;
}

// The first selected provider of the client parameters (never a notification entry), or null.
const MGTI_STORE_ACC* selected_provider(const MGTI_CLI_INFO* pcli) {
    for (int i = 0; i < pcli->num_store_acc && i < MGTI_MAX_STORE_ACC_DESCR; ++i) {
        const MGTI_STORE_ACC* pacc = &pcli->store_acc[i];
        if (pacc->selected && pacc->kind != MGTI_STORE_ACC_NOTIFY)
            return pacc;
    }
    return nullptr;
}

// Runs the program and applies its output. 1 when it ran to its end (whatever the lines said), -1 when it
// could not be started or outlived its time.
int run_provider(const ProviderCall& call, ProviderRun& run) {
    Sys_trace(0, "VESK client lib: spawn store access provider for active store (%s)\n", run.store);
    if (sys_trace_level > 5)
        Sys_trace(6, "VESK client lib: invoke (%s)\n", command_line(call.path, call.shown).c_str());
    RunningProvider rp;
    if (!spawn_provider(call, &rp)) {
        Sys_trace(0, "VESK client lib: cannot spawn storage access provider for %s.\n", run.store);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vesklib.provider_time_ms);
    int rc = read_lines(rp.out, deadline, [&](std::string_view line) { return take_line(run, line); });
    // Output the run no longer reads (after an error line or a short line) leaves the program free to end.
    finish_provider(&rp, rc == 1 ? deadline : std::chrono::steady_clock::now(), run.store);
    if (rc == 0) {
        Sys_trace(0, "VESK client lib: store access provider for %s gave no complete answer in %u ms.\n",
                  run.store, unsigned(vesklib.provider_time_ms));
        return -1;
    }
    return 1;
}

} // namespace

int Vesklib_setup_selected_store(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* pd,
                                 MGTI_CLI_INFO* pcli) {
    if (prec == nullptr) {
        // The remote-client mode of start-up.
        SYS_ASSERT(pcli != nullptr && pd != nullptr);
        pacc = selected_provider(pcli);
        if (pacc == nullptr)
            return -1;
        prec = &pcli->rem_info[0];
    } else {
        SYS_ASSERT(pacc != nullptr && pd != nullptr);
        pcli = nullptr;
    }
    SYS_ASSERT(pacc->kind != MGTI_STORE_ACC_NOTIFY);
    ProviderRun run{prec, pd, pcli, pacc->store_name, pacc->kind == MGTI_STORE_ACC_PRIVATE,
                    pacc->kind == MGTI_STORE_ACC_PUBLIC_SECURE, false};
    Sys_trace(0, "VESK client lib: attempting to set up gateways for active store (%s); private = %d.\n",
              run.store, int(run.priv));
    ProviderCall call;
    if (make_call(pacc, &call) != 1)
        return -1;
    // Azure public access goes through the store's public VIP to the gateways' private addresses.
    run.azure = pacc->kind == MGTI_STORE_ACC_PUBLIC && std::strcmp(pacc->linux_svc, VESKLIB_AZURE_ADAPTER) == 0;
    pd->use_eff_addr = run.azure;
    if (run.azure)
        run.priv = true;
    if (run_provider(call, run) != 1 || run.failed)
        return -1;
    if (run.ntaken == 0) {
        Sys_trace(0, "VESK client lib: warning! No gateways were obtained from the store access provider.\n");
        return -1;
    }
    pd->addr_choice = run.priv ? 1 : 0;
    pd->uses_store_access = true;
    std::snprintf(pd->store_name, sizeof pd->store_name, "%s", pacc->store_name);
    Sys_trace(0, "VESK client lib: %d gateways were obtained from the store access provider.\n", int(run.ntaken));
    Sys_trace(0, "%s %s %s %d %s\n", "VESK client lib: selected store", run.store, "with", int(prec->num_gateways),
              "gateways for client access.");
    return 1;
}
