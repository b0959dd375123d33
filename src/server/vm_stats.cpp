// vm_stats: loading the hypervisor guest library and reading its counters (see vm_stats.h). The library's
// functions are looked up by name from one table; every one of them takes the guest handle first and
// answers 0 for success. Reads come from the start-up thread, the membership checker and the membership
// callback; one mutex serialises them around the shared last session id.
#include "server/vm_stats.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "common/sys_util.h"

namespace {

using GuestHandle = ULONGLONG;
using OpenFn = int (*)(GuestHandle*);
using CloseFn = int (*)(GuestHandle);
using UpdateFn = int (*)(GuestHandle);
using U64Fn = int (*)(GuestHandle, ULONGLONG*);
using U32Fn = int (*)(GuestHandle, ULONG*);

// The library's functions in the order they are looked up; a missing one fails the whole load.
enum Fn {
    GetErrorText,
    OpenHandle,
    CloseHandle,
    UpdateInfo,
    GetSessionId,
    GetCpuReservationMHz,
    GetCpuLimitMHz,
    GetCpuShares,
    GetCpuUsedMs,
    GetHostProcessorSpeed,
    GetMemReservationMB,
    GetMemLimitMB,
    GetMemShares,
    GetMemMappedMB,
    GetMemActiveMB,
    GetMemOverheadMB,
    GetMemBalloonedMB,
    GetMemSwappedMB,
    GetMemSharedMB,
    GetMemSharedSavedMB,
    GetMemUsedMB,
    GetElapsedMs,
    GetResourcePoolPath,
    kNumFns
};

const char* const kFnNames[kNumFns] = {
    "VMGuestLib_GetErrorText",        "VMGuestLib_OpenHandle",
    "VMGuestLib_CloseHandle",         "VMGuestLib_UpdateInfo",
    "VMGuestLib_GetSessionId",        "VMGuestLib_GetCpuReservationMHz",
    "VMGuestLib_GetCpuLimitMHz",      "VMGuestLib_GetCpuShares",
    "VMGuestLib_GetCpuUsedMs",        "VMGuestLib_GetHostProcessorSpeed",
    "VMGuestLib_GetMemReservationMB", "VMGuestLib_GetMemLimitMB",
    "VMGuestLib_GetMemShares",        "VMGuestLib_GetMemMappedMB",
    "VMGuestLib_GetMemActiveMB",      "VMGuestLib_GetMemOverheadMB",
    "VMGuestLib_GetMemBalloonedMB",   "VMGuestLib_GetMemSwappedMB",
    "VMGuestLib_GetMemSharedMB",      "VMGuestLib_GetMemSharedSavedMB",
    "VMGuestLib_GetMemUsedMB",        "VMGuestLib_GetElapsedMs",
    "VMGuestLib_GetResourcePoolPath",
};

struct VmModule {
    void* lib = nullptr;
    void* fns[kNumFns] = {};
    GuestHandle guest = 0;
    bool available = false;
    ULONGLONG last_session = 0;
    std::mutex read_lock;
};
VmModule vm;

template <class F> F fn(Fn which) {
    return reinterpret_cast<F>(vm.fns[which]);
}

// One getter of the reading: the function, and where its value goes.
struct U32Read {
    Fn which;
    ULONG VM_STATS::*field;
};
const U32Read kU32Reads[] = {
    {GetHostProcessorSpeed, &VM_STATS::host_mhz}, {GetMemReservationMB, &VM_STATS::mem_reservation_mb},
    {GetMemLimitMB, &VM_STATS::mem_limit_mb},     {GetMemMappedMB, &VM_STATS::mem_mapped_mb},
    {GetMemSwappedMB, &VM_STATS::mem_swapped_mb}, {GetMemBalloonedMB, &VM_STATS::mem_ballooned_mb},
};

// Elapsed and CPU time, then the 32-bit values, in the documented order; false at the first failure.
bool read_counters(VM_STATS* pstats) {
    if (fn<U64Fn>(GetElapsedMs)(vm.guest, &pstats->elapsed_ms) != 0)
        return false;
    if (fn<U64Fn>(GetCpuUsedMs)(vm.guest, &pstats->cpu_used_ms) != 0)
        return false;
    for (const U32Read& r : kU32Reads)
        if (fn<U32Fn>(r.which)(vm.guest, &(pstats->*r.field)) != 0)
            return false;
    return true;
}

} // namespace

int Vm_load_vmware_functions() {
    if (vm.lib == nullptr) {
        vm.lib = dlopen(VM_GUESTLIB_NAME, RTLD_NOW);
        if (vm.lib == nullptr) {
            const char* err = dlerror();
            Sys_trace(6, "Tr [vm-lvf 1] dlopen failed: '%s'\n", err ? err : "");
            return 0;
        }
    }
    for (int i = 0; i < kNumFns; i++) {
        dlerror();
        vm.fns[i] = dlsym(vm.lib, kFnNames[i]);
        if (vm.fns[i] == nullptr) {
            const char* err = dlerror();
            Sys_trace(0, "Tr [vm-lof 1] Failed to load '%s': '%s'\n", kFnNames[i] + 2, err ? err : "");
            std::memset(vm.fns, 0, sizeof vm.fns);
            return 0;
        }
    }
    return 1;
}

int Vm_init_vmware() {
    vm.guest = 0;
    if (Vm_load_vmware_functions() != 1)
        return 0;
    if (fn<OpenFn>(OpenHandle)(&vm.guest) != 0) {
        vm.guest = 0;
        Sys_trace(0, "Tr [vm-iv 0] OpenHandle failed\n");
        return 0;
    }
    return 1;
}

int Vm_stats_init() {
    int r = Vm_init_vmware();
    vm.available = r == 1;
    return r;
}

void Vm_stats_cleanup() {
    std::lock_guard<std::mutex> g(vm.read_lock);
    if (vm.guest != 0 && vm.fns[CloseHandle] != nullptr && fn<CloseFn>(CloseHandle)(vm.guest) != 0)
        Sys_trace(0, "Tr [vm-cl 0] CloseHandle failed\n");
    vm.guest = 0;
    if (vm.lib != nullptr && dlclose(vm.lib) != 0)
        Sys_trace(0, "Tr [vm-cl 2] dlclose failed\n");
    vm.lib = nullptr;
    std::memset(vm.fns, 0, sizeof vm.fns);
    vm.available = false;
    vm.last_session = 0;
}

int Vm_get_stats(VM_STATS* pstats) {
    SYS_ASSERT(pstats != NULL);
    std::memset(pstats, 0, sizeof *pstats);
    std::lock_guard<std::mutex> g(vm.read_lock);
    if (!vm.available || vm.guest == 0 || vm.lib == nullptr)
        return 0;
    if (fn<UpdateFn>(UpdateInfo)(vm.guest) != 0) {
        Sys_trace(0, "Tr [vm-gs 0] UpdateInfo failed\n");
        return 0;
    }
    if (fn<U64Fn>(GetSessionId)(vm.guest, &pstats->session_id) != 0) {
        Sys_trace(0, "Tr [vm-gs 1] Failed to get session ID\n");
        return 0;
    }
    pstats->session_changed = vm.last_session != 0 && vm.last_session != pstats->session_id;
    vm.last_session = pstats->session_id;
    if (!read_counters(pstats)) {
        Sys_trace(0, "Tr [vm-gs 2] Failed to retrieve VM statistics\n");
        return 0;
    }
    return 1;
}

void Vm_log_stats() {
    VM_STATS s;
    if (Vm_get_stats(&s) != 1)
        return;
    Sys_trace(0, "VM stats: session id %llu session changed %d elapsed ms %llu cpu ms %llu CPU Mhz %u\n",
              (unsigned long long)s.session_id, (int)s.session_changed, (unsigned long long)s.elapsed_ms,
              (unsigned long long)s.cpu_used_ms, s.host_mhz);
    Sys_trace(0,
              "VM stats: phys res %u MB phys max %u MB phys mapped %u MB phys swapped %u MB mem ballooned %u "
              "MB\n",
              s.mem_reservation_mb, s.mem_limit_mb, s.mem_mapped_mb, s.mem_swapped_mb, s.mem_ballooned_mb);
}
