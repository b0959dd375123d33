// filt_put_remote: the remote form of a put whose object this store masters for other sites (coherency
// policy 2). The application's remote-store record names the store that keeps proxies of it; the object is
// stored here as a pending master naming that store, then created there, and a marker settles the local
// claim. A remote store that cannot take it now leaves the object's remote form pending (its first update,
// or the next synchronisation, creates it there); a remote store that holds the key already wins it, and the
// local object goes.
#include <cstring>

#include "service/filt.h"
#include "service/filt_expire.h"
#include "service/filt_put.h"

namespace {

// The name of the application's first remote store, bounded by its field.
void first_store(const MGTI_APP_INFO& info, char (&name)[MGTI_MAX_STORE_NAME_LEN + 1]) {
    std::memcpy(name, info.store_names[0], sizeof name - 1);
    name[sizeof name - 1] = '\0';
}

// Sends the marker that settles the local claim (flags as the step says) to the object's master.
void send_marker(FILT_STATE* pf, FILT_REVENT* w, const VESK_OBJKEY& key, ULONG flags) {
    Sys_trace(6, "Filt_create_remote: clear pending flag\n");
    STOR_OBJDSC* d = Filt_alloc_reqobj(pf, 0, 0, 0, 0, 0, &key, 1);
    if (d == nullptr) {
        Sys_trace(0, "Tr [fil-fcr 0] %d\n", STOR_ERR_LOW_MEM);
        return;
    }
    // The request's reference, taken by the access, goes with its done event.
    int rc = Filt_access_ext_wait(pf, d, flags, 0, 0, 0, nullptr, w);
    if (rc < 0)
        Sys_trace(0, "Tr [fil-fcr 0] %d\n", rc);
}

} // namespace

bool Filt_put_remote_stores(FILT_STATE* pf, FILT_REVENT* w, ULONG app_id, MGTI_APP_INFO* pinfo) {
    if (!Filt_setup_app_remstore_list(pf, app_id, w, pinfo))
        return false;
    return pinfo->num_stores >= 1 && pinfo->num_stores < MGTI_DEF_MAX_REM_STORES;
}

void Filt_put_name_master_store(FILT_STATE* pf, STOR_OBJDSC* pdsc, const MGTI_APP_INFO& info) {
    char name[MGTI_MAX_STORE_NAME_LEN + 1];
    first_store(info, name);
    STOR_OBJHDR* h = pdsc->phdr;
    std::memset(h->mst_name, 0, sizeof h->mst_name);
    std::memcpy(h->mst_name, name, std::min(std::strlen(name), sizeof h->mst_name - 1));
    h->rem_notify_index = UCHAR(Stor_repl_get_index(pf->pstormgt, STOR_DEF_NREMSTORES, h->mst_name, 1));
    Sys_trace(6, "Filt: put notify mst: selected remstore = %s index %d\n", h->mst_name,
              int(h->rem_notify_index));
}

int32_t Filt_create_remote(FILT_STATE* pf, FILT_REVENT* w, STOR_OBJDSC* pdsc, ULONG version,
                           const MGTI_APP_INFO& info, int32_t code) {
    Sys_trace(6, "Filt_create_remote: start\n");
    STOR_MGT_STATE* m = pf->pstormgt;
    char name[MGTI_MAX_STORE_NAME_LEN + 1];
    first_store(info, name);
    const ULONG idx = Stor_repl_get_index(m, STOR_DEF_NREMSTORES, name, 1);
    const bool reachable = idx < STOR_DEF_NREMSTORES && Stor_repl_pull_active(m, idx);
    int answer = 0;
    if (!reachable) {
        Sys_trace(6, "Filt_create_remote: remote store not active in pull mode\n");
    } else {
        Sys_trace(6, "Filt_create_remote: create proxy with eff_index %d\n", int(idx));
        answer = Stor_repl_create_obj(m, idx, pdsc, version);
        Sys_trace(6, "Filt_create_remote: repl_create returns %d\n", answer);
    }
    const FILT_REMCR_STEP s = Filt_create_remote_step(reachable, answer);
    static bool said = false;
    if (s.unexpected && !__atomic_exchange_n(&said, true, __ATOMIC_ACQ_REL))
        Sys_trace(0, "Tr [fil-fcr 1] %d\n", answer);
    const VESK_OBJKEY key = pdsc->phdr->key;
    if (s.remove) {
        // The other site holds the key: its object wins, and the claim made here goes.
        int rc = Filt_remove_by_key(pf, STOR_RM_PEND_MST, w, &key);
        if (rc < 0)
            Sys_trace(0, "Tr [fil-fcr 2] %d\n", rc);
    }
    if (s.marker != 0)
        send_marker(pf, w, key, s.marker);
    const int32_t out = Filt_create_remote_code(code, s.result);
    Sys_trace(6, "Conn_receiver: Filt_create_remote returns %d\n", int(s.result));
    return out;
}
