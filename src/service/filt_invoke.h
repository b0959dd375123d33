// filt_invoke: queries and counts over every host, and the operations a client sends with a type 29 request.
// The connection receiver of the requesting host gives the operation a results key, has server management
// send the operation's arguments (STOR_INVOKE_ARGS) to every host, and waits; on each host the operation
// invoker runs the query over the partitions mastered there and merges its results into the results object
// at the master of the results key's partition, which tells the requester when every partition is in. The
// requester then reads the merged results and answers with the key list or the count.
//
// What a client sends is checked before anything is read into memory or sent on (Filt_inv_plan,
// Filt_inv_check: pure functions, tested as a table and fuzzed): every length is bounded, and a request the
// client library never sends is answered with an error reply, the connection staying in step. The waiter a
// requesting connection names in the arguments travels to the other hosts as an opaque handle checked by
// generation (filt_req.cpp), never an address.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/filt.h"
#include "service/filt_serve.h"

// ---- the operation's arguments, between hosts
// --------------------------------------------------------------- 736 bytes, carried as the body of the
// global invoke multicast: their layout is fixed. The first 608 bytes are the query arguments of each host
// (STOR_QRY_ARGS): results key, requester (host, request id, waiter handle), the request header and its index
// specs or inline query spec, and the partitions already answered.
struct STOR_INVOKE_ARGS {
    STOR_QRY_ARGS q;
    uint32_t host_map[32]; // 608: the hosts and their partitions when the operation started
};
static_assert(sizeof(STOR_INVOKE_ARGS) == 736);
static_assert(offsetof(STOR_INVOKE_ARGS, host_map) == 608);
#define FILT_INVOKE_ARGS_LEN 736u

// Operation 5: await the partial results of a query at the master of its results key (never leaves a host).
#define FILT_OP_AWAIT_MERGES 5u
// Operation 6: merge a complete node of an invocation's host tree into its predecessor (never leaves a host).
#define FILT_OP_NODE_MERGE 6u
// Operation 7: release a node of an invocation's host tree from waiting for a successor whose context went
// straight to the root (never leaves a host); the release context travels as the operation's data.
#define FILT_OP_RELEASE_PRED 7u

// Bytes of the request header that the requester sets or clears for the hosts.
#define FILT_INVHDR_INLINE_SPEC_OFF 41u      // 1: the query spec travels in the arguments; 0: in an object
#define FILT_INVHDR_OPTION_OFF 96u           // cleared for queries
#define FILT_INVHDR_INLINE_ROOM 320u         // bytes of specs or query spec the arguments carry
#define FILT_OBJID_INLINE_PARAMS 0xBDBD2222u // object-id word 0 of a query spec kept as an object

// ---- invocation descriptors -------------------------------------------------------------------------------
#define FILT_IDESCR_BLOCK 64u
#define FILT_ORIGIN_IDESCR_BLOCK 115u
#define FILT_ORIGIN_INV_PARAMS 120u
struct FILT_IDESCR {
    LINK link;
    ULONG code; // FILT_IDESCR_CODE
    STOR_INVOKE_ARGS args;
    void* pdata; // a copy of the operation's inline data, or none
    ULONG data_len;
};

// ---- parallel method invocation on a host ----------------------------------------------------------------
// An evaluation event's payload (in FILT_EDESCR.pparams, ev_code 4): this host's results object with its
// keys (the event holds its reference) and the operation's arguments. It never leaves this host.
#define FILT_OBJID_INV_EXCEPTIONS 0xBDBD2424u // object-id word 0 of an invocation's exceptions object
#define FILT_MAX_INVOKE_WAIT_S 3600u          // the longest a requester waits for an invocation
// Where a leaf's context goes in the host tree: decided by the first context built for an evaluation and kept
// for every other worker that evaluates it here, so that a host map that changes (or becomes available again)
// between two workers' deliveries cannot send one worker's result up the tree and another's to the root.
struct FILT_INV_ROUTE {
    std::once_flag once;
    ULONG index = 0, mask = 0, partno = 0;
};
// An evaluation that goes to several workers of a grid on this host gives each worker its own payload; they
// share the results object, which the last one to give its payload back releases.
struct FILT_EVINV {
    STOR_OBJDSC* pdsc; // the keys (chained blocks behind it)
    STOR_INVOKE_ARGS args;
    ULONG lowest;       // the lowest partition mastered here when the operation ran
    ULONG nworkers = 1; // the grid workers on this host that evaluate it (each reports its own context)
    std::shared_ptr<std::atomic<ULONG>> holders; // payloads that share pdsc; none when only this one
    // The invocation's parameter bytes when they travel behind the request (VESKLIB_PARAMS_KEY_IS_POINTER):
    // the workers get them with the evaluation. Shared by the payloads of one evaluation, never changed.
    std::shared_ptr<const UCHAR> params;
    ULONG params_len = 0;
    std::shared_ptr<FILT_INV_ROUTE> route = std::make_shared<FILT_INV_ROUTE>(); // shared by the payloads
};
// A merge event's payload (FILT_EDESCR.pparams, ev_code 5; the event key is the node's per-host results key):
// a STOR_INVCON_REC (new-allocated; the receiver deletes it) whose req_hdr.params_key names the node's
// partial result and whose results_key the predecessor's, into which the partial is to be merged; its
// num_keys is 0 (held_keys keeps the count). The merge is reported like an evaluation (type 33, or
// Filt_send_invcon followed by Filt_inv_merged_away), with the counts it carries, or with its successful keys
// counted as failed when the merge failed.
// The exceptions key of an invocation's results key.
VESK_OBJKEY Filt_inv_exceptions_key(const VESK_OBJKEY& results_key);
// The per-host results key of the host whose lowest partition is partno (partno 0: the results key).
VESK_OBJKEY Filt_inv_host_key(const VESK_OBJKEY& results_key, ULONG partno);
// Whether a context a worker reports is a merge event's, naming as its partial result (the parameters key) a
// per-host key of the same invocation as its results key: the partial and its context go once merged.
bool Filt_inv_is_merge(const STOR_INVCON_REC& ic);
// Settles the share a host reports for an invocation it evaluated: moved holds the partitions (one bit
// each) some of whose keys it could not evaluate because the partition is no longer mastered here (moved
// away between the search and the evaluation). Such a share answers for no partition and carries no result
// (false: its partial result must not be merged), its keys counted as failed: the partitions it searched are
// then answered whole by the hosts that master them, or the invocation ends in an error at its time limit,
// never in a result that silently lacks the moved partition's objects. True: the share stands as it is.
bool Filt_inv_settle_share(STOR_INVCON_REC* pic, const uint32_t moved[STOR_DEF_NPART / 32]);
// The release a context sends to its predecessor in the host tree (pred_index, its own bit there pred_mask,
// the predecessor's lowest partition pred_partno) when it goes straight to the root instead: the predecessor
// then stops waiting for it. It sets that bit alone: no partition, no keys, no host, no result. False (no
// release) when the predecessor is the root, which waits for partitions, not for successors, or when the
// request's map does not place it.
bool Filt_inv_release_context(const STOR_INVCON_REC& ic, ULONG pred_index, ULONG pred_mask, ULONG pred_partno,
                              STOR_INVCON_REC* pout);
// Whether this host's place in the host tree of an invocation's map (req_map) holds as it searches: its view
// of the host map (cur_map; none when it cannot be had) still has every host of the request's map at its
// bit, and its own lowest partition (lowest; STOR_DEF_NPART when it masters none) is one of those bits, or,
// mastering none, its view is the request's map. Otherwise a node of that tree may wait for good for this
// host or another one: one whose lowest partition changed since the request (a partition moved to or from it
// as the store balanced, a host joined or left) takes another place in the tree, or none, than the node that
// waits for it expects, and no release can name that node.
bool Filt_inv_place_holds(const uint32_t req_map[STOR_DEF_NPART / 32], ULONG lowest, const uint32_t* cur_map);
// The mark a host whose place did not hold sends to the invocation's root (args: the request's arguments;
// host_id: this host): it sets the astray flag there and nothing else (no partition, key, host or result),
// living as long as the invocation may run.
void Filt_inv_astray_context(const STOR_INVOKE_ARGS& args, ULONG host_id, STOR_INVCON_REC* pout);
// A node of an invocation's host tree (its per-host results key) has all its contexts (store event 10):
// queued to the operation invoker, which merges it into its predecessor.
void Filt_inv_node_done(FILT_STATE* pfilt, const VESK_OBJKEY& node_key);
// A merge event that reaches no worker: the node's context goes on to its predecessor with its successful
// keys counted as failed (their result is lost), and the node's partial result and context go.
void Filt_inv_merge_lost(FILT_STATE* pfilt, FILT_REVENT* prevent, STOR_INVCON_REC ic);
// After a context was merged at its predecessor: a merge event's partial result and its node's context go.
void Filt_inv_merged_away(FILT_STATE* pfilt, FILT_REVENT* prevent, const STOR_INVCON_REC& ic);
// The context this host contributes to an invocation: counts zero, the partitions it answers for.
void Filt_inv_context(FILT_STATE* pfilt, const FILT_EVINV& ev, STOR_INVCON_REC* pic);
// Sends a context as an invocation-results merge to the master of its results key and waits (prevent is
// the caller's waiter). The store's answer (1 merged), or a partition-layer failure.
int Filt_send_invcon(FILT_STATE* pfilt, FILT_REVENT* prevent, const STOR_INVCON_REC& ic);
// Gives back an evaluation event's payload (the results object and the record).
void Filt_free_evinv(FILT_STATE* pfilt, FILT_EVINV* pev);
// Events a worker's event connection may hold before invocations are no longer queued to it: a worker that
// stops polling then has the invocations it would have taken fail at once (the keys counted failed, a merge
// counted lost, a one-key invocation answered as without a worker) rather than have each one's keys held in
// this process until its connection closes. A worker that polls takes each event as it comes.
#define FILT_MAX_QUEUED_INV_EVENTS 1024u
bool Filt_evq_takes_invocation(const BLOCKQ* q);

// ---- the contexts of a grid's workers on one host
// ---------------------------------------------------------------------------- When an evaluation went to
// several workers of a grid here, each worker reports its own context (its own counts over the same keys);
// the host's answer goes on to the results key once, when every worker has reported, as one context with
// the counts summed. The worker count travels in the context itself (the low 16 bits of the request
// header's reserved3 word), as this host set it.
#define FILT_INV_GATHER_MAX 4096u // invocations gathering at once on a host
enum class Filt_gather_step : uint8_t {
    single,   // not one of several workers' contexts: goes on as it is
    pending,  // kept; other workers have yet to report
    complete, // the last worker's: *pout is the host's context
    repeated, // this worker (process) reported before: ignored
    refused,  // too many invocations gathering: the context is dropped (its invocation will time out)
};
ULONG Filt_inv_context_workers(const STOR_INVCON_REC& ic);
class FILT_INV_GATHER {
public:
    // Takes one worker's context (pid: the reporting process; now_ms: a monotonic clock).
    Filt_gather_step add(const STOR_INVCON_REC& ic, uint32_t pid, uint64_t now_ms, STOR_INVCON_REC* pout);
    size_t size() const { return m_.size(); }

private:
    struct Entry {
        STOR_INVCON_REC sum;
        std::vector<uint32_t> pids;
        uint64_t deadline_ms;
    };
    void expire(uint64_t now_ms);
    std::map<std::string, Entry> m_;
};

// ---- checking a type 29 request ---------------------------------------------------------------------------
// Longest query spec and parameters a request may carry.
#define FILT_INV_MAX_SPEC (1u << 20)
#define FILT_INV_MAX_INVOKE_PARAMS 65536u  // parameters of an invocation
#define FILT_INV_MAX_SMI_PARAMS (1u << 20) // parameters of a one-key operation (a log item, a message)
#define FILT_INV_INLINE_PART 424u          // a request part this long or shorter is read whole

enum class Filt_inv_how : uint8_t {
    refuse,         // answered at once with reject_code (the body read past)
    query,          // a query or count over every host (operations 1 and 4)
    one_key,        // one key (operation 3): the server invocation grid's queue operations
    invoke,         // parallel method invocation (operation 2)
    one_key_worker, // one key (operation 3) evaluated by the worker registered for its application
};

struct FILT_INV_PLAN {
    Filt_inv_how how;
    int32_t reject_code;
    uint32_t op;         // the operation, once the header part is read
    uint32_t part_len;   // the request part: the index header and what follows it
    uint32_t params_len; // parameter bytes after the request part
    uint8_t spec_object; // the query spec is longer than the arguments carry: it travels in an object
    uint8_t close_after; // a refusal after which the connection closes: the body is not read past
    uint32_t read_first; // bytes of the request part read before the rest is looked at
};

// From the 208-byte header alone: the lengths and where the request part goes. A body whose lengths do not
// add up or a request part shorter than the index header is refused (the body read past); lengths beyond
// the bounds above are refused and close the connection (nothing of such a body is read).
FILT_INV_PLAN Filt_inv_plan(const CLMSG_HDR* h);
// The parameter bytes an invocation carries after its request part: as many as its header names (with
// VESKLIB_PARAMS_KEY_IS_POINTER, the length word at params_key), none with the other forms, at most
// FILT_INV_MAX_INVOKE_PARAMS.
uint32_t Filt_inv_params_len_of(const VESK_INDEX_HDR& q);
bool Filt_inv_params_ok(const VESK_INDEX_HDR& q, uint32_t params_len);
// After the first read_first bytes of the request part (the index header, then what the plan reads with it):
// the plan settled for the operation, or refused (reject_code). part: those bytes. svr_inv_igid: the server
// invocation grid's id.
FILT_INV_PLAN Filt_inv_check(const FILT_INV_PLAN& p, const void* part, uint32_t len, uint32_t svr_inv_igid);

// ---- the requesting host --------------------------------------------------------------------------------
// Types 29, 33 and 40 (Filt_serve_invoke, declared in filt_serve.h).

// ---- one-key invocations of a worker (filt_smi.cpp) -------------------------------------------------------
// The connection that asks for one key's evaluation hands the key, its parameters and an invocation context
// to the worker registered here for the key's application (an event of code 6 on the worker's event
// connection) and waits, at most the invocation's time limit. The worker answers with type 40 (its context
// and the result data), which may arrive on any connection of this service: the context names the waiting
// invocation by a token of its own, which is checked against the invocations still waiting here before the
// answer is taken, so that an answer that comes late, twice or from a guess changes nothing.
#define FILT_EV_SMI 6u                  // event code of a one-key invocation
#define FILT_SMI_MAX_RESULT (16u << 20) // result data a worker may return for one key
// What the event of a one-key invocation carries (FILT_EDESCR.pparams); it never leaves this host.
struct FILT_EVSMI {
    STOR_INVCON_REC ic; // the context sent to the worker (its results key is the request key)
    VESK_OBJKEY key;
    std::vector<UCHAR> params;
    uint64_t token; // names the waiting invocation
};
// Checks of a one-key invocation request beyond its request part: the key and the ticket's application are
// the request's, a user application; parameter bytes travel only in the form the client library uses.
bool Filt_smi_request_ok(const CLMSG_HDR* h, const VESK_INDEX_HDR* q, uint32_t params_len);
// The answer of a worker (type 40) before anything of its body is read: refused (reject_code, and
// close_after when the body is too long to read past), or its result length and the code of its reply (1,
// or -7 when it answers for an earlier start of this service).
struct FILT_SMI_DONE_PLAN {
    bool ok;
    uint8_t close_after;
    int32_t reject_code;
    uint32_t result_len;
    int32_t reply_code;
};
FILT_SMI_DONE_PLAN Filt_smi_done_plan(const CLMSG_HDR* h, uint32_t start_time);
// The requesting side (type 29, operation 3) and the worker's answer (type 40).
bool Filt_serve_smi_invoke(FILT_SERVE_CTX* c, const FILT_INV_PLAN& plan, const UCHAR* part, ULONG consumed);
bool Filt_serve_smi_done(FILT_SERVE_CTX* c);
// The event connection's side: the event was written to the worker on the event connection named by
// evq_token; or it can reach no worker (the registration or the event connection went), which answers the
// invoker at once.
void Filt_smi_delivered(uint64_t token, uint64_t evq_token);
void Filt_smi_worker_gone(uint64_t token);
// An event connection closed: the invocations delivered on it and not answered fail now.
void Filt_smi_evconn_closed(uint64_t evq_token);

// The key list of a results object as a client gets it (u32 kind, u32 count, the keys), data_len bytes,
// written frame by frame from the object (its frames carry padding after their keys).
bool Filt_write_key_list(FILT_SERVE_CTX* ctx, STOR_OBJDSC* pdsc, ULONG data_len);
// The reply length of that list: the smaller of the object's list and count x 40 + 8 (8 for a count).
ULONG Filt_key_list_len(STOR_OBJDSC* pdsc, bool count_only);

// ---- every host -------------------------------------------------------------------------------------------
// A global request from server management (the operation's arguments, and inline data or none): queued to the
// operation invoker when this host serves clients, else dropped.
void Filt_invoke_request(FILT_STATE* pfilt, const void* pargs, const void* data, ULONG len);
FILT_IDESCR* Filt_alloc_idescr(FILT_STATE* pfilt, const void* pargs, const void* data, ULONG len);
void Filt_free_idescr(FILT_STATE* pfilt, FILT_IDESCR* pid);
// The operation invoker (role 26): queries and counts of this host, and the wait for a query's partial
// results at the master of its results key.
void* Operation_invoker(void* pfilt);
void Filt_opinv_start(FILT_STATE* pfilt);
// The store's event of a large merge done (STOR_EVT 11): operation 5 for the operation invoker.
void Filt_await_merges(FILT_STATE* pfilt, STOR_STATE* pstor, const STOR_QRY_SOURCE& source,
                       const VESK_OBJKEY& results_key);
// The partition event of a partial result's request done (event 12) at the master: counts it, and wakes the
// operation invoker when it waits for that query's last one.
void Filt_query_result_done(FILT_STATE* pfilt, STOR_STATE* pstor, const VESK_OBJKEY& key);
