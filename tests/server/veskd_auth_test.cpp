// Authorization across a store of three daemons in test hosts of their own (and a fourth host outside the
// store): the vesk authorization commands with their texts and exit codes; a list change on one host
// reaches the others' vesk_auth.txt with the same version; a client without a login is refused, one with
// read permission reads and is refused a write; a login made through one host passes on the others and is
// listed and ended by management; the management ticket from outside the store and client reads of the login
// table are refused; a damaged vesk_auth.txt keeps a restarted daemon from serving; a provider program at the
// same path in every host's installation decides logins for the whole store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "vesk/vesklib.h"
#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdAuth : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    vesk::testnet::RunResult aclient(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + (i < int(homes.size()) ? homes[i] : homes[0]),
                                         VESKD_ACLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 300s);
    }
    std::string port() {
        std::istringstream in(slurp(homes[0] + "/vesk_params.txt"));
        std::string k;
        unsigned v = 0;
        while (in >> k)
            if (k == "svr_port" && in >> v)
                return std::to_string(v);
        return "721";
    }
    std::string authfile(int i) { return slurp(homes[i] + "/vesk_auth.txt"); }
    // Lines the provider program of host i wrote (one per run).
    size_t provider_runs(int i) { return count(slurp(homes[i] + "/prov/runs"), "\n"); }
    void start_store() {
        start(
            false, 3,
            [](int, const std::string& home) {
                std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
            },
            1);
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < 3; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(placed(0, 240s)) << vesk(0, {"query", "all"}).output;
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            s += "\n=== host " + std::to_string(i) + "\n" + trace_tail(int(i), 20000);
        }
        return s;
    }
};

TEST_F(VeskdAuth, ListsLoginsAndTicketsAcrossTheStore) {
    start_store();
    uint32_t orders = 0;
    Vesklib_convert_appname_to_app_id("orders", 6, &orders);
    // The commands' refusals and texts.
    vesk::testnet::RunResult r = vesk(0, {"show_ns_auth"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("Authorization is not in use."), std::string::npos) << r.output;
    r = vesk(0, {"set_ns_auth", "method=default"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.output.find("missing namespace"), std::string::npos) << r.output;
    r = vesk(0, {"set_ns_auth", "name=orders", "method=default", "path=/x"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.output.find("invalid custom authorization provider path"), std::string::npos) << r.output;
    r = vesk(0, {"set_ns_auth", "name=orders", "method=custom"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.output.find("missing custom authorization provider path"), std::string::npos) << r.output;
    r = vesk(0, {"clear_user_auth", "name=orders"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.output.find("missing user name"), std::string::npos) << r.output;
    r = vesk(0, {"set_user_auth", "name=orders", "user=ann", "permissions=r"});
    EXPECT_EQ(r.exit_code, 255) << r.output; // no name entry yet: cannot authorize users for this name
    EXPECT_NE(r.output.find("cannot authorize users for this name"), std::string::npos) << r.output;

    // The list: set on host 0, it reaches the other hosts' files with the same version.
    ASSERT_EQ((r = vesk(0, {"set_ns_auth", "name=orders", "method=default"})).exit_code, 0) << r.output;
    ASSERT_EQ(
        (r = vesk(0, {"set_user_auth", "name=orders", "user=ann", "permissions=r", "timeout=60"})).exit_code,
        0)
        << r.output;
    r = vesk(0, {"show_user_auth"});
    EXPECT_NE(r.output.find("'orders'                   'ann'                      r-           3600"),
              std::string::npos)
        << r.output;
    const std::string want = authfile(0);
    ASSERT_NE(want.find("user  r-     3600  \"orders\"  \"ann\""), std::string::npos) << want;
    for (int i = 1; i < 3; i++)
        EXPECT_TRUE(wait_for([&] { return authfile(i) == want; }, 120s)) << i << "\n"
                                                                         << authfile(i) << traces();

    // The test login of the tool: a listed user logs in and out; an unlisted one is refused (exit 255).
    r = vesk(1, {"login_ext", "name=orders", "user=ann"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = vesk(1, {"login_ext", "name=orders", "user=bob"});
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_NE(r.output.find("Error"), std::string::npos) << r.output;
    EXPECT_NE(vesk(0, {"show_logins"}).output.find("No users are logged in."), std::string::npos);

    // Without a login nothing passes; with read permission a read passes and a write is refused.
    r = aclient(1, {"try", "orders"});
    EXPECT_EQ(r.output, "LOGIN 0 WRITE -124 READ -124\n") << traces();
    r = aclient(1, {"try", "orders", "ann"});
    EXPECT_EQ(r.output, "LOGIN 1 WRITE -124 READ -109\n") << traces();
    r = aclient(1, {"try", "orders", "bob"});
    EXPECT_EQ(r.output, "LOGIN -124 WRITE -124 READ -124\n") << traces();
    // Another application is untouched.
    r = aclient(2, {"try", "open"});
    EXPECT_EQ(r.output, "LOGIN 0 WRITE 1 READ 1\n") << traces();

    // A ticket from a login through host 1 passes on hosts 0 and 2.
    const std::string a1 = net->host(1).addr();
    r = aclient(1, {"rawlogin", a1, port(), "orders", "ann"});
    unsigned tkt = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "RET 1 TKT %u", &tkt), 1) << r.output << traces();
    for (int i : {0, 2}) {
        r = aclient(i, {"raw", net->host(i).addr(), port(), std::to_string(orders), std::to_string(tkt)});
        EXPECT_NE(r.output, "RET -14\n") << i << traces();
        EXPECT_EQ(r.output.rfind("RET ", 0), 0u) << r.output;
    }
    r = vesk(0, {"show_logins"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("'orders'                   'ann'                      r-           3600"),
              std::string::npos)
        << r.output;
    // force_relogin ends it: the ticket is refused everywhere.
    ASSERT_EQ((r = vesk(0, {"force_relogin", "name=orders"})).exit_code, 0) << r.output;
    r = vesk(0, {"show_logins"});
    EXPECT_NE(r.output.find("No users are logged in."), std::string::npos) << r.output;
    for (int i : {0, 2})
        EXPECT_TRUE(wait_for(
            [&] {
                return aclient(i, {"raw", net->host(i).addr(), port(), std::to_string(orders),
                                   std::to_string(tkt)})
                           .output == "RET -14\n";
            },
            120s))
            << i << traces();

    // The management ticket: honoured from a host of the store, refused from the host outside it.
    r = aclient(1, {"raw", net->host(0).addr(), port(), std::to_string(orders), "0xFFFFFFFF"});
    EXPECT_NE(r.output, "RET -14\n") << r.output;
    r = aclient(3, {"raw", net->host(0).addr(), port(), std::to_string(orders), "0xFFFFFFFF"});
    EXPECT_EQ(r.output, "RET -14\n") << r.output << traces();
    EXPECT_TRUE(trace_has(0, "is not a host of the store, is not honoured"));
    // The login table is for the daemons alone.
    for (const char* t : {"0", "0xFFFFFFFF"}) {
        r = aclient(0, {"raw", net->host(0).addr(), port(), "0x30000003", t});
        EXPECT_EQ(r.output, "RET -14\n") << t << " " << r.output;
    }

    // clear_ns_auth all_names: authorization is no longer in use anywhere.
    ASSERT_EQ((r = vesk(0, {"clear_ns_auth", "all_names"})).exit_code, 0) << r.output;
    EXPECT_TRUE(wait_for(
        [&] {
            return aclient(2, {"try", "orders"}).output == "LOGIN 0 WRITE 1 READ 1\n";
        },
        120s))
        << traces();
}

// The program runs on the host that serves the login, from that host's installation; the login's ticket then
// passes on the other hosts without their programs running; a credential the program refuses is refused
// through every host.
TEST_F(VeskdAuth, AProviderProgramDecidesLoginsForTheWholeStore) {
    same_install_path = true;
    start_store();
    for (int i = 0; i < 3; i++) {
        const std::string dir = homes[i] + "/prov", prog = dir + "/grant.sh";
        mkdir(dir.c_str(), 0755);
        std::ofstream(prog) << "#!/bin/sh\n"
                               "read -r c\n"
                               "echo run >> \"$(dirname \"$0\")/runs\"\n"
                               "if [ \"$c\" = open-sesame ]; then\n"
                               "  echo 'permissions 3 timeout minutes 60'\n"
                               "else\n"
                               "  echo 'permissions 0 timeout minutes 0'\n"
                               "fi\n";
        chmod(prog.c_str(), 0755);
    }
    vesk::testnet::RunResult r;
    ASSERT_EQ(
        (r = vesk(0, {"set_ns_auth", "name=shop", "method=custom", "path=" + shared_home + "/prov/grant.sh"}))
            .exit_code,
        0)
        << r.output;
    const std::string want = authfile(0);
    for (int i = 1; i < 3; i++)
        ASSERT_TRUE(wait_for([&] { return authfile(i) == want; }, 120s)) << i << traces();
    uint32_t shop = 0;
    Vesklib_convert_appname_to_app_id("shop", 4, &shop);

    // Granted through host 1 by host 1's program.
    r = aclient(1, {"rawcred", net->host(1).addr(), port(), "shop", "carol", "open-sesame"});
    unsigned tkt = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "RET 1 TKT %u", &tkt), 1) << r.output << traces();
    EXPECT_EQ(provider_runs(1), 1u);
    // The ticket passes on the other hosts, which run no program for it.
    for (int i : {0, 2}) {
        r = aclient(i, {"raw", net->host(i).addr(), port(), std::to_string(shop), std::to_string(tkt)});
        EXPECT_EQ(r.output.rfind("RET ", 0), 0u) << r.output;
        EXPECT_NE(r.output, "RET -14\n") << i << traces();
        EXPECT_EQ(provider_runs(i), 0u) << i;
    }
    r = vesk(2, {"show_logins"});
    EXPECT_NE(r.output.find("'shop'                     'carol'                    rw           3600"),
              std::string::npos)
        << r.output;

    // Refused by the program through every host: each host runs its own.
    for (int i = 0; i < 3; i++) {
        const size_t before = provider_runs(i);
        r = aclient(i, {"rawcred", net->host(i).addr(), port(), "shop", "mallory", "let-me-in"});
        EXPECT_EQ(r.output, "RET -14 TKT 0\n") << i << traces();
        EXPECT_EQ(provider_runs(i), before + 1) << i;
    }
    r = vesk(0, {"show_logins"});
    EXPECT_EQ(r.output.find("mallory"), std::string::npos) << r.output;
}

// Logins made at the same moment through every host all end in the one login table (a host whose write-back
// finds the table changed reads it again and repeats its change), each with a ticket of its own that passes
// on every host.
TEST_F(VeskdAuth, LoginsMadeAtOnceThroughEveryHostAllLand) {
    start_store();
    vesk::testnet::RunResult r;
    ASSERT_EQ((r = vesk(0, {"set_ns_auth", "name=orders", "method=default"})).exit_code, 0) << r.output;
    constexpr int kUsers = 9;
    for (int u = 0; u < kUsers; u++)
        ASSERT_EQ(
            (r = vesk(0, {"set_user_auth", "name=orders", "user=u" + std::to_string(u), "permissions=rw"}))
                .exit_code,
            0)
            << r.output;
    const std::string want = authfile(0);
    for (int i = 1; i < 3; i++)
        ASSERT_TRUE(wait_for([&] { return authfile(i) == want; }, 120s)) << i << traces();
    uint32_t orders = 0;
    Vesklib_convert_appname_to_app_id("orders", 6, &orders);

    std::vector<std::string> out(kUsers);
    std::vector<std::thread> th;
    for (int u = 0; u < kUsers; u++)
        th.emplace_back([&, u] {
            out[u] = aclient(u % 3,
                             {"rawlogin", net->host(u % 3).addr(), port(), "orders", "u" + std::to_string(u)})
                         .output;
        });
    for (std::thread& t : th)
        t.join();
    std::set<unsigned> tickets;
    for (int u = 0; u < kUsers; u++) {
        unsigned tkt = 0;
        ASSERT_EQ(std::sscanf(out[u].c_str(), "RET 1 TKT %u", &tkt), 1) << u << ": " << out[u] << traces();
        tickets.insert(tkt);
        // The ticket passes on the next host.
        const int next = (u + 1) % 3;
        r = aclient(next,
                    {"raw", net->host(next).addr(), port(), std::to_string(orders), std::to_string(tkt)});
        EXPECT_NE(r.output, "RET -14\n") << u << traces();
    }
    EXPECT_EQ(tickets.size(), size_t(kUsers));
    r = vesk(1, {"show_logins"});
    for (int u = 0; u < kUsers; u++)
        EXPECT_NE(r.output.find("'u" + std::to_string(u) + "'"), std::string::npos) << u << "\n" << r.output;
}

TEST_F(VeskdAuth, ADamagedFileKeepsARestartedDaemonFromServing) {
    start_store();
    vesk::testnet::RunResult r;
    ASSERT_EQ((r = vesk(0, {"set_ns_auth", "name=orders", "method=default"})).exit_code, 0) << r.output;
    ASSERT_EQ((r = vesk(0, {"set_user_auth", "name=orders", "user=ann", "permissions=rw"})).exit_code, 0)
        << r.output;
    const std::string want = authfile(0);
    ASSERT_TRUE(wait_for([&] { return authfile(2) == want; }, 120s)) << traces();
    for (const std::string& damaged : {want.substr(0, want.size() - 12), want + "garbage line\n"}) {
        procs[2]->stop();
        std::ofstream(homes[2] + "/vesk_auth.txt", std::ios::trunc) << damaged;
        procs[2] = net->host(2).spawn({VESKD_PATH, "-d"}, {"VESK_HOME=" + homes[2]});
        EXPECT_TRUE(trace_has(2, "is damaged; not starting", 120s)) << trace(2);
        EXPECT_NE(procs[2]->wait(120s), 0);
        // It did not open the listed application: nothing serves on that host.
        EXPECT_EQ(aclient(2, {"raw", net->host(2).addr(), port(), "5", "0"}).output.rfind("NOCONN ", 0), 0u);
        EXPECT_EQ(authfile(2), damaged);
    }
}

} // namespace
