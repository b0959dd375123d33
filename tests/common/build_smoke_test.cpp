// Checks that the runtime aggregate links into a test program.
#include <gtest/gtest.h>

TEST(BuildSmoke, RuntimeLinks) { SUCCEED(); }
