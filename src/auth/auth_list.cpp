// auth_list: the module's state, the installed authorization list and every change of it (management
// requests, lists from other hosts), and the authorization file on disk (see auth.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "auth/auth_int.h"
#include "common/sys_util.h"

namespace {

ULONG now_s() {
    return ULONG(std::time(nullptr));
}

// Writes the list to the authorization file: a temporary file in the same directory, synced and renamed
// over the old one, readable by the owner alone. 1, AUTH_ERR_FILE_PERM or AUTH_ERR_FILE.
int write_file(AUTH_STATE* pauth, const std::vector<AUTH_LIST_ENTRY>& list, ULONG version) {
    const std::string text = Auth_file_format(list.data(), ULONG(list.size()), version);
    const std::string tmp = std::string(pauth->auth_file) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        Sys_trace(0, "Authorization: cannot write %s (errno %d)\n", tmp.c_str(), e);
        return e == EPERM ? AUTH_ERR_FILE_PERM : AUTH_ERR_FILE;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), pauth->auth_file) != 0) {
        Sys_trace(0, "Authorization: cannot write %s (errno %d)\n", pauth->auth_file, errno);
        ::unlink(tmp.c_str());
        return AUTH_ERR_FILE;
    }
    return 1;
}

// Installs a list (list_lock held): memory, the ticket cache, the file. The list stays installed when the
// file cannot be written.
int list_install(AUTH_STATE* pauth, std::vector<AUTH_LIST_ENTRY>&& list, ULONG version) {
    Auth_impl* pi = pauth->pimpl;
    if (pi->list_time != AUTH_SERVICE_TIME_INVALID && version == pi->list_time) {
        const bool same = list.size() == pi->list.size() &&
                          (list.empty() || std::memcmp(list.data(), pi->list.data(),
                                                       list.size() * sizeof(AUTH_LIST_ENTRY)) == 0);
        if (same)
            return 1;
        Sys_trace(0, "Authorization: Warning: a clock may be out of sync.\n");
    }
    {
        std::lock_guard<std::mutex> g(pi->list_rd);
        pi->list.swap(list);
        pi->list_time = version;
        pi->in_use.store(!pi->list.empty());
    }
    Auth_cache_sync_list(pi, pi->list);
    return write_file(pauth, pi->list, version);
}

// Ends a change (list_lock held): installs the list, then prunes the logins to it while the service is
// active. The result is the installation's; a pruning failure is traced only.
int list_replace(AUTH_STATE* pauth, std::vector<AUTH_LIST_ENTRY>&& list, ULONG version) {
    int rc = list_install(pauth, std::move(list), version);
    Auth_impl* pi = pauth->pimpl;
    std::lock_guard<std::mutex> g(pi->svc_mx);
    if (pi->active.load())
        Auth_prune_logins(pauth, pi->list);
    return rc;
}

// The version of a change made now; 0 (traced) when the list is at the largest version.
ULONG change_version(Auth_impl* pi) {
    const ULONG v = Auth_next_version(pi->list_time, now_s());
    if (v == 0)
        Sys_trace(0,
                  "Authorization: the list is at version %u, after which no change can be numbered; change "
                  "refused.\n",
                  pi->list_time);
    return v;
}

// Applies a new entry to a copy of the list: true when the copy changed; *prc a refusal.
bool apply_entry(std::vector<AUTH_LIST_ENTRY>* pv, const AUTH_LIST_ENTRY& e, int* prc) {
    std::vector<AUTH_LIST_ENTRY>& v = *pv;
    bool found = false;
    const size_t ni = Auth_find_name(v, e.app_id, &found);
    if (e.entry_type == ALET_USER) {
        if (!found || (v[ni].ui0 != MGTI_AUTH_METHOD_DEFAULT && v[ni].ui0 != MGTI_AUTH_METHOD_MIXED)) {
            *prc = AUTH_ERR_APP_WRONG_METHOD;
            return false;
        }
        bool ufound = false;
        const size_t ui = Auth_find_user(v, ni, e.def_enc_cred, &ufound);
        if (e.ui0 == VESKAUTH_PERMISSION_BIT_NONE) {
            if (!ufound)
                return false;
            v.erase(v.begin() + long(ui));
            v[ni].ui1--;
            return true;
        }
        if (ufound) {
            if (v[ui].ui0 == e.ui0 && v[ui].ui1 == e.ui1)
                return false;
            v[ui].ui0 = e.ui0;
            v[ui].ui1 = e.ui1;
            return true;
        }
        v.insert(v.begin() + long(ui), e);
        v[ni].ui1++;
        return true;
    }
    if (e.ui0 == MGTI_AUTH_METHOD_NONE) {
        if (!found)
            return false;
        v.erase(v.begin() + long(ni), v.begin() + long(ni + 1 + v[ni].ui1));
        return true;
    }
    if (!found) {
        v.insert(v.begin() + long(ni), e);
        return true;
    }
    AUTH_LIST_ENTRY& old = v[ni];
    if (e.ui0 == MGTI_AUTH_METHOD_CUSTOM && old.ui1 > 0) {
        v.erase(v.begin() + long(ni + 1), v.begin() + long(ni + 1 + old.ui1));
        old.ui1 = 0;
    }
    AUTH_LIST_ENTRY n = e;
    n.ui1 = v[ni].ui1;
    if (std::memcmp(&n, &v[ni], sizeof n) == 0)
        return false;
    v[ni] = n;
    return true;
}

int set_entry(AUTH_STATE* pauth, const AUTH_LIST_ENTRY& e) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return AUTH_ERR_NOT_STARTED;
    std::lock_guard<std::mutex> lk(pi->list_lock);
    std::vector<AUTH_LIST_ENTRY> copy = pi->list;
    int rc = 1;
    if (!apply_entry(&copy, e, &rc))
        return rc;
    const ULONG v = change_version(pi);
    if (v == 0)
        return AUTH_ERR_FILE;
    return list_replace(pauth, std::move(copy), v);
}

void fill_record(const AUTH_LIST_ENTRY& e, const AUTH_LIST_ENTRY& name, MGTI_AUTH_LIST* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->app_id = e.app_id;
    std::snprintf(r->app_name, sizeof r->app_name, "%s", e.papp_name);
    if (e.entry_type == ALET_NAME) {
        r->auth_method = e.ui0;
        r->entry_type = ALET_NAME;
        std::snprintf(r->prov_path, sizeof r->prov_path, "%s", e.ca0);
    } else {
        r->auth_method = name.ui0;
        r->entry_type = ALET_USER;
        r->permissions = e.ui0;
        r->timeout_s = e.ui1;
        std::snprintf(r->user_name, sizeof r->user_name, "%s", e.ca0);
    }
}

} // namespace

size_t Auth_find_name(const std::vector<AUTH_LIST_ENTRY>& list, ULONG app_id, bool* pfound) {
    size_t lo = 0, hi = list.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const AUTH_LIST_ENTRY& m = list[mid];
        // The first entry of an application is its name entry (users sort after it).
        if (m.app_id < app_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pfound = lo < list.size() && list[lo].app_id == app_id && list[lo].entry_type == ALET_NAME;
    return lo;
}

size_t Auth_find_user(const std::vector<AUTH_LIST_ENTRY>& list, size_t name, const UCHAR* cred,
                      bool* pfound) {
    size_t lo = name + 1, hi = name + 1 + list[name].ui1;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(list[mid].def_enc_cred, cred, MGTI_DEF_ENC_CRED_LEN) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pfound = lo < name + 1 + list[name].ui1 &&
              std::memcmp(list[lo].def_enc_cred, cred, MGTI_DEF_ENC_CRED_LEN) == 0;
    return lo;
}

std::vector<AUTH_LIST_ENTRY> Auth_list_snapshot(Auth_impl* pi) {
    std::lock_guard<std::mutex> g(pi->list_rd);
    return pi->list;
}

int Auth_init(AUTH_STATE* pauth, ULONG host_id, const char* install_path) {
    SYS_ASSERT(pauth != nullptr && host_id != 0 && install_path != nullptr);
    SYS_ASSERT(std::strlen(install_path) < AUTH_INSTALL_PATH_MAXLEN);
    if (pauth->code == AUTH_STATE_CODE)
        return 1;
    std::memset(static_cast<void*>(pauth), 0, sizeof *pauth);
    pauth->host_id = host_id;
    pauth->expire_margin_s = host_id & 0xFu;
    const size_t dlen = std::strlen(install_path);
    const char* sep = dlen > 0 && install_path[dlen - 1] == '/' ? "" : "/";
    std::snprintf(pauth->install_path, sizeof pauth->install_path, "%s%s", install_path, sep);
    int n =
        std::snprintf(pauth->auth_file, sizeof pauth->auth_file, "%s%s", pauth->install_path, AUTH_FILE_NAME);
    SYS_ASSERT(n > 0 && static_cast<size_t>(n) < sizeof pauth->auth_file);
    auto* pi = new Auth_impl;

    FILE* pf = std::fopen(pauth->auth_file, "rte");
    if (pf == nullptr && errno != ENOENT) {
        Sys_trace(0, "Authorization: cannot open %s (errno %d)\n", pauth->auth_file, errno);
        delete pi;
        return -1;
    }
    std::vector<AUTH_LIST_ENTRY> list;
    ULONG version = 0;
    if (pf != nullptr) {
        std::string text;
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, pf)) > 0)
            text.append(buf, got);
        const bool read_ok = std::ferror(pf) == 0;
        if (std::fclose(pf) != 0 || !read_ok) {
            Sys_trace(0, "Authorization: cannot read %s\n", pauth->auth_file);
            delete pi;
            return -1;
        }
        std::string why;
        if (Auth_file_parse(text.data(), text.size(), &list, &version, &why) != 1) {
            // A damaged file would open every application it lists: the daemon does not start with it.
            Sys_trace(0, "%s", why.c_str());
            Sys_trace(0, "Authorization: %s is damaged; not starting (mend or remove the file).\n",
                      pauth->auth_file);
            std::fprintf(stderr, "Authorization: %s is damaged: %s", pauth->auth_file, why.c_str());
            delete pi;
            return -1;
        }
    }
    pauth->pimpl = pi;
    pauth->code = AUTH_STATE_CODE;
    if (version != 0) {
        std::lock_guard<std::mutex> lk(pi->list_lock);
        if (list_install(pauth, std::move(list), version) != 1) {
            Sys_trace(0, "Authorization: cannot rewrite %s\n", pauth->auth_file);
            return -1;
        }
    }
    Sys_trace(0, "Authorization: initialized.\n");
    return 1;
}

int Auth_mgt_set_name(AUTH_STATE* pauth, const char* app_name, ULONG method, const char* prov_path) {
    AUTH_LIST_ENTRY e{};
    e.code = AUTH_LIST_ENTRY_CODE;
    e.entry_type = ALET_NAME;
    e.ui0 = method;
    e.app_name_len = ULONG(std::strlen(app_name));
    std::snprintf(e.papp_name, sizeof e.papp_name, "%s", app_name);
    if (prov_path != nullptr && method != MGTI_AUTH_METHOD_DEFAULT && method != MGTI_AUTH_METHOD_NONE) {
        e.ui2 = ULONG(std::strlen(prov_path));
        std::snprintf(e.ca0, sizeof e.ca0, "%s", prov_path);
    }
    // The id follows from the name: the id a request carries is not taken on trust.
    if (Vesklib_convert_appname_to_app_id(app_name, e.app_name_len, &e.app_id) != 1)
        return AUTH_ERR_APP_WRONG_METHOD;
    return set_entry(pauth, e);
}

int Auth_mgt_set_user(AUTH_STATE* pauth, const char* app_name, const char* user_name, const UCHAR* def_cred,
                      ULONG permissions, ULONG timeout_s) {
    AUTH_LIST_ENTRY e{};
    e.code = AUTH_LIST_ENTRY_CODE;
    e.entry_type = ALET_USER;
    e.ui0 = permissions;
    e.ui1 = timeout_s;
    e.app_name_len = ULONG(std::strlen(app_name));
    std::snprintf(e.papp_name, sizeof e.papp_name, "%s", app_name);
    e.ui2 = ULONG(std::strlen(user_name));
    std::snprintf(e.ca0, sizeof e.ca0, "%s", user_name);
    if (Vesklib_convert_appname_to_app_id(app_name, e.app_name_len, &e.app_id) != 1 ||
        Vesklib_get_def_enc_cred(app_name, e.app_name_len, user_name, e.ui2, e.def_enc_cred) != 1)
        return AUTH_ERR_APP_WRONG_METHOD;
    (void)def_cred; // the credential follows from the names, as the client library computes it
    return set_entry(pauth, e);
}

int Auth_mgt_list(AUTH_STATE* pauth, ULONG app_id, const char* user, bool names, bool users,
                  std::vector<MGTI_AUTH_LIST>* pout) {
    pout->clear();
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return 1;
    std::vector<AUTH_LIST_ENTRY> list = Auth_list_snapshot(pi);
    size_t name = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const AUTH_LIST_ENTRY& e = list[i];
        if (e.entry_type == ALET_NAME)
            name = i;
        if (app_id != AUTH_ALL_APPS && e.app_id != app_id)
            continue;
        if (e.entry_type == ALET_NAME ? !names || user != nullptr : !users)
            continue;
        if (user != nullptr && std::strcmp(e.ca0, user) != 0)
            continue;
        MGTI_AUTH_LIST r;
        fill_record(e, list[name], &r);
        pout->push_back(r);
    }
    return 1;
}

int Auth_mgt_clear(AUTH_STATE* pauth) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return AUTH_ERR_NOT_STARTED;
    std::lock_guard<std::mutex> lk(pi->list_lock);
    const ULONG v = change_version(pi);
    if (v == 0)
        return AUTH_ERR_FILE;
    return list_replace(pauth, {}, v);
}

int Auth_mgt_clear_user(AUTH_STATE* pauth, ULONG app_id, const char* user) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return AUTH_ERR_NOT_STARTED;
    std::lock_guard<std::mutex> lk(pi->list_lock);
    std::vector<AUTH_LIST_ENTRY> copy;
    copy.reserve(pi->list.size());
    size_t name = 0;
    bool changed = false;
    for (const AUTH_LIST_ENTRY& e : pi->list) {
        if (e.entry_type == ALET_USER && (app_id == AUTH_ALL_APPS || e.app_id == app_id) &&
            (user == nullptr || std::strcmp(e.ca0, user) == 0)) {
            copy[name].ui1--;
            changed = true;
            continue;
        }
        if (e.entry_type == ALET_NAME)
            name = copy.size();
        copy.push_back(e);
    }
    if (!changed)
        return 1;
    const ULONG v = change_version(pi);
    if (v == 0)
        return AUTH_ERR_FILE;
    return list_replace(pauth, std::move(copy), v);
}

ULONG Auth_al_ver_get(AUTH_STATE* pauth) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(pi->list_rd);
    return pi->list_time;
}

int Auth_al_get(AUTH_STATE* pauth, ULONG prefix, ULONG* pversion, std::vector<UCHAR>* pout, ULONG* plen) {
    *pversion = 0;
    *plen = 0;
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(pi->list_lock);
    const size_t bytes = pi->list.size() * sizeof(AUTH_LIST_ENTRY);
    pout->assign(prefix + bytes, 0);
    if (bytes > 0)
        std::memcpy(pout->data() + prefix, pi->list.data(), bytes);
    *pversion = pi->list_time;
    *plen = ULONG(bytes);
    return 1;
}

int Auth_al_ver_refresh(AUTH_STATE* pauth, ULONG version, const UCHAR* list, ULONG len) {
    Auth_impl* pi = Auth_impl_of(pauth);
    if (pi == nullptr || len % sizeof(AUTH_LIST_ENTRY) != 0)
        return -1;
    std::vector<AUTH_LIST_ENTRY> v(len / sizeof(AUTH_LIST_ENTRY));
    if (len > 0)
        std::memcpy(static_cast<void*>(v.data()), list, len);
    // What another host sends is checked like a file before it replaces this host's list.
    std::vector<AUTH_LIST_ENTRY> sorted = v;
    Auth_list_sort(&sorted);
    std::string why;
    bool ok = Auth_list_check(&sorted, &why) == nullptr &&
              (len == 0 || std::memcmp(sorted.data(), v.data(), len) == 0);
    for (const AUTH_LIST_ENTRY& e : v)
        ok = ok && e.code == AUTH_LIST_ENTRY_CODE;
    if (!ok) {
        Sys_trace(0, "Authorization: list of version %u from another host refused: %s", version,
                  why.empty() ? "entries out of order.\n" : why.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> lk(pi->list_lock);
    const int rc = list_replace(pauth, std::move(v), version);
    if (rc != 1) {
        Sys_trace(0, "Authorization: installing the list of version %u failed (%d)\n", version, rc);
        return -1;
    }
    return 1;
}
