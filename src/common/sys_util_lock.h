// sys_util_lock: critical sections (recursive mutexes with a verified code), the process critical section,
// the shared lock pools that guard the bookkeeping of spin locks, queues and links, ordered spin locks
// (recursive, owner-tracking, with a declared lock order that is checked on every entry) and plain locks
// with try, timed and unbounded entry. Also the runtime's one-time core set-up (attributes, thread slots,
// pools, tables) that Sys_util_init runs.
#pragma once

#include "common/sys_common.h"

#define SYS_CSECT_CODE 0xA5A5000Au
#define SYS_SLOCK_CODE 0xA5A50004u
#define SYS_DEF_NPOOL1_LOCKS 512
#define SYS_DEF_NPOOL2_LOCKS 256

typedef struct SYS_CSECT {
    ULONG code;
    pthread_mutex_t cs;
} SYS_CSECT;

// The lock proper of an ordered spin lock: a futex word, 0 free, 1 taken, 2 taken with threads waiting.
// Threads that find it taken look again for a few microseconds, then sleep in the kernel.
typedef struct SYS_SPIN_MUTEX {
    int word;
} SYS_SPIN_MUTEX;

typedef struct THREADSPINL {
    ULONG code;
    ULONG id;
    int depth;
    ULONG cur_id;
    ULONG ch_id;
    THREADID tid;
    struct THREADSPINL* child;
    SYS_SPIN_MUTEX cs;
    SYS_CSECT* csp;
} THREADSPINL;

typedef struct THREADLOCK {
    pthread_mutex_t mutex;
} THREADLOCK;

// Made once at start-up: every mutex of the system uses sys_mutex_attr (recursive, process-private),
// every condition variable sys_cond_attr (process-private).
extern pthread_mutexattr_t sys_mutex_attr;
extern pthread_condattr_t sys_cond_attr;

// A pool entry fills a cache line of its own: entries are shared by unrelated objects at random, and two
// neighbouring entries in one line would make threads that use unrelated objects bounce that line.
typedef struct alignas(64) SYS_CSECT_POOL_ENTRY {
    SYS_CSECT cs;
} SYS_CSECT_POOL_ENTRY;

extern SYS_CSECT_POOL_ENTRY sys_lock_pool1[SYS_DEF_NPOOL1_LOCKS];
extern SYS_CSECT_POOL_ENTRY sys_lock_pool2[SYS_DEF_NPOOL2_LOCKS];
extern volatile ULONGLONG sys_lpool1_total;
extern volatile ULONGLONG sys_lpool2_total;

// One-time set-up of the runtime's attributes, process critical section, thread slots, trace lock, lock
// pools, origin table, last-call table and release-callback tables. Sys_util_init calls it; it runs once
// per process (later calls return at once) and exits the process with "Initialization error: %s\n" when
// the operating system refuses a step.
void Sys_util_core_init();

// Pool entries for objects that need one: slot < 0 picks at random, else that entry (pool 1: below 512,
// pool 2: below 256; a larger slot is a consistency failure).
// A pool index below n drawn at random for a lock or link that names no slot: the calling thread's own
// generator, so that threads making links at the same moment do not meet on a shared one.
unsigned Sys_lpool_draw(unsigned n);
SYS_CSECT* Sys_lpool1_assign(int slot);
SYS_CSECT* Sys_lpool2_assign(int slot);

// Critical sections.
int Sys_csect_init(SYS_CSECT* csp);
int Sys_csect_enter(SYS_CSECT* csp);
int Sys_csect_exit(SYS_CSECT* csp);
int Enter_cs();
int Exit_cs();

// Ordered spin locks.
void Spinlock_init(THREADSPINL* slp, ULONG id, THREADSPINL* child);
void Spinlock_inits(THREADSPINL* slp, unsigned slot, ULONG id, THREADSPINL* child);
void Spinlock_set_child_id(THREADSPINL* slp, ULONG id);
void Spinlock_enter(THREADSPINL* slp);
void Spinlock_exit(THREADSPINL* slp);
BOOLEAN Spinlock_set(THREADSPINL* slp);
void Spinlock_update_parent(THREADSPINL* slp, THREADSPINL* slp_parent);

// Plain locks: ms 0 tries, -1 waits without limit, a positive ms waits at most that long; any other
// negative ms is a bad argument (-1 at once).
int Lock_init(THREADLOCK* lockp);
int Lock_cleanup(THREADLOCK* lockp);
int Lock_enter(THREADLOCK* lockp, int ms);
int Lock_exit(THREADLOCK* lockp);

// Scoped ownership of a spin lock or critical section. The destructors may report a consistency failure
// (which ends the thread by unwinding), so they are deliberately not noexcept.
class Sys_spin_guard {
public:
    explicit Sys_spin_guard(THREADSPINL* slp) : slp_(slp) { Spinlock_enter(slp_); }
    ~Sys_spin_guard() noexcept(false) { Spinlock_exit(slp_); }
    Sys_spin_guard(const Sys_spin_guard&) = delete;
    Sys_spin_guard& operator=(const Sys_spin_guard&) = delete;

private:
    THREADSPINL* slp_;
};

// The guard enters and leaves inline (sections guard the shortest and most frequent holds of the system,
// queue operations among them); a bad section or a refusing mutex goes to Sys_csect_enter or
// Sys_csect_exit, which report it exactly as a direct call would.
class Sys_csect_guard {
public:
    explicit Sys_csect_guard(SYS_CSECT* csp) : csp_(csp) {
        if (csp_ == nullptr || csp_->code != SYS_CSECT_CODE || pthread_mutex_lock(&csp_->cs) != 0)
            Sys_csect_enter(csp_);
    }
    ~Sys_csect_guard() noexcept(false) {
        if (pthread_mutex_unlock(&csp_->cs) != 0)
            Sys_csect_exit(csp_);
    }
    Sys_csect_guard(const Sys_csect_guard&) = delete;
    Sys_csect_guard& operator=(const Sys_csect_guard&) = delete;

private:
    SYS_CSECT* csp_;
};
