// Reads, removes and locks through the service port of one host: a real partition layer mastering a few
// partitions here, real partition stores, and a small partition event handler of the test's own that
// applies updates to the stores and hands reads to the service's master-read path, as the daemon's handler
// does. Clients speak raw protocol bytes over loopback. Also the plan of a request taken on its own (the
// tickets and flags a client's header becomes, and what is refused), and the mapping of store answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The service's headers first: the client protocol's constants must precede the partition records' macros.
#include "service/filt.h"
#include "service/filt_dt_stats.h"
#include "service/filt_expire.h"
#include "service/filt_part.h"
#include "service/filt_read.h"
#include "store/stor_int.h"

#include "../partition/part_test_util.h"
#include "filt_client_util.h"

namespace {

using namespace part_test;
using filt_test::Client;
using filt_test::request;

// ---- the plan of a request, on its own -----------------------------------------------------------------

CLMSG_HDR hdr(uint32_t type, uint32_t param2 = 0, uint32_t lock_tkt = 0) {
    CLMSG_HDR h = request(type);
    h.param2 = param2;
    h.lock_tkt = lock_tkt;
    return h;
}

CLMSG_HDR keyed(CLMSG_HDR h, uint32_t app_id) {
    h.key.app_id = app_id;
    return h;
}

TEST(FiltReadPlan, TicketsAndRequestKinds) {
    struct Case {
        const char* name;
        CLMSG_HDR h;
        bool compat_218;
        Filt_rd_how how;
        int32_t reject;
        uint8_t req_type;
        uint8_t is_update;
        uint32_t tkt;
    } cases[] = {
        {"plain read", hdr(3), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0},
        {"read with a lock", hdr(3, 1u << 4, 0x00050007), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0,
         0x01050007},
        {"read with an owner-checked lock", hdr(3, (1u << 4) | (1u << 11), 0x00050007), false,
         Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0x41050007},
        {"owner check with an old host in the group", hdr(3, (1u << 4) | (1u << 11), 0x00050007), true,
         Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0x01050007},
        {"read and lock", hdr(6, 0, 0x02050007), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0x01050007},
        {"metadata read", hdr(31), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0},
        {"remove", hdr(4), false, Filt_rd_how::master, 0, FILT_REMOVE_REQ, 1, 0},
        {"remove of a locked object", hdr(8, 0, 0x01050007), false, Filt_rd_how::master, 0, FILT_REMOVE_REQ,
         1, 0x02050007},
        {"remove with option", hdr(28), false, Filt_rd_how::master, 0, FILT_REMOVE_OPT_REQ, 1, 0},
        {"lock", hdr(9, 0, 0x00050007), false, Filt_rd_how::master, 0, FILT_LOCK_REQ, 1, 0x01050007},
        {"lock keeps bit 31", hdr(9, 0, 0x80050007), false, Filt_rd_how::master, 0, FILT_LOCK_REQ, 1,
         0x81050007},
        {"unlock", hdr(10, 0, 0x41050007), false, Filt_rd_how::master, 0, FILT_UNLOCK_REQ, 1, 0x42050007},
        // What the client library never sends is refused with an error reply.
        {"plain read with a ticket", hdr(3, 0, 0x00050007), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"remove with a ticket", hdr(4, 0, 0x00050007), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"remove with option and a ticket", hdr(28, 0, 0x01050007), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"lock without a ticket", hdr(9), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"lock without a request id", hdr(9, 0, 0x00000007), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"blank lock request", hdr(6, 0, 0x01000000), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"unlock without a request id", hdr(10, 0, 0x01000007), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"remove-locked without a ticket", hdr(8), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"a remote store's read", hdr(42), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0},
        {"a remote store's takeover",
         [] {
             CLMSG_HDR h = hdr(42, 1u << 7);
             h.param3 = 5;
             h.body_len = 80;
             return h;
         }(),
         false, Filt_rd_how::master, 0, FILT_HDR_UPDATE_REQ, 1, 0},
        {"a takeover by a store that does not name itself", hdr(42, 1u << 7), false, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"a remote store's read of the login table", keyed(hdr(42), 0x30000003), false, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"a remote store's read with a lock option", hdr(42, 1u << 4), false, Filt_rd_how::refuse,
         CLMSG_FAILED},
        // The store's own objects are read as their read forms, but never removed or locked by a client.
        {"remove of an erase-behind object", keyed(hdr(4), 0x80000001), false, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"remove of the event ring", keyed(hdr(4), 0x30000007), false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"remove with option of a dependency record", keyed(hdr(28), 0x20000007), false, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"lock of a backing-store companion", keyed(hdr(9, 0, 0x00050007), 0x60000007), false,
         Filt_rd_how::refuse, CLMSG_FAILED},
        {"unlock of an extra-parents object", keyed(hdr(10, 0, 0x41050007), 0xC0000007), false,
         Filt_rd_how::refuse, CLMSG_FAILED},
        {"read with a lock of a key string", keyed(hdr(3, 1u << 4, 0x00050007), 0x50000007), false,
         Filt_rd_how::refuse, CLMSG_FAILED},
        {"read of a key string", keyed(hdr(3), 0x50000007), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0,
         0},
        {"read of properties", keyed(hdr(3), 0x90000007), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0, 0},
        {"remove of a system object", keyed(hdr(4), 0x30000004), false, Filt_rd_how::master, 0,
         FILT_REMOVE_REQ, 1, 0},
        // Backing-store work only for user applications' objects.
        {"erase-behind removal of a system object",
         [] {
             CLMSG_HDR h = keyed(hdr(4), 0x10000309);
             h.param1 = 1u << 5;
             return h;
         }(),
         false, Filt_rd_how::refuse, CLMSG_FAILED},
        {"read-through of a system object", keyed(hdr(3, 1u << 1), 0x30000004), false, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"read-through of a user object", hdr(3, 1u << 1), false, Filt_rd_how::master, 0, FILT_READ_REQ, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILT_RD_PLAN p = Filt_rd_plan(&c.h, c.compat_218, true);
        EXPECT_EQ(int(p.how), int(c.how));
        if (c.how == Filt_rd_how::refuse) {
            EXPECT_EQ(p.reject_code, c.reject);
            continue;
        }
        EXPECT_EQ(p.req_type, c.req_type);
        EXPECT_EQ(p.is_update, c.is_update);
        EXPECT_EQ(p.lock_tkt, c.tkt) << std::hex << p.lock_tkt;
        // Whatever is sent is a ticket the partition layer and the store accept.
        EXPECT_TRUE(PART_TKT_IS_VALID(p.lock_tkt));
        EXPECT_FALSE(PART_TKT_IS_BLANK_LOCK_REQ(p.lock_tkt));
    }
}

TEST(FiltReadPlan, ReadOptionsKeyFormsAndBodies) {
    auto with = [](CLMSG_HDR h, auto edit) {
        edit(h);
        return h;
    };
    struct Case {
        const char* name;
        CLMSG_HDR h;
        bool own_host;
        Filt_rd_how how;
        int32_t reject;
        uint32_t flags;
        uint32_t body_need;
    } cases[] = {
        {"no restart, proxy redirect", hdr(3, (1u << 3) | (1u << 9)), true, Filt_rd_how::master, 0,
         STOR_RD_NO_RESTART | STOR_RD_PROXY_REDIRECT, 0},
        {"metadata", hdr(31), true, Filt_rd_how::master, 0, STOR_RD_METADATA, 0},
        {"shared-memory result for a client here", hdr(3, 1u << 12), true, Filt_rd_how::master, 0,
         STOR_RD_DS_MMF, 0},
        {"no shared memory for a remote client", hdr(3, 1u << 12), false, Filt_rd_how::master, 0, 0, 0},
        {"reused segment: its key follows",
         with(hdr(3, (1u << 12) | (1u << 14)), [](CLMSG_HDR& h) { h.body_len = 40; }), true,
         Filt_rd_how::master, 0, STOR_RD_DS_MMF | 0x20000000u, 40},
        {"segment key missing from the body", hdr(3, (1u << 12) | (1u << 14)), true, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"per-partition query",
         with(hdr(3, 1u << 10),
              [](CLMSG_HDR& h) {
                  h.key.flags = VESK_OBJKEY_FLAG_PARTNO;
                  h.key.obj_id.u32_comp[0] = 17;
              }),
         true, Filt_rd_how::master, 0, STOR_RD_PART_QUERY, 0},
        {"per-partition query without a partition", hdr(3, 1u << 10), true, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"data-set key list",
         with(hdr(3),
              [](CLMSG_HDR& h) {
                  h.key.flags = FILT_KEYFLAG_DATASET;
                  h.key.obj_id.u8_comp[4] = 0xA8;
                  h.param3 = h.body_len = 12;
              }),
         true, Filt_rd_how::master, 0, STOR_RD_DS_KEYLIST, 12},
        {"data-set single pair",
         with(hdr(3),
              [](CLMSG_HDR& h) {
                  h.key.flags = FILT_KEYFLAG_DATASET;
                  h.key.obj_id.u8_comp[4] = 0xAB;
              }),
         true, Filt_rd_how::master, 0, STOR_RD_DS_KVP, 0},
        {"data-set read with an unknown operation byte",
         with(hdr(3),
              [](CLMSG_HDR& h) {
                  h.key.flags = FILT_KEYFLAG_DATASET;
                  h.key.obj_id.u8_comp[4] = 0xA0;
              }),
         true, Filt_rd_how::refuse, CLMSG_FAILED},
        {"data-set argument longer than the body",
         with(hdr(3),
              [](CLMSG_HDR& h) {
                  h.key.flags = FILT_KEYFLAG_DATASET;
                  h.key.obj_id.u8_comp[4] = 0xA9;
                  h.param3 = 100;
                  h.body_len = 99;
              }),
         true, Filt_rd_how::refuse, CLMSG_FAILED},
        {"partition selection map: made on this host",
         with(hdr(3),
              [](CLMSG_HDR& h) {
                  h.key.app_id = FILT_APPID_DATASET;
                  h.key.obj_id.u8_comp[4] = 0xA5;
                  h.key.obj_id.u32_comp[3] = 7;
              }),
         true, Filt_rd_how::kcm, 0},
        {"partition selection map: asked with a body",
         with(hdr(3),
              [](CLMSG_HDR& h) {
                  h.key.app_id = FILT_APPID_DATASET;
                  h.key.obj_id.u8_comp[4] = 0xA6;
                  h.param3 = h.body_len = 4;
              }),
         true, Filt_rd_how::refuse, CLMSG_FAILED},
        {"event buffer", with(hdr(3, 1u << 15), [](CLMSG_HDR& h) { h.param3 = h.body_len = 8 + 2 * 56; }),
         true, Filt_rd_how::events, 0, 0, 8 + 2 * 56},
        {"event record of a wrong size",
         with(hdr(3, 1u << 15), [](CLMSG_HDR& h) { h.param3 = h.body_len = 8 + 55; }), true,
         Filt_rd_how::refuse, CLMSG_FAILED},
        {"event record too long",
         with(hdr(3, 1u << 15), [](CLMSG_HDR& h) { h.param3 = h.body_len = 8 + 56 * 20000; }), true,
         Filt_rd_how::refuse, CLMSG_FAILED},
        {"shared-memory segment release", with(hdr(4), [](CLMSG_HDR& h) { h.key.app_id = 0x30000006; }), true,
         Filt_rd_how::shm_release, 0, 0, 0},
        {"local key query", with(hdr(3), [](CLMSG_HDR& h) { h.key.app_id = 0xB0000007; }), true,
         Filt_rd_how::refuse, CLMSG_NOT_IMPLEMENTED},
        {"dependency record key list", with(hdr(3), [](CLMSG_HDR& h) { h.key.app_id = 0x20000007; }), true,
         Filt_rd_how::master, 0, 0, 0},
        {"dependency record key list in a shared-memory segment",
         with(hdr(3, 1u << 12), [](CLMSG_HDR& h) { h.key.app_id = 0x20000007; }), true, Filt_rd_how::refuse,
         CLMSG_FAILED},
        {"dependency record read as an object",
         with(hdr(3), [](CLMSG_HDR& h) { h.key.app_id = 0x20000007, h.key.flags = 0x4; }), true,
         Filt_rd_how::master, 0, 0, 0},
        {"remote stores of the application", hdr(3, 1u << 6), true, Filt_rd_how::master, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILT_RD_PLAN p = Filt_rd_plan(&c.h, false, c.own_host);
        EXPECT_EQ(int(p.how), int(c.how));
        if (c.how == Filt_rd_how::refuse) {
            EXPECT_EQ(p.reject_code, c.reject);
            EXPECT_EQ(p.body_need, 0u);
            continue;
        }
        EXPECT_EQ(p.flags, c.flags) << std::hex << p.flags;
        EXPECT_EQ(p.body_need, c.body_need);
        EXPECT_LE(p.body_need, c.h.body_len);
        // Only a plain read of a dependency record answers its key list.
        EXPECT_EQ(p.dep_keys, std::string(c.name) == "dependency record key list");
    }
}

TEST(FiltReadPlan, RemoveOptionsAndCopyCheck) {
    CLMSG_HDR h = hdr(4);
    h.param1 = (1u << 5) | (1u << 1);
    h.param2 = 77;
    FILT_RD_PLAN p = Filt_rd_plan(&h, false, true);
    EXPECT_EQ(p.flags, STOR_RM_ERASEBEH | STOR_RM_CONDITIONAL);
    EXPECT_EQ(p.update_id, 77u);
    h = hdr(28);
    EXPECT_TRUE(Filt_rd_plan(&h, false, true).one_way);
    h.param1 = 1u << 24;
    EXPECT_FALSE(Filt_rd_plan(&h, false, true).one_way);
    h = hdr(3, 1);
    h.param1 = 12;
    p = Filt_rd_plan(&h, false, true);
    EXPECT_TRUE(p.copy_check);
    EXPECT_EQ(p.update_id, 12u);
}

TEST(FiltReadPlan, StoreAnswersBecomeReplyCodes) {
    struct Case {
        int32_t answer, reply;
    } cases[] = {
        {1, 1},     {4, 4},      {5, 5},      {0x01050007, 0x01050007},
        {-221, -7}, {-220, -22}, {-219, -19}, {-218, -18},
        {-215, -9}, {-210, -11}, {-209, -10}, {-208, -4},
        {-204, -3}, {-203, -4},  {-202, -2},  {-201, -1},
        {-101, -1}, {-104, -1},  {-999, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filt_rd_reply_code(c.answer), c.reply) << c.answer;
}

// A twin statistics read is a plain read of a partition key with nothing else asked of it; every other form
// is one the client library never sends.
TEST(FiltReadPlan, TwinStatisticsReads) {
    auto dt = [](uint32_t type, uint32_t more = 0, uint32_t tkt = 0, uint32_t part = 5) {
        CLMSG_HDR h = hdr(type, (1u << 16) | more, tkt);
        h.key.app_id = 77;
        h.key.flags = VESK_OBJKEY_FLAG_PARTNO;
        h.key.obj_id.u32_comp[0] = part;
        return h;
    };
    struct Case {
        const char* name;
        CLMSG_HDR h;
        Filt_rd_how how;
    } cases[] = {
        {"plain read of a partition key", dt(3), Filt_rd_how::dt_stats},
        {"partition 1023", dt(3, 0, 0, 1023), Filt_rd_how::dt_stats},
        {"partition beyond the map", dt(3, 0, 0, 1024), Filt_rd_how::refuse},
        {"read and lock", dt(6, 0, 0x02050007), Filt_rd_how::refuse},
        {"read with a lock", dt(3, 1u << 4, 0x00050007), Filt_rd_how::refuse},
        {"metadata read", dt(31), Filt_rd_how::refuse},
        {"with the keys option too", dt(3, 1u << 10), Filt_rd_how::refuse},
        {"with the events option too", dt(3, 1u << 15), Filt_rd_how::refuse},
        {"with a body",
         [&] {
             CLMSG_HDR h = dt(3);
             h.body_len = 8;
             return h;
         }(),
         Filt_rd_how::refuse},
        // Without the partition key form the option means nothing: an ordinary read.
        {"ordinary key",
         [&] {
             CLMSG_HDR h = dt(3);
             h.key.flags = 0;
             return h;
         }(),
         Filt_rd_how::master},
    };
    for (const Case& c : cases) {
        const FILT_RD_PLAN p = Filt_rd_plan(&c.h, false, true);
        EXPECT_EQ(p.how, c.how) << c.name;
        if (c.how == Filt_rd_how::refuse)
            EXPECT_EQ(p.reject_code, CLMSG_FAILED) << c.name;
    }
}

// The statistics record as a client reads it, and the answer by what this host holds.
TEST(FiltDtStats, RecordBytesAndAnswers) {
    const MGTI_DT_STATS st{3, 0x0102030405060708ull};
    const uint8_t want[16] = {3, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(&st, want, sizeof want), 0);

    struct Case {
        const char* name;
        bool mastered;
        const MGTI_DT_STATS* grid;
        int32_t code;
    } cases[] = {
        {"a twin grid of the application, partition mastered here", true, &st, CLMSG_SUCCESS},
        {"no twin grid of the application here", true, nullptr, CLMSG_NOT_FOUND},
        {"partition not mastered here", false, &st, -21},
        {"neither", false, nullptr, -21},
    };
    for (const Case& c : cases) {
        MGTI_DT_STATS out{99, 99};
        EXPECT_EQ(Filt_dt_stats_answer(c.mastered, c.grid, &out), c.code) << c.name;
        if (c.code == CLMSG_SUCCESS)
            EXPECT_EQ(std::memcmp(&out, want, sizeof want), 0) << c.name;
        else
            EXPECT_EQ(out.num_objs, 99u) << c.name << ": nothing is handed out";
    }

    // A twin application's counts come from its own record; an application with nothing stored here has 0.
    STOR_APPCT_DESCR recs[3]{};
    recs[0] = {5, 2, 10, 20, 0, 30, 0};
    recs[1] = {77, 0xFFFFFFFFu, 1, 9, 0, 0x123456789ull, 0};
    recs[2] = {78, 1, 4, 4, 0, 4, 0};
    MGTI_DT_STATS got = Filt_dt_counts_of(77, recs, 3);
    EXPECT_EQ(got.num_objs, 0xFFFFFFFFull);
    EXPECT_EQ(got.num_bytes, 0x123456789ull);
    got = Filt_dt_counts_of(79, recs, 3);
    EXPECT_EQ(got.num_objs, 0u);
    EXPECT_EQ(got.num_bytes, 0u);
    got = Filt_dt_counts_of(77, nullptr, 0);
    EXPECT_EQ(got.num_objs, 0u);
}

// ---- one host: the partition layer, the stores and the service port ------------------------------------

constexpr ULONG kParts[] = {3, 4, 5};
constexpr ULONG kApp = 7;

VESK_OBJKEY key_in(ULONG partno, ULONG n) {
    VESK_OBJKEY k{};
    k.app_id = kApp;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = partno;
    k.obj_id.u32_comp[1] = n;
    return k;
}

// Answers of updates held back (a test sets hold): each is signalled by a thread of its own once let go,
// as a master's answer that takes long would be.
struct Held_answers {
    std::atomic<bool> hold{false};
    std::atomic<bool> release{false};
    std::mutex mu;
    std::vector<PART_USER_HDR*> held;
    std::vector<std::thread> threads;
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return held.size();
    }
    void let_go() {
        release = true;
        std::vector<std::thread> ts;
        {
            std::lock_guard<std::mutex> g(mu);
            ts.swap(threads);
            held.clear();
        }
        for (auto& t : ts)
            t.join();
        hold = false;
        release = false;
    }
};
Held_answers g_held;

// The daemon's partition event handling, as far as these requests need it.
struct Host {
    COMM_STATE comm{};
    MTREE_STATE tree{};
    PART_STATE* ppart = nullptr;
    STOR_MGT_STATE* pstormgt = nullptr;
    FILT_STATE filt;
    FILT_REVENT waiter{}; // the test's own requests
    ULONG port = 0;
    uint16_t svc_port = 0;

    static int access(void* ppart, ULONG partno, UCHAR lcl_only, UCHAR is_update, UCHAR option,
                      uintptr_t cookie, PART_USER_HDR* preq, ULONG len) {
        return Part_access_ext(static_cast<PART_STATE*>(ppart), partno, lcl_only, is_update, option, cookie,
                               preq, len);
    }
    static int stor_cb(void*, ULONG, ULONG, STOR_STATE*, ULONG, VESK_OBJKEY, VESK_OBJKEY) { return 0; }

    static int evt(void* user, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value, PART_USER_HDR* h,
                   ULONG len, uintptr_t extra) {
        auto* host = static_cast<Host*>(user);
        FILT_STATE* pf = &host->filt;
        STOR_STATE* ps = ppd != nullptr ? static_cast<STOR_STATE*>(ppd->cookie) : nullptr;
        switch (code) {
        case PART_EVT_STORE_CREATED:
            ps = Stor_alloc_store(host->pstormgt, partno, 0, ppd);
            Part_set_part_cookie(host->ppart, ppd, ps);
            return 1;
        case PART_EVT_MASTER:
            Stor_enable_timeouts(ps);
            return 0;
        case PART_EVT_MOVING:
            Stor_disable_timeouts(ps);
            return 1;
        case PART_EVT_APPLY_LOCAL:
        case PART_EVT_APPLY_REMOTE:
            // A header-only update (a takeover) goes the daemon's way: its object comes back in extra.
            if (reinterpret_cast<STOR_OBJHDR*>(h)->req_type == FILT_HDR_UPDATE_REQ)
                return Filt_repl_obj_op(pf, ps, code, value, h, len, extra);
            return apply(ps, value, reinterpret_cast<STOR_OBJHDR*>(h));
        case PART_EVT_READ_LOCAL:
        case PART_EVT_READ_LOCAL_OPT:
            return Filt_master_read_local(pf, ppd, ps, code, h, len);
        case PART_EVT_HDR_RELEASED:
        case PART_EVT_STATE_DONE:
        case PART_EVT_REQ_ENDED:
            host->done(ps, reinterpret_cast<STOR_OBJHDR*>(h));
            return 0;
        case PART_EVT_UPD_DONE:
        case PART_EVT_READ_REINIT: {
            FILT_REVENT_RESULT r{h->result, value, reinterpret_cast<STOR_OBJDSC*>(extra), nullptr};
            if (code == PART_EVT_UPD_DONE && g_held.hold) {
                const uint64_t cookie = h->cookie;
                const LONG id = LONG(h->req_id);
                std::lock_guard<std::mutex> g(g_held.mu);
                g_held.held.push_back(h);
                g_held.threads.emplace_back([pf, cookie, id, r] {
                    while (!g_held.release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    Filt_revent_signal(pf, cookie, id, &r);
                });
                return 0;
            }
            Filt_revent_signal(pf, h->cookie, LONG(h->req_id), &r);
            return 0;
        }
        default:
            return code == PART_EVT_READ_REMOTE ? -1 : 0;
        }
    }

    static int apply(STOR_STATE* ps, REPL_UID value, STOR_OBJHDR* h) {
        const ULONG tkt = h->part_hdr.lock_tkt.ulong_val;
        switch (h->req_type) {
        case FILT_STORE_OBJ:
            return Stor_store_obj(ps, value, h->pdsc, tkt);
        case FILT_UPDATE_OBJ:
            return Stor_update_obj(ps, value, 1, h->pdsc, tkt, STOR_UPD_MODE_LOCAL, nullptr);
        case FILT_REMOVE_REQ:
        case FILT_REMOVE_OPT_REQ:
            return Stor_remove_obj(ps, value, h->part_hdr.value, tkt, h->req_type == FILT_REMOVE_OPT_REQ,
                                   h->req_param, h->key, h->parent[0], h->notify_value);
        case FILT_LOCK_REQ:
            return Stor_lock_obj(ps, value, tkt, ULONG(h->part_hdr.req_ref), &h->key);
        case FILT_UNLOCK_REQ:
            return Stor_unlock_obj(ps, value, tkt, &h->key);
        case FILT_DEPEND_REQ:
            return h->timeout == FILT_DEPEND_ADD ? Stor_depend_add(ps, value, &h->key, &h->parent[0])
                                                 : Stor_depend_rem(ps, value, &h->key, &h->parent[0]);
        default:
            ADD_FAILURE() << "request type " << int(h->req_type);
            return -1;
        }
    }

    // A header the partition layer is done with: a request descriptor goes back to its pool, an object's
    // in-flight reference is dropped.
    void done(STOR_STATE* ps, STOR_OBJHDR* h) {
        if (h->pdsc == nullptr) {
            auto* q = reinterpret_cast<FILT_REQ*>(reinterpret_cast<char*>(h) - offsetof(FILT_REQ, req_hdr));
            EXPECT_EQ(q->ref_count, 1);
            q->ref_count = 0;
            Filt_free_req(&filt, q);
            return;
        }
        STOR_OBJDSC* d = h->pdsc;
        if (ps != nullptr && (d->status == STOR_OBJ_STORED || d->status == STOR_ZOMB))
            Stor_release_store_obj(ps, d);
        else
            Stor_release_obj(pstormgt, d);
    }

    Host() {
        Sys_util_init();
        quiet_traces();
        Comm_init(&comm, kSelf);
        port = free_port();
        make_tree(&tree, &comm, port);
        ppart = new PART_STATE();
        EXPECT_EQ(Part_init(ppart, &comm, kSelf, port, &Host::evt, this, 10), 1);
        Prot_set_mtree(ppart->pprot, &tree);
        ppart->tick_ms = 50;
        pstormgt = new STOR_MGT_STATE{};
        EXPECT_EQ(
            Stor_mgt_init(pstormgt, ppart->pprot, kSelf, &Host::stor_cb, nullptr, 100, 100, 1, 10, 0, 0, 0),
            1);
        std::memset(static_cast<void*>(&filt), 0, sizeof filt);
        Filt_state_init(&filt, 4, kSelf, pstormgt);
        filt.access_fn = &Host::access;
        filt.ppart = ppart;
        Filt_revent_init(&filt, &waiter);
        Part_join_local(ppart);
        for (ULONG p : kParts)
            Part_create_part(ppart, p, 1);
        for (ULONG p : kParts)
            EXPECT_TRUE(eventually([&] {
                PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
                return ppd && ppd->master && ppd->ready;
            }));
        svc_port = filt_test::free_port();
        Filt_serve_init(&filt, &comm, svc_port, 0, 64);
        filt.gwy_list_id = 0x00050003;
        Filt_start_server(&filt);
        EXPECT_TRUE(eventually([&] {
            Sys_spin_guard g(&filt.slock);
            return filt.listen_hdl != NULL_COMM_HDL;
        }));
    }

    // Stores an object through the partition layer, as a put; its version.
    ULONG put(const VESK_OBJKEY& k, const std::string& data, ULONG timeout = 0) {
        STOR_OBJDSC* d = Filt_alloc_reqobj(&filt, ULONG(data.size()), 0, 0, 0, timeout, &k, 0);
        EXPECT_NE(d, nullptr);
        if (!data.empty())
            stor_obj_write(d, Stor_hdr_len(d->phdr), data.data(), ULONG(data.size()));
        ULONG value = 0;
        int rc = Filt_access_ext_wait(&filt, d, 0, 0, 0, 0, &value, &waiter);
        EXPECT_GT(rc, 0);
        return value;
    }
    STOR_OBJDSC* stored(const VESK_OBJKEY& k) {
        STOR_STATE* ps = &pstormgt->store[Stor_get_partno(&k)];
        return Stor_find_obj(ps, &k);
    }
};

Host* g_host = nullptr;

// The reply to one request, with its data.
struct Reply {
    int got = -1;
    CLMSG_HDR h{};
    std::string data;
};

Reply ask(Client& c, const CLMSG_HDR& h, const std::string& body = {}) {
    c.send_bytes(&h, sizeof h);
    if (!body.empty())
        c.send_bytes(body.data(), body.size());
    Reply r;
    r.got = c.reply(&r.h, 10000);
    if (r.got == 1 && r.h.data_len != 0 && r.h.ret_code > 0) {
        r.data.resize(r.h.data_len);
        if (!c.read_exact(r.data.data(), r.data.size(), 10000))
            r.got = 0;
    }
    return r;
}

CLMSG_HDR req(uint32_t type, const VESK_OBJKEY& k, uint32_t lock_tkt = 0) {
    CLMSG_HDR h = request(type);
    h.key = k;
    h.lock_tkt = lock_tkt;
    return h;
}

std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 7);
    return s;
}

class FiltRead : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_host == nullptr) {
            g_host = new Host();
            // The test's client (on the loopback) is a remote store's gateway: its site replication
            // requests are served.
            const ULONG lo = 0x7F000001u;
            Filt_set_site_peers(&g_host->filt, &lo, 1);
        }
    }
    void SetUp() override { c_ = std::make_unique<Client>(g_host->svc_port); }
    static VESK_OBJKEY fresh(ULONG partno = kParts[0]) {
        static ULONG n = 1;
        return key_in(partno, n++);
    }
    // The next request on the same connection is served: the connection is still in step.
    void expect_in_step() {
        Reply r = ask(*c_, req(CLMSG_READ_REQ_MSG, fresh()));
        ASSERT_EQ(r.got, 1);
        EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    }
    std::unique_ptr<Client> c_;
};

TEST_F(FiltRead, ReadsHandBackTheObjectsData) {
    for (size_t n : {size_t(0), size_t(100), size_t(512), size_t(513), size_t(9000), size_t(40000),
                     size_t(70000), size_t(250000)}) {
        SCOPED_TRACE(n);
        VESK_OBJKEY k = fresh(kParts[n % 3]);
        const std::string data = bytes(n, char(n));
        ULONG ver = g_host->put(k, data);
        for (uint32_t type : {CLMSG_READ_REQ_MSG, CLMSG_READ_REQ_MSG}) {
            Reply r = ask(*c_, req(type, k));
            ASSERT_EQ(r.got, 1);
            EXPECT_EQ(r.h.msg_type, CLMSG_ACCESS_RPY_MSG);
            EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
            EXPECT_EQ(r.h.param1, ver);
            EXPECT_EQ(r.h.param2, 0x00050003u);
            EXPECT_EQ(r.h.data_len, n);
            EXPECT_TRUE(r.data == data);
        }
    }
    // The stored objects hold no reference of the reads any more.
    EXPECT_EQ(g_host->filt.nreq, 0u);
}

TEST_F(FiltRead, CopyCheckAnswersWithoutDataWhenTheClientsVersionIsCurrent) {
    VESK_OBJKEY k = fresh();
    ULONG ver = g_host->put(k, bytes(300, 'a'));
    CLMSG_HDR h = req(CLMSG_READ_REQ_MSG, k);
    h.param2 = 1;
    h.param1 = ver;
    Reply r = ask(*c_, h);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    EXPECT_EQ(r.h.data_len, 0u);
    h.param1 = ver - 1;
    r = ask(*c_, h);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.data_len, 300u);
    EXPECT_EQ(r.h.param1, ver);
}

TEST_F(FiltRead, LocksUnlocksAndRemoves) {
    VESK_OBJKEY k = fresh(kParts[1]);
    g_host->put(k, bytes(40, 'l'));
    // A lock answers the ticket it recorded; another client's lock and locking read find it locked.
    Reply r = ask(*c_, req(CLMSG_LOCK_REQ_MSG, k, 0x00110005));
    ASSERT_EQ(r.got, 1);
    const uint32_t tkt = uint32_t(r.h.ret_code);
    EXPECT_EQ(tkt & 0x00FFFFFF, 0x00110005u) << std::hex << tkt;
    EXPECT_TRUE(g_host->stored(k)->xt->is_locked);
    struct Step {
        const char* name;
        CLMSG_HDR h;
        int32_t want;
    } steps[] = {
        {"second lock", req(CLMSG_LOCK_REQ_MSG, k, 0x00120006), CLMSG_LOCKED},
        {"read and lock", req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x00120006), CLMSG_LOCKED},
        {"unlock with another ticket", req(CLMSG_UNLOCK_REQ_MSG, k, 0x00120006), CLMSG_LOCKED},
        {"remove-locked with another ticket", req(CLMSG_REMOVE_LOCKED_REQ_MSG, k, 0x00120006), CLMSG_LOCKED},
        {"unlock", req(CLMSG_UNLOCK_REQ_MSG, k, tkt), CLMSG_SUCCESS},
        {"read and lock again", req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x00130007), 0},
        {"remove with the lock's ticket", req(CLMSG_REMOVE_LOCKED_REQ_MSG, k, 0x00130007), CLMSG_SUCCESS},
        {"read after the remove", req(CLMSG_READ_REQ_MSG, k), CLMSG_NOT_FOUND},
        {"remove of a missing object", req(CLMSG_REMOVE_REQ_MSG, k), CLMSG_NOT_FOUND},
        {"lock of a missing object", req(CLMSG_LOCK_REQ_MSG, k, 0x00140008), CLMSG_NOT_FOUND},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        r = ask(*c_, s.h);
        ASSERT_EQ(r.got, 1);
        if (s.want == 0) {
            EXPECT_EQ(uint32_t(r.h.ret_code) & 0x00FFFFFF,
                      0x00130007u); // a read that locks answers the ticket
            EXPECT_EQ(r.h.data_len, 40u);
        } else {
            EXPECT_EQ(r.h.ret_code, s.want);
        }
    }
    EXPECT_EQ(g_host->stored(k), nullptr);
}

TEST_F(FiltRead, ConditionalRemoveComparesTheVersion) {
    VESK_OBJKEY k = fresh(kParts[2]);
    ULONG ver = g_host->put(k, "x");
    CLMSG_HDR h = req(CLMSG_REMOVE_REQ_MSG, k);
    h.param1 = 1u << 1;
    h.param2 = ver + 5;
    Reply r = ask(*c_, h);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_VERSION_MISMATCH);
    h.param2 = ver;
    r = ask(*c_, h);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
}

TEST_F(FiltRead, RemoveWithOptionAnswersOnlyWhenAsked) {
    VESK_OBJKEY k = fresh();
    g_host->put(k, "y");
    CLMSG_HDR h = req(CLMSG_REPL_REMOVE_REQ_MSG, k);
    c_->send_bytes(&h, sizeof h); // one-way: no reply
    expect_in_step();
    EXPECT_EQ(g_host->stored(k), nullptr);
    h.param1 = 1u << 24;
    Reply r = ask(*c_, h);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
}

// Requests a client library never sends get an error reply, never a consistency failure, and the
// connection stays in step (their bodies are read past).
// Site replication requests (here a replicated remove) from an address that is no remote store's gateway
// are answered "not authorized" and change nothing; the connection stays in step.
TEST_F(FiltRead, SiteReplicationFromAnAddressThatIsNoGatewayIsRefused) {
    VESK_OBJKEY k = fresh();
    g_host->put(k, "w");
    const ULONG other = 0xC0000299u;
    Filt_set_site_peers(&g_host->filt, &other, 1);
    CLMSG_HDR h = req(CLMSG_REPL_REMOVE_REQ_MSG, k);
    h.param1 = 1u << 24;
    Reply r = ask(*c_, h);
    const ULONG lo = 0x7F000001u;
    Filt_set_site_peers(&g_host->filt, &lo, 1);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_AUTHORIZED);
    EXPECT_NE(g_host->stored(k), nullptr);
    expect_in_step();
    EXPECT_FALSE(Filt_site_peer_ok(&g_host->filt, other, false));
    EXPECT_TRUE(Filt_site_peer_ok(&g_host->filt, other, true)) << "TLS connections are served";
}

TEST_F(FiltRead, ProtocolViolationsAreAnsweredAndTheConnectionStaysInStep) {
    VESK_OBJKEY k = fresh();
    g_host->put(k, "z");
    const VESK_OBJKEY absent = fresh();
    VESK_OBJKEY ds = k;
    ds.flags |= FILT_KEYFLAG_DATASET;
    ds.obj_id.u8_comp[4] = 0x5C;
    struct Case {
        const char* name;
        CLMSG_HDR h;
        std::string body;
        int32_t want;
    } cases[] = {
        {"data-set read with an unknown operation", req(CLMSG_READ_REQ_MSG, ds), "", CLMSG_FAILED},
        {"data-set read with an unknown operation and a body",
         [&] {
             CLMSG_HDR h = req(CLMSG_READ_REQ_MSG, ds);
             h.param3 = h.body_len = 64;
             return h;
         }(),
         std::string(64, 'q'), CLMSG_FAILED},
        {"remove with a ticket", req(CLMSG_REMOVE_REQ_MSG, k, 0x00150001), "", CLMSG_FAILED},
        {"lock without a request id", req(CLMSG_LOCK_REQ_MSG, k, 0x00000001), "", CLMSG_FAILED},
        {"blank lock request", req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x01000000), "", CLMSG_FAILED},
        {"a remote store's takeover of an object that is not here",
         [&] {
             CLMSG_HDR h = req(42, absent);
             h.param2 = 1u << 7;
             h.param3 = 10;
             h.body_len = 80;
             return h;
         }(),
         "remotestor", CLMSG_NOT_FOUND},
        {"event record of a wrong size",
         [&] {
             CLMSG_HDR h = req(CLMSG_READ_REQ_MSG, k);
             h.param2 = 1u << 15;
             h.param3 = h.body_len = 20;
             return h;
         }(),
         std::string(20, 'e'), CLMSG_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = ask(*c_, c.h, c.body);
        ASSERT_EQ(r.got, 1);
        EXPECT_EQ(r.h.ret_code, c.want);
        EXPECT_EQ(r.h.data_len, 0u);
        expect_in_step();
    }
    // The object was left alone by all of them.
    Reply r = ask(*c_, req(CLMSG_READ_REQ_MSG, k));
    EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    EXPECT_EQ(r.data, "z");
}

TEST_F(FiltRead, ReadThroughLeavesAPlaceholderAtTheMaster) {
    VESK_OBJKEY k = fresh(kParts[1]);
    CLMSG_HDR h = req(CLMSG_READ_REQ_MSG, k);
    h.param2 = (1u << 1) | (1u << 2);
    Reply r = ask(*c_, h);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_READ_THROUGH);
    STOR_OBJDSC* d = g_host->stored(k);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER);
    EXPECT_EQ(STOR_TOUT_PARM_TO_SECS(d->phdr->timeout), 120u);
    // While it stands there, a read-through is told that the load is under way; a plain read finds nothing.
    r = ask(*c_, h);
    EXPECT_EQ(r.h.ret_code, CLMSG_READ_THROUGH);
    r = ask(*c_, req(CLMSG_READ_REQ_MSG, k));
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    // Without the refresh bit the miss answers not found; bit 5 leaves no placeholder.
    VESK_OBJKEY k2 = fresh(kParts[1]);
    h = req(CLMSG_READ_REQ_MSG, k2);
    h.param2 = (1u << 1) | (1u << 5);
    r = ask(*c_, h);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    EXPECT_EQ(g_host->stored(k2), nullptr);
}

TEST_F(FiltRead, SharedMemorySegmentOfAnotherHostIsNotReleased) {
    VESK_OBJKEY k{};
    k.app_id = FILT_APPID_SHM_RESULT;
    k.ext_obj_id.u32_comp[0] = kSelf + 1;
    k.obj_id.u32_comp[0] = 9;
    Reply r = ask(*c_, req(CLMSG_REMOVE_REQ_MSG, k));
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    k.ext_obj_id.u32_comp[0] = kSelf; // ours, but no such segment
    r = ask(*c_, req(CLMSG_REMOVE_REQ_MSG, k));
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
}

// Twin statistics come only from a host that masters the partition asked: elsewhere the answer is -21, and
// a host without a twin grid of the application answers -4; neither carries data and the connection stays
// in step.
TEST_F(FiltRead, TwinStatisticsAnswerByWhatThisHostMasters) {
    struct Case {
        const char* name;
        ULONG partno;
        int32_t code;
    } cases[] = {
        {"mastered here, no twin grid", kParts[1], CLMSG_NOT_FOUND},
        {"not a partition of this host", 900, -21},
        {"partition 0", 0, -21},
    };
    for (const Case& c : cases) {
        VESK_OBJKEY k{};
        k.app_id = kApp;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = c.partno;
        CLMSG_HDR h = req(CLMSG_READ_REQ_MSG, k);
        h.param2 = 1u << 16;
        h.reserved4 = 0x5A5A;
        Reply r = ask(*c_, h);
        ASSERT_EQ(r.got, 1) << c.name;
        EXPECT_EQ(r.h.msg_type, uint32_t(CLMSG_ACCESS_RPY_MSG)) << c.name;
        EXPECT_EQ(r.h.ret_code, c.code) << c.name;
        EXPECT_EQ(r.h.data_len, 0u) << c.name;
        EXPECT_EQ(r.h.reserved4, 0x5A5A) << c.name << ": the request's word is left";
        expect_in_step();
    }
}

TEST_F(FiltRead, EventBufferIsMadeOnFirstReadThenReportsChanges) {
    const ULONG p = kParts[2];
    // One notification request for every event of the application.
    std::string rec(8 + 56, '\0');
    const uint32_t nreq = 1;
    std::memcpy(rec.data(), &nreq, 4);
    STOR_EV_NOTIF_REQ nr{};
    nr.scope = STOR_EV_SCOPE_APP1;
    nr.kinds = 0xFF;
    nr.handle = 42;
    nr.key.app_id = kApp;
    std::memcpy(rec.data() + 8, &nr, sizeof nr);
    CLMSG_HDR h = req(CLMSG_READ_REQ_MSG, key_in(p, 0));
    h.param2 = 1u << 15;
    h.param3 = h.body_len = uint32_t(rec.size());
    Reply r = ask(*c_, h, rec);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    ASSERT_NE(g_host->stored(Stor_evbuf_key(p)), nullptr) << "the first read makes the buffer";
    g_host->put(key_in(p, 5000), "event");
    r = ask(*c_, h, rec);
    ASSERT_EQ(r.got, 1);
    ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    ASSERT_GE(r.data.size(), 8u + 56u);
    STOR_EV_RPY_HDR rh;
    std::memcpy(&rh, r.data.data(), sizeof rh);
    EXPECT_EQ(r.h.data_len, 8 + rh.nentries * 56);
    ASSERT_GE(rh.nentries, 1u);
    STOR_EV_RPY_ENTRY e;
    std::memcpy(&e, r.data.data() + 8 + (rh.nentries - 1) * 56, sizeof e);
    EXPECT_EQ(e.handle, 42u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(e.key, key_in(p, 5000)));
}

// The master's side on its own: an answer for a waiter that no longer waits gives the object's reference
// back instead of keeping it forever.
TEST_F(FiltRead, StaleLocalReadAnswerKeepsNoReference) {
    VESK_OBJKEY k = fresh();
    g_host->put(k, bytes(64, 's'));
    STOR_OBJDSC* d = g_host->stored(k);
    ASSERT_NE(d, nullptr);
    const LONG refs = d->ref_count;
    FILT_REQ* q = Filt_alloc_req(&g_host->filt, FILT_READ_REQ, &k);
    q->req_hdr.hdr.part_hdr.cookie = g_host->waiter.cookie; // not armed: nobody waits
    q->req_hdr.hdr.part_hdr.req_id = 12345;
    PART_PDESCR* ppd = Part_mm_local(Part_mm_get(g_host->ppart, kParts[0]));
    auto* ps = static_cast<STOR_STATE*>(ppd->cookie);
    EXPECT_EQ(Filt_master_read_local(&g_host->filt, ppd, ps, PART_EVT_READ_LOCAL, &q->req_hdr.hdr.part_hdr,
                                     FILT_REQ_HDR_LEN),
              1);
    EXPECT_EQ(d->ref_count, refs);
    Filt_free_req(&g_host->filt, q);
}

// Puts of reserved applications: an application information record is taken only by a store with a site
// name and never names this store as a remote store; a grid object too short to describe a grid is refused;
// a widget specification is stored (its deployment follows the reply). Each refusal reads past the body and
// leaves the connection in step.
TEST_F(FiltRead, PutsOfReservedApplications) {
    auto app_info = [](uint32_t nstores, const char* first) {
        MGTI_APP_INFO info{};
        info.num_stores = nstores;
        std::snprintf(info.store_names[0], sizeof info.store_names[0], "%s", first);
        std::snprintf(info.store_names[1], sizeof info.store_names[1], "%s", "otherSite");
        return std::string(reinterpret_cast<const char*>(&info), sizeof info);
    };
    struct Case {
        const char* name;
        uint32_t app;
        uint32_t word2;
        const char* site; // this store's site name
        std::string body;
        int32_t code;
        bool stored;
    } cases[] = {
        {"application information without a site name", 0x30000004, 0, "NULL", app_info(2, "siteB"),
         CLMSG_NO_LOCAL_NAME, false},
        {"application information naming this store", 0x30000004, 0, "siteA", app_info(2, "siteA"), -21,
         false},
        {"application information without stores", 0x30000004, 0, "siteA", app_info(0, "siteB"), CLMSG_FAILED,
         false},
        {"application information of the wrong size", 0x30000004, 0, "siteA", app_info(2, "siteB").substr(1),
         CLMSG_FAILED, false},
        {"application information", 0x30000004, 0, "siteA", app_info(2, "siteB"), CLMSG_SUCCESS, true},
        {"grid object too short to describe a grid", 0x30000005, 0xBDBD3535u, "siteA", bytes(200, 'g'),
         CLMSG_FAILED, false},
        {"widget specification", 0x00ABCDEF, 0, "siteA", bytes(200, 'w'), CLMSG_SUCCESS, true},
    };
    g_host->filt.widgets_appid = 0x00ABCDEF;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filt_set_lorn_local_name(&g_host->filt, c.site);
        VESK_OBJKEY k = fresh();
        k.app_id = c.app;
        k.obj_id.u32_comp[2] = c.word2;
        CLMSG_HDR h = req(CLMSG_PUT_REQ_MSG, k);
        h.data_len = h.body_len = uint32_t(c.body.size());
        Reply r = ask(*c_, h, c.body);
        ASSERT_EQ(r.got, 1);
        EXPECT_EQ(r.h.msg_type, CLMSG_ACCESS_RPY_MSG);
        EXPECT_EQ(r.h.ret_code, c.code);
        EXPECT_EQ(g_host->stored(k) != nullptr, c.stored);
        expect_in_step();
    }
    g_host->filt.widgets_appid = 0;
    Filt_set_lorn_local_name(&g_host->filt, "NULL");
}

// A put is answered by the thread that completes it while the connection is read on: a request sent right
// behind it waits until the put is answered (its reply comes second and sees the put's value), and a
// client that leaves with its put in flight has the put given up (never run later) and its connection
// closed once the answer is in.
TEST_F(FiltRead, APutInFlightIsAnsweredBeforeTheNextRequestIsServed) {
    const VESK_OBJKEY k = fresh();
    g_held.hold = true;
    CLMSG_HDR put = req(CLMSG_PUT_REQ_MSG, k);
    put.data_len = put.body_len = 6;
    std::string wire(reinterpret_cast<const char*>(&put), sizeof put);
    wire += "first!";
    CLMSG_HDR put2 = put;
    put2.param1 = 1u << 9; // an update of the object the first one creates
    put2.cookie = put.cookie + 1;
    wire.append(reinterpret_cast<const char*>(&put2), sizeof put2);
    wire += "again!";
    CLMSG_HDR rd = req(CLMSG_READ_REQ_MSG, k);
    wire.append(reinterpret_cast<const char*>(&rd), sizeof rd);
    c_->send_bytes(wire.data(), wire.size());
    ASSERT_TRUE(eventually([] { return g_held.count() == 1; }));
    CLMSG_HDR early{};
    EXPECT_EQ(c_->reply(&early, 200), -1); // neither the put nor what follows it is answered yet
    g_held.hold = false;                   // the second put is answered at once, once the first was
    g_held.let_go();
    for (const CLMSG_HDR* sent : {&put, &put2}) {
        CLMSG_HDR r{};
        ASSERT_EQ(c_->reply(&r, 10000), 1);
        EXPECT_EQ(r.msg_type, CLMSG_ACCESS_RPY_MSG);
        EXPECT_EQ(r.ret_code, CLMSG_SUCCESS);
        EXPECT_EQ(r.cookie, sent->cookie);
        EXPECT_EQ(r.param2, 0x00050003u);
    }
    CLMSG_HDR r2{};
    ASSERT_EQ(c_->reply(&r2, 10000), 1);
    EXPECT_EQ(r2.msg_type, CLMSG_ACCESS_RPY_MSG);
    ASSERT_EQ(r2.ret_code, CLMSG_SUCCESS);
    ASSERT_EQ(r2.data_len, 6u);
    std::string data(6, '\0');
    ASSERT_TRUE(c_->read_exact(data.data(), data.size(), 10000));
    EXPECT_EQ(data, "again!");
    expect_in_step();

    // The client goes while its put waits for its answer.
    const ULONG conns = [] {
        Sys_spin_guard g(&g_host->filt.slock);
        return g_host->filt.ncdescr;
    }();
    auto gone = std::make_unique<Client>(g_host->svc_port);
    ASSERT_TRUE(eventually([&] {
        Sys_spin_guard g(&g_host->filt.slock);
        return g_host->filt.ncdescr == conns + 1;
    }));
    g_held.hold = true;
    CLMSG_HDR put3 = req(CLMSG_PUT_REQ_MSG, fresh());
    put3.data_len = put3.body_len = 4;
    std::string wire2(reinterpret_cast<const char*>(&put3), sizeof put3);
    wire2 += "left";
    gone->send_bytes(wire2.data(), wire2.size());
    ASSERT_TRUE(eventually([] { return g_held.count() == 1; }));
    PART_USER_HDR* held = [] {
        std::lock_guard<std::mutex> g(g_held.mu);
        return g_held.held[0];
    }();
    gone.reset();
    EXPECT_TRUE(eventually(
        [&] { return (__atomic_load_n(&held->reserved, __ATOMIC_ACQUIRE) & PART_REQ_ABANDONED) != 0; }));
    g_held.let_go();
    EXPECT_TRUE(eventually([&] {
        Sys_spin_guard g(&g_host->filt.slock);
        return g_host->filt.ncdescr == conns;
    }));
}

namespace {

ULONG open_conns() {
    Sys_spin_guard g(&g_host->filt.slock);
    return g_host->filt.ncdescr;
}

constexpr uint32_t kCreateOrReplace = 0x8008; // a put's param1

// The wire of a put of data (a plain put, answered ahead).
std::string put_wire(const VESK_OBJKEY& k, const std::string& data, uint32_t param1 = 0) {
    CLMSG_HDR h = req(CLMSG_PUT_REQ_MSG, k);
    h.param1 = param1;
    h.data_len = h.body_len = uint32_t(data.size());
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + data;
}

std::string hdr_wire(const CLMSG_HDR& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

} // namespace

// A request that this host reads only after its client gave up on it (the client's access time ran out, it
// closed the connection and went on with its next requests on other connections) is not run: run then, it
// would come after those at the master, an old value written over newer acknowledged ones. Such a request
// waits to be read behind a put in flight on its connection, or on a connection beyond the service's limit,
// which waits in the listener until another connection ends. A one-way request (a replicated remove without
// a reply) is run all the same: its sender may close right after it.
TEST_F(FiltRead, ARequestReadAfterItsClientLeftIsNotRun) {
    struct Case {
        const char* name;
        std::function<std::string(const VESK_OBJKEY&)> wire; // the request on the object (stored as "old")
        std::string left;                                    // what the object holds after it: "" none
    } cases[] = {
        {"a put", [](const VESK_OBJKEY& k) { return put_wire(k, "late put", kCreateOrReplace); }, "old"},
        {"a remove", [](const VESK_OBJKEY& k) { return hdr_wire(req(CLMSG_REMOVE_REQ_MSG, k)); }, "old"},
        {"a lock", [](const VESK_OBJKEY& k) { return hdr_wire(req(CLMSG_LOCK_REQ_MSG, k, 0x00170009)); },
         "old"},
        {"a read that locks",
         [](const VESK_OBJKEY& k) { return hdr_wire(req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x00170009)); }, "old"},
        {"a one-way replicated remove",
         [](const VESK_OBJKEY& k) { return hdr_wire(req(CLMSG_REPL_REMOVE_REQ_MSG, k)); }, ""},
    };
    // What an object holds, and whether it is locked ("" when there is none).
    auto holds = [&](const VESK_OBJKEY& k) {
        STOR_OBJDSC* d = g_host->stored(k);
        if (d == nullptr)
            return std::string();
        const bool locked = d->xt->is_locked;
        const Reply r = ask(*c_, req(CLMSG_READ_REQ_MSG, k));
        return r.data + (locked ? " (locked)" : "");
    };
    expect_in_step(); // the test's own connection is served: it counts among those open
    const ULONG conns = open_conns();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Behind a put in flight: the client sends its request right behind a put whose answer takes long,
        // and leaves before that answer comes.
        {
            const VESK_OBJKEY first = fresh(), k = fresh(kParts[1]);
            g_host->put(k, "old");
            auto gone = std::make_unique<Client>(g_host->svc_port);
            g_held.hold = true;
            const std::string wire = put_wire(first, "first") + c.wire(k);
            gone->send_bytes(wire.data(), wire.size());
            ASSERT_TRUE(eventually([] { return g_held.count() == 1; }, 60000));
            // A client leaves no sooner than its access time runs out (200 ms at the shortest).
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            gone.reset();
            g_held.hold = false;
            g_held.let_go();
            ASSERT_TRUE(eventually([&] { return open_conns() == conns; }, 60000)) << "the connection ends";
            EXPECT_NE(g_host->stored(first), nullptr) << "the put in flight was run";
            EXPECT_EQ(holds(k), c.left) << "behind a put in flight";
        }
        // Beyond the connection limit: the connection waits in the listener, its request in the socket.
        {
            const VESK_OBJKEY k = fresh(kParts[2]), later = fresh(kParts[2]);
            g_host->put(k, "old");
            std::vector<std::unique_ptr<Client>> crowd;
            for (ULONG n = open_conns(); n < g_host->filt.conn_limit; ++n)
                crowd.push_back(std::make_unique<Client>(g_host->svc_port));
            ASSERT_TRUE(eventually([&] { return open_conns() == g_host->filt.conn_limit; }, 60000));
            auto gone = std::make_unique<Client>(g_host->svc_port);
            const std::string wire = c.wire(k);
            gone->send_bytes(wire.data(), wire.size());
            gone.reset();
            // A client that stays behind it is served once there is room: the listener went on past it.
            Client stays(g_host->svc_port);
            const std::string w2 = put_wire(later, "later");
            stays.send_bytes(w2.data(), w2.size());
            CLMSG_HDR r{};
            EXPECT_EQ(stays.reply(&r, 200), -1) << "served beyond the limit";
            const ULONG room = 2;
            crowd.resize(crowd.size() - room);
            ASSERT_EQ(stays.reply(&r, 60000), 1);
            EXPECT_EQ(r.ret_code, CLMSG_SUCCESS);
            ASSERT_TRUE(eventually([&] { return open_conns() == g_host->filt.conn_limit - room + 1; }, 60000))
                << "the connection of the client that left ends";
            EXPECT_EQ(holds(k), c.left) << "beyond the connection limit";
            EXPECT_EQ(holds(later), "later");
        }
        ASSERT_TRUE(eventually([&] { return open_conns() == conns; }, 60000)) << "the crowd leaves";
    }
}

// The threads of this process.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A client that sends puts and does not take its replies for a while: the replies that cannot go out wait
// for one thread of the connection's, not a thread each (thousands of them, here), and once the client
// reads it gets every one of them, in the order of its puts.
TEST_F(FiltRead, RepliesAClientDoesNotTakeWaitForOneThread) {
    // A small receive buffer, so that the connection's replies back up once the service's send buffer is
    // full.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g_host->svc_port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto read_reply = [fd](CLMSG_HDR* r) {
        size_t got = 0;
        while (got < sizeof *r) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0)
                break;
            const ssize_t k = recv(fd, reinterpret_cast<char*>(r) + got, sizeof *r - got, 0);
            if (k <= 0)
                break;
            got += size_t(k);
        }
        return got == sizeof *r;
    };
    constexpr int kPuts = 30000;
    std::vector<VESK_OBJKEY> keys;
    std::string wire;
    for (int i = 0; i < kPuts; ++i) {
        keys.push_back(fresh());
        CLMSG_HDR put = req(CLMSG_PUT_REQ_MSG, keys.back());
        put.cookie = 5000 + i;
        put.data_len = put.body_len = 4;
        wire.append(reinterpret_cast<const char*>(&put), sizeof put);
        wire += "slow";
    }
    // The first put is answered as usual: the connection's receiver runs.
    ::send(fd, wire.data(), sizeof(CLMSG_HDR) + 4, MSG_NOSIGNAL);
    CLMSG_HDR first{};
    ASSERT_TRUE(read_reply(&first));
    EXPECT_EQ(first.cookie, 5000u);
    const size_t before = thread_count();
    std::thread sender([&] {
        for (size_t at = sizeof(CLMSG_HDR) + 4; at < wire.size();) {
            const ssize_t w = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            at += size_t(w);
        }
    });
    // Every put is stored (the receiver read them all) while most of their replies wait.
    // Thirty thousand puts take a minute on a busy machine: the wait ends as soon as the last is stored.
    EXPECT_TRUE(eventually([&] { return g_host->stored(keys.back()) != nullptr; }, 300000));
    sender.join();
    EXPECT_LE(thread_count(), before + 4) << "threads waiting to write replies";
    for (int i = 1; i < kPuts; ++i) {
        CLMSG_HDR r{};
        ASSERT_TRUE(read_reply(&r)) << "reply " << i;
        ASSERT_EQ(r.cookie, uint64_t(5000 + i)) << "replies in the order of the puts";
        EXPECT_EQ(r.ret_code, CLMSG_SUCCESS);
    }
    close(fd);
}

// Puts a client may not make are refused where they enter, their bodies read past, and leave the store as it
// was: an extended-data header announced over a body too short for it, a key in the store's own key spaces,
// a parent the store cannot place (in the header or in the parent key list, which follows a key string that
// must not be stored either).
TEST_F(FiltRead, HostilePutsAreRefusedAndStoreNothing) {
    auto pinned = [](uint32_t app, uint32_t word0) {
        VESK_OBJKEY k{};
        k.app_id = app;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = word0;
        return k;
    };
    // A key string of 6 bytes and a parent list of two keys, after 10 bytes of data.
    auto ext_body = [](const VESK_OBJKEY& second_parent) {
        CLMSG_EXTDATA_HDR e{};
        e.code = CLMSG_EXTHDR_CODE;
        e.num_blocks = 2;
        e.blocks[0] = {6, MGTI_EXTDATA_KEYSTRING};
        e.blocks[1] = {2 * sizeof(VESK_OBJKEY), MGTI_EXTDATA_PARENTS};
        std::string b(reinterpret_cast<const char*>(&e), 32);
        b += bytes(10, 'd') + "string";
        const VESK_OBJKEY list[2] = {VESK_OBJKEY{}, second_parent};
        b.append(reinterpret_cast<const char*>(list), sizeof list);
        return b;
    };
    struct Case {
        const char* name;
        uint32_t app;
        uint32_t param1;
        VESK_OBJKEY parent;
        std::string body;
        uint32_t data_len;
    } cases[] = {
        {"extended data announced over a plain body", kApp, 0x4000, {}, bytes(23, 'p'), 23},
        {"an erase-behind object", 0x80000001, 0, {}, bytes(23, 'e'), 23},
        {"a backing-store companion with a timeout", 0x60000005, 0, {}, bytes(23, 'b'), 23},
        {"the event ring", 0x30000007, 0, {}, bytes(23, 'r'), 23},
        {"a parent whose partition is out of range", kApp, 0, pinned(kApp, 0xF00D), bytes(23, 'q'), 23},
        {"a parent in the store's own space", kApp, 0, pinned(0x80000001, 3), bytes(23, 's'), 23},
        {"a listed parent out of range", kApp, 0x4000, {}, ext_body(pinned(kApp, 0x4000)), 10},
        {"write-behind now of a system object", 0x10000309, 0x8020, {}, bytes(23, 'w'), 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VESK_OBJKEY k = fresh();
        k.app_id = c.app;
        CLMSG_HDR h = req(CLMSG_PUT_REQ_MSG, k);
        h.param1 = c.param1;
        h.aux_key = c.parent;
        h.data_len = c.data_len;
        h.body_len = uint32_t(c.body.size());
        const ULONG nobj = g_host->pstormgt->store[k.obj_id.u32_comp[0]].nobj;
        Reply r = ask(*c_, h, c.body);
        ASSERT_EQ(r.got, 1);
        EXPECT_EQ(r.h.msg_type, CLMSG_ACCESS_RPY_MSG);
        EXPECT_EQ(r.h.ret_code, CLMSG_FAILED);
        EXPECT_EQ(g_host->stored(k), nullptr);
        // Neither the object nor a companion (key string, parent list) was stored.
        EXPECT_EQ(g_host->pstormgt->store[k.obj_id.u32_comp[0]].nobj, nobj);
        expect_in_step();
    }
}

// A parent's dependency record read by its key answers the list of the parent's dependents (u32 1, u32
// count, the keys); with the key's flag 0x4 the record itself is read. A parent without dependents has no
// record.
TEST_F(FiltRead, DependencyRecordReadsAsItsKeyList) {
    const VESK_OBJKEY parent = fresh(kParts[0]), lonely = fresh(kParts[0]);
    g_host->put(parent, "parent");
    g_host->put(lonely, "lonely");
    const VESK_OBJKEY children[] = {fresh(kParts[1]), fresh(kParts[2])};
    for (const VESK_OBJKEY& k : children) {
        CLMSG_HDR h = req(CLMSG_PUT_REQ_MSG, k);
        h.param1 = 0x8000 | 0x100; // parameters from the request, replicated
        h.aux_key = parent;
        h.data_len = h.body_len = 5;
        Reply r = ask(*c_, h, "child");
        ASSERT_EQ(r.got, 1);
        ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    }
    Reply r = ask(*c_, req(CLMSG_READ_REQ_MSG, Filt_dep_key(parent)));
    ASSERT_EQ(r.got, 1);
    ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    ASSERT_EQ(r.h.data_len, 8u + 2 * sizeof(VESK_OBJKEY));
    ASSERT_EQ(r.data.size(), r.h.data_len);
    uint32_t head[2];
    std::memcpy(head, r.data.data(), sizeof head);
    EXPECT_EQ(head[0], 1u);
    EXPECT_EQ(head[1], 2u);
    for (size_t i = 0; i < 2; ++i) {
        VESK_OBJKEY k;
        std::memcpy(&k, r.data.data() + 8 + i * sizeof k, sizeof k);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(k, children[i])) << i;
    }
    // The record itself: its head and the slots.
    VESK_OBJKEY raw = Filt_dep_key(parent);
    raw.flags |= 0x4;
    r = ask(*c_, req(CLMSG_READ_REQ_MSG, raw));
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    ASSERT_GE(r.data.size(), sizeof(STOR_DEPHDR));
    STOR_DEPHDR dh;
    std::memcpy(&dh, r.data.data(), sizeof dh);
    EXPECT_EQ(dh.code, STOR_DEPHDR_CODE);
    EXPECT_EQ(dh.count, 2u);
    r = ask(*c_, req(CLMSG_READ_REQ_MSG, Filt_dep_key(lonely)));
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    EXPECT_EQ(r.h.data_len, 0u);
    expect_in_step();
}

// Reads, removes and reads with a lock are counted for the statistics log and the host's read rate; reads
// in flight go back to none; with latency statistics on, each read's time and length are summed.
// ---- proxies of objects mastered at another site -------------------------------------------------------

// An application's information record key (its remote stores); its partition is made mastered here.
// The application's record as the client library writes it (no extended id without large keys).
VESK_OBJKEY app_info_key(ULONG app) {
    VESK_OBJKEY k{};
    k.app_id = VESKLIB_APPID_APPINFO;
    for (auto& w : k.obj_id.u32_comp)
        w = app;
    return k;
}

bool master_here(ULONG partno) {
    PART_STATE* pp = g_host->ppart;
    if (Part_mm_local(Part_mm_get(pp, partno)) == nullptr)
        Part_create_part(pp, partno, 1);
    return eventually([&] {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(pp, partno));
        return ppd && ppd->master && ppd->ready;
    });
}

// A locking read of a proxy goes to the remote stores that may master it. With none set up the client is
// told so (-7 before this host set up its remote stores, -16 after); with the application's remote store
// unreachable the local copy is served, becomes a local master under the client's lock, and stays.
TEST_F(FiltRead, LockingReadOfAProxyGoesToTheRemoteStoresAndFallsBackToTheLocalCopy) {
    FILT_STATE* pf = &g_host->filt;
    const ULONG app = 4242;
    const VESK_OBJKEY ik = app_info_key(app);
    ASSERT_TRUE(master_here(Stor_get_partno(&ik)));
    VESK_OBJKEY ik_ext = ik;
    ik_ext.flags = VESK_OBJKEY_FLAG_EXT_ID;
    ASSERT_TRUE(master_here(Stor_get_partno(&ik_ext))) << Stor_get_partno(&ik_ext);
    VESK_OBJKEY k = fresh(kParts[2]);
    k.app_id = app;
    const std::string data = bytes(200, 'p');
    g_host->put(k, data);
    auto make_proxy = [&] {
        STOR_STATE* ps = &g_host->pstormgt->store[kParts[2]];
        Sys_spin_guard g(&ps->st_slock);
        STOR_OBJHDR* h = Stor_find_obj(ps, &k)->phdr;
        h->is_proxy = 1;
        h->mst_ver_valid = 1;
        h->poll_value = 3;
        std::snprintf(h->mst_name, sizeof h->mst_name, "%s", "faraway");
    };
    make_proxy();

    struct {
        const char* what;
        UCHAR set_up;
        int32_t want;
    } unset[] = {{"before the remote stores are set up", 0, CLMSG_NOT_READY},
                 {"after", 1, CLMSG_NO_REMOTE_STORE}};
    uint32_t next_tkt = 0x00150009;
    for (const auto& u : unset) {
        pf->remstores_set_up = u.set_up;
        Reply r = ask(*c_, req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, next_tkt++));
        ASSERT_EQ(r.got, 1) << u.what;
        EXPECT_EQ(r.h.ret_code, u.want) << u.what;
        EXPECT_EQ(g_host->stored(k)->phdr->is_proxy, 1) << u.what << ": the proxy stays";
        EXPECT_FALSE(g_host->stored(k)->xt->is_locked) << u.what;
    }

    // The application replicates with a remote store whose only gateway refuses connections.
    MGTI_APP_INFO info{};
    info.num_stores = 1;
    std::snprintf(info.store_names[0], sizeof info.store_names[0], "%s", "faraway");
    g_host->put(ik, std::string(reinterpret_cast<const char*>(&info), sizeof info));
    MGTI_REM_INFO far{};
    std::snprintf(far.name, sizeof far.name, "%s", "faraway");
    far.mgt_port = 720;
    far.num_gateways = 1;
    far.gateways[0].ip = 0x7F000001u;
    far.gateways[0].svr_port = filt_test::free_port();
    far.conn_timeout = 1;
    ASSERT_EQ(Stor_mgt_start_repl(g_host->pstormgt, &far, nullptr, 0), 0);

    Reply r = ask(*c_, req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x00160009));
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(uint32_t(r.h.ret_code) & 0x00FFFFFF, 0x00160009u) << "the lock's ticket";
    EXPECT_TRUE(r.data == data) << "the local copy served";
    STOR_OBJDSC* d = g_host->stored(k);
    EXPECT_EQ(d->phdr->is_proxy, 0) << "promoted to a local master";
    EXPECT_TRUE(d->xt->is_locked);
    EXPECT_EQ(d->phdr->rem_sync_pend, 0);
    // The proxy is no proxy any more: a second client's lock finds it locked here.
    r = ask(*c_, req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x00170009));
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_LOCKED);
    EXPECT_EQ(Stor_mgt_stop_repl(g_host->pstormgt, "faraway"), 1);
    pf->remstores_set_up = 0;
}

// A remote store's read (type 42) of an object mastered here: the metadata, then the data; nothing when the
// reader's version is current; not found; a proxy here is reported as one.
TEST_F(FiltRead, RemoteStoresReadObjectsWithTheirMetadata) {
    VESK_OBJKEY k = fresh(kParts[1]);
    const std::string data = bytes(700, 'r');
    const ULONG ver = g_host->put(k, data);
    auto remote_read = [&](const VESK_OBJKEY& key, uint32_t param2, uint32_t param1) {
        CLMSG_HDR h = req(CLMSG_REPL_READ_REQ_MSG, key);
        h.param1 = param1;
        h.param2 = param2;
        h.param3 = 5;
        h.body_len = 80; // the name field; only the name's 5 bytes follow
        return ask(*c_, h, "siteB");
    };
    Reply r = remote_read(k, 0, 0);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    EXPECT_EQ(r.h.param1, ver);
    ASSERT_EQ(r.h.data_len, 448u + data.size());
    EXPECT_EQ(r.h.param5 + r.h.param6, 0u);
    EXPECT_TRUE(r.data.substr(448) == data);
    VESK_OBJ_METADATA md;
    std::memcpy(&md, r.data.data(), sizeof md);
    EXPECT_EQ(md.is_proxy, 0);
    expect_in_step();

    r = remote_read(k, 1, ver);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    EXPECT_EQ(r.h.data_len, 0u) << "the reader's copy is current";
    r = remote_read(fresh(), 0, 0);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);

    // A takeover hands the object over (2, with its data) and leaves a proxy of the reader here, which is
    // not handed on; a takeover by a reader whose version is current hands over nothing.
    r = remote_read(k, 1u << 7, 0);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, 2);
    ASSERT_EQ(r.h.data_len, 448u + data.size());
    EXPECT_TRUE(r.data.substr(448) == data);
    expect_in_step();
    r = remote_read(k, 0, 0);
    ASSERT_EQ(r.got, 1);
    EXPECT_LT(r.h.ret_code, 0) << "the copy here is a proxy of siteB now";
    EXPECT_EQ(r.h.data_len, 0u);
    VESK_OBJKEY k2 = fresh(kParts[1]);
    const ULONG ver2 = g_host->put(k2, data);
    r = remote_read(k2, (1u << 7) | 1u, ver2);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.h.ret_code, 2);
    EXPECT_EQ(r.h.data_len, 0u);
}

// Latency sums of puts and reads (the put's reply is written by the thread that completes it) are kept
// while latency statistics are on, and nothing is added while they are off.
TEST_F(FiltRead, LatenciesAreSummedOnlyWhileKept) {
    FILT_STATE* pf = &g_host->filt;
    auto sum = [&](FILT_STAT_ID id) { return Filt_stat_sum(pf, id); };
    for (const UCHAR on : {UCHAR(1), UCHAR(0)}) {
        __atomic_store_n(&pf->lstats_enabled, on, __ATOMIC_RELAXED);
        const uint64_t put_n = sum(FILT_STAT_PUT_N), put_ln = sum(FILT_STAT_PUT_LN),
                       rd_n = sum(FILT_STAT_RD_N), rd_ln = sum(FILT_STAT_RD_LN);
        const VESK_OBJKEY k = fresh();
        CLMSG_HDR put = req(CLMSG_PUT_REQ_MSG, k);
        put.data_len = put.body_len = 40;
        Reply r = ask(*c_, put, bytes(40, 'l'));
        ASSERT_EQ(r.got, 1);
        ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
        r = ask(*c_, req(CLMSG_READ_REQ_MSG, k)); // also settles the put on this connection
        ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
        // A read's latency is summed after its reply went out: the next request's reply follows it.
        ASSERT_EQ(ask(*c_, req(CLMSG_HOST_IP_REQ_MSG, k)).got, 1);
        EXPECT_EQ(sum(FILT_STAT_PUT_N) - put_n, on ? 1u : 0u) << "lstats " << int(on);
        EXPECT_EQ(sum(FILT_STAT_PUT_LN) - put_ln, on ? 40u : 0u) << "lstats " << int(on);
        EXPECT_EQ(sum(FILT_STAT_RD_N) - rd_n, on ? 1u : 0u) << "lstats " << int(on);
        EXPECT_EQ(sum(FILT_STAT_RD_LN) - rd_ln, on ? 40u : 0u) << "lstats " << int(on);
    }
}

TEST_F(FiltRead, ReadsAndRemovesAreCounted) {
    FILT_STATE* pf = &g_host->filt;
    __atomic_store_n(&pf->lstats_enabled, UCHAR(1), __ATOMIC_RELAXED);
    const VESK_OBJKEY k = fresh();
    g_host->put(k, bytes(300, 'c'));
    auto sum = [&](FILT_STAT_ID id) { return Filt_stat_sum(pf, id); };
    const uint64_t nrd = sum(FILT_STAT_NRD), live = sum(FILT_STAT_LIVE_RD), nrdl = sum(FILT_STAT_NRDL),
                   ndel = sum(FILT_STAT_NDEL), rd_n = sum(FILT_STAT_RD_N), rd_ln = sum(FILT_STAT_RD_LN);
    Reply r = ask(*c_, req(CLMSG_READ_REQ_MSG, k));
    ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    r = ask(*c_, req(CLMSG_READ_LOCK_OLD_REQ_MSG, k, 0x00050007));
    ASSERT_GT(r.h.ret_code, 0);
    const uint32_t tkt = uint32_t(r.h.ret_code);
    r = ask(*c_, req(CLMSG_REMOVE_LOCKED_REQ_MSG, k, tkt));
    ASSERT_EQ(r.h.ret_code, CLMSG_SUCCESS);
    r = ask(*c_, req(CLMSG_REMOVE_REQ_MSG, k));
    ASSERT_EQ(r.h.ret_code, CLMSG_NOT_FOUND);
    EXPECT_EQ(sum(FILT_STAT_NRD) - nrd, 2u);
    EXPECT_EQ(sum(FILT_STAT_LIVE_RD) - live, 2u);
    EXPECT_EQ(sum(FILT_STAT_NRDL) - nrdl, 1u);
    EXPECT_EQ(sum(FILT_STAT_NDEL) - ndel, 2u);
    EXPECT_EQ(sum(FILT_STAT_NRDPD), 0u);
    EXPECT_EQ(sum(FILT_STAT_RD_N) - rd_n, 2u);
    EXPECT_EQ(sum(FILT_STAT_RD_LN) - rd_ln, 600u);
    __atomic_store_n(&pf->lstats_enabled, UCHAR(0), __ATOMIC_RELAXED);
}

} // namespace
