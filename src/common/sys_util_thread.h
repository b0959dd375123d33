// sys_util_thread: starting, counting and ending threads, the per-thread slots (two data pointers, the
// role, the current spin-lock id, the module-data block released through callbacks at thread end),
// sleeping and round-robin real-time scheduling.
#pragma once

#include "common/sys_common.h"

#define SYS_MAX_MODNO 20
#define SYS_MOD_DATA_CODE 0xA5A5000Bu
#define SYS_THREAD_PRIO_NORMAL 0
#define SYS_THREAD_PRIO_RT 1

// A thread's start function.
typedef void* (*SYS_THREAD_FUNCP)(void* arg);
// Release callback of a module's per-thread value: (context, value, module number).
typedef void (*SYS_TLSFREE_CB)(void* ctx, void* value, unsigned modno);

extern pthread_attr_t sys_thread_attr;
extern SYS_TLSFREE_CB sys_tlsfree_cb[SYS_MAX_MODNO];
extern void* sys_tlsfree_ck[SYS_MAX_MODNO];

THREADID Thread_fork(SYS_THREAD_FUNCP procp, void* arg);
THREADID Thread_myid();
THREADID Thread_get_id(THREADID tid);

int Thread_datap_set(void* value);
void* Thread_datap_get();
int Thread_datap2_set(void* value);
void* Thread_datap2_get();
// The role (0 none, 1..30 in use) is a number carried in a pointer-sized slot.
int Thread_datap3_set(uintptr_t role);
uintptr_t Thread_datap3_get();

int Thread_sleep(unsigned ms);
// Ends the calling thread (uncounts it, releases its module data). Deliberately not noexcept: the
// thread's stack is unwound.
[[noreturn]] void Thread_end();
void Thread_kill(THREADID* pid);
int Thread_priority_set(THREADID tid, unsigned priority);
int Thread_priority_get(THREADID tid);

int Sys_set_mod_data(unsigned modno, void* value);
void* Sys_get_mod_data(unsigned modno);
int Sys_free_mod_data();
void Sys_register_tlsfree_cb(SYS_TLSFREE_CB cb, unsigned modno, void* ctx);

// Start-up of the thread slots and attribute (part of Sys_util_core_init); returns NULL or the text of
// the step that failed.
const char* Sys_thread_core_init();
// The calling thread's current spin-lock id (the innermost spin lock it holds; 0 none). The spin locks
// read and write sys_thread_cur_lock directly.
extern __thread ULONG sys_thread_cur_lock;
ULONG Sys_thread_cur_lock_id();
int Sys_thread_set_cur_lock_id(ULONG id);
