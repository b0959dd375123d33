// Authorization's state and ticket check while no authorization list is in use: the installation's file
// decides whether the host may start, and every request without a ticket passes while one with a ticket is
// refused (the management ticket always passes).
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../common/sys_util_a_helpers.h"

namespace {

class Auth : public rta::TracedSuite<Auth> {
protected:
    void write_file(const std::string& text) {
        std::ofstream f(dir_.file(AUTH_FILE_NAME), std::ios::binary);
        f << text;
    }
    int init() { return Auth_init(&auth_, 0x0A00000B, dir_.path().c_str()); }

    rta::TempDir dir_;
    AUTH_STATE auth_{};
};

TEST_F(Auth, InstallationFileDecidesWhetherTheHostStarts) {
    struct Case {
        const char* what;
        const char* file; // none: no file
        int result;
        const char* trace;
    } cases[] = {
        {"no file", nullptr, 1, "Authorization: initialized."},
        {"never configured", "last_update 0\n", 1, "Authorization: initialized."},
        {"configured, every entry removed since", "last_update 1700000000\n\n", 1, "Authorization: initialized."},
        {"empty file", "", 1, "Authorization: Warning: file had invalid update line."},
        {"bad first line", "updated yesterday\nN 1 default \"app\"\n", 1,
         "Authorization: Warning: file had invalid update time."},
        {"a list in use", "last_update 1700000000\nN 5 default \"app\" \"\"\n", -1,
         "lists applications that need logins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auth_ = AUTH_STATE{};
        std::remove(dir_.file(AUTH_FILE_NAME).c_str());
        if (c.file != nullptr)
            write_file(c.file);
        const size_t mark = rta::read_file(trace_file()).size();
        EXPECT_EQ(init(), c.result);
        const std::string t = rta::read_file(trace_file()).substr(mark);
        EXPECT_NE(t.find(c.trace), std::string::npos) << t;
        EXPECT_EQ(auth_.code == AUTH_STATE_CODE, c.result == 1);
        EXPECT_EQ(auth_.is_in_use, 0);
    }
    // A second call on an initialised state changes nothing, whatever the file says now.
    auth_ = AUTH_STATE{};
    std::remove(dir_.file(AUTH_FILE_NAME).c_str());
    ASSERT_EQ(init(), 1);
    write_file("last_update 1700000000\nN 5 default \"app\" \"\"\n");
    EXPECT_EQ(init(), 1);
    EXPECT_EQ(auth_.login_hdl, -1);
    EXPECT_EQ(auth_.login_obj_key.app_id, AUTH_LOGIN_APP);
    EXPECT_EQ(auth_.expire_margin_s, 0xBu);
}

TEST_F(Auth, TicketsWhileAuthorizationIsNotInUse) {
    struct Case {
        bool initialised;
        uint32_t ticket;
        uint32_t perms;
        int result;
    } cases[] = {
        {true, MGTI_NULL_AUTH_TKT, VESKAUTH_PERMISSION_BIT_READ, 1},
        {true, MGTI_NULL_AUTH_TKT, VESKAUTH_PERMISSION_BIT_WRITE, 1},
        {true, MGTI_MGT_AUTH_TKT, VESKAUTH_PERMISSION_MASK_VALID, 1},
        {true, 0x12345678, VESKAUTH_PERMISSION_BIT_READ, AUTH_ERR_BAD_TICKET},
        {true, 1, VESKAUTH_PERMISSION_BIT_WRITE, AUTH_ERR_BAD_TICKET},
        {false, MGTI_NULL_AUTH_TKT, VESKAUTH_PERMISSION_BIT_WRITE, 1},
        {false, MGTI_MGT_AUTH_TKT, VESKAUTH_PERMISSION_BIT_WRITE, 1},
        {false, 7, VESKAUTH_PERMISSION_BIT_READ, AUTH_ERR_BAD_TICKET},
    };
    for (const Case& c : cases) {
        auth_ = AUTH_STATE{};
        if (c.initialised) {
            ASSERT_EQ(init(), 1);
        }
        EXPECT_EQ(Auth_svc_check_tkt(&auth_, 7, c.ticket, c.perms), c.result)
            << c.initialised << " " << c.ticket << " " << c.perms;
    }
}

} // namespace
