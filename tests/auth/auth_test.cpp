// Authorization on one host without a store: the authorization file (reader, writer, what a damaged file
// does to start-up), the list's changes by management and from other hosts with their versions, the ticket
// check while no login service runs, and provider programs run as stand-ins.
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/sys_util_a_helpers.h"
#include "vesk/vesklib.h"

namespace {

static_assert(sizeof(MGTI_AUTH_LIST) == 820);
static_assert(offsetof(MGTI_AUTH_LIST, expire_time) == 20 && offsetof(MGTI_AUTH_LIST, app_name) == 24);
static_assert(offsetof(MGTI_AUTH_LIST, prov_path) == 305 && offsetof(MGTI_AUTH_LIST, user_name) == 562);

ULONG app_id(const char* name) {
    uint32_t id = 0;
    EXPECT_EQ(Vesklib_convert_appname_to_app_id(name, uint32_t(std::strlen(name)), &id), 1);
    return id;
}

class Auth : public rta::TracedSuite<Auth> {
protected:
    void write_file(const std::string& text) {
        std::ofstream f(dir_.file(AUTH_FILE_NAME), std::ios::binary);
        f << text;
    }
    std::string file() { return rta::read_file(dir_.file(AUTH_FILE_NAME)); }
    int init() { return Auth_init(&auth_, 0x0A00000B, dir_.path().c_str()); }
    std::string trace_since(size_t mark) { return rta::read_file(trace_file()).substr(mark); }
    size_t trace_mark() { return rta::read_file(trace_file()).size(); }
    std::vector<MGTI_AUTH_LIST> list(bool names = true, bool users = true) {
        std::vector<MGTI_AUTH_LIST> v;
        EXPECT_EQ(Auth_mgt_list(&auth_, AUTH_ALL_APPS, nullptr, names, users, &v), 1);
        return v;
    }
    // A provider stand-in: a script in the installation directory.
    std::string provider(const char* name, const std::string& body) {
        const std::string p = dir_.file(name);
        std::ofstream f(p);
        f << "#!/bin/sh\n" << body << "\n";
        f.close();
        chmod(p.c_str(), 0755);
        return p;
    }

    rta::TempDir dir_;
    AUTH_STATE auth_{};
};

TEST_F(Auth, TheFileIsReadSortedAndRewrittenInTheWritersForm) {
    write_file("last_update 1700000000\n"
               "user rw 3600 \"orders\" \"bob\"\n"
               "name mixed \"billing\" \"/opt/p\"\n"
               "user r- 60 \"orders\" \"ann\"\n"
               "name default \"orders\"\n");
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(Auth_al_ver_get(&auth_), 1700000000u);
    std::vector<MGTI_AUTH_LIST> v = list();
    ASSERT_EQ(v.size(), 4u);
    const std::string f = file();
    EXPECT_EQ(f.rfind("last_update    1700000000\n", 0), 0u) << f;
    EXPECT_NE(f.find("name  default      \"orders\"\n"), std::string::npos) << f;
    EXPECT_NE(f.find("name  mixed        \"billing\"  \"/opt/p\"\n"), std::string::npos) << f;
    EXPECT_NE(f.find("user  r-       60  \"orders\"  \"ann\"\n"), std::string::npos) << f;
    // The writer's text reads back as the same list.
    std::vector<AUTH_LIST_ENTRY> a, b;
    ULONG va = 0, vb = 0;
    std::string why;
    ASSERT_EQ(Auth_file_parse(f.data(), f.size(), &a, &va, &why), 1) << why;
    const std::string again = Auth_file_format(a.data(), ULONG(a.size()), va);
    EXPECT_EQ(again, f);
    ASSERT_EQ(Auth_file_parse(again.data(), again.size(), &b, &vb, &why), 1);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]), 0);
    // Users sort under their name by credential; a name's count is its users.
    for (size_t i = 0; i + 1 < a.size(); ++i)
        EXPECT_LE(a[i].app_id, a[i + 1].app_id);
    struct stat st {};
    ASSERT_EQ(stat(dir_.file(AUTH_FILE_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Auth, ADamagedFileStopsStartUpNamingTheLineAndNeverOpensTheApplications) {
    struct Case {
        const char* what;
        const char* text;
        const char* warning;
    } cases[] = {
        {"empty file", "", "invalid update line"},
        {"bad header", "updated yesterday\nname default \"a\"\n", "invalid update time"},
        {"empty line", "last_update 5\nname default \"a\"\n\n", "invalid line (3)"},
        {"another letter", "last_update 5\nx\n", "invalid line (2)"},
        {"default with a path", "last_update 5\nname default \"a\" \"/p\"\n", "invalid name line (2)"},
        {"custom without a path", "last_update 5\nname custom \"a\"\n", "invalid name line (2)"},
        {"unknown method", "last_update 5\nname secret \"a\"\n", "invalid method (2)"},
        {"user under custom", "last_update 5\nname custom \"a\" \"/p\"\nuser rw 60 \"a\" \"u\"\n",
         "with wrong authorization method"},
        {"user without name", "last_update 5\nname default \"a\"\nuser rw 60 \"b\" \"u\"\n",
         "without a name entry"},
        {"two names of one id", "last_update 5\nname default \"Orders\"\nname default \"orders\"\n",
         "multiple name entries (2 3)"},
        {"timeout 0", "last_update 5\nname default \"a\"\nuser rw 0 \"a\" \"u\"\n", "invalid timeout (0)"},
        {"timeout above the largest", "last_update 5\nname default \"a\"\nuser rw 3932101 \"a\" \"u\"\n",
         "invalid timeout (3932101)"},
        {"bad read permission", "last_update 5\nname default \"a\"\nuser xw 60 \"a\" \"u\"\n",
         "invalid read permission (3)"},
        {"bad write permission", "last_update 5\nname default \"a\"\nuser rx 60 \"a\" \"u\"\n",
         "invalid permission (3)"},
        {"truncated user line", "last_update 5\nname default \"a\"\nuser rw 60 \"a\"",
         "invalid user line (3)"},
        {"user twice", "last_update 5\nname default \"a\"\nuser r- 60 \"a\" \"u\"\nuser rw 60 \"a\" \"u\"\n",
         "multiple user entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auth_ = AUTH_STATE{};
        write_file(c.text);
        const size_t mark = trace_mark();
        EXPECT_EQ(init(), -1);
        const std::string t = trace_since(mark);
        EXPECT_NE(t.find(c.warning), std::string::npos) << t;
        EXPECT_NE(t.find("is damaged; not starting"), std::string::npos) << t;
        EXPECT_EQ(file(), c.text); // the file is left as it was
    }
}

TEST_F(Auth, FilesThatOpenNothingOrHoldAVersionStart) {
    // No file: nothing written. Version 0: the entries are not read, the file stays. Header alone: an empty
    // list of that version, file rewritten as the header. "--" users grant nothing and are left out.
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(access(dir_.file(AUTH_FILE_NAME).c_str(), F_OK), -1);
    EXPECT_EQ(Auth_svc_check_tkt(&auth_, 5, MGTI_NULL_AUTH_TKT, 3, false), 1);

    auth_ = AUTH_STATE{};
    write_file("last_update 0\nname default \"a\"\n");
    ASSERT_EQ(init(), 1);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(file(), "last_update 0\nname default \"a\"\n");

    auth_ = AUTH_STATE{};
    write_file("last_update 77\n");
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(Auth_al_ver_get(&auth_), 77u);
    EXPECT_EQ(file(), "last_update    77\n");

    auth_ = AUTH_STATE{};
    write_file("last_update 78\nname default \"a\"\nuser -- 60 \"a\" \"u\"\nuser r- 60 \"a\" \"v\"\n");
    ASSERT_EQ(init(), 1);
    std::vector<MGTI_AUTH_LIST> v = list(false, true);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_STREQ(v[0].user_name, "v");
}

TEST_F(Auth, ManagementChangesTheListAndItsFile) {
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 1, 60), AUTH_ERR_APP_WRONG_METHOD);
    ASSERT_EQ(Auth_mgt_set_name(&auth_, "orders", MGTI_AUTH_METHOD_DEFAULT, nullptr), 1);
    const ULONG v1 = Auth_al_ver_get(&auth_);
    EXPECT_GT(v1, 0u);
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 1, 60), 1);
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "orders", "bob", nullptr, 3, 7200), 1);
    // The clock does not stand past the list's version in the same second: the version counts on.
    EXPECT_GT(Auth_al_ver_get(&auth_), v1);
    std::vector<MGTI_AUTH_LIST> v = list();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].entry_type, ALET_NAME);
    EXPECT_EQ(v[0].app_id, app_id("orders"));
    EXPECT_NE(file().find("user  rw     7200  \"orders\"  \"bob\"\n"), std::string::npos) << file();
    // The same again changes nothing (no new version); new permissions change the entry.
    const ULONG v2 = Auth_al_ver_get(&auth_);
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 1, 60), 1);
    EXPECT_EQ(Auth_al_ver_get(&auth_), v2);
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 3, 60), 1);
    std::vector<MGTI_AUTH_LIST> ann;
    ASSERT_EQ(Auth_mgt_list(&auth_, app_id("orders"), "ann", false, true, &ann), 1);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_EQ(ann[0].permissions, 3u);
    // Removing a user, then setting the name custom removes the remaining users.
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 0, 0), 1);
    EXPECT_EQ(list(false, true).size(), 1u);
    ASSERT_EQ(Auth_mgt_set_name(&auth_, "orders", MGTI_AUTH_METHOD_CUSTOM, "/opt/p"), 1);
    EXPECT_TRUE(list(false, true).empty());
    EXPECT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 1, 60), AUTH_ERR_APP_WRONG_METHOD);
    // Mixed names take users again; clear_user of all namespaces removes every user.
    ASSERT_EQ(Auth_mgt_set_name(&auth_, "billing", MGTI_AUTH_METHOD_MIXED, "/opt/p"), 1);
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "billing", "cy", nullptr, 2, 60), 1);
    ASSERT_EQ(Auth_mgt_clear_user(&auth_, AUTH_ALL_APPS, nullptr), 1);
    EXPECT_EQ(list().size(), 2u);
    // Removing a name; clearing everything leaves the header alone and authorization unused.
    ASSERT_EQ(Auth_mgt_set_name(&auth_, "billing", MGTI_AUTH_METHOD_NONE, nullptr), 1);
    EXPECT_EQ(list().size(), 1u);
    ASSERT_EQ(Auth_mgt_clear(&auth_), 1);
    EXPECT_TRUE(list().empty());
    char head[64];
    std::snprintf(head, sizeof head, "last_update    %u\n", Auth_al_ver_get(&auth_));
    EXPECT_EQ(file(), head);
    EXPECT_EQ(Auth_svc_check_tkt(&auth_, app_id("orders"), MGTI_NULL_AUTH_TKT, 2, false), 1);
}

TEST_F(Auth, VersionsNeverDropAChange) {
    EXPECT_EQ(Auth_next_version(100, 200), 200u);
    EXPECT_EQ(Auth_next_version(300, 200), 301u);
    EXPECT_EQ(Auth_next_version(0xFFFFFFFEu, 5), 0xFFFFFFFFu);
    EXPECT_EQ(Auth_next_version(0xFFFFFFFFu, 5), 0u);
    // A list at the last version: a change is refused, and the list and file stay as they were.
    write_file("last_update 4294967295\nname default \"a\"\n");
    ASSERT_EQ(init(), 1);
    const std::string before = file();
    EXPECT_NE(Auth_mgt_set_name(&auth_, "b", MGTI_AUTH_METHOD_DEFAULT, nullptr), 1);
    EXPECT_NE(Auth_mgt_clear(&auth_), 1);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(file(), before);
    // Login-table versions compare with wrap-around.
    EXPECT_TRUE(Auth_login_obj_ver_lt(0xFFFFFFF0u, 5));
    EXPECT_EQ(Auth_lt_ver_merge(0xFFFFFFF0u, 5), 5u);
    EXPECT_EQ(Auth_lt_ver_merge(7, 5), 7u);
}

TEST_F(Auth, AListFromAnotherHostIsCheckedAndInstalledWithItsVersion) {
    ASSERT_EQ(init(), 1);
    AUTH_STATE other{};
    rta::TempDir odir;
    ASSERT_EQ(Auth_init(&other, 0x0A00000C, odir.path().c_str()), 1);
    ASSERT_EQ(Auth_mgt_set_name(&other, "orders", MGTI_AUTH_METHOD_DEFAULT, nullptr), 1);
    ASSERT_EQ(Auth_mgt_set_user(&other, "orders", "ann", nullptr, 1, 60), 1);
    ULONG ver = 0, len = 0;
    std::vector<UCHAR> buf;
    ASSERT_EQ(Auth_al_get(&other, 144, &ver, &buf, &len), 1);
    EXPECT_EQ(len, 2 * sizeof(AUTH_LIST_ENTRY));
    EXPECT_TRUE(Auth_al_ver0_is_newer(ver, Auth_al_ver_get(&auth_)));
    ASSERT_EQ(Auth_al_ver_refresh(&auth_, ver, buf.data() + 144, len), 1);
    EXPECT_EQ(Auth_al_ver_get(&auth_), ver);
    EXPECT_EQ(file(), rta::read_file(odir.file(AUTH_FILE_NAME)));
    // The same list again is nothing new; a different list under the same version warns of the clocks.
    const size_t mark = trace_mark();
    ASSERT_EQ(Auth_al_ver_refresh(&auth_, ver, buf.data() + 144, len), 1);
    EXPECT_EQ(trace_since(mark).find("clock may be out of sync"), std::string::npos);
    AUTH_LIST_ENTRY name_only;
    std::memcpy(&name_only, buf.data() + 144, sizeof name_only);
    name_only.ui1 = 0;
    ASSERT_EQ(Auth_al_ver_refresh(&auth_, ver, reinterpret_cast<const UCHAR*>(&name_only), sizeof name_only), 1);
    EXPECT_NE(trace_since(mark).find("a clock may be out of sync"), std::string::npos);
    // Entries out of order, a user without its name, or a length that is not whole entries are refused.
    std::vector<UCHAR> swapped(buf.begin() + 144, buf.end());
    std::swap_ranges(swapped.begin(), swapped.begin() + sizeof(AUTH_LIST_ENTRY),
                     swapped.begin() + sizeof(AUTH_LIST_ENTRY));
    EXPECT_EQ(Auth_al_ver_refresh(&auth_, ver + 1, swapped.data(), len), -1);
    EXPECT_EQ(Auth_al_ver_refresh(&auth_, ver + 1, buf.data() + 144 + sizeof(AUTH_LIST_ENTRY),
                                  sizeof(AUTH_LIST_ENTRY)),
              -1);
    EXPECT_EQ(Auth_al_ver_refresh(&auth_, ver + 1, buf.data() + 144, 100), -1);
    EXPECT_EQ(Auth_al_ver_get(&auth_), ver);
}

TEST_F(Auth, TicketsWhileNoLoginServiceRuns) {
    struct Case {
        bool with_list;
        uint32_t ticket;
        bool trusted;
        int result;
    } cases[] = {
        {false, MGTI_NULL_AUTH_TKT, false, 1},
        {false, MGTI_MGT_AUTH_TKT, true, 1},
        {false, MGTI_MGT_AUTH_TKT, false, 1}, // counts as no ticket
        {false, 0x12345678, false, AUTH_ERR_BAD_TICKET},
        {true, MGTI_MGT_AUTH_TKT, true, 1},
        {true, 0x12345678, false, AUTH_ERR_BAD_TICKET},
    };
    for (const Case& c : cases) {
        auth_ = AUTH_STATE{};
        ASSERT_EQ(init(), 1);
        if (c.with_list)
            ASSERT_EQ(Auth_mgt_set_name(&auth_, "orders", MGTI_AUTH_METHOD_DEFAULT, nullptr), 1);
        EXPECT_EQ(Auth_svc_check_tkt(&auth_, app_id("orders"), c.ticket, 2, c.trusted), c.result)
            << c.with_list << " " << c.ticket << " " << c.trusted;
        std::remove(dir_.file(AUTH_FILE_NAME).c_str());
    }
    // An uninitialised state: no ticket passes, the trusted management ticket passes, others do not.
    AUTH_STATE none{};
    EXPECT_EQ(Auth_svc_check_tkt(&none, 7, MGTI_NULL_AUTH_TKT, 1, false), 1);
    EXPECT_EQ(Auth_svc_check_tkt(&none, 7, 9, 1, false), AUTH_ERR_BAD_TICKET);
}

TEST_F(Auth, ProviderProgramsRunWithoutAShellWithinTheirTime) {
    const std::string dir = dir_.path();
    ULONG perms = 0, timeout = 0;
    const UCHAR cred[] = "secret-token";
    const ULONG n = sizeof cred - 1;
    // The credential arrives on standard input, never on the command line.
    const std::string grants = provider("grants", "read c; [ \"$c\" = secret-token ] && [ $# -eq 0 ] && "
                                                  "echo 'permissions 3 timeout minutes 60'");
    EXPECT_EQ(Auth_prov_call(dir.c_str(), grants.c_str(), cred, n, 5000, &perms, &timeout), 1);
    EXPECT_EQ(perms, 3u);
    EXPECT_EQ(timeout, 3600u);
    // Shell syntax in a credential is bytes, not commands.
    const std::string marker = dir_.file("touched");
    const std::string echo = provider("echo", "cat >/dev/null; echo 'permissions 1 timeout minutes 5'");
    for (std::string evil : {";touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`"}) {
        EXPECT_EQ(Auth_prov_call(dir.c_str(), echo.c_str(), reinterpret_cast<const UCHAR*>(evil.data()),
                                 ULONG(evil.size()), 5000, &perms, &timeout),
                  1);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << evil;
    }
    // A provider that hangs is stopped at its time limit.
    const std::string hangs = provider("hangs", "sleep 600");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Auth_prov_call(dir.c_str(), hangs.c_str(), cred, n, 300, &perms, &timeout), AUTH_ERR_PROVIDER);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // Answers.
    struct Case {
        const char* name;
        const char* body;
        int result;
    } cases[] = {
        {"refuses", "echo 'permissions 0 timeout minutes 0'", 1},
        {"zero_with_time", "echo 'permissions 0 timeout minutes 5'", AUTH_ERR_LOGIN_REJECTED},
        {"bad_bits", "echo 'permissions 4 timeout minutes 5'", AUTH_ERR_LOGIN_REJECTED},
        {"no_time", "echo 'permissions 1 timeout minutes 0'", AUTH_ERR_LOGIN_REJECTED},
        {"two_lines", "echo 'permissions 1 timeout minutes 5'; echo more", AUTH_ERR_PROVIDER},
        {"silent", "true", AUTH_ERR_PROVIDER},
        {"fails", "echo 'permissions 1 timeout minutes 5'; exit 1", AUTH_ERR_PROVIDER},
        {"garbage", "echo 'yes'", AUTH_ERR_PROVIDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = provider(c.name, c.body);
        EXPECT_EQ(Auth_prov_call(dir.c_str(), p.c_str(), cred, n, 5000, &perms, &timeout), c.result);
    }
    // Only absolute paths of the installation directory run.
    rta::TempDir elsewhere;
    const std::string outside = elsewhere.file("grants");
    {
        std::ofstream f(outside);
        f << "#!/bin/sh\necho 'permissions 3 timeout minutes 60'\n";
    }
    chmod(outside.c_str(), 0755);
    for (const std::string& p : {outside, std::string("grants"), dir + "../" + dir.substr(5) + "grants"})
        EXPECT_EQ(Auth_prov_call(dir.c_str(), p.c_str(), cred, n, 5000, &perms, &timeout), AUTH_ERR_PROVIDER)
            << p;
    // The credential never reaches the trace.
    EXPECT_EQ(rta::read_file(trace_file()).find("secret-token"), std::string::npos);
}

TEST_F(Auth, TheCredentialCheckAsksTheListThenTheProvider) {
    ASSERT_EQ(init(), 1);
    const std::string p = provider("grants", "cat >/dev/null; echo 'permissions 2 timeout minutes 1'");
    ASSERT_EQ(Auth_mgt_set_name(&auth_, "orders", MGTI_AUTH_METHOD_MIXED, p.c_str()), 1);
    ASSERT_EQ(Auth_mgt_set_user(&auth_, "orders", "ann", nullptr, 1, 90), 1);
    UCHAR ann[32];
    ASSERT_EQ(Vesklib_get_def_enc_cred("orders", 6, "ann", 3, ann), 1);
    bool has = false;
    ULONG perms = 0, timeout = 0;
    ASSERT_EQ(Auth_check_enc_cred(&auth_, app_id("orders"), ann, 32, &has, &perms, &timeout), 1);
    EXPECT_TRUE(has);
    EXPECT_EQ(perms, 1u);
    EXPECT_EQ(timeout, 90u);
    const UCHAR other[] = "xyz";
    ASSERT_EQ(Auth_check_enc_cred(&auth_, app_id("orders"), other, 3, &has, &perms, &timeout), 1);
    EXPECT_EQ(perms, 2u);
    EXPECT_EQ(timeout, 60u);
    // Default names never run a program; an application without a name has none.
    ASSERT_EQ(Auth_mgt_set_name(&auth_, "orders", MGTI_AUTH_METHOD_DEFAULT, nullptr), 1);
    ASSERT_EQ(Auth_check_enc_cred(&auth_, app_id("orders"), other, 3, &has, &perms, &timeout), 1);
    EXPECT_TRUE(has);
    EXPECT_EQ(perms, 0u);
    ASSERT_EQ(Auth_check_enc_cred(&auth_, app_id("billing"), other, 3, &has, &perms, &timeout), 1);
    EXPECT_FALSE(has);
}

} // namespace
