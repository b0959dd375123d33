// filt_rrd: reads of proxies from the remote stores that master them. A proxy is a local copy of an object
// whose master copy lives at another site; its data is fetched again when a client's read cannot be served
// from it (the store answered -214) and when the store's polling finds it due (store events 12 and 14, on the
// object reader thread). The proxy's known master store is asked first, then every remote store the
// application names; what comes back refreshes the proxy through its partition master, saves the master
// version when nothing changed, or ends the proxy's pending state. A remote site's reply is checked before
// it is used (filt_rrd_check) and a reply the read cannot have is dropped with a trace. The local proxy is
// removed only when every remote store asked said definitely that the object does not exist: a store that
// cannot be reached or is not ready leaves it in place.
#include <cstring>

#include "service/filt.h"
#include "service/filt_expire.h"
#include "service/filt_rrd_check.h"

namespace {

constexpr ULONG kSiteReadRemote = 727;
constexpr ULONG kSiteAppStores = 701;
constexpr ULONG kReaderRole = 28;
constexpr ULONG kReaderQueueId = 705;
constexpr ULONG kNoIndex = MGTI_DEF_MAX_REM_STORES; // 8: no known master store
constexpr ULONG kPackedFlags = 0x10000u, kPackedVerValid = 0x20000u, kPackedVerCheck = 0x40000u;
constexpr int kNotReadyTries = 10;
constexpr unsigned kNotReadyPauseMs = 1000;
constexpr ULONG kTktTypeShift = 24;
constexpr ULONG kTktTypeMask = 0x3Fu << kTktTypeShift;
constexpr ULONG kTktOwnerChk = 0x40000000u;

// Remote read answers (client-library codes) this read tells apart.
constexpr int kRemCantConnect = -104, kRemNotFound = -109;
constexpr int kRemNotReady = -117, kRemNoStore = -126;
constexpr int kRemProxyOnly = -128, kRemNotImpl = -129, kRemNotReady2 = -133;

// Client-protocol results of a proxy read.
constexpr int kOk = 1, kFailed = -1, kLocked = -2, kNoMem = -3, kNotFound = -4;
constexpr int kNoDataYet = -9, kCannotRead = -15, kNoRemStore = -16;
constexpr int kMinErr = CLMSG_REMOTE_READ_FAILED;
// Internal: the remote version is current and a client read is served from the local copy.
constexpr int kLocalRead = 100;

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE);
}

using Outcome = FILT_RRD_OUTCOME;

struct Run {
    FILT_STATE* pf;
    STOR_MGT_STATE* m;
    VESK_OBJKEY key;
    ULONG mst_verno;
    ULONG ver_valid;
    bool ver_check;
    ULONG mst_index;
    bool synch;
    bool req_lock;
    ULONG lock_tkt;
    ULONG cli_ver_valid;
    ULONG cli_ver;
    FILT_REVENT* w;
    Outcome o;
    bool completion_due = false;
    STOR_OBJDSC* pdsc = nullptr; // the object handed to a client read
    STOR_STATE* pstor = nullptr; // its store, when it is a stored object of this host
    ULONG data_len = 0;
};

// A remote read's pending data is this thread's until fetched or discarded; whatever way a run ends, nothing
// of it stays pending (the next read of that store would otherwise wait for it).
class Pending {
public:
    Pending(STOR_MGT_STATE* m, ULONG index) : m_(m), index_(index) {}
    ~Pending() {
        if (Stor_repl_read_pending(m_, index_) != 0)
            Stor_repl_flush_data(m_, index_);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

private:
    STOR_MGT_STATE* m_;
    ULONG index_;
};

struct RemReply {
    int rc = 0;
    ULONG data_len = 0, prop_len = 0, kstr_len = 0, verno = 0;
};

// Reads the key from remote store index, asking again while the store is not ready.
RemReply read_store(Run& r, ULONG index, ULONG ver_valid) {
    RemReply a;
    const ULONG flags = r.req_lock ? 8u : 0u;
    for (int n = 0;; ++n) {
        a.verno = r.mst_verno;
        a.rc = Stor_repl_read_indexed(r.m, index, &a.data_len, &a.prop_len, &a.kstr_len, ver_valid, r.key,
                                      &a.verno, flags);
        if (a.rc != kRemNotReady || n + 1 >= kNotReadyTries)
            break;
        Thread_sleep(kNotReadyPauseMs);
    }
    return a;
}

void note_answer(Outcome& o, int rc) {
    switch (rc) {
    case kRemNotImpl:
        o.not_impl = true;
        break;
    case kRemNotFound:
        o.not_found = true;
        ++o.definite;
        break;
    case kRemProxyOnly:
        o.proxy_found = true;
        break;
    case kRemNoStore:
        o.no_store = true;
        break;
    case kRemNotReady:
    case kRemNotReady2:
        o.not_ready = true;
        break;
    default:
        o.access_err = true;
        o.access_rc = rc;
        break;
    }
}

// ---- the application's remote stores ------------------------------------------------------------------

// The application's record as a client library writes it: without the extended-id flag, unless that client
// uses large keys (ext_id), which puts it in another partition.
VESK_OBJKEY app_info_key(ULONG app_id, bool ext_id) {
    VESK_OBJKEY k{};
    k.app_id = VESKLIB_APPID_APPINFO;
    k.flags = ext_id ? VESK_OBJKEY_FLAG_EXT_ID : 0;
    for (auto& word : k.obj_id.u32_comp)
        word = app_id;
    return k;
}

// ---- the refresh of the local object --------------------------------------------------------------------

// The remote version is the one asked for: a client read saves it in the proxy and reads locally; a poll
// only ends the proxy's pending state. kLocalRead to go on with the local read, else the result so far.
int unchanged(Run& r, ULONG verno) {
    if (!r.synch) {
        r.completion_due = true;
        return kOk;
    }
    STOR_OBJDSC* d = Filt_alloc_reqobj(r.pf, 0, 0, 0, 0, 0, &r.key, 1);
    int rc = kNoMem;
    if (d != nullptr) {
        d->phdr->poll_value = verno;
        d->phdr->mst_ver_valid = 1;
        Sys_trace(6, "Frr: do update to save mst_verno  %d after remote read\n", int(verno));
        ULONG v = 0;
        rc = Filt_access_ext_wait(r.pf, d, STOR_UPD_SAVE_MST_VER, 0, 0, 0, &v, r.w);
        if (rc >= 0) {
            r.cli_ver = v;
            return kLocalRead;
        }
        rc = kFailed;
    }
    r.o.access_err = r.o.proxy_found = r.o.not_found = false;
    r.completion_due = true;
    return rc;
}

// Builds the refreshed proxy from the remote object's metadata: the object, or none (*prc the result).
STOR_OBJDSC* build_object(Run& r, ULONG s, const RemReply& a, const VESK_OBJ_METADATA& md,
                          const FILT_RRD_META& mm, int* prc) {
    STOR_OBJDSC* d = Filt_alloc_reqobj(r.pf, a.data_len - FILT_RRD_META_LEN, a.prop_len, mm.index_len,
                                       a.kstr_len, mm.timeout, &r.key, 1);
    if (d == nullptr) {
        *prc = kNoMem;
        return nullptr;
    }
    Stor_set_obj_params(d, md.absolute_timeout, md.allow_lru, 1, md.allow_repl, nullptr, nullptr);
    const bool takeover = a.rc == 2;
    Stor_set_obj_rem_params(r.m, d, md.coherency_policy, md.coherency_timeout, 0, md.takeover_count,
                            takeover ? 0 : 1, "NULL");
    STOR_OBJHDR& h = *d->phdr;
    h.mst_ver_valid = 1;
    h.obj_flags = (h.obj_flags & 0x30000u) | (md.immutable ? 0x2u : 0u);
    h.poll_value = a.verno;
    if (Stor_set_mst_name(r.m, d, s) != 1) {
        // The slot stopped meanwhile: the object has no master store to name.
        Sys_trace(0, "Tr [fil-frr 7] %d\n", int(s));
        Stor_free_obj(r.m, d);
        *prc = kFailed;
        return nullptr;
    }
    Stor_set_metadata(r.m, d, &md);
    return d;
}

// Sends the refreshed proxy to its partition master: 1 (the object handed to a client read), or the
// failure's result with a completion due.
int send_object(Run& r, STOR_OBJDSC* d) {
    ULONG flags = STOR_UPD_REM_POLL_RESULT | STOR_UPD_OWN_INDEX;
    if (r.synch) {
        d->ref_count += 1; // the caller's, released when its reply is sent
        flags |= STOR_UPD_PROXY_RESET;
    }
    ULONG tkt = 0;
    if (r.req_lock) {
        Sys_trace(6, "Filt_read_remote: req lock on local update\n");
        flags |= STOR_UPD_PROXY_LOCK;
        tkt = (r.lock_tkt & ~kTktTypeMask) | (PART_TKT_REQ_LOCK << kTktTypeShift);
        SYS_ASSERT(!PART_TKT_IS_BLANK_LOCK_REQ(tkt));
    }
    d->phdr->part_hdr.lock_tkt.ulong_val = tkt;
    Sys_trace(6, "Filt_read_remote: perform local update...\n");
    ULONG v = 0;
    int rc = Filt_access_ext_wait(r.pf, d, flags, tkt, 0, 0, &v, r.w);
    if (rc >= 0) {
        r.cli_ver = v;
        if (r.synch) {
            const STOR_OBJHDR* ph = d->phdr;
            r.pdsc = d;
            r.data_len = d->obj_len - Stor_hdr_len(ph) - ph->prop_len - ph->il_kstr_len;
        }
        return kOk;
    }
    Sys_trace(0, "Tr [fil-frr 2a] %d\n", rc);
    if (r.synch)
        Stor_free_obj(r.m, d);
    r.o.access_err = r.o.proxy_found = r.o.not_found = false;
    r.completion_due = true;
    return rc == STOR_ERR_LOCKED ? kLocked : kFailed;
}

// Data found at store s: checked, copied into a new object and sent to the partition master. The result,
// or 0 when nothing was obtained (the outcome says why).
int take_data(Run& r, ULONG s, const RemReply& a) {
    const char* why = nullptr;
    const Filt_rrd_kind kind = Filt_rrd_check_reply({a.rc, a.data_len, a.prop_len, a.kstr_len}, &why);
    if (kind == Filt_rrd_kind::unchanged)
        return unchanged(r, a.verno);
    if (kind == Filt_rrd_kind::refused) {
        Sys_trace(0, "Tr [fil-frr 8] %d: remote store's reply refused: %s (%d %u %u %u)\n", int(s), why, a.rc,
                  unsigned(a.data_len), unsigned(a.prop_len), unsigned(a.kstr_len));
        note_answer(r.o, kFailed);
        return 0;
    }
    if (a.kstr_len != 0 && r.m->use_old_hdr) {
        Sys_trace(0, "Tr [fil-frr 9] %d: a key string this store cannot hold\n", int(s));
        note_answer(r.o, kFailed);
        return 0;
    }
    VESK_OBJ_METADATA md;
    int rc = Stor_repl_read_data(r.m, s, &md, FILT_RRD_META_LEN);
    if (rc < 0) {
        note_answer(r.o, rc);
        return 0;
    }
    FILT_RRD_META mm{};
    if (!Filt_rrd_check_meta(md, &mm, &why)) {
        Sys_trace(0, "Tr [fil-frr 8] %d: remote object's metadata refused: %s\n", int(s), why);
        note_answer(r.o, kFailed);
        return 0;
    }
    STOR_OBJDSC* d = build_object(r, s, a, md, mm, &rc);
    if (d == nullptr) {
        // No room here for the object: its bytes are discarded with the pending read.
        r.completion_due = true;
        return rc;
    }
    const ULONG rest = a.data_len - FILT_RRD_META_LEN + a.prop_len + a.kstr_len;
    if (rest > 0) {
        // A proxy object is a single block (use_alloc): its data, properties and key string follow the
        // header and index block as the remote store sends them.
        UCHAR* p = reinterpret_cast<UCHAR*>(d->phdr) + Stor_hdr_len(d->phdr);
        rc = Stor_repl_read_data(r.m, s, p, rest);
        if (rc < 0) {
            Stor_free_obj(r.m, d);
            Sys_trace(0, "Tr [fil-frr 3] %d\n", -1);
            note_answer(r.o, kFailed);
            return 0;
        }
    }
    return send_object(r, d);
}

// Asks store index (known master or one of the application's): the result when data was obtained, else 0.
int ask(Run& r, ULONG index, ULONG ver_valid, bool known) {
    Pending pending(r.m, index);
    const RemReply a = read_store(r, index, ver_valid);
    Sys_trace(
        6,
        known ? "Remote read of key %d known index %d returns %d mst verno %d len %d %d %d verno valid %d\n"
              : "Remote read of key %d unknown index %d returns %d mst verno %d len %d metadata %d\n",
        int(r.key.obj_id.u32_comp[0]), int(index), a.rc, int(a.verno), int(a.data_len), int(a.prop_len),
        int(a.kstr_len), int(ver_valid));
    ++r.o.asked;
    if (a.rc > 0)
        return take_data(r, index, a);
    note_answer(r.o, a.rc);
    return 0;
}

// The application's stores other than the known master, in their order of preference.
int ask_app_stores(Run& r, const MGTI_APP_INFO* pinfo) {
    if (pinfo == nullptr) {
        Sys_trace(6, "Tr [fil-frr 2]\n");
        return 0;
    }
    const ULONG n = pinfo->num_stores;
    if (n > MGTI_DEF_MAX_REM_STORES) {
        Sys_trace(0, "Tr [fil-frr 10] %u: an application record naming more than 8 stores\n", unsigned(n));
        return 0;
    }
    for (ULONG i = 0; i < n; ++i) {
        char name[MGTI_MAX_STORE_NAME_LEN + 1];
        std::memcpy(name, pinfo->store_names[i], sizeof name);
        name[sizeof name - 1] = '\0';
        const ULONG index = Stor_repl_get_index(r.m, kNoIndex, name, 1);
        if (index >= kNoIndex || index == r.mst_index) {
            Sys_trace(6, "Skipping store %s nactive %d eff_index %d mst_index %d, ret %d\n", name, 0,
                      int(index), int(r.mst_index), 0);
            continue;
        }
        if (int rc = ask(r, index, 0, false); rc != 0)
            return rc;
        if (r.o.not_impl)
            return 0;
    }
    return 0;
}

// A client read served from the local copy: 1 with the object (or none for a current client copy), or the
// local read's failure.
int read_local(Run& r) {
    Sys_trace(
        6,
        "Frr: read locally if no data returned or access error; no_data_ret %d access_err %d cl_ver_valid "
        "%d ver %d opt_matches %d\n",
        1, int(r.o.access_err), int(r.cli_ver_valid), int(r.cli_ver), int(r.ver_check));
    FILT_REQ* q = Filt_alloc_req(r.pf, FILT_READ_REQ, &r.key);
    STOR_OBJHDR& h = q->req_hdr.hdr;
    h.req_param = STOR_RD_CLR_PENDING;
    ULONG tkt = 0;
    if (r.req_lock) {
        h.req_param |= STOR_RD_PROMOTE | (r.o.access_err ? STOR_RD_COUNT_TAKEOVER : 0u);
        tkt = (r.lock_tkt & ~kTktTypeMask) | (PART_TKT_REQ_LOCK << kTktTypeShift);
        if (!r.pf->compat_218)
            tkt |= kTktOwnerChk;
    }
    h.part_hdr.lock_tkt.ulong_val = tkt;
    const bool opt = r.ver_check && r.cli_ver_valid;
    h.part_hdr.value = opt ? r.cli_ver : 0;
    q->ref_count += 1;
    h.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(r.pf, r.w));
    int rc = r.pf->access_fn(r.pf->ppart, Stor_get_partno(&r.key), 0, 0, opt ? 1 : 0, r.w->cookie,
                             &h.part_hdr, FILT_REQ_HDR_LEN);
    SYS_ASSERT(rc == 1);
    FILT_REVENT_RESULT res{};
    Filt_revent_wait(r.pf, r.w, &res);
    if (res.ret_code < 0) {
        if (res.ret_code != STOR_ERR_LOCKED && res.ret_code != STOR_ERR_NO_OBJ)
            Sys_trace(0, "Tr [fil rdso 0] %d\n", int(res.ret_code));
        return res.ret_code == STOR_ERR_LOCKED   ? kLocked
               : res.ret_code == STOR_ERR_NO_OBJ ? kNotFound
                                                 : kFailed;
    }
    if (res.pdsc == nullptr && !opt) {
        Sys_trace(0, "Tr [fil rdso 1]\n");
        return kFailed;
    }
    r.cli_ver = res.value;
    r.pdsc = res.pdsc;
    r.pstor = res.pstor;
    r.data_len = 0;
    if (res.pdsc != nullptr) {
        const STOR_OBJHDR* ph = res.pdsc->phdr;
        r.data_len = res.pdsc->obj_len - ph->prop_len - ph->il_kstr_len - Stor_hdr_len(ph);
    }
    if (r.req_lock)
        r.o.access_err = false;
    Sys_trace(6, "Frr: local read after optimized remote read returns %d datalen %d\n", 1, int(r.data_len));
    return kOk;
}

// Nothing obtained from any store: the result by what they answered. Removes the local proxy when every
// store asked said that the object does not exist.
int final_result(Run& r, int result) {
    const FILT_RRD_VERDICT v = Filt_rrd_verdict(r.o, r.pf->remstores_set_up != 0, result);
    if (v.completion >= 0)
        r.completion_due = v.completion != 0;
    if (!v.remove_proxy) {
        if (r.o.proxy_found || r.o.not_found)
            Sys_trace(6, "Tr [fil-frr 11] %d %d %d\n", r.o.asked, r.o.definite, v.result);
        return v.result;
    }
    int rc = Filt_remove_by_key(r.pf, STOR_RM_PROXY, r.w, &r.key);
    Sys_trace(6,
              "Filt_read: proxy_found %d not_found %d ret_code %d verno_valid %d req_lock %d is_synch %d\n",
              int(r.o.proxy_found), int(r.o.not_found), rc, int(r.ver_valid), int(r.req_lock), int(r.synch));
    if (rc == STOR_ERR_KEY_EXISTS) { // the local object is not a proxy
        r.completion_due = true;
        return kNoDataYet;
    }
    return v.result;
}

// Ends the proxy's pending state without new data.
int complete(Run& r, int result) {
    Sys_trace(
        6, "Complete polling or synch read without updating: ret %d mst_verno %d access_err %d ret_code %d\n",
        result, int(r.mst_verno), int(r.o.access_err), result);
    STOR_OBJDSC* d = Filt_alloc_reqobj(r.pf, 0, 0, 0, 0, 0, &r.key, 0);
    if (d == nullptr) {
        Sys_trace(0, "Tr [fil-frr 6]\n");
        return result;
    }
    const ULONG flags =
        r.o.access_err && result == kCannotRead ? STOR_UPD_PEND_MST_REQ2 : STOR_UPD_PEND_MST_REQ1;
    int rc = Filt_access_ext_wait(r.pf, d, flags, 0, 0, 0, nullptr, r.w);
    if (rc < 0) {
        const bool quiet = (rc == STOR_ERR_NO_OBJ && (result == kLocked || result == kNoRemStore)) ||
                           (rc == STOR_ERR_REM_ROLE && result == kNoDataYet);
        if (!quiet)
            Sys_trace(0, "Tr [fil-frr 5] %d (%d %d %d %d)\n", rc, result, int(r.o.access_err),
                      int(r.o.not_found), int(r.o.proxy_found));
        if (result == kNoDataYet && rc == STOR_ERR_NO_OBJ)
            return kNotFound;
    }
    return result;
}

// Nothing obtained from any store: a poll ends the proxy's pending state; a client read is served from the
// local copy when the stores could not be reached or hold only proxies.
int nothing_obtained(Run& r) {
    if (r.o.asked == 0)
        r.o.no_store = true;
    static bool said = false;
    if (r.o.proxy_found && !said) {
        said = true;
        Sys_trace(0, "Tr [fil-frr 4]\n");
    }
    if (r.synch && ((r.o.access_err && r.o.access_rc == kRemCantConnect) || r.o.proxy_found))
        return read_local(r);
    r.completion_due = true;
    return kNoMem;
}

// The run: known master, then the application's stores, then the local copy or the final result.
int run(Run& r) {
    int result = 0;
    if (r.mst_index < kNoIndex)
        result = ask(r, r.mst_index, r.ver_valid, true);
    if (result == 0 && !r.o.not_impl) {
        MGTI_APP_INFO info;
        const bool have = Filt_setup_app_remstore_list(r.pf, r.key.app_id, r.w, &info);
        result = ask_app_stores(r, have ? &info : nullptr);
    }
    if (result == kLocalRead)
        result = read_local(r);
    else if (result == 0)
        result = nothing_obtained(r);
    if (result != kOk)
        result = final_result(r, result);
    if (r.completion_due)
        result = complete(r, result);
    SYS_ASSERT_TEXT(result == kOk || (result < 0 && result >= kMinErr),
                    "ret_code == 1 || (ret_code < 0 && ret_code >= CLMSG_MIN_ERR)");
    return result;
}

} // namespace

bool Filt_setup_app_remstore_list(FILT_STATE* pfilt, ULONG app_id, FILT_REVENT* prevent,
                                  MGTI_APP_INFO* pinfo) {
    check_state(pfilt);
    SYS_ASSERT(pinfo != nullptr);
    Filt_progress site(kSiteAppStores);
    // Read at the record's partition master each time: a remote read costs far more, and no cached copy
    // can outlive a change of the application's stores.
    void* pbuf = nullptr;
    ULONG len = 0;
    VESK_OBJKEY k = app_info_key(app_id, false);
    int rc = Filt_read_sync(pfilt, 0, &pbuf, &len, prevent, &k);
    if (rc == STOR_ERR_NO_OBJ) {
        k = app_info_key(app_id, true);
        rc = Filt_read_sync(pfilt, 0, &pbuf, &len, prevent, &k);
    }
    const bool ok = rc == 1 && len == sizeof(MGTI_APP_INFO);
    if (rc == 1 && !ok)
        Sys_trace(0, "Tr [fil-sars 1] %u\n", unsigned(len));
    if (ok)
        std::memcpy(pinfo, pbuf, sizeof *pinfo);
    if (pbuf != nullptr)
        Sys_free(pbuf);
    return ok;
}

int Filt_read_remote(FILT_STATE* pfilt, const VESK_OBJKEY* pkey, ULONG ver_valid, ULONG mst_verno,
                     ULONG mst_index, UCHAR is_synch, UCHAR req_lock, ULONG lock_tkt, ULONG cli_ver_valid,
                     ULONG* pcli_ver, STOR_OBJDSC** ppdsc, STOR_STATE** ppstor, ULONG* pdata_len,
                     FILT_REVENT* prevent) {
    check_state(pfilt);
    SYS_ASSERT(pkey != nullptr && prevent != nullptr && prevent->code == FILT_REVENT_CODE);
    Filt_progress site(kSiteReadRemote);
    Run r{pfilt,         pfilt->pstormgt, *pkey,         mst_verno,
          ver_valid,     false,           mst_index,     is_synch != 0,
          req_lock != 0, lock_tkt,        cli_ver_valid, pcli_ver != nullptr ? *pcli_ver : 0,
          prevent,       Outcome{}};
    if (mst_index & kPackedFlags) {
        r.ver_valid = (mst_index & kPackedVerValid) ? 1 : 0;
        r.ver_check = (mst_index & kPackedVerCheck) != 0;
        r.mst_index = mst_index & 0xFFFFu;
        Sys_trace(6, "Frr: using flags: verno_valid %d opt_matches %d\n", int(r.ver_valid), int(r.ver_check));
    }
    SYS_ASSERT(r.mst_index <= kNoIndex);
    SYS_ASSERT_TEXT(!req_lock || r.ver_valid == 0, "!req_lock || ver_valid == 0");
    Sys_trace(6,
              "Filt_read_remote: start: ver_valid %d mst_verno %d mst_index %d req_lock %d cli_ver_valid %d "
              "cli_ver %d\n",
              int(r.ver_valid), int(mst_verno), int(r.mst_index), int(req_lock), int(cli_ver_valid),
              int(r.cli_ver));
    const int result = run(r);
    if (pcli_ver != nullptr)
        *pcli_ver = r.cli_ver;
    if (ppdsc != nullptr) {
        *ppdsc = result == kOk ? r.pdsc : nullptr;
        if (ppstor != nullptr)
            *ppstor = result == kOk ? r.pstor : nullptr;
    } else if (r.pdsc != nullptr) {
        if (r.pstor != nullptr)
            Stor_release_store_obj(r.pstor, r.pdsc);
        else
            Stor_release_obj(pfilt->pstormgt, r.pdsc);
    }
    if (pdata_len != nullptr)
        *pdata_len = result == kOk ? r.data_len : 0;
    return result;
}

// ---- the object reader -------------------------------------------------------------------------------

void* Object_reader(void* arg) {
    auto* pfilt = static_cast<FILT_STATE*>(arg);
    check_state(pfilt);
    Thread_datap3_set(kReaderRole);
    FILT_REVENT w{};
    Filt_revent_init(pfilt, &w);
    for (;;) {
        LINK* l = Blockq_deq(&pfilt->reader_blockq, SYS_WAIT_FOREVER);
        SYS_ASSERT_TEXT(l != nullptr, "ped != NULL");
        auto* ped = reinterpret_cast<FILT_EDESCR*>(l);
        SYS_ASSERT(ped->code == FILT_EDESCR_CODE);
        // The store made the descriptor from a proxy's header: a value it cannot hold is a trace, not a stop.
        if (VESK_OBJKEY_IS_NULL(ped->key) || ped->word > 1 || ped->ev_code >= kNoIndex) {
            Sys_trace(0, "Tr [fil-ord 0] %u %u\n", unsigned(ped->word), unsigned(ped->ev_code));
        } else {
            Sys_trace(6, "Object_reader: call Frr with ver_valid %d mst_verno %d mst_index %d\n",
                      int(ped->word), int(ped->partno), int(ped->ev_code));
            Filt_read_remote(pfilt, &ped->key, ped->word, ped->partno, ped->ev_code, 0, 0, 0, 0, nullptr,
                             nullptr, nullptr, nullptr, &w);
        }
        Filt_free_edescr(pfilt, ped);
    }
    return nullptr;
}

void Filt_reader_start(FILT_STATE* pfilt) {
    check_state(pfilt);
    Blockq_init(&pfilt->reader_blockq, kReaderQueueId);
    pfilt->thrd_reader = Thread_fork(Object_reader, pfilt);
    SYS_ASSERT_TEXT(pfilt->thrd_reader != THREADID{}, "pfilt->thrd_reader != NULLTHREADID");
    Sys_spin_guard g(&pfilt->slock);
    pfilt->reader_started = 1;
}

void Filt_reader_enq(FILT_STATE* pfilt, const VESK_OBJKEY& key, ULONG mst_verno, ULONG index,
                     bool ver_valid) {
    check_state(pfilt);
    {
        Sys_spin_guard g(&pfilt->slock);
        if (!pfilt->reader_started) {
            Sys_trace(0, "Tr [fil-ord 1] a remote read due before the object reader runs\n");
            return;
        }
    }
    FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
    SYS_ASSERT(ped != nullptr);
    ped->key = key;
    ped->partno = mst_verno;
    ped->ev_code = index;
    ped->word = ver_valid ? 1 : 0;
    Blockq_enq(&pfilt->reader_blockq, &ped->link);
}

void Filt_set_remstore_setup(FILT_STATE* pfilt) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    pfilt->remstores_set_up = 1;
}
