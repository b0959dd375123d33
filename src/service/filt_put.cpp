// filt_put: puts (type 37), metadata updates (32) and replication data from a remote store (21). The plan
// (filt_put_plan.cpp) says what the request becomes or why it is refused; the family builds a request
// object, reads the body straight into it, sends it to the partition's master as an update, maps the answer
// and replies in the request's own header. A put's parent keys get dependency entries at their own masters
// once the put has succeeded.
#include "service/filt_put.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "peer/prot.h"
#include "service/filt_expire.h"
#include "service/filt_ig.h"
#include "service/filt_keys.h"
#include "service/filt_part.h"
#include "service/filt_serve.h"
#include "service/filt_sim.h"
#include "service/filt_wid.h"

namespace {

constexpr uint32_t kMaxRemName = 79;
constexpr uint32_t kAppInfoApp = 0x30000004u;
constexpr uint32_t kAppInfoLen = 652;
constexpr int32_t kOwnStoreNamed = -21; // an application information record names this store as remote
constexpr uint32_t kUserAppMax = 0x0FFFFFFFu;
constexpr uint32_t kKeyStringApp = 0x50000000u, kParentListApp = 0xC0000000u;
constexpr uint8_t kKeyFlagString = 0x10;
constexpr uint32_t kQueueAppend = 0x40000000u;
constexpr uint32_t kKvpsAnswer = 0xC0000000u; // a key/value put's answer: this | the put's result
// The global request record (STOR_INVOKE_ARGS) of an application refresh: its operation word (in the request
// header at byte 56) and the application word of the request.
constexpr uint32_t kInvokeArgsLen = 736, kInvokeOpOff = 56, kInvokeAppOff = 68;
constexpr uint32_t kOpAppRefresh = 0xFFFFFFFDu;

// The host's high-memory period as puts see it.
FILT_HIGHMEM put_highmem;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Put {
    FILT_SERVE_CTX* ctx;
    bool memory_refused = false; // the request object or a companion could not be had or stored
    int memory_stage = 0;        // 0 the request object, 1 a companion's allocation, 2 a companion's store
    FILT_PUT_PLAN plan;
    uint32_t consumed = 0; // body bytes read so far
    STOR_OBJDSC* pdsc = nullptr;
    char name[kMaxRemName + 1] = "NULL";
    std::vector<VESK_OBJKEY> parents; // the parent key list of the put
    bool remote_form = false;         // a put this store masters for the application's remote stores
    MGTI_APP_INFO stores{};           // ... their names
    int sim_obj = 0;                  // 1 the simulation control object, 2 its merge object
    std::vector<char> sim_data;       // the put's value, for the simulation clock
};

FILT_STATE* filt(Put& p) {
    return p.ctx->pfilt;
}

bool read_body(Put& p, void* buf, uint32_t len) {
    if (!Filt_serve_read_body(p.ctx, buf, len))
        return false;
    p.consumed += len;
    return Filt_serve_serving(p.ctx);
}

bool flush_rest(Put& p) {
    return Filt_serve_flush_body(p.ctx, p.ctx->hdr.body_len - p.consumed);
}

// Reads count body bytes into the request object at off: one read into a single block; frame by frame into
// an object that lives in a frame list.
bool Filt_read_obj_data(Put& p, STOR_OBJDSC* pdsc, uint32_t off, uint32_t count) {
    if (count == 0)
        return true;
    if (pdsc->is_alloc)
        return read_body(p, reinterpret_cast<UCHAR*>(pdsc->phdr) + off, count);
    PROT_RCVMSG* f = PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr);
    const uint32_t n = f->prot_hdr.nframes;
    for (uint32_t i = 0; i < n && count > 0; ++i, f = f->pnext) {
        UCHAR* span = i == 0 ? reinterpret_cast<UCHAR*>(&f->prot_hdr) : f->data;
        const uint32_t spanlen = (i == 0 ? uint32_t(sizeof(PROT_MSGHDR)) : 0) + f->prot_hdr.datalen;
        if (off >= spanlen) {
            off -= spanlen;
            continue;
        }
        const uint32_t take = spanlen - off < count ? spanlen - off : count;
        if (!read_body(p, span + off, take))
            return false;
        count -= take;
        off = 0;
    }
    SYS_ASSERT(count == 0);
    return true;
}

// A reply, unless replication data said it expects none; false closes the connection.
bool answer(Put& p, int32_t code, uint32_t param1) {
    if (p.plan.no_reply) {
        // A sender that expects no reply cannot be told that there is no room: it is stopped instead.
        if (p.memory_refused) {
            Sys_trace(
                0,
                "Warning: insufficient memory for incoming replication request; closing connection (%d).\n",
                p.memory_stage);
            return false;
        }
        if (code < 0)
            Sys_trace(6, "Conn_receiver: replication request from %s not applied (%d)\n", p.ctx->peer,
                      int(code));
        return true;
    }
    Filt_serve_set_reply(p.ctx, code, 0);
    p.ctx->hdr.param1 = param1;
    return Filt_serve_send(p.ctx);
}

void drop_object(Put& p) {
    if (p.pdsc != nullptr)
        Stor_release_obj(filt(p)->pstormgt, p.pdsc);
    p.pdsc = nullptr;
}

// Refuses the request after reading past the rest of its body.
bool refuse_rest(Put& p, int32_t code) {
    drop_object(p);
    if (!flush_rest(p))
        return false;
    return answer(p, code, p.ctx->hdr.param1);
}

// The plan of the request, with its extended-data header read when it announces one. False when the
// connection failed; a request that cannot be planned comes back refused (its reject_code set).
bool read_plan(Put& p) {
    const bool compat = filt(p)->compat_218 != 0, ignore = filt(p)->ignore_key_appid != 0;
    p.plan = Filt_put_plan(&p.ctx->hdr, nullptr, 0, compat, ignore);
    if (p.plan.reject_code != 0 || p.plan.ext_len == 0)
        return true;
    // The plan has checked that the body holds the header's first 32 bytes; the third block descriptor is
    // read only when the body holds it too, and a header that needs it but was sent without it is refused
    // by the plan.
    UCHAR ext[sizeof(CLMSG_EXTDATA_HDR)];
    if (!read_body(p, ext, 32))
        return false;
    uint32_t more = Filt_put_ext_more(ext);
    if (p.ctx->hdr.body_len < 32 + more)
        more = 0;
    if (more != 0 && !read_body(p, ext + 32, more))
        return false;
    p.plan = Filt_put_plan(&p.ctx->hdr, ext, 32 + more, compat, ignore);
    return true;
}

// Companion objects (a key string or parent list kept apart from the object) are stored as puts of their
// own and waited for.
int Filt_store_and_wait(Put& p, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* h = pdsc->phdr;
    h->req_type = FILT_STORE_OBJ;
    h->allow_upd = 1;
    h->part_hdr.value = 0;
    h->part_hdr.lock_tkt.ulong_val = 0;
    Stor_acquire_obj(filt(p)->pstormgt, pdsc);
    FILT_REVENT_RESULT r{};
    int rc = Filt_serve_to_master(p.ctx, Stor_get_partno(&h->key), &h->part_hdr, pdsc->obj_len, 0, 1, 0, &r);
    if (rc != 1) {
        Stor_release_obj(filt(p)->pstormgt, pdsc);
        return STOR_ERR_BAD_REQ;
    }
    return r.ret_code;
}

int32_t companion_code(int rc) {
    bool known = false;
    if (rc >= 0 || rc == -210)
        return 1;
    int32_t code = Filt_put_reply_code(rc, true, 0, &known);
    if (!known)
        Sys_trace(0, "Tr [fil-cr-w 0] %d\n", rc);
    return code;
}

// A companion of the put: its key derived from the put's, its data the part of the body that follows,
// read into an object of its own (held by this thread). 1, CLMSG_NO_MEMORY, or INT32_MIN when the
// connection failed.
int32_t read_companion(Put& p, uint32_t app, bool clear_string_flag, uint32_t len, STOR_OBJDSC** pc) {
    *pc = nullptr;
    VESK_OBJKEY k = p.ctx->hdr.key;
    k.app_id = app;
    if (clear_string_flag)
        k.flags &= uint8_t(~kKeyFlagString);
    STOR_OBJDSC* c = Filt_alloc_reqobj(filt(p), len, 0, 0, 0, 0, &k, 1);
    if (c == nullptr) {
        p.memory_refused = true;
        p.memory_stage = 1;
        return CLMSG_NO_MEMORY;
    }
    Stor_acquire_obj(filt(p)->pstormgt, c); // this thread's own, given back by store_companion or release
    c->phdr->allow_repl = p.plan.allow_repl;
    if (!Filt_read_obj_data(p, c, Stor_hdr_len(c->phdr), len)) {
        Stor_release_obj(filt(p)->pstormgt, c);
        return INT32_MIN;
    }
    *pc = c;
    return 1;
}

void release_companion(Put& p, STOR_OBJDSC** pc) {
    if (*pc != nullptr)
        Stor_release_obj(filt(p)->pstormgt, *pc);
    *pc = nullptr;
}

// Stores a companion that was read and gives it back: 1 or the reply code of its failure.
int32_t store_companion(Put& p, STOR_OBJDSC** pc) {
    int32_t code = companion_code(Filt_store_and_wait(p, *pc));
    release_companion(p, pc);
    if (code == CLMSG_NO_MEMORY) {
        p.memory_refused = true;
        p.memory_stage = 2;
    }
    return code;
}

// The companions of the put (a key string kept apart from the object, the parent key list): read, checked,
// then stored. Nothing is stored before the whole body has been read and the parents checked, so that a
// refused put leaves the store as it was. False when the connection failed; *pcode as build's.
bool companions(Put& p, uint32_t kstr_len, int32_t* pcode) {
    const FILT_PUT_PLAN& pl = p.plan;
    const CLMSG_HDR& h = p.ctx->hdr;
    STOR_OBJDSC* kstr = nullptr;
    STOR_OBJDSC* plist = nullptr;
    int32_t c = 1;
    if (kstr_len != 0)
        c = read_companion(p, (h.key.app_id & kUserAppMax) + kKeyStringApp, false, kstr_len, &kstr);
    if (c == 1 && pl.parents_len != 0) {
        c = read_companion(p, (h.key.app_id & kUserAppMax) | kParentListApp, true, pl.parents_len, &plist);
        if (c == 1) {
            p.parents.resize(pl.parents_len / sizeof(VESK_OBJKEY));
            std::memcpy(p.parents.data(), reinterpret_cast<UCHAR*>(plist->phdr) + Stor_hdr_len(plist->phdr),
                        pl.parents_len);
            if (!Filt_parent_list_ok(p.parents.data(), uint32_t(p.parents.size()),
                                     filt(p)->ignore_key_appid != 0))
                c = CLMSG_FAILED;
        }
    }
    if (c == 1 && kstr != nullptr)
        c = store_companion(p, &kstr);
    if (c == 1 && plist != nullptr)
        c = store_companion(p, &plist);
    release_companion(p, &kstr);
    release_companion(p, &plist);
    if (c == INT32_MIN)
        return false;
    if (c != 1)
        *pcode = c;
    return true;
}

// Builds the request object and reads the body into it; false closes the connection. *pcode: the reply of a
// request that cannot go on (0 when it goes on).
bool build(Put& p, int32_t* pcode) {
    FILT_STATE* pf = filt(p);
    const FILT_PUT_PLAN& pl = p.plan;
    CLMSG_HDR& h = p.ctx->hdr;
    *pcode = 0;
    const uint64_t high_limit = pf->pstormgt->high_limit;
    // The bytes in this host's stores as last counted, read under the service lock only when a high-memory
    // period starts or ends: every put of every connection would otherwise take the lock.
    auto store_bytes = [pf] {
        Sys_spin_guard g(&pf->slock);
        return pf->stats.mom + pf->stats.rom;
    };
    if (pf->pstormgt->hm_reached) {
        *pcode = Filt_put_high_memory(&put_highmem, high_limit, store_bytes(), now_ms());
        p.memory_refused = true;
        return true;
    }
    const bool contig = pl.contiguous || !pf->use_old_alloc;
    const uint32_t inline_kstr = contig ? pl.kstr_len : 0;
    p.pdsc = Filt_alloc_reqobj(pf, pl.data_len + pl.extra_len, pl.prop_len, pl.index_len, inline_kstr,
                               pl.timeout, &h.key, contig ? 1 : 0);
    if (p.pdsc == nullptr) {
        *pcode = CLMSG_NO_MEMORY;
        p.memory_refused = true;
        return true;
    }
    if (put_highmem.start_ms.load(std::memory_order_relaxed) != 0)
        Filt_put_memory_available(&put_highmem, high_limit, store_bytes(), now_ms());
    Stor_acquire_obj(pf->pstormgt, p.pdsc); // this thread's own until the follow-ups are done
    if (pl.name_len != 0) {
        if (!read_body(p, p.name, pl.name_len))
            return false;
        p.name[pl.name_len] = '\0';
    }
    if (pl.meta_len != 0) {
        VESK_OBJ_METADATA md{};
        if (!read_body(p, &md, sizeof md))
            return false;
        if (Stor_check_metadata(md.index_spec) != 1) {
            *pcode = CLMSG_FAILED;
            return true;
        }
        Stor_set_metadata(pf->pstormgt, p.pdsc, &md);
    }
    STOR_OBJHDR* oh = p.pdsc->phdr;
    if (!Filt_read_obj_data(p, p.pdsc, Stor_hdr_len(oh), pl.data_len + pl.prop_len))
        return false;
    if (inline_kstr != 0 &&
        !Filt_read_obj_data(p, p.pdsc, Stor_hdr_len(oh) + pl.data_len + pl.prop_len, inline_kstr))
        return false;
    return companions(p, inline_kstr == 0 ? pl.kstr_len : 0, pcode);
}

// The request header: ticket, kind, flags and the object's settings as the plan says.
void fill_header(Put& p) {
    FILT_STATE* pf = filt(p);
    const FILT_PUT_PLAN& pl = p.plan;
    const CLMSG_HDR& h = p.ctx->hdr;
    STOR_OBJDSC* pdsc = p.pdsc;
    if (pl.set_params == 1)
        Stor_set_obj_params(pdsc, pl.absolute_tout, pl.allow_lru, pl.put_switch, pl.allow_repl, &h.aux_key,
                            &h.key2);
    else if (pl.set_params == 2)
        Stor_set_obj_params(pdsc, pl.absolute_tout, pl.allow_lru, 0, pl.allow_repl, nullptr, nullptr);
    const bool repl = h.msg_type == CLMSG_REPL_DATA_REQ_MSG;
    if (pl.set_params != 0)
        Stor_set_obj_rem_params(pf->pstormgt, pdsc, pl.coh_policy, h.param4, h.param5,
                                repl ? h.aux_param2 : 0, 0, p.name);
    STOR_OBJHDR* oh = pdsc->phdr;
    constexpr uint32_t kLayout = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    oh->obj_flags = (oh->obj_flags & kLayout) | pl.obj_flags;
    oh->bs_timeout = pl.bs_timeout;
    if (repl) {
        oh->mst_ver_valid = 1;
        oh->poll_value = h.aux_param1;
    }
    if (p.remote_form)
        Filt_put_name_master_store(pf, pdsc, p.stores);
    else if (pl.coh_policy == 2)
        oh->rem_notify_index = STOR_DEF_NREMSTORES; // a copy from the other site follows its master there
    if (pl.flags & 0x80000000u)
        oh->coh_timeout = pl.coh_word;
    oh->req_type = pl.req_type;
    uint32_t flags = pl.flags;
    const ULONG app = h.key.app_id;
    if (app != 0 && (app == pf->pstormgt->logq_appid || app == pf->pstormgt->msgq_appid))
        flags |= kQueueAppend;
    oh->req_param = flags;
    oh->part_hdr.value = pl.update_id;
    oh->part_hdr.lock_tkt.ulong_val = pl.lock_tkt;
}

// Sends the request to the partition's master and waits: the store's answer and the new version.
int send(Put& p, ULONG* pvalue) {
    FILT_STATE* pf = filt(p);
    STOR_OBJDSC* pdsc = p.pdsc;
    SYS_ASSERT(pdsc->status == STOR_OBJ_ALLOC);
    Stor_acquire_obj(pf->pstormgt, pdsc); // the partition layer's reference; its done event gives it back
    FILT_REVENT_RESULT r{};
    int rc = Filt_serve_to_master(p.ctx, p.ctx->partno, &pdsc->phdr->part_hdr, pdsc->obj_len, 0, 1, 0, &r);
    if (rc != 1) {
        Stor_release_obj(pf->pstormgt, pdsc);
        return STOR_ERR_BAD_REQ;
    }
    *pvalue = r.value;
    return r.ret_code;
}

bool widget_spec(Put& p, VESK_OBJKEY* pkey);

// Whether the put's reply may be written by the thread that completes it (see FILT_REPLY_AHEAD): a plain
// put whose success starts nothing more here (no remote stores, parents, grid, simulation, widget or
// application work), over a plain connection, from a client that expects the reply.
bool answers_ahead(Put& p) {
    const CLMSG_HDR& h = p.ctx->hdr;
    const FILT_PUT_PLAN& pl = p.plan;
    static const VESK_OBJKEY kNull{};
    VESK_OBJKEY spec_key;
    return h.msg_type == CLMSG_PUT_REQ_MSG && p.ctx->pcd->ssl == 0 && !pl.no_reply && !pl.dataset &&
           !p.remote_form && p.sim_obj == 0 && p.parents.empty() &&
           std::memcmp(&h.aux_key, &kNull, sizeof kNull) == 0 &&
           std::memcmp(&h.key2, &kNull, sizeof kNull) == 0 && h.key.app_id != kAppInfoApp &&
           !Filt_is_grid_key(h.key) && !widget_spec(p, &spec_key);
}

// Hands the put to its master with the reply left to the thread that completes it; the receiver settles it
// before it serves its next request (Filt_serve_settle). False when the partition layer did not take it
// (nothing is in flight then).
bool send_ahead(Put& p, int64_t t0_us) {
    FILT_SERVE_CTX* ctx = p.ctx;
    FILT_STATE* pf = filt(p);
    STOR_OBJDSC* pdsc = p.pdsc;
    SYS_ASSERT(pdsc->status == STOR_OBJ_ALLOC);
    FILT_REPLY_AHEAD& a = ctx->ahead;
    a = FILT_REPLY_AHEAD{};
    a.hdr = ctx->hdr;
    a.hdl = ctx->pcd->hdl;
    a.reply_switch = (p.plan.put_switch || p.plan.req_type == FILT_REPL_UPD_OBJ) ? 1 : 0;
    a.lock_tkt = p.plan.lock_req ? p.plan.lock_tkt : 0;
    a.t0_us = t0_us;
    a.ticket = ctx->ahead_next;
    a.pdone = &ctx->ahead_done;
    a.receiver = Thread_myid();
    a.late = &ctx->late;
    FILT_REVENT* prevent = &ctx->pcd->revent;
    prevent->ahead = &a; // published to signallers by the arming, under the waiter's slot lock
    Stor_acquire_obj(pf->pstormgt, pdsc); // the partition layer's reference; its done event gives it back
    if (Filt_serve_to_master_start(ctx, ctx->partno, &pdsc->phdr->part_hdr, pdsc->obj_len, 0, 1, 0) != 1) {
        {
            Sys_spin_guard g(&Filt_slot(pf, prevent->slri)->slock);
            prevent->ahead = nullptr;
        }
        Stor_release_obj(pf->pstormgt, pdsc);
        return false;
    }
    ctx->ahead_next++;
    ctx->inflight = 1;
    ctx->inflight_obj = pdsc; // the receiver's own reference, given back when it settles
    ctx->inflight_len = p.plan.data_len;
    p.pdsc = nullptr;
    return true;
}

// A dependency request is waited for at most kDepTries periods of kDepWaitMs; after that the dependency is
// left to the partition layer and the put answers all the same.
constexpr int kDepTries = 6, kDepWaitMs = 5000;

// Records the put's object as a dependent of one parent, at the parent's master. site: 4 for the first
// parent, 5 for the others (the traces of a wait that runs out).
void add_dependency(Put& p, const VESK_OBJKEY& parent, const char* which, int site) {
    static const VESK_OBJKEY kNull{};
    if (std::memcmp(&parent, &kNull, sizeof kNull) == 0)
        return;
    FILT_STATE* pf = filt(p);
    Sys_trace(6, "Conn_rcvr: store for key %d; add dep to %s %d\n", int(p.ctx->hdr.key.obj_id.u32_comp[0]),
              which, int(parent.obj_id.u32_comp[0]));
    if (parent.app_id > kUserAppMax)
        Sys_trace(0, "Tr [fil-cr-dke %d] %8.8x %u\n", site - 4, parent.app_id, p.ctx->hdr.key.app_id);
    FILT_REQ* preq = Filt_alloc_req(pf, FILT_DEPEND_REQ, &parent);
    STOR_OBJHDR& dh = preq->req_hdr.hdr;
    dh.timeout = 3; // add
    dh.parent[0] = p.ctx->hdr.key;
    dh.part_hdr.lock_tkt.ulong_val = 0;
    dh.part_hdr.value = 0;
    preq->ref_count = 1;
    FILT_REVENT* prevent = &p.ctx->pcd->revent;
    dh.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(pf, prevent));
    // The dependency changes the parent's store at every replica, so it travels as an update. From here on
    // the request descriptor belongs to the partition layer, whose done event frees it.
    int rc = pf->access_fn(pf->ppart, Stor_get_partno(&parent), 0, 1, 0, prevent->cookie, &dh.part_hdr,
                           FILT_REQ_HDR_LEN);
    if (rc != 1) {
        Filt_revent_disarm(pf, prevent, nullptr);
        preq->ref_count = 0;
        Filt_free_req(pf, preq);
        return;
    }
    FILT_REVENT_RESULT r{};
    bool answered = false;
    for (int i = 1; i <= kDepTries && !answered; ++i) {
        answered = Filt_revent_wait_ms(pf, prevent, kDepWaitMs, &r) == 1;
        if (!answered)
            Sys_trace(0, "Tr [fil-cr %d] %d\n", site, i);
    }
    if (!answered && Filt_revent_disarm(pf, prevent, &r) == 0)
        return;
    if (r.ret_code < 0)
        Sys_trace(6, "Conn_rcvr: dependency on parent %d not recorded (%d)\n", int(parent.obj_id.u32_comp[0]),
                  int(r.ret_code));
}

void add_dependencies(Put& p) {
    add_dependency(p, p.ctx->hdr.aux_key, "parent1", 4);
    add_dependency(p, p.ctx->hdr.key2, "parent2", 5);
    if (p.parents.empty())
        return;
    // A parent list belongs to a user application's object: the list's own key space is derived from it.
    if (p.ctx->hdr.key.app_id > kUserAppMax) {
        Sys_trace(0, "Conn_rcvr: parent list of app id %x not taken: not a user application\n",
                  p.ctx->hdr.key.app_id);
        return;
    }
    static std::atomic<bool> null_traced{false};
    for (size_t i = 0; i < p.parents.size(); ++i) {
        if (VESK_OBJKEY_IS_NULL(p.parents[i])) {
            if (!null_traced.exchange(true))
                Sys_trace(0, "Tr [fil-cr-aep 0] %d %d\n", int(i), int(p.parents.size()));
            continue;
        }
        add_dependency(p, p.parents[i], "parent2", 5);
    }
}

// Puts whose success starts work of a feature this host does not serve yet (message recording): refused
// before anything is stored, so that a client never takes the put's success for the work having started.
// The feature's name, or none for a put served in full.
const char* unserved_follow_up(Put& p) {
    FILT_STATE* pf = filt(p);
    const VESK_OBJKEY& k = p.ctx->hdr.key;
    if (k.app_id == 0)
        return nullptr;
    if (k.app_id == pf->msg_rec_appid)
        return "message recording";
    return nullptr;
}

// The value of the put's request object (its data_len bytes).
std::vector<char> put_value(Put& p) {
    std::vector<char> out(p.plan.data_len);
    STOR_OBJDSC* pdsc = p.pdsc;
    if (out.empty() || pdsc == nullptr)
        return out;
    const ULONG off = Stor_hdr_len(pdsc->phdr);
    if (pdsc->is_alloc)
        std::memcpy(out.data(), reinterpret_cast<const UCHAR*>(pdsc->phdr) + off, out.size());
    else
        Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr), out.data(), off,
                          ULONG(out.size()));
    return out;
}

// The simulation clock's two objects: the control document (taken as it is, its faults are traced when
// applied) and the merge object, which the twin workers write. A merge object that is not one (another
// length or code) is refused, never stored: the clock and every worker read it back as the step's state.
int32_t sim_obj_check(Put& p) {
    const CLMSG_HDR& h = p.ctx->hdr;
    FILT_STATE* pf = filt(p);
    if (h.key.app_id == 0 || (h.key.app_id != pf->sim_control_appid && h.key.app_id != pf->sim_merge_appid) ||
        h.msg_type != CLMSG_PUT_REQ_MSG)
        return 0;
    VESK_OBJKEY ckey, mkey;
    if (Filt_sim_keys(&ckey, &mkey) != 1)
        return 0;
    if (VESK_OBJKEY_IS_EQ(h.key, ckey) && !(h.key.flags & VESK_OBJKEY_FLAG_STRING))
        p.sim_obj = 1;
    else if (VESK_OBJKEY_IS_EQ(h.key, mkey) && !(h.key.flags & VESK_OBJKEY_FLAG_STRING))
        p.sim_obj = 2;
    else
        return 0;
    p.sim_data = put_value(p);
    FILT_SIM_MERGE_OBJ m;
    if (p.sim_obj == 2 && !Filt_sim_merge_parse(p.sim_data.data(), p.sim_data.size(), &m)) {
        Sys_trace(0, "Conn_receiver: simulation merge object of %u bytes refused: not a merge object\n",
                  unsigned(p.sim_data.size()));
        return CLMSG_FAILED;
    }
    return 0;
}

// A control object created starts the clock, one updated is applied; a merge written is checked: by the
// host that runs the clock, which every host tells (the client may have written through any host). A create
// request that succeeded made the object whatever the master answered, as for a grid object: taken for an
// update, a document created "Paused" would start no clock, and its resume would only clear the pause.
void sim_follow_up(Put& p, int rc, int32_t code) {
    if (code < 0 || p.sim_obj == 0)
        return;
    FILT_STATE* pf = filt(p);
    if (p.sim_obj == 1) {
        const bool created =
            rc == STOR_RET_OBJ_CREATED || (!p.plan.put_switch && p.plan.req_type == FILT_STORE_OBJ);
        Filt_send_simctl(pf, created ? FILT_SIM_CTL_CREATED : FILT_SIM_CTL_UPDATED, p.ctx->hdr.key);
        return;
    }
    VESK_OBJKEY value;
    static_assert(sizeof value == FILT_SIM_MERGE_OBJ_LEN);
    if (p.sim_data.size() == sizeof value) {
        std::memcpy(&value, p.sim_data.data(), sizeof value);
        Filt_send_simctl(pf, FILT_SIM_CTL_MERGED, value);
    }
}

// A grid object must hold a whole grid description: the spawner reads its fixed fields.
int32_t grid_obj_check(Put& p) {
    const CLMSG_HDR& h = p.ctx->hdr;
    if (!Filt_is_grid_key(h.key) || h.msg_type == CLMSG_UPDATEMETA_REQ_MSG ||
        p.plan.data_len >= FILT_IGOBJ_LEN)
        return 0;
    Sys_trace(0, "Conn_receiver: grid object of %u bytes refused for grid %u\n", unsigned(p.plan.data_len),
              h.key.obj_id.u32_comp[0]);
    return CLMSG_FAILED;
}

// A grid object that was created starts its grid on every host; one that was replaced signals its workers
// (a metadata update: the meta signal).
void grid_follow_up(Put& p, int rc, int32_t code) {
    const CLMSG_HDR& h = p.ctx->hdr;
    if (code < 0 || !Filt_is_grid_key(h.key))
        return;
    FILT_STATE* pf = filt(p);
    if (h.msg_type == CLMSG_UPDATEMETA_REQ_MSG) {
        if (code == 1)
            Filt_signal_igs(pf, true, FILT_IG_SIGREQ_META, h.key);
    } else if (rc == STOR_RET_OBJ_CREATED || (!p.plan.put_switch && p.plan.req_type == 1)) {
        Filt_start_ig(pf, true, h.key);
    } else if (p.plan.put_switch && rc == STOR_RET_OBJ_UPDATED) {
        Filt_signal_igs(pf, true, FILT_IG_SIGREQ, h.key);
    }
}

// A widget specification put by a client: its key, to join the server invocation key list once the put has
// succeeded and been answered (the answer rewrites the request's header).
bool widget_spec(Put& p, VESK_OBJKEY* pkey) {
    const CLMSG_HDR& h = p.ctx->hdr;
    const ULONG app = filt(p)->widgets_appid;
    *pkey = h.key;
    return app != 0 && h.key.app_id == app && h.msg_type == CLMSG_PUT_REQ_MSG;
}

// An application information object that was put: every host refreshes the application's settings, through
// server management's global request.
void app_info_follow_up(Put& p, int32_t code) {
    FILT_STATE* pf = filt(p);
    if (code < 0 || p.ctx->hdr.key.app_id != kAppInfoApp || !p.plan.put_switch || pf->evt_cb_funcp == nullptr)
        return;
    alignas(8) UCHAR args[kInvokeArgsLen] = {};
    const uint32_t op = kOpAppRefresh, app = p.ctx->hdr.key.obj_id.u32_comp[0];
    std::memcpy(args + kInvokeOpOff, &op, sizeof op);
    std::memcpy(args + kInvokeAppOff, &app, sizeof app);
    pf->evt_cb_funcp(pf->evt_cb_user, nullptr, FILT_MGT_EVT_INVOKE, 0, args, kInvokeArgsLen);
}

// Application information objects: a fixed-size record, taken only by a store with a site name.
int32_t app_info_check(Put& p) {
    if (p.ctx->hdr.key.app_id != kAppInfoApp || p.ctx->hdr.msg_type != CLMSG_PUT_REQ_MSG)
        return 0;
    if (p.plan.data_len != kAppInfoLen)
        return CLMSG_FAILED;
    char site[sizeof filt(p)->lorn_local_name];
    {
        Sys_spin_guard g(&filt(p)->slock);
        std::memcpy(site, filt(p)->lorn_local_name, sizeof site);
    }
    site[sizeof site - 1] = '\0';
    if (site[0] == '\0' || std::strcmp(site, "NULL") == 0)
        return CLMSG_NO_LOCAL_NAME;
    return 0;
}

// The record of an application information object, read back from the request object: its remote stores
// must be 1 to 8, and none may be this store itself (-21: an application cannot replicate to its own store).
int32_t app_info_content_check(Put& p) {
    if (p.ctx->hdr.key.app_id != kAppInfoApp || p.ctx->hdr.msg_type != CLMSG_PUT_REQ_MSG)
        return 0;
    MGTI_APP_INFO info;
    static_assert(sizeof info == kAppInfoLen);
    STOR_OBJDSC* pdsc = p.pdsc;
    const ULONG off = Stor_hdr_len(pdsc->phdr);
    if (pdsc->is_alloc)
        std::memcpy(&info, reinterpret_cast<const UCHAR*>(pdsc->phdr) + off, sizeof info);
    else
        Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr), &info, off,
                          sizeof info);
    if (info.num_stores < 1 || info.num_stores > MGTI_DEF_MAX_REM_STORES)
        return CLMSG_FAILED;
    char site[sizeof filt(p)->lorn_local_name];
    {
        Sys_spin_guard g(&filt(p)->slock);
        std::memcpy(site, filt(p)->lorn_local_name, sizeof site);
    }
    site[sizeof site - 1] = '\0';
    for (uint32_t i = 0; i < info.num_stores; ++i)
        if (strnlen(info.store_names[i], sizeof info.store_names[i]) < sizeof info.store_names[i] &&
            std::strcmp(info.store_names[i], site) == 0)
            return kOwnStoreNamed;
    return 0;
}

} // namespace

bool Filt_serve_put(FILT_SERVE_CTX* ctx) {
    FILT_STATE* pf = ctx->pfilt;
    if (pf->pstormgt == nullptr || pf->access_fn == nullptr)
        return Filt_serve_not_served(ctx);
    Put p;
    p.ctx = ctx;
    Filt_stat_add(pf, FILT_STAT_NUP);
    Filt_stat_add(pf, FILT_STAT_LIVE_PUT);
    // The clock is read only while latencies are kept: two reads of it per request are not free.
    const bool timed = __atomic_load_n(&pf->lstats_enabled, __ATOMIC_RELAXED) != 0;
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!read_plan(p))
        return false;
    ctx->one_way = p.plan.no_reply;
    if (p.plan.reject_code != 0)
        return refuse_rest(p, p.plan.reject_code);
    if (int32_t c = app_info_check(p); c != 0)
        return refuse_rest(p, c);
    if (int32_t c = grid_obj_check(p); c != 0)
        return refuse_rest(p, c);
    if (const char* feature = unserved_follow_up(p)) {
        Sys_trace(0, "Conn_receiver: put for application %x refused: %s not served by this host\n",
                  ctx->hdr.key.app_id, feature);
        return refuse_rest(p, CLMSG_NOT_IMPLEMENTED);
    }
    int32_t code = 0;
    if (!build(p, &code)) {
        drop_object(p);
        return false;
    }
    if (code == 0)
        code = app_info_content_check(p);
    if (code == 0)
        code = sim_obj_check(p);
    if (code == 0 && p.plan.coh_policy == 2 && ctx->hdr.msg_type == CLMSG_PUT_REQ_MSG) {
        // Its copies elsewhere follow this store: without a remote store to keep them, nothing is stored.
        p.remote_form = true;
        if (!Filt_put_remote_stores(pf, &ctx->pcd->revent, ctx->hdr.key.app_id, &p.stores))
            code = CLMSG_NO_REMOTE_STORE;
    }
    if (code != 0)
        return refuse_rest(p, code);
    fill_header(p);
    ULONG value = 0;
    Filt_stat_add(pf, FILT_STAT_NUPPD);
    int rc;
    if (answers_ahead(p)) {
        const int64_t t0_us =
            timed
                ? std::max<int64_t>(
                      1, std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count())
                : 0;
        if (send_ahead(p, t0_us))
            return true; // settled by the receiver (statistics, the request object)
        rc = STOR_ERR_BAD_REQ;
    } else {
        rc = send(p, &value);
    }
    Filt_stat_sub(pf, FILT_STAT_NUPPD);
    if (p.plan.dataset && (uint32_t(rc) >> 24) == (kKvpsAnswer >> 24)) {
        // A key/value put answers with the put's result: the data set's new version, or 0xFFFFFF.
        Sys_trace(6, "KDM after request: return code %d param1 %d\n", rc, int(uint32_t(rc) & 0xFFFFFFu));
        value = uint32_t(rc) & 0xFFFFFFu;
        rc = STOR_RET_OBJ_UPDATED;
    }
    bool known = false;
    code = Filt_put_reply_code(rc, p.plan.put_switch || p.plan.req_type == FILT_REPL_UPD_OBJ,
                               p.plan.lock_req ? p.plan.lock_tkt : 0, &known);
    if (!known)
        Sys_trace(0, "Tr [fil-cr-w 2] %d\n", rc);
    // A new object (an update changes what the other store already has, through replication).
    const bool created =
        rc == STOR_RET_OBJ_CREATED || (rc >= 0 && !p.plan.put_switch && p.plan.req_type != FILT_UPDATE_OBJ);
    if (code >= 0 && p.remote_form && created)
        code = Filt_create_remote(pf, &ctx->pcd->revent, p.pdsc, value, p.stores, code);
    const bool dep_ok = rc == STOR_RET_OBJ_CREATED || (rc >= 0 && !p.plan.put_switch);
    if (dep_ok && ctx->hdr.msg_type == CLMSG_PUT_REQ_MSG)
        add_dependencies(p);
    if (timed) {
        const auto usec =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        Filt_stat_latency(pf, true, static_cast<uint64_t>(usec.count()), p.plan.data_len);
    }
    Sys_trace(6, "Returning param1 %d\n", int(value));
    VESK_OBJKEY spec_key;
    const bool deploy = code >= 0 && widget_spec(p, &spec_key);
    bool ok = answer(p, code, value);
    if (ok) {
        app_info_follow_up(p, code);
        grid_follow_up(p, rc, code);
        sim_follow_up(p, rc, code);
        if (deploy)
            Filt_svrpmi_keylist_add(pf, spec_key);
    }
    drop_object(p);
    return ok;
}
