// Replication to remote stores at the store's side, against a remote store that cannot be reached (its only
// gateway refuses connections): the slot reports it unreachable, the changes of replicable objects wait in
// the queues (a change of a queued object keeps its place, system objects never queue), the slot is found
// by name, a second start is refused, and a stop ends the threads and gives every held object back.
#include "stor_test_util.h"
#include "store/stor_repl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace stor_test;

// A loopback port on which nothing listens: bound, never listened on, so connects are refused.
struct DeadPort {
    int fd = -1;
    uint16_t port = 0;
    DeadPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~DeadPort() { close(fd); }
};

MGTI_REM_INFO far_store(const char* name, uint16_t port) {
    MGTI_REM_INFO e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.mgt_port = 720;
    e.num_gateways = 1;
    e.gateways[0].ip = 0x7F000001u;
    e.gateways[0].svr_port = port;
    e.conn_timeout = 1;
    return e;
}

STOR_REPL_STATS status_of(STOR_MGT_STATE* m, ULONG index) {
    std::vector<UCHAR> rec(8 + 100 * 8);
    Stor_mgt_get_repl_status(m, rec.data());
    STOR_REPL_STATS s;
    std::memcpy(&s, rec.data() + 8 + 100 * index, sizeof s);
    return s;
}

STOR_OBJDSC* replicable(const VESK_OBJKEY& k, UCHAR fill) {
    STOR_OBJDSC* d = obj(k, 0, 64, fill);
    Stor_set_obj_params(d, 0, 1, 0, 1, nullptr, nullptr);
    return d;
}

bool wait_long(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(StorRepl, ChangesWaitForAnUnreachableStoreAndAStopGivesThemBack) {
    STOR_MGT_STATE* m = mgr();
    DeadPort dead;
    const MGTI_REM_INFO e = far_store("far", dead.port);
    const ULONG nobjdsc = m->nobjdsc;
    ASSERT_EQ(Stor_mgt_start_repl(m, &e, nullptr, 2), 2);
    EXPECT_EQ(Stor_mgt_start_repl(m, &e, nullptr, 3), -205) << "a store of that name runs already";
    EXPECT_EQ(Stor_mgt_start_repl(m, &e, nullptr, 2), -205);
    ASSERT_TRUE(wait_long([&] { return status_of(m, 2).status == STOR_REPL_ST_UNREACHABLE; }));

    struct {
        const char* name;
        UCHAR active_only;
        ULONG want;
    } lookups[] = {{"far", 1, 2}, {"far", 0, 2}, {"NULL", 0, 8}, {"", 1, 8}, {"near", 0, 8}};
    for (const auto& l : lookups)
        EXPECT_EQ(Stor_repl_get_index(m, 8, l.name, l.active_only), l.want) << l.name;

    STOR_STATE* ps = store(7);
    const VESK_OBJKEY a = pkey(7, 1), b = pkey(7, 2), sys = pkey(7, 3, 0x30000000u);
    ASSERT_TRUE(put(ps, replicable(a, 1)));
    ASSERT_TRUE(put(ps, replicable(b, 2)));
    ASSERT_TRUE(put(ps, replicable(sys, 3)));
    EXPECT_EQ(Stor_mgt_get_repl_qlength(m, 2), 2u) << "the system object never queues";
    // A removal of a queued object keeps its place in the queue: still two objects owed.
    ASSERT_EQ(remove(ps, b), 1);
    EXPECT_EQ(Stor_mgt_get_repl_qlength(m, 2), 2u);
    EXPECT_EQ(Stor_mgt_get_repl_tqlength(m), 2u);
    EXPECT_GT(m->nobjdsc, nobjdsc) << "the removed object is still held for the remote store";

    // A memory suspension leaves an unreachable store unreachable.
    Stor_mgt_start_repl_suspension(m);
    EXPECT_EQ(status_of(m, 2).status, STOR_REPL_ST_UNREACHABLE);
    Stor_mgt_stop_repl_suspension(m);
    EXPECT_EQ(status_of(m, 2).status, STOR_REPL_ST_UNREACHABLE);

    EXPECT_EQ(Stor_mgt_stop_repl(m, "far"), 1);
    EXPECT_EQ(Stor_mgt_stop_repl(m, "far"), -207);
    EXPECT_EQ(Stor_mgt_get_repl_qlength(m, 2), 0u);
    const STOR_REPL_STATS s = status_of(m, 2);
    EXPECT_EQ(s.name[0], '\0');
    EXPECT_EQ(s.status, STOR_REPL_ST_IDLE);
    EXPECT_EQ(Stor_repl_get_index(m, 8, "far", 0), 8u);
    // Once stopped, the removed object is gone and the others are the store's alone.
    ASSERT_EQ(remove(ps, a), 1);
    ASSERT_EQ(remove(ps, sys), 1);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
}

TEST(StorRepl, MalformedRecordsAreRefusedWithoutStartingAnything) {
    STOR_MGT_STATE* m = mgr();
    MGTI_REM_INFO ok = far_store("ok", 1);
    MGTI_REM_INFO noname = ok, nogwy = ok, badmode = ok, longname = ok;
    noname.name[0] = '\0';
    nogwy.num_gateways = 0;
    badmode.access_mode = 7;
    std::memset(longname.name, 'x', sizeof longname.name);
    struct {
        const char* what;
        const MGTI_REM_INFO* rec;
        ULONG index;
    } cases[] = {{"no name", &noname, 0},     {"no gateway", &nogwy, 0},     {"access mode", &badmode, 0},
                 {"long name", &longname, 0}, {"slot out of range", &ok, 8}, {"no record", nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Stor_mgt_start_repl(m, c.rec, nullptr, c.index), -206) << c.what;
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(status_of(m, i).name[0], '\0');
}

// Synchronous reads of an unreachable store: each fails at once with -104 and leaves nothing pending, so
// the next read (from any thread) starts at once; names that no replicating slot carries are told apart.
TEST(StorRepl, ReadsFromAnUnreachableStoreFailAndHoldNothing) {
    STOR_MGT_STATE* m = mgr();
    DeadPort dead;
    const MGTI_REM_INFO e = far_store("faraway", dead.port);
    VESK_OBJKEY k = pkey(3, 9);
    ULONG dlen = 5, plen = 5, klen = 5, ver = 0, index = 0;
    EXPECT_EQ(Stor_repl_read(m, "faraway", &dlen, &plen, &klen, 0, k, &ver, 0, &index), -126)
        << "no remote store replicates yet";
    EXPECT_EQ(index, 8u);
    ASSERT_EQ(Stor_mgt_start_repl(m, &e, nullptr, 4), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Stor_repl_read_indexed(m, 4, &dlen, &plen, &klen, 0, k, &ver, 0), -104) << i;
        EXPECT_EQ(dlen + plen + klen, 0u);
        EXPECT_EQ(Stor_repl_read_pending(m, 4), 0u);
    }
    // Another thread is not kept waiting by the reads above.
    int other = 0;
    std::thread t([&] {
        ULONG d = 0, p = 0, v = 0;
        other = Stor_repl_read_indexed(m, 4, &d, &p, nullptr, 0, k, &v, 0);
    });
    t.join();
    EXPECT_EQ(other, -104);
    EXPECT_EQ(status_of(m, 4).status, STOR_REPL_ST_UNREACHABLE);
    // Fetching or discarding without a pending read of this thread is refused.
    UCHAR buf[16];
    EXPECT_EQ(Stor_repl_read_data(m, 4, buf, sizeof buf), -1);
    EXPECT_EQ(Stor_repl_flush_data(m, 4), -1);
    struct {
        const char* name;
        int want;
        ULONG index;
    } names[] = {{"faraway", -104, 4}, {"nearby", -216, 8}, {"", -216, 8}, {"NULL", -216, 8}};
    for (const auto& n : names) {
        EXPECT_EQ(Stor_repl_read(m, n.name, &dlen, &plen, &klen, 0, k, &ver, 0, &index), n.want) << n.name;
        EXPECT_EQ(index, n.index) << n.name;
    }
    EXPECT_EQ(Stor_mgt_stop_repl(m, "faraway"), 1);
}

// The refresh of a proxy from its remote store, as the store takes it from a local request: a poll result
// replaces the data only while a refresh is pending, a save keeps the master version, the end of a pending
// refresh clears the marks and sets the replication status, a client's locking refresh promotes the proxy,
// and none of these bookkeeping requests creates an object that is gone.
TEST(StorRepl, ProxyRefreshRequests) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(11);
    const VESK_OBJKEY k = pkey(11, 1), gone = pkey(11, 2), plain = pkey(11, 3);
    STOR_OBJDSC* p = obj(k, 0, 32, 1);
    p->phdr->is_proxy = 1;
    p->phdr->mst_ver_valid = 1;
    p->phdr->poll_value = 5;
    ASSERT_TRUE(put(ps, p));
    ASSERT_TRUE(put(ps, obj(plain, 0, 8, 2)));
    auto update = [&](const VESK_OBJKEY& key, ULONG flags, ULONG len, UCHAR fill, ULONG verno,
                      ULONG lock = 0) {
        STOR_OBJDSC* d = obj(key, 0, len, fill);
        d->phdr->req_param = flags;
        d->phdr->mst_ver_valid = verno != 0;
        d->phdr->poll_value = verno;
        Sys_spin_guard g(&ps->st_slock);
        int rc = Stor_update_obj(ps, next_uid(ps), 0, d, lock, STOR_UPD_MODE_LOCAL, nullptr);
        if (rc <= 0)
            Stor_free_obj(m, d);
        return rc;
    };
    auto stored = [&](const VESK_OBJKEY& key) { return Stor_find_obj(ps, &key)->phdr; };

    // A poll result that no refresh waits for is refused; once the poll is due it replaces the data.
    EXPECT_EQ(update(k, STOR_UPD_REM_POLL_RESULT, 40, 9, 6), STOR_ERR_REM_ROLE);
    EXPECT_EQ(Stor_find_obj(ps, &k)->obj_len - data_off(Stor_find_obj(ps, &k)), 32u);
    stored(k)->rem_refresh_pend = 1;
    EXPECT_GT(update(k, STOR_UPD_REM_POLL_RESULT | STOR_UPD_OWN_INDEX, 40, 9, 6), 0);
    STOR_OBJDSC* now = Stor_find_obj(ps, &k);
    EXPECT_EQ(now->obj_len - data_off(now), 40u);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(now->phdr)[data_off(now)], 9);
    EXPECT_EQ(now->phdr->is_proxy, 1);
    EXPECT_EQ(now->phdr->poll_value, 6u);
    EXPECT_EQ(now->phdr->rem_refresh_pend, 0);

    // The remote copy was current: only the master version is saved; one without a version is refused.
    EXPECT_EQ(update(k, STOR_UPD_SAVE_MST_VER, 0, 0, 8), 1);
    EXPECT_EQ(stored(k)->poll_value, 8u);
    EXPECT_EQ(update(k, STOR_UPD_SAVE_MST_VER, 0, 0, 0), STOR_ERR_BAD_REQ);
    EXPECT_EQ(stored(k)->poll_value, 8u);

    // A refresh that brought nothing ends the pending marks with its replication status.
    struct {
        ULONG flag;
        UCHAR status;
    } ends[] = {{STOR_UPD_PEND_MST_REQ2, 2}, {STOR_UPD_PEND_MST_REQ1, 0}};
    for (const auto& e : ends) {
        stored(k)->rem_refresh_pend = stored(k)->rem_sync_pend = 1;
        EXPECT_EQ(update(k, e.flag, 0, 0, 0), 1);
        EXPECT_EQ(stored(k)->rem_refresh_pend, 0);
        EXPECT_EQ(stored(k)->rem_sync_pend, 0);
        EXPECT_EQ(stored(k)->rem_flag, e.status);
    }
    // ... but only for a proxy, and none of them makes an object that is gone.
    EXPECT_EQ(update(plain, STOR_UPD_PEND_MST_REQ1, 0, 0, 0), STOR_ERR_REM_ROLE);
    for (ULONG f : {STOR_UPD_PEND_MST_REQ1, STOR_UPD_PEND_MST_REQ2, STOR_UPD_SAVE_MST_VER})
        EXPECT_EQ(update(gone, f, 0, 0, 3), STOR_ERR_NO_OBJ) << f;
    EXPECT_EQ(Stor_find_obj(ps, &gone), nullptr);

    // A client's locking read refreshed from the remote store: the proxy becomes a local master.
    stored(k)->rem_sync_pend = 1;
    const ULONG lock = tkt(7, 3, 1);
    EXPECT_GT(
        update(k, STOR_UPD_REM_POLL_RESULT | STOR_UPD_PROXY_RESET | STOR_UPD_PROXY_LOCK, 12, 4, 9, lock), 0);
    const STOR_OBJHDR* h = stored(k);
    EXPECT_EQ(h->is_proxy, 0);
    EXPECT_EQ(h->rem_sync_pend, 0);
    EXPECT_EQ(h->mst_index, STOR_NULL_REM_INDEX);
    EXPECT_EQ(h->mst_name[0], '\0');
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(remove(ps, plain), 1);
}

// The service's statistics thread reads the site-replication slots once a second, also while the daemon
// cleans up; the clean-up frees the slots. A read during or after it sees idle slots, never freed ones.
TEST(StorRepl, StatisticsReadDuringAndAfterTheCleanUpSeeIdleSlots) {
    STOR_MGT_STATE* m = new_manager();
    std::atomic<bool> cleaned{false}, done{false};
    std::atomic<int> reads_after{0};
    std::thread reader([&] {
        while (!done.load()) {
            const bool after = cleaned.load();
            const STOR_REPL_STATS s = status_of(m, 0);
            EXPECT_EQ(s.status, STOR_REPL_ST_IDLE);
            EXPECT_EQ(Stor_mgt_get_repl_qlength(m, 7), 0u);
            EXPECT_EQ(Stor_mgt_get_repl_tqlength(m), 0u);
            if (after)
                reads_after++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Stor_mgt_cleanup(m);
    cleaned = true;
    while (reads_after.load() < 100)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(m->repdsc_list, nullptr);
}

} // namespace
