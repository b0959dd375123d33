// Multicast discovery without its threads: the datagram's layout and checks, and the timer's rules driven
// tick by tick (Disc_pass) with the announcements a network would carry fed in (Disc_take): stability,
// agreement by the lowest host, disagreement, silent and lost hosts, the full table and the time-out.
#include "peer/disc_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kGroup = 0x7F0000FE; // not a multicast group: nothing this state sends leaves the process
constexpr ULONG kPort = 720;
constexpr ULONG kT = 5;

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

struct Report {
    int status;
    ULONG n;
    std::vector<DISC_HOST_ENTRY> table;
};

struct Disc {
    COMM_STATE comm{};
    DISC_STATE d{};
    ULONG attr = 0x1234;
    std::vector<Report> reports;
    explicit Disc(ULONG host) {
        Sys_util_init();
        Comm_init(&comm, host);
        EXPECT_EQ(Disc_init(&d, &comm, host, host, 0, kPort, 4, 4, "OrvellanAmberkeeper", get_data, this,
                            done, this, 0, kT, 1, 1000),
                  1);
        // Without a group Disc_init started no thread and opened nothing; the test plays the network.
        d.mcast_id = kGroup;
        d.disabled = 0;
        Sys_spin_guard g(&d.slock);
        Disc_start(&d);
    }
    static ULONG get_data(void* user, int event, void* buf, ULONG* pcheck) {
        auto* self = static_cast<Disc*>(user);
        memcpy(buf, &self->attr, 4);
        *pcheck = 4;
        return 4;
    }
    static void done(void* user, int status, DISC_HOST_ENTRY* table, ULONG n) {
        auto* self = static_cast<Disc*>(user);
        Report r{status, n, {}};
        if (table)
            r.table.assign(table, table + (status == DISC_AGREEMENT ? self->d.num_hosts : n));
        self->reports.push_back(r);
    }
    // An announcement of host from the network, as that host would send it.
    DISC_DGRAM announce(ULONG host, ULONG attr, bool stable = false, bool agree = false, ULONG agree_id = 0) {
        DISC_DGRAM a{};
        a.hdr.code = COMM_HDR_CODE;
        a.hdr.dest_host = kGroup;
        a.hdr.src_host = host;
        a.hdr.dest_port = a.hdr.src_port = kPort;
        a.hdr.msg_type = DISC_MSGTYPE_ANNOUNCE;
        a.hdr.version = DISC_VERSION;
        strcpy(a.cluster_name, "OrvellanAmberkeeper");
        memcpy(a.attributes, &attr, 4);
        a.attributes_len = 4;
        a.ann.stable = stable;
        a.ann.agree = agree;
        a.ann.agree_id = agree_id;
        a.ann.resp_req = !agree;
        a.ann.epoch = 777;
        return a;
    }
    void take(const DISC_DGRAM& a, ULONG from) {
        Sys_spin_guard g(&d.slock);
        Disc_take(&d, &a, sizeof a, from);
    }
    // One tick: this host hears its own announcement (multicast comes back to its sender), then the timer
    // runs.
    void tick() {
        Sys_spin_guard g(&d.slock);
        if (d.active && d.ann.hdr.code == COMM_HDR_CODE) {
            DISC_DGRAM own = d.ann;
            Disc_take(&d, &own, sizeof own, d.host_id);
        }
        Disc_pass(&d);
    }
    int first_tick_of(
        int status, int limit, const std::function<void()>& each = [] {}) {
        for (int t = 1; t <= limit; ++t) {
            each();
            tick();
            for (auto& r : reports)
                if (r.status == status)
                    return t;
        }
        return -1;
    }
};

} // namespace

TEST(DiscDatagram, LayoutFromHandWrittenBytes) {
    std::vector<uint8_t> b(592, 0);
    put32(b, 0, 0xA5A50105);
    put32(b, 4, 0xE0000011);
    put32(b, 8, 0xC0000202);
    put16(b, 12, 720);
    put16(b, 14, 720);
    put16(b, 16, 3);
    put16(b, 18, 140);
    memcpy(&b[20], "OrvellanAmberkeeper", 19);
    b[44] = 0x11;
    b[571] = 0x35;
    put32(b, 572, 4);
    put32(b, 576, 9);
    b[580] = 1;
    b[581] = 1;
    b[583] = 0;
    put32(b, 584, 1700000000);
    DISC_DGRAM d;
    memcpy(&d, b.data(), sizeof d);
    EXPECT_EQ(d.hdr.src_host, 0xC0000202u);
    EXPECT_EQ(d.hdr.msg_type, 3);
    EXPECT_STREQ(d.cluster_name, "OrvellanAmberkeeper");
    EXPECT_EQ(d.attributes[0], 0x11);
    EXPECT_EQ(d.attributes[527], 0x35);
    EXPECT_EQ(d.attributes_len, 4u);
    EXPECT_EQ(d.ann.agree_id, 9u);
    EXPECT_EQ(d.ann.stable, 1);
    EXPECT_EQ(d.ann.agree, 1);
    EXPECT_EQ(d.ann.resp_req, 0);
    EXPECT_EQ(d.ann.epoch, 1700000000u);
    put32(b, 580, 0xC0000202);
    put32(b, 584, 721);
    memcpy(&d, b.data(), sizeof d);
    EXPECT_EQ(d.req.src_host, 0xC0000202u);
    EXPECT_EQ(d.req.src_svr_port, 721u);
}

// The checks of a received datagram in their order, the last one that it comes from the host it names.
TEST(DiscDatagram, ChecksInOrder) {
    Disc x(0xC0000203);
    struct Case {
        const char* what;
        void (*edit)(DISC_DGRAM&);
        size_t len;
        ULONG from;
        DISC_DROP why;
    } cases[] = {
        {"announcement", [](DISC_DGRAM&) {}, 592, 0xC0000201, DISC_TAKE},
        {"request", [](DISC_DGRAM& d) { d.hdr.msg_type = 4; }, 592, 0xC0000201, DISC_TAKE},
        {"request of no bytes",
         [](DISC_DGRAM& d) {
             d.hdr.msg_type = 4;
             d.attributes_len = 0;
         },
         592, 0xC0000201, DISC_TAKE},
        {"591 bytes", [](DISC_DGRAM&) {}, 591, 0xC0000201, DISC_DROP_SIZE},
        {"wrong code", [](DISC_DGRAM& d) { d.hdr.code = 0xA5A50106; }, 592, 0xC0000201, DISC_DROP_CODE},
        {"type 5", [](DISC_DGRAM& d) { d.hdr.msg_type = 5; }, 592, 0xC0000201, DISC_DROP_TYPE},
        {"no source", [](DISC_DGRAM& d) { d.hdr.src_host = 0; }, 592, 0, DISC_DROP_NO_SRC},
        {"another port", [](DISC_DGRAM& d) { d.hdr.dest_port = 721; }, 592, 0xC0000201, DISC_DROP_DEST},
        {"another group", [](DISC_DGRAM& d) { d.hdr.dest_host = 0xE0000012; }, 592, 0xC0000201,
         DISC_DROP_DEST},
        {"version 139", [](DISC_DGRAM& d) { d.hdr.version = 139; }, 592, 0xC0000201, DISC_DROP_VERSION},
        {"version 141", [](DISC_DGRAM& d) { d.hdr.version = 141; }, 592, 0xC0000201, DISC_DROP_VERSION},
        {"529 attribute bytes", [](DISC_DGRAM& d) { d.attributes_len = 529; }, 592, 0xC0000201,
         DISC_DROP_ATTR_LEN},
        {"another store", [](DISC_DGRAM& d) { strcpy(d.cluster_name, "Other"); }, 592, 0xC0000201,
         DISC_DROP_CLUSTER},
        {"another store's request (name before length)",
         [](DISC_DGRAM& d) {
             d.hdr.msg_type = 4;
             d.attributes_len = 600;
             strcpy(d.cluster_name, "Other");
         },
         592, 0xC0000201, DISC_DROP_CLUSTER},
        {"request of 529 bytes",
         [](DISC_DGRAM& d) {
             d.hdr.msg_type = 4;
             d.attributes_len = 529;
         },
         592, 0xC0000201, DISC_DROP_REQ_LEN},
        {"a name without its NUL", [](DISC_DGRAM& d) { memset(d.cluster_name, 'O', sizeof d.cluster_name); },
         592, 0xC0000201, DISC_DROP_CLUSTER},
        {"sent from another address", [](DISC_DGRAM&) {}, 592, 0xC0000209, DISC_DROP_SENDER},
    };
    for (const Case& c : cases) {
        DISC_DGRAM d = x.announce(0xC0000201, 1);
        c.edit(d);
        EXPECT_EQ(Disc_check_datagram(&d, c.len, c.from, kGroup, kPort, "OrvellanAmberkeeper"), c.why)
            << c.what;
    }
}

// A host alone hears its own announcements: it reports its table stable after about 2 x T ticks and, being
// the lowest host, declares agreement T - 1 ticks later, naming its own entry.
TEST(Discovery, ASingleHostReportsStableThenAgreesOnItself) {
    Disc x(0xC0000203);
    const int stable = x.first_tick_of(DISC_STABLE, 100);
    ASSERT_GT(stable, 0);
    EXPECT_LE(stable, static_cast<int>(2 * kT + 1));
    EXPECT_EQ(x.reports[0].n, 1u);
    const int agreed = x.first_tick_of(DISC_AGREEMENT, 100);
    ASSERT_GT(agreed, 0);
    EXPECT_EQ(agreed, static_cast<int>(kT - 1));
    const Report& r = x.reports.back();
    EXPECT_EQ(r.status, DISC_AGREEMENT);
    EXPECT_EQ(r.table.at(r.n).host_id, 0xC0000203u);
}

// Of two hosts with the same attributes the lower declares agreement; the other reports it with that host's
// entry and declares nothing itself.
TEST(Discovery, TheLowerOfTwoAgreeingHostsDeclares) {
    Disc x(0xC0000203);
    const ULONG peer = 0xC0000201;
    ASSERT_GT(x.first_tick_of(DISC_STABLE, 100, [&] { x.take(x.announce(peer, x.attr), peer); }), 0);
    for (int t = 0; t < 3 * static_cast<int>(kT); ++t) {
        x.take(x.announce(peer, x.attr, true), peer);
        x.tick();
    }
    for (auto& r : x.reports)
        EXPECT_NE(r.status, DISC_AGREEMENT);
    EXPECT_EQ(x.d.agree, 0);
    x.take(x.announce(peer, x.attr, true, true, 1), peer);
    ASSERT_EQ(x.reports.back().status, DISC_AGREEMENT);
    EXPECT_EQ(x.reports.back().table.at(x.reports.back().n).host_id, peer);
}

// Hosts whose agreement attributes differ become stable but never agree: after T disagreeing ticks they
// start over and report stability again, and a stable discovery does not time out.
TEST(Discovery, DisagreeingHostsStartOverWithoutTimingOut) {
    Disc x(0xC0000201);
    const ULONG peer = 0xC0000202;
    for (int t = 0; t < 150; ++t) {
        x.take(x.announce(peer, x.attr + 1), peer);
        x.tick();
    }
    int stable_reports = 0;
    for (auto& r : x.reports) {
        EXPECT_NE(r.status, DISC_AGREEMENT);
        EXPECT_NE(r.status, DISC_TIMED_OUT);
        stable_reports += r.status == DISC_STABLE;
    }
    EXPECT_GE(stable_reports, 2);
    EXPECT_EQ(x.d.active, 1);
}

// A host that stops announcing blocks stability after T - 1 silent ticks and no longer once lost (T + 3);
// the next agreement report removes it from the table. An announcement shorter than the checked attribute
// bytes counts as a change, not as a fault.
TEST(Discovery, ASilentHostBlocksThenIsLostAndPacked) {
    Disc x(0xC0000201);
    const ULONG gone = 0xC0000209;
    ASSERT_GT(x.first_tick_of(DISC_STABLE, 100, [&] { x.take(x.announce(gone, x.attr), gone); }), 0);
    DISC_DGRAM shorter = x.announce(gone, x.attr);
    shorter.attributes_len = 2;
    x.take(shorter, gone);
    x.tick(); // heard once more
    const ULONG T = kT;
    for (ULONG t = 1; t <= T + 3; ++t) { // silent ticks
        x.tick();
        const DISC_HOST_ENTRY* e = nullptr;
        for (ULONG i = 0; i < x.d.num_hosts; ++i)
            if (x.d.table[i].host_id == gone)
                e = &x.d.table[i];
        ASSERT_NE(e, nullptr);
        if (t >= T - 1) {
            EXPECT_EQ(e->stable, 0) << t;
        }
        EXPECT_EQ(e->lost, t >= T + 3 ? 1 : 0) << t;
    }
    ASSERT_GT(x.first_tick_of(DISC_AGREEMENT, 100), 0);
    for (ULONG i = 0; i < x.d.num_hosts; ++i)
        EXPECT_NE(x.d.table[i].host_id, gone);
}

// The table holds 256 hosts: the 257th host's announcements are dropped and the first 256 stay.
TEST(Discovery, TheTableHoldsAtMost256Hosts) {
    Disc x(0xC0000001);
    for (ULONG h = 1; h <= 257; ++h)
        x.take(x.announce(0xC0000100 + h, x.attr), 0xC0000100 + h);
    EXPECT_EQ(x.d.num_hosts, 256u);
    bool has_last = false;
    for (ULONG i = 0; i < x.d.num_hosts; ++i)
        has_last = has_last || x.d.table[i].host_id == 0xC0000100 + 257;
    EXPECT_FALSE(has_last);
}

// A discovery that never becomes stable (a host whose checked attributes change all the time) times out
// after 100 ticks.
TEST(Discovery, ADiscoveryThatNeverSettlesTimesOut) {
    Disc x(0xC0000201);
    ULONG a = 0;
    const int t =
        x.first_tick_of(DISC_TIMED_OUT, 200, [&] { x.take(x.announce(0xC0000202, ++a), 0xC0000202); });
    EXPECT_EQ(t, static_cast<int>(DISC_TICK_LIMIT));
    EXPECT_EQ(x.d.active, 0);
}
