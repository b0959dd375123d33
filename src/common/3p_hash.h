// 3p: digest wrappers of the client-side code. One place to compute SHA-256 (through the TLS library's
// digest interface, or the built-in SHA-2 code) and the 32-bit SuperFastHash, for handle names, login
// credentials, grid identifiers and string keys.
#pragma once

#include "common/sys_common.h"

#define TPM_HASH_SHA_256_LEN 32

// SHA-256 of data_len bytes into 32 bytes at pout, through OpenSSL's EVP digest interface. A failing step
// is traced and the output is then incomplete; the caller cannot tell.
void Tpm_hash_sha_256(const void* pdata, ULONG data_len, void* pout);
// The same digest computed by the built-in one-shot SHA-256.
void Tpm_hash_sha_256_old(const void* pdata, ULONG data_len, void* pout);
// 32-bit SuperFastHash of the bytes.
ULONG Tpm_hash_sfh(const void* pdata, int data_len);
