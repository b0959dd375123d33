// Table hash and credential cipher of the hash module.
// Hash_hash is the one hash behind every hash table and the partition of every key, in the daemon and in
// the client library alike: it must stay bit-identical across deliverables, so it is a shortened TEA
// (8 cycles, fixed key) on registers only. Hash_encrypt/Hash_decrypt are full 32-cycle TEA on one block,
// used by the parameter module to protect credential fields.
#include "util/util_hash.h"

#include <cstring>

namespace {

constexpr uint32_t TEA_DELTA = 0x9E3779B9u;
constexpr uint32_t TEA_DECRYPT_SUM = 0xC6EF3720u; // 32 * delta

// Fixed key of the table hash, TEA order K0..K3.
constexpr uint32_t HASH_K0 = 0xD340DF67u;
constexpr uint32_t HASH_K1 = 0x6E34D24Du;
constexpr uint32_t HASH_K2 = 0x8CCA2E98u;
constexpr uint32_t HASH_K3 = 0x88B48101u;

} // namespace

uint32_t Hash_hash(uint32_t a, uint32_t b) {
    uint32_t s = 0;
    for (int i = 0; i < 8; i++) {
        s += TEA_DELTA;
        a += ((b << 4) + HASH_K0) ^ (b + s) ^ ((b >> 5) + HASH_K1);
        b += ((a << 4) + HASH_K2) ^ (a + s) ^ ((a >> 5) + HASH_K3);
    }
    return a ^ b;
}

void Hash_makekey(void* pdst, const void* psrc) {
    if (pdst == nullptr || psrc == nullptr)
        return;
    std::memcpy(pdst, psrc, 16);
}

uint64_t Hash_encrypt(uint64_t block, uint64_t key0, uint64_t key1) {
    uint32_t y = static_cast<uint32_t>(block);
    uint32_t z = static_cast<uint32_t>(block >> 32);
    const uint32_t k0 = static_cast<uint32_t>(key0), k1 = static_cast<uint32_t>(key0 >> 32);
    const uint32_t k2 = static_cast<uint32_t>(key1), k3 = static_cast<uint32_t>(key1 >> 32);
    uint32_t s = 0;
    for (int i = 0; i < 32; i++) {
        s += TEA_DELTA;
        y += ((z << 4) + k0) ^ (z + s) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + s) ^ ((y >> 5) + k3);
    }
    return (static_cast<uint64_t>(z) << 32) | y;
}

uint64_t Hash_decrypt(uint64_t block, uint64_t key0, uint64_t key1) {
    uint32_t y = static_cast<uint32_t>(block);
    uint32_t z = static_cast<uint32_t>(block >> 32);
    const uint32_t k0 = static_cast<uint32_t>(key0), k1 = static_cast<uint32_t>(key0 >> 32);
    const uint32_t k2 = static_cast<uint32_t>(key1), k3 = static_cast<uint32_t>(key1 >> 32);
    uint32_t s = TEA_DECRYPT_SUM;
    for (int i = 0; i < 32; i++) {
        z -= ((y << 4) + k2) ^ (y + s) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + s) ^ ((z >> 5) + k1);
        s -= TEA_DELTA;
    }
    return (static_cast<uint64_t>(z) << 32) | y;
}
