// filt_ig_user: the user a grid worker runs as. A Node.js grid runs code that reached the store as a model
// object, so a daemon running as root starts its workers as the installation's unprivileged user: the
// child gives up root (supplementary groups, group, user, in that order, each checked, with no way back)
// before it runs the worker program, in a directory of its own that the user owns and nobody else may
// enter. A daemon that is not root starts its workers as itself.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/mgt_params.h"
#include "service/filt_ig.h"

namespace {

constexpr const char* kWorkBase = "ig_workers";
constexpr int kMaxGroups = 256;

// Environment entries a worker does not get from the daemon: its identity, which is set anew, and the
// settings that hold secrets of the installation.
constexpr const char* kDropped[] = {
    "HOME=", "USER=", "LOGNAME=", PARAMS_WORK_VAR "=", PARAMS_CRED_KEY_VAR "=", "VESK_ACCESS_CODE="};

bool fail(std::string* why, const std::string& text) {
    if (why != nullptr)
        *why = text;
    return false;
}

std::string err_text(int e) {
    return std::strerror(e);
}

// Stages of the child before the worker program runs, reported to the daemon with errno.
enum ChildStage : int { kStageDrop = 1, kStageDir = 2, kStageExec = 3 };

struct ChildReport {
    int stage;
    int err;
};

void report(int fd, int stage, int err) {
    const ChildReport r{stage, err};
    ssize_t n;
    do
        n = write(fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
}

} // namespace

Filt_ig_who Filt_ig_worker_identity(uid_t euid, const char* user, long extra_gid, Filt_ig_identity* id,
                                    std::string* why) {
    *id = Filt_ig_identity{};
    if (euid != 0)
        return Filt_ig_who::as_daemon;
    if (user == nullptr || !Params_user_name_ok(user)) {
        fail(why, "the worker user setting is not a user name");
        return Filt_ig_who::refuse;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    const int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
    if (found == nullptr) {
        fail(why, "worker user '" + std::string(user) + "' does not exist" +
                      (rc != 0 ? " (" + err_text(rc) + ")" : std::string()));
        return Filt_ig_who::refuse;
    }
    if (pw.pw_uid == 0 || pw.pw_gid == 0) {
        fail(why, "worker user '" + std::string(user) + "' is root or in the root group");
        return Filt_ig_who::refuse;
    }
    int n = kMaxGroups;
    std::vector<gid_t> groups(size_t(n), 0);
    if (getgrouplist(user, pw.pw_gid, groups.data(), &n) < 0) {
        fail(why, "worker user '" + std::string(user) + "' is in too many groups");
        return Filt_ig_who::refuse;
    }
    groups.resize(size_t(n));
    // Applications that reach the store are in the installation directory's group (the client parameters
    // file is theirs to read); never the root group.
    if (extra_gid > 0 && std::find(groups.begin(), groups.end(), gid_t(extra_gid)) == groups.end())
        groups.push_back(gid_t(extra_gid));
    for (gid_t g : groups)
        if (g == 0) {
            fail(why, "worker user '" + std::string(user) + "' is in the root group");
            return Filt_ig_who::refuse;
        }
    id->drop = true;
    id->user = user;
    id->uid = pw.pw_uid;
    id->gid = pw.pw_gid;
    id->groups = std::move(groups);
    return Filt_ig_who::as_user;
}

int Filt_ig_drop_privileges(const Filt_ig_identity& id) {
    // Only calls a child of a threaded process may make (no allocation, no lock).
    if (!id.drop || id.uid == 0 || id.gid == 0)
        return EINVAL;
    if (setgroups(id.groups.size(), id.groups.data()) != 0)
        return errno;
    if (setgid(id.gid) != 0)
        return errno;
    if (setuid(id.uid) != 0)
        return errno;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return errno;
    if (ru != id.uid || eu != id.uid || su != id.uid || rg != id.gid || eg != id.gid || sg != id.gid)
        return EPERM;
    // Root must be gone for good: a way back would be a failure of the drop.
    if (setuid(0) == 0 || setgid(0) == 0)
        return EPERM;
    return 0;
}

bool Filt_ig_worker_dir(const std::string& install_dir, uint32_t grid_id, const Filt_ig_identity& id,
                        std::string* dir, std::string* why) {
    if (install_dir.empty() || install_dir.front() != '/' || install_dir.back() != '/')
        return fail(why, "no installation directory for the worker's directory");
    const std::string base = install_dir + kWorkBase;
    if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(why, "cannot create " + base + ": " + err_text(errno));
    const int bfd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (bfd < 0)
        return fail(why, "cannot open " + base + ": " + err_text(errno));
    struct stat st;
    // Only the daemon may make or replace what lies in it, so a worker cannot point its own directory at
    // another's files.
    if (fstat(bfd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(bfd);
        return fail(why, base + " must belong to the daemon's user and be writable by nobody else");
    }
    char name[16];
    std::snprintf(name, sizeof name, "%u", grid_id);
    if (mkdirat(bfd, name, 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        close(bfd);
        return fail(why, "cannot create " + base + "/" + name + ": " + err_text(e));
    }
    const int fd = openat(bfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(bfd);
    if (fd < 0)
        return fail(why, "cannot open " + base + "/" + name + ": " + err_text(errno));
    bool ok = fstat(fd, &st) == 0 && (st.st_uid == geteuid() || st.st_uid == id.uid);
    if (!ok) {
        close(fd);
        return fail(why, base + "/" + name + " belongs to another user");
    }
    ok = fchown(fd, id.uid, id.gid) == 0 && fchmod(fd, 0700) == 0;
    const int e = errno;
    close(fd);
    if (!ok)
        return fail(why, "cannot give " + base + "/" + name + " to the worker user: " + err_text(e));
    *dir = base + "/" + name + "/";
    return true;
}

std::vector<std::string> Filt_ig_worker_env(const char* const* env, const Filt_ig_identity& id,
                                            const std::string& dir) {
    std::vector<std::string> out;
    for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
        bool drop = false;
        for (const char* d : kDropped)
            drop = drop || std::strncmp(*e, d, std::strlen(d)) == 0;
        if (!drop)
            out.emplace_back(*e);
    }
    std::string home = dir;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    out.push_back("HOME=" + home);
    out.push_back("USER=" + id.user);
    out.push_back("LOGNAME=" + id.user);
    out.push_back(std::string(PARAMS_WORK_VAR "=") + dir);
    return out;
}

int Filt_ig_spawn_as(const Filt_ig_launch& l, const Filt_ig_identity& id, const std::string& dir,
                     const char* const* env, std::string* why) {
    // Everything the child needs is built here: after fork it may not allocate.
    std::vector<char*> argv;
    for (const std::string& a : l.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs = Filt_ig_worker_env(env, id, dir);
    std::vector<char*> envp;
    for (std::string& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* program = l.program.c_str();
    const char* cwd = dir.c_str();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fail(why, "pipe: " + err_text(errno));
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(p[0]);
        close(p[1]);
        fail(why, "fork: " + err_text(e));
        return -1;
    }
    if (pid == 0) {
        // The worker starts with no signal blocked and the stop signals at their defaults, whatever the
        // spawning thread of the daemon holds: a stopped grid's workers must end on SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP})
            sigaction(sig, &dfl, nullptr);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // Descriptors other than the standard three stay with the daemon (the report pipe closes on exec).
        syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        int err = Filt_ig_drop_privileges(id);
        if (err != 0) {
            report(p[1], kStageDrop, err);
            _exit(127);
        }
        if (chdir(cwd) != 0) {
            report(p[1], kStageDir, errno);
            _exit(127);
        }
        execve(program, argv.data(), envp.data());
        report(p[1], kStageExec, errno);
        _exit(127);
    }
    close(p[1]);
    ChildReport r{0, 0};
    ssize_t n;
    do
        n = read(p[0], &r, sizeof r);
    while (n < 0 && errno == EINTR);
    close(p[0]);
    if (n == 0)
        return int(pid); // the pipe closed on exec: the worker program runs
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    static const char* const stage_text[] = {"", "giving up root", "entering its directory", "exec"};
    const int stage = n == sizeof r && r.stage >= kStageDrop && r.stage <= kStageExec ? r.stage : 0;
    fail(why, std::string(stage != 0 ? stage_text[stage] : "starting") +
                  " failed: " + err_text(n == sizeof r ? r.err : EIO));
    return -1;
}
