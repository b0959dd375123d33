// filt_ra: Redis-protocol clients of the request service. A connection that does not open with a client
// header is served by the Redis-protocol support library (Filt_ra_process_input); the library calls back for
// every command (routing by hash slot to the partition's master), for blocked and subscribed clients, for
// database switches and flushes and for replies. The store presents itself as a cluster of 16384 hash slots,
// 16 per partition, whose map follows the gateway list; a partition without a settled master closes its gate,
// at which clients asking for its slot wait (a bounded time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resp/ra.h"
#include "service/filt.h"

#define FILT_RASTATE_CODE 0xA5A50719u
#define FILT_RAPUBSUB_CODE 0xA5A5071Au
#define FILT_RA_PUBSUB_MAXCHAN 16384u
#define FILT_RA_PUBSUB_MAXMSG 65536u
// Longest wait of a client at a closed partition gate (milliseconds; 10,000, shorter in tests).
extern int filt_ra_gate_wait_ms;
#define FILT_ORIGIN_RA_PUBSUB 335u
#define FILT_MGT_EVT_RA_PUBSUB 11u

// A publish message between hosts, behind the room its sender leaves for server management (pubsub_room
// bytes) or behind the management multicast header at the receiver (mcast_hdr_sz bytes): the header, the
// channel and one zero byte, the message and one zero byte.
struct RA_PUBSUB_HDR {
    uint32_t code; // FILT_RAPUBSUB_CODE
    uint32_t channel_len;
    uint32_t message_len;
};
static_assert(sizeof(RA_PUBSUB_HDR) == 12);

// The state of one Redis-protocol connection, the library client's cookie.
struct FILT_RASTATE {
    ULONG code; // FILT_RASTATE_CODE
    FILT_STATE* pfilt;
    FILT_REVENT* prevent; // the connection's waiter
    RaDb* blocked_db;     // the database the client blocked on
    ULONG hdl;            // the connection's handle
    FILT_CDESCR* pcdescr;
    LONG write_ret;     // result of the last reply write
    ULONG cmd_partno;   // partition of the command in progress, 1024 none
    ULONG multi_partno; // partition the open transaction is bound to, 1024 none
    ULONG client_id;    // the client's number on this host
    volatile ULONG signal;
    std::string cmdbuf; // the blocked command, run again when its partition moved
    volatile UCHAR pubsub_active, block_active, timed_out;
    UCHAR multi_active, multi_error, watch_active, event_ready;
    UCHAR cmd_is_write;         // the command in progress changes data (its block ends at the master)
    UCHAR doomed;               // the partition's replicas changed under an open transaction or watch
    THREADEVENT event;          // signals for a blocked or subscribed client
    std::vector<ULONG> watch_q; // partitions the client watches keys of
    FILT_RASTATE* next_live;    // the service's list of live Redis-protocol connections
    FILT_RASTATE* prev_live;
};

// ---- callbacks (filt_ra_cmd.cpp, filt_ra_cb.cpp)
// ------------------------------------------------------------
long Filt_ra_write_reply(RaClient* c, const char* bytes, size_t len);
int Filt_ra_cmd_callback(RaClient* c, int hashslot, int is_write, int kind);
int Filt_ra_pubsub_cb(RaClient* c, int pubsub_active, int signal, const char* channel, size_t channel_len,
                      const char* message, size_t message_len);
int Filt_ra_lock_callback(void* ignored, int op);
int Filt_ra_block_callback(RaClient* c, int signal);
int Filt_ra_setnextdb_callback(RaClient* c, int partno, int op);
int Filt_ra_flushdb_callback(RaClient* c);
// Installs the callbacks and prepares the cluster state (a step of Filt_init).
void Filt_ra_init(FILT_STATE* pfilt);
// The cluster state alone: maps empty, every partition's gate open.
void Filt_ra_init_map(FILT_STATE* pfilt);

// ---- transactions and watches (filt_ra_cmd.cpp)
// -------------------------------------------------------------
void Filt_ra_end_watches(RaClient* c, ULONG keep_partno);
void Filt_ra_term_watch(RaClient* c, ULONG partno);
// Tells the partition's master that the connection's blocked command ends (its connection closes, or its
// time-out came): in the partition's update order, so that every copy of the partition ends it at the same
// point. The result of the request.
int Filt_ra_end_blocked(RaClient* c, ULONG partno, bool timed_out);

// ---- cluster map and gates (filt_ra_map.cpp)
// ------------------------------------------------------------------
void Filt_ra_update_gwys(FILT_STATE* pfilt, ULONG num_gwy, const CLMSG_GINFO* pgwy_info,
                         const CLMSG_GINFO* prv_pgwy_info);
// The partition moved: mastered here from now on (1), no longer (0). Under slock.
void Filt_ra_part_master(FILT_STATE* pfilt, ULONG partno, bool here);
// Waits at the partition's gate while it is closed: 1 open, 0 the wait ran out.
int Filt_ra_wait_gate(FILT_STATE* pfilt, ULONG partno);
// Opens every gate and ends Redis-protocol service: each client ends at its next turn.
void Filt_stop_ra_clients(FILT_STATE* pfilt);
// A publish message from another host: checked, then published to this host's subscribers. 1, or -1 for a
// malformed message (traced, dropped).
int Filt_ra_receive_pubsub_msg(FILT_STATE* pfilt, const void* msg, ULONG msglen);
// Whether a received publish message of msglen bytes (its management header of hdr_sz bytes included) is
// well formed: 1, or a negative reason.
int Filt_ra_check_pubsub_msg(const void* msg, ULONG msglen, ULONG hdr_sz);
// The partition's replicas change (its quorum is not ready): open transactions and watches bound to it are
// doomed, their EXEC discarded, since a new replica holds no copy of what they queued or watched.
void Filt_ra_part_not_ready(FILT_STATE* pfilt, ULONG partno);

// ---- connections (filt_ra_conn.cpp)
// ------------------------------------------------------------------------ Serves the connection as a
// Redis-protocol client for the rest of its life; first holds the bytes already read. Returns when the client
// ends; the caller closes the connection.
void Filt_ra_process_input(FILT_STATE* pfilt, FILT_CDESCR* pcd, const void* first, ULONG first_len);

// The connection state of a client; none for a replica-side client.
inline FILT_RASTATE* Filt_ra_state(RaClient* c) {
    auto* r = static_cast<FILT_RASTATE*>(RaGetClientCookie(c));
    SYS_ASSERT(r == nullptr || r->code == FILT_RASTATE_CODE);
    return r;
}
inline bool Filt_ra_map_bit(const ULONG* map, ULONG p) {
    return (map[p / 32] & (1u << (p % 32))) != 0;
}
