// Application and event descriptors: registration and takeover, grid workers, the purge of a closing
// connection's registrations, stopping a registration, and the pools.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "service/filt.h"

namespace {

class FiltAdescr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sys_util_init(); }
    void SetUp() override {
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Filt_state_init(&filt_, 2, 0x0A000001, nullptr);
        Blockq_init(&q1_, 701);
        Blockq_init(&q2_, 702);
    }
    void TearDown() override {
        Blockq_cleanup(&q1_);
        Blockq_cleanup(&q2_);
        Filt_state_cleanup(&filt_);
    }
    FILT_ADESCR* reg(ULONG app, ULONG pid, BLOCKQ* q) {
        return Filt_register_app_events(&filt_, app, pid, 0, 0, 0, nullptr, q, 0, 0, 0);
    }

    FILT_STATE filt_;
    BLOCKQ q1_, q2_;
};

TEST_F(FiltAdescr, RegistrationAndTakeover) {
    FILT_ADESCR* a = reg(17, 100, &q1_);
    EXPECT_EQ(Filt_adescr_lookup(&filt_, 17, 0), a);
    EXPECT_EQ(Filt_adescr_lookup(&filt_, 17, 1), nullptr); // a grid id of the same number is another entry
    EXPECT_EQ(a->nigw, 1u);
    EXPECT_EQ(filt_.nadescr, 1u);

    // A second process takes over in place: the newest registration wins.
    uint8_t guid[16];
    for (int i = 0; i < 16; ++i)
        guid[i] = uint8_t(i + 1);
    FILT_ADESCR* b = Filt_register_app_events(&filt_, 17, 200, 55, 1, 0xABCD, guid, &q2_, 0, 0, 0);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->pid, 200u);
    EXPECT_EQ(b->pblockq[0], &q2_);
    EXPECT_EQ(b->auth_tkt, 55u);
    EXPECT_EQ(b->guid_hash, 0xABCDu);
    EXPECT_EQ(std::memcmp(b->guid, guid, 16), 0);
    EXPECT_EQ(filt_.nadescr, 1u);

    // Only the handler stops its registration.
    EXPECT_EQ(Filt_stop_app_events(&filt_, 17, 100), 0);
    EXPECT_EQ(Filt_stop_app_events(&filt_, 17, 200), 1);
    EXPECT_EQ(Filt_adescr_lookup(&filt_, 17, 0), nullptr);
    EXPECT_EQ(filt_.nadescr, 0u);
}

TEST_F(FiltAdescr, WhichApplicationIdsMayRegister) {
    struct Case {
        ULONG id;
        bool ok;
    } cases[] = {{0, true},           {0x0FFFFFFF, true}, {0x10000000, true},  {0x10000001, false},
                 {0x30000002, true},  {0x30000009, true}, {0x30000003, false}, {0x40000001, true},
                 {0x40000000, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases)
        EXPECT_EQ(Filt_app_id_may_register(c.id), c.ok) << std::hex << c.id;
    EXPECT_NE(reg(0x10000000, 1, &q1_), nullptr);
    EXPECT_NE(reg(0x30000009, 1, &q1_), nullptr);
    EXPECT_DEATH(reg(0x10000001, 1, &q1_), "");
}

TEST_F(FiltAdescr, GridWorkers) {
    FILT_ADESCR* g = Filt_register_app_events(&filt_, 0x10000001, 9, 0, 0, 0, nullptr, &q1_, 1, 0, 0);
    EXPECT_EQ(g->nigw, 1u); // a grid registered with no worker count has one
    FILT_ADESCR* g2 = Filt_register_app_events(&filt_, 0x10000001, 9, 0, 0, 0, nullptr, &q2_, 1, 4, 3);
    EXPECT_EQ(g2, g);
    EXPECT_EQ(g->nigw, 4u);
    EXPECT_EQ(g->pblockq[0], &q1_);
    EXPECT_EQ(g->pblockq[3], &q2_);
}

TEST_F(FiltAdescr, PurgeRemovesEveryRegistrationOfTheClosingQueueOnly) {
    std::set<ULONG> mine, theirs;
    for (ULONG app = 1; app <= 600; ++app) {
        bool m = app % 3 != 0;
        reg(app, 100, m ? &q1_ : &q2_);
        (m ? mine : theirs).insert(app);
    }
    // A registration whose first queue is another's but whose worker queue is the closing one stays.
    Filt_register_app_events(&filt_, 0x10000002, 5, 0, 0, 0, nullptr, &q2_, 1, 2, 0);
    Filt_register_app_events(&filt_, 0x10000002, 5, 0, 0, 0, nullptr, &q1_, 1, 2, 1);
    EXPECT_EQ(filt_.nadescr, 601u);
    Filt_adescr_purge(&filt_, &q1_);
    for (ULONG app : mine)
        EXPECT_EQ(Filt_adescr_lookup(&filt_, app, 0), nullptr) << app;
    for (ULONG app : theirs)
        EXPECT_NE(Filt_adescr_lookup(&filt_, app, 0), nullptr) << app;
    EXPECT_NE(Filt_adescr_lookup(&filt_, 0x10000002, 1), nullptr);
    EXPECT_EQ(filt_.nadescr, theirs.size() + 1);
    // The freed descriptors serve new registrations.
    EXPECT_NE(reg(1, 7, &q2_), nullptr);
}

TEST_F(FiltAdescr, EventDescriptorPoolGrowsByBlocks) {
    std::vector<FILT_EDESCR*> held;
    for (ULONG i = 0; i < FILT_EDESCR_BUILTIN + 1; ++i) {
        FILT_EDESCR* e = Filt_alloc_edescr(&filt_);
        EXPECT_EQ(e->partno, FILT_NOPART);
        EXPECT_EQ(e->ev_code, 0u);
        held.push_back(e);
    }
    EXPECT_EQ(filt_.nedescr, FILT_EDESCR_BUILTIN + 1);
    EXPECT_EQ(Queue_count(&filt_.edescr_freeq), FILT_EDESCR_BLOCK - 1);
    // A freed descriptor comes back reset.
    FILT_EDESCR* e = held.back();
    e->ev_code = 5;
    e->partno = 3;
    for (FILT_EDESCR* d : held)
        Filt_free_edescr(&filt_, d);
    EXPECT_EQ(filt_.nedescr, 0u);
    EXPECT_EQ(e->ev_code, 0u);
    EXPECT_EQ(e->partno, FILT_NOPART);
}

} // namespace
