// Decoding of the two responses that carry the collected values: a publish with many data changes
// and a large read.
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/SubscriptionMessages.h>

#include <benchmark/benchmark.h>

using namespace TEV::OpcUa;

namespace {

constexpr int64_t someTime = 133486382456780000;

// Values differ by index: sampleValue(4) is 2.0 with a source timestamp 4 units after someTime and
// a server timestamp 9 units after it.
DataValue sampleValue(size_t index) {
    DataValue value(Variant(static_cast<double>(index) * 0.5));
    value.sourceTimestamp = DateTime(int64_t{someTime} + static_cast<int64_t>(index));
    value.serverTimestamp = DateTime(int64_t{someTime} + static_cast<int64_t>(index) + 5);
    return value;
}

// The header comes first in both bodies. Its order of fields is fixed by the encoding, and its
// Good status lets decodeBenchmark tell a decoded response from a failed one.
void encodeGoodHeader(BinaryCodec& codec, DataBufferPtr& buffer) {
    codec.encode(buffer, DateTime(int64_t{someTime}));
    codec.encode(buffer, uint32_t{1});
    codec.encode(buffer, StatusCode::Good);
    codec.encode(buffer, DiagnosticInfo());
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, ExtensionObject::Ptr());
}

// Encodes the notification completely before the message around it, because its length in bytes
// has to be written ahead of its content.
std::vector<uint8_t> publishBody(size_t items) {
    BinaryCodec codec;
    auto notification = std::make_shared<DataBuffer>();
    // An array starts with its element count as a signed 32-bit number; the loop then has to write
    // exactly that many pairs of client handle and value.
    codec.encode(notification, static_cast<int32_t>(items));
    for (size_t i = 0; i < items; ++i) {
        codec.encode(notification, static_cast<uint32_t>(i));
        codec.encode(notification, sampleValue(i));
    }
    // A null array in place of the diagnostic infos. It belongs to the notification, so it has to
    // be written before the size is taken.
    codec.encode(notification, int32_t{-1});

    auto body = std::make_shared<DataBuffer>();
    encodeGoodHeader(codec, body);
    codec.encode(body, uint32_t{1});              // subscription id
    codec.encode(body, std::vector<uint32_t>{1}, false); // available sequence numbers
    codec.encode(body, false);                    // more notifications
    codec.encode(body, uint32_t{1});              // sequence number
    codec.encode(body, DateTime(int64_t{someTime}));
    codec.encode(body, int32_t{1});               // one notification
    codec.encode(body, ExpandedNodeId(NodeId(DataChangeNotification::binaryEncodingId, 0)));
    codec.encode(body, uint8_t{1});
    // Counts bytes, not items, and covers all that was written to the notification buffer,
    // including its count and the closing -1.
    codec.encode(body, static_cast<int32_t>(notification->size()));
    body->sputn(notification->data(), notification->size());
    codec.encode(body, int32_t{-1}); // results
    codec.encode(body, int32_t{-1}); // diagnostic infos
    return {body->data(), body->data() + body->size()};
}

// Writes the count and then value by value, making each sample when it is needed, so no vector of
// the values is held. A null list of diagnostic infos ends the body.
std::vector<uint8_t> readBody(size_t values) {
    BinaryCodec codec;
    auto body = std::make_shared<DataBuffer>();
    encodeGoodHeader(codec, body);
    codec.encode(body, static_cast<int32_t>(values));
    for (size_t i = 0; i < values; ++i) {
        codec.encode(body, sampleValue(i));
    }
    codec.encode(body, int32_t{-1});
    return {body->data(), body->data() + body->size()};
}

// Takes the finished bytes, so that encoding stays out of the measurement. Copying them into the
// buffer at the start of each pass is measured along with the decoding.
template <typename Response>
void decodeBenchmark(benchmark::State& state, const std::vector<uint8_t>& bytes, size_t expectedItems) {
    BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        *buffer = bytes;
        // Starts out empty and is filled in by the decoder; its release at the end of the pass is
        // measured too.
        std::shared_ptr<Response> response;
        codec.decode(buffer, response);
        // A failed decoding ends the run with an error instead of a misleadingly short time.
        if (!response->isGood()) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    // The item rate rests on the number passed in, which has to equal the one given to
    // publishBody() or readBody().
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(expectedItems));
}

void BM_DecodePublishResponse1000DataChanges(benchmark::State& state) {
    // Static, so that the body is encoded once even if the library calls the function several
    // times to settle the number of iterations.
    static const std::vector<uint8_t> bytes = publishBody(1000);
    decodeBenchmark<PublishResponse>(state, bytes, 1000);
}
BENCHMARK(BM_DecodePublishResponse1000DataChanges)->Unit(benchmark::kMicrosecond);

void BM_DecodeReadResponse10000Values(benchmark::State& state) {
    // The 10,000 here and in the call below belong together: one sets the size of the body, the
    // other the reported item rate.
    static const std::vector<uint8_t> bytes = readBody(10000);
    decodeBenchmark<ReadResponse>(state, bytes, 10000);
}
BENCHMARK(BM_DecodeReadResponse10000Values)->Unit(benchmark::kMicrosecond);

} // namespace
