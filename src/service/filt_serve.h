// filt_serve: how the connection receiver hands a validated request to the family that serves it. The
// receiver keeps one FILT_SERVE_CTX per connection: the connection's fields last across its requests, the
// request's fields are refreshed every turn. A family handler reads the request's body with the helpers
// below, does its work, writes its reply into the request's own header and sends it; it returns false only
// when the connection must close (a failed read or write, or a protocol fault it has traced).
//
// The dispatch is a table indexed by message type (FILT_SERVE_TABLE); a type with no family answers
// "not implemented" after reading past its body, so that the connection stays in step.
#pragma once

#include <array>
#include <cstdint>

#include "service/filt.h"

// Replies answered ahead whose turn had not come when their puts completed (an earlier reply was still on
// its way): one thread of their own writes them, in ticket order, while any wait; the connection waiter's
// slot lock guards them.
struct FILT_LATE_REPLIES {
    void* first; // the replies waiting for that thread, by ticket
    UCHAR busy;  // the thread runs: a reply whose turn has not come joins the list
};

// A put's reply that the thread completing the put writes at once, while the connection's receiver already
// reads the next request (it saves the receiver a wake-up and a switch of threads per put). The receiver
// fills it before the request goes to the master and settles it before it serves anything else.
struct FILT_REPLY_AHEAD {
    CLMSG_HDR hdr;      // the request's header, made its reply by the completing thread
    COMM_HDL hdl;       // the connection (plain, never TLS)
    UCHAR reply_switch; // the put replaces an object (the reply code's put switch)
    ULONG lock_tkt;     // the lock ticket a locked put presented, or 0
    int64_t t0_us;      // when the request was read (steady clock); 0 while latencies are not kept
    ULONG ticket;       // the connection's replies answered ahead go out in ticket order
    ULONG* pdone;       // the connection's ticket whose reply may go out now (see ahead_done)
    THREADID receiver;  // the connection's receiver, which completes a put itself when its partition is idle
    FILT_LATE_REPLIES* late; // the connection's replies whose turn had not come
    // written by the completing thread before it signals the receiver
    LONG rc;          // the store's answer
    int32_t code;     // the reply code
    UCHAR code_known; // the answer was one the reply code knows
    int64_t done_us;  // when the answer came (when t0_us is set)
};

// The receiver's state of one connection and the request being served.
struct FILT_SERVE_CTX {
    // ---- the connection, fixed from the first request to the close ----
    FILT_STATE* pfilt;
    FILT_CDESCR* pcd; // its handle, client-host descriptor and waiter (revent)
    char peer[32];    // client address text, or "local client"
    UCHAR own_host;   // the client runs on this host (local, or a remote address equal to the host id)
    UCHAR first;      // no request has been served yet
    UCHAR evconn;     // the connection has served an event poll: it outlives plain service while active
    UCHAR remcli_settled;
    UCHAR mgt_trust;         // the management ticket is honoured here: 0 not yet known, 1 yes, 2 no
    UCHAR own_conn;          // the peer is this daemon's own client: 0 not yet known, 1 yes, 2 no
    ULONG nreq;              // requests read so far
    LONG last_pid;           // client pid of the last request
    ULONG op_counter;        // the connection's last query or invocation id (0: none yet)
    struct FILT_EVCONN* pev; // event-connection state, once the connection registered or polled
    int64_t alive_us;        // when the client was last seen connected (steady clock, µs; 0 never)
    // ---- the request being served ----
    CLMSG_HDR hdr; // as received; the reply is written into it
    ULONG partno;  // the key's partition, as the receiver worked it out
    UCHAR one_way; // its sender expects no reply (replication data, a replicated remove): set by its family
    // ---- a put whose reply the thread completing it writes (see FILT_REPLY_AHEAD) ----
    UCHAR inflight;            // such a put was handed to its master and is not settled yet
    STOR_OBJDSC* inflight_obj; // its request object (the receiver's reference)
    ULONG inflight_len;        // its data length, for the put statistics
    FILT_REPLY_AHEAD ahead;
    ULONG ahead_next; // the ticket of the next put answered ahead (the receiver's)
    ULONG ahead_done; // replies answered ahead that went out: those of tickets below it (atomic)
    FILT_LATE_REPLIES late;
};

// One family of client requests; false closes the connection.
typedef bool (*FILT_FAMILY_FN)(FILT_SERVE_CTX* ctx);

// Family handler of each message type (none for types served by the receiver itself, replies and the
// empty entries).
extern const std::array<FILT_FAMILY_FN, FILT_MSG_TABLE_LEN> FILT_SERVE_TABLE;

// The family that serves a request type on this service, or none (the request is answered as not served):
// families that need a partition's master have none while the service has no partition layer.
FILT_FAMILY_FN Filt_serve_family(const FILT_STATE* pfilt, uint32_t msg_type);

// ---- the families --------------------------------------------------------------------------------------
// Reads, removes and locks: types 3, 4, 6, 8, 9, 10, 28, 31, 42.
bool Filt_serve_read(FILT_SERVE_CTX* ctx);
// Puts, metadata updates and replication data: types 21, 32, 37.
bool Filt_serve_put(FILT_SERVE_CTX* ctx);
// Event connections: types 12, 15, 17, 19 (filt_events.cpp).
bool Filt_serve_events(FILT_SERVE_CTX* ctx);
// At the close of a connection: its event registration, queue token and queued events go.
void Filt_events_close(FILT_SERVE_CTX* ctx);
// Invocations and queries: types 29, 33, 40 (filt_invoke.cpp).
bool Filt_serve_invoke(FILT_SERVE_CTX* ctx);
// Gateway list, clear, client cache size, log in and log out: types 22, 24, 26, 35, 38.
bool Filt_serve_admin(FILT_SERVE_CTX* ctx);
// Log in (35) and log out (38), in filt_auth.cpp.
bool Filt_serve_login(FILT_SERVE_CTX* ctx);
bool Filt_serve_logout(FILT_SERVE_CTX* ctx);
// The ticket check of a request (filt_auth.cpp): 1 or an authorization refusal. The management ticket is
// honoured only from loopback, a host of the store or this daemon's own client; the login table's
// application is served to this daemon's own client alone.
int Filt_auth_check(FILT_SERVE_CTX* ctx, uint32_t app_id, uint32_t perms);
// The same check for a ticket the connection registered earlier (an event registration's).
int Filt_auth_check_tkt(FILT_SERVE_CTX* ctx, uint32_t app_id, uint32_t tkt, uint32_t perms);
// Whether a request names the login table's application.
bool Filt_auth_names_login_table(const CLMSG_HDR* hdr);
// Whether a request names the server invocation key list object (the daemons' alone to change).
bool Filt_names_svrpmi_keylist(const CLMSG_HDR* hdr);
// Whether a request writes the model or grid object of a Node.js grid (application 0x30000005, grid type 4).
// Every host's workers run the model's code, so these are taken only from management programs.
bool Filt_names_node_grid_obj(const CLMSG_HDR* hdr);
// Whether the request carries the management ticket and it is honoured here (loopback, a host of the
// store, or this daemon's own client).
bool Filt_auth_mgt_ticket(FILT_SERVE_CTX* ctx);
// Whether the connection's peer is a socket of this very process (its in-process client).
bool Filt_auth_own_conn(FILT_SERVE_CTX* ctx);
// The user owning the client end of a connection from this host (the kernel's record of the socket); false
// when the client is not on this host or its socket cannot be found.
bool Filt_auth_peer_uid(FILT_SERVE_CTX* ctx, ULONG* puid);

// ---- helpers for the families --------------------------------------------------------------------------
// The receiver's loop test, made again after each read of request body data: the service still accepts,
// or the host is active and this is an event connection. False: close without a message.
bool Filt_serve_serving(FILT_SERVE_CTX* ctx);

// Reads exactly len bytes of the request's body into buf; false (traced at level 6) when the read failed.
bool Filt_serve_read_body(FILT_SERVE_CTX* ctx, void* buf, ULONG len);
// Reads past len bytes of the request's body; false when that failed.
bool Filt_serve_flush_body(FILT_SERVE_CTX* ctx, ULONG len);

// Which header fields a reply sets besides msg_type, ret_code and data_len.
enum class Filt_reply_fields : uint8_t {
    usual,  // param2 = gwy_list_id, reserved4 = the low 16 bits of lowest_ver
    param2, // param2 only; reserved4 keeps the request's value (event replies, 25, 27, 34, 41)
    none,   // nothing else
};

// Writes the reply into the request's header: msg_type the type's reply type, ret_code, data_len, and the
// fields named. Every other field keeps what the client sent.
void Filt_serve_set_reply(FILT_SERVE_CTX* ctx, int32_t ret_code, ULONG data_len,
                          Filt_reply_fields fields = Filt_reply_fields::usual);
// Sends the reply header, then len bytes of data when len is not 0; false when a write failed.
bool Filt_serve_send(FILT_SERVE_CTX* ctx, const void* data = nullptr, ULONG len = 0);
// Sends further reply data after the header; false when the write failed.
bool Filt_serve_write(FILT_SERVE_CTX* ctx, const void* data, ULONG len);
// The common case: a reply without data with the usual fields.
bool Filt_serve_reply(FILT_SERVE_CTX* ctx, int32_t ret_code);

// Traces a protocol fault of the request (a printf format) and returns false, which closes the connection.
bool Filt_serve_close(FILT_SERVE_CTX* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A request of a family not served on this host: reads past the body and answers -19 (not implemented).
bool Filt_serve_not_served(FILT_SERVE_CTX* ctx);

// Writes the reply fields into a header (as Filt_serve_set_reply does into the request's).
void Filt_reply_set_fields(FILT_STATE* pfilt, CLMSG_HDR* h, int32_t ret_code, ULONG data_len,
                           Filt_reply_fields fields);
// The completing thread's part of a put answered ahead: it signals the waiter and writes the reply when
// the replies before it went out, as far as the connection takes it without waiting (the rest, or a reply
// whose turn has not come, from a thread of its own). The receiver may go on at once: before it writes on
// the connection itself, or closes it, it waits until every reply answered ahead went out
// (Filt_serve_quiesce).
void Filt_reply_ahead_write(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_REPLY_AHEAD* pa,
                            const FILT_REVENT_RESULT* pres);
// The receiver's part: waits for the put in flight, when there is one, and finishes it (statistics, the
// request object). abandon: the connection ended, so the partition layer must not run the put later.
void Filt_serve_settle(FILT_SERVE_CTX* ctx, bool abandon);
// Waits until every reply of the connection answered ahead went out (at once when none is outstanding).
void Filt_serve_quiesce(FILT_SERVE_CTX* ctx);
// The result of Filt_serve_to_master and Filt_serve_to_master_start for a request that changes state and
// expects a reply but whose client had closed the connection before the request was handed over: it is
// not run.
#define FILT_SERVE_CLIENT_GONE (-4)

// Hands a request to the master of partition partno with the connection's waiter as cookie, without
// waiting: the result of the partition layer (1 when the answer is to come), or FILT_SERVE_CLIENT_GONE.
int Filt_serve_to_master_start(FILT_SERVE_CTX* ctx, ULONG partno, PART_USER_HDR* phdr, ULONG len,
                               UCHAR lcl_only, UCHAR is_update, UCHAR option);

// Sends a request to the master of partition partno with the connection's waiter as cookie and waits for
// its answer. The request id is written into phdr. Returns the partition layer's result: 1 with *pres
// filled, or -2 for a local-only request whose partition is not mastered here (nothing to wait for); or
// FILT_SERVE_CLIENT_GONE (nothing was sent) for an update, or a read that takes a lock (takes_lock), whose
// client had left.
int Filt_serve_to_master(FILT_SERVE_CTX* ctx, ULONG partno, PART_USER_HDR* phdr, ULONG len, UCHAR lcl_only,
                         UCHAR is_update, UCHAR option, FILT_REVENT_RESULT* pres, bool takes_lock = false);
