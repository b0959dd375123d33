// Tests of the hypervisor guest statistics against stand-in libraries built beside this test. A stand-in
// is loaded by its full path first; the module's own dlopen of the library name then finds it by its
// SONAME, the way the real library is found on a guest.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "server/vm_stats.h"

namespace {

using Control = void (*)(int, uint64_t);

struct VmStats : testing::Test {
    void* stub = nullptr;
    Control control = nullptr;

    void load(const char* dir) {
        std::string path = std::string(VMSTUB_DIR) + "/" + dir + "/" + VM_GUESTLIB_NAME;
        stub = dlopen(path.c_str(), RTLD_NOW);
        ASSERT_NE(stub, nullptr) << dlerror();
        control = reinterpret_cast<Control>(dlsym(stub, "vmstub_control"));
        ASSERT_NE(control, nullptr);
        control(0, 1001);
    }
    void TearDown() override {
        Vm_stats_cleanup();
        if (stub)
            dlclose(stub);
    }
};

TEST_F(VmStats, WithoutTheLibraryNothingIsAvailable) {
    EXPECT_EQ(Vm_stats_init(), 0);
    VM_STATS s;
    s.host_mhz = 77;
    EXPECT_EQ(Vm_get_stats(&s), 0);
    EXPECT_EQ(s.host_mhz, 0u); // cleared
}

TEST_F(VmStats, ReadsEveryCounterAndReportsSessionChanges) {
    load("vmstub_full");
    ASSERT_EQ(Vm_stats_init(), 1);
    VM_STATS s;
    ASSERT_EQ(Vm_get_stats(&s), 1);
    EXPECT_EQ(s.session_id, 1001u);
    EXPECT_EQ(s.session_changed, 0); // the first read has nothing to compare with
    EXPECT_EQ(s.elapsed_ms, 123456u);
    EXPECT_EQ(s.cpu_used_ms, 7890u);
    EXPECT_EQ(s.host_mhz, 2400u);
    EXPECT_EQ(s.mem_reservation_mb, 512u);
    EXPECT_EQ(s.mem_limit_mb, 4096u);
    EXPECT_EQ(s.mem_mapped_mb, 2048u);
    EXPECT_EQ(s.mem_swapped_mb, 8u);
    EXPECT_EQ(s.mem_ballooned_mb, 16u);
    control(0, 2002); // the guest moved (snapshot, migration)
    ASSERT_EQ(Vm_get_stats(&s), 1);
    EXPECT_EQ(s.session_changed, 1);
    ASSERT_EQ(Vm_get_stats(&s), 1);
    EXPECT_EQ(s.session_changed, 0);
}

TEST_F(VmStats, ALibraryMissingAFunctionIsNotUsed) {
    load("vmstub_partial");
    EXPECT_EQ(Vm_load_vmware_functions(), 0);
    EXPECT_EQ(Vm_stats_init(), 0);
    VM_STATS s;
    EXPECT_EQ(Vm_get_stats(&s), 0);
}

TEST_F(VmStats, AFailedOpenLeavesTheStatisticsUnavailable) {
    load("vmstub_full");
    control(1, 1001);
    EXPECT_EQ(Vm_stats_init(), 0);
    VM_STATS s;
    EXPECT_EQ(Vm_get_stats(&s), 0);
    // Reloading keeps the mark as it was: still unavailable although the handle opens now.
    control(0, 1001);
    EXPECT_EQ(Vm_init_vmware(), 1);
    EXPECT_EQ(Vm_get_stats(&s), 0);
}

} // namespace
