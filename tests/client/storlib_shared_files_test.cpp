// Files and segments that applications of other users read: the client parameters file the daemon (root)
// writes and the result segments it creates. A client process running as another user in the group of
// the installation directory reads both; one outside that group reads neither. Each client is a child
// process that drops to its own user and group before it starts the library.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "clmsg_fixture.h"
#include "common/mgt_params.h"
#include "common/sys_util.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

constexpr gid_t kStoreGroup = 61000; // group of the installation directory
constexpr uid_t kMember = 61001;     // a user whose group is the store's
constexpr uid_t kStranger = 61002;   // a user of another group

// Runs body in a child process as the user, with only the given group; the body's result (0 = every
// check held) is the child's exit status.
int as_user(uid_t uid, gid_t gid, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(90);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class SharedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run clients as other users";
        char tmpl[] = "/tmp/vesk-shared-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // The installation directory: root's, in the store's group, open to everyone for lookups.
        ASSERT_EQ(chown(home_.c_str(), 0, kStoreGroup), 0);
        ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
        setenv("VESK_HOME", (home_ + "/").c_str(), 1);
        Sys_util_init();
    }
    void TearDown() override {
        std::error_code ec;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ec);
    }
    std::string home_;
};

// The daemon writes the client parameters file naming the store's gateway; a remote client needs the
// file to start at all, so start-up tells whether the user could read it.
TEST_F(SharedFiles, ClientParametersFileIsReadByTheStoreGroupOnly) {
    ClmsgFixture fx(0x7F000002); // a gateway that is not 127.0.0.1
    fx.set_handler([&](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
            r.hdr.param1 = 1;
            r.data = ClmsgFixture::whole_store_gateway_list(fx.addr(), fx.port());
        }
        return r;
    });
    auto c = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x;
    std::memset(c.get(), 0, sizeof(MGTI_CLI_INFO));
    Params_cli_init(c.get(), &x);
    c->runas_remcli = 1;
    c->num_rem_stores = 1;
    MGTI_REM_INFO& r = c->rem_info[0];
    std::snprintf(r.name, sizeof r.name, "%s", MGTI_REMCLI_STORE_NAME);
    r.mgt_port = 720;
    r.num_gateways = 1;
    r.gateways[0].ip = fx.addr();
    r.gateways[0].svr_port = fx.port();
    ASSERT_EQ(Params_cli_write(c.get(), &x, 1), 1);

    struct stat st;
    ASSERT_EQ(stat((home_ + "/vesk_client_params.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_gid, kStoreGroup) << "the file takes the installation directory's group";

    const struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        int init;
    } cases[] = {{"member of the store's group", kMember, kStoreGroup, 1},
                 {"user of another group", kStranger, kStranger, -101}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.who);
        int rc = as_user(k.uid, k.gid, [&] {
            if (access((home_ + "/vesk_client_params.txt").c_str(), R_OK) != (k.init == 1 ? 0 : -1))
                return 1;
            return Vesklib_init() == k.init ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
    }
}

// The daemon's result segments: read-write for the store's group, nothing for others.
TEST_F(SharedFiles, ResultSegmentsAreSharedWithTheStoreGroupOnly) {
    Sys_set_shared_group(kStoreGroup);
    SYS_MMF_HANDLE h = {};
    ASSERT_EQ(Sys_create_mmap_file(&h, 4096), 1);
    Sys_set_shared_group(-1);
    std::memcpy(h.addr, "result bytes", 13);
    char name[SYS_MMF_NAME_MAX];
    std::snprintf(name, sizeof name, "%s%llx%llx", SYS_MMF_PREFIX, (unsigned long long)h.id_upper,
                  (unsigned long long)h.id_lower);
    struct stat st;
    ASSERT_EQ(stat((std::string("/dev/shm/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, kStoreGroup);

    const struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        bool opens;
    } cases[] = {{"member of the store's group", kMember, kStoreGroup, true},
                 {"user of another group", kStranger, kStranger, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.who);
        int rc = as_user(k.uid, k.gid, [&] {
            int fd = shm_open(name, O_RDWR, 0);
            if (!k.opens)
                return fd < 0 && errno == EACCES ? 0 : 1;
            if (fd < 0)
                return 2;
            void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED)
                return 3;
            return std::memcmp(p, "result bytes", 13) == 0 ? 0 : 4;
        });
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(Sys_close_mmap_file(&h), 0);
}

} // namespace
