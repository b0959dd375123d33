// The file module: path checks, stat, directories and listings, open-file records (open behaviours,
// overwrite cutting the old tail, append, read to the end, seek) and the consistency failures of misuse.
#include "common/sys_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

class SysFile : public rta::TracedSuite<SysFile> {
protected:
    std::string p(const std::string& name) const { return dir_.file(name); }
    void put(const std::string& name, const std::string& content) {
        std::ofstream f(p(name), std::ios::binary);
        f << content;
    }

    rta::TempDir dir_;
};

TEST_F(SysFile, PathAndNameChecks) {
    std::string longest(255, 'x'), too_long(256, 'x');
    struct Case {
        const char* what;
        std::string text;
        BOOLEAN path_ok;
        BOOLEAN name_ok;
    };
    const Case cases[] = {{"plain", "file.txt", TRUE, TRUE},
                          {"with directory", "dir/file.txt", TRUE, FALSE},
                          {"empty", "", FALSE, FALSE},
                          {"255 characters", longest, TRUE, TRUE},
                          {"256 characters", too_long, FALSE, FALSE}};
    for (const Case& c : cases) {
        EXPECT_EQ(Sysfile_is_path_valid(c.text.c_str()), c.path_ok) << c.what;
        EXPECT_EQ(Sysfile_is_name_valid(c.text.c_str()), c.name_ok) << c.what;
    }
    std::string t = new_trace();
    EXPECT_NE(t.find("Tr [fle-iv0] 256"), std::string::npos) << t;
    EXPECT_NE(t.find("Tr [fle-iv1] 12 3"), std::string::npos) << t;
}

TEST_F(SysFile, StatExistsAndLength) {
    put("a", std::string(123, 'a'));
    SYSFILE_STAT_INFO si;
    ASSERT_TRUE(Sysfile_stat(p("a").c_str(), &si));
    EXPECT_TRUE(si.exists);
    EXPECT_FALSE(si.is_dir);
    EXPECT_EQ(si.size, 123u);
    ASSERT_TRUE(Sysfile_stat(dir_.path().c_str(), &si));
    EXPECT_TRUE(si.exists);
    EXPECT_TRUE(si.is_dir);
    // Paths that cannot exist are no failure: missing, below a regular file, too long.
    for (const std::string& missing : {p("nothing"), p("a/b"), p(std::string(5000, 'n'))}) {
        ASSERT_TRUE(Sysfile_stat(missing.c_str(), &si)) << missing.size();
        EXPECT_FALSE(si.exists);
        EXPECT_FALSE(si.is_dir);
        EXPECT_EQ(si.size, 0u);
    }
    BOOLEAN exists = TRUE;
    ASSERT_TRUE(Sysfile_exists(p("nothing").c_str(), &exists));
    EXPECT_FALSE(exists);
    ASSERT_TRUE(Sysfile_exists(p("a").c_str(), &exists));
    EXPECT_TRUE(exists);
    ULONGLONG len = 99;
    ASSERT_TRUE(Sysfile_get_len(p("nothing").c_str(), &len));
    EXPECT_EQ(len, 0u);
    ASSERT_TRUE(Sysfile_get_len(p("a").c_str(), &len));
    EXPECT_EQ(len, 123u);
}

TEST_F(SysFile, Directories) {
    BOOLEAN already = FALSE;
    ASSERT_TRUE(Sysfile_make_dir(p("d").c_str(), &already));
    EXPECT_FALSE(already);
    ASSERT_TRUE(Sysfile_make_dir(p("d").c_str(), &already));
    EXPECT_TRUE(already);
    put("f", "x");
    already = FALSE;
    EXPECT_FALSE(Sysfile_make_dir(p("f").c_str(), &already)); // a file is not a directory
    EXPECT_FALSE(Sysfile_make_dir(p("no/such/parent").c_str(), nullptr));
    EXPECT_NE(new_trace().find("Tr [fle-md0]"), std::string::npos);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    BOOLEAN missing = FALSE;
    EXPECT_FALSE(Sysfile_change_dir(p("gone").c_str(), &missing));
    EXPECT_TRUE(missing);
    ASSERT_TRUE(Sysfile_change_dir(p("d").c_str(), nullptr));
    char buf[4096];
    ASSERT_TRUE(Sysfile_get_dir(buf, sizeof buf, nullptr));
    char* real = realpath(p("d").c_str(), nullptr);
    EXPECT_STREQ(buf, real);
    free(real);
    BOOLEAN too_long = FALSE;
    char tiny[4];
    EXPECT_FALSE(Sysfile_get_dir(tiny, sizeof tiny, &too_long));
    EXPECT_TRUE(too_long);
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_FALSE(Sysfile_remove_dir(dir_.path().c_str())); // not empty
    ASSERT_TRUE(Sysfile_remove_dir(p("d").c_str()));
    EXPECT_NE(access(p("d").c_str(), F_OK), 0);
}

std::vector<std::string> listing(const std::string& dir, const char* prefix, BOOLEAN* ok) {
    ULONG n = 77;
    SYSFILE_NAME* names = reinterpret_cast<SYSFILE_NAME*>(1);
    *ok = Sysfile_list_files_in_dir(dir.c_str(), prefix, &n, &names);
    std::vector<std::string> out;
    if (!*ok)
        return out;
    if (n == 0) {
        EXPECT_EQ(names, nullptr);
    }
    for (ULONG i = 0; i < n; ++i)
        out.emplace_back(names[i]);
    if (names != nullptr)
        Sys_free(names);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SysFile, ListingSkipsDirectoriesAndFiltersByPrefix) {
    ASSERT_EQ(mkdir(p("l").c_str(), 0755), 0);
    put("l/a", "1");
    put("l/b", "2");
    ASSERT_EQ(mkdir(p("l/c").c_str(), 0755), 0);
    BOOLEAN ok;
    EXPECT_EQ(listing(p("l"), nullptr, &ok), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(listing(p("l"), "", &ok), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listing(p("l"), "b", &ok), (std::vector<std::string>{"b"}));
    EXPECT_EQ(listing(p("l"), "zz", &ok), (std::vector<std::string>{}));
    EXPECT_TRUE(ok);
    ASSERT_EQ(mkdir(p("empty").c_str(), 0755), 0);
    EXPECT_TRUE(listing(p("empty"), nullptr, &ok).empty());
    EXPECT_TRUE(ok);

    // Enough entries to grow the array several times.
    ASSERT_EQ(mkdir(p("many").c_str(), 0755), 0);
    std::vector<std::string> expect;
    for (int i = 0; i < 45; ++i) {
        std::string n = "obj_" + std::to_string(1000 + i) + ".bak";
        put("many/" + n, "x");
        expect.push_back(n);
    }
    put("many/other.txt", "x");
    EXPECT_EQ(listing(p("many"), "obj_", &ok), expect);

    listing(p("missing"), nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(new_trace().find("Tr [fle-lfid2]"), std::string::npos);
    listing(std::string(300, 'd'), nullptr, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(SysFile, DeleteByPath) {
    put("x", "1");
    EXPECT_TRUE(Sysfile_delete_file(p("x").c_str(), nullptr));
    BOOLEAN err = TRUE;
    EXPECT_FALSE(Sysfile_delete_file(p("x").c_str(), &err));
    EXPECT_FALSE(err); // a missing file is an expected case
    EXPECT_EQ(new_trace().find("Tr [fle-df"), std::string::npos);
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    err = FALSE;
    EXPECT_FALSE(Sysfile_delete_file(p("dir").c_str(), &err));
    EXPECT_TRUE(err);
    put("y", "1");
    EXPECT_TRUE(Sysfile_remove_file(p("y").c_str()));
    EXPECT_FALSE(Sysfile_remove_file(p("y").c_str()));
}

TEST_F(SysFile, RecordLifecycle) {
    SYSFILE_STATE fs;
    Sysfile_clear_state(&fs);
    EXPECT_FALSE(Sysfile_is_init(&fs));
    EXPECT_EQ(fs.fd, SYSFILE_INVALID_FILE_DESC);
    EXPECT_EQ(fs.existence_behavior, SYSFILE_MUST_NOT_EXIST);
    EXPECT_FALSE(Sysfile_init_state(&fs, std::string(256, 'p').c_str(), TRUE));
    EXPECT_FALSE(Sysfile_is_init(&fs));
    EXPECT_NE(new_trace().find("Tr [fle-is0] 256"), std::string::npos);

    ASSERT_TRUE(Sysfile_init_state(&fs, p("rec").c_str(), TRUE));
    EXPECT_TRUE(Sysfile_is_init(&fs));
    EXPECT_TRUE(fs.is_binary);
    BOOLEAN exists = TRUE;
    EXPECT_FALSE(Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, &exists));
    EXPECT_FALSE(exists);
    EXPECT_FALSE(Sysfile_is_open(&fs));
    EXPECT_EQ(new_trace().find("Tr [fle-o0]"), std::string::npos); // an expected case is not traced

    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_MUST_NOT_EXIST, nullptr));
    EXPECT_TRUE(Sysfile_is_open(&fs));
    EXPECT_NE(fcntl(fs.fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(Sysfile_write(&fs, "hello", 5));
    EXPECT_TRUE(Sysfile_write(&fs, nullptr, 0));
    ASSERT_TRUE(Sysfile_close(&fs));
    EXPECT_EQ(fs.fd, SYSFILE_INVALID_FILE_DESC);
    EXPECT_EQ(fs.access_behavior, SYSFILE_READ);
    EXPECT_EQ(fs.open_flags, 0);
    EXPECT_EQ(fs.offset, 5u); // kept over the close

    exists = FALSE;
    EXPECT_FALSE(Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_MUST_NOT_EXIST, &exists));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_MUST_EXIST, nullptr));
    ASSERT_TRUE(Sysfile_write(&fs, " world", 6));
    ASSERT_TRUE(Sysfile_close(&fs));
    EXPECT_EQ(rta::read_file(p("rec")), "hello world");

    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr));
    char buf[64];
    size_t n = 0;
    ASSERT_TRUE(Sysfile_read(&fs, buf, 4, &n));
    EXPECT_EQ(std::string(buf, n), "hell");
    ASSERT_TRUE(Sysfile_read(&fs, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "o world");
    ASSERT_TRUE(Sysfile_read(&fs, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u); // the end of the file
    ASSERT_TRUE(Sysfile_close(&fs));

    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_READ, SYSFILE_CREATE_IF_NOT_EXIST, nullptr));
    EXPECT_TRUE(Sysfile_delete(&fs));
    EXPECT_FALSE(Sysfile_is_open(&fs));
    EXPECT_NE(access(p("rec").c_str(), F_OK), 0);
    EXPECT_FALSE(Sysfile_delete(&fs)); // already gone
}

TEST_F(SysFile, OverwriteCutsTheOldTail) {
    put("ow", std::string(100, 'o'));
    SYSFILE_STATE fs;
    ASSERT_TRUE(Sysfile_init_state(&fs, p("ow").c_str(), TRUE));
    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_WRITE_OVERWRITE, SYSFILE_MUST_EXIST, nullptr));
    ASSERT_TRUE(Sysfile_write(&fs, "0123456789", 10));
    ASSERT_TRUE(Sysfile_close(&fs));
    EXPECT_EQ(rta::read_file(p("ow")), "0123456789");
    ULONGLONG len = 0;
    ASSERT_TRUE(Sysfile_get_len(p("ow").c_str(), &len));
    EXPECT_EQ(len, 10u);
    // Overwrite also creates when asked to.
    ASSERT_TRUE(Sysfile_init_state(&fs, p("ow2").c_str(), TRUE));
    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_WRITE_OVERWRITE, SYSFILE_CREATE_IF_NOT_EXIST, nullptr));
    ASSERT_TRUE(Sysfile_write(&fs, "new", 3));
    ASSERT_TRUE(Sysfile_close(&fs));
    EXPECT_EQ(rta::read_file(p("ow2")), "new");
}

TEST_F(SysFile, SeekSkipsForward) {
    put("s", "abcdefghij");
    SYSFILE_STATE fs;
    ASSERT_TRUE(Sysfile_init_state(&fs, p("s").c_str(), TRUE));
    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr));
    char c[4];
    size_t n;
    ASSERT_TRUE(Sysfile_read(&fs, c, 2, &n));
    ASSERT_TRUE(Sysfile_seek(&fs, 3));
    EXPECT_EQ(fs.offset, 5u);
    ASSERT_TRUE(Sysfile_read(&fs, c, 2, &n));
    EXPECT_EQ(std::string(c, n), "fg");
    EXPECT_EQ(fs.offset, 7u);
    fs.offset = 0; // the record no longer matches the file position
    EXPECT_FALSE(Sysfile_seek(&fs, 1));
    EXPECT_NE(new_trace().find("Tr [fle-se1] 8 1, "), std::string::npos);
    ASSERT_TRUE(Sysfile_close(&fs));
}

TEST(SysFileFailures, MisuseIsAConsistencyFailure) {
    struct BadCase {
        const char* name;
        void (*act)(const char* path);
        const char* expect;
    };
    const BadCase cases[] = {
        {"open twice",
         [](const char* path) {
             SYSFILE_STATE fs;
             Sysfile_init_state(&fs, path, TRUE);
             Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_CREATE_IF_NOT_EXIST, nullptr);
             Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_CREATE_IF_NOT_EXIST, nullptr);
         },
         "pfs->fd == SYSFILE_INVALID_FILE_DESC"},
        {"open without a path",
         [](const char*) {
             SYSFILE_STATE fs;
             Sysfile_clear_state(&fs);
             Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr);
         },
         "pfs->file_path[0] != '\\0'"},
        {"close when closed",
         [](const char* path) {
             SYSFILE_STATE fs;
             Sysfile_init_state(&fs, path, TRUE);
             Sysfile_close(&fs);
         },
         "pfs->fd != SYSFILE_INVALID_FILE_DESC"},
        {"write to a record opened for reading",
         [](const char* path) {
             SYSFILE_STATE fs;
             Sysfile_init_state(&fs, path, TRUE);
             Sysfile_open(&fs, SYSFILE_READ, SYSFILE_CREATE_IF_NOT_EXIST, nullptr);
             Sysfile_write(&fs, "x", 1);
         },
         "pfs->access_behavior != SYSFILE_READ"},
        {"read with data but no length",
         [](const char* path) {
             SYSFILE_STATE fs;
             Sysfile_init_state(&fs, path, TRUE);
             Sysfile_open(&fs, SYSFILE_READ, SYSFILE_CREATE_IF_NOT_EXIST, nullptr);
             size_t n;
             Sysfile_read(&fs, nullptr, 5, &n);
         },
         "data_len != 0 && pdata_buf_out != NULL || data_len == 0 && pdata_buf_out == NULL"},
        {"listing without outputs",
         [](const char* path) { Sysfile_list_files_in_dir(path, nullptr, nullptr, nullptr); },
         "pnum_file_names_out != NULL"},
    };
    rta::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("bad");
        auto r = rta::run_interactive_child(dir, [&] { c.act(path.c_str()); });
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_NE(r.err.find(std::string("Assert (") + c.expect + ") failed"), std::string::npos) << r.err;
    }
}

} // namespace
