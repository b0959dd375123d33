// Host-tree arithmetic and bit counts of the utility module. Operations that involve n hosts (or
// workers) fan out from index 0 along a fixed spanning tree: the parent of i is i with its lowest set bit
// cleared, the children of i are i + 2^k for every 2^k below that bit. Successors report back by OR-ing
// their predecessor masks into a word that the parent compares with its successor mask.
#include "util/util.h"

#include <bit>

#include "common/sys_util.h"

namespace {

// Number of bits needed to write v (0 for 0).
inline ULONG bit_length(ULONG v) {
    return ULONG(32 - std::countl_zero(v));
}

inline ULONG low_mask(ULONG bits) {
    return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
}

} // namespace

ULONG Util_count_ones(const ULONG* bitmap, ULONG length) {
    SYS_ASSERT(bitmap != NULL);
    SYS_ASSERT(length > 0);
    ULONG n = 0;
    for (ULONG i = 0; i < length; i++)
        n += ULONG(std::popcount(bitmap[i]));
    return n;
}

ULONG Util_count_ones_ull(const ULONGLONG* bitmap, ULONG length) {
    SYS_ASSERT(bitmap != NULL);
    SYS_ASSERT(length > 0);
    ULONG n = 0;
    for (ULONG i = 0; i < length; i++)
        n += ULONG(std::popcount(bitmap[i]));
    return n;
}

ULONG Util_get_pred_index(ULONG index, ULONG max_num_indexes) {
    SYS_ASSERT(index < max_num_indexes);
    return index & (index - 1);
}

ULONG Util_get_pred_mask(ULONG index, ULONG max_num_indexes) {
    SYS_ASSERT(index < max_num_indexes);
    return index & (0u - index);
}

ULONG Util_get_succ_mask(ULONG index, ULONG num_indexes, ULONG max_num_indexes) {
    SYS_ASSERT(index < max_num_indexes);
    SYS_ASSERT(index < num_indexes);
    SYS_ASSERT(num_indexes > 0);
    SYS_ASSERT(num_indexes <= max_num_indexes);

    const ULONG last = num_indexes - 1;
    if (index == last || (index & 1) != 0)
        return 0;
    if (index == 0)
        return low_mask(bit_length(last));
    const ULONG m = low_mask(ULONG(std::countr_zero(index)));
    if ((index | m) <= last)
        return m;
    return m & low_mask(bit_length(last - index));
}

ULONG Util_get_succ_list(ULONG index, ULONG num_indexes, ULONG max_num_indexes, ULONG* psucc_list) {
    SYS_ASSERT(index < max_num_indexes);
    SYS_ASSERT(num_indexes <= max_num_indexes);
    SYS_ASSERT(index < num_indexes);
    SYS_ASSERT(num_indexes > 0);
    SYS_ASSERT(psucc_list != NULL);

    const ULONG mask = Util_get_succ_mask(index, num_indexes, max_num_indexes);
    ULONG n = 0;
    for (ULONG k = 0; k < 32; k++) {
        if (mask & (1u << k))
            psucc_list[n++] = index + (1u << k);
    }
    return n;
}

ULONG Util_get_tree_depth(ULONG num_indexes) {
    SYS_ASSERT(num_indexes > 0);
    return bit_length(num_indexes) - 1;
}

ULONG Util_convert_timeout_s_to_m(ULONG timeout_s, ULONG max_timeout_m) {
    if (timeout_s == 0)
        return 0;
    const ULONG minutes = timeout_s / 60 + (timeout_s % 60 != 0 ? 1 : 0);
    return minutes < max_timeout_m ? minutes : max_timeout_m;
}
