// Tests of server management's state: the event-log table and how an event is written, host descriptors
// (sorted insertion, lookup, release with walk cursors), the descriptor pools and their growth, and the
// status version with its barrier.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/mgt_svr_int.h"
#include "svr_test_util.h"

namespace {

// ---- event log
// ---------------------------------------------------------------------------------------------

std::mutex sink_lock;
std::vector<std::pair<int, std::string>> sunk;

void sink(int prio, const char* line) {
    std::lock_guard<std::mutex> g(sink_lock);
    sunk.emplace_back(prio, line);
}

using svr_test::read_trace;
using svr_test::trace_dir;

TEST(SvrmgtEvents, TableTextsCarryTheirNumbers) {
    ULONG n = 0;
    const SVRMGT_EVENT* t = Svrmgt_event_table(&n);
    ASSERT_GT(n, 30u);
    for (ULONG i = 0; i < n; i++) {
        std::string prefix = "[" + std::to_string(t[i].num) + "] ";
        EXPECT_EQ(std::string(t[i].text).rfind(prefix, 0), 0u) << t[i].text;
        EXPECT_NE(t[i].sev_mask, 0u);
        if (i > 0) {
            EXPECT_LT(t[i - 1].num, t[i].num); // one entry per number
        }
    }
    for (ULONG absent : {5u, 10u, 15u, 23u, 33u, 41u})
        EXPECT_EQ(Svrmgt_event_lookup(absent), nullptr) << absent;
}

TEST(SvrmgtEvents, WrittenWithCategorySiteAndDetail) {
    trace_dir();
    Sys_log_set_sink(sink);
    {
        std::lock_guard<std::mutex> g(sink_lock);
        sunk.clear();
    }
    Svrmgt_log_event(1, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_ENTRY, 1, SVRMGT_VERSION_TEXT);
    Svrmgt_log_event(4, SYS_LOG_SEV_WARNING, SVRMGT_EVCAT_SVRMGT, 13, "%s", "No match.");
    Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 3, "%s", "");
    Sys_log_set_sink(nullptr);
    std::lock_guard<std::mutex> g(sink_lock);
    ASSERT_EQ(sunk.size(), 3u);
    EXPECT_EQ(sunk[0].second,
              "[1] The local Amberkeeper service is starting. 5.15.2.385; binary data: 11, 1\n");
    EXPECT_EQ(sunk[1].second, "[4] A network interface cannot be selected. No match.; binary data: 10, 13\n");
    EXPECT_EQ(sunk[2].second,
              "[7] An error occurred when writing to the parameters file. ; binary data: 10, 3\n");
    const std::string trace = read_trace();
    EXPECT_NE(trace.find("Event logging message [1] The local Amberkeeper service is starting. 5.15.2.385\n"),
              std::string::npos);
}

// A consistency failure (our own code raised an event the table does not allow) ends a child process.
TEST(SvrmgtEvents, UnlistedSeverityOrCategoryIsOurFault) {
    auto dies = [](auto body) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            Sys_util_init();
            Sys_cmdline_start([](ULONG) {});
            body();
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    };
    EXPECT_TRUE(dies([] { Svrmgt_log_event(1, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_ENTRY, 1, "%s", ""); }));
    EXPECT_TRUE(dies([] { Svrmgt_log_event(1, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 1, "%s", ""); }));
    EXPECT_TRUE(dies([] { Svrmgt_log_event(5, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 1, "%s", ""); }));
    EXPECT_FALSE(dies([] { Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_ENTRY, 1, "%s", "x"); }));
}

// ---- host descriptors and pools
// -----------------------------------------------------------------------------

// A state record with its locks, queues and pools, and a local descriptor, but nothing started.
struct StateFixture : testing::Test {
    std::unique_ptr<SVRMGT_STATE> st{new SVRMGT_STATE()};
    SVRMGT_STATE* ps = st.get();

    void SetUp() override {
        trace_dir();
        Svrmgt_init_record(ps, 0, "/tmp/", 0);
        ps->plocal = Svrmgt_alloc_hsdescr(ps);
        ps->plocal->hstat.hinfo.host_id = 0x0A000064u; // 10.0.0.100
        Svrmgt_insert_host(ps, ps->plocal);
    }

    SVRMGT_HSDESCR* add(ULONG id) {
        SVRMGT_HSDESCR* d = Svrmgt_alloc_hsdescr(ps);
        d->hstat.hinfo.host_id = id;
        Svrmgt_insert_host(ps, d);
        return d;
    }

    std::vector<ULONG> host_queue() {
        std::vector<ULONG> ids;
        QUEUE* q = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
        for (LINK* l = Queue_front(q); l; l = Queue_next(q, l))
            ids.push_back(reinterpret_cast<SVRMGT_HSDESCR*>(l)->hstat.hinfo.host_id);
        return ids;
    }
};

TEST_F(StateFixture, HostQueueStaysSortedAndLookupsFindHosts) {
    add(0x0A000003u);
    add(0x0A000001u);
    SVRMGT_HSDESCR* two = add(0x0A000002u);
    add(0x0A000004u); // the fifth descriptor comes from a new chunk of the pool
    EXPECT_EQ(host_queue(),
              (std::vector<ULONG>{0x0A000001u, 0x0A000002u, 0x0A000003u, 0x0A000004u, 0x0A000064u}));
    EXPECT_EQ(ps->nhsdescr, 5u);
    EXPECT_EQ(Svrmgt_lookup_host(ps, 0x0A000002u), two);
    EXPECT_EQ(Svrmgt_lookup_host(ps, 0x0A000009u), nullptr);
    EXPECT_EQ(two->last_displayed, 1u);
    EXPECT_EQ(two->mtree_index, MTREE_NULL_HINDEX);
    EXPECT_EQ(two->hstat.rstat[7].state, 3);

    // A walker positioned on a descriptor that goes away moves on to the next one.
    ps->walk_cursor[0] = two;
    Svrmgt_free_hsdescr(ps, two);
    EXPECT_EQ(ps->walk_cursor[0]->hstat.hinfo.host_id, 0x0A000003u);
    EXPECT_EQ(ps->nhsdescr, 4u);
    EXPECT_EQ(Svrmgt_lookup_host(ps, 0x0A000002u), nullptr);
    // A released descriptor waits on the free list, re-initialised for its next host.
    EXPECT_EQ(two->code, SVRMGT_HSDESCR_CODE);
    EXPECT_EQ(two->hstat.hinfo.host_id, MGTI_DEF_HOST_ID);
    EXPECT_TRUE(Queue_in_q(Svrmgt_queue(ps, SVRMGT_Q_FREE_HSDESCR), &two->link));
}

TEST_F(StateFixture, InsertingAKnownHostIdIsAConsistencyFailure) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        Sys_cmdline_start([](ULONG) {});
        add(0x0A000064u); // the local host's id again
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(StateFixture, MembersAreTheLocalHostAndListedOrRingHosts) {
    SVRMGT_HSDESCR* d = add(0x0A000005u);
    EXPECT_TRUE(Svrmgt_is_member_addr(ps, 0x0A000064u));
    EXPECT_FALSE(Svrmgt_is_member_addr(ps, 0x0A000005u)); // known, but in no agreed list
    d->marked = 1;
    EXPECT_TRUE(Svrmgt_is_member_addr(ps, 0x0A000005u));
    EXPECT_FALSE(Svrmgt_is_member_addr(ps, 0x0A000006u));
    EXPECT_FALSE(Svrmgt_is_member_addr(ps, 0));
}

// The client gateway lists: active members with a gateway, by public address and TLS port and by own
// address and plain port, each with the partitions it masters; the list's id changes with the masters.
TEST_F(StateFixture, GatewayListsCarryActiveMembersAndTheirMasters) {
    Filt_state_init(&ps->filt, 1, ps->plocal->hstat.hinfo.host_id, nullptr);
    Filt_settings_init(&ps->filt, 0);
    ps->filt_ok = 1;
    struct Host {
        ULONG id, gateway;
        ULONG memb_status;
        ULONG partno; // the partition it masters
    };
    const Host hosts[] = {
        {0x0A000001u, 0xFFFFFFFFu, SVRMGT_HOST_ACTIVE, 1},   // no gateway of its own: its own address
        {0x0A000002u, 0x0B000002u, SVRMGT_HOST_ACTIVE, 2},   // a public address
        {0x0A000003u, 0, SVRMGT_HOST_ACTIVE, 3},             // no gateway at all
        {0x0A000004u, 0xFFFFFFFFu, SVRMGT_HOST_INACTIVE, 4}, // no member
    };
    std::vector<SVRMGT_HSDESCR*> d;
    for (const Host& h : hosts) {
        d.push_back(add(h.id));
        d.back()->hstat.memb_status = h.memb_status;
        d.back()->hstat.hinfo.gateway_ip = h.gateway;
        d.back()->hstat.hinfo.svr_port = 721;
        d.back()->hstat.hinfo.ssl_svr_port = 724;
        Part_map_set(d.back()->hstat.pinfo.mast_list, h.partno);
    }
    Svrmgt_update_gwy_list(ps);
    CLMSG_GINFO pub[FILT_MAX_GWY], prv[FILT_MAX_GWY];
    ULONG id = 0, id2 = 0;
    ASSERT_EQ(Filt_gwy_entries(&ps->filt, 0, true, true, pub, &id), 2u);
    ASSERT_EQ(Filt_gwy_entries(&ps->filt, 1, true, false, prv, &id2), 2u);
    EXPECT_EQ(id, id2);
    EXPECT_EQ(id >> 16, 0x0A000064u & 0xFFFFu);
    EXPECT_EQ(pub[0].host, 0x0A000001u);
    EXPECT_EQ(pub[0].port, 724u);
    EXPECT_EQ(pub[1].host, 0x0B000002u);
    EXPECT_EQ(prv[0].host, 0x0A000001u);
    EXPECT_EQ(prv[1].host, 0x0A000002u);
    EXPECT_EQ(prv[1].port, 721u);
    EXPECT_TRUE(Part_map_test(pub[1].part_map, 2));
    EXPECT_FALSE(Part_map_test(pub[1].part_map, 1));

    // Unchanged masters keep the id; a partition that moves gives the lists a new one.
    Svrmgt_update_gwy_list(ps);
    Filt_gwy_entries(&ps->filt, 0, true, true, pub, &id2);
    EXPECT_EQ(id2, id);
    Part_map_set(d[0]->hstat.pinfo.mast_list, 9);
    Svrmgt_update_gwy_list(ps);
    Filt_gwy_entries(&ps->filt, 0, true, true, pub, &id2);
    EXPECT_EQ(id2, id + 1);
    EXPECT_TRUE(Part_map_test(pub[0].part_map, 9));

    // A member whose record names no service port is no gateway a client could use.
    d[1]->hstat.hinfo.ssl_svr_port = 0;
    Svrmgt_update_gwy_list(ps);
    EXPECT_EQ(Filt_gwy_entries(&ps->filt, 0, true, true, pub, &id2), 1u);
    ps->filt_ok = 0;
    Filt_state_cleanup(&ps->filt);
}

TEST_F(StateFixture, PoolsGrowByChunksAndCountWhatIsInUse) {
    std::vector<SVRMGT_CDESCR*> cds;
    for (int i = 0; i < 20; i++) // more than the 16 embedded descriptors
        cds.push_back(Svrmgt_get_cdescr(ps));
    EXPECT_EQ(ps->ncdescr, 20u);
    for (SVRMGT_CDESCR* c : cds) {
        EXPECT_EQ(c->code, SVRMGT_CDESCR_CODE);
        EXPECT_EQ(c->rpyslot.code, SVRMGT_RPYSLOT_CODE);
        EXPECT_EQ(c->hdl, NULL_COMM_HDL);
    }
    for (SVRMGT_CDESCR* c : cds)
        Svrmgt_free_cdescr(ps, c);
    EXPECT_EQ(ps->ncdescr, 0u);

    SVRMGT_MSGBUF* m = Svrmgt_get_msgbuf(ps);
    m->req_kind = 7;
    Svrmgt_free_msgbuf(ps, m);
    EXPECT_EQ(ps->nmsgbuf, 0u);
    EXPECT_EQ(m->req_kind, 0u); // cleared for its next user

    UCHAR args[SVRMGT_INVOKE_ARGS_LEN] = {};
    const ULONG stop_kind = 0xFFFFFFFFu; // a request kind above the client's operations
    std::memcpy(args + 56, &stop_kind, 4);
    SVRMGT_IDESCR* id = Svrmgt_get_idescr(ps, args);
    EXPECT_EQ(std::memcmp(id->args, args, sizeof args), 0);
    Svrmgt_free_idescr(ps, id);
    EXPECT_EQ(ps->nidescr, 0u);
}

// The request service's global requests: with data (an invocation's parameter bytes) the descriptor that goes
// to the request sender carries its own copy of them; a group with hosts of old builds, whose layout has no
// room for data, refuses them at once so that the requester does not wait out its time limit.
TEST_F(StateFixture, GlobalRequestsWithDataCarryACopyToTheSender) {
    UCHAR args[SVRMGT_INVOKE_ARGS_LEN] = {};
    args[0] = 0x40; // a results key
    const ULONG op = VESKLIB_INDEX_OP_INVOKE;
    std::memcpy(args + 56, &op, sizeof op);
    std::string params = "{\"name\":\"q\"}";
    ASSERT_EQ(Svrmgt_filt_cb(ps, params.data(), SVRMGT_FILT_EVT_INVOKE_DATA, ULONG(params.size()), args,
                             sizeof args),
              0);
    params[0] = 'X'; // the caller's buffer is its own again
    auto* d = reinterpret_cast<SVRMGT_IDESCR*>(Blockq_deq(&ps->bq_sender, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d->args, args, sizeof args), 0);
    ASSERT_EQ(d->data_len, params.size());
    EXPECT_EQ(std::string(static_cast<const char*>(d->pdata), d->data_len), "{\"name\":\"q\"}");
    Svrmgt_free_idescr(ps, d);
    EXPECT_EQ(ps->nidescr, 0u);

    ASSERT_EQ(Svrmgt_filt_cb(ps, nullptr, SVRMGT_FILT_EVT_INVOKE, 0, args, sizeof args), 0);
    d = reinterpret_cast<SVRMGT_IDESCR*>(Blockq_deq(&ps->bq_sender, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pdata, nullptr);
    EXPECT_EQ(d->data_len, 0u);
    Svrmgt_free_idescr(ps, d);

    ps->old_group_compat = 1;
    EXPECT_LT(Svrmgt_filt_cb(ps, params.data(), SVRMGT_FILT_EVT_INVOKE_DATA, ULONG(params.size()), args,
                             sizeof args),
              0);
    EXPECT_EQ(Blockq_deq(&ps->bq_sender, 0), nullptr);
    EXPECT_EQ(ps->nidescr, 0u);
    ps->old_group_compat = 0;
}

TEST_F(StateFixture, StatusChangeReleasesWaitersOnce) {
    const ULONG v0 = ps->statver;
    {
        Sys_spin_guard g(&ps->slock);
        ps->stat_waiters = 1;
        ASSERT_EQ(Barr_reset(&ps->stat_barrier), 1);
    }
    std::thread waiter([&] { EXPECT_EQ(Barr_wait(&ps->stat_barrier, 10000), 1); });
    Svrmgt_update_status(ps);
    waiter.join();
    EXPECT_EQ(ps->statver, v0 + 1);
    EXPECT_EQ(ps->stat_waiters, 0);
    Svrmgt_update_status(ps); // no waiter: only the version moves
    EXPECT_EQ(ps->statver, v0 + 2);
}

TEST_F(StateFixture, MembershipResetTakesHostsOffTheRing) {
    SVRMGT_HSDESCR* d = add(0x0A000007u);
    Queue_enq(Svrmgt_queue(ps, SVRMGT_Q_NBORS), &d->nlink);
    d->in_netq = 1;
    d->hstat.memb_status = SVRMGT_HOST_ACTIVE;
    d->hstat.hinfo.status = SVRMGT_HOST_ACTIVE;
    ps->memb_nhosts = 2;
    ps->mastlist[5] = 1;
    ps->plocal->hstat.glob_op = 2;
    Svrmgt_reset_membership(ps);
    EXPECT_EQ(d->in_netq, 0);
    EXPECT_EQ(d->hstat.memb_status, SVRMGT_HOST_INACTIVE);
    EXPECT_EQ(d->hstat.hinfo.status, SVRMGT_HOST_INACTIVE);
    EXPECT_EQ(Queue_count(Svrmgt_queue(ps, SVRMGT_Q_NBORS)), 0u);
    EXPECT_EQ(ps->memb_nhosts, 0u);
    EXPECT_EQ(ps->mastlist[5], SVRMGT_NHOSTS_NONE);
    EXPECT_EQ(ps->plocal->hstat.glob_op, 0u);
}

} // namespace
