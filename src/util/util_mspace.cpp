// Memory spaces: the daemon's heap under its allocation slots.
//
// A space is a boundary-tag heap. Memory is a run of chunks; each chunk starts with two words: the
// previous foot (the size of a free previous chunk, the owner word after a chunk in use, or the offset
// into its mapping for a directly mapped chunk) and the head (size | previous-in-use | this-in-use).
// Free chunks below 256 bytes sit in 32 exact-size lists; larger ones in 32 bitwise tries keyed on the
// size. The remainder of the last split for a small request is kept aside as the designated victim, so
// consecutive small blocks lie next to each other. The top chunk borders the end of the newest segment
// and is what grows and what trimming gives back.
//
// The space's own state lives in the first chunk of its first mapping. Memory comes only from
// anonymous private mappings: segments grow in 64 KiB granules and chunks of 256 KiB or more get a
// mapping of their own. The owner word (space address XOR a process magic) lets any thread free a
// chunk into the right space. Damage (a bad owner word, a chunk not in use, a broken list link) ends
// the process at once: a daemon that carried on over a damaged heap would corrupt the store.
//
// Each thread keeps small chunks it freed in a cache of its own and serves its next requests of the same
// size from the same space from there, without the space's lock (see "Per-thread caches").
#include "util/util_mspace.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using bindex_t = unsigned;
using binmap_t = uint32_t;

constexpr size_t kMaxSize = ~static_cast<size_t>(0);
constexpr size_t kWord = sizeof(size_t);
constexpr size_t kAlign = 16;
constexpr size_t kAlignMask = kAlign - 1;
constexpr size_t kOverhead = 2 * kWord; // head plus the owner word after the chunk
constexpr size_t kMinChunk = 32;
constexpr size_t kMinRequest = kMinChunk - kOverhead - 1;
constexpr size_t kMaxRequest = static_cast<size_t>(-static_cast<ptrdiff_t>(kMinChunk)) << 2;
static_assert(kMaxRequest == 0xFFFFFFFFFFFFFF80ull);

constexpr size_t kPinuse = 1;
constexpr size_t kCinuse = 2;
constexpr size_t kFlag4 = 4;
constexpr size_t kInuse = kPinuse | kCinuse;
constexpr size_t kFlagBits = kPinuse | kCinuse | kFlag4;
constexpr size_t kFenceHead = kInuse | kWord; // 11: end of a directly mapped chunk, segment fences

constexpr unsigned kNSmallBins = 32;
constexpr unsigned kNTreeBins = 32;
constexpr unsigned kSmallShift = 3;
constexpr unsigned kTreeShift = 8;
constexpr size_t kMinLargeSize = size_t{1} << kTreeShift;
constexpr size_t kMaxSmallSize = kMinLargeSize - 1;
constexpr size_t kMaxSmallRequest = kMaxSmallSize - kAlignMask - kOverhead;
static_assert(kMaxSmallRequest == 224);

constexpr size_t kMmapFootPad = 4 * kWord;
constexpr size_t kTopFootSize = 80; // segment record chunk and fences after the top
constexpr size_t kMaxReleaseCheckRate = 4095;

constexpr unsigned kUseMmapBit = 1;
constexpr unsigned kUseLockBit = 2;
constexpr unsigned kNonContiguousBit = 4;
constexpr unsigned kExternBit = 8;

constexpr size_t kDefaultGranularity = 64 * 1024;
constexpr size_t kDefaultMmapThreshold = 256 * 1024;
constexpr size_t kDefaultTrimThreshold = 2 * 1024 * 1024;
constexpr size_t kMagicPattern = 0x5A3C9E50u; // low three bits clear
// Set in the owner word of a chunk that waits in a thread's cache: the space counts it in use, every
// reader of the owner word sees it as freed (the owner word's low bits are otherwise clear).
constexpr size_t kCachedMark = 1;

struct Chunk {
    size_t prev_foot;
    size_t head;
    Chunk* fd;
    Chunk* bk;
};

struct TChunk {
    size_t prev_foot;
    size_t head;
    TChunk* fd;
    TChunk* bk;
    TChunk* child[2];
    TChunk* parent;
    bindex_t index;
};

struct Segment {
    char* base;
    size_t size;
    Segment* next;
    unsigned sflags;
};
static_assert(sizeof(Segment) == 32);

struct State {
    binmap_t smallmap;
    binmap_t treemap;
    size_t dvsize;
    size_t topsize;
    char* least_addr;
    Chunk* dv;
    Chunk* top;
    size_t trim_check;
    size_t release_checks;
    size_t magic;
    uint64_t serial;              // unique per space ever made: names it in the threads' caches
    unsigned cacheable;           // locked spaces only: the thread caches give chunks back from any thread
    unsigned freed;               // a chunk was freed since the last release of free pages
    Chunk smallbins[kNSmallBins]; // list heads: only fd and bk are used
    TChunk* treebins[kNTreeBins];
    size_t footprint;
    size_t max_footprint;
    size_t footprint_limit;
    unsigned mflags;
    pthread_mutex_t mutex;
    Segment seg;
    void* extp;
    size_t exts;
};

struct Params {
    size_t magic;
    size_t page_size;
    size_t granularity;
    size_t mmap_threshold;
    size_t trim_threshold;
    unsigned default_mflags;
};

Params g_params;
bool g_params_ready;
uint64_t g_space_serial;
pthread_mutex_t g_params_mutex = PTHREAD_MUTEX_INITIALIZER;

// ---------------------------------------------------------------------------------------------------
// Fatal damage

[[noreturn]] void heap_damage(const char* what) {
    char line[160];
    int n = snprintf(line, sizeof line, "mspace: heap damage or misuse detected (%s); terminating\n", what);
    if (n > 0) {
        ssize_t w = write(2, line, static_cast<size_t>(n));
        (void)w;
    }
    abort();
}

// ---------------------------------------------------------------------------------------------------
// Registry of live spaces
//
// An owner word is read from memory the caller may have damaged. Before the state it names is read
// (its magic), the decoded address is looked up here: a wild owner word then ends in the heap-damage
// report rather than in a fault on an address nobody mapped. Open addressing over a fixed table; a key
// lies within kRegistryProbes slots of its hash, so lookups are bounded and need no lock. Insertions and
// removals run under the parameters mutex; a removed space leaves a tombstone that a later space reuses.

constexpr size_t kRegistrySlots = 4096; // 1 << 12, the slot index bits
constexpr size_t kRegistryProbes = 64;
constexpr uintptr_t kRegistryTombstone = 1;
uintptr_t g_registry[kRegistrySlots];

inline size_t registry_slot(uintptr_t key, size_t probe) {
    return (static_cast<size_t>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - 12)) + probe) &
           (kRegistrySlots - 1);
}

// The first slot within reach of key's hash whose value want accepts, or null when an empty slot comes
// first (nothing lies beyond it) or none is within reach.
template <class Want> uintptr_t* registry_find(uintptr_t key, Want want) {
    for (size_t i = 0; i < kRegistryProbes; ++i) {
        uintptr_t* slot = &g_registry[registry_slot(key, i)];
        uintptr_t v = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (want(v))
            return slot;
        if (v == 0)
            return nullptr;
    }
    return nullptr;
}

bool registry_holds(const void* space) {
    uintptr_t key = reinterpret_cast<uintptr_t>(space);
    return registry_find(key, [key](uintptr_t v) { return v == key; }) != nullptr;
}

// Caller holds g_params_mutex. False when every slot within reach of the key's hash is taken.
bool registry_add_locked(const void* space) {
    uintptr_t key = reinterpret_cast<uintptr_t>(space);
    uintptr_t* slot = registry_find(key, [](uintptr_t v) { return v == 0 || v == kRegistryTombstone; });
    if (slot == nullptr)
        return false;
    __atomic_store_n(slot, key, __ATOMIC_RELEASE);
    return true;
}

void registry_remove_locked(const void* space) {
    uintptr_t key = reinterpret_cast<uintptr_t>(space);
    if (uintptr_t* slot = registry_find(key, [key](uintptr_t v) { return v == key; }))
        __atomic_store_n(slot, kRegistryTombstone, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------------------------------
// Process-wide parameters

void init_params_locked() {
    long ps = sysconf(_SC_PAGESIZE);
    size_t psize = ps > 0 ? static_cast<size_t>(ps) : 4096;
    if ((psize & (psize - 1)) != 0)
        heap_damage("page size is not a power of two");
    g_params.page_size = psize;
    g_params.granularity = kDefaultGranularity < psize ? psize : kDefaultGranularity;
    g_params.mmap_threshold = kDefaultMmapThreshold;
    g_params.trim_threshold = kDefaultTrimThreshold;
    g_params.default_mflags = kUseLockBit | kUseMmapBit | kNonContiguousBit;
    size_t magic = (static_cast<size_t>(time(nullptr)) & ~size_t{7}) ^ kMagicPattern;
    magic |= size_t{8};
    magic &= ~size_t{7};
    __atomic_store_n(&g_params.magic, magic, __ATOMIC_RELEASE);
}

inline void ensure_initialization() {
    if (__atomic_load_n(&g_params_ready, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&g_params_mutex);
    if (!g_params_ready) {
        init_params_locked();
        __atomic_store_n(&g_params_ready, true, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_params_mutex);
}

// ---------------------------------------------------------------------------------------------------
// Chunk arithmetic

inline void* chunk2mem(const void* p) {
    return (char*)p + 2 * kWord;
}
inline Chunk* mem2chunk(const void* m) {
    return (Chunk*)((char*)m - 2 * kWord);
}
inline size_t align_offset(const void* a) {
    size_t v = reinterpret_cast<size_t>(a) & kAlignMask;
    return v == 0 ? 0 : (kAlign - v) & kAlignMask;
}
inline Chunk* align_as_chunk(char* a) {
    return (Chunk*)(a + align_offset(chunk2mem(a)));
}
inline size_t pad_request(size_t req) {
    return (req + kOverhead + kAlignMask) & ~kAlignMask;
}
inline size_t request2size(size_t req) {
    return req < kMinRequest ? kMinChunk : pad_request(req);
}

inline size_t chunksize(const void* p) {
    return ((const Chunk*)p)->head & ~kFlagBits;
}
inline bool cinuse(const void* p) {
    return (((const Chunk*)p)->head & kCinuse) != 0;
}
inline bool pinuse(const void* p) {
    return (((const Chunk*)p)->head & kPinuse) != 0;
}
inline bool is_inuse(const void* p) {
    return (((const Chunk*)p)->head & kInuse) != kPinuse;
}
inline bool is_mmapped(const void* p) {
    return (((const Chunk*)p)->head & kInuse) == 0;
}
inline Chunk* chunk_plus_offset(const void* p, size_t s) {
    return (Chunk*)((char*)p + s);
}
inline Chunk* chunk_minus_offset(const void* p, size_t s) {
    return (Chunk*)((char*)p - s);
}
inline Chunk* next_chunk(const void* p) {
    return chunk_plus_offset(p, chunksize(p));
}
inline size_t overhead_for(const void*) {
    return kOverhead;
}

inline void clear_pinuse(Chunk* p) {
    p->head &= ~kPinuse;
}
inline void set_foot(Chunk* p, size_t s) {
    chunk_plus_offset(p, s)->prev_foot = s;
}
inline void set_size_and_pinuse_of_free_chunk(Chunk* p, size_t s) {
    p->head = s | kPinuse;
    set_foot(p, s);
}
inline void set_free_with_pinuse(Chunk* p, size_t s, Chunk* n) {
    clear_pinuse(n);
    set_size_and_pinuse_of_free_chunk(p, s);
}

inline size_t owner_word(const State* m) {
    return reinterpret_cast<size_t>(m) ^ g_params.magic;
}
inline void mark_inuse_foot(const State* m, Chunk* p, size_t s) {
    chunk_plus_offset(p, s)->prev_foot = owner_word(m);
}
inline void set_inuse(const State* m, Chunk* p, size_t s) {
    p->head = (p->head & kPinuse) | s | kCinuse;
    chunk_plus_offset(p, s)->head |= kPinuse;
    mark_inuse_foot(m, p, s);
}
inline void set_inuse_and_pinuse(const State* m, Chunk* p, size_t s) {
    p->head = s | kPinuse | kCinuse;
    chunk_plus_offset(p, s)->head |= kPinuse;
    mark_inuse_foot(m, p, s);
}
inline void set_size_and_pinuse_of_inuse_chunk(const State* m, Chunk* p, size_t s) {
    p->head = s | kPinuse | kCinuse;
    mark_inuse_foot(m, p, s);
}

inline bool ok_magic(const State* m) {
    return m->magic == g_params.magic;
}
inline bool ok_address(const State* m, const void* a) {
    return (const char*)a >= m->least_addr;
}
inline bool ok_next(const void* p, const void* n) {
    return (const char*)p < (const char*)n;
}

inline size_t granularity_align(size_t s) {
    return (s + (g_params.granularity - 1)) & ~(g_params.granularity - 1);
}
inline size_t page_align(size_t s) {
    return (s + (g_params.page_size - 1)) & ~(g_params.page_size - 1);
}

inline bool use_lock(const State* m) {
    return (m->mflags & kUseLockBit) != 0;
}
inline bool use_mmap(const State* m) {
    return (m->mflags & kUseMmapBit) != 0;
}
inline bool is_mmapped_segment(const Segment* s) {
    return (s->sflags & kUseMmapBit) != 0;
}
inline bool is_extern_segment(const Segment* s) {
    return (s->sflags & kExternBit) != 0;
}
inline bool segment_holds(const Segment* s, const void* a) {
    return (const char*)a >= s->base && (const char*)a < s->base + s->size;
}

// Bins and bitmaps
inline bool is_small(size_t s) {
    return (s >> kSmallShift) < kNSmallBins;
}
inline bindex_t small_index(size_t s) {
    return static_cast<bindex_t>(s >> kSmallShift);
}
inline size_t small_index2size(bindex_t i) {
    return static_cast<size_t>(i) << kSmallShift;
}
inline Chunk* smallbin_at(State* m, bindex_t i) {
    return &m->smallbins[i];
}
inline TChunk** treebin_at(State* m, bindex_t i) {
    return &m->treebins[i];
}
inline binmap_t idx2bit(bindex_t i) {
    return binmap_t{1} << i;
}
inline binmap_t least_bit(binmap_t x) {
    return x & (0u - x);
}
inline binmap_t left_bits(binmap_t x) {
    return (x << 1) | (0u - (x << 1));
}
inline bindex_t bit2idx(binmap_t x) {
    return static_cast<bindex_t>(__builtin_ctz(x));
}

inline bindex_t compute_tree_index(size_t s) {
    size_t x = s >> kTreeShift;
    if (x == 0)
        return 0;
    if (x > 0xFFFF)
        return kNTreeBins - 1;
    unsigned k = 31u - static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(x)));
    return static_cast<bindex_t>((k << 1) + ((s >> (k + (kTreeShift - 1))) & 1));
}
inline unsigned leftshift_for_tree_index(bindex_t i) {
    return i == kNTreeBins - 1
               ? 0
               : static_cast<unsigned>((sizeof(size_t) * 8 - 1) - ((i >> 1) + kTreeShift - 2));
}
inline TChunk* leftmost_child(TChunk* t) {
    return t->child[0] != nullptr ? t->child[0] : t->child[1];
}

// ---------------------------------------------------------------------------------------------------
// Locking

inline bool lock_space(State* m) {
    return !use_lock(m) || pthread_mutex_lock(&m->mutex) == 0;
}
inline void unlock_space(State* m) {
    if (use_lock(m))
        pthread_mutex_unlock(&m->mutex);
}

// ---------------------------------------------------------------------------------------------------
// System memory

char* map_anon(size_t size, void* hint = nullptr, bool populate = false) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* p = mmap(hint, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// ---------------------------------------------------------------------------------------------------
// Small bins

void insert_small_chunk(State* m, Chunk* p, size_t s) {
    bindex_t i = small_index(s);
    Chunk* b = smallbin_at(m, i);
    Chunk* f = b;
    if ((m->smallmap & idx2bit(i)) == 0)
        m->smallmap |= idx2bit(i);
    else if (ok_address(m, b->fd))
        f = b->fd;
    else
        heap_damage("small bin link");
    b->fd = p;
    f->bk = p;
    p->fd = f;
    p->bk = b;
}

void unlink_small_chunk(State* m, Chunk* p, size_t s) {
    Chunk* f = p->fd;
    Chunk* b = p->bk;
    bindex_t i = small_index(s);
    Chunk* bin = smallbin_at(m, i);
    if (p == b || p == f || chunksize(p) != small_index2size(i))
        heap_damage("small chunk");
    if (!(f == bin || (ok_address(m, f) && f->bk == p)))
        heap_damage("small bin forward link");
    if (b == f) {
        m->smallmap &= ~idx2bit(i);
    } else if (b == bin || (ok_address(m, b) && b->fd == p)) {
        f->bk = b;
        b->fd = f;
    } else {
        heap_damage("small bin backward link");
    }
}

void unlink_first_small_chunk(State* m, Chunk* b, Chunk* p, bindex_t i) {
    Chunk* f = p->fd;
    if (p == b || p == f || chunksize(p) != small_index2size(i))
        heap_damage("small chunk");
    if (b == f) {
        m->smallmap &= ~idx2bit(i);
    } else if (ok_address(m, f) && f->bk == p) {
        f->bk = b;
        b->fd = f;
    } else {
        heap_damage("small bin link");
    }
}

// ---------------------------------------------------------------------------------------------------
// Tree bins

void insert_large_chunk(State* m, TChunk* x, size_t s) {
    bindex_t i = compute_tree_index(s);
    TChunk** h = treebin_at(m, i);
    x->index = i;
    x->child[0] = x->child[1] = nullptr;
    if ((m->treemap & idx2bit(i)) == 0) {
        m->treemap |= idx2bit(i);
        *h = x;
        x->parent = reinterpret_cast<TChunk*>(h); // a root's parent is its bin slot, never null
        x->fd = x->bk = x;
        return;
    }
    TChunk* t = *h;
    size_t k = s << leftshift_for_tree_index(i);
    for (;;) {
        if (chunksize(t) != s) {
            TChunk** c = &t->child[(k >> (sizeof(size_t) * 8 - 1)) & 1];
            k <<= 1;
            if (*c != nullptr) {
                t = *c;
            } else if (ok_address(m, c)) {
                *c = x;
                x->parent = t;
                x->fd = x->bk = x;
                return;
            } else {
                heap_damage("tree bin link");
            }
        } else {
            TChunk* f = t->fd;
            if (ok_address(m, t) && ok_address(m, f)) {
                t->fd = f->bk = x;
                x->fd = f;
                x->bk = t;
                x->parent = nullptr; // ring member, not a trie node
                return;
            }
            heap_damage("tree ring link");
        }
    }
}

void unlink_large_chunk(State* m, TChunk* x) {
    TChunk* xp = x->parent;
    TChunk* r;
    if (x->bk != x) {
        TChunk* f = x->fd;
        r = x->bk;
        if (ok_address(m, f) && f->bk == x && r->fd == x) {
            f->bk = r;
            r->fd = f;
        } else {
            heap_damage("tree ring link");
        }
    } else {
        TChunk** rp;
        if (((r = *(rp = &x->child[1])) != nullptr) || ((r = *(rp = &x->child[0])) != nullptr)) {
            TChunk** cp;
            while ((*(cp = &r->child[1]) != nullptr) || (*(cp = &r->child[0]) != nullptr))
                r = *(rp = cp);
            if (ok_address(m, rp))
                *rp = nullptr;
            else
                heap_damage("tree child link");
        }
    }
    if (xp == nullptr)
        return;
    TChunk** h = treebin_at(m, x->index);
    if (x == *h) {
        if ((*h = r) == nullptr)
            m->treemap &= ~idx2bit(x->index);
    } else if (ok_address(m, xp)) {
        if (xp->child[0] == x)
            xp->child[0] = r;
        else
            xp->child[1] = r;
    } else {
        heap_damage("tree parent link");
    }
    if (r != nullptr) {
        if (!ok_address(m, r))
            heap_damage("tree replacement");
        r->parent = xp;
        TChunk* c0 = x->child[0];
        TChunk* c1 = x->child[1];
        if (c0 != nullptr) {
            if (!ok_address(m, c0))
                heap_damage("tree child link");
            r->child[0] = c0;
            c0->parent = r;
        }
        if (c1 != nullptr) {
            if (!ok_address(m, c1))
                heap_damage("tree child link");
            r->child[1] = c1;
            c1->parent = r;
        }
    }
}

inline void insert_chunk(State* m, Chunk* p, size_t s) {
    if (is_small(s))
        insert_small_chunk(m, p, s);
    else
        insert_large_chunk(m, reinterpret_cast<TChunk*>(p), s);
}

inline void unlink_chunk(State* m, Chunk* p, size_t s) {
    if (is_small(s))
        unlink_small_chunk(m, p, s);
    else
        unlink_large_chunk(m, reinterpret_cast<TChunk*>(p));
}

// The old victim goes back to a bin; the new remainder becomes the victim.
inline void replace_dv(State* m, Chunk* p, size_t s) {
    size_t dvs = m->dvsize;
    if (dvs != 0)
        insert_chunk(m, m->dv, dvs);
    m->dvsize = s;
    m->dv = p;
}

// ---------------------------------------------------------------------------------------------------
// Space set-up

void init_top(State* m, Chunk* p, size_t psize) {
    size_t offset = align_offset(chunk2mem(p));
    p = chunk_plus_offset(p, offset);
    psize -= offset;
    m->top = p;
    m->topsize = psize;
    p->head = psize | kPinuse;
    chunk_plus_offset(p, psize)->head = kTopFootSize; // the segment foot
    m->trim_check = g_params.trim_threshold;
}

static_assert(((kAlign - 2 * kWord) & kAlignMask) +
                  ((sizeof(Segment) + kOverhead + kAlignMask) & ~kAlignMask) + kMinChunk ==
              kTopFootSize);
constexpr size_t kSysAllocPadding = kTopFootSize + kAlign;

void init_bins(State* m) {
    for (bindex_t i = 0; i < kNSmallBins; ++i) {
        Chunk* b = smallbin_at(m, i);
        b->fd = b->bk = b;
    }
}

// A space's state lies at the start of its first mapping, and mappings start on page boundaries: without
// an offset the states of the daemon's hundreds of slot spaces would all fall into the same few sets of
// the processor's caches and evict one another on every allocation that moves to the next slot. Mapped
// spaces therefore place their state at one of kColours cache-line offsets inside the state's own chunk,
// by serial number; that chunk has room for every offset, so it is the same size in every mapped space,
// and its bytes beside the state are never touched.
constexpr size_t kColourStep = 64;
constexpr size_t kColours = 64; // offsets across one 4 KiB page
constexpr size_t kMaxColour = kColourStep * (kColours - 1);

State* init_user_mstate(char* tbase, size_t tsize, bool coloured) {
    uint64_t serial = __atomic_add_fetch(&g_space_serial, 1, __ATOMIC_RELAXED);
    size_t colour = coloured ? (serial % kColours) * kColourStep : 0;
    size_t msize = pad_request(sizeof(State) + (coloured ? kMaxColour : 0));
    Chunk* msp = align_as_chunk(tbase);
    State* m = reinterpret_cast<State*>(static_cast<char*>(chunk2mem(msp)) + colour);
    memset(static_cast<void*>(m), 0, sizeof(State));
    pthread_mutex_init(&m->mutex, nullptr);
    msp->head = msize | kInuse;
    m->seg.base = m->least_addr = tbase;
    m->seg.size = m->footprint = m->max_footprint = tsize;
    m->magic = g_params.magic;
    m->release_checks = kMaxReleaseCheckRate;
    m->mflags = g_params.default_mflags;
    m->extp = nullptr;
    m->exts = 0;
    m->serial = serial;
    init_bins(m);
    Chunk* mn = next_chunk(msp);
    init_top(m, mn, static_cast<size_t>((tbase + tsize) - (char*)mn) - kTopFootSize);
    return m;
}

// Makes a new space known to owner-word checks; false when the registry has no room for it.
bool register_space(State* m) {
    pthread_mutex_lock(&g_params_mutex);
    bool ok = registry_add_locked(m);
    pthread_mutex_unlock(&g_params_mutex);
    return ok;
}

inline void set_lock(State* m, int locked) {
    if (locked)
        m->mflags |= kUseLockBit;
    else
        m->mflags &= ~kUseLockBit;
    m->cacheable = locked ? 1 : 0;
}

inline State* checked_space(mspace msp) {
    State* m = static_cast<State*>(msp);
    if (m == nullptr || !ok_magic(m))
        heap_damage("not a memory space");
    return m;
}

// The space that owns a chunk in use, from the owner word after it. The chunk's own bits are checked
// first, so a chunk that was already freed is caught before its stale neighbour words are trusted.
State* owner_of(const Chunk* p) {
    size_t head = __atomic_load_n(&p->head, __ATOMIC_RELAXED);
    if ((head & kInuse) == kPinuse)
        heap_damage("chunk not in use");
    const Chunk* next = chunk_plus_offset(p, head & ~kFlagBits);
    if ((head & kInuse) != 0 && (__atomic_load_n(&next->head, __ATOMIC_RELAXED) & kPinuse) == 0)
        heap_damage("next chunk does not show this chunk in use");
    size_t word = __atomic_load_n(&next->prev_foot, __ATOMIC_RELAXED);
    if ((word & kCachedMark) != 0) // already freed, into a thread's cache
        heap_damage("freeing a chunk that is not in use");
    State* m = reinterpret_cast<State*>(word ^ g_params.magic);
    if ((reinterpret_cast<size_t>(m) & kAlignMask) != 0 || reinterpret_cast<size_t>(m) < 4096)
        heap_damage("owner word");
    if (!registry_holds(m) || !ok_magic(m))
        heap_damage("owner word");
    return m;
}

// ---------------------------------------------------------------------------------------------------
// Growing: direct mappings and segments

void* mmap_alloc(State* m, size_t nb) {
    size_t mmsize = page_align(nb + 6 * kWord + kAlignMask);
    if (m->footprint_limit != 0) {
        size_t fp = m->footprint + mmsize;
        if (fp <= m->footprint || fp > m->footprint_limit)
            return nullptr;
    }
    if (mmsize <= nb)
        return nullptr;
    char* mm = map_anon(mmsize);
    if (mm == nullptr)
        return nullptr;
    size_t offset = align_offset(chunk2mem(mm));
    size_t psize = mmsize - offset - kMmapFootPad;
    Chunk* p = (Chunk*)(mm + offset);
    p->prev_foot = offset;
    p->head = psize;
    mark_inuse_foot(m, p, psize);
    chunk_plus_offset(p, psize)->head = kFenceHead;
    chunk_plus_offset(p, psize + kWord)->head = 0;
    if (m->least_addr == nullptr || mm < m->least_addr)
        m->least_addr = mm;
    if ((m->footprint += mmsize) > m->max_footprint)
        m->max_footprint = m->footprint;
    return chunk2mem(p);
}

Chunk* mmap_resize(State* m, Chunk* oldp, size_t nb, bool can_move) {
    size_t oldsize = chunksize(oldp);
    if (is_small(nb)) // a mapping of its own for a small block would waste a page
        return nullptr;
    if (oldsize >= nb + kWord && (oldsize - nb) <= (g_params.granularity << 1))
        return oldp;
    size_t offset = oldp->prev_foot;
    size_t oldmmsize = oldsize + offset + kMmapFootPad;
    // The chunk may start past the beginning of its mapping (an aligned block): the new mapping must hold
    // that offset as well as the chunk.
    size_t newmmsize = page_align(nb + offset + 6 * kWord + kAlignMask);
    void* cp = mremap((char*)oldp - offset, oldmmsize, newmmsize, can_move ? MREMAP_MAYMOVE : 0);
    if (cp == MAP_FAILED)
        return nullptr;
    Chunk* newp = (Chunk*)((char*)cp + offset);
    size_t psize = newmmsize - offset - kMmapFootPad;
    newp->head = psize;
    mark_inuse_foot(m, newp, psize);
    chunk_plus_offset(newp, psize)->head = kFenceHead;
    chunk_plus_offset(newp, psize + kWord)->head = 0;
    if ((char*)cp < m->least_addr)
        m->least_addr = (char*)cp;
    m->footprint = m->footprint + newmmsize - oldmmsize;
    if (m->footprint > m->max_footprint)
        m->max_footprint = m->footprint;
    return newp;
}

Segment* segment_holding(State* m, const void* addr) {
    for (Segment* sp = &m->seg; sp != nullptr; sp = sp->next)
        if (segment_holds(sp, addr))
            return sp;
    return nullptr;
}

// Whether a segment holds the record of another segment (which trimming its tail could destroy).
bool has_segment_link(State* m, const Segment* ss) {
    for (Segment* sp = &m->seg; sp != nullptr; sp = sp->next)
        if (sp != ss && segment_holds(ss, sp))
            return true;
    return false;
}

// A segment elsewhere: the new segment holds the top; the old top gets the old head record and fences
// at its segment's end and the rest of it goes into a bin.
void add_segment(State* m, char* tbase, size_t tsize, unsigned mmapped) {
    char* old_top = (char*)m->top;
    Segment* oldsp = segment_holding(m, old_top);
    if (oldsp == nullptr)
        heap_damage("top outside every segment");
    char* old_end = oldsp->base + oldsp->size;
    size_t ssize = pad_request(sizeof(Segment));
    char* rawsp = old_end - (ssize + 4 * kWord + kAlignMask);
    size_t offset = align_offset(chunk2mem(rawsp));
    char* asp = rawsp + offset;
    char* csp = (asp < (old_top + kMinChunk)) ? old_top : asp;
    Chunk* sp = (Chunk*)csp;
    Segment* ss = static_cast<Segment*>(chunk2mem(sp));
    Chunk* tnext = chunk_plus_offset(sp, ssize);
    Chunk* p = tnext;

    init_top(m, (Chunk*)tbase, tsize - kTopFootSize);

    set_size_and_pinuse_of_inuse_chunk(m, sp, ssize);
    *ss = m->seg;
    m->seg.base = tbase;
    m->seg.size = tsize;
    m->seg.sflags = mmapped;
    m->seg.next = ss;

    for (;;) {
        Chunk* nextp = chunk_plus_offset(p, kWord);
        p->head = kFenceHead;
        if ((char*)(&nextp->head) < old_end)
            p = nextp;
        else
            break;
    }

    if (csp != old_top) {
        Chunk* q = (Chunk*)old_top;
        size_t psize = static_cast<size_t>(csp - old_top);
        Chunk* tn = chunk_plus_offset(q, psize);
        set_free_with_pinuse(q, psize, tn);
        insert_chunk(m, q, psize);
    }
}

void* sys_alloc(State* m, size_t nb) {
    if (use_mmap(m) && nb >= g_params.mmap_threshold && m->topsize != 0) {
        void* mem = mmap_alloc(m, nb);
        if (mem != nullptr)
            return mem;
    }
    size_t asize = granularity_align(nb + kSysAllocPadding);
    if (asize <= nb) {
        errno = ENOMEM;
        return nullptr;
    }
    if (m->footprint_limit != 0) {
        size_t fp = m->footprint + asize;
        if (fp <= m->footprint || fp > m->footprint_limit) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    // Ask for the range right after the top's segment: when the system grants it, the top simply grows
    // and can later be trimmed again.
    void* hint = nullptr;
    if (m->top != nullptr) {
        Segment* ts = segment_holding(m, m->top);
        if (ts != nullptr)
            hint = ts->base + ts->size;
    }
    char* tbase = map_anon(asize, hint, true);
    if (tbase == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t tsize = asize;
    unsigned mmap_flag = kUseMmapBit;
    if ((m->footprint += tsize) > m->max_footprint)
        m->max_footprint = m->footprint;

    Segment* sp = &m->seg;
    while (sp != nullptr && tbase != sp->base + sp->size)
        sp = sp->next;
    if (sp != nullptr && !is_extern_segment(sp) && (sp->sflags & kUseMmapBit) == mmap_flag &&
        segment_holds(sp, m->top)) {
        sp->size += tsize;
        init_top(m, m->top, m->topsize + tsize);
    } else {
        // Anywhere else, also directly before one of our segments, the memory becomes a segment of its
        // own that holds the new top. Joined to the front of an older segment it could only go back to the
        // system with the whole of that segment, and a space's first segment, which holds its state, never
        // goes back: since the system hands out new mappings downwards, most grown memory would stay.
        if (tbase < m->least_addr)
            m->least_addr = tbase;
        add_segment(m, tbase, tsize, mmap_flag);
    }

    if (nb < m->topsize) {
        size_t rsize = m->topsize -= nb;
        Chunk* p = m->top;
        Chunk* r = m->top = chunk_plus_offset(p, nb);
        r->head = rsize | kPinuse;
        set_size_and_pinuse_of_inuse_chunk(m, p, nb);
        return chunk2mem(p);
    }
    errno = ENOMEM;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Giving memory back

size_t release_unused_segments(State* m) {
    size_t released = 0;
    size_t nsegs = 0;
    Segment* pred = &m->seg;
    Segment* sp = pred->next;
    while (sp != nullptr) {
        char* base = sp->base;
        size_t size = sp->size;
        Segment* next = sp->next;
        ++nsegs;
        if (is_mmapped_segment(sp) && !is_extern_segment(sp)) {
            Chunk* p = align_as_chunk(base);
            size_t psize = chunksize(p);
            if (!is_inuse(p) && (char*)p + psize >= base + size - kTopFootSize) {
                TChunk* tp = reinterpret_cast<TChunk*>(p);
                if (p == m->dv) {
                    m->dv = nullptr;
                    m->dvsize = 0;
                } else {
                    unlink_large_chunk(m, tp);
                }
                if (munmap(base, size) == 0) {
                    released += size;
                    m->footprint -= size;
                    sp = pred; // the record lived in the unmapped segment: unlink it from its predecessor
                    sp->next = next;
                } else {
                    insert_large_chunk(m, tp, psize);
                }
            }
        }
        pred = sp;
        sp = next;
    }
    m->release_checks = nsegs > kMaxReleaseCheckRate ? nsegs : kMaxReleaseCheckRate;
    return released;
}

int sys_trim(State* m, size_t pad) {
    size_t released = 0;
    if (pad < kMaxRequest && m->top != nullptr) {
        pad += kTopFootSize;
        if (m->topsize > pad) {
            size_t unit = g_params.granularity;
            size_t extra = ((m->topsize - pad + (unit - 1)) / unit - 1) * unit;
            Segment* sp = segment_holding(m, m->top);
            if (extra != 0 && sp != nullptr && !is_extern_segment(sp) && is_mmapped_segment(sp) &&
                sp->size >= extra && !has_segment_link(m, sp)) {
                size_t newsize = sp->size - extra;
                if (mremap(sp->base, sp->size, newsize, 0) != MAP_FAILED ||
                    munmap(sp->base + newsize, extra) == 0)
                    released = extra;
            }
            if (released != 0) {
                sp->size -= released;
                m->footprint -= released;
                init_top(m, m->top, m->topsize - released);
            }
        }
        released += release_unused_segments(m);
        if (released == 0 && m->topsize > m->trim_check)
            m->trim_check = kMaxSize;
    }
    return released != 0 ? 1 : 0;
}

// Free chunks of at least this size have the whole pages inside them given back (a pass walks only these
// tree bins, so that it stays short however fragmented the space is; a segment grown elsewhere is one
// 64 KiB granule, so its free chunks are smaller than that).
constexpr size_t kReleaseMinChunk = 16 * 1024;

// Gives the whole pages in [from, to) back to the system; they read as zeros when next touched.
size_t release_pages(char* from, char* to) {
    const uintptr_t ps = g_params.page_size;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + ps - 1) & ~(ps - 1);
    const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(ps - 1);
    if (b <= a || madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED) != 0)
        return 0;
    return b - a;
}

// The pages inside a free chunk past its list or tree links (the size in its neighbour's foot lies past
// its end).
size_t release_chunk_pages(Chunk* p, size_t size) {
    return size < kReleaseMinChunk ? 0 : release_pages((char*)p + sizeof(TChunk), (char*)p + size);
}

// Every free chunk of kReleaseMinChunk or more (tree bins, the designated victim, the top) gives its whole
// pages back, so that memory freed in the middle of a segment leaves the process without waiting for the
// whole segment to empty. Space locked; only for spaces made of their own mappings.
size_t release_free_pages(State* m) {
    for (Segment* sp = &m->seg; sp != nullptr; sp = sp->next)
        if (is_extern_segment(sp))
            return 0;
    size_t released = 0;
    if (m->top != nullptr)
        released += release_chunk_pages(m->top, m->topsize);
    if (m->dv != nullptr)
        released += release_chunk_pages(m->dv, m->dvsize);
    for (bindex_t i = compute_tree_index(kReleaseMinChunk); i < kNTreeBins; ++i) {
        // Depth-first over the trie (its depth is bounded by the bits of a size); each node heads a ring
        // of chunks of its size.
        TChunk* stack[2 * sizeof(size_t) * 8 + 2];
        unsigned n = 0;
        if (m->treebins[i] != nullptr)
            stack[n++] = m->treebins[i];
        while (n != 0) {
            TChunk* t = stack[--n];
            TChunk* u = t;
            do {
                released += release_chunk_pages(reinterpret_cast<Chunk*>(u), chunksize(u));
                u = u->fd;
            } while (u != t);
            for (TChunk* c : t->child)
                if (c != nullptr && n < sizeof stack / sizeof stack[0])
                    stack[n++] = c;
        }
    }
    return released;
}

// ---------------------------------------------------------------------------------------------------
// Allocation

void* tmalloc_large(State* m, size_t nb) {
    TChunk* v = nullptr;
    size_t rsize = 0 - nb;
    TChunk* t;
    bindex_t idx = compute_tree_index(nb);
    if ((t = *treebin_at(m, idx)) != nullptr) {
        size_t sizebits = nb << leftshift_for_tree_index(idx);
        TChunk* rst = nullptr; // deepest right subtree not taken
        for (;;) {
            size_t trem = chunksize(t) - nb;
            if (trem < rsize) {
                v = t;
                if ((rsize = trem) == 0)
                    break;
            }
            TChunk* rt = t->child[1];
            t = t->child[(sizebits >> (sizeof(size_t) * 8 - 1)) & 1];
            if (rt != nullptr && rt != t)
                rst = rt;
            if (t == nullptr) {
                t = rst;
                break;
            }
            sizebits <<= 1;
        }
    }
    if (t == nullptr && v == nullptr) {
        binmap_t leftbits = left_bits(idx2bit(idx)) & m->treemap;
        if (leftbits != 0)
            t = *treebin_at(m, bit2idx(least_bit(leftbits)));
    }
    while (t != nullptr) {
        size_t trem = chunksize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
        t = leftmost_child(t);
    }
    if (v == nullptr || rsize >= m->dvsize - nb) // the victim fits as well or better
        return nullptr;
    if (!ok_address(m, v))
        heap_damage("tree chunk");
    Chunk* r = chunk_plus_offset(v, nb);
    if (!ok_next(v, r))
        heap_damage("tree chunk");
    unlink_large_chunk(m, v);
    if (rsize < kMinChunk) {
        set_inuse_and_pinuse(m, (Chunk*)v, rsize + nb);
    } else {
        set_size_and_pinuse_of_inuse_chunk(m, (Chunk*)v, nb);
        set_size_and_pinuse_of_free_chunk(r, rsize);
        insert_chunk(m, r, rsize);
    }
    return chunk2mem(v);
}

void* tmalloc_small(State* m, size_t nb) {
    bindex_t i = bit2idx(least_bit(m->treemap));
    TChunk* v = *treebin_at(m, i);
    TChunk* t = v;
    size_t rsize = chunksize(t) - nb;
    while ((t = leftmost_child(t)) != nullptr) {
        size_t trem = chunksize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
    if (!ok_address(m, v))
        heap_damage("tree chunk");
    Chunk* r = chunk_plus_offset(v, nb);
    if (!ok_next(v, r))
        heap_damage("tree chunk");
    unlink_large_chunk(m, v);
    if (rsize < kMinChunk) {
        set_inuse_and_pinuse(m, (Chunk*)v, rsize + nb);
    } else {
        set_size_and_pinuse_of_inuse_chunk(m, (Chunk*)v, nb);
        set_size_and_pinuse_of_free_chunk(r, rsize);
        replace_dv(m, r, rsize);
    }
    return chunk2mem(v);
}

// Allocation with the space locked.
void* state_malloc(State* m, size_t bytes) {
    size_t nb;
    if (bytes <= kMaxSmallRequest) {
        nb = bytes < kMinRequest ? kMinChunk : pad_request(bytes);
        bindex_t idx = small_index(nb);
        binmap_t smallbits = m->smallmap >> idx;
        if ((smallbits & 0x3u) != 0) { // exact fit in this bin or the next
            idx += ~smallbits & 1u;
            Chunk* b = smallbin_at(m, idx);
            Chunk* p = b->fd;
            unlink_first_small_chunk(m, b, p, idx);
            set_inuse_and_pinuse(m, p, small_index2size(idx));
            return chunk2mem(p);
        }
        if (nb > m->dvsize) {
            if (smallbits != 0) { // the next non-empty small bin
                binmap_t leftbits = (smallbits << idx) & left_bits(idx2bit(idx));
                bindex_t i = bit2idx(least_bit(leftbits));
                Chunk* b = smallbin_at(m, i);
                Chunk* p = b->fd;
                unlink_first_small_chunk(m, b, p, i);
                size_t rsize = small_index2size(i) - nb;
                if (rsize < kMinChunk) {
                    set_inuse_and_pinuse(m, p, small_index2size(i));
                } else {
                    set_size_and_pinuse_of_inuse_chunk(m, p, nb);
                    Chunk* r = chunk_plus_offset(p, nb);
                    set_size_and_pinuse_of_free_chunk(r, rsize);
                    replace_dv(m, r, rsize);
                }
                return chunk2mem(p);
            }
            if (m->treemap != 0) {
                void* mem = tmalloc_small(m, nb);
                if (mem != nullptr)
                    return mem;
            }
        }
    } else if (bytes >= kMaxRequest) {
        nb = kMaxSize; // fails in sys_alloc
    } else {
        nb = pad_request(bytes);
        if (m->treemap != 0) {
            void* mem = tmalloc_large(m, nb);
            if (mem != nullptr)
                return mem;
        }
    }

    if (nb <= m->dvsize) {
        size_t rsize = m->dvsize - nb;
        Chunk* p = m->dv;
        if (rsize >= kMinChunk) {
            Chunk* r = m->dv = chunk_plus_offset(p, nb);
            m->dvsize = rsize;
            set_size_and_pinuse_of_free_chunk(r, rsize);
            set_size_and_pinuse_of_inuse_chunk(m, p, nb);
        } else {
            size_t dvs = m->dvsize;
            m->dvsize = 0;
            m->dv = nullptr;
            set_inuse_and_pinuse(m, p, dvs);
        }
        return chunk2mem(p);
    }
    if (nb < m->topsize) {
        size_t rsize = m->topsize -= nb;
        Chunk* p = m->top;
        Chunk* r = m->top = chunk_plus_offset(p, nb);
        r->head = rsize | kPinuse;
        set_size_and_pinuse_of_inuse_chunk(m, p, nb);
        return chunk2mem(p);
    }
    return sys_alloc(m, nb);
}

// ---------------------------------------------------------------------------------------------------
// Freeing

// Frees a chunk inside a locked space, merging it with free neighbours (no trimming).
void dispose_chunk(State* m, Chunk* p, size_t psize) {
    __atomic_store_n(&m->freed, 1u, __ATOMIC_RELAXED);
    Chunk* next = chunk_plus_offset(p, psize);
    if (!pinuse(p)) {
        size_t prevsize = p->prev_foot;
        if (is_mmapped(p)) {
            psize += prevsize + kMmapFootPad;
            if (munmap((char*)p - prevsize, psize) == 0)
                m->footprint -= psize;
            return;
        }
        Chunk* prev = chunk_minus_offset(p, prevsize);
        psize += prevsize;
        p = prev;
        if (!ok_address(m, prev))
            heap_damage("previous chunk");
        if (p != m->dv) {
            unlink_chunk(m, p, prevsize);
        } else if ((next->head & kInuse) == kInuse) {
            m->dvsize = psize;
            set_free_with_pinuse(p, psize, next);
            return;
        }
    }
    if (!ok_address(m, next))
        heap_damage("next chunk");
    if (!cinuse(next)) {
        if (next == m->top) {
            size_t tsize = m->topsize += psize;
            m->top = p;
            p->head = tsize | kPinuse;
            if (p == m->dv) {
                m->dv = nullptr;
                m->dvsize = 0;
            }
            return;
        }
        if (next == m->dv) {
            size_t dsize = m->dvsize += psize;
            m->dv = p;
            set_size_and_pinuse_of_free_chunk(p, dsize);
            return;
        }
        size_t nsize = chunksize(next);
        psize += nsize;
        unlink_chunk(m, next, nsize);
        set_size_and_pinuse_of_free_chunk(p, psize);
        if (p == m->dv) {
            m->dvsize = psize;
            return;
        }
    } else {
        set_free_with_pinuse(p, psize, next);
    }
    insert_chunk(m, p, psize);
}

inline bool inside_free_area(State* m, const Chunk* p) {
    const char* c = (const char*)p;
    if (m->top != nullptr && c >= (char*)m->top && c < (char*)m->top + m->topsize)
        return true;
    return m->dv != nullptr && c >= (char*)m->dv && c < (char*)m->dv + m->dvsize;
}

// Frees a chunk in use with its space locked.
void free_locked(State* fm, Chunk* p) {
    if (!ok_address(fm, p) || !is_inuse(p) || inside_free_area(fm, p))
        heap_damage("freeing a chunk that is not in use");
    __atomic_store_n(&fm->freed, 1u, __ATOMIC_RELAXED);
    size_t psize = chunksize(p);
    Chunk* next = chunk_plus_offset(p, psize);
    if (!pinuse(p)) {
        size_t prevsize = p->prev_foot;
        if (is_mmapped(p)) {
            psize += prevsize + kMmapFootPad;
            if (munmap((char*)p - prevsize, psize) == 0)
                fm->footprint -= psize;
            return;
        }
        Chunk* prev = chunk_minus_offset(p, prevsize);
        psize += prevsize;
        p = prev;
        if (!ok_address(fm, prev))
            heap_damage("previous chunk");
        if (p != fm->dv) {
            unlink_chunk(fm, p, prevsize);
        } else if ((next->head & kInuse) == kInuse) {
            fm->dvsize = psize;
            set_free_with_pinuse(p, psize, next);
            return;
        }
    }
    if (!ok_next(p, next) || !pinuse(next))
        heap_damage("next chunk does not show this chunk in use");
    if (!cinuse(next)) {
        if (next == fm->top) {
            size_t tsize = fm->topsize += psize;
            fm->top = p;
            p->head = tsize | kPinuse;
            if (p == fm->dv) {
                fm->dv = nullptr;
                fm->dvsize = 0;
            }
            if (tsize > fm->trim_check)
                sys_trim(fm, 0);
            return;
        }
        if (next == fm->dv) {
            size_t dsize = fm->dvsize += psize;
            fm->dv = p;
            set_size_and_pinuse_of_free_chunk(p, dsize);
            return;
        }
        size_t nsize = chunksize(next);
        psize += nsize;
        unlink_chunk(fm, next, nsize);
        set_size_and_pinuse_of_free_chunk(p, psize);
        if (p == fm->dv) {
            fm->dvsize = psize;
            return;
        }
    } else {
        set_free_with_pinuse(p, psize, next);
    }
    if (is_small(psize)) {
        insert_small_chunk(fm, p, psize);
    } else {
        insert_large_chunk(fm, reinterpret_cast<TChunk*>(p), psize);
        if (--fm->release_checks == 0)
            release_unused_segments(fm);
    }
}

// ---------------------------------------------------------------------------------------------------
// Resizing

Chunk* try_realloc_chunk(State* m, Chunk* p, size_t nb, bool can_move) {
    Chunk* newp = nullptr;
    size_t oldsize = chunksize(p);
    Chunk* next = chunk_plus_offset(p, oldsize);
    if (!(ok_address(m, p) && is_inuse(p) && ok_next(p, next) && pinuse(next)) || inside_free_area(m, p))
        heap_damage("resizing a chunk that is not in use");
    if (is_mmapped(p)) {
        newp = mmap_resize(m, p, nb, can_move);
    } else if (oldsize >= nb) { // shrink in place
        size_t rsize = oldsize - nb;
        if (rsize >= kMinChunk) {
            Chunk* r = chunk_plus_offset(p, nb);
            set_inuse(m, p, nb);
            set_inuse(m, r, rsize);
            dispose_chunk(m, r, rsize);
        }
        newp = p;
    } else if (next == m->top) {
        if (oldsize + m->topsize > nb) {
            size_t newsize = oldsize + m->topsize;
            size_t newtopsize = newsize - nb;
            Chunk* newtop = chunk_plus_offset(p, nb);
            set_inuse(m, p, nb);
            newtop->head = newtopsize | kPinuse;
            m->top = newtop;
            m->topsize = newtopsize;
            newp = p;
        }
    } else if (next == m->dv) {
        size_t dvs = m->dvsize;
        if (oldsize + dvs >= nb) {
            size_t dsize = oldsize + dvs - nb;
            if (dsize >= kMinChunk) {
                Chunk* r = chunk_plus_offset(p, nb);
                Chunk* n = chunk_plus_offset(r, dsize);
                set_inuse(m, p, nb);
                set_size_and_pinuse_of_free_chunk(r, dsize);
                clear_pinuse(n);
                m->dvsize = dsize;
                m->dv = r;
            } else {
                set_inuse(m, p, oldsize + dvs);
                m->dvsize = 0;
                m->dv = nullptr;
            }
            newp = p;
        }
    } else if (!cinuse(next)) {
        size_t nextsize = chunksize(next);
        if (oldsize + nextsize >= nb) {
            size_t rsize = oldsize + nextsize - nb;
            unlink_chunk(m, next, nextsize);
            if (rsize < kMinChunk) {
                set_inuse(m, p, oldsize + nextsize);
            } else {
                Chunk* r = chunk_plus_offset(p, nb);
                set_inuse(m, p, nb);
                set_inuse(m, r, rsize);
                dispose_chunk(m, r, rsize);
            }
            newp = p;
        }
    }
    return newp;
}

void* locked_malloc(State* m, size_t bytes) {
    if (!lock_space(m))
        return nullptr;
    void* mem = state_malloc(m, bytes);
    unlock_space(m);
    return mem;
}

// ---------------------------------------------------------------------------------------------------
// Per-thread caches
//
// A thread keeps chunks it freed, up to kCacheMaxChunk bytes each, in a cache of its own and hands them
// out again to its own requests of the same size from the same space, without taking the space's lock:
// with many threads the space mutexes and the space states would otherwise bounce between the cores on
// every call. A cached chunk stays in use as far as its space is concerned; its owner word carries
// kCachedMark, so a second free of it, a resize of it or a look at its usable size sees it as freed,
// and the statistics count it free. The cache is direct-mapped on (space, chunk size); a bucket that is
// needed for another pair gives its chunks back to their space first. What one thread may hold is bounded
// (kCacheMaxBytes). A thread gives its cache back when it ends; a trim gives the calling thread's cache
// back at once and has every other thread give its cache back at its next call (g_cache_epoch). A bucket
// names its space by address and serial number, so chunks of a space destroyed meanwhile are dropped,
// not handed back into whatever now lives at that address.

constexpr size_t kCacheMaxChunk = 1024;
constexpr unsigned kCacheBuckets = 1024; // 1 << 10, the bucket index bits
constexpr unsigned kCacheDepth = 64;
constexpr size_t kCacheMaxBytes = 256 * 1024;

struct Cache_bucket {
    uint64_t tag; // the space's serial number and the chunk size (cache_tag); 0 for an unused bucket
    State* space;
    Chunk* head; // linked through the chunks' fd words
    unsigned count;
    unsigned size;
};
static_assert(sizeof(Cache_bucket) == 32);

struct Thread_cache {
    Cache_bucket bucket[kCacheBuckets];
    size_t bytes;
    unsigned epoch;
};

unsigned g_cache_epoch;
pthread_once_t g_cache_once = PTHREAD_ONCE_INIT;
pthread_key_t g_cache_key; // its destructor gives a thread's cache back when the thread ends
__thread Thread_cache* t_cache;
// The 4 KiB spans of the calling thread's cache written at least once (bit i: bytes 4096 i on).
constexpr size_t kCacheSpan = 4096;
static_assert(sizeof(Thread_cache) <= 32 * kCacheSpan);
__thread uint32_t t_cache_spans;

// Sizes up to kCacheMaxChunk are multiples of 16: 64 classes, seven bits with room to spare.
inline uint64_t cache_tag(const State* m, size_t size) {
    return (m->serial << 7) | (size >> 4);
}
// The bucket of a tag, written once before its first look: a fresh page of the cache that is read first
// maps the shared zero page, and the write that follows copies it and flushes the translation of every
// processor that runs one of the process's threads. A span never written holds zeros, so writing a zero
// changes nothing.
inline Cache_bucket* cache_bucket(Thread_cache* tc, uint64_t tag) {
    Cache_bucket* b = &tc->bucket[(tag * 0x9E3779B97F4A7C15ull) >> (64 - 10)];
    const uint32_t span = 1u << ((reinterpret_cast<char*>(b) - reinterpret_cast<char*>(tc)) / kCacheSpan);
    if ((t_cache_spans & span) == 0) {
        *static_cast<volatile uint64_t*>(&b->tag) = 0;
        t_cache_spans |= span;
    }
    return b;
}

inline void set_cached_mark(Chunk* p, size_t size, bool cached) {
    Chunk* next = chunk_plus_offset(p, size);
    size_t word = __atomic_load_n(&next->prev_foot, __ATOMIC_RELAXED);
    word = cached ? word | kCachedMark : word & ~kCachedMark;
    __atomic_store_n(&next->prev_foot, word, __ATOMIC_RELAXED);
}

// Gives a bucket's chunks back to their space, when that space still exists.
void cache_bucket_release(Thread_cache* tc, Cache_bucket* b) {
    if (b->count == 0)
        return;
    State* m = b->space;
    if (registry_holds(m) && (m->serial << 7) == (b->tag & ~uint64_t{127}) && lock_space(m)) {
        for (Chunk* p = b->head; p != nullptr;) {
            Chunk* next = p->fd;
            set_cached_mark(p, b->size, false);
            free_locked(m, p);
            p = next;
        }
        unlock_space(m);
    }
    tc->bytes -= b->count * b->size;
    b->head = nullptr;
    b->count = 0;
}

// Gives back every bucket, or those of one space: those of the spans this thread wrote (the calling
// thread's own cache; a span never written holds no chunk, and reading it would map the zero page there).
void cache_release(Thread_cache* tc, const State* only) {
    for (Cache_bucket& b : tc->bucket) {
        const size_t span = size_t(reinterpret_cast<char*>(&b) - reinterpret_cast<char*>(tc)) / kCacheSpan;
        if ((t_cache_spans & (1u << span)) != 0 && (only == nullptr || b.space == only))
            cache_bucket_release(tc, &b);
    }
}

void cache_thread_end(void* p) {
    Thread_cache* tc = static_cast<Thread_cache*>(p);
    cache_release(tc, nullptr);
    t_cache = nullptr;
    munmap(tc, sizeof *tc);
}

void cache_once() {
    if (pthread_key_create(&g_cache_key, cache_thread_end) != 0)
        heap_damage("no thread key for the caches");
}

// The calling thread's cache, made on first use; null when it cannot be made. A trim since the thread's
// last call empties it first.
Thread_cache* my_cache_slow(bool make) {
    Thread_cache* tc = t_cache;
    if (tc == nullptr) {
        if (!make)
            return nullptr;
        pthread_once(&g_cache_once, cache_once);
        void* mem =
            mmap(nullptr, sizeof(Thread_cache), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return nullptr;
        tc = static_cast<Thread_cache*>(mem);
        tc->epoch = __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE);
        t_cache_spans = 1u << (offsetof(Thread_cache, epoch) / kCacheSpan);
        t_cache = tc;
        pthread_setspecific(g_cache_key, tc);
        return tc;
    }
    unsigned epoch = __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE);
    if (tc->epoch != epoch) {
        cache_release(tc, nullptr);
        tc->epoch = epoch;
    }
    return tc;
}

inline Thread_cache* my_cache(bool make) {
    Thread_cache* tc = t_cache;
    if (tc != nullptr && tc->epoch == __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE))
        return tc;
    return my_cache_slow(make);
}

// A chunk of exactly nb bytes of space m from the calling thread's cache, or null.
inline void* cache_take(State* m, size_t nb) {
    if (nb > kCacheMaxChunk || !m->cacheable)
        return nullptr;
    Thread_cache* tc = my_cache(false);
    if (tc == nullptr)
        return nullptr;
    uint64_t tag = cache_tag(m, nb);
    Cache_bucket* b = cache_bucket(tc, tag);
    if (b->tag != tag || b->count == 0)
        return nullptr;
    Chunk* p = b->head;
    b->head = p->fd;
    b->count--;
    tc->bytes -= nb;
    set_cached_mark(p, nb, false);
    return chunk2mem(p);
}

// Keeps a chunk in use of space m in the calling thread's cache; false when it must be freed instead.
inline bool cache_put(State* m, Chunk* p) {
    size_t size = chunksize(p);
    if (size > kCacheMaxChunk || is_mmapped(p) || !m->cacheable)
        return false;
    Thread_cache* tc = my_cache(true);
    if (tc == nullptr)
        return false;
    uint64_t tag = cache_tag(m, size);
    Cache_bucket* b = cache_bucket(tc, tag);
    if (b->tag != tag) {
        cache_bucket_release(tc, b);
        b->tag = tag;
        b->space = m;
        b->size = static_cast<unsigned>(size);
    }
    if (b->count >= kCacheDepth || tc->bytes + size > kCacheMaxBytes)
        return false;
    p->fd = b->head;
    b->head = p;
    b->count++;
    tc->bytes += size;
    set_cached_mark(p, size, true);
    return true;
}

// Whether a chunk in use is really waiting in a thread's cache (for the statistics).
inline bool is_cached(const Chunk* p) {
    const Chunk* next = chunk_plus_offset(p, chunksize(p));
    return (__atomic_load_n(&next->prev_foot, __ATOMIC_RELAXED) & kCachedMark) != 0;
}

void* internal_memalign(State* m, size_t alignment, size_t bytes) {
    if (alignment <= kAlign)
        return locked_malloc(m, bytes);
    if (alignment < kMinChunk)
        alignment = kMinChunk;
    if ((alignment & (alignment - 1)) != 0) {
        size_t a = kAlign << 1;
        while (a < alignment)
            a <<= 1;
        alignment = a;
    }
    if (bytes >= kMaxRequest - alignment) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t nb = request2size(bytes);
    size_t req = nb + alignment + kMinChunk - kOverhead;
    char* mem = static_cast<char*>(locked_malloc(m, req));
    if (mem == nullptr)
        return nullptr;
    if (!lock_space(m))
        return nullptr;
    Chunk* p = mem2chunk(mem);
    if ((reinterpret_cast<size_t>(mem) & (alignment - 1)) != 0) {
        char* br = (char*)mem2chunk(
            reinterpret_cast<void*>((reinterpret_cast<size_t>(mem) + alignment - 1) & (0 - alignment)));
        char* pos = (static_cast<size_t>(br - (char*)p) >= kMinChunk) ? br : br + alignment;
        Chunk* newp = (Chunk*)pos;
        size_t leadsize = static_cast<size_t>(pos - (char*)p);
        size_t newsize = chunksize(p) - leadsize;
        if (is_mmapped(p)) {
            newp->prev_foot = p->prev_foot + leadsize;
            newp->head = newsize;
        } else {
            set_inuse(m, newp, newsize);
            set_inuse(m, p, leadsize);
            dispose_chunk(m, p, leadsize);
        }
        p = newp;
    }
    if (!is_mmapped(p)) {
        size_t size = chunksize(p);
        if (size > nb + kMinChunk) {
            size_t remainder_size = size - nb;
            Chunk* remainder = chunk_plus_offset(p, nb);
            set_inuse(m, p, nb);
            set_inuse(m, remainder, remainder_size);
            dispose_chunk(m, remainder, remainder_size);
        }
    }
    unlock_space(m);
    return chunk2mem(p);
}

// Several blocks carved from one chunk. opts bit 0: all of one size; bit 1: zeroed.
void** ialloc(State* m, size_t n_elements, const size_t* sizes, int opts, void* chunks[]) {
    void** marray;
    size_t array_size;
    if (chunks != nullptr) {
        if (n_elements == 0)
            return chunks;
        marray = chunks;
        array_size = 0;
    } else {
        if (n_elements == 0)
            return static_cast<void**>(locked_malloc(m, 0));
        if (n_elements > kMaxRequest / sizeof(void*)) {
            errno = ENOMEM;
            return nullptr;
        }
        marray = nullptr;
        array_size = request2size(n_elements * sizeof(void*));
    }
    size_t element_size = 0;
    size_t contents_size = 0;
    if (opts & 1) {
        if (*sizes >= kMaxRequest) {
            errno = ENOMEM;
            return nullptr;
        }
        element_size = request2size(*sizes);
        if (element_size != 0 && n_elements > kMaxRequest / element_size) {
            errno = ENOMEM;
            return nullptr;
        }
        contents_size = n_elements * element_size;
    } else {
        for (size_t i = 0; i < n_elements; ++i) {
            if (sizes[i] >= kMaxRequest) {
                errno = ENOMEM;
                return nullptr;
            }
            contents_size += request2size(sizes[i]);
            if (contents_size >= kMaxRequest) {
                errno = ENOMEM;
                return nullptr;
            }
        }
    }
    size_t size = contents_size + array_size;
    if (size >= kMaxRequest) {
        errno = ENOMEM;
        return nullptr;
    }

    // One chunk from the segments: a directly mapped chunk could not be split into blocks.
    if (!lock_space(m))
        return nullptr;
    bool was_enabled = use_mmap(m);
    m->mflags &= ~kUseMmapBit;
    void* mem = state_malloc(m, size - kOverhead);
    if (was_enabled)
        m->mflags |= kUseMmapBit;
    if (mem == nullptr) {
        unlock_space(m);
        return nullptr;
    }
    Chunk* p = mem2chunk(mem);
    size_t remainder_size = chunksize(p);
    if (opts & 2)
        memset(mem, 0, (marray == nullptr ? contents_size : remainder_size) - kOverhead);
    if (marray == nullptr) {
        Chunk* array_chunk = chunk_plus_offset(p, contents_size);
        size_t array_chunk_size = remainder_size - contents_size;
        marray = static_cast<void**>(chunk2mem(array_chunk));
        set_size_and_pinuse_of_inuse_chunk(m, array_chunk, array_chunk_size);
        remainder_size = contents_size;
    }
    for (size_t i = 0;; ++i) {
        marray[i] = chunk2mem(p);
        if (i != n_elements - 1) {
            size_t sz = element_size != 0 ? element_size : request2size(sizes[i]);
            remainder_size -= sz;
            set_size_and_pinuse_of_inuse_chunk(m, p, sz);
            p = chunk_plus_offset(p, sz);
        } else {
            set_size_and_pinuse_of_inuse_chunk(m, p, remainder_size);
            break;
        }
    }
    unlock_space(m);
    return marray;
}

} // namespace

// ===================================================================================================
// Entry points

extern "C" {

mspace create_mspace(size_t capacity, int locked) {
    ensure_initialization();
    size_t msize = pad_request(sizeof(State));
    if (capacity >= static_cast<size_t>(0) - (msize + kTopFootSize + g_params.page_size))
        return nullptr;
    size_t rs = capacity == 0 ? g_params.granularity : capacity + kTopFootSize + msize + kMaxColour;
    size_t tsize = granularity_align(rs);
    char* tbase = map_anon(tsize);
    if (tbase == nullptr)
        return nullptr;
    State* m = init_user_mstate(tbase, tsize, true);
    m->seg.sflags = kUseMmapBit;
    set_lock(m, locked);
    if (!register_space(m)) {
        pthread_mutex_destroy(&m->mutex);
        munmap(tbase, tsize);
        return nullptr;
    }
    return m;
}

mspace create_mspace_with_base(void* base, size_t capacity, int locked) {
    ensure_initialization();
    size_t msize = pad_request(sizeof(State));
    if (base == nullptr || capacity <= msize + kTopFootSize + align_offset(chunk2mem(base)) ||
        capacity >= static_cast<size_t>(0) - (msize + kTopFootSize + g_params.page_size))
        return nullptr;
    State* m = init_user_mstate(static_cast<char*>(base), capacity, false);
    m->seg.sflags = kExternBit;
    set_lock(m, locked);
    if (!register_space(m)) {
        pthread_mutex_destroy(&m->mutex);
        return nullptr;
    }
    return m;
}

size_t destroy_mspace(mspace msp) {
    State* ms = checked_space(msp);
    size_t freed = 0;
    if (Thread_cache* tc = my_cache(false))
        cache_release(tc, ms); // other threads' buckets of this space are dropped when next touched
    pthread_mutex_lock(&g_params_mutex);
    registry_remove_locked(ms);
    pthread_mutex_unlock(&g_params_mutex);
    pthread_mutex_destroy(&ms->mutex);
    Segment* sp = &ms->seg;
    while (sp != nullptr) {
        char* base = sp->base;
        size_t size = sp->size;
        unsigned flag = sp->sflags;
        sp = sp->next;
        if ((flag & kUseMmapBit) && !(flag & kExternBit) && munmap(base, size) == 0)
            freed += size;
    }
    return freed;
}

int mspace_track_large_chunks(mspace msp, int enable) {
    State* ms = static_cast<State*>(msp);
    int ret = 0;
    if (!lock_space(ms))
        return 0;
    ret = !use_mmap(ms);
    if (!enable)
        ms->mflags |= kUseMmapBit;
    else
        ms->mflags &= ~kUseMmapBit;
    unlock_space(ms);
    return ret;
}

void* mspace_malloc(mspace msp, size_t bytes) {
    ensure_initialization();
    State* m = checked_space(msp);
    if (bytes < kMaxRequest)
        if (void* mem = cache_take(m, request2size(bytes)))
            return mem;
    return locked_malloc(m, bytes);
}

void mspace_free(mspace msp, void* mem) {
    (void)msp; // the chunk's owner word names the space
    if (mem == nullptr)
        return;
    ensure_initialization();
    Chunk* p = mem2chunk(mem);
    State* fm = owner_of(p);
    if (cache_put(fm, p))
        return;
    if (!lock_space(fm))
        return;
    free_locked(fm, p);
    unlock_space(fm);
}

int mspace_is_own_mapping(const void* mem) {
    return mem != nullptr && is_mmapped(mem2chunk(mem)) ? 1 : 0;
}

void* mspace_calloc(mspace msp, size_t n_elements, size_t elem_size) {
    ensure_initialization();
    State* ms = checked_space(msp);
    size_t req = 0;
    if (n_elements != 0) {
        req = n_elements * elem_size;
        if (((n_elements | elem_size) & ~static_cast<size_t>(0xffff)) && (req / n_elements != elem_size))
            req = kMaxSize; // overflow: an impossible request
    }
    void* mem = locked_malloc(ms, req);
    if (mem != nullptr && !is_mmapped(mem2chunk(mem)))
        memset(mem, 0, req);
    return mem;
}

void* mspace_realloc(mspace msp, void* oldmem, size_t bytes) {
    ensure_initialization();
    if (oldmem == nullptr)
        return mspace_malloc(msp, bytes);
    if (bytes >= kMaxRequest) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t nb = request2size(bytes);
    Chunk* oldp = mem2chunk(oldmem);
    State* m = owner_of(oldp);
    if (!lock_space(m))
        return nullptr;
    Chunk* newp = try_realloc_chunk(m, oldp, nb, true);
    unlock_space(m);
    if (newp != nullptr)
        return chunk2mem(newp);
    void* mem = locked_malloc(m, bytes);
    if (mem != nullptr) {
        size_t oc = chunksize(oldp) - overhead_for(oldp);
        memcpy(mem, oldmem, oc < bytes ? oc : bytes);
        mspace_free(m, oldmem);
    }
    return mem;
}

void* mspace_realloc_in_place(mspace msp, void* oldmem, size_t bytes) {
    ensure_initialization();
    (void)msp;
    if (oldmem == nullptr)
        return nullptr;
    if (bytes >= kMaxRequest) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t nb = request2size(bytes);
    Chunk* oldp = mem2chunk(oldmem);
    State* m = owner_of(oldp);
    if (!lock_space(m))
        return nullptr;
    Chunk* newp = try_realloc_chunk(m, oldp, nb, false);
    unlock_space(m);
    return newp == oldp ? oldmem : nullptr;
}

void* mspace_memalign(mspace msp, size_t alignment, size_t bytes) {
    ensure_initialization();
    return internal_memalign(checked_space(msp), alignment, bytes);
}

void** mspace_independent_calloc(mspace msp, size_t n_elements, size_t elem_size, void* chunks[]) {
    ensure_initialization();
    size_t sz = elem_size;
    return ialloc(checked_space(msp), n_elements, &sz, 3, chunks);
}

void** mspace_independent_comalloc(mspace msp, size_t n_elements, size_t sizes[], void* chunks[]) {
    ensure_initialization();
    return ialloc(checked_space(msp), n_elements, sizes, 0, chunks);
}

size_t mspace_bulk_free(mspace msp, void** array, size_t nelem) {
    ensure_initialization();
    State* m = checked_space(msp);
    size_t unfreed = 0;
    if (!lock_space(m))
        return nelem;
    void** fence = array + nelem;
    for (void** a = array; a != fence; ++a) {
        void* mem = *a;
        if (mem == nullptr)
            continue;
        Chunk* p = mem2chunk(mem);
        if (owner_of(p) != m) {
            ++unfreed;
            continue;
        }
        *a = nullptr;
        if (!ok_address(m, p) || !is_inuse(p) || inside_free_area(m, p))
            heap_damage("freeing a chunk that is not in use");
        size_t psize = chunksize(p);
        void** b = a + 1;
        Chunk* next = next_chunk(p);
        if (!is_mmapped(p) && b != fence && *b == chunk2mem(next)) {
            // the next entry is the neighbour: merge now, free together
            size_t newsize = chunksize(next) + psize;
            *b = chunk2mem(p);
            set_inuse(m, p, newsize);
        } else {
            dispose_chunk(m, p, psize);
        }
    }
    if (m->topsize > m->trim_check)
        sys_trim(m, 0);
    unlock_space(m);
    return unfreed;
}

int mspace_trim(mspace msp, size_t pad) {
    ensure_initialization();
    State* ms = checked_space(msp);
    // Cached chunks would keep the top from shrinking: this thread gives its cache back now, every other
    // thread at its next call.
    __atomic_add_fetch(&g_cache_epoch, 1, __ATOMIC_RELEASE);
    my_cache(false); // finds the new epoch and empties this thread's cache
    if (!lock_space(ms))
        return 0;
    int result = sys_trim(ms, pad);
    unlock_space(ms);
    return result;
}

size_t mspace_release_free_pages(mspace msp) {
    ensure_initialization();
    State* ms = checked_space(msp);
    if (!__atomic_load_n(&ms->freed, __ATOMIC_RELAXED))
        return 0; // nothing freed since the last pass: nothing new to give back
    if (!lock_space(ms))
        return 0;
    ms->freed = 0;
    size_t released = release_unused_segments(ms); // wholly free segments go back whole
    released += release_free_pages(ms);
    unlock_space(ms);
    return released;
}

size_t mspace_footprint(mspace msp) {
    return checked_space(msp)->footprint;
}

size_t mspace_max_footprint(mspace msp) {
    return checked_space(msp)->max_footprint;
}

size_t mspace_footprint_limit(mspace msp) {
    size_t result = checked_space(msp)->footprint_limit;
    return result == 0 ? kMaxSize : result;
}

size_t mspace_set_footprint_limit(mspace msp, size_t bytes) {
    State* ms = checked_space(msp);
    size_t result = (bytes == 0 || bytes == kMaxSize) ? 0 : granularity_align(bytes);
    if (result == 0 && bytes != 0 && bytes != kMaxSize)
        result = (kMaxSize / g_params.granularity) * g_params.granularity; // rounding overflowed
    ms->footprint_limit = result;
    return result;
}

MSPACE_MALLINFO mspace_mallinfo(mspace msp) {
    ensure_initialization();
    State* m = checked_space(msp);
    MSPACE_MALLINFO nm{};
    if (!lock_space(m))
        return nm;
    if (m->top != nullptr) {
        size_t nfree = 1; // the top
        size_t mfree = m->topsize + kTopFootSize;
        size_t sum = mfree;
        for (Segment* s = &m->seg; s != nullptr; s = s->next) {
            Chunk* q = align_as_chunk(s->base);
            while (segment_holds(s, q) && q != m->top && q->head != kFenceHead) {
                size_t sz = chunksize(q);
                sum += sz;
                if (!is_inuse(q) || is_cached(q)) {
                    mfree += sz;
                    ++nfree;
                }
                q = next_chunk(q);
            }
        }
        nm.arena = sum;
        nm.ordblks = nfree;
        nm.hblkhd = m->footprint - sum;
        nm.usmblks = m->max_footprint;
        nm.uordblks = m->footprint - mfree;
        nm.fordblks = mfree;
        nm.keepcost = m->topsize;
    }
    unlock_space(m);
    return nm;
}

void mspace_malloc_stats(mspace msp) {
    ensure_initialization();
    State* m = checked_space(msp);
    size_t maxfp = 0, fp = 0, used = 0;
    if (!lock_space(m))
        return;
    if (m->top != nullptr) {
        maxfp = m->max_footprint;
        fp = m->footprint;
        used = fp - (m->topsize + kTopFootSize);
        for (Segment* s = &m->seg; s != nullptr; s = s->next) {
            Chunk* q = align_as_chunk(s->base);
            while (segment_holds(s, q) && q != m->top && q->head != kFenceHead) {
                if (!is_inuse(q) || is_cached(q))
                    used -= chunksize(q);
                q = next_chunk(q);
            }
        }
    }
    unlock_space(m);
    fprintf(stderr, "max system bytes = %10lu\n", static_cast<unsigned long>(maxfp));
    fprintf(stderr, "system bytes     = %10lu\n", static_cast<unsigned long>(fp));
    fprintf(stderr, "in use bytes     = %10lu\n", static_cast<unsigned long>(used));
}

size_t mspace_usable_size(const void* mem) {
    if (mem == nullptr)
        return 0;
    const Chunk* p = mem2chunk(mem);
    if (!is_inuse(p) || is_cached(p))
        return 0;
    return chunksize(p) - overhead_for(p);
}

int mspace_mallopt(int param_number, int value) {
    ensure_initialization();
    size_t val = value == -1 ? kMaxSize : static_cast<size_t>(value);
    int result = 0;
    pthread_mutex_lock(&g_params_mutex);
    switch (param_number) {
    case MSPACE_M_TRIM_THRESHOLD:
        g_params.trim_threshold = val;
        result = 1;
        break;
    case MSPACE_M_GRANULARITY:
        if (value != -1 && val >= g_params.page_size && (val & (val - 1)) == 0) {
            g_params.granularity = val;
            result = 1;
        }
        break;
    case MSPACE_M_MMAP_THRESHOLD:
        g_params.mmap_threshold = val;
        result = 1;
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&g_params_mutex);
    return result;
}

} // extern "C"
