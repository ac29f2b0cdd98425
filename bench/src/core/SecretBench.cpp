/*
 * Measures the secret helpers one call at a time: encrypting, decrypting, recognising encrypted
 * text, hashing with a salt and checking a hash. Whatever a call needs as input, such as a stored
 * ciphertext, a salt or a hash, is made before the timed loop, so its cost stays out of the
 * figure. The hash cases report in milliseconds, the others in microseconds.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/Helper.h"

using TEV::kzl::Helper;

// Each call makes and seeds its own generator and, for the CryptoBox calls, derives the key with
// PBKDF2: these figures tell callers to keep secret handling off per-value paths.

static void BM_Encrypt(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(Helper::encrypt("database password"));
    }
}
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMicrosecond);

static void BM_Decrypt(benchmark::State& state)
{
    const std::string stored = Helper::encrypt("database password");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Helper::decrypt(stored));
    }
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMicrosecond);

static void BM_IsEncryptedPlainText(benchmark::State& state)
{
    for (auto _ : state) {
        // This input did not come from encrypt; BM_IsEncryptedStored passes real encrypt output,
        // so the pair shows what each kind costs.
        benchmark::DoNotOptimize(Helper::isEncrypted("plain password"));
    }
}
BENCHMARK(BM_IsEncryptedPlainText)->Unit(benchmark::kMicrosecond);

static void BM_IsEncryptedStored(benchmark::State& state)
{
    const std::string stored = Helper::encrypt("database password");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Helper::isEncrypted(stored));
    }
}
BENCHMARK(BM_IsEncryptedStored)->Unit(benchmark::kMicrosecond);

static void BM_GetHash(benchmark::State& state)
{
    const std::string salt = Helper::generateSalt(32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Helper::getHash("user password", salt));
    }
}
BENCHMARK(BM_GetHash)->Unit(benchmark::kMillisecond);

static void BM_CheckHash(benchmark::State& state)
{
    const std::string salt = Helper::generateSalt(32);
    // Built from the same password and salt that the loop passes, so the check is timed on
    // matching input.
    const std::string hash = Helper::getHash("user password", salt);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Helper::check_hash("user password", salt, hash));
    }
}
BENCHMARK(BM_CheckHash)->Unit(benchmark::kMillisecond);
