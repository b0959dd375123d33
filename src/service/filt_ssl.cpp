// filt_ssl: the TLS service listener. The TLS twin of the plain listener accepts clients on the public
// service port (ssl_svr_port) with the TLS server handshake and hands them to the same receivers, under the
// same connection limit. Its switch (ssl_accepting) is its own; the plain switch (accepting) still decides
// whether an accepted connection is served. The host's key pair is installed in the communication state by
// server management before TLS is started; this file only turns the listener on and off.
#include <chrono>
#include <thread>

#include "service/filt.h"

namespace {

// A previous TLS listener leaves within one accept after it was told to stop (the stop wakes it with a
// connection of its own) or after one retry pause; a new one cannot take the port before that.
constexpr auto kOldListenerWait = std::chrono::seconds(12);

void check_record(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr, "pfilt != NULL");
}

// Waits until a TLS listener that was told to stop has closed its endpoint; false when it is still there
// after the wait.
bool old_listener_gone(FILT_STATE* pfilt) {
    const auto end = std::chrono::steady_clock::now() + kOldListenerWait;
    for (;;) {
        {
            Sys_spin_guard g(&pfilt->slock);
            if (pfilt->thrd_ssl_listener == THREADID{})
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int Filt_SSL_start(FILT_STATE* pfilt) {
    check_record(pfilt);
    {
        Sys_spin_guard g(&pfilt->slock);
        if (pfilt->ssl_accepting) {
            Sys_trace(0, "Tr [fil-ssl 0]\n");
            return -1;
        }
    }
    if (Comm_SSL_init(pfilt->pcomm, COMM_SSL_SERVER) != 1) {
        Sys_trace(0, "Error initializing encrypted communications.\n");
        return -1;
    }
    if (pfilt->svr_port == pfilt->ssl_svr_port) {
        Sys_trace(0,
                  "Warning: encrypted connection could not be started because the public server port is "
                  "identical to the private server port (%d)\n",
                  static_cast<int>(pfilt->svr_port));
        return -1;
    }
    // A listener stopped a moment ago may still hold the port: starting a second one on it would fail to
    // open its endpoint, which ends the process.
    if (!old_listener_gone(pfilt)) {
        Sys_trace(0, "Tr [fil-ssl 2]\n");
        return -1;
    }
    Sys_spin_guard g(&pfilt->slock);
    if (pfilt->ssl_accepting) {
        Sys_trace(0, "Tr [fil-ssl 0]\n");
        return -1;
    }
    pfilt->conn_opts[1] = FILT_CONN_OPTS{FILT_CONN_OPTS_CODE, pfilt, 1};
    pfilt->ssl_accepting = 1;
    pfilt->thrd_ssl_listener = Thread_fork(Conn_listener, &pfilt->conn_opts[1]);
    SYS_ASSERT_TEXT(pfilt->thrd_ssl_listener != THREADID{}, "pfilt->thrd_ssl_listener != NULLTHREADID");
    return 1;
}

int Filt_SSL_stop(FILT_STATE* pfilt) {
    check_record(pfilt);
    ULONG addr, port;
    {
        Sys_spin_guard g(&pfilt->slock);
        if (!pfilt->ssl_accepting) {
            Sys_trace(0, "Tr [fil-ssl 1]\n");
            return -1;
        }
        pfilt->ssl_accepting = 0;
        addr = pfilt->host_id;
        port = pfilt->ssl_svr_port;
    }
    // Wake the listener out of its accept with a connection of our own; it then finds its switch off. The
    // process's TLS context is the server's, so the connection is made without a handshake: the listener's
    // handshake fails at once, which it takes as its cue to look at the switch.
    COMM_HDL h = Comm_create_endpoint(pfilt->pcomm, TRUE, FALSE, 0, TRUE);
    if (h != NULL_COMM_HDL) {
        (void)Comm_connect(pfilt->pcomm, h, addr, port, FALSE);
        Comm_close(pfilt->pcomm, h);
    }
    return 1;
}
