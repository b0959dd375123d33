// mgt_svr_svccli: the daemon as a client of itself. Once the host has joined and opened its service port,
// the client library that the daemon carries as its own build (never exported from the program) starts as a
// plain local client of this host's service port, and the reserved applications of store test and store
// clear are registered through it, their name records stored like any client's. Store clear, store test
// and every later user of the in-process client open their own handles; a handle connects on first use and
// connects again when the service port has closed and opened since (a leave and a later join).
#include <atomic>
#include <cstring>

#include "server/mgt_svr_int.h"

// The invocation worker of the client library: one worker thread in a server process.
extern std::atomic<bool> veskpmi_in_svc;
extern "C" int Veskpmi_worker_init_svc(void);

namespace {

struct Reserved {
    const char* name;
    uint32_t app_id;
    const char* fail_trace;
};

constexpr Reserved kReserved[] = {
    {"__VESK_appname_store_test", MGTI_APPID_TEST, "Tr [mgt-seh 1] %d\n"},
    {"__VESK_appname_store_clear", MGTI_APPID_SYSTEM_CLEAR, "Tr [mgt-seh 2] %d\n"},
};

// Registers a reserved application (its id is fixed by its name) and asks for its events on the handle.
void register_reserved(VESKLIB_HANDLE h, const Reserved& r) {
    uint32_t id = 0;
    const uint32_t len = uint32_t(std::strlen(r.name));
    int rc = Vesklib_register_appname_hdl(h, r.name, len, &id);
    // A name already held under this id answers 1 again (a later join); another name on it leaves no id.
    if (rc != 1) {
        Sys_trace(0, r.fail_trace, rc);
        return;
    }
    SYS_ASSERT_TEXT(id == r.app_id, "app_id == reserved application id");
    rc = Vesklib_start_app_event_handling(h, id);
    if (rc != 1)
        Sys_trace(0, r.fail_trace, rc);
}

} // namespace

void Svrmgt_open_svccli(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    int rc = Vesklib_init_ext(VESKLIB_INIT_LOCAL);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgt-seh 0]: Local management read cannot initialize client library (%d).\n", rc);
        return;
    }
    // The process is a server that also uses the client library, not a client.
    Sys_stop_client();
    const VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Tr [mgt-seh 0]\n");
        return;
    }
    // The worker's callbacks open the event connection on which the store's own invocations (store test,
    // store clear, application counts) reach this process.
    veskpmi_in_svc = true;
    rc = Veskpmi_worker_init_svc();
    if (rc != 1)
        Sys_trace(0, "Tr [mgt-seh 3] %d\n", rc);
    for (const Reserved& r : kReserved)
        register_reserved(h, r);
    Vesklib_close(h);
}
