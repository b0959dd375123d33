// auth_login: the login table object, logins and logouts, the ticket cache and the per-request check (see
// auth.h). Every change of the table is a read-modify-write: load and copy, change the copy, write it back
// with the version it was read at; a write that finds another version (another thread or host changed the
// table meanwhile) starts again from the load.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "auth/auth_int.h"
#include "common/sys_util.h"
#include "common/sys_util_thread.h"

namespace {

constexpr ULONG kMaxAttempts = 249999999;
constexpr ULONG kPurgeAfterS = 172800; // a login expired for more than 48 hours is purged
constexpr ULONG kLargeTable = 1048576;
constexpr ULONG kNoEntry = 0xFFFFFFFFu;

ULONG now_s() {
    return ULONG(std::time(nullptr));
}

VESK_OBJKEY login_key() {
    VESK_OBJKEY k{};
    k.app_id = AUTH_LOGIN_APP;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    return k;
}

using Table = std::vector<AUTH_LOGIN_ENTRY>;

// Login-table order: application, credential length, credential bytes.
int login_cmp(ULONG app_id, const UCHAR* cred, ULONG len, const AUTH_LOGIN_ENTRY& e) {
    if (app_id != e.app_id)
        return app_id < e.app_id ? -1 : 1;
    if (len != e.enc_cred_len)
        return len < e.enc_cred_len ? -1 : 1;
    return std::memcmp(cred, e.enc_cred, len);
}

// The login of (application, credential), or the insertion point with *pfound false.
size_t find_login(const Table& t, ULONG app_id, const UCHAR* cred, ULONG len, bool* pfound) {
    size_t lo = 0, hi = t.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (login_cmp(app_id, cred, len, t[mid]) > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pfound = lo < t.size() && login_cmp(app_id, cred, len, t[lo]) == 0;
    return lo;
}

// The login cache entries follow the cached table (cache_mx taken here).
void cache_sync_logins(Auth_impl* pi) {
    std::unique_lock<std::shared_mutex> g(pi->cache_mx);
    for (auto it = pi->cache.begin(); it != pi->cache.end();)
        it = (it->first & 0xFFFFFFFFu) != 0 ? pi->cache.erase(it) : std::next(it);
    for (size_t i = 0; i < pi->table.size(); ++i) {
        const AUTH_LOGIN_ENTRY& e = pi->table[i];
        // Tickets are unique among the logins this host writes; a table that still holds two logins of one
        // application under one ticket keeps the first, and the other is found again at its next check.
        pi->cache.emplace(Auth_cache_key(e.app_id, e.auth_tkt),
                          Auth_tdsc{e.permissions, e.timeout_s, e.expire_time, ULONG(i)});
    }
}

// Makes a table the cached one (lt_write held).
void table_install(Auth_impl* pi, Table&& t, ULONG ver) {
    {
        std::lock_guard<std::mutex> g(pi->lt_read);
        if (pi->lt_valid && pi->lt_ver == ver)
            return;
        if (pi->lt_valid && !Auth_login_obj_ver_lt(pi->lt_ver, ver))
            Sys_trace(0,
                      "Authorization: login table version %u follows cached version %u; taken as current.\n",
                      ver, pi->lt_ver);
        pi->table.swap(t);
        pi->lt_ver = ver;
        pi->lt_valid = true;
        const bool large = pi->table.size() * sizeof(AUTH_LOGIN_ENTRY) >= kLargeTable;
        if (large && !pi->lt_large)
            Sys_trace(0, "Authorization: the login table holds %u logins (1 MiB or more).\n",
                      unsigned(pi->table.size()));
        pi->lt_large = large;
        cache_sync_logins(pi);
    }
}

int obj_create(Auth_impl* pi) {
    std::lock_guard<std::mutex> g(pi->hdl_mx);
    if (pi->hdl == VESKLIB_NULL_HANDLE)
        return AUTH_ERR_NOT_STARTED;
    int rc = Vesklib_store_obj(pi->hdl, 0, nullptr, 0, 0, login_key());
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS)
        Sys_trace(0, "Tr [auth-loc 0] %d\n", rc);
    return rc;
}

// Brings the cached table up to the object (lt_write held). With a valid cached version the read sends it,
// and an unchanged object comes back without its data: the usual check costs one request and no table.
int obj_load(Auth_impl* pi) {
    for (ULONG attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Table t;
        ULONG ver = 0;
        int rc;
        bool have_valid;
        ULONG have;
        {
            std::lock_guard<std::mutex> r(pi->lt_read);
            have_valid = pi->lt_valid;
            have = pi->lt_ver;
        }
        {
            std::lock_guard<std::mutex> g(pi->hdl_mx);
            if (pi->hdl == VESKLIB_NULL_HANDLE)
                return AUTH_ERR_NOT_STARTED;
            uint32_t len = 0, v = have_valid ? have : 0;
            rc = Vesklib_read_obj_opt(pi->hdl, 0, &len,
                                      have_valid ? VESKLIB_VERSION_OPT_SEND : VESKLIB_VERSION_OPT_NONE, &v,
                                      login_key());
            ver = v;
            if (rc == 1 && have_valid && ver == have) {
                if (len > 0)
                    Vesklib_flush_read_data(pi->hdl);
                return 1; // unchanged
            }
            if (rc == 1 && len > 0) {
                if (len % sizeof(AUTH_LOGIN_ENTRY) != 0) {
                    Vesklib_flush_read_data(pi->hdl);
                    Sys_trace(0, "Authorization: login table of %u bytes refused.\n", len);
                    return AUTH_ERR_NOT_STARTED;
                }
                t.resize(len / sizeof(AUTH_LOGIN_ENTRY));
                rc = Vesklib_get_read_data(pi->hdl, t.data(), len);
                if (rc == 1 && t[0].code != AUTH_LOGIN_ENTRY_CODE) {
                    Sys_trace(0, "Authorization: login table without its code refused.\n");
                    return AUTH_ERR_NOT_STARTED;
                }
            }
        }
        if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
            rc = obj_create(pi);
            if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS)
                return rc;
            continue;
        }
        if (rc != 1) {
            Sys_trace(0, "Tr [auth-lol 0] %d\n", rc);
            return rc;
        }
        table_install(pi, std::move(t), ver);
        return 1;
    }
    return AUTH_ERR_NOT_STARTED;
}

// Load and copy: the cached table after a load, and its version.
int load_copy(Auth_impl* pi, Table* pt, ULONG* pver) {
    std::lock_guard<std::mutex> w(pi->lt_write);
    int rc = obj_load(pi);
    if (rc != 1)
        return rc;
    std::lock_guard<std::mutex> r(pi->lt_read);
    *pt = pi->table;
    *pver = pi->lt_ver;
    return 1;
}

// Writes a changed copy back: 1, -120 (the object moved on: reload and repeat), -109, or a failure.
int obj_update(Auth_impl* pi, Table&& t, ULONG ver) {
    std::lock_guard<std::mutex> w(pi->lt_write);
    {
        std::lock_guard<std::mutex> r(pi->lt_read);
        if (!pi->lt_valid || pi->lt_ver != ver)
            return VESKLIB_ERR_VERSION_MISMATCH;
    }
    uint32_t newver = ver, status = 0;
    int rc;
    {
        std::lock_guard<std::mutex> g(pi->hdl_mx);
        if (pi->hdl == VESKLIB_NULL_HANDLE)
            return AUTH_ERR_NOT_STARTED;
        rc = Vesklib_put_obj_ext_opt(
            pi->hdl, 0, 0, t.empty() ? nullptr : t.data(), uint32_t(t.size() * sizeof(AUTH_LOGIN_ENTRY)),
            VESKLIB_PUT_UPDATE | VESKLIB_PUT_CHECK_VERSION, login_key(), nullptr, nullptr, &status, &newver);
    }
    if (rc == 1) {
        table_install(pi, std::move(t), newver);
        return 1;
    }
    if (rc != VESKLIB_ERR_VERSION_MISMATCH && rc != VESKLIB_ERR_OBJ_NOT_FOUND)
        Sys_trace(0, "Tr [auth-lou 0] %d\n", rc);
    return rc;
}

bool retry(int rc) {
    return rc == VESKLIB_ERR_VERSION_MISMATCH || rc == VESKLIB_ERR_OBJ_NOT_FOUND;
}

// Activation (svc_mx held): the handle, the object, its first load.
int activate_locked(AUTH_STATE* pauth) {
    Auth_impl* pi = pauth->pimpl;
    if (pi->active.load() || !pi->in_use.load() || !pi->started.load())
        return 1;
    {
        std::lock_guard<std::mutex> g(pi->hdl_mx);
        if (pi->hdl == VESKLIB_NULL_HANDLE)
            pi->hdl = Vesklib_open();
        if (pi->hdl == VESKLIB_NULL_HANDLE)
            return AUTH_ERR_HANDLE;
    }
    pi->active.store(true);
    int rc = obj_create(pi);
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS)
        return rc;
    std::lock_guard<std::mutex> w(pi->lt_write);
    return obj_load(pi);
}

int activate(AUTH_STATE* pauth) {
    Auth_impl* pi = pauth->pimpl;
    if (pi->active.load())
        return 1;
    std::lock_guard<std::mutex> g(pi->svc_mx);
    return activate_locked(pauth);
}

// The checks every call on the login table makes first: the state with its table active, or null with
// *prc the call's answer (1 when authorization is not in use: there is nothing to do).
Auth_impl* login_table_ready(AUTH_STATE* pauth, int* prc) {
    Auth_impl* pi = Auth_impl_of(pauth);
    *prc = 1;
    if (pi == nullptr || !pi->in_use.load())
        return nullptr;
    if (!pi->started.load()) {
        *prc = AUTH_ERR_NOT_STARTED;
        return nullptr;
    }
    *prc = activate(pauth);
    return *prc == 1 ? pi : nullptr;
}

// A ticket no live login holds, drawn from the system's random source: tickets cannot be guessed from the
// time, the host or a counter.
ULONG draw_ticket(const Table& t) {
    for (;;) {
        ULONG v = 0;
        if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v))
            continue;
        if (v == MGTI_NULL_AUTH_TKT || v == MGTI_MGT_AUTH_TKT)
            continue;
        bool used = false;
        for (const AUTH_LOGIN_ENTRY& e : t)
            used = used || e.auth_tkt == v;
        if (!used)
            return v;
    }
}

int perm_answer(ULONG have, ULONG need) {
    return (have & need) == need ? 1 : AUTH_ERR_NO_PERMISSION;
}

// Fills an entry of a new login.
void fill_login(AUTH_LOGIN_ENTRY* e, ULONG app_id, ULONG tkt, ULONG perms, ULONG timeout_s, ULONG now,
                const char* user, ULONG user_len, const UCHAR* cred, ULONG cred_len) {
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->code = AUTH_LOGIN_ENTRY_CODE;
    e->app_id = app_id;
    e->auth_tkt = tkt;
    e->permissions = perms;
    e->timeout_s = timeout_s;
    e->expire_time = now + timeout_s;
    e->user_name_len = user_len;
    std::memcpy(e->user_name, user, user_len);
    e->enc_cred_len = cred_len;
    std::memcpy(e->enc_cred, cred, cred_len);
}

// The expired login of a ticket renewed, or removed when its credential no longer grants anything.
int renew(AUTH_STATE* pauth, ULONG app_id, ULONG tkt, ULONG need, ULONG now) {
    Auth_impl* pi = pauth->pimpl;
    bool have_answer = false;
    ULONG nperms = 0, ntimeout = 0;
    for (ULONG attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Table t;
        ULONG ver = 0;
        int rc = load_copy(pi, &t, &ver);
        if (rc != 1)
            return rc;
        size_t i = 0;
        while (i < t.size() && !(t[i].app_id == app_id && t[i].auth_tkt == tkt))
            ++i;
        if (i == t.size())
            return AUTH_ERR_BAD_TICKET;
        AUTH_LOGIN_ENTRY& e = t[i];
        if (Auth_login_is_valid(pauth, e.timeout_s, e.expire_time, now))
            return perm_answer(e.permissions, need);
        if (!have_answer) {
            bool has_name = false;
            rc =
                Auth_check_enc_cred(pauth, app_id, e.enc_cred, e.enc_cred_len, &has_name, &nperms, &ntimeout);
            if (rc != 1)
                return rc;
            have_answer = true;
        }
        if (nperms != 0) {
            e.permissions = nperms;
            e.timeout_s = ntimeout;
            e.expire_time = now + ntimeout;
        } else {
            t.erase(t.begin() + long(i));
        }
        rc = obj_update(pi, std::move(t), ver);
        if (retry(rc))
            continue;
        if (rc != 1)
            return rc;
        return nperms != 0 ? perm_answer(nperms, need) : AUTH_ERR_BAD_TICKET;
    }
    return AUTH_ERR_BAD_TICKET;
}

// A read-modify-write of the table with change(t) returning whether it changed anything.
template <class Change> int modify(Auth_impl* pi, Change&& change) {
    for (ULONG attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Table t;
        ULONG ver = 0;
        int rc = load_copy(pi, &t, &ver);
        if (rc != 1)
            return rc;
        if (!change(t))
            return 1;
        rc = obj_update(pi, std::move(t), ver);
        if (!retry(rc))
            return rc;
    }
    return AUTH_ERR_NOT_STARTED;
}

bool selected(const AUTH_LOGIN_ENTRY& e, ULONG app_id, const char* user) {
    if (app_id != AUTH_ALL_APPS && e.app_id != app_id)
        return false;
    return user == nullptr ||
           (std::strlen(user) == e.user_name_len && std::memcmp(user, e.user_name, e.user_name_len) == 0);
}

} // namespace

bool Auth_login_is_valid(const AUTH_STATE* pauth, ULONG timeout_s, ULONG expire_time, ULONG now) {
    const ULONG m = timeout_s >= 48 ? pauth->expire_margin_s : 0;
    return now < expire_time - m;
}

void Auth_cache_sync_list(Auth_impl* pi, const std::vector<AUTH_LIST_ENTRY>& list) {
    std::unique_lock<std::shared_mutex> g(pi->cache_mx);
    for (auto it = pi->cache.begin(); it != pi->cache.end();)
        it = (it->first & 0xFFFFFFFFu) == 0 ? pi->cache.erase(it) : std::next(it);
    for (const AUTH_LIST_ENTRY& e : list)
        if (e.entry_type == ALET_NAME)
            pi->cache.emplace(Auth_cache_key(e.app_id, MGTI_NULL_AUTH_TKT), Auth_tdsc{0, 0, 0, kNoEntry});
}

void Auth_prune_logins(AUTH_STATE* pauth, const std::vector<AUTH_LIST_ENTRY>& list) {
    Auth_impl* pi = pauth->pimpl;
    const ULONG now = now_s();
    int rc = modify(pi, [&](Table& t) {
        bool changed = false;
        for (size_t i = 0; i < t.size();) {
            AUTH_LOGIN_ENTRY& e = t[i];
            bool found = false;
            const size_t ni = Auth_find_name(list, e.app_id, &found);
            if (!found) {
                t.erase(t.begin() + long(i));
                changed = true;
                continue;
            }
            const ULONG method = list[ni].ui0;
            if (method == MGTI_AUTH_METHOD_CUSTOM) {
                ++i;
                continue;
            }
            bool ufound = false;
            size_t ui = 0;
            if (e.enc_cred_len == MGTI_DEF_ENC_CRED_LEN)
                ui = Auth_find_user(list, ni, e.enc_cred, &ufound);
            if (ufound) {
                e.permissions = list[ui].ui0;
                e.timeout_s = list[ui].ui1;
                e.expire_time = now + e.timeout_s;
                changed = true;
                ++i;
            } else if (method == MGTI_AUTH_METHOD_DEFAULT) {
                t.erase(t.begin() + long(i));
                changed = true;
            } else {
                ++i;
            }
        }
        return changed;
    });
    if (rc != 1)
        Sys_trace(0, "Tr [auth-prn 0] %d\n", rc);
}

int Auth_svc_start(AUTH_STATE* pauth) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return AUTH_ERR_NOT_STARTED;
    std::lock_guard<std::mutex> g(pi->svc_mx);
    pi->started.store(true);
    return 1;
}

void Auth_svc_stop(AUTH_STATE* pauth) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(pi->svc_mx);
        pi->started.store(false);
        pi->active.store(false);
        {
            std::lock_guard<std::mutex> h(pi->hdl_mx);
            if (pi->hdl != VESKLIB_NULL_HANDLE)
                Vesklib_close(pi->hdl);
            pi->hdl = VESKLIB_NULL_HANDLE;
        }
        std::lock_guard<std::mutex> w(pi->lt_write);
        std::lock_guard<std::mutex> r(pi->lt_read);
        pi->lt_ver = 0;
        pi->lt_valid = false;
    }
    // A purge thread still at work finds the handle closed at its next request to the store and ends; it
    // must not outlive the service it works through. Waited for with no other lock of the module held: the
    // thread takes them on its way out.
    std::unique_lock<std::mutex> p(pi->purge_mx);
    pi->purge_cv.wait(p, [pi] { return pi->purgers == 0; });
}

int Auth_svc_check_tkt(AUTH_STATE* pauth, ULONG app_id, ULONG auth_tkt, ULONG permissions, bool mgt_trusted) {
    SYS_ASSERT(pauth != nullptr);
    SYS_ASSERT(permissions != 0 && (permissions & ~VESKAUTH_PERMISSION_MASK_VALID) == 0);
    if (auth_tkt == MGTI_MGT_AUTH_TKT) {
        if (mgt_trusted)
            return 1;
        auth_tkt = MGTI_NULL_AUTH_TKT; // from elsewhere the constant is no ticket at all
    }
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr || !pi->in_use.load(std::memory_order_relaxed) ||
        !pi->started.load(std::memory_order_relaxed))
        return auth_tkt == MGTI_NULL_AUTH_TKT ? 1 : AUTH_ERR_BAD_TICKET;
    int rc = activate(pauth);
    if (rc != 1)
        return rc;
    const ULONG now = now_s();
    {
        std::shared_lock<std::shared_mutex> g(pi->cache_mx);
        auto it = pi->cache.find(Auth_cache_key(app_id, auth_tkt));
        if (it == pi->cache.end()) {
            if (auth_tkt == MGTI_NULL_AUTH_TKT)
                return 1; // an application without a name entry
        } else {
            if (auth_tkt == MGTI_NULL_AUTH_TKT)
                return AUTH_ERR_BAD_TICKET; // the application needs a login
            const Auth_tdsc& d = it->second;
            if (Auth_login_is_valid(pauth, d.timeout_s, d.expire_time, now))
                return perm_answer(d.permissions, permissions);
        }
    }
    return renew(pauth, app_id, auth_tkt, permissions, now);
}

int Auth_svc_log_in(AUTH_STATE* pauth, ULONG app_id, const char* user, ULONG user_len, const UCHAR* cred,
                    ULONG cred_len, ULONG* ptkt) {
    *ptkt = MGTI_NULL_AUTH_TKT;
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr || !pi->in_use.load() || !pi->started.load())
        return AUTH_ERR_APP_NO_AUTH;
    SYS_ASSERT(user_len <= MGTI_MAX_USER_NAME_LEN && cred_len >= 1 && cred_len <= MGTI_MAX_ENC_CRED_LEN);
    int rc = activate(pauth);
    if (rc != 1)
        return rc;
    const ULONG now = now_s();
    bool have_answer = false, has_name = false;
    ULONG perms = 0, timeout = 0;
    for (ULONG attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Table t;
        ULONG ver = 0;
        rc = load_copy(pi, &t, &ver);
        if (rc != 1)
            return rc;
        bool found = false;
        const size_t i = find_login(t, app_id, cred, cred_len, &found);
        if (found && Auth_login_is_valid(pauth, t[i].timeout_s, t[i].expire_time, now)) {
            *ptkt = t[i].auth_tkt;
            return 1;
        }
        if (!have_answer) {
            rc = Auth_check_enc_cred(pauth, app_id, cred, cred_len, &has_name, &perms, &timeout);
            if (rc != 1)
                return rc;
            have_answer = true;
        }
        const int refused = has_name ? AUTH_ERR_LOGIN_REJECTED : AUTH_ERR_APP_NO_AUTH;
        ULONG tkt = MGTI_NULL_AUTH_TKT;
        if (perms == VESKAUTH_PERMISSION_BIT_NONE) {
            if (!found)
                return refused;
            t.erase(t.begin() + long(i));
        } else if (found) {
            t[i].permissions = perms;
            t[i].timeout_s = timeout;
            t[i].expire_time = now + timeout;
            tkt = t[i].auth_tkt;
        } else {
            tkt = draw_ticket(t);
            AUTH_LOGIN_ENTRY e;
            fill_login(&e, app_id, tkt, perms, timeout, now, user, user_len, cred, cred_len);
            t.insert(t.begin() + long(i), e);
        }
        rc = obj_update(pi, std::move(t), ver);
        if (retry(rc))
            continue;
        if (rc != 1)
            return rc;
        if (tkt == MGTI_NULL_AUTH_TKT)
            return refused;
        *ptkt = tkt;
        return 1;
    }
    return AUTH_ERR_NOT_STARTED;
}

int Auth_svc_log_out(AUTH_STATE* pauth, ULONG app_id, const UCHAR* cred, ULONG cred_len, ULONG tkt) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr || !pi->in_use.load() || !pi->started.load())
        return 1;
    int rc = activate(pauth);
    if (rc != 1)
        return rc;
    return modify(pi, [&](Table& t) {
        bool found = false;
        const size_t i = find_login(t, app_id, cred, cred_len, &found);
        if (!found || t[i].auth_tkt != tkt)
            return false;
        t.erase(t.begin() + long(i));
        return true;
    });
}

int Auth_svc_list_logins(AUTH_STATE* pauth, ULONG app_id, const char* user,
                         std::vector<MGTI_AUTH_LIST>* pout) {
    pout->clear();
    int rc = 1;
    Auth_impl* pi = login_table_ready(pauth, &rc);
    if (pi == nullptr)
        return rc;
    Table t;
    ULONG ver = 0;
    rc = load_copy(pi, &t, &ver);
    if (rc != 1)
        return rc;
    const std::vector<AUTH_LIST_ENTRY> list = Auth_list_snapshot(pi);
    for (const AUTH_LOGIN_ENTRY& e : t) {
        if (!selected(e, app_id, user))
            continue;
        bool found = false;
        const size_t ni = Auth_find_name(list, e.app_id, &found);
        if (!found)
            continue; // its application left the list: the pruning removes it
        MGTI_AUTH_LIST r{};
        r.app_id = e.app_id;
        r.entry_type = ALET_NAME;
        r.permissions = e.permissions;
        r.timeout_s = e.timeout_s;
        r.expire_time = e.expire_time;
        std::snprintf(r.app_name, sizeof r.app_name, "%s", list[ni].papp_name);
        std::memcpy(r.user_name, e.user_name, std::min<size_t>(e.user_name_len, MGTI_MAX_USER_NAME_LEN));
        pout->push_back(r);
    }
    std::sort(pout->begin(), pout->end(), [](const MGTI_AUTH_LIST& a, const MGTI_AUTH_LIST& b) {
        int c = std::strcmp(a.app_name, b.app_name);
        return c != 0 ? c < 0 : std::strcmp(a.user_name, b.user_name) < 0;
    });
    return 1;
}

int Auth_svc_clear_logins(AUTH_STATE* pauth, ULONG app_id, const char* user) {
    int rc = 1;
    Auth_impl* pi = login_table_ready(pauth, &rc);
    if (pi == nullptr)
        return rc;
    return modify(pi, [&](Table& t) {
        const size_t before = t.size();
        t.erase(std::remove_if(t.begin(), t.end(),
                               [&](const AUTH_LOGIN_ENTRY& e) { return selected(e, app_id, user); }),
                t.end());
        return t.size() != before;
    });
}

int Auth_svc_purge_logins(AUTH_STATE* pauth) {
    int rc = 1;
    Auth_impl* pi = login_table_ready(pauth, &rc);
    if (pi == nullptr)
        return rc;
    const ULONG now = now_s();
    return modify(pi, [&](Table& t) {
        const size_t before = t.size();
        t.erase(std::remove_if(t.begin(), t.end(),
                               [&](const AUTH_LOGIN_ENTRY& e) { return e.expire_time + kPurgeAfterS < now; }),
                t.end());
        return t.size() != before;
    });
}

namespace {

// Runs the purge once, unless the service stopped or authorization went out of use meanwhile, and ends.
void* Login_purger(void* arg) {
    auto* pauth = static_cast<AUTH_STATE*>(arg);
    Auth_impl* pi = pauth->pimpl;
    if (pi->in_use.load() && pi->started.load()) {
        const int rc = Auth_svc_purge_logins(pauth);
        if (rc != 1)
            Sys_trace(0, "Tr [auth-prg 0] %d\n", rc); // the logins concerned go at the next purge
    }
    std::lock_guard<std::mutex> p(pi->purge_mx);
    --pi->purgers;
    pi->purge_cv.notify_all();
    return nullptr;
}

} // namespace

int Auth_svc_purge_logins_start(AUTH_STATE* pauth) {
    int rc = 1;
    Auth_impl* pi = login_table_ready(pauth, &rc);
    if (pi == nullptr)
        return rc;
    {
        // Counted under svc_mx with the service still started, so that a stop that follows waits for it.
        std::lock_guard<std::mutex> g(pi->svc_mx);
        if (!pi->started.load())
            return AUTH_ERR_NOT_STARTED;
        std::lock_guard<std::mutex> p(pi->purge_mx);
        ++pi->purgers;
    }
    if (Thread_fork(Login_purger, pauth) != NULLTHREADID)
        return 1;
    std::lock_guard<std::mutex> p(pi->purge_mx);
    --pi->purgers;
    pi->purge_cv.notify_all();
    return AUTH_ERR_THREAD;
}

ULONG Auth_lt_ver_get(AUTH_STATE* pauth, bool* pvalid) {
    *pvalid = false;
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return 0;
    std::lock_guard<std::mutex> r(pi->lt_read);
    *pvalid = pi->lt_valid;
    return pi->lt_ver;
}

void Auth_lt_ver_refresh(AUTH_STATE* pauth, ULONG version) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr || !pi->active.load())
        return;
    std::lock_guard<std::mutex> w(pi->lt_write);
    {
        std::lock_guard<std::mutex> r(pi->lt_read);
        if (pi->lt_valid && !Auth_login_obj_ver_lt(pi->lt_ver, version))
            return;
    }
    int rc = obj_load(pi);
    if (rc != 1)
        Sys_trace(0, "Tr [auth-ltr 0] %d\n", rc);
}
