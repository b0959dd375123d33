// The blocking requests and request objects over a scripted partition access: what a synchronous read hands
// back (data from a block or from received frames, no data, errors, a buffer that cannot be had), how a
// request object's own reference is given back on every path, and which request objects are one block and
// which are frame lists. The scripted access answers the way the partition layer does: through the waiter's
// handle, on the caller's thread or another, and ends every accepted request once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

// The service's header first: the client protocol's constants must precede the partition records' macros.
#include "service/filt.h"

#include "../store/stor_test_util.h"

namespace {

using stor_test::mgr;
using stor_test::pkey;

struct Script {
    enum Mode { kAnswerObj, kAnswerCode, kNotLocal, kOtherThread } mode = kAnswerObj;
    LONG code = 1;
    STOR_OBJDSC* obj = nullptr; // handed to the reader with a reference of its own
    FILT_STATE* pfilt = nullptr;
    // What the last call carried.
    ULONG partno = 0;
    UCHAR lcl_only = 0, is_update = 0;
    ULONG lock_tkt = 0;
    ULONG len = 0;
    int calls = 0;
};
Script g_script;

// The partition layer's end of a request: a read's descriptor goes back to its pool, an update's object
// loses the request's reference.
void request_done(PART_USER_HDR* preq, UCHAR is_update) {
    auto* h = reinterpret_cast<STOR_OBJHDR*>(preq);
    if (is_update) {
        Stor_release_obj(mgr(), h->pdsc);
        return;
    }
    auto* r = reinterpret_cast<FILT_REQ*>(reinterpret_cast<char*>(preq) - offsetof(FILT_REQ, req_hdr));
    ASSERT_EQ(r->ref_count, 1);
    r->ref_count = 0;
    Filt_free_req(g_script.pfilt, r);
}

int scripted_access(void*, ULONG partno, UCHAR lcl_only, UCHAR is_update, UCHAR, uintptr_t cookie,
                    PART_USER_HDR* preq, ULONG len) {
    Script& s = g_script;
    s.calls++;
    s.partno = partno;
    s.lcl_only = lcl_only;
    s.is_update = is_update;
    s.lock_tkt = preq->lock_tkt.ulong_val;
    s.len = len;
    if (s.mode == Script::kNotLocal)
        return -2;
    const LONG req_id = LONG(preq->req_id);
    auto answer = [=] {
        FILT_REVENT_RESULT r{g_script.code, 9, nullptr, nullptr};
        if (g_script.mode != Script::kAnswerCode && g_script.obj != nullptr) {
            Stor_acquire_obj(mgr(), g_script.obj);
            r.pdsc = g_script.obj;
        }
        // The end of the request may come before the answer; here it does, so that a test that looks at
        // references once the answer is in finds them settled.
        request_done(preq, is_update);
        EXPECT_EQ(Filt_revent_signal(g_script.pfilt, cookie, req_id, &r), 1);
    };
    if (s.mode == Script::kOtherThread)
        std::thread(answer).detach();
    else
        answer();
    return 1;
}

class FiltAccess : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Filt_state_init(&filt_, 4, 0x0A000001, mgr());
        filt_.access_fn = scripted_access;
        g_script = Script{};
        g_script.pfilt = &filt_;
        Filt_revent_init(&filt_, &w_);
    }
    void TearDown() override {
        Filt_revent_release(&filt_, &w_);
        Filt_state_cleanup(&filt_);
    }
    // A request object holding bytes i*3 at data offset i, with a reference of the test's own so that it
    // outlives the requests and its count can be looked at.
    STOR_OBJDSC* reqobj(ULONG data_len, UCHAR use_alloc = 0) {
        VESK_OBJKEY k = pkey(3, data_len);
        STOR_OBJDSC* d = Filt_alloc_reqobj(&filt_, data_len, 0, 0, 0, 5, &k, use_alloc);
        EXPECT_NE(d, nullptr);
        std::vector<UCHAR> bytes(data_len);
        for (ULONG i = 0; i < data_len; ++i)
            bytes[i] = UCHAR(i * 3);
        stor_obj_write(d, Stor_hdr_len(d->phdr), bytes.data(), data_len);
        Stor_acquire_obj(mgr(), d);
        return d;
    }

    FILT_STATE filt_;
    FILT_REVENT w_{};
};

TEST_F(FiltAccess, ReadSyncCopiesTheDataOut) {
    struct Case {
        const char* name;
        ULONG data_len;
        UCHAR use_alloc;
        Script::Mode mode;
    } cases[] = {
        {"one block", 100, 0, Script::kAnswerObj},
        {"frame list", 9000, 0, Script::kAnswerObj},
        {"frame list answered on another thread", 9000, 0, Script::kOtherThread},
        {"large block", 9000, 1, Script::kAnswerObj},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STOR_OBJDSC* d = reqobj(c.data_len, c.use_alloc);
        EXPECT_EQ(d->is_alloc != 0, c.use_alloc || c.data_len <= 512);
        g_script.mode = c.mode;
        g_script.obj = d;
        VESK_OBJKEY k = d->phdr->key;
        void* buf = nullptr;
        ULONG len = 0;
        ASSERT_EQ(Filt_read_sync(&filt_, 0, &buf, &len, &w_, &k), 1);
        ASSERT_EQ(len, c.data_len);
        const auto* b = static_cast<const UCHAR*>(buf);
        bool same = true;
        for (ULONG i = 0; i < len; ++i)
            same = same && b[i] == UCHAR(i * 3);
        EXPECT_TRUE(same);
        Sys_free(buf);
        EXPECT_EQ(g_script.partno, 3u);
        EXPECT_EQ(g_script.is_update, 0);
        EXPECT_EQ(g_script.len, FILT_REQ_HDR_LEN);
        // The reader gave back the reference it was handed; ours is the last.
        EXPECT_EQ(d->ref_count, 1);
        Stor_release_obj(mgr(), d);
    }
    EXPECT_EQ(filt_.nreq, 0u);
}

TEST_F(FiltAccess, ReadSyncResults) {
    STOR_OBJDSC* empty = reqobj(0);
    g_script.obj = empty;
    VESK_OBJKEY k = empty->phdr->key;
    void* buf = reinterpret_cast<void*>(1);
    ULONG len = 7;
    EXPECT_EQ(Filt_read_sync(&filt_, 0, &buf, &len, &w_, &k), 1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(empty->ref_count, 1);
    Stor_release_obj(mgr(), empty);

    g_script.mode = Script::kAnswerCode;
    g_script.code = STOR_ERR_NOT_FOUND;
    EXPECT_EQ(Filt_read_sync(&filt_, 0, &buf, &len, &w_, &k), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(filt_.nreq, 0u);
}

TEST_F(FiltAccess, ReadSyncLockTickets) {
    g_script.mode = Script::kAnswerCode;
    g_script.code = STOR_ERR_NOT_FOUND;
    VESK_OBJKEY k = pkey(3, 1);
    void* buf;
    ULONG len;
    struct Case {
        ULONG given;
        UCHAR compat_218;
        ULONG sent;
    } cases[] = {
        {0, 0, 0},
        {0x00050007, 0, 0x41050007},              // made a lock request, owner checked
        {0x02050007, 0, 0x41050007},              // an unlock ticket becomes a lock request
        {0x80050007, 0, 0xC1050007},              // bit 31 passes
        {0x00050007, 1, 0x01050007},              // an old host in the group: no owner check
        {0x40050007 | 0x03000000, 1, 0x41050007}, // a caller's own owner-check bit stays
    };
    for (const auto& c : cases) {
        filt_.compat_218 = c.compat_218;
        Filt_read_sync(&filt_, c.given, &buf, &len, &w_, &k);
        EXPECT_EQ(g_script.lock_tkt, c.sent) << std::hex << c.given;
    }
}

// A buffer that cannot be had is a failure, not an object without data.
TEST_F(FiltAccess, ReadSyncReportsLowMemory) {
    EXPECT_EXIT(
        {
            STOR_OBJDSC* big = reqobj(64u << 20, 1);
            g_script.obj = big;
            VESK_OBJKEY k = big->phdr->key;
            long pages = 0;
            FILE* f = std::fopen("/proc/self/statm", "r");
            if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1)
                std::_Exit(3);
            std::fclose(f);
            rlimit rl{};
            rl.rlim_cur = rl.rlim_max = rlim_t(pages) * 4096 + (16u << 20);
            setrlimit(RLIMIT_AS, &rl);
            void* buf = nullptr;
            ULONG len = 5;
            int rc = Filt_read_sync(&filt_, 0, &buf, &len, &w_, &k);
            std::_Exit(rc == STOR_ERR_LOW_MEM && buf == nullptr && len == 0 && big->ref_count == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FiltAccess, RequestObjectReferenceComesBackOnEveryPath) {
    struct Case {
        const char* name;
        Script::Mode mode;
        LONG code;
        UCHAR lcl_only;
        int want;
    } cases[] = {
        {"stored", Script::kAnswerCode, 2, 0, 2},
        {"refused by the store", Script::kAnswerCode, STOR_ERR_KEY_EXISTS, 0, STOR_ERR_KEY_EXISTS},
        {"local only, not mastered here", Script::kNotLocal, 0, 1, FILT_ERR_NOT_LOCAL},
        {"local only, master left meanwhile", Script::kAnswerCode, -103, 1, FILT_ERR_NOT_LOCAL},
        {"master left, not local only", Script::kAnswerCode, -103, 0, -103},
        {"answered on another thread", Script::kOtherThread, 3, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STOR_OBJDSC* d = reqobj(40);
        g_script.mode = c.mode;
        g_script.code = c.code;
        g_script.obj = nullptr;
        ULONG value = 0;
        EXPECT_EQ(Filt_access_ext_wait(&filt_, d, 0x20, 0, 0, c.lcl_only, &value, &w_), c.want);
        EXPECT_EQ(g_script.is_update, 1);
        EXPECT_EQ(g_script.lcl_only, c.lcl_only);
        EXPECT_EQ(g_script.len, d->obj_len);
        EXPECT_EQ(d->phdr->req_type, FILT_UPDATE_OBJ);
        EXPECT_EQ(d->phdr->req_param, 0x20u);
        if (c.mode != Script::kNotLocal) {
            EXPECT_EQ(value, 9u);
        }
        EXPECT_EQ(d->ref_count, 1); // only the caller's own reference is left
        Stor_release_obj(mgr(), d);
    }
}

TEST_F(FiltAccess, UnlockTickets) {
    g_script.mode = Script::kAnswerCode;
    struct Case {
        ULONG given;
        UCHAR unlock;
        ULONG sent;
    } cases[] = {
        {0x41050007, 0, 0x41050007},
        {0x41050007, 1, 0x02050007},
        {0xC1050007, 1, 0x82050007},
        {0, 1, 0},
    };
    for (const auto& c : cases) {
        STOR_OBJDSC* d = reqobj(8);
        Filt_access_ext_wait(&filt_, d, 0, c.given, c.unlock, 0, nullptr, &w_);
        EXPECT_EQ(g_script.lock_tkt, c.sent) << std::hex << c.given;
        Stor_release_obj(mgr(), d);
    }
}

TEST_F(FiltAccess, RequestObjectsAreNeutral) {
    for (ULONG n : {0u, 512u, 513u, 100000u}) {
        SCOPED_TRACE(n);
        VESK_OBJKEY k = pkey(9, n);
        STOR_OBJDSC* d = Filt_alloc_reqobj(&filt_, n, 12, 0, 0, 5, &k, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->status, ULONG(STOR_OBJ_ALLOC));
        EXPECT_EQ(d->is_alloc != 0, n <= 512);
        EXPECT_EQ(d->ref_count, 0);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(d->phdr->key, k));
        EXPECT_EQ(d->phdr->prop_len, 12u);
        EXPECT_EQ(d->phdr->allow_lru, 0);
        EXPECT_EQ(d->phdr->allow_repl, 0);
        EXPECT_EQ(d->phdr->bs_timeout, 0u);
        EXPECT_EQ(d->phdr->mst_ver_valid, 0);
        EXPECT_EQ(d->phdr->obj_flags & ~(STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR), 0u);
        Stor_free_obj(mgr(), d);
    }
}

} // namespace
