// Connection and client-host descriptors: the shared record of a remote host, local peers, the pool of
// connection descriptors, and the once-per-peak warning of a full service.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service/filt.h"

namespace {

class FiltConn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sys_util_init(); }
    void SetUp() override {
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Filt_state_init(&filt_, 2, 0x0A000001, nullptr);
    }
    void TearDown() override { Filt_state_cleanup(&filt_); }
    FILT_STATE filt_;
};

TEST_F(FiltConn, ClientHostsAreSharedAndFreedWithTheirLastConnection) {
    EXPECT_EQ(Filt_cldescr_ref(&filt_, 0), nullptr);
    EXPECT_EQ(Filt_cldescr_ref(&filt_, FILT_LOCALHOST), nullptr);
    EXPECT_EQ(filt_.ncldescr, 0u);

    FILT_CLDESCR* a = Filt_cldescr_ref(&filt_, 0x0A000102);
    FILT_CLDESCR* b = Filt_cldescr_ref(&filt_, 0x0A000102);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->ref_count, 2u);
    EXPECT_EQ(filt_.ncldescr, 1u);
    EXPECT_EQ(Filt_cldescr_lookup(&filt_, 0x0A000102), a);

    // A registered remote client is counted out when its host's last connection closes.
    a->is_remcli = 1;
    filt_.nremcli = 1;
    Filt_cldescr_release(&filt_, a);
    EXPECT_EQ(Filt_cldescr_lookup(&filt_, 0x0A000102), a);
    EXPECT_EQ(filt_.nremcli, 1u);
    Filt_cldescr_release(&filt_, a);
    EXPECT_EQ(Filt_cldescr_lookup(&filt_, 0x0A000102), nullptr);
    EXPECT_EQ(filt_.nremcli, 0u);
    EXPECT_EQ(filt_.ncldescr, 0u);

    // Many hosts: the pool grows and every host keeps its own record.
    std::vector<FILT_CLDESCR*> hosts;
    for (ULONG i = 1; i <= 100; ++i)
        hosts.push_back(Filt_cldescr_ref(&filt_, 0x0B000000 + i));
    for (ULONG i = 1; i <= 100; ++i)
        EXPECT_EQ(Filt_cldescr_lookup(&filt_, 0x0B000000 + i), hosts[i - 1]);
    EXPECT_EQ(filt_.ncldescr, 100u);
    for (FILT_CLDESCR* c : hosts)
        Filt_cldescr_release(&filt_, c);
    EXPECT_EQ(filt_.ncldescr, 0u);
}

TEST_F(FiltConn, ConnectionDescriptorsGrowByBlocksAndRenewTheirWaiter) {
    std::vector<FILT_CDESCR*> held;
    for (ULONG i = 0; i < FILT_CDESCR_BUILTIN + 1; ++i)
        held.push_back(Filt_alloc_cdescr(&filt_));
    EXPECT_EQ(filt_.ncdescr, FILT_CDESCR_BUILTIN + 1);
    EXPECT_EQ(held.back()->index, FILT_CDESCR_BUILTIN);
    EXPECT_EQ(filt_.next_cdescr_index, FILT_CDESCR_BUILTIN + FILT_CDESCR_BLOCK);
    for (FILT_CDESCR* c : held) {
        EXPECT_EQ(c->pfilt, &filt_);
        EXPECT_EQ(c->hdl, 0u);
        EXPECT_NE(c->revent.cookie, 0u);
    }

    FILT_CDESCR* c = held[3];
    c->hdl = 77;
    c->ssl = 1;
    const uint64_t old_cookie = c->revent.cookie;
    LONG id = Filt_revent_arm(&filt_, &c->revent);
    Queue_enq(&filt_.active_connq, &c->link);
    Filt_free_cdescr(&filt_, c);
    EXPECT_FALSE(Queue_in_q(&filt_.active_connq, &c->link));
    EXPECT_EQ(c->hdl, 0u);
    EXPECT_EQ(c->ssl, 0);
    EXPECT_EQ(c->index, 3u);
    // An answer to the closed connection's request cannot reach the descriptor's next connection.
    Filt_revent_arm(&filt_, &c->revent);
    FILT_REVENT_RESULT r{1, 0, nullptr, nullptr};
    EXPECT_EQ(Filt_revent_signal(&filt_, old_cookie, id, &r), 0);
    EXPECT_EQ(filt_.ncdescr, FILT_CDESCR_BUILTIN);
    for (FILT_CDESCR* d : held)
        if (d != c)
            Filt_free_cdescr(&filt_, d);
    EXPECT_EQ(filt_.ncdescr, 0u);
}

TEST(FiltConnLimit, WarnsOncePerPeak) {
    struct Step {
        const char* what;
        bool close;
        ULONG count;
        bool warn;
    } steps[] = {
        {"below the limit", false, 9999, false},
        {"limit reached", false, 10000, true},
        {"still full after a close and a new connection", true, 10000, false},
        {"full again without room in between", false, 10000, false},
        {"a close leaves room", true, 9999, false},
        {"full again", false, 10000, true},
    };
    for (const Step& s : steps) {
        if (s.close)
            Filt_conn_limit_closed(s.count, FILT_MAX_CONNS);
        else
            EXPECT_EQ(Filt_conn_limit_reached(s.count, FILT_MAX_CONNS), s.warn) << s.what;
    }
}

} // namespace
