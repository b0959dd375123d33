// Start-up of the management library under different installations. The library starts once per process
// and a failed start is final, so each case runs in a child process of its own; this process never starts
// the library itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "mgt_env.h"
#include "mgt_peer.h"
#include "mgtcli/mgt_cli_int.h"

using vesk_test::MgtPeer;
using vesk_test::TempHome;

namespace {

struct ChildResult {
    int status = -1; // the function's result (0: every check held), or 128 + signal
    std::string stdout_text;
};

// Runs fn in a child process with its standard output captured. fn returns 0 when every check held, or the
// number of the check that failed.
ChildResult in_child(const std::function<int()>& fn) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        int rc = fn();
        fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    ChildResult r;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.stdout_text.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(MgtStartup, WithoutHostParametersTheLibraryIsARemoteClient) {
    TempHome home;
    ChildResult r = in_child([&] {
        setenv("VESK_HOME", home.home().c_str(), 1);
        if (Climgt_init() != 1)
            return 1;
        if (!climgt.is_remcli || climgt.remcli_config)
            return 2;
        MGTI_REMSTORE_STATS s;
        if (Climgt_get_remstore_stats(MGTI_REMCLI_STORE_NAME, &s) != 1 ||
            s.status != MGTI_REMCLI_NOT_CONFIGURED)
            return 3;
        // Without configured access there is nothing to talk to: a neutral host list.
        MGTI_HLIST_ENTRY e[2];
        if (Climgt_get_hostlist(e, 2) != 1 || e[0].host_id != MGTI_THIS_HOST || e[0].is_local != 1)
            return 4;
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(home.exists("vesk_client_params.txt")) << "a missing client parameters file is written";
}

TEST(MgtStartup, UnreadableHostParametersKeepTheDefaultManagementPort) {
    TempHome home;
    home.write("vesk_params.txt", "mgt_port\n");
    ChildResult r = in_child([&] {
        setenv("VESK_HOME", home.home().c_str(), 1);
        if (Climgt_init_ex(0) != 1)
            return 1;
        if (climgt.is_remcli)
            return 2;
        return climgt.mgt_port == 720 ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
}

TEST(MgtStartup, ClientParametersWithBadEntriesAreKept) {
    TempHome home;
    home.write_host_params(7070);
    const std::string text = "max_lcl_retries   5\nmax_svr_conn      banana\n";
    home.write("vesk_client_params.txt", text);
    ChildResult r = in_child([&] {
        setenv("VESK_HOME", home.home().c_str(), 1);
        if (Climgt_init_ex(0) != 1)
            return 1;
        return climgt.rc_cliinfo.max_lcl_retries == 5 ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(home.path("vesk_client_params.txt")), text)
        << "the administrator's file is left as written";
}

TEST(MgtStartup, NoDaemonMeansTheStartFailsForGood) {
    TempHome home;
    home.write_host_params(MgtPeer::free_port()); // nobody listens there
    ChildResult r = in_child([&] {
        setenv("VESK_HOME", home.home().c_str(), 1);
        if (Climgt_init() != -1)
            return 1;
        if (Climgt_init() != -1)
            return 2; // final for the process
        MGTI_HLIST_ENTRY e[2];
        return Climgt_get_hostlist(e, 2) == -117 ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
}

// Three gateways of which the first two refuse: the first connection uses the third, and later connections
// start with the third.
TEST(MgtStartup, GatewayRotationKeepsTheGatewayThatAnswered) {
    TempHome home;
    ChildResult r = in_child([&] {
        MgtPeer third(0xC0000201, 0x7F000004);
        const unsigned p = third.port();
        home.write("vesk_client_params.txt", "runas_remcli      1\n"
                                             "rem_gw            __VESK_remote_client_access, " +
                                                 std::to_string(p) + ", 127.0.0.2, 721\n" +
                                                 "rem_gw            __VESK_remote_client_access, " +
                                                 std::to_string(p) + ", 127.0.0.3, 721\n" +
                                                 "rem_gw            __VESK_remote_client_access, " +
                                                 std::to_string(p) + ", 127.0.0.4, 721\n");
        setenv("VESK_HOME", home.home().c_str(), 1);
        if (Climgt_init() != 1)
            return 1;
        if (!climgt.is_remcli || !climgt.remcli_config || climgt.mgt_addr != CLIMGT_GWY_HOST)
            return 2;
        if (climgt.gwy_index != 2)
            return 3;
        if (!third.wait_connections(2, std::chrono::seconds(10)) || third.connections() != 2)
            return 4;
        // Now the second gateway answers too; a new connection still starts with the third.
        MgtPeer second(0xC0000202, 0x7F000003, uint16_t(p));
        CLIMGT_HANDLE h = Climgt_open(CLIMGT_GWY_HOST);
        if (h == CLIMGT_NULL_HANDLE)
            return 5;
        if (!third.wait_connections(3, std::chrono::seconds(10)) || second.connections() != 0 ||
            climgt.gwy_index != 2)
            return 6;
        MGTI_REMSTORE_STATS s;
        if (Climgt_get_remstore_stats(MGTI_REMCLI_STORE_NAME, &s) != 1 || s.status != MGTI_REMCLI_OPEN)
            return 7;
        return 0;
    });
    EXPECT_EQ(r.status, 0);
}

// The debug switch file makes the current directory the installation directory, but only when it and the
// directory belong to this user and nobody else may write to the directory.
TEST(MgtStartup, DebugSwitchFileCountsOnlyInAPrivateDirectory) {
    struct {
        const char* what;
        mode_t dir_mode;
        bool foreign_file;
        bool honoured;
    } cases[] = {
        {"private directory", 0700, false, true},
        {"group-writable directory", 0770, false, false},
        {"world-writable directory", 0707, false, false},
        {"file of another user", 0700, true, false},
    };
    for (auto& c : cases) {
        TempHome dir;
        dir.write("$$veskdebug.txt", "");
        ASSERT_EQ(chmod(dir.dir().c_str(), c.dir_mode), 0);
        if (c.foreign_file && chown(dir.path("$$veskdebug.txt").c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "changing a file's owner needs root";
        ChildResult r = in_child([&] {
            if (chdir(dir.dir().c_str()) != 0)
                return 9;
            return Params_debug_switch_present("VESK mgt lib") ? 1 : 0;
        });
        EXPECT_EQ(r.status, c.honoured ? 1 : 0) << c.what;
    }

    // Honoured, the library reads its parameters from the current directory and says so.
    TempHome dir;
    ASSERT_EQ(chmod(dir.dir().c_str(), 0700), 0);
    dir.write("$$veskdebug.txt", "");
    dir.write_host_params(7171);
    ChildResult r = in_child([&] {
        unsetenv("VESK_HOME");
        if (chdir(dir.dir().c_str()) != 0)
            return 9;
        if (Climgt_init_ex(0) != 1)
            return 1;
        return (!climgt.is_remcli && climgt.mgt_port == 7171) ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.stdout_text.find("Debug mode: using the current working directory as the install directory.\n"),
        std::string::npos);
}

} // namespace
