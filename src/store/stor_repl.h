// stor_repl: replication of a store's objects to remote stores (other sites). Up to eight remote stores
// (slots); for each one being replicated to, five replicator threads send the creates, updates and removes
// queued by the store operations through the daemon's own client library. Internal to the object store.
#pragma once

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "client/storlib_remapi.h"
#include "store/stor_int.h"

#define STOR_REPDSC_CODE 0xA5A50805u
#define STOR_REPL_MAX_THREADS 5u
#define STOR_REPL_NULL 0u
#define STOR_REPL_CREATE 1u
#define STOR_REPL_UPDATE 2u
#define STOR_REPL_REMOVE 3u
// Subtypes: what an update changed.
#define STOR_REPL_SUB_NULL 0u // a remove
#define STOR_REPL_SUB_DATA 1u // data and properties
#define STOR_REPL_SUB_META 2u // metadata and index values
#define STOR_REPL_SUB_ALL 3u  // both
#define STOR_REPL_SUB_TOUT 4u // a timeout refresh only
// Slot status as reported.
#define STOR_REPL_ST_UNREACHABLE 0u
#define STOR_REPL_ST_IDLE 1u
#define STOR_REPL_ST_RUNNING 2u
#define STOR_REPL_ST_SUSPENDED 4u

struct STOR_REPDSC;

// One remote read of a store at a time, across its data fetches: held by the thread whose read left data
// pending until that thread fetches or discards it. A waiter gives up after a bounded time, and a hold
// older than the longest a read may take is taken over (its pending data discarded), so that a read whose
// caller went away never blocks the store's other reads.
struct STOR_REPL_RDGATE {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    pthread_t owner{};
    uint64_t since_ms = 0;
};

// One replicator thread of a slot. Thread t sends the objects of the partitions p with p % 5 == t, so that
// the changes of one key leave in the order they were made.
struct STOR_REPTHRD {
    STOR_REPDSC* prep = nullptr;
    VESKLIB_REMHDL handle = VESKLIB_NULL_REMHDL;
    ULONG thrd_index = 0;
    UCHAR running = 0;
    UCHAR unreachable = 0; // this thread's last send failed to reach the store
    QUEUE q;               // objects waiting (their rlink of the slot)
    THREADSEM sem;         // one signal per queued object; a wake-up only, the queue is the truth
    volatile ULONG qlength = 0;
};

// The remote-store entry of a statistics record, as Stor_mgt_get_repl_status fills it (100 bytes).
struct STOR_REPL_STATS {
    char name[80];
    ULONG status;
    ULONG reserved;
    ULONG ngateways;
    ULONG qlength;
    UCHAR sync_pending;
    UCHAR access_mode;
    UCHAR pad[2];
};
static_assert(sizeof(STOR_REPL_STATS) == 100);

struct STOR_REPDSC {
    ULONG code = STOR_REPDSC_CODE;
    ULONG index = 0;
    STOR_MGT_STATE* pstormgt = nullptr;
    // Remote-access handles of the request service's synchronous reads and creates.
    VESKLIB_REMHDL rd_handle = VESKLIB_NULL_REMHDL;
    VESKLIB_REMHDL cr_handle = VESKLIB_NULL_REMHDL;
    ULONG nread_pend = 0;
    STOR_REPL_RDGATE rd_gate;
    UCHAR in_use = 0;
    UCHAR active = 0;
    UCHAR push_mode = 0;
    UCHAR pull_mode = 0;
    UCHAR unreachable = 0;
    UCHAR connected = 0;
    UCHAR read_unreachable = 0;
    UCHAR create_unreachable = 0;
    UCHAR resync_due = 0; // a synchronisation of every replicable object is owed (after a memory suspension)
    UCHAR removes_lost = 0; // removes made during a suspension did not all fit the list below
    MGTI_REM_INFO info{};
    MGTI_STORE_ACC pacc{};
    UCHAR has_pacc = 0;
    STOR_REPL_STATS stats{};
    // Keys removed while replication was suspended for memory: sent as removes when it resumes.
    std::vector<VESK_OBJKEY> susp_removes;
    // Partitions whose objects are owed to the remote store as a whole (initial synchronisation, the end of
    // a memory suspension, a partition this host took over), walked by thread 0.
    UCHAR* sync_parts = nullptr;
    ULONG nsync_parts = 0;
    STOR_REPTHRD thrd[STOR_REPL_MAX_THREADS];
    // Counters shown in traces: objects sent, refused by the remote store after every retry.
    volatile ULONGLONG nsent = 0;
    volatile ULONGLONG nrefused = 0;
    volatile ULONGLONG nsuperseded = 0; // sends answered with a later write held by the remote store
    // Objects the remote store has taken since the request service's statistics last took the count.
    volatile ULONG nrate = 0;
};

// The keys a suspension remembers for removal at most (40 bytes each).
inline constexpr size_t kStorReplMaxSuspRemoves = 1u << 20;

// The eight slots of the manager, made at its initialisation.
void stor_repl_init_slots(STOR_MGT_STATE* pstormgt);
void stor_repl_cleanup_slots(STOR_MGT_STATE* pstormgt);
// The replicator thread's body.
void* Stor_replicator(void* arg);
// Drops one slot's hold on a descriptor (the object is freed when nothing else holds it).
void Stor_repl_release(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Event-log messages of remote-store replication ([34] to [38]) with the store's name.
void stor_repl_log(ULONG num, const char* name);
// Marks the slot unreachable ([37] once per loss of reach); mgt_slock held.
void stor_repl_mark_unreachable(STOR_REPDSC* prep);
// Clears the slot's unreachable mark when no thread nor the read and create paths still miss the store
// ([38] once); mgt_slock held.
void stor_repl_mark_reachable(STOR_REPDSC* prep);
