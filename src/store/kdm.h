// kdm: the buffers of the store's key/value data sets (module kadmine). A data set is a descriptor object
// (hash bucket heads, counters), chunk objects and a chunk table that finds the chunks on this host. List
// chunks are indexed in place; block data sets keep each record in a chain of 128-byte blocks cut from
// put requests. Records and blocks are named by 32-bit hash ids (chunk number << 16 | index), never by
// addresses: the chunk table lives only in this host's memory and is rebuilt wherever the objects are.
//
// Every stored byte is read through bounds-checked copies: a chunk, a descriptor or a request that breaks
// the formats (a client writes all of them) is refused with KDM_ERR_FORMAT and never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sys_common.h"

#define KDM_DSET_DESCR_CODE 0xA5A51401u
#define KDM_CTBL_HDR_CODE 0xA5A51402u
#define KDM_EXT_DSET_DESCR_CODE 0xA5A51403u
#define KDM_MAGIC_BYTE 0xA5u
#define KDM_CHECK_CODE 0x5Au
#define KDM_NULL_HASH_ID 0xFFFFFFFFu
#define KDM_MAX_HASH 0x100000u
#define KDM_NCHUNKS 65536u
#define KDM_NINDEX 65536u
#define KDM_DEF_BLOCK_SZ 128u
#define KDM_IS_KVPS 0xA7u
#define KDM_CM_PUTKVPS_OP 0xAAu
#define KDM_DESCR_CHUNK 0xFFFFFFFEu // chunk number that names the descriptor object
#define KDM_NEW_CTBL_SLOTS 2048u
#define KDM_MAX_KEYDATA_LEN 16000000u // the largest key-data answer a client may ask for

// Header flags of KDM_KVLIST_HDR.
#define KDM_FLAG_FIXED 0x1u
#define KDM_FLAG_BLOCKS 0x8u
#define KDM_FLAG_REMOVE 0x10u
#define KDM_FLAG_NOKEYS 0x20u

// Results besides 1.
#define KDM_ERR_MEM (-1)       // no memory, or the answer does not fit
#define KDM_ERR_FORMAT (-2)    // a request or stored buffer breaks the formats; nothing was changed
#define KDM_OP_FAILED 0xFFFFFF // put or remove: a key, version or operation that cannot be applied

// Put operations (the first record's verno word).
#define KDM_OP_PUT 0u
#define KDM_OP_INSERT 1u
#define KDM_OP_UPDATE 2u
#define KDM_MIN_VERNO 6u
#define KDM_MAX_VERNO 0xFFFFFDu

// KDM_KVLIST_HDR: the 12 bytes at the start of every chunk, request and key-list answer.
struct KDM_KVLIST_HDR {
    UCHAR flags;
    UCHAR reserved[3]; // 24-bit little-endian value
    ULONG nkeys;
    ULONG fixed_len;
};
static_assert(sizeof(KDM_KVLIST_HDR) == 12);
static_assert(offsetof(KDM_KVLIST_HDR, nkeys) == 4 && offsetof(KDM_KVLIST_HDR, fixed_len) == 8);

// KDM_BUF_HDR: the 16 bytes of key-data requests and answers.
struct KDM_BUF_HDR {
    UCHAR magic;
    UCHAR pad[3];
    ULONG count;
    ULONG total_len;
    ULONG hash_id;
};
static_assert(sizeof(KDM_BUF_HDR) == 16);
static_assert(offsetof(KDM_BUF_HDR, count) == 4 && offsetof(KDM_BUF_HDR, total_len) == 8 &&
              offsetof(KDM_BUF_HDR, hash_id) == 12);

// Byte offsets in the descriptor object's data (KDM_DSET_DESCR).
#define KDM_DSD_CODE 0u
#define KDM_DSD_NKEYS 4u
#define KDM_DSD_NHASH 8u
#define KDM_DSD_FIXLEN 12u
#define KDM_DSD_FREEQ 16u
#define KDM_DSD_VERNO 20u
#define KDM_DSD_ORIGIN 24u
#define KDM_DSD_NFREE 28u
#define KDM_DSD_FLAGS 32u
#define KDM_DSD_TOTKEYLEN 40u
#define KDM_DSD_BUCKETS 48u
#define KDM_EXT_DSD_LEN 24u
#define KDM_DSD_LEN(nhash) (KDM_DSD_BUCKETS + 4u * (nhash) + KDM_EXT_DSD_LEN)

// One chunk as this host holds it: its buffer (the chunk object's data with the room behind it) and how it
// is used.
enum class Kdm_kind : uint8_t { none, list, blocks, request };
struct KDM_SLOT {
    UCHAR* pbuf = nullptr;
    ULONG buflen = 0;  // usable bytes
    ULONG datalen = 0; // bytes the client sent
    Kdm_kind kind = Kdm_kind::none;
};

// The chunk table: host memory only.
struct KDM_CTBL {
    ULONG code = KDM_CTBL_HDR_CODE;
    ULONG nentries = 0; // chunks 0 .. nentries - 1 are entered
    ULONG store_id = 0;
    UCHAR* pdsd = nullptr; // the descriptor object's data, none before it is attached
    ULONG dsd_len = 0;
    std::vector<KDM_SLOT> slots;
};

// Counts a put reports.
struct KDM_PUT_COUNTS {
    LONG ninserted = 0;
    ULONGLONG ninserted_bytes = 0;
    LONG nupdated = 0;
    ULONGLONG nupdated_bytes = 0;
    LONGLONG ndelta_bytes = 0; // net change of stored key and value bytes by updates
    LONG nremoved = 0;
    ULONGLONG nremoved_bytes = 0;
    LONG napplied = 0; // records applied, also when the request failed part way
};

// The descriptor: 1, or KDM_ERR_FORMAT when nhash or the length do not fit.
int Kdm_init_dsd(UCHAR* pdsd, ULONG dsd_len, ULONG nhash);
// Checks a descriptor object's data (code, nhash, length, extension); true when the table may use it.
bool Kdm_dsd_ok(const UCHAR* pdsd, ULONG dsd_len);
ULONG Kdm_dsd_get(const UCHAR* pdsd, ULONG off);
ULONGLONG Kdm_dsd_bytes(const UCHAR* pdsd);

// List data sets.
int Kdm_setup_chunk(KDM_CTBL* t, ULONG chunk_id, LONG* ninserted, ULONGLONG* ninserted_bytes);
ULONG Kdm_get_keylist_length(const KDM_CTBL* t, const KDM_KVLIST_HDR* req);
int Kdm_get_keylist(const KDM_CTBL* t, const KDM_KVLIST_HDR* req, UCHAR* buf, ULONG buflen);
// Key data: req is a KDM_BUF_HDR with hash ids; the answer is written at out (outlen bytes of room).
int Kdm_get_keydata(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, UCHAR* out, ULONG outlen);

// Block data sets.
int Kdm_put_kvps(KDM_CTBL* t, ULONG chunk_id, ULONG origin_id, UCHAR* keep_buf, KDM_PUT_COUNTS* c);
int Kdm_remove_kvps(KDM_CTBL* t, const UCHAR* req, ULONG reqlen, LONG* nremoved, ULONGLONG* nremoved_bytes);
// One record: out receives hdr_len reserved bytes and the record as stored (or the request's header with
// key length 0 when the key is absent, or the key count when the request's key length is 0).
int Kdm_read_kvp(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, ULONG hdr_len, std::vector<UCHAR>* out,
                 ULONG* vallen);
ULONG Kdm_get_cm_keylist_length(const KDM_CTBL* t, const KDM_KVLIST_HDR* req);
int Kdm_get_cm_keylist(const KDM_CTBL* t, const KDM_KVLIST_HDR* req, UCHAR* buf, ULONG buflen);
int Kdm_get_cm_keydata(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, UCHAR* out, ULONG outlen);

// Grows the table's slots for chunk_id as the store does when a chunk arrives beyond them: by 1024, or by
// chunk_id - nslots + 1025 when that is at least 1024 more. 1, or KDM_ERR_FORMAT beyond KDM_NCHUNKS.
int Kdm_expand(KDM_CTBL* t, ULONG chunk_id);
// The number of slots Kdm_expand adds for chunk_id to a table of nslots.
ULONG Kdm_expand_delta(ULONG nslots, ULONG chunk_id);

// djb2 over the key bytes as signed 8-bit values.
ULONG Kdm_hash(const UCHAR* key, ULONG len);
