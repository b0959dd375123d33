// util_sha256_blocks: the SHA-256 compression function over whole 64-byte blocks, in two forms that give
// the same result: the processor's SHA instructions where it has them, and portable code everywhere
// else. The hash module picks one at first use; its tests compare the two.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses nblocks consecutive 64-byte blocks of data into the eight chaining words.
void sha256_blocks_portable(uint32_t hash[8], const uint8_t* data, size_t nblocks);
void sha256_blocks_accel(uint32_t hash[8], const uint8_t* data, size_t nblocks);
// Whether this processor runs sha256_blocks_accel (x86-64 with the SHA extensions and SSE4.1).
bool sha256_accel_available();
// The form in use: the accelerated one when available.
void sha256_blocks(uint32_t hash[8], const uint8_t* data, size_t nblocks);
