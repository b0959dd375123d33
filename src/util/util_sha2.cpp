// SHA-2 digests (SHA-224/256/384/512, FIPS 180-2) and HMAC-SHA-256 of the hash module.
// Incremental, one-shot and size-generic forms over caller-held contexts; digests are written in the
// standard's big-endian byte order. Nothing here allocates or keeps state between calls.
#include "util/util_hash.h"
#include "util/util_sha256_blocks.h"

#include <algorithm>
#include <cstring>

namespace {

inline uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
inline uint64_t rotr64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load_be64(const uint8_t* p) {
    return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

constexpr uint32_t I224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t I256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t I384[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                              0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                              0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
constexpr uint64_t I512[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                              0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                              0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

void begin256(sha256_ctx* ctx, const uint32_t* init) {
    ctx->count[0] = ctx->count[1] = 0;
    std::memcpy(ctx->hash, init, sizeof(ctx->hash));
}

void begin512(sha512_ctx* ctx, const uint64_t* init) {
    ctx->count[0] = ctx->count[1] = 0;
    std::memcpy(ctx->hash, init, sizeof(ctx->hash));
}

// Pads the message, compresses the last block(s) and writes the first hlen digest bytes.
void end256(unsigned char hval[], sha256_ctx* ctx, unsigned int hlen) {
    uint32_t used = (ctx->count[0] >> 3) & (SHA256_BLOCK_SIZE - 1);
    const uint32_t bits_lo = ctx->count[0], bits_hi = ctx->count[1];
    ctx->wbuf[used++] = 0x80;
    if (used > SHA256_BLOCK_SIZE - 8) {
        std::memset(ctx->wbuf + used, 0, SHA256_BLOCK_SIZE - used);
        sha256_compile(ctx);
        used = 0;
    }
    std::memset(ctx->wbuf + used, 0, SHA256_BLOCK_SIZE - 8 - used);
    store_be32(ctx->wbuf + 56, bits_hi);
    store_be32(ctx->wbuf + 60, bits_lo);
    sha256_compile(ctx);
    uint8_t full[32];
    for (int i = 0; i < 8; i++)
        store_be32(full + 4 * i, ctx->hash[i]);
    std::memcpy(hval, full, hlen);
}

void end512(unsigned char hval[], sha512_ctx* ctx, unsigned int hlen) {
    uint32_t used = uint32_t(ctx->count[0] >> 3) & (SHA512_BLOCK_SIZE - 1);
    const uint64_t bits_lo = ctx->count[0], bits_hi = ctx->count[1];
    ctx->wbuf[used++] = 0x80;
    if (used > SHA512_BLOCK_SIZE - 16) {
        std::memset(ctx->wbuf + used, 0, SHA512_BLOCK_SIZE - used);
        sha512_compile(ctx);
        used = 0;
    }
    std::memset(ctx->wbuf + used, 0, SHA512_BLOCK_SIZE - 16 - used);
    store_be64(ctx->wbuf + 112, bits_hi);
    store_be64(ctx->wbuf + 120, bits_lo);
    sha512_compile(ctx);
    uint8_t full[64];
    for (int i = 0; i < 8; i++)
        store_be64(full + 8 * i, ctx->hash[i]);
    std::memcpy(hval, full, hlen);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Compression functions
// ---------------------------------------------------------------------------------------------------------

void sha256_compile(sha256_ctx ctx[1]) {
    sha256_blocks(ctx->hash, ctx->wbuf, 1);
}

void sha512_compile(sha512_ctx ctx[1]) {
    uint64_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be64(ctx->wbuf + 8 * i);
    for (int i = 16; i < 80; i++) {
        const uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        const uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = ctx->hash[0], b = ctx->hash[1], c = ctx->hash[2], d = ctx->hash[3];
    uint64_t e = ctx->hash[4], f = ctx->hash[5], g = ctx->hash[6], h = ctx->hash[7];
    for (int i = 0; i < 80; i++) {
        const uint64_t t1 =
            h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + K512[i] + w[i];
        const uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    ctx->hash[0] += a;
    ctx->hash[1] += b;
    ctx->hash[2] += c;
    ctx->hash[3] += d;
    ctx->hash[4] += e;
    ctx->hash[5] += f;
    ctx->hash[6] += g;
    ctx->hash[7] += h;
}

// ---------------------------------------------------------------------------------------------------------
// Incremental interface
// ---------------------------------------------------------------------------------------------------------

void sha224_begin(sha256_ctx ctx[1]) {
    begin256(ctx, I224);
}
void sha256_begin(sha256_ctx ctx[1]) {
    begin256(ctx, I256);
}
void sha384_begin(sha512_ctx ctx[1]) {
    begin512(ctx, I384);
}
void sha512_begin(sha512_ctx ctx[1]) {
    begin512(ctx, I512);
}

void sha256_hash(const unsigned char data[], unsigned long len, sha256_ctx ctx[1]) {
    uint32_t used = (ctx->count[0] >> 3) & (SHA256_BLOCK_SIZE - 1);
    // 64-bit bit count kept in two words: add len * 8 with carry.
    const uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(len) * 8;
    ctx->count[0] = uint32_t(bits);
    ctx->count[1] = uint32_t(bits >> 32);
    if (used != 0) { // fill the block already begun
        const unsigned long take = std::min<unsigned long>(len, SHA256_BLOCK_SIZE - used);
        std::memcpy(ctx->wbuf + used, data, take);
        data += take;
        len -= take;
        used += uint32_t(take);
        if (used < SHA256_BLOCK_SIZE)
            return;
        sha256_compile(ctx);
    }
    // Whole blocks straight from the caller's bytes, without a copy.
    if (len >= SHA256_BLOCK_SIZE) {
        const unsigned long n = len / SHA256_BLOCK_SIZE;
        sha256_blocks(ctx->hash, data, n);
        data += n * SHA256_BLOCK_SIZE;
        len -= n * SHA256_BLOCK_SIZE;
    }
    std::memcpy(ctx->wbuf, data, len);
}

void sha512_hash(const unsigned char data[], unsigned long len, sha512_ctx ctx[1]) {
    uint32_t used = uint32_t(ctx->count[0] >> 3) & (SHA512_BLOCK_SIZE - 1);
    const uint64_t add = uint64_t(len) << 3;
    ctx->count[0] += add;
    if (ctx->count[0] < add)
        ctx->count[1]++;
    ctx->count[1] += uint64_t(len) >> 61;
    while (len > 0) {
        const unsigned long take = std::min<unsigned long>(len, SHA512_BLOCK_SIZE - used);
        std::memcpy(ctx->wbuf + used, data, take);
        data += take;
        len -= take;
        used += uint32_t(take);
        if (used == SHA512_BLOCK_SIZE) {
            sha512_compile(ctx);
            used = 0;
        }
    }
}

void sha224_end(unsigned char hval[], sha256_ctx ctx[1]) {
    end256(hval, ctx, SHA224_DIGEST_SIZE);
}
void sha256_end(unsigned char hval[], sha256_ctx ctx[1]) {
    end256(hval, ctx, SHA256_DIGEST_SIZE);
}
void sha384_end(unsigned char hval[], sha512_ctx ctx[1]) {
    end512(hval, ctx, SHA384_DIGEST_SIZE);
}
void sha512_end(unsigned char hval[], sha512_ctx ctx[1]) {
    end512(hval, ctx, SHA512_DIGEST_SIZE);
}

// ---------------------------------------------------------------------------------------------------------
// One-shot and size-generic interface
// ---------------------------------------------------------------------------------------------------------

void sha224(unsigned char hval[], const unsigned char data[], unsigned long len) {
    sha256_ctx cx[1];
    sha224_begin(cx);
    sha256_hash(data, len, cx);
    sha224_end(hval, cx);
}

void sha256(unsigned char hval[], const unsigned char data[], unsigned long len) {
    sha256_ctx cx[1];
    sha256_begin(cx);
    sha256_hash(data, len, cx);
    sha256_end(hval, cx);
}

void sha384(unsigned char hval[], const unsigned char data[], unsigned long len) {
    sha512_ctx cx[1];
    sha384_begin(cx);
    sha512_hash(data, len, cx);
    sha384_end(hval, cx);
}

void sha512(unsigned char hval[], const unsigned char data[], unsigned long len) {
    sha512_ctx cx[1];
    sha512_begin(cx);
    sha512_hash(data, len, cx);
    sha512_end(hval, cx);
}

int sha2_begin(unsigned long size, sha2_ctx ctx[1]) {
    switch (size) {
    case 224:
    case 28:
        sha224_begin(ctx->uu.ctx256);
        ctx->sha2_len = SHA224_DIGEST_SIZE;
        return 0;
    case 256:
    case 32:
        sha256_begin(ctx->uu.ctx256);
        ctx->sha2_len = SHA256_DIGEST_SIZE;
        return 0;
    case 384:
    case 48:
        sha384_begin(ctx->uu.ctx512);
        ctx->sha2_len = SHA384_DIGEST_SIZE;
        return 0;
    case 512:
    case 64:
        sha512_begin(ctx->uu.ctx512);
        ctx->sha2_len = SHA512_DIGEST_SIZE;
        return 0;
    default:
        return 1;
    }
}

void sha2_hash(const unsigned char data[], unsigned long len, sha2_ctx ctx[1]) {
    switch (ctx->sha2_len) {
    case SHA224_DIGEST_SIZE:
    case SHA256_DIGEST_SIZE:
        sha256_hash(data, len, ctx->uu.ctx256);
        break;
    case SHA384_DIGEST_SIZE:
    case SHA512_DIGEST_SIZE:
        sha512_hash(data, len, ctx->uu.ctx512);
        break;
    default:
        break;
    }
}

void sha2_end(unsigned char hval[], sha2_ctx ctx[1]) {
    switch (ctx->sha2_len) {
    case SHA224_DIGEST_SIZE:
        sha224_end(hval, ctx->uu.ctx256);
        break;
    case SHA256_DIGEST_SIZE:
        sha256_end(hval, ctx->uu.ctx256);
        break;
    case SHA384_DIGEST_SIZE:
        sha384_end(hval, ctx->uu.ctx512);
        break;
    case SHA512_DIGEST_SIZE:
        sha512_end(hval, ctx->uu.ctx512);
        break;
    default:
        break;
    }
}

int sha2(unsigned char hval[], unsigned long size, const unsigned char data[], unsigned long len) {
    sha2_ctx cx[1];
    if (sha2_begin(size, cx) != 0)
        return 1;
    sha2_hash(data, len, cx);
    sha2_end(hval, cx);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// HMAC-SHA-256
// ---------------------------------------------------------------------------------------------------------

void SPC_HMAC_Init(SPC_HMAC_CTX* ctx, const unsigned char* key, size_t klen) {
    unsigned char dk[SHA256_DIGEST_SIZE];
    if (klen > SPC_HMAC_BLOCK_SIZE) {
        sha256(dk, key, klen);
        key = dk;
        klen = SHA256_DIGEST_SIZE;
    }
    std::memset(ctx->ipad, 0x36, SPC_HMAC_BLOCK_SIZE);
    std::memset(ctx->opad, 0x5C, SPC_HMAC_BLOCK_SIZE);
    for (size_t i = 0; i < klen; i++) {
        ctx->ipad[i] ^= key[i];
        ctx->opad[i] ^= key[i];
    }
    SPC_HMAC_Reset(ctx);
}

void SPC_HMAC_Reset(SPC_HMAC_CTX* ctx) {
    sha256_begin(&ctx->mdctx);
    sha256_hash(ctx->ipad, SPC_HMAC_BLOCK_SIZE, &ctx->mdctx);
}

void SPC_HMAC_Update(SPC_HMAC_CTX* ctx, const unsigned char* msg, size_t mlen) {
    sha256_hash(msg, mlen, &ctx->mdctx);
}

void SPC_HMAC_Final(unsigned char* mac, SPC_HMAC_CTX* ctx) {
    unsigned char inner[SHA256_DIGEST_SIZE];
    sha256_end(inner, &ctx->mdctx);
    sha256_begin(&ctx->mdctx);
    sha256_hash(ctx->opad, SPC_HMAC_BLOCK_SIZE, &ctx->mdctx);
    sha256_hash(inner, SHA256_DIGEST_SIZE, &ctx->mdctx);
    sha256_end(mac, &ctx->mdctx);
}

void SPC_HMAC_Cleanup(SPC_HMAC_CTX* ctx) {
    // Only the pads carry key material; volatile stores so the clearing is not optimised away.
    volatile unsigned char* ip = ctx->ipad;
    volatile unsigned char* op = ctx->opad;
    for (int i = 0; i < SPC_HMAC_BLOCK_SIZE; i++) {
        ip[i] = 0;
        op[i] = 0;
    }
}
