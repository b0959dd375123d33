// Processes and system information: spawned programs get the arguments and environment the conventions
// promise, standard output can be captured through a pipe, paths from the environment, the performance
// factor arithmetic on its worked values, GUID forms, shared-memory segments (names, owner-only mode,
// removal), the available-memory figure and IPv4 text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sys_util_b_helpers.h"

namespace {

using namespace std::chrono;
using rtb_test::file_exists;
using rtb_test::read_file;
using rtb_test::runtime_init;
using rtb_test::TempDir;
using rtb_test::wait_until;
using rtb_test::write_file;

class Process : public ::testing::Test {
protected:
    void SetUp() override { runtime_init(); }
};

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\0', start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A shell script that copies the argument vector and environment of its shell process, exactly as the
// kernel handed them over, into <out>.args and <out>.env, then marks completion with <out>.done.
std::string recorder_script(const TempDir& td, const std::string& out) {
    std::string path = td.file("record.sh");
    write_file(path,
               "cat /proc/$$/cmdline > " + out + ".args\ncat /proc/$$/environ > " + out + ".env\ntouch " +
                   out + ".done\n",
               0644);
    return path;
}

// Reaps children that have ended (the plain spawn functions do not keep their ids).
void reap_children() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// ---------------------------------------------------------------------------------------------------------
// Spawning

TEST_F(Process, SpawnOfAMissingProgramFails) {
    EXPECT_EQ(Sys_spawn("/nonexistent/vesk_rtb_prog", "x", nullptr, nullptr), -1);
    EXPECT_EQ(Sys_spawn_varargs("/nonexistent/vesk_rtb_prog", "x", nullptr, nullptr), -1);
}

TEST_F(Process, SpawnPassesTheTwoArgumentsAndTheCallersEnvironment) {
    TempDir td;
    std::string out = td.file("out");
    std::string script = recorder_script(td, out);
    setenv("VESK_RTB_MARK", "present", 1);
    EXPECT_EQ(Sys_spawn("/bin/sh", "vesk_rtb_name", script.c_str(), nullptr), 0);
    unsetenv("VESK_RTB_MARK");
    ASSERT_TRUE(wait_until([&] { return file_exists(out + ".done"); }));
    reap_children();
    EXPECT_EQ(split_nul(read_file(out + ".args")), (std::vector<std::string>{"vesk_rtb_name", script}));
    std::string env = read_file(out + ".env");
    EXPECT_NE(env.find("VESK_RTB_MARK=present"), std::string::npos);
}

TEST_F(Process, SpawnWithAVariableNameGivesThatEntryAsTheWholeEnvironment) {
    TempDir td;
    std::string out = td.file("out");
    std::string script = recorder_script(td, out);
    setenv("VESK_HOME", "/opt/x", 1);
    EXPECT_EQ(Sys_spawn("/bin/sh", "sh", script.c_str(), "VESK_HOME"), 0);
    unsetenv("VESK_HOME");
    ASSERT_TRUE(wait_until([&] { return file_exists(out + ".done"); }));
    reap_children();
    EXPECT_EQ(split_nul(read_file(out + ".env")), std::vector<std::string>{"VESK_HOME=/opt/x"});

    // A named variable that is not set gives an empty environment.
    unlink((out + ".done").c_str());
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(script.c_str()), nullptr};
    EXPECT_EQ(Sys_spawn_argv("/bin/sh", argv, "VESK_RTB_UNSET_VAR"), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(out + ".done"); }));
    reap_children();
    EXPECT_EQ(read_file(out + ".env"), "");
}

TEST_F(Process, SpawnVarargsPassesAtMostSixteenFurtherArguments) {
    TempDir td;
    std::string out = td.file("out");
    std::string script = recorder_script(td, out);
    // The script is the first further argument, so 15 more reach the shell's vector.
    int pid = Sys_spawn_varargs("/bin/sh", "sh", nullptr, script.c_str(), "a1", "a2", "a3", "a4", "a5", "a6",
                                "a7", "a8", "a9", "a10", "a11", "a12", "a13", "a14", "a15", "a16", "a17",
                                "a18", "a19", static_cast<char*>(nullptr));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::vector<std::string> expect = {"sh", script};
    for (int i = 1; i <= 15; i++)
        expect.push_back("a" + std::to_string(i));
    EXPECT_EQ(split_nul(read_file(out + ".args")), expect);
}

TEST_F(Process, SpawnedProgramOutputIsCapturedThroughThePipe) {
    struct stat out_before;
    ASSERT_EQ(fstat(1, &out_before), 0);
    SYS_SPAWN_REC rec;
    ASSERT_EQ(Sys_spawn_prep(&rec), 1);
    int pid =
        Sys_spawn_varargs("/bin/echo", "echo", nullptr, "vesk-rtb-captured", static_cast<char*>(nullptr));
    int status = 0;
    pid_t waited = pid > 0 ? waitpid(pid, &status, 0) : -1;
    char buf[128] = {};
    ssize_t n = read(rec.pipe_rd, buf, sizeof(buf) - 1);
    int cleaned = Sys_spawn_cleanup(&rec);
    // Checked only now: a failure message would otherwise have gone into the pipe.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waited, pid);
    EXPECT_EQ(cleaned, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "vesk-rtb-captured\n");
    struct stat out_after;
    ASSERT_EQ(fstat(1, &out_after), 0);
    EXPECT_EQ(out_after.st_dev, out_before.st_dev) << "standard output was not restored";
    EXPECT_EQ(out_after.st_ino, out_before.st_ino) << "standard output was not restored";
}

TEST_F(Process, SpawnPrepAndCleanupLeaveNoDescriptorBehind) {
    auto count_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; fd++)
            n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    int before = count_fds();
    for (int i = 0; i < 5; i++) {
        SYS_SPAWN_REC rec;
        ASSERT_EQ(Sys_spawn_prep(&rec), 1);
        ASSERT_EQ(Sys_spawn_cleanup(&rec), 0);
    }
    EXPECT_EQ(count_fds(), before);
}

TEST_F(Process, PopenReadsTheCommandsOutput) {
    FILE* pf = Sys_popen("echo vesk-rtb-popen");
    ASSERT_NE(pf, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof(buf), pf), nullptr);
    EXPECT_STREQ(buf, "vesk-rtb-popen\n");
    EXPECT_EQ(pclose(pf), 0);
}

TEST_F(Process, ChildActivityPoll) {
    int pid = Sys_spawn_varargs("/bin/sleep", "sleep", nullptr, "30", static_cast<char*>(nullptr));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Sys_spawn_child_is_active(pid));
    kill(pid, SIGSTOP);
    EXPECT_TRUE(wait_until([&] { return Sys_spawn_child_is_active(pid) == TRUE; }));
    kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return Sys_spawn_child_is_active(pid) == FALSE; }));
    waitpid(pid, nullptr, WNOHANG);
}

TEST_F(Process, CloseOnExecMarks) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(Sys_set_flags_on_desc(fd), 1);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_EQ(Sys_set_flags_on_desc(fd), -1);
}

// ---------------------------------------------------------------------------------------------------------
// Paths and environment

TEST_F(Process, GetPathRules) {
    struct Case {
        const char* name;
        const char* value; // null: unset
        const char* def;
        unsigned size;
        int expect;
        const char* expect_path;
    };
    const Case cases[] = {
        {"value of 14 characters does not fit 16", "/abcdefghijklm", "/def/", 16, -1, nullptr},
        {"value of 13 characters gets a slash", "/abcdefghijkl", "/def/", 16, 1, "/abcdefghijkl/"},
        {"value that ends in a slash is kept", "/opt/vesk/", "/def/", 64, 1, "/opt/vesk/"},
        {"empty value takes the default", "", "/usr/local/vesk5", 64, 1, "/usr/local/vesk5/"},
        {"unset value takes the default", nullptr, "/usr/local/vesk5", 64, 1, "/usr/local/vesk5/"},
        {"default too long", nullptr, "/usr/local/vesk5", 16, -1, nullptr},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr)
            setenv("VESK_RTB_PATH", c.value, 1);
        else
            unsetenv("VESK_RTB_PATH");
        char buf[256] = {};
        EXPECT_EQ(Sys_get_path("VESK_RTB_PATH", c.def, buf, c.size), c.expect) << c.name;
        if (c.expect_path != nullptr) {
            EXPECT_STREQ(buf, c.expect_path) << c.name;
        }
    }
    unsetenv("VESK_RTB_PATH");

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    char buf[PATH_MAX + 2];
    setenv("VESK_RTB_PATH", "/ignored", 1);
    EXPECT_EQ(Sys_get_path("VESK_RTB_PATH", nullptr, buf, sizeof(buf)), 1) << "no default: working directory";
    std::string want = std::string(cwd) + (std::string(cwd) == "/" ? "" : "/");
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(Sys_get_path(nullptr, nullptr, nullptr, 10), -1);
    unsetenv("VESK_RTB_PATH");
}

TEST_F(Process, EnvPathAndSetPath) {
    char buf[64];
    unsetenv("VESK_RTB_HOME");
    EXPECT_EQ(Sys_get_env_path("VESK_RTB_HOME", buf, sizeof(buf)), -1);
    EXPECT_EQ(Sys_set_path("VESK_RTB_HOME", nullptr, "/opt/x"), 1);
    EXPECT_EQ(Sys_get_env_path("VESK_RTB_HOME", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "/opt/x/");
    EXPECT_EQ(Sys_set_path("VESK_RTB_HOME", nullptr, nullptr), -1);
    EXPECT_STREQ(getenv("VESK_RTB_HOME"), "/opt/x");
    unsetenv("VESK_RTB_HOME");

    TempDir td;
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    EXPECT_EQ(Sys_set_path(nullptr, "/unused", td.path().c_str()), 1);
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(td.path().c_str(), real), nullptr);
    EXPECT_STREQ(now, real);
    EXPECT_EQ(Sys_set_path(nullptr, nullptr, "/nonexistent/vesk_rtb"), -1);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(Sys_get_data_path(), -1);
}

// ---------------------------------------------------------------------------------------------------------
// Network performance factor

TEST_F(Process, AdjustedParamAndItsInverseOnTheWorkedValues) {
    struct Case {
        unsigned min, max, def, factor, expect;
    };
    const Case adjusted[] = {
        {500, 5000, 1000, 100, 1000}, {500, 5000, 1000, 50, 2000}, {500, 5000, 1000, 200, 500},
        {500, 5000, 1000, 250, 500},  {500, 5000, 1000, 5, 5000},  {100, 10000, 500, 5, 7500},
        {100, 10000, 500, 0, 10000},  {100, 10000, 500, 10, 5000}, {500, 5000, 1000, 15, 5000},
        {500, 5000, 1000, 255, 500},
    };
    for (const auto& c : adjusted)
        EXPECT_EQ(Sys_get_adjusted_param(c.min, c.max, c.def, c.factor), c.expect)
            << c.min << " " << c.max << " " << c.def << " factor " << c.factor;

    struct NpfCase {
        unsigned min, max, def, measured, expect;
    };
    const NpfCase npf[] = {
        {500, 5000, 1000, 2000, 50}, {500, 5000, 1000, 800, 100}, {100, 10000, 500, 7500, 5},
        {500, 5000, 1000, 500, 100}, {500, 5000, 1000, 5000, 0},  {500, 5000, 1000, 1000, 100},
        {500, 5000, 1000, 4999, 20},
    };
    for (const auto& c : npf)
        EXPECT_EQ(Sys_get_npf(c.min, c.max, c.def, c.measured), c.expect)
            << c.min << " " << c.max << " " << c.def << " measured " << c.measured;
}

TEST(ProcessDeathTest, AdjustedParamRejectsItsArguments) {
    runtime_init();
    EXPECT_CONSISTENCY_FAILURE(Sys_get_adjusted_param(500, 5000, 1000, 256),
                               "perf_factor <= SYS_MAX_NET_PERF_FACTOR");
    EXPECT_CONSISTENCY_FAILURE(Sys_get_adjusted_param(2000, 5000, 1000, 100), "min <= def");
    EXPECT_CONSISTENCY_FAILURE(Sys_get_adjusted_param(500, 900, 1000, 100), "def <= max");
}

// ---------------------------------------------------------------------------------------------------------
// Time

TEST_F(Process, ElapsedTimeAcrossASecondBoundary) {
    struct timespec b = {1, 999999999}, e = {3, 1};
    long double ns = 0, us = 0;
    Sys_get_elapsed_ns(&b, &e, &ns);
    Sys_get_elapsed_us(&b, &e, &us);
    EXPECT_EQ(ns, 1000000002.0L);
    EXPECT_EQ(us, 1000000.002L);
}

TEST(ProcessDeathTest, ElapsedTimeNamesTheMissingArgument) {
    runtime_init();
    struct timespec b = {1, 0}, e = {2, 0};
    long double v = 0;
    struct Case {
        const struct timespec* begin;
        const struct timespec* end;
        long double* out;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, &e, &v, "ptime_begin != NULL"},
        {&b, nullptr, &v, "ptime_end != NULL"},
        {&b, &e, nullptr, "pelapsed_ns != NULL"},
    };
    for (const auto& c : cases) {
        EXPECT_CONSISTENCY_FAILURE(Sys_get_elapsed_ns(c.begin, c.end, c.out), c.text);
        EXPECT_CONSISTENCY_FAILURE(Sys_get_elapsed_us(c.begin, c.end, c.out), c.text);
    }
}

// ---------------------------------------------------------------------------------------------------------
// GUIDs

TEST_F(Process, GuidFormsRoundTrip) {
    GUID g;
    ASSERT_EQ(Sys_get_guid(&g), 1);
    char text[SYS_GUID_STRLEN + 1];
    ASSERT_EQ(Sys_guid_to_string(&g, text), 1);
    EXPECT_EQ(strlen(text), static_cast<size_t>(SYS_GUID_STRLEN));
    EXPECT_EQ(text[8], '-');
    for (const char* p = text; *p; p++)
        EXPECT_FALSE(isupper(static_cast<unsigned char>(*p)));
    GUID back;
    ASSERT_EQ(Sys_guid_from_string(text, SYS_GUID_STRLEN, &back), 1);
    EXPECT_EQ(memcmp(g.data, back.data, 16), 0);

    ULONGLONG up = 0, lo = 0;
    Sys_guid_to_ulonglong(&g, &up, &lo);
    EXPECT_EQ(up >> 56, g.data[0]);
    EXPECT_EQ(up & 0xFF, g.data[7]);
    EXPECT_EQ(lo >> 56, g.data[8]);
    EXPECT_EQ(lo & 0xFF, g.data[15]);
    GUID again;
    Sys_guid_from_ulonglong(&up, &lo, &again);
    EXPECT_EQ(memcmp(g.data, again.data, 16), 0);

    GUID a, b;
    Sys_get_guid(&a);
    Sys_get_guid(&b);
    EXPECT_NE(memcmp(a.data, b.data, 16), 0);
}

TEST_F(Process, GuidTextThatIsNoGuid) {
    GUID zero = {};
    char text[SYS_GUID_STRLEN + 1];
    EXPECT_EQ(Sys_guid_to_string(&zero, text), -1);
    GUID g;
    EXPECT_EQ(Sys_guid_from_string("zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", SYS_GUID_STRLEN, &g), -1);
    // Only the first 36 characters are read.
    EXPECT_EQ(Sys_guid_from_string("00112233-4455-6677-8899-aabbccddeeffXYZ", SYS_GUID_STRLEN, &g), 1);
    ULONGLONG up, lo;
    Sys_guid_to_ulonglong(&g, &up, &lo);
    EXPECT_EQ(up, 0x0011223344556677ULL);
    EXPECT_EQ(lo, 0x8899aabbccddeeffULL);
}

TEST(ProcessDeathTest, GuidTextOfTheWrongLength) {
    runtime_init();
    GUID g;
    EXPECT_CONSISTENCY_FAILURE(Sys_guid_from_string("00112233-4455-6677-8899-aabbccddeef", 35, &g),
                               "len == SYS_GUID_STRLEN");
}

// ---------------------------------------------------------------------------------------------------------
// Shared-memory segments

std::string shm_path(ULONGLONG up, ULONGLONG lo) {
    char name[64];
    snprintf(name, sizeof(name), "/dev/shm/vesk_%llx%llx", (unsigned long long)up, (unsigned long long)lo);
    return name;
}

TEST_F(Process, SegmentIsNamedByItsGuidSharedWithItsGroupAndRemovedOnClose) {
    SYS_MMF_HANDLE h = {};
    mode_t old = umask(077);
    int ret = Sys_create_mmap_file(&h, 8192);
    umask(old);
    ASSERT_EQ(ret, 1);
    std::string path = shm_path(h.id_upper, h.id_lower);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0660u); // the group's clients map it; the mask takes nothing away
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(h.size, 8192);
    ASSERT_NE(h.addr, nullptr);
    static_cast<char*>(h.addr)[8191] = 'z';

    // Another mapping of the same name sees the bytes.
    std::string name = path.substr(strlen("/dev/shm/"));
    EXPECT_LE(name.size(), 37u);
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* view = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(static_cast<char*>(view)[8191], 'z');
    munmap(view, 8192);
    close(fd);

    EXPECT_EQ(Sys_close_mmap_file(&h), 0);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Process, CloseRemovesTheSegmentNamedByTheHandlesId) {
    // Upper half 0x1 and a lower half beginning 0xab name the segment vesk_1ab...: no leading zeros in
    // either half. The process id in the lower half keeps parallel runs of this test apart.
    const ULONGLONG lower = 0xab00000000ULL | static_cast<ULONGLONG>(getpid());
    char name[64];
    snprintf(name, sizeof(name), "vesk_1ab%08x", static_cast<unsigned>(getpid()));
    const std::string path = std::string("/dev/shm/") + name;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << "a stale " << name << " segment exists";
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* addr = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(addr, MAP_FAILED);
    SYS_MMF_HANDLE h = {};
    h.fd = fd;
    h.id_upper = 0x1;
    h.id_lower = lower;
    h.addr = addr;
    h.size = 4096;
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(Sys_close_mmap_file(&h), 0);
    EXPECT_FALSE(file_exists(path));
    SYS_MMF_HANDLE gone = {};
    gone.fd = -1;
    gone.id_upper = 0x1;
    gone.id_lower = lower;
    EXPECT_EQ(Sys_close_mmap_file(&gone), -1) << "the name is already removed";
}

TEST(ProcessDeathTest, SegmentOfNoSize) {
    runtime_init();
    SYS_MMF_HANDLE h = {};
    EXPECT_CONSISTENCY_FAILURE(Sys_create_mmap_file(&h, 0), "size > 0");
}

// ---------------------------------------------------------------------------------------------------------
// System information

TEST_F(Process, AvailableMemoryAddsFreeBuffersAndCached) {
    TempDir td;
    std::string fake = td.file("meminfo");
    write_file(fake, "MemTotal:        8000000 kB\n"
                     "MemFree:            1000 kB\n"
                     "MemAvailable:    7000000 kB\n"
                     "Buffers:             200 kB\n"
                     "Cached:              300 kB\n"
                     "SwapCached:          999 kB\n"
                     "Active(file):      55555 kB\n");
    EXPECT_EQ(Sys_avail_pmem_from(fake.c_str()), 1536000);
    // Hosts with more than 2 TiB free must not overflow the figure.
    write_file(fake, "MemFree:        4294967296 kB\nBuffers: 0 kB\nCached: 0 kB\n");
    EXPECT_EQ(Sys_avail_pmem_from(fake.c_str()), 4294967296LL * 1024);
    EXPECT_EQ(Sys_avail_pmem_from(td.file("missing").c_str()), -1);
    EXPECT_GT(Sys_get_avail_pmem(), 0u);
}

TEST_F(Process, AvailableMemoryWithoutDescriptorsIsTheLastFigure) {
    // Run in a child: the descriptor limit is lowered so that /proc/meminfo cannot be opened.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        ULONGLONG first = Sys_get_avail_pmem();
        if (first == 0)
            _exit(2);
        int probe = open("/dev/null", O_RDONLY);
        if (probe < 0)
            _exit(3);
        close(probe);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(probe); // every descriptor from here on is refused
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(4);
        if (open("/dev/null", O_RDONLY) >= 0 || errno != EMFILE)
            _exit(5);
        // Out of descriptors: the last figure, not 0.
        _exit(Sys_get_avail_pmem() == first ? 0 : 6);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Process, UserNameOfTheProcess) {
    struct passwd* pw = getpwuid(geteuid());
    if (pw == nullptr)
        GTEST_SKIP() << "the process's user has no password entry";
    char buf[64];
    int len = -1;
    ASSERT_EQ(Sys_get_user_name(sizeof(buf), buf, &len), 1);
    EXPECT_STREQ(buf, pw->pw_name);
    EXPECT_EQ(len, static_cast<int>(strlen(pw->pw_name)));
    unsigned exact = static_cast<unsigned>(strlen(pw->pw_name));
    EXPECT_EQ(Sys_get_user_name(exact, buf, &len), -1) << "no room for the terminator";
    EXPECT_EQ(Sys_get_user_name(exact + 1, buf, &len), 1);
}

TEST_F(Process, Ipv4Text) {
    EXPECT_STREQ(Sys_ipstr(0xC0A80001u), "192.168.0.1");
    EXPECT_STREQ(Sys_ipstr(0), "0.0.0.0");
    EXPECT_EQ(Sys_ipval("10.0.0.1"), 0x0A000001u);
    EXPECT_EQ(Sys_ipval("255.255.255.254"), 0xFFFFFFFEu);
    EXPECT_EQ(Sys_ipval("10.0.0"), 0xFFFFFFFFu);
    EXPECT_EQ(Sys_ipval("not an address"), 0xFFFFFFFFu);
    EXPECT_EQ(Sys_ipval_hostname("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(Sys_ipval_hostname("vesk-rtb-no-such-host.invalid"), 0xFFFFFFFFu);
    EXPECT_EQ(Sys_ipval(Sys_ipstr(0x01020304u)), 0x01020304u);
}

TEST_F(Process, SmallHelpers) {
    EXPECT_EQ(Sys_count_bits_set(0), 0u);
    EXPECT_EQ(Sys_count_bits_set(0xFFFFFFFFu), 32u);
    EXPECT_EQ(Sys_count_bits_set(0x80000001u), 2u);
    char text[] = "VeSK_Ab1";
    EXPECT_EQ(Sys_strlwr(text), text);
    EXPECT_STREQ(text, "vesk_ab1");
    EXPECT_EQ(Sys_get_pid(), static_cast<int>(getpid()));
    TempDir td;
    write_file(td.file("f"), "x");
    EXPECT_EQ(Sys_unlink(td.file("f").c_str()), 1);
    EXPECT_EQ(Sys_unlink(td.file("f").c_str()), -1);
    EXPECT_GT(Sys_get_num_lprocs(), 0u);
}

} // namespace
