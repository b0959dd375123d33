// What the daemon takes from client-written objects to run widgets: the server invocation key list object
// (hand-written bytes) and the members of a specification that say how to run it and where its results go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/widget_run.h"

namespace {

VESK_OBJKEY key(uint32_t app, uint32_t w0, uint8_t flags = 0, uint32_t ext0 = 0) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = w0;
    k.flags = flags;
    k.ext_obj_id.u32_comp[0] = ext0;
    return k;
}

std::vector<uint8_t> bytes(uint32_t code, uint32_t n, const std::vector<VESK_OBJKEY>& keys,
                           size_t extra = 0) {
    std::vector<uint8_t> b(8 + keys.size() * 40 + extra);
    std::memcpy(b.data(), &code, 4);
    std::memcpy(b.data() + 4, &n, 4);
    for (size_t i = 0; i < keys.size(); ++i)
        std::memcpy(b.data() + 8 + i * 40, &keys[i], 40);
    return b;
}

TEST(WidgetKeyList, ObjectKeyAndLayout) {
    const VESK_OBJKEY k = Filt_svrpmi_list_key();
    const uint8_t expect[40] = {0x00, 0x00, 0x00, 0x30, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
                                0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0x25, 0x24, 0xBD, 0xBD};
    EXPECT_EQ(std::memcmp(&k, expect, 40), 0);
    EXPECT_TRUE(Filt_is_svrpmi_list_key(k));
    EXPECT_FALSE(Filt_is_svrpmi_list_key(key(0x30000000, 0xBDBD2424))); // the grid list
    const std::vector<uint8_t> b = Filt_svrpmi_list_build({key(7, 1), key(7, 2)});
    const uint8_t head[8] = {0x15, 0x07, 0xA5, 0xA5, 2, 0, 0, 0};
    ASSERT_EQ(b.size(), 88u);
    EXPECT_EQ(std::memcmp(b.data(), head, 8), 0);
    std::vector<VESK_OBJKEY> keys;
    ASSERT_EQ(Filt_svrpmi_list_parse(b.data(), b.size(), &keys), Filt_keylist_check::ok);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].obj_id.u32_comp[0], 2u);
}

TEST(WidgetKeyList, ObjectsThatAreNoListAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> b;
        Filt_keylist_check want;
        size_t nkeys;
    };
    const Case cases[] = {
        {"one key", bytes(FILT_SVRPMI_LIST_CODE, 1, {key(5, 9)}), Filt_keylist_check::ok, 1},
        {"count below the room", bytes(FILT_SVRPMI_LIST_CODE, 1, {key(5, 9), key(5, 10)}),
         Filt_keylist_check::ok, 1},
        {"count above the room", bytes(FILT_SVRPMI_LIST_CODE, 3, {key(5, 9), key(5, 10)}),
         Filt_keylist_check::bad_length, 0},
        {"too short", bytes(FILT_SVRPMI_LIST_CODE, 0, {}), Filt_keylist_check::bad_length, 0},
        {"ragged length", bytes(FILT_SVRPMI_LIST_CODE, 1, {key(5, 9)}, 3), Filt_keylist_check::bad_length, 0},
        {"the grid list's code", bytes(0xA5A50709u, 1, {key(5, 9)}), Filt_keylist_check::bad_code, 0},
        {"a null key", bytes(FILT_SVRPMI_LIST_CODE, 2, {key(5, 9), VESK_OBJKEY{}}),
         Filt_keylist_check::null_key, 0},
    };
    for (const Case& c : cases) {
        std::vector<VESK_OBJKEY> keys{key(1, 1)};
        EXPECT_EQ(Filt_svrpmi_list_parse(c.b.data(), c.b.size(), &keys), c.want) << c.what;
        EXPECT_EQ(keys.size(), c.nkeys) << c.what;
    }
}

TEST(WidgetKeyList, KeysAreOneEntryAsTheListComparesThem) {
    struct Case {
        const char* what;
        VESK_OBJKEY a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same", key(5, 9), key(5, 9), true},
        {"other application", key(5, 9), key(6, 9), false},
        {"other object", key(5, 9), key(5, 8), false},
        {"extended ids differ, not in use", key(5, 9, 0, 1), key(5, 9, 0, 2), true},
        {"extended ids differ, in use", key(5, 9, 2, 1), key(5, 9, 2, 2), false},
        {"extended ids equal, in use", key(5, 9, 2, 1), key(5, 9, 2, 1), true},
        {"only one uses the extended id", key(5, 9, 2, 0), key(5, 9, 0, 0), false},
        {"type index differs", key(5, 9, 0x12),
         [] {
             VESK_OBJKEY k = key(5, 9, 0x12);
             k.type_index = 255;
             return k;
         }(),
         true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filt_svrpmi_key_equal(c.a, c.b), c.equal) << c.what;
}

TEST(WidgetRunPlan, SpecificationsSayHowToRun) {
    struct Case {
        const char* what;
        std::string spec;
        int code;
        Filt_wid_kind kind;
        std::string name, model;
        std::vector<std::string> exports;
        unsigned skipped;
    };
    const std::string long_target(200, 't');
    const Case cases[] = {
        {"aggregation",
         R"({"name":"temps","modelName":"cars","exportTo":["a","b",3]})",
         1,
         Filt_wid_kind::aggregation,
         "temps",
         "cars",
         {"a", "b"},
         1},
        {"query by its query name",
         R"({"queryName":"hot","modelName":"cars"})",
         1,
         Filt_wid_kind::query,
         "hot",
         "cars",
         {},
         0},
        {"statistics: its own model, no exports",
         R"({"name":"__orvellan_system_statistics","exportTo":["a"]})",
         1,
         Filt_wid_kind::statistics,
         "__orvellan_system_statistics",
         "__orvellan_twin_statistics",
         {},
         0},
        {"name not text", R"({"name":3,"modelName":"m"})", -4, Filt_wid_kind::aggregation, "", "", {}, 0},
        {"neither name", R"({"modelName":"m"})", -4, Filt_wid_kind::query, "", "", {}, 0},
        {"query name null", R"({"queryName":null,"modelName":"m"})", -4, Filt_wid_kind::query, "", "", {}, 0},
        {"no model", R"({"name":"w"})", -5, Filt_wid_kind::aggregation, "w", "", {}, 0},
        {"model empty", R"({"name":"w","modelName":""})", -5, Filt_wid_kind::aggregation, "w", "", {}, 0},
        {"not JSON", R"({"name":)", -3, Filt_wid_kind::aggregation, "", "", {}, 0},
        {"long target cut",
         R"({"name":"w","modelName":"m","exportTo":[")" + long_target + R"("]})",
         1,
         Filt_wid_kind::aggregation,
         "w",
         "m",
         {long_target.substr(0, FILT_WID_NAME_MAX)},
         0},
    };
    for (const Case& c : cases) {
        const Filt_wid_run r = Filt_wid_run_plan(c.spec.data(), c.spec.size());
        EXPECT_EQ(r.code, c.code) << c.what;
        if (r.code != 1)
            continue;
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.model, c.model) << c.what;
        EXPECT_EQ(r.exports, c.exports) << c.what;
        EXPECT_EQ(r.skipped_exports, c.skipped) << c.what;
    }
}

TEST(WidgetRunPlan, ExportTargetsAreBounded) {
    std::string spec = R"({"name":"w","modelName":"m","exportTo":[)";
    for (unsigned i = 0; i < FILT_WID_MAX_EXPORTS + 10; ++i)
        spec += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    spec += "]}";
    const Filt_wid_run r = Filt_wid_run_plan(spec.data(), spec.size());
    EXPECT_EQ(r.exports.size(), FILT_WID_MAX_EXPORTS);
    EXPECT_EQ(r.skipped_exports, 10u);
}

} // namespace
