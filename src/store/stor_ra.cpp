// stor_ra: the store's side of the Redis-protocol support library. The library keeps one database per
// partition store and tells the store of every key change through one callback, installed once when the
// store manager starts; the callback reaches the manager through the global remembered here.
#include "store/stor_int.h"

#include "resp/ra.h"

namespace {

STOR_MGT_STATE* stor_ra_mgt = nullptr;

} // namespace

void Stor_ra_install(STOR_MGT_STATE* pstormgt) {
    STOR_CHECK_MGT(pstormgt);
    __atomic_store_n(&stor_ra_mgt, pstormgt, __ATOMIC_RELEASE);
    RaInstallChangeNotificationCallback(Stor_key_change_cb);
}

void Stor_key_change_cb(const char* key, size_t keylen, int change_type, RaDb* db) {
    STOR_MGT_STATE* m = __atomic_load_n(&stor_ra_mgt, __ATOMIC_ACQUIRE);
    SYS_ASSERT(m != nullptr && key != nullptr && db != nullptr);
    SYS_ASSERT(change_type >= RA_KEY_MODIFY && change_type <= RA_KEY_DELETE);
    // Keeping the partition's key descriptors (added, overwritten, deleted, resized) joins here with the
    // store's Redis-protocol keys; until then the store holds no record of the keys to update.
    (void)keylen;
}
