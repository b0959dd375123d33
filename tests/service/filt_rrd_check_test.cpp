// What a proxy's refresh accepts of a remote store's read reply: a table of replies another site may send,
// each with the verdict, and the metadata checks that keep a remote object's timeout within what the store
// holds.
#include <gtest/gtest.h>

#include <cstring>

#include "service/filt_rrd_check.h"

namespace {

TEST(FiltRrdCheck, RemoteReadRepliesAreClassifiedOrRefused) {
    constexpr ULONG M = FILT_RRD_META_LEN;
    struct Case {
        const char* what;
        FILT_RRD_REPLY r;
        Filt_rrd_kind want;
    } cases[] = {
        {"current version, nothing to copy", {1, 0, 0, 0}, Filt_rrd_kind::unchanged},
        {"taken over, nothing to copy", {2, 0, 0, 0}, Filt_rrd_kind::unchanged},
        {"metadata only", {1, M, 0, 0}, Filt_rrd_kind::data},
        {"data, properties and key string", {1, M + 100, 20, 12}, Filt_rrd_kind::data},
        {"taken over with data", {2, M + 1, 0, 0}, Filt_rrd_kind::data},
        {"a result of 0", {0, M + 10, 0, 0}, Filt_rrd_kind::refused},
        {"a result of 0 without data", {0, 0, 0, 0}, Filt_rrd_kind::refused},
        {"a result the read cannot have", {3, M, 0, 0}, Filt_rrd_kind::refused},
        {"a negative result", {-104, 0, 0, 0}, Filt_rrd_kind::refused},
        {"metadata one byte short", {1, M - 1, 0, 0}, Filt_rrd_kind::refused},
        {"a few bytes of data", {1, 7, 0, 0}, Filt_rrd_kind::refused},
        {"properties without data", {1, 0, 40, 0}, Filt_rrd_kind::refused},
        {"a key string without data", {1, 0, 0, 9}, Filt_rrd_kind::refused},
        {"an object too large", {1, M + FILT_RRD_MAX_BODY, 1, 0}, Filt_rrd_kind::refused},
        {"lengths that overflow together",
         {1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
         Filt_rrd_kind::refused},
        {"the largest object", {1, M + FILT_RRD_MAX_BODY, 0, 0}, Filt_rrd_kind::data},
    };
    for (const Case& c : cases) {
        const char* why = nullptr;
        EXPECT_EQ(Filt_rrd_check_reply(c.r, &why), c.want) << c.what;
        if (c.want == Filt_rrd_kind::refused) {
            EXPECT_NE(why, nullptr) << c.what << ": a refusal says why";
        }
    }
}

TEST(FiltRrdCheck, MetadataTimeoutsAndIndexBlock) {
    struct Case {
        const char* what;
        uint32_t timeout;
        uint8_t granularity;
        bool ok;
        ULONG word;
    } cases[] = {
        {"no timeout", 0, 0, true, 0},
        {"no timeout in seconds", 0, 1, true, 0},
        {"minutes", 90, 0, true, 90},
        {"seconds", 30, 1, true, 30 | FILT_RRD_TIMEOUT_SECONDS},
        {"longest in seconds", FILT_RRD_MAX_TIMEOUT_SECONDS, 1, true,
         FILT_RRD_MAX_TIMEOUT_SECONDS | FILT_RRD_TIMEOUT_SECONDS},
        {"longest in minutes", FILT_RRD_MAX_TIMEOUT_SECONDS / 60, 0, true, FILT_RRD_MAX_TIMEOUT_SECONDS / 60},
        {"seconds above the longest", FILT_RRD_MAX_TIMEOUT_SECONDS + 1, 1, false, 0},
        {"minutes above the longest", FILT_RRD_MAX_TIMEOUT_SECONDS / 60 + 1, 0, false, 0},
        {"minutes that overflow as seconds", 0xFFFFFFFFu, 0, false, 0},
        {"an unknown granularity", 5, 2, false, 0},
    };
    for (const Case& c : cases) {
        VESK_OBJ_METADATA md;
        std::memset(&md, 0, sizeof md);
        md.timeout = c.timeout;
        md.timeout_granularity = c.granularity;
        FILT_RRD_META out{0xEEEEEEEEu, 0xEEEEEEEEu};
        const char* why = nullptr;
        ASSERT_EQ(Filt_rrd_check_meta(md, &out, &why), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out.timeout, c.word) << c.what;
            EXPECT_EQ(out.index_len, 0u) << c.what;
        } else {
            EXPECT_NE(why, nullptr) << c.what;
        }
    }
    // Any set index value gives the object its index block.
    VESK_OBJ_METADATA md;
    std::memset(&md, 0, sizeof md);
    md.index_spec[5].index = 5;
    md.index_spec[5].flags = VESK_INDEX_SPEC_FLAG_SET;
    FILT_RRD_META out{};
    ASSERT_TRUE(Filt_rrd_check_meta(md, &out, nullptr));
    EXPECT_EQ(out.index_len, FILT_RRD_INDEX_LEN);
}

TEST(FiltRrdCheck, MetadataRecordLayout) {
    // The remote object's metadata leads its data in the reply: the record is the client library's.
    static_assert(sizeof(VESK_OBJ_METADATA) == 448);
    static_assert(offsetof(VESK_OBJ_METADATA, timeout) == 324);
    static_assert(offsetof(VESK_OBJ_METADATA, timeout_granularity) == 335);
    UCHAR raw[448] = {};
    raw[324] = 0x2C; // 300 seconds, little-endian
    raw[325] = 0x01;
    raw[335] = 1;
    VESK_OBJ_METADATA md;
    std::memcpy(&md, raw, sizeof md);
    FILT_RRD_META out{};
    ASSERT_TRUE(Filt_rrd_check_meta(md, &out, nullptr));
    EXPECT_EQ(out.timeout, 300u | FILT_RRD_TIMEOUT_SECONDS);
}

// The end of a proxy read that obtained nothing: the proxy is removed only when every store asked said that
// the object does not exist; an unreachable, failing, not-ready store or one that holds only a proxy keeps
// it.
TEST(FiltRrdCheck, ProxyIsRemovedOnlyWhenEveryStoreSaysTheObjectIsGone) {
    auto out = [](auto&& fill) {
        FILT_RRD_OUTCOME o;
        fill(o);
        return o;
    };
    struct Case {
        const char* what;
        FILT_RRD_OUTCOME o;
        bool set_up;
        int result;
        bool remove;
        int completion;
    } cases[] = {
        {"the only store: not found", out([](auto& o) { o.not_found = true, o.asked = o.definite = 1; }),
         true, -4, true, 0},
        {"two stores: both not found", out([](auto& o) { o.not_found = true, o.asked = o.definite = 2; }),
         true, -4, true, 0},
        {"not found, the other unreachable", out([](auto& o) {
             o.not_found = o.access_err = true, o.access_rc = -104, o.asked = 2, o.definite = 1;
         }),
         true, -15, false, -1},
        {"not found, the other not ready",
         out([](auto& o) { o.not_found = o.not_ready = true, o.asked = 2, o.definite = 1; }), true, -9, false,
         1},
        {"not found, the other holds a proxy",
         out([](auto& o) { o.not_found = o.proxy_found = true, o.asked = 2, o.definite = 1; }), true, -9,
         false, 1},
        {"only a proxy elsewhere", out([](auto& o) { o.proxy_found = true, o.asked = 1; }), true, -9, false,
         1},
        {"unreachable", out([](auto& o) { o.access_err = true, o.access_rc = -104, o.asked = 1; }), true, -15,
         false, -1},
        {"locked at the remote store",
         out([](auto& o) { o.access_err = true, o.access_rc = -112, o.asked = 1; }), true, -2, false, -1},
        {"user refused", out([](auto& o) { o.access_err = true, o.access_rc = -124, o.asked = 1; }), true,
         -14, false, -1},
        {"not ready", out([](auto& o) { o.not_ready = true, o.asked = 1; }), true, -9, false, -1},
        {"not served there", out([](auto& o) { o.not_impl = true, o.asked = 1; }), true, -19, false, -1},
        {"no store, set up", out([](auto& o) { o.no_store = true; }), true, -16, false, -1},
        {"no store, before set-up", out([](auto& o) { o.no_store = true; }), false, -7, false, -1},
        {"nothing said", out([](auto&) {}), true, -3, false, -1},
    };
    for (const Case& c : cases) {
        const FILT_RRD_VERDICT v = Filt_rrd_verdict(c.o, c.set_up, -3);
        EXPECT_EQ(v.result, c.result) << c.what;
        EXPECT_EQ(v.remove_proxy, c.remove) << c.what;
        EXPECT_EQ(v.completion, c.completion) << c.what;
    }
}

} // namespace
