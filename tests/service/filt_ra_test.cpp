// The request service's Redis-protocol cluster state: the node and slot map rebuilt from gateway lists,
// the partition gates that close while a partition has no settled master and open again, and the checks of
// publish messages between hosts and of what a publish sends to them.
#include "service/filt_ra.h"

#include "../resp/resp_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kMe = 0xC0A80001u; // this host's address

class FiltRa : public ::testing::Test {
protected:
    void SetUp() override {
        Sys_util_init();
        pfilt_ = new FILT_STATE{};
        Filt_state_init(pfilt_, 2, kMe, nullptr);
        Filt_settings_init(pfilt_, 4096);
        Filt_ra_init_map(pfilt_);
        pfilt_->ra_support = 1;
        RaInit();
    }
    void TearDown() override {
        for (void* n : pfilt_->ra_node_list)
            if (n != nullptr)
                RaClusterDelNode(static_cast<RaNode*>(n));
        Filt_state_cleanup(pfilt_);
        delete pfilt_;
    }
    // Host i: public address 10.1.0.(i+1) port 7000+i, private address 192.168.1.(i+1) port 721 (host me
    // is this host, 192.168.0.1); it claims the partitions p with owner(p) == i.
    void update(int nhosts, const std::function<int(ULONG)>& owner, int me = -1) {
        // (Room for one entry even when none is named: an empty list still names its storage.)
        std::vector<CLMSG_GINFO> pub(std::max(nhosts, 1)), prv(std::max(nhosts, 1));
        for (int i = 0; i < nhosts; i++) {
            pub[i] = CLMSG_GINFO{CLMSG_GINFO_CODE, 0x0A010001u + ULONG(i), 7000u + ULONG(i), {}};
            prv[i] = CLMSG_GINFO{CLMSG_GINFO_CODE, i == me ? kMe : 0xC0A80101u + ULONG(i), 721, {}};
        }
        for (ULONG p = 0; p < 1024; p++) {
            const int o = owner(p);
            for (int i = 0; i < nhosts; i++)
                if (o == i || (o == -2 && i < 2)) // -2: claimed by the first two hosts
                    pub[i].part_map[p / 32] |= 1u << (p % 32);
        }
        Filt_set_gateway_list(pfilt_, 1, ULONG(nhosts), pub.data(), prv.data());
    }
    // The owner ("address:port") of every slot as a client sees it; "" for a slot without one.
    std::map<int, std::string> slots() {
        std::map<int, std::string> m;
        for (const resp_test::Reply& r : resp_test::parse_reply(cluster_slots()).elems)
            for (int s = std::stoi(r.elems[0].str); s <= std::stoi(r.elems[1].str); s++)
                m[s] = r.elems[2].elems[0].str + ":" + r.elems[2].elems[1].str;
        return m;
    }
    // A client's CLUSTER SLOTS reply as it comes (one client at a time: the writer callback is the
    // library's).
    static std::string cluster_slots() {
        RaClient* c = RaCreateClient();
        static std::string out;
        out.clear();
        RaInstallWriterCallback([](RaClient*, const char* b, size_t n) {
            out.append(b, n);
            return long(n);
        });
        RaInstallCmdHashslotCallback(nullptr);
        const std::string req = resp_test::encode({"CLUSTER", "SLOTS"});
        char* buf;
        size_t room;
        void* arg;
        RaPrepareClientRead(c, &buf, &room, &arg);
        memcpy(buf, req.data(), req.size());
        RaProcessClientRead(c, req.size(), arg);
        RaWriteToClient(c);
        RaFreeClient(c);
        RaInstallWriterCallback(nullptr);
        return out;
    }
    bool gate_open(ULONG p) { return Barr_wait(&pfilt_->ra_barr[p], 0) == 1; }
    FILT_STATE* pfilt_ = nullptr;
};

TEST_F(FiltRa, TheSlotMapFollowsTheGatewayListsSixteenSlotsAPartition) {
    // Host 0 is this host: its partitions come from what it masters, not from the list's map.
    for (ULONG p = 0; p < 1024; p += 3)
        pfilt_->ra_localmap[p / 32] |= 1u << (p % 32);
    update(
        3, [](ULONG p) { return p % 3 == 0 ? -1 : int(p % 3); }, 0);
    auto m = slots();
    ASSERT_EQ(m.size(), 16384u);
    for (int s = 0; s < 16384; s++) {
        const ULONG p = ULONG(s) / 16;
        const std::string want = p % 3 == 0 ? "10.1.0.1:721" : p % 3 == 1 ? "10.1.0.2:721" : "10.1.0.3:721";
        ASSERT_EQ(m[s], want) << s;
    }
    EXPECT_EQ(pfilt_->nbarr_set, 0u);
    // Slot 16383 belongs to partition 1023, slot 16 to partition 1.
    EXPECT_EQ(m[16383], "10.1.0.1:721");
    EXPECT_EQ(m[16], "10.1.0.2:721");
}

TEST_F(FiltRa, APartitionWithoutASingleMasterClosesItsGateUntilOneIsShown) {
    update(3, [](ULONG p) { return int(p % 3); });
    ASSERT_EQ(slots()[7 * 16], "10.1.0.2:721");
    // Partition 7 claimed by two hosts, partition 8 by none: both gates close and no node gets their slots
    // (before any client was served the map starts empty; later its old owner stays).
    update(3, [](ULONG p) { return p == 7 ? -2 : p == 8 ? -1 : int(p % 3); });
    EXPECT_FALSE(gate_open(7));
    EXPECT_FALSE(gate_open(8));
    EXPECT_TRUE(gate_open(9));
    EXPECT_EQ(pfilt_->nbarr_set, 2u);
    EXPECT_TRUE(Filt_ra_map_bit(pfilt_->ra_unstablemap, 7));
    EXPECT_EQ(slots().count(7 * 16), 0u);
    pfilt_->ra_in_use = 1;
    update(3, [](ULONG p) { return p == 7 ? -2 : p == 8 ? -1 : int(p % 3); });
    EXPECT_EQ(slots().count(7 * 16), 0u);
    EXPECT_EQ(pfilt_->nbarr_set, 2u);
    // A client waiting at the gate passes once a list shows one master.
    std::atomic<int> waited{-1};
    std::thread t([&] { waited = Filt_ra_wait_gate(pfilt_, 7); });
    update(3, [](ULONG p) { return p == 7 ? 0 : p == 8 ? -1 : int(p % 3); });
    t.join();
    EXPECT_EQ(waited, 1);
    EXPECT_TRUE(gate_open(7));
    EXPECT_FALSE(gate_open(8));
    EXPECT_EQ(slots()[7 * 16 + 15], "10.1.0.1:721");
    EXPECT_EQ(pfilt_->nbarr_set, 1u);
    // The wait is bounded.
    filt_ra_gate_wait_ms = 50;
    EXPECT_EQ(Filt_ra_wait_gate(pfilt_, 8), 0);
    filt_ra_gate_wait_ms = 10000;
    // Ending Redis-protocol service opens every gate, also those that were open.
    Filt_stop_ra_clients(pfilt_);
    for (ULONG p : {7u, 8u, 9u})
        EXPECT_TRUE(gate_open(p));
    EXPECT_EQ(pfilt_->nbarr_set, 0u);
}

TEST_F(FiltRa, APartitionThatLeavesThisHostWaitsForTheMapToNameItsNewMaster) {
    for (ULONG p = 0; p < 1024; p++)
        if (p % 2 == 0)
            Filt_ra_part_master(pfilt_, p, true);
    update(
        2, [](ULONG p) { return int(p % 2); }, 0);
    ASSERT_EQ(slots()[4 * 16], "10.1.0.1:721");
    Filt_ra_part_master(pfilt_, 4, false);
    EXPECT_FALSE(gate_open(4));
    EXPECT_TRUE(Filt_ra_map_bit(pfilt_->ra_blockmap, 4));
    update(
        2, [](ULONG p) { return p == 4 ? 1 : int(p % 2); }, 0);
    EXPECT_TRUE(gate_open(4));
    EXPECT_FALSE(Filt_ra_map_bit(pfilt_->ra_blockmap, 4));
    EXPECT_EQ(slots()[4 * 16], "10.1.0.2:721");
    // A host that leaves the list takes its node along; its partitions have no master.
    update(
        1, [](ULONG p) { return p == 4 ? 0 : int(p % 2); }, 0);
    EXPECT_FALSE(gate_open(5));
    auto m = slots();
    for (auto& [s, o] : m)
        EXPECT_EQ(o, "10.1.0.1:721") << s;
}

// This host's partition events and the gateway lists come on different threads, in either order, and a list
// comes only when it changed. When the list naming a move's outcome comes first, the event that follows
// settles the partition at once against that list: the partition that came here is this host's in the map
// (gate open), the one that left is its new master's (gate open); the rest of the map stays as it was.
TEST_F(FiltRa, AMoveWhoseListCameBeforeItsEventIsSettledByTheEvent) {
    for (ULONG p = 0; p < 1024; p += 2)
        Filt_ra_part_master(pfilt_, p, true);
    update(
        2, [](ULONG p) { return int(p % 2); }, 0);
    ASSERT_EQ(slots()[5 * 16], "10.1.0.2:721");
    ASSERT_EQ(slots()[4 * 16], "10.1.0.1:721");
    // Partition 5 comes here and 4 goes to host 1; the list shows both before this host's events.
    auto moved = [](ULONG p) { return p == 5 ? 0 : p == 4 ? 1 : int(p % 2); };
    update(2, moved, 0);
    EXPECT_FALSE(gate_open(5)); // no master known here yet
    Filt_ra_part_master(pfilt_, 5, true);
    Filt_ra_part_master(pfilt_, 4, false);
    for (ULONG p : {4u, 5u}) {
        EXPECT_TRUE(gate_open(p)) << p;
        EXPECT_FALSE(Filt_ra_map_bit(pfilt_->ra_unstablemap, p)) << p;
        EXPECT_FALSE(Filt_ra_map_bit(pfilt_->ra_blockmap, p)) << p;
    }
    EXPECT_EQ(pfilt_->nbarr_set, 0u);
    auto m = slots();
    ASSERT_EQ(m.size(), 16384u);
    for (int s = 0; s < 16384; s++)
        ASSERT_EQ(m[s], moved(ULONG(s) / 16) == 0 ? "10.1.0.1:721" : "10.1.0.2:721") << s;
    // The same list again changes nothing.
    update(2, moved, 0);
    EXPECT_EQ(slots(), m);
    EXPECT_EQ(pfilt_->nbarr_set, 0u);
}

// A one-host store whose gateway list comes again and again (every membership status brings one) while
// clients ask for the map: each answer is the one range of the one host, also while a partition is
// momentarily without its master here (its slots stay where they were) and while the list leaves the host
// out for a moment (its node goes, and a later list brings a new one), never a map half rebuilt.
TEST_F(FiltRa, ClientsSeeTheMapWholeWhileGatewayListsRebuildIt) {
    for (ULONG p = 0; p < 1024; p++)
        Filt_ra_part_master(pfilt_, p, true);
    pfilt_->ra_in_use = 1; // a client was served: the map is no longer emptied before a rebuild
    auto all_mine = [](ULONG) { return 0; };
    update(1, all_mine, 0);
    const std::string one_range = cluster_slots();
    ASSERT_EQ(slots().size(), 16384u);
    ASSERT_EQ(resp_test::parse_reply(one_range).elems.size(), 1u) << one_range;

    std::atomic<bool> reading{false}, done{false};
    std::vector<std::string> seen; // answers other than the one range or, while the host is out, none
    std::thread reader([&] {
        while (!done) {
            const std::string r = cluster_slots();
            if (r != one_range && r != "*0\r\n" && seen.size() < 5)
                seen.push_back(r.substr(0, 200));
            reading = true;
        }
    });
    while (!reading) {
    }
    for (int round = 0; round < 1000; round++) {
        const ULONG p = ULONG(round * 37) % 1024;
        if (round % 50 == 49) {
            // The host missing from one list: no node, no slots; the next list names it again.
            update(0, all_mine);
            update(1, all_mine, 0);
            continue;
        }
        Filt_ra_part_master(pfilt_, p, false); // its master is not settled: the slots stay
        update(1, all_mine, 0);
        EXPECT_FALSE(gate_open(p));
        Filt_ra_part_master(pfilt_, p, true);
        update(1, all_mine, 0);
        EXPECT_TRUE(gate_open(p));
    }
    done = true;
    reader.join();
    EXPECT_TRUE(seen.empty()) << seen.size() << " odd answers, the first: " << seen.front();
    EXPECT_EQ(cluster_slots(), one_range);
    EXPECT_EQ(pfilt_->nbarr_set, 0u);
}

TEST_F(FiltRa, PublishMessagesFromOtherHostsAreChecked) {
    auto msg = [](ULONG chlen, ULONG mlen, ULONG code = FILT_RAPUBSUB_CODE) {
        std::string b(16, '\0');
        RA_PUBSUB_HDR h{code, chlen, mlen};
        b.append(reinterpret_cast<char*>(&h), sizeof h);
        b += std::string(chlen, 'c') + '\0' + std::string(mlen, 'm') + '\0';
        return b;
    };
    struct Case {
        std::string bytes;
        int want;
    } cases[] = {
        {msg(4, 5), 1},
        {msg(16384, 1), 1},
        {msg(1, 65536), 1},
        {msg(16385, 1), -3},
        {msg(1, 65537), -3},
        {msg(4, 5, 0x12345678u), -2},
        {msg(4, 5).substr(0, 20), -1},
        {msg(4, 5) + "x", -4},
        {msg(4, 5).substr(0, msg(4, 5).size() - 1), -4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filt_ra_check_pubsub_msg(c.bytes.data(), ULONG(c.bytes.size()), 16), c.want)
            << c.bytes.size();
    std::string bad = msg(16385, 1);
    pfilt_->mcast_hdr_sz = 16;
    EXPECT_EQ(Filt_ra_receive_pubsub_msg(pfilt_, bad.data(), ULONG(bad.size())), -1);
}

// What a publish hands server management: a 16,384-byte channel name goes to the other hosts, one byte
// longer does not (it is published on this host only).
TEST_F(FiltRa, APublishGoesToTheOtherHostsWithinTheLimits) {
    static std::vector<std::string> sent;
    sent.clear();
    pfilt_->pubsub_room = 64;
    pfilt_->evt_cb_funcp = [](void*, void*, int code, ULONG, void* buf, ULONG len) {
        EXPECT_EQ(code, int(FILT_MGT_EVT_RA_PUBSUB));
        sent.emplace_back(static_cast<char*>(buf) + 64, len - 64);
        Sys_free(buf);
        return 0;
    };
    FILT_RASTATE rs{};
    rs.code = FILT_RASTATE_CODE;
    rs.pfilt = pfilt_;
    RaClient* c = RaCreateClient();
    RaSetClientCookie(c, &rs);
    const std::string ch(16384, 'c'), longer(16385, 'c');
    EXPECT_EQ(Filt_ra_pubsub_cb(c, 0, 0, ch.data(), ch.size(), "m", 1), 1);
    EXPECT_EQ(Filt_ra_pubsub_cb(c, 0, 0, longer.data(), longer.size(), "m", 1), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Filt_ra_check_pubsub_msg(("0123456789abcdef" + sent[0]).data(), ULONG(16 + sent[0].size()), 16),
              1);
    RaFreeClient(c);
}

} // namespace
