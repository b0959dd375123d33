// comm: the network layer of the common runtime. One communication state (COMM_STATE) per user (the daemon,
// the in-process client library, the management library) owns a pool of handle descriptors behind the
// socket handles (COMM_HDL) it hands out, the per-slot timers that reset connections whose operations
// outlive their time, the epoll poller of overlapped datagram sends, and a TLS context.
//
// Files: comm_state.cpp (state, descriptor pool, timeout), comm_endpoint.cpp (host ids, interfaces,
// endpoints, connect/accept/read/write/close, datagrams, error reports), comm_http.cpp (HTTP GET),
// comm_tls.cpp (TLS context, key pairs), comm_timed.cpp (slot timers and timed operations),
// comm_dgram.cpp (overlapped datagram I/O and the poller).
//
// Results: 1 success, 0 nothing done (no data, timed out, no handle), -1 failure. Addresses and ports cross
// this interface in host byte order.
#pragma once

#include <sys/uio.h>

#include <netinet/in.h>
#include <sys/epoll.h>

#include "common/sys_util.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// ---- Handles, host ids, limits --------------------------------------------------------------------------

typedef ULONG COMM_HDL;     // table number in the high 16 bits, place in the table in the low bits
typedef ULONG COMM_HOST_ID; // IPv4 address in host byte order (127.0.0.1 is 0x7F000001)

#define NULL_COMM_HDL ((COMM_HDL)0)
#define COMM_NULL_HOST_ID ((COMM_HOST_ID)0)
// A peer on this host itself (127.0.0.0/8): listeners let it into the descriptors kept for the store.
inline bool Comm_host_is_loopback(COMM_HOST_ID h) {
    return (h >> 24) == 127u;
}
#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif

#define COMM_STATE_CODE 0xA5A50101u
#define COMM_OVD_CODE 0xA5A50103u
#define COMM_TIMED_HANDLE_CODE 0xA5A50104u
#define COMM_HDLDSC_CODE 0xA5A50106u
#define COMM_SLRES_CODE 0xA5A50107u
#define COMM_IOSET_CODE 0xA5A50108u

#define COMM_MAX_HDLDSC_TABLES 128    // descriptor tables per state
#define COMM_HDLDSC_PER_TABLE 1024    // descriptors per table
#define COMM_MAX_DGRAM_LEN 3000       // bytes a datagram carries at most
#define COMM_MAX_STREAM_XFRLEN 200000 // bytes one stream system call moves at most
#define COMM_MAX_WRITEV 16            // pieces of one Comm_conn_writev
#define COMM_MAX_TIMING_FACTOR 10
#define COMM_TIMED_HANDLES_INIT 512 // timed handles per slot made by Comm_init
#define COMM_TIMED_HANDLES_GROW 256 // timed handles added to a slot whose pool ran dry
#define COMM_TIMER_TICKS 5          // ticks from arming to expiry
#define COMM_TICK_START 0xFFFFFF00u // first value of a slot's tick counter (wraps after 256 ticks)

// Descriptors at the top of the process's open-file limit that connections from outside the store's hosts
// never keep: a listener closes such a connection at once (Comm_hdl_in_fd_reserve), so that the store's own
// connections (heartbeats, peer traffic, its members' management requests) still find descriptors while
// others hold all the rest.
#define COMM_FD_RESERVE 256

#define MGTI_MAX_SLOTS 512
#define MGTI_MIN_TCP_TOUT 500
#define MGTI_MAX_TCP_TOUT 5000
#define MGTI_MAX_NET_PERF_FACTOR 255

// Lock and queue ids (module 1).
#define COMM_LOCK_ID_STATE 101
#define COMM_LOCK_ID_SSL 102
#define COMM_LOCK_ID_TIMER 102
#define COMM_LOCK_ID_HDLDSC 103
#define COMM_QUEUE_ID_TIMER 102
#define COMM_QUEUE_ID_FREE 104
#define COMM_QUEUE_ID_SLOT_FREE 105

// Allocation origins.
#define COMM_ORIGIN_HDLDSC_TBL 336
#define COMM_ORIGIN_SLRES 337
#define COMM_ORIGIN_TIMED_HDL 338
#define COMM_ORIGIN_READ_AHEAD 339

// Bytes a connection with read-ahead (Comm_set_read_ahead) keeps of what arrived beyond an exact read: a
// reply header and the object data after it come in with one receive.
#define COMM_READ_AHEAD_LEN 4096

// Timed operations.
#define COMM_TIMED_OP_INVALID 0
#define COMM_TIMED_OP_CONNECT 1
#define COMM_TIMED_OP_FLUSH 2
#define COMM_TIMED_OP_READ 3
#define COMM_TIMED_OP_WRITE 4
#define COMM_TIMED_OP_WRITE_MULT 5

// The two states of an overlapped operation, kept in COMM_OVD's started and active flags.
#define COMM_OVOP_STARTED 0x1
#define COMM_OVOP_ACTIVE 0x2

// TLS context modes.
#define COMM_SSL_SERVER 1
#define COMM_SSL_CLIENT 2

#define COMM_SSL_CERT_DIR_MAX 240
#define COMM_SSL_CERT_FILE "vesk_cert.pem"
#define COMM_SSL_KEY_FILE "vesk_key.pem"

#define COMM_FATAL_NET_ERROR "fatal OS networking error"

// ---- Records --------------------------------------------------------------------------------------------

typedef struct COMM_HDLDSC {
    LINK link;           // place in the state's free_q
    ULONG code;          // COMM_HDLDSC_CODE
    int skt;             // INVALID_SOCKET when none
    bool in_use;         // handed out
    bool closing;        // a close or a reset has begun
    bool uses_ssl;       // the connection runs TLS
    bool timer_reset;    // reset by the slot timer: kept for its owner until the owner's close
    int ssl_refcount;    // holders of the TLS object
    ULONG timing_factor; // 0..COMM_MAX_TIMING_FACTOR, copied into every timed operation
    SSL* ssl;
    COMM_HDL comm_hdl; // this descriptor's handle value
    COMM_HOST_ID peer_addr;
    ULONG peer_port; // peer's port after connect; listening port of a listener and its connections
    int last_err;    // last operating-system error of an operation on this handle (0 after success)
    ULONG nle;       // repeats of the same connect failure
    // Read-ahead, for a plain connection whose owner asked for it: what a receive brought beyond the exact
    // read that asked for it waits here for the connection's next read, which takes it before the socket.
    // Every read of the connection must go through this module then. Guarded by lock; ra_buf is made on
    // first use and kept when the descriptor is reused, the bytes in it are not.
    bool ra_on;
    char* ra_buf;      // COMM_READ_AHEAD_LEN bytes, or NULL
    ULONG ra_pos;      // first unread byte in ra_buf
    ULONG ra_len;      // end of the unread bytes in ra_buf
    ULONG conn_serial; // changes whenever the descriptor is released: a late receive cannot fill a new
                       // connection's read-ahead
    THREADSPINL lock;
} COMM_HDLDSC;

struct COMM_STATE;

typedef struct COMM_SLRES {
    ULONG code;  // COMM_SLRES_CODE
    ULONG index; // slot number
    ULONG tick;  // advanced only by the slot's timer thread
    THREADID timer_tid;
    bool timer_init;    // the timer thread has been started
    bool timer_waiting; // the timer thread sleeps on timer_ev because timer_q was empty
    struct COMM_STATE* pcomm;
    THREADSPINL timer_lock; // guards tick, timer_waiting and timer_q
    THREADEVENT timer_ev;
    QUEUE timer_q; // armed timed handles, ordered by expiry
    QUEUE free_q;  // free timed handles of this slot
} COMM_SLRES;

typedef struct COMM_TIMED_HANDLE {
    LINK link;
    ULONG code;   // COMM_TIMED_HANDLE_CODE
    ULONG expiry; // tick at which it expires; 0 when not armed
    ULONG slri;   // its slot (never changes)
    ULONG factor; // re-arms allowed before the connection is reset
    ULONG nrearms;
    ULONG op_type; // COMM_TIMED_OP_*
    bool has_timed_out;
    COMM_HDL hdl;
} COMM_TIMED_HANDLE;

typedef struct COMM_SSL_STATE {
    bool initialized; // the context has been created (or its creation was tried)
    bool ready;       // TLS connections may be made and accepted
    SSL_CTX* ctx;
    THREADSPINL lock; // id 102
} COMM_SSL_STATE;

typedef struct COMM_STATE {
    ULONG code;                 // COMM_STATE_CODE once initialised
    volatile ULONG ntables;     // descriptor tables made so far (atomic)
    LONG nhandles;              // descriptors in use (under lock)
    COMM_HOST_ID host_id;       // local host id
    ULONG nslr;                 // number of slots
    volatile ULONG ntimed;      // timed handles taken out of the slot pools (atomic)
    int epfd;                   // epoll instance of the overlapped descriptors; -1 until made
    THREADID poller_tid;        // Comm_poller
    COMM_SLRES* pslres;         // nslr slot resources
    THREADSPINL lock;           // id 101: descriptor pool and nhandles
    QUEUE free_q;               // id 104: free descriptors, served front first, returned at the rear
    volatile ULONG tcp_tout;    // connection timeout in ms (atomic), 500..5000
    volatile bool send_enabled; // timed writes send (management switch)
    COMM_HDLDSC* hdldsc_tbl[COMM_MAX_HDLDSC_TABLES];
    COMM_SSL_STATE ssl;
} COMM_STATE;

typedef struct COMM_OVD {
    ULONG code;                  // COMM_OVD_CODE
    volatile bool started;       // COMM_OVOP_STARTED: started and not yet awaited
    volatile bool active;        // COMM_OVOP_ACTIVE: not yet reported complete
    ULONG count;                 // bytes moved by the completed operation
    int skt;                     // the descriptor's own non-blocking UDP socket
    struct epoll_event epoll_ev; // writability, edge-triggered; data is the descriptor
    struct sockaddr_in peer;     // peer of the last datagram sent or received
    THREADEVENT ev;              // signalled by the poller on completion
    ULONG peer_len;              // 16
    uintptr_t user;              // the caller's value
    // A piece of connection I/O waiting for its socket (Comm_conn_start_send/recv): where it moves.
    COMM_HDL conn_hdl;
    int conn_skt;
    void* conn_buf;
    ULONG conn_len;
    bool conn_send;
} COMM_OVD;

// A set of outstanding connection pieces that one waiter thread waits for at once: an epoll instance and a
// wake-up counter through which other threads interrupt the wait.
typedef struct COMM_IOSET {
    ULONG code; // COMM_IOSET_CODE
    int epfd;
    int wakefd;
} COMM_IOSET;

// Process-wide counters shown in the peer transport's statistics.
extern volatile LONG comm_nsend_block;          // datagrams dropped because the socket would block
extern volatile ULONG comm_send_dgram_last_err; // last error seen by the send report

// ---- State and handle descriptors -----------------------------------------------------------------------

int Comm_init(COMM_STATE* pcomm, COMM_HOST_ID host_id);
void Comm_cleanup(COMM_STATE* pcomm);
void Comm_chg_host(COMM_STATE* pcomm, COMM_HOST_ID host_id);
int Comm_get_hdl_count(COMM_STATE* pcomm);
int Comm_hdl_is_valid(COMM_STATE* pcomm, COMM_HDL hdl);
void Comm_set_timeout(COMM_STATE* pcomm, ULONG perf_factor);
ULONG Comm_get_timeout(COMM_STATE* pcomm);
void Comm_disable(COMM_STATE* pcomm);
void Comm_enable(COMM_STATE* pcomm);
int Comm_set_timing_factor(COMM_STATE* pcomm, COMM_HDL hdl, ULONG factor);
// Turns read-ahead on for a plain connection: its exact reads may receive more than they ask for, and
// what comes beyond is kept for its next read (Comm_conn_read, Comm_conn_read_some, Comm_conn_flush,
// Comm_conn_start_recv), so that a header and the data after it take one receive. Only for a connection
// that nobody reads or waits on but through those operations. A TLS connection ignores it (the TLS layer
// reads whole records). 1, or -1 when the handle is not in use or no buffer could be had.
int Comm_set_read_ahead(COMM_STATE* pcomm, COMM_HDL hdl, BOOLEAN on);
// Bytes the handle holds read ahead (0 for none or an unknown handle).
ULONG Comm_read_ahead_count(COMM_STATE* pcomm, COMM_HDL hdl);
// An exact read of len bytes served from what the connection read ahead, without a system call: 1 when
// they were all there (and are taken), 0 when fewer are held (nothing is taken), -1 when the handle is not
// in use. Such a read cannot block, so a caller need not time it.
int Comm_conn_read_buffered(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG len);
// Whether a read of the connection would find bytes (read ahead, held by the TLS layer, or on the socket;
// an ended connection counts, its read then failing) within ms milliseconds (0: now): 1 yes, 0 no, -1 when
// the handle is not in use. A TLS connection whose socket holds part of a record counts as readable.
int Comm_conn_poll_read(COMM_STATE* pcomm, COMM_HDL hdl, int ms);
// Whether the peer of the connection has closed it or the connection failed (checked now, without reading
// anything): 1 yes, 0 no, -1 when the handle is not in use.
int Comm_conn_peer_closed(COMM_STATE* pcomm, COMM_HDL hdl);

// Internal to the module.
COMM_HDLDSC* Comm_hdldsc_get(COMM_STATE* pcomm);
COMM_HDLDSC* Comm_hdldsc_lookup(COMM_STATE* pcomm, COMM_HDL hdl);
void Comm_hdldsc_free(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc);
void Comm_ssl_decref(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc, SSL* ssl);

// ---- Host ids, interfaces, endpoints and connections ----------------------------------------------------

int Comm_compare_host_ids(const void* phost_id_1, const void* phost_id_2);
int Comm_get_local_if_list(COMM_STATE* pcomm, COMM_HDL hdl, ULONG net_mask, COMM_HOST_ID* list, ULONG* ptotal,
                           ULONG max);
int Comm_get_host_id(COMM_STATE* pcomm, COMM_HOST_ID host_subnet, ULONG net_mask, COMM_HOST_ID* phost_id);
COMM_HOST_ID Comm_get_first_host_id(COMM_STATE* pcomm);

COMM_HDL Comm_create_endpoint(COMM_STATE* pcomm, BOOLEAN is_conn, BOOLEAN nonblocking, ULONG port,
                              BOOLEAN use_tcp_keepalive);
COMM_HDL Comm_create_mcast_endpoint(COMM_STATE* pcomm, COMM_HOST_ID host_ip, COMM_HOST_ID mcast_id,
                                    ULONG port);
int Comm_set_blocking_mode(COMM_STATE* pcomm, COMM_HDL hdl, BOOLEAN nonblocking);

int Comm_connect(COMM_STATE* pcomm, COMM_HDL client_hdl, COMM_HOST_ID svr_addr, ULONG svr_port,
                 BOOLEAN use_ssl);
COMM_HDL Comm_accept_ext(COMM_STATE* pcomm, COMM_HDL svr_hdl, BOOLEAN use_ssl, COMM_HOST_ID* ppeer_addr);
COMM_HDL Comm_accept(COMM_STATE* pcomm, COMM_HDL svr_hdl, BOOLEAN use_ssl);
// Whether the handle's socket is one of the last `reserve` descriptors below the process's open-file limit.
// A new socket takes the lowest free number, so one that high means that fewer than `reserve` are free.
BOOLEAN Comm_hdl_in_fd_reserve(COMM_STATE* pcomm, COMM_HDL hdl, ULONG reserve);
// Turns on TCP keep-alive probes for a connection: after idle_s seconds without traffic, a probe every
// intvl_s seconds, and the connection fails after count unanswered probes (or at once when the peer's host
// answers that it no longer knows the connection). 1, or -1 when the socket refuses.
int Comm_set_keepalive(COMM_STATE* pcomm, COMM_HDL hdl, int idle_s, int intvl_s, int count);
int Comm_conn_read(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG length, ULONG count, ULONG* plen_read);
// Reads at least min and at most max bytes (a plain connection takes whatever has arrived, so one call may
// fetch several small messages; a TLS connection reads exactly min). Results as Comm_conn_read with a count.
int Comm_conn_read_some(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG min, ULONG max, ULONG* plen_read);
int Comm_conn_flush(COMM_STATE* pcomm, COMM_HDL hdl, ULONG len);
int Comm_conn_write(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length);
// Writes as much of the bytes as a plain connection takes without waiting: 1 all of them, 0 not all (the
// socket is full; *pwritten tells how many went), -1 on a failed connection. A TLS connection is never
// written here (0, nothing written): its writes go through Comm_conn_write.
int Comm_conn_try_write(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length, ULONG* pwritten);
// Writes the pieces one after the other as one write (one system call for a plain connection, as far as
// the socket takes them; a TLS connection gets them as one record when they fit), at most
// COMM_MAX_STREAM_XFRLEN bytes in all. 1 or -1, as Comm_conn_write.
int Comm_conn_writev(COMM_STATE* pcomm, COMM_HDL hdl, const struct iovec* iov, int iovcnt);
int Comm_conn_write_mult(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length, ULONG xfr1max,
                         ULONG xfrmax);
// Closes a connection. A handle whose connection the slot timer reset is released here, by its owner.
int Comm_close(COMM_STATE* pcomm, COMM_HDL hdl);
int Comm_close_with_reset(COMM_STATE* pcomm, COMM_HDL hdl);
int Comm_conn_http_get_request(COMM_STATE* pcomm, COMM_HDL hdl, const char* request_host,
                               const char* request_url, char* response_body_buf, ULONG response_buf_len);

int Comm_dgram_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_HOST_ID* pfrom_addr, ULONG* pfrom_port, void* bufp,
                    ULONG length, ULONG* plen);
int Comm_dgram_send(COMM_STATE* pcomm, COMM_HDL hdl, COMM_HOST_ID to_addr, ULONG to_port, const void* bufp,
                    ULONG length);

void Comm_report_recv_error(COMM_HOST_ID addr, ULONG port, const char* msg, int* plast_err);
void Comm_report_send_error(COMM_HOST_ID addr, ULONG port, const char* msg, int* plast_err);

// The reset of a watchdog (the slot timer, or a module's own timer) that ends a connection its owner still
// holds: the peer sees a reset at once and calls blocked on the handle (reads, writes, an accept on a
// listener) fail, but the descriptor and its socket number stay with the owner, so that the handle value
// cannot meanwhile name another connection. The owner's Comm_close (or Comm_close_with_reset) releases it.
int Comm_close_with_reset_for_timer(COMM_STATE* pcomm, COMM_HDL hdl);

// ---- TLS ------------------------------------------------------------------------------------------------

int Comm_SSL_init(COMM_STATE* pcomm, int type);
void Comm_SSL_set_cert_store(const char* cert_dir_path);
int Comm_SSL_check_keyfile();
int Comm_SSL_load_keypair_file(COMM_STATE* pcomm);
int Comm_SSL_generate_keypair(COMM_STATE* pcomm, const char* cn, LONGLONG serial);
int Comm_SSL_get_keypair(COMM_STATE* pcomm, char* buf, int buf_len);
int Comm_SSL_set_keypair(COMM_STATE* pcomm, const char* pem_text, int len);
LONGLONG Comm_SSL_get_certificate_serial(COMM_STATE* pcomm);
void Comm_SSL_cleanup();

// Internal to the module: install a certificate and key in a context and check that they match; write the
// two key-pair files; load two files of the certificate directory into a context. Each returns 1 or -1.
int Comm_SSL_load_keypair(SSL_CTX* ctx, X509* x509, EVP_PKEY* pkey);
int Comm_SSL_write_keypair(X509* x509, EVP_PKEY* pkey);
int Comm_SSL_load_certificate_files(SSL_CTX* ctx, const char* cert_file, const char* key_file);

// ---- Timed connections ----------------------------------------------------------------------------------
// Each runs the plain operation under the slot timer; 0 when the timer reset the connection meanwhile.
// After 0 the connection is gone; its owner still closes the handle (Comm_close) to give it back.

int Comm_timed_conn_connect(COMM_STATE* pcomm, COMM_HDL hdl, COMM_HOST_ID svr_addr, ULONG svr_port,
                            BOOLEAN use_ssl);
int Comm_timed_conn_flush(COMM_STATE* pcomm, COMM_HDL hdl, ULONG len);
int Comm_timed_conn_read(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG length, ULONG count,
                         ULONG* plen_read);
int Comm_timed_conn_write(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length);
int Comm_timed_conn_write_mult(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length, ULONG xfr1max,
                               ULONG xfrmax);

// Internal to the module.
COMM_TIMED_HANDLE* Comm_get_timedhdl(COMM_STATE* pcomm);
void Comm_free_timedhdl(COMM_STATE* pcomm, COMM_TIMED_HANDLE* ptimed_hdl);
void Comm_timed_conn_start(COMM_STATE* pcomm, COMM_TIMED_HANDLE* ptimed_hdl, COMM_HDL hdl, ULONG op_type,
                           ULONG factor);
void Comm_timed_conn_stop(COMM_STATE* pcomm, COMM_TIMED_HANDLE* ptimed_hdl);
void* Comm_timer_thrd(void* pslr);
// Initialises the timed-handle pool of a slot (Comm_init).
void Comm_timed_slot_init(COMM_STATE* pcomm, COMM_SLRES* pslr, ULONG index);

// ---- Overlapped datagram I/O ----------------------------------------------------------------------------

void Comm_ovdata_init(COMM_STATE* pcomm, COMM_OVD* povdata, uintptr_t user);
int Comm_dgram_start_send(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, COMM_HOST_ID to_addr,
                          ULONG to_port, const void* bufp, ULONG length);
int Comm_dgram_start_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, void* bufp, ULONG length);
int Comm_dgram_await_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, COMM_HOST_ID* pfrom_addr,
                          ULONG* pfrom_port, ULONG* plen);
int Comm_await_io_result(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, ULONG* pcount, BOOLEAN wait);
// Overlapped connection I/O: a piece of at most COMM_MAX_STREAM_XFRLEN bytes is started without blocking.
// 1 it moved at once (its byte count through Comm_await_io_result), 0 outstanding (hand the descriptor to
// an I/O set's waiter), -1 not started (a failed or TLS connection). The socket stays blocking for the
// connection's other operations.
void Comm_conn_ovdata_init(COMM_STATE* pcomm, COMM_OVD* povdata, uintptr_t user);
int Comm_conn_start_send(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, const void* bufp, ULONG length);
int Comm_conn_start_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, void* bufp, ULONG length);
// I/O sets. init: 1 or -1. add arms an outstanding piece (one shot): 1 or -1. remove forgets a piece.
// wake interrupts the set's waiter.
int Comm_ioset_init(COMM_STATE* pcomm, COMM_IOSET* pset);
int Comm_ioset_add(COMM_IOSET* pset, COMM_OVD* povd);
void Comm_ioset_remove(COMM_IOSET* pset, COMM_OVD* povd);
void Comm_ioset_wake(COMM_IOSET* pset);
// Waits for one of the n outstanding pieces of povds to move (wait_ms, 0xFFFFFFFF for ever): 1 with its
// index and byte count, -1 it failed (index set), 0 woken or timed out. A piece is reported once.
int Comm_await_multiple_ios(COMM_STATE* pcomm, COMM_IOSET* pset, ULONG n, COMM_OVD** povds, ULONG* pindex,
                            ULONG* pcount, ULONG wait_ms);
void* Comm_poller(void* pcomm);
