// Requests on one host: a local master without replicas completes an update inside the call, runs the updates
// of a partition one at a time, answers reads, refuses option updates while create requests are disabled and
// requests it cannot carry, decides a lock request at the master before its quorum sees it; re-initialisation
// ends what waits; the timer retries a request whose deadline passed while it was queued; a reply is taken
// only with this run's epoch, from the current target, with the request id it was sent with, and withdraws a
// copy of the request still on its way to that master.
#include "part_test_util.h"

#include <atomic>
#include <functional>
#include <thread>

using namespace part_test;

namespace {

std::vector<int> codes_of(Standin& si, ULONG partno, size_t from = 0) {
    std::vector<int> c;
    auto ev = si.events();
    for (size_t i = from; i < ev.size(); ++i)
        if (ev[i].partno == partno)
            c.push_back(ev[i].code);
    return c;
}

// Every requester of this host was woken (events 15 and 19) while the layer still held the request's header:
// a reference dropped before the wake-up may have been the last but one, and whoever holds the last (a send
// in flight, the quorum) may end the header on another thread while the wake-up reads its waiter from it.
void expect_woken_while_held(Standin& si) {
    for (const Evt& e : si.events())
        if (e.code == PART_EVT_UPD_DONE || e.code == PART_EVT_READ_REINIT)
            EXPECT_GE(e.refs, 1) << "event " << e.code << " of partition " << e.partno;
}

// The descriptor of the partition's request on the timer queue (of any partition's, the first, for
// PART_DEF_MAXPART), with what to do on it while it is there (under the state lock). The timer takes a due
// descriptor off the queue while it retries it and puts it back after, so a look that falls into that moment
// (on a busy machine the timer thread may be held there for a while) finds none: it looks again until the
// descriptor is back; none after 10 s.
PART_RDESCR* queued(PART_STATE* ppart, ULONG partno, const std::function<void(PART_RDESCR*)>& under_lock = {}) {
    PART_RDESCR* found = nullptr;
    eventually([&] {
        Part_guard g(&ppart->slock);
        for (LINK* l = Queue_front(&ppart->timerq); l != nullptr; l = Queue_next(&ppart->timerq, l)) {
            auto* prd = reinterpret_cast<PART_RDESCR*>(l);
            if (prd->preq != nullptr && (partno == PART_DEF_MAXPART || prd->preq->partno == partno)) {
                if (under_lock)
                    under_lock(prd);
                found = prd;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The request descriptor at the front of the timer queue.
PART_RDESCR* timer_front(PART_STATE* ppart) {
    return queued(ppart, PART_DEF_MAXPART);
}

// Master claims of host A for the partitions given.
PART_HDESCR* claim(PART_STATE* ppart, ULONG host, std::initializer_list<ULONG> parts) {
    PART_HINFO hi{};
    PART_HDESCR* phd = Part_hdescr_lookup(ppart, host);
    if (!phd)
        phd = Part_update_host(ppart, nullptr, host, kPeerPort, &hi);
    Part_get_hinfo(ppart, phd, host, &hi);
    for (ULONG p : parts) {
        Part_map_set(hi.mast_list, p);
        Part_map_set(hi.part_map, p);
        hi.npart++;
    }
    hi.cur_cap = 100;
    Part_update_load_data(ppart, phd, host, &hi);
    return phd;
}

} // namespace

TEST(PartRoute, ALocalMasterWithoutReplicasCompletesAnUpdateInsideTheCall) {
    PartHost h;
    Part_create_part(h.ppart, 0, 4);
    ASSERT_TRUE(h.si.wait_master_ready(2, 5000));
    EXPECT_EQ(codes_of(h.si, 2), (std::vector<int>{PART_EVT_STORE_CREATED, PART_EVT_MASTER, PART_EVT_READY}));
    const size_t n0 = h.si.events().size();
    h.si.update_async(2, "k", "v1");
    // Apply, completion and release were all raised before Part_access returned; the update (without a
    // ticket) was first asked, on the master's copy, whether it keeps the object's lock.
    EXPECT_EQ(codes_of(h.si, 2, n0), (std::vector<int>{PART_EVT_DECIDE_LOCK, PART_EVT_APPLY_LOCAL,
                                                       PART_EVT_UPD_DONE, PART_EVT_HDR_RELEASED}));
    EXPECT_EQ(h.si.in_flight(), 0u);
    REPL_UID u = 0;
    EXPECT_EQ(h.si.update(2, "k", "v2", 5000, 0, &u), 1);
    EXPECT_EQ(u, 0xFFFFFFFCu) << "the second update id after a fresh -6";
    std::string v;
    EXPECT_EQ(h.si.read(2, "k", &v), 1);
    EXPECT_EQ(v, "v2");
    EXPECT_EQ(h.si.read(2, "nothing", &v), -203);
    EXPECT_EQ(Part_get_load(h.ppart), 4u);
    expect_woken_while_held(h.si);
}

TEST(PartRoute, UpdatesOfOnePartitionRunOneAtATimeInArrivalOrder) {
    PartHost h;
    Part_create_part(h.ppart, 7, 1);
    ASSERT_TRUE(h.si.wait_master_ready(7, 5000));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                EXPECT_EQ(h.si.update(7, "k" + std::to_string(t), std::to_string(i)), 1);
        });
    for (auto& t : ts)
        t.join();
    Store s = h.si.store(7);
    ASSERT_EQ(s.log.size(), 200u);
    for (size_t i = 1; i < s.log.size(); ++i)
        EXPECT_EQ(s.log[i].update_id, s.log[i - 1].update_id + 1) << "update " << i;
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(s.objs["k" + std::to_string(t)].first, "49");
}

// The quorum's ready event reaches the partition after the quorum released its lock, so it can come in while
// an update of the partition is under way (seen ending a daemon, killed and restarted under load, on its
// consistency check). It neither makes the partition ready beside that update nor is it lost: the partition
// is ready once the update ended, and the next update runs.
TEST(PartRoute, AQuorumReadyEventThatComesInWhileAnUpdateIsUnderWayWaitsForItsEnd) {
    PartHost h;
    Part_create_part(h.ppart, 5, 1);
    ASSERT_TRUE(h.si.wait_master_ready(5, 5000));
    PART_PDESCR* ppd = Part_pdescr_lookup(h.ppart, 5);
    ASSERT_NE(ppd, nullptr);
    bool busy = false, ready = true;
    // The update is applied at the master while the quorum carries it: the late event comes in then.
    h.si.on_next_event(PART_EVT_APPLY_LOCAL, 5, [&] {
        EXPECT_EQ(Part_hdl_q_cb(h.ppart, ppd->pqd, REPL_CB_READY, ppd->update_id, nullptr, 0, nullptr), 0);
        Part_guard d(&ppd->slock);
        busy = ppd->busy != 0;
        ready = ppd->ready != 0;
    });
    EXPECT_EQ(h.si.update(5, "k", "v1"), 1);
    EXPECT_TRUE(busy);
    EXPECT_FALSE(ready) << "not ready beside the update under way";
    EXPECT_TRUE(h.si.wait_master_ready(5, 5000));
    EXPECT_EQ(h.si.update(5, "k", "v2"), 1);
    std::string v;
    EXPECT_EQ(h.si.read(5, "k", &v), 1);
    EXPECT_EQ(v, "v2");
}

TEST(PartRoute, RefusalsAndRequestsThisLayerCannotCarry) {
    PartHost h;
    Part_create_part(h.ppart, 3, 1);
    ASSERT_TRUE(h.si.wait_master_ready(3, 5000));
    Part_disable_create_req(h.ppart);
    EXPECT_EQ(h.si.update(3, "a", "1", 5000, 1), PART_RES_REFUSED);
    EXPECT_TRUE(h.si.wait_master_ready(3, 1000)) << "the partition stays ready";
    EXPECT_EQ(h.si.update(3, "a", "1", 5000, 0), 1) << "an update without the option proceeds";
    Part_enable_create_req(h.ppart);
    EXPECT_EQ(h.si.update(3, "b", "1", 5000, 1), 1);

    std::vector<UCHAR> buf(PART_USER_HDR_LEN + 8, 0);
    auto* hdr = reinterpret_cast<PART_USER_HDR*>(buf.data());
    Prot_msghdr_init(&hdr->repl_hdr.prot_hdr);
    const ULONG len = static_cast<ULONG>(buf.size());
    struct Case {
        const char* what;
        ULONG partno, len, tkt;
        UCHAR lcl_only, is_update;
        int want;
    };
    const Case cases[] = {
        {"partition 1024", 1024, len, 0, 0, 1, PART_ACCESS_BAD},
        {"short header", 3, 287, 0, 0, 1, PART_ACCESS_BAD},
        {"ticket of request type 4", 3, len, 0x04010001, 0, 1, PART_ACCESS_BAD},
        {"lock ticket without request id", 3, len, 0x01000005, 0, 1, PART_ACCESS_BAD},
        {"blank lock request", 3, len, 0x01000000, 0, 1, PART_ACCESS_BAD},
        {"local-only read", 3, len, 0, 1, 0, PART_ACCESS_BAD},
        {"local-only update of a partition mastered nowhere here", 9, len, 0, 1, 1, PART_ACCESS_NOT_LOCAL},
    };
    for (const auto& c : cases) {
        hdr->lock_tkt.ulong_val = c.tkt;
        EXPECT_EQ(Part_access_ext(h.ppart, c.partno, c.lcl_only, c.is_update, 0, 0, hdr, c.len), c.want)
            << c.what;
    }
    EXPECT_EQ(h.ppart->nrdescr, 0u) << "nothing was taken for a refused request";
}

// A lock request is decided on the master's copy before its quorum sees it: refused, it ends there with the
// refusal, is applied nowhere and leaves the partition's update id where it was; granted, it goes on as any
// update. An update carrying any other ticket is not asked about.
TEST(PartRoute, ALockRequestIsDecidedAtTheMasterBeforeItsQuorum) {
    PartHost h;
    Part_create_part(h.ppart, 0, 4);
    ASSERT_TRUE(h.si.wait_master_ready(2, 5000));
    const ULONG lock_tkt = 0x01010005, unlock_tkt = 0x02010005;
    REPL_UID u0 = 0, u = 0;
    ASSERT_EQ(h.si.update(2, "k", "v1", 5000, 0, &u0), 1);

    size_t n0 = h.si.events().size();
    h.si.set_lock_verdict(-202);
    EXPECT_EQ(h.si.lock(2, "k", "locked", lock_tkt, 5000, &u), -202);
    EXPECT_EQ(codes_of(h.si, 2, n0),
              (std::vector<int>{PART_EVT_DECIDE_LOCK, PART_EVT_UPD_DONE, PART_EVT_HDR_RELEASED}));
    EXPECT_EQ(u, u0);
    EXPECT_EQ(h.si.store(2).update_id, u0);
    EXPECT_EQ(h.si.store(2).objs["k"].first, "v1");
    EXPECT_TRUE(h.si.wait_master_ready(2, 1000)) << "the partition stays ready";
    EXPECT_EQ(h.ppart->nrdescr, 0u);

    n0 = h.si.events().size();
    h.si.set_lock_verdict(1);
    EXPECT_EQ(h.si.lock(2, "k", "locked", lock_tkt, 5000, &u), 1);
    EXPECT_EQ(codes_of(h.si, 2, n0), (std::vector<int>{PART_EVT_DECIDE_LOCK, PART_EVT_APPLY_LOCAL,
                                                       PART_EVT_UPD_DONE, PART_EVT_HDR_RELEASED}));
    EXPECT_EQ(u, u0 + 1);
    EXPECT_EQ(h.si.store(2).objs["k"].first, "locked");

    n0 = h.si.events().size();
    h.si.set_lock_verdict(-202);
    EXPECT_EQ(h.si.lock(2, "k", "unlocked", unlock_tkt, 5000, &u), 1);
    EXPECT_EQ(codes_of(h.si, 2, n0),
              (std::vector<int>{PART_EVT_APPLY_LOCAL, PART_EVT_UPD_DONE, PART_EVT_HDR_RELEASED}));
    EXPECT_EQ(u, u0 + 2);
    // An update without a ticket is asked too (whether it keeps the lock), before its quorum sees it.
    n0 = h.si.events().size();
    EXPECT_EQ(h.si.update(2, "k", "v3", 5000, 0, &u), 1);
    EXPECT_EQ(codes_of(h.si, 2, n0), (std::vector<int>{PART_EVT_DECIDE_LOCK, PART_EVT_APPLY_LOCAL,
                                                       PART_EVT_UPD_DONE, PART_EVT_HDR_RELEASED}));
    EXPECT_EQ(u, u0 + 3);
    expect_woken_while_held(h.si);
}

TEST(PartRoute, ReinitialisationEndsWaitingRequestsAndDropsPartitions) {
    PartHost h;
    Part_create_part(h.ppart, 0, 2);
    ASSERT_TRUE(h.si.wait_master_ready(1, 5000));
    Part_set_capacity(h.ppart, 40);
    // Partition 500 has no master: the request waits on the timer queue.
    h.si.update_async(500, "x", "y");
    ASSERT_NE(timer_front(h.ppart), nullptr);
    Part_reinit(h.ppart);
    EXPECT_TRUE(h.si.wait_all(2000));
    auto ev = h.si.events();
    bool got = false;
    for (auto& e : ev)
        if (e.code == PART_EVT_UPD_DONE && e.partno == 500) {
            got = true;
            EXPECT_EQ(e.result, PART_RES_REINIT);
        }
    EXPECT_TRUE(got);
    EXPECT_EQ(h.si.count(PART_EVT_STORE_REMOVED, 0), 1u);
    EXPECT_EQ(h.si.count(PART_EVT_STORE_REMOVED, 1), 1u);
    EXPECT_EQ(h.ppart->npdescr, 0u);
    EXPECT_EQ(h.ppart->totcap, 40u);
    EXPECT_EQ(h.ppart->totpart, 0u);
    EXPECT_EQ(Part_mm_get(h.ppart, 0), 0u);
    EXPECT_EQ(Repl_qdescr_lookup(&h.ppart->repl, 0), nullptr);
    expect_woken_while_held(h.si);
}

TEST(PartRoute, TheTimerRetriesARequestWhoseDeadlinePassedWhileItWaited) {
    PartHost h;
    h.ppart->tick_ms = 20;
    h.si.update_async(600, "k", "v");
    // As if it had been appended after the tick of its deadline: it is behind the clock for good.
    ASSERT_NE(queued(h.ppart, 600, [&](PART_RDESCR* prd) { prd->deadline = h.ppart->tick - 5; }), nullptr);
    Part_create_part(h.ppart, 600, 1);
    EXPECT_TRUE(h.si.wait_all(5000)) << "a deadline before the current tick is due";
    EXPECT_EQ(h.si.store(600).objs.count("k"), 1u);
}

TEST(PartRoute, ARequestForARemoteMasterIsSentThereAndOnlyItsCurrentReplyIsTaken) {
    PartHost h;
    claim(h.ppart, kPeerA, {700});
    ASSERT_NE(Part_mm_remote(Part_mm_get(h.ppart, 700)), nullptr);
    h.si.update_async(700, "k", "v");
    PART_RDESCR* prd = queued(h.ppart, 700);
    ASSERT_NE(prd, nullptr);
    EXPECT_EQ(prd->targ_host, kPeerA);
    EXPECT_TRUE(prd->status == PART_REQ_SENDING || prd->status == PART_REQ_SEND_DONE);
    const ULONGLONG ref = Part_rdescr_ref(prd);
    const ULONG req_id = prd->req_id;
    PROT_CONN* ca = Prot_setup_conn(h.ppart->pprot, kPeerA, kPeerPort, nullptr);
    PROT_CONN* cb = Prot_setup_conn(h.ppart->pprot, kPeerB, kPeerPort, nullptr);
    auto reply = [&](ULONG rpepoch, ULONGLONG r, ULONG id, PROT_CONN* c) {
        PART_USER_HDR rp{};
        Prot_msghdr_init(&rp.repl_hdr.prot_hdr);
        rp.msg_type = PART_MSG_UPD_RPY;
        rp.src_host = kPeerA;
        rp.targ_host = kSelf;
        rp.msg_len = PART_USER_HDR_LEN;
        rp.partno = 700;
        rp.value = 77;
        rp.result = 1;
        rp.rpepoch = rpepoch;
        rp.req_id = id;
        rp.req_ref = r;
        PROT_RCVMSG* m = Prot_copy_in_msg(h.ppart->pprot, reinterpret_cast<UCHAR*>(&rp) + sizeof(PROT_MSGHDR),
                                          PART_USER_HDR_LEN - sizeof(PROT_MSGHDR));
        m->pconn = c;
        m->modno = PART_READ_MODNO;
        Part_hdl_rcv_cb(h.ppart, m);
    };
    const ULONG ep = h.ppart->epoch;
    reply(ep - 1, ref, req_id, ca);            // an earlier run of this host
    reply(ep, ref, req_id, cb);                // from a host the request is not sent to
    reply(ep, ref, req_id + 1, ca);            // another request id
    reply(ep, ref + (1ull << 32), req_id, ca); // a reference to a former use of the descriptor
    EXPECT_EQ(h.si.count(PART_EVT_UPD_DONE, 700), 0u);
    EXPECT_EQ(h.si.in_flight(), 1u);
    reply(ep, ref, req_id, ca);
    EXPECT_TRUE(h.si.wait_all(2000));
    EXPECT_EQ(h.si.count(PART_EVT_UPD_DONE, 700), 1u);
    reply(ep, ref, req_id, ca); // the same reply again finds the request gone
    EXPECT_EQ(h.si.count(PART_EVT_UPD_DONE, 700), 1u);
}

TEST(PartRoute, BoundaryCheckOfPartitionMessages) {
    struct Case {
        const char* what;
        ULONG type, partno, msg_len, len, tkt;
        bool conn;
        PART_RCV_ACTION want;
    };
    const Case cases[] = {
        {"update request", PART_MSG_UPD_REQ, 5, 300, 300, 0, true, PART_RCV_REQUEST},
        {"read request with a lock ticket", PART_MSG_READ_REQ, 5, 300, 300, 0x41010005, true,
         PART_RCV_REQUEST},
        {"length not the message's", PART_MSG_UPD_REQ, 5, 400, 300, 0, true, PART_RCV_REFUSE},
        {"invalid ticket", PART_MSG_UPD_REQ, 5, 300, 300, 0x04010001, true, PART_RCV_REFUSE},
        {"blank lock request", PART_MSG_UPD_REQ, 5, 300, 300, 0x01000000, true, PART_RCV_REFUSE},
        {"partition 1024", PART_MSG_UPD_REQ, 1024, 300, 300, 0, true, PART_RCV_DROP},
        {"short", PART_MSG_UPD_REQ, 5, 287, 287, 0, true, PART_RCV_DROP},
        {"update reply", PART_MSG_UPD_RPY, 5, 288, 288, 0, true, PART_RCV_REPLY},
        {"reply without connection", PART_MSG_READ_RPY, 5, 300, 300, 0, false, PART_RCV_DROP},
        {"reply length", PART_MSG_READ_RPY, 5, 301, 300, 0, true, PART_RCV_DROP},
        {"signal", PART_MSG_SIGNAL, 1024, 288, 288, 0, true, PART_RCV_SIGNAL},
        {"state message from a peer", PART_MSG_STATE, 5, 300, 300, 0, true, PART_RCV_DROP},
        {"type 7", 7, 5, 300, 300, 0, true, PART_RCV_DROP},
    };
    for (const auto& c : cases) {
        PART_USER_HDR h{};
        h.msg_type = c.type;
        h.partno = c.partno;
        h.msg_len = c.msg_len;
        h.lock_tkt.ulong_val = c.tkt;
        EXPECT_EQ(Part_rcv_check(&h, c.len, c.conn), c.want) << c.what;
    }
}

// The master of a partition a request was sent to becomes this host: the timer takes the request off the
// remote master and hands it to the local queue. A reply from the former master that lands just then (the
// timer is held in between, with no lock) must find nothing to complete: the request completes once, here.
TEST(PartRoute, AReplyLandingWhileTheTimerHandsARequestToTheLocalMasterIsDropped) {
    PartHost h;
    claim(h.ppart, kPeerA, {710});
    h.si.update_async(710, "k", "v");
    PART_RDESCR* prd = queued(h.ppart, 710);
    ASSERT_NE(prd, nullptr);
    EXPECT_EQ(prd->targ_host, kPeerA);
    PROT_CONN* ca = Prot_setup_conn(h.ppart->pprot, kPeerA, kPeerPort, nullptr);
    static PART_STATE* s_part;
    static PROT_CONN* s_conn;
    static std::atomic<int> s_held;
    s_part = h.ppart;
    s_conn = ca;
    s_held = 0;
    part_timer_local_hook = [](PART_RDESCR* d) {
        if (!d->preq || d->preq->partno != 710 || s_held.exchange(1) != 0)
            return;
        // The former master's reply to the request as it was sent.
        PART_USER_HDR rp{};
        Prot_msghdr_init(&rp.repl_hdr.prot_hdr);
        rp.msg_type = PART_MSG_UPD_RPY;
        rp.src_host = kPeerA;
        rp.targ_host = kSelf;
        rp.msg_len = PART_USER_HDR_LEN;
        rp.partno = 710;
        rp.value = 77;
        rp.result = 1;
        rp.rpepoch = s_part->epoch;
        rp.req_id = d->req_id;
        rp.req_ref = Part_rdescr_ref(d);
        PROT_RCVMSG* m = Prot_copy_in_msg(s_part->pprot, reinterpret_cast<UCHAR*>(&rp) + sizeof(PROT_MSGHDR),
                                          PART_USER_HDR_LEN - sizeof(PROT_MSGHDR));
        m->pconn = s_conn;
        m->modno = PART_READ_MODNO;
        Part_hdl_rcv_cb(s_part, m);
        s_held = 2;
    };
    Part_create_part(h.ppart, 710, 1);
    ASSERT_NE(Part_mm_local(Part_mm_get(h.ppart, 710)), nullptr);
    EXPECT_TRUE(eventually([] { return s_held.load() == 2; })) << "the timer handed the request over";
    EXPECT_TRUE(h.si.wait_all(5000));
    part_timer_local_hook = nullptr;
    EXPECT_EQ(h.si.count(PART_EVT_UPD_DONE, 710), 1u);
    EXPECT_EQ(h.si.store(710).objs.count("k"), 1u);
    EXPECT_EQ(h.si.in_flight(), 0u);
}

namespace {

// The result of the partition's update, once it ended (none: 0).
LONG upd_result(Standin& si, ULONG partno) {
    for (auto& e : si.events())
        if (e.code == PART_EVT_UPD_DONE && e.partno == partno)
            return e.result;
    return 0;
}

} // namespace

// A client that gave up on an update (its connection closed) goes on with its next one; the earlier must
// then not be sent again nor run at a master that takes over, where it would land after the next one and
// undo it. It ends instead, as abandoned (its first send, if its master took it, was applied in order).
TEST(PartRoute, AnUpdateItsClientGaveUpOnIsNeitherSentAgainNorRunLater) {
    PartHost h;
    h.ppart->tick_ms = 20;
    // The client gives up on the request while the layer holds it (on the timer queue: waiting for a master
    // or for its reply).
    auto abandon = [&](ULONG partno) {
        PART_USER_HDR* h_req = nullptr;
        ASSERT_NE(queued(h.ppart, partno, [&](PART_RDESCR* prd) { h_req = prd->preq; }), nullptr);
        Part_abandon_req(h_req);
    };
    // Waiting for a master: once one appears here, the request ends unapplied.
    h.si.update_async(610, "k", "v");
    abandon(610);
    Part_create_part(h.ppart, 610, 1);
    EXPECT_TRUE(eventually([&] { return upd_result(h.si, 610) != 0; }));
    EXPECT_EQ(upd_result(h.si, 610), PART_RES_ABANDONED);
    EXPECT_EQ(h.si.store(610).objs.count("k"), 0u);
    // Sent to a remote master that then gave the partition up to this host: not run here.
    claim(h.ppart, kPeerA, {611});
    h.si.update_async(611, "k", "v");
    abandon(611);
    Part_create_part(h.ppart, 611, 1);
    EXPECT_TRUE(eventually([&] { return upd_result(h.si, 611) != 0; }));
    EXPECT_EQ(upd_result(h.si, 611), PART_RES_ABANDONED);
    EXPECT_EQ(h.si.store(611).objs.count("k"), 0u);
    // Sent to a remote master whose partition then has none: not left waiting to be sent to the next.
    PART_HDESCR* pa = claim(h.ppart, kPeerA, {612});
    h.si.update_async(612, "k", "v");
    abandon(612);
    {
        PART_HINFO hi{};
        Part_get_hinfo(h.ppart, pa, kPeerA, &hi);
        Part_map_clear(hi.mast_list, 612);
        Part_map_clear(hi.part_map, 612);
        hi.npart--;
        Part_update_load_data(h.ppart, pa, kPeerA, &hi);
    }
    ASSERT_EQ(Part_mm_get(h.ppart, 612), 0u);
    EXPECT_TRUE(eventually([&] { return upd_result(h.si, 612) != 0; }));
    EXPECT_EQ(upd_result(h.si, 612), PART_RES_ABANDONED);
    expect_woken_while_held(h.si);
}

namespace {

// The master at the other end of connection c answers the update request ref / req_id of partition partno.
void answer_update(PART_STATE* ppart, PROT_CONN* c, ULONG partno, ULONGLONG ref, ULONG req_id) {
    PART_USER_HDR rp{};
    Prot_msghdr_init(&rp.repl_hdr.prot_hdr);
    rp.msg_type = PART_MSG_UPD_RPY;
    rp.src_host = Prot_get_host(c, nullptr);
    rp.targ_host = kSelf;
    rp.msg_len = PART_USER_HDR_LEN;
    rp.partno = partno;
    rp.value = 77;
    rp.result = 1;
    rp.rpepoch = ppart->epoch;
    rp.req_id = req_id;
    rp.req_ref = ref;
    PROT_RCVMSG* m = Prot_copy_in_msg(ppart->pprot, reinterpret_cast<UCHAR*>(&rp) + sizeof(PROT_MSGHDR),
                                      PART_USER_HDR_LEN - sizeof(PROT_MSGHDR));
    m->pconn = c;
    m->modno = PART_READ_MODNO;
    Part_hdl_rcv_cb(ppart, m);
}

// Update requests the transport still carries on connection c (sent and not acknowledged, or waiting).
size_t update_msgs(PROT_CONN* c) {
    Spinlock_enter(&c->slock);
    size_t n = 0;
    for (QUEUE* q : {&c->mods[PART_UPD_MODNO].sent_msgs, &c->mods[PART_UPD_MODNO].pend_msgs})
        for (LINK* l = Queue_front(q); l; l = Queue_next(q, l))
            ++n;
    Spinlock_exit(&c->slock);
    return n;
}

} // namespace

// The answer ends a request. A copy of it still on its way to the master that answered (its frames lost
// with a broken connection, say, and sent again until taken) is withdrawn: taken later, behind many later
// updates of the partition, it would find that master no longer remembering the run it answered, and would
// run again after updates acknowledged since. (The peers here never take a frame, so whatever is not
// withdrawn stays in the transport.)
TEST(PartRoute, TheAnswerToARequestWithdrawsItsCopyStillOnItsWayToTheMaster) {
    PartHost h;
    h.ppart->tick_ms = 3600 * 1000; // no deadline comes: only a change of master sends the request again
    PART_HDESCR* pa = claim(h.ppart, kPeerA, {720});
    h.si.update_async(720, "k", "v");
    PART_RDESCR* prd = timer_front(h.ppart);
    ASSERT_NE(prd, nullptr);
    PROT_CONN* ca = Part_host_conn(h.ppart, pa, 720);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(update_msgs(ca), 1u) << "sent to host A";
    // Host B takes the partition over: the request is taken back from A and its copy sent to B.
    PART_HDESCR* pb = claim(h.ppart, kPeerB, {720});
    PROT_CONN* cb = Part_host_conn(h.ppart, pb, 720);
    ASSERT_NE(cb, nullptr);
    ASSERT_TRUE(eventually([&] {
        Part_guard r(&prd->slock);
        return prd->targ_host == kPeerB && update_msgs(cb) == 1;
    })) << "the copy went to host B";
    EXPECT_EQ(update_msgs(ca), 0u) << "the send to host A was withdrawn when B took over";
    ULONGLONG ref;
    ULONG req_id;
    {
        Part_guard r(&prd->slock);
        ref = Part_rdescr_ref(prd);
        req_id = prd->req_id;
    }
    answer_update(h.ppart, cb, 720, ref, req_id);
    EXPECT_EQ(h.si.count(PART_EVT_UPD_DONE, 720), 1u);
    EXPECT_EQ(update_msgs(cb), 0u) << "the copy on its way to host B was withdrawn with B's answer";
    EXPECT_TRUE(eventually([&] { return h.si.in_flight() == 0; })) << "no send holds the request any more";
    expect_woken_while_held(h.si);
}
