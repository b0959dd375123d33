// Hash module of the server utilities: the table hash that every hash table and the partition rule use,
// the TEA credential cipher, SHA-2 digests with HMAC-SHA-256, SuperFastHash and MurmurHash3.
// Everything here is stateless (callers hold the digest and MAC contexts) and needs no runtime:
// the client library and the daemon must compute these bit for bit alike.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------------------
// Table hash and credential cipher
// ---------------------------------------------------------------------------------------------------------

// Hash of two words; not symmetric. Buckets and partitions take the low bits of the result
// (low 8 bits for 256-bucket tables, low 10 bits for the 1024 partitions). Chain it for more words.
uint32_t Hash_hash(uint32_t a, uint32_t b);

// Copies exactly 16 key bytes from psrc to pdst; does nothing when either pointer is null.
void Hash_makekey(void* pdst, const void* psrc);

// TEA on one 64-bit block (low half Y, high half Z) under a 128-bit key given as two little-endian
// 64-bit words (key bytes 0-7 and 8-15).
uint64_t Hash_encrypt(uint64_t block, uint64_t key0, uint64_t key1);
uint64_t Hash_decrypt(uint64_t block, uint64_t key0, uint64_t key1);

// ---------------------------------------------------------------------------------------------------------
// SHA-2 (SHA-224, SHA-256, SHA-384, SHA-512) and HMAC-SHA-256
// ---------------------------------------------------------------------------------------------------------

inline constexpr int SHA224_DIGEST_SIZE = 28;
inline constexpr int SHA256_DIGEST_SIZE = 32;
inline constexpr int SHA384_DIGEST_SIZE = 48;
inline constexpr int SHA512_DIGEST_SIZE = 64;
inline constexpr int SHA256_BLOCK_SIZE = 64;
inline constexpr int SHA512_BLOCK_SIZE = 128;

// SHA-256 context, also used for SHA-224: 64-bit bit count as two words (low, high), the chaining
// words and the block buffer.
struct sha256_ctx {
    uint32_t count[2];
    uint32_t hash[8];
    uint8_t wbuf[SHA256_BLOCK_SIZE];
};

// SHA-512 context, also used for SHA-384: 128-bit bit count as two words (low, high).
struct sha512_ctx {
    uint64_t count[2];
    uint64_t hash[8];
    uint8_t wbuf[SHA512_BLOCK_SIZE];
};

// Size-generic context: either context, then the digest length in bytes that selects the algorithm.
struct sha2_ctx {
    union {
        sha256_ctx ctx256[1];
        sha512_ctx ctx512[1];
    } uu;
    uint32_t sha2_len;
};

void sha256_compile(sha256_ctx ctx[1]);
void sha512_compile(sha512_ctx ctx[1]);

void sha224_begin(sha256_ctx ctx[1]);
void sha256_begin(sha256_ctx ctx[1]);
void sha384_begin(sha512_ctx ctx[1]);
void sha512_begin(sha512_ctx ctx[1]);

void sha256_hash(const unsigned char data[], unsigned long len, sha256_ctx ctx[1]);
void sha512_hash(const unsigned char data[], unsigned long len, sha512_ctx ctx[1]);

void sha224_end(unsigned char hval[], sha256_ctx ctx[1]);
void sha256_end(unsigned char hval[], sha256_ctx ctx[1]);
void sha384_end(unsigned char hval[], sha512_ctx ctx[1]);
void sha512_end(unsigned char hval[], sha512_ctx ctx[1]);

void sha224(unsigned char hval[], const unsigned char data[], unsigned long len);
void sha256(unsigned char hval[], const unsigned char data[], unsigned long len);
void sha384(unsigned char hval[], const unsigned char data[], unsigned long len);
void sha512(unsigned char hval[], const unsigned char data[], unsigned long len);

// size: 28 or 224, 32 or 256, 48 or 384, 64 or 512. Results: 0, or 1 for any other size.
int sha2_begin(unsigned long size, sha2_ctx ctx[1]);
void sha2_hash(const unsigned char data[], unsigned long len, sha2_ctx ctx[1]);
void sha2_end(unsigned char hval[], sha2_ctx ctx[1]);
int sha2(unsigned char hval[], unsigned long size, const unsigned char data[], unsigned long len);

inline constexpr int SPC_HMAC_BLOCK_SIZE = 64;

struct SPC_HMAC_CTX {
    sha256_ctx mdctx;
    unsigned char ipad[SPC_HMAC_BLOCK_SIZE];
    unsigned char opad[SPC_HMAC_BLOCK_SIZE];
};

void SPC_HMAC_Init(SPC_HMAC_CTX* ctx, const unsigned char* key, size_t klen);
void SPC_HMAC_Reset(SPC_HMAC_CTX* ctx);
void SPC_HMAC_Update(SPC_HMAC_CTX* ctx, const unsigned char* msg, size_t mlen);
void SPC_HMAC_Final(unsigned char* mac, SPC_HMAC_CTX* ctx);
void SPC_HMAC_Cleanup(SPC_HMAC_CTX* ctx);

// ---------------------------------------------------------------------------------------------------------
// String hashes
// ---------------------------------------------------------------------------------------------------------

// 32-bit hash of a byte string; 0 for a null pointer or a length of 0 or less.
uint32_t SuperFastHash(const char* data, int len);

void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out);
