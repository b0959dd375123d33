// filt_read: reads, removes and locks of one object by its key, from the client's request to the partition's
// master and back, and the master's side of a read. The request's header is outside input: Filt_rd_plan
// turns it into what the service sends (request kind, lock ticket, request flags) or into the reply that
// refuses it, as a pure function, so that nothing a client writes can reach a consistency check. The
// master's side (Filt_master_read_local, Filt_master_read_remote) runs on the thread that delivers the
// partition event: it reads the partition's store, hands the answer to the requester's waiter or back to the
// requesting host, and touches the replicas after a read that renewed the object.
#pragma once

#include <cstdint>

#include "client/storlib_proto.h"
#include "partition/part_hdr.h"

struct FILT_STATE;
struct PART_PDESCR;
struct STOR_STATE;

// ---- the plan of one client request ------------------------------------------------------------------
// How a request is answered.
enum class Filt_rd_how : uint8_t {
    master,      // sent to the partition's master
    shm_release, // type 4 of a shared-memory result segment: released on this host
    events,      // the partition's event buffer, read on this host
    kcm,         // a data set's partition selection map on this host: made (0xA5) or asked (0xA6)
    dt_stats,    // a twin grid's statistics of the partition's application, answered on this host
    refuse,      // answered at once with reject_code (the body is read past)
};

// Data-set and argument reads carry a body part that the service reads before sending the request.
enum class Filt_rd_arg : uint8_t {
    none,
    dataset, // param3 bytes: the argument of a data-set read
    events,  // param3 bytes: the client's event position record
};

struct FILT_RD_PLAN {
    Filt_rd_how how;
    Filt_rd_arg arg;
    int32_t reject_code; // the reply of a refused request
    uint8_t req_type;    // FILT_REQ_TYPE sent
    uint8_t is_update;   // sent as an update
    uint8_t lcl_only;    // only a master on this host may serve it
    uint8_t is_read;     // req_type FILT_READ_REQ
    uint8_t lock_req;    // the ticket is a lock request (the answer is the new ticket)
    uint8_t one_way;     // no reply is written (type 28 without param1 bit 24)
    uint8_t copy_check;  // param2 bit 0: the client holds version update_id
    uint8_t read_through;
    uint8_t remote_rt; // param2 bit 6 without bit 1: a miss is read from the application's remote stores
    uint8_t takeover;  // type 42 with param2 bit 7: the reading store takes the object over
    uint8_t seg_key;    // param2 bit 14: a 40-byte segment key precedes the argument
    uint8_t ds_byte;    // data-set reads: the object-id byte 4 the request is rewritten to
    uint8_t dep_keys;   // a read of a parent's dependency record answered with the record's key list
    uint32_t lock_tkt;  // the ticket sent
    uint32_t flags;     // request flags word
    uint32_t update_id; // the header's update id word
    uint32_t arg_len;   // bytes of the argument (Filt_rd_arg)
    uint32_t body_need; // body bytes the plan reads (segment key and argument)
};

// Reply codes of the client protocol that the plan gives.
#define FILT_RD_BAD_REQUEST CLMSG_FAILED         // a request the client library never sends
#define FILT_RD_NOT_SERVED CLMSG_NOT_IMPLEMENTED // a feature this daemon does not serve yet

// The longest event position record a client may send (18,724 notification requests).
#define FILT_RD_MAX_EVREQ_LEN (1u << 20)

// Key forms and option bits the plan reads.
#define FILT_APPID_SHM_RESULT 0x30000006u // a shared-memory result segment handed to a local client
#define FILT_APPID_DATASET 0x0DD15AB5u    // data-set maps and chunks
#define FILT_KEYFLAG_DATASET 0x40u        // a data-set read

// What the service does with one request of types 3, 4, 6, 8, 9, 10, 28, 31, 42. compat_218: a host of
// build 218 or older is in the group (no owner-checked locks); own_host: the client runs on this host.
FILT_RD_PLAN Filt_rd_plan(const CLMSG_HDR* h, bool compat_218, bool own_host);

// The reply code of a store's answer to a read, remove or lock (remote reads are resolved before).
int32_t Filt_rd_reply_code(int32_t answer);

// ---- the master's side of a read (partition events 7, 24 and 8, 23) ------------------------------------
// A read whose requester is this host (7; 24 the optimized form): the answer goes into the waiter named by
// the header's cookie. Returns the read's result.
int Filt_master_read_local(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code,
                           PART_USER_HDR* phdr, uint32_t len);
// A read that came from another host (8; 23 the optimized form): the answer goes back with
// Part_supply_read_data. value is the partition's update id. Returns the read's result.
int Filt_master_read_remote(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code, REPL_UID value,
                            PART_USER_HDR* phdr, uint32_t len);
