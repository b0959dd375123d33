// sys_util_process: spawning programs, installation and log paths from the environment, the network
// performance factor arithmetic, time measurement, GUIDs, named shared-memory segments, available
// physical memory and small helpers (user name, bit counts, IPv4 text). Owns only the last figure of
// available memory, kept for when /proc/meminfo cannot be opened for lack of descriptors.
#include "common/sys_util_process.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <vector>

#include "common/sys_util_assert.h"
#include "common/sys_util_trace.h"

extern char** environ;

namespace {

#define SP_CHECK(cond, text)                                                                                 \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            Sys_log_assert(__FILE__, __LINE__, text);                                                        \
    } while (0)

std::atomic<long long> last_avail_pmem{0};

// Builds the environment of a spawned program: the named variable's entry alone (no entry when it is not
// set), or the caller's environment. Returns false when the entry cannot be formatted.
bool spawn_env(const char* var_name, char* entry, std::vector<char*>& envv, char**& envp) {
    if (var_name == nullptr) {
        envp = environ;
        return true;
    }
    const char* value = getenv(var_name);
    envv.clear();
    if (value != nullptr) {
        int n = snprintf(entry, SYS_SPAWN_ENV_MAX, "%s=%s", var_name, value);
        if (n < 0 || n >= SYS_SPAWN_ENV_MAX) {
            Sys_trace(0, "Failed to read environment variable (%d).\n", n < 0 ? errno : E2BIG);
            return false;
        }
        envv.push_back(entry);
    }
    envv.push_back(nullptr);
    envp = envv.data();
    return true;
}

// Starts path with argv and the environment the variable name selects; the child's id or -1.
pid_t spawn_program(const char* path, char* const argv[], const char* var_name) {
    char entry[SYS_SPAWN_ENV_MAX];
    std::vector<char*> envv;
    char** envp = nullptr;
    if (!spawn_env(var_name, entry, envv, envp))
        return -1;
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        Sys_trace(0, "Failed to spawn process (%d)", path == nullptr ? EINVAL : errno);
        return -1;
    }
    pid_t pid = -1;
    int ret = posix_spawn(&pid, path, nullptr, nullptr, argv, envp);
    if (ret != 0) {
        Sys_trace(0, "Failed to spawn process (%d)", ret);
        return -1;
    }
    return pid;
}

// Name of the segment with the given id halves: prefix, upper and lower half in lower-case hex.
void mmf_name(ULONGLONG upper, ULONGLONG lower, char* buf) {
    snprintf(buf, SYS_MMF_NAME_MAX, "%s%llx%llx", SYS_MMF_PREFIX, (unsigned long long)upper,
             (unsigned long long)lower);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Programs

int Sys_spawn(const char* path, const char* arg0, const char* arg1, const char* var_name) {
    char* const argv[] = {const_cast<char*>(arg0), const_cast<char*>(arg1), nullptr};
    return spawn_program(path, argv, var_name) > 0 ? 0 : -1;
}

int Sys_spawn_argv(const char* path, char* const argv[], const char* var_name) {
    return spawn_program(path, argv, var_name) > 0 ? 0 : -1;
}

int Sys_spawn_varargs(const char* path, const char* arg0, const char* var_name, ...) {
    char* argv[SYS_SPAWN_MAX_VARARGS + 2];
    unsigned n = 0;
    argv[n++] = const_cast<char*>(arg0);
    va_list ap;
    va_start(ap, var_name);
    // Further arguments beyond the limit are dropped.
    while (n < SYS_SPAWN_MAX_VARARGS + 1) {
        char* a = va_arg(ap, char*);
        if (a == nullptr)
            break;
        argv[n++] = a;
    }
    va_end(ap);
    argv[n] = nullptr;
    pid_t pid = spawn_program(path, argv, var_name);
    return pid > 0 ? static_cast<int>(pid) : -1;
}

int Sys_spawn_prep(SYS_SPAWN_REC* prec) {
    SP_CHECK(prec != nullptr, "prec != NULL");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    fflush(stdout);
    // Standard output (not close-on-exec) now feeds the pipe; the program started next inherits it.
    if (dup2(fds[1], STDOUT_FILENO) < 0) {
        close(saved);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    prec->saved_stdout = saved;
    prec->pipe_rd = fds[0];
    prec->pipe_wr = fds[1];
    return 1;
}

int Sys_spawn_cleanup(SYS_SPAWN_REC* prec) {
    SP_CHECK(prec != nullptr, "prec != NULL");
    fflush(stdout);
    int ret = dup2(prec->saved_stdout, STDOUT_FILENO) < 0 ? -1 : 0;
    close(prec->saved_stdout);
    close(prec->pipe_rd);
    // The pipe's own write end would otherwise stay open for the life of the process.
    if (prec->pipe_wr >= 0)
        close(prec->pipe_wr);
    prec->saved_stdout = prec->pipe_rd = prec->pipe_wr = -1;
    return ret;
}

BOOLEAN Sys_spawn_child_is_active(int pid) {
    int status = 0;
    pid_t ret = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (ret == 0)
        return TRUE; // no status to report: the child is still running
    if (ret == pid && WIFSTOPPED(status))
        return TRUE;
    return FALSE; // ended (and now reaped), or not a child of this process
}

FILE* Sys_popen(const char* cmd) {
    SP_CHECK(cmd != nullptr, "cmd != NULL");
    // The stream's descriptor is close-on-exec so that later children do not inherit it.
    return popen(cmd, "re");
}

int Sys_exec(const char* path, const char* arg0, const char* arg1) {
    execl(path, arg0, arg1, (char*)nullptr);
    return -1;
}

int Sys_get_pid() {
    return static_cast<int>(getpid());
}

int Sys_get_error() {
    return errno;
}

int Sys_set_flags_on_desc(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        return -1;
    return 1;
}

int Sys_set_flags_on_pf(FILE* pf) {
    if (pf == nullptr)
        return -1;
    return Sys_set_flags_on_desc(fileno(pf));
}

// ---------------------------------------------------------------------------------------------------------
// Paths and environment

int Sys_set_path(const char* var_name, const char*, const char* path) {
    if (path == nullptr)
        return -1;
    if (var_name != nullptr)
        return setenv(var_name, path, 1) == 0 ? 1 : SYS_ERR_SETENV;
    return chdir(path) == 0 ? 1 : -1;
}

int Sys_get_path(const char* var_name, const char* def_path, char* path, unsigned pathsz) {
    if (path == nullptr)
        return -1;
    SP_CHECK(pathsz >= 3, "pathsz >= 3");
    const char* src;
    if (def_path != nullptr) {
        const char* value = var_name != nullptr ? getenv(var_name) : nullptr;
        src = value != nullptr && value[0] != '\0' ? value : def_path;
        size_t len = strlen(src);
        if (len == 0 || len >= pathsz - 2)
            return -1;
        memcpy(path, src, len + 1);
    } else {
        if (getcwd(path, pathsz) == nullptr)
            return -1;
        size_t len = strlen(path);
        if (len == 0 || len >= pathsz - 2)
            return -1;
    }
    size_t len = strlen(path);
    if (path[len - 1] != '/') {
        path[len] = '/';
        path[len + 1] = '\0';
    }
    return 1;
}

int Sys_get_env_path(const char* var_name, char* path, unsigned pathsz) {
    SP_CHECK(path != nullptr, "path != NULL");
    const char* value = var_name != nullptr ? getenv(var_name) : nullptr;
    if (value == nullptr || value[0] == '\0' || pathsz < 3)
        return -1;
    size_t len = strlen(value);
    if (len >= pathsz - 2)
        return -1;
    memcpy(path, value, len + 1);
    if (path[len - 1] != '/') {
        path[len] = '/';
        path[len + 1] = '\0';
    }
    return 1;
}

int Sys_get_data_path() {
    return -1;
}

// ---------------------------------------------------------------------------------------------------------
// Network performance factor

unsigned Sys_get_adjusted_param(unsigned min, unsigned max, unsigned def, unsigned perf_factor) {
    SP_CHECK(perf_factor <= SYS_MAX_NET_PERF_FACTOR, "perf_factor <= SYS_MAX_NET_PERF_FACTOR");
    SP_CHECK(min <= def, "min <= def");
    SP_CHECK(def <= max, "def <= max");
    if (perf_factor >= 10) {
        unsigned v = def * 100 / perf_factor;
        if (v > max)
            return max;
        return v > min ? v : min;
    }
    // Below 10 the value runs in a straight line from max (factor 0) towards ten times the default.
    unsigned d = def * 10;
    if (d >= max)
        return max;
    return max - perf_factor * (max - d) / 10;
}

unsigned Sys_get_npf(unsigned min, unsigned max, unsigned def, unsigned measured) {
    if (measured <= min)
        return 100;
    if (measured >= max)
        return 0;
    unsigned v = def * 100 / measured;
    if (v > 100)
        return 100;
    if (v >= 10)
        return v;
    unsigned d = def * 10;
    if (d >= max)
        return 10;
    return (max - measured) * 10 / (max - d);
}

// ---------------------------------------------------------------------------------------------------------
// Time

int Sys_get_time(struct timespec* ptime) {
    SP_CHECK(ptime != nullptr, "ptime != NULL");
    if (clock_gettime(CLOCK_REALTIME, ptime) != 0) {
        Sys_trace(0, "Tr [sys-gt 0] %d\n", errno);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 0;
}

void Sys_get_elapsed_ns(const struct timespec* ptime_begin, const struct timespec* ptime_end,
                        long double* pelapsed_ns) {
    SP_CHECK(ptime_begin != nullptr, "ptime_begin != NULL");
    SP_CHECK(ptime_end != nullptr, "ptime_end != NULL");
    SP_CHECK(pelapsed_ns != nullptr, "pelapsed_ns != NULL");
    *pelapsed_ns =
        (long double)((long long)ptime_end->tv_sec - (long long)ptime_begin->tv_sec) * 1000000000.0L +
        (long double)((long long)ptime_end->tv_nsec - (long long)ptime_begin->tv_nsec);
}

void Sys_get_elapsed_us(const struct timespec* ptime_begin, const struct timespec* ptime_end,
                        long double* pelapsed_us) {
    // Same checks, in the same order and with the same texts, as the nanosecond figure.
    SP_CHECK(ptime_begin != nullptr, "ptime_begin != NULL");
    SP_CHECK(ptime_end != nullptr, "ptime_end != NULL");
    SP_CHECK(pelapsed_us != nullptr, "pelapsed_ns != NULL");
    long double ns;
    Sys_get_elapsed_ns(ptime_begin, ptime_end, &ns);
    *pelapsed_us = ns / 1000.0L;
}

// ---------------------------------------------------------------------------------------------------------
// GUIDs

int Sys_get_guid(GUID* pguid) {
    SP_CHECK(pguid != nullptr, "pguid != NULL");
    uuid_generate(pguid->data);
    return 1;
}

int Sys_guid_to_string(const GUID* pguid, char* pguid_str) {
    SP_CHECK(pguid != nullptr, "pguid != NULL");
    SP_CHECK(pguid_str != nullptr, "pguid_str != NULL");
    if (uuid_is_null(pguid->data))
        return -1;
    uuid_unparse_lower(pguid->data, pguid_str);
    return 1;
}

int Sys_guid_from_string(const char* pguid_str, unsigned len, GUID* pguid) {
    SP_CHECK(pguid_str != nullptr, "pguid_str != NULL");
    SP_CHECK(pguid != nullptr, "pguid != NULL");
    SP_CHECK(len == SYS_GUID_STRLEN, "len == SYS_GUID_STRLEN");
    char text[SYS_GUID_STRLEN + 1];
    memcpy(text, pguid_str, SYS_GUID_STRLEN);
    text[SYS_GUID_STRLEN] = '\0';
    return uuid_parse(text, pguid->data) == 0 ? 1 : -1;
}

void Sys_guid_to_ulonglong(const GUID* pguid, ULONGLONG* pupper, ULONGLONG* plower) {
    SP_CHECK(pguid != nullptr, "pguid != NULL");
    SP_CHECK(pupper != nullptr, "pupper != NULL");
    SP_CHECK(plower != nullptr, "plower != NULL");
    ULONGLONG upper = 0, lower = 0;
    for (int i = 0; i < 8; i++) {
        upper = (upper << 8) | pguid->data[i];
        lower = (lower << 8) | pguid->data[8 + i];
    }
    *pupper = upper;
    *plower = lower;
}

void Sys_guid_from_ulonglong(const ULONGLONG* pupper, const ULONGLONG* plower, GUID* pguid) {
    SP_CHECK(pupper != nullptr, "pupper != NULL");
    SP_CHECK(plower != nullptr, "plower != NULL");
    SP_CHECK(pguid != nullptr, "pguid != NULL");
    for (int i = 0; i < 8; i++) {
        pguid->data[i] = static_cast<unsigned char>(*pupper >> (56 - 8 * i));
        pguid->data[8 + i] = static_cast<unsigned char>(*plower >> (56 - 8 * i));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Shared memory

namespace {
std::atomic<long> sys_shared_gid{-1};
} // namespace

void Sys_set_shared_group(long gid) {
    sys_shared_gid.store(gid);
}

int Sys_create_mmap_file(SYS_MMF_HANDLE* phandle, int size) {
    SP_CHECK(phandle != nullptr, "phandle != NULL");
    SP_CHECK(size > 0, "size > 0");
    GUID guid;
    Sys_get_guid(&guid);
    Sys_guid_to_ulonglong(&guid, &phandle->id_upper, &phandle->id_lower);
    char name[SYS_MMF_NAME_MAX];
    mmf_name(phandle->id_upper, phandle->id_lower, name);

    // The daemon and the local clients of the store's group read and write a segment; others have no
    // access. The mode is set on the segment itself, whatever the creation mask. A name that already
    // exists is refused rather than adopted, since the daemon owns every segment it hands out.
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        Sys_trace(0, "Tr [sys-cmmf 1] %d", errno);
        return -1;
    }
    // A creator that may not give the segment that group (not root, not a member) keeps its own group:
    // clients running as the same user still reach it.
    const long gid = sys_shared_gid.load();
    if (gid >= 0 && fchown(fd, (uid_t)-1, (gid_t)gid) != 0)
        Sys_trace(0, "Tr [sys-cmmf 4] %ld %d", gid, errno);
    if (fchmod(fd, 0660) != 0) {
        Sys_trace(0, "Tr [sys-cmmf 5] %d", errno);
        close(fd);
        shm_unlink(name);
        return -1;
    }
    if (ftruncate(fd, size) != 0) {
        Sys_trace(0, "Tr [sys-cmmf 2] %d", errno);
        close(fd);
        shm_unlink(name);
        return -1;
    }
    void* addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        Sys_trace(0, "Tr [sys-cmmf 3] %d", errno);
        close(fd);
        shm_unlink(name);
        return -1;
    }
    phandle->fd = fd;
    phandle->addr = addr;
    phandle->size = size;
    if (sys_trace_level > 5)
        Sys_trace_int("Created a mmf: %s\n", name);
    return 1;
}

int Sys_close_mmap_file(SYS_MMF_HANDLE* phandle) {
    SP_CHECK(phandle != nullptr, "phandle != NULL");
    char name[SYS_MMF_NAME_MAX];
    mmf_name(phandle->id_upper, phandle->id_lower, name);
    if (phandle->addr != nullptr)
        munmap(phandle->addr, static_cast<size_t>(phandle->size));
    if (phandle->fd >= 0)
        close(phandle->fd);
    phandle->addr = nullptr;
    phandle->fd = -1;
    return shm_unlink(name) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------------------
// System information and helpers

long long Sys_avail_pmem_from(const char* meminfo_path) {
    FILE* pf = fopen(meminfo_path, "r");
    if (pf == nullptr)
        return -1;
    if (Sys_set_flags_on_pf(pf) != 1)
        Sys_trace(0, "Tr [sys-gap 8]\n");
    char line[256];
    unsigned long long sum_kb = 0;
    while (fgets(line, sizeof(line), pf) != nullptr) {
        unsigned long long kb = 0;
        if (sscanf(line, "MemFree: %llu", &kb) == 1 || sscanf(line, "Buffers: %llu", &kb) == 1 ||
            sscanf(line, "Cached: %llu", &kb) == 1)
            sum_kb += kb;
    }
    fclose(pf);
    return static_cast<long long>(sum_kb * 1024);
}

ULONGLONG Sys_get_avail_pmem() {
    long long v = Sys_avail_pmem_from("/proc/meminfo");
    if (v < 0) {
        int err = errno;
        Sys_trace(0, "Tr [sys-gap 7] %d\n", err);
        return err == EMFILE ? static_cast<ULONGLONG>(last_avail_pmem.load()) : 0;
    }
    last_avail_pmem.store(v);
    return static_cast<ULONGLONG>(v);
}

unsigned Sys_get_num_lprocs() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

double Sys_get_cpu_pct() {
    return 0.0;
}

int Sys_get_user_name(unsigned user_name_buf_len, char* puser_name_buf, int* puser_name_len) {
    SP_CHECK(puser_name_buf != nullptr, "puser_name_buf != NULL");
    SP_CHECK(puser_name_len != nullptr, "puser_name_len != NULL");
    SP_CHECK(user_name_buf_len > 0, "user_name_buf_len > 0");
    memset(puser_name_buf, 0, user_name_buf_len);
    uid_t uid = geteuid();
    struct passwd pwd;
    struct passwd* puser_data = nullptr;
    std::vector<char> buf(16384);
    int ret = getpwuid_r(uid, &pwd, buf.data(), buf.size(), &puser_data);
    if (puser_data == nullptr) {
        Sys_trace(0, "Tr [sys-gun 0] %d\n", ret != 0 ? ret : ENOENT);
        return -1;
    }
    SP_CHECK(uid == puser_data->pw_uid, "uid == puser_data->pw_uid");
    size_t user_name_len = strlen(puser_data->pw_name) + 1;
    if (user_name_len > user_name_buf_len) {
        Sys_trace(0, "Tr [sys-gun 1] %u %u\n", (unsigned)user_name_len, user_name_buf_len);
        return -1;
    }
    SP_CHECK(user_name_len > 1, "user_name_len > 1");
    memcpy(puser_name_buf, puser_data->pw_name, user_name_len);
    *puser_name_len = static_cast<int>(user_name_len - 1);
    return 1;
}

unsigned Sys_count_bits_set(ULONG v) {
    return static_cast<unsigned>(__builtin_popcount(v));
}

char* Sys_strlwr(char* pstr) {
    SP_CHECK(pstr != nullptr, "pstr != NULL");
    for (char* p = pstr; *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return pstr;
}

int Sys_unlink(const char* path) {
    SP_CHECK(path != nullptr, "path != NULL");
    return unlink(path) == 0 ? 1 : -1;
}

const char* Sys_ipstr(ULONG addr) {
    // One buffer per thread: the next call on the same thread overwrites it.
    static thread_local char buf[32];
    struct in_addr in;
    in.s_addr = htonl(addr);
    if (inet_ntop(AF_INET, &in, buf, sizeof(buf)) == nullptr)
        snprintf(buf, sizeof(buf), "%s", "(invalid IP address)");
    return buf;
}

ULONG Sys_ipval(const char* pstr) {
    struct in_addr in;
    if (pstr == nullptr || inet_pton(AF_INET, pstr, &in) != 1)
        return 0xFFFFFFFFu;
    return ntohl(in.s_addr);
}

ULONG Sys_ipval_hostname(const char* hostname) {
    SP_CHECK(hostname != nullptr, "hostname != NULL");
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    // A name that does not resolve to an IPv4 address gives the same value as text that is no address.
    if (getaddrinfo(hostname, nullptr, &hints, &res) != 0 || res == nullptr)
        return 0xFFFFFFFFu;
    ULONG v = ntohl(reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return v;
}
