// auth_int: the module's own state behind AUTH_STATE (see auth.h).
//
// Locks, taken in this order (a thread holding a later one never takes an earlier one):
//   list_lock  one change of the list at a time, across the copy, the installation, the file and the pruning
//   svc_mx     the service's start, stop and activation, and the pruning after a list change
//   lt_write   one load or write-back of the login table object at a time
//   lt_read    the cached login table and its version
//   hdl_mx     the store handle of the login table and every client-library call made with it
//   list_rd    the installed list (searches hold it briefly)
//   cache_mx   the ticket cache (shared for checks, exclusive for its upkeep)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "auth/auth.h"
#include "vesk/vesklib.h"

// What the ticket cache knows of a (application, ticket): a login, or (ticket 0) an application of the list.
struct Auth_tdsc {
    ULONG permissions;
    ULONG timeout_s;
    ULONG expire_time;
    ULONG i_entry; // index of the login in the cached table; UINT32_MAX for an application of the list
};

struct Auth_impl {
    std::mutex list_lock;
    std::mutex list_rd;
    std::vector<AUTH_LIST_ENTRY> list; // the installed list, in list order
    ULONG list_time = 0;
    std::atomic<bool> in_use{false};

    std::mutex svc_mx;
    std::atomic<bool> started{false};
    std::atomic<bool> active{false};
    // Purge threads started and not yet ended (counted under svc_mx at their start; the stop of the service
    // waits on purge_cv until none is left, so none outlives the service it works through).
    std::mutex purge_mx;
    std::condition_variable purge_cv;
    ULONG purgers = 0;

    std::mutex lt_write;
    std::mutex lt_read;
    std::vector<AUTH_LOGIN_ENTRY> table; // the cached login table
    ULONG lt_ver = 0;
    bool lt_valid = false;
    bool lt_large = false;

    std::mutex hdl_mx;
    VESKLIB_HANDLE hdl = VESKLIB_NULL_HANDLE;

    std::shared_mutex cache_mx;
    std::unordered_map<uint64_t, Auth_tdsc> cache;
};

inline uint64_t Auth_cache_key(ULONG app_id, ULONG tkt) {
    return (uint64_t(app_id) << 32) | tkt;
}

inline Auth_impl* Auth_impl_of(AUTH_STATE* pauth) {
    return pauth != nullptr && pauth->code == AUTH_STATE_CODE ? pauth->pimpl : nullptr;
}

// Binary search of a name entry in a list: its index, or the insertion point with *pfound false.
size_t Auth_find_name(const std::vector<AUTH_LIST_ENTRY>& list, ULONG app_id, bool* pfound);
// Binary search of a user entry among the user entries of the name entry at index name.
size_t Auth_find_user(const std::vector<AUTH_LIST_ENTRY>& list, size_t name, const UCHAR* cred, bool* pfound);

// The list-application entries of the ticket cache follow an installed list (auth_login.cpp).
void Auth_cache_sync_list(Auth_impl* pi, const std::vector<AUTH_LIST_ENTRY>& list);
// Prunes the logins to a new list while the service is active (auth_login.cpp), with svc_mx held.
void Auth_prune_logins(AUTH_STATE* pauth, const std::vector<AUTH_LIST_ENTRY>& list);
// A copy of the installed list (auth_list.cpp).
std::vector<AUTH_LIST_ENTRY> Auth_list_snapshot(Auth_impl* pi);
