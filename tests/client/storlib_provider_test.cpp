// Store access providers: stand-in provider programs (shell scripts in the installation directory) print
// gateway lines, and the library turns them into a store's gateway list; the line reader on its own as a
// table; programs that hang, fail, print garbage or are named outside the installation directory; the
// arguments a provider sees and what the traces show of them; a remote client that starts through one.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/storlib_rem.h"
#include "storlib_env.h"

using namespace vesk_test;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

std::string home() {
    return getenv("VESK_HOME");
}

// Writes an executable shell script into the installation directory under name.
void write_program(const std::string& name, const std::string& body) {
    std::string path = home() + name;
    {
        std::ofstream f(path);
        f << "#!/bin/sh\n" << body;
    }
    chmod(path.c_str(), 0755);
}

// A script that prints the given lines.
void write_printer(const std::string& name, const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& l : lines)
        body += "printf '%s\\n' '" + l + "'\n";
    write_program(name, body);
}

MGTI_STORE_ACC provider(uint8_t kind, const std::string& prog, const char* store = "cloudstore") {
    MGTI_STORE_ACC a{};
    a.kind = kind;
    std::snprintf(a.store_name, sizeof a.store_name, "%s", store);
    std::snprintf(a.win_svc, sizeof a.win_svc, "%s", "vesk_aws_adapter.exe");
    std::snprintf(a.linux_svc, sizeof a.linux_svc, "%s", prog.c_str());
    return a;
}

// A remote-store record with one earlier gateway, and a descriptor for the run; the descriptor goes back
// to its table at the end of the test.
struct Target {
    MGTI_REM_INFO rec{};
    VESKLIB_REMDSC* pd = Vesklib_remdsc_get();
    Target() {
        std::snprintf(rec.name, sizeof rec.name, "%s", "cloudstore");
        rec.mgt_port = 99;
        rec.num_gateways = 1;
        rec.gateways[0].ip = 0x0A0A0A0A;
        rec.gateways[0].svr_port = 99;
    }
    ~Target() { Vesklib_remdsc_free(pd); }
    int run(const MGTI_STORE_ACC& a) { return Vesklib_setup_selected_store(&rec, &a, pd); }
};

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

constexpr const char* kLine = "1234, 10.1.1.1, 1235, 720, 10.0.0.5, 721";

TEST(ProviderLines, FieldsAndKinds) {
    struct Case {
        const char* line;
        Vesklib_prov_line kind;
        VESKLIB_PROV_GWY g;
    };
    const Case cases[] = {
        {kLine, Vesklib_prov_line::kGateway, {1234, 0x0A010101, 1235, 720, 0x0A000005, 721}},
        {"1234 10.1.1.1\t1235,,720 ,10.0.0.5\t 721 extra",
         Vesklib_prov_line::kGateway,
         {1234, 0x0A010101, 1235, 720, 0x0A000005, 721}},
        // Fields that are not ports or addresses read as 0; the gateway is then skipped.
        {"0, 10.1.1.1, 70000, 72x, 10.0.0.256, 721",
         Vesklib_prov_line::kGateway,
         {0, 0x0A010101, 0, 0, 0, 721}},
        {"1234, 10.1.1.1, 1235, 720, 10.0.0.5", Vesklib_prov_line::kShort, {}},
        {"", Vesklib_prov_line::kSkip, {}},
        {"7", Vesklib_prov_line::kSkip, {}},
        {"Error: no such store", Vesklib_prov_line::kError, {}},
        {"-1, 10.1.1.1, 1235, 720, 10.0.0.5, 721", Vesklib_prov_line::kUnknown, {}},
        {" 1234, 10.1.1.1, 1235, 720, 10.0.0.5, 721", Vesklib_prov_line::kUnknown, {}},
    };
    for (const Case& c : cases) {
        VESKLIB_PROV_GWY g{};
        EXPECT_EQ(Vesklib_provider_parse_line(c.line, &g), c.kind) << c.line;
        if (c.kind != Vesklib_prov_line::kGateway)
            continue;
        EXPECT_EQ(g.secure_mgt_port, c.g.secure_mgt_port) << c.line;
        EXPECT_EQ(g.public_addr, c.g.public_addr) << c.line;
        EXPECT_EQ(g.secure_svr_port, c.g.secure_svr_port) << c.line;
        EXPECT_EQ(g.mgt_port, c.g.mgt_port) << c.line;
        EXPECT_EQ(g.private_addr, c.g.private_addr) << c.line;
        EXPECT_EQ(g.svr_port, c.g.svr_port) << c.line;
    }
    // Only the first 127 characters of a line count: the sixth field is cut off.
    std::string longline = "1, 10.1.1.1, 2, 3, 10.0.0.5" + std::string(100, ' ') + ", 721";
    VESKLIB_PROV_GWY g{};
    EXPECT_EQ(Vesklib_provider_parse_line(longline, &g), Vesklib_prov_line::kShort);
}

TEST(Provider, AccessKindsChooseAddressesAndPorts) {
    write_printer("prov_kinds", {kLine});
    struct Case {
        uint8_t kind;
        uint32_t addr, port, mgt;
        bool secure;
        uint32_t choice;
    };
    const Case cases[] = {
        {MGTI_STORE_ACC_PRIVATE, 0x0A000005, 721, 720, false, 1},
        {MGTI_STORE_ACC_PUBLIC_SECURE, 0x0A010101, 1235, 1234, true, 0},
        {MGTI_STORE_ACC_PUBLIC, 0x0A010101, 721, 720, false, 0},
    };
    for (const Case& c : cases) {
        Target t;
        ASSERT_EQ(t.run(provider(c.kind, "prov_kinds")), 1) << int(c.kind);
        ASSERT_EQ(t.rec.num_gateways, 1u) << int(c.kind);
        EXPECT_EQ(t.rec.gateways[0].ip, c.addr) << int(c.kind);
        EXPECT_EQ(t.rec.gateways[0].svr_port, c.port) << int(c.kind);
        EXPECT_EQ(t.rec.mgt_port, c.mgt) << int(c.kind);
        EXPECT_EQ(t.rec.use_secure_conn != 0, c.secure) << int(c.kind);
        EXPECT_EQ(t.pd->use_ssl, c.secure) << int(c.kind);
        EXPECT_EQ(t.pd->addr_choice, c.choice) << int(c.kind);
        EXPECT_TRUE(t.pd->uses_store_access);
        EXPECT_STREQ(t.pd->store_name, "cloudstore");
        EXPECT_FALSE(t.pd->use_eff_addr);
    }
}

TEST(Provider, OutputLinesTakenSkippedOrEnding) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int rc;
        std::vector<uint32_t> ports; // service ports of the gateways taken, in order
    };
    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.push_back("1, 10.1.1.1, 2, 720, 10.0.0." + std::to_string(i + 1) + ", " +
                          std::to_string(1000 + i));
    std::vector<uint32_t> first64;
    for (int i = 0; i < 64; ++i)
        first64.push_back(1000 + i);
    const Case cases[] = {
        {"prov_skip", {"", "x", "1, 10.1.1.1, 2, 720, 10.0.0.1, 801"}, 1, {801}},
        {"prov_five",
         {"1, 10.1.1.1, 2, 720, 10.0.0.1, 801", "1, 10.1.1.1, 2, 720, 10.0.0.2",
          "1, 10.1.1.1, 2, 720, 10.0.0.3, 803"},
         1,
         {801}},
        {"prov_badmgt",
         {"1, 10.1.1.1, 2, 0, 10.0.0.1, 801", "1, 10.1.1.1, 2, 720, 10.0.0.2, 802",
          "1, 10.1.1.1, 2, 721, 10.0.0.3, 803", "1, 10.1.1.1, 2, 720, 10.0.0.4, 804"},
         1,
         {802, 804}},
        {"prov_seventy", seventy, 1, first64},
        {"prov_letter", {"Access denied for store cloudstore", "1, 10.1.1.1, 2, 720, 10.0.0.1, 801"}, -1, {}},
        {"prov_punct", {"#1, 10.1.1.1, 2, 720, 10.0.0.1, 801"}, -1, {}},
        {"prov_late_error", {"1, 10.1.1.1, 2, 720, 10.0.0.1, 801", "error after a gateway"}, -1, {801}},
        {"prov_none", {"1, 10.1.1.1, 2, 720, 0.0.0.0, 801"}, -1, {}},
    };
    for (const Case& c : cases) {
        write_printer(c.name, c.lines);
        Target t;
        EXPECT_EQ(t.run(provider(MGTI_STORE_ACC_PRIVATE, c.name)), c.rc) << c.name;
        if (c.ports.empty()) {
            // No gateway taken: the earlier list stays.
            EXPECT_EQ(t.rec.num_gateways, 1u) << c.name;
            EXPECT_EQ(t.rec.gateways[0].svr_port, 99u) << c.name;
            continue;
        }
        ASSERT_EQ(t.rec.num_gateways, c.ports.size()) << c.name;
        for (size_t i = 0; i < c.ports.size(); ++i)
            EXPECT_EQ(t.rec.gateways[i].svr_port, c.ports[i]) << c.name << " " << i;
        EXPECT_EQ(t.rec.mgt_port, 720u) << c.name;
    }
}

TEST(Provider, ProgramsThatFailHangOrCannotRun) {
    write_program("prov_exit1", "exit 3\n");
    write_program("prov_garbage", "head -c 3000 /dev/urandom | tr '\\n0-9' 'xxxxxxxxxxx'\n");
    // Prints a gateway, then hangs without ending its output; records its process id first.
    write_program("prov_hang", "echo $$ > \"$(dirname \"$0\")/prov_hang.pid\"\n"
                               "printf '%s\\n' '1, 10.1.1.1, 2, 720, 10.0.0.1, 801'\nexec sleep 60\n");
    std::ofstream(home() + "prov_noexec") << "#!/bin/sh\nexit 0\n"; // not executable
    const ULONG saved = vesklib.provider_time_ms;
    vesklib.provider_time_ms = 400;
    struct Case {
        const char* prog;
    };
    const Case cases[] = {{"prov_exit1"},    {"prov_garbage"},    {"prov_hang"},
                          {"prov_noexec"},   {"no_such_program"}, {""},
                          {"../prov_kinds"}, {"sub/prov"},        {"..prov"}};
    for (const Case& c : cases) {
        Target t;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(t.run(provider(MGTI_STORE_ACC_PRIVATE, c.prog)), -1) << c.prog;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.prog;
    }
    vesklib.provider_time_ms = saved;
    // The program that outlived its time was stopped and reaped. On a loaded machine it may be stopped before
    // its shell recorded the process id; there is nothing left to look for then.
    const std::string pid_text = read_file(home() + "prov_hang.pid");
    const pid_t pid = pid_t(std::strtol(pid_text.c_str(), nullptr, 10));
    if (pid > 0) {
        EXPECT_NE(kill(pid, 0), 0);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(Provider, ArgumentsReachTheProgramLiterallyAndTracesHideThem) {
    // The program records its arguments, one a line, and prints a gateway.
    write_program("prov_args",
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/prov_args.out\"\n"
                  "printf '%s\\n' '1, 10.1.1.1, 2, 720, 10.0.0.1, 801'\n");
    MGTI_STORE_ACC a = provider(MGTI_STORE_ACC_PUBLIC, "prov_args");
    std::snprintf(a.svc_parm[0], sizeof a.svc_parm[0], "%s", "AKIAsecretkey");
    std::snprintf(a.svc_parm[1], sizeof a.svc_parm[1], "%s", "pass word;touch /tmp/vesk-never $(id)");
    // svc_parm[2] stays empty: the store name keeps its place after it.
    const int saved = sys_trace_level;
    sys_trace_level = 6;
    Target t;
    ASSERT_EQ(t.run(a), 1);
    sys_trace_level = saved;
    EXPECT_EQ(
        read_file(home() + "prov_args.out"),
        "[read_gateways]\n[AKIAsecretkey]\n[pass word;touch /tmp/vesk-never $(id)]\n[]\n[cloudstore]\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/vesk-never"));
    std::string trace = read_file(home() + "vesk_tlog0.txt");
    EXPECT_NE(trace.find("spawn store access provider for store (cloudstore)"), std::string::npos);
    EXPECT_NE(trace.find("<redacted>"), std::string::npos);
    EXPECT_EQ(trace.find("AKIAsecretkey"), std::string::npos);
    EXPECT_EQ(trace.find("pass word"), std::string::npos);

    // The GCP provider gets the service-account token and the zone; the token never reaches a trace.
    write_program("prov_gcp",
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/prov_gcp.out\"\n"
                  "printf '%s\\n' '1, 10.1.1.1, 2, 720, 10.0.0.1, 801'\n");
    MGTI_STORE_ACC g = provider(MGTI_STORE_ACC_PUBLIC, "prov_gcp");
    std::snprintf(g.win_svc, sizeof g.win_svc, "%s", MGTI_GCP_ADAPTER_WIN_SVC);
    char* token = static_cast<char*>(Sys_malloc(32, 1));
    std::snprintf(token, 32, "%s", "ya29.tokenvalue");
    Params_set_saf_token(&g, token);
    std::snprintf(g.svc_parm[1], sizeof g.svc_parm[1], "%s", "europe-west1-b");
    sys_trace_level = 6;
    Target t2;
    ASSERT_EQ(t2.run(g), 1);
    sys_trace_level = saved;
    Sys_free(token);
    EXPECT_EQ(read_file(home() + "prov_gcp.out"),
              "[read_gateways]\n[ya29.tokenvalue]\n[europe-west1-b]\n[cloudstore]\n");
    trace = read_file(home() + "vesk_tlog0.txt");
    EXPECT_NE(trace.find("spawn GCP store acc provider for store (cloudstore)"), std::string::npos);
    EXPECT_NE(trace.find("<saf> europe-west1-b"), std::string::npos);
    EXPECT_EQ(trace.find("ya29.tokenvalue"), std::string::npos);
}

TEST(Provider, AzurePublicAccessGoesThroughTheVip) {
    write_printer(VESKLIB_AZURE_ADAPTER,
                  {"1, 20.0.0.9, 2, 720, 10.0.0.1, 801", "1, 20.0.0.9, 2, 720, 10.0.0.2, 802",
                   "1, 20.0.0.8, 2, 720, 10.0.0.3, 803"});
    Target t;
    ASSERT_EQ(t.run(provider(MGTI_STORE_ACC_PUBLIC, VESKLIB_AZURE_ADAPTER)), 1);
    EXPECT_TRUE(t.pd->use_eff_addr);
    EXPECT_EQ(t.pd->eff_addr, 0x14000009u) << "the first line's public address, later ones only traced";
    EXPECT_EQ(t.pd->eff_port, 801u);
    EXPECT_EQ(t.pd->addr_choice, 1u);
    ASSERT_EQ(t.rec.num_gateways, 3u);
    EXPECT_EQ(t.rec.gateways[0].ip, 0x0A000001u) << "gateways are known by their private addresses";
    // The same program behind a private store is an ordinary provider.
    Target p;
    ASSERT_EQ(p.run(provider(MGTI_STORE_ACC_PRIVATE, VESKLIB_AZURE_ADAPTER)), 1);
    EXPECT_FALSE(p.pd->use_eff_addr);
}

// Running a notification entry as a provider is a consistency failure, which in a client ends the calling
// thread (and nothing is run).
TEST(Provider, NotificationEntryIsNoProvider) {
    write_program("prov_notify", "touch \"$(dirname \"$0\")/prov_notify.ran\"\n");
    bool returned = false;
    std::thread th([&] {
        Target t;
        t.run(provider(MGTI_STORE_ACC_NOTIFY, "prov_notify"));
        returned = true;
    });
    th.join();
    EXPECT_FALSE(returned);
    EXPECT_FALSE(std::filesystem::exists(home() + "prov_notify.ran"));
}

} // namespace
