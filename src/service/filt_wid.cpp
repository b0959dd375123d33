// filt_wid: see filt_wid.h. The list object and the result objects are reached through the daemon's own
// client library over its service port, so that every change takes the path (and the locks) of any client
// request.
#include "service/filt_wid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "service/filt_ig.h"
#include "service/widget.h"

extern "C" void Vesklib_use_large_keys(void);

namespace {

using std::chrono::milliseconds;

constexpr int kListRetryMs = 2000;
constexpr int kPassMs = 4000;
constexpr int kNoListWaitMs = 30000;
constexpr int kAfterRunMs = 1000;
constexpr uint32_t kInvokeTimeoutS = 20;
constexpr uint32_t kMaxResultLen = 256u << 20; // longest merged result or history taken
constexpr uint8_t kExportTypeIndex = 255;

// ---- the installed list
// ------------------------------------------------------------------------------------

struct Installed {
    std::mutex m;
    std::condition_variable cv;
    bool loaded = false;
    std::vector<VESK_OBJKEY> keys;
    uint64_t version = 0;
    std::atomic<bool> loading{false};
};

// Never destroyed: the invoker waits on it for the life of the process, also while the process exits.
Installed& inst() {
    static Installed* s = new Installed;
    return *s;
}

void install(const std::vector<VESK_OBJKEY>& keys) {
    Installed& s = inst();
    std::lock_guard<std::mutex> g(s.m);
    const bool first = !s.loaded;
    s.keys = keys;
    s.loaded = !keys.empty();
    s.version++;
    if (first && s.loaded)
        s.cv.notify_all();
}

void send_reload(FILT_STATE* pfilt) {
    if (pfilt->evt_cb_funcp == nullptr)
        return;
    FILT_IGREQ r{};
    r.key.app_id = pfilt->host_id; // the sender, so that the request never reads as a null key
    r.key.obj_id.u32_comp[0] = pfilt->host_id;
    r.type = FILT_IGREQ_SVRPMI_KEYLIST;
    pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, 8, 0, &r, sizeof r);
}

// Reads and locks the list object. A list too long for its largest form is not taken in: it is read past
// and rewritten.
int lock_list(VESKLIB_HANDLE h, std::vector<uint8_t>* data) {
    return Filt_list_lock(h, Filt_svrpmi_list_key(), "svrpmi keylist",
                          8 + size_t(FILT_WID_MAX_LIST_KEYS) * sizeof(VESK_OBJKEY), data);
}

void traced(int rc) {
    Filt_list_traced("svrpmi keylist", rc);
}

bool listed(const std::vector<VESK_OBJKEY>& keys, const VESK_OBJKEY& key) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const VESK_OBJKEY& k) { return Filt_svrpmi_key_equal(k, key); });
}

// The list after adding key: the stored list written back, or the list as read when the key was in it
// already. False when the store could not be read or written.
bool add_to_store(const VESK_OBJKEY& key, std::vector<VESK_OBJKEY>* out) {
    FiltListHandle lh;
    if (lh.h == VESKLIB_NULL_HANDLE)
        return false;
    const VESK_OBJKEY lk = Filt_svrpmi_list_key();
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> data;
        const int tkt = lock_list(lh.h, &data);
        if (tkt == 0)
            return false;
        if (tkt == VESKLIB_ERR_OBJ_NOT_FOUND) {
            const std::vector<uint8_t> one = Filt_svrpmi_list_build({key});
            const int rc = Vesklib_store_obj(lh.h, 0, one.data(), uint32_t(one.size()), 0, lk);
            if (rc == VESKLIB_ERR_OBJ_EXISTS)
                continue; // created meanwhile by another host
            traced(rc);
            Sys_trace(6, "Added first key uid %d; nkeys %d\n", int(key.obj_id.u32_comp[0]), 1);
            *out = {key};
            return rc == 1;
        }
        std::vector<VESK_OBJKEY> keys;
        if (Filt_svrpmi_list_parse(data.data(), data.size(), &keys) != Filt_keylist_check::ok) {
            Sys_trace(0, "Local svrpmi keylist object has invalid data (%d); clearing\n", int(data.size()));
            keys.clear();
        } else if (listed(keys, key)) {
            traced(Vesklib_unlock_obj(lh.h, uint32_t(tkt), 0, lk));
            *out = keys;
            return true;
        }
        if (keys.size() >= FILT_WID_MAX_LIST_KEYS) {
            Sys_trace(0, "Local svrpmi keylist is full (%d keys)\n", int(keys.size()));
            traced(Vesklib_unlock_obj(lh.h, uint32_t(tkt), 0, lk));
            return false;
        }
        keys.push_back(key);
        const std::vector<uint8_t> w = Filt_svrpmi_list_build(keys);
        const int rc = Vesklib_update_locked_obj(lh.h, uint32_t(tkt), 1, 0, w.data(), uint32_t(w.size()), lk);
        traced(rc);
        Sys_trace(6, "Added key uid %d; nkeys now %d\n", int(key.obj_id.u32_comp[0]), int(keys.size()));
        *out = keys;
        return rc == 1;
    }
    return false;
}

// ---- running one widget
// ------------------------------------------------------------------------------------

// Reads a whole object into text; 1, VESKLIB_ERR_OBJ_NOT_FOUND, -2 when its data cannot be fetched, -3 when
// it is longer than max, or the read's failure.
int read_text(VESKLIB_HANDLE h, const VESK_OBJKEY& k, uint32_t max, std::string* out) {
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, k);
    if (rc < 1)
        return rc;
    if (len > max) {
        Vesklib_flush_read_data(h);
        return -3;
    }
    out->assign(len, '\0');
    if (len > 0 && Vesklib_get_read_data(h, out->data(), len) != 1)
        return -2;
    return 1;
}

struct StringKey {
    VESK_OBJKEY key{};
    std::vector<uint8_t> wide;
    bool ok = false;
};

StringKey string_key(const std::string& app, const std::string& name) {
    StringKey s;
    s.wide.assign(name.size() * 2 + 2, 0);
    s.ok = !name.empty() && name.size() <= 4000 &&
           Vesklib_make_string_key(app.c_str(), name.c_str(), s.wide.data(), &s.key) == 1;
    // The key every client makes for the name: display programs find the results under it. (This process
    // keeps extended ids in keys, which clients of the public interface leave out.)
    s.key.flags = uint8_t(s.key.flags & ~VESK_OBJKEY_FLAG_EXT_ID);
    s.wide.resize(name.size() * 2);
    return s;
}

int put_result(VESKLIB_HANDLE h, const StringKey& k, const std::string& text, bool is_export) {
    VESKLIB_EXTDATA_DESCR d{};
    d.pobj_data = text.data();
    d.obj_data_len = uint32_t(text.size());
    d.num_blocks = 1;
    d.block_list[0].pdata = k.wide.data();
    d.block_list[0].data_len = uint32_t(k.wide.size());
    d.block_list[0].data_type = MGTI_EXTDATA_KEYSTRING;
    VESKLIB_OBJ_PARAMS_EXT p{};
    p.timeout = 600;
    p.backstore_mode = 2;
    p.params_ver = 2;
    p.backstore_timeout = 5;
    uint32_t status = 0, version = 0;
    return Vesklib_put_obj_ext_opt(h, 0, 0, &d, sizeof d, VESKLIB_PUT_EXTDATA, k.key,
                                   is_export ? &p : nullptr, nullptr, &status, &version);
}

// The result text of a run in which no object was evaluated: the default statistics document.
bool default_stats(std::string* out) {
    Sys_trace(6, "Gen def stats\n");
    WID_DESCR* d = nullptr;
    if (int rc = Widget_sys_gen_default_stats(&d); rc != 1) {
        Sys_trace(0, "Tr [fil-rwp 1] %d\n", rc);
        return false;
    }
    const size_t n = jwid_dumpb(d, nullptr, 0, 0);
    SYS_ASSERT(n > 0);
    out->assign(n, '\0');
    SYS_ASSERT(jwid_dumpb(d, out->data(), n, 0) == n);
    jwid_decref(d);
    return true;
}

// Adds the new result to the stored history at key: 1 with the history in *hist, or -9 / -10.
int roll_history(VESKLIB_HANDLE h, const StringKey& k, const std::string& fresh, std::string* hist) {
    std::string stored;
    int rc = read_text(h, k.key, kMaxResultLen, &stored);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
        *hist = fresh;
        return 1;
    }
    if (rc == -2) {
        Sys_trace(0, "Tr [fil-rwp 2a]\n");
        return -10;
    }
    if (rc != 1 || stored.empty()) {
        Sys_trace(0, "Tr [fil-rwp 3a]\n");
        return -10;
    }
    char* block = static_cast<char*>(Sys_malloc(stored.size(), WID_ORIGIN_HISTORY));
    if (block == nullptr) {
        Sys_trace(0, "Tr [fil-rwp 2]\n");
        return -9;
    }
    std::memcpy(block, stored.data(), stored.size());
    ULONG len = ULONG(stored.size());
    rc = Widget_add_result(&block, &len, fresh.data(), ULONG(fresh.size()));
    if (rc != 1) {
        Sys_trace(0, "Tr [fil-rwp 3] %d %d %d\n", rc, int(stored.size()), int(fresh.size()));
        Sys_trace(0, "--->>> %.*s\n", int(std::min<size_t>(fresh.size(), 2000)), fresh.c_str());
        Sys_free(block);
        return -10;
    }
    hist->assign(block, len);
    Sys_free(block);
    return 1;
}

std::atomic<bool> g_stats_app_registered{false};

// The rest of a run, once the widget's definition has been read: the invocation, the result and its writes.
int invoke_and_store(VESKLIB_HANDLE h, const Filt_wid_run& run, const VESK_OBJKEY& spec_key) {
    uint32_t app = 0;
    if (Vesklib_convert_appname_to_app_id(run.model.c_str(), uint32_t(run.model.size()), &app) != 1)
        return -6;
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = app;
    q.invoke_op = 1;
    q.timeout_s = kInvokeTimeoutS;
    q.params_key = spec_key;
    q.invgrid_id = Vesklib_get_ig_id(FILT_WID_SVR_GRID);
    uint32_t rlen = 0;
    int rc = Vesklib_invoke(h, 0, &q, sizeof q, &rlen);
    if (rc != 1 || rlen != sizeof(VESK_INVOKE_RESULT)) {
        if (rc == 1 && rlen != 0)
            Vesklib_flush_read_data(h);
        return -7;
    }
    VESK_INVOKE_RESULT res{};
    if (Vesklib_get_read_data(h, &res, sizeof res) != 1 || res.reserved != VESKLIB_INDEX_OP_INVOKE)
        return -7;
    Sys_trace(6, "pmi invoke result returns %d; nsucc %d nfail %d;now read result object\n", rc,
              int(res.num_successful), int(res.num_failed));
    const bool has_results = !VESK_OBJKEY_IS_NULL(res.results_key);
    auto drop_results = [&] {
        if (has_results)
            (void)Vesklib_remove_obj(h, 0, res.results_key);
    };
    std::string text;
    bool readable = true;
    if (res.num_successful == 0) {
        if (run.kind != Filt_wid_kind::statistics) {
            drop_results();
            return 1;
        }
        readable = default_stats(&text);
    } else if (!has_results || read_text(h, res.results_key, kMaxResultLen, &text) != 1 || text.empty()) {
        Sys_trace(0, "Tr [fil-rwp 0a]\n");
        readable = false;
    }
    static const char* const kApps[] = {FILT_WID_APP_DATA, FILT_WID_APP_QUERY, FILT_WID_APP_STATS};
    const StringKey rk =
        string_key(kApps[int(run.kind)], run.kind == Filt_wid_kind::statistics ? "Default" : run.name);
    if (!rk.ok || !readable) {
        drop_results();
        return -8;
    }
    std::string doc = text;
    if (run.kind == Filt_wid_kind::aggregation) {
        if (int hr = roll_history(h, rk, text, &doc); hr != 1) {
            drop_results();
            return hr;
        }
    }
    bool failed = false;
    if (put_result(h, rk, doc, false) != 1) {
        Sys_trace(0, "Tr [fil-rwp 4]\n");
        failed = true;
    }
    for (const std::string& target : run.exports) {
        StringKey ek = string_key(std::string(FILT_WID_APP_EXPORT) + target, run.name);
        ek.key.type_index = kExportTypeIndex;
        if (!ek.ok || put_result(h, ek, text, true) != 1) {
            Sys_trace(0, "Tr [fil-rwp 4]\n");
            failed = true;
        }
    }
    drop_results();
    return failed ? -11 : 1;
}

// ---- the invoker thread
// ---------------------------------------------------------------------------------------

bool accepting(FILT_STATE* pfilt) {
    return __atomic_load_n(&pfilt->accepting, __ATOMIC_ACQUIRE) != 0;
}

bool master_here(FILT_STATE* pfilt, const VESK_OBJKEY& key) {
    const ULONG partno = Stor_get_partno(&key);
    SYS_ASSERT_TEXT(partno < 1024, "partno < PART_DEF_MAXPART");
    return __atomic_load_n(&pfilt->part_master[partno], __ATOMIC_ACQUIRE) != 0;
}

void run_pass(FILT_STATE* pfilt, const std::vector<VESK_OBJKEY>& keys, VESKLIB_HANDLE* ph, bool* lib_ready) {
    Sys_trace(6, "WI: Loop through %d keys with %d slots\n", int(keys.size()), int(pfilt->nslr));
    for (const VESK_OBJKEY& key : keys) {
        if (!master_here(pfilt, key))
            continue;
        if (!*lib_ready) {
            // The daemon's own client library is started by the daemon; a process that never ran widgets
            // never needs it.
            int rc = Vesklib_init_ext(VESKLIB_INIT_LOCAL);
            if (rc != 1)
                Sys_trace(0, "Tr [fil-wpm 0]: Cannot initialize client library (%d).\n", rc);
            Vesklib_use_large_keys();
            *lib_ready = true;
        }
        if (*ph == VESKLIB_NULL_HANDLE) {
            *ph = Vesklib_open();
            if (*ph == VESKLIB_NULL_HANDLE) {
                Sys_trace(0, "Tr [fil-wpm 1]\n");
                return;
            }
        }
        int rc = Filt_run_widget(pfilt, *ph, key);
        if (rc < 0)
            Sys_trace(0, "Run widget pmi returns %d\n", rc);
        std::this_thread::sleep_for(milliseconds(kAfterRunMs));
    }
}

void* Filt_widget_invoker(void* arg) {
    auto* pfilt = static_cast<FILT_STATE*>(arg);
    Sys_trace(6, "Start Filt_widget_invoker\n");
    Installed& s = inst();
    std::vector<VESK_OBJKEY> copy;
    uint64_t copied_ver = 0;
    VESKLIB_HANDLE h = VESKLIB_NULL_HANDLE;
    bool lib_ready = false;
    for (;;) {
        std::this_thread::sleep_for(milliseconds(kPassMs));
        if (!accepting(pfilt))
            continue;
        {
            std::unique_lock<std::mutex> g(s.m);
            if (!s.loaded) {
                s.cv.wait_for(g, milliseconds(kNoListWaitMs));
                continue;
            }
            Sys_trace(6, "Check our local list %d; filt ver %d\n", int(copied_ver), int(s.version));
            if (s.version != copied_ver) {
                copy = s.keys;
                copied_ver = s.version;
                Sys_trace(6, "Filt_widget_invoker: updated keylist with %d keys\n", int(copy.size()));
            }
        }
        run_pass(pfilt, copy, &h, &lib_ready);
    }
    return nullptr;
}

} // namespace

void Filt_svrpmi_keylist_add(FILT_STATE* pfilt, const VESK_OBJKEY& key) {
    Sys_trace(6, "Add a pmi for uid %d...\n", int(key.obj_id.u32_comp[0]));
    std::vector<VESK_OBJKEY> keys;
    if (!add_to_store(key, &keys))
        return;
    install(keys);
    send_reload(pfilt);
}

void Filt_svrpmi_keylist_remove(FILT_STATE* pfilt, const VESK_OBJKEY& key) {
    FiltListHandle lh;
    if (lh.h == VESKLIB_NULL_HANDLE)
        return;
    const VESK_OBJKEY lk = Filt_svrpmi_list_key();
    std::vector<uint8_t> data;
    const int tkt = lock_list(lh.h, &data);
    if (tkt <= 0)
        return;
    std::vector<VESK_OBJKEY> keys;
    if (Filt_svrpmi_list_parse(data.data(), data.size(), &keys) != Filt_keylist_check::ok) {
        Sys_trace(0, "Local svrpmi keylist object has invalid data (%d); removing\n", int(data.size()));
        traced(Vesklib_remove_locked_obj(lh.h, uint32_t(tkt), 0, lk));
        return;
    }
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const VESK_OBJKEY& k) { return Filt_svrpmi_key_equal(k, key); });
    if (it == keys.end()) {
        traced(Vesklib_unlock_obj(lh.h, uint32_t(tkt), 0, lk));
        return;
    }
    keys.erase(it);
    int rc;
    if (keys.empty()) {
        rc = Vesklib_remove_locked_obj(lh.h, uint32_t(tkt), 0, lk);
    } else {
        const std::vector<uint8_t> w = Filt_svrpmi_list_build(keys);
        rc = Vesklib_update_locked_obj(lh.h, uint32_t(tkt), 1, 0, w.data(), uint32_t(w.size()), lk);
    }
    traced(rc);
    if (rc != 1)
        return;
    install(keys);
    send_reload(pfilt);
}

int Filt_load_svrpmi_keylist(FILT_STATE* pfilt) {
    (void)pfilt;
    FiltListHandle lh;
    if (lh.h == VESKLIB_NULL_HANDLE)
        return 0;
    std::string data;
    const int rc =
        read_text(lh.h, Filt_svrpmi_list_key(), 8 + FILT_WID_MAX_LIST_KEYS * sizeof(VESK_OBJKEY), &data);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
        install({});
        return 1;
    }
    if (rc != 1) {
        Sys_trace(0, "Local svrpmi keylist read had error accessing store (%d).\n", rc);
        return 0;
    }
    std::vector<VESK_OBJKEY> keys;
    if (Filt_svrpmi_list_parse(data.data(), data.size(), &keys) != Filt_keylist_check::ok) {
        // Left for the next change by a daemon, which rewrites it.
        Sys_trace(0, "Local svrpmi keylist object has invalid data (%d)\n", int(data.size()));
        return 1;
    }
    install(keys);
    return 1;
}

void Filt_load_svrpmi_keylist_async(FILT_STATE* pfilt) {
    Installed& s = inst();
    if (s.loading.exchange(true))
        return;
    try {
        std::thread([pfilt] {
            for (int i = 0; i < 5 && Filt_load_svrpmi_keylist(pfilt) != 1; ++i)
                std::this_thread::sleep_for(milliseconds(kListRetryMs));
            inst().loading = false;
        }).detach();
    } catch (...) {
        s.loading = false;
        Sys_trace(0, "Tr [fil-lsk 0]\n");
    }
}

std::vector<VESK_OBJKEY> Filt_svrpmi_keylist(FILT_STATE*, uint64_t* pversion) {
    Installed& s = inst();
    std::lock_guard<std::mutex> g(s.m);
    if (pversion != nullptr)
        *pversion = s.version;
    return s.keys;
}

void Filt_widget_invoker_start(FILT_STATE* pfilt) {
    static std::once_flag once;
    std::call_once(once, [pfilt] {
        THREADID t = Thread_fork(Filt_widget_invoker, pfilt);
        SYS_ASSERT(t != THREADID{});
        pfilt->thrd_wid_invoker = t;
    });
}

int Filt_run_widget(FILT_STATE* pfilt, VESKLIB_HANDLE h, const VESK_OBJKEY& key) {
    (void)pfilt;
    std::string spec;
    int rc = read_text(h, key, FILT_WID_MAX_SPEC, &spec);
    if (rc == -2)
        return -2;
    if (rc != 1 || spec.empty())
        return -1;
    Filt_wid_run run = Filt_wid_run_plan(spec.data(), spec.size());
    if (run.code != 1)
        return run.code;
    if (run.skipped_exports > 0)
        Sys_trace(0, "Warning: widget export not a string\n");
    if (run.kind == Filt_wid_kind::statistics && !g_stats_app_registered.load()) {
        // Tried again at the next run when the store is not ready for it.
        if (Vesklib_register_appname(FILT_WID_APP_STATS, uint32_t(std::strlen(FILT_WID_APP_STATS))) == 1)
            g_stats_app_registered = true;
    }
    Sys_trace(0, "run widget pmi: widget/dt name name %s model name is %s\n", run.name.c_str(),
              run.model.c_str());
    return invoke_and_store(h, run, key);
}
