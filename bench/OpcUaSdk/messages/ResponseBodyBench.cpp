// Encoding and decoding of the two response bodies that carry the collected values: a read of
// 10,000 values and a publish with 1,000 data changes. The encoders are the ones the local
// buffer writes its records with (a buffer without a transport); the decoders are the ones the
// transport calls for every response.
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/SubscriptionMessages.h>

#include <benchmark/benchmark.h>

using namespace TEV::OpcUa;

namespace {

// A constant instead of the current time, so that the encoded bytes are the same in each run.
constexpr int64_t someTime = 133486382456780000;

// A Double with a source and a server timestamp, as a server reports most values.
DataValue sampleValue(size_t index)
{
    DataValue value(Variant(static_cast<double>(index) * 0.5));
    value.sourceTimestamp = DateTime(int64_t{someTime} + static_cast<int64_t>(index));
    value.serverTimestamp = DateTime(int64_t{someTime} + static_cast<int64_t>(index) + 5);
    return value;
}

// Built ahead of the timed loops, so that they measure encoding and not the making of values.
std::vector<DataValue> sampleValues(size_t count)
{
    std::vector<DataValue> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        values.push_back(sampleValue(i));
    }
    return values;
}

// Writes the fields of a response header in the order the decoder expects them: timestamp, request
// handle, service result, diagnostics, string table, additional header. The Good result is what
// decodeResponseBenchmark later checks for.
void encodeGoodHeader(BinaryCodec& codec, DataBufferPtr& buffer)
{
    codec.encode(buffer, DateTime(int64_t{someTime}));
    codec.encode(buffer, uint32_t{1});
    codec.encode(buffer, StatusCode::Good);
    codec.encode(buffer, DiagnosticInfo());
    // A length of -1 encodes a null array, here the string table; the bodies below use it in the
    // same way for absent lists.
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, ExtensionObject::Ptr());
}

// The items of a DataChangeNotification body: count, then client handle and value per item,
// then the (absent) diagnostic infos.
void encodeNotificationItems(BinaryCodec& codec, DataBufferPtr& buffer, const std::vector<DataValue>& values)
{
    codec.encode(buffer, static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        // Client handles are simply the index, so they run from 0 to one less than the number of
        // values.
        codec.encode(buffer, static_cast<uint32_t>(i));
        codec.encode(buffer, values[i]);
    }
    codec.encode(buffer, int32_t{-1});
}

// The length of the notification precedes its bytes, so the items are first encoded into a buffer
// of their own and then copied. That buffer is cleared here, but `body` is appended to, so a
// caller who reuses it has to clear it first.
void encodePublishBody(BinaryCodec& codec, DataBufferPtr& body, DataBufferPtr& notification,
                       const std::vector<DataValue>& values)
{
    notification->clear();
    encodeNotificationItems(codec, notification, values);
    encodeGoodHeader(codec, body);
    codec.encode(body, uint32_t{1});                     // subscription id
    codec.encode(body, std::vector<uint32_t>{1}, false); // available sequence numbers
    codec.encode(body, false);                           // more notifications
    codec.encode(body, uint32_t{1});                     // sequence number
    codec.encode(body, DateTime(int64_t{someTime}));
    codec.encode(body, int32_t{1}); // one notification
    // From here on follows an extension object: the type's encoding id, a byte saying that the
    // body is binary, the length in bytes and the body itself.
    codec.encode(body, ExpandedNodeId(NodeId(DataChangeNotification::binaryEncodingId, 0)));
    codec.encode(body, uint8_t{1});
    codec.encode(body, static_cast<int32_t>(notification->size()));
    // The bytes are already encoded, so they are copied as they are; encoding them as a value
    // would add a second length.
    body->sputn(notification->data(), notification->size());
    codec.encode(body, int32_t{-1}); // results
    codec.encode(body, int32_t{-1}); // diagnostic infos
}

void encodeReadBody(BinaryCodec& codec, DataBufferPtr& body, const std::vector<DataValue>& values)
{
    encodeGoodHeader(codec, body);
    // Encodes the whole vector in one call, which also writes the count; the absent diagnostic
    // infos follow.
    codec.encode(body, values, false);
    codec.encode(body, int32_t{-1});
}

// Copies the bytes out of the buffer, so that the result outlives it and can be loaded again for
// each decoding pass.
std::vector<uint8_t> publishBody(size_t items)
{
    BinaryCodec codec;
    auto body = std::make_shared<DataBuffer>();
    auto notification = std::make_shared<DataBuffer>();
    encodePublishBody(codec, body, notification, sampleValues(items));
    return {body->data(), body->data() + body->size()};
}

std::vector<uint8_t> readBody(size_t values)
{
    BinaryCodec codec;
    auto body = std::make_shared<DataBuffer>();
    encodeReadBody(codec, body, sampleValues(values));
    return {body->data(), body->data() + body->size()};
}

// Decodes the same bytes again and again. `expectedItems` just scales the reported item rate and
// is not compared with the decoded response, so it has to match the count that the body was built
// with.
template <typename Response>
void decodeResponseBenchmark(benchmark::State& state, const std::vector<uint8_t>& bytes, size_t expectedItems)
{
    BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        *buffer = bytes;
        // A new response per pass, so allocating it and freeing it with its values is part of the
        // measured time.
        std::shared_ptr<Response> response;
        codec.decode(buffer, response);
        // Keeps a run from reporting a speed for bytes that were not decoded as a good response.
        // After SkipWithError the loop has to be left by hand.
        if (!response->isGood()) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(expectedItems));
}

// A reused buffer keeps its capacity, as the buffers of the local store do.
void BM_EncodePublishResponse1000DataChanges(benchmark::State& state)
{
    const std::vector<DataValue> values = sampleValues(1000);
    BinaryCodec codec;
    auto body = std::make_shared<DataBuffer>();
    auto notification = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        // encodePublishBody() appends, so without this the body would grow with each pass and the
        // byte count below would be wrong.
        body->clear();
        encodePublishBody(codec, body, notification, values);
        benchmark::DoNotOptimize(body->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body->size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_EncodePublishResponse1000DataChanges)->Unit(benchmark::kMicrosecond);

void BM_EncodeReadResponse10000Values(benchmark::State& state)
{
    const std::vector<DataValue> values = sampleValues(10000);
    BinaryCodec codec;
    // One buffer is enough here, as a read response holds no nested body whose length has to be
    // known first.
    auto body = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        body->clear();
        encodeReadBody(codec, body, values);
        benchmark::DoNotOptimize(body->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body->size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_EncodeReadResponse10000Values)->Unit(benchmark::kMicrosecond);

void BM_DecodePublishResponse1000DataChanges(benchmark::State& state)
{
    // The library may call this function several times while it looks for a suitable iteration
    // count; being static, the body is encoded just once.
    static const std::vector<uint8_t> bytes = publishBody(1000);
    decodeResponseBenchmark<PublishResponse>(state, bytes, 1000);
}
BENCHMARK(BM_DecodePublishResponse1000DataChanges)->Unit(benchmark::kMicrosecond);

void BM_DecodeReadResponse10000Values(benchmark::State& state)
{
    // Kept static for the same reason as the publish body; with 10,000 values the repeated
    // encoding would cost even more.
    static const std::vector<uint8_t> bytes = readBody(10000);
    decodeResponseBenchmark<ReadResponse>(state, bytes, 10000);
}
BENCHMARK(BM_DecodeReadResponse10000Values)->Unit(benchmark::kMicrosecond);

} // namespace
