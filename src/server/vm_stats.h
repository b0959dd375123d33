// vm_stats: the hypervisor guest statistics. When the daemon runs as a guest of a hypervisor whose guest
// library ("libvmGuestLib.so") is installed, the library is loaded at run time and its counters (CPU time,
// host processor speed, memory reservation, limit, mapping, swapping, ballooning) are written to the trace.
// The library is optional: without it the probe answers 0, the entry point reports "no known hypervisor
// detected" and every read answers 0. The module keeps the library and the guest handle for the life of the
// process.
#pragma once

#include "common/sys_common.h"

#define VM_GUESTLIB_NAME "libvmGuestLib.so"

// One reading of the guest statistics.
typedef struct VM_STATS {
    ULONGLONG session_id;
    UCHAR session_changed; // 1 when the session id differs from the one seen by the previous read
    ULONGLONG elapsed_ms;
    ULONGLONG cpu_used_ms;
    ULONG host_mhz;
    ULONG mem_reservation_mb;
    ULONG mem_limit_mb;
    ULONG mem_mapped_mb;
    ULONG mem_swapped_mb;
    ULONG mem_ballooned_mb;
} VM_STATS;

// Loads the library and looks up every function; 1 when all were found, else 0 (traced).
int Vm_load_vmware_functions();
// The probe at process start: 1 when the library is present and a guest handle could be opened.
int Vm_stats_init();
// As Vm_stats_init without changing whether the statistics count as available.
int Vm_init_vmware();
// Closes the guest handle and unloads the library.
void Vm_stats_cleanup();
// Reads the statistics; 1 on success, 0 when unavailable or when a read failed (traced).
int Vm_get_stats(VM_STATS* pstats);
// Reads the statistics and traces them; nothing when they are unavailable.
void Vm_log_stats();
