// Redis-protocol support library: the `Ra` interface the daemon uses to serve Redis-protocol clients.
//
// The library owns clients (request parsing, reply buffers, transaction, watch, subscription and blocking
// state), databases (one keyspace each; the daemon keeps one per partition), the cluster node and hash-slot
// map, and the serialization of values. The daemon owns connections, routing and threads: it feeds a
// client's bytes, answers the callbacks below and runs each database under its own lock.
//
// Threading: a database and a client are used by one thread at a time (the caller's locks); the cluster map,
// the subscription registry and the blocked-client registry are guarded inside the library. Pushes, published
// messages and time-outs may queue replies for a client from other threads; the block and publish/subscribe
// callbacks then tell its owner, who calls RaWriteToClient (and RaProcessClientRead(c, 0, arg) to run input
// that arrived while the client was blocked).
//
// Running a command: the library parses a request, checks it (unknown command, arity, subscribed context,
// CROSSSLOT) and calls the hash-slot callback with the key's slot and the command's kind. The callback runs
// it with RaFinishCommand (on the client's database, or without one for a MOVED reply), possibly on another
// thread while the owner waits, or returns without running it: a keyless server command (kind 9) is then run
// by the library, an EXEC that discards (kind 7) is answered by it. A replica-side client (RaSetReplica) runs
// keyed commands on its database without the callback.
//
// Commands that set a relative expiry are rewritten to absolute times before they run (SET ... PXAT,
// PEXPIREAT), SPOP carries the seed of its choice ("SEED n") and stream commands that read the clock carry
// the time they were accepted at, so RaGetPendingCommand hands out a copy that a replica-side client replays
// with the same result. A read that waits hands out the stream IDs it waits after.
#pragma once

#include <cstddef>
#include <cstdint>

struct RaClient;
struct RaDb;
struct RaNode;

constexpr int RA_OK = 0;
constexpr int RA_CLUSTER_SLOTS = 16384;
constexpr int RA_KEYLESS_SLOT = RA_CLUSTER_SLOTS; // hash slot passed for a command without a key

// Command kinds passed to the hash-slot callback.
constexpr int RA_CMD_WRITE = 0;  // a keyed command (read or write, see is_write)
constexpr int RA_CMD_PUBSUB = 1; // local publish/subscribe
constexpr int RA_CMD_MULTI = 2;
constexpr int RA_CMD_EXEC = 3;
constexpr int RA_CMD_DISCARD = 4;
constexpr int RA_CMD_WATCH = 5;
constexpr int RA_CMD_UNWATCH = 6;
constexpr int RA_CMD_EXEC_DISCARD = 7;  // EXEC of a transaction that saw an error: it is discarded
constexpr int RA_CMD_IGNORED_WRITE = 8; // command refused inside MULTI: the transaction will be discarded
constexpr int RA_CMD_SERVER = 9;      // keyless server command, run by the library when the callback returns
constexpr int RA_CMD_CHECKLOCAL = 10; // ask whether a slot is served here (1) or not (0)
constexpr int RA_SLOT_UNSETTLED = -2; // RA_CMD_CHECKLOCAL's answer for a slot without a settled owner

// Block signals passed to the block callback.
constexpr int RA_SIGNAL_BLOCK = 0;
constexpr int RA_SIGNAL_UNBLOCKED = 1; // served by a push; its reply is queued
constexpr int RA_SIGNAL_TIMEDOUT = 2;  // deadline passed; the owner calls RaUnblockTimedOutClient
constexpr int RA_SIGNAL_MOVED = 3;     // released without reply; the owner runs the saved command again
constexpr int RA_SIGNAL_ENDED = 4;     // released with its time-out reply queued

// Key-change notification types.
constexpr int RA_KEY_MODIFY = 1; // value size changed (follows every add and overwrite)
constexpr int RA_KEY_ADD = 2;
constexpr int RA_KEY_OVERWRITE = 3; // existing key changed (value or expiry)
constexpr int RA_KEY_DELETE = 4;    // last notice for the key pointer; it is freed afterwards

using RaWriterCallback = long (*)(RaClient* c, const char* bytes, size_t len);
using RaCmdHashslotCallback = int (*)(RaClient* c, int hashslot, int is_write, int kind);
using RaPubsubCallback = int (*)(RaClient* c, int active, int signal, const char* channel, size_t channel_len,
                                 const char* message, size_t message_len);
using RaLockCallback = int (*)(void* ignored, int op);
using RaBlockCallback = int (*)(RaClient* c, int signal);
using RaSetNextDbCallback = int (*)(RaClient* c, int partno, int op);
// Flushes every database the client may see (a replicated store: everywhere): 1 done, -1 not taken (the
// library flushes the client's databases itself), -2 failed (the client gets an error).
using RaFlushDbCallback = int (*)(RaClient* c);
using RaChangeNotificationCallback = void (*)(const char* key, size_t keylen, int change_type, RaDb* db);

void RaInstallWriterCallback(RaWriterCallback cb);
void RaInstallCmdHashslotCallback(RaCmdHashslotCallback cb);
void RaInstallPubsubCallback(RaPubsubCallback cb);
void RaInstallLockCallback(RaLockCallback cb);
void RaInstallBlockCallback(RaBlockCallback cb);
void RaInstallSetNextDBCallback(RaSetNextDbCallback cb);
void RaInstallFlushDBCallback(RaFlushDbCallback cb);
void RaInstallChangeNotificationCallback(RaChangeNotificationCallback cb);

// Request limits: the longest bulk string, the most arguments of one request, the longest inline request and
// the most bytes of one request. A request over a limit gets an error and the client is closed.
struct RaLimits {
    size_t max_bulk_len = 512u * 1024 * 1024;
    size_t max_multibulk_len = 1024 * 1024;
    size_t max_inline_len = 64 * 1024;
    size_t max_request_len = 1024u * 1024 * 1024;
};
void RaSetLimits(const RaLimits& limits);
RaLimits RaGetLimits();

// Clients.
RaClient* RaCreateClient();
void RaFreeClient(RaClient* c);
// Drops buffered input, the command in progress and the blocked state; the next read buffer has room for the
// whole command that was in progress (the saved copy that the owner runs again).
void RaResetClient(RaClient* c);
void RaSetClientCookie(RaClient* c, void* cookie);
void* RaGetClientCookie(RaClient* c);
void RaSetClientCookie1(RaClient* c, void* cookie);
void* RaGetClientCookie1(RaClient* c);
void RaSetClientDb(RaClient* c, RaDb* db);
RaDb* RaGetClientDb(RaClient* c);
void RaSetReplica(RaClient* c, void* cookie); // replaying client: keyed commands run on its database directly
void RaSetMulti(RaClient* c);                 // replaying client inside a transaction
uint64_t RaGetClientId(RaClient* c);
int RaPrepareClientRead(RaClient* c, char** buf, size_t* room, void** arg);
// Runs the complete commands among the n new bytes: 1 = done (also when the client asked to be closed: later
// input is then dropped), -1 without a client. A blocked client keeps later input until it is released.
int RaProcessClientRead(RaClient* c, size_t n, void* arg);
// Hands pending replies to the writer callback: 1 sent (or nothing to send), -1 write error (the client is
// ended: later input and replies are dropped), 0 sent and the client asked to be closed (QUIT, protocol
// error), which the owner may act on.
int RaWriteToClient(RaClient* c);
int RaClientHasReplies(RaClient* c);
// The command in progress as a request (absolute expiry times, resolved random choices), valid until the
// next command is parsed. 1 with a command, 0 without.
int RaGetPendingCommand(RaClient* c, const char** bytes, size_t* len);
// The same, answering the command's length (0 without a command).
int RaGetPendingCommand(RaClient* c, const char** bytes);
int RaGetPendingCommand(RaClient* c, char** bytes);
// Runs the command in progress: on the client's database (use_db 1) or without one (0: a keyed command is
// answered with a MOVED redirection, after asking the hash-slot callback whether the slot is served here
// (RA_CMD_CHECKLOCAL); the answer RA_SLOT_UNSETTLED, the slot having no settled owner yet, makes the reply
// a TRYAGAIN error instead). 1 run, 0 redirected, -1 nothing to run.
int RaFinishCommand(RaClient* c, int use_db);
int RaClientBlocked(RaClient* c);
int RaClientIsBlocked(RaClient* c);
// Releases a blocked client: reset 1 queues its time-out reply, 0 leaves it without a reply (to be run
// again); signal 1 tells the block callback (RA_SIGNAL_ENDED with reset, else RA_SIGNAL_MOVED). 1 released, 0
// not blocked.
int RaUnblockTimedOutClient(RaClient* c, int reset, int signal);
// Signals RA_SIGNAL_TIMEDOUT for every blocked client whose deadline passed; returns how many.
int RaCheckTimedOutClients();
// The owner ends the client's blocked commands itself, at a point of its own choosing (a replicated store
// ends them in the partition's update order, the same at every copy): a connection client whose time-out was
// reported is still served by a push until its owner releases it; a replaying client is never timed out.
void RaSetOwnerTimeouts(RaClient* c, int on);

// Databases.
RaDb* RaCreateDb();
// Clients still blocked on the database are released: connection clients without a reply (RA_SIGNAL_MOVED,
// to run the command again), replaying clients (no connection state) as ended (RA_SIGNAL_ENDED).
void RaFreeDb(RaDb* db);
// Removes every key without per-key notices: the owner drops its own record of the keys afterwards.
// Clients blocked on the database's keys are told as for any change (a group's reader ends, a plain reader
// waits on).
void RaFlushDb(RaDb* db);
size_t RaDbSize(RaDb* db);
// Deletes up to max_keys expired keys (with notices); returns how many.
int RaExpireCycle(RaDb* db, int max_keys);
// A buffer of len bytes for RaRestoreSerializedObject; the library remembers its length. Released with
// RaFreeBuffer, like the buffers RaSerializeObject gives (RA_OK; -1 for a pointer it did not give).
char* RaCreateBuffer(size_t len);
int RaFreeBuffer(void* buffer);
int RaKeyHashSlot(const char* key, size_t keylen);
// Keys by pointer: the pointer a key-change notice handed out names its key whatever bytes it holds (until
// the key's delete notice); any other pointer is read as a NUL-terminated key.
size_t RaGetApproxObjectSize(const char* key, RaDb* db, int samples);
// RA_OK with the serialized value (which carries its key) in a buffer of the library; none when the length
// is 0. -1 when the key is absent.
int RaSerializeObject(const char* key, RaDb* db, char** out, size_t* outlen);
// Restores a value serialized by RaSerializeObject from a buffer of RaCreateBuffer (or RaSerializeObject).
// The key is the one carried in the buffer; the key argument must name it. 0 restored (announced as an add or
// an overwrite, without a size notice: the owner sizes the key itself), 2 left alone (key exists and
// from_update is 0), 1 bad or truncated buffer or another key, -1 bad arguments or a buffer of unknown
// length.
int RaRestoreSerializedObject(const char* key, RaDb* db, const void* buffer, int from_update);
// The same with explicit lengths, for keys held outside the library that may hold any bytes.
size_t RaGetApproxObjectSize(const char* key, size_t keylen, RaDb* db, int samples);
int RaSerializeObject(const char* key, size_t keylen, RaDb* db, char** out, size_t* outlen);
int RaRestoreSerializedObject(const char* key, size_t keylen, RaDb* db, const char* buffer, size_t len,
                              int from_update);

// Cluster node and slot map. RaInit empties the slot map; node handles stay valid until RaClusterDelNode.
int RaInit();
RaNode* RaClusterAddNode(const char* address, int port, int myself, int flags);
void RaClusterDelNode(RaNode* node);
int RaClusterDelSlot(int slot);
int RaClusterAddSlot(RaNode* node, int slot);
// A rebuild of the map that clients see whole: from RaClusterBeginUpdate to RaClusterEndUpdate the calling
// thread's map changes (the calls above) are hidden, and every CLUSTER reply or redirection shows the map as
// it was before or as it is after, never a slot freed on its way to its owner. Begin returns 1, or 0 when the
// thread is inside a rebuild already; End on the thread that began it.
int RaClusterBeginUpdate();
void RaClusterEndUpdate();
int RaPublishMessage(const char* channel, size_t channel_len, const char* message, size_t message_len);
