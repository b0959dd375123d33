// State transfer between stores, the pieces that stand alone: the received timer information in its older
// form is converted to the store's form with the object's timeout.
#include "service/filt_state_xfer.h"

#include <gtest/gtest.h>

namespace {

ULONGLONG old_form(ULONG lo_half, ULONG hi_half) {
    return ULONGLONG(lo_half) | (ULONGLONG(hi_half) << 16) | (0xA5A50708ull << 32);
}

ULONG half(ULONG q, ULONG count) {
    return q | (count << 8);
}

TEST(FiltStateXfer, OldTimerFormIsConvertedWithTheObjectsTimeout) {
    struct Case {
        const char* what;
        ULONGLONG in;
        ULONG timeout;
        bool ok;
        ULONGLONG out;
    } cases[] = {
        {"queue 3, 5 periods, 100 s", old_form(half(3, 5), 0xFFFF), STOR_TOUT_SECS(100), true,
         25603ull | (0xFFFFull << 32)},
        {"both halves", old_form(half(3, 5), half(1, 9)), STOR_TOUT_SECS(100), true,
         25603ull | (ULONGLONG(1 + ((1 + 100 - 100 % 4) << 8)) << 32)},
        {"minutes form", old_form(half(0, 7), 0xFFFF), 2, true,
         ULONGLONG(0 + (120 << 8)) | (0xFFFFull << 32)},
        {"no timer keeps its half", old_form(half(22, 0), 0xFFFF), STOR_TOUT_SECS(100), true,
         22ull | (0xFFFFull << 32)},
        {"expired keeps its half", old_form(half(23, 3), 0xFFFF), STOR_TOUT_SECS(100), true,
         ULONGLONG(half(23, 3)) | (0xFFFFull << 32)},
        {"residual beyond the longest timeout", old_form(half(21, 255), 0xFFFF), STOR_TOUT_SECS(0x3FFFFF),
         false, 0},
        {"current form passes", 3ull | (100ull << 8) | (0xFFFFull << 32), STOR_TOUT_SECS(100), true,
         3ull | (100ull << 8) | (0xFFFFull << 32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONGLONG out = 0;
        EXPECT_EQ(Filt_convert_timer_state(c.in, c.timeout, &out), c.ok);
        if (c.ok)
            EXPECT_EQ(out, c.out);
    }
}

} // namespace
