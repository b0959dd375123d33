// mgt_svr_req: inter-host management requests over peer-protocol module 7. The receive callback reads each
// message whole and sorts it: requests go to the Worker, which carries them out one at a time and answers
// on the connection the request came on; replies go to the reply slot of the thread that waits for them;
// acknowledgements of global requests move the sender's last acknowledged id. A requesting thread arms its
// slot, sends, and waits with a time limit. Request_sender multicasts the global requests other layers
// queue. The peer transport itself comes up here when the request service has not brought one up.
//
// Every message from another host is checked before it is used (Svrmgt_msg_kind_of, Svrmgt_msg_len_ok); a
// malformed one is traced and dropped, never a consistency failure. A host's TLS key pair is never sent:
// the request for it is answered with a failure.
#include "server/mgt_svr_req.h"

#include <cstring>
#include <memory>

#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_memb.h"
#include "service/filt_ra.h"

namespace {

constexpr ULONG kAckWindow = 0x7FFFFFFDu;

// ---- reply slots ---------------------------------------------------------------------------------------
// Slots are entered in a table the first time they send; the handle a peer echoes names the entry and the
// generation of the request, so nothing a peer sends is ever taken for an address.

std::vector<SVRMGT_RPYSLOT*>& slot_table() {
    static std::vector<SVRMGT_RPYSLOT*> t;
    return t;
}

// Under the state's lock: the slot a handle names while it waits for that request, or null.
SVRMGT_RPYSLOT* find_waiting_slot(ULONGLONG handle) {
    const ULONG index = ULONG(handle >> 32), gen = ULONG(handle);
    std::vector<SVRMGT_RPYSLOT*>& t = slot_table();
    if (index == 0 || index > t.size())
        return nullptr;
    SVRMGT_RPYSLOT* s = t[index - 1];
    if (s->code != SVRMGT_RPYSLOT_CODE || s->gen != gen || !s->waiting)
        return nullptr;
    return s;
}

// Under the state's lock: readies the slot for one request and returns its handle.
ULONGLONG arm_slot(SVRMGT_RPYSLOT* s) {
    SYS_ASSERT_TEXT(s != NULL && s->code == SVRMGT_RPYSLOT_CODE, "prpyslot->code == SVRMGT_RPYSLOT_CODE");
    if (s->index == 0) {
        slot_table().push_back(s);
        s->index = ULONG(slot_table().size());
    }
    s->gen++;
    s->req_no++;
    delete static_cast<std::vector<UCHAR>*>(s->pmsg);
    s->pmsg = nullptr;
    s->waiting = 1;
    return ULONGLONG(s->index) << 32 | s->gen;
}

const SVRMGT_MSG* hdr_of(const std::vector<UCHAR>& m) {
    return reinterpret_cast<const SVRMGT_MSG*>(m.data());
}

// ---- the Worker's queue --------------------------------------------------------------------------------

struct WorkItem {
    LINK link;
    PROT_CONN* conn;
    std::vector<UCHAR> msg;
};

const char* ipstr(ULONG host, char (&buf)[16]) {
    std::snprintf(buf, sizeof buf, "%s", Sys_ipstr(host));
    return buf;
}

// ---- sending ---------------------------------------------------------------------------------------------

// Sends a whole message (header included) on conn from a message buffer; false when the transport refused
// it (the buffer and send message are then released here).
// A message longer than a message buffer (a client record with provider blobs): one contiguous block of its
// own, freed when the transport is done with it.
// It begins like a message buffer, so that the send callback tells the two apart by the code.
struct BigMsg {
    LINK link{};
    ULONG code = SVRMGT_BIGMSG_CODE;
    std::vector<UCHAR> bytes;
};
static_assert(offsetof(BigMsg, code) == offsetof(SVRMGT_MSGBUF, code));

bool send_big_msg(SVRMGT_STATE* ps, PROT_CONN* conn, const UCHAR* msg, ULONG len) {
    SYS_ASSERT_TEXT(len <= SVRMGT_MAX_MSGLEN, "message within the longest accepted");
    auto* big = new BigMsg;
    big->bytes.assign(msg, msg + len);
    Prot_msghdr_init(reinterpret_cast<PROT_MSGHDR*>(big->bytes.data()));
    PROT_SNDMSG* d = Prot_get_sndmsg(ps->pprot);
    SYS_ASSERT_TEXT(d != NULL, "psndmsg != NULL");
    d->modno = SVRMGT_MODNO;
    d->req_ack = 1;
    d->buf_sh = 0;
    d->pconn = conn;
    d->bufp = big->bytes.data();
    d->buflen = len;
    d->user = big;
    if (Prot_send_msg(ps->pprot, d) == 1)
        return true;
    Prot_free_sndmsg(ps->pprot, d);
    delete big;
    return false;
}

bool send_msg(SVRMGT_STATE* ps, PROT_CONN* conn, const UCHAR* msg, ULONG len) {
    SYS_ASSERT_TEXT(len >= sizeof(SVRMGT_MSG), "message holds its header");
    if (len > SVRMGT_MSGBUF_AREA)
        return send_big_msg(ps, conn, msg, len);
    SVRMGT_MSGBUF* b = Svrmgt_get_msgbuf(ps);
    std::memcpy(b->area, msg, len);
    Prot_msghdr_init(reinterpret_cast<PROT_MSGHDR*>(b->area));
    PROT_SNDMSG* d = Prot_get_sndmsg(ps->pprot);
    SYS_ASSERT_TEXT(d != NULL, "psndmsg != NULL");
    d->modno = SVRMGT_MODNO;
    d->req_ack = 1;
    d->buf_sh = 0;
    d->pconn = conn;
    d->bufp = b->area;
    d->buflen = len;
    d->user = b;
    if (Prot_send_msg(ps->pprot, d) == 1)
        return true;
    Prot_free_sndmsg(ps->pprot, d);
    Svrmgt_free_msgbuf(ps, b);
    return false;
}

// ---- the Worker's requests -------------------------------------------------------------------------------

SVRMGT_SHORT_RPY* short_rpy(SVRMGT_WORK_RPY* out) {
    return reinterpret_cast<SVRMGT_SHORT_RPY*>(out->msg.data());
}

void set_result(SVRMGT_WORK_RPY* out, LONG param, ULONG param2 = 0) {
    short_rpy(out)->param = param;
    short_rpy(out)->param2 = param2;
}

void host_info(SVRMGT_STATE* ps, SVRMGT_WORK_RPY* out) {
    auto* r = reinterpret_cast<SVRMGT_RPYMSG*>(out->msg.data());
    {
        Sys_spin_guard g(&ps->slock);
        const SVRMGT_HSTAT& st = ps->plocal->hstat;
        r->hinfo = st.hinfo;
        if (st.hinfo.status == SVRMGT_HOST_INACTIVE && st.seeking)
            r->hinfo.status = SVRMGT_HOST_JOINING;
        else if (st.hinfo.status == SVRMGT_HOST_ACTIVE && st.lv_seeking)
            r->hinfo.status = SVRMGT_HOST_LEAVING;
    }
    Svrmgt_fill_host_stats(ps, &r->hinfo);
}

void set_host_info(SVRMGT_STATE* ps, const char* src, const UCHAR* msg, SVRMGT_WORK_RPY* out) {
    MGTI_HOST_INFO R;
    std::memcpy(&R, msg + sizeof(SVRMGT_MSG), sizeof R);
    R.is_local = 1;
    ULONG host;
    {
        Sys_spin_guard g(&ps->slock);
        host = ps->plocal->hstat.hinfo.host_id;
    }
    if (!Svrmgt_hinfo_set_ok(host, &R)) {
        Sys_trace(0,
                  "Host parameter change from remote host %s refused: the record names no usable interface, "
                  "subnet and ports.\n",
                  src);
        set_result(out, MGTI_HOST_OP_DONE_ERR);
        return;
    }
    SVRMGT_HREC_RESULT res = Svrmgt_apply_local_hinfo(ps, &R);
    set_result(out, res.r);
    if (res.restart)
        out->after = Svrmgt_after::req_restart;
}

void host_command(SVRMGT_STATE* ps, const char* src, ULONG cmd, SVRMGT_WORK_RPY* out) {
    ULONG err = 0;
    switch (cmd) {
    case SVRMGT_CMD_JOIN: {
        Sys_trace(0, "Received remote join command from host %s\n", src);
        Sys_spin_guard g(&ps->slock);
        err = Svrmgt_join_refusal(ps);
        out->after = err == 0 ? Svrmgt_after::start_joiner : Svrmgt_after::none;
        break;
    }
    case SVRMGT_CMD_LEAVE: {
        Sys_trace(0, "Received remote leave command from host %s\n", src);
        Sys_spin_guard g(&ps->slock);
        err = Svrmgt_leave_refusal(ps);
        out->after = err == 0 ? Svrmgt_after::start_leaver : Svrmgt_after::none;
        break;
    }
    case SVRMGT_CMD_RESTART:
    case SVRMGT_CMD_RESTART_NOW:
        Sys_trace(0, "Received remote restart command from host %s\n", src);
        if (char program[PARAMS_MAX_FILE_PATH]; !Svrmgt_restart_program(program, sizeof program)) {
            Sys_trace(0, "Restart refused: no daemon program to restart from.\n");
            set_result(out, MGTI_HOST_OP_DONE_ERR, SVRMGT_ERR_CMD_NOT_DONE);
            return;
        }
        set_result(out, MGTI_HOST_OP_DONE_RESTART);
        out->after = cmd == SVRMGT_CMD_RESTART ? Svrmgt_after::req_restart : Svrmgt_after::restart_now;
        return;
    default:
        // Other hosts send only these four; anything else is refused, not acted on.
        Sys_trace(0, "Host command %u from remote host %s refused: not a command for another host.\n",
                  (unsigned)cmd, src);
        set_result(out, MGTI_HOST_OP_DONE_ERR);
        return;
    }
    set_result(out, err == 0 ? MGTI_HOST_OP_DONE : MGTI_HOST_OP_DONE_ERR, err);
}

// The client parameters as another host fetches them: the record, followed by the blobs of its
// credential-file providers.
void client_info(SVRMGT_STATE* ps, const SVRMGT_MSG* req, SVRMGT_WORK_RPY* out) {
    std::unique_ptr<SVRMGT_CLICOPY> snap = Svrmgt_cliinfo_snapshot(ps);
    out->msg = Svrmgt_cliinfo_msg(*snap, SVRMGT_MSG_CLIENT_GET_RPY);
    auto* h = reinterpret_cast<SVRMGT_MSG*>(out->msg.data());
    h->pevent = req->pevent;
    h->req_no = req->req_no;
}

// Client parameters another host stored (request 29 there): they replace this host's and are written to its
// client parameters file. A record that breaks the protocol is answered with a failure and not taken.
void client_save(SVRMGT_STATE* ps, const char* src, const UCHAR* msg, ULONG len, SVRMGT_WORK_RPY* out) {
    auto rec = std::make_unique<MGTI_CLI_INFO>();
    if (const char* why = Svrmgt_cliinfo_from_msg(msg, len, rec.get())) {
        Sys_trace(0, "Client parameters from host %s refused: %s.\n", src, why);
        set_result(out, MGTI_HOST_OP_DONE_ERR);
        return;
    }
    Sys_trace(0, "Remote host updating client parameters file with newer version %d from host %s\n",
              (int)rec->update_time, src);
    Svrmgt_cliinfo_install(ps, rec.get(), false);
    set_result(out, Svrmgt_cliinfo_write(ps, Svrmgt_cli_origin::copied) ? MGTI_HOST_OP_DONE : MGTI_HOST_OP_DONE_ERR);
}

void client_stats(SVRMGT_STATE* ps, SVRMGT_WORK_RPY* out) {
    // Every store entry reads inactive unless this host, an active member, replicates to it.
    static_assert(sizeof(MGTI_CLI_STATS) <= sizeof(MGTI_HOST_INFO));
    MGTI_CLI_STATS st{};
    for (MGTI_REMSTORE_STATS& s : st.stores)
        s.status = MGTI_STORE_INACTIVE;
    bool active;
    {
        Sys_spin_guard g(&ps->slock);
        active = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
    }
    if (active) {
        if (FILT_STATE* pf = Svrmgt_filt(ps)) {
            if (pf->pstormgt != nullptr)
                Stor_mgt_get_repl_status(pf->pstormgt, &st);
            Filt_get_clistats(pf, &st);
        }
    }
    std::memcpy(out->msg.data() + sizeof(SVRMGT_MSG), &st, sizeof st);
}

// The authorization list for another host: its version (word 136) and length (word 140), the list's
// entries from byte 144. A host without a list, or one that cannot copy it, answers version 0 and no list.
void prepare_reply(const SVRMGT_MSG* req, ULONG len, SVRMGT_WORK_RPY* out);

void auth_list(SVRMGT_STATE* ps, const SVRMGT_MSG* req, SVRMGT_WORK_RPY* out) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    ULONG ver = 0, len = 0;
    std::vector<UCHAR> buf;
    if (pf == nullptr || Auth_al_get(&pf->auth, sizeof(SVRMGT_SHORT_RPY), &ver, &buf, &len) != 1 ||
        ver == 0 || len > AUTH_MAX_AUTHLIST_SZ) {
        prepare_reply(req, sizeof(SVRMGT_RPYMSG), out);
        return;
    }
    out->msg.swap(buf);
    auto* h = reinterpret_cast<SVRMGT_SHORT_RPY*>(out->msg.data());
    h->hdr.msg_type = Svrmgt_reply_type_of(req->msg_type);
    h->hdr.pevent = req->pevent;
    h->hdr.req_no = req->req_no;
    h->param = LONG(ver);
    h->param2 = len;
}

// A request's reply: its type, length and the requester's handle and number.
void prepare_reply(const SVRMGT_MSG* req, ULONG len, SVRMGT_WORK_RPY* out) {
    out->msg.assign(len, 0);
    auto* h = reinterpret_cast<SVRMGT_MSG*>(out->msg.data());
    h->msg_type = Svrmgt_reply_type_of(req->msg_type);
    h->pevent = req->pevent;
    h->req_no = req->req_no;
}

ULONG body_word(const UCHAR* msg) {
    ULONG v;
    std::memcpy(&v, msg + sizeof(SVRMGT_MSG), sizeof v);
    return v;
}

void do_after(SVRMGT_STATE* ps, Svrmgt_after a) {
    switch (a) {
    case Svrmgt_after::none:
        break;
    case Svrmgt_after::start_joiner:
        Svrmgt_start_joiner(ps);
        break;
    case Svrmgt_after::start_leaver:
        Svrmgt_start_leaver(ps);
        break;
    case Svrmgt_after::req_restart:
        Svrmgt_req_restart(ps);
        break;
    case Svrmgt_after::restart_now:
        Sys_trace(0, "User requests immediate service restart.\n");
        Svrmgt_restart(ps);
        break;
    }
}

} // namespace

void Svrmgt_fill_host_stats(SVRMGT_STATE* ps, MGTI_HOST_INFO* rec) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return; // the request service is not up: the record keeps what it has
    FILT_HOSTSTATS hs;
    Filt_init_hoststats(&hs);
    Filt_get_hoststats(pf, &hs);
    const ULONG event_ip = Filt_get_event_ip(pf);
    auto fill = [&](MGTI_HOST_INFO& h) {
        h.num_objects = hs.nmo;
        h.object_mem_kb = (hs.mom + 1023) / 1024;
        h.creates_per_sec = hs.rate1_4[0];
        h.updates_per_sec = hs.rate1_4[1];
        h.reads_per_sec = hs.rate1_4[2];
        h.deletes_per_sec = hs.rate1_4[3];
        h.num_timed_objects = hs.ntimed;
        h.reserved1172 = hs.nuntimed; // untimed objects
        h.max_timeout_min = hs.max_timeout_min;
        h.event_handler = event_ip;
    };
    Sys_spin_guard g(&ps->slock);
    fill(ps->plocal->hstat.hinfo);
    fill(*rec);
}

// ---- checks ----------------------------------------------------------------------------------------------

Svrmgt_msg_kind Svrmgt_msg_kind_of(ULONG type) {
    switch (type) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 9:
    case 11:
    case 14:
    case 16:
    case 18:
    case 20:
    case 23:
    case 25:
    case 27:
        return Svrmgt_msg_kind::request;
    case 2:
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 15:
    case 17:
    case 19:
    case 21:
    case 24:
    case 26:
        return Svrmgt_msg_kind::reply;
    case 22:
        return Svrmgt_msg_kind::ack;
    default:
        return Svrmgt_msg_kind::invalid;
    }
}

ULONG Svrmgt_reply_type_of(ULONG req_type) {
    if (Svrmgt_msg_kind_of(req_type) != Svrmgt_msg_kind::request)
        return 0;
    return req_type == SVRMGT_MSG_CLEAR_INACTIVE ? ULONG(SVRMGT_MSG_CLEAR_RPY) : req_type + 1;
}

bool Svrmgt_msg_len_ok(ULONG type, ULONG len) {
    const ULONG hdr = sizeof(SVRMGT_MSG);
    ULONG min = hdr, max = SVRMGT_MSGBUF_AREA;
    switch (type) {
    case SVRMGT_MSG_HINFO_SET:
    case SVRMGT_MSG_HINFO_GET_RPY:
    case SVRMGT_MSG_NOINFO_RPY:
    case SVRMGT_MSG_CLISTATS_GET_RPY:
        min = sizeof(SVRMGT_RPYMSG);
        break;
    case SVRMGT_MSG_CMD:
    case SVRMGT_MSG_CLEAR:
    case SVRMGT_MSG_CLEAR_INACTIVE:
        min = hdr + 4;
        break;
    case SVRMGT_MSG_CLIENT_SV:
    case SVRMGT_MSG_CLIENT_GET_RPY:
        min = sizeof(SVRMGT_CLIMSG);
        max = SVRMGT_MAX_MSGLEN;
        break;
    case SVRMGT_MSG_AUTHLIST_GET_RPY:
        min = sizeof(SVRMGT_SHORT_RPY);
        max = SVRMGT_MAX_MSGLEN;
        break;
    default:
        if (Svrmgt_msg_kind_of(type) == Svrmgt_msg_kind::reply)
            min = sizeof(SVRMGT_SHORT_RPY);
        break;
    }
    return len >= min && len <= max;
}

LONG Svrmgt_rpy_param(const std::vector<UCHAR>& rpy) {
    SYS_ASSERT(rpy.size() >= sizeof(SVRMGT_SHORT_RPY));
    return reinterpret_cast<const SVRMGT_SHORT_RPY*>(rpy.data())->param;
}

ULONG Svrmgt_rpy_param2(const std::vector<UCHAR>& rpy) {
    SYS_ASSERT(rpy.size() >= sizeof(SVRMGT_SHORT_RPY));
    return reinterpret_cast<const SVRMGT_SHORT_RPY*>(rpy.data())->param2;
}

// ---- the transport ---------------------------------------------------------------------------------------

int Svrmgt_peer_init(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    if (ps->pprot == nullptr) {
        // The request service brings the transport up with the partition layer; until it runs in this
        // daemon, server management starts one of its own on int_port.
        static PROT_STATE own;
        const MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
        if (Prot_init(&own, &ps->comm, h.host_id, h.int_port, nullptr, nullptr) != 1) {
            Sys_trace(0, "Error: the peer transport could not be started on port %d.\n", (int)h.int_port);
            return -1;
        }
        Prot_set_max_rcv_msglen(&own, Prot_max_rcv_msglen_for(h.max_memory));
        if (ps->net_perf_factor != 100)
            Prot_set_timeout(&own, ps->net_perf_factor);
        if (ps->networking_off)
            Prot_disable(&own);
        ps->pprot = &own;
    }
    ps->prot_epoch = ps->pprot->epoch;
    return 1;
}

void Svrmgt_peer_register(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    SYS_ASSERT_TEXT(ps->pprot != NULL, "pprot != NULL");
    Prot_set_max_ovsend(ps->pprot, ps->net_perf_factor);
    Prot_register_module(ps->pprot, SVRMGT_MODNO, Svrmgt_hdl_rcv_cb, Svrmgt_hdl_snd_cb, ps);
}

void Svrmgt_start_req_threads(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    ps->thrd_worker = Thread_fork(Worker, ps);
    SYS_ASSERT_TEXT(ps->thrd_worker != NULLTHREADID, "psvrmgt->thrd_worker != NULLTHREADID");
    ps->thrd_sender = Thread_fork(Request_sender, ps);
    SYS_ASSERT_TEXT(ps->thrd_sender != NULLTHREADID, "psvrmgt->thrd_sender != NULLTHREADID");
    ps->thrd_pinger = Thread_fork(Pinger, ps);
    SYS_ASSERT_TEXT(ps->thrd_pinger != NULLTHREADID, "psvrmgt->thrd_pinger != NULLTHREADID");
}

// ---- callbacks -------------------------------------------------------------------------------------------

void Svrmgt_hdl_rcv_cb(void* user, PROT_RCVMSG* m) {
    auto* ps = static_cast<SVRMGT_STATE*>(user);
    SVRMGT_CHECK(ps);
    const bool contig = (m->prot_hdr.flags & PROT_MSG_IS_CONTIG) != 0;
    PROT_MSGHDR* h = contig ? PROT_RCVMSG_TO_CONTIG_HDR(m) : &m->prot_hdr;
    const ULONGLONG len = contig ? ULONGLONG(sizeof(PROT_MSGHDR)) + h->reserved1 : m->count;
    PROT_CONN* conn = m->pconn;
    if (len < sizeof(SVRMGT_MSG) || len > SVRMGT_MAX_MSGLEN) {
        Sys_trace(0, "Tr [mgt rcb1] %d %x\n", -1, h->comm_hdr.src_host);
        Sys_trace(0, "unknown msg length %d nframes %d is_contig %d\n", (int)len, (int)h->nframes,
                  contig ? 1 : 0);
        Prot_free_rcvmsg(ps->pprot, m, 70);
        return;
    }
    std::vector<UCHAR> msg(len);
    if (contig)
        std::memcpy(msg.data(), h, len);
    else
        Prot_copy_out_msg(m, msg.data(), 0, ULONG(len));
    Prot_free_rcvmsg(ps->pprot, m, 71);
    Svrmgt_receive_msg(ps, std::move(msg), conn);
}

void Svrmgt_receive_msg(SVRMGT_STATE* ps, std::vector<UCHAR>&& msg, PROT_CONN* conn) {
    if (msg.size() < sizeof(SVRMGT_MSG))
        return;
    const SVRMGT_MSG* h = hdr_of(msg);
    const ULONG type = h->msg_type, src = h->prot_hdr.comm_hdr.src_host;
    const ULONG len = ULONG(msg.size());
    const Svrmgt_msg_kind kind = Svrmgt_msg_kind_of(type);
    if (kind == Svrmgt_msg_kind::invalid || !Svrmgt_msg_len_ok(type, len)) {
        Sys_trace(0, "Tr [mgt rcb1] %d %x\n", (int)type, src);
        Sys_trace(0, "unknown msg length %d nframes %d is_contig %d\n", (int)len, (int)h->prot_hdr.nframes,
                  (h->prot_hdr.flags & PROT_MSG_IS_CONTIG) ? 1 : 0);
        return;
    }
    if (kind == Svrmgt_msg_kind::request) {
        Sys_trace(6, "Svrmgt_hdl_rcv_cb: received req msg of type %d\n", (int)type);
        if (h->pevent == 0 || conn == nullptr) {
            Sys_trace(0, "Tr [mgt rcb2] %d %x: request without reply slot or connection dropped\n", (int)type,
                      src);
            return;
        }
        auto* w = new WorkItem{LINK{}, conn, std::move(msg)};
        Link_init(&w->link);
        Blockq_enq(&ps->bq_worker, &w->link);
        return;
    }
    if (kind == Svrmgt_msg_kind::reply) {
        Sys_trace(6, "Svrmgt_hdl_rcv_cb: received rpy msg of type %d\n", (int)type);
        Sys_spin_guard g(&ps->slock);
        SVRMGT_RPYSLOT* s = find_waiting_slot(h->pevent);
        if (s == nullptr || s->pmsg != nullptr) {
            Sys_trace(6, "Svrmgt_hdl_rcv_cb: reply of type %d from %x has no waiting requester; dropped\n",
                      (int)type, src);
            return;
        }
        s->pmsg = new std::vector<UCHAR>(std::move(msg));
        s->waiting = 0;
        Event_signal(&s->event);
        return;
    }
    // An acknowledgement of a global request.
    Sys_spin_guard g(&ps->slock);
    SVRMGT_HSDESCR* d = src == 0 ? nullptr : Svrmgt_lookup_host(ps, src);
    if (d == nullptr || h->req_no != ps->glob_req_id || h->req_no == ps->plocal->last_ack[0]) {
        Sys_trace(6, "Svrmgt_hdl_rcv_cb: stale ack for id %d (cur req %d last ack %d)\n", (int)h->req_no,
                  (int)ps->glob_req_id, (int)ps->plocal->last_ack[0]);
        return;
    }
    if (ULONG(h->req_no - d->last_ack[0]) > kAckWindow) {
        Sys_trace(0, "Tr [mgt rcb3] %x %u %u: acknowledgement behind the last one dropped\n", src,
                  (unsigned)h->req_no, (unsigned)d->last_ack[0]);
        return;
    }
    d->last_ack[0] = h->req_no;
}

void Svrmgt_hdl_snd_cb(void* user, PROT_SNDMSG* d) {
    auto* ps = static_cast<SVRMGT_STATE*>(user);
    SVRMGT_CHECK(ps);
    Sys_trace(6, "Svrmgt_hdl_snd_cb: msg sent or cancelled\n");
    if (d->user != nullptr && static_cast<SVRMGT_MSGBUF*>(d->user)->code == SVRMGT_BIGMSG_CODE) {
        delete static_cast<BigMsg*>(d->user);
    } else if (auto* b = static_cast<SVRMGT_MSGBUF*>(d->user)) {
        SYS_ASSERT_TEXT(b->code == SVRMGT_MSGBUF_CODE, "pmsgbuf->code == SVRMGT_MSGBUF_CODE");
        Svrmgt_free_msgbuf(ps, b);
    }
    Prot_free_sndmsg(ps->pprot, d);
}

// ---- the Worker ------------------------------------------------------------------------------------------

bool Svrmgt_build_reply(SVRMGT_STATE* ps, ULONG src_host, const UCHAR* msg, ULONG len, SVRMGT_WORK_RPY* out) {
    if (len < sizeof(SVRMGT_MSG))
        return false;
    const auto* req = reinterpret_cast<const SVRMGT_MSG*>(msg);
    const ULONG type = req->msg_type;
    if (Svrmgt_msg_kind_of(type) != Svrmgt_msg_kind::request || !Svrmgt_msg_len_ok(type, len) ||
        req->pevent == 0)
        return false;
    char src[16];
    ipstr(src_host, src);
    out->after = Svrmgt_after::none;
    switch (type) {
    case SVRMGT_MSG_HINFO_GET:
        prepare_reply(req, sizeof(SVRMGT_RPYMSG), out);
        host_info(ps, out);
        break;
    case SVRMGT_MSG_HINFO_SET:
        prepare_reply(req, sizeof(SVRMGT_SHORT_RPY), out);
        set_host_info(ps, src, msg, out);
        break;
    case SVRMGT_MSG_NOINFO:
        prepare_reply(req, sizeof(SVRMGT_RPYMSG), out);
        break;
    case SVRMGT_MSG_CMD:
        prepare_reply(req, sizeof(SVRMGT_SHORT_RPY), out);
        host_command(ps, src, body_word(msg), out);
        break;
    case SVRMGT_MSG_STORE_CLEAR:
    case SVRMGT_MSG_CLEAR:
    case SVRMGT_MSG_CLEAR_INACTIVE: {
        prepare_reply(req, sizeof(SVRMGT_SHORT_RPY), out);
        const ULONG appid = type == SVRMGT_MSG_STORE_CLEAR ? MGTI_ALL_APP_IDS : body_word(msg);
        SVRMGT_RESULT r = Svrmgt_worker_clear(ps, type, appid, src);
        set_result(out, r.param, r.param2);
        break;
    }
    case SVRMGT_MSG_STORE_TEST: {
        prepare_reply(req, sizeof(SVRMGT_SHORT_RPY), out);
        SVRMGT_RESULT r = Svrmgt_worker_test(ps, src);
        set_result(out, r.param, r.param2);
        break;
    }
    case SVRMGT_MSG_CLIENT_SV:
        prepare_reply(req, sizeof(SVRMGT_SHORT_RPY), out);
        client_save(ps, src, msg, len, out);
        break;
    case SVRMGT_MSG_CLIENT_GET:
        client_info(ps, req, out);
        break;
    case SVRMGT_MSG_CLISTATS_GET:
        prepare_reply(req, sizeof(SVRMGT_RPYMSG), out);
        client_stats(ps, out);
        break;
    case SVRMGT_MSG_AUTHLIST_GET:
        Sys_trace(0, "Auth list requested by remote host %s\n", src);
        auth_list(ps, req, out);
        break;
    case SVRMGT_MSG_KEYPAIR_GET:
        // The key pair's private half never leaves its host: the request is refused.
        prepare_reply(req, sizeof(SVRMGT_SHORT_RPY), out);
        Sys_trace(0,
                  "Key pair requested by remote host %s refused: private keys are not sent to other hosts.\n",
                  src);
        set_result(out, MGTI_HOST_OP_DONE_ERR);
        break;
    default:
        return false;
    }
    return true;
}

void* Worker(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    SVRMGT_CHECK(ps);
    Svrmgt_set_role(SVRMGT_ROLE_WORKER);
    for (;;) {
        LINK* l = Blockq_deq(&ps->bq_worker, SYS_WAIT_FOREVER);
        SYS_ASSERT_TEXT(l != NULL, "pmsg != NULL");
        auto* w = reinterpret_cast<WorkItem*>(l);
        const SVRMGT_MSG* h = hdr_of(w->msg);
        Sys_trace(6, "Worker: received msg of type %d\n", (int)h->msg_type);
        SVRMGT_WORK_RPY rpy;
        if (!Svrmgt_build_reply(ps, h->prot_hdr.comm_hdr.src_host, w->msg.data(), ULONG(w->msg.size()),
                                &rpy)) {
            Sys_trace(0, "Tr [mgt-wkr 1] %d %x: malformed request dropped\n", (int)h->msg_type,
                      h->prot_hdr.comm_hdr.src_host);
        } else if (!send_msg(ps, w->conn, rpy.msg.data(), ULONG(rpy.msg.size()))) {
            // The connection the request came on is gone; the requester will time out.
            Sys_trace(0, "Tr [mgt-wkr 2] %d %x: reply could not be sent\n", (int)h->msg_type,
                      h->prot_hdr.comm_hdr.src_host);
        }
        do_after(ps, rpy.after);
        delete w;
    }
    return nullptr;
}

// ---- requesting side -------------------------------------------------------------------------------------

int Svrmgt_send_request(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot, ULONG host, ULONG type, const void* body,
                        ULONG body_len, ULONG wait_ms, std::vector<UCHAR>* reply, const char* no_conn_trace) {
    SVRMGT_CHECK(ps);
    SYS_ASSERT(Svrmgt_msg_kind_of(type) == Svrmgt_msg_kind::request);
    ULONG int_port = 0;
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* d = host == 0 ? nullptr : Svrmgt_lookup_host(ps, host);
        if (d == nullptr)
            return MGTI_HOST_OP_NO_CONN;
        int_port = d->hstat.hinfo.int_port;
    }
    PROT_CONN* conn = ps->pprot ? Prot_setup_conn(ps->pprot, host, int_port, nullptr) : nullptr;
    if (conn == nullptr) {
        if (no_conn_trace)
            Sys_trace(0, no_conn_trace, Sys_ipstr(host));
        return MGTI_HOST_OP_NO_CONN;
    }
    const ULONG len = sizeof(SVRMGT_MSG) + body_len < SVRMGT_REQ_LEN ? SVRMGT_REQ_LEN
                                                                     : ULONG(sizeof(SVRMGT_MSG)) + body_len;
    std::vector<UCHAR> msg(len, 0);
    auto* h = reinterpret_cast<SVRMGT_MSG*>(msg.data());
    h->msg_type = type;
    if (body_len > 0)
        std::memcpy(msg.data() + sizeof(SVRMGT_MSG), body, body_len);
    ULONG req_no;
    {
        Sys_spin_guard g(&ps->slock);
        h->pevent = arm_slot(slot);
        h->req_no = req_no = slot->req_no;
    }
    if (!send_msg(ps, conn, msg.data(), len)) {
        Sys_spin_guard g(&ps->slock);
        slot->waiting = 0;
        return MGTI_HOST_OP_NO_CONN;
    }
    int w = Event_wait(&slot->event, int(wait_ms));
    SYS_ASSERT_TEXT(w != -1, "Event_wait(&prpyslot->event) != -1");
    std::unique_ptr<std::vector<UCHAR>> got;
    {
        Sys_spin_guard g(&ps->slock);
        if (w == 0 && slot->pmsg != nullptr)
            Event_wait(&slot->event, 0); // the reply came after the wait gave up: take its signal too
        slot->waiting = 0;
        got.reset(static_cast<std::vector<UCHAR>*>(slot->pmsg));
        slot->pmsg = nullptr;
    }
    if (!got)
        return MGTI_HOST_OP_NO_ANSWER;
    const SVRMGT_MSG* r = hdr_of(*got);
    if (r->req_no != req_no || r->msg_type != Svrmgt_reply_type_of(type)) {
        Sys_trace(0, "Tr [mgt-req 1] %x %d %d: reply of another request or type dropped\n", host,
                  (int)r->msg_type, (int)r->req_no);
        return MGTI_HOST_OP_NO_ANSWER;
    }
    *reply = std::move(*got);
    return 1;
}

// ---- Request_sender --------------------------------------------------------------------------------------

namespace {

// A publish message to every other host: its buffer begins with the descriptor, then the management
// multicast header, then the message the request service wrote behind its room.
void send_pubsub(SVRMGT_STATE* ps, SVRMGT_PSDESCR* d) {
    auto* buf = reinterpret_cast<UCHAR*>(d);
    auto* h = reinterpret_cast<SVRMGT_MCAST_HDR*>(buf + SVRMGT_PUBSUB_ROOM - sizeof(SVRMGT_MCAST_HDR));
    const ULONG len = d->len - SVRMGT_PUBSUB_ROOM + ULONG(sizeof(SVRMGT_MCAST_HDR));
    bool in_group;
    {
        Sys_spin_guard g(&ps->slock);
        in_group = ps->mtree_id != 0;
        Svrmgt_init_mcast_hdr(ps, h, SVRMGT_MCAST_PUBSUB);
    }
    if (in_group)
        Svrmgt_mcast(ps, h, len, "Tr [mgt-rqs 2] %d\n");
    Sys_free(buf);
}

} // namespace

void Svrmgt_queue_pubsub(SVRMGT_STATE* ps, void* buf, ULONG len) {
    static_assert(sizeof(SVRMGT_PSDESCR) + sizeof(SVRMGT_MCAST_HDR) <= SVRMGT_PUBSUB_ROOM);
    static_assert(offsetof(SVRMGT_PSDESCR, code) == offsetof(SVRMGT_IDESCR, code)); // told apart by it
    auto* d = static_cast<SVRMGT_PSDESCR*>(buf);
    Link_init(&d->link);
    d->code = SVRMGT_PSDESCR_CODE;
    d->len = len;
    Blockq_enq(&ps->bq_sender, &d->link);
}

bool Svrmgt_build_invoke_msg(const SVRMGT_MCAST_HDR& h, const void* args, const void* data, ULONG len,
                             bool old_layout, std::vector<UCHAR>* out) {
    if (len > SVRMGT_MCAST_INVOKE_MAX_DATA || (len != 0 && data == nullptr) || (old_layout && len != 0))
        return false;
    const ULONG args_at = old_layout ? ULONG(sizeof h) : ULONG(sizeof h) + 4;
    out->assign(args_at + SVRMGT_INVOKE_ARGS_LEN + len, 0);
    std::memcpy(out->data(), &h, sizeof h);
    std::memcpy(out->data() + args_at, args, SVRMGT_INVOKE_ARGS_LEN);
    if (len != 0)
        std::memcpy(out->data() + args_at + SVRMGT_INVOKE_ARGS_LEN, data, len);
    return true;
}

bool Svrmgt_invoke_msg_parts(const UCHAR* msg, ULONG len, const UCHAR** pargs, const UCHAR** pdata,
                             ULONG* pdata_len) {
    *pargs = *pdata = nullptr;
    *pdata_len = 0;
    if (len == SVRMGT_MCAST_INVOKE_OLD_LEN) {
        *pargs = msg + sizeof(SVRMGT_MCAST_HDR);
        return true;
    }
    if (len < SVRMGT_MCAST_INVOKE_LEN || len - SVRMGT_MCAST_INVOKE_LEN > SVRMGT_MCAST_INVOKE_MAX_DATA)
        return false;
    *pargs = msg + sizeof(SVRMGT_MCAST_HDR) + 4;
    if (len > SVRMGT_MCAST_INVOKE_LEN) {
        *pdata = msg + SVRMGT_MCAST_INVOKE_LEN;
        *pdata_len = len - SVRMGT_MCAST_INVOKE_LEN;
    }
    return true;
}

void* Request_sender(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    SVRMGT_CHECK(ps);
    Svrmgt_set_role(SVRMGT_ROLE_SENDER);
    for (;;) {
        LINK* l = Blockq_deq(&ps->bq_sender, SYS_WAIT_FOREVER);
        SYS_ASSERT_TEXT(l != NULL, "pdescr != NULL");
        if (reinterpret_cast<SVRMGT_PSDESCR*>(l)->code == SVRMGT_PSDESCR_CODE) {
            send_pubsub(ps, reinterpret_cast<SVRMGT_PSDESCR*>(l));
            continue;
        }
        auto* d = reinterpret_cast<SVRMGT_IDESCR*>(l);
        SYS_ASSERT_TEXT(d->code == SVRMGT_IDESCR_CODE, "pdescr->code == SVRMGT_IDESCR_CODE");
        bool in_group;
        ULONG id;
        {
            Sys_spin_guard g(&ps->slock);
            ps->glob_req_id = ps->glob_req_id == 0 ? 0xFFFFFFF1u : ps->glob_req_id + 1;
            id = ps->glob_req_id;
            in_group = ps->mtree_id != 0;
        }
        SVRMGT_MCAST_HDR hdr;
        bool old_layout;
        {
            Sys_spin_guard g(&ps->slock);
            Svrmgt_init_mcast_hdr(ps, &hdr, SVRMGT_MCAST_INVOKE);
            old_layout = ps->old_group_compat != 0;
        }
        std::vector<UCHAR> m;
        bool sent = false;
        // Data find no room when hosts of old builds joined after the request was queued.
        if (!Svrmgt_build_invoke_msg(hdr, d->args, d->pdata, d->data_len, old_layout, &m))
            Sys_trace(0, "Tr [mgt-rqs 2] %u\n", (unsigned)d->data_len);
        else if (in_group)
            sent = Svrmgt_mcast(ps, m.data(), ULONG(m.size()), "Tr [mgt-rqs 1] %d\n") == 1;
        ULONG op;
        std::memcpy(&op, d->args + 56, sizeof op);
        if (op == 0xFFFFFFFFu)
            Event_signal(&ps->events[4]); // the stop notification was handled
        Svrmgt_free_idescr(ps, d);
        if (sent)
            Sys_trace(6, "Request_sender: requst sent for req id %d\n", (int)id);
        else
            Sys_trace(0, "Tr [mgt-sndr] %d\n", (int)id);
    }
    return nullptr;
}
