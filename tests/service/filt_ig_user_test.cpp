// The user a Node.js grid's workers run as: who that is for a daemon that is or is not root, giving up root
// in a child (checked from the child itself), the worker's own directory and environment, and a worker
// started as that user. The parts that change users need root and skip without it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/filt_ig.h"

namespace {

// The account every Debian system has; the unprivileged user in these tests.
struct Nobody {
    uid_t uid = 0;
    gid_t gid = 0;
    bool found = false;
    Nobody() {
        if (const passwd* p = getpwnam("nobody")) {
            uid = p->pw_uid;
            gid = p->pw_gid;
            found = true;
        }
    }
};

#define REQUIRE_ROOT()                                                                                       \
    do {                                                                                                     \
        if (geteuid() != 0)                                                                                  \
            GTEST_SKIP() << "changing users needs root";                                                     \
    } while (0)

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/filt_ig_user_XXXXXX";
        path = mkdtemp(tmpl);
        chmod(path.c_str(), 0755); // the worker user must reach what lies below
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

TEST(FiltIgUser, WhoRunsTheWorkers) {
    const Nobody nobody;
    ASSERT_TRUE(nobody.found);
    struct Case {
        const char* what;
        uid_t euid;
        const char* user;
        long extra_gid;
        Filt_ig_who who;
        const char* why; // part of the reason of a refusal
    } cases[] = {
        {"daemon not root: as itself", 1000, "nobody", -1, Filt_ig_who::as_daemon, nullptr},
        {"daemon not root, user absent: as itself", 1000, "no-such-user-h39", -1, Filt_ig_who::as_daemon,
         nullptr},
        {"root, user present", 0, "nobody", -1, Filt_ig_who::as_user, nullptr},
        {"root, user present, installation group added", 0, "nobody", 4242, Filt_ig_who::as_user, nullptr},
        {"root, the root group is never added", 0, "nobody", 0, Filt_ig_who::as_user, nullptr},
        {"root, user absent", 0, "no-such-user-h39", -1, Filt_ig_who::refuse, "does not exist"},
        {"root, user is root", 0, "root", -1, Filt_ig_who::refuse, "is root"},
        {"root, no user name", 0, "../etc", -1, Filt_ig_who::refuse, "not a user name"},
        {"root, empty name", 0, "", -1, Filt_ig_who::refuse, "not a user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Filt_ig_identity id;
        id.drop = true; // a stale value must not survive
        std::string why;
        EXPECT_EQ(Filt_ig_worker_identity(c.euid, c.user, c.extra_gid, &id, &why), c.who);
        EXPECT_EQ(id.drop, c.who == Filt_ig_who::as_user);
        if (c.why != nullptr)
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        if (c.who != Filt_ig_who::as_user)
            continue;
        EXPECT_EQ(id.uid, nobody.uid);
        EXPECT_EQ(id.gid, nobody.gid);
        EXPECT_EQ(id.user, "nobody");
        EXPECT_NE(std::find(id.groups.begin(), id.groups.end(), nobody.gid), id.groups.end());
        EXPECT_EQ(std::find(id.groups.begin(), id.groups.end(), gid_t(0)), id.groups.end());
        const bool extra = std::find(id.groups.begin(), id.groups.end(), gid_t(4242)) != id.groups.end();
        EXPECT_EQ(extra, c.extra_gid == 4242);
    }
}

// What a child saw of itself after the drop.
struct ChildView {
    int rc = -1;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    int ngroups = -1;
    gid_t groups[8] = {};
    int back_to_root = -1;    // setuid(0) after the drop: -1 expected
    int write_root_file = -1; // open of a root-owned 0644 file for writing: -1 expected
};

ChildView drop_in_child(const Filt_ig_identity& id, const std::string& root_file) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ChildView v;
        v.rc = Filt_ig_drop_privileges(id);
        getresuid(&v.ruid, &v.euid, &v.suid);
        getresgid(&v.rgid, &v.egid, &v.sgid);
        v.ngroups = getgroups(8, v.groups);
        v.back_to_root = setuid(0);
        const int fd = open(root_file.c_str(), O_WRONLY | O_APPEND);
        v.write_root_file = fd >= 0 ? 0 : -1;
        (void)!write(p[1], &v, sizeof v);
        _exit(0);
    }
    close(p[1]);
    ChildView v;
    EXPECT_EQ(read(p[0], &v, sizeof v), ssize_t(sizeof v));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return v;
}

TEST(FiltIgUser, DropInAChildLeavesNoWayBack) {
    REQUIRE_ROOT();
    const Nobody nobody;
    TempDir t;
    const std::string root_file = t.path + "/daemon.txt";
    std::ofstream(root_file) << "the daemon's\n";
    chmod(root_file.c_str(), 0644);

    Filt_ig_identity id;
    std::string why;
    ASSERT_EQ(Filt_ig_worker_identity(0, "nobody", -1, &id, &why), Filt_ig_who::as_user) << why;
    ChildView v = drop_in_child(id, root_file);
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.ruid, nobody.uid);
    EXPECT_EQ(v.euid, nobody.uid);
    EXPECT_EQ(v.suid, nobody.uid);
    EXPECT_EQ(v.rgid, nobody.gid);
    EXPECT_EQ(v.egid, nobody.gid);
    EXPECT_EQ(v.sgid, nobody.gid);
    ASSERT_EQ(v.ngroups, int(id.groups.size()));
    for (int i = 0; i < v.ngroups; i++)
        EXPECT_NE(v.groups[i], 0u);
    EXPECT_EQ(v.back_to_root, -1);
    EXPECT_EQ(v.write_root_file, -1);

    // Identities that would not give root up are refused before anything changes.
    struct Bad {
        const char* what;
        Filt_ig_identity id;
    } bad[] = {
        {"no drop asked", Filt_ig_identity{}},
        {"user root", Filt_ig_identity{true, "root", 0, nobody.gid, {nobody.gid}}},
        {"group root", Filt_ig_identity{true, "nobody", nobody.uid, 0, {nobody.gid}}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        v = drop_in_child(b.id, root_file);
        EXPECT_EQ(v.rc, EINVAL);
        EXPECT_EQ(v.euid, 0u);
    }
}

TEST(FiltIgUser, WorkerDirectoryIsTheUsersAlone) {
    REQUIRE_ROOT();
    const Nobody nobody;
    TempDir t;
    const std::string install = t.path + "/";
    Filt_ig_identity id;
    std::string why, dir;
    ASSERT_EQ(Filt_ig_worker_identity(0, "nobody", -1, &id, &why), Filt_ig_who::as_user);

    ASSERT_TRUE(Filt_ig_worker_dir(install, 7, id, &dir, &why)) << why;
    EXPECT_EQ(dir, install + "ig_workers/7/");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((install + "ig_workers").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    // Made again for the next start of the grid.
    EXPECT_TRUE(Filt_ig_worker_dir(install, 7, id, &dir, &why)) << why;

    // A grid's directory that is a link, or that another user holds, is not taken (nor what it names).
    const std::string elsewhere = t.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (install + "ig_workers/8").c_str()), 0);
    EXPECT_FALSE(Filt_ig_worker_dir(install, 8, id, &dir, &why));
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(mkdir((install + "ig_workers/9").c_str(), 0700), 0);
    ASSERT_EQ(chown((install + "ig_workers/9").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(Filt_ig_worker_dir(install, 9, id, &dir, &why));
    EXPECT_NE(why.find("another user"), std::string::npos) << why;

    // Directories others may write to could be swapped under the daemon.
    ASSERT_EQ(chmod((install + "ig_workers").c_str(), 0777), 0);
    EXPECT_FALSE(Filt_ig_worker_dir(install, 7, id, &dir, &why));
    EXPECT_NE(why.find("writable by nobody else"), std::string::npos) << why;
    EXPECT_FALSE(Filt_ig_worker_dir("relative/", 7, id, &dir, &why));
}

TEST(FiltIgUser, WorkerEnvironmentHoldsNoSecretOfTheDaemon) {
    const char* env[] = {"PATH=/usr/bin:/bin",
                         "VESK_HOME=/usr/local/vesk5",
                         "HOME=/root",
                         "USER=root",
                         "LOGNAME=root",
                         "VESK_CRED_KEY=00112233445566778899aabbccddeeff",
                         "VESK_ACCESS_CODE=q7wm5rtz0vbxh1ce",
                         "VESK_WORK_DIR=/somewhere/else/",
                         "VESK_HOMEX=kept",
                         nullptr};
    Filt_ig_identity id;
    id.drop = true;
    id.user = "twins";
    const std::vector<std::string> out = Filt_ig_worker_env(env, id, "/usr/local/vesk5/ig_workers/3/");
    const std::vector<std::string> want = {"PATH=/usr/bin:/bin",
                                           "VESK_HOME=/usr/local/vesk5",
                                           "VESK_HOMEX=kept",
                                           "HOME=/usr/local/vesk5/ig_workers/3",
                                           "USER=twins",
                                           "LOGNAME=twins",
                                           "VESK_WORK_DIR=/usr/local/vesk5/ig_workers/3/"};
    EXPECT_EQ(out, want);
}

// A worker started as the user runs the program as that user, in its directory, with its environment;
// a program the user may not run, and a directory it may not enter, fail the start with the reason.
TEST(FiltIgUser, SpawnRunsTheWorkerAsTheUser) {
    REQUIRE_ROOT();
    const Nobody nobody;
    TempDir t;
    Filt_ig_identity id;
    std::string why, dir;
    ASSERT_EQ(Filt_ig_worker_identity(0, "nobody", -1, &id, &why), Filt_ig_who::as_user);
    ASSERT_TRUE(Filt_ig_worker_dir(t.path + "/", 5, id, &dir, &why)) << why;

    const char* env[] = {"PATH=/usr/bin:/bin", "HOME=/root", nullptr};
    const Filt_ig_launch l{"/bin/sh",
                           {"sh", "-c",
                            "{ id -u; id -g; pwd; echo \"$HOME\"; echo \"$VESK_WORK_DIR\"; "
                            "ls /proc/self/fd | wc -l; } > out.txt"}};
    const int pid = Filt_ig_spawn_as(l, id, dir, env, &why);
    ASSERT_GT(pid, 0) << why;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string home = dir.substr(0, dir.size() - 1);
    // ls sees its standard three, the directory it lists and nothing of the daemon.
    EXPECT_EQ(slurp(dir + "out.txt"), std::to_string(nobody.uid) + "\n" + std::to_string(nobody.gid) + "\n" +
                                          home + "\n" + home + "\n" + dir + "\n4\n");
    struct stat st {};
    ASSERT_EQ(stat((dir + "out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);

    const std::string root_only = t.path + "/root_only.sh";
    std::ofstream(root_only) << "#!/bin/sh\nexit 0\n";
    chmod(root_only.c_str(), 0700);
    EXPECT_EQ(Filt_ig_spawn_as({root_only, {"root_only.sh"}}, id, dir, env, &why), -1);
    EXPECT_NE(why.find("exec failed"), std::string::npos) << why;

    const std::string closed = t.path + "/closed/";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    EXPECT_EQ(Filt_ig_spawn_as(l, id, closed, env, &why), -1);
    EXPECT_NE(why.find("entering its directory failed"), std::string::npos) << why;
}

} // namespace
