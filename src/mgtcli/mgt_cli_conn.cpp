// mgt_cli handles and connections: the table of 64 handle slots with its free and idle queues, connecting a
// slot to a daemon's management port (or through the remote store's gateways, rotating among them), writing a
// request with one reconnect, closing, and re-aiming every connection after the active store changed.
//
// cli_slock guards the slots' in-use, host and connection fields and both queues. A connection value is
// installed and taken out only under it; the network work around it runs outside the lock, except the close
// message of Climgt_close.
#include <cstring>

#include "mgtcli/mgt_cli_int.h"

namespace {

CLIMGT_HDLSTATE* slot_of(LINK* plink) {
    return reinterpret_cast<CLIMGT_HDLSTATE*>(plink); // the link is the slot's first member
}

bool is_reserved(CLIMGT_HANDLE hdl) {
    return hdl == climgt.rclihdl || hdl == climgt.wclihdl;
}

// Takes a free slot for host; null when none is free.
CLIMGT_HDLSTATE* take_free_slot(ULONG host) {
    Sys_spin_guard g(&climgt.cli_slock);
    LINK* plink = Queue_deq(&climgt.freeq);
    if (plink == nullptr)
        return nullptr;
    CLIMGT_HDLSTATE* s = slot_of(plink);
    s->in_use = 1;
    s->host_id = host;
    s->pending_len = 0;
    s->conn = NULL_COMM_HDL;
    return s;
}

// Gives an allocated slot back to the free queue (its connection must be closed).
void give_back_slot(CLIMGT_HDLSTATE* s) {
    Sys_spin_guard g(&climgt.cli_slock);
    if (Link_inuse(&s->link))
        Link_unlink(&s->link);
    s->host_id = 0;
    s->in_use = 0;
    s->pending_len = 0;
    Queue_enq(&climgt.freeq, &s->link);
}

COMM_HDL current_conn(const COMM_HDL* pconn) {
    Sys_spin_guard g(&climgt.cli_slock);
    return *pconn;
}

// One connect to a daemon at the management port; a failed connect leaves the socket unusable, so each
// attempt starts with a new endpoint.
COMM_HDL connect_host(ULONG host) {
    COMM_HDL e = Comm_create_endpoint(&climgt.comm, TRUE, FALSE, 0, FALSE);
    if (e == NULL_COMM_HDL)
        return NULL_COMM_HDL;
    if (Comm_connect(&climgt.comm, e, host, climgt.mgt_port, climgt.use_ssl ? TRUE : FALSE) == 1)
        return e;
    Comm_close(&climgt.comm, e);
    return NULL_COMM_HDL;
}

// One round over the remote store's gateways, starting at gwy_index. A gateway that connects stays in
// gwy_index so that the next connection starts there; each failed one moves it on.
COMM_HDL connect_gateways() {
    MGTI_REM_GATEWAY gws[MGTI_OLD_MAX_REM_GATEWAYS];
    ULONG n;
    {
        Lock_enter(&climgt.rc_lock, -1);
        const MGTI_REM_INFO& r = climgt.rc_cliinfo.rem_info[0];
        n = r.num_gateways < MGTI_OLD_MAX_REM_GATEWAYS ? r.num_gateways : MGTI_OLD_MAX_REM_GATEWAYS;
        std::memcpy(gws, r.gateways, sizeof gws);
        Lock_exit(&climgt.rc_lock);
    }
    if (n == 0)
        return NULL_COMM_HDL;
    ULONG idx = climgt.gwy_index;
    if (idx >= n)
        idx = 0;
    for (ULONG k = 0; k < n; ++k) {
        const MGTI_REM_GATEWAY& gw = gws[idx];
        if (gw.ip != 0) {
            COMM_HDL e = Comm_create_endpoint(&climgt.comm, TRUE, FALSE, 0, FALSE);
            if (e == NULL_COMM_HDL)
                return NULL_COMM_HDL;
            int rc = Comm_timed_conn_connect(&climgt.comm, e, gw.ip, climgt.mgt_port,
                                             climgt.use_ssl ? TRUE : FALSE);
            if (rc == 1) {
                climgt.gwy_index = idx;
                return e;
            }
            if (rc == 0)
                Sys_trace(0, "Vesk mgt lib: Timeout occurred connecting to %s:%d\n", Sys_ipstr(gw.ip),
                          int(climgt.mgt_port.load()));
            Comm_close(&climgt.comm, e);
        }
        idx = (idx + 1 >= n) ? 0 : idx + 1;
        climgt.gwy_index = idx;
    }
    return NULL_COMM_HDL;
}

// Installs a new connection unless another thread connected the slot meanwhile.
void install_conn(COMM_HDL* pconn, COMM_HDL c) {
    bool spare;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        spare = *pconn != NULL_COMM_HDL;
        if (!spare)
            *pconn = c;
    }
    if (spare)
        Comm_close(&climgt.comm, c);
}

void write_close_msg(COMM_HDL c) {
    MGTMSG_HDR m = Mgtmsg_request(MGTMSG_CLOSE_MSG, 0, 0);
    (void)Comm_conn_write(&climgt.comm, c, &m, sizeof m);
}

// A new handle to host, connected; CLIMGT_NULL_HANDLE when no slot is free or the connect fails.
CLIMGT_HANDLE open_handle(ULONG host) {
    if (host == 0 || climgt.cleaned_up)
        return CLIMGT_NULL_HANDLE;
    CLIMGT_HDLSTATE* s = take_free_slot(host);
    if (s == nullptr)
        return CLIMGT_NULL_HANDLE;
    if (Climgt_open_comm(&s->conn, host) != 1) {
        give_back_slot(s);
        return CLIMGT_NULL_HANDLE;
    }
    return s->index;
}

// Step 3 of Climgt_get_handle: the first handle of a library that is not open yet aims it anew.
bool open_library_for_handles() {
    if (climgt.is_remcli) {
        // A file that cannot be read leaves the working copy (and its credential texts) as it was.
        if (Climgt_reread_working_copy() != 1)
            return false;
        Lock_enter(&climgt.rc_lock, -1);
        const bool selected = climgt.selected_store;
        if (!selected)
            Climgt_use_working_copy();
        Lock_exit(&climgt.rc_lock);
        if (!selected)
            Climgt_remcli_setup_selected_store();
        Lock_enter(&climgt.rc_lock, -1);
        bool configured = Climgt_remcli_access_configured(&climgt.rc_cliinfo);
        Lock_exit(&climgt.rc_lock);
        if (!configured)
            return false;
        Climgt_aim_at_gateways();
    } else {
        MGTI_HOST_INFO h;
        Params_init(&h);
        if (Params_read(&h) != 1)
            return false;
        climgt.mgt_port = h.disc_port;
    }
    climgt.is_open = true;
    return true;
}

} // namespace

void Climgt_slots_init() {
    Queue_init(&climgt.freeq, CLIMGT_FREEQ_ID);
    Queue_init(&climgt.hdlq, CLIMGT_HDLQ_ID);
    Spinlock_init(&climgt.cli_slock, CLIMGT_LOCK_ID, nullptr);
    for (ULONG i = 0; i < CLIMGT_DEF_MAX_HANDLES; ++i) {
        CLIMGT_HDLSTATE& s = climgt.slots[i];
        Link_init(&s.link);
        s.index = i;
        s.host_id = 0;
        s.in_use = 0;
        s.pending_len = 0;
        s.conn = NULL_COMM_HDL;
        Lock_init(&s.req_lock);
        Queue_enq(&climgt.freeq, &s.link);
    }
}

int Climgt_setup_reserved_handles(bool open_handles) {
    ULONG host = climgt.mgt_addr;
    CLIMGT_HDLSTATE* r = take_free_slot(host);
    SYS_ASSERT(r != nullptr);
    climgt.rclihdl = r->index;
    if (open_handles) {
        int rc = Climgt_open_comm(&r->conn, host);
        if (rc != 1) {
            give_back_slot(r);
            climgt.rclihdl = CLIMGT_NULL_HANDLE;
            return rc;
        }
    }
    CLIMGT_HDLSTATE* w = take_free_slot(host);
    SYS_ASSERT(w != nullptr);
    climgt.wclihdl = w->index;
    if (open_handles) {
        int rc = Climgt_open_comm(&w->conn, host);
        if (rc != 1) {
            Climgt_close(climgt.rclihdl);
            give_back_slot(w);
            climgt.wclihdl = CLIMGT_NULL_HANDLE;
            return rc;
        }
    }
    climgt.is_open = true;
    return 1;
}

CLIMGT_HDLSTATE* Climgt_get_open_clihdl(CLIMGT_HANDLE hdl, ULONG* phost, bool* popen_failed) {
    *popen_failed = false;
    if (!climgt.is_open || hdl >= CLIMGT_DEF_MAX_HANDLES)
        return nullptr;
    CLIMGT_HDLSTATE* s = &climgt.slots[hdl];
    ULONG host;
    bool connected;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        if (!s->in_use)
            return nullptr;
        host = s->host_id;
        connected = s->conn != NULL_COMM_HDL;
    }
    if (!connected && Climgt_open_comm(&s->conn, host) != 1) {
        *popen_failed = true;
        return nullptr;
    }
    *phost = host;
    return s;
}

int Climgt_open_comm(COMM_HDL* pconn, ULONG host) {
    if (current_conn(pconn) != NULL_COMM_HDL)
        return 1;
    if (host == 0 || climgt.cleaned_up)
        return -1;
    // During start-up one attempt: a daemon that is not there is reported at once.
    const int attempts = climgt.is_open ? climgt.ntries.load() : 1;
    for (int a = 0; a < attempts; ++a) {
        if (a > 0)
            Thread_sleep(unsigned(climgt.retry_wait_ms.load()));
        COMM_HDL c = (host == CLIMGT_GWY_HOST) ? connect_gateways() : connect_host(host);
        if (c != NULL_COMM_HDL) {
            install_conn(pconn, c);
            return 1;
        }
    }
    if (!climgt.open_handles) {
        Climgt_cleanup_host(host);
        climgt.is_open = false;
    }
    return -1;
}

int Climgt_write_request(COMM_HDL* pconn, ULONG host, const void* buf, ULONG len) {
    COMM_HDL c = current_conn(pconn);
    if (c != NULL_COMM_HDL && Comm_conn_write(&climgt.comm, c, buf, len) == 1)
        return 1;
    Climgt_close_comm(pconn);
    int rc = Climgt_open_comm(pconn, host);
    if (rc != 1)
        return rc;
    c = current_conn(pconn);
    if (c != NULL_COMM_HDL && Comm_conn_write(&climgt.comm, c, buf, len) == 1)
        return 1;
    Climgt_close_comm(pconn);
    return -1;
}

int Climgt_close_comm(COMM_HDL* pconn) {
    COMM_HDL c;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        c = *pconn;
        *pconn = NULL_COMM_HDL;
    }
    if (c == NULL_COMM_HDL)
        return 1;
    climgt.is_disc = true;
    return Comm_close(&climgt.comm, c);
}

void Climgt_cleanup_host(ULONG host) {
    // Idle handles are allocated slots too, so one walk over the table covers them.
    for (CLIMGT_HDLSTATE& s : climgt.slots) {
        bool match;
        {
            Sys_spin_guard g(&climgt.cli_slock);
            match = s.in_use && (host == 0 || s.host_id == host);
            // A body announced on the connection goes with it.
            if (match)
                s.pending_len = 0;
        }
        if (match)
            Climgt_close_comm(&s.conn);
    }
}

CLIMGT_HANDLE Climgt_open(uint32_t host_id) {
    if (Climgt_init_ex(1) != 1)
        return CLIMGT_NULL_HANDLE;
    return open_handle(host_id);
}

int Climgt_close(CLIMGT_HANDLE hdl) {
    if (!climgt.init)
        return CLIMGT_ERR_NOT_STARTED;
    if (hdl >= CLIMGT_DEF_MAX_HANDLES)
        return CLIMGT_ERR_BAD_HANDLE;
    CLIMGT_HDLSTATE* s = &climgt.slots[hdl];
    COMM_HDL c;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        if (!s->in_use)
            return CLIMGT_ERR_BAD_HANDLE;
        c = s->conn;
        if (c != NULL_COMM_HDL) {
            write_close_msg(c);
            s->conn = NULL_COMM_HDL;
        }
        s->pending_len = 0;
    }
    if (c != NULL_COMM_HDL) {
        Comm_close(&climgt.comm, c);
        climgt.is_disc = true;
    }
    if (!is_reserved(hdl))
        give_back_slot(s);
    return 1;
}

int Climgt_free_handle(CLIMGT_HANDLE hdl) {
    if (!climgt.init)
        return CLIMGT_ERR_CANT_START;
    if (hdl >= CLIMGT_DEF_MAX_HANDLES || is_reserved(hdl))
        return CLIMGT_ERR_BAD_HANDLE;
    CLIMGT_HDLSTATE* s = &climgt.slots[hdl];
    Sys_spin_guard g(&climgt.cli_slock);
    // A handle given back twice is already idle: queueing it again would hand it out twice.
    if (!s->in_use || Link_inuse(&s->link))
        return CLIMGT_ERR_BAD_HANDLE;
    Queue_enq(&climgt.hdlq, &s->link);
    return 1;
}

CLIMGT_HANDLE Climgt_get_handle() {
    if (!climgt.init || climgt.cleaned_up)
        return CLIMGT_NULL_HANDLE;
    if (climgt.is_open)
        Climgt_refresh_parameters(true);
    else if (!open_library_for_handles())
        return CLIMGT_NULL_HANDLE;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        LINK* plink = Queue_deq(&climgt.hdlq);
        if (plink != nullptr)
            return slot_of(plink)->index;
    }
    CLIMGT_HANDLE h = open_handle(climgt.mgt_addr);
    if (h != CLIMGT_NULL_HANDLE)
        climgt.is_open = true;
    return h;
}

void Climgt_reconnect() {
    Sys_trace(0, "VESK mgt lib: attempt to reconnect to a store\n");
    climgt.store_changed = true;
    const bool was_configured = climgt.remcli_config;
    Climgt_storinfo_invalidate();

    // The provider runs without rc_lock (it may take its whole time limit); it publishes under the lock.
    Lock_enter(&climgt.rc_lock, -1);
    const bool selected = climgt.selected_store;
    Lock_exit(&climgt.rc_lock);
    if (!selected)
        Climgt_remcli_setup_selected_store();
    Lock_enter(&climgt.rc_lock, -1);
    bool configured = Climgt_remcli_access_configured(&climgt.rc_cliinfo);
    Lock_exit(&climgt.rc_lock);
    if (configured) {
        Climgt_aim_at_gateways();
    } else {
        Sys_trace(0, "VESK mgt lib: remote client access is not yet configured (reconnect).\n");
        climgt.mgt_addr = 0;
        climgt.remcli_config = false;
    }

    for (CLIMGT_HDLSTATE& s : climgt.slots) {
        {
            Sys_spin_guard g(&climgt.cli_slock);
            if (!s.in_use)
                continue;
        }
        if (s.index == climgt.wclihdl) {
            // Closing without the request lock ends a change wait blocked on this connection.
            Climgt_close_comm(&s.conn);
            climgt.wclihdl_closed = true;
            continue;
        }
        Lock_enter(&s.req_lock, -1);
        COMM_HDL c = current_conn(&s.conn);
        if (c != NULL_COMM_HDL) {
            write_close_msg(c);
            Climgt_close_comm(&s.conn);
            s.pending_len = 0;
        }
        if (climgt.remcli_config) {
            {
                Sys_spin_guard g(&climgt.cli_slock);
                s.host_id = CLIMGT_GWY_HOST;
            }
            (void)Climgt_open_comm(&s.conn, CLIMGT_GWY_HOST);
        }
        Lock_exit(&s.req_lock);
    }

    Climgt_storinfo_invalidate();
    if (!was_configured && climgt.remcli_config && climgt.rclihdl == CLIMGT_NULL_HANDLE)
        (void)Climgt_setup_reserved_handles(climgt.open_handles);
}
