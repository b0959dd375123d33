// storlib handles, slots, timers and request I/O: the handle tables and the handle calls, the per-slot
// operation timer that cuts off network steps which outlive the access time, the timed connection
// wrappers, opening connections with retries, writing a request header with one reconnection, and the
// small requests (host id, clear objects, maximum client cache size).
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"
#include "common/3p_hash.h"

// ---------------------------------------------------------------------------------------------------------
// Handle tables
// ---------------------------------------------------------------------------------------------------------

namespace {

// Allocates the next table of 100 handle records; caller holds cli_slock. false when 100 tables exist or
// no memory is left.
bool hdl_table_add() {
    if (vesklib.nhdl_tables >= VESKLIB_MAX_HDL_TABLES)
        return false;
    auto* tbl = static_cast<VESKLIB_HDLREC*>(
        Sys_malloc(sizeof(VESKLIB_HDLREC) * VESKLIB_HDLS_PER_TABLE, VESKLIB_ORIGIN_HDL_TABLE));
    if (tbl == nullptr)
        return false;
    ULONG t = vesklib.nhdl_tables;
    for (ULONG i = 0; i < VESKLIB_HDLS_PER_TABLE; ++i) {
        VESKLIB_HDLREC* ph = &tbl[i];
        Link_init(&ph->link);
        Link_init(&ph->tmr_link);
        Link_init(&ph->wait_link);
        Link_init(&ph->io_link);
        ph->code = VESKLIB_HANDLE_CODE;
        ph->vesk_hdl = (t << 16) | i;
        ph->gwy_index = VESKLIB_NO_GWY;
        ph->awt_gwy_index = VESKLIB_NO_GWY;
        ph->hdl_index = VESKLIB_NO_SLOT;
        Lock_init(&ph->lock);
        Spinlock_init(&ph->slock, VESKLIB_LOCK_ID_HDL, nullptr);
        Event_init(&ph->ev);
        Queue_enq(&vesklib.free_hdl_q, &ph->link);
    }
    vesklib.hdl_tables[t] = tbl;
    vesklib.nhdl_tables = t + 1;
    return true;
}

VESKLIB_SLRES* slot_of(VESKLIB_HDLREC* ph) {
    return &vesklib.pslres[ph->vesk_hdl % vesklib.nslr];
}

} // namespace

int Vesklib_hdl_tables_init() {
    Sys_spin_guard g(&vesklib.cli_slock);
    return hdl_table_add() ? 1 : VESKLIB_ERR_NO_MEMORY;
}

VESKLIB_HDLREC* Vesklib_hdl_lookup(VESKLIB_HANDLE hdl) {
    if (hdl > VESKLIB_MAX_HDL_VALUE)
        return nullptr;
    ULONG t = hdl >> 16, e = hdl & 0xFFFF;
    if (e >= VESKLIB_HDLS_PER_TABLE)
        return nullptr;
    VESKLIB_HDLREC* ph;
    {
        Sys_spin_guard g(&vesklib.cli_slock);
        if (t >= vesklib.nhdl_tables)
            return nullptr;
        ph = &vesklib.hdl_tables[t][e];
    }
    SYS_ASSERT(ph->code == VESKLIB_HANDLE_CODE && ph->vesk_hdl == hdl);
    return ph->in_use ? ph : nullptr;
}

int Vesklib_enter_hdl(VESKLIB_HANDLE hdl, VESKLIB_HDLREC** pph) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    *pph = Vesklib_hdl_lookup(hdl);
    return *pph == nullptr ? VESKLIB_ERR_BAD_HANDLE : 1;
}

int Vesklib_enter_hdl_key(VESKLIB_HANDLE hdl, VESK_OBJKEY* key, VESKLIB_HDLREC** pph) {
    int rc = Vesklib_enter_hdl(hdl, pph);
    return rc == 1 ? Vesklib_check_key(key) : rc;
}

extern "C" VESKLIB_HANDLE Vesklib_open_ext(const uint8_t* pguid) {
    if (Vesklib_ensure_init() != 1)
        return VESKLIB_NULL_HANDLE;
    return Vesklib_open_int(pguid);
}

VESKLIB_HANDLE Vesklib_open_int(const uint8_t* pguid) {
    VESKLIB_HDLREC* ph;
    {
        Sys_spin_guard g(&vesklib.cli_slock);
        if (Queue_empty(&vesklib.free_hdl_q) && !hdl_table_add())
            return VESKLIB_NULL_HANDLE;
        ph = reinterpret_cast<VESKLIB_HDLREC*>(Queue_deq(&vesklib.free_hdl_q));
        SYS_ASSERT(ph != nullptr && ph->code == VESKLIB_HANDLE_CODE && !ph->in_use);
        ph->in_use = true;
    }
    ph->hdl_index = VESKLIB_NO_SLOT;
    if (pguid != nullptr) {
        ph->use_guid = true;
        std::memcpy(ph->guid, pguid, 16);
        ph->guid_hash = Tpm_hash_sfh(pguid, 16);
    }
    return ph->vesk_hdl;
}

extern "C" VESKLIB_HANDLE Vesklib_open(void) {
    return Vesklib_open_ext(nullptr);
}

extern "C" int Vesklib_handle_ready(VESKLIB_HANDLE hdl) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    Lock_enter(&ph->lock, -1);
    bool busy = ph->busy;
    Lock_exit(&ph->lock);
    Sys_spin_guard g(&ph->slock);
    return (busy || Vesklib_hdl_busy(ph)) ? VESKLIB_ERR_HANDLE_BUSY : 1;
}

extern "C" int Vesklib_close(VESKLIB_HANDLE hdl) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    // A handle whose asynchronous operation runs (its I/O waiter may be using the connection) or whose
    // operation's data waits is not closed under it: the operation ends or is cancelled first.
    if (VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl)) {
        Sys_spin_guard g(&ph->slock);
        if (ph->async_in_progress || ph->async_reading)
            return VESKLIB_ERR_HANDLE_BUSY;
    }
    return Vesklib_close_int(hdl);
}

int Vesklib_close_int(VESKLIB_HANDLE hdl) {
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    Lock_enter(&ph->lock, -1);
    Vesklib_stop_hdl_timer(ph);
    Vesklib_storhdl_comm_close_int(ph, false);
    if (ph->comm_hdl != NULL_COMM_HDL) {
        Comm_close(&vesklib.comm, ph->comm_hdl);
        ph->comm_hdl = NULL_COMM_HDL;
    }
    {
        Sys_spin_guard g(&ph->slock);
        ph->busy = false;
        ph->async_in_progress = false;
        ph->async_reading = false;
        ph->use_guid = false;
        std::memset(ph->guid, 0, sizeof ph->guid);
        ph->guid_hash = 0;
        ph->gwy_index = VESKLIB_NO_GWY;
        ph->awt_gwy_index = VESKLIB_NO_GWY;
        ph->hdl_index = VESKLIB_NO_SLOT;
        ph->gwy_id = 0;
        ph->has_key = false;
        std::memset(&ph->route_key, 0, sizeof ph->route_key);
        std::memset(&ph->read_key, 0, sizeof ph->read_key);
        ph->read_data_len = 0;
        ph->read_gwy_id = 0;
        ph->read_recoverable = false;
        ph->timed_out = false;
    }
    Lock_exit(&ph->lock);
    Sys_spin_guard g(&vesklib.cli_slock);
    ph->in_use = false;
    Queue_enq(&vesklib.free_hdl_q, &ph->link);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Operation timer
// ---------------------------------------------------------------------------------------------------------

int Vesklib_slots_init(ULONG nslr) {
    auto* pslres =
        static_cast<VESKLIB_SLRES*>(Sys_malloc(sizeof(VESKLIB_SLRES) * nslr, VESKLIB_ORIGIN_SLRES));
    if (pslres == nullptr)
        return VESKLIB_ERR_NO_MEMORY;
    for (ULONG i = 0; i < nslr; ++i) {
        VESKLIB_SLRES* ps = &pslres[i];
        ps->code = VESKLIB_SLRES_CODE;
        ps->index = i;
        ps->tick = VESKLIB_TICK_START;
        Spinlock_init(&ps->timer_lock, VESKLIB_LOCK_ID_SLOT_TMR, nullptr);
        Event_init(&ps->timer_ev);
        Queue_init(&ps->timer_q, VESKLIB_QUEUE_ID_SLOT_TMR);
        Spinlock_init(&ps->io_lock, VESKLIB_LOCK_ID_SLOT_IO, nullptr);
        Queue_init(&ps->io_q, VESKLIB_QUEUE_ID_SLOT_IO);
    }
    vesklib.pslres = pslres;
    vesklib.nslr = nslr;
    for (ULONG i = 0; i < nslr; ++i) {
        pslres[i].timer_tid = Thread_fork(Vesklib_hdl_timer, &pslres[i]);
        if (pslres[i].timer_tid == NULLTHREADID)
            Sys_trace(0, "VESK client lib: cannot create access timer thread.\n");
    }
    return 1;
}

void Vesklib_start_hdl_timer(VESKLIB_HDLREC* ph, ULONG op, COMM_HDL conn) {
    VESKLIB_SLRES* ps = slot_of(ph);
    Sys_spin_guard g(&ps->timer_lock);
    if (Queue_in_q(&ps->timer_q, &ph->tmr_link))
        Link_unlink_from_q(&ph->tmr_link, &ps->timer_q);
    ph->timed_out = false;
    ph->tmr_op = op;
    ph->tmr_conn = conn;
    ph->tmr_deadline = ps->tick + VESKLIB_TMR_TICKS;
    Queue_enq(&ps->timer_q, &ph->tmr_link);
    if (ps->timer_waiting) {
        ps->timer_waiting = false;
        Event_signal(&ps->timer_ev);
    }
}

void Vesklib_stop_hdl_timer(VESKLIB_HDLREC* ph) {
    if (vesklib.pslres == nullptr)
        return;
    VESKLIB_SLRES* ps = slot_of(ph);
    Sys_spin_guard g(&ps->timer_lock);
    ph->tmr_op = 0;
    ph->tmr_conn = NULL_COMM_HDL;
    ph->tmr_deadline = 0;
    if (Queue_in_q(&ps->timer_q, &ph->tmr_link))
        Link_unlink_from_q(&ph->tmr_link, &ps->timer_q);
}

// One per slot. Every deadline is the tick at arming plus 5 and the queue is first in, first out, so the
// queue is ordered by deadline. An expired connection is reset, not closed: the handle's owner is still
// blocked in it and closes it when the step returns, so a connection number is never reused under it.
// The reset happens under the slot's timer lock, which Vesklib_stop_hdl_timer also takes, so a handle
// that stopped its timer never has a later connection reset by this round.
void* Vesklib_hdl_timer(void* arg) {
    auto* ps = static_cast<VESKLIB_SLRES*>(arg);
    SYS_ASSERT(ps != nullptr && ps->code == VESKLIB_SLRES_CODE);
    for (;;) {
        bool empty;
        {
            Sys_spin_guard g(&ps->timer_lock);
            empty = Queue_empty(&ps->timer_q);
            if (empty)
                ps->timer_waiting = true;
        }
        if (empty) {
            Event_wait(&ps->timer_ev, -1);
            continue;
        }
        Thread_sleep(vesklib.timer_tout);
        Sys_spin_guard g(&ps->timer_lock);
        ps->tick = ps->tick + 1;
        for (;;) {
            LINK* pl = Queue_front(&ps->timer_q);
            if (pl == nullptr)
                break;
            auto* ph = reinterpret_cast<VESKLIB_HDLREC*>(reinterpret_cast<char*>(pl) -
                                                         offsetof(VESKLIB_HDLREC, tmr_link));
            SYS_ASSERT(ph->code == VESKLIB_HANDLE_CODE);
            if (ph->tmr_deadline != ps->tick)
                break;
            Link_unlink_from_q(&ph->tmr_link, &ps->timer_q);
            ph->timed_out = true;
            ph->tmr_deadline = 0;
            if (ph->tmr_conn != NULL_COMM_HDL)
                Comm_close_with_reset_for_timer(&vesklib.comm, ph->tmr_conn);
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Timed connection wrappers
// ---------------------------------------------------------------------------------------------------------

namespace {

template <class F> int timed(VESKLIB_HDLREC* ph, ULONG op, F&& f) {
    if (vesklib.max_access_time_ms == 0)
        return f();
    Vesklib_start_hdl_timer(ph, op, ph->comm_hdl);
    int rc = f();
    Vesklib_stop_hdl_timer(ph);
    return ph->timed_out ? 0 : rc;
}

} // namespace

int Vesklib_timed_conn_read(VESKLIB_HDLREC* ph, void* buf, ULONG min, ULONG max, ULONG* pcount) {
    ULONG n = 0;
    // Bytes the connection has already read ahead (the data behind a reply header, mostly) are taken
    // without a timer: the read cannot block.
    if (min != 0 && min == max && Comm_conn_read_buffered(&vesklib.comm, ph->comm_hdl, buf, min) == 1) {
        if (pcount)
            *pcount = min;
        return 1;
    }
    int rc = timed(ph, VESKLIB_TMR_READ,
                   [&] { return Comm_conn_read(&vesklib.comm, ph->comm_hdl, buf, max, min, &n); });
    if (pcount)
        *pcount = n;
    return rc;
}

int Vesklib_timed_conn_write(VESKLIB_HDLREC* ph, const void* buf, ULONG len) {
    return timed(ph, VESKLIB_TMR_WRITE,
                 [&] { return Comm_conn_write(&vesklib.comm, ph->comm_hdl, buf, len); });
}

int Vesklib_timed_conn_writev(VESKLIB_HDLREC* ph, const struct iovec* iov, int iovcnt) {
    return timed(ph, VESKLIB_TMR_WRITE,
                 [&] { return Comm_conn_writev(&vesklib.comm, ph->comm_hdl, iov, iovcnt); });
}

int Vesklib_timed_conn_write_mult(VESKLIB_HDLREC* ph, const void* buf, ULONG len) {
    return timed(ph, VESKLIB_TMR_WRITE_MULT, [&] {
        return Comm_conn_write_mult(&vesklib.comm, ph->comm_hdl, buf, len, VESKLIB_XFR1MAX, VESKLIB_XFRMAX);
    });
}

int Vesklib_timed_conn_flush(VESKLIB_HDLREC* ph, ULONG len) {
    return timed(ph, VESKLIB_TMR_FLUSH, [&] { return Comm_conn_flush(&vesklib.comm, ph->comm_hdl, len); });
}

// ---------------------------------------------------------------------------------------------------------
// Opening connections and writing headers
// ---------------------------------------------------------------------------------------------------------

void Vesklib_init_req(CLMSG_HDR* hdr, ULONG msg_type) {
    Clmsg_init_req(hdr, msg_type, vesklib.pid, vesklib.init_count.load(), vesklib.is_lcl_remcli);
}

int Vesklib_req_host_id_hdl(VESKLIB_HDLREC* ph, COMM_HDL conn, ULONG* pid) {
    CLMSG_HDR req, rpy;
    Vesklib_init_req(&req, CLMSG_HOST_IP_REQ_MSG);
    *pid = 0;
    // With a handle the exchange is timed as the handle's requests are: under its operation timer when the
    // library has an access time, and not at all without one, where every request waits for its reply. A
    // server that has taken the connection answers once its receiver runs, which on a busy host, or while
    // the daemon gives back the memory of a clear, can take well over the connection layer's half second.
    // Without a handle (a remote store's connection) the connection layer's own timer bounds it.
    ULONG n = 0;
    int rc;
    if (ph != nullptr) {
        const bool timed = vesklib.max_access_time_ms != 0;
        if (timed)
            Vesklib_start_hdl_timer(ph, VESKLIB_TMR_WRITE, conn);
        rc = Comm_conn_write(&vesklib.comm, conn, &req, sizeof req);
        if (rc == 1) {
            if (timed)
                Vesklib_start_hdl_timer(ph, VESKLIB_TMR_READ, conn);
            rc = Comm_conn_read(&vesklib.comm, conn, &rpy, sizeof rpy, sizeof rpy, &n);
        }
        if (timed) {
            Vesklib_stop_hdl_timer(ph);
            if (ph->timed_out)
                return 0;
        }
    } else {
        rc = Comm_timed_conn_write(&vesklib.comm, conn, &req, sizeof req);
        if (rc == 1)
            rc = Comm_timed_conn_read(&vesklib.comm, conn, &rpy, sizeof rpy, sizeof rpy, &n);
    }
    if (rc != 1)
        return rc == 0 ? 0 : -1;
    if (!Clmsg_check_reply(&req, &rpy, n, CLMSG_HOST_IP_RPY_MSG, false))
        return -1;
    if (rpy.reserved4 != 0)
        vesklib.min_svr_build.store(rpy.reserved4);
    *pid = rpy.param1;
    return 1;
}

namespace {

// Opens a connection with tries and pauses. The variant for requests without a handle (remote_store)
// always uses the connection layer's timed connect, makes every try, and names itself in the trace of a
// host id it learns.
// Whether a connection reached through a store's effective address arrived at the wanted server: the
// server's host id must be the wanted gateway's address. 1 yes, 0 another server, -1 no answer.
int reached_wanted(VESKLIB_HDLREC* ph, COMM_HDL conn, COMM_HOST_ID want) {
    Sys_trace(0, "Attempting to connect to host %s\n", Sys_ipstr(want));
    ULONG id = 0;
    int rc = Vesklib_req_host_id_hdl(ph, conn, &id);
    if (rc != 1)
        return -1;
    return id == want ? 1 : 0;
}

int comm_open(VESKLIB_HDLREC* ph, COMM_HDL* pconn, COMM_HOST_ID addr, ULONG port, ULONG tries, bool use_ssl,
              bool remote_store, const VESKLIB_REMDSC* pd) {
    if (addr == 0 || port == 0) {
        Sys_trace(
            0, "Vesk_client_lib: cannot open server or remote store; invalid target (IP addr %s port %d)\n",
            Sys_ipstr(addr), int(port));
        return -1;
    }
    if (*pconn != NULL_COMM_HDL)
        return 1;
    if (use_ssl) {
        // TLS is set up once per process, before the first TLS connection.
        static bool ssl_tried = false;
        static bool ssl_ok = false;
        Sys_spin_guard g(&vesklib.cli_slock);
        if (!ssl_tried) {
            ssl_tried = true;
            ssl_ok = Comm_SSL_init(&vesklib.comm, COMM_SSL_CLIENT) == 1;
        }
        if (!ssl_ok) {
            Sys_trace(0, "Error initializing SSL communications. (2)\n");
            return -1;
        }
    }
    ULONG my_id = vesklib.my_host_id.load();
    if (my_id != 0 && addr == my_id)
        addr = VESKLIB_LOCALHOST;
    // A store behind an effective address: every connection goes there until one reaches the wanted
    // gateway, so the tries are multiplied by the gateways that may answer.
    const COMM_HOST_ID want = addr;
    const bool via_eff = pd != nullptr && pd->use_eff_addr && pd->eff_addr != 0 && pd->eff_port != 0;
    if (via_eff) {
        addr = pd->eff_addr;
        port = pd->eff_port;
        tries *= 64;
    }
    // A local client acting as a remote client whose only gateway is the local server does not wait for
    // a server that is down: its requests report that at once.
    bool only_local_gwy = false;
    if (!remote_store && vesklib.is_lcl_remcli && addr == VESKLIB_LOCALHOST) {
        VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
        only_local_gwy = pd != nullptr && pd->ngwy == 1;
    }
    COMM_HDL conn = NULL_COMM_HDL;
    for (ULONG t = 0; t < tries; ++t) {
        if (conn == NULL_COMM_HDL) {
            conn = Comm_create_endpoint(&vesklib.comm, TRUE, FALSE, 0, FALSE);
            if (conn == NULL_COMM_HDL) {
                if (t + 1 < tries)
                    Thread_sleep(VESKLIB_CONNECT_PAUSE_MS);
                continue;
            }
            // Every read of a service connection goes through the connection layer, so a reply header
            // and the data after it may come in with one receive (a TLS connection reads whole records
            // anyway). Without the buffer the connection simply reads as before.
            if (!use_ssl)
                (void)Comm_set_read_ahead(&vesklib.comm, conn, TRUE);
        }
        int rc;
        const bool hdl_timed = !remote_store && ph != nullptr && vesklib.max_access_time_ms != 0;
        // A handle's connect to the server of this host runs under the handle's timer also without an
        // access time (its tick is then a second, so the connect has four to five seconds): a connect that
        // takes more than half a second here only means a busy machine, where the connection layer's own
        // timer would report the local server as unreachable. Other servers keep the connection layer's
        // timer, so that a gateway that does not answer is passed over as soon as before.
        if (hdl_timed || (!remote_store && ph != nullptr && addr == VESKLIB_LOCALHOST)) {
            Vesklib_start_hdl_timer(ph, VESKLIB_TMR_CONNECT, conn);
            rc = Comm_connect(&vesklib.comm, conn, addr, port, use_ssl ? TRUE : FALSE);
            Vesklib_stop_hdl_timer(ph);
            if (ph->timed_out) {
                Comm_close(&vesklib.comm, conn);
                return 0;
            }
        } else {
            rc = Comm_timed_conn_connect(&vesklib.comm, conn, addr, port, use_ssl ? TRUE : FALSE);
            if (rc == 0) {
                Comm_close(&vesklib.comm, conn);
                return 0;
            }
        }
        if (rc == 1 && via_eff) {
            int w = reached_wanted(hdl_timed ? ph : nullptr, conn, want);
            if (w != 1) {
                // Another gateway behind the address (or none answered): a new connection at once.
                Comm_close(&vesklib.comm, conn);
                conn = NULL_COMM_HDL;
                continue;
            }
            *pconn = conn;
            return 1;
        }
        if (rc == 1) {
            if (addr == VESKLIB_LOCALHOST && vesklib.my_host_id.load() == 0) {
                ULONG id = 0;
                const int hrc = Vesklib_req_host_id_hdl(remote_store ? nullptr : ph, conn, &id);
                if (hrc == 0) {
                    // The server took the connection but did not answer in time.
                    Comm_close(&vesklib.comm, conn);
                    return 0;
                }
                if (hrc == 1) {
                    if (id != 0) {
                        vesklib.my_host_id.store(id);
                        if (remote_store)
                            Sys_trace(0, "VESK client lib: local host id = %s (4)\n", Sys_ipstr(id));
                        else if (hdl_timed)
                            Sys_trace(0, "VESK client lib: local host id = %s (3)\n", Sys_ipstr(id));
                        else
                            Sys_trace(0, "VESK client lib: local host id = %s (2)\n", Sys_ipstr(id));
                    }
                } else {
                    // The server did not answer as it must: this connection is out of step.
                    Comm_close(&vesklib.comm, conn);
                    conn = NULL_COMM_HDL;
                    if (t + 1 < tries)
                        Thread_sleep(VESKLIB_CONNECT_PAUSE_MS);
                    continue;
                }
            }
            *pconn = conn;
            return 1;
        }
        // A failed connect leaves the socket unusable: start the next try with a new endpoint.
        Comm_close(&vesklib.comm, conn);
        conn = NULL_COMM_HDL;
        if (only_local_gwy)
            return -1;
        if (t + 1 < tries)
            Thread_sleep(VESKLIB_CONNECT_PAUSE_MS);
    }
    if (conn != NULL_COMM_HDL)
        Comm_close(&vesklib.comm, conn);
    return -1;
}

} // namespace

int Vesklib_comm_open_ext(VESKLIB_HDLREC* ph, COMM_HDL* pconn, COMM_HOST_ID addr, ULONG port, ULONG tries,
                          bool use_ssl, const VESKLIB_REMDSC* pd) {
    return comm_open(ph, pconn, addr, port, tries, use_ssl, false, pd);
}

int Vesklib_comm_open_remote_store(COMM_HDL* pconn, COMM_HOST_ID addr, ULONG port, ULONG tries, bool use_ssl,
                                   const VESKLIB_REMDSC* pd) {
    return comm_open(nullptr, pconn, addr, port, tries, use_ssl, true, pd);
}

int Vesklib_write_request(VESKLIB_HDLREC* ph, COMM_HDL* pconn, const CLMSG_HDR* hdr) {
    struct iovec iov = {const_cast<CLMSG_HDR*>(hdr), sizeof *hdr};
    return Vesklib_write_request(ph, pconn, &iov, 1);
}

int Vesklib_write_request(VESKLIB_HDLREC* ph, COMM_HDL* pconn, const struct iovec* iov, int iovcnt) {
    int rc = Vesklib_timed_conn_writev(ph, iov, iovcnt);
    if (rc == 1)
        return 1;
    Comm_close(&vesklib.comm, *pconn);
    *pconn = NULL_COMM_HDL;
    if (rc == 0)
        return 0;
    rc = Vesklib_comm_open_ext(ph, pconn, vesklib.svr_addr, vesklib.svr_port, vesklib.max_open_tries);
    if (rc != 1)
        return rc;
    rc = Vesklib_timed_conn_writev(ph, iov, iovcnt);
    if (rc == 1)
        return 1;
    Comm_close(&vesklib.comm, *pconn);
    *pconn = NULL_COMM_HDL;
    return rc;
}

// Local mode: each handle owns its connection to the server of this host. Remote mode (and a request
// without the local flag) borrows a gateway's connection slot for one request.
int Vesklib_storhdl_comm_open_int(VESKLIB_HDLREC* ph, bool local, int wtr) {
    if (vesklib.is_remcli && !local)
        return Vesklib_remote_comm_open(ph, wtr);
    if (ph->comm_hdl != NULL_COMM_HDL)
        return 1;
    return Vesklib_comm_open_ext(ph, &ph->comm_hdl, vesklib.svr_addr, vesklib.svr_port,
                                 vesklib.max_open_tries);
}

void Vesklib_storhdl_comm_close_int(VESKLIB_HDLREC* ph, bool local) {
    if (vesklib.is_remcli && !local) {
        Vesklib_remote_comm_close(ph);
        return;
    }
    if (ph->comm_hdl != NULL_COMM_HDL) {
        Comm_close(&vesklib.comm, ph->comm_hdl);
        ph->comm_hdl = NULL_COMM_HDL;
    }
}

int Vesklib_storhdl_comm_release_int(VESKLIB_HDLREC* ph, ULONG list_id, bool local, ULONG min_build) {
    if (vesklib.is_remcli && !local)
        return Vesklib_remote_comm_release(ph, list_id, min_build);
    if (min_build != 0)
        vesklib.min_svr_build.store(min_build);
    return 1;
}

int Vesklib_storhdl_write_request_int(VESKLIB_HDLREC* ph, const CLMSG_HDR* hdr, bool local) {
    struct iovec iov = {const_cast<CLMSG_HDR*>(hdr), sizeof *hdr};
    return Vesklib_storhdl_write_request_int(ph, &iov, 1, local);
}

int Vesklib_storhdl_write_request_int(VESKLIB_HDLREC* ph, const struct iovec* iov, int iovcnt, bool local) {
    if (vesklib.is_remcli && !local)
        return Vesklib_remote_write_request(ph, iov, iovcnt);
    return Vesklib_write_request(ph, &ph->comm_hdl, iov, iovcnt);
}

// ---------------------------------------------------------------------------------------------------------
// Keys and tickets
// ---------------------------------------------------------------------------------------------------------

ULONG Vesklib_make_lock_tkt() {
    ULONG b;
    do {
        b = (vesklib.req_counter.fetch_add(1) + 1) & 0xFF;
    } while (b == 0);
    return (vesklib.client_id & 0xFFFF) | (b << 16);
}

int Vesklib_check_key(VESK_OBJKEY* key) {
    if (!vesklib.use_large_keys && key->app_id != VESKLIB_APPID_APPNAME_RECORDS)
        key->flags &= uint8_t(~VESK_OBJKEY_FLAG_EXT_ID);
    if (VESK_OBJKEY_IS_NULL(*key))
        return VESKLIB_ERR_BAD_KEY;
    if (Vesklib_key_partno(key, vesklib.ignore_key_appid) == VESKLIB_PARTNO_INVALID)
        return VESKLIB_ERR_BAD_ARGS;
    return 1;
}

extern "C" uint32_t Vesklib_get_partno(VESK_OBJKEY key) {
    Vesklib_ensure_init(); // the partition rule depends on ignore_key_appid from the client parameters
    uint32_t p = Vesklib_key_partno(&key, vesklib.ignore_key_appid);
    if (sys_trace_level > 5)
        Sys_trace(6, "Vesklib_get_partno: key %d app id %d partno %d\n", int(key.obj_id.u32_comp[0]),
                  int(key.app_id), int(p));
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// Small requests
// ---------------------------------------------------------------------------------------------------------

int Vesklib_learn_min_build(VESKLIB_HDLREC* ph, ULONG* pbuild) {
    Lock_enter(&ph->lock, -1);
    {
        Sys_spin_guard g(&ph->slock);
        if (Vesklib_hdl_busy(ph)) {
            Lock_exit(&ph->lock);
            return VESKLIB_ERR_HANDLE_BUSY;
        }
        ph->has_key = false;
    }
    const bool opened = ph->comm_hdl == NULL_COMM_HDL;
    if (opened && Vesklib_storhdl_comm_open_int(ph, false) != 1) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_CANT_CONNECT;
    }
    ULONG id = 0;
    int rc = Vesklib_req_host_id_hdl(ph, ph->comm_hdl, &id);
    if (opened || rc != 1)
        Vesklib_storhdl_comm_close_int(ph, false);
    Lock_exit(&ph->lock);
    if (rc != 1)
        return 0;
    *pbuild = vesklib.min_svr_build.load();
    return 1;
}

extern "C" int Vesklib_clear_objects_ext(VESKLIB_HANDLE hdl, uint32_t app_id, int local) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    if (!(app_id < MGTI_APPID_TEST || app_id == MGTI_ALL_APP_IDS || app_id == vesklib.ra_appid))
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_CLEAR_REQ_MSG);
    rq.hdr.param1 = app_id;
    rq.hdr.param2 = local ? 1 : 0;
    rq.hdr.auth_tkt = Vesklib_auth_get_tkt(app_id, ph);
    rq.expected_reply = CLMSG_CLEAR_RPY_MSG;
    if (local && vesklib.is_remcli) {
        // Routed to the gateway on this client's host.
        rq.route_set = true;
        rq.route_key.app_id = VESKLIB_APPID_INLINE_RESULTS;
        rq.route_key.obj_id.u32_comp[0] = vesklib.my_host_id.load();
    }
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    Vesklib_req_finish(ph, &rq.rpy);
    return rq.rpy.ret_code == CLMSG_NOT_AUTHORIZED ? VESKLIB_ERR_NOT_AUTHORIZED : 1;
}

extern "C" int Vesklib_clear_objects(VESKLIB_HANDLE hdl, uint32_t app_id) {
    return Vesklib_clear_objects_ext(hdl, app_id, 0);
}

extern "C" int Vesklib_get_max_client_cache_sz(VESKLIB_HANDLE hdl) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_CCACHE_SZ_REQ_MSG);
    rq.expected_reply = CLMSG_CCACHE_SZ_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc == VESKLIB_ERR_CANT_CONNECT)
        Sys_trace(0, "VESK client lib: could not connect to the service to obtain client cache size (%d).\n",
                  rc);
    else if (rc == VESKLIB_ERR_CANT_ACCESS)
        Sys_trace(0, "VESK client lib: could not access the service to obtain client cache size (%d).\n", rc);
    if (rc != 1)
        return rc;
    Vesklib_req_finish(ph, &rq.rpy);
    return int(rq.rpy.param1);
}
