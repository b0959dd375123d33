// Digest wrappers: the EVP-based SHA-256, the built-in one and SuperFastHash agree with the published
// values and with each other at every length around the block boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/3p_hash.h"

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

TEST(DigestWrappers, PublishedSha256AndSfh) {
    unsigned char a[TPM_HASH_SHA_256_LEN], b[TPM_HASH_SHA_256_LEN];
    Tpm_hash_sha_256("abc", 3, a);
    Tpm_hash_sha_256_old("abc", 3, b);
    EXPECT_EQ(to_hex(a, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(b, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A length of 0 digests the empty message.
    Tpm_hash_sha_256("ignored", 0, a);
    Tpm_hash_sha_256_old("ignored", 0, b);
    EXPECT_EQ(to_hex(a, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(b, 32), to_hex(a, 32));

    EXPECT_EQ(Tpm_hash_sfh("hello", 5), 0xB09DC87Bu);
}

TEST(DigestWrappers, BothSha256FormsAgreeAtEveryLength) {
    std::mt19937 rng(11);
    std::vector<unsigned char> data(200);
    for (auto& c : data)
        c = static_cast<unsigned char>(rng());
    for (ULONG len = 0; len <= data.size(); len++) {
        unsigned char a[32], b[32];
        Tpm_hash_sha_256(data.data(), len, a);
        Tpm_hash_sha_256_old(data.data(), len, b);
        ASSERT_EQ(std::memcmp(a, b, 32), 0) << "length " << len;
    }
}

} // namespace
