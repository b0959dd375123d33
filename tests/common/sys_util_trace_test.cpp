// Trace, statistics log and event log. Each scenario runs in a child process: the logs are set up once
// per process.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        n++;
    return n;
}

// Every line is "yy/mm/dd HH:MM:SS - <message>".
bool line_has_stamp(const std::string& line) {
    if (line.size() < 20)
        return false;
    const char* f = "dd/dd/dd dd:dd:dd - ";
    for (size_t i = 0; i < 20; i++) {
        if (f[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != f[i])
            return false;
    }
    return true;
}

TEST(SysTrace, BeforeInitLinesGoToStandardError) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [] {
        Sys_util_init();
        Sys_trace(0, "early line %d\n", 7);
        Sys_log_stats_msg("early stats\n");
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(line_has_stamp(r.err)) << r.err;
    EXPECT_NE(r.err.find(" - early line 7\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" - early stats\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(SysTrace, LinesLevelsAndConsoleEcho) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        // A second initialisation changes nothing.
        if (Sys_trace_init("/nonexistent/", "x", "y", 10, 6) != 1 || sys_trace_level != 0)
            return 2;
        Sys_trace(6, "verbose line\n");
        Sys_trace(0, "plain line\n");
        Sys_trace_int("int line\n");
        Sys_legacy_trace("legacy line\n");
        Sys_log_stats_msg("stats line\n");
        Sys_start_client(); // a client shows nothing on its console
        Sys_trace(0, "client line\n");
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    std::string stats = rta::read_file(dir.file("vesk_stats_log0.txt"));
    EXPECT_EQ(trace.find("verbose line"), std::string::npos);
    for (const char* l : {" - plain line\n", " - int line\n", " - legacy line\n", " - client line\n"})
        EXPECT_NE(trace.find(l), std::string::npos) << l;
    EXPECT_TRUE(line_has_stamp(trace)) << trace;
    EXPECT_EQ(trace.find("stats line"), std::string::npos);
    EXPECT_NE(stats.find(" - stats line\n"), std::string::npos) << stats;
    EXPECT_TRUE(line_has_stamp(stats));
    // In no mode the trace is echoed to standard output; the statistics log and a client's trace are not.
    EXPECT_NE(r.out.find(" - plain line\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("stats line"), std::string::npos);
    EXPECT_EQ(r.out.find("client line"), std::string::npos);
}

// The logs are created 0644 whatever the process's file-creation mask, and the mask, which belongs to the
// application that loaded the runtime, is left as it was.
TEST(SysTrace, FilesAreNotWritableByOthersAndTheMaskIsLeftAlone) {
    for (mode_t mask : {mode_t(0), mode_t(077), mode_t(027)}) {
        rta::TempDir dir;
        auto r = rta::run_child(dir, [&] {
            umask(mask);
            Sys_util_init();
            if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
                return 1;
            Sys_trace(0, "x\n");
            Sys_log_stats_msg("y\n");
            return umask(0) == mask ? 0 : 2;
        });
        ASSERT_EQ(r.exit_code(), 0) << std::oct << mask;
        for (const char* f : {"vesk_tlog0.txt", "vesk_stats_log0.txt"}) {
            struct stat st;
            ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << f << " mask " << std::oct << mask;
        }
    }
}

TEST(SysTrace, LongMessageIsCut) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        std::string m5000(5000, 'a');
        std::string m4093(4093, 'b');
        std::string m4094(4094, 'c');
        Sys_trace(0, "%s", m5000.c_str());
        Sys_trace(0, "%s\n", m4093.c_str()); // 4,094 characters with its newline: cut, newline kept
        Sys_trace(0, "%s", m4093.c_str());   // 4,093 characters: as given
        Sys_trace(0, "|\n");
        Sys_trace(0, "%s", m4094.c_str());
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0);
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find(" - " + std::string(4094, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(trace.find(std::string(4095, 'a')), std::string::npos);
    EXPECT_NE(trace.find(" - " + std::string(4093, 'b') + "\n"), std::string::npos);
    // Without a newline the next line's stamp follows directly.
    size_t b = trace.find(" - " + std::string(4093, 'b'), trace.find(std::string(4093, 'b') + "\n\n") + 4093);
    ASSERT_NE(b, std::string::npos);
    EXPECT_TRUE(isdigit((unsigned char)trace[b + 3 + 4093]));
    EXPECT_NE(trace.find(" - " + std::string(4094, 'c') + "\n"), std::string::npos);
}

TEST(SysTrace, RotationAtTheLimit) {
    rta::TempDir dir;
    const int limit = 1000;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, limit, 0) != 1)
            return 1;
        // Lines of 100 bytes with the stamp (20) and "line NNN " prefix.
        for (int i = 0; i < 25; i++)
            Sys_trace(0, "line %03d %s\n", i, std::string(70, 'x').c_str());
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0);
    std::string cur = rta::read_file(dir.file("vesk_tlog0.txt"));
    std::string prev = rta::read_file(dir.file("vesk_tlog1.txt"));
    // Each line is 100 bytes: the 10th line reaches 1,000 bytes and is the last in its file; the 20th
    // line rotates again (replacing the first previous file), and lines 21 to 25 start the new current file.
    EXPECT_EQ(prev.size(), 1000u);
    EXPECT_NE(prev.find("line 010 "), std::string::npos);
    EXPECT_NE(prev.find("line 019 "), std::string::npos);
    EXPECT_EQ(prev.find("line 009 "), std::string::npos);
    EXPECT_EQ(prev.find("line 020 "), std::string::npos);
    EXPECT_EQ(cur.size(), 500u);
    EXPECT_EQ(cur.find("line 020 "), 20u);
}

TEST(SysTrace, FullCurrentFileIsRotatedAtInit) {
    rta::TempDir dir;
    {
        std::ofstream(dir.file("vesk_tlog0.txt")) << std::string(600, 'o');
        std::ofstream(dir.file("vesk_tlog1.txt")) << "old previous\n";
        std::ofstream(dir.file("vesk_stats_log0.txt")) << std::string(700, 's');
    }
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 500, 0) != 1)
            return 1;
        Sys_trace(0, "fresh\n");
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0);
    EXPECT_EQ(rta::read_file(dir.file("vesk_tlog1.txt")), std::string(600, 'o'));
    EXPECT_NE(rta::read_file(dir.file("vesk_tlog0.txt")).find(" - fresh\n"), std::string::npos);
    EXPECT_EQ(rta::read_file(dir.file("vesk_stats_log1.txt")), std::string(700, 's'));
    EXPECT_FALSE(rta::file_exists(dir.file("vesk_stats_log0.txt")));
}

TEST(SysTrace, OverlongNamesAndMissingDirectory) {
    rta::TempDir dir;
    // Directory plus name of 81 characters: -104, and later lines reach no file; the statistics log stays
    // uninitialised, so its lines go to standard error.
    std::string d = dir.path();
    std::string name81(81 - d.size(), 'n');
    std::string name80(80 - d.size(), 'm');
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        int rc = Sys_trace_init(d.c_str(), name81.c_str(), SYS_STATS_NAME, 0, 0);
        if (rc != -104)
            return 10 + (rc & 7);
        if (!sys_trace_is_init || sys_stats_is_init)
            return 2;
        Sys_trace(0, "dropped line\n");
        Sys_log_stats_msg("stats to stderr\n");
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find(" - stats to stderr\n"), std::string::npos);
    EXPECT_EQ(r.err.find("dropped line"), std::string::npos);
    EXPECT_EQ(r.out.find("dropped line"), std::string::npos);
    EXPECT_FALSE(rta::file_exists(dir.file(name81 + "0.txt")));

    // 80 characters fit.
    auto r80 = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(d.c_str(), name80.c_str(), SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        Sys_trace(0, "kept line\n");
        return 0;
    });
    ASSERT_EQ(r80.exit_code(), 0);
    EXPECT_NE(rta::read_file(dir.file(name80 + "0.txt")).find(" - kept line\n"), std::string::npos);

    // A directory that does not exist: -117, the statistics log stays uninitialised.
    auto r117 = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        int rc = Sys_trace_init((d + "missing/").c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
        if (rc != -117)
            return 1;
        return sys_stats_is_init ? 2 : 0;
    });
    EXPECT_EQ(r117.exit_code(), 0);
}

TEST(SysTrace, CleanupClosesAFileNotYetWritten) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        if (sys_trace_pf == nullptr)
            return 2;
        Sys_trace_cleanup();
        if (sys_trace_pf != nullptr || sys_trace_is_init)
            return 3;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0);
}

// --- Event log -------------------------------------------------------------------------------------

struct Sent {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
};
Sent* g_sent = nullptr;
void sink(int prio, const char* line) {
    std::lock_guard<std::mutex> g(g_sent->mu);
    g_sent->lines.emplace_back(prio, line);
}

TEST(SysEventLog, LinesPrioritiesAndTrace) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        g_sent = new Sent;
        Sys_log_set_sink(sink);
        Sys_log("veskd", "[5] Host joined.", 1, 7, 42, "host %s", "h1");
        Sys_log("veskd", "[6] Warning text.", 2, 0, 0, "w");
        Sys_log("veskd", "[7] Info text.", 3, 1, 2, "i");
        Sys_log("veskd", "[8] Other.", 9, 1, 2, "o");
        Sys_log("veskd", "[9] Long.", 3, 1, 2, "%s", std::string(300, 'd').c_str());
        Sys_log_install("veskd", "msgs", "[22] Installed.");
        Sys_log("veskd", "[22] Installed.", 1, 492, 1130, "385 sys1130");
        for (auto& [prio, line] : g_sent->lines)
            printf("%d|%s", prio, line.c_str());
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(LOG_ERR) + "|[5] Host joined. host h1; binary data: 7, 42\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::to_string(LOG_WARNING) + "|[6] Warning text. w; binary data: 0, 0\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(std::to_string(LOG_INFO) + "|[7] Info text. i; binary data: 1, 2\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(std::to_string(LOG_INFO) + "|[8] Other. o; binary data: 1, 2\n"), std::string::npos);
    EXPECT_NE(r.out.find("|[9] Long. " + std::string(199, 'd') + "; binary data: 1, 2\n"), std::string::npos);
    EXPECT_NE(r.out.find("|[22] Installed. 385 sys1130; binary data: 492, 1130\n"), std::string::npos);
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find(" - Event logging message [5] Host joined. host h1\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" - Event logging message [9] Long. " + std::string(199, 'd') + "\n"),
              std::string::npos);
    EXPECT_EQ(trace.find("[22] Installed."), std::string::npos)
        << "the consistency event is not traced twice";
}

TEST(SysEventLog, NullSourceOrFormatIsAFailure) {
    rta::TempDir dir;
    for (int which = 0; which < 2; which++) {
        auto r = rta::run_child(dir, [&] {
            Sys_util_init();
            Sys_set_break_enabled(0);
            if (which == 0)
                Sys_log(nullptr, "[1] x", 1, 0, 0, "d");
            else
                Sys_log("src", "[1] x", 1, 0, 0, nullptr);
            return 0;
        });
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_NE(r.err.find(which == 0 ? "Assert (src_name != NULL)" : "Assert (fmt != NULL)"),
                  std::string::npos)
            << r.err;
    }
}

TEST(SysTrace, MemoryStatisticsListBusyOriginsOnly) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        std::vector<void*> blocks;
        for (int i = 0; i < 101; i++)
            blocks.push_back(Sys_malloc(8, 300));
        for (int i = 0; i < 100; i++)
            blocks.push_back(Sys_malloc(8, 301));
        printf("nalc %lld\n", (long long)rta::num_total());
        Sys_log_stats();
        for (void* p : blocks)
            Sys_free(p);
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0);
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find("Tr [sys-ls 0] apm "), std::string::npos);
    size_t at = r.out.find("nalc ");
    ASSERT_NE(at, std::string::npos);
    std::string nalc = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_GE(std::stoll(nalc.substr(5)), 201);
    EXPECT_NE(trace.find(" " + nalc + " nt "), std::string::npos) << trace;
    EXPECT_NE(trace.find("Tr [sys-ls 1] oi 300 alcm 0 nalc 101\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("oi 301"), std::string::npos);
}

// Several processes append to the same pair: every line stays whole.
TEST(SysTrace, ProcessesShareTheFiles) {
    rta::TempDir dir;
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            Sys_util_init();
            Sys_start_client();
            if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
                _exit(1);
            for (int i = 0; i < 200; i++)
                Sys_trace(0, "proc %d line %03d %s\n", k, i, std::string(200, 'a' + k).c_str());
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    std::istringstream in(trace);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        ASSERT_TRUE(line_has_stamp(line)) << line;
        ASSERT_EQ(line.size(), 20u + 16u + 200u) << line;
    }
    EXPECT_EQ(n, 800);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(count_of(trace, "proc " + std::to_string(k) + " line"), 200u);
}

} // namespace
