// vesk authorization commands: the method of a namespace, users' permissions, a test login and the current
// logins. Each command checks its options in a fixed order (the first refusal is reported), then makes one
// request of the management library.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

// One test of a command's options: a field that must be given (required) or must not be (refused).
enum class Need { required, refused };
using Given = uint8_t Cli_auth_opts::*;
struct OptTest {
    Given field;
    Need need;
    uint32_t errval;
};

// Extra test: method custom needs a path (86), method default refuses one (81).
struct CommandTests {
    int code;
    std::vector<OptTest> tests;
    bool method_path = false;
};

constexpr Given kName = &Cli_auth_opts::name_given;
constexpr Given kUser = &Cli_auth_opts::user_given;
constexpr Given kPath = &Cli_auth_opts::path_given;
constexpr Given kMeth = &Cli_auth_opts::method_given;
constexpr Given kPerm = &Cli_auth_opts::perm_given;
constexpr Given kTime = &Cli_auth_opts::timeout_given;
constexpr Need R = Need::required;
constexpr Need X = Need::refused;

const CommandTests kTests[] = {
    {CLI_SET_NS_AUTH, {{kName, R, 84}, {kUser, X, 82}, {kMeth, R, 85}, {kPerm, X, 83}, {kTime, X, 94}}, true},
    {CLI_CLEAR_NS_AUTH,
     {{kName, R, 84}, {kUser, X, 82}, {kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
    {CLI_SHOW_NS_AUTH, {{kUser, X, 82}, {kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
    {CLI_SET_USER_AUTH, {{kName, R, 84}, {kUser, R, 87}, {kMeth, X, 80}, {kPath, X, 81}, {kPerm, R, 88}}},
    {CLI_CLEAR_USER_AUTH,
     {{kName, R, 84}, {kUser, R, 87}, {kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
    {CLI_SHOW_USER_AUTH, {{kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
    {CLI_LOGIN_EXT,
     {{kName, R, 84}, {kUser, R, 87}, {kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
    {CLI_FORCE_RELOGIN, {{kName, R, 84}, {kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
    {CLI_SHOW_LOGINS, {{kMeth, X, 80}, {kPath, X, 81}, {kPerm, X, 83}, {kTime, X, 94}}},
};

const char* kNsHeader = "Namespace                  Method   Custom Provider Path";
const char* kNsRule = "-------------------------  -------  -------------------------";
const char* kUserHeader = "Namespace                  User Name                  Permissions  Timeout (s)";
const char* kUserRule = "-------------------------  -------------------------  -----------  -----------";

int fail(int rc, uint32_t errval) {
    Cli_print_error(rc, errval);
    return CLI_EXIT_FAIL;
}

int fail_request(int rc) {
    return fail(rc, Climgt_get_last_errval());
}

// The namespace column; the characters by which a long name overran it.
int print_namespace(const MGTI_AUTH_LIST& e) {
    if (e.app_id == 0) {
        std::printf("%-25s", "(default)");
        return 0;
    }
    if (e.app_id == 0xFFFFFFFFu) {
        std::printf("%-25s", "(global)");
        return 0;
    }
    const int n = int(strnlen(e.app_name, sizeof e.app_name));
    std::printf("'%.*s'%*s", n, e.app_name, n < 23 ? 23 - n : 0, "");
    return n > 23 ? n - 23 : 0;
}

const char* perm_text(uint32_t p) {
    switch (p) {
    case 1:
        return "r-";
    case 2:
        return "-w";
    case 3:
        return "rw";
    default:
        SYS_ASSERT_TEXT(FALSE, "permissions >= 1 && permissions <= 3");
        return "--";
    }
}

void print_user_row(const MGTI_AUTH_LIST& e) {
    const int excess = print_namespace(e);
    const int n = int(strnlen(e.user_name, sizeof e.user_name));
    const int pad = n > 22 ? 0 : std::max(0, 23 - excess - n);
    std::printf("  '%.*s'%*s", n, e.user_name, pad, "");
    std::printf("  %2s           %u\n", perm_text(e.permissions), e.timeout_s);
}

void print_auth_list(const MGTI_AUTH_LIST* list, size_t count, bool names, bool users) {
    bool ns_header = false, user_header = false;
    for (size_t i = 0; i < count; ++i) {
        const MGTI_AUTH_LIST& e = list[i];
        if (e.entry_type == 0) {
            if (!names)
                continue;
            if (!ns_header) {
                std::printf("%s\n%s\n", kNsHeader, kNsRule);
                ns_header = true;
            }
            print_namespace(e);
            const char* m = e.auth_method == 1   ? "default"
                            : e.auth_method == 2 ? "custom"
                            : e.auth_method == 3 ? "mixed"
                                                 : nullptr;
            SYS_ASSERT_TEXT(m != nullptr, "auth_method >= 1 && auth_method <= 3");
            std::printf("  %-7s", m);
            if (e.prov_path[0] != '\0')
                std::printf("  '%.*s'", int(strnlen(e.prov_path, sizeof e.prov_path)), e.prov_path);
            std::printf("\n");
        } else {
            if (!users)
                continue;
            if (!user_header) {
                std::printf("%s\n%s\n", kUserHeader, kUserRule);
                user_header = true;
            }
            print_user_row(e);
        }
    }
}

// Reads an announced list into records; 1, or the exit status of a failure (reported).
int read_list(CLIMGT_HANDLE hdl, uint32_t len, std::vector<MGTI_AUTH_LIST>* out) {
    // The library checks that an announced list is whole records.
    SYS_ASSERT_TEXT(len % sizeof(MGTI_AUTH_LIST) == 0, "len % sizeof(MGTI_AUTH_LIST) == 0");
    out->resize(len / sizeof(MGTI_AUTH_LIST));
    int rc = hdl == CLIMGT_NULL_HANDLE ? Climgt_get_read_data(out->data(), len)
                                       : Climgt_get_read_data_hdl(hdl, out->data(), len);
    if (rc != 1) {
        if (hdl == CLIMGT_NULL_HANDLE)
            Climgt_flush_read_data();
        else
            Climgt_flush_read_data_hdl(hdl);
        return fail_request(rc);
    }
    return 1;
}

int show_list(const Cli_auth_opts& a, bool names) {
    uint32_t len = 0;
    int rc = Climgt_auth_list(a.app_name, names ? nullptr : a.user_name, names, !names, &len);
    if (rc != 1)
        return fail_request(rc);
    if (len == 0) {
        std::printf("%s\n", !names || a.name_given ? "No matching authorizations were found."
                                                   : "Authorization is not in use.");
        return CLI_EXIT_OK;
    }
    std::vector<MGTI_AUTH_LIST> v;
    rc = read_list(CLIMGT_NULL_HANDLE, len, &v);
    if (rc != 1)
        return rc;
    print_auth_list(v.data(), v.size(), names, !names);
    return CLI_EXIT_OK;
}

int force_relogin(const Cli_auth_opts& a) {
    CLIMGT_HANDLE h = CLIMGT_NULL_HANDLE;
    int rc = Cli_open_first_active(&h);
    if (rc != 1)
        return fail_request(rc);
    if (h == CLIMGT_NULL_HANDLE)
        return CLI_EXIT_OK;
    rc = Climgt_auth_clear_logins(a.app_name, a.user_given ? a.user_name : nullptr);
    if (rc != 1) {
        const uint32_t ev = Climgt_get_last_errval();
        Climgt_close(h);
        return fail(rc, ev);
    }
    rc = Climgt_close(h);
    return rc == 1 ? CLI_EXIT_OK : fail_request(rc);
}

int show_logins(const Cli_auth_opts& a) {
    CLIMGT_HANDLE h = CLIMGT_NULL_HANDLE;
    int rc = Cli_open_first_active(&h);
    if (rc != 1)
        return fail_request(rc);
    if (h == CLIMGT_NULL_HANDLE) {
        std::printf("%s\n", "No users are logged in.");
        return CLI_EXIT_OK;
    }
    uint32_t len = 0;
    rc = Climgt_auth_list_logins_hdl(h, a.app_name, a.user_given ? a.user_name : nullptr, &len);
    if (rc != 1) {
        const uint32_t ev = Climgt_get_last_errval();
        Climgt_close(h);
        return fail(rc, ev);
    }
    if (len == 0) {
        std::printf("%s\n", "No users are logged in.");
    } else {
        std::vector<MGTI_AUTH_LIST> v;
        rc = read_list(h, len, &v);
        if (rc != 1) {
            Climgt_close(h);
            return rc;
        }
        std::printf("%s\n%s\n", kUserHeader, kUserRule);
        for (const MGTI_AUTH_LIST& e : v)
            print_user_row(e);
    }
    rc = Climgt_close(h);
    return rc == 1 ? CLI_EXIT_OK : fail_request(rc);
}

} // namespace

bool Cli_auth_check_options(const Cli_cmdline& cl) {
    const Cli_auth_opts& a = cl.auth;
    for (const CommandTests& c : kTests) {
        if (c.code != cl.code)
            continue;
        for (const OptTest& t : c.tests) {
            const bool given = a.*(t.field) != 0;
            if (given != (t.need == Need::required)) {
                Cli_print_error(CLIMGT_ERR_BAD_PARAM, t.errval);
                return false;
            }
        }
        if (c.method_path) {
            if (a.method == 2 && !a.path_given) {
                Cli_print_error(CLIMGT_ERR_BAD_PARAM, 86);
                return false;
            }
            if (a.method == 1 && a.path_given) {
                Cli_print_error(CLIMGT_ERR_BAD_PARAM, 81);
                return false;
            }
        }
        return true;
    }
    return true;
}

int Cli_auth(const Cli_cmdline& cl) {
    if (!Cli_auth_check_options(cl))
        return CLI_EXIT_FAIL;
    const Cli_auth_opts& a = cl.auth;
    int rc = 1;
    switch (cl.code) {
    case CLI_SET_NS_AUTH:
        rc = Climgt_auth_set_name(a.app_name, a.method, a.method == 1 ? nullptr : a.path);
        break;
    case CLI_CLEAR_NS_AUTH:
        rc = a.app_name != nullptr ? Climgt_auth_set_name(a.app_name, 0, nullptr) : Climgt_auth_clear();
        break;
    case CLI_SET_USER_AUTH:
        rc = Climgt_auth_set_user(a.app_name, a.user_name, a.permissions, a.timeout_min * 60);
        break;
    case CLI_CLEAR_USER_AUTH:
        rc = Climgt_auth_clear_user(a.app_name, a.user_name);
        break;
    case CLI_LOGIN_EXT:
        rc = Climgt_auth_login(a.app_name, a.user_name);
        break;
    case CLI_SHOW_NS_AUTH:
        return show_list(a, true);
    case CLI_SHOW_USER_AUTH:
        return show_list(a, false);
    case CLI_FORCE_RELOGIN:
        return force_relogin(a);
    case CLI_SHOW_LOGINS:
        return show_logins(a);
    default:
        SYS_ASSERT_TEXT(FALSE, "FALSE");
    }
    return rc == 1 ? CLI_EXIT_OK : fail_request(rc);
}
