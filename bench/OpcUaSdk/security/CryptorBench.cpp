/*
 * Times protecting and unprotecting one message chunk of about 8 KiB with each registered security
 * policy, through the symmetric path of ordinary messages and the RSA path of OpenSecureChannel
 * messages. A CryptorPair supplies a client and a server side built on the same two key pairs, so
 * a chunk finalized by the server can be opened by the client. The chunk is prepared before the
 * timed loop; where the call rewrites its buffer, each iteration starts from a fresh copy, and
 * that copy is part of the measured time.
 */
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/types/DataBuffer.h>

#include <support/CryptorPair.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::CryptorPair;

namespace {

constexpr uint32_t chunkSize = 8192;

// Generated on the first call and kept for the whole process, because the library may run a
// benchmark function several times while it settles the iteration count, and 2048-bit key
// generation would be repeated each time. The object is created with new and never deleted, so no
// destructor runs at exit.
const quarvo::test::RsaKeyPair& clientKeys()
{
    static const auto& keys = *new quarvo::test::RsaKeyPair(quarvo::test::generateRsaKeyPair(2048, "bench client"));
    return keys;
}

const quarvo::test::RsaKeyPair& serverKeys()
{
    static const auto& keys = *new quarvo::test::RsaKeyPair(quarvo::test::generateRsaKeyPair(2048, "bench server"));
    return keys;
}

// Reverses the cast in policies(): the benchmark argument is the enum's numeric value, so this
// works only for benchmarks registered with that function.
SecurityPolicyId policyOf(const benchmark::State& state) { return static_cast<SecurityPolicyId>(state.range(0)); }

// Gives finalizeMessage or the decryption a buffer of its own, so the source bytes stay usable for
// the next iteration. The buffer is constructed with 64 bytes more than the content.
std::shared_ptr<DataBuffer> copyOf(const std::vector<uint8_t>& bytes)
{
    auto buffer = std::make_shared<DataBuffer>(static_cast<uint32_t>(bytes.size() + 64));
    buffer->sputn(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// A message chunk whose protected form fills 8 KiB (a little less where padding is short).
quarvo::test::PlainChunk plainSymmetricChunk(const SymmetricCryptoContext& context)
{
    // 16 bytes of message and symmetric security header, then 8 bytes of sequence header. One
    // further block is held back for padding: with a 32-byte signature and 16-byte blocks the size
    // passed on is 8192 - 24 - 32 - 16 = 8120.
    const uint32_t headersAndSequenceHeader = 16 + 8;
    return quarvo::test::makeSymmetricChunk(chunkSize - headersAndSequenceHeader -
                                            static_cast<uint32_t>(context.signatureSize) -
                                            static_cast<uint32_t>(context.blockSize));
}

void BM_SymmetricSignAndEncrypt8KiB(benchmark::State& state)
{
    CryptorPair pair(policyOf(state), MessageSecurityMode::SignAndEncrypt, clientKeys(), serverKeys());
    const auto plain = plainSymmetricChunk(*pair.clientContext);
    // Taken before anything is finalized, so every iteration signs and encrypts the same plain
    // bytes.
    const std::vector<uint8_t> bytes(plain.buffer->data(), plain.buffer->data() + plain.buffer->size());
    uint32_t protectedSize = 0;
    for (auto _ : state) {
        auto chunk = copyOf(bytes);
        pair.client->finalizeMessage(chunk, plain.sequenceHeaderPosition, RequestResponseTypeId::ReadRequest,
                                     pair.clientContext);
        // Read after finalizing, so the counter and the byte rate refer to the protected chunk and
        // not to the shorter plain one.
        protectedSize = chunk->size();
        benchmark::DoNotOptimize(chunk->data());
    }
    state.counters["chunkBytes"] = protectedSize;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * protectedSize);
}

void BM_SymmetricDecryptAndVerify8KiB(benchmark::State& state)
{
    CryptorPair pair(policyOf(state), MessageSecurityMode::SignAndEncrypt, clientKeys(), serverKeys());
    auto plain = plainSymmetricChunk(*pair.serverContext);
    // The server protects the chunk once, outside the loop, as a response that the client side can
    // then open.
    pair.server->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, RequestResponseTypeId::ReadResponse,
                                 pair.serverContext);
    const std::shared_ptr<DataBuffer> received = plain.buffer;
    received->setPosition(plain.sequenceHeaderPosition);
    for (auto _ : state) {
        // Copies the pointer, not the bytes, so no buffer copy is timed here. The loop therefore
        // depends on the call leaving the received bytes and their position as they were: both are
        // set up only once, before the loop.
        std::shared_ptr<DataBuffer> chunk = received;
        pair.client->symmetricDecryptAndVerify(chunk, *pair.clientContext);
        benchmark::DoNotOptimize(chunk->data());
    }
    state.counters["chunkBytes"] = received->size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * received->size());
}

// OpenSecureChannel: RSA signature and encryption, once per channel and token renewal.
void BM_AsymmetricSignAndEncrypt8KiB(benchmark::State& state)
{
    CryptorPair pair(policyOf(state), MessageSecurityMode::SignAndEncrypt, clientKeys(), serverKeys());
    // The size passed is 8192 - 2048 = 6144, which leaves room for the larger asymmetric header
    // with the sender's certificate and for the RSA padding and signature.
    const auto plain = quarvo::test::makeAsymmetricChunk(policyOf(state), *clientKeys().certificate, chunkSize - 2048);
    const std::vector<uint8_t> bytes(plain.buffer->data(), plain.buffer->data() + plain.buffer->size());
    // OpenSecureChannel messages are protected with the RSA keys of the two certificates, so there
    // is no symmetric context to hand over.
    std::shared_ptr<SymmetricCryptoContext> none;
    for (auto _ : state) {
        auto chunk = copyOf(bytes);
        pair.client->finalizeMessage(chunk, plain.sequenceHeaderPosition,
                                     RequestResponseTypeId::OpenSecureChannelRequest, none);
        benchmark::DoNotOptimize(chunk->data());
    }
}

void BM_AsymmetricDecryptAndVerify8KiB(benchmark::State& state)
{
    CryptorPair pair(policyOf(state), MessageSecurityMode::SignAndEncrypt, clientKeys(), serverKeys());
    // The server is the sender here, so the chunk is built with the server's certificate, unlike
    // in the signing benchmark above.
    auto plain = quarvo::test::makeAsymmetricChunk(policyOf(state), *serverKeys().certificate, chunkSize - 2048);
    std::shared_ptr<SymmetricCryptoContext> none;
    pair.server->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition,
                                 RequestResponseTypeId::OpenSecureChannelResponse, none);
    // Captured after finalizing: these are the protected bytes, and each iteration decrypts its
    // own copy of them.
    const std::vector<uint8_t> bytes(plain.buffer->data(), plain.buffer->data() + plain.buffer->size());
    for (auto _ : state) {
        auto chunk = copyOf(bytes);
        // A new copy needs its position set each time, to the sequence header, where the encrypted
        // part begins.
        chunk->setPosition(plain.sequenceHeaderPosition);
        pair.client->asymmetricDecryptAndVerify(chunk);
        benchmark::DoNotOptimize(chunk->data());
    }
}

// Passed to Apply(), which calls it once per benchmark to register one run for each listed policy.
// A policy added here runs in all four benchmarks.
void policies(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("policy");
    for (SecurityPolicyId policy :
         {SecurityPolicyId::Basic128Rsa15, SecurityPolicyId::Basic256, SecurityPolicyId::Basic256Sha256}) {
        benchmark->Arg(static_cast<int64_t>(policy));
    }
}

} // namespace

BENCHMARK(BM_SymmetricSignAndEncrypt8KiB)->Apply(policies);
BENCHMARK(BM_SymmetricDecryptAndVerify8KiB)->Apply(policies);
BENCHMARK(BM_AsymmetricSignAndEncrypt8KiB)->Apply(policies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsymmetricDecryptAndVerify8KiB)->Apply(policies)->Unit(benchmark::kMillisecond);
