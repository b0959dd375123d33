// mgt_svr_repl: replication to remote stores as server management drives it. The group keeps one
// replication object in the store itself (a client record whose entries name the remote stores the group
// replicates, status 2, or no longer replicates, status 1), read and written through the daemon's own client
// library under the object's lock. A host that joins starts the stores the object lists as active and adds
// the stores its client parameters mark for automatic start; management request 33 starts and stops stores
// for the whole group through the object; every host's membership checker brings the local replication in
// line with it; leaving the store or stopping the daemon stops every replication here.
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_int.h"

namespace {

constexpr ULONG kObjApp = 0x30000000u;
constexpr ULONG kObjId = 0xBDBD1717u;
constexpr int kReadTries = 10;
constexpr ULONG kLockedPauseMs = 2000;
constexpr ULONG kStatusRecLen = 8 + 100 * MGTI_DEF_MAX_REM_STORES;

VESK_OBJKEY obj_key() {
    VESK_OBJKEY k{};
    k.app_id = kObjApp;
    k.obj_id.u32_comp[0] = kObjId;
    return k;
}

bool is_ticket(int rc) {
    return !(rc < 0 && rc > -200);
}

bool member(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    return ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
}

STOR_MGT_STATE* store_mgr(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    return pf != nullptr ? pf->pstormgt : nullptr;
}

// The object's handle, opened on first use; false when the in-process client cannot be used. Object lock
// held.
bool obj_handle(SVRMGT_STATE* ps, const char* what) {
    if (ps->replobj_hdl != VESKLIB_NULL_HANDLE)
        return true;
    int rc = Vesklib_init_ext(VESKLIB_INIT_LOCAL);
    if (rc != 1) {
        Sys_trace(0, "Local management %s cannot initialize client library (%d).\n", what, rc);
        return false;
    }
    Sys_stop_client();
    const VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, std::strcmp(what, "read") == 0
                         ? "Local management read cannot open client handle to store.\n"
                         : "Local management write cannot open handle to store.\n");
        return false;
    }
    ps->replobj_hdl = h;
    Sys_trace(0, std::strcmp(what, "read") == 0 ? "Local management read opened client handle to store.\n"
                                                : "Local management write opened handle to store.\n");
    return true;
}

void release_obj_lock(SVRMGT_STATE* ps) {
    {
        Sys_spin_guard g(&ps->slock);
        SYS_ASSERT(ps->repl_obj_locked);
        ps->repl_obj_locked = 0;
    }
    Lock_exit(&ps->replobj_lock);
}

} // namespace

// A record read from the store is taken only when it is one: its code and a store count in range, every
// named entry's name terminated, its status one the group writes.
bool Svrmgt_repl_obj_valid(const MGTI_CLI_INFO& r) {
    if (r.stats_interval != SVRMGT_CLIOBJ_CODE || r.num_rem_stores > MGTI_DEF_MAX_REM_STORES ||
        r.num_store_acc > MGTI_MAX_STORE_ACC_DESCR)
        return false;
    for (const MGTI_REM_INFO& e : r.rem_info) {
        if (strnlen(e.name, MGTI_MAX_STORE_NAME) >= MGTI_MAX_STORE_NAME)
            return false;
        if (e.name[0] != '\0' && e.rt_word88 != MGTI_STORE_INACTIVE && e.rt_word88 != 2)
            return false;
        if (e.name[0] != '\0' &&
            (e.access_mode > MGTI_REM_ACCESS_PULL ||
             (!e.use_store_access && (e.num_gateways == 0 || e.num_gateways > MGTI_OLD_MAX_REM_GATEWAYS))))
            return false;
    }
    return true;
}

namespace {

const MGTI_STORE_ACC* store_access_of(const MGTI_CLI_INFO& ci, const char* name) {
    const ULONG n = ci.num_store_acc < MGTI_MAX_STORE_ACC_DESCR ? ci.num_store_acc : MGTI_MAX_STORE_ACC_DESCR;
    for (ULONG j = 0; j < n; ++j)
        if (std::strncmp(ci.store_acc[j].store_name, name, MGTI_MAX_STORE_NAME - 1) == 0)
            return &ci.store_acc[j];
    return nullptr;
}

int find_entry(const MGTI_CLI_INFO& r, const char* name) {
    for (ULONG k = 0; k < MGTI_DEF_MAX_REM_STORES; ++k)
        if (r.rem_info[k].name[0] != '\0' && std::strncmp(r.rem_info[k].name, name, MGTI_MAX_STORE_NAME) == 0)
            return int(k);
    return -1;
}

int free_entry(const MGTI_CLI_INFO& r) {
    for (ULONG k = 0; k < MGTI_DEF_MAX_REM_STORES; ++k)
        if (r.rem_info[k].name[0] == '\0')
            return int(k);
    return -1;
}

void set_marks(SVRMGT_STATE* ps, ULONG k, UCHAR b0, UCHAR b1, UCHAR b2) {
    Sys_spin_guard g(&ps->slock);
    SVRMGT_RSTAT& m = ps->plocal->hstat.rstat[k];
    m.start_req = b0;
    m.state = b1;
    m.stop_req = b2;
}

// Starts replication to the object's entry k here, with the descriptor of the store access when it has one.
int start_entry(SVRMGT_STATE* ps, const MGTI_CLI_INFO& obj, const MGTI_CLI_INFO& ci, ULONG k) {
    STOR_MGT_STATE* m = store_mgr(ps);
    if (m == nullptr)
        return -1;
    const MGTI_REM_INFO& e = obj.rem_info[k];
    const MGTI_STORE_ACC* acc = nullptr;
    if (e.use_store_access) {
        // The host's own descriptor holds the provider's text; the object's copy never does.
        acc = store_access_of(ci, e.name);
        if (acc == nullptr)
            acc = &obj.store_acc[k];
    }
    return Stor_mgt_start_repl(m, &e, acc, k);
}

struct StatusRec {
    std::vector<UCHAR> b = std::vector<UCHAR>(kStatusRecLen);
    const char* name(ULONG i) const { return reinterpret_cast<const char*>(b.data() + 8 + 100 * i); }
    ULONG status(ULONG i) const {
        ULONG s;
        std::memcpy(&s, b.data() + 8 + 100 * i + 80, 4);
        return s;
    }
};

void read_status(SVRMGT_STATE* ps, StatusRec* st) {
    if (STOR_MGT_STATE* m = store_mgr(ps))
        Stor_mgt_get_repl_status(m, st->b.data());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------------------------------------

int Svrmgt_read_repl_obj(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    if (!member(ps))
        return -107;
    Lock_enter(&ps->replobj_lock, -1);
    {
        Sys_spin_guard g(&ps->slock);
        SYS_ASSERT(!ps->repl_obj_locked);
        ps->repl_obj_locked = 1;
    }
    if (!obj_handle(ps, "read"))
        return 0;
    const VESK_OBJKEY key = obj_key();
    const VESKLIB_HANDLE h = ps->replobj_hdl;
    for (int attempt = 1;; ++attempt) {
        uint32_t len = 0;
        const int rc = Vesklib_read_and_lock_obj(h, 0, 0, &len, key);
        if (is_ticket(rc)) {
            auto rec = std::make_unique<MGTI_CLI_INFO>();
            int drc = len == sizeof *rec ? Vesklib_get_read_data(h, rec.get(), len) : -1;
            if (drc != 1 && len != 0)
                Vesklib_flush_read_data(h);
            if (drc == 1 && Svrmgt_repl_obj_valid(*rec)) {
                Sys_spin_guard g(&ps->slock);
                ps->cliobj = *rec;
                return rc == 0 ? 1 : rc;
            }
            // A record that is not the group's is removed and taken as absent; an auto-start creates it
            // again.
            Sys_trace(0, "Local management read got invalid replication data (%d).\n", drc);
            Vesklib_remove_locked_obj(h, uint32_t(rc), 0, key);
            return 0;
        }
        if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
            return 0;
        if (rc == VESKLIB_ERR_OBJ_LOCKED && attempt < kReadTries) {
            Thread_sleep(kLockedPauseMs);
            continue;
        }
        Sys_trace(0, "Local management read had error accessing store (%d).\n", rc);
        release_obj_lock(ps);
        return -107;
    }
}

int Svrmgt_write_repl_obj(SVRMGT_STATE* ps, int tkt, bool keep) {
    SVRMGT_CHECK(ps);
    auto rec = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        *rec = ps->cliobj;
    }
    SYS_ASSERT(rec->stats_interval == SVRMGT_CLIOBJ_CODE);
    int result = 1;
    if (!obj_handle(ps, "write")) {
        result = -107;
    } else if (tkt != 0 || !keep) {
        const VESK_OBJKEY key = obj_key();
        const VESKLIB_HANDLE h = ps->replobj_hdl;
        int rc;
        if (tkt != 0)
            rc = keep ? Vesklib_unlock_obj(h, uint32_t(tkt), 0, key)
                      : Vesklib_update_locked_obj(h, uint32_t(tkt), 1, 0, rec.get(), sizeof *rec, key);
        else
            rc = Vesklib_store_obj(h, 0, rec.get(), sizeof *rec, 0, key);
        if (rc == VESKLIB_ERR_OBJ_EXISTS) {
            result = rc;
        } else if (rc < 0) {
            Sys_trace(0, "Local management write had error accessing store (%d).\n", rc);
            result = -107;
        }
    }
    release_obj_lock(ps);
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Automatic start, reconciliation, stop
// ---------------------------------------------------------------------------------------------------------

void Svrmgt_autostart_repl(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    Sys_trace(0, "Check whether to auto-start replication...\n");
    {
        Sys_spin_guard g(&ps->slock);
        for (SVRMGT_RSTAT& m : ps->plocal->hstat.rstat)
            m.state = 0;
        if (ps->plocal->hstat.memb_status != SVRMGT_HOST_ACTIVE) {
            Sys_trace(0, "Tr [mgt-rsa 0] %d %d\n", int(ps->plocal->hstat.memb_status), 1);
            return;
        }
    }
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        *ci = ps->cliinfo;
    }
    const int tkt = Svrmgt_read_repl_obj(ps);
    if (tkt == -107) {
        Sys_trace(0, "Tr [mgt-rsa 1]\n");
        Sys_spin_guard g(&ps->slock);
        ps->autostart_pending = 1;
        return;
    }
    auto obj = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        ps->autostart_pending = 0;
        ps->repl_status_known = 1;
        *obj = ps->cliobj;
    }
    bool changed = false;
    const ULONG n =
        ci->num_rem_stores < MGTI_DEF_MAX_REM_STORES ? ci->num_rem_stores : MGTI_DEF_MAX_REM_STORES;
    // Stores the object lists as active start here whatever this host's own parameters say.
    for (ULONG k = 0; k < MGTI_DEF_MAX_REM_STORES; ++k) {
        const MGTI_REM_INFO& e = obj->rem_info[k];
        if (e.name[0] == '\0' || e.rt_word88 == MGTI_STORE_INACTIVE)
            continue;
        Sys_trace(0, "Local host starts replication (sync = %d) for remote store %s (%d %d %d)\n",
                  int(e.rt_byte104), e.name, int(k), int(e.use_store_access), int(e.auto_start));
        int rc = start_entry(ps, *obj, *ci, k);
        if (rc < 0)
            Sys_trace(0, "Tr [mgt-rsa 5] %d\n", rc);
        set_marks(ps, k, 0, 1, 0);
    }
    for (ULONG i = 0; i < n; ++i) {
        MGTI_REM_INFO s = ci->rem_info[i];
        s.name[MGTI_MAX_STORE_NAME - 1] = '\0';
        if (s.name[0] == '\0' || std::strcmp(s.name, MGTI_REMCLI_STORE_NAME) == 0)
            continue;
        const int k = find_entry(*obj, s.name);
        if (k >= 0 && obj->rem_info[k].rt_word88 == MGTI_STORE_INACTIVE && s.auto_start) {
            // A store the group stopped stays stopped until a command starts it again.
            Sys_trace(0, "Local host NOT starting replication for remote store %s; stopped for the group\n",
                      s.name);
            continue;
        }
        if (k >= 0)
            continue; // started above (active), or not to be started
        if (!s.auto_start) {
            Sys_trace(
                0,
                "Local host NOT starting replication (sync = %d) for remote store %s; auto-start disabled\n",
                int(s.rt_byte104), s.name);
            continue;
        }
        const int f = free_entry(*obj);
        if (f < 0) {
            Sys_trace(0, "Tr [mgt-rsa 4] %s\n", s.name);
            continue;
        }
        MGTI_REM_INFO& e = obj->rem_info[f];
        e = s;
        e.rt_byte104 = 1;
        e.rt_word88 = 2;
        std::memset(&obj->store_acc[f], 0, sizeof obj->store_acc[f]);
        if (s.use_store_access) {
            if (const MGTI_STORE_ACC* acc = store_access_of(*ci, s.name)) {
                obj->store_acc[f] = *acc;
                std::memset(obj->store_acc[f].svc_parm[0], 0, sizeof(void*)); // never an address in the store
            } else {
                Sys_trace(0, "Tr [mgt-rsa 3] %s\n", s.name);
            }
        }
        if (ULONG(f) >= obj->num_rem_stores)
            obj->num_rem_stores = UCHAR(f + 1);
        Sys_trace(0, "Local host auto-starts replication (sync = %d) for remote store %s (%d %d)\n",
                  int(e.rt_byte104), e.name, f, int(e.use_store_access));
        changed = true;
        int rc = start_entry(ps, *obj, *ci, ULONG(f));
        if (rc < 0)
            Sys_trace(0, "Tr [mgt-rsa 5] %d\n", rc);
        set_marks(ps, ULONG(f), 1, 1, 0);
    }
    int wrc;
    if (changed) {
        obj->reserved4 = ULONG(time(nullptr));
        {
            Sys_spin_guard g(&ps->slock);
            ps->cliobj = *obj;
        }
        wrc = Svrmgt_write_repl_obj(ps, tkt, false);
        if (wrc != 1)
            Sys_trace(0, "Tr [mgt-rsa 6]\n");
    } else {
        wrc = Svrmgt_write_repl_obj(ps, tkt, true);
        if (wrc != 1)
            Sys_trace(0, "Tr [mgt-rsa 7]\n");
    }
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_set_remstore_setup(pf);
    Sys_trace(0, "Auto-start replication check completed.\n");
}

namespace {

// The object as it is, without its lock (the reconciliation only reads it): 1 with *out, 0 when there is
// none or it is not one, -107 when the store cannot be reached.
int peek_repl_obj(SVRMGT_STATE* ps, MGTI_CLI_INFO* out) {
    Lock_enter(&ps->replobj_lock, -1);
    struct Exit {
        SVRMGT_STATE* ps;
        ~Exit() { Lock_exit(&ps->replobj_lock); }
    } exit_guard{ps};
    if (!obj_handle(ps, "read"))
        return -107;
    const VESKLIB_HANDLE h = ps->replobj_hdl;
    uint32_t len = 0;
    const int rc = Vesklib_read_obj(h, 0, &len, obj_key());
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
        return 0;
    if (rc != 1)
        return -107;
    if (len != sizeof *out) {
        if (len != 0)
            Vesklib_flush_read_data(h);
        return 0;
    }
    if (Vesklib_get_read_data(h, out, len) != 1)
        return -107;
    return Svrmgt_repl_obj_valid(*out) ? 1 : 0;
}

} // namespace

void Svrmgt_update_repl_status(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    Sys_trace(6, "Svrmgt_update_repl_status: start\n");
    bool run_autostart = false;
    {
        Sys_spin_guard g(&ps->slock);
        if (ps->plocal->hstat.memb_status != SVRMGT_HOST_ACTIVE)
            return;
        if (!ps->repl_status_known) {
            run_autostart = ps->autostart_pending != 0;
            ps->autostart_pending = 0;
            if (!run_autostart)
                return;
        }
    }
    if (run_autostart) {
        Svrmgt_autostart_repl(ps);
        return;
    }
    STOR_MGT_STATE* m = store_mgr(ps);
    if (m == nullptr)
        return;
    StatusRec st;
    read_status(ps, &st);
    bool any_here = false;
    for (ULONG i = 0; i < MGTI_DEF_MAX_REM_STORES; ++i)
        any_here |= st.name(i)[0] != '\0';
    {
        // A group without remote stores has nothing to reconcile: its object is not read.
        Sys_spin_guard g(&ps->slock);
        if (!any_here && (ps->cliinfo.num_rem_stores == 0 ||
                          std::strcmp(ps->cliinfo.rem_info[0].name, MGTI_REMCLI_STORE_NAME) == 0))
            return;
    }
    auto obj = std::make_unique<MGTI_CLI_INFO>();
    const int found = peek_repl_obj(ps, obj.get());
    if (found < 0)
        return;
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        if (found == 1)
            ps->cliobj = *obj;
        *ci = ps->cliinfo;
    }
    for (ULONG k = 0; k < MGTI_DEF_MAX_REM_STORES && found == 1; ++k) {
        const MGTI_REM_INFO& e = obj->rem_info[k];
        if (e.name[0] == '\0')
            continue;
        const bool obj_active = e.rt_word88 != MGTI_STORE_INACTIVE;
        const bool here = std::strncmp(st.name(k), e.name, MGTI_MAX_STORE_NAME) == 0;
        if (!here && st.name(k)[0] != '\0') {
            // The slot holds another store here: a defined state instead of a guess, the entry waits.
            Sys_trace(0, "Tr [mgt-urs 5] %s %s\n", e.name, st.name(k));
            continue;
        }
        if (obj_active && !here) {
            Sys_trace(0, "Global request starts replication for new remote store %s (%d %d)\n", e.name,
                      int(k), int(e.rt_word88));
            int rc = start_entry(ps, *obj, *ci, k);
            if (rc < 0)
                Sys_trace(0, "Tr [mgt-urs 3] %d\n", rc);
            set_marks(ps, k, 0, 1, 0);
        } else if (!obj_active && here) {
            Sys_trace(0, "Global request stops replication for remote store %s (%d)\n", e.name, int(k));
            int rc = Stor_mgt_stop_repl(m, e.name);
            if (rc < 0)
                Sys_trace(0, "Tr [mgt-urs 2] %d\n", rc);
            set_marks(ps, k, 0, 0, 0);
        }
    }
    for (ULONG i = 0; i < MGTI_DEF_MAX_REM_STORES; ++i) {
        const char* name = st.name(i);
        if (name[0] == '\0' || (found == 1 && find_entry(*obj, name) >= 0))
            continue;
        Sys_trace(0, "Global request stops replication for current remote store %s (%d)\n", name, int(i));
        int rc = Stor_mgt_stop_repl(m, name);
        if (rc < 0)
            Sys_trace(0, "Tr [mgt-urs 4] %d\n", rc);
        set_marks(ps, i, 0, 0, 0);
    }
}

void Svrmgt_stop_repl(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    STOR_MGT_STATE* m = store_mgr(ps);
    if (m == nullptr)
        return;
    StatusRec st;
    read_status(ps, &st);
    {
        Sys_spin_guard g(&ps->slock);
        for (SVRMGT_RSTAT& r : ps->plocal->hstat.rstat)
            r.start_req = r.state = r.stop_req = 0;
        ps->repl_status_known = 0;
        ps->autostart_pending = 0;
    }
    for (ULONG i = 0; i < MGTI_DEF_MAX_REM_STORES; ++i) {
        if (st.name(i)[0] == '\0')
            continue;
        Sys_trace(0, "Stop replication for remote store %s (%d %d)\n", st.name(i), int(i), int(st.status(i)));
        Stor_mgt_stop_repl(m, st.name(i));
    }
    Lock_enter(&ps->replobj_lock, -1);
    if (ps->replobj_hdl != VESKLIB_NULL_HANDLE) {
        Vesklib_close(ps->replobj_hdl);
        ps->replobj_hdl = VESKLIB_NULL_HANDLE;
    }
    Lock_exit(&ps->replobj_lock);
}

// ---------------------------------------------------------------------------------------------------------
// Management requests 29 and 33
// ---------------------------------------------------------------------------------------------------------

namespace {

constexpr LONG kNotMember = 21, kUnreachable = 25, kNoDescriptor = 115;

// Starts store E of the client record in a free entry of S (sync: 0 or 1): true when it started.
bool start_in_obj(SVRMGT_STATE* ps, MGTI_CLI_INFO* S, const MGTI_CLI_INFO& C, const MGTI_REM_INFO& E,
                  UCHAR sync) {
    const int k = free_entry(*S);
    if (k < 0)
        return false;
    MGTI_REM_INFO& e = S->rem_info[k];
    e = E;
    e.rt_byte104 = sync;
    std::memset(&S->store_acc[k], 0, sizeof S->store_acc[k]);
    if (E.use_store_access) {
        if (const MGTI_STORE_ACC* acc = store_access_of(C, E.name)) {
            S->store_acc[k] = *acc;
            std::memset(S->store_acc[k].svc_parm[0], 0, sizeof(void*));
        }
    }
    Sys_trace(0, "Local host starts replication (sync = %d) for remote store %s (%d)\n", int(sync), E.name,
              k);
    int rc = start_entry(ps, *S, C, ULONG(k));
    if (rc < 0) {
        // Refused here (already running, or no thread): reported, the object unchanged.
        Sys_trace(0, "Tr [mgt-rcd 3] %s %d\n", E.name, rc);
        e = MGTI_REM_INFO{};
        std::memset(&S->store_acc[k], 0, sizeof S->store_acc[k]);
        return false;
    }
    e.rt_word88 = 2;
    if (ULONG(k) >= S->num_rem_stores)
        S->num_rem_stores = UCHAR(k + 1);
    set_marks(ps, ULONG(k), 1, 1, 0);
    return true;
}

bool stop_in_obj(SVRMGT_STATE* ps, MGTI_CLI_INFO* S, const char* name, const char* trace) {
    const int k = find_entry(*S, name);
    if (k < 0)
        return false;
    Sys_trace(0, trace, name, k);
    if (STOR_MGT_STATE* m = store_mgr(ps))
        Stor_mgt_stop_repl(m, name);
    S->rem_info[k].name[0] = '\0';
    S->rem_info[k].rt_word88 = MGTI_STORE_INACTIVE;
    S->rem_info[k].rt_byte104 = 0;
    S->store_acc[k].store_name[0] = '\0';
    set_marks(ps, ULONG(k), 0, 0, 1);
    return true;
}

// The remote store's reachability (commands 2 and 3 test first): 1, or the reply's error value.
LONG test_store(SVRMGT_STATE* ps, const MGTI_CLI_INFO& C, const MGTI_REM_INFO& E) {
    const MGTI_STORE_ACC* acc = nullptr;
    if (E.use_store_access) {
        acc = store_access_of(C, E.name);
        if (acc == nullptr)
            return kNoDescriptor;
    }
    STOR_MGT_STATE* m = store_mgr(ps);
    MGTI_REM_INFO e = E;
    return m != nullptr && Stor_mgt_test_rem(m, &e, acc) == 1 ? 1 : kUnreachable;
}

} // namespace

LONG Svrmgt_remstore_cmd(SVRMGT_STATE* ps, ULONG cmd, const char* name) {
    SVRMGT_CHECK(ps);
    auto C = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        *C = ps->cliinfo;
    }
    if (cmd < 1 || cmd > 5)
        return MGTI_HOST_OP_REFUSED;
    if (!member(ps))
        return kNotMember;
    const ULONG nstores =
        C->num_rem_stores < MGTI_DEF_MAX_REM_STORES ? C->num_rem_stores : MGTI_DEF_MAX_REM_STORES;
    const MGTI_REM_INFO* E = nullptr;
    if (name[0] != '\0') {
        for (ULONG i = 0; i < nstores && E == nullptr; ++i)
            if (std::strncmp(C->rem_info[i].name, name, MGTI_MAX_STORE_NAME) == 0)
                E = &C->rem_info[i];
        if (E == nullptr)
            return -5;
        if (cmd == 1)
            return test_store(ps, *C, *E) == 1 ? 1 : kUnreachable;
        if (cmd == 2 || cmd == 3) {
            LONG t = test_store(ps, *C, *E);
            if (t != 1)
                return t;
        }
    } else {
        if (cmd != 2 && cmd != 3 && cmd != 4)
            return MGTI_HOST_OP_REFUSED;
        for (ULONG i = 0; i < nstores && cmd != 4; ++i) {
            LONG t = test_store(ps, *C, C->rem_info[i]);
            if (t != 1)
                return t;
        }
    }
    if (cmd == 5) {
        Sys_trace(0, "Local host requests to populate gateways for remote store %s.\n", name);
        if (E->use_store_access)
            return -7;
        MGTI_REM_INFO e = *E;
        STOR_MGT_STATE* m = store_mgr(ps);
        if (m == nullptr || Stor_mgt_populate_rem(m, &e, nullptr) != 1)
            return kUnreachable;
        // Installing frees the replaced record's provider blobs: the new record owns copies of its own.
        std::unique_ptr<MGTI_CLI_INFO> R = Svrmgt_cliinfo_owned_copy(ps);
        const ULONG n =
            R->num_rem_stores < MGTI_DEF_MAX_REM_STORES ? R->num_rem_stores : MGTI_DEF_MAX_REM_STORES;
        for (ULONG i = 0; i < n; ++i)
            if (std::strncmp(R->rem_info[i].name, name, MGTI_MAX_STORE_NAME) == 0)
                R->rem_info[i] = e;
        // A newer version: the other hosts take it through parameter synchronisation.
        Svrmgt_cliinfo_install(ps, R.get(), true);
        return Svrmgt_cliinfo_write(ps, Svrmgt_cli_origin::own) ? 1 : -1;
    }
    const int tkt = Svrmgt_read_repl_obj(ps);
    if (tkt == -107) {
        Sys_trace(0, "Mgt [cr-rcd0]\n");
        return -7;
    }
    auto S = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        *S = ps->cliobj;
    }
    bool changed = false;
    LONG result = 1;
    if (name[0] == '\0') {
        if (cmd == 4) {
            Sys_trace(0, "Local host requests end of client replication for all stores.\n");
            for (ULONG i = 0; i < nstores; ++i)
                changed |= stop_in_obj(ps, S.get(), C->rem_info[i].name,
                                       "Local host stops replication (all) for remote store %s (%d)\n");
        } else {
            Sys_trace(0, "Local host requests start of client replication for all remote stores.\n");
            for (ULONG i = 0; i < nstores; ++i)
                if (find_entry(*S, C->rem_info[i].name) < 0)
                    changed |= start_in_obj(ps, S.get(), *C, C->rem_info[i], cmd == 3 ? 1 : 0);
        }
    } else if (cmd == 4) {
        Sys_trace(0, "Local host requests end of client replication for remote store %s.\n", name);
        changed = stop_in_obj(ps, S.get(), name, "Local host stops replication for remote store %s (%d)\n");
    } else {
        if (cmd == 3)
            Sys_trace(0, "Local host requests start of client synchronization for remote store %s.\n", name);
        if (find_entry(*S, name) < 0)
            changed = start_in_obj(ps, S.get(), *C, *E, cmd == 3 ? 1 : 0);
    }
    if (!changed)
        result = -7;
    if (changed) {
        S->reserved4 = ULONG(time(nullptr));
        S->stats_interval = SVRMGT_CLIOBJ_CODE;
        {
            Sys_spin_guard g(&ps->slock);
            ps->cliobj = *S;
        }
        if (Svrmgt_write_repl_obj(ps, tkt, false) != 1) {
            Sys_trace(0, "Mgt [cr-rcd1]\n");
            result = -7;
        }
    } else if (Svrmgt_write_repl_obj(ps, tkt, true) != 1) {
        Sys_trace(0, "Mgt [cr-rcd2]\n");
    }
    return result;
}

void Svrmgt_repl_drop_removed(SVRMGT_STATE* ps, const MGTI_CLI_INFO* R) {
    SVRMGT_CHECK(ps);
    if (!member(ps))
        return;
    const int tkt = Svrmgt_read_repl_obj(ps);
    if (tkt == -107)
        return;
    auto S = std::make_unique<MGTI_CLI_INFO>();
    {
        Sys_spin_guard g(&ps->slock);
        *S = ps->cliobj;
    }
    bool stopped = false;
    for (ULONG k = 0; k < MGTI_DEF_MAX_REM_STORES && tkt != 0; ++k) {
        const MGTI_REM_INFO& e = S->rem_info[k];
        if (e.name[0] == '\0' || e.rt_word88 == MGTI_STORE_INACTIVE)
            continue;
        bool kept = false;
        for (ULONG i = 0; i < R->num_rem_stores && i < MGTI_DEF_MAX_REM_STORES && !kept; ++i)
            kept = std::strncmp(R->rem_info[i].name, e.name, MGTI_MAX_STORE_NAME) == 0;
        if (kept)
            continue;
        stopped |=
            stop_in_obj(ps, S.get(), std::string(e.name).c_str(),
                        "Local host parameter setting stops replication for current remote store %s (%d)\n");
    }
    if (stopped) {
        S->reserved4 = ULONG(time(nullptr));
        {
            Sys_spin_guard g(&ps->slock);
            ps->cliobj = *S;
        }
        if (Svrmgt_write_repl_obj(ps, tkt, false) != 1)
            Sys_trace(0, "Cannot write to replication status object\n");
    } else if (Svrmgt_write_repl_obj(ps, tkt, true) != 1) {
        Sys_trace(0, "Cannot unlock replication status object\n");
    }
}

void Svrmgt_push_site_peers(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return;
    std::vector<ULONG> addrs;
    {
        Sys_spin_guard g(&ps->slock);
        const MGTI_CLI_INFO& ci = ps->cliinfo;
        const ULONG n =
            ci.num_rem_stores < MGTI_DEF_MAX_REM_STORES ? ci.num_rem_stores : MGTI_DEF_MAX_REM_STORES;
        for (ULONG k = 0; k < n; ++k) {
            const MGTI_REM_INFO& e = ci.rem_info[k];
            const ULONG ng =
                e.num_gateways < MGTI_OLD_MAX_REM_GATEWAYS ? e.num_gateways : MGTI_OLD_MAX_REM_GATEWAYS;
            for (ULONG i = 0; i < ng; ++i)
                if (e.gateways[i].ip != 0)
                    addrs.push_back(e.gateways[i].ip);
        }
    }
    Filt_set_site_peers(pf, addrs.data(), ULONG(addrs.size()));
}
