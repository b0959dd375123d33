// Bit-exactness of the hash module: the table hash that the client and the daemon must agree on, the TEA
// credential cipher, SHA-2 and HMAC-SHA-256 (published vectors plus a cross-check against OpenSSL over
// every length around the block boundaries), SuperFastHash and the three MurmurHash3 forms.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/util_hash.h"
#include "util/util_sha256_blocks.h"

namespace {

std::string to_hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

const unsigned char* bytes(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// ---------------------------------------------------------------------------------------------------------

TEST(TableHash, MatchesWorkedValuesAndTheirBucketBits) {
    struct Case {
        uint32_t a, b, hash, low10, low8;
    };
    const Case cases[] = {
        {0x00000000, 0x00000000, 0x12DD962C, 556, 44},  {0x00000001, 0x00000000, 0x4B60761D, 541, 29},
        {0x00000000, 0x00000001, 0x800592FD, 765, 253}, {0x00000001, 0x00000001, 0xB333E291, 657, 145},
        {0x0000002A, 0x0000002A, 0x51C45AAC, 684, 172}, {0x12345678, 0x9ABCDEF0, 0x3F2A453E, 318, 62},
        {0xFFFFFFFF, 0xFFFFFFFF, 0x707714C3, 195, 195},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << "," << c.b);
        const uint32_t h = Hash_hash(c.a, c.b);
        EXPECT_EQ(h, c.hash);
        EXPECT_EQ(h & 0x3FF, c.low10); // partition of 1024
        EXPECT_EQ(h & 0xFF, c.low8);   // bucket of a 256-entry table
    }
    // Not symmetric: swapping the words changes the partition.
    EXPECT_NE(Hash_hash(1, 0), Hash_hash(0, 1));
}

TEST(CredentialCipher, MatchesReferenceTeaAndRoundTrips) {
    // Reference TEA with an all-zero key and block: halves 0x41EA3A0A (Y) and 0x94BAA940 (Z).
    EXPECT_EQ(Hash_encrypt(0, 0, 0), 0x94BAA94041EA3A0Aull);
    EXPECT_EQ(Hash_decrypt(0x94BAA94041EA3A0Aull, 0, 0), 0u);

    std::mt19937_64 rng(12345);
    const uint64_t fixed[][3] = {
        {0, 0, 0},
        {0, 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
        {0x8000000000000001ull, 1, 0},
    };
    for (const auto& f : fixed) {
        const uint64_t enc = Hash_encrypt(f[0], f[1], f[2]);
        EXPECT_EQ(Hash_decrypt(enc, f[1], f[2]), f[0]);
    }
    for (int i = 0; i < 1000; i++) {
        const uint64_t block = rng(), k0 = rng(), k1 = rng();
        const uint64_t enc = Hash_encrypt(block, k0, k1);
        ASSERT_EQ(Hash_decrypt(enc, k0, k1), block);
        // The key matters: one flipped key bit must not decrypt the block.
        EXPECT_NE(Hash_decrypt(enc, k0 ^ 1, k1), block);
    }
}

TEST(CredentialCipher, MakekeyCopiesSixteenBytesAndIgnoresNulls) {
    unsigned char src[20], dst[20];
    for (int i = 0; i < 20; i++)
        src[i] = static_cast<unsigned char>(i + 1);
    std::memset(dst, 0xEE, sizeof(dst));
    Hash_makekey(dst, src);
    EXPECT_EQ(std::memcmp(dst, src, 16), 0);
    EXPECT_EQ(dst[16], 0xEE); // exactly 16 bytes, no terminator

    std::memset(dst, 0xEE, sizeof(dst));
    Hash_makekey(dst, nullptr);
    Hash_makekey(nullptr, src);
    for (unsigned char c : dst)
        EXPECT_EQ(c, 0xEE);
}

// ---------------------------------------------------------------------------------------------------------

TEST(Sha2, PublishedVectors) {
    struct Case {
        int size;
        std::string msg;
        const char* hex;
    };
    const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string long512 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
        "klmnopqrlmnopqrsmnopqrstnopqrstu";
    const Case cases[] = {
        {224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {224, two_block, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {256, two_block, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {384, long512,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e"},
        {512, long512,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " '" << c.msg << "'");
        unsigned char out[64];
        const unsigned char* m = bytes(c.msg.c_str());
        switch (c.size) {
        case 224:
            sha224(out, m, c.msg.size());
            break;
        case 256:
            sha256(out, m, c.msg.size());
            break;
        case 384:
            sha384(out, m, c.msg.size());
            break;
        default:
            sha512(out, m, c.msg.size());
            break;
        }
        EXPECT_EQ(to_hex(out, c.size / 8), c.hex);
        // The size-generic form gives the same digest, by bits and by bytes.
        unsigned char gen[64];
        ASSERT_EQ(sha2(gen, c.size, m, c.msg.size()), 0);
        EXPECT_EQ(to_hex(gen, c.size / 8), c.hex);
        ASSERT_EQ(sha2(gen, c.size / 8, m, c.msg.size()), 0);
        EXPECT_EQ(to_hex(gen, c.size / 8), c.hex);
    }
}

TEST(Sha2, MillionAIncrementally) {
    const std::string chunk(1000, 'a');
    sha256_ctx c256[1];
    sha512_ctx c512[1];
    sha256_begin(c256);
    sha512_begin(c512);
    for (int i = 0; i < 1000; i++) {
        sha256_hash(bytes(chunk.data()), chunk.size(), c256);
        sha512_hash(bytes(chunk.data()), chunk.size(), c512);
    }
    unsigned char d256[32], d512[64];
    sha256_end(d256, c256);
    sha512_end(d512, c512);
    EXPECT_EQ(to_hex(d256, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(to_hex(d512, 64),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea6"
              "0a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// The form in use (the processor's SHA instructions where it has them) and the portable loop compress
// alike: runs of up to twenty blocks of random bytes from random chaining words, and a long input, whose
// whole digest is also checked against OpenSSL.
TEST(Sha2, AcceleratedAndPortableBlocksAgree) {
    std::mt19937 rng(11);
    std::vector<uint8_t> data(64 * 20);
    for (int round = 0; round < 500; round++) {
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        uint32_t a[8], p[8];
        for (int i = 0; i < 8; i++)
            a[i] = p[i] = static_cast<uint32_t>(rng());
        const size_t n = 1 + rng() % 20;
        sha256_blocks_portable(p, data.data(), n);
        sha256_blocks(a, data.data(), n);
        ASSERT_EQ(std::vector<uint32_t>(a, a + 8), std::vector<uint32_t>(p, p + 8)) << "round " << round;
    }
    std::vector<unsigned char> big(1 << 20);
    for (auto& b : big)
        b = static_cast<unsigned char>(rng());
    unsigned char expect[32], got[32];
    unsigned int elen = 0;
    ASSERT_EQ(EVP_Digest(big.data(), big.size(), expect, &elen, EVP_sha256(), nullptr), 1);
    sha256(got, big.data(), big.size());
    EXPECT_EQ(to_hex(got, 32), to_hex(expect, 32));
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32_t hp[8];
    std::copy(std::begin(h), std::end(h), hp);
    sha256_blocks_portable(hp, big.data(), big.size() / 64);
    sha256_blocks(h, big.data(), big.size() / 64);
    EXPECT_EQ(std::vector<uint32_t>(h, h + 8), std::vector<uint32_t>(hp, hp + 8));
}

TEST(Sha2, UnsupportedSizeIsRejected) {
    sha2_ctx ctx[1];
    EXPECT_EQ(sha2_begin(20, ctx), 1);
    unsigned char out[64];
    std::memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(sha2(out, 160, bytes("abc"), 3), 1);
    for (unsigned char c : out)
        EXPECT_EQ(c, 0x5A); // nothing written
}

// Every length across several block boundaries, fed in uneven pieces, against OpenSSL.
TEST(Sha2, AgreesWithOpenSslAtEveryLengthAndSplit) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(300);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    const struct {
        int size;
        const EVP_MD* md;
    } algos[] = {{224, EVP_sha224()}, {256, EVP_sha256()}, {384, EVP_sha384()}, {512, EVP_sha512()}};
    for (const auto& a : algos) {
        for (size_t len = 0; len <= data.size(); len++) {
            unsigned char expect[64];
            unsigned int elen = 0;
            ASSERT_EQ(EVP_Digest(data.data(), len, expect, &elen, a.md, nullptr), 1);
            sha2_ctx ctx[1];
            ASSERT_EQ(sha2_begin(a.size, ctx), 0);
            size_t pos = 0;
            while (pos < len) {
                const size_t piece = std::min<size_t>(len - pos, 1 + rng() % 70);
                sha2_hash(data.data() + pos, piece, ctx);
                pos += piece;
            }
            unsigned char got[64];
            sha2_end(got, ctx);
            ASSERT_EQ(to_hex(got, elen), to_hex(expect, elen)) << "size " << a.size << " len " << len;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------

std::string hmac_hex(const std::string& key, const std::string& msg) {
    SPC_HMAC_CTX ctx;
    SPC_HMAC_Init(&ctx, bytes(key.data()), key.size());
    SPC_HMAC_Update(&ctx, bytes(msg.data()), msg.size());
    unsigned char mac[32];
    SPC_HMAC_Final(mac, &ctx);
    SPC_HMAC_Cleanup(&ctx);
    return to_hex(mac, 32);
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::string key, msg;
        const char* hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hmac_hex(c.key, c.msg), c.hex);
}

TEST(HmacSha256, LongKeyEqualsItsDigestAndResetStartsANewMessage) {
    const std::string key65(65, 'k');
    unsigned char dk[32];
    sha256(dk, bytes(key65.data()), key65.size());
    EXPECT_EQ(hmac_hex(key65, "message"), hmac_hex(std::string(reinterpret_cast<char*>(dk), 32), "message"));
    // A 64-byte key is used as it is, not digested.
    const std::string key64(64, 'k');
    unsigned char ossl[32];
    unsigned int olen = 0;
    HMAC(EVP_sha256(), key64.data(), int(key64.size()), bytes("message"), 7, ossl, &olen);
    EXPECT_EQ(hmac_hex(key64, "message"), to_hex(ossl, 32));

    // Two messages under one key through Reset, each in several updates.
    SPC_HMAC_CTX ctx;
    SPC_HMAC_Init(&ctx, bytes("Jefe"), 4);
    unsigned char mac[32];
    SPC_HMAC_Update(&ctx, bytes("what do ya "), 11);
    SPC_HMAC_Update(&ctx, bytes("want for nothing?"), 17);
    SPC_HMAC_Final(mac, &ctx);
    EXPECT_EQ(to_hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    SPC_HMAC_Reset(&ctx);
    SPC_HMAC_Update(&ctx, bytes("what do ya want for nothing?"), 28);
    SPC_HMAC_Final(mac, &ctx);
    EXPECT_EQ(to_hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    SPC_HMAC_Cleanup(&ctx);
    for (int i = 0; i < SPC_HMAC_BLOCK_SIZE; i++) {
        ASSERT_EQ(ctx.ipad[i], 0);
        ASSERT_EQ(ctx.opad[i], 0);
    }
}

TEST(HmacSha256, AgreesWithOpenSslForKeyLengthsAroundTheBlock) {
    std::mt19937 rng(99);
    for (size_t klen : {0, 1, 31, 32, 63, 64, 65, 100, 200}) {
        std::string key(klen, '\0'), msg(1 + rng() % 200, '\0');
        for (auto& c : key)
            c = char(rng());
        for (auto& c : msg)
            c = char(rng());
        unsigned char ossl[32];
        unsigned int olen = 0;
        HMAC(EVP_sha256(), key.data(), int(key.size()), bytes(msg.data()), msg.size(), ossl, &olen);
        EXPECT_EQ(hmac_hex(key, msg), to_hex(ossl, 32)) << "key length " << klen;
    }
}

// ---------------------------------------------------------------------------------------------------------

TEST(SuperFastHash, VectorsIncludingSignedTailBytes) {
    EXPECT_EQ(SuperFastHash("hello", 5), 0xB09DC87Bu);
    const char neg[] = {0x01, 0x02, char(0xFF)};
    EXPECT_EQ(SuperFastHash(neg, 3), 0x994A9CB8u);
    const char ff[] = {char(0xFF)};
    EXPECT_EQ(SuperFastHash(ff, 1), 0u);
    EXPECT_EQ(SuperFastHash("hello", 0), 0u);
    EXPECT_EQ(SuperFastHash("hello", -1), 0u);
    EXPECT_EQ(SuperFastHash(nullptr, 5), 0u);
}

TEST(MurmurHash3, PublishedValues) {
    uint32_t h32 = 0;
    MurmurHash3_x86_32("hello", 5, 0, &h32);
    EXPECT_EQ(h32, 0x248BFA47u);

    uint64_t h[2];
    MurmurHash3_x64_128("hello", 5, 0xA5A51717u, h);
    EXPECT_EQ(h[0], 0xC3D90213E5425CEEull);
    EXPECT_EQ(h[1], 0x71B65B857ECF0E44ull);
    const char* fox = "The quick brown fox jumps over the lazy dog";
    ASSERT_EQ(std::strlen(fox), 43u);
    MurmurHash3_x64_128(fox, 43, 0, h);
    EXPECT_EQ(h[0], 0xE34BBC7BBC071B6Cull);
    EXPECT_EQ(h[1], 0x7A433CA9C49A9347ull);
}

// The published self-check of each form: hash the keys {}, {0}, {0,1}, ... {0..254} with seed 256 - n,
// hash the concatenated outputs with seed 0 and read the first 4 bytes little-endian. It walks every tail
// length and many blocks, so any deviation from the reference shows.
template <typename F> uint32_t verification(F hash, int out_bytes) {
    std::vector<uint8_t> key(256), hashes(size_t(256) * out_bytes);
    for (int i = 0; i < 256; i++) {
        key[size_t(i)] = uint8_t(i);
        hash(key.data(), i, uint32_t(256 - i), &hashes[size_t(i) * out_bytes]);
    }
    uint8_t final_out[16];
    hash(hashes.data(), int(hashes.size()), 0, final_out);
    return uint32_t(final_out[0]) | uint32_t(final_out[1]) << 8 | uint32_t(final_out[2]) << 16 |
           uint32_t(final_out[3]) << 24;
}

TEST(MurmurHash3, SelfCheckOfAllThreeForms) {
    EXPECT_EQ(verification(MurmurHash3_x86_32, 4), 0xB0F57EE3u);
    EXPECT_EQ(verification(MurmurHash3_x86_128, 16), 0xB3ECE62Au);
    EXPECT_EQ(verification(MurmurHash3_x64_128, 16), 0x6384BA69u);
}

} // namespace
