// auth: the authorization state and the ticket check (see auth.h).
#include "auth/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/sys_util.h"

namespace {

constexpr ULONG kTktCounterStart = 0xFFFFFFFAu;
constexpr size_t kMaxLine = 562; // longest line of the authorization file

// What the authorization file holds, as far as this build needs to know.
enum class FileList { none, empty, entries, unreadable };

bool blank(const char* line) {
    for (const char* p = line; *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

FileList read_file(const char* path) {
    FILE* pf = std::fopen(path, "rt");
    if (pf == nullptr) {
        if (errno == ENOENT)
            return FileList::none;
        Sys_trace(0, "Authorization: cannot open %s (errno %d)\n", path, errno);
        return FileList::unreadable;
    }
    char line[kMaxLine + 1];
    FileList result = FileList::empty;
    unsigned version = 0;
    if (std::fgets(line, sizeof line, pf) == nullptr) {
        Sys_trace(0, "Authorization: Warning: file had invalid update line.\n");
        Sys_trace(0, "Authorization: Warning: ignoring invalid authorization file.\n");
    } else if (std::sscanf(line, "last_update %u", &version) != 1) {
        Sys_trace(0, "Authorization: Warning: file had invalid update time.\n");
        Sys_trace(0, "Authorization: Warning: ignoring invalid authorization file.\n");
    } else if (version != 0) {
        // A list that was configured: its applications need logins, which this build cannot check.
        while (std::fgets(line, sizeof line, pf) != nullptr)
            if (!blank(line))
                result = FileList::entries;
    }
    if (std::fclose(pf) != 0)
        return FileList::unreadable;
    return result;
}

} // namespace

int Auth_init(AUTH_STATE* pauth, ULONG host_id, const char* install_path) {
    SYS_ASSERT(pauth != nullptr && host_id != 0 && install_path != nullptr);
    SYS_ASSERT(std::strlen(install_path) < AUTH_INSTALL_PATH_MAXLEN);
    if (pauth->code == AUTH_STATE_CODE)
        return 1;
    std::memset(static_cast<void*>(pauth), 0, sizeof *pauth);
    pauth->host_id = host_id;
    pauth->expire_margin_s = host_id & 0xFu;
    pauth->tkt_counter = kTktCounterStart;
    pauth->login_hdl = -1;
    pauth->login_obj_key.app_id = AUTH_LOGIN_APP;
    pauth->login_obj_key.flags = VESK_OBJKEY_FLAG_EXT_ID;
    const size_t dlen = std::strlen(install_path);
    const char* sep = dlen > 0 && install_path[dlen - 1] == '/' ? "" : "/";
    int n = std::snprintf(pauth->auth_file, sizeof pauth->auth_file, "%s%s%s", install_path, sep, AUTH_FILE_NAME);
    SYS_ASSERT(n > 0 && static_cast<size_t>(n) < sizeof pauth->auth_file);
    switch (read_file(pauth->auth_file)) {
    case FileList::unreadable:
        Sys_trace(0, "Authorization: initialization failed (%d)\n", AUTH_ERR_FILE);
        return -1;
    case FileList::entries:
        Sys_trace(0,
                  "Authorization: %s lists applications that need logins; this build does not check logins "
                  "and will not serve those applications without them.\n",
                  pauth->auth_file);
        return -1;
    case FileList::none:
    case FileList::empty:
        break;
    }
    pauth->code = AUTH_STATE_CODE;
    Sys_trace(0, "Authorization: initialized.\n");
    return 1;
}

int Auth_svc_check_tkt(AUTH_STATE* pauth, ULONG app_id, ULONG auth_tkt, ULONG permissions) {
    SYS_ASSERT(pauth != nullptr);
    SYS_ASSERT(permissions != 0 && (permissions & ~VESKAUTH_PERMISSION_MASK_VALID) == 0);
    (void)app_id;
    if (auth_tkt == MGTI_MGT_AUTH_TKT)
        return 1;
    const bool initialised = pauth->code == AUTH_STATE_CODE;
    if (!initialised || !pauth->is_in_use || !pauth->is_svc_started)
        return auth_tkt == MGTI_NULL_AUTH_TKT ? 1 : AUTH_ERR_BAD_TICKET;
    // A list in use needs the login table, which this build does not keep (Auth_init refuses such a list).
    SYS_ASSERT_TEXT(FALSE, "FALSE");
    return AUTH_ERR_NOT_STARTED;
}
