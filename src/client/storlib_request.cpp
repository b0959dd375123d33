// storlib request engine: the attempt loop that every synchronous request runs (take the handle, get a
// connection, write header and body, read and check the reply, retry on a broken connection, wait while
// the store is not ready), and the ways a request ends (finished, data pending, protocol error).
#include <chrono>
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"

namespace {

// Ends an attempt whose connection failed: the connection is dropped so the next request reconnects.
void drop_connection(VESKLIB_HDLREC* ph, bool local) {
    Vesklib_storhdl_comm_close_int(ph, local);
    Sys_spin_guard g(&ph->slock);
    ph->busy = false;
}

thread_local VESKLIB_REQ* t_capture = nullptr;

// Takes the handle for a request: 1, or -103 (busy; the lock is released again).
int take_handle(VESKLIB_HDLREC* ph, VESKLIB_REQ* rq) {
    Lock_enter(&ph->lock, -1);
    {
        Sys_spin_guard g(&ph->slock);
        if (Vesklib_hdl_busy(ph)) {
            Lock_exit(&ph->lock);
            return VESKLIB_ERR_HANDLE_BUSY;
        }
        if (vesklib.is_remcli) {
            ph->has_key = rq->has_key || rq->route_set;
            if (rq->route_set)
                ph->route_key = rq->route_key;
            else if (rq->has_key)
                ph->route_key = rq->hdr.key;
        }
    }
    return 1;
}

// One attempt from the header write to the checked reply. 1 reply in; 0 timed out; -1 the connection
// failed (may be retried); -2 the connection failed in a way this request does not retry; -3 the reply
// was malformed (protocol error, connection closed).
int attempt(VESKLIB_HDLREC* ph, VESKLIB_REQ* rq) {
    {
        Sys_spin_guard g(&ph->slock);
        ph->busy = true;
    }
    // The header and the body parts that are a single piece each go out in one write; a part that needs
    // several pieces, and every part after it, is written piecewise as before.
    struct iovec iov[1 + VESKLIB_MAX_BODY_PARTS];
    iov[0] = {&rq->hdr, sizeof rq->hdr};
    int niov = 1;
    ULONG written = 0;
    int first_piecewise = 0;
    while (first_piecewise < rq->nparts && rq->part_len[first_piecewise] <= VESKLIB_XFR1MAX) {
        iov[niov++] = {const_cast<void*>(rq->part[first_piecewise]), rq->part_len[first_piecewise]};
        written += rq->part_len[first_piecewise];
        first_piecewise++;
    }
    int rc = Vesklib_storhdl_write_request_int(ph, iov, niov, rq->local);
    if (rc != 1) {
        drop_connection(ph, rq->local);
        if (rc == 0)
            return 0;
        return vesklib.is_remcli ? -1 : -2;
    }
    for (int i = first_piecewise; i < rq->nparts; ++i) {
        rc = Vesklib_timed_conn_write_mult(ph, rq->part[i], rq->part_len[i]);
        if (rc != 1) {
            drop_connection(ph, rq->local);
            if (rc == 0)
                return 0;
            return (rq->local_no_retry && !vesklib.is_remcli) ? -2 : -1;
        }
        written += rq->part_len[i];
    }
    SYS_ASSERT(written == rq->hdr.body_len || rq->nparts == 0 || rq->hdr.body_len == 0);
    ULONG n = 0;
    if (rq->untimed_reply)
        rc = Comm_conn_read(&vesklib.comm, ph->comm_hdl, &rq->rpy, sizeof rq->rpy, sizeof rq->rpy, &n);
    else
        rc = Vesklib_timed_conn_read(ph, &rq->rpy, sizeof rq->rpy, sizeof rq->rpy, &n);
    if (rc != 1) {
        drop_connection(ph, rq->local);
        return rc == 0 ? 0 : -1;
    }
    bool check_key = rq->expected_reply == CLMSG_ACCESS_RPY_MSG && rq->has_key;
    if (!Clmsg_check_reply(&rq->hdr, &rq->rpy, n, rq->expected_reply, check_key)) {
        drop_connection(ph, rq->local);
        return -3;
    }
    rq->gwy_id_at_start = ph->gwy_id;
    return 1;
}

} // namespace

void Vesklib_req_capture(VESKLIB_REQ* into) {
    t_capture = into;
}

int Vesklib_req_run(VESKLIB_HDLREC* ph, VESKLIB_REQ* rq) {
    if (t_capture != nullptr) {
        *t_capture = *rq;
        t_capture = nullptr;
        return VESKLIB_REQ_CAPTURED;
    }
    int rc = take_handle(ph, rq);
    if (rc != 1)
        return rc;
    // Every synchronous object request, local or through gateways, has max_req_tries attempts; the
    // remote limits bound connection opens to a gateway and remote-store requests.
    ULONG limit = vesklib.max_req_tries;
    if (limit == 0) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_TIMEOUT;
    }
    ULONG tries = 0;
    bool waiting = false;
    std::chrono::steady_clock::time_point wait_start;
    for (;;) {
        bool failed = false;
        // No connection to be had ends the request, also during a not-ready wait.
        rc = (rq->gwy_fixed && vesklib.is_remcli && !vesklib.is_lcl_remcli && !rq->local)
                 ? Vesklib_storhdl_comm_open_gwy_int(ph, rq->gwy_fixed_index)
                 : Vesklib_storhdl_comm_open_int(ph, rq->local);
        if (rc != 1) {
            Lock_exit(&ph->lock);
            return VESKLIB_ERR_CANT_CONNECT;
        } else {
            rc = attempt(ph, rq);
            if (rc == 1) {
                if (rq->not_ready_wait && rq->rpy.ret_code == CLMSG_NOT_READY) {
                    if (vesklib.not_ready_timeout == 0) {
                        Vesklib_req_finish(ph, &rq->rpy);
                        return VESKLIB_ERR_NOT_READY;
                    }
                    // The reply ended this exchange cleanly: the connection stays for the next attempt.
                    Vesklib_storhdl_comm_release_int(ph, rq->rpy.param2, rq->local, rq->rpy.reserved4);
                    {
                        Sys_spin_guard g(&ph->slock);
                        ph->busy = false;
                    }
                    failed = true;
                } else {
                    return 1;
                }
            } else if (rc == 0) {
                Lock_exit(&ph->lock);
                return VESKLIB_ERR_TIMEOUT;
            } else if (rc == -2 || rc == -3) {
                Lock_exit(&ph->lock);
                return VESKLIB_ERR_CANT_ACCESS;
            } else {
                failed = true;
            }
        }
        if (!failed)
            continue;
        bool not_ready = rq->not_ready_wait && (waiting || (rc == 1 && rq->rpy.ret_code == CLMSG_NOT_READY));
        if (!not_ready) {
            if (++tries < limit)
                continue;
            Lock_exit(&ph->lock);
            return VESKLIB_ERR_CANT_ACCESS;
        }
        // Not-ready wait: the first entry only notes the time; later ones sleep briefly between attempts.
        Lock_exit(&ph->lock);
        auto now = std::chrono::steady_clock::now();
        if (!waiting) {
            waiting = true;
            wait_start = now;
        } else {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - wait_start).count();
            if (secs >= int64_t(vesklib.not_ready_timeout))
                return VESKLIB_ERR_NOT_READY;
            Thread_sleep(now - wait_start < std::chrono::seconds(1) ? 5 : 10);
        }
        rc = take_handle(ph, rq);
        if (rc != 1)
            return rc;
    }
}

void Vesklib_req_finish(VESKLIB_HDLREC* ph, const CLMSG_HDR* rpy) {
    {
        Sys_spin_guard g(&ph->slock);
        ph->busy = false;
    }
    Vesklib_storhdl_comm_release_int(ph, rpy->param2, false, rpy->reserved4);
    Lock_exit(&ph->lock);
}

int Vesklib_req_finish_mapped(VESKLIB_HDLREC* ph, const CLMSG_HDR* rpy) {
    int result = 1;
    if (rpy->ret_code < 1) {
        // The protocol's table gives every failure code its meaning; a code it does not know is a failed
        // operation, never a success.
        result = Clmsg_map_ret_code(rpy->ret_code);
        if (result == 0)
            result = VESKLIB_ERR_OP_FAILED;
    }
    Vesklib_req_finish(ph, rpy);
    return result;
}

void Vesklib_req_keep_pending(VESKLIB_HDLREC* ph, const CLMSG_HDR* req, const CLMSG_HDR* rpy,
                              bool recoverable) {
    {
        Sys_spin_guard g(&ph->slock);
        ph->read_key = req->key;
        ph->read_data_len = rpy->data_len;
        ph->read_gwy_id = rpy->param2;
        ph->read_recoverable = recoverable;
        ph->read_from_cache = false;
    }
    Lock_exit(&ph->lock);
}

int Vesklib_req_protocol_error(VESKLIB_HDLREC* ph, const CLMSG_HDR* rpy, const char* site, int result) {
    Sys_trace(0, "Tr [stl-%s] unexpected reply result %d to request %u; closing the connection\n", site,
              rpy->ret_code, rpy->msg_type);
    drop_connection(ph, false);
    Lock_exit(&ph->lock);
    return result;
}

void Vesklib_end_read(VESKLIB_HDLREC* ph) {
    Sys_spin_guard g(&ph->slock);
    ph->busy = false;
    ph->read_data_len = 0;
    ph->read_recoverable = false;
    ph->read_from_cache = false;
    std::memset(&ph->read_key, 0, sizeof ph->read_key);
}

// ---------------------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------------------

namespace {

uint64_t now_us() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void atomic_max(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

} // namespace

uint64_t Vesklib_stats_start() {
    return vesklib.stats_on ? now_us() : 0;
}

void Vesklib_stats_add(int kind, uint64_t start_us, uint64_t len) {
    if (!vesklib.stats_on || start_us == 0)
        return;
    uint64_t el = now_us() - start_us;
    VESKLIB_STATS_KIND& k = vesklib.stats[kind];
    k.count.fetch_add(1);
    k.total_us.fetch_add(el);
    atomic_max(k.max_us, el);
    k.total_len.fetch_add(len);
    atomic_max(k.max_len, len);
}

void* Vesklib_stats_logger(void*) {
    static const char* const kLines[4] = {
        "VESK client: put stats lb 0 # %llu ave tm %llu max tm %llu (us) ave ln %llu max ln %llu (B)\n",
        "VESK client:put stats lb 1 # %llu ave tm %llu max tm %llu (us) ave ln %llu max ln %llu (B)\n",
        "VESK client: rd stats lb 0 # %llu ave tm %llu max tm %llu (us) ave ln %llu max ln %llu (B)\n",
        "VESK client: rd stats lb 1 # %llu ave tm %llu max tm %llu (us) ave ln %llu max ln %llu (B)\n",
    };
    for (;;) {
        Thread_sleep(vesklib.stats_interval_ms);
        uint64_t v[4][5];
        bool any = false;
        for (int i = 0; i < 4; ++i) {
            VESKLIB_STATS_KIND& k = vesklib.stats[i];
            v[i][0] = k.count.exchange(0);
            v[i][1] = k.total_us.exchange(0);
            v[i][2] = k.max_us.exchange(0);
            v[i][3] = k.total_len.exchange(0);
            v[i][4] = k.max_len.exchange(0);
            any = any || v[i][0] != 0;
        }
        if (!any)
            continue;
        Sys_trace(0, "VESK client lib: stats for %s pid %d:\n", Sys_ipstr(vesklib.host_addr),
                  int(vesklib.pid));
        for (int i = 0; i < 4; ++i)
            if (v[i][0] != 0)
                Sys_trace(0, kLines[i], (unsigned long long)v[i][0], (unsigned long long)(v[i][1] / v[i][0]),
                          (unsigned long long)v[i][2], (unsigned long long)(v[i][3] / v[i][0]),
                          (unsigned long long)v[i][4]);
    }
    return nullptr;
}
