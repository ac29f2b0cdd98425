// Encoding the two requests the logger sends most: a Read of many nodes and a Write of many
// values, each into a fresh message buffer as the transport hands it over.
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BinaryCodec.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>

#include <benchmark/benchmark.h>

#include <string>

using namespace TEV::OpcUa;

namespace {

// Used both to fill the requests and to report the items processed, so the two can't drift apart.
constexpr int itemCount = 1000;

// Security mode none, so neither signing nor encryption enters the measured time.
std::shared_ptr<SymmetricCryptoContext> makeContext()
{
    ChannelSecurityToken token;
    token.SecureChannelId = 5;
    token.TokenId = 1;
    return std::make_shared<SymmetricCryptoContext>(token, SecurityMode::noneSecureMode());
}

// Ten lines share the sensors: nodeOf(123) is "Plant.Line3.Sensor123" in namespace 2. String ids
// make the identifiers a large part of the encoded request.
NodeId nodeOf(int i) { return NodeId("Plant.Line" + std::to_string(i % 10) + ".Sensor" + std::to_string(i), 2); }

template <typename Request>
void encodeRepeatedly(benchmark::State& state, Request& request)
{
    std::shared_ptr<Cryptor> cryptor = std::make_shared<Cryptor>();
    BinaryCodec codec(cryptor);
    // One codec serves all iterations, so its sequence numbers run on from message to message. The
    // limit of 4294966271 is 1,024 below the largest 32-bit value, and numbering starts again at 1
    // after it.
    codec.setSequenceNumber(1);
    codec.setMaxUseableSequenceNumber(4294966271u);
    codec.setStartingSequenceNumberAfterMaxUsed(1);
    auto context = makeContext();
    size_t bytes = 0;
    for (auto _ : state) {
        // Created inside the loop on purpose: allocating and growing the buffer belongs to the
        // cost of sending a message.
        auto buffer = std::make_shared<DataBuffer>();
        codec.encode(buffer, request, context);
        // The buffer is gone after the loop, so its size is kept here for the byte rate.
        bytes = buffer->size();
        benchmark::DoNotOptimize(buffer->data());
    }
    state.SetItemsProcessed(state.iterations() * itemCount);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void EncodeReadOf1000Nodes(benchmark::State& state)
{
    ReadRequest request;
    for (int i = 0; i < itemCount; ++i) {
        request.nodesToRead.emplace_back(nodeOf(i), 13);
    }
    encodeRepeatedly(state, request);
}
BENCHMARK(EncodeReadOf1000Nodes);

void EncodeWriteOf1000Values(benchmark::State& state)
{
    WriteRequest request;
    for (int i = 0; i < itemCount; ++i) {
        // Values and timestamps differ from item to item, so no two entries of the request are the
        // same.
        DataValue value(Variant(static_cast<double>(i) * 0.25));
        value.sourceTimestamp = DateTime(int64_t{133486382456780000} + i);
        request.nodesToWrite.emplace_back(nodeOf(i), value);
    }
    encodeRepeatedly(state, request);
}
BENCHMARK(EncodeWriteOf1000Values);

} // namespace
