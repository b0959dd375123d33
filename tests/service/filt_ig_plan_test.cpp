// The pure half of invocation grids: the IG list object's checks against hand-written bytes, the grid
// request's layout, and the worker command lines built from grid objects, including the values a grid
// object may not smuggle onto a command line.
#include <gtest/gtest.h>

#include <cstring>

#include "service/filt_ig.h"

namespace {

VESK_OBJKEY grid_key(uint32_t id, uint32_t type) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = id;
    k.obj_id.u32_comp[1] = type;
    k.obj_id.u32_comp[2] = FILT_IGOBJ_MARK;
    return k;
}

std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> list_bytes(uint32_t code, uint32_t count, const std::vector<VESK_OBJKEY>& keys,
                                size_t extra = 0) {
    std::vector<uint8_t> b = le32(code);
    for (uint8_t x : le32(count))
        b.push_back(x);
    for (const VESK_OBJKEY& k : keys) {
        const auto* p = reinterpret_cast<const uint8_t*>(&k);
        b.insert(b.end(), p, p + sizeof k);
    }
    b.resize(b.size() + extra, 0);
    return b;
}

TEST(FiltIgList, HandWrittenBytes) {
    // Code 0xA5A50709, one key: application 0x30000005, grid 7 of type 3, tag 0xBDBD3535.
    std::vector<uint8_t> b = {0x09, 0x07, 0xA5, 0xA5, 0x01, 0x00, 0x00, 0x00};
    // Application id, flags, type index, reserved; the extended id (16 zero bytes); the object id.
    const std::vector<uint8_t> key = {0x05, 0x00, 0x00, 0x30, 0,    0,    0,    0,    0, 0, 0,    0, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0x07, 0, 0, 0,
                                      0x03, 0,    0,    0,    0x35, 0x35, 0xBD, 0xBD, 0, 0, 0,    0};
    ASSERT_EQ(key.size(), 40u);
    b.insert(b.end(), key.begin(), key.end());
    std::vector<VESK_OBJKEY> keys;
    ASSERT_EQ(Filt_iglist_parse(b.data(), b.size(), &keys), Filt_iglist_check::ok);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(Filt_ig_key_equal(keys[0], grid_key(7, 3)));
    EXPECT_EQ(Filt_iglist_build(keys), b);
}

TEST(FiltIgList, RefusesWhatDoesNotFit) {
    const VESK_OBJKEY a = grid_key(1, 3), b = grid_key(2, 2);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Filt_iglist_check want;
        size_t nkeys;
    };
    const Case cases[] = {
        {"two keys", list_bytes(FILT_IGHDR_CODE, 2, {a, b}), Filt_iglist_check::ok, 2},
        {"count below the keys held", list_bytes(FILT_IGHDR_CODE, 1, {a, b}), Filt_iglist_check::ok, 1},
        {"empty object", {}, Filt_iglist_check::bad_length, 0},
        {"head only", list_bytes(FILT_IGHDR_CODE, 0, {}), Filt_iglist_check::bad_length, 0},
        {"47 bytes", list_bytes(FILT_IGHDR_CODE, 1, {}, 39), Filt_iglist_check::bad_length, 0},
        {"not 8 plus 40s", list_bytes(FILT_IGHDR_CODE, 1, {a}, 3), Filt_iglist_check::bad_length, 0},
        {"count beyond the length", list_bytes(FILT_IGHDR_CODE, 3, {a, b}), Filt_iglist_check::bad_length, 0},
        {"huge count", list_bytes(FILT_IGHDR_CODE, 0xFFFFFFFFu, {a}), Filt_iglist_check::bad_length, 0},
        {"wrong code", list_bytes(0xA5A50715u, 1, {a}), Filt_iglist_check::bad_code, 0},
        {"null key", list_bytes(FILT_IGHDR_CODE, 2, {a, VESK_OBJKEY{}}), Filt_iglist_check::null_key, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VESK_OBJKEY> keys;
        EXPECT_EQ(Filt_iglist_parse(c.bytes.data(), c.bytes.size(), &keys), c.want);
        EXPECT_EQ(keys.size(), c.nkeys);
    }
}

TEST(FiltIgList, KeysCompareAsTheListDoes) {
    VESK_OBJKEY a = grid_key(5, 3), b = grid_key(5, 3);
    EXPECT_TRUE(Filt_ig_key_equal(a, b));
    b.ext_obj_id.u32_comp[0] = 9; // ignored while neither key uses the extended id
    EXPECT_TRUE(Filt_ig_key_equal(a, b));
    b.flags = VESK_OBJKEY_FLAG_EXT_ID;
    EXPECT_FALSE(Filt_ig_key_equal(a, b));
    a.flags = VESK_OBJKEY_FLAG_EXT_ID;
    EXPECT_FALSE(Filt_ig_key_equal(a, b));
    a.ext_obj_id.u32_comp[0] = 9;
    EXPECT_TRUE(Filt_ig_key_equal(a, b));
    EXPECT_FALSE(Filt_ig_key_equal(grid_key(5, 3), grid_key(5, 2)));
    EXPECT_TRUE(Filt_is_grid_key(grid_key(5, 3)));
    VESK_OBJKEY other = grid_key(5, 3);
    other.obj_id.u32_comp[2] = 0xBDBD1919;
    EXPECT_FALSE(Filt_is_grid_key(other));
}

TEST(FiltIgReq, Layout) {
    // A stop request (type 2) for grid 7: the key, then the type.
    FILT_IGREQ r{};
    r.key = grid_key(7, 3);
    r.type = FILT_IGREQ_STOP;
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(p[0], 0x05);
    EXPECT_EQ(p[3], 0x30);
    EXPECT_EQ(p[24], 0x07);
    EXPECT_EQ(p[32], 0x35);
    EXPECT_EQ(p[40], 0x02);
    EXPECT_EQ(p[44], 0x00);
}

// ---- worker command lines ---------------------------------------------------------------------------

Filt_ig_host host() {
    Filt_ig_host h;
    h.install_dir = "/opt/vesk/";
    h.java_home = "/opt/jdk";
    h.ncpus = 4;
    h.svr_port = 2721;
    return h;
}

MGTI_IGOBJ grid_obj(const char* args, const char* jar = "", uint32_t flags = 0) {
    MGTI_IGOBJ o{};
    std::strncpy(o.name, "grid", sizeof o.name);
    std::strncpy(o.worker_args, args, sizeof o.worker_args);
    std::strncpy(o.jar_dir, jar, sizeof o.jar_dir);
    o.flags = flags;
    return o;
}

using Argv = std::vector<std::string>;

TEST(FiltIgLaunch, ProgramsAndArgumentsByType) {
    const MGTI_IGOBJ none = grid_obj("");
    std::string why;
    struct Case {
        uint32_t type;
        uint32_t id;
        std::string program;
        Argv argv;
    };
    const Case cases[] = {
        {MGTI_IG_TYPE_C, 123, "/opt/vesk/vesk_c_ig_wkr", {"123"}},
        {MGTI_IG_TYPE_C, 0x80000001u, "/opt/vesk/vesk_c_ig_wkr", {"-2147483647"}},
        {MGTI_IG_TYPE_DOTNET, 123, "/opt/vesk/vesk_ig_wkr.exe", {" 123"}},
        {MGTI_IG_TYPE_BOOTSTRAP,
         0x80000001u,
         "/opt/vesk/Pellicote/Pellistarter",
         {"/opt/vesk/Pellicote/Pellistarter", "2147483649", "2721"}},
        {MGTI_IG_TYPE_NODE,
         9,
         "/opt/vesk/node",
         {"node", "/opt/vesk/node_modules/dtwin-model-ig-runner/index.js", "9"}},
        {MGTI_IG_TYPE_JAVA,
         9,
         "/opt/jdk/bin/java",
         {"java", "-cp", "/opt/vesk/java_api/*:/opt/vesk/java_api/.:/opt/vesk/java_api/lib/*",
          "-DVESK_HOME=/opt/vesk", "com.orvellanworks.vesk.client.pmi.InvocationWorker", "9", "1", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::vector<Filt_ig_launch> l = Filt_ig_launches(c.type, c.id, &none, host(), &why);
        ASSERT_EQ(l.size(), 1u) << why;
        EXPECT_EQ(l[0].program, c.program);
        EXPECT_EQ(l[0].argv, c.argv);
    }
    // Without a readable grid object the same command lines (nothing of the object to take).
    EXPECT_EQ(Filt_ig_launches(MGTI_IG_TYPE_C, 123, nullptr, host(), &why).at(0).argv, Argv{"123"});
}

TEST(FiltIgLaunch, JavaSizesJarDirectoryAndWorkersPerProcessor) {
    std::string why;
    const MGTI_IGOBJ o = grid_obj(" -Xmx512m\t-Xss4M\n", "mylib", 0x1 | 0x2);
    Filt_ig_host h = host();
    h.ncpus = 48;
    const std::vector<Filt_ig_launch> l = Filt_ig_launches(MGTI_IG_TYPE_JAVA, 77, &o, h, &why);
    ASSERT_EQ(l.size(), 32u) << why;
    for (size_t i = 0; i < l.size(); ++i) {
        const Argv want = {"java",
                           "-Xmx512m",
                           "-Xss4M",
                           "-cp",
                           "/opt/vesk/java_api/*:/opt/vesk/java_api/.:/opt/vesk/java_api/lib/*:"
                           "/opt/vesk/java_api/lib/mylib/*",
                           "-DVESK_HOME=/opt/vesk",
                           "com.orvellanworks.vesk.client.pmi.InvocationWorker",
                           "77",
                           "32",
                           std::to_string(i)};
        EXPECT_EQ(l[i].argv, want);
    }
    const MGTI_IGOBJ kdm = grid_obj("", "jars");
    const auto one = Filt_ig_launches(MGTI_IG_TYPE_JAVA, 77, &kdm, h, &why);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(one[0].argv.at(2).find(":/opt/vesk/java_api/kdmlib/jars/*"), std::string::npos);
    const MGTI_IGOBJ node = grid_obj("--max-old-space-size=4096");
    EXPECT_EQ(Filt_ig_launches(MGTI_IG_TYPE_NODE, 1, &node, h, &why).at(0).argv.at(1),
              "--max-old-space-size=4096");
}

TEST(FiltIgLaunch, RefusesOptionsPathsAndBadSettings) {
    struct Case {
        const char* name;
        uint32_t type;
        MGTI_IGOBJ obj;
        Filt_ig_host host;
    };
    Filt_ig_host no_java = host(), rel_java = host(), no_dir = host(), rel_dir = host(), colon = host();
    no_java.java_home.clear();
    rel_java.java_home = "jdk";
    no_dir.install_dir.clear();
    rel_dir.install_dir = "vesk/";
    colon.install_dir = "/opt/a:b/";
    const Case cases[] = {
        {"a command on out of memory", MGTI_IG_TYPE_JAVA, grid_obj("-XX:OnOutOfMemoryError=sh"), host()},
        {"an agent", MGTI_IG_TYPE_JAVA, grid_obj("-javaagent:/tmp/a.jar"), host()},
        {"another main class", MGTI_IG_TYPE_JAVA, grid_obj("Evil"), host()},
        {"a jar to run", MGTI_IG_TYPE_JAVA, grid_obj("-jar"), host()},
        {"a path", MGTI_IG_TYPE_JAVA, grid_obj("/etc/passwd"), host()},
        {"a property", MGTI_IG_TYPE_JAVA, grid_obj("-Djava.library.path=/tmp"), host()},
        {"a size without digits", MGTI_IG_TYPE_JAVA, grid_obj("-Xmx"), host()},
        {"a size with junk", MGTI_IG_TYPE_JAVA, grid_obj("-Xmx1g;rm"), host()},
        {"a node size on java", MGTI_IG_TYPE_JAVA, grid_obj("--max-old-space-size=1"), host()},
        {"a java size on node", MGTI_IG_TYPE_NODE, grid_obj("-Xmx1g"), host()},
        {"a script for node", MGTI_IG_TYPE_NODE, grid_obj("/tmp/x.js"), host()},
        {"node code", MGTI_IG_TYPE_NODE, grid_obj("--eval=process.exit()"), host()},
        {"a jar directory upwards", MGTI_IG_TYPE_JAVA, grid_obj("", "../../tmp"), host()},
        {"a jar directory path", MGTI_IG_TYPE_JAVA, grid_obj("", "a/b"), host()},
        {"a jar directory option", MGTI_IG_TYPE_JAVA, grid_obj("", "-x"), host()},
        {"a hidden jar directory", MGTI_IG_TYPE_JAVA, grid_obj("", ".x"), host()},
        {"no JAVA_HOME", MGTI_IG_TYPE_JAVA, grid_obj(""), no_java},
        {"a relative JAVA_HOME", MGTI_IG_TYPE_JAVA, grid_obj(""), rel_java},
        {"a class path separator in the directory", MGTI_IG_TYPE_JAVA, grid_obj(""), colon},
        {"no installation directory", MGTI_IG_TYPE_C, grid_obj(""), no_dir},
        {"a relative installation directory", MGTI_IG_TYPE_NODE, grid_obj(""), rel_dir},
        {"an unknown type", 9, grid_obj(""), host()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_TRUE(Filt_ig_launches(c.type, 5, &c.obj, c.host, &why).empty());
        EXPECT_FALSE(why.empty());
    }
    // Worker arguments mean nothing to the C, .NET and bootstrapper workers: their command lines stay fixed.
    std::string why;
    const MGTI_IGOBJ args = grid_obj("-Xmx1g --evil");
    EXPECT_EQ(Filt_ig_launches(MGTI_IG_TYPE_C, 5, &args, host(), &why).at(0).argv, Argv{"5"});
}

TEST(FiltIgLaunch, TokensBeyondTheVectorAreDropped) {
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "-Xss1m ";
    const MGTI_IGOBJ o = grid_obj(text.c_str());
    std::string why;
    const auto l = Filt_ig_launches(MGTI_IG_TYPE_JAVA, 5, &o, host(), &why);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].argv.size(), 1u + 23u + 7u); // at most 31 entries and the terminating null
}

} // namespace

// Twin grids are known by their names: "__<model>_IG...", and only those.
TEST(FiltIgPlan, TwinGridNames) {
    const struct {
        const char* name;
        const char* model; // nullptr: not a twin grid
    } cases[] = {
        {"__Pump_IG", "Pump"},    {"__Pump_IG7", "Pump"}, {"__Pump__IG", "Pump"}, {"__Pump_IG_more", "Pump"},
        {"__Pump_grid", nullptr}, {"Pump_IG", nullptr},   {"_Pump_IG", nullptr},  {"__Pump", nullptr},
        {"__", nullptr},          {"__Pump_ig", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        std::string model;
        const bool dt = Filt_ig_dt_model(c.name, 256, &model);
        EXPECT_EQ(dt, c.model != nullptr) << c.name;
        if (c.model != nullptr)
            EXPECT_EQ(model, c.model) << c.name;
    }
    // A name that fills its field without a terminating zero is read within the field.
    char full[8] = {'_', '_', 'P', '_', 'I', 'G', 'x', 'y'};
    std::string model;
    EXPECT_TRUE(Filt_ig_dt_model(full, sizeof full, &model));
    EXPECT_EQ(model, "P");
}
