// A stand-in for the hypervisor guest library, built by the tests only: every function the daemon looks up,
// answering fixed statistics, with controls to fail the handle and change the session. Built twice: whole,
// and (VMSTUB_PARTIAL) without the last function, which makes the library unusable.
#include <cstdint>

#define STUB extern "C" __attribute__((visibility("default")))

namespace {
int fail_open = 0;
uint64_t session = 1001;
} // namespace

STUB void vmstub_control(int fail, uint64_t session_id) {
    fail_open = fail;
    session = session_id;
}

STUB const char* VMGuestLib_GetErrorText(int) {
    return "stub";
}
STUB int VMGuestLib_OpenHandle(uint64_t* h) {
    if (fail_open)
        return 5;
    *h = 0x5157;
    return 0;
}
STUB int VMGuestLib_CloseHandle(uint64_t) {
    return 0;
}
STUB int VMGuestLib_UpdateInfo(uint64_t h) {
    return h == 0x5157 ? 0 : 1;
}
STUB int VMGuestLib_GetSessionId(uint64_t, uint64_t* v) {
    *v = session;
    return 0;
}
STUB int VMGuestLib_GetElapsedMs(uint64_t, uint64_t* v) {
    *v = 123456;
    return 0;
}
STUB int VMGuestLib_GetCpuUsedMs(uint64_t, uint64_t* v) {
    *v = 7890;
    return 0;
}

#define U32(name, value)                                                                                     \
    STUB int name(uint64_t, uint32_t* v) {                                                                   \
        *v = value;                                                                                          \
        return 0;                                                                                            \
    }
U32(VMGuestLib_GetCpuReservationMHz, 1)
U32(VMGuestLib_GetCpuLimitMHz, 2)
U32(VMGuestLib_GetCpuShares, 3)
U32(VMGuestLib_GetHostProcessorSpeed, 2400)
U32(VMGuestLib_GetMemReservationMB, 512)
U32(VMGuestLib_GetMemLimitMB, 4096)
U32(VMGuestLib_GetMemShares, 4)
U32(VMGuestLib_GetMemMappedMB, 2048)
U32(VMGuestLib_GetMemActiveMB, 5)
U32(VMGuestLib_GetMemOverheadMB, 6)
U32(VMGuestLib_GetMemBalloonedMB, 16)
U32(VMGuestLib_GetMemSwappedMB, 8)
U32(VMGuestLib_GetMemSharedMB, 7)
U32(VMGuestLib_GetMemSharedSavedMB, 9)
U32(VMGuestLib_GetMemUsedMB, 10)

#ifndef VMSTUB_PARTIAL
STUB int VMGuestLib_GetResourcePoolPath(uint64_t, uint64_t* len, char* buf) {
    if (*len > 0)
        buf[0] = '\0';
    return 0;
}
#endif
