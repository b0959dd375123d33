// Update forwarding on a scripted transport: a master with two replicas on its ring neighbours completes an
// update on the first accepted reply and is ready again when both answered; a refusal rolls the update back
// and starts a probe; the no-wait switch completes before replication; a replica accepts the next two ids and
// the next epoch and refuses the rest. Also the add-replica workers' faults mended here: a create request
// left unanswered frees its slot, one the transport failed is sent again, a worker without a permit gives
// none back, and a ring of two holds one replica.
#include "part_test_util.h"
#include "../harness/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace part_test;

namespace {

constexpr ULONG kEpochA = 1620000000, kEpochB = 1630000000;
constexpr ULONGLONG kRefA = 0x00000003000000A1ull, kRefB = 0x00000003000000B1ull;

struct Update {
    std::vector<UCHAR> buf = std::vector<UCHAR>(REPL_DATA_LEN + 40, 0);
    REPL_OBJ_HDR* h() { return reinterpret_cast<REPL_OBJ_HDR*>(buf.data()); }
    ULONG len() const { return static_cast<ULONG>(buf.size()); }
    Update() { Prot_msghdr_init(&h()->prot_hdr); }
};

REPL_OBJ_HDR create_rpy(ReplRig& rig, REPL_QDESCR* pqd, ULONG slot, ULONG epoch, ULONGLONG ref) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = REPL_QCREATE_RPY;
    h.qid0 = pqd->qid0;
    h.qid1 = pqd->qid1;
    h.rpy.update_id = pqd->update_id;
    h.rpy.slv_index = slot;
    h.rpy.rem_rpepoch = rig.r->epoch;
    h.rpy.rem_qepoch = pqd->qepoch;
    h.rpy.rem_pqdescr = Repl_qdescr_ref(pqd);
    h.rpy.src_rpepoch = epoch;
    h.rpy.src_qepoch = 70 + slot;
    h.rpy.src_pqdescr = ref;
    return h;
}

// The reply of replica `slot` to the update in flight.
REPL_OBJ_HDR update_rpy(ReplRig& rig, REPL_QDESCR* pqd, const Sent& req, ULONG slot, UCHAR accepted,
                        UCHAR master_req = 0) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = REPL_QUPDATE_RPY;
    h.qid0 = pqd->qid0;
    h.rpy.master_req = master_req;
    h.rpy.accepted = accepted;
    h.rpy.update_id = req.hdr.data.update_id;
    h.rpy.epoch = req.hdr.data.epoch;
    h.rpy.slv_index = slot;
    h.rpy.rem_rpepoch = req.hdr.data.mst_rpepoch;
    h.rpy.rem_qepoch = req.hdr.data.mst_qepoch;
    h.rpy.rem_pqdescr = req.hdr.data.mst_pqdescr;
    h.rpy.src_rpepoch = slot ? kEpochB : kEpochA;
    h.rpy.src_qepoch = 70 + slot;
    h.rpy.src_pqdescr = slot ? kRefB : kRefA;
    return h;
}

// A master quorum of partition q whose two replicas (A in slot 0, B in slot 1) are ready.
REPL_QDESCR* master_with_two(ReplRig& rig, ULONG q) {
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, kPeerB, kPeerPort);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), q, 0);
    EXPECT_NE(pqd, nullptr);
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_REQ, 0, 2).size(), 2u);
    rig.complete_all();
    EXPECT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 2));
    rig.inject(create_rpy(rig, pqd, 0, kEpochA, kRefA), REPL_RPY_LEN, kPeerA);
    rig.inject(create_rpy(rig, pqd, 1, kEpochB, kRefB), REPL_RPY_LEN, kPeerB);
    EXPECT_TRUE(rig.wait_kind(q, REPL_CB_READY));
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    rig.clear_sent();
    return pqd;
}

std::vector<int> kinds_after(ReplRig& rig, ULONG q, size_t from) {
    auto k = rig.kinds(q);
    return std::vector<int>(k.begin() + static_cast<long>(std::min(from, k.size())), k.end());
}

// An update request of this host's replica quorum from A, naming this host in `slot`.
std::vector<UCHAR> update_req(ReplRig& rig, REPL_QDESCR* pqd, ULONG slot, REPL_UID u, REPL_UID e,
                              UCHAR flags) {
    std::vector<UCHAR> b(REPL_DATA_LEN + 24, 0);
    auto* h = reinterpret_cast<REPL_OBJ_HDR*>(b.data());
    Prot_msghdr_init(&h->prot_hdr);
    h->prot_hdr.flags |= flags;
    h->msg_type = REPL_QUPDATE_REQ;
    h->qid0 = pqd->qid0;
    h->qid1 = pqd->qid1;
    h->data.update_id = u;
    h->data.epoch = e;
    h->data.master_req = 1;
    h->data.has_data = 1;
    h->data.data_len = static_cast<ULONG>(b.size());
    h->data.mst_rpepoch = ReplRig::kPeerEpoch;
    h->data.mst_qepoch = 41;
    h->data.mst_pqdescr = 0x0000000900000001ull;
    h->data.slv_host[slot] = kSelf;
    h->data.slv_host[1 - slot] = kPeerB;
    h->data.slv_rpepoch[slot] = rig.r->epoch;
    h->data.slv_qepoch[slot] = pqd->qepoch;
    h->data.slv_pqdescr[slot] = Repl_qdescr_ref(pqd);
    return b;
}

} // namespace

TEST(ReplUpdate, TheFirstAcceptedReplyCompletesTheUpdate) {
    ReplRig rig;
    REPL_QDESCR* pqd = master_with_two(rig, 10);
    const size_t k0 = rig.kinds(10).size();
    const REPL_UID e0 = pqd->epoch;
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 1), 1);
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, 0, 2);
    ASSERT_EQ(reqs.size(), 2u);
    for (const Sent& s : reqs) {
        EXPECT_EQ(s.modno, REPL_MODNO);
        EXPECT_EQ(s.len, u.len());
        EXPECT_EQ(s.hdr.data.update_id, 0xFFFFFFFBu) << "the first id after a fresh -6";
        EXPECT_EQ(s.hdr.data.epoch, e0 + 1)
            << "the first update of a master not yet confirmed raises the epoch";
        EXPECT_EQ(s.hdr.data.slv_pqdescr[0], kRefA);
        EXPECT_EQ(s.hdr.data.slv_pqdescr[1], kRefB);
        EXPECT_EQ(s.hdr.data.slv_rpepoch[1], kEpochB);
        EXPECT_EQ(s.hdr.data.mst_pqdescr, Repl_qdescr_ref(pqd));
        EXPECT_TRUE(s.m->buf_sh);
    }
    EXPECT_TRUE(kinds_after(rig, 10, k0).empty()) << "nothing applies before a replica accepted";
    Update other;
    EXPECT_EQ(Repl_quorum_update(rig.r, pqd, other.h(), other.len(), 1), -1) << "one update at a time";

    rig.inject(update_rpy(rig, pqd, reqs[0], 0, 1), REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(kinds_after(rig, 10, k0), (std::vector<int>{REPL_CB_APPLY_MASTER, REPL_CB_UPD_DONE}));
    EXPECT_EQ(pqd->update_id, 0xFFFFFFFBu);
    EXPECT_TRUE(pqd->authoritative);
    EXPECT_EQ(pqd->status, REPL_QUORUM_PENDING) << "ready again only when every replica answered";

    rig.inject(update_rpy(rig, pqd, reqs[1], 1, 1), REPL_RPY_LEN, kPeerB);
    EXPECT_EQ(kinds_after(rig, 10, k0),
              (std::vector<int>{REPL_CB_APPLY_MASTER, REPL_CB_UPD_DONE, REPL_CB_READY}));
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    rig.complete_all();
    EXPECT_EQ(kinds_after(rig, 10, k0).back(), REPL_CB_RELEASE);

    // The next update keeps the confirmed epoch.
    rig.clear_sent();
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, other.h(), other.len(), 1), 1);
    EXPECT_EQ(rig.sent_of(REPL_QUPDATE_REQ, kPeerA, 1)[0].hdr.data.epoch, e0 + 1);
}

TEST(ReplUpdate, ARefusalRollsBackReturnsTheOtherReplicaAndProbes) {
    ReplRig rig;
    REPL_QDESCR* pqd = master_with_two(rig, 11);
    const size_t k0 = rig.kinds(11).size();
    const REPL_UID e0 = pqd->epoch, u0 = pqd->update_id;
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 2), 1);
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, 0, 2);
    ASSERT_EQ(reqs.size(), 2u);
    rig.inject(update_rpy(rig, pqd, reqs[0], 0, 0), REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(kinds_after(rig, 11, k0), (std::vector<int>{REPL_CB_UPD_ENDED}));
    EXPECT_EQ(pqd->update_id, u0);
    EXPECT_EQ(pqd->cur_upd_id, u0);
    EXPECT_EQ(pqd->epoch, e0) << "the raised epoch goes back with the update";
    EXPECT_EQ(pqd->rem_state[1].status, REPL_REPLICA_READY);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_PAUSED);
    EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_PROBE);
    auto probe = rig.sent_of(REPL_QPROBE, kPeerA, 1);
    ASSERT_EQ(probe.size(), 1u) << "the receiver probes the replica that refused";
    EXPECT_EQ(probe[0].hdr.rpy.accepted, 0);
    EXPECT_EQ(probe[0].hdr.rpy.rem_pqdescr, kRefA);
    // B's late acceptance answers an update that no longer exists.
    rig.inject(update_rpy(rig, pqd, reqs[1], 1, 1), REPL_RPY_LEN, kPeerB);
    EXPECT_EQ(kinds_after(rig, 11, k0), (std::vector<int>{REPL_CB_UPD_ENDED}));
    EXPECT_EQ(pqd->update_id, u0);
}

TEST(ReplUpdate, ARefusalFromAReplicaWithAnotherMasterLeavesItPendingWithoutProbe) {
    ReplRig rig;
    REPL_QDESCR* pqd = master_with_two(rig, 12);
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, 0, 2);
    rig.inject(update_rpy(rig, pqd, reqs[0], 0, 0, 1), REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_PENDING);
    rig.drain();
    EXPECT_TRUE(rig.sent_of(REPL_QPROBE, kPeerA).empty());
}

TEST(ReplUpdate, NowaitCompletesBeforeReplicationAndOnlyWhenAsked) {
    ReplRig rig;
    REPL_QDESCR* pqd = master_with_two(rig, 13);
    const size_t k0 = rig.kinds(13).size();
    Repl_enable_nowait(rig.r, 1);
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    EXPECT_EQ(kinds_after(rig, 13, k0),
              (std::vector<int>{REPL_CB_APPLY_MASTER, REPL_CB_UPD_DONE, REPL_CB_READY}));
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, 0, 2);
    ASSERT_EQ(reqs.size(), 2u);
    for (const Sent& s : reqs)
        EXPECT_TRUE(s.hdr.prot_hdr.flags & REPL_NO_REPLY);
    EXPECT_EQ(pqd->nready, 2u) << "the replicas stay ready";
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    rig.complete_all();
    EXPECT_EQ(kinds_after(rig, 13, k0).back(), REPL_CB_RELEASE);

    // Without the switch (and without the bit in the update) the master waits again.
    Repl_enable_nowait(rig.r, 0);
    rig.clear_sent();
    const size_t k1 = rig.kinds(13).size();
    Update w;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, w.h(), w.len(), 0), 1);
    EXPECT_TRUE(kinds_after(rig, 13, k1).empty());
    for (const Sent& s : rig.sent_of(REPL_QUPDATE_REQ, 0, 2))
        EXPECT_FALSE(s.hdr.prot_hdr.flags & REPL_NO_REPLY);
}

TEST(ReplUpdate, WithoutReplicasAnUpdateCompletesInsideTheCall) {
    ReplRig rig;
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), 14, 0);
    ASSERT_NE(pqd, nullptr);
    EXPECT_EQ(rig.kinds(14), (std::vector<int>{REPL_CB_MASTER_CREATED, REPL_CB_READY}));
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    EXPECT_EQ(rig.kinds(14), (std::vector<int>{REPL_CB_MASTER_CREATED, REPL_CB_READY, REPL_CB_APPLY_MASTER,
                                               REPL_CB_UPD_DONE, REPL_CB_RELEASE, REPL_CB_READY}));
    EXPECT_EQ(pqd->update_id, 0xFFFFFFFBu);
    EXPECT_TRUE(rig.sent_of(REPL_QUPDATE_REQ).empty());
}

TEST(ReplUpdate, AReplicaAcceptsTheNextTwoIdsAndTheNextEpoch) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(20, 10, 3);
    ASSERT_NE(pqd, nullptr);
    struct Step {
        REPL_UID u, e;
        UCHAR flags;
        UCHAR accepted;
        bool applied, answered;
    };
    const Step steps[] = {
        {11, 3, 0, 1, true, true},              // u + 1
        {13, 3, 0, 1, true, true},              // u + 2
        {17, 3, 0, 0, false, true},             // u + 4: refused
        {14, 4, 0, 1, true, true},              // next epoch taken over
        {15, 6, 0, 0, false, true},             // E + 2 refused
        {14, 4, 0, 0, false, true},             // a repeat
        {15, 4, REPL_NO_REPLY, 1, true, false}, // applied, no answer
        {16, 4, REPL_HDR_ONLY, 1, false, true}, // answered, not applied
    };
    size_t answers = 0, applied = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "u " << s.u << " e " << s.e);
        auto b = update_req(rig, pqd, 0, s.u, s.e, s.flags);
        rig.inject(b.data(), static_cast<ULONG>(b.size()), kPeerA, rig.conn_a);
        if (s.answered)
            ++answers;
        if (s.applied)
            ++applied;
        auto rpy = rig.sent_of(REPL_QUPDATE_RPY, kPeerA, answers);
        ASSERT_EQ(rpy.size(), answers);
        if (s.answered) {
            const Sent& r = rpy.back();
            EXPECT_EQ(r.hdr.rpy.accepted, s.accepted);
            EXPECT_EQ(r.hdr.rpy.master_req, 0);
            EXPECT_EQ(r.hdr.rpy.update_id, s.u);
            EXPECT_EQ(r.modno, REPL_RPY_MODNO);
            EXPECT_EQ(r.len, REPL_RPY_LEN);
            EXPECT_TRUE(r.m->ack_refresh);
            EXPECT_EQ(r.hdr.rpy.rem_pqdescr, 0x0000000900000001ull);
            EXPECT_EQ((r.hdr.prot_hdr.flags & REPL_HDR_ONLY) != 0, (s.flags & REPL_HDR_ONLY) != 0);
        }
        auto k = rig.kinds(20);
        EXPECT_EQ(static_cast<size_t>(std::count(k.begin(), k.end(), REPL_CB_APPLY_REPLICA)), applied);
    }
    EXPECT_EQ(pqd->update_id, 16u);
    EXPECT_EQ(pqd->epoch, 4u);

    // An update naming this host in the slot of another master's table is refused as not from its master.
    auto b = update_req(rig, pqd, 1, 17, 4, 0);
    rig.inject(b.data(), static_cast<ULONG>(b.size()), kPeerA, rig.conn_a);
    auto rpy = rig.sent_of(REPL_QUPDATE_RPY, kPeerA, answers + 1);
    ASSERT_EQ(rpy.size(), answers + 1);
    EXPECT_EQ(rpy.back().hdr.rpy.master_req, 1);
    EXPECT_EQ(rpy.back().hdr.rpy.accepted, 0);
    EXPECT_EQ(pqd->update_id, 16u);
}

TEST(ReplUpdate, AnUnansweredCreateRequestFreesItsSlotForTheNextAdd) {
    ReplRig rig(1);
    rig.r->aw_round_ms = 20;
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), 30, 0);
    ASSERT_EQ(pqd->status, REPL_QUORUM_READY);
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, 0, 0);
    // The neighbour check adds A; its create request is never answered.
    auto cre = rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1);
    ASSERT_EQ(cre.size(), 1u);
    ASSERT_TRUE(rig.wait_kind(30, REPL_CB_NOT_READY));
    EXPECT_TRUE(eventually([&] { return pqd->rem_state[0].status == REPL_REPLICA_NULL; }));
    EXPECT_EQ(pqd->nslaves, 0u);
    EXPECT_EQ(pqd->nactive, 0u);
    // The next check finds the slot free and adds the neighbour again.
    Repl_quorum_check(rig.r, pqd);
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 2).size(), 2u);
}

// A create request reaching a host that has not joined: dropped, its master would stream the state into
// nothing and wait for the create reply without end (the quorum pending, no move of it starting). It is
// answered as a transfer the host could not take, and the master drops that replica and adds it again.
TEST(ReplUpdate, ACreateRequestToAHostNotJoinedIsRefusedAndTheReplicaAddedAgain) {
    {
        ReplRig rig(1);
        rig.r->joined = 0;
        rig.inject(rig.create_req(32, 0, REPL_NULL_UID, 3), REPL_DATA_LEN, kPeerA);
        auto rpy = rig.sent_of(REPL_QCREATE_RPY, kPeerA, 1);
        ASSERT_EQ(rpy.size(), 1u) << "the create request was not answered";
        const REPL_OBJ_HDR& h = rpy[0].hdr;
        EXPECT_EQ(h.qid0, 32u);
        EXPECT_EQ(h.rpy.accepted, REPL_XFER_FAILED);
        EXPECT_EQ(h.rpy.slv_index, 0u);
        EXPECT_EQ(h.rpy.rem_rpepoch, ReplRig::kPeerEpoch);
        EXPECT_EQ(h.rpy.rem_qepoch, 41u);
        EXPECT_EQ(h.rpy.rem_pqdescr, 0x0000000900000001ull);
        EXPECT_EQ(h.rpy.src_rpepoch, rig.r->epoch);
        EXPECT_EQ(Repl_qdescr_lookup(rig.r, 32), nullptr);
        // Nothing else before the join is answered.
        rig.state_obj(32, 5, false);
        EXPECT_EQ(rig.sent_of(REPL_QCREATE_RPY, 0, 2, 200).size(), 1u);
    }
    ReplRig rig(1);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), 33, 0);
    ASSERT_EQ(pqd->status, REPL_QUORUM_READY);
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, 0, 0);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u);
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(33, REPL_CB_SUPPLY_FULL));
    ASSERT_EQ(pqd->rem_state[0].status, REPL_REPLICA_CREATE);
    // The refusal of a host that has no quorum to name.
    REPL_OBJ_HDR r = create_rpy(rig, pqd, 0, kEpochA, 0);
    r.rpy.src_qepoch = 0;
    r.rpy.accepted = REPL_XFER_FAILED;
    rig.inject(r, REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 2).size(), 2u) << "the replica was not added again";
}

// A create request the transport fails while its host stays a member: the peer replaced its connection to
// this host (it had closed it on dropping this host, which came back and joined again), and the reset here
// failed what was in flight. No answer comes and the host never fails, so the record used to stay in
// creation for good and the partition never got ready again (its host restarted itself minutes later). The
// replica is dropped and added again, whether the request created the quorum or added a replica to it; the
// partition is then ready with it, and every add permit is back.
TEST(ReplUpdate, ACreateRequestThatFailsWhileItsHostStaysAddsTheReplicaAgain) {
    struct Case {
        const char* name;
        bool neighbour_first; // the quorum is created with its replica, else the replica is added to it
    };
    const Case cases[] = {{"created with the quorum", true}, {"added to a ready quorum", false}};
    ULONG q = 34;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplRig rig(1);
        if (c.neighbour_first)
            Repl_set_nbors(rig.r, kPeerA, kPeerPort, 0, 0);
        REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), q, 0);
        ASSERT_NE(pqd, nullptr);
        if (!c.neighbour_first) {
            ASSERT_EQ(pqd->status, REPL_QUORUM_READY);
            Repl_set_nbors(rig.r, kPeerA, kPeerPort, 0, 0);
        }
        ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u);
        rig.complete_all(PROT_MSG_FAILED);
        ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 2).size(), 2u) << "the replica was not added again";
        EXPECT_EQ(pqd->nslaves, 1u);
        EXPECT_EQ(pqd->nactive, 1u);
        rig.complete_all();
        ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL));
        rig.inject(create_rpy(rig, pqd, 0, kEpochA, kRefA), REPL_RPY_LEN, kPeerA);
        EXPECT_TRUE(eventually([&] { return pqd->status == REPL_QUORUM_READY && pqd->nready == 1; }));
        EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_READY);
        const auto k = rig.kinds(q);
        EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_MASTER_CREATED), 1) << "the partition's master, once";
        int permits = 0;
        while (Sem_wait(&rig.r->add_sem, 0) == 1)
            ++permits;
        EXPECT_EQ(permits, REPL_ADD_PERMITS);
        for (int i = 0; i < permits; ++i)
            Sem_signal(&rig.r->add_sem);
        ++q;
    }
}

TEST(ReplUpdate, AWorkerThatGotNoPermitGivesNoneBack) {
    ReplRig rig(1);
    rig.r->aw_permit_ms = 10;
    for (int i = 0; i < REPL_ADD_PERMITS; ++i)
        ASSERT_EQ(Sem_wait(&rig.r->add_sem, 0), 1);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), 31, 0);
    ASSERT_NE(pqd, nullptr);
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, 0, 0);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u);
    rig.complete_all(PROT_MSG_FAILED);
    // The replica is added again, by a worker that again gets no permit (every one is still taken here).
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 2).size(), 2u);
    EXPECT_EQ(Sem_wait(&rig.r->add_sem, 0), 0) << "no permit appeared";
    for (int i = 0; i < REPL_ADD_PERMITS; ++i)
        Sem_signal(&rig.r->add_sem);
    int n = 0;
    while (Sem_wait(&rig.r->add_sem, 0) == 1)
        ++n;
    EXPECT_EQ(n, REPL_ADD_PERMITS);
}

TEST(ReplUpdate, ARingOfTwoHoldsOneReplicaAndAFailedNeighbourLeavesBothPointers) {
    ReplRig rig;
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, kPeerA, kPeerPort);
    EXPECT_EQ(Repl_get_num_nbors(rig.r), 1u);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), 40, 0);
    ASSERT_NE(pqd, nullptr);
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u);
    EXPECT_EQ(pqd->nslaves, 1u);
    EXPECT_EQ(pqd->rem_state[1].status, REPL_REPLICA_NULL);
    Repl_fail_host(rig.r, kPeerA, kPeerPort);
    EXPECT_EQ(rig.r->s0_pconn, nullptr);
    EXPECT_EQ(rig.r->p0_pconn, nullptr);
    EXPECT_EQ(Repl_get_num_nbors(rig.r), 0u);
    EXPECT_TRUE(eventually([&] { return !Repl_heal_pending(rig.r); }));
    EXPECT_EQ(pqd->nslaves, 0u);
}

// The only replica of a ring of two fails while an update waits for its answer: the failed-host handling
// settles the update at the master. A header-only update was applied and completed before it was sent, so
// the settling only takes it off the quorum; a full update is applied and completed there, once.
static void only_replica_fails_during(UCHAR flags, ULONG q) {
    ReplRig rig(1);
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, kPeerA, kPeerPort);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), q, 0);
    ASSERT_NE(pqd, nullptr);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u);
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL));
    rig.inject(create_rpy(rig, pqd, 0, kEpochA, kRefA), REPL_RPY_LEN, kPeerA);
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_READY));
    ASSERT_EQ(pqd->nready, 1u);
    const size_t k0 = rig.kinds(q).size();
    const REPL_UID u0 = pqd->update_id;
    Update u;
    u.h()->prot_hdr.flags |= flags;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    ASSERT_EQ(rig.sent_of(REPL_QUPDATE_REQ, kPeerA, 1).size(), 1u);
    Repl_fail_host(rig.r, kPeerA, kPeerPort);
    ASSERT_TRUE(eventually([&] { return !Repl_heal_pending(rig.r); }));
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_RELEASE));
    const auto k = kinds_after(rig, q, k0);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_APPLY_MASTER), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_UPD_DONE), 1);
    EXPECT_EQ(pqd->update_id, u0 + 1);
    EXPECT_EQ(pqd->pupdate, nullptr);
    rig.complete_all(PROT_MSG_FAILED);
}

TEST(ReplUpdate, AHeaderOnlyUpdateWhoseOnlyReplicaFailsIsAppliedAndCompletedOnce) {
    only_replica_fails_during(REPL_HDR_ONLY, 50);
}

TEST(ReplUpdate, AFullUpdateWhoseOnlyReplicaFailsIsAppliedAndCompletedOnce) {
    only_replica_fails_during(0, 51);
}

// With the no-wait switch the master hears of its no-reply updates only from the transport. A move to a
// replica waits until the transport reported the updates sent to it: delivered, the replica takes over; an
// update that failed on its way leaves the replica behind, and it is given the whole state again first.
static void move_after_no_reply_updates(ULONG status, ULONG q) {
    ReplRig rig;
    REPL_QDESCR* pqd = master_with_two(rig, q);
    Repl_enable_nowait(rig.r, 1);
    Update u[2]; // the updates stay with their sender until the transport is done with them
    for (Update& x : u)
        ASSERT_EQ(Repl_quorum_update(rig.r, pqd, x.h(), x.len(), 0), 1);
    ASSERT_EQ(rig.sent_of(REPL_QUPDATE_REQ, 0, 4).size(), 4u);
    ASSERT_EQ(pqd->status, REPL_QUORUM_READY);
    ASSERT_EQ(Repl_quorum_move(rig.r, pqd, kPeerA, kPeerPort, 0), 1);
    EXPECT_TRUE(rig.sent_of(REPL_QMOVE_REQ).empty()) << "no hand-over before the updates arrived";
    EXPECT_FALSE(pqd->moving);
    rig.complete_all(status);
    if (status == PROT_MSG_ACKED) {
        EXPECT_EQ(rig.sent_of(REPL_QMOVE_REQ, kPeerA, 1).size(), 1u);
        EXPECT_EQ(pqd->rem_state[0].last_update_id, pqd->update_id);
        EXPECT_TRUE(pqd->moving);
    } else {
        EXPECT_EQ(rig.sent_of(REPL_QREMOVE_REQ, kPeerA, 1).size(), 1u);
        EXPECT_TRUE(eventually([&] {
            Repl_guard g(&pqd->slock);
            return pqd->move_rem_dirty != 0;
        }));
        EXPECT_TRUE(rig.sent_of(REPL_QMOVE_REQ).empty());
    }
}

TEST(ReplUpdate, AMoveAfterNoReplyUpdatesHandsOverOnceTheyWereDelivered) {
    move_after_no_reply_updates(PROT_MSG_ACKED, 60);
}

TEST(ReplUpdate, AMoveAfterANoReplyUpdateThatFailedGivesTheTargetTheWholeStateFirst) {
    move_after_no_reply_updates(PROT_MSG_FAILED, 61);
}

// The target refuses the move (it holds another update id, or no longer the replica the request names): its
// answer ends the move at once. The master takes updates again with both replicas, and the move is not
// retried towards that target by itself (the placement decides again).
TEST(ReplUpdate, ARefusedMoveEndsAndTheMasterTakesUpdatesAgain) {
    ReplRig rig;
    const ULONG q = 62;
    REPL_QDESCR* pqd = master_with_two(rig, q);
    const size_t k0 = rig.kinds(q).size();
    ASSERT_EQ(Repl_quorum_move(rig.r, pqd, kPeerA, kPeerPort, 0), 1);
    auto req = rig.sent_of(REPL_QMOVE_REQ, kPeerA, 1);
    ASSERT_EQ(req.size(), 1u);
    ASSERT_TRUE(pqd->moving);
    ASSERT_EQ(pqd->status, REPL_QUORUM_PENDING);
    // The refusal as the target sends it: addressed through the master's coordinates in the request.
    REPL_OBJ_HDR r{};
    Prot_msghdr_init(&r.prot_hdr);
    r.msg_type = REPL_QMOVE_RPY;
    r.qid0 = req[0].hdr.qid0;
    r.qid1 = req[0].hdr.qid1;
    r.rpy.accepted = 0;
    r.rpy.update_id = req[0].hdr.data.update_id + 1;
    r.rpy.epoch = req[0].hdr.data.epoch;
    r.rpy.slv_index = req[0].hdr.data.slv_index;
    r.rpy.rem_rpepoch = req[0].hdr.data.mst_rpepoch;
    r.rpy.rem_qepoch = req[0].hdr.data.mst_qepoch;
    r.rpy.rem_pqdescr = req[0].hdr.data.mst_pqdescr;
    r.rpy.src_rpepoch = kEpochA;
    r.rpy.src_qepoch = 70;
    r.rpy.src_pqdescr = kRefA;
    rig.inject(r, REPL_RPY_LEN, kPeerA);
    EXPECT_FALSE(pqd->moving);
    EXPECT_EQ(pqd->move_host, 0u);
    EXPECT_TRUE(pqd->master);
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    const auto k = kinds_after(rig, q, k0);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_MOVE_FAILED), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_READY), 1);
    rig.clear_sent();
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    EXPECT_EQ(rig.sent_of(REPL_QUPDATE_REQ, 0, 2).size(), 2u) << "both replicas take updates again";
    rig.complete_all();
}

// The target of a move takes over and sends its first update on the partition's slot connection, while its
// move reply travels on another: the update may reach this old master first. It is kept (neither dropped
// without an answer, which would leave the new master waiting for it for good, nor applied while this host
// is still master) and taken in once the reply made this host the target's replica; when the target refused
// the move after all, it is dropped.
static void update_overtaking_the_move_reply(UCHAR accepted, ULONG q) {
    ReplRig rig;
    REPL_QDESCR* pqd = master_with_two(rig, q);
    const size_t k0 = rig.kinds(q).size();
    ASSERT_EQ(Repl_quorum_move(rig.r, pqd, kPeerA, kPeerPort, 0), 1);
    auto req = rig.sent_of(REPL_QMOVE_REQ, kPeerA, 1);
    ASSERT_EQ(req.size(), 1u);
    const REPL_OBJ_HDR& mv = req[0].hdr;
    const ULONG t = mv.data.slv_index;
    // A's first update as the new master, naming this host in the target's slot with this quorum's echoes.
    std::vector<UCHAR> b = update_req(rig, pqd, t, mv.data.update_id + 1, mv.data.epoch, 0);
    auto* uh = reinterpret_cast<REPL_OBJ_HDR*>(b.data());
    uh->data.mst_rpepoch = kEpochA;
    uh->data.mst_qepoch = 70;
    uh->data.mst_pqdescr = kRefA;
    uh->data.slv_host[1 - t] = 0;
    rig.inject(b.data(), static_cast<ULONG>(b.size()), kPeerA, rig.conn_a);
    EXPECT_EQ(pqd->nearly_upd, 1u);
    EXPECT_TRUE(rig.sent_of(REPL_QUPDATE_RPY).empty()) << "no answer while this host is still master";
    auto k = kinds_after(rig, q, k0);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_APPLY_REPLICA), 0);

    REPL_OBJ_HDR r{};
    Prot_msghdr_init(&r.prot_hdr);
    r.msg_type = REPL_QMOVE_RPY;
    r.qid0 = mv.qid0;
    r.qid1 = mv.qid1;
    r.rpy.accepted = accepted;
    r.rpy.update_id = mv.data.update_id;
    r.rpy.epoch = mv.data.epoch;
    r.rpy.slv_index = t;
    r.rpy.rem_rpepoch = mv.data.mst_rpepoch;
    r.rpy.rem_qepoch = mv.data.mst_qepoch;
    r.rpy.rem_pqdescr = mv.data.mst_pqdescr;
    r.rpy.src_rpepoch = kEpochA;
    r.rpy.src_qepoch = 70;
    r.rpy.src_pqdescr = kRefA;
    rig.inject(r, REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(pqd->nearly_upd, 0u);
    k = kinds_after(rig, q, k0);
    if (accepted) {
        EXPECT_FALSE(pqd->master);
        EXPECT_EQ(pqd->update_id, mv.data.update_id + 1);
        const auto done = std::find(k.begin(), k.end(), REPL_CB_MOVE_DONE);
        const auto apply = std::find(k.begin(), k.end(), REPL_CB_APPLY_REPLICA);
        ASSERT_NE(apply, k.end());
        EXPECT_LT(done, apply) << "applied as the replica this host became";
        auto rpy = rig.sent_of(REPL_QUPDATE_RPY, kPeerA, 1);
        ASSERT_EQ(rpy.size(), 1u);
        EXPECT_EQ(rpy[0].hdr.rpy.accepted, 1);
        EXPECT_EQ(rpy[0].hdr.rpy.update_id, mv.data.update_id + 1);
        EXPECT_EQ(rpy[0].hdr.rpy.rem_pqdescr, kRefA) << "addressed to the new master";
    } else {
        EXPECT_TRUE(pqd->master);
        EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_APPLY_REPLICA), 0);
        EXPECT_TRUE(rig.sent_of(REPL_QUPDATE_RPY).empty());
    }
    rig.complete_all();
}

TEST(ReplUpdate, AnUpdateOfTheNewMasterThatOvertakesItsMoveReplyIsTakenInAfterTheReply) {
    update_overtaking_the_move_reply(1, 63);
}

TEST(ReplUpdate, AnUpdateOvertakingARefusedMoveReplyIsDropped) {
    update_overtaking_the_move_reply(0, 64);
}

// ---- updates a replica's store cannot hold ----------------------------------------------------------------

namespace {

// A probe from A (this replica's master), which holds update u of epoch e.
REPL_OBJ_HDR probe_from_a(REPL_QDESCR* pqd, ReplRig& rig, REPL_UID u, REPL_UID e) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = REPL_QPROBE;
    h.qid0 = pqd->qid0;
    h.qid1 = pqd->qid1;
    h.rpy.master_req = 1;
    h.rpy.update_id = u;
    h.rpy.epoch = e;
    h.rpy.slv_index = 0;
    h.rpy.rem_rpepoch = rig.r->epoch;
    h.rpy.rem_qepoch = pqd->qepoch;
    h.rpy.rem_pqdescr = Repl_qdescr_ref(pqd);
    h.rpy.src_rpepoch = ReplRig::kPeerEpoch;
    h.rpy.src_qepoch = 41;
    h.rpy.src_pqdescr = 0x0000000900000001ull;
    return h;
}

// A's answer to this master's probe: it holds update r of epoch e.
REPL_OBJ_HDR probe_reply_from_a(ReplRig& rig, REPL_QDESCR* pqd, REPL_UID r, REPL_UID e) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = REPL_QPROBE_RPY;
    h.qid0 = pqd->qid0;
    h.qid1 = pqd->qid1;
    h.data.update_id = r;
    h.data.epoch = e;
    h.data.mst_rpepoch = kEpochA;
    h.data.mst_qepoch = 70;
    h.data.mst_pqdescr = kRefA;
    h.data.data_len = REPL_DATA_LEN;
    h.data.slv_index = 0;
    h.data.slv_host[0] = kSelf;
    h.data.slv_rpepoch[0] = rig.r->epoch;
    h.data.slv_qepoch[0] = pqd->qepoch;
    h.data.slv_pqdescr[0] = Repl_qdescr_ref(pqd);
    return h;
}

size_t applied(ReplRig& rig, ULONG q) {
    auto k = rig.kinds(q);
    return static_cast<size_t>(std::count(k.begin(), k.end(), REPL_CB_APPLY_REPLICA));
}

} // namespace

// Sent without asking for an answer, update 11 is handed to the store, which has no room for it. The replica
// must not claim it: its ids go back to 10, and it tells its master so although no answer was asked. Update
// 12 would fit its ids (u + 2) but would leave 11 missing for good: it and every later update are refused,
// answered or not, until its master probes it; then it takes updates again.
TEST(ReplUpdate, AReplicaThatDoesNotHoldAnUnansweredUpdateRefusesItAndTheLaterOnes) {
    ReplRig rig;
    const ULONG q = 70;
    REPL_QDESCR* pqd = rig.replica(q, 10, 3);
    ASSERT_NE(pqd, nullptr);
    rig.not_held = 1;
    auto b = update_req(rig, pqd, 0, 11, 3, REPL_NO_REPLY);
    rig.inject(b.data(), static_cast<ULONG>(b.size()), kPeerA, rig.conn_a);
    EXPECT_EQ(applied(rig, q), 1u) << "the store was asked";
    auto rpy = rig.sent_of(REPL_QUPDATE_RPY, kPeerA, 1);
    ASSERT_EQ(rpy.size(), 1u) << "an unanswered update the replica does not hold is refused all the same";
    EXPECT_EQ(rpy[0].hdr.rpy.accepted, REPL_UPD_NOT_HELD);
    EXPECT_EQ(rpy[0].hdr.rpy.master_req, 0);
    EXPECT_EQ(rpy[0].hdr.rpy.update_id, 11u);
    EXPECT_TRUE(rpy[0].hdr.prot_hdr.flags & REPL_NO_REPLY)
        << "the master learns it answers an unanswered update";
    EXPECT_EQ(pqd->update_id, 10u);
    EXPECT_EQ(pqd->cur_upd_id, 10u);
    EXPECT_EQ(pqd->rem_state[0].last_update_id, 10u);
    EXPECT_EQ(pqd->epoch, 3u);

    struct Later {
        REPL_UID u;
        UCHAR flags;
    };
    const Later later[] = {{12, REPL_NO_REPLY}, {13, REPL_NO_REPLY}, {11, 0}};
    size_t answers = 1;
    for (const Later& l : later) {
        SCOPED_TRACE(::testing::Message() << "update " << l.u);
        auto m = update_req(rig, pqd, 0, l.u, 3, l.flags);
        rig.inject(m.data(), static_cast<ULONG>(m.size()), kPeerA, rig.conn_a);
        rpy = rig.sent_of(REPL_QUPDATE_RPY, kPeerA, ++answers);
        ASSERT_EQ(rpy.size(), answers);
        EXPECT_EQ(rpy.back().hdr.rpy.accepted, 0);
        EXPECT_EQ(rpy.back().hdr.rpy.update_id, l.u);
        EXPECT_EQ((rpy.back().hdr.prot_hdr.flags & REPL_NO_REPLY) != 0, (l.flags & REPL_NO_REPLY) != 0);
        EXPECT_EQ(applied(rig, q), 1u) << "not applied";
        EXPECT_EQ(pqd->update_id, 10u);
    }

    // The master's probe learns that the replica holds 10; the replica takes updates again.
    rig.inject(probe_from_a(pqd, rig, 13, 3), REPL_RPY_LEN, kPeerA);
    ASSERT_EQ(rig.sent_of(REPL_QPROBE_RPY, kPeerA, 1).size(), 1u);
    EXPECT_EQ(rig.sent_of(REPL_QPROBE_RPY, kPeerA, 1)[0].hdr.data.update_id, 10u);
    auto m = update_req(rig, pqd, 0, 11, 3, REPL_NO_REPLY);
    rig.inject(m.data(), static_cast<ULONG>(m.size()), kPeerA, rig.conn_a);
    EXPECT_EQ(applied(rig, q), 2u);
    EXPECT_EQ(pqd->update_id, 11u);
    EXPECT_EQ(rig.sent_of(REPL_QUPDATE_RPY, kPeerA).size(), answers) << "a held unanswered update gets none";

    // An answered update the store cannot hold is answered as not held, and the ids stay.
    rig.not_held = 1;
    m = update_req(rig, pqd, 0, 12, 3, 0);
    rig.inject(m.data(), static_cast<ULONG>(m.size()), kPeerA, rig.conn_a);
    rpy = rig.sent_of(REPL_QUPDATE_RPY, kPeerA, answers + 1);
    ASSERT_EQ(rpy.size(), answers + 1);
    EXPECT_EQ(rpy.back().hdr.rpy.accepted, REPL_UPD_NOT_HELD);
    EXPECT_FALSE(rpy.back().hdr.prot_hdr.flags & REPL_NO_REPLY);
    EXPECT_EQ(pqd->update_id, 11u);
}

// With the no-wait switch the master completed the update before the replica said it does not hold it. The
// replica gets no further update: its record is paused, the quorum is not ready, and the receiver probes it;
// the probe's answer shows it behind, and it is sent the state after what it holds. A second refusal that was
// on its way starts no second probe.
TEST(ReplUpdate, ARefusalOfAnUnansweredUpdatePausesAndProbesTheReplica) {
    ReplRig rig;
    const ULONG q = 71;
    REPL_QDESCR* pqd = master_with_two(rig, q);
    Repl_enable_nowait(rig.r, 1);
    const REPL_UID u0 = pqd->update_id, e0 = pqd->epoch;
    Update u[2];
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u[0].h(), u[0].len(), 0), 1);
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, kPeerA, 1);
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(pqd->status, REPL_QUORUM_READY);
    const size_t k0 = rig.kinds(q).size();

    REPL_OBJ_HDR r = update_rpy(rig, pqd, reqs[0], 0, REPL_UPD_NOT_HELD);
    r.prot_hdr.flags |= REPL_NO_REPLY;
    rig.inject(r, REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_PAUSED);
    EXPECT_EQ(pqd->rem_state[1].status, REPL_REPLICA_READY);
    EXPECT_EQ(pqd->nready, 1u);
    EXPECT_EQ(pqd->status, REPL_QUORUM_PENDING);
    EXPECT_EQ(Repl_quorum_update(rig.r, pqd, u[1].h(), u[1].len(), 0), -1) << "no update before the probe";
    auto probe = rig.sent_of(REPL_QPROBE, kPeerA, 1);
    ASSERT_EQ(probe.size(), 1u) << "the receiver probes the replica";
    EXPECT_EQ(pqd->update_id, u0 + 1) << "the master's update stands";
    EXPECT_TRUE(kinds_after(rig, q, k0).empty());

    rig.inject(r, REPL_RPY_LEN, kPeerA); // a later refusal of the paused replica
    rig.drain();
    EXPECT_EQ(rig.sent_of(REPL_QPROBE, kPeerA).size(), 1u);

    rig.inject(probe_reply_from_a(rig, pqd, u0, e0), REPL_DATA_LEN, kPeerA);
    auto sync = rig.sent_of(REPL_QSYNC_REQ, kPeerA, 1);
    ASSERT_EQ(sync.size(), 1u) << "the replica behind is brought up to date";
    EXPECT_EQ(pqd->rem_state[0].last_update_id, u0) << "the state sent starts after what it holds";
    rig.complete_all();
}

// Waiting for answers, the master hears first that a replica could not hold the update: the update completes
// at the master as if no replica were ready (it is not refused to its requester, nor tried again and again
// while that store has no room), the replica is paused and probed, and the other replica's answer comes in
// as usual.
TEST(ReplUpdate, AnUpdateAReplicaCouldNotHoldCompletesAtTheMasterAndTheReplicaIsProbed) {
    ReplRig rig;
    const ULONG q = 72;
    REPL_QDESCR* pqd = master_with_two(rig, q);
    const size_t k0 = rig.kinds(q).size();
    const REPL_UID u0 = pqd->update_id;
    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, 0, 2);
    ASSERT_EQ(reqs.size(), 2u);
    rig.inject(update_rpy(rig, pqd, reqs[0], 0, REPL_UPD_NOT_HELD), REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(kinds_after(rig, q, k0), (std::vector<int>{REPL_CB_APPLY_MASTER, REPL_CB_UPD_DONE}));
    EXPECT_EQ(pqd->update_id, u0 + 1);
    EXPECT_FALSE(pqd->authoritative) << "no replica holds this epoch yet";
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_PAUSED);
    EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_PROBE);
    EXPECT_EQ(rig.sent_of(REPL_QPROBE, kPeerA, 1).size(), 1u);
    rig.inject(update_rpy(rig, pqd, reqs[1], 1, 1), REPL_RPY_LEN, kPeerB);
    EXPECT_EQ(pqd->rem_state[1].status, REPL_REPLICA_READY);
    EXPECT_EQ(pqd->status, REPL_QUORUM_PENDING) << "ready again once A is up to date";
    auto k = kinds_after(rig, q, k0);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_UPD_DONE), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), REPL_CB_UPD_ENDED), 0);
    rig.complete_all();
}

// ---- a replica replaced ---------------------------------------------------------------------------------

namespace {

// A master of partition q whose one replica, A, is ready; then the ring gives A's place to B (as when A
// leaves the store): B is asked to create its copy, and the quorum takes no update while the replica changes.
// A master quorum of partition q whose one replica, A, is ready.
void master_with_a(ReplRig& rig, ULONG q, REPL_QDESCR** out) {
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, kPeerA, kPeerPort);
    REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), q, 0);
    ASSERT_NE(pqd, nullptr);
    *out = pqd;
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u);
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL));
    rig.inject(create_rpy(rig, pqd, 0, kEpochA, kRefA), REPL_RPY_LEN, kPeerA);
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_READY));
    rig.clear_sent();
}

// Takes every add permit, as the transfers of other partitions do; gives them back at its end.
struct Permits_taken {
    ReplRig& rig;
    int held = 0;
    explicit Permits_taken(ReplRig& r) : rig(r) {
        while (held < REPL_ADD_PERMITS && Sem_wait(&rig.r->add_sem, 0) == 1)
            ++held;
    }
    void give_back() {
        for (; held > 0; --held)
            Sem_signal(&rig.r->add_sem);
    }
    ~Permits_taken() { give_back(); }
};

void master_replacing_a_by_b(ReplRig& rig, ULONG q, REPL_QDESCR** out) {
    ASSERT_NO_FATAL_FAILURE(master_with_a(rig, q, out));
    Repl_set_nbors(rig.r, kPeerB, kPeerPort, kPeerB, kPeerPort);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerB, 1).size(), 1u) << "B is added in A's place";
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_NOT_READY)) << "no update is taken while the replica changes";
}

} // namespace

// The ring changes under a master with one replica (A's place goes to B, as when A leaves the store). A keeps
// its copy until B holds the partition and is active, and the quorum takes no update in between: a kill of
// the master at any moment leaves every acknowledged update on a replica.
TEST(ReplUpdate, AReplacedLastReplicaKeepsItsCopyUntilItsSuccessorIsActive) {
    ReplRig rig(1);
    const ULONG q = 80;
    REPL_QDESCR* pqd = nullptr;
    ASSERT_NO_FATAL_FAILURE(master_replacing_a_by_b(rig, q, &pqd));
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty()) << "A keeps its copy while B receives the state";
    Update u;
    EXPECT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), -1);
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 2));
    rig.inject(create_rpy(rig, pqd, 0, kEpochB, kRefB), REPL_RPY_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QACTIVATE, kPeerB, 1).size(), 1u) << "B is activated once it holds the state";
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty());
    EXPECT_NE(pqd->status, REPL_QUORUM_READY);

    rig.complete_all(); // B is active: A's copy goes now
    ASSERT_EQ(rig.sent_of(REPL_QREMOVE_REQ, kPeerA, 1).size(), 1u);
    EXPECT_NE(pqd->status, REPL_QUORUM_READY) << "ready only once A's removal is done";
    const size_t ready = rig.kinds(q).size();
    rig.complete_all();
    ASSERT_TRUE(eventually([&] { return pqd->status == REPL_QUORUM_READY; }));
    EXPECT_TRUE(rig.wait_kind(q, REPL_CB_READY, 2));
    EXPECT_GT(rig.kinds(q).size(), ready);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_READY);
    EXPECT_EQ(Repl_conn_host(pqd->rem_state[0].pconn), kPeerB);
    EXPECT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    EXPECT_EQ(rig.sent_of(REPL_QUPDATE_REQ, kPeerB, 1).size(), 1u);
    rig.complete_all();
}

// The activate message to B, then the remove request to A, are lost with connections their peers reset
// while all hosts stay members: B's record stayed in activation, or A kept its copy, and the partition was
// not ready until its host restarted itself (a leaving A waited for good). Each is sent again at the timer's
// next check, and its delivery goes on as the first one's would have; A's removal, held back until B is
// active, is not sent early by it.
TEST(ReplUpdate, AnActivateOrRemoveMessageTheTransportFailsIsSentAgain) {
    ReplRig rig(1);
    const ULONG q = 83;
    REPL_QDESCR* pqd = nullptr;
    ASSERT_NO_FATAL_FAILURE(master_replacing_a_by_b(rig, q, &pqd));
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 2));
    rig.inject(create_rpy(rig, pqd, 0, kEpochB, kRefB), REPL_RPY_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QACTIVATE, kPeerB, 1).size(), 1u);
    rig.complete_all(PROT_MSG_FAILED);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_ACTIVATE);

    Repl_resend_failed(rig.r);
    auto act = rig.sent_of(REPL_QACTIVATE, kPeerB, 2);
    ASSERT_EQ(act.size(), 2u) << "the lost activate message was not sent again";
    EXPECT_EQ(act[1].hdr.shrt.rem_pqdescr, act[0].hdr.shrt.rem_pqdescr);
    EXPECT_EQ(act[1].hdr.shrt.rem_qepoch, act[0].hdr.shrt.rem_qepoch);
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty()) << "A keeps its copy until B is active";

    rig.complete_all();
    auto rmv = rig.sent_of(REPL_QREMOVE_REQ, kPeerA, 1);
    ASSERT_EQ(rmv.size(), 1u) << "B is active: A's copy goes";
    rig.complete_all(PROT_MSG_FAILED);
    EXPECT_NE(pqd->status, REPL_QUORUM_READY);
    Repl_resend_failed(rig.r);
    rmv = rig.sent_of(REPL_QREMOVE_REQ, kPeerA, 2);
    ASSERT_EQ(rmv.size(), 2u) << "the lost remove request was not sent again";
    EXPECT_EQ(rmv[1].hdr.shrt.rem_pqdescr, rmv[0].hdr.shrt.rem_pqdescr);
    EXPECT_EQ(rmv[1].hdr.shrt.rem_qepoch, rmv[0].hdr.shrt.rem_qepoch);
    rig.complete_all();
    EXPECT_TRUE(eventually([&] { return pqd->status == REPL_QUORUM_READY; }));
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_READY);
    EXPECT_EQ(pqd->zomb_state[0].status, REPL_REPLICA_NULL);
    EXPECT_EQ(rig.sent_of(REPL_QACTIVATE, kPeerB).size(), 2u);
}

// The successor fails while it receives the state: the replaced replica, which kept its copy, takes its slot
// back and the quorum is ready again with it.
TEST(ReplUpdate, AReplacedReplicaWhoseSuccessorFailsTakesItsSlotBack) {
    ReplRig rig(1);
    const ULONG q = 81;
    REPL_QDESCR* pqd = nullptr;
    ASSERT_NO_FATAL_FAILURE(master_replacing_a_by_b(rig, q, &pqd));
    Repl_fail_host(rig.r, kPeerB, kPeerPort);
    ASSERT_TRUE(eventually([&] { return !Repl_heal_pending(rig.r); }));
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_READY, 2));
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_READY);
    EXPECT_EQ(Repl_conn_host(pqd->rem_state[0].pconn), kPeerA);
    EXPECT_EQ(pqd->zomb_state[0].status, REPL_REPLICA_NULL);
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty()) << "A's copy stays";
    Update u;
    EXPECT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1);
    EXPECT_EQ(rig.sent_of(REPL_QUPDATE_REQ, kPeerA, 1).size(), 1u);
    rig.complete_all(PROT_MSG_FAILED);
}

// The ring changes under a master with one replica while the transfers of other partitions hold every add
// permit. Until a permit is free A stays the replica and the partition takes updates, each completed only
// once A accepted it; the change starts between updates, never under one, and from then on goes as above: A
// keeps its copy until B is active and the quorum takes no update in between.
TEST(ReplUpdate, AChangeOfTheLastReplicaHoldsThePartitionOnlyForItsOwnTransfer) {
    ReplRig rig(1);
    const ULONG q = 82;
    REPL_QDESCR* pqd = nullptr;
    ASSERT_NO_FATAL_FAILURE(master_with_a(rig, q, &pqd));
    Permits_taken permits(rig);
    ASSERT_EQ(permits.held, REPL_ADD_PERMITS);
    Repl_set_nbors(rig.r, kPeerB, kPeerPort, kPeerB, kPeerPort);
    ASSERT_TRUE(eventually([&] { return pqd->add_enq != 0; })) << "the change was not queued for a worker";
    const size_t k0 = rig.kinds(q).size();

    Update u;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, u.h(), u.len(), 0), 1)
        << "the waiting change holds the partition";
    auto reqs = rig.sent_of(REPL_QUPDATE_REQ, kPeerA, 1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(kinds_after(rig, q, k0).empty()) << "completed before its replica accepted it";
    rig.inject(update_rpy(rig, pqd, reqs[0], 0, 1), REPL_RPY_LEN, kPeerA);
    EXPECT_EQ(kinds_after(rig, q, k0),
              (std::vector<int>{REPL_CB_APPLY_MASTER, REPL_CB_UPD_DONE, REPL_CB_READY}));
    rig.complete_all();
    EXPECT_TRUE(rig.sent_of(REPL_QCREATE_REQ).empty());
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty());

    // A permit comes free while the next update is out: the change waits for its end.
    rig.clear_sent();
    Update v;
    ASSERT_EQ(Repl_quorum_update(rig.r, pqd, v.h(), v.len(), 0), 1);
    reqs = rig.sent_of(REPL_QUPDATE_REQ, kPeerA, 1);
    ASSERT_EQ(reqs.size(), 1u);
    permits.give_back();
    EXPECT_TRUE(rig.sent_of(REPL_QCREATE_REQ, 0, 1, 300).empty()) << "the change started under an update";
    const size_t k1 = rig.kinds(q).size();
    rig.inject(update_rpy(rig, pqd, reqs[0], 0, 1), REPL_RPY_LEN, kPeerA);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerB, 1).size(), 1u)
        << "the change did not start after the update";
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_NOT_READY));
    auto after = kinds_after(rig, q, k1);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(std::vector<int>(after.begin(), after.begin() + 2),
              (std::vector<int>{REPL_CB_APPLY_MASTER, REPL_CB_UPD_DONE}));
    EXPECT_EQ(pqd->status, REPL_QUORUM_PENDING);
    Update w;
    EXPECT_EQ(Repl_quorum_update(rig.r, pqd, w.h(), w.len(), 0), -1)
        << "an update while B receives the state";

    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 2));
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty()) << "A keeps its copy while B receives the state";
    rig.inject(create_rpy(rig, pqd, 0, kEpochB, kRefB), REPL_RPY_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QACTIVATE, kPeerB, 1).size(), 1u);
    rig.complete_all();
    ASSERT_EQ(rig.sent_of(REPL_QREMOVE_REQ, kPeerA, 1).size(), 1u);
    rig.complete_all();
    ASSERT_TRUE(eventually([&] { return pqd->status == REPL_QUORUM_READY; }));
    EXPECT_EQ(Repl_conn_host(pqd->rem_state[0].pconn), kPeerB);
}

// A waits for a permit to be replaced and fails meanwhile: the partition is left without a replica, and B is
// added as a plain new replica (no copy to keep, nothing to take back).
TEST(ReplUpdate, AReplicaThatFailsWhileItsChangeWaitsLeavesAPlainAdd) {
    ReplRig rig(1);
    const ULONG q = 83;
    REPL_QDESCR* pqd = nullptr;
    ASSERT_NO_FATAL_FAILURE(master_with_a(rig, q, &pqd));
    Permits_taken permits(rig);
    Repl_set_nbors(rig.r, kPeerB, kPeerPort, kPeerB, kPeerPort);
    ASSERT_TRUE(eventually([&] { return pqd->add_enq != 0; }));
    Repl_fail_host(rig.r, kPeerA, kPeerPort);
    ASSERT_TRUE(eventually([&] { return !Repl_heal_pending(rig.r); }));
    EXPECT_EQ(pqd->nslaves, 0u);
    permits.give_back();
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerB, 1).size(), 1u);
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 2));
    rig.inject(create_rpy(rig, pqd, 0, kEpochB, kRefB), REPL_RPY_LEN, kPeerB);
    ASSERT_TRUE(eventually([&] { return pqd->status == REPL_QUORUM_READY; }));
    EXPECT_EQ(Repl_conn_host(pqd->rem_state[0].pconn), kPeerB);
    EXPECT_EQ(pqd->zomb_state[0].status, REPL_REPLICA_NULL);
    EXPECT_TRUE(rig.sent_of(REPL_QREMOVE_REQ).empty());
    EXPECT_TRUE(rig.sent_of(REPL_QACTIVATE).empty()) << "a plain add needs no activation";
}

namespace {

// A master of partition q on a host whose partitions take the connection slots of `map`, its create requests
// to A and B sent and delivered, the streams to both open.
struct Streaming {
    std::vector<UCHAR> map = std::vector<UCHAR>(REPL_NQSLOTS, 0);
    std::vector<UCHAR> obj = std::vector<UCHAR>(REPL_DATA_LEN + 40, 0);
    std::vector<ULONG> create_slots; // the connection slot each create request went on

    Streaming() { Prot_msghdr_init(&reinterpret_cast<REPL_OBJ_HDR*>(obj.data())->prot_hdr); }
    REPL_QDESCR* start(ReplRig& rig, ULONG q) {
        Repl_set_cslot_map(rig.r, map.data());
        Repl_set_nbors(rig.r, kPeerA, kPeerPort, kPeerB, kPeerPort);
        REPL_QDESCR* pqd = Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), q, 0);
        EXPECT_NE(pqd, nullptr);
        auto creates = rig.sent_of(REPL_QCREATE_REQ, 0, 2);
        EXPECT_EQ(creates.size(), 2u);
        for (const Sent& s : creates)
            create_slots.push_back(s.m->pconn->cslot); // the send message is gone once completed
        rig.complete_all();
        EXPECT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 2));
        return pqd;
    }
    // One state object on the stream to A (stream 0) or B (stream 1), as the partition layer sends it; what
    // went out to that host.
    std::vector<Sent> send(ReplRig& rig, REPL_QDESCR* pqd, ULONG stream, UCHAR last) {
        EXPECT_EQ(Repl_quorum_stream_reserve(rig.r, pqd, stream), 1);
        auto* h = reinterpret_cast<REPL_OBJ_HDR*>(obj.data());
        EXPECT_EQ(Repl_quorum_send_state(rig.r, pqd, stream, pqd->update_id, last, h,
                                         static_cast<ULONG>(obj.size()), 0, 0),
                  1);
        return rig.sent_of(REPL_QSTATE_OBJ, stream ? kPeerB : kPeerA, 1);
    }
    std::vector<Sent> send_to_a(ReplRig& rig, REPL_QDESCR* pqd, UCHAR last) {
        return send(rig, pqd, 0, last);
    }
    // The scripted transport numbers nothing: what goes out next on c's replication module is to be frame
    // n ahead of the acknowledged ones. Returns that frame's number.
    static ULONG outstanding(PROT_CONN* c, ULONG n) {
        Sys_spin_guard g(&c->slock);
        PROT_MOD& m = c->mods[REPL_MODNO];
        m.seqno = m.sent_seqno = m.ack_seqno + n;
        return m.seqno;
    }
    static void acknowledge(PROT_CONN* c) {
        Sys_spin_guard g(&c->slock);
        c->mods[REPL_MODNO].ack_seqno = c->mods[REPL_MODNO].sent_seqno;
    }
    // Partition q mastered on connection slot 1 with both streams open, and one object sent to A that A's
    // slot connection has not acknowledged (it went out as frame 3 of the connection's replication module):
    // that connection, null when the set-up failed.
    PROT_CONN* start_with_object_at_a(ReplRig& rig, ULONG q, REPL_QDESCR** ppqd) {
        map[q] = 1;
        REPL_QDESCR* pqd = *ppqd = start(rig, q);
        if (pqd == nullptr)
            return nullptr;
        PROT_CONN* ca = Repl_slot_conn(rig.r, &pqd->rem_state[0], 1);
        outstanding(ca, 3);
        auto st = send_to_a(rig, pqd, 0);
        EXPECT_TRUE(st.size() == 1 && st[0].m->pconn == ca);
        return st.size() == 1 ? ca : nullptr;
    }
    // The quorum goes (its streams cancelled) and this host masters the partition again, on the thread
    // returned: nothing goes out while what went to A before is not taken in.
    static std::thread recreate(ReplRig& rig, REPL_QDESCR* pqd, ULONG q) {
        rig.complete_all(PROT_MSG_CANCELLED);
        Repl_quorum_remove(rig.r, pqd);
        rig.clear_sent();
        std::thread t([&rig, q] {
            EXPECT_NE(Repl_quorum_create(rig.r, reinterpret_cast<void*>(0x10), q, 0), nullptr);
        });
        EXPECT_TRUE(rig.sent_of(REPL_QCREATE_REQ, 0, 1, 300).empty()) << "A's stream is not in yet";
        return t;
    }
    // As recreate: the create request to A does not go out until release() lets what went to A before be
    // taken in; then A's and B's go, A's first.
    static void recreate_waits_for_a(ReplRig& rig, REPL_QDESCR* pqd, ULONG q,
                                     const std::function<void()>& release) {
        std::thread t = recreate(rig, pqd, q);
        release();
        auto creates = rig.sent_of(REPL_QCREATE_REQ, 0, 2);
        t.join();
        ASSERT_EQ(creates.size(), 2u);
        EXPECT_EQ(creates[0].dest, kPeerA);
        rig.complete_all();
    }
};

// The fence tests' start: partition q's stream to A holds an object A has not acknowledged
// (Streaming::start_with_object_at_a); ca is null when the set-up failed.
struct StreamedToA {
    Streaming x;
    ReplRig rig;
    REPL_QDESCR* pqd = nullptr;
    PROT_CONN* ca = nullptr;
    explicit StreamedToA(ULONG q) { ca = x.start_with_object_at_a(rig, q, &pqd); }
};

} // namespace

// A new replica's state stream goes on the partition's connection slot, the connection its updates will take
// after it (the replica takes both on one connection thread, in order), while the create request that opens
// the stream stays on the neighbour's own connection.
TEST(ReplUpdate, AStateStreamTravelsOnThePartitionsSlotLikeItsUpdates) {
    constexpr ULONG q = 21;
    Streaming x;
    x.map[q] = 2;
    ReplRig rig;
    REPL_QDESCR* pqd = x.start(rig, q);
    ASSERT_NE(pqd, nullptr);
    EXPECT_EQ(x.create_slots, (std::vector<ULONG>{0, 0}));
    auto st = x.send_to_a(rig, pqd, 1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].m->pconn->cslot, 2u);
    EXPECT_EQ(st[0].m->pconn->rem_host, kPeerA);
    EXPECT_EQ(st[0].m->pconn, pqd->rem_state[0].pconn_cslot) << "the connection its updates take";
    rig.complete_all();
}

// The objects of a new replica's first transfer do not name its quorum, and they travel on the partition's
// slot while create requests go on the neighbour's own connection: a create request for the partition waits
// until what an earlier stream sent to that host has been taken in, so that none of it lands in the new
// transfer.
TEST(ReplUpdate, ACreateRequestWaitsForAnEarlierStreamToThatHostToBeTakenIn) {
    constexpr ULONG q = 22;
    StreamedToA s(q);
    auto& [x, rig, pqd, c] = s;
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->cslot, 1u);
    // This host masters the partition again: the create request to A waits, B's follows it.
    Streaming::recreate_waits_for_a(rig, pqd, q, [&] { Streaming::acknowledge(c); });
}

// Both replicas' streams run at once, and the partition's last object went to B: the create request to A
// still waits for what the stream to A sent, which would otherwise land in A's new transfer.
TEST(ReplUpdate, ACreateRequestWaitsForItsHostsStreamAlsoWhenAnotherStreamSentLast) {
    constexpr ULONG q = 23;
    StreamedToA s(q);
    auto& [x, rig, pqd, ca] = s;
    ASSERT_NE(ca, nullptr);
    ASSERT_EQ(x.send(rig, pqd, 1, 0).size(), 1u); // nothing outstanding on B's connection
    Streaming::recreate_waits_for_a(rig, pqd, q, [&] { Streaming::acknowledge(ca); });
}

// A create request that waits for an earlier stream to its host, while the replica it is for is dropped (a
// failed host, a removal): the drop cannot cancel a request not yet handed to the transport, so the request
// is not sent once the wait ends. Sent, it made a replica quorum on that host that no master finished.
TEST(ReplUpdate, ACreateRequestWhoseReplicaIsDroppedWhileItWaitsIsNotSent) {
    constexpr ULONG q = 26;
    StreamedToA s(q);
    auto& [x, rig, pqd, ca] = s;
    ASSERT_NE(ca, nullptr);
    std::thread t = Streaming::recreate(rig, pqd, q);
    REPL_QDESCR* again = Repl_qdescr_lookup(rig.r, q);
    ASSERT_NE(again, nullptr);
    {
        Repl_guard g(&again->slock);
        ASSERT_EQ(Repl_conn_host(again->rem_state[0].pconn), kPeerA);
        Repl_quorum_clear_replica(rig.r, again, 0);
    }
    Streaming::acknowledge(ca);
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerB, 1).size(), 1u);
    t.join();
    EXPECT_TRUE(rig.sent_of(REPL_QCREATE_REQ, kPeerA).empty()) << "the dropped replica's request went out";
    rig.complete_all();
}

// A stream pointed at another host (its replica changed) while objects it sent to the first host are not in
// yet: its next object, to the new host, leaves the first host's fence in place, and a create request to the
// first host still waits for those objects.
TEST(ReplUpdate, AStreamPointedAtAnotherHostKeepsTheFenceOfTheHostItLeft) {
    constexpr ULONG q = 27;
    StreamedToA s(q);
    auto& [x, rig, pqd, ca] = s;
    ASSERT_NE(ca, nullptr);
    {
        // As a change of replica does: the stream's record names the other host now.
        Repl_guard g(&pqd->slock);
        pqd->rem_state[0].pconn = pqd->rem_state[1].pconn;
        pqd->rem_state[0].pconn_cslot = nullptr;
    }
    ASSERT_EQ(x.send(rig, pqd, 0, 0).size(), 1u); // to B now; nothing outstanding on B's connection
    {
        Repl_guard g(&pqd->slock);
        ASSERT_EQ(Repl_conn_host(pqd->rem_state[0].pconn), kPeerB);
    }
    Streaming::recreate_waits_for_a(rig, pqd, q, [&] { Streaming::acknowledge(ca); });
}

// A stream's object is fenced before its quorum is let go: whoever takes the quorum next (its removal, and
// then a new create request for the partition) finds the fence that holds that object. The test holds the
// fences' lock, so that the sender stops where it stores the fence, and looks what the next holder of the
// quorum lock finds.
TEST(ReplUpdate, AStateObjectIsFencedBeforeItsQuorumIsLetGo) {
    constexpr ULONG q = 24;
    Streaming x;
    x.map[q] = 1;
    ReplRig rig;
    REPL_QDESCR* pqd = x.start(rig, q);
    ASSERT_NE(pqd, nullptr);
    PROT_CONN* ca = Repl_slot_conn(rig.r, &pqd->rem_state[0], 1);
    const ULONG seq = Streaming::outstanding(ca, 1);
    ASSERT_EQ(Repl_quorum_stream_reserve(rig.r, pqd, 0), 1);
    auto& xf = rig.r->xfer_fence[q];
    const auto waits = [](std::atomic<pid_t>& tid, const std::atomic<bool>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && (tid == 0 || !vesk_test::thread_sleeps(tid)) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    };
    Spinlock_enter(&xf.slock);
    std::atomic<pid_t> stid{0}, otid{0};
    std::atomic<bool> sent{false}, looked{false};
    std::thread sender([&] {
        stid = static_cast<pid_t>(syscall(SYS_gettid));
        auto* h = reinterpret_cast<REPL_OBJ_HDR*>(x.obj.data());
        const ULONG len = static_cast<ULONG>(x.obj.size());
        EXPECT_EQ(Repl_quorum_send_state(rig.r, pqd, 0, pqd->update_id, 0, h, len, 0, 0), 1);
        sent = true;
    });
    waits(stid, sent);
    PROT_FENCE seen{};
    std::thread next([&] {
        otid = static_cast<pid_t>(syscall(SYS_gettid));
        Repl_guard g(&pqd->slock);
        seen = xf.fence[0]; // the sender, if it let the quorum go, waits for the test's lock to store it
        looked = true;
    });
    waits(otid, looked);
    Spinlock_exit(&xf.slock);
    sender.join();
    next.join();
    EXPECT_EQ(seen.pconn, ca);
    EXPECT_EQ(seen.seqno, seq);
    rig.complete_all();
}

// A state object the transport fails while its replica is still being created (the peer reset the connection
// under both members): the rest of the transfer cannot complete it, the create reply never comes, and the
// partition used to stay not ready until its host restarted itself. The replica is dropped and added again,
// and the new transfer makes the partition ready; the other replica's creation goes on untouched.
TEST(ReplUpdate, AStateObjectThatFailsWhileItsReplicaIsCreatedAddsTheReplicaAgain) {
    constexpr ULONG q = 25;
    Streaming x;
    ReplRig rig;
    REPL_QDESCR* pqd = x.start(rig, q);
    ASSERT_NE(pqd, nullptr);
    rig.clear_sent();
    ASSERT_EQ(x.send_to_a(rig, pqd, 0).size(), 1u);
    rig.complete_all(PROT_MSG_FAILED);
    EXPECT_TRUE(eventually([&] { return pqd->rem_state[0].status == REPL_REPLICA_NULL; }))
        << "the replica on A was not dropped";
    EXPECT_EQ(pqd->rem_state[1].status, REPL_REPLICA_CREATE);
    // B's creation ends the quorum's; A is added to it again.
    rig.inject(create_rpy(rig, pqd, 1, kEpochB, kRefB), REPL_RPY_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_REQ, kPeerA, 1).size(), 1u) << "the replica on A was not added again";
    EXPECT_TRUE(rig.sent_of(REPL_QCREATE_REQ, kPeerB).empty());
    rig.complete_all();
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_SUPPLY_FULL, 3));
    const ULONG a = Repl_conn_host(pqd->rem_state[0].pconn) == kPeerA ? 0 : 1;
    ASSERT_EQ(Repl_conn_host(pqd->rem_state[a].pconn), kPeerA);
    rig.inject(create_rpy(rig, pqd, a, kEpochA, kRefA), REPL_RPY_LEN, kPeerA);
    EXPECT_TRUE(eventually([&] { return pqd->status == REPL_QUORUM_READY && pqd->nready == 2; }));
}
