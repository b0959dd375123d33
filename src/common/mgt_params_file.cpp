// mgt_params: installation and log directories, and the file plumbing both parameter files share.
// The directory mode (install directory or current working directory) is a process-wide byte that
// start-up code sets before other threads use the module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/mgt_params.h"
#include "common/mgt_params_int.h"
#include "common/sys_util.h"

namespace {

BOOLEAN params_use_cur_dir = FALSE;

int params_path(char* pathbuf, const char* def_path) {
    SYS_ASSERT(pathbuf != NULL);
    const char* home = getenv(PARAMS_HOME_VAR);
    if (home != NULL && home[0] != '\0') {
        // A set variable always wins; one that does not fit is an error, not a reason to look elsewhere.
        return Sys_get_env_path(PARAMS_HOME_VAR, pathbuf, PARAMS_PATH_LEN) == 1 ? 1 : PARAMS_ERR_NOT_FOUND;
    }
    const int r = Sys_get_path(NULL, params_use_cur_dir ? NULL : def_path, pathbuf, PARAMS_PATH_LEN);
    return r == 1 ? 1 : PARAMS_ERR_NOT_FOUND;
}

} // namespace

int Params_get_path(char* pathbuf) {
    return params_path(pathbuf, PARAMS_DEF_INSTALL_PATH);
}

int Params_get_logpath(char* pathbuf) {
    SYS_ASSERT(pathbuf != NULL);
    // A grid worker running as another user than the daemon traces into its own directory: the daemon's
    // trace files are not its to write.
    const char* work = getenv(PARAMS_WORK_VAR);
    if (work != NULL && work[0] != '\0')
        return Sys_get_env_path(PARAMS_WORK_VAR, pathbuf, PARAMS_PATH_LEN) == 1 ? 1 : PARAMS_ERR_NOT_FOUND;
    return params_path(pathbuf, PARAMS_DEF_LOG_PATH);
}

int Params_get_workpath(char* pathbuf) {
    SYS_ASSERT(pathbuf != NULL);
    const char* work = getenv(PARAMS_WORK_VAR);
    if (work != NULL && work[0] != '\0')
        return Sys_get_env_path(PARAMS_WORK_VAR, pathbuf, PARAMS_PATH_LEN) == 1 ? 1 : PARAMS_ERR_NOT_FOUND;
    return Params_get_path(pathbuf);
}

int Params_get_install_group(long* pgid) {
    SYS_ASSERT(pgid != NULL);
    char dir[PARAMS_PATH_LEN];
    struct stat st;
    if (Params_get_path(dir) != 1 || stat(dir, &st) != 0)
        return PARAMS_ERR_NOT_FOUND;
    *pgid = long(st.st_gid);
    return 1;
}

void Params_use_cur_dir() {
    params_use_cur_dir = TRUE;
}

void Params_use_install_dir() {
    params_use_cur_dir = FALSE;
}

bool Params_debug_switch_present(const char* trace_prefix) {
    struct stat fst, dst;
    if (lstat(PARAMS_DEBUG_SWITCH_FILE, &fst) != 0)
        return false;
    uid_t me = geteuid();
    if (stat(".", &dst) != 0 || fst.st_uid != me || dst.st_uid != me ||
        (dst.st_mode & (S_IWOTH | S_IWGRP)) != 0) {
        Sys_trace(0,
                  "%s: ignoring %s: it or the current directory does not belong to this user, or the "
                  "directory is writable by others.\n",
                  trace_prefix, PARAMS_DEBUG_SWITCH_FILE);
        return false;
    }
    return true;
}

ULONG params_strtoul32(const char* s) {
    return static_cast<ULONG>(strtol(s, NULL, 10));
}

bool params_join_path(char* buf, size_t bufsz, const char* dir, const char* fname) {
    const int n = snprintf(buf, bufsz, "%s%s", dir, fname);
    return n >= 0 && size_t(n) < bufsz && n <= PARAMS_MAX_FILE_PATH;
}

// ---- Atomic writer ---------------------------------------------------------------------------------

ParamsFileWriter::~ParamsFileWriter() {
    discard();
}

void ParamsFileWriter::discard() {
    if (pf_ != nullptr) {
        fclose(pf_);
        pf_ = nullptr;
    }
    if (tmp_path_[0] != '\0') {
        unlink(tmp_path_);
        tmp_path_[0] = '\0';
    }
}

bool ParamsFileWriter::open(const char* target_path, mode_t mode, long gid) {
    if (strlen(target_path) > PARAMS_MAX_FILE_PATH)
        return false;
    snprintf(target_path_, sizeof(target_path_), "%s", target_path);
    snprintf(tmp_path_, sizeof(tmp_path_), "%s.tmpXXXXXX", target_path);
    const int fd = mkostemp(tmp_path_, O_CLOEXEC);
    if (fd < 0) {
        tmp_path_[0] = '\0';
        return false;
    }
    // A writer that may not give the file that group (not root, not a member) keeps its own group: the
    // file is then still readable by its owner.
    if (gid >= 0 && fchown(fd, (uid_t)-1, (gid_t)gid) != 0)
        PARAMS_TRACE("Warning: cannot give parameters file %s group %ld (%d)\n", target_path, gid, errno);
    if (fchmod(fd, mode) != 0) {
        close(fd);
        discard();
        return false;
    }
    pf_ = fdopen(fd, "w");
    if (pf_ == nullptr) {
        close(fd);
        discard();
        return false;
    }
    return true;
}

bool ParamsFileWriter::line(const char* fmt, ...) {
    if (failed_ || pf_ == nullptr)
        return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(pf_, fmt, ap);
    va_end(ap);
    if (n < 0)
        failed_ = true;
    return !failed_;
}

bool ParamsFileWriter::commit() {
    if (failed_ || pf_ == nullptr) {
        discard();
        return false;
    }
    bool ok = fflush(pf_) == 0 && fsync(fileno(pf_)) == 0;
    ok = (fclose(pf_) == 0) && ok;
    pf_ = nullptr;
    if (!ok || rename(tmp_path_, target_path_) != 0) {
        discard();
        return false;
    }
    tmp_path_[0] = '\0';
    // Make the rename itself durable (best effort: the new file is complete either way).
    char dir[PARAMS_MAX_FILE_PATH + 1];
    snprintf(dir, sizeof(dir), "%s", target_path_);
    char* slash = strrchr(dir, '/');
    if (slash != nullptr) {
        slash[1] = '\0';
        const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return true;
}
