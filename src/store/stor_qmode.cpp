// stor_qmode: the query index mode of the store manager (the host parameter query_index_mode). Mode 0 enters
// nothing into the query hash index; mode 1 enters objects with their index values; mode 2 (the default)
// enters the values their property spec marks as hashed. The switches affect objects entered afterwards.
#include "store/stor.h"
#include "store/stor_int.h"

void Stor_mgt_set_query_index_mode(STOR_MGT_STATE* pstormgt, UCHAR mode) {
    STOR_CHECK_MGT(pstormgt);
    SYS_ASSERT_TEXT(mode <= 2, "query_index_mode <= MGTI_QRY_INDEX_MAX");
    Sys_spin_guard g(&pstormgt->mgt_slock);
    __atomic_store_n(&pstormgt->query_index_on, UCHAR(mode != 0 ? 1 : 0), __ATOMIC_RELEASE);
    __atomic_store_n(&pstormgt->query_hash_do_index, UCHAR(mode == 1 ? 1 : 0), __ATOMIC_RELEASE);
}
