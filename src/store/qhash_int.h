// qhash_int: what the files of the query index share: the descriptor behind a link or a queue, the
// hash-key descriptors of a slot and the cursor rule every unlink follows.
#pragma once

#include "store/qhash.h"

#include <cstddef>

#define QHASH_CHECK_STATE(p) SYS_ASSERT((p) != nullptr && (p)->code == QHASH_STATE_CODE)
#define QHASH_CHECK_QDSC(p) SYS_ASSERT((p) != nullptr && (p)->code == QHASH_QDSC_CODE)
#define QHASH_CHECK_HKDSC(p) SYS_ASSERT((p) != nullptr && (p)->code == QHASH_HKDSC_CODE)
#define QHASH_CHECK_SLRES(p) SYS_ASSERT((p) != nullptr && (p)->code == QHASH_SLRES_CODE)

// The query descriptor whose link number i is plink: a key link's block opens with its owner.
inline QHASH_QDSC* qhash_qdsc_of(LINK* plink, ULONG i) {
    if (i == QHASH_APPID_QUEUE)
        return reinterpret_cast<QHASH_QDSC*>(reinterpret_cast<char*>(plink) - offsetof(QHASH_QDSC, app_link));
    if (i == QHASH_QDSCQ_LINK)
        return reinterpret_cast<QHASH_QDSC*>(reinterpret_cast<char*>(plink) - offsetof(QHASH_QDSC, all_link));
    return *reinterpret_cast<QHASH_QDSC**>(reinterpret_cast<char*>(plink - i) - QHASH_KLINK_HDR);
}

// The hash-key descriptor whose queue number i is pq.
inline QHASH_HKDSC* qhash_hkdsc_of(QUEUE* pq, ULONG i) {
    return reinterpret_cast<QHASH_HKDSC*>(reinterpret_cast<char*>(pq - i) - offsetof(QHASH_HKDSC, phashqs));
}

// Under the slot's hash_slock.
QHASH_HKDSC* Qhash_hkdsc_lookup(QHASH_SLRES* pslr, ULONG key);
QHASH_HKDSC* Qhash_hkdsc_get(QHASH_SLRES* pslr, ULONG key);
void Qhash_hkdsc_release(QHASH_SLRES* pslr, QHASH_HKDSC* phk);

// The descriptor's key i as its links show it: link i in a queue means key i valid, with the key of the
// hash-key descriptor that holds that queue. Under the slot's hash_slock.
QHASH_KEY qhash_link_key(QHASH_QDSC* pqdsc, ULONG i);
