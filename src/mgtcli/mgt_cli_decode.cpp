// mgt_cli reply checks: what a daemon sends is outside input, so every reply is checked here, in pure
// functions over the bytes read, before the library acts on it. A reply that breaks the protocol (a wrong
// code or type, a count out of range, a value the request cannot have produced) is reported as such; the
// caller then drops the connection and fails the request as after a failed read, so that nothing a daemon
// sends can end the caller's thread. Also the checks of a host record before it is sent.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "mgtcli/mgt_cli_int.h"

ULONG Mgtmsg_reply_type(ULONG request_type) {
    switch (request_type) {
    case MGTMSG_HLIST_GET_OLD_MSG:
    case MGTMSG_HLIST_GET_MSG:
        return MGTMSG_HLIST_RPY_MSG;
    case MGTMSG_CLOSE_MSG:
    case MGTMSG_MTREE_MSG:
        return 0;
    default:
        return request_type + 1;
    }
}

MGTMSG_HDR Mgtmsg_request(ULONG msg_type, LONG param, ULONG param2) {
    MGTMSG_HDR h;
    std::memset(&h, 0, sizeof h);
    h.code = MGTMSG_HDR_CODE;
    h.version = MGTMSG_VERSION;
    h.msg_type = msg_type;
    h.param = param;
    h.param2 = param2;
    return h;
}

bool Mgtmsg_reply_ok(const MGTMSG_HDR* rpy, ULONG nread, ULONG fixed_size, ULONG reply_type) {
    return nread == fixed_size && rpy->code == MGTMSG_HDR_CODE && rpy->msg_type == reply_type;
}

ULONG Climgt_decode_hlist(const MGTMSG_HLIST* rpy) {
    if (rpy->hdr.param != MGTI_HOST_OP_DONE || rpy->listsz < 1 || rpy->listsz > MGTI_MAX_NHOSTS)
        return 0;
    return rpy->listsz;
}

ULONG Climgt_read_hlist(Climgt_reader& r, const MGTMSG_HLIST* head, MGTI_HLIST_ENTRY* list) {
    const ULONG n = Climgt_decode_hlist(head);
    if (n == 0 || !r.read(list, n * sizeof(MGTI_HLIST_ENTRY)) || !Climgt_hlist_entries_ok(list, n))
        return 0;
    return n;
}

bool Climgt_hlist_entries_ok(const MGTI_HLIST_ENTRY* entries, ULONG n) {
    return std::all_of(entries, entries + n, [](const MGTI_HLIST_ENTRY& e) {
        return e.is_local <= 1 && e.status <= MGTI_HOST_MAX_STATUS;
    });
}

bool Climgt_hinfo_ok(const MGTI_HOST_INFO* h) {
    return h->status <= MGTI_HOST_MAX_STATUS && h->num_if <= MGTI_MAX_HOSTIF &&
           h->num_peers <= MGTI_DEF_MAX_PEERS;
}

Climgt_decoded Climgt_decode_hinfo_get(const MGTMSG_HINFO* rpy, ULONG requested) {
    if (rpy->hinfo.host_id == MGTI_NULL_HOSTID)
        return {true, CLIMGT_ERR_BAD_ARGS, 0};
    if (rpy->hdr.param != MGTI_HOST_OP_DONE)
        return {true, CLIMGT_ERR_REMOTE_UNREACHABLE, 0};
    // The record belongs to the host asked for (127.0.0.1 names whichever daemon answers).
    if (requested != MGTI_THIS_HOST && rpy->hinfo.host_id != requested)
        return {false, 0, 0};
    if (!Climgt_hinfo_ok(&rpy->hinfo))
        return {false, 0, 0};
    return {true, 1, 0};
}

Climgt_decoded Climgt_decode_hinfo_set(const MGTMSG_HDR* rpy, ULONG host_id) {
    if (rpy->param2 == MGTI_NULL_HOSTID)
        return {true, CLIMGT_ERR_BAD_ARGS, 0};
    if (rpy->param2 != host_id)
        return {false, 0, 0};
    switch (rpy->param) {
    case MGTI_HOST_OP_DONE:
        return {true, 1, 0};
    case MGTI_HOST_OP_DONE_RESTART:
        return {true, MGTI_HOST_OP_DONE_RESTART, 0};
    case MGTI_HOST_OP_NO_CONN:
    case MGTI_HOST_OP_NO_ANSWER:
        return {true, CLIMGT_ERR_REMOTE_UNREACHABLE, 0};
    default:
        return {true, CLIMGT_ERR_NOT_COMPLETED, 0};
    }
}

namespace {

// The error values a daemon may give for a refused host command.
bool host_cmd_errval_ok(ULONG v) {
    return (v >= MGTI_ERR_CMD_MIN && v <= MGTI_ERR_CMD_MAX) || v == MGTI_ERR_VAL_NOT_READY ||
           v == MGTI_ERR_CANNOT_CREATE_KEYPAIR || (v >= MGTI_ERR_MTREE_MIN && v <= MGTI_ERR_MTREE_MAX);
}

} // namespace

Climgt_decoded Climgt_decode_host_cmd(const MGTMSG_HDR* rpy, ULONG host_id) {
    switch (rpy->param) {
    case MGTI_HOST_OP_DONE:
        if (rpy->param2 != host_id && rpy->param2 != 0)
            return {false, 0, 0};
        return {true, 1, 0};
    case MGTI_HOST_OP_DONE_ERR:
    case MGTI_HOST_OP_REFUSED:
        if (!host_cmd_errval_ok(rpy->param2))
            return {false, 0, 0};
        return {true, CLIMGT_ERR_NOT_COMPLETED, rpy->param2};
    case MGTI_HOST_OP_NO_CONN:
        return {true, rpy->param2 == 0 ? CLIMGT_ERR_BAD_ARGS : CLIMGT_ERR_REMOTE_UNREACHABLE, 0};
    case MGTI_HOST_OP_NO_ANSWER:
        return {true, CLIMGT_ERR_REMOTE_UNREACHABLE, 0};
    case MGTI_HOST_OP_DONE_RESTART: // never answers a host command
        return {false, 0, 0};
    default:
        return {true, CLIMGT_ERR_NOT_COMPLETED, 0};
    }
}

Climgt_decoded Climgt_decode_await(const MGTMSG_HDR* rpy) {
    if (rpy->param2 == 0)
        return {true, CLIMGT_ERR_BAD_ARGS, 0};
    if (rpy->param == MGTI_HOST_OP_DONE)
        return {true, 1, 0};
    return {true, CLIMGT_ERR_REMOTE_UNREACHABLE, 0};
}

Climgt_decoded Climgt_decode_store_test(const MGTMSG_HDR* rpy) {
    if (rpy->param == MGTI_HOST_OP_DONE)
        return {true, 1, 0};
    if (rpy->param == MGTI_HOST_OP_FAILED_VAL)
        return {true, CLIMGT_ERR_NOT_COMPLETED, rpy->param2};
    return {true, CLIMGT_ERR_REMOTE_UNREACHABLE, 0};
}

bool Climgt_decode_gcpsaf_hdr(const MGTMSG_GCPSAF_HDR* phdr, ULONG index) {
    return phdr->code == MGTMSG_GCPSAF_CODE && phdr->index == index && phdr->len <= MGTI_MAX_GCP_SAF_LENGTH &&
           phdr->reserved == 0;
}

int Climgt_find_store_acc(const MGTI_CLI_INFO* pcli, const char* name) {
    const ULONG n = std::min<ULONG>(pcli->num_store_acc, MGTI_MAX_STORE_ACC_DESCR);
    for (ULONG j = 0; j < n; ++j)
        if (strncmp(pcli->store_acc[j].store_name, name, MGTI_MAX_STORE_NAME - 1) == 0)
            return int(j);
    return -1;
}

bool Climgt_cliinfo_ok(const MGTI_CLI_INFO* pcli) {
    if (pcli->num_rem_stores > MGTI_DEF_MAX_REM_STORES || pcli->num_store_acc > MGTI_MAX_STORE_ACC_DESCR)
        return false;
    for (ULONG i = 0; i < pcli->num_rem_stores; ++i) {
        const MGTI_REM_INFO& r = pcli->rem_info[i];
        if (r.num_gateways > MGTI_OLD_MAX_REM_GATEWAYS || (r.num_gateways == 0 && !r.use_store_access))
            return false;
        if (r.use_store_access && Climgt_find_store_acc(pcli, r.name) < 0)
            return false;
    }
    return true;
}

namespace {

bool is_gcp_provider(const MGTI_STORE_ACC& acc) {
    return strncmp(acc.win_svc, MGTI_GCP_ADAPTER_WIN_SVC, sizeof acc.win_svc) == 0;
}

} // namespace

void Climgt_free_saf_texts(MGTI_CLI_INFO* pcli) {
    for (MGTI_STORE_ACC& acc : pcli->store_acc) {
        if (is_gcp_provider(acc)) {
            std::free(Params_get_saf_token(&acc));
            Params_set_saf_token(&acc, nullptr);
        }
    }
}

// The texts follow in the order of the record's remote stores. The daemon's own pointers in the record mean
// nothing here, so every credential-file descriptor starts without a text.
bool Climgt_read_saf_texts(Climgt_reader& r, MGTI_CLI_INFO* pcli) {
    for (MGTI_STORE_ACC& acc : pcli->store_acc)
        if (is_gcp_provider(acc))
            Params_set_saf_token(&acc, nullptr);
    for (ULONG i = 0; i < pcli->num_rem_stores; ++i) {
        if (!pcli->rem_info[i].use_store_access)
            continue;
        const int j = Climgt_find_store_acc(pcli, pcli->rem_info[i].name);
        MGTI_STORE_ACC& acc = pcli->store_acc[j];
        if (!is_gcp_provider(acc))
            continue;
        MGTMSG_GCPSAF_HDR h;
        char* text = nullptr;
        bool ok = r.read(&h, sizeof h) && Climgt_decode_gcpsaf_hdr(&h, ULONG(j)) &&
                  (text = static_cast<char*>(std::malloc(h.len + 1))) != nullptr && r.read(text, h.len);
        if (!ok) {
            std::free(text);
            Climgt_free_saf_texts(pcli);
            return false;
        }
        text[h.len] = '\0';
        // Two stores may name one descriptor: its text is the last one sent.
        std::free(Params_get_saf_token(&acc));
        Params_set_saf_token(&acc, text);
    }
    return true;
}

// ---- Host records before they are sent -------------------------------------------------------------------

namespace {

bool port_bad(ULONG p) {
    return p < 1 || p > 65535;
}

bool ports_clash(const MGTI_HOST_INFO& h) {
    return h.int_port == h.svr_port || h.int_port == h.disc_port || h.svr_port == h.disc_port;
}

bool peers_zero(const MGTI_HOST_INFO& h) {
    return std::any_of(h.peers, h.peers + h.num_peers, [](ULONG a) { return a == 0; });
}

bool peers_duplicate(const MGTI_HOST_INFO& h) {
    for (ULONG i = 0; i < h.num_peers; ++i)
        for (ULONG k = i + 1; k < h.num_peers; ++k)
            if (h.peers[i] == h.peers[k])
                return true;
    return false;
}

struct HostinfoCheck {
    bool (*refused)(const MGTI_HOST_INFO&);
    ULONG errval;
};

// In the order they are applied; the first refusal names the error value. The group host checks come after
// the count check, so they only read a list whose count is in range.
const HostinfoCheck kHostinfoChecks[] = {
    {[](const MGTI_HOST_INFO& h) { return h.host_id == MGTI_NULL_HOSTID || h.host_id == MGTI_ALL_HOSTS; }, 1},
    {[](const MGTI_HOST_INFO& h) { return h.net_interface == 0; }, 12},
    {[](const MGTI_HOST_INFO& h) { return h.subnet_mask == 0; }, 2},
    {[](const MGTI_HOST_INFO& h) { return h.use_multicast > 1; }, 98},
    {[](const MGTI_HOST_INFO& h) { return h.mcast_ip == 0; }, 3},
    {[](const MGTI_HOST_INFO& h) { return port_bad(h.int_port); }, 47},
    {[](const MGTI_HOST_INFO& h) { return port_bad(h.svr_port); }, 4},
    {[](const MGTI_HOST_INFO& h) { return port_bad(h.disc_port); }, 5},
    {ports_clash, 9},
    {[](const MGTI_HOST_INFO& h) { return (h.net_interface & h.subnet_mask) == 0; }, 10},
    {[](const MGTI_HOST_INFO& h) {
         return h.ssl_svr_port != 0 && (h.ssl_svr_port == h.disc_port || h.ssl_svr_port == h.int_port);
     },
     39},
    {[](const MGTI_HOST_INFO& h) { return h.ssl_svr_port == 0 && h.gateway_ip != 0; }, 38},
    {[](const MGTI_HOST_INFO& h) { return h.auto_join > 1; }, 8},
    {[](const MGTI_HOST_INFO& h) { return h.query_index_mode > 2; }, 92},
    {[](const MGTI_HOST_INFO& h) { return h.num_peers > MGTI_DEF_MAX_PEERS; }, 95},
    {peers_zero, 96},
    {peers_duplicate, 97},
};

} // namespace

int Climgt_check_hostinfo(const MGTI_HOST_INFO* prec, ULONG* perrval) {
    for (const HostinfoCheck& c : kHostinfoChecks) {
        if (c.refused(*prec)) {
            *perrval = c.errval;
            return CLIMGT_ERR_BAD_PARAM;
        }
    }
    *perrval = 0;
    return 1;
}
