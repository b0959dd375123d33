// Memory-space heap: chunk sizes, direct mappings, trimming, damage detection and a randomized
// alloc/free/realloc run checked against a shadow copy of every block.
#include "util/util_mspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kGranule = 64 * 1024;
constexpr size_t kTopFoot = 80;
// When a space grows elsewhere while its top has only this much left (too little for a free chunk of
// its own), the remainder joins the record and fences at the end of the old segment.
constexpr size_t kTopLeftover = 16;

size_t page_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
size_t page_align(size_t s) {
    return (s + page_size() - 1) & ~(page_size() - 1);
}

struct Space {
    mspace m = create_mspace(0, 1);
    ~Space() {
        if (m != nullptr)
            destroy_mspace(m);
    }
};

TEST(Mspace, ChunkSizesFollowTheRequest) {
    struct Case {
        size_t request;
        size_t chunk;
    };
    const Case cases[] = {{0, 32},  {1, 32},  {14, 32},   {15, 32},   {16, 32},   {17, 48},
                          {32, 48}, {33, 64}, {100, 128}, {224, 240}, {225, 256}, {1000, 1024}};
    for (const Case& c : cases) {
        Space s;
        ASSERT_NE(s.m, nullptr);
        // On a fresh space consecutive blocks are split off the top one after the other, so the distance
        // between them is the chunk size.
        char* a = static_cast<char*>(mspace_malloc(s.m, c.request));
        char* b = static_cast<char*>(mspace_malloc(s.m, c.request));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(static_cast<size_t>(b - a), c.chunk) << "request " << c.request;
        EXPECT_EQ(mspace_usable_size(a), c.chunk - 16) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
        memset(a, 0xA5, mspace_usable_size(a)); // the whole usable part belongs to the caller
        mspace_free(s.m, a);
        mspace_free(s.m, b);
    }
}

TEST(Mspace, FirstBlocksComeFromTheFirstSegment) {
    Space s;
    size_t fp = mspace_footprint(s.m);
    EXPECT_EQ(fp, kGranule);
    void* p = mspace_malloc(s.m, 40000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mspace_footprint(s.m), fp);
    mspace_free(s.m, p);
}

// The daemon makes hundreds of spaces at once; their states, each at the start of a page-aligned mapping,
// must not all sit at one offset in the page, where they would share the same cache sets.
TEST(Mspace, StatesOfSpacesMadeTogetherSpreadOverThePage) {
    std::vector<Space> spaces(64);
    std::vector<uintptr_t> offsets;
    for (const Space& s : spaces) {
        ASSERT_NE(s.m, nullptr);
        offsets.push_back(reinterpret_cast<uintptr_t>(s.m) % 4096 / 64);
        void* p = mspace_malloc(s.m, 100); // the space works as before
        ASSERT_NE(p, nullptr);
        mspace_free(s.m, p);
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_GE(std::unique(offsets.begin(), offsets.end()) - offsets.begin(), 32);
}

TEST(Mspace, LargeRequestGetsAMappingOfItsOwn) {
    Space s;
    void* small = mspace_malloc(s.m, 64);
    ASSERT_NE(small, nullptr);
    size_t before = mspace_footprint(s.m);
    char* big = static_cast<char*>(mspace_malloc(s.m, 300000));
    ASSERT_NE(big, nullptr);
    size_t mapping = page_align(300000 + 31 - (300000 + 31) % 16 + 63);
    EXPECT_EQ(mspace_footprint(s.m) - before, mapping);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 16, 0u);
    EXPECT_GE(mspace_usable_size(big), 300000u);
    memset(big, 0x5A, 300000);
    MSPACE_MALLINFO mi = mspace_mallinfo(s.m);
    EXPECT_GE(mi.hblkhd, 300000u);
    mspace_free(s.m, big);
    EXPECT_EQ(mspace_footprint(s.m), before);
    mspace_free(s.m, small);
}

TEST(Mspace, DirectMappingCanBeSwitchedOff) {
    Space s;
    EXPECT_EQ(mspace_track_large_chunks(s.m, 1), 0); // previously allowed
    size_t before = mspace_footprint(s.m);
    void* big = mspace_malloc(s.m, 300000);
    ASSERT_NE(big, nullptr);
    // From a segment: the footprint grows by whole granules.
    EXPECT_EQ((mspace_footprint(s.m) - before) % kGranule, 0u);
    mspace_free(s.m, big);
    EXPECT_EQ(mspace_track_large_chunks(s.m, 0), 1);
}

TEST(Mspace, TrimGivesBackWholeGranulesOfTheTop) {
    Space s;
    EXPECT_EQ(mspace_trim(s.m, 0), 0); // a fresh top is below one granule
    std::vector<void*> blocks;
    for (int i = 0; i < 24; ++i) { // about 1.2 MB, below the automatic trim threshold
        void* p = mspace_malloc(s.m, 50000);
        ASSERT_NE(p, nullptr);
        memset(p, i, 50000);
        blocks.push_back(p);
    }
    size_t grown = mspace_footprint(s.m);
    EXPECT_GT(grown, 1000000u);
    for (void* p : blocks)
        mspace_free(s.m, p);
    EXPECT_EQ(mspace_footprint(s.m), grown); // nothing goes back before it is asked for
    EXPECT_EQ(mspace_trim(s.m, 0), 1);
    size_t trimmed = mspace_footprint(s.m);
    EXPECT_LT(trimmed, grown);
    EXPECT_EQ((grown - trimmed) % kGranule, 0u);
    MSPACE_MALLINFO mi = mspace_mallinfo(s.m);
    EXPECT_LE(mi.keepcost, kGranule + kTopFoot);
    EXPECT_EQ(mspace_trim(s.m, 0), 0); // nothing left to give
    // The space still works after trimming.
    void* again = mspace_malloc(s.m, 200000);
    ASSERT_NE(again, nullptr);
    memset(again, 1, 200000);
    mspace_free(s.m, again);
}

TEST(Mspace, FreeTrimsATopAboveTheThreshold) {
    Space s;
    mspace_track_large_chunks(s.m, 1); // large blocks from segments, so freeing them rebuilds the top
    size_t before = mspace_footprint(s.m);
    void* big = mspace_malloc(s.m, 3 * 1024 * 1024);
    ASSERT_NE(big, nullptr);
    memset(big, 1, 3 * 1024 * 1024);
    size_t grown = mspace_footprint(s.m);
    EXPECT_GE(grown - before, 3u * 1024 * 1024);
    mspace_free(s.m, big); // the top passes 2 MiB: trimmed at once
    EXPECT_LE(mspace_footprint(s.m), grown - 3u * 1024 * 1024 + kGranule);
    EXPECT_LE(mspace_mallinfo(s.m).keepcost, kGranule + kTopFoot);

    // Below the threshold nothing goes back until asked.
    void* mid = mspace_malloc(s.m, 1024 * 1024);
    ASSERT_NE(mid, nullptr);
    size_t grown2 = mspace_footprint(s.m);
    mspace_free(s.m, mid);
    EXPECT_EQ(mspace_footprint(s.m), grown2);
    EXPECT_EQ(mspace_trim(s.m, 0), 1);
    EXPECT_LE(mspace_footprint(s.m), grown2 - 1024 * 1024 + kGranule);
}

TEST(Mspace, WhollyFreeSegmentsAreReleased) {
    // However the system places the mappings, memory of many grown segments goes back once free.
    Space s;
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        void* p = mspace_malloc(s.m, 60000);
        ASSERT_NE(p, nullptr);
        memset(p, i, 60000);
        blocks.push_back(p);
    }
    size_t grown = mspace_footprint(s.m);
    EXPECT_GE(grown, 40u * 60000);
    for (void* p : blocks)
        mspace_free(s.m, p);
    mspace_trim(s.m, 0);
    EXPECT_LE(mspace_footprint(s.m), 4 * kGranule);
}

TEST(Mspace, FreedMemoryGoesBackAlsoWhereLiveBlocksKeepItsSegmentMapped) {
    // Blocks above the thread caches' size, every hundredth kept: the runs between them merge into free
    // chunks, some in segments a kept block holds, which no trim can give back.
    Space s;
    constexpr int kBlocks = 600, kSize = 3000;
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        auto* p = static_cast<char*>(mspace_malloc(s.m, kSize));
        ASSERT_NE(p, nullptr);
        memset(p, i & 0xFF, kSize);
        blocks.push_back(p);
    }
    for (int i = 0; i < kBlocks; ++i)
        if (i % 100 != 0)
            mspace_free(s.m, blocks[i]);
    const size_t footprint = mspace_footprint(s.m);
    EXPECT_GE(mspace_release_free_pages(s.m), size_t(kBlocks) * kSize / 2);
    EXPECT_LE(mspace_footprint(s.m), footprint); // wholly free segments went back whole
    // The freed blocks' pages are gone: unmapped with their segment, or no longer resident in one that a
    // kept block holds (all but a page that a segment's end record shares).
    const size_t ps = page_size();
    int gone = 0, sampled = 0;
    for (int i = 0; i < kBlocks; ++i) {
        if (i % 100 < 3 || i % 100 > 97)
            continue; // a page may hold part of a kept block
        unsigned char vec = 1;
        void* mid = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(blocks[i]) + kSize / 2) & ~(ps - 1));
        ++sampled;
        gone += mincore(mid, ps, &vec) != 0 || (vec & 1) == 0;
    }
    EXPECT_GE(gone * 10, sampled * 9) << gone << " of " << sampled;
    for (int i = 0; i < kBlocks; i += 100)
        EXPECT_TRUE(std::all_of(blocks[i], blocks[i] + kSize, [&](char c) { return c == char(i & 0xFF); }));
    EXPECT_EQ(mspace_release_free_pages(s.m), 0u); // nothing freed since the last pass
    // The memory serves again, read as zeros where the pages went.
    auto* big = static_cast<char*>(mspace_malloc(s.m, 250000));
    ASSERT_NE(big, nullptr);
    memset(big, 7, 250000);
    mspace_free(s.m, big);
    for (int i = 0; i < kBlocks; i += 100)
        mspace_free(s.m, blocks[i]);
}

TEST(Mspace, GrowingElsewhereKeepsARecordAtTheEndOfTheOldSegment) {
    // The old segment's end gets the record of its segment and fences: kTopFoot bytes in use, plus
    // what was left of the top when that is too little to stay a free chunk.
    struct Case {
        size_t top_left;
        size_t record;
    };
    const Case cases[] = {{16, kTopFoot + kTopLeftover}, {32, kTopFoot}, {48, kTopFoot}};
    for (const Case& c : cases) {
        Space s;
        ASSERT_NE(s.m, nullptr);
        MSPACE_MALLINFO f = mspace_mallinfo(s.m);
        // Keep the range after the first segment (whose state sits 16 bytes into it) taken, so that the
        // space cannot grow in place. When the range is taken already, the space grows elsewhere as well.
        char* end = static_cast<char*>(s.m) - 16 + kGranule;
        void* guard =
            mmap(end, page_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (guard != MAP_FAILED && guard != end) { // a kernel that took the address as a hint only
            munmap(guard, page_size());
            guard = MAP_FAILED;
        }
        // A block whose chunk takes all of the top but top_left bytes (a chunk is the request plus 16).
        void* a = mspace_malloc(s.m, f.keepcost - c.top_left - 16);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(mspace_mallinfo(s.m).keepcost, c.top_left);
        void* b = mspace_malloc(s.m, 100); // more than the top holds: a second segment
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(mspace_footprint(s.m), 2 * kGranule);
        memset(a, 0x5A, mspace_usable_size(a));
        memset(b, 0xA5, mspace_usable_size(b));
        mspace_free(s.m, a);
        mspace_free(s.m, b);
        mspace_trim(s.m, 0);
        MSPACE_MALLINFO mi = mspace_mallinfo(s.m);
        EXPECT_EQ(mi.uordblks - f.uordblks, c.record) << "top left " << c.top_left;
        EXPECT_EQ(mi.uordblks + mi.fordblks, mspace_footprint(s.m)) << "top left " << c.top_left;
        // All of the first segment but its state and the record is one free chunk again, where a was.
        void* again = mspace_malloc(s.m, f.keepcost + kTopFoot - c.record - 16);
        EXPECT_EQ(again, a) << "top left " << c.top_left;
        mspace_free(s.m, again);
        if (guard != MAP_FAILED)
            munmap(guard, page_size());
    }
}

TEST(Mspace, ReallocGrowsInPlaceIntoTheTop) {
    Space s;
    char* p = static_cast<char*>(mspace_malloc(s.m, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        p[i] = static_cast<char>(i);
    char* q = static_cast<char*>(mspace_realloc(s.m, p, 5000));
    EXPECT_EQ(q, p);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(q[i], static_cast<char>(i));
    // A resize to 0 keeps a smallest chunk rather than freeing.
    char* z = static_cast<char*>(mspace_realloc(s.m, q, 0));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(mspace_usable_size(z), 16u);
    EXPECT_EQ(z[0], 0);
    mspace_free(s.m, z);
}

TEST(Mspace, ReallocMovesWhenBlockedAndKeepsContents) {
    Space s;
    char* p = static_cast<char*>(mspace_malloc(s.m, 64));
    char* fence = static_cast<char*>(mspace_malloc(s.m, 64)); // keeps p from growing in place
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", 64);
    char* q = static_cast<char*>(mspace_realloc(s.m, p, 1000));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", 64), 0);
    EXPECT_EQ(mspace_realloc_in_place(s.m, fence, 1 << 20), nullptr); // cannot grow in place
    mspace_free(s.m, q);
    mspace_free(s.m, fence);
}

TEST(Mspace, MappedChunkResize) {
    Space s;
    void* keep = mspace_malloc(s.m, 16);
    char* p = static_cast<char*>(mspace_malloc(s.m, 300000));
    ASSERT_NE(p, nullptr);
    memset(p, 7, 300000);
    char* q = static_cast<char*>(mspace_realloc(s.m, p, 3000000));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < 300000; i += 997)
        ASSERT_EQ(q[i], 7);
    char* r = static_cast<char*>(mspace_realloc(s.m, q, 100)); // back into a segment
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[99], 7);
    mspace_free(s.m, r);

    // An aligned mapped block starts past the beginning of its mapping; resizing keeps room for that.
    for (size_t nlen : {size_t(4000), size_t(200000), size_t(2000000)}) {
        char* a = static_cast<char*>(mspace_memalign(s.m, 4096, 400000));
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
        memset(a, 9, 400000);
        char* b = static_cast<char*>(mspace_realloc(s.m, a, nlen));
        ASSERT_NE(b, nullptr);
        ASSERT_GE(mspace_usable_size(b), nlen) << nlen;
        memset(b, 3, nlen); // the whole new size is ours
        mspace_free(s.m, b);
    }
    mspace_free(s.m, keep);
}

TEST(Mspace, RequestLimitAndFootprintLimit) {
    Space s;
    errno = 0;
    EXPECT_EQ(mspace_malloc(s.m, 0xFFFFFFFFFFFFFF80ull), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mspace_footprint_limit(s.m), SIZE_MAX);
    EXPECT_EQ(mspace_set_footprint_limit(s.m, 100000), 2 * kGranule);
    errno = 0;
    EXPECT_EQ(mspace_malloc(s.m, 1 << 20), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mspace_set_footprint_limit(s.m, 0), 0u);
    EXPECT_EQ(mspace_footprint_limit(s.m), SIZE_MAX);
    void* p = mspace_malloc(s.m, 1 << 20);
    EXPECT_NE(p, nullptr);
    mspace_free(s.m, p);
    EXPECT_EQ(create_mspace(SIZE_MAX - 100, 1), nullptr);
}

TEST(Mspace, CallocMemalignAndGroups) {
    Space s;
    void* dirty = mspace_malloc(s.m, 512);
    memset(dirty, 0xFF, 512);
    mspace_free(s.m, dirty);
    unsigned char* z = static_cast<unsigned char*>(mspace_calloc(s.m, 64, 8));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(z[i], 0);
    EXPECT_EQ(mspace_calloc(s.m, SIZE_MAX / 2, 4), nullptr); // product overflows
    mspace_free(s.m, z);

    for (size_t align : {32u, 64u, 100u, 4096u}) {
        void* p = mspace_memalign(s.m, align, 200);
        ASSERT_NE(p, nullptr);
        size_t pow2 = 32;
        while (pow2 < align)
            pow2 <<= 1;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % pow2, 0u) << align;
        memset(p, 1, 200);
        mspace_free(s.m, p);
    }

    size_t sizes[] = {10, 100, 1000};
    void** parts = mspace_independent_comalloc(s.m, 3, sizes, nullptr);
    ASSERT_NE(parts, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(mspace_usable_size(parts[i]), sizes[i]);
        memset(parts[i], 0x30 + i, sizes[i]);
    }
    EXPECT_EQ(static_cast<unsigned char*>(parts[0])[9], 0x30);
    EXPECT_EQ(static_cast<unsigned char*>(parts[1])[99], 0x31);
    void* kept = parts[2];
    mspace_free(s.m, parts[1]);
    mspace_free(s.m, parts[0]);
    EXPECT_EQ(static_cast<unsigned char*>(kept)[999], 0x32);
    mspace_free(s.m, kept);
    mspace_free(s.m, parts);

    void* cells[4];
    ASSERT_EQ(mspace_independent_calloc(s.m, 4, 40, cells), cells);
    for (void* c : cells)
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(static_cast<unsigned char*>(c)[i], 0);
    EXPECT_EQ(mspace_bulk_free(s.m, cells, 4), 0u);
    for (void* c : cells)
        EXPECT_EQ(c, nullptr);
}

TEST(Mspace, BulkFreeLeavesForeignBlocks) {
    Space a, b;
    void* arr[3] = {mspace_malloc(a.m, 10), mspace_malloc(b.m, 10), mspace_malloc(a.m, 10)};
    EXPECT_EQ(mspace_bulk_free(a.m, arr, 3), 1u);
    EXPECT_EQ(arr[0], nullptr);
    EXPECT_NE(arr[1], nullptr);
    EXPECT_EQ(arr[2], nullptr);
    mspace_free(nullptr, arr[1]); // the owner word finds space b
}

TEST(Mspace, ParametersAndStatistics) {
    EXPECT_EQ(mspace_mallopt(MSPACE_M_GRANULARITY, -1), 0);
    EXPECT_EQ(mspace_mallopt(MSPACE_M_GRANULARITY, 3000), 0);
    EXPECT_EQ(mspace_mallopt(12345, 1), 0);
    Space s;
    void* p = mspace_malloc(s.m, 1000);
    MSPACE_MALLINFO mi = mspace_mallinfo(s.m);
    EXPECT_EQ(mi.arena + mi.hblkhd, mspace_footprint(s.m));
    EXPECT_EQ(mi.uordblks + mi.fordblks, mspace_footprint(s.m));
    EXPECT_GE(mi.uordblks, 1000u);
    EXPECT_EQ(mi.usmblks, mspace_max_footprint(s.m));
    testing::internal::CaptureStderr();
    mspace_malloc_stats(s.m);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("max system bytes = "), std::string::npos);
    EXPECT_NE(out.find("system bytes     = "), std::string::npos);
    EXPECT_NE(out.find("in use bytes     = "), std::string::npos);
    mspace_free(s.m, p);
    EXPECT_EQ(mspace_usable_size(nullptr), 0u);
}

TEST(Mspace, SpaceInCallerMemory) {
    alignas(16) static char arena[256 * 1024];
    mspace m = create_mspace_with_base(arena, sizeof arena, 0);
    ASSERT_NE(m, nullptr);
    void* p = mspace_malloc(m, 1000);
    ASSERT_GE(static_cast<char*>(p), arena);
    ASSERT_LT(static_cast<char*>(p), arena + sizeof arena);
    mspace_free(m, p);
    EXPECT_EQ(mspace_trim(m, 0), 0); // caller memory is never given back
    EXPECT_EQ(mspace_release_free_pages(m), 0u);
    EXPECT_EQ(destroy_mspace(m), 0u);
    EXPECT_EQ(create_mspace_with_base(arena, 100, 0), nullptr);
}

using MspaceDeathTest = testing::Test;

TEST_F(MspaceDeathTest, DoubleFreeTerminates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            void* a = mspace_malloc(m, 100);
            void* b = mspace_malloc(m, 100);
            mspace_free(m, a);
            mspace_free(m, a);
            (void)b;
        },
        "heap damage");
    // Freed into the top (the last block before the top), then freed again.
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            void* a = mspace_malloc(m, 100);
            mspace_free(m, a);
            mspace_free(m, a);
        },
        "heap damage");
    // Merged into a free neighbour before it, then freed again.
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            void* a = mspace_malloc(m, 300);
            void* b = mspace_malloc(m, 300);
            void* c = mspace_malloc(m, 300);
            mspace_free(m, a);
            mspace_free(m, b);
            mspace_free(m, b);
            (void)c;
        },
        "heap damage");
}

TEST_F(MspaceDeathTest, DamagedBlocksTerminate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Writing over the owner word after the block.
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            char* a = static_cast<char*>(mspace_malloc(m, 16));
            void* b = mspace_malloc(m, 16);
            memset(a, 0, 24);
            mspace_free(m, a);
            (void)b;
        },
        "heap damage");
    // An owner word that decodes to an address nobody mapped (below the lowest address the system maps):
    // the report, not a fault on reading that address.
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            char* a = static_cast<char*>(mspace_malloc(m, 16));
            void* b = mspace_malloc(m, 16);
            size_t word;
            memcpy(&word, a + 16, sizeof word); // the space's address XOR the process magic
            word ^= reinterpret_cast<size_t>(m) ^ static_cast<size_t>(0x8000);
            memcpy(a + 16, &word, sizeof word);
            mspace_free(m, a);
            (void)b;
        },
        "heap damage or misuse detected \\(owner word\\)");
    // A pointer that never came from a space.
    EXPECT_DEATH(
        {
            alignas(16) static size_t fake[8] = {};
            fake[1] = 32 | 3;
            fake[4] = 0x1234560;
            fake[5] = 3;
            mspace_free(nullptr, &fake[2]);
        },
        "heap damage");
    // A block freed on one thread (kept in that thread's cache) and freed again on another.
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            void* a = mspace_malloc(m, 100);
            std::thread([&] { mspace_free(m, a); }).join();
            std::thread t([&] { mspace_free(m, a); });
            t.join();
        },
        "heap damage");
    // Resizing a freed block.
    EXPECT_DEATH(
        {
            mspace m = create_mspace(0, 1);
            void* a = mspace_malloc(m, 100);
            void* b = mspace_malloc(m, 100);
            mspace_free(m, a);
            mspace_realloc(m, a, 200);
            (void)b;
        },
        "heap damage");
}

// ---------------------------------------------------------------------------------------------------
// Per-thread caches: a small block freed by a thread waits for that thread's next request of its size
// from its space; meanwhile the space counts it free and any second free or resize of it is damage.

TEST(MspaceCache, AFreedBlockServesTheNextRequestOfItsSizeAndCountsFree) {
    Space s;
    MSPACE_MALLINFO before = mspace_mallinfo(s.m);
    void* p = mspace_malloc(s.m, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mspace_usable_size(p), 112u);
    mspace_free(s.m, p);
    EXPECT_EQ(mspace_usable_size(p), 0u); // waiting in the cache: free to every reader
    MSPACE_MALLINFO after = mspace_mallinfo(s.m);
    EXPECT_EQ(after.uordblks, before.uordblks);
    EXPECT_EQ(after.uordblks + after.fordblks, mspace_footprint(s.m));
    EXPECT_EQ(mspace_malloc(s.m, 100), p);
    EXPECT_EQ(mspace_usable_size(p), 112u);
    void* other = mspace_malloc(s.m, 200); // another size is not served from that entry
    EXPECT_NE(other, p);
    mspace_free(s.m, other);
    mspace_free(s.m, p);
}

// What a thread keeps blocks the top from being trimmed until the thread gives it back: when it ends, or
// at its first call after a trim elsewhere. Measured against the same blocks freed by the trimming
// thread itself.
TEST(MspaceCache, AThreadGivesItsBlocksBackWhenItEndsOrCallsAfterATrim) {
    auto churn = [](mspace m) {
        std::vector<void*> blocks;
        for (int i = 0; i < 300; i++) // several granules, of which the thread may keep a share
            blocks.push_back(mspace_malloc(m, 900 + (i % 4) * 16));
        for (void* b : blocks)
            mspace_free(m, b);
    };
    Space own;
    churn(own.m);
    mspace_trim(own.m, 0);
    const size_t trimmed = mspace_footprint(own.m);

    Space ended;
    std::thread([&] { churn(ended.m); }).join();
    mspace_trim(ended.m, 0);
    EXPECT_EQ(mspace_footprint(ended.m), trimmed);

    Space alive;
    std::atomic<int> step{0};
    std::thread worker([&] {
        churn(alive.m);
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        mspace_free(alive.m, mspace_malloc(alive.m, 16)); // its first call after the trim
        step = 3;
        while (step != 4)
            std::this_thread::yield();
    });
    while (step != 1)
        std::this_thread::yield();
    mspace_trim(alive.m, 0);
    EXPECT_GT(mspace_footprint(alive.m), trimmed) << "the idle thread still keeps blocks near the top";
    step = 2;
    while (step != 3)
        std::this_thread::yield();
    mspace_trim(alive.m, 0);
    EXPECT_EQ(mspace_footprint(alive.m), trimmed);
    step = 4;
    worker.join();
}

// Blocks a thread kept for a space that is destroyed meanwhile are dropped, not handed to a new space
// that may live at the same address.
TEST(MspaceCache, BlocksOfADestroyedSpaceAreDropped) {
    mspace first = create_mspace(0, 1);
    std::atomic<int> step{0};
    std::atomic<bool> ok{true};
    mspace second = nullptr;
    std::thread worker([&] {
        for (int i = 0; i < 20; i++)
            mspace_free(first, mspace_malloc(first, 64));
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 200; i++) {
            auto* b = static_cast<unsigned char*>(mspace_malloc(second, 48));
            if (b == nullptr) {
                ok = false;
                return;
            }
            memset(b, i, 48);
            blocks.push_back(b);
        }
        for (int i = 0; i < 200; i++)
            for (int k = 0; k < 48; k++)
                if (blocks[i][k] != static_cast<unsigned char>(i))
                    ok = false;
        for (auto* b : blocks)
            mspace_free(second, b);
    });
    while (step != 1)
        std::this_thread::yield();
    destroy_mspace(first);
    second = create_mspace(0, 1); // often at the same address
    step = 2;
    worker.join();
    EXPECT_TRUE(ok.load());
    MSPACE_MALLINFO mi = mspace_mallinfo(second);
    EXPECT_EQ(mi.uordblks + mi.fordblks, mspace_footprint(second));
    destroy_mspace(second);
}

// ---------------------------------------------------------------------------------------------------
// Randomized run against a shadow model: every live block holds bytes derived from its id and length;
// any overlap, lost copy on resize or corruption by the heap's own bookkeeping shows up as a mismatch.

struct Block {
    unsigned char* p;
    size_t len;
    uint32_t id;
};

unsigned char pattern(uint32_t id, size_t i) {
    return static_cast<unsigned char>((id * 131u) ^ (i * 7u) ^ (i >> 8));
}

void fill(const Block& b) {
    for (size_t i = 0; i < b.len; ++i)
        b.p[i] = pattern(b.id, i);
}

::testing::AssertionResult intact(const Block& b) {
    for (size_t i = 0; i < b.len; ++i)
        if (b.p[i] != pattern(b.id, i))
            return ::testing::AssertionFailure()
                   << "block " << b.id << " of " << b.len << " bytes differs at " << i;
    return ::testing::AssertionSuccess();
}

size_t random_size(std::mt19937_64& rng) {
    unsigned r = static_cast<unsigned>(rng() % 100);
    if (r < 10)
        return rng() % 17;
    if (r < 55)
        return rng() % 256;
    if (r < 90)
        return 256 + rng() % 8192;
    if (r < 97)
        return 8192 + rng() % 200000;
    return 200000 + rng() % 400000; // around the direct-mapping threshold
}

TEST(MspaceStress, RandomOperationsKeepEveryBlockIntact) {
    std::mt19937_64 rng(0x5EED1234);
    Space s;
    std::vector<Block> live;
    uint32_t next_id = 1;
    for (int step = 0; step < 60000; ++step) {
        unsigned op = rng() % 10;
        if (live.empty() || op < 4) {
            Block b{nullptr, random_size(rng), next_id++};
            size_t align = 16;
            if (op == 0) { // aligned
                align = size_t{32} << (rng() % 8);
                b.p = static_cast<unsigned char*>(mspace_memalign(s.m, align, b.len));
            } else if (op == 1) { // zeroed
                b.p = static_cast<unsigned char*>(mspace_calloc(s.m, 1, b.len));
                ASSERT_NE(b.p, nullptr);
                for (size_t k = 0; k < b.len; ++k)
                    ASSERT_EQ(b.p[k], 0) << "calloc of " << b.len << " at " << k;
            } else {
                b.p = static_cast<unsigned char*>(mspace_malloc(s.m, b.len));
            }
            ASSERT_NE(b.p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(b.p) % align, 0u);
            ASSERT_GE(mspace_usable_size(b.p), b.len);
            fill(b);
            live.push_back(b);
        } else if (op == 9) { // resize without moving
            Block& b = live[rng() % live.size()];
            size_t nlen = random_size(rng);
            unsigned char* q = static_cast<unsigned char*>(mspace_realloc_in_place(s.m, b.p, nlen));
            if (q != nullptr) {
                ASSERT_EQ(q, b.p);
                ASSERT_GE(mspace_usable_size(q), nlen);
                b.len = nlen < b.len ? nlen : b.len;
                ASSERT_TRUE(intact(b));
                b.len = nlen;
                fill(b);
            } else {
                ASSERT_TRUE(intact(b)); // refused: untouched
            }
        } else if (op < 7) {
            size_t i = rng() % live.size();
            ASSERT_TRUE(intact(live[i]));
            mspace_free(s.m, live[i].p);
            live[i] = live.back();
            live.pop_back();
        } else {
            size_t i = rng() % live.size();
            Block& b = live[i];
            ASSERT_TRUE(intact(b));
            size_t nlen = random_size(rng);
            unsigned char* q = static_cast<unsigned char*>(mspace_realloc(s.m, b.p, nlen));
            ASSERT_NE(q, nullptr);
            ASSERT_GE(mspace_usable_size(q), nlen);
            b.p = q;
            b.len = nlen < b.len ? nlen : b.len;
            ASSERT_TRUE(intact(b)); // the common prefix survives the move
            b.len = nlen;
            fill(b);
        }
        if (step % 5000 == 0) {
            for (const Block& b : live)
                ASSERT_TRUE(intact(b));
            if (step % 20000 == 0)
                mspace_trim(s.m, rng() % 100000);
            MSPACE_MALLINFO mi = mspace_mallinfo(s.m);
            ASSERT_EQ(mi.uordblks + mi.fordblks, mspace_footprint(s.m));
        }
    }
    for (const Block& b : live) {
        ASSERT_TRUE(intact(b));
        mspace_free(s.m, b.p);
    }
    mspace_trim(s.m, 0);
    MSPACE_MALLINFO mi = mspace_mallinfo(s.m);
    EXPECT_EQ(mi.hblkhd, mspace_footprint(s.m) - mi.arena); // no mapped chunk left behind
}

TEST(MspaceStress, BlocksFreedOnOtherThreadsReturnToTheirSpace) {
    constexpr int kThreads = 8;
    constexpr int kSpaces = 4;
    Space spaces[kSpaces];
    std::mutex mu;
    std::vector<Block> handoff; // blocks made on one thread, freed on another
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(1000 + t);
            std::vector<Block> mine;
            for (int step = 0; step < 20000 && !failed; ++step) {
                unsigned op = rng() % 10;
                if (op < 5 || mine.empty()) {
                    size_t len = (rng() % 4 == 0) ? random_size(rng) : rng() % 2048;
                    Block b{nullptr, len, static_cast<uint32_t>(t * 1000000 + step)};
                    b.p = static_cast<unsigned char*>(mspace_malloc(spaces[(t + step) % kSpaces].m, b.len));
                    if (b.p == nullptr) {
                        failed = true;
                        break;
                    }
                    fill(b);
                    if (op == 0) {
                        std::lock_guard<std::mutex> g(mu);
                        handoff.push_back(b);
                    } else {
                        mine.push_back(b);
                    }
                } else if (op == 8) { // resize one of this thread's blocks within its space
                    Block& b = mine[rng() % mine.size()];
                    if (!intact(b)) {
                        failed = true;
                        break;
                    }
                    size_t nlen = rng() % 6000;
                    auto* q = static_cast<unsigned char*>(mspace_realloc(nullptr, b.p, nlen));
                    if (q == nullptr) {
                        failed = true;
                        break;
                    }
                    b.p = q;
                    b.len = nlen < b.len ? nlen : b.len;
                    if (!intact(b)) {
                        failed = true;
                        break;
                    }
                    b.len = nlen;
                    fill(b);
                } else {
                    Block b{};
                    if (op == 9) {
                        std::lock_guard<std::mutex> g(mu);
                        if (!handoff.empty()) {
                            b = handoff.back();
                            handoff.pop_back();
                        }
                    }
                    if (b.p == nullptr) {
                        size_t i = rng() % mine.size();
                        b = mine[i];
                        mine[i] = mine.back();
                        mine.pop_back();
                    }
                    if (!intact(b)) {
                        failed = true;
                        break;
                    }
                    mspace_free(nullptr, b.p);
                }
            }
            for (const Block& b : mine) {
                if (!intact(b))
                    failed = true;
                mspace_free(nullptr, b.p);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (const Block& b : handoff) {
        EXPECT_TRUE(intact(b));
        mspace_free(nullptr, b.p);
    }
    EXPECT_FALSE(failed);
    // Everything was freed and every thread gave its cache back when it ended. Once trimmed, a space
    // holds in use only what a fresh one does (its own state) plus a segment record for each further
    // segment it keeps, and one free chunk per segment at most: no block, cached or not, is left. A record
    // takes kTopFoot bytes, or kTopLeftover more where the space grew elsewhere while its top had only
    // that much left (see GrowingElsewhereKeepsARecordAtTheEndOfTheOldSegment), so the extra must split
    // into r records of either size, r below the number of segments.
    Space fresh;
    MSPACE_MALLINFO f = mspace_mallinfo(fresh.m);
    for (auto& sp : spaces) {
        mspace_trim(sp.m, 0);
        MSPACE_MALLINFO mi = mspace_mallinfo(sp.m);
        const size_t segments_at_most = mspace_footprint(sp.m) / kGranule;
        ASSERT_GE(mi.uordblks, f.uordblks);
        const size_t extra = mi.uordblks - f.uordblks;
        const size_t fewest_records = (extra + kTopFoot + kTopLeftover - 1) / (kTopFoot + kTopLeftover);
        const size_t most_records = extra / kTopFoot;
        EXPECT_EQ(extra % kTopLeftover, 0u) << mi.uordblks;
        EXPECT_LE(fewest_records, most_records) << mi.uordblks;
        EXPECT_LE(fewest_records, segments_at_most - 1) << mi.uordblks;
        EXPECT_LE(mi.ordblks, segments_at_most);
        EXPECT_EQ(mi.uordblks + mi.fordblks, mspace_footprint(sp.m));
    }
}

} // namespace
