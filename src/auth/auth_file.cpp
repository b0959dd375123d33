// auth_file: the order of the authorization list and the text of vesk_auth.txt (see auth.h). Pure functions
// over bytes: the reader is fuzzed.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "auth/auth.h"
#include "vesk/vesklib.h"

namespace {

constexpr size_t kMaxLine = 562;   // a longer line is read in pieces, each counting as a line
constexpr unsigned kMethWidth = 7; // the method word
constexpr unsigned kPermWidth = 2; // the permission characters

struct MethodWord {
    ULONG method;
    const char* word;
};
constexpr MethodWord kMethods[] = {
    {MGTI_AUTH_METHOD_DEFAULT, "default"},
    {MGTI_AUTH_METHOD_CUSTOM, "custom"},
    {MGTI_AUTH_METHOD_MIXED, "mixed"},
};

const char* method_word(ULONG m) {
    for (const MethodWord& w : kMethods)
        if (w.method == m)
            return w.word;
    return nullptr;
}

std::string fmt(const char* f, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// The next line as the reader sees it: up to the line end (included) or kMaxLine characters.
bool next_line(const char* text, size_t len, size_t* ppos, std::string* pline) {
    if (*ppos >= len)
        return false;
    size_t end = *ppos;
    while (end < len && end - *ppos < kMaxLine) {
        if (text[end++] == '\n')
            break;
    }
    pline->assign(text + *ppos, end - *ppos);
    *ppos = end;
    return true;
}

// Fills the names of an entry and its id (and, for a user, the default credential).
bool set_names(AUTH_LIST_ENTRY* e, const char* app, const char* second) {
    e->app_name_len = ULONG(std::strlen(app));
    std::snprintf(e->papp_name, sizeof e->papp_name, "%s", app);
    e->ui2 = ULONG(std::strlen(second));
    std::snprintf(e->ca0, sizeof e->ca0, "%s", second);
    if (Vesklib_convert_appname_to_app_id(app, e->app_name_len, &e->app_id) != 1)
        return false;
    if (e->entry_type == ALET_USER &&
        Vesklib_get_def_enc_cred(app, e->app_name_len, second, e->ui2, e->def_enc_cred) != 1)
        return false;
    return true;
}

// One entry line; an empty string or the warning of the refused line.
std::string parse_entry(const std::string& line, unsigned lineno, AUTH_LIST_ENTRY* e) {
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->code = AUTH_LIST_ENTRY_CODE;
    char word[kMethWidth + 1] = {}, app[MGTI_AUTH_APPNM_LEN + 1] = {},
                           second[MGTI_MAX_AUTH_PROV_PATH_LEN + 1] = {};
    if (!line.empty() && line[0] == 'n') {
        char f[96];
        std::snprintf(f, sizeof f, "name %%%u[^ \"\r\n] \"%%%u[^\"\r\n]\" \"%%%u[^\"\r\n]\"", kMethWidth,
                      MGTI_AUTH_APPNM_LEN, MGTI_MAX_AUTH_PROV_PATH_LEN);
        const int n = std::sscanf(line.c_str(), f, word, app, second);
        e->entry_type = ALET_NAME;
        ULONG m = 0;
        for (const MethodWord& w : kMethods)
            if (std::strcmp(word, w.word) == 0)
                m = w.method;
        if (n >= 1 && m == 0)
            return fmt("Authorization: Warning: file had invalid method (%u).\n", lineno);
        if (n != (m == MGTI_AUTH_METHOD_DEFAULT ? 2 : 3))
            return fmt("Authorization: Warning: file had invalid name line (%u).\n", lineno);
        e->ui0 = m;
        if (!set_names(e, app, second))
            return fmt("Authorization: Warning: file had invalid name line (%u).\n", lineno);
        return {};
    }
    if (!line.empty() && line[0] == 'u') {
        char f[96];
        std::snprintf(f, sizeof f, "user %%%u[^ \"\r\n] %%u \"%%%u[^\"\r\n]\" \"%%%u[^\"\r\n]\"", kPermWidth,
                      MGTI_AUTH_APPNM_LEN, MGTI_MAX_USER_NAME_LEN);
        unsigned timeout = 0;
        const int n = std::sscanf(line.c_str(), f, word, &timeout, app, second);
        if (n < 4)
            return fmt("Authorization: Warning: file had invalid user line (%u).\n", lineno);
        e->entry_type = ALET_USER;
        if (word[0] == 'r')
            e->ui0 |= VESKAUTH_PERMISSION_BIT_READ;
        else if (word[0] != '-')
            return fmt("Authorization: Warning: file had invalid read permission (%u).\n", lineno);
        if (word[1] == 'w')
            e->ui0 |= VESKAUTH_PERMISSION_BIT_WRITE;
        else if (word[1] != '-')
            return fmt("Authorization: Warning: file had invalid permission (%u).\n", lineno);
        e->ui1 = timeout;
        if (!set_names(e, app, second))
            return fmt("Authorization: Warning: file had invalid user line (%u).\n", lineno);
        return {};
    }
    return fmt("Authorization: Warning: file had invalid line (%u).\n", lineno);
}

bool entry_less(const AUTH_LIST_ENTRY& a, const AUTH_LIST_ENTRY& b) {
    if (a.app_id != b.app_id)
        return a.app_id < b.app_id;
    if (a.entry_type != b.entry_type)
        return a.entry_type == ALET_NAME;
    if (a.entry_type == ALET_NAME)
        return false;
    return std::memcmp(a.def_enc_cred, b.def_enc_cred, MGTI_DEF_ENC_CRED_LEN) < 0;
}

} // namespace

void Auth_list_sort(std::vector<AUTH_LIST_ENTRY>* pentries) {
    std::stable_sort(pentries->begin(), pentries->end(), entry_less);
}

bool Auth_text_ok(const char* text, size_t field_len, size_t max) {
    const void* nul = std::memchr(text, '\0', field_len);
    if (nul == nullptr)
        return false;
    const size_t n = static_cast<const char*>(nul) - text;
    return n <= max && std::memchr(text, '"', n) == nullptr;
}

const char* Auth_list_check(std::vector<AUTH_LIST_ENTRY>* pentries, std::string* pwhy) {
    std::vector<AUTH_LIST_ENTRY>& v = *pentries;
    if (v.empty())
        return nullptr;
    if (v[0].entry_type != ALET_NAME) {
        *pwhy = "Authorization: Warning: file did not start with valid entry type.\n";
        return pwhy->c_str();
    }
    size_t name = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        AUTH_LIST_ENTRY& e = v[i];
        const unsigned pos = unsigned(i + 2);
        if (e.app_id >= 0x10000000u && e.app_id != 0xFFFFFFFFu)
            *pwhy =
                fmt("Authorization: Warning: file had entry (%u) with invalid app id (%u).\n", pos, e.app_id);
        else if (e.entry_type == ALET_NAME) {
            if (method_word(e.ui0) == nullptr)
                *pwhy =
                    fmt("Authorization: Warning: file had name entry (%u) with invalid authorization method "
                        "(%u).\n",
                        pos, e.ui0);
            else if (!Auth_text_ok(e.papp_name, sizeof e.papp_name, MGTI_AUTH_APPNM_LEN))
                *pwhy =
                    fmt("Authorization: Warning: file had name entry (%u) with too long application name.\n",
                        pos);
            else if (!Auth_text_ok(e.ca0, sizeof e.ca0, MGTI_MAX_AUTH_PROV_PATH_LEN))
                *pwhy = fmt("Authorization: Warning: file had name entry (%u) with too long provider path.\n",
                            pos);
            else if (i > 0 && v[i - 1].entry_type == ALET_NAME && v[i - 1].app_id == e.app_id)
                *pwhy = fmt("Authorization: Warning: file had multiple name entries (%u %u) for a single app "
                            "name.\n",
                            pos - 1, pos);
            else {
                name = i;
                e.ui1 = 0;
                continue;
            }
            return pwhy->c_str();
        } else {
            AUTH_LIST_ENTRY& n = v[name];
            if (n.ui0 != MGTI_AUTH_METHOD_DEFAULT && n.ui0 != MGTI_AUTH_METHOD_MIXED)
                *pwhy = fmt("Authorization: Warning: file had user entry (%u) for name entry (%u) with wrong "
                            "authorization method.\n",
                            pos, unsigned(name + 2));
            else if (e.app_id != n.app_id)
                *pwhy = fmt("Authorization: Warning: file had user entry (%u) without a name entry.\n", pos);
            else if ((e.ui0 & ~VESKAUTH_PERMISSION_MASK_VALID) != 0 || e.ui0 == VESKAUTH_PERMISSION_BIT_NONE)
                *pwhy =
                    fmt("Authorization: Warning: file had user entry (%u) with invalid permissions (%u).\n",
                        pos, e.ui0);
            else if (e.ui1 < 1 || e.ui1 > VESKAUTH_TIMEOUT_MAX_S)
                *pwhy = fmt("Authorization: Warning: file had user entry (%u) with invalid timeout (%u).\n",
                            pos, e.ui1);
            else if (!Auth_text_ok(e.papp_name, sizeof e.papp_name, MGTI_AUTH_APPNM_LEN))
                *pwhy =
                    fmt("Authorization: Warning: file had user entry (%u) with too long application name.\n",
                        pos);
            else if (!Auth_text_ok(e.ca0, sizeof e.ca0, MGTI_MAX_USER_NAME_LEN))
                *pwhy =
                    fmt("Authorization: Warning: file had user entry (%u) with too long user name.\n", pos);
            else if (v[i - 1].entry_type == ALET_USER && v[i - 1].app_id == e.app_id &&
                     std::memcmp(v[i - 1].def_enc_cred, e.def_enc_cred, MGTI_DEF_ENC_CRED_LEN) == 0)
                *pwhy =
                    fmt("Authorization: Warning: file had multiple user entries (%u %u) for a single user.\n",
                        pos - 1, pos);
            else {
                n.ui1++;
                continue;
            }
            return pwhy->c_str();
        }
    }
    return nullptr;
}

int Auth_file_parse(const char* text, size_t len, std::vector<AUTH_LIST_ENTRY>* pentries, ULONG* pversion,
                    std::string* pwhy) {
    pentries->clear();
    *pversion = 0;
    size_t pos = 0;
    std::string line;
    if (!next_line(text, len, &pos, &line)) {
        *pwhy = "Authorization: Warning: file had invalid update line.\n";
        return 0;
    }
    unsigned version = 0;
    if (std::sscanf(line.c_str(), "last_update %u", &version) != 1) {
        *pwhy = "Authorization: Warning: file had invalid update time.\n";
        return 0;
    }
    if (version == 0)
        return 1;
    unsigned lineno = 2;
    while (next_line(text, len, &pos, &line)) {
        AUTH_LIST_ENTRY e;
        *pwhy = parse_entry(line, lineno++, &e);
        if (!pwhy->empty()) {
            pentries->clear();
            return 0;
        }
        // A user line without permissions ("--") grants nothing: it is left out of the list.
        if (e.entry_type == ALET_USER && e.ui0 == VESKAUTH_PERMISSION_BIT_NONE)
            continue;
        pentries->push_back(e);
    }
    Auth_list_sort(pentries);
    if (Auth_list_check(pentries, pwhy) != nullptr) {
        pentries->clear();
        return 0;
    }
    *pversion = version;
    return 1;
}

std::string Auth_file_format(const AUTH_LIST_ENTRY* list, ULONG n, ULONG version) {
    std::string s;
    char buf[1024];
    std::snprintf(buf, sizeof buf, "last_update    %u\n", version);
    s += buf;
    for (ULONG i = 0; i < n; ++i) {
        const AUTH_LIST_ENTRY& e = list[i];
        if (e.entry_type == ALET_NAME) {
            const char* w = method_word(e.ui0);
            if (e.ui0 == MGTI_AUTH_METHOD_DEFAULT)
                std::snprintf(buf, sizeof buf, "name  %-7s      \"%s\"\n", w, e.papp_name);
            else
                std::snprintf(buf, sizeof buf, "name  %-7s      \"%s\"  \"%s\"\n", w, e.papp_name, e.ca0);
        } else {
            const char perm[3] = {(e.ui0 & VESKAUTH_PERMISSION_BIT_READ) ? 'r' : '-',
                                  (e.ui0 & VESKAUTH_PERMISSION_BIT_WRITE) ? 'w' : '-', '\0'};
            std::snprintf(buf, sizeof buf, "user  %-2s  %7u  \"%s\"  \"%s\"\n", perm, e.ui1, e.papp_name,
                          e.ca0);
        }
        s += buf;
    }
    return s;
}

ULONG Auth_next_version(ULONG old, ULONG now) {
    if (now > old)
        return now;
    // A list at the largest version cannot be followed by a newer one: the change is refused, never dropped.
    return old == 0xFFFFFFFFu ? 0 : old + 1;
}
