// nshim_worker: the threads of the Node.js worker shim and what the client library hands them. Per slot a
// Do_msg thread delivers the twin messages of the slot's instances in arrival order and a Msg_sender
// thread carries out what the host sends; the invocation callback sorts the grid's invocations into twin
// messages and statistics requests; a tracker turns the statistics ring once a second.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "node/nshim_deliver.h"
#include "node/nshim_stats.h"
#include "vesk/vesklib.h"

#define NSHIM_STATS_EVAL_OP 2u  // statistics evaluation
#define NSHIM_STATS_MERGE_OP 3u // statistics merge
#define NSHIM_INV_KIND_DT_MSG 3 // the kind the client library gives a posted twin message
#define NSHIM_MAX_OUT_ITEMS 100000u

// What an invocation reaching the shim is.
enum class NshimInvKind { message, stats_eval, stats_merge, invalid };
NshimInvKind Nshim_invoke_kind(const VESKLIB_INVOKE_PARAMS& p);

// One taken twin message, waiting for its slot's Do_msg thread.
struct NSHIM_WKD {
    uint32_t context;
    NSHIM_WORK work;
};

// One item the host sends, waiting for its slot's Msg_sender thread.
struct NSHIM_MSGD {
    uint32_t dest; // 0: the model's own grid; or one of the reserved marks; or a grid id
    std::string model;
    std::string id;
    std::vector<uint8_t> data;
};

// The shared results object of a statistics invocation, as the merge sees it.
class NshimResultsObj {
public:
    virtual ~NshimResultsObj() = default;
    // Reads and locks: the lock ticket (positive) with the stored bytes, or a negative code (-112 locked
    // under another ticket, -109 not there).
    virtual int read_and_lock(std::vector<uint8_t>* data) = 0;
    // Creates it holding the record: 1, -108 when it exists, or another code.
    virtual int create(const NCLI_STATS& rec) = 0;
    // Writes the record under the ticket and unlocks in the same request.
    virtual int update_unlock(uint32_t tkt, const NCLI_STATS& rec) = 0;
    virtual int unlock(uint32_t tkt) = 0;
    // The pause between tries while another worker holds the lock.
    virtual void pause() = 0;
};

// Folds the record into the results object under its lock. 1, or -1 (traced).
int Nshim_merge_results(NshimResultsObj& obj, const NCLI_STATS& rec);

// The process-wide worker state that start-up fills.
struct NSHIM_PROC {
    NSHIM_HOST_CB cb = nullptr;
    bool worker = false;
    VESK_OBJKEY grid_key{};
    VESKLIB_HANDLE pmi_hdl = VESKLIB_NULL_HANDLE;
    uint32_t stats_dt_app_id = 0;
    std::string model;
    uint32_t log_ig = 0; // reserved marks of outgoing log records, schemas and connector entries
    uint32_t widget_ig = 0;
    uint32_t wgk_ig = 0;
};
NSHIM_PROC& Nshim_proc();
NshimStatsRing& Nshim_ring();
uint32_t Nshim_instance_count();

// Opens the slots' handles and starts their threads (Do_msg only for a worker). 1, or -1 (traced).
int Nshim_start_slots(bool worker);
void Nshim_start_tracker();

// The client library's callbacks of a grid worker.
extern "C" int Nshim_event_cb(uint32_t code, VESK_OBJKEY key);
extern "C" int Nshim_ih(VESKLIB_INVOKE_PARAMS* p);

// Queues an outgoing item on a slot (the instance's, or the next in turn for slot < 0). 1, or -1 when
// too many items wait.
int Nshim_queue_out(int slot, NSHIM_MSGD&& m);
