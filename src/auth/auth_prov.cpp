// auth_prov: what a credential is granted, from the list or from the application's provider program (see
// auth.h). A provider program runs without a shell, from an absolute path inside the installation
// directory, with the credential on its standard input (never on its command line or in a trace), and is
// stopped when it does not answer and end within its time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/auth_int.h"
#include "common/sys_util.h"

extern char** environ;

namespace {

constexpr size_t kAnswerMax = 40; // the answer line, its line end included

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(left);
}

// Whether the path names a program inside the installation directory: absolute, no "." or ".." parts, and
// its resolved form (links followed) still inside the resolved installation directory.
bool path_allowed(const char* install_path, const char* path) {
    if (path[0] != '/' || std::strstr(path, "/../") != nullptr || std::strstr(path, "/./") != nullptr)
        return false;
    char rdir[PATH_MAX], rprog[PATH_MAX];
    if (realpath(install_path, rdir) == nullptr || realpath(path, rprog) == nullptr)
        return false;
    const size_t n = std::strlen(rdir);
    return std::strncmp(rprog, rdir, n) == 0 && rprog[n] == '/';
}

// Writes the credential to the program's standard input and closes it; false when the deadline passed.
bool feed(int fd, const UCHAR* cred, ULONG len, Clock::time_point deadline) {
    size_t done = 0;
    while (done < len) {
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        ssize_t w = write(fd, cred + done, len - done);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w <= 0)
            return true; // the program closed its input: it answers from what it read
        done += size_t(w);
    }
    return true;
}

// Reads the program's whole output (at most kAnswerMax + 1 bytes kept): 1 at its end, 0 when the deadline
// passed.
int collect(int fd, Clock::time_point deadline, std::string* pout) {
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return 1;
        const size_t room = kAnswerMax + 1 - std::min(pout->size(), kAnswerMax + 1);
        pout->append(buf, std::min(size_t(got), room));
    }
}

// Waits for the program until the deadline; stops its process group when it passed. The exit status, or -1.
int finish(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        Thread_sleep(5);
    }
}

} // namespace

int Auth_prov_parse_output(const char* line, ULONG* pperms, ULONG* pminutes) {
    unsigned p = 0, m = 0;
    if (std::sscanf(line, "permissions %5u timeout minutes %5u\n", &p, &m) < 2)
        return 0;
    *pperms = p;
    *pminutes = m;
    return 1;
}

int Auth_prov_call(const char* install_path, const char* prov_path, const UCHAR* cred, ULONG cred_len,
                   ULONG time_ms, ULONG* pperms, ULONG* ptimeout_s) {
    *pperms = 0;
    *ptimeout_s = 0;
    if (!path_allowed(install_path, prov_path)) {
        Sys_trace(0,
                  "Authorization: provider program %s is not a program of the installation directory %s; "
                  "refused.\n",
                  prov_path, install_path);
        return AUTH_ERR_PROVIDER;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return AUTH_ERR_PROVIDER;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return AUTH_ERR_PROVIDER;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {const_cast<char*>(prov_path), nullptr};
    pid_t pid = -1;
    const int src = posix_spawn(&pid, prov_path, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (src != 0) {
        close(in[1]);
        close(out[0]);
        Sys_trace(0, "Authorization: cannot start provider program %s (%d)\n", prov_path, src);
        return AUTH_ERR_PROVIDER;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_ms);
    (void)fcntl(in[1], F_SETFL, O_NONBLOCK);
    const bool fed = feed(in[1], cred, cred_len, deadline);
    close(in[1]);
    std::string answer;
    const int got = fed ? collect(out[0], deadline, &answer) : 0;
    close(out[0]);
    const int status = finish(pid, got == 1 ? deadline : Clock::now());
    if (got != 1) {
        Sys_trace(0, "Authorization: provider program %s gave no answer in %u ms; stopped (%d).\n", prov_path,
                  unsigned(time_ms), AUTH_ERR_PROVIDER);
        return AUTH_ERR_PROVIDER;
    }
    if (status != 0) {
        Sys_trace(0, "Authorization: provider program %s ended with status %d (%d).\n", prov_path, status,
                  AUTH_ERR_PROVIDER);
        return AUTH_ERR_PROVIDER;
    }
    // Exactly one line of at most 40 characters, its line end included.
    const size_t nl = answer.find('\n');
    if (answer.empty() || answer.size() > kAnswerMax ||
        (nl != std::string::npos && nl + 1 != answer.size())) {
        Sys_trace(0, "Authorization: provider program %s gave no single answer line (%d).\n", prov_path,
                  AUTH_ERR_PROVIDER);
        return AUTH_ERR_PROVIDER;
    }
    ULONG perms = 0, minutes = 0;
    if (Auth_prov_parse_output(answer.c_str(), &perms, &minutes) != 1) {
        Sys_trace(0, "Authorization: provider program %s gave an answer that does not read (%d).\n",
                  prov_path, AUTH_ERR_PROVIDER);
        return AUTH_ERR_PROVIDER;
    }
    if (perms > VESKAUTH_PERMISSION_MASK_VALID ||
        (perms != 0 && (minutes < 1 || minutes > VESKAUTH_TIMEOUT_MAX_M)) || (perms == 0 && minutes != 0))
        return AUTH_ERR_LOGIN_REJECTED;
    *pperms = perms;
    *ptimeout_s = minutes * 60;
    return 1;
}

int Auth_check_enc_cred(AUTH_STATE* pauth, ULONG app_id, const UCHAR* cred, ULONG cred_len, bool* phas_name,
                        ULONG* pperms, ULONG* ptimeout_s) {
    *phas_name = false;
    *pperms = 0;
    *ptimeout_s = 0;
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return 1;
    char path[MGTI_MAX_AUTH_PROV_PATH_LEN + 1];
    {
        std::lock_guard<std::mutex> g(pi->list_rd);
        bool found = false;
        const size_t ni = Auth_find_name(pi->list, app_id, &found);
        if (!found)
            return 1;
        *phas_name = true;
        const AUTH_LIST_ENTRY& n = pi->list[ni];
        const ULONG method = n.ui0;
        if ((method == MGTI_AUTH_METHOD_DEFAULT || method == MGTI_AUTH_METHOD_MIXED) &&
            cred_len == MGTI_DEF_ENC_CRED_LEN) {
            bool ufound = false;
            const size_t ui = Auth_find_user(pi->list, ni, cred, &ufound);
            if (ufound) {
                *pperms = pi->list[ui].ui0;
                *ptimeout_s = pi->list[ui].ui1;
                return 1;
            }
        }
        if (method == MGTI_AUTH_METHOD_DEFAULT)
            return 1;
        std::snprintf(path, sizeof path, "%s", n.ca0);
    }
    int rc = Auth_prov_call(pauth->install_path, path, cred, cred_len, AUTH_PROV_TIME_MS, pperms, ptimeout_s);
    if (rc != 1)
        Sys_trace(0, "Tr [auth-cec 0] %d\n", rc);
    return rc;
}
