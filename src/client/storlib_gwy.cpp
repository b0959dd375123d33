// storlib gateways: remote-store descriptors, the partition map and the choice of gateways, gateway
// lists (request 22) and their merging, failing gateways, and the connection slots of remote mode.
#include "client/storlib_gwy.h"

#include <time.h>

#include <cstring>

VESKLIB_REMDSC* vesklib_rc_remdsc = nullptr;

namespace {

// Descriptors are made on first use (each holds 256 gateway records of 128 slots) and never freed.
VESKLIB_REMDSC* g_remdsc[VESK_DEF_INIT_REMDSC];
THREADSPINL g_remdsc_slock;
bool g_remdsc_lock_init = false;

ULONG now_seconds() {
    return ULONG(::time(nullptr));
}

VESKLIB_GWY* gwy_of(VESKLIB_HDLREC* ph) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    SYS_ASSERT(pd != nullptr && ph->gwy_index < pd->ngwy);
    return &pd->gwy[ph->gwy_index];
}

void reset_gwy(VESKLIB_GWY* pg, ULONG index) {
    pg->index = index;
    pg->active = false;
    pg->is_local = false;
    pg->id = 0;
    pg->ninuse = 0;
    pg->nwaiting = 0;
    pg->inactive_since = 0;
    pg->comm_hdl = NULL_COMM_HDL;
    std::memset(&pg->ginfo, 0, sizeof pg->ginfo);
    pg->ginfo.code = CLMSG_GINFO_CODE;
    for (auto& s : pg->slots) {
        s.comm_hdl = NULL_COMM_HDL;
        s.in_use = false;
        s.marked = false;
        s.vesk_hdl = VESKLIB_NULL_HANDLE;
    }
}

void remdsc_init(VESKLIB_REMDSC* pd, ULONG index) {
    if (pd->code != VESKLIB_REMDSC_CODE) {
        pd->code = VESKLIB_REMDSC_CODE;
        Link_init(&pd->link);
        Lock_init(&pd->lock);
        Spinlock_init(&pd->slock, VESKLIB_LOCK_ID_REMDSC, nullptr);
        for (ULONG i = 0; i < MGTI_DEF_MAX_REM_GATEWAYS; ++i) {
            Spinlock_init(&pd->gwy[i].lock, VESKLIB_LOCK_ID_GWY, nullptr);
            Queue_init(&pd->gwy[i].waiter_q, VESKLIB_QUEUE_ID_WAITERS);
        }
    }
    pd->index = index;
    pd->in_use = false;
    pd->use_ssl = false;
    pd->uses_store_access = false;
    pd->addr_choice = 0;
    pd->use_eff_addr = false;
    pd->eff_addr = 0;
    pd->eff_port = 0;
    pd->ngwy = 0;
    pd->nlisted = 0;
    pd->last_gwy = VESKLIB_NO_GWY;
    pd->min_build = 0;
    pd->gwy_verno = 0;
    pd->timing_factor = 0;
    pd->read = VESKLIB_REM_READ{};
    std::memset(pd->store_name, 0, sizeof pd->store_name);
    for (ULONG i = 0; i < MGTI_DEF_MAX_REM_GATEWAYS; ++i)
        reset_gwy(&pd->gwy[i], i);
    for (auto& e : pd->partmap)
        e.store(VESKLIB_NO_GWY);
}

// Closes every connection of a record (its kept one and those of its free slots); caller holds the record's
// lock. A slot in use keeps its holder, count and connection until the holder gives it back; the record's
// new generation makes that release close the connection instead of keeping it.
void close_gwy_conns(VESKLIB_GWY* pg) {
    if (pg->comm_hdl != NULL_COMM_HDL) {
        Comm_close(&vesklib.comm, pg->comm_hdl);
        pg->comm_hdl = NULL_COMM_HDL;
    }
    for (auto& s : pg->slots) {
        if (s.comm_hdl != NULL_COMM_HDL && !s.in_use) {
            Comm_close(&vesklib.comm, s.comm_hdl);
            s.comm_hdl = NULL_COMM_HDL;
        }
    }
}

// The single-local-gateway case of a local client acting as a remote client.
bool single_local_gwy(VESKLIB_REMDSC* pd, ULONG g) {
    return vesklib.is_lcl_remcli && pd->ngwy == 1 && g < pd->ngwy &&
           pd->gwy[g].ginfo.host == VESKLIB_LOCALHOST;
}

// ---- Slot counts and waiters ------------------------------------------------------------------------------

// Reserves a slot count on the gateway; a handle that finds all taken waits, first in first out, until a
// releasing handle hands its count over. An asynchronous operation does not wait: it stays queued (false)
// and its completion routine is resumed when the count is handed to it.
bool await_hdl_index(VESKLIB_GWY* pg, VESKLIB_HDLREC* ph, int wtr) {
    {
        Sys_spin_guard gh(&ph->slock);
        Sys_spin_guard gg(&pg->lock);
        SYS_ASSERT(ph->awt_gwy_index == VESKLIB_NO_GWY);
        ph->awt_gwy_index = pg->index;
        if (pg->ninuse < pg->eff_max) {
            pg->ninuse++;
            return true;
        }
        pg->nwaiting++;
        ph->awt_async = wtr == VESKLIB_WTR_ASYNC;
        Queue_enq(&pg->waiter_q, &ph->wait_link);
    }
    if (wtr == VESKLIB_WTR_ASYNC)
        return false;
    Event_wait(&ph->ev, -1);
    return true;
}

void release_hdl_index(VESKLIB_GWY* pg, VESKLIB_HDLREC* ph) {
    VESKLIB_HDLREC* next = nullptr;
    bool next_async = false;
    {
        Sys_spin_guard gh(&ph->slock);
        Sys_spin_guard gg(&pg->lock);
        SYS_ASSERT(ph->awt_gwy_index == pg->index);
        ph->awt_gwy_index = VESKLIB_NO_GWY;
        LINK* pl = Queue_deq(&pg->waiter_q);
        if (pl == nullptr) {
            SYS_ASSERT(pg->ninuse >= 1 && pg->ninuse <= pg->eff_max);
            pg->ninuse--;
            return;
        }
        pg->nwaiting--;
        next = reinterpret_cast<VESKLIB_HDLREC*>(reinterpret_cast<char*>(pl) -
                                                 offsetof(VESKLIB_HDLREC, wait_link));
        SYS_ASSERT(next->code == VESKLIB_HANDLE_CODE);
        next_async = next->awt_async;
        next->awt_async = false;
    }
    // The count is the waiter's now. An asynchronous operation goes on from its connect step on the slot's
    // I/O waiter, not on this thread, which may be deep in a request or a completion of its own.
    if (next_async)
        Vesklib_post_completion(next, 1);
    else
        Event_signal(&next->ev);
}

// Frees the slot the handle holds (keeping or closing its connection) and clears the handle's fields.
void free_slot(VESKLIB_HDLREC* ph, VESKLIB_GWY* pg, bool close_conn) {
    Sys_spin_guard gg(&pg->lock);
    VESKLIB_GWYSLOT& s = pg->slots[ph->hdl_index];
    SYS_ASSERT(s.in_use && s.vesk_hdl == ph->vesk_hdl);
    // A record recycled for another gateway while this handle used it: its connection goes to the old one.
    if (ph->gwy_gen != pg->gen)
        close_conn = true;
    if (close_conn && s.comm_hdl != NULL_COMM_HDL) {
        Comm_close(&vesklib.comm, s.comm_hdl);
        s.comm_hdl = NULL_COMM_HDL;
    }
    s.in_use = false;
    s.marked = false;
    s.vesk_hdl = VESKLIB_NULL_HANDLE;
    ph->hdl_index = VESKLIB_NO_SLOT;
    ph->comm_hdl = NULL_COMM_HDL;
}

// A connection slot taken for a handle: the slot, its connection (NULL_COMM_HDL when none is open yet), and
// the gateway's address and list id as they were when the slot was taken.
struct SlotClaim {
    ULONG slot;
    COMM_HDL conn;
    COMM_HOST_ID host;
    ULONG port;
    ULONG list_id;
};

// Takes the first free connection slot of gateway pg (index g) for the handle, which holds a slot count on
// it, and points the handle at it.
SlotClaim claim_slot(VESKLIB_GWY* pg, VESKLIB_HDLREC* ph, ULONG g) {
    SlotClaim c{VESKLIB_NO_SLOT, NULL_COMM_HDL, {}, 0, 0};
    Sys_spin_guard gh(&ph->slock);
    Sys_spin_guard gg(&pg->lock);
    for (ULONG s = 0; s < pg->eff_max; ++s) {
        if (!pg->slots[s].in_use) {
            c.slot = s;
            break;
        }
    }
    SYS_ASSERT(c.slot != VESKLIB_NO_SLOT);
    VESKLIB_GWYSLOT& sl = pg->slots[c.slot];
    SYS_ASSERT(!sl.marked && sl.vesk_hdl == VESKLIB_NULL_HANDLE);
    sl.in_use = true;
    sl.vesk_hdl = ph->vesk_hdl;
    c.conn = sl.comm_hdl;
    c.host = pg->ginfo.host;
    c.port = pg->ginfo.port;
    c.list_id = pg->id;
    ph->gwy_index = g;
    ph->hdl_index = c.slot;
    ph->gwy_gen = pg->gen;
    return c;
}

// Gives back a slot whose connection could not be opened; the handle then points at no gateway. The
// handle's slot count is the caller's to release.
void unclaim_slot(VESKLIB_GWY* pg, VESKLIB_HDLREC* ph, ULONG slot) {
    {
        Sys_spin_guard gg(&pg->lock);
        VESKLIB_GWYSLOT& sl = pg->slots[slot];
        sl.in_use = false;
        sl.marked = false;
        sl.vesk_hdl = VESKLIB_NULL_HANDLE;
    }
    ph->hdl_index = VESKLIB_NO_SLOT;
    ph->gwy_index = VESKLIB_NO_GWY;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------------------------------------

VESKLIB_REMDSC* Vesklib_remdsc_get() {
    if (!g_remdsc_lock_init) {
        Spinlock_init(&g_remdsc_slock, VESKLIB_LOCK_ID_REMDSC, nullptr);
        g_remdsc_lock_init = true;
    }
    Sys_spin_guard g(&g_remdsc_slock);
    for (ULONG i = 0; i < VESK_DEF_INIT_REMDSC; ++i) {
        if (g_remdsc[i] == nullptr) {
            auto* pd =
                static_cast<VESKLIB_REMDSC*>(Sys_malloc(sizeof(VESKLIB_REMDSC), VESKLIB_ORIGIN_REMDSC));
            if (pd == nullptr)
                return nullptr;
            remdsc_init(pd, i);
            g_remdsc[i] = pd;
        }
        VESKLIB_REMDSC* pd = g_remdsc[i];
        if (pd->in_use)
            continue;
        pd->in_use = true;
        ULONG eff = vesklib.max_gwyhdl < VESKLIB_MAX_GWYHDL ? vesklib.max_gwyhdl : VESKLIB_MAX_GWYHDL;
        for (auto& gw : pd->gwy)
            gw.eff_max = eff;
        return pd;
    }
    return nullptr;
}

VESKLIB_REMDSC* Vesklib_remdsc_at(ULONG index) {
    if (index >= VESK_DEF_INIT_REMDSC || !g_remdsc_lock_init)
        return nullptr;
    Sys_spin_guard g(&g_remdsc_slock);
    return g_remdsc[index];
}

void Vesklib_remdsc_free(VESKLIB_REMDSC* pd) {
    Sys_spin_guard g(&g_remdsc_slock);
    SYS_ASSERT(pd->code == VESKLIB_REMDSC_CODE);
    remdsc_init(pd, pd->index);
}

// ---------------------------------------------------------------------------------------------------------
// Choosing gateways
// ---------------------------------------------------------------------------------------------------------

ULONG Vesklib_get_next_gwy(VESKLIB_REMDSC* pd) {
    Sys_spin_guard g(&pd->slock);
    if (pd->ngwy == 0)
        return VESKLIB_NO_GWY;
    ULONG start = pd->last_gwy < pd->ngwy ? pd->last_gwy : pd->ngwy - 1;
    ULONG i = start;
    for (ULONG steps = 0; steps < MGTI_DEF_MAX_REM_GATEWAYS; ++steps) {
        i = (i + 1) % pd->ngwy;
        if (pd->gwy[i].active || single_local_gwy(pd, i)) {
            pd->last_gwy = i;
            Sys_trace(6, "Vesklib_get_next_gwy: next active gwy for i %d %s\n", int(i),
                      Sys_ipstr(pd->gwy[i].ginfo.host));
            return i;
        }
        if (i == start)
            break;
    }
    Sys_trace(6, "Vesklib_get_next_gwy: returns NULL\n");
    return VESKLIB_NO_GWY;
}

ULONG Vesklib_get_mapped_gwy(VESKLIB_REMDSC* pd, const VESK_OBJKEY* key) {
    ULONG p = Vesklib_key_partno(key, vesklib.ignore_key_appid);
    // Keys that name a partition out of range were refused before; never index the map with one.
    SYS_ASSERT(p < PART_DEF_MAXPART);
    ULONG g = pd->partmap[p].load();
    if (g < MGTI_DEF_MAX_REM_GATEWAYS && (pd->gwy[g].active || single_local_gwy(pd, g))) {
        Sys_trace(6, "Vesklib_get_mapped_gwy: ship key %d to partno %d to host %s\n",
                  int(key->obj_id.u32_comp[0]), int(p), Sys_ipstr(pd->gwy[g].ginfo.host));
        return g;
    }
    Sys_trace(6, "Vesklib_get_mapped_gwy: mapped gwy not active; get next gwy\n");
    ULONG n = Vesklib_get_next_gwy(pd);
    if (n != VESKLIB_NO_GWY)
        return n;
    // No gateway is active: revive them all and go round robin.
    Sys_spin_guard gd(&pd->slock);
    if (pd->ngwy == 0)
        return VESKLIB_NO_GWY;
    for (ULONG i = 0; i < pd->ngwy; ++i) {
        Sys_spin_guard gg(&pd->gwy[i].lock);
        pd->gwy[i].active = true;
    }
    if (g >= pd->ngwy) {
        pd->last_gwy = (pd->last_gwy + 1) % pd->ngwy;
        return pd->last_gwy;
    }
    return g;
}

namespace {

// Marks a gateway failed; caller holds the record's lock. Its kept connection is closed unless this
// process is a remote client.
void fail_gwy_locked(VESKLIB_REMDSC* pd, VESKLIB_GWY* pg, bool trace) {
    if (trace) {
        if (vesklib.is_lcl_remcli && pg->ginfo.host == VESKLIB_LOCALHOST)
            Sys_trace(0, "VESK client lib: client cannot connect to the local VESK server.\n");
        else
            Sys_trace(0, "VESK client lib: server gateway %s unavailable.\n", Sys_ipstr(pg->ginfo.host));
    }
    pg->active = false;
    bool remote_client = vesklib.is_remcli && !vesklib.is_lcl_remcli;
    if (!remote_client && pg->comm_hdl != NULL_COMM_HDL) {
        Comm_close(&vesklib.comm, pg->comm_hdl);
        pg->comm_hdl = NULL_COMM_HDL;
    }
    pd->gwy_verno++;
}

} // namespace

void Vesklib_fail_gwy_by_gwy(VESKLIB_REMDSC* pd, VESKLIB_GWY* pg) {
    Sys_spin_guard gg(&pg->lock);
    fail_gwy_locked(pd, pg, pg->active);
}

void Vesklib_fail_gwy(VESKLIB_REMDSC* pd, ULONG index) {
    Sys_spin_guard gd(&pd->slock);
    if (index >= pd->ngwy)
        return;
    Sys_spin_guard gg(&pd->gwy[index].lock);
    fail_gwy_locked(pd, &pd->gwy[index], true);
}

// ---------------------------------------------------------------------------------------------------------
// Gateway lists
// ---------------------------------------------------------------------------------------------------------

bool Vesklib_update_gwy_list(VESKLIB_REMDSC* pd, const CLMSG_GINFO* entries, ULONG count, ULONG answering,
                             ULONG list_id, ULONG min_build) {
    Sys_spin_guard gd(&pd->slock);
    Sys_trace(6, "Vesklib_update_gwy_list: index %d old id %d new id %d num_gwy %d, premdsc %p\n",
              int(answering), answering < pd->ngwy ? int(pd->gwy[answering].id) : -1, int(list_id),
              int(count), static_cast<void*>(pd));
    pd->min_build = min_build;
    if (answering < pd->ngwy)
        pd->gwy[answering].id = list_id;
    ULONG now = now_seconds();
    for (ULONG i = 0; i < pd->ngwy; ++i) {
        Sys_spin_guard gg(&pd->gwy[i].lock);
        if (pd->gwy[i].active) {
            pd->gwy[i].active = false;
            pd->gwy[i].inactive_since = now;
        }
    }
    pd->nlisted = 0;
    bool matched_any = false;
    ULONG my_id = vesklib.my_host_id.load();
    for (ULONG e = 0; e < count; ++e) {
        const CLMSG_GINFO& gi = entries[e];
        if (gi.code != CLMSG_GINFO_CODE) {
            Sys_trace(0, "Tr [stl-ugl 0] gateway entry %u has code %x\n", e, gi.code);
            continue;
        }
        VESKLIB_GWY* pg = nullptr;
        for (ULONG i = 0; i < pd->ngwy && pg == nullptr; ++i) {
            const CLMSG_GINFO& have = pd->gwy[i].ginfo;
            if (have.port == gi.port &&
                (have.host == gi.host || (have.host == VESKLIB_LOCALHOST && my_id != 0 && gi.host == my_id)))
                pg = &pd->gwy[i];
        }
        if (pg != nullptr) {
            matched_any = true;
            Sys_spin_guard gg(&pg->lock);
            ULONG host = pg->ginfo.host;
            pg->ginfo = gi;
            if (host == VESKLIB_LOCALHOST)
                pg->ginfo.host = host; // keep reaching the local server over loopback
            pg->active = true;
        } else {
            if (pd->ngwy < MGTI_DEF_MAX_REM_GATEWAYS) {
                pg = &pd->gwy[pd->ngwy++];
            } else {
                // Recycle the record inactive longest, never this client's own host.
                ULONG best = MGTI_DEF_MAX_REM_GATEWAYS;
                for (ULONG i = 0; i < pd->ngwy; ++i) {
                    const VESKLIB_GWY& c = pd->gwy[i];
                    if (c.active || c.is_local)
                        continue;
                    if (best == MGTI_DEF_MAX_REM_GATEWAYS || c.inactive_since < pd->gwy[best].inactive_since)
                        best = i;
                }
                if (best == MGTI_DEF_MAX_REM_GATEWAYS)
                    continue;
                pg = &pd->gwy[best];
            }
            Sys_spin_guard gg(&pg->lock);
            close_gwy_conns(pg);
            pg->gen++;
            pg->ginfo = gi;
            pg->active = true;
            pg->id = 0;
            pg->inactive_since = 0;
        }
        pd->nlisted++;
        pg->is_local = my_id != 0 && (pg->ginfo.host == my_id || pg->ginfo.host == VESKLIB_LOCALHOST);
        if (pg->is_local && pg->eff_max < vesklib.max_lclcli_local_conn)
            pg->eff_max = vesklib.max_lclcli_local_conn < VESKLIB_MAX_GWYHDL ? vesklib.max_lclcli_local_conn
                                                                             : VESKLIB_MAX_GWYHDL;
    }
    for (auto& e : pd->partmap)
        e.store(VESKLIB_NO_GWY);
    for (ULONG i = 0; i < pd->ngwy; ++i) {
        if (!pd->gwy[i].active)
            continue;
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
            if (pd->gwy[i].ginfo.part_map[p / 32] & (1u << (p % 32)))
                pd->partmap[p].store(i);
    }
    pd->gwy_verno++;
    return matched_any;
}

int Vesklib_storhdl_get_gateways_int(VESKLIB_HDLREC* ph) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    SYS_ASSERT(pd != nullptr && ph->comm_hdl != NULL_COMM_HDL);
    CLMSG_HDR req, rpy;
    Vesklib_init_req(&req, CLMSG_REPL_GWY_REQ_MSG);
    req.param1 = pd->addr_choice;
    req.param2 = 1;
    int rc = Vesklib_timed_conn_write(ph, &req, sizeof req);
    if (rc != 1)
        return rc;
    ULONG n = 0;
    rc = Vesklib_timed_conn_read(ph, &rpy, sizeof rpy, sizeof rpy, &n);
    if (rc != 1)
        return rc;
    if (!Clmsg_check_reply(&req, &rpy, n, CLMSG_REPL_GWY_RPY_MSG, false) ||
        rpy.param1 > MGTI_DEF_MAX_REM_GATEWAYS)
        return -1;
    ULONG count = rpy.param1;
    CLMSG_GINFO entries[MGTI_DEF_MAX_REM_GATEWAYS];
    if (count != 0) {
        rc = Vesklib_timed_conn_read(ph, entries, count * sizeof(CLMSG_GINFO), count * sizeof(CLMSG_GINFO),
                                     &n);
        if (rc != 1)
            return rc;
    }
    Vesklib_update_gwy_list(pd, entries, count, ph->gwy_index, rpy.param2, rpy.reserved4);
    if (rpy.reserved4 != 0)
        vesklib.min_svr_build.store(rpy.reserved4);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Connection slots of remote mode
// ---------------------------------------------------------------------------------------------------------

bool Vesklib_cancel_slot_wait(VESKLIB_HDLREC* ph) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr)
        return false;
    Sys_spin_guard gh(&ph->slock);
    if (!ph->awt_async || ph->awt_gwy_index >= pd->ngwy)
        return false;
    VESKLIB_GWY* pg = &pd->gwy[ph->awt_gwy_index];
    Sys_spin_guard gg(&pg->lock);
    if (!Queue_in_q(&pg->waiter_q, &ph->wait_link))
        return false;
    Link_unlink_from_q(&ph->wait_link, &pg->waiter_q);
    pg->nwaiting--;
    ph->awt_async = false;
    ph->awt_gwy_index = VESKLIB_NO_GWY;
    return true;
}

int Vesklib_remote_comm_open(VESKLIB_HDLREC* ph, int wtr) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr)
        return -1;
    if (ph->hdl_index != VESKLIB_NO_SLOT && ph->comm_hdl != NULL_COMM_HDL)
        return 1;
    ULONG attempts =
        vesklib.min_gwy_attempts > VESKLIB_GWY_ATTEMPTS ? vesklib.min_gwy_attempts : VESKLIB_GWY_ATTEMPTS;
    for (ULONG a = 0; a < attempts; ++a) {
        ULONG g = VESKLIB_NO_GWY;
        if (ph->has_key && ph->route_key.app_id == VESKLIB_APPID_INLINE_RESULTS) {
            Sys_spin_guard gd(&pd->slock);
            for (ULONG i = 0; i < pd->ngwy; ++i)
                if (pd->gwy[i].ginfo.host == ph->route_key.obj_id.u32_comp[0] ||
                    (pd->gwy[i].is_local && ph->route_key.obj_id.u32_comp[0] == vesklib.my_host_id.load())) {
                    g = i;
                    break;
                }
        } else if (ph->has_key) {
            g = Vesklib_get_mapped_gwy(pd, &ph->route_key);
        } else {
            g = Vesklib_get_next_gwy(pd);
        }
        if (g == VESKLIB_NO_GWY) {
            if (vesklib.min_gwy_attempts == 0)
                return -1;
            Thread_sleep(VESKLIB_CONNECT_PAUSE_MS);
            Sys_spin_guard gd(&pd->slock);
            for (ULONG i = 0; i < pd->ngwy; ++i)
                pd->gwy[i].active = true;
            continue;
        }
        // An asynchronous operation resumed after a count was handed to it uses that gateway's count.
        if (ph->awt_gwy_index != VESKLIB_NO_GWY && ph->awt_gwy_index < pd->ngwy)
            g = ph->awt_gwy_index;
        VESKLIB_GWY* pg = &pd->gwy[g];
        if (ph->awt_gwy_index == VESKLIB_NO_GWY && !await_hdl_index(pg, ph, wtr))
            return 0;
        SlotClaim c = claim_slot(pg, ph, g);
        COMM_HDL conn = c.conn;
        COMM_HOST_ID host = c.host;
        ULONG slot = c.slot;
        if (conn == NULL_COMM_HDL) {
            int rc =
                Vesklib_comm_open_ext(ph, &conn, host, c.port, vesklib.max_rem_open_tries, pd->use_ssl, pd);
            if (rc != 1) {
                unclaim_slot(pg, ph, slot);
                release_hdl_index(pg, ph);
                if (rc == 0)
                    return 0;
                Vesklib_fail_gwy_by_gwy(pd, pg);
                if (vesklib.is_lcl_remcli && host == VESKLIB_LOCALHOST && pd->ngwy == 1)
                    return -1;
                continue;
            }
            Sys_spin_guard gg(&pg->lock);
            pg->slots[slot].comm_hdl = conn;
        }
        ph->gwy_id = c.list_id;
        ph->comm_hdl = conn;
        return 1;
    }
    return -1;
}

void Vesklib_remote_comm_close(VESKLIB_HDLREC* ph) {
    if (ph->hdl_index == VESKLIB_NO_SLOT) {
        if (ph->comm_hdl != NULL_COMM_HDL) {
            Comm_close(&vesklib.comm, ph->comm_hdl);
            ph->comm_hdl = NULL_COMM_HDL;
        }
        // An asynchronous operation that ended after a slot count was handed to it, before it took a
        // slot, gives the count on.
        VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
        if (pd != nullptr && ph->awt_gwy_index < pd->ngwy)
            release_hdl_index(&pd->gwy[ph->awt_gwy_index], ph);
        return;
    }
    VESKLIB_GWY* pg = gwy_of(ph);
    free_slot(ph, pg, true);
    ph->gwy_index = VESKLIB_NO_GWY;
    release_hdl_index(pg, ph);
}

int Vesklib_remote_comm_release(VESKLIB_HDLREC* ph, ULONG list_id, ULONG min_build) {
    if (ph->hdl_index == VESKLIB_NO_SLOT)
        return 1;
    if (list_id != ph->gwy_id) {
        Sys_trace(6, "Vesklib_storhdl_comm_release: gwy_ver %d cur gwy_id %d\n", int(ph->gwy_id),
                  int(list_id));
        int rc = Vesklib_storhdl_get_gateways_int(ph);
        if (rc != 1) {
            Vesklib_remote_comm_close(ph);
            return rc;
        }
    }
    VESKLIB_GWY* pg = gwy_of(ph);
    free_slot(ph, pg, false);
    ph->gwy_index = VESKLIB_NO_GWY;
    if (min_build != 0)
        vesklib.min_svr_build.store(min_build);
    if (min_build >= 1 && min_build <= VESKLIB_MIN_COMPAT_BUILD && vesklib.is_lcl_remcli &&
        (pg->is_local || pg->ginfo.host == VESKLIB_LOCALHOST)) {
        // The local server is too old for gateway access: reach it directly from now on, for good.
        Sys_trace(0, "Minimum server version %d detected; using backwards compatibility mode\n",
                  int(min_build));
        vesklib.is_lcl_remcli = false;
        vesklib.is_remcli = false;
    }
    release_hdl_index(pg, ph);
    return 1;
}

int Vesklib_remote_write_request(VESKLIB_HDLREC* ph, const struct iovec* iov, int iovcnt) {
    int rc = Vesklib_timed_conn_writev(ph, iov, iovcnt);
    if (rc == 1 || rc == 0)
        return rc;
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    VESKLIB_GWY* pg = gwy_of(ph);
    COMM_HOST_ID host;
    ULONG port;
    {
        Sys_spin_guard gg(&pg->lock);
        VESKLIB_GWYSLOT& s = pg->slots[ph->hdl_index];
        SYS_ASSERT(s.in_use && s.vesk_hdl == ph->vesk_hdl);
        Comm_close(&vesklib.comm, ph->comm_hdl);
        s.comm_hdl = NULL_COMM_HDL;
        s.marked = false;
        ph->comm_hdl = NULL_COMM_HDL;
        host = pg->ginfo.host;
        port = pg->ginfo.port;
    }
    COMM_HDL conn = NULL_COMM_HDL;
    rc = Vesklib_comm_open_ext(ph, &conn, host, port, vesklib.max_rem_open_tries, pd->use_ssl, pd);
    if (rc != 1)
        return rc;
    {
        Sys_spin_guard gg(&pg->lock);
        pg->slots[ph->hdl_index].comm_hdl = conn;
        ph->comm_hdl = conn;
    }
    rc = Vesklib_timed_conn_writev(ph, iov, iovcnt);
    if (rc == 1 || rc == 0)
        return rc;
    Sys_spin_guard gg(&pg->lock);
    Comm_close(&vesklib.comm, conn);
    pg->slots[ph->hdl_index].comm_hdl = NULL_COMM_HDL;
    ph->comm_hdl = NULL_COMM_HDL;
    return rc;
}

// ---------------------------------------------------------------------------------------------------------
// Start-up of the remote modes
// ---------------------------------------------------------------------------------------------------------

int Vesklib_remote_init(VESKLIB_REMDSC* pd, const ULONG* hosts, const ULONG* ports, ULONG n, bool use_ssl,
                        ULONG addr_choice) {
    if (pd == nullptr)
        pd = Vesklib_remdsc_get();
    if (pd == nullptr)
        return VESKLIB_ERR_CANT_INIT;
    pd->use_ssl = use_ssl;
    pd->addr_choice = addr_choice;
    {
        Sys_spin_guard gd(&pd->slock);
        for (ULONG i = 0; i < n && i < MGTI_DEF_MAX_REM_GATEWAYS; ++i) {
            VESKLIB_GWY& g = pd->gwy[i];
            g.ginfo.host = hosts[i];
            g.ginfo.port = ports[i];
            g.active = true;
            pd->ngwy++;
        }
    }
    vesklib_rc_remdsc = pd;
    // The first gateway list, fetched over a temporary handle through any configured gateway.
    VESKLIB_HANDLE h = Vesklib_open_int();
    VESKLIB_HDLREC* ph = h == VESKLIB_NULL_HANDLE ? nullptr : Vesklib_hdl_lookup(h);
    int rc = -1;
    if (ph != nullptr) {
        Lock_enter(&ph->lock, -1);
        ph->has_key = false;
        if (Vesklib_remote_comm_open(ph) == 1) {
            rc = Vesklib_storhdl_get_gateways_int(ph);
            if (rc == 1)
                rc = Vesklib_remote_comm_release(ph, ph->gwy_id, 0);
            else
                Vesklib_remote_comm_close(ph);
        }
        Lock_exit(&ph->lock);
        Vesklib_close_int(h);
    }
    if (rc != 1) {
        Sys_trace(0, "VESK client lib: client cannot initially access the VESK store.\n");
        Sys_spin_guard gd(&pd->slock);
        ULONG now = now_seconds();
        for (ULONG i = 0; i < pd->ngwy; ++i) {
            pd->gwy[i].active = false;
            pd->gwy[i].inactive_since = now;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Queries of the gateway state
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_get_partmap(uint32_t* hosts) {
    if (hosts == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr || !vesklib.is_remcli) {
        // Not a remote client (or no longer one): every partition is reached through the local server.
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
            hosts[p] = VESKLIB_LOCALHOST;
        return 1;
    }
    Sys_spin_guard gd(&pd->slock);
    bool local_single = vesklib.is_lcl_remcli && pd->ngwy == 1 &&
                        pd->gwy[0].ginfo.host == VESKLIB_LOCALHOST && pd->addr_choice == 1;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        ULONG g = pd->partmap[p].load();
        if (g < pd->ngwy && pd->gwy[g].active)
            hosts[p] = pd->gwy[g].ginfo.host;
        else
            hosts[p] = local_single ? VESKLIB_LOCALHOST : 0;
    }
    return 1;
}

extern "C" uint32_t Vesklib_get_remcli_gwy_verno(void) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    return pd != nullptr ? pd->gwy_verno.load() : 0;
}

int Vesklib_storhdl_get_gateways(VESKLIB_HANDLE hdl) {
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    Lock_enter(&ph->lock, -1);
    int rc;
    if (Vesklib_hdl_busy(ph))
        rc = VESKLIB_ERR_HANDLE_BUSY;
    else if (vesklib_rc_remdsc == nullptr || ph->hdl_index == VESKLIB_NO_SLOT ||
             ph->comm_hdl == NULL_COMM_HDL)
        rc = VESKLIB_ERR_BAD_ARGS; // the list comes over the gateway connection the handle holds
    else
        rc = Vesklib_storhdl_get_gateways_int(ph);
    Lock_exit(&ph->lock);
    return rc;
}

// ---------------------------------------------------------------------------------------------------------
// Connections to a given server without a handle (event connections, remote-store requests)
// ---------------------------------------------------------------------------------------------------------

int Vesklib_timed_comm_open_ext(COMM_HDL* pconn, VESKLIB_REMDSC* pd, COMM_HOST_ID addr, ULONG port,
                                ULONG tries) {
    int rc = Vesklib_comm_open_remote_store(pconn, addr, port, tries, pd != nullptr && pd->use_ssl, pd);
    if (rc == 1 && pd != nullptr && pd->timing_factor != 0)
        Comm_set_timing_factor(&vesklib.comm, *pconn, pd->timing_factor);
    return rc;
}

namespace {

template <class W>
int write_with_one_reconnect(COMM_HDL* pconn, VESKLIB_REMDSC* pd, const CLMSG_HDR* hdr, COMM_HOST_ID addr,
                             ULONG port, ULONG tries, W&& write, bool timed) {
    // A caller without a connection goes straight to the reconnection.
    int rc = *pconn != NULL_COMM_HDL ? write(*pconn) : -1;
    if (rc == 1)
        return 1;
    if (*pconn != NULL_COMM_HDL)
        Comm_close(&vesklib.comm, *pconn);
    *pconn = NULL_COMM_HDL;
    if (rc == 0 && timed)
        return 0;
    rc = Vesklib_timed_comm_open_ext(pconn, pd, addr, port, tries);
    if (rc != 1)
        return timed ? rc : -1;
    rc = write(*pconn);
    if (rc == 1)
        return 1;
    Comm_close(&vesklib.comm, *pconn);
    *pconn = NULL_COMM_HDL;
    return (timed && rc == 0) ? 0 : -1;
}

} // namespace

int Vesklib_write_request_ext(COMM_HDL* pconn, VESKLIB_REMDSC* pd, const CLMSG_HDR* hdr, COMM_HOST_ID addr,
                              ULONG port, ULONG tries) {
    return write_with_one_reconnect(
        pconn, pd, hdr, addr, port, tries,
        [&](COMM_HDL c) { return Comm_conn_write(&vesklib.comm, c, hdr, sizeof *hdr); }, false);
}

int Vesklib_timed_write_request_ext(COMM_HDL* pconn, VESKLIB_REMDSC* pd, const CLMSG_HDR* hdr,
                                    COMM_HOST_ID addr, ULONG port, ULONG tries) {
    return write_with_one_reconnect(
        pconn, pd, hdr, addr, port, tries,
        [&](COMM_HDL c) { return Comm_timed_conn_write(&vesklib.comm, c, hdr, sizeof *hdr); }, true);
}

int Vesklib_storhdl_comm_open_gwy_int(VESKLIB_HDLREC* ph, ULONG index) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr || index >= pd->ngwy)
        return -1;
    if (ph->hdl_index != VESKLIB_NO_SLOT && ph->comm_hdl != NULL_COMM_HDL && ph->gwy_index == index)
        return 1;
    VESKLIB_GWY* pg = &pd->gwy[index];
    {
        Sys_spin_guard gg(&pg->lock);
        if (!pg->active)
            return -1;
    }
    await_hdl_index(pg, ph, VESKLIB_WTR_SYNC);
    SlotClaim c = claim_slot(pg, ph, index);
    COMM_HDL conn = c.conn;
    COMM_HOST_ID host = c.host;
    ULONG slot = c.slot;
    if (conn == NULL_COMM_HDL) {
        int rc = Vesklib_comm_open_ext(ph, &conn, host, c.port, vesklib.max_rem_open_tries, pd->use_ssl, pd);
        if (rc != 1) {
            unclaim_slot(pg, ph, slot);
            Vesklib_fail_gwy_by_gwy(pd, pg);
            release_hdl_index(pg, ph);
            return rc;
        }
        Sys_spin_guard gg(&pg->lock);
        pg->slots[slot].comm_hdl = conn;
    }
    ph->gwy_id = c.list_id;
    ph->comm_hdl = conn;
    Sys_trace(6, "Vesklib_storhdl_comm_open_gwy: open gwy %d (h %s) index %d\n", int(index), Sys_ipstr(host),
              int(slot));
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Event connections of remote clients
// ---------------------------------------------------------------------------------------------------------

void Vesklib_gwy_adopt_conn(VESKLIB_HDLREC* ph) {
    VESKLIB_GWY* pg = gwy_of(ph);
    {
        Sys_spin_guard gh(&ph->slock);
        Sys_spin_guard gg(&pg->lock);
        if (pg->comm_hdl != NULL_COMM_HDL && pg->comm_hdl != ph->comm_hdl)
            Comm_close(&vesklib.comm, pg->comm_hdl);
        pg->comm_hdl = ph->comm_hdl;
        VESKLIB_GWYSLOT& sl = pg->slots[ph->hdl_index];
        SYS_ASSERT(sl.in_use && sl.vesk_hdl == ph->vesk_hdl);
        sl.comm_hdl = NULL_COMM_HDL; // no other request may use the event connection
        sl.in_use = false;
        sl.marked = false;
        sl.vesk_hdl = VESKLIB_NULL_HANDLE;
        ph->hdl_index = VESKLIB_NO_SLOT;
        ph->gwy_index = VESKLIB_NO_GWY;
    }
    release_hdl_index(pg, ph);
}

bool Vesklib_gwy_addr(ULONG index, COMM_HOST_ID* phost, ULONG* pport) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr || index >= MGTI_DEF_MAX_REM_GATEWAYS)
        return false;
    Sys_spin_guard gg(&pd->gwy[index].lock);
    *phost = pd->gwy[index].ginfo.host;
    *pport = pd->gwy[index].ginfo.port;
    return *phost != 0 && *pport != 0;
}

void Vesklib_gwy_forget_conn(ULONG index, COMM_HDL conn) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr || index >= MGTI_DEF_MAX_REM_GATEWAYS || conn == NULL_COMM_HDL)
        return;
    Sys_spin_guard gg(&pd->gwy[index].lock);
    if (pd->gwy[index].comm_hdl == conn)
        pd->gwy[index].comm_hdl = NULL_COMM_HDL;
}

// ---------------------------------------------------------------------------------------------------------
// Gateway scanner
// ---------------------------------------------------------------------------------------------------------

namespace {

constexpr unsigned kScanPauseMs = 20000;

// Marks every slot of an active record whose holder is idle with reply data nobody pulls; unmarks the rest.
// Returns whether any record is active. Caller holds the descriptor's lock.
bool mark_stuck_slots(VESKLIB_REMDSC* pd) {
    bool any_active = false;
    for (ULONG g = 0; g < MGTI_DEF_MAX_REM_GATEWAYS; ++g) {
        VESKLIB_GWY& gw = pd->gwy[g];
        Sys_spin_guard gg(&gw.lock);
        any_active = any_active || gw.active;
        for (ULONG i = 0; i < VESKLIB_MAX_GWYHDL; ++i) {
            VESKLIB_GWYSLOT& sl = gw.slots[i];
            sl.marked = false;
            if (!gw.active || !sl.in_use || sl.vesk_hdl == VESKLIB_NULL_HANDLE)
                continue;
            VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(sl.vesk_hdl);
            if (ph == nullptr || Lock_enter(&ph->lock, 0) != 1)
                continue;
            sl.marked = ph->busy && ph->read_data_len != 0;
            Lock_exit(&ph->lock);
        }
    }
    return any_active;
}

// A slot still marked a round later: its holder never pulled its data. The data is discarded and the
// holder's connection closed, so that the slot serves other requests again.
void free_stuck_slots(VESKLIB_REMDSC* pd) {
    for (ULONG g = 0; g < MGTI_DEF_MAX_REM_GATEWAYS; ++g) {
        VESKLIB_HANDLE stuck[VESKLIB_MAX_GWYHDL];
        ULONG n = 0;
        COMM_HOST_ID host;
        {
            Sys_spin_guard gg(&pd->gwy[g].lock);
            host = pd->gwy[g].ginfo.host;
            for (ULONG i = 0; i < VESKLIB_MAX_GWYHDL; ++i) {
                VESKLIB_GWYSLOT& sl = pd->gwy[g].slots[i];
                if (sl.marked && sl.in_use)
                    stuck[n++] = sl.vesk_hdl;
                sl.marked = false;
            }
        }
        for (ULONG i = 0; i < n; ++i) {
            VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(stuck[i]);
            if (ph == nullptr || !ph->busy || ph->read_data_len == 0)
                continue;
            Sys_trace(0, "Vesklib_gwy_scanner: flush and close gateway for h %s, index %d\n", Sys_ipstr(host),
                      int(ph->hdl_index));
            int rc = Vesklib_flush_read_data(stuck[i]);
            if (rc != 1 && rc != VESKLIB_ERR_CANT_ACCESS && rc != VESKLIB_ERR_TIMEOUT)
                Sys_trace(0, "Tr [stl-gs 0] %d\n", rc);
            Lock_enter(&ph->lock, -1);
            Vesklib_storhdl_comm_close_int(ph, false);
            Lock_exit(&ph->lock);
        }
    }
}

} // namespace

void* Vesklib_gwy_scanner(void*) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr)
        return nullptr;
    for (;;) {
        bool any_active;
        {
            Sys_spin_guard gd(&pd->slock);
            any_active = mark_stuck_slots(pd);
        }
        if (any_active) {
            Thread_sleep(kScanPauseMs);
            Vesklib_retry_pending_event_reg();
            // The descriptor's lock is not held across the flushes, which wait for the network.
            free_stuck_slots(pd);
        } else {
            Sys_spin_guard gd(&pd->slock);
            for (ULONG g = 0; g < pd->ngwy; ++g) {
                Sys_spin_guard gg(&pd->gwy[g].lock);
                pd->gwy[g].active = true;
            }
            pd->gwy_verno.fetch_add(1);
        }
        Thread_sleep(kScanPauseMs);
        Vesklib_retry_pending_event_reg();
    }
    return nullptr;
}
