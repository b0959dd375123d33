// pmiworker: the worker half of parallel method invocation. A process registers its evaluation and merge
// functions under ids and starts handling an application; the client library then hands it the
// invocations the servers deliver on its event connection (Veskpmi_invoke_ext_cb). A dispatcher thread
// takes them in order, reads the parameters and looks the functions up; worker threads evaluate the keys in
// parallel, each on its own handle, and merge the results in memory along a binomial tree of the keys, so
// that only one result per process reaches the store. The last thread to complete the tree merges it into
// the invocation's results object (create, or read locked, merge, update), appends the exceptions to the
// exceptions object, and reports the counts to the server.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/storlib_int.h"
#include "vesk/veskpmi.h"

extern "C" void Vesklib_use_large_keys(void);

// Set by the daemon before Veskpmi_worker_init_svc: the worker then runs one worker thread.
std::atomic<bool> veskpmi_in_svc{false};
extern "C" int Veskpmi_worker_init_svc(void);

namespace {

constexpr uint8_t kGuid[16] = {'p', 'm', 'i', 'c', 'l', 'i'};
constexpr uint32_t kTypeMerge = 0, kTypeEval = 1, kTypeEvalOnce = 2;
constexpr uint32_t kMaxAppId = 0x0FFFFFFFu;
constexpr uint32_t kNoSlidingSpace = 0x70000000u;
constexpr int kLockRetryMs = 10;
constexpr uint32_t kGridObjTag = 0xBDBD3535u; // object-id word 2 of a grid object

struct PARAMS_EXT {
    uint32_t event_app_id;
    uint8_t params_len;
    uint8_t ignore_sliding_timeouts;
    uint8_t is_singleton;
    uint8_t reserved;
};

struct FuncEntry {
    void* fn = nullptr;
    uint32_t app_id = 0;
    uint32_t type = 0;
};

std::mutex g_tbl_lock;
FuncEntry g_tbl[VESKPMI_NUM_FUNC_IDS];

template <typename T> class BlockingQueue {
public:
    void push(T v) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
    }
    void push_all(std::vector<T>& v) {
        {
            std::lock_guard<std::mutex> g(m_);
            for (T& x : v)
                q_.push_back(std::move(x));
        }
        cv_.notify_all();
    }
    T pop() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !q_.empty(); });
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

struct Node {
    void* res = nullptr;
    uint32_t len = 0;
    uint32_t expected = 0, received = 0;
    uint32_t succ = 0, fail = 0;
    bool evaluated = false;
};

struct Inv {
    VESKLIB_INVOKE_PARAMS p{};
    std::vector<VESK_OBJKEY> keys;
    std::vector<Node> nodes;
    std::vector<uint8_t> key_ok; // the key was evaluated successfully (a failed store merge lists them)
    std::vector<uint8_t> params_buf;
    const uint8_t* params = nullptr;
    uint32_t params_len = 0;
    PARAMS_EXT ext{};
    bool params_read = false;
    VESKPMI_EVAL_FUNC eval = nullptr;
    VESKPMI_MERGE_FUNC merge = nullptr;
    std::mutex tree_lock;
    std::mutex exc_lock;
    std::vector<VESKPMI_EXCEPTION> exc;
    uint32_t num_succ = 0, num_fail = 0;
    std::chrono::steady_clock::time_point deadline;
    bool merge_request() const { return p.merge_request == VESKLIB_INV_REQ_MERGE; }
    bool invoke_once() const { return p.app_id == VESKPMI_APPID_INVOKE_ONCE; }
    void add_exception(int32_t code, bool is_eval, const VESK_OBJKEY* key) {
        VESKPMI_EXCEPTION e{};
        e.code = code;
        e.is_eval = is_eval ? 1 : 0;
        if (key != nullptr)
            e.key = *key;
        std::lock_guard<std::mutex> g(exc_lock);
        exc.push_back(e);
    }
};

struct Work {
    Inv* inv;
    uint32_t index;
};

struct ThreadState {
    uint32_t index;
    Inv* inv = nullptr;
    const VESK_OBJKEY* key = nullptr;
};

thread_local ThreadState* t_state = nullptr;

struct WorkerState {
    std::mutex init_lock;
    bool init = false;
    bool cb_registered = false;
    uint32_t nthreads = 0;
    BlockingQueue<Inv*> accepted;
    BlockingQueue<Work> work;
    std::mutex singleton_lock;
    Inv* singleton = nullptr;
    // A grid worker: set while it serves, cleared by the grid's stop or the loss of the server.
    std::mutex ig_lock;
    std::condition_variable ig_cv;
    bool ig_serving = false;
};

WorkerState& ws() {
    static WorkerState* s = new WorkerState; // lives as long as the threads that use it
    return *s;
}

// ---- binomial merge tree ----------------------------------------------------------------------------------

uint32_t low_bit(uint32_t i) {
    return i & (~i + 1);
}

// Bits (as values 2^k) of the children i + 2^k of node i among n nodes.
uint32_t succ_mask(uint32_t i, uint32_t n) {
    uint32_t m = 0;
    for (uint32_t b = 1; b != 0 && i + b < n && (i == 0 || b < low_bit(i)); b <<= 1)
        m |= b;
    return m;
}

// ---- store access ----------------------------------------------------------------------------------------

uint32_t timeout_minutes(uint32_t secs) {
    const uint64_t m = (uint64_t(secs) + 60 + 59) / 60;
    return m > 65535 ? 65535 : uint32_t(m);
}

// Reads an object whole into a new buffer (locked with *ptkt when ptkt is given). 1 or the failure.
int read_whole(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<uint8_t>* out, uint32_t* ptkt,
               const Inv* inv) {
    uint32_t len = 0;
    int rc;
    for (;;) {
        rc = ptkt != nullptr ? Vesklib_read_and_lock_obj(h, 0, 0, &len, k) : Vesklib_read_obj(h, 0, &len, k);
        if (rc != VESKLIB_ERR_OBJ_LOCKED || ptkt == nullptr)
            break;
        // Another process merges into it: wait, as long as the invocation may run.
        if (std::chrono::steady_clock::now() > inv->deadline)
            return VESKLIB_ERR_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    if (rc < 1)
        return rc;
    if (ptkt != nullptr)
        *ptkt = uint32_t(rc);
    out->resize(len);
    if (len == 0)
        return 1;
    rc = Vesklib_get_read_data(h, out->data(), len);
    if (rc != 1 && ptkt != nullptr)
        Vesklib_unlock_obj(h, *ptkt, 0, k);
    return rc;
}

// Merges src into dst in memory (src is freed). false: the merge function raised code *pcode.
bool merge_mem(Inv* inv, void** dst, uint32_t* dlen, void* src, uint32_t slen, int32_t* pcode) {
    if (src == nullptr && slen == 0)
        return true;
    if (*dst == nullptr && *dlen == 0) {
        *dst = src;
        *dlen = slen;
        return true;
    }
    void* out = nullptr;
    uint32_t olen = 0;
    const int32_t rc = inv->merge(*dst, *dlen, src, slen, &out, &olen);
    Veskpmi_free(src);
    if (rc != 0) {
        Veskpmi_free(out != *dst ? out : nullptr);
        *pcode = rc;
        return false;
    }
    if (out != *dst)
        Veskpmi_free(*dst);
    *dst = out;
    *dlen = olen;
    return true;
}

// Merges a local result into the object under key: created with it, or read locked, merged and written
// back. 1; a client-library failure; or 0 when the merge function raised *pcode (the object unchanged).
int merge_into_store(VESKLIB_HANDLE h, Inv* inv, const VESK_OBJKEY& key, void* res, uint32_t len,
                     int32_t* pcode) {
    if (res == nullptr && len == 0)
        return 1;
    int rc = Vesklib_store_obj(h, 0, res, len, timeout_minutes(inv->p.timeout_s), key);
    if (rc != VESKLIB_ERR_OBJ_EXISTS)
        return rc;
    std::vector<uint8_t> cur;
    uint32_t tkt = 0;
    if ((rc = read_whole(h, key, &cur, &tkt, inv)) != 1)
        return rc;
    if (cur.empty())
        return Vesklib_update_locked_obj(h, tkt, 1, 0, res, len, key);
    void* dst = Veskpmi_malloc(cur.size());
    if (dst == nullptr) {
        Vesklib_unlock_obj(h, tkt, 0, key);
        return VESKPMI_ERR_NO_MEMORY;
    }
    std::memcpy(dst, cur.data(), cur.size());
    uint32_t dlen = uint32_t(cur.size());
    void* copy = Veskpmi_malloc(len);
    if (copy == nullptr) {
        Veskpmi_free(dst);
        Vesklib_unlock_obj(h, tkt, 0, key);
        return VESKPMI_ERR_NO_MEMORY;
    }
    std::memcpy(copy, res, len);
    if (!merge_mem(inv, &dst, &dlen, copy, len, pcode)) {
        Veskpmi_free(dst);
        Vesklib_unlock_obj(h, tkt, 0, key);
        return 0;
    }
    rc = Vesklib_update_locked_obj(h, tkt, 1, 0, dst, dlen, key);
    Veskpmi_free(dst);
    if (rc != 1) {
        Sys_trace(0, "Tr [pmi-wmts 1] %d\n", rc);
        Vesklib_unlock_obj(h, tkt, 0, key);
    }
    return rc;
}

// Appends the exception records to the invocation's exceptions object.
void store_exceptions(VESKLIB_HANDLE h, Inv* inv) {
    if (inv->exc.empty() || VESK_OBJKEY_IS_NULL(inv->p.exceptions_key))
        return;
    const auto* recs = reinterpret_cast<const uint8_t*>(inv->exc.data());
    const uint32_t len = uint32_t(inv->exc.size() * sizeof(VESKPMI_EXCEPTION));
    const VESK_OBJKEY& k = inv->p.exceptions_key;
    int rc = Vesklib_store_obj(h, 0, recs, len, timeout_minutes(inv->p.timeout_s), k);
    if (rc == VESKLIB_ERR_OBJ_EXISTS) {
        std::vector<uint8_t> cur;
        uint32_t tkt = 0;
        rc = read_whole(h, k, &cur, &tkt, inv);
        if (rc == 1) {
            cur.insert(cur.end(), recs, recs + len);
            rc = Vesklib_update_locked_obj(h, tkt, 1, 0, cur.data(), uint32_t(cur.size()), k);
            if (rc != 1)
                Vesklib_unlock_obj(h, tkt, 0, k);
        }
    }
    if (rc != 1)
        Sys_trace(0, "Tr [pmi-sue 0] %d\n", rc);
}

void complete(VESKLIB_HANDLE h, Inv* inv) {
    store_exceptions(h, inv);
    {
        std::lock_guard<std::mutex> g(ws().singleton_lock);
        if (ws().singleton == inv)
            ws().singleton = nullptr;
    }
    int rc = h == VESKLIB_NULL_HANDLE
                 ? VESKLIB_ERR_BAD_HANDLE
                 : Vesklib_complete_invoke(h, inv->p.context, inv->num_succ, inv->num_fail);
    if (rc != 1) {
        Sys_trace(0, "Tr [pmi-wci 1] %d\n", rc);
        Vesklib_flush_invoke(inv->p.context);
    }
    Sys_trace(1, "Veskpmi worker: completed %s invreq %u for app id %d.\n",
              inv->merge_request() ? "merge" : "eval", inv->p.context, (int)inv->p.app_id);
    for (Node& n : inv->nodes)
        Veskpmi_free(n.res);
    delete inv;
}

void fail_all(VESKLIB_HANDLE h, Inv* inv) {
    inv->num_succ = 0;
    inv->num_fail = inv->keys.empty() ? 1 : uint32_t(inv->keys.size());
    complete(h, inv);
}

// The stored result of the whole invocation on this process: node 0's.
void finish_tree(VESKLIB_HANDLE h, Inv* inv) {
    Node& root = inv->nodes[0];
    int32_t code = 0;
    int rc = merge_into_store(h, inv, inv->p.results_key, root.res, root.len, &code);
    inv->num_succ = root.succ;
    inv->num_fail = root.fail;
    if (rc != 1) {
        // The result did not reach the store: every key that counted as evaluated is a failure now, and
        // each is listed.
        Sys_trace(0, "Tr [pmi-we 1] %d\n", rc);
        const int32_t c = rc == 0 ? code : rc;
        for (size_t i = 0; i < inv->keys.size(); ++i)
            if (inv->key_ok[i])
                inv->add_exception(c, false, &inv->keys[i]);
        inv->num_fail += inv->num_succ;
        inv->num_succ = 0;
    }
    complete(h, inv);
}

// ---- lookups
// -----------------------------------------------------------------------------------------------

void* lookup(uint64_t id, uint32_t app, uint32_t type) {
    if (id >= VESKPMI_NUM_FUNC_IDS) {
        Sys_trace(0, "Veskpmi worker: Warning: received unregistered function id %u\n", unsigned(id));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_tbl_lock);
    const FuncEntry& e = g_tbl[id];
    if (e.fn == nullptr) {
        Sys_trace(0, "Veskpmi worker: Warning: received unregistered function id %u\n", unsigned(id));
        return nullptr;
    }
    if (type != kTypeMerge && e.app_id != app && e.app_id != VESKPMI_ALL_APP_IDS) {
        Sys_trace(0,
                  "Veskpmi worker: Warning: received eval function id %u for app id %d, but was registered "
                  "for app id %d\n",
                  unsigned(id), (int)app, (int)e.app_id);
        return nullptr;
    }
    if (e.type != type) {
        Sys_trace(
            0, "Veskpmi worker: Warning: received function id %u of type %u, but was registered as type %u\n",
            unsigned(id), type, e.type);
        return nullptr;
    }
    return e.fn;
}

int register_func(void* fn, uint32_t id, uint32_t app, uint32_t type) {
    int rc = Vesklib_init();
    if (rc != 1)
        return rc;
    if (fn == nullptr)
        return VESKPMI_ERR_BAD_ARGS_NULL;
    if (id >= VESKPMI_NUM_FUNC_IDS)
        return VESKPMI_ERR_BAD_ARGS_FUNC_ID;
    std::lock_guard<std::mutex> g(g_tbl_lock);
    FuncEntry& e = g_tbl[id];
    if (e.fn != nullptr)
        return e.fn == fn && e.app_id == app && e.type == type ? 1 : VESKPMI_ERR_FUNC_ID_REGISTERED;
    e = FuncEntry{fn, app, type};
    return 1;
}

// ---- the dispatcher
// ------------------------------------------------------------------------------------------

// Parameters of an evaluation: inline in the parameter area, or in the parameters object. false: unreadable.
bool read_params(VESKLIB_HANDLE h, Inv* inv) {
    const auto* area = reinterpret_cast<const uint8_t*>(&inv->p.params_key);
    if (inv->p.immediate_params == VESKLIB_PARAMS_IMMEDIATE) {
        std::memcpy(&inv->ext, area, sizeof inv->ext);
        if (inv->ext.params_len > VESKPMI_MAX_IMMEDIATE_PARAMS_LEN)
            return false;
        inv->params_buf.assign(area + sizeof inv->ext, area + sizeof inv->ext + inv->ext.params_len);
    } else {
        std::vector<uint8_t> obj;
        int rc = read_whole(h, inv->p.params_key, &obj, nullptr, inv);
        if (rc != 1 || obj.size() < sizeof inv->ext) {
            Sys_trace(0, "Tr [pmi-d 0] %d\n", rc);
            return false;
        }
        std::memcpy(&inv->ext, obj.data(), sizeof inv->ext);
        inv->params_buf.assign(obj.begin() + sizeof inv->ext, obj.end());
    }
    inv->params = inv->params_buf.empty() ? nullptr : inv->params_buf.data();
    inv->params_len = uint32_t(inv->params_buf.size());
    inv->params_read = true;
    return true;
}

// Records inv as this process's singleton invocation: false when another one runs. The refusal is completed
// after the lock is released, since completing takes the lock again to clear its own singleton.
bool take_singleton(Inv* inv) {
    std::lock_guard<std::mutex> g(ws().singleton_lock);
    if (ws().singleton != nullptr)
        return false;
    ws().singleton = inv;
    return true;
}

void dispatch(VESKLIB_HANDLE h, Inv* inv) {
    if (inv->merge_request()) {
        // A merge of another process's partial result (named in the parameter area) into the results.
        inv->merge = reinterpret_cast<VESKPMI_MERGE_FUNC>(lookup(inv->p.merge_op, 0, kTypeMerge));
        if (inv->merge == nullptr)
            return fail_all(h, inv);
        std::vector<Work> w{Work{inv, 0}};
        ws().work.push_all(w);
        return;
    }
    if (!read_params(h, inv))
        return fail_all(h, inv);
    if (inv->ext.is_singleton && !take_singleton(inv)) {
        Sys_trace(0, "Tr [pmi-d 1]\n");
        inv->params_read = false;
        return fail_all(h, inv);
    }
    if (!inv->invoke_once() && inv->ext.ignore_sliding_timeouts)
        for (VESK_OBJKEY& k : inv->keys)
            if (k.app_id <= kMaxAppId)
                k.app_id |= kNoSlidingSpace;
    Sys_trace(1, "Veskpmi worker: accepting %s invreq %u for app id %d.\n",
              inv->invoke_once() ? "invoke-once eval" : "eval", inv->p.context, (int)inv->p.app_id);
    inv->eval = reinterpret_cast<VESKPMI_EVAL_FUNC>(
        lookup(inv->p.invoke_op, inv->ext.event_app_id, inv->invoke_once() ? kTypeEvalOnce : kTypeEval));
    inv->merge = reinterpret_cast<VESKPMI_MERGE_FUNC>(lookup(inv->p.merge_op, 0, kTypeMerge));
    if (inv->eval == nullptr || inv->merge == nullptr) {
        Sys_trace(0, "Tr [pmi-d 2] %d\n", -1352);
        return fail_all(h, inv);
    }
    const uint32_t n = uint32_t(inv->keys.size());
    inv->nodes.resize(n);
    inv->key_ok.assign(n, 0);
    std::vector<Work> items;
    items.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        inv->nodes[i].expected = succ_mask(i, n);
        items.push_back(Work{inv, i});
    }
    ws().work.push_all(items);
}

VESKLIB_HANDLE open_handle() {
    return Vesklib_open_ext(kGuid);
}

void dispatcher() {
    VESKLIB_HANDLE h = VESKLIB_NULL_HANDLE;
    for (;;) {
        Inv* inv = ws().accepted.pop();
        // Without a handle the invocation cannot even be reported: it is released and fails at the
        // requester's time limit; the next invocation tries to open a handle again.
        if (h == VESKLIB_NULL_HANDLE && (h = open_handle()) == VESKLIB_NULL_HANDLE) {
            Sys_trace(0, "Tr [pmi-td 0]\n");
            Vesklib_flush_invoke(inv->p.context);
            delete inv;
            continue;
        }
        dispatch(h, inv);
    }
}

// ---- worker threads
// ------------------------------------------------------------------------------------------

// Evaluates key i: its result (or none) and whether it counts as successful.
bool evaluate(VESKLIB_HANDLE h, Inv* inv, uint32_t i, void** pres, uint32_t* plen) {
    const VESK_OBJKEY& k = inv->keys[i];
    std::vector<uint8_t> data;
    int rc = read_whole(h, k, &data, nullptr, inv);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
        return true; // gone meanwhile: nothing to evaluate
    if (rc != 1) {
        Sys_trace(0, "Tr [pmi-we 0] %d\n", rc);
        inv->add_exception(rc, true, &k);
        return false;
    }
    const int32_t code = inv->eval(data.empty() ? nullptr : data.data(), uint32_t(data.size()), inv->params,
                                   inv->params_len, pres, plen);
    if (code != 0) {
        inv->add_exception(code, true, &k);
        Veskpmi_free(*pres);
        *pres = nullptr;
        *plen = 0;
        return false;
    }
    return true;
}

// Merges node i's own result in and walks up the tree as far as the nodes are complete. true when this
// thread completed the whole tree.
bool merge_up(Inv* inv, uint32_t i, void* res, uint32_t len, bool ok) {
    std::lock_guard<std::mutex> g(inv->tree_lock);
    Node& me = inv->nodes[i];
    int32_t code = 0;
    if (!merge_mem(inv, &me.res, &me.len, res, len, &code)) {
        inv->add_exception(code, false, nullptr);
        ok = false;
    }
    inv->key_ok[i] = ok ? 1 : 0;
    (ok ? me.succ : me.fail) += 1;
    me.evaluated = true;
    uint32_t c = i;
    while (c != 0 && inv->nodes[c].evaluated && inv->nodes[c].received == inv->nodes[c].expected) {
        Node& n = inv->nodes[c];
        const uint32_t p = c & (c - 1);
        Node& pn = inv->nodes[p];
        if (merge_mem(inv, &pn.res, &pn.len, n.res, n.len, &code)) {
            pn.succ += n.succ;
            pn.fail += n.fail;
        } else {
            inv->add_exception(code, false, nullptr);
            pn.fail += n.succ + n.fail;
        }
        n.res = nullptr;
        n.len = 0;
        pn.received |= low_bit(c);
        c = p;
    }
    Node& root = inv->nodes[0];
    return c == 0 && root.evaluated && root.received == root.expected;
}

void run_merge_request(VESKLIB_HANDLE h, Inv* inv) {
    std::vector<uint8_t> part;
    int rc = read_whole(h, inv->p.params_key, &part, nullptr, inv);
    int32_t code = 0;
    if (rc == 1 && !part.empty()) {
        void* buf = Veskpmi_malloc(part.size());
        rc = buf == nullptr ? VESKPMI_ERR_NO_MEMORY : 1;
        if (rc == 1) {
            std::memcpy(buf, part.data(), part.size());
            rc = merge_into_store(h, inv, inv->p.results_key, buf, uint32_t(part.size()), &code);
            Veskpmi_free(buf);
        }
    }
    if (rc == 1) {
        inv->num_succ = 1;
    } else {
        Sys_trace(0, "Tr [pmi-wm 0] %d\n", rc);
        if (rc == 0)
            inv->add_exception(code, false, nullptr);
        inv->num_fail = 1;
    }
    complete(h, inv);
}

void run_invoke_once(VESKLIB_HANDLE h, Inv* inv) {
    void* res = nullptr;
    uint32_t len = 0;
    const int32_t code = inv->eval(nullptr, 0, inv->params, inv->params_len, &res, &len);
    if (code != 0) {
        VESK_OBJKEY zero{};
        inv->add_exception(code, true, &zero);
        Veskpmi_free(res);
        inv->num_fail = 1;
    } else {
        int32_t mcode = 0;
        int rc = merge_into_store(h, inv, inv->p.results_key, res, len, &mcode);
        Veskpmi_free(res);
        if (rc == 1) {
            inv->num_succ = 1;
        } else {
            Sys_trace(0, "Tr [pmi-weio 1] %d\n", rc);
            if (rc == 0)
                inv->add_exception(mcode, false, nullptr);
            inv->num_fail = 1;
        }
    }
    complete(h, inv);
}

void worker_thread(uint32_t index) {
    ThreadState st{index};
    t_state = &st;
    VESKLIB_HANDLE h = VESKLIB_NULL_HANDLE;
    for (;;) {
        Work w = ws().work.pop();
        Inv* inv = w.inv;
        if (h == VESKLIB_NULL_HANDLE && (h = open_handle()) == VESKLIB_NULL_HANDLE)
            Sys_trace(0, "Tr [pmi-tw 1]\n");
        st.inv = inv;
        if (inv->merge_request()) {
            run_merge_request(h, inv);
        } else if (inv->invoke_once()) {
            run_invoke_once(h, inv);
        } else {
            st.key = &inv->keys[w.index];
            void* res = nullptr;
            uint32_t len = 0;
            const bool ok = h != VESKLIB_NULL_HANDLE && evaluate(h, inv, w.index, &res, &len);
            if (h == VESKLIB_NULL_HANDLE)
                inv->add_exception(VESKPMI_ERR_CANT_OPEN_HANDLE, true, &inv->keys[w.index]);
            st.key = nullptr;
            if (merge_up(inv, w.index, res, len, ok))
                finish_tree(h, inv);
        }
        st.inv = nullptr;
    }
}

// ---- initialisation
// -------------------------------------------------------------------------------------------

int init_worker(uint32_t requested) {
    WorkerState& s = ws();
    std::lock_guard<std::mutex> g(s.init_lock);
    if (s.init)
        return 1;
    Vesklib_use_large_keys();
    uint32_t n;
    if (veskpmi_in_svc.load()) {
        n = 1;
    } else if (requested != 0) {
        n = requested;
    } else {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        n = cpus <= 0 ? 2 : std::min<uint32_t>(uint32_t(cpus) + 1, 32);
    }
    try {
        std::thread(dispatcher).detach();
        for (uint32_t i = 0; i < n; ++i)
            std::thread(worker_thread, i).detach();
    } catch (...) {
        Sys_trace(0, "Tr [pmi-wie 2]\n");
        return VESKPMI_ERR_CANT_START_THREAD;
    }
    s.nthreads = n;
    s.init = true;
    Sys_trace(0, "Veskpmi worker: initialized for use with %u worker thread(s).\n", n);
    return 1;
}

int event_cb(const uint8_t*, uint32_t code, VESK_OBJKEY key) {
    if (code == VESKLIB_EVENT_IG_STOP) {
        WorkerState& s = ws();
        std::lock_guard<std::mutex> g(s.ig_lock);
        if (s.ig_serving) {
            Sys_trace(0, "Veskpmi worker: invocation grid %u stops.\n", key.obj_id.u32_comp[0]);
            s.ig_serving = false;
            s.ig_cv.notify_all();
            return 1;
        }
    }
    Sys_trace(0, "Tr [pmi-eec 0] %d %u %u\n", -1, code, key.app_id);
    return -1;
}

int invoke_cb(const uint8_t* guid, VESKLIB_INVOKE_PARAMS* params) {
    if (guid == nullptr || std::memcmp(guid, kGuid, sizeof kGuid) != 0 || params == nullptr)
        return -2; // not an invocation this module started
    auto inv = std::make_unique<Inv>();
    inv->p = *params;
    const uint32_t secs = params->timeout_s == 0 ? 3600 : params->timeout_s;
    inv->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    if (!inv->merge_request()) {
        if (params->num_keys == 0 || (inv->invoke_once() && params->num_keys != 1))
            return -3;
        try {
            inv->keys.resize(params->num_keys);
        } catch (...) {
            Sys_trace(0, "Tr [pmi-ic 0]\n");
            return -4;
        }
        int rc = Vesklib_get_invoke_keys(params->context, inv->keys.data(), params->num_keys);
        if (rc != 1) {
            Sys_trace(0, "Tr [pmi-ic 2] %d\n", rc);
            return -3;
        }
    }
    ws().accepted.push(inv.release());
    return 3;
}

bool app_id_ok(uint32_t app) {
    return app <= kMaxAppId || app == VESKPMI_APPID_SYSTEM_BACKREST;
}

int start_stop(uint32_t app_id, bool start) {
    if (!app_id_ok(app_id))
        return VESKPMI_ERR_BAD_ARGS_APP_ID;
    int rc = Veskpmi_worker_init_svc();
    if (rc != 1)
        return rc;
    VESKLIB_HANDLE h = open_handle();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Tr [pmi-wsta 1]\n");
        return VESKPMI_ERR_CANT_OPEN_HANDLE;
    }
    int result = 1;
    if (start && (rc = Veskpmi_worker_register_app_name(h, app_id)) != 1) {
        Sys_trace(0, "Tr [pmi-wsta 2] %d\n", rc);
        result = rc;
    }
    rc = start ? Vesklib_start_app_event_handling(h, app_id) : Vesklib_stop_app_event_handling(h, app_id);
    if (rc != 1 && result == 1)
        result = rc;
    rc = Vesklib_close(h);
    if (rc != 1 && result == 1)
        result = rc;
    if (start)
        Sys_trace(0,
                  result == 1
                      ? "Veskpmi worker: started invocation handling for app id %d.\n"
                      : "Veskpmi worker: Warning: could not start invocation handling for app id %d.\n",
                  (int)app_id);
    return result;
}

} // namespace

extern "C" int Veskpmi_worker_register_eval_func(VESKPMI_EVAL_FUNC fn, uint32_t id, uint32_t app) {
    return register_func(reinterpret_cast<void*>(fn), id, app, kTypeEval);
}
extern "C" int Veskpmi_worker_register_invoke_once_eval_func(VESKPMI_EVAL_FUNC fn, uint32_t id,
                                                             uint32_t app) {
    return register_func(reinterpret_cast<void*>(fn), id, app, kTypeEvalOnce);
}
extern "C" int Veskpmi_worker_register_merge_func(VESKPMI_MERGE_FUNC fn, uint32_t id, uint32_t app) {
    return register_func(reinterpret_cast<void*>(fn), id, app, kTypeMerge);
}

extern "C" int Veskpmi_worker_init_ext(uint32_t thread_count) {
    int rc = Vesklib_init();
    return rc != 1 ? rc : init_worker(thread_count);
}

extern "C" int Veskpmi_worker_init_svc(void) {
    int rc = Vesklib_init();
    if (rc != 1)
        return rc;
    if ((rc = init_worker(0)) != 1)
        return rc;
    WorkerState& s = ws();
    std::lock_guard<std::mutex> g(s.init_lock);
    if (s.cb_registered)
        return 1;
    rc = Vesklib_register_cb(VESKLIB_CB_TYPE_EVENT_EXT, reinterpret_cast<VESKLIB_CB>(event_cb));
    if (rc != 1) {
        Sys_trace(0, "Tr [pmi-wis 1] %d\n", rc);
        return rc;
    }
    rc = Vesklib_register_cb(VESKLIB_CB_TYPE_INVOKE_EXT, reinterpret_cast<VESKLIB_CB>(invoke_cb));
    if (rc != 1) {
        Sys_trace(0, "Tr [pmi-wis 2] %d\n", rc);
        return rc;
    }
    s.cb_registered = true;
    return 1;
}

extern "C" int Veskpmi_worker_start(uint32_t app_id) {
    return start_stop(app_id, true);
}
extern "C" int Veskpmi_worker_init(uint32_t app_id) {
    return start_stop(app_id, true);
}
extern "C" int Veskpmi_worker_stop(uint32_t app_id) {
    return start_stop(app_id, false);
}

extern "C" int Veskpmi_worker_register_app_name(VESKLIB_HANDLE h, uint32_t app_id) {
    const char* name = app_id == VESKPMI_APPID_SYSTEM_BACKREST ? "__VESK_appname_system_backrest"
                       : app_id == VESKPMI_APPID_INVOKE_ONCE   ? "__VESK_appname_invoke_once"
                                                               : nullptr;
    if (name == nullptr)
        return 1;
    uint32_t id = 0;
    int rc = Vesklib_register_appname_hdl(h, name, uint32_t(std::strlen(name)), &id);
    if (rc == VESKLIB_ERR_APPNAME_IN_USE)
        return 1;
    return rc;
}

extern "C" int Veskpmi_worker_run_ig(uint32_t grid_id, uint32_t grid_type) {
    if (grid_id == 0 || grid_type < MGTI_IG_TYPE_DOTNET || grid_type > MGTI_IG_TYPE_BOOTSTRAP)
        return VESKPMI_ERR_BAD_ARGS_APP_ID;
    int rc = Veskpmi_worker_init_svc();
    if (rc != 1)
        return rc;
    WorkerState& s = ws();
    {
        std::lock_guard<std::mutex> g(s.ig_lock);
        s.ig_serving = true;
    }
    VESK_OBJKEY key{};
    key.app_id = MGTI_APPID_SYSTEM_INVGRID;
    key.obj_id.u32_comp[0] = grid_id;
    key.obj_id.u32_comp[1] = grid_type;
    key.obj_id.u32_comp[2] = kGridObjTag;
    VESKLIB_HANDLE h = open_handle();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Tr [pmi-wig 0]\n");
        return VESKPMI_ERR_CANT_OPEN_HANDLE;
    }
    rc = Vesklib_start_ig_event_handling(h, key);
    Vesklib_close(h);
    if (rc != 1) {
        Sys_trace(0, "Veskpmi worker: Warning: could not start serving invocation grid %u (%d).\n", grid_id,
                  rc);
        std::lock_guard<std::mutex> g(s.ig_lock);
        s.ig_serving = false;
        return rc;
    }
    Sys_trace(0, "Veskpmi worker: serving invocation grid %u.\n", grid_id);
    std::unique_lock<std::mutex> g(s.ig_lock);
    s.ig_cv.wait(g, [&s] { return !s.ig_serving; });
    return 1;
}

extern "C" int Veskpmi_get_key(VESK_OBJKEY* key_out) {
    if (t_state == nullptr) {
        Sys_trace(0, "Tr [pmi-wtsg 1]\n");
        return VESKPMI_ERR_NOT_WORKER_THREAD;
    }
    if (key_out == nullptr)
        return VESKPMI_ERR_BAD_ARGS_NULL;
    if (t_state->key != nullptr)
        *key_out = *t_state->key;
    else
        std::memset(key_out, 0, sizeof *key_out);
    return 1;
}

extern "C" int Veskpmi_get_worker_thread_index(void) {
    if (t_state == nullptr)
        return VESKPMI_ERR_NOT_WORKER_THREAD;
    return int(t_state->index);
}

extern "C" int Veskpmi_worker_get_svr_host_id(uint32_t* id_out) {
    if (t_state == nullptr || t_state->inv == nullptr)
        return VESKPMI_ERR_NOT_WORKER_THREAD;
    if (id_out == nullptr)
        return VESKPMI_ERR_BAD_ARGS_NULL;
    *id_out = t_state->inv->p.results_key.obj_id.u32_comp[1];
    return 1;
}

extern "C" int Veskpmi_get_worker_thread_count(void) {
    int rc = Vesklib_init();
    if (rc != 1)
        return rc;
    if ((rc = init_worker(0)) != 1)
        return rc;
    return int(ws().nthreads);
}
