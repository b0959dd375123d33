// 3p: digest wrappers. SHA-256 goes through OpenSSL's EVP interface with a fresh digest context per call,
// so every call is independent and safe on any thread; in the Node.js worker the same EVP functions come
// from the hosting process. The digest itself is fetched once: naming it by EVP_sha256() in every
// initialisation makes OpenSSL look it up among its providers on every call.
#include "common/3p_hash.h"

#include <openssl/evp.h>

#include "common/sys_util.h"
#include "util/util_hash.h"

namespace {

const EVP_MD* tpm_sha256() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

} // namespace

void Tpm_hash_sha_256(const void* pdata, ULONG data_len, void* pout) {
    SYS_ASSERT(EVP_MD_size(EVP_sha256()) == TPM_HASH_SHA_256_LEN);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == NULL) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [tpm-sha 0]\n");
        return;
    }
    do {
        if (EVP_DigestInit_ex(ctx, tpm_sha256(), NULL) != 1) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [tpm-sha 1]\n");
            break;
        }
        if (EVP_DigestUpdate(ctx, pdata, data_len) != 1) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [tpm-sha 2]\n");
            break;
        }
        unsigned int out_len = 0;
        if (EVP_DigestFinal_ex(ctx, static_cast<unsigned char*>(pout), &out_len) != 1) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [tpm-sha 3]\n");
            break;
        }
        if (out_len != TPM_HASH_SHA_256_LEN) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [tpm-sha 4] %d %d\n", int(out_len), TPM_HASH_SHA_256_LEN);
        }
    } while (0);
    EVP_MD_CTX_free(ctx);
}

void Tpm_hash_sha_256_old(const void* pdata, ULONG data_len, void* pout) {
    sha256(static_cast<unsigned char*>(pout), static_cast<const unsigned char*>(pdata), data_len);
}

ULONG Tpm_hash_sfh(const void* pdata, int data_len) {
    return SuperFastHash(static_cast<const char*>(pdata), data_len);
}
