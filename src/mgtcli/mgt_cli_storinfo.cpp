// mgt_cli store information: the store's overall record, answered from a process-wide cache while the cache
// is valid. The first request made through an open handle starts a fetcher thread that refreshes the cache
// every 5 seconds on a handle of its own, so that tools which poll the store information often cost one
// request per 5 seconds between them. Host-status changes and reconnection mark the cache invalid.
#include <cstring>
#include <mutex>

#include "mgtcli/mgt_cli_int.h"

namespace {

std::mutex cache_mu; // the cached record is copied whole under it
MGTI_STOR_INFO cached_storinfo;
std::atomic<bool> storinfo_valid{false};
std::once_flag fetcher_once;

void cache_store(const MGTI_STOR_INFO& rec) {
    std::lock_guard<std::mutex> g(cache_mu);
    cached_storinfo = rec;
    storinfo_valid = true;
}

bool cache_copy(MGTI_STOR_INFO* prec) {
    std::lock_guard<std::mutex> g(cache_mu);
    if (!storinfo_valid)
        return false;
    *prec = cached_storinfo;
    return true;
}

// Opens the fetcher's own handle, waiting 5 seconds between attempts; false once the library is cleaned up.
bool open_fetcher_handle(CLIMGT_HANDLE* phdl) {
    bool logged = false;
    while (*phdl == CLIMGT_NULL_HANDLE) {
        if (climgt.cleaned_up)
            return false;
        if (Climgt_init_ex(1) == 1 && climgt.mgt_addr != 0)
            *phdl = Climgt_open(climgt.mgt_addr);
        if (*phdl != CLIMGT_NULL_HANDLE)
            break;
        if (!logged)
            Sys_trace(0, "VESK mgt lib: cannot open handle for storinfo cache\n");
        logged = true;
        Thread_sleep(CLIMGT_STORINFO_PERIOD_MS);
    }
    return true;
}

// One refresh on the fetcher's handle; a failure drops the handle and waits a period.
void refresh(CLIMGT_HANDLE* phdl) {
    Climgt_storinfo_invalidate();
    MGTI_STOR_INFO rec;
    if (Climgt_fetch_storinfo(*phdl, &rec) == 1) {
        cache_store(rec);
        return;
    }
    Climgt_storinfo_invalidate();
    Climgt_close(*phdl);
    *phdl = CLIMGT_NULL_HANDLE;
    Thread_sleep(CLIMGT_STORINFO_PERIOD_MS);
}

void* storinfo_fetcher(void*) {
    CLIMGT_HANDLE hdl = CLIMGT_NULL_HANDLE;
    for (;;) {
        Thread_sleep(CLIMGT_STORINFO_PERIOD_MS);
        if (climgt.cleaned_up)
            return nullptr;
        if (hdl == CLIMGT_NULL_HANDLE && !open_fetcher_handle(&hdl))
            return nullptr;
        refresh(&hdl);
    }
}

void start_fetcher() {
    std::call_once(fetcher_once, [] {
        if (Thread_fork(storinfo_fetcher, nullptr) == NULLTHREADID)
            Sys_trace(0, "VESK mgt lib: cannot create storinfo fetcher thread\n");
    });
}

int storinfo_unreachable(MGTI_STOR_INFO* prec) {
    if (!climgt.is_remcli)
        return CLIMGT_ERR_CANT_CONNECT;
    // A remote client without a reachable store: status unknown, one host.
    prec->status = MGTI_STORE_UNKNOWN;
    prec->num_hosts = 1;
    std::memset(reinterpret_cast<char*>(prec) + 8, 0, 44);
    return 1;
}

} // namespace

void Climgt_storinfo_invalidate() {
    storinfo_valid = false;
}

int Climgt_fetch_storinfo(CLIMGT_HANDLE hdl, MGTI_STOR_INFO* prec) {
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return CLIMGT_ERR_CANT_CONNECT;
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_STORINFO_GET_MSG, 0, 0);
    MGTMSG_STORINFO rpy;
    if (int rc = x.ask(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_STORINFO_GET_RPY_MSG, CLIMGT_ERR_CANT_CONNECT); rc != 0)
        return rc;
    if (rpy.hdr.param != MGTI_HOST_OP_DONE || rpy.storinfo.status > MGTI_STORE_NOT_READY) {
        x.close_conn();
        return CLIMGT_ERR_CANT_CONNECT;
    }
    *prec = rpy.storinfo;
    return 1;
}

int Climgt_get_storinfo_hdl(CLIMGT_HANDLE hdl, MGTI_STOR_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG host;
    bool open_failed;
    if (Climgt_get_open_clihdl(hdl, &host, &open_failed) == nullptr)
        return storinfo_unreachable(record);
    if (cache_copy(record))
        return 1;
    start_fetcher();
    int rc = Climgt_fetch_storinfo(hdl, record);
    if (rc == CLIMGT_ERR_CANT_CONNECT)
        return storinfo_unreachable(record);
    return rc;
}

int Climgt_get_storinfo(MGTI_STOR_INFO* record) {
    return Climgt_get_storinfo_hdl(climgt.rclihdl, record);
}

int Climgt_get_storinfo_void(MGTI_STOR_INFO* record) {
    return Climgt_get_storinfo_hdl(climgt.rclihdl, record);
}
