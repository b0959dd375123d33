// pmicli: the invoker of parallel method invocation. Veskpmi_invoke checks its arguments, puts parameters
// of up to 32 bytes inline in the request (longer ones in a temporary parameters object), sends the
// invocation through the caller's handle, then reads and removes the results and exceptions objects the
// servers name and hands their contents to the caller. Nothing the call created is left behind: the
// parameters object is removed on every path after it was stored.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "client/storlib_int.h"
#include "vesk/veskpmi.h"

extern "C" void Vesklib_use_large_keys(void);

namespace {

constexpr unsigned kOriginMalloc = 216;
constexpr uint32_t kParamsObjTag = 0xBDBD2121u;
constexpr uint32_t kAppInvgrid = 0x30000000u;
constexpr uint32_t kMaxAppId = 0x0FFFFFFFu;
constexpr uint32_t kQuerySpecLen = sizeof(VESKPMI_QUERY_SPEC);
constexpr int kMaxKeyRetries = 1000;

static_assert(sizeof(VESKPMI_QUERY_SPEC) == 328 && sizeof(VESKPMI_EXCEPTION) == 48);
static_assert(offsetof(VESKPMI_EXCEPTION, key) == 8);

// The parameters header that heads the parameters wherever they travel.
struct PARAMS_EXT {
    uint32_t event_app_id;
    uint8_t params_len;
    uint8_t ignore_sliding_timeouts;
    uint8_t is_singleton;
    uint8_t reserved;
};
static_assert(sizeof(PARAMS_EXT) == 8);

std::mutex g_rand_lock;
std::mt19937_64* g_rand = nullptr;

uint64_t random_word() {
    std::lock_guard<std::mutex> g(g_rand_lock);
    if (g_rand == nullptr) {
        std::random_device rd;
        const uint64_t seed = (uint64_t(rd()) << 32) ^ rd() ^
                              uint64_t(Vesklib_get_host_addr()) * getpid() * uint64_t(time(nullptr));
        g_rand = new std::mt19937_64(seed);
    }
    return (*g_rand)();
}

bool app_ok(uint32_t app) {
    return app <= kMaxAppId || app == VESKPMI_APPID_INVOKE_ONCE || (app & 0xF0000000u) == 0xD0000000u ||
           app == VESKPMI_ALL_APP_IDS;
}

bool event_app_ok(uint32_t app) {
    return app <= kMaxAppId || app == VESKPMI_APPID_INVOKE_ONCE || app == VESKPMI_APPID_SYSTEM_BACKREST;
}

int check_query(const VESKPMI_INVOKE_ARGS& a) {
    switch (a.use_query_spec) {
    case VESKPMI_QUERY_INDEX: {
        if (a.query_spec_len != kQuerySpecLen || a.pquery_spec == nullptr)
            return VESKPMI_ERR_BAD_ARGS_QUERY;
        VESKPMI_QUERY_SPEC q;
        std::memcpy(&q, a.pquery_spec, sizeof q);
        if (q.num_index_specs > 8 || q.match_all > 1)
            return VESKPMI_ERR_BAD_ARGS_QUERY;
        for (uint32_t i = 0; i < q.num_index_specs; ++i)
            if (q.index_spec[i].index > 7 || q.index_spec[i].flags > 1)
                return VESKPMI_ERR_BAD_ARGS_QUERY;
        return 1;
    }
    case VESKPMI_QUERY_BLOB:
        return a.query_spec_len != 0 && a.pquery_spec != nullptr ? 1 : VESKPMI_ERR_BAD_ARGS_QUERY;
    default:
        return a.query_spec_len == 0 && a.pquery_spec == nullptr ? 1 : VESKPMI_ERR_BAD_ARGS_QUERY;
    }
}

int check_args(VESKLIB_HANDLE h, const VESKPMI_INVOKE_ARGS* a, const VESKPMI_INVOKE_EXT_ARGS* e) {
    int rc = Vesklib_handle_ready(h);
    if (rc != 1)
        return rc;
    if (a == nullptr || e == nullptr)
        return VESKPMI_ERR_BAD_ARGS_NULL;
    if (!app_ok(a->app_id))
        return VESKPMI_ERR_BAD_ARGS_APP_ID;
    if (a->func_id_eval >= VESKPMI_NUM_FUNC_IDS || a->func_id_merge >= VESKPMI_NUM_FUNC_IDS)
        return VESKPMI_ERR_BAD_ARGS_FUNC_ID;
    if ((a->pparams_obj == nullptr) != (a->params_obj_len == 0))
        return VESKPMI_ERR_BAD_ARGS_PARAMS;
    if (a->use_query_spec > VESKPMI_QUERY_BLOB)
        return VESKPMI_ERR_BAD_ARGS_BOOL;
    if ((rc = check_query(*a)) != 1)
        return rc;
    if (!event_app_ok(e->event_app_id))
        return VESKPMI_ERR_BAD_ARGS_APP_ID;
    if (a->use_exceptions > 1)
        return VESKPMI_ERR_BAD_ARGS_BOOL;
    return 1;
}

uint32_t timeout_minutes(uint32_t secs) {
    const uint64_t m = (uint64_t(secs) + 60 + 59) / 60;
    return m > 65535 ? 65535 : uint32_t(m);
}

// Stores the parameters in a temporary object under a fresh random key: 1 with *pkey, or the failure.
int store_params(VESKLIB_HANDLE h, const VESKPMI_INVOKE_ARGS& a, const PARAMS_EXT& x, VESK_OBJKEY* pkey) {
    const uint64_t len = uint64_t(sizeof x) + a.params_obj_len;
    auto* buf = static_cast<uint8_t*>(Sys_malloc(len, 209));
    if (buf == nullptr)
        return VESKPMI_ERR_NO_MEMORY;
    std::memcpy(buf, &x, sizeof x);
    std::memcpy(buf + sizeof x, a.pparams_obj, a.params_obj_len);
    int rc = VESKLIB_ERR_OBJ_EXISTS;
    for (int i = 0; i < kMaxKeyRetries && rc == VESKLIB_ERR_OBJ_EXISTS; ++i) {
        VESK_OBJKEY k{};
        k.app_id = kAppInvgrid;
        k.flags = VESK_OBJKEY_FLAG_EXT_ID;
        k.ext_obj_id.u64_comp[0] = random_word();
        k.ext_obj_id.u64_comp[1] = random_word();
        k.obj_id.u32_comp[0] = kParamsObjTag;
        k.obj_id.u32_comp[1] = 3;
        k.obj_id.u64_comp[1] = random_word();
        rc = Vesklib_store_obj(h, 0, buf, uint32_t(len), timeout_minutes(a.timeout_s), k);
        if (rc == 1)
            *pkey = k;
    }
    Sys_free(buf);
    if (rc != 1)
        Sys_trace(0, "Tr [pmi-ie 2] %d\n", rc);
    return rc;
}

// Reads an object whole into a new buffer (NULL for an empty one), then removes it. 1, or the failure.
int take_object(VESKLIB_HANDLE h, const VESK_OBJKEY& k, void** pbuf, uint32_t* plen) {
    *pbuf = nullptr;
    *plen = 0;
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, k);
    if (rc != 1)
        return rc;
    void* buf = nullptr;
    if (len != 0) {
        buf = Veskpmi_malloc(len);
        if (buf == nullptr) {
            Vesklib_flush_read_data(h);
            return VESKPMI_ERR_NO_MEMORY;
        }
        rc = Vesklib_get_read_data(h, buf, len);
        if (rc != 1) {
            Veskpmi_free(buf);
            return rc;
        }
    }
    rc = Vesklib_remove_obj(h, 0, k);
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND)
        Sys_trace(0, "Tr [pmi-ipo 2] %d\n", rc);
    *pbuf = buf;
    *plen = len;
    return 1;
}

// Builds the request (header and query part) into req. Its length.
uint32_t build_request(const VESKPMI_INVOKE_ARGS& a, const VESKPMI_INVOKE_EXT_ARGS& e, const PARAMS_EXT& x,
                       const VESK_OBJKEY* params_key, uint8_t* req) {
    VESK_INDEX_HDR q;
    std::memset(&q, 0, sizeof q);
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = a.app_id;
    q.invoke_op = a.func_id_eval;
    q.merge_op = a.func_id_merge;
    q.timeout_s = a.timeout_s;
    q.event_app_id = e.event_app_id;
    q.invgrid_id = e.invgrid_id;
    uint32_t len = sizeof q;
    if (a.use_query_spec == VESKPMI_QUERY_INDEX) {
        VESKPMI_QUERY_SPEC s;
        std::memcpy(&s, a.pquery_spec, sizeof s);
        q.num_index = s.num_index_specs;
        q.reserved1 = s.match_all;
        std::memcpy(req + len, s.index_spec, s.num_index_specs * sizeof(VESK_INDEX_SPEC));
        len += s.num_index_specs * sizeof(VESK_INDEX_SPEC);
    } else if (a.use_query_spec == VESKPMI_QUERY_BLOB) {
        q.num_index = a.query_spec_len;
        q.reserved1 = VESKLIB_QUERY_USE_QUERY_SPEC;
        std::memcpy(req + len, a.pquery_spec, a.query_spec_len);
        len += a.query_spec_len;
    }
    auto* area = reinterpret_cast<uint8_t*>(&q.params_key);
    if (params_key == nullptr) {
        q.immediate_params = VESKLIB_PARAMS_IMMEDIATE;
        std::memcpy(area, &x, sizeof x);
        if (a.params_obj_len != 0)
            std::memcpy(area + sizeof x, a.pparams_obj, a.params_obj_len);
    } else {
        q.immediate_params = VESKLIB_PARAMS_KEY;
        q.params_key = *params_key;
    }
    std::memcpy(req, &q, sizeof q);
    return len;
}

int invoke(VESKLIB_HANDLE h, VESKPMI_INVOKE_ARGS* a, const VESKPMI_INVOKE_EXT_ARGS* e) {
    int rc = Vesklib_init();
    if (rc != 1)
        return rc;
    Vesklib_use_large_keys();
    if ((rc = check_args(h, a, e)) != 1)
        return rc;
    PARAMS_EXT x{e->event_app_id, 0, e->ignore_sliding_timeouts, e->is_singleton, 0};
    VESK_OBJKEY pkey{};
    const bool inline_params = a->params_obj_len <= VESKPMI_MAX_IMMEDIATE_PARAMS_LEN;
    if (inline_params) {
        x.params_len = uint8_t(a->params_obj_len);
    } else if ((rc = store_params(h, *a, x, &pkey)) != 1) {
        return rc;
    }
    const uint64_t req_len =
        sizeof(VESK_INDEX_HDR) +
        (a->use_query_spec == VESKPMI_QUERY_BLOB ? a->query_spec_len : 8 * sizeof(VESK_INDEX_SPEC));
    auto* req = static_cast<uint8_t*>(Sys_malloc(req_len, kOriginMalloc));
    int result = 1;
    VESK_INVOKE_RESULT res{};
    if (req == nullptr) {
        result = VESKLIB_ERR_NO_MEMORY;
    } else {
        const uint32_t len = build_request(*a, *e, x, inline_params ? nullptr : &pkey, req);
        Sys_trace(1, "Veskpmi invoker: starting invocation for app id %d.\n", (int)e->event_app_id);
        uint32_t rlen = 0;
        rc = Vesklib_invoke(h, 0, reinterpret_cast<VESK_INDEX_HDR*>(req), len, &rlen);
        Sys_trace(1, "Veskpmi invoker: finished invocation for app id %d.\n", (int)e->event_app_id);
        Sys_free(req);
        if (rc != 1) {
            result = rc;
        } else if (rlen != sizeof res) {
            if (rlen != 0)
                Vesklib_flush_read_data(h);
            result = VESKLIB_ERR_OP_FAILED;
        } else if ((rc = Vesklib_get_read_data(h, &res, sizeof res)) != 1 ||
                   res.reserved != VESKLIB_INDEX_OP_INVOKE) {
            result = rc != 1 ? rc : VESKLIB_ERR_OP_FAILED;
        }
    }
    // The parameters object goes on every path once it exists.
    if (!inline_params) {
        rc = Vesklib_remove_obj(h, 0, pkey);
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND && result == 1)
            result = rc;
    }
    void* results = nullptr;
    uint32_t results_len = 0;
    VESKPMI_EXCEPTION* exc = nullptr;
    uint32_t exc_len = 0;
    if (result == 1 && !VESK_OBJKEY_IS_NULL(res.results_key)) {
        rc = take_object(h, res.results_key, &results, &results_len);
        if (rc != 1) {
            // The servers have just named the object: not finding or reading it is their failure, the
            // caller's call fails.
            Sys_trace(0, "Tr [pmi-ipo 1] %d\n", rc);
            result = rc == VESKPMI_ERR_NO_MEMORY ? rc : VESKPMI_ERR_RESULTS_UNREADABLE;
        }
    }
    if (res.num_failed != 0 && !VESK_OBJKEY_IS_NULL(res.exceptions_key)) {
        void* buf = nullptr;
        rc = take_object(h, res.exceptions_key, &buf, &exc_len);
        if (rc != 1 && result == 1)
            result = rc == VESKLIB_ERR_OBJ_NOT_FOUND ? VESKLIB_ERR_OP_FAILED : rc;
        if (rc == 1 && exc_len % sizeof(VESKPMI_EXCEPTION) != 0 && result == 1)
            result = VESKPMI_ERR_RESULTS_UNREADABLE;
        exc = static_cast<VESKPMI_EXCEPTION*>(buf);
    }
    if (result != 1) {
        Sys_trace(0, "Tr [pmi-ie 5] %d\n", result);
        Veskpmi_free(results);
        Veskpmi_free(exc);
        return result;
    }
    a->num_successful_out = res.num_successful;
    a->num_failed_out = res.num_failed;
    a->presults_obj_out = results;
    a->results_obj_len_out = results_len;
    a->num_exceptions_out = exc_len / sizeof(VESKPMI_EXCEPTION);
    if (!a->use_exceptions) {
        Veskpmi_free(exc);
        exc = nullptr;
    }
    a->pexceptions_out = exc;
    return 1;
}

} // namespace

extern "C" int Veskpmi_invoke_ext(VESKLIB_HANDLE hdl, VESKPMI_INVOKE_ARGS* args,
                                  const VESKPMI_INVOKE_EXT_ARGS* ext) {
    return invoke(hdl, args, ext);
}

extern "C" int Veskpmi_invoke(VESKLIB_HANDLE hdl, VESKPMI_INVOKE_ARGS* args) {
    if (args == nullptr || args->app_id == VESKPMI_ALL_APP_IDS)
        return VESKLIB_ERR_BAD_ARGS;
    VESKPMI_INVOKE_EXT_ARGS e{args->app_id, 0, 0};
    return invoke(hdl, args, &e);
}

extern "C" void* Veskpmi_malloc(uint64_t size) {
    Sys_util_init();
    void* p = Sys_malloc(size, kOriginMalloc);
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}

extern "C" void Veskpmi_free(void* p) {
    if (p == nullptr)
        return;
    Sys_util_init();
    Sys_free(p);
}
