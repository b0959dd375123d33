// mgt_svr_conn: what the management connection service's files share: the per-connection state of a
// Mgtconn_receiver thread, its reply and body helpers, and the request handlers the dispatch table calls.
#pragma once

#include <vector>

#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr_check.h"
#include "server/mgt_svr_int.h"

// What a handler tells the request loop.
enum class Mgt_next {
    read_on, // the next request
    close,   // close and release the connection
    end_now, // the daemon's clean-up closed the connection: end the thread without touching the descriptor
};

// One management connection, owned by its receiver thread. The reply messages are prepared once and
// reused for every request of their kind.
struct MGT_CONN {
    SVRMGT_STATE* ps;
    SVRMGT_CDESCR* pc;
    COMM_HDL hdl;
    ULONG peer;
    UCHAR ssl;
    char peer_text[24]; // "local client" or the dotted address
    ULONG req_counter;  // inter-host request numbers
    ULONG statver;      // the status version last seen
    ULONG nhdrs;        // request headers read
    bool prio_raised;   // raised for membership-tree traffic
    UCHAR* hlist;       // host-list reply buffer
    ULONG hlist_room;   // entries the buffer has room for
    MGTMSG_HDR rpy;
    MGTMSG_HINFO hinfo_msg;
    MGTMSG_STORINFO storinfo_msg;
    MGTMSG_PERFINFO perf_msg;
    MGTMSG_LOADINFO load_msg;
    MGTMSG_CLIINFO cliinfo_msg;
    MGTMSG_CLISTAT clistat_msg;
    MGTMSG_CLIACT gwy_msg;
};

// ---- helpers (mgt_svr_conn.cpp)
// ----------------------------------------------------------------------------
bool Mgt_write(MGT_CONN& c, const void* buf, ULONG len);
bool Mgt_read_body(MGT_CONN& c, void* buf, ULONG len);
// Reads and drops len bytes of request body.
bool Mgt_skip_body(MGT_CONN& c, ULONG len);
// The general reply header of the given type; every word it does not name is zero.
MGTMSG_HDR* Mgt_reply_hdr(MGT_CONN& c, ULONG type, LONG param, ULONG param2, ULONG len = 0);
// Writes a header-only reply; close when the write failed.
Mgt_next Mgt_send_hdr(MGT_CONN& c, ULONG type, LONG param, ULONG param2, ULONG len = 0);
// Answers a request the daemon cannot serve: the request type's whole reply, zero after a header whose
// param is -2 (refused or not served).
Mgt_next Mgt_send_refusal(MGT_CONN& c, const SVRMGT_REQ_SPEC& spec, ULONG param2 = 0);
// Whether the sender is trusted with requests that change the store (and with the secrets they carry).
bool Mgt_sender_trusted(MGT_CONN& c);
// Prepares a reply record message: zero, then the header's code, version and type.
void Mgt_prepare(MGTMSG_HDR* phdr, size_t size, ULONG type);

// Asks another host through an inter-host request of the given type (body of len bytes) on the connection's
// reply slot and waits for the answer (4000 ms): 1 with the whole reply in *reply, MGTI_HOST_OP_NO_CONN when
// there is no descriptor or no peer connection (no_conn_trace, with the host's address, in the second case)
// or the send failed, MGTI_HOST_OP_NO_ANSWER without an answer.
int Mgt_ask_host(MGT_CONN& c, ULONG host_id, ULONG type, const void* body, ULONG len,
                 const char* no_conn_trace, std::vector<UCHAR>* reply);

// ---- handlers ------------------------------------------------------------------------------------------
typedef Mgt_next (*MGT_HANDLER)(MGT_CONN& c, const MGTMSG_HDR& req);

// mgt_svr_hinfo.cpp: host list, host information, parameter changes, status-change wait.
Mgt_next Mgt_host_list(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_host_info(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_set_host_info(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_await_change(MGT_CONN& c, const MGTMSG_HDR& req);
// mgt_svr_cmd.cpp: host commands and management commands.
Mgt_next Mgt_host_cmd(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_mgt_cmd(MGT_CONN& c, const MGTMSG_HDR& req);
// mgt_svr_info.cpp: store, partition, performance and load information, region map, remote clients,
// client information and gateways, authorization. mgt_svr_clear.cpp: store clear and test.
Mgt_next Mgt_store_info(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_part_info(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_perf_info(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_load_info(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_region_map(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_remote_clients(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_clear_store(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_test_store(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_cli_info_get(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_cli_info_set(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_cli_stats(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_cli_cmd(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_active_gateways(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_local_gateways(MGT_CONN& c, const MGTMSG_HDR& req);
Mgt_next Mgt_auth(MGT_CONN& c, const MGTMSG_HDR& req);
