// The service's object interface for callers in the daemon's process, over a scripted partition access that
// records what each request carried and ends it the way the partition layer does: keys and timeouts a
// caller may not pass are refused before anything is sent; creates and updates carry their object with the
// data and the request kind; reads and removes carry a request descriptor; a remove first looks for the
// object's dependents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The service's header first: the client protocol's constants must precede the partition records' macros.
#include "service/filt.h"

#include "../store/stor_test_util.h"

namespace {

using stor_test::mgr;

struct Sent {
    ULONG partno;
    UCHAR is_update, option;
    uintptr_t cookie;
    UCHAR req_type;
    VESK_OBJKEY key;
    ULONG len;
    std::string data;
};
std::vector<Sent> g_sent;
FILT_STATE* g_filt = nullptr;

int scripted_access(void*, ULONG partno, UCHAR, UCHAR is_update, UCHAR option, uintptr_t cookie,
                    PART_USER_HDR* preq, ULONG len) {
    auto* h = reinterpret_cast<STOR_OBJHDR*>(preq);
    Sent s{partno, is_update, option, cookie, h->req_type, h->key, len, {}};
    if (h->pdsc != nullptr && is_update && h->req_type != FILT_REMOVE_REQ) {
        const ULONG off = Stor_hdr_len(h);
        s.data.assign(reinterpret_cast<const char*>(h) + off, len - off);
    }
    g_sent.push_back(s);
    if (is_update && h->req_type != FILT_REMOVE_REQ) {
        EXPECT_EQ(h->pdsc->ref_count, 1) << "the request's reference is the object's only one";
        Stor_release_obj(mgr(), h->pdsc);
        return 1;
    }
    const bool dep_read = !is_update && (h->key.app_id & 0xF0000000u) == STOR_APPID_SPACE_DEPEND;
    const LONG req_id = LONG(preq->req_id);
    auto* r = reinterpret_cast<FILT_REQ*>(reinterpret_cast<char*>(preq) - offsetof(FILT_REQ, req_hdr));
    EXPECT_EQ(r->ref_count, 1);
    r->ref_count = 0;
    Filt_free_req(g_filt, r);
    // A dependency record read on behalf of a remove: there is none.
    if (dep_read) {
        FILT_REVENT_RESULT res{-109, 0, nullptr, nullptr};
        EXPECT_EQ(Filt_revent_signal(g_filt, cookie, req_id, &res), 1);
    }
    return 1;
}

class FiltLocalObj : public ::testing::Test {
protected:
    void SetUp() override {
        pfilt_ = new FILT_STATE{};
        Filt_state_init(pfilt_, 2, 0x7F000001, mgr());
        pfilt_->access_fn = scripted_access;
        g_filt = pfilt_;
        g_sent.clear();
    }
    void TearDown() override {
        Filt_state_cleanup(pfilt_);
        delete pfilt_;
    }
    FILT_STATE* pfilt_ = nullptr;
};

VESK_OBJKEY key(ULONG app, ULONG o0) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = o0;
    return k;
}

TEST_F(FiltLocalObj, RefusedBeforeAnythingIsSent) {
    VESK_OBJKEY out_of_range = key(5, 4000);
    out_of_range.flags = VESK_OBJKEY_FLAG_PARTNO; // names partition 4000
    const VESK_OBJKEY null_key{};
    const VESK_OBJKEY good = key(5, 1);
    struct Case {
        const char* what;
        int (*call)(FILT_STATE*, const VESK_OBJKEY*, ULONG timeout);
        const VESK_OBJKEY* pkey;
        ULONG timeout;
        int rc;
    };
    auto store = [](FILT_STATE* f, const VESK_OBJKEY* k, ULONG t) {
        return Filt_store_obj(f, t, 1, "ab", 2, k);
    };
    auto update = [](FILT_STATE* f, const VESK_OBJKEY* k, ULONG) {
        return Filt_update_obj(f, 1, "ab", 2, k);
    };
    auto read = [](FILT_STATE* f, const VESK_OBJKEY* k, ULONG) { return Filt_read_obj(f, 1, k); };
    auto remove = [](FILT_STATE* f, const VESK_OBJKEY* k, ULONG) { return Filt_remove_obj(f, 1, k); };
    const Case cases[] = {
        {"store, null key", store, &null_key, 0, -1},
        {"store, timeout word too large", store, &good, 0x400000, -1},
        {"store, minutes past the wheel", store, &good, 0x3FFFFF, -1},
        {"store, one minute past the wheel", store, &good, STOR_DEF_MAX_TIMEOUT / 60 + 1, -1},
        {"store, partition out of range", store, &out_of_range, 0, -1},
        {"update, null key", update, &null_key, 0, -1},
        {"update, no key", update, nullptr, 0, -1},
        {"read, null key", read, &null_key, 0, -1},
        {"read, partition out of range", read, &out_of_range, 0, -1},
        {"remove, null key", remove, &null_key, 0, -1},
        {"remove, partition out of range", remove, &out_of_range, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(pfilt_, c.pkey, c.timeout), c.rc) << c.what;
        EXPECT_TRUE(g_sent.empty()) << c.what;
    }
    EXPECT_EQ(pfilt_->nreq, 0u);
}

TEST_F(FiltLocalObj, CreatesAndUpdatesCarryTheirObject) {
    const VESK_OBJKEY k = key(5, 77);
    ASSERT_EQ(Filt_store_obj(pfilt_, STOR_DEF_MAX_TIMEOUT / 60, 0xC00C1E, "hello", 5, &k), 1)
        << "the largest timeout in minutes the store's wheel holds";
    ASSERT_EQ(Filt_update_obj(pfilt_, 0xC00C1F, "bye", 3, &k), 1);
    ASSERT_EQ(g_sent.size(), 2u);
    const ULONG partno = Stor_get_partno(&k);
    const UCHAR kinds[] = {FILT_STORE_OBJ, FILT_UPDATE_OBJ};
    const char* data[] = {"hello", "bye"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Sent& s = g_sent[i];
        EXPECT_EQ(s.partno, partno);
        EXPECT_EQ(s.is_update, 1);
        EXPECT_EQ(s.option, 1) << "the answer carries the result code";
        EXPECT_EQ(s.cookie, uintptr_t(0xC00C1E + i));
        EXPECT_EQ(s.req_type, kinds[i]);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(s.key, k));
        EXPECT_GE(s.len, sizeof(STOR_OBJHDR));
        EXPECT_EQ(s.data, data[i]);
    }
}

TEST_F(FiltLocalObj, ReadsAndRemovesCarryARequestDescriptor) {
    const VESK_OBJKEY k = key(5, 78);
    ASSERT_EQ(Filt_read_obj(pfilt_, 0xAA, &k), 1);
    ASSERT_EQ(Filt_remove_obj(pfilt_, 0xBB, &k), 1);
    // The read, then the remove's look for a dependency record, then the remove itself.
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].req_type, FILT_READ_REQ);
    EXPECT_EQ(g_sent[0].is_update, 0);
    EXPECT_EQ(g_sent[0].cookie, uintptr_t(0xAA));
    EXPECT_EQ(g_sent[0].len, FILT_REQ_HDR_LEN);
    EXPECT_EQ(g_sent[1].key.app_id & 0xF0000000u, STOR_APPID_SPACE_DEPEND);
    EXPECT_EQ(g_sent[2].req_type, FILT_REMOVE_REQ);
    EXPECT_EQ(g_sent[2].is_update, 1);
    EXPECT_EQ(g_sent[2].cookie, uintptr_t(0xBB));
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(g_sent[2].key, k));
    EXPECT_EQ(pfilt_->nreq, 0u) << "every descriptor went back to its pool";
}

} // namespace
