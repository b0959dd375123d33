// mgt_svr_state: small helpers every server-management file uses: thread roles and progress entries for
// consistency reports, and the report of a layer this build does not carry.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "server/mgt_svr_int.h"

void Svrmgt_set_role(ULONG role) {
    Thread_datap3_set(role);
    if (role < SYS_MAX_ROLES)
        sys_last_call[role] = 0;
}

Svrmgt_last_call::Svrmgt_last_call(ULONG site) : role_(Thread_datap3_get()), saved_(0) {
    if (role_ < SYS_MAX_ROLES) {
        saved_ = sys_last_call[role_];
        sys_last_call[role_] = site;
    }
}

Svrmgt_last_call::~Svrmgt_last_call() {
    if (role_ < SYS_MAX_ROLES)
        sys_last_call[role_] = saved_;
}

void Svrmgt_absent(const char* call, const char* feature) {
    static std::mutex m;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> g(m);
        if (!reported.insert(call).second)
            return;
    }
    Sys_trace(0, "Tr [mgt-abs] %s: %s is not part of this build\n", call, feature);
}
