// storlib remote stores and site replication: remote-store handles (one of the 45 remote-store
// descriptors) opened on a store's gateways, their gateway lists fetched and kept current, and the three
// replication requests the daemon's replicators send through them: replication write (21, from one buffer
// or straight from the frames of a received peer message), replicated remove (28) and replicated read (42)
// with its pending data. Every request runs on the calling thread under the descriptor's lock, over the
// gateway's own connection with the connection layer's timed operations, and fails over to the next active
// gateway when one cannot be reached.
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/storlib_rem.h"
#include "peer/prot.h"

namespace {

constexpr ULONG kMaxLocalName = 79;
constexpr ULONG kNoReplyBuild = 336;    // stores up to this build never answer writes and removes
constexpr ULONG kMaxUnanswered = 99;    // unanswered writes and removes between gateway-list refreshes, + 1
constexpr ULONG kMaxFailovers = 256;    // gateways a request moves on to at most
constexpr ULONG kReadOpenTries = 2;     // connection tries of a replicated read per attempt
constexpr ULONG kReadNameField = 80;    // body-length word of a replicated read
constexpr ULONG kFrameDataOffset = 760; // object data in the first frame of a stored object
constexpr ULONG kDefTimingFactor = 7;

// Option flags of the replication requests.
constexpr ULONG kOptAwait = 0x2;
constexpr ULONG kOptLocalName = 0x4;
constexpr ULONG kOptLocalName2 = 0x8;
constexpr ULONG kReadOptLocalName = 0x1;
constexpr ULONG kReadOptTakeover = 0x8; // VESKLIB_READ_REPL_REQ_TAKEOVER

// Replication write request types.
constexpr ULONG kReplTypeData = 1;
constexpr ULONG kReplTypeMeta = 2;
constexpr ULONG kReplTypeBoth = 3;
constexpr ULONG kReplTypeMax = 4;

std::atomic<ULONG> g_num_repl_ops{0}; // writes and removes sent without a reply, process-wide

// Opening a remote store runs under one lock for the whole run (a provider run and the first list fetch
// included), so that two opens of one provider's store share its gateways.
THREADLOCK& open_lock() {
    static THREADLOCK* l = [] {
        auto* p = new THREADLOCK{};
        Lock_init(p);
        return p;
    }();
    return *l;
}

// A remote-store descriptor in use by its handle, or null. The library's own descriptor of the remote-client
// mode is no remote-store handle.
VESKLIB_REMDSC* remdsc_in_use(VESKLIB_REMHDL h) {
    if (h >= VESK_DEF_INIT_REMDSC)
        return nullptr;
    VESKLIB_REMDSC* pd = Vesklib_remdsc_at(h);
    if (pd == nullptr || !pd->in_use || pd == vesklib_rc_remdsc)
        return nullptr;
    return pd;
}

// Every call on a remote-store handle starts here: the library started and the handle one in use.
int enter_remdsc(VESKLIB_REMHDL h, VESKLIB_REMDSC** ppd) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    *ppd = remdsc_in_use(h);
    return *ppd == nullptr ? VESKLIB_ERR_BAD_HANDLE : 1;
}

bool local_name_set() {
    return vesklib.lorn_local_name[0] != '\0';
}

ULONG local_name_len() {
    return ULONG(strnlen(vesklib.lorn_local_name, kMaxLocalName));
}

// ---- A gateway's own connection ---------------------------------------------------------------------------

COMM_HDL gwy_conn(VESKLIB_REMDSC* pd, ULONG g) {
    Sys_spin_guard gg(&pd->gwy[g].lock);
    return pd->gwy[g].comm_hdl;
}

void close_gwy_conn(VESKLIB_REMDSC* pd, ULONG g) {
    VESKLIB_GWY& gw = pd->gwy[g];
    Sys_spin_guard gg(&gw.lock);
    if (gw.comm_hdl != NULL_COMM_HDL) {
        Comm_close(&vesklib.comm, gw.comm_hdl);
        gw.comm_hdl = NULL_COMM_HDL;
    }
}

// The gateway's own connection, opened when it has none: 1 with *pconn, 0 timed out, -1 failed.
int open_gwy_conn(VESKLIB_REMDSC* pd, ULONG g, ULONG tries, COMM_HDL* pconn) {
    COMM_HOST_ID host;
    ULONG port;
    {
        Sys_spin_guard gg(&pd->gwy[g].lock);
        if (pd->gwy[g].comm_hdl != NULL_COMM_HDL) {
            *pconn = pd->gwy[g].comm_hdl;
            return 1;
        }
        host = pd->gwy[g].ginfo.host;
        port = pd->gwy[g].ginfo.port;
    }
    COMM_HDL c = NULL_COMM_HDL;
    int rc = Vesklib_timed_comm_open_ext(&c, pd, host, port, tries);
    if (rc != 1)
        return rc;
    Sys_spin_guard gg(&pd->gwy[g].lock);
    pd->gwy[g].comm_hdl = c;
    *pconn = c;
    return 1;
}

ULONG gwy_list_id(VESKLIB_REMDSC* pd, ULONG g) {
    Sys_spin_guard gg(&pd->gwy[g].lock);
    return pd->gwy[g].id;
}

// ---- Gateway lists ----------------------------------------------------------------------------------------

// One try of a gateway-list fetch through gateway g. 1 merged, -1 failed (the connection is closed).
int fetch_list_once(VESKLIB_REMDSC* pd, ULONG g) {
    COMM_HDL c = NULL_COMM_HDL;
    if (open_gwy_conn(pd, g, vesklib.max_rem_open_tries, &c) != 1)
        return -1;
    CLMSG_HDR req, rpy;
    Vesklib_init_req(&req, CLMSG_REPL_GWY_REQ_MSG);
    req.param1 = pd->addr_choice;
    req.param2 = 1;
    ULONG n = 0;
    if (Comm_timed_conn_write(&vesklib.comm, c, &req, sizeof req) != 1 ||
        Comm_timed_conn_read(&vesklib.comm, c, &rpy, sizeof rpy, sizeof rpy, &n) != 1) {
        close_gwy_conn(pd, g);
        return -1;
    }
    if (!Clmsg_check_reply(&req, &rpy, n, CLMSG_REPL_GWY_RPY_MSG, false) ||
        rpy.param1 > MGTI_DEF_MAX_REM_GATEWAYS) {
        Sys_trace(0, "Tr [stl-rgg 0] gateway list of %u entries refused\n", rpy.param1);
        close_gwy_conn(pd, g);
        return -1;
    }
    std::vector<CLMSG_GINFO> entries(rpy.param1);
    const ULONG bytes = rpy.param1 * ULONG(sizeof(CLMSG_GINFO));
    if (bytes != 0 && Comm_timed_conn_read(&vesklib.comm, c, entries.data(), bytes, bytes, &n) != 1) {
        close_gwy_conn(pd, g);
        return -1;
    }
    bool matched = Vesklib_update_gwy_list(pd, entries.data(), rpy.param1, g, rpy.param2, rpy.reserved4);
    if (!matched && !vesklib.is_lcl_remcli) {
        Sys_trace(0,
                  "VESK client lib: None of the active gateways configured for the VESK hosts were found in "
                  "the remote client's gateway list.\n");
        Sys_trace(0,
                  "VESK client lib: The gateway information on one or more VESK hosts may be misconfigured. "
                  "This can lead to loss of connectivity for remote clients.\n");
    }
    return 1;
}

} // namespace

int Vesklib_rem_get_gateways(VESKLIB_REMDSC* pd, ULONG start) {
    ULONG ngwy;
    {
        Sys_spin_guard gd(&pd->slock);
        ngwy = pd->ngwy;
    }
    if (ngwy != 0) {
        ULONG g = start < ngwy ? start : 0;
        for (ULONG tried = 0; tried < ngwy && tried < MGTI_DEF_MAX_REM_GATEWAYS; ++tried) {
            for (ULONG t = 0; t < vesklib.max_rem_req_tries; ++t)
                if (fetch_list_once(pd, g) == 1)
                    return 1;
            g = (g + 1) % ngwy;
        }
    }
    Sys_trace(6, "Vesklib_rem_get_gateways: can't connect\n");
    return VESKLIB_ERR_CANT_CONNECT;
}

// ---------------------------------------------------------------------------------------------------------
// Switches
// ---------------------------------------------------------------------------------------------------------

extern "C" void Vesklib_use_large_keys(void) {
    vesklib.use_large_keys = true;
}

extern "C" int Vesklib_repl_set_local_name(const char* name) {
    if (name == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    size_t n = strnlen(name, kMaxLocalName + 1);
    if (n == 0 || n > kMaxLocalName || std::strcmp(name, "NULL") == 0)
        return VESKLIB_ERR_BAD_ARGS;
    std::memset(vesklib.lorn_local_name, 0, sizeof vesklib.lorn_local_name);
    std::memcpy(vesklib.lorn_local_name, name, n);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------------------

namespace {

// Another open descriptor whose gateways the same store's provider named, or null. Caller holds the open
// lock.
VESKLIB_REMDSC* provider_store_in_use(const char* store, const VESKLIB_REMDSC* self) {
    for (ULONG i = 0; i < VESK_DEF_INIT_REMDSC; ++i) {
        VESKLIB_REMDSC* pd = Vesklib_remdsc_at(i);
        if (pd != nullptr && pd != self && pd->in_use && pd->uses_store_access &&
            std::strncmp(pd->store_name, store, sizeof pd->store_name) == 0)
            return pd;
    }
    return nullptr;
}

// The gateways of a store reached through a provider: those of an open descriptor of the same store, else
// the provider's. 1, or -1.
int provider_gateways(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* pd) {
    VESKLIB_REMDSC* other = provider_store_in_use(pacc->store_name, pd);
    if (other == nullptr)
        return Vesklib_setup_selected_store(prec, pacc, pd);
    Sys_spin_guard gd(&other->slock);
    if (other->ngwy == 0)
        return -1;
    ULONG n = 0;
    for (ULONG i = 0; i < other->ngwy && n < MGTI_OLD_MAX_REM_GATEWAYS; ++i, ++n) {
        prec->gateways[n].ip = other->gwy[i].ginfo.host;
        prec->gateways[n].svr_port = other->gwy[i].ginfo.port;
    }
    prec->num_gateways = n;
    // The same connection settings as the provider gave the other descriptor.
    pd->uses_store_access = true;
    pd->addr_choice = other->addr_choice;
    pd->use_eff_addr = other->use_eff_addr;
    pd->eff_addr = other->eff_addr;
    pd->eff_port = other->eff_port;
    std::memcpy(pd->store_name, other->store_name, sizeof pd->store_name);
    return 1;
}

// Enters the record's gateways into the descriptor (inactive) once gateway first answered on conn.
void enter_gateways(VESKLIB_REMDSC* pd, const MGTI_REM_INFO* prec, ULONG first, COMM_HDL conn) {
    Sys_spin_guard gd(&pd->slock);
    for (ULONG i = 0; i < prec->num_gateways && pd->ngwy < MGTI_DEF_MAX_REM_GATEWAYS; ++i) {
        VESKLIB_GWY& gw = pd->gwy[pd->ngwy++];
        Sys_spin_guard gg(&gw.lock);
        gw.active = false;
        gw.ginfo.host = prec->gateways[i].ip;
        gw.ginfo.port = prec->gateways[i].svr_port;
        if (i == first)
            gw.comm_hdl = conn;
    }
    pd->last_gwy = first;
}

} // namespace

int Vesklib_open_remhdl_int(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* given,
                            ULONG timing_factor) {
    if (Vesklib_ensure_init() != 1)
        return -1;
    SYS_ASSERT(prec != nullptr && (prec->num_gateways != 0 || prec->use_store_access));
    SYS_ASSERT(!prec->use_store_access || pacc != nullptr);
    SYS_ASSERT(timing_factor <= COMM_MAX_TIMING_FACTOR);
    Lock_enter(&open_lock(), -1);
    VESKLIB_REMDSC* pd = given != nullptr ? given : Vesklib_remdsc_get();
    auto fail = [&] {
        if (given == nullptr && pd != nullptr)
            Vesklib_remdsc_free(pd);
        Lock_exit(&open_lock());
        return -1;
    };
    if (pd == nullptr)
        return fail();
    const bool remcli_record = std::strncmp(prec->name, MGTI_REMCLI_STORE_NAME, sizeof prec->name) == 0;
    if (pacc != nullptr && pacc->store_name[0] != '\0' && !remcli_record &&
        provider_gateways(prec, pacc, pd) != 1)
        return fail();
    pd->use_ssl = prec->use_secure_conn != 0;
    pd->timing_factor = timing_factor;
    for (ULONG i = 0; i < prec->num_gateways && i < MGTI_OLD_MAX_REM_GATEWAYS; ++i) {
        COMM_HDL c = NULL_COMM_HDL;
        if (Vesklib_timed_comm_open_ext(&c, pd, prec->gateways[i].ip, prec->gateways[i].svr_port,
                                        vesklib.max_rem_open_tries) != 1)
            continue;
        enter_gateways(pd, prec, i, c);
        Lock_enter(&pd->lock, -1);
        Vesklib_rem_get_gateways(pd, i);
        Lock_exit(&pd->lock);
        if (vesklib.is_remcli && !vesklib.is_lcl_remcli)
            close_gwy_conn(pd, i); // a remote client's handles use connection slots
        Lock_exit(&open_lock());
        return int(pd->index);
    }
    return fail();
}

int Vesklib_open_remhdl(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc) {
    ULONG tf = prec != nullptr && prec->conn_timeout >= 1 && prec->conn_timeout <= 64
                   ? prec->conn_timeout - 1u
                   : kDefTimingFactor;
    if (tf > COMM_MAX_TIMING_FACTOR)
        tf = COMM_MAX_TIMING_FACTOR;
    Sys_trace(6, "Vesklib_open_remhdl: set timing factor to %d\n", int(tf));
    if (prec == nullptr)
        return -1;
    return Vesklib_open_remhdl_int(prec, pacc, nullptr, tf);
}

int Vesklib_get_num_gateways(VESKLIB_REMHDL h) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_remdsc(h, &pd);
    if (rc != 1)
        return rc;
    Sys_spin_guard gd(&pd->slock);
    return int(pd->nlisted);
}

int Vesklib_close_remhdl(VESKLIB_REMHDL h) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_remdsc(h, &pd);
    if (rc != 1)
        return rc;
    Lock_enter(&pd->lock, -1);
    for (ULONG g = 0; g < MGTI_DEF_MAX_REM_GATEWAYS; ++g)
        close_gwy_conn(pd, g);
    Lock_exit(&pd->lock);
    Vesklib_remdsc_free(pd);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// The request pattern
// ---------------------------------------------------------------------------------------------------------

namespace {

// One replication request: its header, its body (pieces from buffers, and for the buffer-list write the
// data and properties taken from received frames in their place), and how it is sent.
struct ReplReq {
    CLMSG_HDR hdr{};
    static constexpr int kMaxParts = 8;
    const void* part[kMaxParts] = {};
    ULONG part_len[kMaxParts] = {};
    int nparts = 0;
    int frames_at = -1; // the frames' bytes go after this many parts
    PROT_RCVMSG* frames = nullptr;
    ULONG frame_bytes = 0;
    bool await = false;
    bool read = false; // a failed open moves to the next gateway at once
    void add(const void* p, ULONG len) {
        if (len == 0)
            return;
        SYS_ASSERT(nparts < kMaxParts);
        part[nparts] = p;
        part_len[nparts] = len;
        nparts++;
    }
};

// Outcomes of one try beyond 1 (sent) and -1 (failed, try again).
constexpr int kTryNextGateway = -2;
constexpr int kFramesShort = -3;

// Writes the data and properties held in a received message's frames: in the first frame they begin 760
// bytes into the payload, in the others at its start. 1, -1 failed write, kFramesShort when the frames end
// first.
int write_frames(COMM_HDL c, const ReplReq& rq) {
    ULONG left = rq.frame_bytes;
    const PROT_RCVMSG* f = rq.frames;
    ULONG off = kFrameDataOffset;
    while (left > 0) {
        SYS_ASSERT(f != nullptr && f->prot_hdr.datalen >= off);
        ULONG piece = f->prot_hdr.datalen - off;
        if (piece > left)
            piece = left;
        if (piece != 0 && Comm_timed_conn_write_mult(&vesklib.comm, c, f->data + off, piece, VESKLIB_XFR1MAX,
                                                     VESKLIB_XFRMAX) != 1)
            return -1;
        left -= piece;
        if (left == 0)
            break;
        if (!(f->prot_hdr.framei + 1 < f->prot_hdr.nframes) || f->pnext == nullptr || f->pnext == f) {
            Sys_trace(0, "Tr [stl-rbl 1] %d %d %d\n", int(rq.hdr.data_len), int(rq.hdr.key.app_id),
                      int(left));
            return kFramesShort;
        }
        f = f->pnext;
        off = 0;
    }
    return 1;
}

int write_body(COMM_HDL c, const ReplReq& rq) {
    for (int i = 0; i <= rq.nparts; ++i) {
        if (i == rq.frames_at) {
            int rc = write_frames(c, rq);
            if (rc != 1)
                return rc;
        }
        if (i < rq.nparts && Comm_timed_conn_write_mult(&vesklib.comm, c, rq.part[i], rq.part_len[i],
                                                        VESKLIB_XFR1MAX, VESKLIB_XFRMAX) != 1)
            return -1;
    }
    return 1;
}

// One try on gateway g: 1 sent (the checked reply in *rpy when awaited), -1 failed, kTryNextGateway, or
// kFramesShort. Every failure closes the gateway's own connection.
int one_try(VESKLIB_REMDSC* pd, ULONG g, const ReplReq& rq, CLMSG_HDR* rpy) {
    COMM_HDL c = NULL_COMM_HDL;
    int rc = open_gwy_conn(pd, g, rq.read ? kReadOpenTries : vesklib.max_rem_open_tries, &c);
    if (rc != 1)
        return (rq.read && rc == -1) ? kTryNextGateway : -1;
    rc = Comm_timed_conn_write(&vesklib.comm, c, &rq.hdr, sizeof rq.hdr);
    if (rc == 1)
        rc = write_body(c, rq);
    if (rc == 1 && rq.await) {
        ULONG n = 0;
        rc = Comm_timed_conn_read(&vesklib.comm, c, rpy, sizeof *rpy, sizeof *rpy, &n);
        // A reply the remote store may not give: out of step, the connection cannot be trusted.
        if (rc == 1 &&
            (!Clmsg_check_reply(&rq.hdr, rpy, n, CLMSG_ACCESS_RPY_MSG, true) || rpy->param2 == 0)) {
            Sys_trace(0, "Tr [stl-rrq 0] malformed reply to request %u from gateway %d\n", rq.hdr.msg_type,
                      int(g));
            rc = -1;
        }
    }
    if (rc != 1)
        close_gwy_conn(pd, g);
    return rc == 1 ? 1 : (rc == kFramesShort ? kFramesShort : -1);
}

// Sends the request to the gateway of its key, trying each gateway the remote request retry limit of times
// and failing over to the next active one. 1 with *pgwy and *pfailovers, -104, or -107 when the frames of a
// buffer-list write ran out.
int send_request(VESKLIB_REMDSC* pd, const ReplReq& rq, CLMSG_HDR* rpy, ULONG* pgwy, ULONG* pfailovers) {
    ULONG g = Vesklib_get_mapped_gwy(pd, &rq.hdr.key);
    if (g == VESKLIB_NO_GWY)
        return VESKLIB_ERR_CANT_CONNECT;
    for (ULONG failovers = 0;;) {
        for (ULONG t = 0; t < vesklib.max_rem_req_tries; ++t) {
            int rc = one_try(pd, g, rq, rpy);
            if (rc == 1) {
                *pgwy = g;
                *pfailovers = failovers;
                return 1;
            }
            if (rc == kFramesShort)
                return VESKLIB_ERR_CANT_ACCESS;
            if (rc == kTryNextGateway)
                break;
        }
        Vesklib_fail_gwy(pd, g);
        g = Vesklib_get_next_gwy(pd);
        if (g == VESKLIB_NO_GWY || ++failovers > kMaxFailovers)
            return VESKLIB_ERR_CANT_CONNECT;
    }
}

// After a request: a reply with another gateway-list id than the gateway reported last, or every 100th
// request sent without a reply (process-wide), fetches the list from the gateway used.
void after_request(VESKLIB_REMDSC* pd, const ReplReq& rq, const CLMSG_HDR& rpy, ULONG g) {
    bool refresh;
    if (rq.await) {
        refresh = rpy.param2 != gwy_list_id(pd, g);
    } else {
        ULONG cur = g_num_repl_ops.load();
        ULONG next;
        do {
            refresh = cur + 1 > kMaxUnanswered;
            next = refresh ? 0 : cur + 1;
        } while (!g_num_repl_ops.compare_exchange_weak(cur, next));
    }
    if (refresh)
        Vesklib_rem_get_gateways(pd, g);
}

// The result of a write or remove: 2 after a failover, else 1, unless the reply's code is a failure.
int sent_result(const ReplReq& rq, const CLMSG_HDR& rpy, ULONG failovers, bool not_found_ok) {
    if (rq.await && rpy.ret_code < 1 && !(not_found_ok && rpy.ret_code == CLMSG_NOT_FOUND)) {
        int m = Clmsg_map_ret_code(rpy.ret_code);
        return m < 0 ? m : VESKLIB_ERR_OP_FAILED;
    }
    return failovers != 0 ? 2 : 1;
}

// Steps 2 to 9 of every write and remove: the pending-read check, the gateway choice, the sending, the
// list refresh and the result.
int run_write(VESKLIB_REMDSC* pd, ReplReq& rq, bool not_found_ok) {
    Lock_enter(&pd->lock, -1);
    if (pd->read.pending) {
        Lock_exit(&pd->lock);
        return VESKLIB_ERR_HANDLE_BUSY;
    }
    CLMSG_HDR rpy{};
    ULONG g = 0, failovers = 0;
    int rc = send_request(pd, rq, &rpy, &g, &failovers);
    if (rc == 1) {
        after_request(pd, rq, rpy, g);
        rc = sent_result(rq, rpy, failovers, not_found_ok);
    }
    Lock_exit(&pd->lock);
    return rc;
}

// Whether a write or remove waits for the remote store's reply.
bool awaits_reply(VESKLIB_REMDSC* pd, ULONG flags) {
    return (flags & kOptAwait) && pd->min_build.load() > kNoReplyBuild;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Replication write
// ---------------------------------------------------------------------------------------------------------

namespace {

// The argument checks of a replication write that do not depend on where its data is. 1 or -106.
int check_write_args(const VESKLIB_OBJ_PARAMS_EXT* params, const VESK_OBJ_METADATA* meta, ULONG data_len,
                     const void* kstr, ULONG kstr_len, ULONG type) {
    if (data_len > VESKLIB_MAX_DATA_LEN || (kstr_len != 0 && kstr == nullptr) || type < kReplTypeData ||
        type > kReplTypeMax)
        return VESKLIB_ERR_BAD_ARGS;
    if ((type == kReplTypeMeta || type == kReplTypeBoth) && meta == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    if ((type == kReplTypeData && meta != nullptr) || (type == kReplTypeMeta && data_len != 0))
        return VESKLIB_ERR_BAD_ARGS;
    if (params == nullptr)
        return 1;
    if (params->params_ver != 2 || !Vesklib_timeout_valid(params->timeout) || params->num_parents > 2)
        return VESKLIB_ERR_BAD_ARGS;
    for (ULONG i = 0; i < params->num_parents; ++i) {
        const VESK_OBJKEY& k = params->parent_list[i];
        if (VESK_OBJKEY_IS_NULL(k) || k.app_id >= MGTI_APPID_TEST)
            return VESKLIB_ERR_BAD_ARGS;
    }
    return 1;
}

ULONG write_param1(const VESKLIB_OBJ_PARAMS_EXT* p, bool await, ULONG flags, bool blocks) {
    ULONG b = 0;
    if (flags & (kOptLocalName | kOptLocalName2))
        b |= 0x8000000;
    if (blocks)
        b |= 0x4000;
    if (p == nullptr)
        return b | 0x100 | (await ? 0x1000000 : 0);
    b |= p->absolute_timeout == 1 ? 0x8040 : p->absolute_timeout == 2 ? 0x108000 : 0x8000;
    if (p->allow_lru)
        b |= 0x80;
    if (p->allow_repl)
        b |= 0x100;
    if (p->allow_remote)
        b |= 0x80000;
    if (p->immutable)
        b |= 0x4;
    if (p->coherency_policy == 1)
        b |= 0x90000;
    else if (p->coherency_policy == 2)
        b |= 0xA0000;
    if (await)
        b |= 0x1000000;
    if (flags & kOptLocalName)
        b |= 0x4000000;
    return b;
}

// Builds the header and body of a replication write whose data and properties come from data_src (one
// buffer each), or from frames when data_src is null. ext holds the extended-data header for the body.
void build_write(ReplReq& rq, CLMSG_EXTDATA_HDR& ext, const void* data, const void* props, ULONG data_len,
                 ULONG props_len, const VESKLIB_OBJ_PARAMS_EXT* params, const VESK_OBJKEY& key,
                 const VESK_OBJ_METADATA* meta, const void* kstr, ULONG kstr_len, ULONG type, ULONG flags) {
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_REPL_DATA_REQ_MSG);
    const bool blocks = props_len != 0 || kstr_len != 0;
    const bool send_name = flags & (kOptLocalName | kOptLocalName2);
    const ULONG name_len = send_name ? local_name_len() : 0;
    if (params != nullptr) {
        std::memcpy(&h.aux_param1, &params->reserved2, 8);
        h.param4 = params->coherency_timeout;
        h.param5 = params->takeover_count;
        h.ret_code = int32_t(params->timeout);
        if (params->num_parents >= 1)
            h.aux_key = params->parent_list[0];
        if (params->num_parents >= 2)
            h.key2 = params->parent_list[1];
    }
    h.param1 = write_param1(params, rq.await, flags, blocks);
    h.param2 = type;
    h.param3 = name_len;
    h.key = key;
    h.data_len = data_len;
    ULONG nblk = 0;
    if (blocks) {
        ext.code = CLMSG_EXTHDR_CODE;
        if (props_len != 0)
            ext.blocks[nblk++] = {props_len, MGTI_EXTDATA_PROPSPEC};
        if (kstr_len != 0)
            ext.blocks[nblk++] = {kstr_len, MGTI_EXTDATA_KEYSTRING};
        ext.num_blocks = nblk;
        rq.add(&ext, Clmsg_extdata_hdr_len(nblk));
    }
    rq.add(vesklib.lorn_local_name, name_len);
    if (type == kReplTypeMeta || type == kReplTypeBoth)
        rq.add(meta, sizeof *meta);
    if (data == nullptr && props == nullptr && rq.frames != nullptr) {
        rq.frames_at = rq.nparts;
        rq.frame_bytes = data_len + props_len;
    } else {
        rq.add(data, data_len);
        rq.add(props, props_len);
    }
    rq.add(kstr, kstr_len);
    h.body_len = (blocks ? Clmsg_extdata_hdr_len(nblk) : 0) + name_len +
                 ((type == kReplTypeMeta || type == kReplTypeBoth) ? ULONG(sizeof *meta) : 0) + data_len +
                 props_len + kstr_len;
}

// Steps shared by both writes: start-up, the descriptor, the key, the arguments.
int enter_write(VESKLIB_REMHDL h, const VESK_OBJKEY& key, VESKLIB_REMDSC** ppd) {
    int rc = enter_remdsc(h, ppd);
    if (rc != 1)
        return rc;
    return VESK_OBJKEY_IS_NULL(key) ? VESKLIB_ERR_BAD_KEY : 1;
}

} // namespace

int Vesklib_repl_data(VESKLIB_REMHDL h, const void* data, const void* props, ULONG data_len, ULONG props_len,
                      const VESKLIB_OBJ_PARAMS_EXT* params, VESK_OBJKEY key, const VESK_OBJ_METADATA* meta,
                      const char* store_list, ULONG store_list_len, const void* kstr, ULONG kstr_len,
                      ULONG type, ULONG flags) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_write(h, key, &pd);
    if (rc != 1)
        return rc;
    if ((data_len != 0 && data == nullptr) || (props != nullptr && props_len == 0) ||
        (props_len != 0 && props == nullptr))
        return VESKLIB_ERR_BAD_ARGS;
    rc = check_write_args(params, meta, data_len, kstr, kstr_len, type);
    if (rc != 1)
        return rc;
    (void)store_list;
    SYS_ASSERT(store_list_len == 0); // the store-name list is not sent in this system
    ReplReq rq;
    rq.await = awaits_reply(pd, flags);
    CLMSG_EXTDATA_HDR ext{};
    build_write(rq, ext, data, props, data_len, props_len, params, key, meta, kstr, kstr_len, type, flags);
    return run_write(pd, rq, false);
}

int Vesklib_repl_buflist(VESKLIB_REMHDL h, PROT_RCVMSG* frames, ULONG data_len, ULONG props_len,
                         const VESKLIB_OBJ_PARAMS_EXT* params, VESK_OBJKEY key, const VESK_OBJ_METADATA* meta,
                         const char* store_list, ULONG store_list_len, const void* kstr, ULONG kstr_len,
                         ULONG type, ULONG flags) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_write(h, key, &pd);
    if (rc != 1)
        return rc;
    if ((data_len != 0 || props_len != 0) && frames == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    rc = check_write_args(params, meta, data_len, kstr, kstr_len, type);
    if (rc != 1)
        return rc;
    (void)store_list;
    SYS_ASSERT(store_list_len == 0);
    ReplReq rq;
    rq.await = awaits_reply(pd, flags);
    rq.frames = frames;
    CLMSG_EXTDATA_HDR ext{};
    build_write(rq, ext, nullptr, nullptr, data_len, props_len, params, key, meta, kstr, kstr_len, type,
                flags);
    return run_write(pd, rq, false);
}

// ---------------------------------------------------------------------------------------------------------
// Replicated remove
// ---------------------------------------------------------------------------------------------------------

int Vesklib_repl_remove(VESKLIB_REMHDL h, ULONG flags, ULONG notify, VESK_OBJKEY key) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_write(h, key, &pd);
    if (rc != 1)
        return rc;
    ReplReq rq;
    rq.await = awaits_reply(pd, flags);
    Vesklib_init_req(&rq.hdr, CLMSG_REPL_REMOVE_REQ_MSG);
    rq.hdr.aux_param2 = notify;
    rq.hdr.param1 = rq.await ? 0x1000000 : 0;
    rq.hdr.key = key;
    // An object the remote store does not hold is as removed as it can be.
    return run_write(pd, rq, true);
}

// ---------------------------------------------------------------------------------------------------------
// Replicated read
// ---------------------------------------------------------------------------------------------------------

namespace {

void clear_read(VESKLIB_REMDSC* pd) {
    pd->read = VESKLIB_REM_READ{};
}

// The result of a replicated read's reply: 1, 2 (taken over), or a failure; 0 for a code the request
// cannot receive.
int read_result(const CLMSG_HDR& rpy, ULONG flags) {
    int32_t code = rpy.ret_code;
    if (code == CLMSG_SUCCESS)
        return 1;
    if (code == CLMSG_SUCCESS_TO && (flags & kReadOptTakeover))
        return 2;
    if (code < 1)
        return Clmsg_map_ret_code(code) < 0 ? Clmsg_map_ret_code(code) : 0;
    return 0;
}

// The read under the descriptor's lock (held by the caller).
int repl_read_locked(VESKLIB_REMDSC* pd, ULONG* pdata_len, ULONG* pprops_len, ULONG* pthird_len, ULONG mode,
                     ULONG* pversion, const VESK_OBJKEY& key, ULONG flags) {
    if (pd->read.pending)
        return VESKLIB_ERR_HANDLE_BUSY;
    ReplReq rq;
    rq.await = true;
    rq.read = true;
    CLMSG_HDR& hd = rq.hdr;
    Vesklib_init_req(&hd, CLMSG_REPL_READ_REQ_MSG);
    if (mode == 1) {
        hd.param1 = *pversion;
        hd.param2 = 1;
    }
    if (flags & kReadOptTakeover)
        hd.param2 |= 0x80;
    hd.param3 = local_name_len();
    hd.body_len = kReadNameField;
    hd.key = key;
    rq.add(vesklib.lorn_local_name, hd.param3);
    CLMSG_HDR rpy{};
    ULONG g = 0, failovers = 0;
    int rc = send_request(pd, rq, &rpy, &g, &failovers);
    if (rc != 1)
        return rc;
    const int result = read_result(rpy, flags);
    const ULONG total = rpy.data_len + rpy.param6 + rpy.param5;
    if (result == 0) {
        // An answer this read cannot receive: whatever follows it is out of step.
        Sys_trace(0, "Tr [stl-rrd 1] unexpected result %d of a replicated read\n", rpy.ret_code);
        close_gwy_conn(pd, g);
        return VESKLIB_ERR_OP_FAILED;
    }
    if (result >= 1 && rpy.data_len != 0) {
        pd->read = VESKLIB_REM_READ{true, total, rpy.param2, g, mode, rpy.param1, flags, key};
        *pdata_len = rpy.data_len;
        *pprops_len = rpy.param6;
        if (pthird_len != nullptr)
            *pthird_len = rpy.param5;
    } else {
        if (rpy.param2 != gwy_list_id(pd, g))
            Vesklib_rem_get_gateways(pd, g);
        clear_read(pd);
        *pdata_len = *pprops_len = 0;
        if (pthird_len != nullptr)
            *pthird_len = 0;
    }
    if (result >= 1 && pversion != nullptr)
        *pversion = rpy.param1;
    return result;
}

} // namespace

int Vesklib_repl_read(VESKLIB_REMHDL h, ULONG* pdata_len, ULONG* pprops_len, ULONG* pthird_len, ULONG mode,
                      ULONG* pversion, VESK_OBJKEY key, ULONG flags) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    if (h >= VESK_DEF_INIT_REMDSC)
        return VESKLIB_ERR_BAD_HANDLE;
    if ((flags & kReadOptLocalName) && !local_name_set())
        return VESKLIB_ERR_NO_LOCAL_NAME;
    if (pdata_len == nullptr || pprops_len == nullptr || mode > 1 || (mode == 1 && pversion == nullptr))
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_REMDSC* pd = remdsc_in_use(h);
    if (pd == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    if (VESK_OBJKEY_IS_NULL(key))
        return VESKLIB_ERR_BAD_KEY;
    Lock_enter(&pd->lock, -1);
    rc = repl_read_locked(pd, pdata_len, pprops_len, pthird_len, mode, pversion, key, flags);
    Lock_exit(&pd->lock);
    return rc;
}

namespace {

// Reads len bytes of the pending data on its gateway's connection. 1, 0 timed out, -1 failed.
int read_pending_bytes(VESKLIB_REMDSC* pd, void* buf, ULONG len) {
    COMM_HDL c = gwy_conn(pd, pd->read.gwy);
    if (c == NULL_COMM_HDL)
        return -1;
    ULONG n = 0;
    int rc = Comm_timed_conn_read(&vesklib.comm, c, buf, len, len, &n);
    if (rc == 1)
        SYS_ASSERT(n == len);
    else
        close_gwy_conn(pd, pd->read.gwy);
    return rc;
}

// The pending data's connection failed: the read is issued again, and when it announces the same version
// and the same remaining bytes, the bytes are read from the new answer. 1, or -107 (the read is over).
int reread_pending(VESKLIB_REMDSC* pd, void* buf, ULONG len) {
    const VESKLIB_REM_READ was = pd->read;
    clear_read(pd);
    ULONG dlen = 0, plen = 0, tlen = 0, ver = was.version;
    int rc = repl_read_locked(pd, &dlen, &plen, &tlen, was.mode, &ver, was.key, was.flags);
    if (rc != 1 || dlen + plen + tlen != was.remaining || ver != was.version) {
        Sys_trace(6, "Tr [stl-rrd 0] %d %d %d %d %d\n", rc, int(dlen + plen + tlen), int(was.remaining),
                  int(ver), int(was.version));
        if (pd->read.pending)
            close_gwy_conn(pd, pd->read.gwy);
        clear_read(pd);
        return VESKLIB_ERR_CANT_ACCESS;
    }
    if (read_pending_bytes(pd, buf, len) != 1) {
        clear_read(pd);
        return VESKLIB_ERR_CANT_ACCESS;
    }
    return 1;
}

// The gateway of the pending read still holds its connection. Otherwise the read is over (-104).
int pending_gwy_ok(VESKLIB_REMDSC* pd) {
    if (pd->read.gwy >= MGTI_DEF_MAX_REM_GATEWAYS || gwy_conn(pd, pd->read.gwy) == NULL_COMM_HDL) {
        clear_read(pd);
        return VESKLIB_ERR_CANT_CONNECT;
    }
    return 1;
}

} // namespace

int Vesklib_repl_get_read_data(VESKLIB_REMHDL h, void* buf, ULONG len) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_remdsc(h, &pd);
    if (rc != 1)
        return rc;
    Lock_enter(&pd->lock, -1);
    if (!pd->read.pending) {
        Lock_exit(&pd->lock);
        return VESKLIB_ERR_NOT_READING;
    }
    if (len > pd->read.remaining || (len != 0 && buf == nullptr)) {
        Lock_exit(&pd->lock);
        return VESKLIB_ERR_BAD_ARGS;
    }
    rc = pending_gwy_ok(pd);
    if (rc == 1 && len != 0) {
        rc = read_pending_bytes(pd, buf, len);
        if (rc == 0) {
            Sys_trace(6, "Read data timeout\n");
            clear_read(pd);
            rc = VESKLIB_ERR_CANT_ACCESS;
        } else if (rc != 1) {
            rc = reread_pending(pd, buf, len);
        }
    }
    if (rc == 1) {
        pd->read.remaining -= len;
        if (pd->read.remaining == 0) {
            const ULONG g = pd->read.gwy, seen = pd->read.list_id;
            clear_read(pd);
            if (seen != gwy_list_id(pd, g))
                Vesklib_rem_get_gateways(pd, g);
        }
    }
    Lock_exit(&pd->lock);
    return rc;
}

int Vesklib_repl_flush_read_data(VESKLIB_REMHDL h) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_remdsc(h, &pd);
    if (rc != 1)
        return rc;
    Lock_enter(&pd->lock, -1);
    if (!pd->read.pending) {
        Lock_exit(&pd->lock);
        return VESKLIB_ERR_NOT_READING;
    }
    rc = pending_gwy_ok(pd);
    if (rc == 1) {
        if (Comm_timed_conn_flush(&vesklib.comm, gwy_conn(pd, pd->read.gwy), pd->read.remaining) != 1) {
            close_gwy_conn(pd, pd->read.gwy);
            rc = VESKLIB_ERR_CANT_ACCESS;
        }
        clear_read(pd);
    }
    Lock_exit(&pd->lock);
    return rc;
}

// ---------------------------------------------------------------------------------------------------------
// Gateway maintenance
// ---------------------------------------------------------------------------------------------------------

int Vesklib_reconnect_remstore(VESKLIB_REMHDL h) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_remdsc(h, &pd);
    if (rc != 1)
        return rc;
    Lock_enter(&pd->lock, -1);
    rc = Vesklib_rem_get_gateways(pd, pd->last_gwy);
    Lock_exit(&pd->lock);
    return rc;
}

int Vesklib_populate_remstore(VESKLIB_REMHDL h, MGTI_REM_INFO* prec) {
    VESKLIB_REMDSC* pd = nullptr;
    int rc = enter_remdsc(h, &pd);
    if (rc != 1)
        return rc;
    if (prec == nullptr || prec->num_gateways > MGTI_OLD_MAX_REM_GATEWAYS)
        return VESKLIB_ERR_BAD_ARGS;
    Lock_enter(&pd->lock, -1);
    rc = Vesklib_rem_get_gateways(pd, pd->last_gwy);
    if (rc == 1) {
        for (ULONG i = 0; i < prec->num_gateways; ++i)
            prec->gateways[i].state = MGTI_GW_STATE_CONFIGURED;
        prec->num_active = 0;
        Sys_spin_guard gd(&pd->slock);
        for (ULONG g = 0; g < pd->ngwy; ++g) {
            Sys_spin_guard gg(&pd->gwy[g].lock);
            if (!pd->gwy[g].active)
                continue;
            prec->num_active++;
            const COMM_HOST_ID host = pd->gwy[g].ginfo.host;
            const ULONG port = pd->gwy[g].ginfo.port;
            MGTI_REM_GATEWAY* e = nullptr;
            for (ULONG i = 0; i < prec->num_gateways && e == nullptr; ++i)
                if (prec->gateways[i].ip == host && prec->gateways[i].svr_port == port)
                    e = &prec->gateways[i];
            if (e == nullptr && prec->num_gateways < MGTI_OLD_MAX_REM_GATEWAYS) {
                e = &prec->gateways[prec->num_gateways++];
                e->ip = host;
                e->svr_port = port;
            }
            if (e != nullptr)
                e->state = MGTI_GW_STATE_ACTIVE;
        }
    }
    Lock_exit(&pd->lock);
    return rc;
}

extern "C" void Vesklib_show_remcli_chan(void) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (!vesklib.is_remcli || pd == nullptr || !pd->in_use)
        return;
    Sys_spin_guard gd(&pd->slock);
    for (ULONG g = 0; g < pd->ngwy; ++g) {
        VESKLIB_GWY& gw = pd->gwy[g];
        Sys_spin_guard gg(&gw.lock);
        std::printf("Gwy to h %s: port %d active %d\n", Sys_ipstr(gw.ginfo.host), int(gw.ginfo.port),
                    int(gw.active));
        for (ULONG s = 0; s < vesklib.max_gwyhdl && s < VESKLIB_MAX_GWYHDL; ++s) {
            const VESKLIB_GWYSLOT& sl = gw.slots[s];
            std::printf("\thandle %d: in use %d marked %d vesk hdl %x comm hdl %x\n", int(s), int(sl.in_use),
                        int(sl.marked), sl.vesk_hdl, sl.comm_hdl);
        }
    }
    std::fflush(stdout);
}
