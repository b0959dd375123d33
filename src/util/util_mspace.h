/* Memory spaces: independent boundary-tag heaps with binned free lists.
 *
 * A memory space owns its own state, lock and memory. It takes memory from the system in anonymous
 * private mappings (64 KiB granules, a mapping of its own for every chunk of 256 KiB or more) and gives
 * it back by shrinking or unmapping them. Every chunk in use carries an owner word, so a block can be
 * freed or resized without naming its space. Any sign of heap damage ends the process at once.
 *
 * The daemon creates one space per allocation slot and spreads its memory blocks over them; nothing
 * else uses these functions. The interface is plain C.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* mspace;

/* Statistics of one space, filled by walking its segments. */
typedef struct MSPACE_MALLINFO {
    size_t arena;    /* bytes of the segments that were walked */
    size_t ordblks;  /* number of free chunks (the top counts as one) */
    size_t smblks;   /* always 0 */
    size_t hblks;    /* always 0 */
    size_t hblkhd;   /* bytes in directly mapped chunks */
    size_t usmblks;  /* largest footprint so far */
    size_t fsmblks;  /* always 0 */
    size_t uordblks; /* bytes in use */
    size_t fordblks; /* bytes free */
    size_t keepcost; /* size of the top chunk, the part a trim could give back */
} MSPACE_MALLINFO;

/* Process-wide parameters for mspace_mallopt. */
#define MSPACE_M_TRIM_THRESHOLD (-1)
#define MSPACE_M_GRANULARITY (-2)
#define MSPACE_M_MMAP_THRESHOLD (-3)

mspace create_mspace(size_t capacity, int locked);
mspace create_mspace_with_base(void* base, size_t capacity, int locked);
size_t destroy_mspace(mspace msp);
int mspace_track_large_chunks(mspace msp, int enable);

void* mspace_malloc(mspace msp, size_t bytes);
void mspace_free(mspace msp, void* mem);
void* mspace_calloc(mspace msp, size_t n_elements, size_t elem_size);
/* 1 when mem (just returned by mspace_malloc) is a chunk with a mapping of its own: its bytes are the zeros
   the kernel maps in, untouched until written, so a caller that wants zeroed memory need not write them. */
int mspace_is_own_mapping(const void* mem);
void* mspace_realloc(mspace msp, void* mem, size_t newsize);
void* mspace_realloc_in_place(mspace msp, void* mem, size_t newsize);
void* mspace_memalign(mspace msp, size_t alignment, size_t bytes);
void** mspace_independent_calloc(mspace msp, size_t n_elements, size_t elem_size, void* chunks[]);
void** mspace_independent_comalloc(mspace msp, size_t n_elements, size_t sizes[], void* chunks[]);
size_t mspace_bulk_free(mspace msp, void** array, size_t nelem);

int mspace_trim(mspace msp, size_t pad);
/* Gives back to the system the space's wholly free segments and the whole pages inside its large free
   chunks (at least 16 KiB), when a chunk was freed since the last call; those pages read as zeros when
   next used. Bytes given back. */
size_t mspace_release_free_pages(mspace msp);
size_t mspace_footprint(mspace msp);
size_t mspace_max_footprint(mspace msp);
size_t mspace_footprint_limit(mspace msp);
size_t mspace_set_footprint_limit(mspace msp, size_t bytes);
MSPACE_MALLINFO mspace_mallinfo(mspace msp);
void mspace_malloc_stats(mspace msp);
size_t mspace_usable_size(const void* mem);
int mspace_mallopt(int param_number, int value);

#ifdef __cplusplus
}
#endif
