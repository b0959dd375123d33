// mgt_cli commands: host commands (join, leave, restart, statistics, group commands, key pair, memory) for
// one host or all hosts, the wait for the next change of any host's status, management commands, clearing
// the store and the store self-test.
//
// The change wait runs on the waiting handle, apart from the reading handle, so that a thread blocked in it
// holds no lock other requests need; reconnection ends such a wait by closing its connection.
#include "mgtcli/mgt_cli_int.h"

namespace {

// A header-only request with a header-only reply. Result: kOk with the reply, or the exchange's failure.
Climgt_xchg::Result header_exchange(Climgt_xchg& x, ULONG type, LONG param, ULONG param2, MGTMSG_HDR* prpy) {
    MGTMSG_HDR rq = Mgtmsg_request(type, param, param2);
    return x.exchange(&rq, sizeof rq, prpy, sizeof *prpy, Mgtmsg_reply_type(type));
}

void remcli_pause() {
    Thread_sleep(CLIMGT_REMCLI_WAIT_MS);
}

} // namespace

int Climgt_cmd_host_hdl(CLIMGT_HANDLE hdl, uint32_t host_id, uint32_t command) {
    climgt.last_errval = 0;
    if (host_id == MGTI_NULL_HOSTID || command > MGTI_CMD_MAX ||
        (command == MGTI_CMD_NEW_KEYPAIR && host_id != MGTI_THIS_HOST))
        return CLIMGT_ERR_BAD_ARGS;
    // A restart of this host by its own address goes to the daemon that answers: the daemon would otherwise
    // ask itself over the peer protocol and restart before it could answer.
    if (command == MGTI_CMD_RESTART && !climgt.is_remcli && host_id != MGTI_ALL_HOSTS &&
        host_id == climgt.cac_lcl_host_id)
        host_id = MGTI_THIS_HOST;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return (climgt.is_remcli && !x.open_failed()) ? CLIMGT_ERR_REMOTE_UNREACHABLE
                                                      : CLIMGT_ERR_CANT_CONNECT;
    MGTMSG_HDR rpy;
    switch (header_exchange(x, MGTMSG_HOST_CMD_MSG, LONG(host_id), command, &rpy)) {
    case Climgt_xchg::kOk:
        break;
    case Climgt_xchg::kBusy:
        return CLIMGT_ERR_DATA_PENDING;
    case Climgt_xchg::kWriteFailed:
        return CLIMGT_ERR_CANT_CONNECT;
    case Climgt_xchg::kReadFailed:
        return climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
    }
    Climgt_decoded d = Climgt_decode_host_cmd(&rpy, host_id);
    if (!d.ok) {
        x.close_conn();
        return climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
    }
    climgt.last_errval = d.errval;
    return d.result;
}

int Climgt_cmd_host(uint32_t host_id, uint32_t command) {
    return Climgt_cmd_host_hdl(climgt.rclihdl, host_id, command);
}

int Climgt_await_host_change_hdl(CLIMGT_HANDLE hdl, uint32_t host_id) {
    climgt.last_errval = 0;
    if (host_id != MGTI_ALL_HOSTS)
        return CLIMGT_ERR_BAD_ARGS;
    Climgt_xchg x(hdl);
    if (!x.has_slot()) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_CANT_CONNECT;
        remcli_pause();
        return 1;
    }
    // A connection closed since the last wait may have hidden a change: the caller re-reads the host list.
    if (climgt.is_disc.exchange(false))
        return 1;
    MGTMSG_HDR rpy;
    switch (header_exchange(x, MGTMSG_AWAIT_CHG_MSG, LONG(MGTI_ALL_HOSTS), 0, &rpy)) {
    case Climgt_xchg::kOk:
        break;
    case Climgt_xchg::kBusy:
        return CLIMGT_ERR_DATA_PENDING;
    case Climgt_xchg::kWriteFailed:
        if (!climgt.is_remcli)
            return CLIMGT_ERR_CANT_CONNECT;
        remcli_pause();
        return 1;
    case Climgt_xchg::kReadFailed:
        if (!climgt.is_remcli)
            return CLIMGT_ERR_CANT_CONNECT;
        if (!climgt.wclihdl_closed.exchange(false))
            remcli_pause();
        return 1;
    }
    Climgt_decoded d = Climgt_decode_await(&rpy);
    if (d.result == 1)
        Climgt_storinfo_invalidate();
    return d.result;
}

int Climgt_await_host_change(uint32_t host_id) {
    return Climgt_await_host_change_hdl(climgt.wclihdl, host_id);
}

int Climgt_mgt_cmd_hdl(CLIMGT_HANDLE hdl, uint32_t command, uint32_t argument, uint32_t* value) {
    climgt.last_errval = 0;
    const int unreachable = climgt.is_remcli ? CLIMGT_ERR_NOT_COMPLETED : CLIMGT_ERR_CANT_CONNECT;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    MGTMSG_HDR rpy;
    Climgt_xchg::Result r = header_exchange(x, MGTMSG_MGT_CMD_MSG, LONG(command), argument, &rpy);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return unreachable;
    if (rpy.param != MGTI_HOST_OP_DONE)
        return CLIMGT_ERR_NOT_COMPLETED;
    if (value != nullptr)
        *value = rpy.param2;
    return 1;
}

int Climgt_mgt_cmd(uint32_t command, uint32_t argument, uint32_t* value) {
    return Climgt_mgt_cmd_hdl(climgt.rclihdl, command, argument, value);
}

namespace {

// Store clear and store test share their failure answers.
int store_request(CLIMGT_HANDLE hdl, ULONG type) {
    climgt.last_errval = 0;
    const int unreachable = climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    MGTMSG_HDR rpy;
    Climgt_xchg::Result r = header_exchange(x, type, 0, 0, &rpy);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return unreachable;
    if (type == MGTMSG_STORE_CLEAR_MSG)
        return rpy.param == MGTI_HOST_OP_DONE ? 1 : CLIMGT_ERR_REMOTE_UNREACHABLE;
    Climgt_decoded d = Climgt_decode_store_test(&rpy);
    climgt.last_errval = d.errval;
    return d.result;
}

} // namespace

int Climgt_clear_store_hdl(CLIMGT_HANDLE hdl) {
    return store_request(hdl, MGTMSG_STORE_CLEAR_MSG);
}

int Climgt_clear_store() {
    return Climgt_clear_store_hdl(climgt.rclihdl);
}

int Climgt_test_store_hdl(CLIMGT_HANDLE hdl) {
    return store_request(hdl, MGTMSG_STORE_TEST_MSG);
}

int Climgt_test_store() {
    return Climgt_test_store_hdl(climgt.rclihdl);
}

void Climgt_request_close(int which) {
    CLIMGT_HANDLE hdl = which ? climgt.rclihdl : climgt.wclihdl;
    if (!climgt.init || hdl >= CLIMGT_DEF_MAX_HANDLES)
        return;
    CLIMGT_HDLSTATE& s = climgt.slots[hdl];
    // Under cli_slock, as the close of a handle writes it; the connection stays until it fails.
    Sys_spin_guard g(&climgt.cli_slock);
    if (!s.in_use || s.conn == NULL_COMM_HDL)
        return;
    MGTMSG_HDR m = Mgtmsg_request(MGTMSG_CLOSE_MSG, 0, 0);
    (void)Comm_conn_write(&climgt.comm, s.conn, &m, sizeof m);
}
