// The remote-store roles of stored objects under updates: writes from the other site keep the later value
// (by the time it was written at its site), two sites that both claim an object settle it by their store
// names' hashes, a takeover turns the local copy into a proxy of the other site, and a proxy's refresh
// bookkeeping never touches an object that is no proxy. The other site is a remote store pulled from (its
// gateway refuses connections: only its slot and name matter here).
#include "stor_test_util.h"
#include "store/stor_repl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace stor_test;

constexpr ULONG kSlot = 1;
constexpr const char* kFar = "farsite";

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

// The other site, pulled from, in slot kSlot for the whole process.
void pull_far_site() {
    static DeadPort* dead = new DeadPort;
    static bool started = [] {
        MGTI_REM_INFO e{};
        std::snprintf(e.name, sizeof e.name, "%s", kFar);
        e.mgt_port = 720;
        e.num_gateways = 1;
        e.gateways[0].ip = 0x7F000001u;
        e.gateways[0].svr_port = dead->port;
        e.conn_timeout = 1;
        e.access_mode = MGTI_REM_ACCESS_PULL;
        return Stor_mgt_start_repl(mgr(), &e, nullptr, kSlot) == int(kSlot);
    }();
    ASSERT_TRUE(started);
    ASSERT_TRUE(Stor_repl_pull_active(mgr(), kSlot));
}

ULONG far_hash() {
    return Stor_remote_name_hash(kFar);
}

ULONG now() {
    return stor_clock->time_secs();
}

struct Req {
    ULONG flags = 0;
    UCHAR mode = STOR_UPD_MODE_LOCAL;
    ULONG len = 16;
    UCHAR fill = 0;
    ULONG value_time = 0; // the other site's time of the value (mode 1)
    ULONG verno = 0;      // master version, 0 none
    bool notify = false;  // a notify object of the other site
    ULONG tag = 0;
    ULONG uid = 0; // a takeover's requester update id
};

struct Roles : testing::Test {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = nullptr;
    ULONG partno = 0;
    void SetUp() override {
        pull_far_site();
        static ULONG next = 40;
        partno = next++;
        ps = store(partno);
    }
    void TearDown() override { Stor_update_lcl_lorn_name_hash(m, 0); }
    VESK_OBJKEY k(ULONG n = 1) const { return pkey(partno, n); }

    STOR_OBJDSC* request(const VESK_OBJKEY& key, const Req& r) {
        STOR_OBJDSC* d = obj(key, 0, r.len, r.fill);
        Stor_set_obj_params(d, 0, 1, 0, 1, nullptr, nullptr);
        Stor_set_obj_rem_params(m, d, r.notify ? 2 : 3, 0,
                                r.mode == STOR_UPD_MODE_REPL ? r.value_time : r.uid, r.tag, 0,
                                r.mode == STOR_UPD_MODE_REPL || r.uid != 0 ? kFar : "NULL");
        if (r.notify)
            d->phdr->obj_flags |= STOR_OBJFLAGS_REM_NOTIFY;
        d->phdr->req_param = r.flags;
        d->phdr->mst_ver_valid = r.verno != 0;
        d->phdr->poll_value = r.verno;
        return d;
    }
    int update(const VESK_OBJKEY& key, const Req& r, STOR_OBJDSC** ppold = nullptr) {
        STOR_OBJDSC* d = request(key, r);
        Sys_spin_guard g(&ps->st_slock);
        int rc = Stor_update_obj(ps, next_uid(ps), 1, d, 0, r.mode, ppold);
        if (rc <= 0 || rc == STOR_RET_TAKEOVER || rc == 1)
            Stor_free_obj(m, d);
        return rc;
    }
    // A local object, a notify master of this site, or a pending master claiming it against the far site.
    void create(const VESK_OBJKEY& key, UCHAR fill, ULONG role_flags = 0) {
        STOR_OBJDSC* d = obj(key, 0, 16, fill);
        Stor_set_obj_params(d, 0, 1, 0, 1, nullptr, nullptr);
        if (role_flags != 0) {
            Stor_set_obj_rem_params(m, d, 2, 0, 0, 0, 0, kFar);
            d->phdr->obj_flags |= role_flags;
        }
        ASSERT_TRUE(put(ps, d));
    }
    STOR_OBJDSC* stored(const VESK_OBJKEY& key) { return Stor_find_obj(ps, &key); }
    UCHAR first_byte(const VESK_OBJKEY& key) {
        STOR_OBJDSC* d = stored(key);
        return reinterpret_cast<UCHAR*>(d->phdr)[data_off(d)];
    }
};

// A value written at the other site replaces the local one unless the local write is later by more than the
// second the sites' clocks may differ; an accepted value keeps its site's time, so that the next comparison
// is against the time it was written.
TEST_F(Roles, WritesFromTheOtherSiteKeepTheLaterValue) {
    ManualClock::get().add_secs(100);
    struct {
        const char* what;
        bool proxy;
        long offset; // the remote value's time against the local one's
        int want;
    } cases[] = {
        {"older by five seconds", false, -5, STOR_ERR_KEY_EXISTS},
        {"older by one second", false, -1, STOR_RET_OBJ_UPDATED},
        {"later", false, 3, STOR_RET_OBJ_UPDATED},
        {"proxy, older by five seconds", true, -5, STOR_ERR_KEY_EXISTS},
        {"proxy, same second", true, 0, STOR_RET_OBJ_UPDATED},
    };
    ULONG n = 1;
    for (const auto& c : cases) {
        const VESK_OBJKEY key = k(n++);
        create(key, 1);
        if (c.proxy) {
            stored(key)->phdr->is_proxy = 1;
            stored(key)->phdr->coh_policy = 2;
            stored(key)->phdr->obj_flags |= STOR_OBJFLAGS_REM_NOTIFY;
        }
        const ULONG local_tm = stored(key)->md_value[STOR_MD_UPDATE_TM];
        Req r;
        r.mode = STOR_UPD_MODE_REPL;
        r.fill = 7;
        r.value_time = ULONG(long(local_tm) + c.offset);
        r.verno = 9;
        r.notify = c.proxy;
        EXPECT_EQ(update(key, r), c.want) << c.what;
        const bool taken = c.want > 0;
        EXPECT_EQ(first_byte(key), taken ? 7 : 1) << c.what;
        EXPECT_EQ(stored(key)->md_value[STOR_MD_UPDATE_TM], taken ? r.value_time : local_tm) << c.what;
    }
    // A create from the other site carries its time too; without one (an older sender) the write is now.
    Req r;
    r.mode = STOR_UPD_MODE_REPL;
    r.value_time = now() - 50;
    EXPECT_EQ(update(k(20), r), STOR_RET_OBJ_CREATED);
    EXPECT_EQ(stored(k(20))->md_value[STOR_MD_UPDATE_TM], now() - 50);
    r.value_time = 0;
    EXPECT_EQ(update(k(20), r), STOR_RET_OBJ_UPDATED);
    EXPECT_EQ(stored(k(20))->md_value[STOR_MD_UPDATE_TM], now());
}

// Both sites created the key as pending masters, and the other site's create of a proxy meets the local
// claim: the store whose name hashes lower keeps its claim; the higher one's object becomes a proxy under
// the other site's creation tag and takes its value; equal hashes cannot be settled.
TEST_F(Roles, ACreateRaceIsSettledByTheStoreNames) {
    struct {
        const char* what;
        long lcl_minus_rem;
        int want;
        bool becomes_proxy;
    } cases[] = {
        {"local hash lower", -1, STOR_ERR_KEY_EXISTS, false},
        {"local hash higher", 1, STOR_RET_OBJ_UPDATED, true},
        {"equal hashes", 0, STOR_ERR_BAD_REQ, false},
    };
    ULONG n = 1;
    for (const auto& c : cases) {
        const VESK_OBJKEY key = k(n++);
        create(key, 1, STOR_OBJFLAGS_MST_PEND);
        ASSERT_NE(stored(key)->phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY, 0u);
        Stor_update_lcl_lorn_name_hash(m, ULONG(long(far_hash()) + c.lcl_minus_rem));
        Req r;
        r.mode = STOR_UPD_MODE_REPL;
        r.flags = STOR_UPD_CREATE_PROXY;
        r.fill = 7;
        r.notify = true;
        r.tag = 0x5151;
        r.verno = 3;
        r.value_time = now();
        EXPECT_EQ(update(key, r), c.want) << c.what;
        const STOR_OBJHDR* h = stored(key)->phdr;
        EXPECT_EQ(h->is_proxy, c.becomes_proxy ? 1 : 0) << c.what;
        EXPECT_EQ((h->obj_flags & STOR_OBJFLAGS_MST_PEND) != 0, !c.becomes_proxy) << c.what;
        EXPECT_EQ(first_byte(key), c.becomes_proxy ? 7 : 1) << c.what;
        if (c.becomes_proxy)
            EXPECT_EQ(h->notify_value, 0x5151u);
    }
    // A create of a proxy over an object that claims nothing is refused: the local object stays.
    create(k(10), 1);
    Req r;
    r.mode = STOR_UPD_MODE_REPL;
    r.flags = STOR_UPD_CREATE_PROXY;
    r.notify = true;
    r.verno = 3;
    EXPECT_EQ(update(k(10), r), STOR_ERR_KEY_EXISTS);
    EXPECT_EQ(stored(k(10))->phdr->is_proxy, 0);
}

// Both sites hold the object as notify master and a write comes from the other site: the later write ends
// at both, and the site whose name hashes higher becomes a proxy of the other.
TEST_F(Roles, AWriteToANotifyMasterFromTheOtherSite) {
    ManualClock::get().add_secs(100);
    struct {
        const char* what;
        long lcl_minus_rem_hash;
        long rem_minus_lcl_time;
        ULONG verno; // of the request; the stored master saved 5 when set
        bool saved;
        int want;
        bool becomes_proxy;
    } cases[] = {
        {"lower hash, remote later: taken", -1, 5, 9, false, STOR_RET_OBJ_UPDATED, false},
        {"lower hash, local later: refused", -1, -5, 9, false, STOR_ERR_KEY_EXISTS, false},
        {"higher hash, remote later: yields and takes it", 1, 5, 9, false, STOR_RET_OBJ_UPDATED, true},
        {"higher hash, local later: yields, keeps its value", 1, -5, 9, false, STOR_ERR_KEY_EXISTS, true},
        {"version not newer than the saved one", -1, 5, 5, true, STOR_ERR_KEY_EXISTS, false},
        {"no version", -1, 5, 0, false, STOR_ERR_BAD_REQ, false},
        {"equal hashes", 0, 5, 9, false, STOR_ERR_BAD_REQ, false},
    };
    ULONG n = 1;
    for (const auto& c : cases) {
        const VESK_OBJKEY key = k(n++);
        create(key, 1, STOR_OBJFLAGS_REM_NOTIFY);
        STOR_OBJHDR* h = stored(key)->phdr;
        h->mst_ver_valid = c.saved;
        h->poll_value = c.saved ? 5 : 0;
        Stor_update_lcl_lorn_name_hash(m, ULONG(long(far_hash()) + c.lcl_minus_rem_hash));
        Req r;
        r.mode = STOR_UPD_MODE_REPL;
        r.fill = 7;
        r.notify = true;
        r.verno = c.verno;
        r.value_time = ULONG(long(stored(key)->md_value[STOR_MD_UPDATE_TM]) + c.rem_minus_lcl_time);
        EXPECT_EQ(update(key, r), c.want) << c.what;
        EXPECT_EQ(stored(key)->phdr->is_proxy, c.becomes_proxy ? 1 : 0) << c.what;
        EXPECT_EQ(first_byte(key), c.want > 0 ? 7 : 1) << c.what;
    }
}

// A takeover by the other site: the local copy becomes its proxy and, unless the requester holds the
// current version already, is handed back with a reference of its own; a locked object or a proxy whose
// synchronisation is under way is not taken over.
TEST_F(Roles, ATakeoverMakesTheLocalCopyAProxyOfTheOtherSite) {
    create(k(1), 1);
    Req r;
    r.flags = STOR_UPD_REM_TAKEOVER;
    r.len = 0;
    r.uid = 1;
    STOR_OBJDSC* got = nullptr;
    EXPECT_EQ(update(k(1), r, &got), STOR_RET_TAKEOVER);
    ASSERT_EQ(got, stored(k(1)));
    EXPECT_EQ(got->phdr->is_proxy, 1);
    EXPECT_STREQ(got->phdr->mst_name, kFar);
    EXPECT_EQ(got->phdr->mst_index, kSlot);
    EXPECT_EQ(first_byte(k(1)), 1) << "the data stays";
    EXPECT_EQ(got->update_id, ps->update_id);
    Stor_release_obj(m, got);

    // The requester holds the current version: nothing comes back.
    create(k(2), 1);
    r.flags = STOR_UPD_REM_TAKEOVER | STOR_UPD_OPT_TAKEOVER;
    r.uid = stored(k(2))->update_id;
    got = nullptr;
    EXPECT_EQ(update(k(2), r, &got), STOR_RET_TAKEOVER);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(stored(k(2))->phdr->is_proxy, 1);

    create(k(3), 1);
    Stor_objdsc_xt(stored(k(3)))->is_locked = 1;
    r.flags = STOR_UPD_REM_TAKEOVER;
    EXPECT_EQ(update(k(3), r, &got), STOR_ERR_LOCKED);
    Stor_objdsc_xt(stored(k(3)))->is_locked = 0;
    EXPECT_EQ(stored(k(3))->phdr->is_proxy, 0);

    stored(k(2))->phdr->rem_sync_pend = 1;
    EXPECT_EQ(update(k(2), r, &got), STOR_ERR_REM_SYNC_PEND);
}

// A copy fetched from a remote store names it as its master store by the store's slot; a slot that holds no
// store names none.
TEST_F(Roles, AFetchedCopyNamesTheStoreItCameFrom) {
    STOR_OBJDSC* d = obj(k(1), 0, 8, 1);
    EXPECT_EQ(Stor_set_mst_name(m, d, kSlot), 1);
    EXPECT_STREQ(d->phdr->mst_name, kFar);
    EXPECT_EQ(d->phdr->mst_index, kSlot);
    EXPECT_EQ(Stor_set_mst_name(m, d, kSlot + 1), -1);
    EXPECT_STREQ(d->phdr->mst_name, kFar) << "unchanged";
    Stor_free_obj(m, d);
}

// The end of a pending claim (counted once as a takeover when asked), and the refresh bookkeeping of a proxy
// sent to an object that is none: refused, the object's data untouched.
TEST_F(Roles, PendingClaimsEndAndProxyBookkeepingSparesOtherObjects) {
    create(k(1), 1, STOR_OBJFLAGS_MST_PEND);
    const ULONG before = m->ntakeovers;
    Req r;
    r.len = 0;
    r.flags = STOR_UPD_CLR_PEND_MST | STOR_UPD_COUNT_TAKEOVER;
    EXPECT_EQ(update(k(1), r), 1);
    EXPECT_EQ(stored(k(1))->phdr->obj_flags & STOR_OBJFLAGS_MST_PEND, 0u);
    EXPECT_EQ(update(k(1), r), 1);
    EXPECT_EQ(m->ntakeovers, before + 1) << "one object, one takeover";
    EXPECT_EQ(first_byte(k(1)), 1);

    // A local write to a pending master is refused until its claim is settled.
    create(k(2), 1, STOR_OBJFLAGS_MST_PEND);
    Req w;
    w.fill = 7;
    EXPECT_EQ(update(k(2), w), STOR_ERR_NO_OBJ);
    EXPECT_EQ(first_byte(k(2)), 1);

    create(k(3), 1);
    struct {
        const char* what;
        ULONG flags;
    } cases[] = {{"save master version", STOR_UPD_SAVE_MST_VER},
                 {"poll result", STOR_UPD_REM_POLL_RESULT},
                 {"end of a pending refresh", STOR_UPD_PEND_MST_REQ1},
                 {"end of a pending claim on a proxy", STOR_UPD_CLR_PEND_MST}};
    for (const auto& c : cases) {
        Req q;
        q.flags = c.flags;
        q.len = 0;
        q.verno = 4;
        int rc = update(k(3), q);
        if (c.flags != STOR_UPD_CLR_PEND_MST)
            EXPECT_EQ(rc, STOR_ERR_REM_ROLE) << c.what;
        EXPECT_EQ(stored(k(3))->obj_len - data_off(stored(k(3))), 16u) << c.what;
    }
    stored(k(3))->phdr->is_proxy = 1;
    Req q;
    q.flags = STOR_UPD_CLR_PEND_MST;
    q.len = 0;
    EXPECT_EQ(update(k(3), q), STOR_ERR_REM_ROLE);
}

} // namespace
