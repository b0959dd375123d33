// comm_int: helpers shared by the files of the communication module only (not part of its interface).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>

#include "common/comm.h"

// Checks a state pointer and its code.
#define COMM_CHECK_STATE(pcomm) SYS_ASSERT((pcomm) != NULL && (pcomm)->code == COMM_STATE_CODE)

// Trace at the verbose level (tested as level greater than 5).
#define COMM_VTRACE(...)                                                                                     \
    do {                                                                                                     \
        if (sys_trace_level > 5)                                                                             \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)
// Trace at the ordinary level.
#define COMM_TRACE(...)                                                                                      \
    do {                                                                                                     \
        if (sys_trace_level >= 0)                                                                            \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)

// Dotted text of a host id into the caller's buffer: the runtime's Sys_ipstr shares one buffer between
// threads, and network traces are written from many threads at once.
struct Comm_ipstr_buf {
    char text[INET_ADDRSTRLEN];
    explicit Comm_ipstr_buf(COMM_HOST_ID addr) {
        struct in_addr a;
        a.s_addr = htonl(addr);
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == NULL)
            text[0] = '\0';
    }
    const char* c_str() const { return text; }
};

inline ULONG Comm_atomic_load(const volatile ULONG* p) {
    return std::atomic_ref<ULONG>(*const_cast<ULONG*>(p)).load();
}
inline void Comm_atomic_store(volatile ULONG* p, ULONG v) {
    std::atomic_ref<ULONG>(*const_cast<ULONG*>(p)).store(v);
}

// Snapshot of what an operation needs from a descriptor, copied under its lock.
struct Comm_conn_view {
    int skt;
    SSL* ssl;
    bool uses_ssl;
    COMM_HOST_ID peer_addr;
    ULONG peer_port;
    bool ra_on;        // read-ahead asked for (plain connections only use it)
    ULONG conn_serial; // the connection the view was taken of
};

// Read-ahead of a connection (comm.h, Comm_set_read_ahead), under the descriptor's lock held by the caller:
// moves at most len of the bytes read ahead into buf and returns how many. A connection that is closing
// serves none: it is gone for its reader as its socket is.
inline ULONG Comm_ra_take_locked(COMM_HDLDSC* phdldsc, void* buf, ULONG len) {
    if (phdldsc->ra_pos == phdldsc->ra_len || phdldsc->closing)
        return 0;
    ULONG n = phdldsc->ra_len - phdldsc->ra_pos;
    if (n > len)
        n = len;
    memcpy(buf, phdldsc->ra_buf + phdldsc->ra_pos, n);
    phdldsc->ra_pos += n;
    if (phdldsc->ra_pos == phdldsc->ra_len)
        phdldsc->ra_pos = phdldsc->ra_len = 0;
    return n;
}

// The same, taking the descriptor's lock.
ULONG Comm_ra_take(COMM_HDLDSC* phdldsc, void* buf, ULONG len);

// TLS internals shared with the connection code.
bool Comm_ssl_ready(COMM_STATE* pcomm);
SSL* Comm_ssl_new(COMM_STATE* pcomm);
void Comm_ssl_free(SSL* ssl);

// The two halves of the reset, shared by Comm_close_with_reset and the slot timer: make blocked calls on
// the socket fail and send the peer a reset.
void Comm_socket_abort(int skt, COMM_HDL hdl);
