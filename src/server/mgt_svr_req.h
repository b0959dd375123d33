// mgt_svr_req: inter-host management requests. A management command about another host travels to that
// host's daemon as one message on peer-protocol module 7 (SVRMGT_MSG); its Worker thread carries it out and
// answers on the connection the request came from. This header owns the message layouts and types, the
// checks applied to what another host sends (pure functions, tested as tables and fuzzed), the requesting
// side used by the management connection service, parameter synchronisation and the store clear, and the
// entry points of the Worker, Request_sender and Pinger threads.
//
// What arrives from another host is outside input even though the transport only admits group members: a
// message of an unknown type, a body shorter than its type needs, a reply nobody waits for or one that
// names no reply slot of this daemon is dropped with a trace. The reply-slot reference a requester sends
// and the responder echoes is an opaque handle (slot index and generation), never an address.
#pragma once

#include <cstddef>
#include <vector>

#include "peer/prot.h"
#include "server/mgt_svr_check.h"
#include "server/mgt_svr_int.h"
#include "vesk/vesklib.h"

#define SVRMGT_MODNO 7u

// Message types (requests, their replies, the acknowledgement).
enum : ULONG {
    SVRMGT_MSG_HINFO_GET = 1,
    SVRMGT_MSG_HINFO_GET_RPY = 2,
    SVRMGT_MSG_HINFO_SET = 3,
    SVRMGT_MSG_HINFO_SET_RPY = 4,
    SVRMGT_MSG_NOINFO = 5,
    SVRMGT_MSG_NOINFO_RPY = 6,
    SVRMGT_MSG_CMD = 7,
    SVRMGT_MSG_CMD_RPY = 8,
    SVRMGT_MSG_STORE_CLEAR = 9,
    SVRMGT_MSG_STORE_CLEAR_RPY = 10,
    SVRMGT_MSG_STORE_TEST = 11,
    SVRMGT_MSG_STORE_TEST_RPY = 12,
    SVRMGT_MSG_CLIENT_SV = 14,
    SVRMGT_MSG_CLIENT_SV_RPY = 15,
    SVRMGT_MSG_CLIENT_GET = 16,
    SVRMGT_MSG_CLIENT_GET_RPY = 17,
    SVRMGT_MSG_CLISTATS_GET = 18,
    SVRMGT_MSG_CLISTATS_GET_RPY = 19,
    SVRMGT_MSG_CLEAR = 20,
    SVRMGT_MSG_CLEAR_RPY = 21,
    SVRMGT_MSG_REQ_ACK = 22,
    SVRMGT_MSG_AUTHLIST_GET = 23,
    SVRMGT_MSG_AUTHLIST_GET_RPY = 24,
    SVRMGT_MSG_KEYPAIR_GET = 25,
    SVRMGT_MSG_KEYPAIR_GET_RPY = 26,
    SVRMGT_MSG_CLEAR_INACTIVE = 27,
    SVRMGT_MSG_MAX_TYPE = 27,
};

// Commands of SVRMGT_MSG_CMD.
#define SVRMGT_CMD_JOIN 1u
#define SVRMGT_CMD_LEAVE 2u
#define SVRMGT_CMD_RESTART 3u
#define SVRMGT_CMD_RESTART_NOW 4u

// The inter-host message header: the peer header, then the type, the requester's reply-slot handle and the
// request number, which the responder copies into its reply.
typedef struct SVRMGT_MSG {
    PROT_MSGHDR prot_hdr;
    ULONG msg_type;
    ULONG reserved116;
    ULONGLONG pevent; // reply-slot handle: slot index in the high word, generation in the low word
    ULONG req_no;
    ULONG reserved132;
} SVRMGT_MSG;
static_assert(sizeof(SVRMGT_MSG) == 136);
static_assert(offsetof(SVRMGT_MSG, msg_type) == 112 && offsetof(SVRMGT_MSG, pevent) == 120);
static_assert(offsetof(SVRMGT_MSG, req_no) == 128);

// The short reply: the result and the server error value of a failure.
typedef struct SVRMGT_SHORT_RPY {
    SVRMGT_MSG hdr;
    LONG param;
    ULONG param2;
} SVRMGT_SHORT_RPY;
static_assert(sizeof(SVRMGT_SHORT_RPY) == 144);
static_assert(offsetof(SVRMGT_SHORT_RPY, param) == 136 && offsetof(SVRMGT_SHORT_RPY, param2) == 140);

// A host record as request or reply body.
typedef struct SVRMGT_RPYMSG {
    SVRMGT_MSG hdr;
    MGTI_HOST_INFO hinfo;
} SVRMGT_RPYMSG;
static_assert(sizeof(SVRMGT_RPYMSG) == 2480 && offsetof(SVRMGT_RPYMSG, hinfo) == 136);

// A client parameter record as request or reply body.
typedef struct SVRMGT_CLIMSG {
    SVRMGT_MSG hdr;
    MGTI_CLI_INFO cliinfo;
} SVRMGT_CLIMSG;
static_assert(sizeof(SVRMGT_CLIMSG) == 30752 && offsetof(SVRMGT_CLIMSG, cliinfo) == 136);
static_assert(sizeof(SVRMGT_CLIMSG) <= SVRMGT_MSGBUF_AREA);

#define SVRMGT_REQ_LEN 144u // a request without a body of its own goes out with room for a short body
#define SVRMGT_WAIT_MS 4000u
#define SVRMGT_TEST_WAIT_MS 84000u
// The largest message accepted from another host: a client record with a provider blob (16-byte header,
// up to 4096 bytes) for each of its 32 store-access descriptors.
#define SVRMGT_MAX_MSGLEN (30752u + 32u * (16u + 4096u))

// ---- checks of what another host sends (pure) ------------------------------------------------------------

enum class Svrmgt_msg_kind { request, reply, ack, invalid };
Svrmgt_msg_kind Svrmgt_msg_kind_of(ULONG type);
// The reply type of a request type (27 is answered with 21); 0 for anything else.
ULONG Svrmgt_reply_type_of(ULONG req_type);
// Whether a whole message of len bytes (header included) is long enough, and not too long, for its type.
bool Svrmgt_msg_len_ok(ULONG type, ULONG len);

// ---- the module-7 callbacks and the transport ------------------------------------------------------------
void Svrmgt_hdl_rcv_cb(void* user, PROT_RCVMSG* prcvmsg);
void Svrmgt_hdl_snd_cb(void* user, PROT_SNDMSG* psndmsg);
// What the receive callback does with a message read whole from the transport (also the fuzz target's
// entry): requests go to the Worker's queue (conn, the connection the reply goes back on), replies to the
// slot that waits for them, acknowledgements update the sender's descriptor; anything else is dropped.
void Svrmgt_receive_msg(SVRMGT_STATE* ps, std::vector<UCHAR>&& msg, PROT_CONN* conn);

// ---- the Worker ------------------------------------------------------------------------------------------
// The local host's object statistics from the request service, written into the local record and into rec
// (a copy of it being answered); nothing while the request service is not up.
void Svrmgt_fill_host_stats(SVRMGT_STATE* ps, MGTI_HOST_INFO* rec);
// What the Worker does after its reply has gone out.
enum class Svrmgt_after { none, start_joiner, start_leaver, req_restart, restart_now };
struct SVRMGT_WORK_RPY {
    std::vector<UCHAR> msg; // the whole reply, header included (the peer header is filled by the sender)
    Svrmgt_after after = Svrmgt_after::none;
};
// Builds the reply to request msg (len bytes, whole message) from host src; false when the request is
// malformed and is dropped without a reply. Never sends; the Worker sends what it builds.
bool Svrmgt_build_reply(SVRMGT_STATE* ps, ULONG src, const UCHAR* msg, ULONG len, SVRMGT_WORK_RPY* out);

// ---- requesting side -------------------------------------------------------------------------------------
// Sends request type (body of body_len bytes after the header) to host and waits at most wait_ms for its
// reply of the expected type, which is copied whole into *reply. Results: 1 answered; MGTI_HOST_OP_NO_CONN
// when the host has no descriptor or peer connection (no_conn_trace, one %s for the address, is written
// then, when given) or the send failed; MGTI_HOST_OP_NO_ANSWER without a usable answer in time.
int Svrmgt_send_request(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot, ULONG host, ULONG type, const void* body,
                        ULONG body_len, ULONG wait_ms, std::vector<UCHAR>* reply,
                        const char* no_conn_trace = nullptr);
// The result words of a short reply (or of any reply at least 144 bytes long).
LONG Svrmgt_rpy_param(const std::vector<UCHAR>& rpy);
ULONG Svrmgt_rpy_param2(const std::vector<UCHAR>& rpy);

// ---- threads ---------------------------------------------------------------------------------------------
void* Worker(void* arg);
void* Request_sender(void* arg);
void* Pinger(void* arg);
// Traces the ping figures of every other host; with reset, starts them over.
void Svrmgt_log_ping_stats(SVRMGT_STATE* ps, bool reset);
// One successful ping of latency lat_ms folded into a host's figures (under the state's lock); the texts
// of the high-latency state go to the trace and, with stats_log, to the statistics log.
void Svrmgt_ping_sample(SVRMGT_STATE* ps, SVRMGT_PINGSTAT* st, const char* host, double lat_ms);

// ---- store clear and test (mgt_svr_clear.cpp) -------------------------------------------------------------
// The Worker's part of requests 9, 11, 20 and 27: the reply's result and error value.
struct SVRMGT_RESULT {
    LONG param;
    ULONG param2;
};
SVRMGT_RESULT Svrmgt_worker_clear(SVRMGT_STATE* ps, ULONG type, ULONG appid, const char* src);
SVRMGT_RESULT Svrmgt_worker_test(SVRMGT_STATE* ps, const char* src);
// The clear of one application's objects (MGTI_ALL_APP_IDS, an id up to MGTI_MAX_APP_ID, or the
// Redis-protocol application) from the whole store: 1, or MGTI_HOST_OP_FAILED_VAL when it could not run or a
// host failed.
int Svrmgt_clear_appid(SVRMGT_STATE* ps, ULONG appid);
// The store-wide clear by invocation from this host: 1 when the invocation ran, else MGTI_HOST_OP_FAILED_VAL.
int Svrmgt_clear_store(SVRMGT_STATE* ps, ULONG appid);

// ---- parameter synchronisation (mgt_svr_sync.cpp)
// ---------------------------------------------------------- One run with the replies arriving in slot; the
// second form uses the membership checker's own slot.
void Svrmgt_sync_params(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot);
// Takes the host parameters of another host whose management time is newer (src: its address, for the
// trace): the local record, the layers they switch and the parameters file. no_memb: the store has no
// members (the last global status carries no membership id).
void Svrmgt_take_host_params(SVRMGT_STATE* ps, const MGTI_HOST_INFO& R, const char* src, bool no_memb);
void Svrmgt_sync_params(SVRMGT_STATE* ps);
