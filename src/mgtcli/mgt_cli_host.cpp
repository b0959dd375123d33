// mgt_cli host requests: the store's host list, a host's parameter record (read, and changed after the
// checks a daemon would otherwise refuse), partition, performance and load information, the region status
// map and this host's interface addresses. The host-list and host-information replies also refresh the
// cached identity of the local host, which restarts by address and interface checks rely on.
//
// A request without an open handle, or whose write or read failed, answers by mode: -117 in local mode; in
// remote-client mode most answer with a neutral record and 1, since a remote client without a reachable
// store still shows its own configuration.
#include <algorithm>
#include <cstring>
#include <memory>

#include "mgtcli/mgt_cli_int.h"

namespace {

void cache_local_identity(const MGTI_HOST_INFO* h) {
    climgt.cac_lcl_host_id = h->host_id;
    climgt.cac_lcl_netif = h->net_interface;
    climgt.cac_lcl_mask = h->subnet_mask;
}

int hostlist_unreachable(MGTI_HLIST_ENTRY* entries) {
    if (!climgt.is_remcli)
        return CLIMGT_ERR_CANT_CONNECT;
    std::memset(entries, 0, sizeof *entries);
    entries[0].host_id = MGTI_THIS_HOST;
    entries[0].is_local = 1;
    return 1;
}

int hostinfo_unreachable(MGTI_HOST_INFO* record, bool open_failed) {
    if (!climgt.is_remcli || open_failed)
        return CLIMGT_ERR_CANT_CONNECT;
    Params_init(record);
    record->host_id = MGTI_THIS_HOST;
    return 1;
}

// The interface check of a record for the local host: its network must be one of this host's.
bool interface_is_local(const MGTI_HOST_INFO* rec) {
    ULONG ifs[MGTI_MAX_HOSTIF];
    int n = Climgt_get_local_if_list(ifs, rec->subnet_mask, MGTI_MAX_HOSTIF);
    if (n <= 0)
        return false;
    const ULONG net = rec->net_interface & rec->subnet_mask;
    ULONG match_mask = rec->subnet_mask;
    const ULONG cac_mask = climgt.cac_lcl_mask;
    // A record that narrows the network within the cached subnet is matched within that subnet.
    if ((rec->net_interface != climgt.cac_lcl_netif || rec->subnet_mask != cac_mask) &&
        (net & ~cac_mask) == 0)
        match_mask = rec->subnet_mask & cac_mask;
    for (int i = 0; i < n; ++i)
        if ((ifs[i] & match_mask) == net)
            return true;
    return rec->host_id == MGTI_THIS_HOST || rec->net_interface == MGTI_THIS_HOST;
}

// A fixed-size information request (performance, load): the record follows the reply header.
template <typename Msg, typename Rec>
int get_fixed_info(CLIMGT_HANDLE hdl, ULONG rq_type, Rec* prec, bool connect_failure_is_error) {
    climgt.last_errval = 0;
    if (prec == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    Climgt_xchg x(hdl);
    Climgt_xchg::Result r = Climgt_xchg::kReadFailed;
    Msg rpy;
    if (x.has_slot()) {
        MGTMSG_HDR rq = Mgtmsg_request(rq_type, 0, 0);
        r = x.exchange(&rq, sizeof rq, &rpy, sizeof rpy, Mgtmsg_reply_type(rq_type));
        if (r == Climgt_xchg::kBusy)
            return CLIMGT_ERR_DATA_PENDING;
        if (r == Climgt_xchg::kOk && rpy.hdr.param != MGTI_HOST_OP_DONE) {
            x.close_conn();
            r = Climgt_xchg::kReadFailed;
        }
    }
    if (r != Climgt_xchg::kOk) {
        if (!climgt.is_remcli || (connect_failure_is_error && x.open_failed()))
            return CLIMGT_ERR_CANT_CONNECT;
        std::memset(prec, 0, sizeof *prec);
        return 1;
    }
    std::memcpy(prec, reinterpret_cast<const char*>(&rpy) + sizeof(MGTMSG_HDR), sizeof *prec);
    return 1;
}

} // namespace

// ---- Host list
// ---------------------------------------------------------------------------------------------

int Climgt_get_hostlist_hdl(CLIMGT_HANDLE hdl, MGTI_HLIST_ENTRY* entries, uint32_t capacity) {
    climgt.last_errval = 0;
    if (entries == nullptr || capacity < 1 || capacity > MGTI_MAX_NHOSTS)
        return CLIMGT_ERR_BAD_ARGS;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return hostlist_unreachable(entries);
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_HLIST_GET_MSG, 0, 0);
    MGTMSG_HLIST rpy;
    Climgt_xchg::Result r = x.exchange(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_HLIST_RPY_MSG);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return hostlist_unreachable(entries);
    MGTI_HLIST_ENTRY list[MGTI_MAX_NHOSTS];
    const ULONG listsz = Climgt_read_hlist(x, &rpy, list);
    if (listsz == 0) {
        x.close_conn();
        return CLIMGT_ERR_CANT_CONNECT;
    }
    x.release();
    const ULONG n = std::min<ULONG>(capacity, listsz);
    std::memcpy(entries, list, n * sizeof(MGTI_HLIST_ENTRY));
    // The full list names the local host even when the caller asked for fewer entries.
    for (ULONG i = 0; i < listsz; ++i) {
        if (list[i].is_local) {
            climgt.cac_lcl_host_id = list[i].host_id;
            break;
        }
    }
    return int(n);
}

int Climgt_get_hostlist(MGTI_HLIST_ENTRY* entries, uint32_t capacity) {
    return Climgt_get_hostlist_hdl(climgt.rclihdl, entries, capacity);
}

int Climgt_get_hostlist_void(MGTI_HLIST_ENTRY* entries, uint32_t capacity) {
    return Climgt_get_hostlist_hdl(climgt.rclihdl, entries, capacity);
}

// ---- Host records
// ------------------------------------------------------------------------------------------

int Climgt_get_hostinfo_hdl(CLIMGT_HANDLE hdl, uint32_t host_id, MGTI_HOST_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr || host_id == MGTI_NULL_HOSTID || host_id == MGTI_ALL_HOSTS)
        return CLIMGT_ERR_BAD_ARGS;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return hostinfo_unreachable(record, x.open_failed());
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_HINFO_GET_MSG, LONG(host_id), 0);
    auto rpy = std::make_unique<MGTMSG_HINFO>();
    Climgt_xchg::Result r = x.exchange(&rq, sizeof rq, rpy.get(), sizeof *rpy, MGTMSG_HINFO_GET_RPY_MSG);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return hostinfo_unreachable(record, false);
    Climgt_decoded d = Climgt_decode_hinfo_get(rpy.get(), host_id);
    if (!d.ok) {
        x.close_conn();
        return hostinfo_unreachable(record, false);
    }
    x.release();
    if (d.result != 1)
        return d.result;
    *record = rpy->hinfo;
    record->build_number = 0;
    if (record->is_local)
        cache_local_identity(record);
    return 1;
}

int Climgt_get_hostinfo(uint32_t host_id, MGTI_HOST_INFO* record) {
    return Climgt_get_hostinfo_hdl(climgt.rclihdl, host_id, record);
}

int Climgt_get_hostinfo_void(uint32_t host_id, MGTI_HOST_INFO* record) {
    return Climgt_get_hostinfo_hdl(climgt.rclihdl, host_id, record);
}

int Climgt_set_hostinfo_hdl(CLIMGT_HANDLE hdl, MGTI_HOST_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG errval = 0;
    if (Climgt_check_hostinfo(record, &errval) != 1) {
        climgt.last_errval = errval;
        return CLIMGT_ERR_BAD_PARAM;
    }
    // The port to use once the daemon has restarted: the record's, when it is this host's own.
    ULONG restart_port = climgt.mgt_port;
    if (record->is_local && !climgt.is_remcli) {
        if (!interface_is_local(record)) {
            climgt.last_errval = 11;
            return CLIMGT_ERR_BAD_PARAM;
        }
        restart_port = record->disc_port;
    }
    const int unreachable = climgt.is_remcli ? 1 : CLIMGT_ERR_CANT_CONNECT;
    record->build_number = MGTI_DEF_BUILD_NUMBER;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    auto rq = std::make_unique<MGTMSG_HINFO>();
    rq->hdr = Mgtmsg_request(MGTMSG_HINFO_SET_MSG, LONG(record->host_id), 0);
    rq->hinfo = *record;
    MGTMSG_HDR rpy;
    if (int rc = x.ask(rq.get(), sizeof *rq, &rpy, sizeof rpy, MGTMSG_HINFO_SET_RPY_MSG, unreachable); rc != 0)
        return rc;
    Climgt_decoded d = Climgt_decode_hinfo_set(&rpy, record->host_id);
    if (!d.ok) {
        x.close_conn();
        return unreachable;
    }
    const ULONG host = x.host();
    x.release();
    if (d.result == MGTI_HOST_OP_DONE_RESTART) {
        // The daemon restarts: its connections are gone, and it comes back on the record's port.
        Climgt_cleanup_host(host);
        climgt.mgt_port = restart_port;
        Thread_sleep(CLIMGT_RESTART_WAIT_MS);
        d.result = 1;
    }
    if (d.result == 1 && record->is_local)
        cache_local_identity(record);
    return d.result;
}

int Climgt_set_hostinfo(MGTI_HOST_INFO* record) {
    return Climgt_set_hostinfo_hdl(climgt.rclihdl, record);
}

int Climgt_set_hostinfo_void(MGTI_HOST_INFO* record) {
    return Climgt_set_hostinfo_hdl(climgt.rclihdl, record);
}

// ---- Partition, performance and load information
// -----------------------------------------------------------

int Climgt_get_partinfo_hdl(CLIMGT_HANDLE hdl, uint32_t partno, MGTI_PART_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr || partno >= MGTI_MAX_NPART)
        return CLIMGT_ERR_BAD_ARGS;
    const int unreachable = climgt.is_remcli ? 1 : CLIMGT_ERR_CANT_CONNECT;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_PARTINFO_GET_MSG, LONG(partno), 0);
    MGTMSG_PARTINFO rpy;
    if (int rc = x.ask(&rq, sizeof rq, &rpy.hdr, sizeof rpy.hdr, MGTMSG_PARTINFO_GET_RPY_MSG, unreachable); rc != 0)
        return rc;
    // Only a reply of result 1 carries the record.
    if (rpy.hdr.param != MGTI_HOST_OP_DONE)
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    if (!x.read(&rpy.partinfo, sizeof rpy.partinfo))
        return unreachable;
    if (rpy.partinfo.partno != partno) {
        x.close_conn();
        return unreachable;
    }
    *record = rpy.partinfo;
    return 1;
}

int Climgt_get_partinfo(uint32_t partno, MGTI_PART_INFO* record) {
    return Climgt_get_partinfo_hdl(climgt.rclihdl, partno, record);
}

int Climgt_get_partinfo_void(uint32_t partno, MGTI_PART_INFO* record) {
    return Climgt_get_partinfo_hdl(climgt.rclihdl, partno, record);
}

int Climgt_get_perfinfo_hdl(CLIMGT_HANDLE hdl, MGTI_PERF_INFO* record) {
    return get_fixed_info<MGTMSG_PERFINFO>(hdl, MGTMSG_PERFINFO_GET_MSG, record, true);
}

int Climgt_get_perfinfo(MGTI_PERF_INFO* record) {
    return Climgt_get_perfinfo_hdl(climgt.rclihdl, record);
}

int Climgt_get_perfinfo_void(MGTI_PERF_INFO* record) {
    return Climgt_get_perfinfo_hdl(climgt.rclihdl, record);
}

int Climgt_get_loadinfo_hdl(CLIMGT_HANDLE hdl, MGTI_LOAD_INFO* record) {
    return get_fixed_info<MGTMSG_LOADINFO>(hdl, MGTMSG_LOADINFO_GET_MSG, record, false);
}

// ---- Region status map
// -------------------------------------------------------------------------------------

int Climgt_get_hmp_status_hdl(CLIMGT_HANDLE hdl, MGTI_HMP_ENTRY* map) {
    climgt.last_errval = 0;
    if (map == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    Climgt_xchg x(hdl);
    Climgt_xchg::Result r = Climgt_xchg::kReadFailed;
    MGTMSG_HDR rpy;
    if (x.has_slot()) {
        MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_HMPSTAT_MSG, 0, 0);
        r = x.exchange(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_HMPSTAT_RPY_MSG);
        if (r == Climgt_xchg::kBusy)
            return CLIMGT_ERR_DATA_PENDING;
        if (r == Climgt_xchg::kOk && rpy.param != MGTI_HOST_OP_DONE) {
            x.close_conn();
            r = Climgt_xchg::kReadFailed;
        }
    }
    if (r != Climgt_xchg::kOk) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_CANT_CONNECT;
        for (ULONG i = 0; i < MGTI_MAX_NPART; ++i)
            map[i].status = MGTI_REGION_NONE;
        return 1;
    }
    if (!x.read(map, MGTI_HMP_MAP_SIZE))
        return CLIMGT_ERR_CANT_CONNECT;
    return 1;
}

int Climgt_get_hmp_status(MGTI_HMP_ENTRY* map) {
    return Climgt_get_hmp_status_hdl(climgt.rclihdl, map);
}

int Climgt_get_hmp_status_void(MGTI_HMP_ENTRY* map) {
    return Climgt_get_hmp_status_hdl(climgt.rclihdl, map);
}

// ---- Local interfaces
// --------------------------------------------------------------------------------------

int Climgt_get_local_if_list(uint32_t* addresses, uint32_t subnet_mask, uint32_t capacity) {
    if (addresses == nullptr || capacity < 1 || capacity > MGTI_MAX_HOSTIF || climgt.is_remcli)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG host;
    bool open_failed;
    CLIMGT_HDLSTATE* s = Climgt_get_open_clihdl(climgt.rclihdl, &host, &open_failed);
    if (s == nullptr)
        return open_failed ? 0 : CLIMGT_ERR_CANT_CONNECT;
    COMM_HDL c;
    {
        Sys_spin_guard g(&climgt.cli_slock);
        c = s->conn;
    }
    return Comm_get_local_if_list(&climgt.comm, c, subnet_mask, addresses, nullptr, capacity);
}
