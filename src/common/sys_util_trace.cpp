// sys_util_trace: the trace and statistics logs and the event log.
//
// Both logs are pairs of files in the host's log directory ("<name>0.txt" current, "<name>1.txt"
// previous) shared by every process of the host. Each line opens, appends to, flushes and closes the
// current file under the process's trace lock, so any process may rotate the pair when its line brings
// the current file to the limit, and nothing stays open between lines. Formatting happens before the lock.
#include "common/sys_util_trace.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/sys_util_assert.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_process.h"

int sys_trace_level = 0;
BOOLEAN sys_trace_is_init = FALSE;
BOOLEAN sys_stats_is_init = FALSE;
char sys_trace_fname0[SYS_TRACE_FNAME_MAX + 1] = "";
char sys_trace_fname1[SYS_TRACE_FNAME_MAX + 1] = "";
char sys_stats_fname0[SYS_TRACE_FNAME_MAX + 1] = "";
char sys_stats_fname1[SYS_TRACE_FNAME_MAX + 1] = "";
FILE* sys_trace_pf = nullptr;
FILE* sys_stats_pf = nullptr;
ULONGLONG sys_trace_maxflen = SYS_TRACE_DEF_MAXFLEN;
ULONGLONG sys_stats_maxflen = SYS_TRACE_DEF_MAXFLEN;
THREADSPINL sys_trace_slock;

namespace {

// Log files are created readable by all and writable by their owner. The mode is set on the file itself:
// the process's creation mask belongs to the application that loaded the library and stays as it is.
constexpr mode_t kLogFileMode = 0644;

SYS_LOG_SINK sys_log_sink = nullptr;

struct Log {
    BOOLEAN* is_init;
    char* fname0;
    char* fname1;
    FILE** pf;
    ULONGLONG* maxflen;
};

Log trace_log() {
    return {&sys_trace_is_init, sys_trace_fname0, sys_trace_fname1, &sys_trace_pf, &sys_trace_maxflen};
}
Log stats_log() {
    return {&sys_stats_is_init, sys_stats_fname0, sys_stats_fname1, &sys_stats_pf, &sys_stats_maxflen};
}

// Opens a log file for appending (close-on-exec from the start: spawned programs must not inherit it),
// creating it with the log mode when it does not exist yet. Null when it cannot be opened.
FILE* sys_open_log(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
        if (fd >= 0)
            (void)fchmod(fd, kLogFileMode); // the creation mask may have taken bits away
        else if (errno == EEXIST)           // another process created it meanwhile
            fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return nullptr;
    FILE* pf = fdopen(fd, "a");
    if (pf == nullptr)
        close(fd);
    return pf;
}

// The current file becomes the previous one; when the rename fails the current file is deleted, so the
// log restarts empty rather than growing without bound.
void sys_rotate(const Log& log) {
    unlink(log.fname1);
    if (rename(log.fname0, log.fname1) != 0)
        unlink(log.fname0);
}

// "<time> - <message>" with the message cut to 4,094 characters and a newline.
size_t sys_format_line(char* line, size_t linesz, const char* fmt, va_list ap) {
    char msg[SYS_TRACE_MSG_MAX];
    int n = vsnprintf(msg, sizeof(msg), fmt, ap);
    if (n < 0) {
        msg[0] = '\0';
    } else if (n >= SYS_TRACE_MSG_MAX - 2) {
        msg[SYS_TRACE_MSG_MAX - 2] = '\n';
        msg[SYS_TRACE_MSG_MAX - 1] = '\0';
    }
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof(stamp), "%y/%m/%d %H:%M:%S", &tmv);
    int len = snprintf(line, linesz, "%s - %s", stamp, msg);
    return len < 0 ? 0 : ((size_t)len < linesz ? (size_t)len : linesz - 1);
}

bool sys_no_mode() {
    return sys_serv_cb_funcp == nullptr && !sys_daemon_started && !sys_client_started;
}

void sys_write_line(const Log& log, bool is_trace, const char* fmt, va_list ap) {
    char line[SYS_TRACE_MSG_MAX + 80];
    size_t len = sys_format_line(line, sizeof(line), fmt, ap);
    if (!*log.is_init) {
        fwrite(line, 1, len, stderr);
        fflush(stderr);
        return;
    }
    Spinlock_enter(&sys_trace_slock);
    if (is_trace && sys_no_mode()) {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
    }
    FILE* pf = *log.pf;
    if (pf == nullptr && log.fname0[0] != '\0')
        pf = sys_open_log(log.fname0);
    *log.pf = nullptr;
    if (pf != nullptr) {
        fwrite(line, 1, len, pf);
        fflush(pf);
        struct stat st;
        bool sized = fstat(fileno(pf), &st) == 0;
        fclose(pf);
        if (!sized || (ULONGLONG)st.st_size >= *log.maxflen)
            sys_rotate(log);
    }
    Spinlock_exit(&sys_trace_slock);
}

// Builds "<dir><name>0.txt" and "<dir><name>1.txt"; false when they do not fit the length rules.
bool sys_build_names(const char* dir, const char* name, char* fname0, char* fname1) {
    size_t dlen = strlen(dir), nlen = strlen(name);
    if (dlen + nlen > SYS_TRACE_DIRNAME_MAX)
        return false;
    char n0[SYS_TRACE_FNAME_MAX + 8], n1[SYS_TRACE_FNAME_MAX + 8];
    int l0 = snprintf(n0, sizeof(n0), "%s%s0.txt", dir, name);
    int l1 = snprintf(n1, sizeof(n1), "%s%s1.txt", dir, name);
    if (l0 < 0 || l1 < 0 || l0 > SYS_TRACE_FNAME_MAX || l1 > SYS_TRACE_FNAME_MAX)
        return false;
    memcpy(fname0, n0, (size_t)l0 + 1);
    memcpy(fname1, n1, (size_t)l1 + 1);
    return true;
}

void sys_rotate_if_full(const Log& log) {
    struct stat st;
    if (stat(log.fname0, &st) == 0 && (ULONGLONG)st.st_size >= *log.maxflen)
        sys_rotate(log);
}

void sys_close_log(const Log& log) {
    if (*log.pf != nullptr) {
        fclose(*log.pf);
        *log.pf = nullptr;
        *log.is_init = FALSE;
    }
}

} // namespace

int Sys_trace_init(const char* log_dir, const char* trace_name, const char* stats_name, int maxflen,
                   int trace_level) {
    Sys_util_core_init();
    if (sys_trace_is_init)
        return 1;
    sys_trace_is_init = TRUE;
    if (maxflen > 0)
        sys_trace_maxflen = (ULONGLONG)maxflen;
    sys_trace_level = trace_level;

    if (log_dir != nullptr && trace_name != nullptr) {
        char n0[SYS_TRACE_FNAME_MAX + 1], n1[SYS_TRACE_FNAME_MAX + 1];
        if (!sys_build_names(log_dir, trace_name, n0, n1))
            return SYS_ERR_INVALID_ARG;
        strcpy(sys_trace_fname0, n0);
        strcpy(sys_trace_fname1, n1);
        sys_rotate_if_full(trace_log());
        sys_trace_pf = sys_open_log(sys_trace_fname0);
        if (sys_trace_pf == nullptr)
            return SYS_ERR_NOT_FOUND;
    }

    if (!sys_stats_is_init) {
        sys_stats_is_init = TRUE;
        if (maxflen > 0)
            sys_stats_maxflen = (ULONGLONG)maxflen;
        if (log_dir != nullptr && stats_name != nullptr &&
            sys_build_names(log_dir, stats_name, sys_stats_fname0, sys_stats_fname1))
            sys_rotate_if_full(stats_log());
    }
    return 1;
}

void Sys_trace(int level, const char* fmt, ...) {
    if (sys_trace_level < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    sys_write_line(trace_log(), true, fmt, ap);
    va_end(ap);
}

void Sys_trace_int(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sys_write_line(trace_log(), true, fmt, ap);
    va_end(ap);
}

void Sys_legacy_trace(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sys_write_line(trace_log(), true, fmt, ap);
    va_end(ap);
}

void Sys_log_stats_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sys_write_line(stats_log(), false, fmt, ap);
    va_end(ap);
}

void Sys_log_stats() {
    ULONGLONG apm = Sys_get_avail_pmem();
    LONGLONG alcm, nalc;
    Sys_mem_totals(&alcm, &nalc);
    LONGLONG nt = Sys_atomic_load_ulonglong((volatile ULONGLONG*)&sys_stat_num_thrds);
    if (sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-ls 0] apm %llu alcm %lld nalc %lld nt %lld\n", (unsigned long long)(apm >> 20),
                      (long long)(alcm >> 20), (long long)nalc, (long long)nt);
    static LONGLONG mem[SYS_MEM_ORIGIN_ID_MAX], num[SYS_MEM_ORIGIN_ID_MAX];
    static pthread_mutex_t snapshot_mutex = PTHREAD_MUTEX_INITIALIZER; // guards the two arrays
    pthread_mutex_lock(&snapshot_mutex);
    Sys_mem_origin_snapshot(mem, num);
    for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++) {
        if ((num[i] > 100 || mem[i] > 1073741824LL) && sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-ls 1] oi %u alcm %lld nalc %lld\n", sys_stat_mem_origin[i].origin_id,
                          (long long)(mem[i] >> 20), (long long)num[i]);
    }
    pthread_mutex_unlock(&snapshot_mutex);
}

void Sys_log(const char* src_name, const char* msg, int severity, unsigned modno, unsigned line,
             const char* fmt, ...) {
    SYS_ASSERT(src_name != NULL);
    SYS_ASSERT(fmt != NULL);
    if (msg == nullptr)
        msg = "";
    char detail[SYS_LOG_DETAIL_MAX];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(detail, sizeof(detail), fmt, ap) < 0)
        detail[0] = '\0';
    va_end(ap);
    if (strcmp(msg, sys_log_assert_msg) != 0 && sys_trace_level >= 0)
        Sys_trace_int("Event logging message %s %s\n", msg, detail);
    int prio = severity == SYS_LOG_SEV_ERROR     ? LOG_ERR
               : severity == SYS_LOG_SEV_WARNING ? LOG_WARNING
                                                 : LOG_INFO;
    char text[SYS_LOG_ASSERT_MSG_MAX + SYS_LOG_DETAIL_MAX + 80];
    snprintf(text, sizeof(text), "%s %s; binary data: %u, %u\n", msg, detail, modno, line);
    SYS_LOG_SINK sink = __atomic_load_n(&sys_log_sink, __ATOMIC_ACQUIRE);
    if (sink != nullptr)
        sink(prio, text);
    else
        syslog(LOG_DAEMON | prio, "%s", text);
}

void Sys_log_set_sink(SYS_LOG_SINK sink) {
    __atomic_store_n(&sys_log_sink, sink, __ATOMIC_RELEASE);
}

void Sys_trace_cleanup() {
    Sys_util_core_init();
    Spinlock_enter(&sys_trace_slock);
    sys_close_log(trace_log());
    sys_close_log(stats_log());
    Spinlock_exit(&sys_trace_slock);
}

void Sys_stats_cleanup() {
    Sys_util_core_init();
    Spinlock_enter(&sys_trace_slock);
    sys_close_log(stats_log());
    Spinlock_exit(&sys_trace_slock);
}
