// Zip archives: archives made by python3's zipfile are listed, read and unpacked; archives we write are
// checked by "python3 -m zipfile -t" and read back by python. Unpacking must stay inside its directory.
#include "util/util_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* kPython = "/usr/bin/python3";

// A python script that builds an archive from a list of specs on its command line:
//   name=<n>;data=<text>;mode=<octal>;stored;link   (data is repeated with *<count> when given)
const char* kMakeScript = R"PY(
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out, 'w') as z:
    for spec in sys.argv[2:]:
        f = dict(kv.split('=', 1) if '=' in kv else (kv, '') for kv in spec.split(';'))
        name = f['name']
        data = f.get('data', '').encode()
        if 'repeat' in f:
            data = bytes(range(256)) * int(f['repeat'])
        zi = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
        zi.create_system = 3
        mode = int(f.get('mode', '100644'), 8)
        if 'link' in f:
            mode = 0o120777
        zi.external_attr = (mode & 0xFFFF) << 16
        if name.endswith('/'):
            zi.external_attr |= 0x10
        zi.compress_type = zipfile.ZIP_STORED if 'stored' in f else zipfile.ZIP_DEFLATED
        z.writestr(zi, data)
)PY";

// Prints one line per entry: name|compress_type|mode(octal)|crc|size|content-hex(first 32 bytes)
const char* kDumpScript = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data = z.read(i.filename)
        print('%s|%d|%o|%d|%d|%s' % (i.filename, i.compress_type, i.external_attr >> 16, i.CRC, len(data), data[:32].hex()))
)PY";

class Zip : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vesk_zip_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_file("make.py", kMakeScript);
        write_file("dump.py", kDumpScript);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write_file(const std::string& name, const std::string& content, mode_t mode = 0644) {
        std::ofstream f(path(name), std::ios::binary);
        f << content;
        f.close();
        chmod(path(name).c_str(), mode);
    }

    static std::string read_file(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Runs a command, returns its exit status and (optionally) its standard output.
    static int run(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::string cmd;
        for (const auto& a : args) {
            cmd += "'";
            for (char c : a) {
                if (c == '\'')
                    cmd += "'\\''";
                else
                    cmd += c;
            }
            cmd += "' ";
        }
        cmd += "2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return -1;
        char buf[4096];
        std::string text;
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        int st = pclose(p);
        if (out != nullptr)
            *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    void make_archive(const std::string& name, const std::vector<std::string>& specs) {
        std::vector<std::string> args{kPython, path("make.py"), path(name)};
        args.insert(args.end(), specs.begin(), specs.end());
        std::string out;
        ASSERT_EQ(run(args, &out), 0) << out;
    }

    struct Dumped {
        int compress_type;
        unsigned mode;
        unsigned long crc;
        size_t size;
        std::string head_hex;
    };
    std::map<std::string, Dumped> dump(const std::string& archive) {
        std::string out;
        EXPECT_EQ(run({kPython, path("dump.py"), archive}, &out), 0) << out;
        std::map<std::string, Dumped> m;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            std::string part;
            while (std::getline(ls, part, '|'))
                f.push_back(part);
            if (f.size() < 5)
                continue;
            m[f[0]] = {std::stoi(f[1]), static_cast<unsigned>(std::stoul(f[2], nullptr, 8)), std::stoul(f[3]),
                       std::stoul(f[4]), f.size() > 5 ? f[5] : ""};
        }
        return m;
    }

    int python_test(const std::string& archive) {
        std::string out;
        int rc = run({kPython, "-m", "zipfile", "-t", archive}, &out);
        EXPECT_EQ(rc, 0) << out;
        return rc;
    }

    // The package most tests read: files, a directory, a stored binary, a backslash name and modes.
    std::string package() {
        make_archive("pkg.zip",
                     {"name=Model.js;data=console.log('model')", "name=dir/;mode=40755",
                      "name=dir/sub/data.bin;repeat=300;stored", "name=win\\name.txt;data=backslash",
                      "name=exec.sh;data=#!/bin/sh;mode=104777", "name=plain.txt;data=plain;mode=100666"});
        return path("pkg.zip");
    }

    static std::string binary_data() {
        std::string d;
        for (int r = 0; r < 300; ++r)
            for (int i = 0; i < 256; ++i)
                d.push_back(static_cast<char>(i));
        return d;
    }

    std::string dir_;
};

TEST_F(Zip, OpenRefusesBadLevelsModesAndPaths) {
    std::string p = path("x.zip");
    EXPECT_EQ(zip_open(p.c_str(), 11, 'w'), nullptr);
    EXPECT_EQ(zip_open(p.c_str(), 6, 'x'), nullptr);
    EXPECT_EQ(zip_open("", 6, 'w'), nullptr);
    EXPECT_EQ(zip_open(nullptr, 6, 'w'), nullptr);
    EXPECT_EQ(zip_open(path("missing.zip").c_str(), 0, 'r'), nullptr);
    EXPECT_EQ(zip_open(path("missing.zip").c_str(), 0, 'a'), nullptr);
    write_file("notzip.zip", "this is not an archive");
    EXPECT_EQ(zip_open(path("notzip.zip").c_str(), 0, 'r'), nullptr);

    // The flag for pre-compressed data lets the archive open but refuses entries.
    zip_t* z = zip_open(p.c_str(), ZIP_FLAG_COMPRESSED_DATA | 6, 'w');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zip_entry_open(z, "a.txt"), -1);
    zip_close(z);

    // A negative level means 6: entries are deflated.
    z = zip_open(p.c_str(), -1, 'w');
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_entry_open(z, "a.txt"), 0);
    ASSERT_EQ(zip_entry_write(z, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 30), 0);
    ASSERT_EQ(zip_entry_close(z), 0);
    zip_close(z);
    auto d = dump(p);
    ASSERT_EQ(d.count("a.txt"), 1u);
    EXPECT_EQ(d["a.txt"].compress_type, 8);
}

TEST_F(Zip, ListsAndReadsAPythonArchive) {
    std::string pkg = package();
    zip_t* z = zip_open(pkg.c_str(), 0, 'r');
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_total_entries(z), 6);

    struct Expect {
        const char* name;
        int isdir;
        unsigned long long size;
    };
    const Expect expect[] = {{"Model.js", 0, 20},    {"dir/", 1, 0},    {"dir/sub/data.bin", 0, 76800},
                             {"win/name.txt", 0, 9}, {"exec.sh", 0, 9}, {"plain.txt", 0, 5}};
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(zip_entry_openbyindex(z, i), 0);
        EXPECT_STREQ(zip_entry_name(z), expect[i].name);
        EXPECT_EQ(zip_entry_index(z), i);
        EXPECT_EQ(zip_entry_isdir(z), expect[i].isdir) << expect[i].name;
        EXPECT_EQ(zip_entry_size(z), expect[i].size) << expect[i].name;
        EXPECT_EQ(zip_entry_close(z), 0);
        EXPECT_EQ(zip_entry_name(z), nullptr);
        EXPECT_EQ(zip_entry_index(z), i); // closing keeps the index
    }
    EXPECT_EQ(zip_entry_openbyindex(z, 6), -1);
    EXPECT_EQ(zip_entry_openbyindex(z, -1), -1);

    // By index: a stored binary entry, read whole and into a buffer of our own.
    std::string bin = binary_data();
    ASSERT_EQ(zip_entry_openbyindex(z, 2), 0);
    EXPECT_EQ(zip_entry_crc32(z), crc32(0, reinterpret_cast<const Bytef*>(bin.data()), bin.size()));
    void* buf = nullptr;
    size_t n = 0;
    ASSERT_EQ(zip_entry_read(z, &buf, &n), 76800);
    ASSERT_EQ(n, 76800u);
    EXPECT_EQ(memcmp(buf, bin.data(), n), 0);
    free(buf);
    std::vector<char> own(76800);
    EXPECT_EQ(zip_entry_noallocread(z, own.data(), own.size() - 1), -1); // does not fit
    ASSERT_EQ(zip_entry_noallocread(z, own.data(), own.size()), 76800);
    EXPECT_EQ(memcmp(own.data(), bin.data(), own.size()), 0);
    EXPECT_EQ(zip_entry_noallocread(z, nullptr, 10), -1);
    zip_entry_close(z);

    // By name, without regard to case; a backslash in the name we ask for is a separator.
    ASSERT_EQ(zip_entry_open(z, "model.JS"), 0);
    EXPECT_EQ(zip_entry_index(z), 0);
    EXPECT_STREQ(zip_entry_name(z), "model.JS");
    ASSERT_EQ(zip_entry_read(z, &buf, &n), 20);
    EXPECT_EQ(std::string(static_cast<char*>(buf), n), "console.log('model')");
    free(buf);
    zip_entry_close(z);
    ASSERT_EQ(zip_entry_open(z, "WIN\\Name.TXT"), 0);
    EXPECT_STREQ(zip_entry_name(z), "WIN/Name.TXT");
    EXPECT_EQ(zip_entry_index(z), 3);
    zip_entry_close(z);

    // Streaming to a callback.
    ASSERT_EQ(zip_entry_openbyindex(z, 2), 0);
    std::string streamed;
    auto collect = [](void* arg, unsigned long long off, const void* d, size_t sz) -> size_t {
        auto* s = static_cast<std::string*>(arg);
        if (off != s->size())
            return 0;
        s->append(static_cast<const char*>(d), sz);
        return sz;
    };
    EXPECT_EQ(zip_entry_extract(z, collect, &streamed), 0);
    EXPECT_EQ(streamed, bin);
    auto refuse = [](void*, unsigned long long, const void*, size_t) -> size_t { return 0; };
    EXPECT_EQ(zip_entry_extract(z, refuse, nullptr), -1);
    zip_entry_close(z);

    // Directories cannot be read; a missing name leaves no entry.
    ASSERT_EQ(zip_entry_open(z, "DIR/"), 0);
    EXPECT_EQ(zip_entry_isdir(z), 1);
    EXPECT_EQ(zip_entry_read(z, &buf, &n), -1);
    EXPECT_EQ(zip_entry_fread(z, path("outdir").c_str()), -1);
    zip_entry_close(z);
    EXPECT_EQ(zip_entry_open(z, "missing.js"), -1);
    EXPECT_LT(zip_entry_index(z), 0);
    EXPECT_EQ(zip_entry_name(z), nullptr);
    EXPECT_EQ(zip_entry_isdir(z), -1);
    EXPECT_EQ(zip_entry_read(z, &buf, &n), -1);
    EXPECT_EQ(zip_entry_open(z, ""), -1);

    // A reader takes no data.
    ASSERT_EQ(zip_entry_openbyindex(z, 0), 0);
    EXPECT_EQ(zip_entry_write(z, "x", 1), -1);

    // An entry is written out to a file with its mode limited to 0755.
    ASSERT_EQ(zip_entry_openbyindex(z, 4), 0);
    ASSERT_EQ(zip_entry_fread(z, path("exec.out").c_str()), 0);
    EXPECT_EQ(read_file(path("exec.out")), "#!/bin/sh");
    struct stat st {};
    ASSERT_EQ(stat(path("exec.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    zip_close(z);

    EXPECT_EQ(zip_total_entries(nullptr), -1);
    EXPECT_EQ(zip_entry_index(nullptr), -1);
    EXPECT_EQ(zip_entry_isdir(nullptr), -1);
    EXPECT_EQ(zip_entry_size(nullptr), 0u);
    EXPECT_EQ(zip_entry_crc32(nullptr), 0u);
    EXPECT_EQ(zip_entry_write(nullptr, "x", 1), -1);
    EXPECT_EQ(zip_entry_close(nullptr), -1);
    zip_close(nullptr);
}

TEST_F(Zip, WrittenArchivesPassPythonsCheck) {
    write_file("src.bin", std::string(100000, 'q') + "tail", 0750);
    write_file("ro.txt", "read only", 0444);
    for (int level : {0, 1, 6, 10}) {
        std::string p = path("w" + std::to_string(level) + ".zip");
        zip_t* z = zip_open(p.c_str(), level, 'w');
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(zip_entry_open(z, "a.txt"), 0);
        EXPECT_EQ(zip_entry_index(z), 0);
        ASSERT_EQ(zip_entry_write(z, "hello ", 6), 0);
        ASSERT_EQ(zip_entry_write(z, "world", 5), 0);
        EXPECT_EQ(zip_entry_write(z, "ignored", 0), 0);
        EXPECT_EQ(zip_entry_write(z, nullptr, 5), 0);
        EXPECT_EQ(zip_entry_size(z), 11u);
        EXPECT_EQ(zip_entry_crc32(z), crc32(0, reinterpret_cast<const Bytef*>("hello world"), 11));
        ASSERT_EQ(zip_entry_close(z), 0);
        ASSERT_EQ(zip_entry_open(z, "sub\\b.txt"), 0);
        EXPECT_STREQ(zip_entry_name(z), "sub/b.txt");
        ASSERT_EQ(zip_entry_write(z, "bee", 3), 0);
        ASSERT_EQ(zip_entry_close(z), 0);
        ASSERT_EQ(zip_entry_open(z, "empty/"), 0);
        ASSERT_EQ(zip_entry_close(z), 0);
        ASSERT_EQ(zip_entry_open(z, "src.bin"), 0);
        ASSERT_EQ(zip_entry_fwrite(z, path("src.bin").c_str()), 0);
        ASSERT_EQ(zip_entry_close(z), 0);
        ASSERT_EQ(zip_entry_open(z, "ro.txt"), 0);
        ASSERT_EQ(zip_entry_fwrite(z, path("ro.txt").c_str()), 0);
        ASSERT_EQ(zip_entry_close(z), 0);
        ASSERT_EQ(zip_entry_open(z, "nofile"), 0);
        EXPECT_EQ(zip_entry_fwrite(z, path("does-not-exist").c_str()), -1);
        EXPECT_EQ(zip_total_entries(z), 5);
        zip_close(z);

        ASSERT_EQ(python_test(p), 0);
        auto d = dump(p);
        ASSERT_EQ(d.size(), 5u) << "level " << level;
        int method = level == 0 ? 0 : 8;
        for (const auto& [name, e] : d) {
            if (name != "empty/") {
                EXPECT_EQ(e.compress_type, method) << name << " level " << level;
            }
        }
        EXPECT_EQ(d["a.txt"].size, 11u);
        EXPECT_EQ(d["a.txt"].head_hex, "68656c6c6f20776f726c64");
        EXPECT_EQ(d["sub/b.txt"].size, 3u);
        EXPECT_EQ(d["src.bin"].size, 100004u);
        EXPECT_EQ(d["src.bin"].mode, 0100750u);
        EXPECT_EQ(d["ro.txt"].mode, 0100444u);
        ASSERT_EQ(d.count("empty/"), 1u);

        // And our own reader agrees.
        z = zip_open(p.c_str(), 0, 'r');
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(zip_entry_open(z, "src.bin"), 0);
        void* buf = nullptr;
        size_t n = 0;
        ASSERT_EQ(zip_entry_read(z, &buf, &n), 100004);
        EXPECT_EQ(std::string(static_cast<char*>(buf), n), read_file(path("src.bin")));
        free(buf);
        ASSERT_EQ(zip_entry_open(z, "empty/"), 0);
        EXPECT_EQ(zip_entry_isdir(z), 1);
        zip_close(z);
    }
}

TEST_F(Zip, AppendKeepsExistingEntries) {
    std::string pkg = package();
    zip_t* z = zip_open(pkg.c_str(), 6, 'a');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zip_total_entries(z), 6);
    ASSERT_EQ(zip_entry_open(z, "added.txt"), 0);
    EXPECT_EQ(zip_entry_index(z), 6);
    ASSERT_EQ(zip_entry_write(z, "appended", 8), 0);
    ASSERT_EQ(zip_entry_close(z), 0);
    zip_close(z);
    ASSERT_EQ(python_test(pkg), 0);
    auto d = dump(pkg);
    EXPECT_EQ(d.size(), 7u);
    EXPECT_EQ(d["added.txt"].size, 8u);
    EXPECT_EQ(d["dir/sub/data.bin"].size, 76800u);
}

TEST_F(Zip, EntryCountIsLimited) {
    std::string p = path("many.zip");
    zip_t* z = zip_open(p.c_str(), 0, 'w');
    ASSERT_NE(z, nullptr);
    char name[32];
    for (int i = 0; i < 65535; ++i) {
        snprintf(name, sizeof name, "%d", i);
        ASSERT_EQ(zip_entry_open(z, name), 0) << i;
        ASSERT_EQ(zip_entry_close(z), 0) << i;
    }
    EXPECT_EQ(zip_entry_open(z, "one-too-many"), -1);
    zip_close(z);
    z = zip_open(p.c_str(), 0, 'r');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zip_total_entries(z), 65535);
    ASSERT_EQ(zip_entry_openbyindex(z, 65534), 0);
    EXPECT_STREQ(zip_entry_name(z), "65534");
    zip_close(z);
    python_test(p);
}

TEST_F(Zip, CreateFromFiles) {
    write_file("one.txt", "first");
    write_file("two.txt", "second", 0400);
    std::string p1 = path("one.txt"), p2 = path("two.txt");
    const char* files[] = {p1.c_str(), p2.c_str()};
    std::string archive = path("created.zip");
    ASSERT_EQ(zip_create(archive.c_str(), files, 2), 0);
    ASSERT_EQ(python_test(archive), 0);
    auto d = dump(archive);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d["one.txt"].compress_type, 8);
    EXPECT_EQ(d["two.txt"].mode, 0100400u);
    EXPECT_EQ(d["two.txt"].head_hex, "7365636f6e64");

    const char* with_null[] = {p1.c_str(), nullptr};
    EXPECT_EQ(zip_create(path("bad.zip").c_str(), with_null, 2), -1);
    std::string missing = path("missing.txt");
    const char* with_missing[] = {missing.c_str()};
    EXPECT_EQ(zip_create(path("bad2.zip").c_str(), with_missing, 1), -1);
    EXPECT_EQ(zip_create("", files, 2), -1);
}

TEST_F(Zip, ExtractUnpacksIntoTheDirectory) {
    std::string pkg = package();
    std::string out = path("out"); // no trailing slash: one is added
    std::vector<std::string> seen;
    auto cb = [](const char* f, void* arg) -> int {
        static_cast<std::vector<std::string>*>(arg)->push_back(f);
        return 0;
    };
    ASSERT_EQ(zip_extract(pkg.c_str(), out.c_str(), cb, &seen), 0);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], out + "/Model.js");
    EXPECT_EQ(seen[3], out + "/win/name.txt");
    EXPECT_EQ(read_file(out + "/Model.js"), "console.log('model')");
    EXPECT_EQ(read_file(out + "/dir/sub/data.bin"), binary_data());
    EXPECT_EQ(read_file(out + "/win/name.txt"), "backslash");
    struct Mode {
        const char* file;
        unsigned mode;
    };
    for (const Mode& m : {Mode{"exec.sh", 0755}, Mode{"plain.txt", 0644}, Mode{"dir", 0755}}) {
        struct stat st {};
        ASSERT_EQ(stat((out + "/" + m.file).c_str(), &st), 0) << m.file;
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.file;
    }

    // A callback that refuses the first entry stops the unpacking.
    std::string out2 = path("out2/");
    auto stop = [](const char*, void* arg) -> int {
        ++*static_cast<int*>(arg);
        return -1;
    };
    int calls = 0;
    EXPECT_EQ(zip_extract(pkg.c_str(), out2.c_str(), stop, &calls), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(access((out2 + "plain.txt").c_str(), F_OK), -1);

    EXPECT_EQ(zip_extract(path("missing.zip").c_str(), out.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zip_extract(nullptr, out.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zip_extract(pkg.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zip_extract(pkg.c_str(), std::string(40000, 'd').c_str(), nullptr, nullptr), -1);
}

TEST_F(Zip, ExtractRefusesNamesThatLeaveTheDirectory) {
    mkdir(path("outside").c_str(), 0755);
    std::string outside = path("outside");
    struct Case {
        const char* what;
        std::vector<std::string> specs;
        const char* must_not_exist;
    };
    const Case cases[] = {
        {"parent", {"name=../outside/evil1.txt;data=x"}, "outside/evil1.txt"},
        {"deep parent", {"name=a/../../outside/evil2.txt;data=x"}, "outside/evil2.txt"},
        {"backslash parent", {"name=a\\..\\..\\outside\\evil3.txt;data=x"}, "outside/evil3.txt"},
        {"absolute", {"name=" + outside + "/evil4.txt;data=x"}, "outside/evil4.txt"},
        {"through a link to a directory outside",
         {"name=link;link;data=" + outside, "name=link/evil5.txt;data=x"},
         "outside/evil5.txt"},
        {"through a dangling link",
         {"name=ln;link;data=" + outside + "/evil6.txt", "name=ln;data=x"},
         "outside/evil6.txt"},
        {"through a relative link climbing out",
         {"name=up;link;data=../outside", "name=up/evil7.txt;data=x"},
         "outside/evil7.txt"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string archive = "bad" + std::to_string(n) + ".zip";
        make_archive(archive, c.specs);
        std::string target = path("t" + std::to_string(n++));
        EXPECT_EQ(zip_extract(path(archive).c_str(), target.c_str(), nullptr, nullptr), -1) << c.what;
        EXPECT_EQ(access(path(c.must_not_exist).c_str(), F_OK), -1) << c.what;
    }

    // A link whose target leads out of the directory is not created at all, even with nothing written
    // through it: whoever follows it later would leave the directory.
    struct LinkCase {
        const char* what;
        std::vector<std::string> specs;
        const char* link; // inside the target, must not exist afterwards
    };
    const LinkCase link_cases[] = {
        {"absolute target outside", {"name=door;link;data=" + outside}, "door"},
        {"relative target climbing out", {"name=sub/door;link;data=../../outside"}, "sub/door"},
        {"target not yet existing outside", {"name=door;link;data=../nothing/yet"}, "door"},
        {"climbing through an earlier link", {"name=d/l;link;data=..", "name=door;link;data=d/l/.."}, "door"},
        {"not existing part climbing back", {"name=door;link;data=nothing/../../outside"}, "door"},
    };
    for (const LinkCase& c : link_cases) {
        std::string archive = "badlink" + std::to_string(n) + ".zip";
        make_archive(archive, c.specs);
        std::string target = path("t" + std::to_string(n++));
        EXPECT_EQ(zip_extract(path(archive).c_str(), target.c_str(), nullptr, nullptr), -1) << c.what;
        struct stat st {};
        EXPECT_NE(lstat((target + "/" + c.link).c_str(), &st), 0) << c.what;
    }

    // A link that stays inside may be written through; a name merely containing dots is fine; links
    // to the directory itself, to a sibling through "..", and to a place not made yet are kept.
    make_archive("good.zip",
                 {"name=real/;mode=40755", "name=inlink;link;data=real", "name=inlink/x.txt;data=in",
                  "name=a..b.txt;data=dots", "name=real/up;link;data=../a..b.txt", "name=self;link;data=.",
                  "name=later;link;data=real/not/yet"});
    std::string target = path("good");
    ASSERT_EQ(zip_extract(path("good.zip").c_str(), target.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(read_file(target + "/real/x.txt"), "in");
    EXPECT_EQ(read_file(target + "/a..b.txt"), "dots");
    EXPECT_EQ(read_file(target + "/real/up"), "dots");
    char buf[64] = {};
    ASSERT_GT(readlink((target + "/later").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "real/not/yet");
    struct stat st {};
    ASSERT_EQ(stat((target + "/self").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

} // namespace
