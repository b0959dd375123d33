// stor_ra: what the store's Redis-protocol files share with the store's request paths. A partition's keys
// live in the support library's database; the store keeps one descriptor per key (its length, its size, the
// update id and change sequence number of its last add or overwrite) in a key table and in the change queue,
// and serializes keys into chunks from that queue. Commands reach the store as updates of the partition's
// support object: the master runs each on the client that sent it, every replica replays its bytes on a
// replica-side client of its own.
#pragma once

#include "store/stor_int.h"

#include "resp/ra.h"

#define STOR_RAKEYDSC_CODE 0xA5A50810u
#define STOR_RA_DSC_BLOCK 64u     // key descriptors per block (a store with few keys stays small)
#define STOR_ORIGIN_RA_DSC 140u   // key-descriptor blocks
#define STOR_ORIGIN_RA_CHUNK 143u // chunk buffers
#define STOR_RA_CHUNK_LEN 4096u   // a chunk's first size
#define STOR_RA_MAX_VALUE 0x20000000u
#define STOR_RA_HASH_SEED 0xA5A51717u

struct STOR_RAKEYDSC {
    STOR_RAKEYDSC* next;  // change queue towards the rear, or the free list
    STOR_RAKEYDSC* prev;  // change queue towards the front
    STOR_RAKEYDSC* hnext; // key-table chain
    const char* key; // the library's key: the pointer its notices hand out, valid until the delete notice
    ULONG code;
    ULONG keylen;
    ULONG objlen;       // the value's last approximate size
    REPL_UID update_id; // the partition's Redis update id at the last add or overwrite
    ULONG seqno;        // the change sequence number of that add or overwrite
    ULONG index;        // place in the store's descriptor blocks
    UCHAR in_use;
};

// ---- keys (stor_ra.cpp) -----------------------------------------------------------------------------------
// Creates the partition's database and key table when it has none (st_slock held); the database.
RaDb* stor_ra_make_db(STOR_STATE* pstor);
STOR_RAKEYDSC* Stor_ra_find_keydsc(STOR_STATE* pstor, const char* key, ULONG keylen);
// The descriptor a cursor names (its index in the store's blocks plus 1) when it is in use, else none.
STOR_RAKEYDSC* stor_ra_keydsc_at(STOR_STATE* pstor, ULONGLONG cursor);
// Drops the database, the key record and the replica-side clients of a store that goes (st_slock held).
void stor_ra_release(STOR_STATE* pstor);
// Frees the replica-side clients the store keeps between commands (st_slock held).
void stor_ra_free_clients(STOR_STATE* pstor);

// ---- commands (stor_ra_support.cpp) ---------------------------------------------------------------------
// The Redis-protocol objects of an update, first thing under the store lock: a chunk is restored and
// answered (u.ra_done, the result returned), a support object being restored takes its flag, a command's
// client is taken from the request (the master's database made for it, u.ra_cmd set). 0 to go on.
int stor_ra_update_special(STOR_UPDREQ& u);
// After the support object of a command is stored: the master finishes the client's command, a replica
// replays the command's bytes (st_slock held).
void stor_ra_after_store(STOR_UPDREQ& u, STOR_OBJDSC* pdsc);
// A support object received by a state transfer: the keys that follow in chunks replace what the store
// holds, and replica-side clients of the old state go (st_slock held).
void stor_ra_state_support(STOR_STATE* pstor);
