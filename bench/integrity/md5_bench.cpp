// MD5 of 1 GiB in memory, fed in 32 MiB pieces as PAR2 creation feeds the file's MD5: our Md5
// beside OpenSSL's (EVP, the same library `openssl speed -evp md5` measures). The file's MD5 is
// the one part of creating a PAR2 set that only one thread can compute.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "integrity/par2/md5.h"

namespace {

constexpr std::size_t kTotalBytes = std::size_t{1} << 30;

const std::vector<std::uint8_t>& gibibyte() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(kTotalBytes);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(bytes.data() + at, &state, 8);
        }
        return bytes;
    }();
    return data;
}

void Md5Ours(benchmark::State& state) {
    const auto& data = gibibyte();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        ovl::integrity::par2::Md5 hash;
        for (std::size_t at = 0; at < data.size(); at += piece) hash.update(data.data() + at, piece);
        ovl::integrity::par2::Md5Digest digest = hash.finish();
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}

void Md5OpenSsl(benchmark::State& state) {
    const auto& data = gibibyte();
    const auto piece = static_cast<std::size_t>(state.range(0));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        for (std::size_t at = 0; at < data.size(); at += piece) EVP_DigestUpdate(context, data.data() + at, piece);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}

BENCHMARK(Md5Ours)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(Md5OpenSsl)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace
