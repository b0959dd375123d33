// The vesk client configuration commands on installations of their own: a remote-client installation (no host
// parameters file) whose gateway is the scripted management peer, and a local installation beside it. What an
// administrator sees is compared byte for byte (standard output and standard error apart), and the exit
// statuses: 0 for a command that completed, 255 for every refusal and failure, 1 for show_prov.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mgt_env.h"
#include "mgt_peer.h"
#include "tool_run.h"

using namespace std::chrono_literals;
using vesk_test::MgtPeer;
using vesk_test::ToolResult;

namespace {

const std::string kVesk = std::string(VESK_BINARY_DIR) + "/src/tool/vesk";
const std::string kPrefix =
    "\nOrvellan Control Program, ver. 5.15.2.385\n\nConnecting to the local Orvellan service...\n"
    "Management library ver. 5.15.2.385\n\n";
const std::string kNotConfigured = "(Remote client access not yet configured)\n";
const std::string kRemote = "(Using remote client access)\n";
const std::string kOnlyRemote = "Error: This command can only be used with remote client installations.\n";
const std::string kCannotWrite = "Error: Cannot write client parameters file (vesk_client_params.txt).\n";

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The printout of remote-client access with the defaults of a new installation, then the given lines.
std::string remcli(unsigned mgt_port, const std::string& retries, const std::string& rest,
                   const std::string& selected = "(none)") {
    return "\nRemote client access configuration and parameters:\n\n"
           "default mgt_port:       " +
           std::to_string(mgt_port) +
           "\n"
           "encrypt if gwys spec:   0\n" +
           retries + rest + "selected store:         " + selected + "\n\n";
}

std::string retries(unsigned rem = 2, unsigned access = 0) {
    return "max. remote retries:    " + std::to_string(rem) +
           "\nmax. access time (s):   " + std::to_string(access) +
           "\nmax. server conn.:      4\nbkp/rst timeout (min):  60\nstats interval (min):   6\n"
           "not rdy timeout (sec):  2\n";
}

class VeskCliconf : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/vesk-cliconf-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        scratch = t;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    ToolResult remote(std::vector<std::string> args) {
        return vesk_test::run_tool(kVesk, args, home.home(), 60s);
    }
    std::string params() { return slurp(home.path("vesk_client_params.txt")); }
    // A stand-in provider program in the installation directory: it records its arguments, one a line, and
    // prints the gateway lines.
    void write_provider(const std::string& name, const std::vector<std::string>& lines) {
        std::string body =
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + scratch + "/args\"\n";
        for (const std::string& l : lines)
            body += "printf '%s\\n' '" + l + "'\n";
        home.write(name, body);
        chmod(home.path(name).c_str(), 0755);
    }

    MgtPeer peer; // the store's gateway: 127.1.0.2 at its port
    vesk_test::TempHome home;
    std::string scratch;
};

// ---- set_cli ---------------------------------------------------------------------------------------------

TEST_F(VeskCliconf, SetCliOnARemoteInstallation) {
    ToolResult r = remote({"set_cli", "max_rem_retries=5", "max_access_time=20"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix + kNotConfigured);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(params().find("max_rem_retries   5\n"), std::string::npos) << params();
    EXPECT_NE(params().find("max_access_time   20\n"), std::string::npos) << params();

    struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"set_cli", "max_lcl_retries=5"},
         "Error: This remote client cannot update local client parameters.\n"},
        {{"set_cli", "max_rem_retries=101"}, "Error: Client retry parameter exceeds 100.\n"},
        {{"set_cli", "max_access_time=256"}, "Error: Client maximum access time exceeds 255 (seconds).\n"},
        {{"set_cli", "max_svr_conn=1"}, "Error: Client max_svr_conn parameter is not in the range 2-32.\n"},
        {{"set_cli", "max_svr_conn=33"}, "Error: Client max_svr_conn parameter is not in the range 2-32.\n"},
        {{"set_cli", "use_secure_conn=2"}, "Error: Client use_secure_conn parameter must be 0 or 1.\n"},
        {{"set_cli", "br_timeout=256"}, "Error: Client backup/restore timeout exceeds 255 (minutes).\n"},
        {{"set_cli", "stats_interval=256"},
         "Error: Client statistics logging interval exceeds 255 (minutes).\n"},
        {{"set_cli", "svr_port=7"}, "Error: This is not a parameter for the set_client command.\n"},
    };
    for (auto& c : refused) {
        r = remote(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.args[1];
        EXPECT_EQ(r.out, kPrefix + kNotConfigured) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    // Options before a refused one stay written.
    r = remote({"set_cli", "max_access_time=7", "stats_interval=300"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "Error: Client statistics logging interval exceeds 255 (minutes).\n");
    EXPECT_NE(params().find("max_access_time   7\n"), std::string::npos) << params();
    EXPECT_NE(params().find("stats_interval    6\n"), std::string::npos) << params();

    r = remote({"set_cli", "use_secure_conn=1", "ignore_key_appid=1", "max_svr_conn=8"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(params().find("use_secure_conn   __VESK_remote_client_access, 1\n"), std::string::npos)
        << params();
    EXPECT_NE(params().find("ignore_key_appid  1\n"), std::string::npos) << params();
    EXPECT_NE(params().find("max_svr_conn      8\n"), std::string::npos) << params();
}

// ---- gateways --------------------------------------------------------------------------------------------

TEST_F(VeskCliconf, GatewaysRoundTripAndReachTheStore) {
    const unsigned port = peer.port();
    const std::string gw = std::to_string(port) + ",127.1.0.2,721";
    ToolResult r = remote({"add", gw});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              kPrefix + kNotConfigured + remcli(port, retries(), "service gateway(s):     127.1.0.2, 721\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_NE(params().find("rem_gw            __VESK_remote_client_access, " + std::to_string(port) +
                            ", 127.1.0.2, 721\n"),
              std::string::npos)
        << params();

    // Access is configured now: the store is reached through the gateway.
    r = remote({"query"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kPrefix + kRemote, 0), 0u) << r.out;
    EXPECT_GT(peer.connections(), 0);

    r = remote({"add", std::to_string(port) + ",127.1.0.3,722"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              kPrefix + kRemote +
                  remcli(port, retries(),
                         "service gateway(s):     127.1.0.2, 721\nservice gateway(s):     127.1.0.3, 722\n"));

    struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"add", gw}, "Error: The gateway address could not be added: duplicate gateway.\n"},
        {{"remove", "720,127.9.9.9,721"}, "Error: The gateway address was not found.\n"},
        {{"add"}, "Error: No gateway address was specified.\n"},
        {{"add", "720,1.2.3.4"}, "Error: An invalid argument for this command was entered.\n"},
        {{"add", "70000,1.2.3.4,1"},
         "Error: An invalid parameter was supplied: invalid value for remote client management port.\n"},
        {{"add", "720,1.2.3,1"},
         "Error: An invalid parameter was supplied: invalid value for gateway IP address.\n"},
        {{"add", "720,0.0.0.0,1"},
         "Error: An invalid parameter was supplied: invalid value for gateway IP address.\n"},
        {{"add", "720,1.2.3.4,0"},
         "Error: An invalid parameter was supplied: invalid value for remote client secure server port.\n"},
        {{"add", ",,,"},
         "Error: An invalid parameter was supplied: invalid value for remote client management port.\n"},
    };
    for (auto& c : refused) {
        r = remote(c.args);
        EXPECT_EQ(r.exit_code, 255) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
        EXPECT_EQ(r.err, c.err) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
    }

    r = remote({"remove", std::to_string(port) + ",127.1.0.3,722"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix + kRemote + remcli(port, retries(), "service gateway(s):     127.1.0.2, 721\n"));
    EXPECT_EQ(params().find("127.1.0.3"), std::string::npos) << params();

    // populate merges the store's gateways: the one configured stays once, the other is appended.
    MGTMSG_CLIACT g{};
    std::vector<uint8_t> rpy = vesk_test::header_bytes(MGTMSG_LCLGWY_GET_RPY_MSG, 1, 0);
    g.rem_info.num_gateways = 2;
    g.rem_info.gateways[0].ip = 0x7F010002;
    g.rem_info.gateways[0].svr_port = 721;
    g.rem_info.gateways[1].ip = 0x7F010004;
    g.rem_info.gateways[1].svr_port = 721;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&g.rem_info);
    rpy.insert(rpy.end(), b, b + sizeof g.rem_info);
    peer.set_handler(MgtPeer::reply_to(MGTMSG_LCLGWY_GET_MSG, rpy));
    r = remote({"populate"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              kPrefix + kRemote +
                  remcli(port, retries(),
                         "service gateway(s):     127.1.0.2, 721\nservice gateway(s):     127.1.0.4, 721\n"));
}

TEST_F(VeskCliconf, LocalInstallationRefusesRemoteCommands) {
    vesk_test::TempHome local;
    local.write_host_params(peer.port());
    auto run = [&](std::vector<std::string> a) { return vesk_test::run_tool(kVesk, a, local.home(), 60s); };
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"add", "720,10.0.1.5,721"}, kOnlyRemote},
        {{"remove", "720,10.0.1.5,721"}, kOnlyRemote},
        {{"populate"}, kOnlyRemote},
        {{"add_prov", "s,private,AWS,a,b,c,d"}, kOnlyRemote},
        {{"select", "s"}, kOnlyRemote},
        {{"remove_prov", "s"}, kOnlyRemote},
        {{"set_cli", "max_rem_retries=3"},
         "Error: This local client cannot update remote client parameters.\n"},
        {{"set_cli", "use_secure_conn=1"},
         "Error: This local client cannot update remote client parameters.\n"},
    };
    for (auto& c : cases) {
        ToolResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.args[0];
        EXPECT_EQ(r.out, kPrefix) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    ToolResult r = run({"set_cli", "max_lcl_retries=9"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(slurp(local.path("vesk_client_params.txt")).find("max_lcl_retries   9\n"), std::string::npos);
    // An option word without "=" (its trailing comma dropped) has the empty value, which reads as 0.
    r = run({"set_cli", "max_lcl_retries,"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(slurp(local.path("vesk_client_params.txt")).find("max_lcl_retries   0\n"), std::string::npos);
    r = run({"show_remcli"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPrefix) << "nothing to show on a local installation";
    r = run({"show_prov", "s"});
    EXPECT_EQ(r.exit_code, 1) << "also when there are no remote-client parameters to read";
    EXPECT_EQ(r.out, "\n");
}

// ---- store access providers
// --------------------------------------------------------------------------------

TEST_F(VeskCliconf, ProviderSelectedRunsLiterallyAndNamesTheGateway) {
    const unsigned port = peer.port();
    const std::string marker = scratch + "/ran";
    write_provider("vesk_aws_adapter.py", {"1, 127.1.0.2, 2, " + std::to_string(port) + ", 127.1.0.2, 721"});
    const std::string hostile = "$(touch " + marker + ")";
    ToolResult r = remote({"add_prov", "cloud,private,AWS,key1," + hostile + ",p3,p4,with,commas"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string prov_line =
        "access provider:        cloud,private,AWS,key1," + hostile + ",p3,p4,with,commas\n";
    EXPECT_EQ(r.out, kPrefix + kNotConfigured + remcli(720, retries(), prov_line));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(params().find(hostile), std::string::npos) << "parameters are stored enciphered";

    r = remote({"select", "cloud"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix + kNotConfigured + remcli(720, retries(), prov_line, "cloud"));
    EXPECT_EQ(slurp(scratch + "/args"), "[read_gateways]\n[key1]\n[" + hostile + "]\n[p3]\n[cloud]\n");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a provider parameter ran through a shell";
    EXPECT_NE(params().find("selected_store    cloud\n"), std::string::npos) << params();

    // The selected store's provider names the gateway through which the tool reaches the store.
    r = remote({"query"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kPrefix + kRemote, 0), 0u) << r.out;
    EXPECT_FALSE(std::filesystem::exists(marker));

    r = remote({"show_prov", "cloud"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\nstore_access\tcloud, private, vesk_aws_adapter.exe, vesk_aws_adapter.py, key1, " +
                         hostile + ", p3, p4,with,commas\n");
    EXPECT_EQ(r.err, "");

    r = remote({"deselect", "cloud"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = remote({"deselect", "cloud"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err,
              "Error: The server did not successfully complete this command: the store is not active.\n");
    r = remote({"remove_prov", "cloud"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix + kNotConfigured + remcli(720, retries(), ""));
    r = remote({"remove_prov", "cloud"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "Error: An access provider specfication for the store name was not found.\n");
}

TEST_F(VeskCliconf, ProviderSpecificationsRefused) {
    const std::string p128(128, 'x'), p129(129, 'x'), name80(80, 's');
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"add_prov"}, "Error: An access provider specification was not supplied.\n"},
        {{"add_prov", "a,b"}, "Error: An invalid argument for this command was entered.\n"},
        {{"add_prov", "s,hidden,AWS,a,b,c,d"},
         "Error: An invalid parameter was supplied: invalid value for private/public/public_secure attribute "
         "when "
         "setting provider\n"},
        {{"add_prov", "s,public,xyz,a,b,c,d"},
         "value = xyz\nError: An invalid parameter was supplied: unsupported access provider specified "
         "(should be "
         "AWS, Azure, or GCP)\n"},
        {{"add_prov", name80 + ",public,AWS,a,b,c,d"},
         "Error: An invalid parameter was supplied: invalid value for store name when setting access "
         "provider\n"},
        {{"add_prov", "s,public,AWS,a,b,c"},
         "Error: An invalid parameter was supplied: invalid value for provider parameter when setting access "
         "provider\n"},
        {{"add_prov", "s,public,Azure,a," + p129 + ",c,d"},
         "Error: An invalid parameter was supplied: invalid value for provider parameter when setting access "
         "provider\n"},
        {{"select"}, "Error: The access provider's store name was not supplied.\n"},
        {{"remove_prov"}, "Error: The access provider's store name was not supplied.\n"},
        {{"select", "nosuch"}, "Error: An access provider specfication for the store name was not found.\n"},
    };
    for (auto& c : cases) {
        ToolResult r = remote(c.args);
        EXPECT_EQ(r.exit_code, 255) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
        EXPECT_EQ(r.out, kPrefix + kNotConfigured) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
        EXPECT_EQ(r.err, c.err) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
    }
    ToolResult r = remote({"add_prov", "s,public_secure,azure,a," + p128 + ",c,d"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The service-account text of the GCP provider is kept whole and never printed: a file whose Base64 text
// fits the 4096 characters a provider text may have (3072 bytes) is taken, a longer one refused.
TEST_F(VeskCliconf, ServiceAccountTextIsMaskedAndKept) {
    const std::string saf3072 = scratch + "/saf3072.json", saf3073 = scratch + "/saf3073.json";
    std::ofstream(saf3072) << std::string(3072, 'k');
    std::ofstream(saf3073) << std::string(3073, 'k');
    ToolResult r = remote({"add_prov", "gstore,public,GCP," + saf3073 + ",us-east1"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(
        r.err.ends_with("Error: An invalid parameter was supplied: invalid value for provider parameter "
                        "when setting access provider\n"))
        << r.err;
    r = remote({"add_prov", "gstore,public,GCP," + saf3072 + ",us-east1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("access provider:        gstore,public,GCP,<SAF token>,us-east1\n"),
              std::string::npos)
        << r.out;
    r = remote({"show_prov", "gstore"});
    EXPECT_EQ(r.exit_code, 1);
    // 3072 bytes are 4096 characters of Base64 text; its SHA-256 begins with these six bytes.
    EXPECT_EQ(
        r.out,
        "\nstore_access\tgstore, public, vesk_gcp_adapter.exe, vesk_gcp_adapter.py, <hidden: 4096 bytes, "
        "sha256 223fee5bcecf>, us-east1\n");
    EXPECT_EQ(r.out.find("a2tr"), std::string::npos) << "no part of the text itself";
}

// A service-account file that is refused leaves a trace line with the reason, then the provider-parameter
// refusal. The tool's own runtime keeps no trace files: its trace lines go to standard error (time stamp,
// " - ", the text), so the line is looked for there or in the trace log.
TEST_F(VeskCliconf, RefusedServiceAccountFilesAreTraced) {
    const std::string missing = scratch + "/missing.json", empty = scratch + "/empty.json",
                      long_file = scratch + "/long.json", wide = scratch + "/wide.json";
    std::ofstream(empty) << "";
    std::ofstream(long_file) << std::string(4097, 'k');
    std::ofstream(wide) << std::string(3073, 'k'); // its Base64 text would not fit a provider text
    struct {
        std::string file;
        std::string trace;
    } cases[] = {
        {missing, "vesk.exe: cannot open GCP SAF file path " + missing + " for reading\n"},
        {empty, "vesk.exe: GCP SAF file empty or too long\n"},
        {long_file, "vesk.exe: GCP SAF file empty or too long\n"},
        {wide, "vesk.exe: cannot encode GCP SAF file\n"},
    };
    for (auto& c : cases) {
        const size_t before = slurp(home.path("vesk_tlog0.txt")).size();
        ToolResult r = remote({"add_prov", "gstore,public,GCP," + c.file + ",us-east1"});
        EXPECT_EQ(r.exit_code, 255) << c.file;
        EXPECT_TRUE(r.err.ends_with("\nError: An invalid parameter was supplied: invalid value for provider "
                                    "parameter when setting access provider\n"))
            << c.file << ": " << r.err;
        const std::string trace = slurp(home.path("vesk_tlog0.txt"));
        EXPECT_TRUE(r.err.find(" - " + c.trace) != std::string::npos ||
                    trace.find(" - " + c.trace, before) != std::string::npos)
            << c.file << ": " << r.err;
    }
}

// A client parameters file that cannot be read as it is (here: credentials enciphered under another key) is
// left exactly as it was, and the command says it cannot write it.
TEST_F(VeskCliconf, FailedReadLeavesTheFileAsItWas) {
    const std::string saf = scratch + "/saf.json";
    std::ofstream(saf) << "{\"type\": \"service_account\"}";
    ASSERT_EQ(remote({"add_prov", "gstore,public,GCP," + saf + ",us-east1"}).exit_code, 0);
    ASSERT_EQ(remote({"add_prov", "cloud,private,AWS,a,b,c,d"}).exit_code, 0);
    const std::string before = params();
    setenv("VESK_CRED_KEY", "00112233445566778899aabbccddeeff", 1);
    ToolResult add = remote({"add", "720,10.0.0.9,721"});
    ToolResult sel = remote({"select", "cloud"});
    ToolResult notify = remote({"add_notify", "s1,cache1"});
    ToolResult setcli = remote({"set_cli", "max_rem_retries=9"});
    unsetenv("VESK_CRED_KEY");
    EXPECT_EQ(add.exit_code, 255);
    EXPECT_EQ(add.err, kCannotWrite);
    EXPECT_EQ(sel.exit_code, 255);
    EXPECT_EQ(sel.err, kCannotWrite);
    EXPECT_EQ(notify.exit_code, 255);
    EXPECT_EQ(notify.err, "Error: The server did not successfully complete this command: (no specific error "
                          "condition identified).\n");
    EXPECT_EQ(setcli.exit_code, 255);
    EXPECT_EQ(params(), before);
    // With the key it was written under, the file reads again and changes.
    ToolResult r = remote({"add", "720,10.0.0.9,721"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(params().find("gcp_saf           gstore, "), std::string::npos) << params();
}

// ---- notify_config directives -----------------------------------------------------------------------------

TEST_F(VeskCliconf, NotifyDirectives) {
    ToolResult r = remote({"add_notify", "s1,cache1,1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = remote({"add_notify", "s1,cache1,0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(remote({"add_notify", "s2,cache2"}).exit_code, 0);
    ASSERT_EQ(remote({"add_notify", "s3,cache3,1"}).exit_code, 0);
    const std::string p = params();
    EXPECT_NE(p.find("notify_config     s1, cache1, 0\n"), std::string::npos) << p;
    EXPECT_EQ(p.find("notify_config     s1, cache1, 1\n"), std::string::npos) << "one entry, updated";
    // The removed first directive's place goes to the last one.
    r = remote({"rem_notify", "s1,cache1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string q = params();
    EXPECT_LT(q.find("notify_config     s3, cache3, 1\n"), q.find("notify_config     s2, cache2, 0\n")) << q;
    r = remote({"show_remcli"});
    EXPECT_EQ(r.out, kPrefix + kNotConfigured +
                         remcli(720, retries(),
                                "access provider:        s3,public,(unknown provider),cache3,,,\n"
                                "access provider:        s2,public,(unknown provider),cache2,,,\n"));

    struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"rem_notify", "s1,cache1"}, "Error: selected notify_config directive not found\n"},
        {{"add_notify"}, "Error: An invalid argument for this command was entered.\n"},
        {{"add_notify", ",cache"},
         "Error: An invalid parameter was supplied: remote store name is too long for the notify_config "
         "option\n"},
        {{"add_notify", "store"},
         "Error: An invalid parameter was supplied: named cache name is too long for the notify_config "
         "option\n"},
        {{"add_notify", "s,c,x"},
         "Error: An invalid parameter was supplied: invalid value for notify_config "
         "override parameter (must be 0 or 1)\n"},
    };
    for (auto& c : refused) {
        r = remote(c.args);
        EXPECT_EQ(r.exit_code, 255) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
        EXPECT_EQ(r.err, c.err) << (c.args.size() > 1 ? c.args[1] : c.args[0]);
    }
}

} // namespace

namespace {

// A remote-client installation whose gateway does not answer: the tool says so and shows the configuration;
// only the client configuration commands run.
TEST_F(VeskCliconf, UnreachableGatewayShowsTheConfiguration) {
    const unsigned port = MgtPeer::free_port();
    ASSERT_EQ(remote({"add", std::to_string(port) + ",127.1.0.9,721"}).exit_code, 0);
    const std::string config = remcli(port, retries(), "service gateway(s):     127.1.0.9, 721\n");
    const std::string unreachable =
        "(Using remote client access - store could not be reached; check configuration)\n";
    ToolResult r = remote({"query"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, kPrefix + unreachable + config);
    EXPECT_EQ(r.err, "");
    r = remote({"show_remcli"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPrefix + unreachable + config + config);
    r = remote({"remove", std::to_string(port) + ",127.1.0.9,721"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Without a gateway the file keeps no management port of its own: the default comes back.
    EXPECT_EQ(r.out, kPrefix + unreachable + config + remcli(720, retries(), ""));
}

} // namespace
