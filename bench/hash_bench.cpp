// Throughput of the hash module beside OpenSSL's SHA-256 in the same run: our SHA-256 and the string
// hashes (table hash over the input's words, MurmurHash3 x64/x86, SuperFastHash) on 64 B, 1 KiB and
// 64 KiB inputs. OpenSSL runs as a careful caller uses it: the digest fetched once, one context reused.
#include <openssl/evp.h>

#include "bench_ratio.h"

#include <cstring>
#include <random>
#include <vector>

#include "util/util_hash.h"

namespace {

std::vector<unsigned char> input(size_t n) {
    std::vector<unsigned char> v(n);
    std::mt19937 rng(1);
    for (auto& c : v)
        c = static_cast<unsigned char>(rng());
    return v;
}

void BM_Sha256_Ours(benchmark::State& st) {
    const auto data = input(size_t(st.range(0)));
    unsigned char out[32];
    for (auto _ : st) {
        sha256(out, data.data(), data.size());
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_Sha256_OpenSsl(benchmark::State& st) {
    const auto data = input(size_t(st.range(0)));
    unsigned char out[32];
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : st) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

// The table hash takes two words per call; chain it over the input as callers do for longer keys.
void BM_TableHash_Chained(benchmark::State& st) {
    const auto data = input(size_t(st.range(0)));
    const size_t nwords = data.size() / 4;
    std::vector<uint32_t> words(nwords);
    std::memcpy(words.data(), data.data(), nwords * 4);
    for (auto _ : st) {
        uint32_t h = 0;
        for (size_t i = 0; i < nwords; i++)
            h = Hash_hash(h, words[i]);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_MurmurHash3_x64_128(benchmark::State& st) {
    const auto data = input(size_t(st.range(0)));
    uint64_t out[2];
    for (auto _ : st) {
        MurmurHash3_x64_128(data.data(), int(data.size()), 0xA5A51717u, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_MurmurHash3_x86_32(benchmark::State& st) {
    const auto data = input(size_t(st.range(0)));
    uint32_t out;
    for (auto _ : st) {
        MurmurHash3_x86_32(data.data(), int(data.size()), 0, &out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_SuperFastHash(benchmark::State& st) {
    const auto data = input(size_t(st.range(0)));
    for (auto _ : st) {
        uint32_t h = SuperFastHash(reinterpret_cast<const char*>(data.data()), int(data.size()));
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_Sha256_Ours)->SIZES;
BENCHMARK(BM_Sha256_OpenSsl)->SIZES;
BENCHMARK(BM_TableHash_Chained)->SIZES;
BENCHMARK(BM_MurmurHash3_x64_128)->SIZES;
BENCHMARK(BM_MurmurHash3_x86_32)->SIZES;
BENCHMARK(BM_SuperFastHash)->SIZES;

} // namespace

int main(int argc, char** argv) {
    return vesk_bench::main(argc, argv,
                            {{"SHA-256, 64 B", "BM_Sha256_Ours/64", "BM_Sha256_OpenSsl/64"},
                             {"SHA-256, 1 KiB", "BM_Sha256_Ours/1024", "BM_Sha256_OpenSsl/1024"},
                             {"SHA-256, 64 KiB", "BM_Sha256_Ours/65536", "BM_Sha256_OpenSsl/65536"}});
}
