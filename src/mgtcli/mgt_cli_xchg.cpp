// mgt_cli exchange: one request/reply exchange on a management handle, and the reading or discarding of a
// reply body that a daemon announced. Every request function follows the same steps: find the handle's open
// slot, take its request lock, refuse while an announced body is unread, write the request (one reconnect),
// read the fixed reply in one exact read, check it, map it.
#include <cstring>

#include "mgtcli/mgt_cli_int.h"

namespace {

COMM_HDL slot_conn(const CLIMGT_HDLSTATE* s) {
    Sys_spin_guard g(&climgt.cli_slock);
    return s->conn;
}

// Reads exactly len bytes of the slot's connection; a failure closes it.
bool read_exact(CLIMGT_HDLSTATE* s, void* buf, ULONG len) {
    if (len == 0)
        return true;
    COMM_HDL c = slot_conn(s);
    ULONG n = 0;
    if (c != NULL_COMM_HDL && Comm_conn_read(&climgt.comm, c, buf, len, len, &n) == 1 && n == len)
        return true;
    Climgt_close_comm(&s->conn);
    return false;
}

} // namespace

Climgt_xchg::Climgt_xchg(CLIMGT_HANDLE hdl) {
    slot_ = Climgt_get_open_clihdl(hdl, &host_, &open_failed_);
}

Climgt_xchg::~Climgt_xchg() {
    release();
}

void Climgt_xchg::release() {
    if (locked_) {
        locked_ = false;
        Lock_exit(&slot_->req_lock);
    }
}

Climgt_xchg::Result Climgt_xchg::exchange(const void* req, ULONG req_len, void* rpy, ULONG rpy_len,
                                          ULONG rpy_type) {
    Lock_enter(&slot_->req_lock, -1);
    locked_ = true;
    if (slot_->pending_len != 0) {
        release();
        return kBusy;
    }
    if (Climgt_write_request(&slot_->conn, host_, req, req_len) != 1) {
        release();
        return kWriteFailed;
    }
    if (!read_exact(slot_, rpy, rpy_len)) {
        release();
        return kReadFailed;
    }
    const MGTMSG_HDR* h = static_cast<const MGTMSG_HDR*>(rpy);
    if (!Mgtmsg_reply_ok(h, rpy_len, rpy_len, rpy_type)) {
        Sys_trace(0, "VESK mgt lib: reply (code %x type %u) does not answer request %u; connection closed\n",
                  h->code, h->msg_type, static_cast<const MGTMSG_HDR*>(req)->msg_type);
        close_conn();
        release();
        return kReadFailed;
    }
    return kOk;
}

int Climgt_xchg::ask(const void* req, ULONG req_len, void* rpy, ULONG rpy_len, ULONG rpy_type, int unreachable) {
    switch (exchange(req, req_len, rpy, rpy_len, rpy_type)) {
    case kOk:
        return 0;
    case kBusy:
        return CLIMGT_ERR_DATA_PENDING;
    default:
        return unreachable;
    }
}

bool Climgt_xchg::send_only(const void* req, ULONG req_len) {
    Lock_enter(&slot_->req_lock, -1);
    locked_ = true;
    bool ok = Climgt_write_request(&slot_->conn, host_, req, req_len) == 1;
    release();
    return ok;
}

bool Climgt_xchg::read(void* buf, ULONG len) {
    return read_exact(slot_, buf, len);
}

void Climgt_xchg::close_conn() {
    {
        Sys_spin_guard g(&climgt.cli_slock);
        slot_->pending_len = 0;
    }
    Climgt_close_comm(&slot_->conn);
}

void Climgt_xchg::set_pending(ULONG len) {
    Sys_spin_guard g(&climgt.cli_slock);
    slot_->pending_len = len;
}

// ---- Announced reply bodies ------------------------------------------------------------------------------

namespace {

// The slot of hdl with its request lock taken and a body announced; null with *prc set otherwise.
CLIMGT_HDLSTATE* lock_pending_slot(CLIMGT_HANDLE hdl, int* prc) {
    if (hdl >= CLIMGT_DEF_MAX_HANDLES) {
        *prc = CLIMGT_ERR_CANT_CONNECT;
        return nullptr;
    }
    CLIMGT_HDLSTATE* s = &climgt.slots[hdl];
    Lock_enter(&s->req_lock, -1);
    bool announced;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        announced = s->in_use && s->pending_len != 0;
    }
    if (!announced) {
        Lock_exit(&s->req_lock);
        *prc = CLIMGT_ERR_NO_DATA;
        return nullptr;
    }
    return s;
}

void drop_pending(CLIMGT_HDLSTATE* s) {
    Sys_spin_guard g(&climgt.cli_slock);
    s->pending_len = 0;
}

} // namespace

int Climgt_get_read_data_hdl(CLIMGT_HANDLE hdl, void* buffer, uint32_t length) {
    climgt.last_errval = 0;
    int rc;
    CLIMGT_HDLSTATE* s = lock_pending_slot(hdl, &rc);
    if (s == nullptr)
        return rc;
    if (buffer == nullptr || length != s->pending_len) {
        Lock_exit(&s->req_lock);
        return CLIMGT_ERR_BAD_ARGS;
    }
    rc = read_exact(s, buffer, length) ? 1 : CLIMGT_ERR_REMOTE_UNREACHABLE;
    drop_pending(s);
    Lock_exit(&s->req_lock);
    return rc;
}

int Climgt_get_read_data(void* buffer, uint32_t length) {
    return Climgt_get_read_data_hdl(climgt.rclihdl, buffer, length);
}

int Climgt_flush_read_data_hdl(CLIMGT_HANDLE hdl) {
    climgt.last_errval = 0;
    int rc;
    CLIMGT_HDLSTATE* s = lock_pending_slot(hdl, &rc);
    if (s == nullptr)
        return rc;
    static thread_local char scratch[CLIMGT_FLUSH_CHUNK];
    rc = 1;
    for (ULONG left = s->pending_len; left > 0;) {
        ULONG n = left < CLIMGT_FLUSH_CHUNK ? left : CLIMGT_FLUSH_CHUNK;
        if (!read_exact(s, scratch, n)) {
            rc = CLIMGT_ERR_REMOTE_UNREACHABLE;
            break;
        }
        left -= n;
    }
    drop_pending(s);
    Lock_exit(&s->req_lock);
    return rc;
}

int Climgt_flush_read_data() {
    return Climgt_flush_read_data_hdl(climgt.rclihdl);
}
