// mgt_svr_cliinfo: the host's client information record (see mgt_svr_cliinfo.h).
#include "server/mgt_svr_cliinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/3p_hash.h"
#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr_event.h"
#include "server/mgt_svr_req.h"

namespace {

constexpr char kGcpProvider[] = MGTI_GCP_ADAPTER_WIN_SVC; // compared with its terminating zero
constexpr ULONG kLoopback = 0x7F000001u;
constexpr unsigned kBlobOrigin = SVRMGT_ORIGIN_BLOB;

bool is_gcp(const MGTI_STORE_ACC& acc) {
    return acc.kind != MGTI_STORE_ACC_NOTIFY &&
           std::memcmp(acc.win_svc, kGcpProvider, sizeof kGcpProvider) == 0;
}

// The provider descriptor of a remote store (first 79 characters of the name) among the first num_store_acc.
int store_acc_index(const MGTI_CLI_INFO& ci, const char* name) {
    const ULONG n = ci.num_store_acc < MGTI_MAX_STORE_ACC_DESCR ? ci.num_store_acc : MGTI_MAX_STORE_ACC_DESCR;
    for (ULONG j = 0; j < n; j++)
        if (ci.store_acc[j].kind != MGTI_STORE_ACC_NOTIFY &&
            strncmp(ci.store_acc[j].store_name, name, MGTI_MAX_STORE_NAME - 1) == 0)
            return int(j);
    return -1;
}

void clear_blob_ptrs(MGTI_CLI_INFO* rec) {
    for (MGTI_STORE_ACC& acc : rec->store_acc)
        if (is_gcp(acc))
            Params_set_saf_token(&acc, nullptr);
}

// Every name of the record ends within its field.
bool names_terminated(const MGTI_CLI_INFO* rec) {
    for (ULONG i = 0; i < rec->num_rem_stores; i++)
        if (strnlen(rec->rem_info[i].name, MGTI_MAX_STORE_NAME) == MGTI_MAX_STORE_NAME)
            return false;
    for (ULONG j = 0; j < rec->num_store_acc; j++) {
        const MGTI_STORE_ACC& a = rec->store_acc[j];
        if (strnlen(a.store_name, MGTI_MAX_STORE_NAME) == MGTI_MAX_STORE_NAME ||
            strnlen(a.win_svc, MGTI_MAX_SVC_NAME) == MGTI_MAX_SVC_NAME ||
            strnlen(a.linux_svc, MGTI_MAX_SVC_NAME) == MGTI_MAX_SVC_NAME)
            return false;
    }
    return true;
}

// A remote store of the record has the name (first 79 characters).
bool names_store(const MGTI_CLI_INFO& ci, const char* name) {
    const ULONG n = ci.num_rem_stores < MGTI_DEF_MAX_REM_STORES ? ci.num_rem_stores : MGTI_DEF_MAX_REM_STORES;
    for (ULONG i = 0; i < n; i++)
        if (strncmp(ci.rem_info[i].name, name, MGTI_MAX_STORE_NAME - 1) == 0)
            return true;
    return false;
}

// The client parameters file is certainly not there (as opposed to there and unreadable).
bool cli_file_missing() {
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1)
        return true; // no file can be named: the write fails as well
    const std::string path = std::string(dir) + PARAMS_CLI_FNAME;
    struct stat st;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool remcli_name(const char* name) {
    return strncmp(name, MGTI_REMCLI_STORE_NAME, MGTI_MAX_STORE_NAME) == 0;
}

std::string hex(const UCHAR* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace

// ---- checks and blobs ------------------------------------------------------------------------------------

const char* Svrmgt_cliinfo_shape_check(MGTI_CLI_INFO* rec) {
    if (rec->num_rem_stores > MGTI_DEF_MAX_REM_STORES)
        return "more than 8 remote stores";
    if (rec->num_store_acc > MGTI_MAX_STORE_ACC_DESCR)
        return "more than 32 store access descriptors";
    if (!names_terminated(rec))
        return "a name that does not end within its field";
    clear_blob_ptrs(rec);
    for (ULONG i = 0; i < rec->num_rem_stores; i++) {
        const MGTI_REM_INFO& r = rec->rem_info[i];
        if (r.num_gateways > MGTI_OLD_MAX_REM_GATEWAYS)
            return "more than 64 gateways";
        if (remcli_name(r.name))
            return "a client installation's access entry";
        if (r.use_store_access && store_acc_index(*rec, r.name) < 0)
            return "a provider store without its descriptor";
    }
    return nullptr;
}

const char* Svrmgt_cliset_check(MGTI_CLI_INFO* rec) {
    if (const char* why = Svrmgt_cliinfo_shape_check(rec))
        return why;
    for (ULONG i = 0; i < rec->num_rem_stores; i++) {
        MGTI_REM_INFO& r = rec->rem_info[i];
        if (!Svrmgt_store_name_ok(r.name))
            return "a store name that is not 1 to 79 characters";
        if (r.use_store_access) {
            // The provider names the gateways when the store is reached; the record keeps a placeholder.
            r.use_store_access = 1;
            r.num_gateways = 1;
            r.mgt_port = 0;
            r.gateways[0].ip = kLoopback;
            r.gateways[0].svr_port = 0;
            continue;
        }
        if (r.mgt_port == 0 || r.num_gateways == 0)
            return "a store without management port or gateways";
        for (ULONG k = 0; k < r.num_gateways; k++)
            if (r.gateways[k].ip == 0 || r.gateways[k].svr_port == 0)
                return "a gateway without address or port";
    }
    return nullptr;
}

std::vector<ULONG> Svrmgt_blob_order(const MGTI_CLI_INFO& rec) {
    std::vector<ULONG> order;
    for (ULONG i = 0; i < rec.num_rem_stores && i < MGTI_DEF_MAX_REM_STORES; i++) {
        if (!rec.rem_info[i].use_store_access)
            continue;
        const int j = store_acc_index(rec, rec.rem_info[i].name);
        if (j >= 0 && is_gcp(rec.store_acc[j]))
            order.push_back(ULONG(j));
    }
    return order;
}

void Svrmgt_free_blobs(MGTI_CLI_INFO* rec) {
    for (MGTI_STORE_ACC& acc : rec->store_acc) {
        if (!is_gcp(acc))
            continue;
        if (char* b = Params_get_saf_token(&acc))
            Sys_free(b);
        Params_set_saf_token(&acc, nullptr);
    }
}

const char* Svrmgt_read_blobs(MGTI_CLI_INFO* rec, const std::function<bool(void*, ULONG)>& read) {
    for (ULONG j : Svrmgt_blob_order(*rec)) {
        MGTMSG_GCPSAF_HDR h;
        const char* why = nullptr;
        if (!read(&h, sizeof h))
            why = "a missing blob";
        else if (h.code != MGTMSG_GCPSAF_CODE || h.index != j || h.len > MGTI_MAX_GCP_SAF_LENGTH)
            why = "a blob header out of order or too long";
        char* b = nullptr;
        if (why == nullptr) {
            b = static_cast<char*>(Sys_malloc(h.len + 1, kBlobOrigin));
            SYS_ASSERT_TEXT(b != NULL, "blob buffer");
            if (!read(b, h.len))
                why = "a blob shorter than announced";
        }
        if (why != nullptr) {
            if (b != nullptr)
                Sys_free(b);
            Svrmgt_free_blobs(rec);
            return why;
        }
        b[h.len] = '\0';
        // Two stores may name one descriptor: the last blob sent is its blob.
        if (char* old = Params_get_saf_token(&rec->store_acc[j]))
            Sys_free(old);
        Params_set_saf_token(&rec->store_acc[j], b);
        Sys_trace(6, "Svrmgt_set_cliinfo_from_msg: save an SAF of length %d\n", (int)h.len);
    }
    return nullptr;
}

void Svrmgt_append_blobs(const std::vector<SVRMGT_BLOB>& blobs, std::vector<UCHAR>* out) {
    for (const SVRMGT_BLOB& b : blobs) {
        MGTMSG_GCPSAF_HDR h{MGTMSG_GCPSAF_CODE, b.index, ULONG(b.text.size()), 0};
        const UCHAR* p = reinterpret_cast<const UCHAR*>(&h);
        out->insert(out->end(), p, p + sizeof h);
        out->insert(out->end(), b.text.begin(), b.text.end());
    }
}

std::string Svrmgt_masked(const std::string& secret) {
    UCHAR d[TPM_HASH_SHA_256_LEN];
    Tpm_hash_sha_256(secret.data(), ULONG(secret.size()), d);
    return "<hidden: " + std::to_string(secret.size()) + " bytes, sha256 " + hex(d, 6) + ">";
}

void Svrmgt_mask_credentials(MGTI_CLI_INFO* rec, std::vector<SVRMGT_BLOB>* blobs) {
    for (MGTI_STORE_ACC& acc : rec->store_acc) {
        if (acc.kind == MGTI_STORE_ACC_NOTIFY || acc.store_name[0] == '\0')
            continue;
        for (int k = is_gcp(acc) ? 1 : 0; k < MGTI_NUM_SVC_PARMS; k++) {
            const std::string p(acc.svc_parm[k], strnlen(acc.svc_parm[k], MGTI_MAX_SVC_PARM));
            if (p.empty())
                continue;
            std::memset(acc.svc_parm[k], 0, MGTI_MAX_SVC_PARM);
            std::snprintf(acc.svc_parm[k], MGTI_MAX_SVC_PARM, "%s", Svrmgt_masked(p).c_str());
        }
    }
    for (SVRMGT_BLOB& b : *blobs)
        b.text = Svrmgt_masked(b.text);
}

void Svrmgt_merge_clistats(MGTI_CLI_STATS* local, const MGTI_CLI_STATS& answer, bool local_active) {
    for (ULONG k = 0; k < MGTI_DEF_MAX_REM_STORES; k++) {
        MGTI_REMSTORE_STATS& l = local->stores[k];
        const MGTI_REMSTORE_STATS& a = answer.stores[k];
        const size_t la = strnlen(a.name, sizeof a.name);
        if (!local_active && l.name[0] == '\0' && la > 0 && la < sizeof a.name) {
            std::memcpy(l.name, a.name, la + 1);
            l.status = a.status;
        }
        if (l.name[0] == '\0' || la == 0)
            continue;
        if (strncmp(l.name, a.name, sizeof l.name) != 0) {
            Sys_trace(6, "Get clistats: store names do not match: %.79s %.79s\n", a.name, l.name);
            continue;
        }
        if (a.status == 0)
            l.status = 0;
        else if (a.status == 4 && l.status != 0)
            l.status = 4;
        l.rate += a.rate;
        if (a.gw > l.gw)
            l.gw = a.gw;
        l.sync_all |= a.sync_all;
    }
}

// ---- the state's record ----------------------------------------------------------------------------------

std::unique_ptr<SVRMGT_CLICOPY> Svrmgt_cliinfo_snapshot(SVRMGT_STATE* ps) {
    auto c = std::make_unique<SVRMGT_CLICOPY>();
    Sys_spin_guard g(&ps->slock);
    c->rec = ps->cliinfo;
    c->extra = ps->extra_cliinfo;
    for (ULONG j = 0; j < MGTI_MAX_STORE_ACC_DESCR; j++) {
        MGTI_STORE_ACC& acc = c->rec.store_acc[j];
        if (!is_gcp(acc))
            continue;
        const char* b = Params_get_saf_token(&acc);
        c->texts[j].assign(b == nullptr ? "" : b, b == nullptr ? 0 : strnlen(b, MGTI_MAX_GCP_SAF_LENGTH));
        Params_set_saf_token(&acc, b == nullptr ? nullptr : c->texts[j].data());
    }
    for (ULONG j : Svrmgt_blob_order(c->rec))
        if (Params_get_saf_token(&c->rec.store_acc[j]) != nullptr)
            c->blobs.push_back({j, c->texts[j]});
    return c;
}

std::unique_ptr<MGTI_CLI_INFO> Svrmgt_cliinfo_owned_copy(SVRMGT_STATE* ps) {
    std::unique_ptr<SVRMGT_CLICOPY> c = Svrmgt_cliinfo_snapshot(ps);
    auto rec = std::make_unique<MGTI_CLI_INFO>(c->rec);
    for (ULONG j = 0; j < MGTI_MAX_STORE_ACC_DESCR; j++) {
        MGTI_STORE_ACC& acc = rec->store_acc[j];
        if (!is_gcp(acc) || Params_get_saf_token(&acc) == nullptr)
            continue;
        const std::string& t = c->texts[j];
        auto* b = static_cast<char*>(Sys_malloc(t.size() + 1, kBlobOrigin));
        SYS_ASSERT_TEXT(b != NULL, "blob buffer");
        std::memcpy(b, t.c_str(), t.size() + 1);
        Params_set_saf_token(&acc, b);
    }
    return rec;
}

ULONG Svrmgt_cliinfo_install(SVRMGT_STATE* ps, MGTI_CLI_INFO* rec, bool stamp, bool keep_ver) {
    MGTI_CLI_INFO old;
    ULONG ver;
    {
        Sys_spin_guard g(&ps->slock);
        if (stamp)
            rec->update_time = ULONG(time(nullptr));
        old = ps->cliinfo;
        ps->cliinfo = *rec;
        ver = rec->update_time;
        if (!keep_ver)
            ps->plocal->hstat.cliparams_ver = ver;
    }
    // The replaced record's blobs are no one's now (readers copy them under the lock).
    Svrmgt_free_blobs(&old);
    clear_blob_ptrs(rec);
    Svrmgt_push_site_peers(ps);
    return ver;
}

// ---- the client parameters file --------------------------------------------------------------------------

void Svrmgt_cliinfo_file_merge(const MGTI_CLI_INFO& own, const MGTI_CLI_INFO& file, MGTI_CLI_INFO* out) {
    *out = file;
    out->update_time = own.update_time;
    out->num_rem_stores =
        own.num_rem_stores < MGTI_DEF_MAX_REM_STORES ? own.num_rem_stores : UCHAR(MGTI_DEF_MAX_REM_STORES);
    std::memcpy(out->rem_info, own.rem_info, sizeof out->rem_info);
    auto daemons = [&](const MGTI_STORE_ACC& a) {
        return a.kind != MGTI_STORE_ACC_NOTIFY &&
               (names_store(own, a.store_name) || names_store(file, a.store_name));
    };
    out->num_store_acc = 0;
    auto add = [&](const MGTI_STORE_ACC& a) {
        if (out->num_store_acc >= MGTI_MAX_STORE_ACC_DESCR) {
            Sys_trace(0, "Client parameters file: no room for the descriptor of store %.79s; not written.\n",
                      a.store_name);
            return;
        }
        out->store_acc[out->num_store_acc++] = a;
    };
    const ULONG n_own =
        own.num_store_acc < MGTI_MAX_STORE_ACC_DESCR ? own.num_store_acc : MGTI_MAX_STORE_ACC_DESCR;
    for (ULONG j = 0; j < n_own; j++)
        if (daemons(own.store_acc[j]))
            add(own.store_acc[j]);
    const ULONG n_file =
        file.num_store_acc < MGTI_MAX_STORE_ACC_DESCR ? file.num_store_acc : MGTI_MAX_STORE_ACC_DESCR;
    for (ULONG j = 0; j < n_file; j++)
        if (!daemons(file.store_acc[j]))
            add(file.store_acc[j]);
    // Which provider is selected is chosen on this host (select, deselect), never by the daemon.
    for (ULONG j = 0; j < out->num_store_acc; j++) {
        MGTI_STORE_ACC& a = out->store_acc[j];
        if (a.kind == MGTI_STORE_ACC_NOTIFY)
            continue;
        const int k = store_acc_index(file, a.store_name);
        a.selected = k >= 0 ? file.store_acc[k].selected : 0;
    }
}

std::mutex& Svrmgt_cli_file_lock() {
    static std::mutex m;
    return m;
}

bool Svrmgt_cliinfo_write(SVRMGT_STATE* ps, Svrmgt_cli_origin origin) {
    // The snapshot is taken before the file lock: the key hashing switch takes the file lock while holding
    // the state's lock.
    std::unique_ptr<SVRMGT_CLICOPY> c = Svrmgt_cliinfo_snapshot(ps);
    std::lock_guard<std::mutex> g(Svrmgt_cli_file_lock());
    auto now = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO now_extra;
    Params_cli_init(now.get(), &now_extra);
    const int rc = Params_cli_read(now.get(), &now_extra, 0);
    int wrc;
    if (rc != PARAMS_ERR_NOT_FOUND) {
        // A file with damaged lines is taken as read, corrected line by line, as every writer takes it.
        auto out = std::make_unique<MGTI_CLI_INFO>();
        if (origin == Svrmgt_cli_origin::own) {
            // Only the daemon's part of its record changed; the rest of the record is that of start-up (or of
            // the last copy taken) and would undo the changes made to the file since.
            Svrmgt_cliinfo_file_merge(c->rec, *now, out.get());
            wrc = Params_cli_write(out.get(), &now_extra, 0);
        } else {
            // The key hashing bit follows this daemon's own switch (which writes it into the file); the
            // record carries the one its sender started with.
            *out = c->rec;
            out->cli_flags = UCHAR((c->rec.cli_flags & ~MGTI_CLI_FLAG_IGNORE_KEY_APPID) |
                                   (now->cli_flags & MGTI_CLI_FLAG_IGNORE_KEY_APPID));
            wrc = Params_cli_write(out.get(), &c->extra, 0);
        }
    } else if (cli_file_missing()) {
        wrc = Params_cli_write(&c->rec, &c->extra, 0);
    } else {
        // There but unreadable: written from the record it would lose what only the file holds (the key
        // hashing bit, the remote-client half, and for the daemon's own record the client's settings).
        Sys_trace(0, "Client parameters file cannot be read; not rewritten.\n");
        wrc = PARAMS_ERR_NOT_FOUND;
    }
    Params_cli_free_tokens(now.get());
    if (wrc == 1)
        return true;
    Svrmgt_log_event(7, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 80, "(vesk_client_params.txt)");
    return false;
}

std::vector<UCHAR> Svrmgt_cliinfo_msg(const SVRMGT_CLICOPY& c, ULONG msg_type) {
    std::vector<UCHAR> msg(sizeof(SVRMGT_CLIMSG), 0);
    auto* m = reinterpret_cast<SVRMGT_CLIMSG*>(msg.data());
    m->hdr.msg_type = msg_type;
    m->cliinfo = c.rec;
    clear_blob_ptrs(&m->cliinfo);
    for (const SVRMGT_BLOB& b : c.blobs)
        Sys_trace(6, "Svrmgt_get_cliinfo_msg: serialize an SAF of length %d\n", (int)b.text.size());
    Svrmgt_append_blobs(c.blobs, &msg);
    return msg;
}

const char* Svrmgt_cliinfo_from_msg(const UCHAR* msg, ULONG len, MGTI_CLI_INFO* rec) {
    if (len < sizeof(SVRMGT_CLIMSG))
        return "a message shorter than a client record";
    std::memcpy(rec, msg + offsetof(SVRMGT_CLIMSG, cliinfo), sizeof *rec);
    if (const char* why = Svrmgt_cliinfo_shape_check(rec))
        return why;
    ULONG at = sizeof(SVRMGT_CLIMSG);
    const char* why = Svrmgt_read_blobs(rec, [&](void* buf, ULONG n) {
        if (n > len - at)
            return false;
        std::memcpy(buf, msg + at, n);
        at += n;
        return true;
    });
    if (why == nullptr && at != len) {
        Svrmgt_free_blobs(rec);
        return "bytes after the last blob";
    }
    return why;
}
