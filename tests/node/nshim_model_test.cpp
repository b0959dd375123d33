// The model files a Node.js grid worker writes at start-up: the model object is checked field by field,
// a JavaScript model lands as "<name>.js", a zip model is unpacked with its directories, and nothing a
// model names - its own name, an entry name, a link planted in the directory - writes outside the model
// directory. Archives come from Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node/nshim_model.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> model_obj(uint32_t type, const std::string& name, const std::string& file,
                               uint32_t code = NSHIM_MODELOBJ_CODE) {
    std::vector<uint8_t> obj(NSHIM_MODELOBJ_HDR + file.size() + 1, 0);
    uint32_t len = uint32_t(file.size());
    memcpy(&obj[0], &code, 4);
    memcpy(&obj[4], &type, 4);
    memcpy(&obj[8], &len, 4);
    memcpy(&obj[12], name.data(), std::min<size_t>(name.size(), NSHIM_MODEL_NAME_MAX));
    memcpy(&obj[136], file.data(), file.size());
    return obj;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// A scratch installation: the model directory inside it and a directory beside it that must stay empty.
class NshimModelDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nshim_model_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        fs::create_directories(top_ / "install");
        fs::create_directories(top_ / "outside");
        char dir[1024];
        ASSERT_EQ(Nshim_make_model_dir((top_ / "install").c_str(), dir, sizeof dir), 1);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(top_); }

    fs::path models() const { return top_ / "install" / NSHIM_MODEL_DIR_NAME; }
    bool outside_empty() const { return fs::is_empty(top_ / "outside"); }

    int write(uint32_t type, const std::string& name, const std::string& file) {
        auto obj = model_obj(type, name, file);
        NSHIM_MODEL m;
        int rc = Nshim_parse_model(obj.data(), obj.size(), &m);
        if (rc != NSHIM_MODEL_OK)
            return rc;
        return Nshim_write_model(dir_.c_str(), &m);
    }

    // Builds a zip archive with Python's zipfile: entries (name, data); a name ending in "/" is a
    // directory entry.
    std::string python_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
        fs::path script = top_ / "mk.py", out = top_ / "m.zip";
        std::ofstream py(script);
        py << "import zipfile\nz = zipfile.ZipFile(" << '"' << out.string() << '"' << ", 'w')\n";
        for (auto& [n, d] : entries) {
            py << "zi = zipfile.ZipInfo(bytes.fromhex('" << hex(n) << "').decode())\n";
            py << "z.writestr(zi, bytes.fromhex('" << hex(d) << "'))\n";
        }
        py << "z.close()\n";
        py.close();
        EXPECT_EQ(system(("python3 " + script.string()).c_str()), 0);
        std::string zip = slurp(out);
        fs::remove(out);
        fs::remove(script);
        return zip;
    }
    static std::string hex(const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) {
            h += d[c >> 4];
            h += d[c & 15];
        }
        return h;
    }

    fs::path top_;
    std::string dir_;
};

TEST(NshimModelNames, ModelNamesThatStayInTheDirectory) {
    const std::string n120(120, 'm');
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"pump", true},  {"a.b", true},    {"x..y", true},      {n120, true},    {"", false},
        {"..", false},   {".", false},     {"../x", false},     {"a/b", false},  {"a\\b", false},
        {"/etc", false}, {"..\\x", false}, {n120 + "m", false}, {"a\nb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nshim_model_name_ok(c.name.c_str()), c.ok) << c.name;
}

TEST(NshimModelNames, ZipEntryNamesThatStayInTheDirectory) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"pump.js", true},    {"lib/util.js", true}, {"lib/", true},         {"a/b/c/", true},
        {"x..y.js", true},    {"", false},           {"/etc/passwd", false}, {"../x.js", false},
        {"a/../../x", false}, {"a/..", false},       {"./x", false},         {"a//b", false},
        {"a\\b", false},      {"a\tb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nshim_entry_name_ok(c.name), c.ok) << c.name;
}

TEST(NshimModelObject, HandWrittenObjectParses) {
    // code A5A51902, type 1, length 3, name "pump", four zero bytes, "a;b", zero byte.
    std::vector<uint8_t> obj(140, 0);
    const uint8_t head[] = {0x02, 0x19, 0xA5, 0xA5, 1, 0, 0, 0, 3, 0, 0, 0, 'p', 'u', 'm', 'p'};
    memcpy(obj.data(), head, sizeof head);
    memcpy(&obj[136], "a;b", 3);
    NSHIM_MODEL m;
    ASSERT_EQ(Nshim_parse_model(obj.data(), obj.size(), &m), NSHIM_MODEL_OK);
    EXPECT_EQ(m.type, NSHIM_MODEL_JS);
    EXPECT_STREQ(m.name, "pump");
    EXPECT_EQ(m.file_len, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.file), 3), "a;b");
    EXPECT_EQ(Nshim_parse_model(obj.data(), 0, &m), NSHIM_MODEL_BAD_OBJ);
}

TEST(NshimModelObject, MalformedObjectsAreRefused) {
    auto good = model_obj(NSHIM_MODEL_JS, "pump", "x");
    auto unterminated = good;
    memset(&unterminated[12], 'n', 120);
    struct Case {
        const char* what;
        std::vector<uint8_t> obj;
        size_t len;
        int rc;
    } cases[] = {
        {"wrong code", model_obj(1, "pump", "x", 0xA5A51901), 0, NSHIM_MODEL_BAD_OBJ},
        {"length shorter than declared", good, good.size() - 1, NSHIM_MODEL_BAD_OBJ},
        {"length longer than declared", good, good.size() + 1, NSHIM_MODEL_BAD_OBJ},
        {"header only", good, NSHIM_MODELOBJ_HDR, NSHIM_MODEL_BAD_OBJ},
        {"name without its zero", unterminated, 0, NSHIM_MODEL_BAD_OBJ},
        {"climbing name", model_obj(1, "../x", "x"), 0, NSHIM_MODEL_BAD_NAME},
        {"path as name", model_obj(2, "/etc/cron.d/x", "x"), 0, NSHIM_MODEL_BAD_NAME},
        {"empty name", model_obj(1, "", "x"), 0, NSHIM_MODEL_BAD_NAME},
        {"unknown type", model_obj(3, "pump", "x"), 0, NSHIM_MODEL_BAD_TYPE},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> buf = c.obj;
        size_t len = c.len ? c.len : buf.size();
        buf.resize(std::max(len, buf.size()));
        NSHIM_MODEL m;
        EXPECT_EQ(Nshim_parse_model(buf.data(), len, &m), c.rc) << c.what;
    }
}

TEST_F(NshimModelDir, JavaScriptModelIsWrittenUpToItsFirstZeroByte) {
    ASSERT_EQ(write(NSHIM_MODEL_JS, "pump", std::string("let a = 1;\0garbage", 18)), 1);
    EXPECT_EQ(slurp(models() / "pump.js"), "let a = 1;");
    // A later model of the same name replaces the file entirely.
    ASSERT_EQ(write(NSHIM_MODEL_JS, "pump", "b"), 1);
    EXPECT_EQ(slurp(models() / "pump.js"), "b");
    // An empty model leaves an empty file.
    ASSERT_EQ(write(NSHIM_MODEL_JS, "pump", ""), 1);
    EXPECT_EQ(fs::file_size(models() / "pump.js"), 0u);
}

TEST_F(NshimModelDir, JavaScriptModelThatCannotBeWrittenFailsTheStart) {
    // A stale pump.js must not run: a failed write is an error, not a trace.
    fs::create_directory(models() / "pump.js");
    EXPECT_EQ(write(NSHIM_MODEL_JS, "pump", "x"), -1);
    // A link planted under the model's file name is not followed.
    fs::create_symlink(top_ / "outside" / "victim", models() / "valve.js");
    EXPECT_EQ(write(NSHIM_MODEL_JS, "valve", "x"), -1);
    EXPECT_TRUE(outside_empty());
}

TEST_F(NshimModelDir, ZipModelUnpacksDirectoriesAndNestedFiles) {
    // Made by the zipfile command line from a directory tree, as a user would.
    fs::path src = top_ / "src";
    put(src / "pump.js", "require('./lib/util.js');");
    put(src / "lib" / "util.js", "module.exports = 1;");
    put(src / "lib" / "deep" / "x.js", "x");
    put(src / "empty.txt", "");
    fs::create_directories(src / "assets");
    std::string cmd =
        "cd " + src.string() + " && python3 -m zipfile -c ../cli.zip pump.js lib empty.txt assets";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(write(NSHIM_MODEL_ZIP, "pump", slurp(top_ / "cli.zip")), 1);
    EXPECT_EQ(slurp(models() / "pump.js"), "require('./lib/util.js');");
    EXPECT_EQ(slurp(models() / "lib" / "util.js"), "module.exports = 1;");
    EXPECT_EQ(slurp(models() / "lib" / "deep" / "x.js"), "x");
    EXPECT_TRUE(fs::is_directory(models() / "assets"));
    EXPECT_FALSE(fs::exists(models() / "empty.txt")) << "entries of size 0 make no file";
    EXPECT_FALSE(fs::exists(models() / "pump.zip")) << "the archive is removed after unpacking";

    // Entries listed before their directories still land at every level.
    ASSERT_EQ(write(NSHIM_MODEL_ZIP, "gate", python_zip({{"a/b/c.js", "c"}, {"a/", ""}, {"gate.js", "g"}})),
              1);
    EXPECT_EQ(slurp(models() / "a" / "b" / "c.js"), "c");
}

TEST_F(NshimModelDir, ZipModelsThatReachOutsideAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"climbing entry", {{"pump.js", "p"}, {"../evil.js", "e"}}},
        {"climbing through a directory", {{"lib/../../evil.js", "e"}}},
        {"absolute entry", {{(top_ / "outside" / "evil.js").string(), "e"}}},
        {"backslash climb", {{"..\\evil.js", "e"}}},
        {"climbing directory entry", {{"../newdir/", ""}}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(write(NSHIM_MODEL_ZIP, "pump", python_zip(c.entries)), -1) << c.what;
        EXPECT_TRUE(outside_empty()) << c.what;
        EXPECT_FALSE(fs::exists(top_ / "install" / "evil.js")) << c.what;
        EXPECT_FALSE(fs::exists(top_ / "install" / "newdir")) << c.what;
        EXPECT_FALSE(fs::exists(models() / "pump.zip")) << c.what;
    }
}

TEST_F(NshimModelDir, LinksPlantedInTheModelDirectoryAreNotFollowed) {
    fs::create_directory_symlink(top_ / "outside", models() / "lib");
    fs::create_symlink(top_ / "outside" / "victim.js", models() / "pump.js");
    EXPECT_EQ(write(NSHIM_MODEL_ZIP, "pump", python_zip({{"lib/x.js", "x"}})), -1);
    EXPECT_EQ(write(NSHIM_MODEL_ZIP, "pump", python_zip({{"lib/sub/", ""}})), -1);
    EXPECT_EQ(write(NSHIM_MODEL_ZIP, "pump", python_zip({{"pump.js", "x"}})), -1);
    EXPECT_TRUE(outside_empty());
}

TEST_F(NshimModelDir, ArchiveThatCannotBeOpenedFailsTheStart) {
    put(models() / "pump.js", "stale model");
    EXPECT_EQ(write(NSHIM_MODEL_ZIP, "pump", "this is not a zip archive"), -1);
    EXPECT_EQ(write(NSHIM_MODEL_ZIP, "pump", ""), -1);
    EXPECT_FALSE(fs::exists(models() / "pump.zip"));
}

TEST_F(NshimModelDir, ModelDirectoryMustBeARealDirectory) {
    char dir[1024];
    // Made again: already there is fine and gives the same path.
    ASSERT_EQ(Nshim_make_model_dir((top_ / "install").c_str(), dir, sizeof dir), 1);
    EXPECT_EQ(std::string(dir), models().string() + "/");
    fs::create_directories(top_ / "inst2");
    fs::create_directory_symlink(top_ / "outside", top_ / "inst2" / NSHIM_MODEL_DIR_NAME);
    EXPECT_EQ(Nshim_make_model_dir((top_ / "inst2").c_str(), dir, sizeof dir), -1);
    EXPECT_EQ(Nshim_make_model_dir("", dir, sizeof dir), -1);
    EXPECT_EQ(Nshim_make_model_dir((top_ / "install").c_str(), dir, 10), -1);
}

} // namespace
