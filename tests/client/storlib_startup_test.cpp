// Start-up of the client library, each case in a child process of its own (start-up happens once per
// process): a failed start-up is final, the debug switch file is honoured only in a directory that
// belongs to this user and that others cannot write, and the override record sets retries and access time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clmsg_fixture.h"
#include "common/mgt_params.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vesk-client-start-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Runs body in a child process; its result (0 = every check held) becomes the child's exit status. A body
// that might never return is killed after the deadline and the result is -2.
int in_child_within(std::chrono::seconds deadline, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int in_child(const std::function<int()>& body) {
    return in_child_within(std::chrono::seconds(600), body);
}

VESK_OBJKEY key1() {
    VESK_OBJKEY k{};
    k.app_id = 3;
    k.obj_id.u32_comp[0] = 1;
    return k;
}

TEST(ClientStartup, FailureWithoutAStoreIsFinal) {
    TempDir home; // neither parameters file: a remote client without a configured store
    int rc = in_child([&] {
        setenv("VESK_HOME", (home.path + "/").c_str(), 1);
        if (Vesklib_init() != -101)
            return 1;
        if (Vesklib_init_ext(1) != -101)
            return 2;
        if (Vesklib_open() != VESKLIB_NULL_HANDLE)
            return 3;
        char d[1] = {};
        if (Vesklib_store_obj(0, 0, d, 1, 0, key1()) != -101)
            return 4;
        uint32_t id;
        if (Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, "x", 1, &id) != -101)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(std::filesystem::exists(home.path + "/vesk_client_params.txt"))
        << "a missing client parameters file is written with the defaults";
}

TEST(ClientStartup, OverrideRecordChecksAndShortAccessTime) {
    EXPECT_EQ(Vesklib_override_init_params(0, 0, 199, 2), -106);
    EXPECT_EQ(Vesklib_override_init_params(0, 0, 0, 1), -106);
    EXPECT_EQ(Vesklib_override_init_params(201, 0, 0, 2), -106);
    EXPECT_EQ(Vesklib_override_init_params(0, 201, 0, 2), -106);
    EXPECT_EQ(Vesklib_override_init_params(0, 0, 255001, 2), -106);
    EXPECT_EQ(Vesklib_override_init_params(0, 0, 0, 129), -106);

    ClmsgFixture fx;
    fx.set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            FixtureReply r;
            r.action = FixtureReply::kStall;
            return r;
        }
        return ClmsgFixture::reply_to(rq, 1);
    });
    TempDir home;
    std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << fx.port() << "\n";
    std::ofstream(home.path + "/vesk_client_params.txt") << "runas_remcli      2\nmax_access_time   30\n";
    int rc = in_child([&] {
        setenv("VESK_HOME", (home.path + "/").c_str(), 1);
        // 200 ms access time instead of the file's 30 s: a 50 ms tick.
        if (Vesklib_override_init_params(0, 0, 200, 2) != 1)
            return 1;
        if (Vesklib_init() != 1)
            return 2;
        VESKLIB_HANDLE h = Vesklib_open();
        uint32_t len = 0;
        auto t0 = std::chrono::steady_clock::now();
        if (Vesklib_read_obj(h, 0, &len, key1()) != -118)
            return 3;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5))
            return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Writes the parameter files and the debug switch file into a directory; start-up in that directory
// with no VESK_HOME either takes it as the installation directory or ignores the switch.
int start_in(const std::string& dir, uint16_t port) {
    std::ofstream(dir + "/vesk_params.txt") << "svr_port          " << port << "\n";
    std::ofstream(dir + "/vesk_client_params.txt") << "runas_remcli      2\nmax_lcl_retries   0\n";
    std::ofstream(dir + "/$$veskdebug.txt") << "\n";
    return in_child([&] {
        unsetenv("VESK_HOME");
        if (chdir(dir.c_str()) != 0)
            return 50;
        int rc = Vesklib_init();
        if (rc != 1)
            return rc == -101 ? 10 : 11;
        VESKLIB_HANDLE h = Vesklib_open();
        char d[1] = {};
        return Vesklib_store_obj(h, 0, d, 1, 0, key1()) == 1 ? 0 : 12;
    });
}

TEST(ClientStartup, DebugSwitchFileHonouredInOwnPrivateDirectory) {
    ClmsgFixture fx;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    EXPECT_EQ(start_in(dir.path, fx.port()), 0);
    EXPECT_EQ(fx.requests_of_type(CLMSG_PUT_REQ_MSG).size(), 1u);
}

TEST(ClientStartup, DebugSwitchFileIgnoredInDirectoryOthersCanWrite) {
    if (std::filesystem::exists("/usr/local/vesk5/vesk_params.txt"))
        GTEST_SKIP() << "an installed store on this host would be used instead";
    ClmsgFixture fx;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    EXPECT_EQ(start_in(dir.path, fx.port()), 10) << "the switch is ignored: no store is found";
    EXPECT_EQ(fx.requests_of_type(CLMSG_PUT_REQ_MSG).size(), 0u);
}

// The client mode chosen from the host parameters file, runas_remcli and the start-up flags, seen from
// where a store request goes and how it is marked: a local server L on 127.0.0.1 (the host parameters
// name its port) and a gateway G of the configured remote store on 127.0.0.2.
TEST(ClientStartup, ModeFromHostFileRunasAndFlags) {
    constexpr uint32_t kHostId = 0xC000020B;
    ClmsgFixture lsv;
    ClmsgFixture gwy(0x7F000002);
    lsv.set_host_id(kHostId);
    auto lists = [](ClmsgFixture* f, uint32_t host) {
        return [f, host](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            r.hdr.param2 = 1;
            if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
                r.data = ClmsgFixture::whole_store_gateway_list(host, f->port());
                r.hdr.param1 = 1;
            }
            return r;
        };
    };
    lsv.set_handler(lists(&lsv, kHostId));
    gwy.set_handler(lists(&gwy, 0x7F000002));

    enum Where { kLocal, kGateway };
    struct Case {
        const char* name;
        bool host_file;
        int runas;
        uint32_t flags;
        Where where;
        uint32_t cli_flags; // of the store request
        int list_param1;    // gateway-list request at start-up: -1 none, else its address choice
    } cases[] = {
        {"local acting as remote", true, 0, 0, kLocal, 4, 1},
        {"local acting as remote, first addresses", true, 0, VESKLIB_INIT_FIRST_ADDR, kLocal, 4, 0},
        {"in-process client of a daemon", true, 0, VESKLIB_INIT_LOCAL, kLocal, 0, -1},
        {"local in the role of a remote client", true, 1, 0, kGateway, 0, 0},
        {"daemon's client on a host of remote clients", true, 1, VESKLIB_INIT_LOCAL, kLocal, 0, -1},
        {"legacy local", true, 2, 0, kLocal, 0, -1},
        {"no host file: remote whatever the mode", false, 0, VESKLIB_INIT_LOCAL, kGateway, 0, 0},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.host_file)
            std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << lsv.port() << "\n";
        std::ofstream(home.path + "/vesk_client_params.txt")
            << "runas_remcli      " << c.runas << "\n"
            << "max_lcl_retries   1\n"
            << "rem_gw            __VESK_remote_client_access 720 127.0.0.2 " << gwy.port() << "\n";
        lsv.clear();
        gwy.clear();
        int rc = in_child([&] {
            setenv("VESK_HOME", (home.path + "/").c_str(), 1);
            if (Vesklib_init_ext(c.flags) != 1)
                return 1;
            VESKLIB_HANDLE h = Vesklib_open();
            char d[4] = {};
            return Vesklib_store_obj(h, 0, d, sizeof d, 0, key1()) == 1 ? 0 : 2;
        });
        ASSERT_EQ(rc, 0) << c.name;
        ClmsgFixture& to = c.where == kLocal ? lsv : gwy;
        ClmsgFixture& other = c.where == kLocal ? gwy : lsv;
        auto puts = to.requests_of_type(CLMSG_PUT_REQ_MSG);
        ASSERT_EQ(puts.size(), 1u) << c.name;
        EXPECT_EQ(puts[0].hdr.cli_flags, c.cli_flags) << c.name;
        EXPECT_EQ(other.requests_of_type(CLMSG_PUT_REQ_MSG).size(), 0u) << c.name;
        auto gl = to.requests_of_type(CLMSG_REPL_GWY_REQ_MSG);
        if (c.list_param1 < 0) {
            EXPECT_EQ(gl.size(), 0u) << c.name;
        } else {
            ASSERT_GE(gl.size(), 1u) << c.name;
            EXPECT_EQ(gl[0].hdr.param1, uint32_t(c.list_param1)) << c.name;
            EXPECT_EQ(gl[0].hdr.param2, 1u) << c.name;
        }
        EXPECT_EQ(other.requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 0u) << c.name;
    }
}

// A plain local client whose server is down tries max_lcl_retries + 1 times, pausing 500 ms between
// tries, and then reports that it cannot connect.
TEST(ClientStartup, LocalServerDownAfterAllTries) {
    // A socket bound but never listening refuses every connection and keeps the port from other
    // tests' listeners for as long as this test runs.
    int reserved = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reserved, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    uint16_t port = ntohs(sa.sin_port);
    TempDir home;
    std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << port << "\n";
    std::ofstream(home.path + "/vesk_client_params.txt") << "runas_remcli      2\nmax_lcl_retries   2\n";
    int rc = in_child([&] {
        setenv("VESK_HOME", (home.path + "/").c_str(), 1);
        if (Vesklib_init() != 1)
            return 1;
        VESKLIB_HANDLE h = Vesklib_open();
        char d[1] = {};
        auto t0 = std::chrono::steady_clock::now();
        if (Vesklib_store_obj(h, 0, d, 1, 0, key1()) != -104)
            return 2;
        auto el = std::chrono::steady_clock::now() - t0;
        if (el < std::chrono::milliseconds(1000)) // three tries, two pauses
            return 3;
        if (el > std::chrono::seconds(10))
            return 4;
        if (Vesklib_get_max_client_cache_sz(h) != -104)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    close(reserved);
}

// A store that is not ready is waited for; a server that then refuses connections ends the wait with
// "cannot connect" at once, not after the wait's time.
TEST(ClientStartup, RefusedConnectionEndsTheNotReadyWait) {
    TempDir home;
    int rc = in_child([&] {
        auto* fx = new ClmsgFixture();
        fx->set_handler([](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, rq.hdr.msg_type == CLMSG_PUT_REQ_MSG ? -7 : 1);
            r.close_after = true;
            return r;
        });
        std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << fx->port() << "\n";
        std::ofstream(home.path + "/vesk_client_params.txt")
            << "runas_remcli      2\nmax_lcl_retries   0\nnot_ready_timeout 30\n";
        setenv("VESK_HOME", (home.path + "/").c_str(), 1);
        if (Vesklib_init() != 1)
            return 1;
        // The server goes away once the store has answered "not ready". A second request proves the
        // client has that answer (it only asks again after it); stopping on the first one could cut the
        // connection before the answer went out, which is a different case.
        std::thread stopper([fx] {
            fx->wait_for(CLMSG_PUT_REQ_MSG, 2, std::chrono::seconds(30));
            delete fx;
        });
        VESKLIB_HANDLE h = Vesklib_open();
        char d[1] = {};
        auto t0 = std::chrono::steady_clock::now();
        int put = Vesklib_store_obj(h, 0, d, 1, 0, key1());
        auto el = std::chrono::steady_clock::now() - t0;
        stopper.join();
        if (put != -104)
            return 10 + (put < 0 ? -put - 100 : 0);
        if (el > std::chrono::seconds(10))
            return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A service that accepts connections and never answers the host-id request that follows a connect to the
// local server: start-up and requests end after the access time (200 ms here) instead of waiting for
// ever, in the legacy local mode and in the local mode that uses the server as its gateway.
TEST(ClientStartup, StalledHostIdRequestIsTimed) {
    for (const char* runas : {"2", "0"}) {
        SCOPED_TRACE(runas);
        ClmsgFixture fx;
        fx.set_stall_host_id(true);
        TempDir home;
        std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << fx.port() << "\n";
        std::ofstream(home.path + "/vesk_client_params.txt") << "runas_remcli      " << runas << "\n";
        int rc = in_child_within(std::chrono::seconds(60), [&] {
            setenv("VESK_HOME", (home.path + "/").c_str(), 1);
            if (Vesklib_override_init_params(0, 0, 200, 2) != 1)
                return 1;
            if (Vesklib_init() != 1)
                return 2;
            VESKLIB_HANDLE h = Vesklib_open();
            char d[1] = {};
            auto t0 = std::chrono::steady_clock::now();
            if (Vesklib_store_obj(h, 0, d, 1, 0, key1()) != -104)
                return 3;
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10))
                return 4;
            return 0;
        });
        EXPECT_EQ(rc, 0) << "-2: the child was still waiting after a minute";
    }
}

// How many sockets of this process's network wait for the answer to their connection attempt to the port
// (SYN sent, nothing back yet).
int attempts_waiting_for(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    int n = 0;
    while (std::getline(f, line)) {
        char rem[64] = {}, st[8] = {};
        if (std::sscanf(line.c_str(), "%*s %*s %63s %7s", rem, st) != 2)
            continue;
        const char* colon = std::strchr(rem, ':');
        if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port && std::strcmp(st, "02") == 0)
            ++n;
    }
    return n;
}

// A local server too busy to take up new connections: its queue of waiting connections is full, so the
// kernel drops the client's connection attempt and the client's kernel repeats it about a second later.
// The connect takes that long and the request is done; it is not reported as "cannot connect" because the
// connect outlived the connection layer's half second.
TEST(ClientStartup, ALocalServerSlowToTakeTheConnectionIsWaitedFor) {
    ClmsgFixture fx;
    TempDir home;
    std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << fx.port() << "\n";
    std::ofstream(home.path + "/vesk_client_params.txt") << "runas_remcli      2\n";
    fx.set_accepting(false);
    // Fill the server's queue: attempts beyond it wait, unanswered.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    a.sin_port = htons(fx.port());
    std::vector<int> fillers;
    for (int i = 0; i < 80; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Counted once the kernel has settled every attempt (queued, or left waiting).
    int waiting = 0;
    for (int k = 0, last = -1; k < 500; ++k, last = waiting) {
        waiting = attempts_waiting_for(fx.port());
        if (waiting > 0 && waiting == last)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(waiting, 0) << "the server's queue did not fill";
    // Once the client's own attempt waits too, the server stays busy for longer than the connection
    // layer's half second, then takes up its connections again.
    std::thread taker([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (attempts_waiting_for(fx.port()) <= waiting && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        fx.set_accepting(true);
    });
    int rc = in_child_within(std::chrono::seconds(120), [&] {
        setenv("VESK_HOME", (home.path + "/").c_str(), 1);
        if (Vesklib_init() != 1)
            return 1;
        VESKLIB_HANDLE h = Vesklib_open();
        char d[1] = {};
        const int put = Vesklib_store_obj(h, 0, d, 1, 0, key1());
        return put == 1 ? 0 : 10 + (put < 0 ? -put - 100 : 0);
    });
    taker.join();
    for (int fd : fillers)
        ::close(fd);
    EXPECT_EQ(rc, 0) << "14: cannot connect (-104)";
    EXPECT_EQ(fx.requests_of_type(CLMSG_PUT_REQ_MSG).size(), 1u);
}

// Starting the library opens its trace files with their own modes; the application's file-creation mask
// stays as the application set it.
TEST(ClientStartup, StartUpLeavesTheApplicationsMaskAlone) {
    ClmsgFixture fx;
    TempDir home;
    std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << fx.port() << "\n";
    std::ofstream(home.path + "/vesk_client_params.txt") << "runas_remcli      2\n";
    int rc = in_child([&] {
        setenv("VESK_HOME", (home.path + "/").c_str(), 1);
        umask(077);
        if (Vesklib_init() != 1)
            return 1;
        Vesklib_log("a line");
        return umask(0) == 077 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat((home.path + "/vesk_tlog0.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An event registration the server answers with anything but an accepted registration (a failure, no
// epoch, no cookie, another client's answer) is an error the application gets back, not the end of it.
TEST(ClientStartup, RefusedEventRegistrationIsAnError) {
    const struct {
        int32_t code;
        uint32_t epoch;
        uint64_t cookie;
    } cases[] = {{-1, 7, 9}, {1, 0, 9}, {1, 7, 0}, {-5, 7, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ClmsgFixture fx;
        fx.set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            if (rq.hdr.msg_type == CLMSG_REGEV_REQ_MSG) {
                r.hdr.ret_code = c.code;
                r.hdr.param1 = c.epoch;
                r.hdr.cookie = c.cookie;
            }
            return r;
        });
        TempDir home;
        std::ofstream(home.path + "/vesk_params.txt") << "svr_port          " << fx.port() << "\n";
        std::ofstream(home.path + "/vesk_client_params.txt") << "runas_remcli      2\n";
        int rc = in_child_within(std::chrono::seconds(60), [&] {
            setenv("VESK_HOME", (home.path + "/").c_str(), 1);
            if (Vesklib_register_event_cb([](uint32_t, VESK_OBJKEY) { return 1; }) != -115)
                return 1;
            // Nothing was recorded: a later registration asks the server again.
            return Vesklib_register_event_cb([](uint32_t, VESK_OBJKEY) { return 1; }) == -115 ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fx.requests_of_type(CLMSG_REGEV_REQ_MSG).size(), 2u);
    }
}

// The management access code is a setting: another code set in VESK_ACCESS_CODE replaces the default, and
// a setting of another length switches the access off.
TEST(ClientStartup, AccessCodeSetting) {
    const struct {
        const char* setting;
        const char* code;
        int want;
    } cases[] = {{nullptr, "q7wm5rtz0vbxh1ce", 1},
                 {"abcdefghijklmnop", "abcdefghijklmnop", 1},
                 {"abcdefghijklmnop", "q7wm5rtz0vbxh1ce", -106},
                 {"short", "q7wm5rtz0vbxh1ce", -106},
                 {"short", "short", -106}};
    for (const auto& c : cases) {
        int rc = in_child([&] {
            if (c.setting != nullptr)
                setenv("VESK_ACCESS_CODE", c.setting, 1);
            else
                unsetenv("VESK_ACCESS_CODE");
            return Vesklib_set_logstr(c.code, uint32_t(std::strlen(c.code))) == c.want ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << (c.setting ? c.setting : "(unset)") << " " << c.code;
    }
}

// A remote client whose gateways a selected store access provider names: the provider's program runs at
// start-up from the installation directory with its (protected) parameters, and the requests go to the
// private gateway it printed. Without the selection the same file leaves remote access unconfigured.
TEST(ClientStartup, RemoteClientThroughSelectedProvider) {
    ClmsgFixture gw(0x7F000002);
    gw.set_handler([&](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.hdr.param2 = 5;
        if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
            r.data = ClmsgFixture::whole_store_gateway_list(gw.addr(), gw.port());
            r.hdr.param1 = 1;
        }
        return r;
    });
    for (bool selected : {true, false}) {
        TempDir home;
        {
            std::ofstream p(home.path + "/prov_rc");
            p << "#!/bin/sh\n"
              << "echo \"$2 $5\" > \"$(dirname \"$0\")/prov_rc.args\"\n"
              << "printf '%s\\n' '1, 10.9.9.9, 2, 720, 127.0.0.2, " << gw.port() << "'\n";
        }
        chmod((home.path + "/prov_rc").c_str(), 0755);
        std::string params;
        for (int k = 0; k < 4; ++k) {
            const std::string plain = k == 0 ? "key-id" : "";
            char prot[256];
            ASSERT_GT(Params_encrypt_pwd("cloudstore", ULONG(k), plain.data(), int(plain.size()), prot, sizeof prot),
                      0);
            params += std::string(k ? ", " : "") + prot;
        }
        {
            std::ofstream f(home.path + "/vesk_client_params.txt");
            f << "max_access_time   1\n"
              << "store_access      cloudstore, private, vesk_aws_adapter.exe, prov_rc, " << params << "\n";
            if (selected)
                f << "selected_store    cloudstore\n";
        }
        gw.clear();
        int rc = in_child_within(std::chrono::seconds(60), [&] {
            setenv("VESK_HOME", (home.path + "/").c_str(), 1);
            if (Vesklib_init() != (selected ? 1 : -101))
                return 1;
            if (!selected)
                return 0;
            VESKLIB_HANDLE h = Vesklib_open();
            char d[4] = {};
            return Vesklib_store_obj(h, 0, d, sizeof d, 0, key1()) == 1 ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << selected;
        EXPECT_EQ(gw.requests_of_type(CLMSG_PUT_REQ_MSG).size(), selected ? 1u : 0u);
        if (selected) {
            std::ifstream a(home.path + "/prov_rc.args");
            std::string args;
            std::getline(a, args);
            EXPECT_EQ(args, "key-id cloudstore");
        }
    }
}

} // namespace
