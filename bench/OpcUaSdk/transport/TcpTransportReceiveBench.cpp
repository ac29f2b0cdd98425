// Round trips of the transport against node-opcua, and the receive path's reassembly and decoding
// of a large multi-chunk response from an in-process peer.
//
// Run from the repository root (scripts/bench.sh does): the node-opcua server script is found
// below tests/peers.
#include <benchmark/benchmark.h>

// The peers are test support; the benchmark program links no test library, so it builds them here.
#include "peers/NodeOpcUaServer.cpp"
#include "support/ScriptedUaPeer.cpp"
#include "support/TransportHarness.h"
#include "support/WaitUntil.h"

#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;

std::shared_ptr<OpenSecureChannelRequest> issueRequest()
{
    auto request = std::make_shared<OpenSecureChannelRequest>();
    request->header.requestId = 1;
    request->header.requestHandle = 1;
    request->header.utcTime = DateTime(true);
    request->securityMode = MessageSecurityMode::None;
    return request;
}

// The peer's side of Hello, Acknowledge and the answer to the client's OpenSecureChannel request
// (channel 5, token 1, sequence number 1).
void openChannel(UaPeerConnection& connection)
{
    connection.read();
    connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
    const UaChunk request = connection.read();
    connection.send(UaMessages::openSecureChannelResponse(5, 1, 1, UaMessages::requestIdOf(request), 600000));
}

bool connectWithChannel(TransportHarness& client, const ScriptedUaPeer& peer)
{
    auto opened = client.collect<OpenSecureChannelResponse>();
    client.connect(peer.endpointUrl(), 5000);
    if (!client.waitForState(ConnectionState::Connected)) {
        return false;
    }
    auto issue = issueRequest();
    return client.transport->sendRequest(issue) && opened->next().has_value();
}

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void GetEndpointsRoundTripAgainstNodeOpcUa(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    NodeOpcUaServer server;
    TransportHarness client;
    auto opened = client.collect<OpenSecureChannelResponse>();
    auto endpoints = client.collect<GetEndpointsResponse>();
    client.connect(server.endpointUrl(), 5000);
    if (!client.waitForState(ConnectionState::Connected)) {
        state.SkipWithError("no connection to node-opcua");
        return;
    }
    auto issue = issueRequest();
    client.transport->sendRequest(issue);
    if (!opened->next()) {
        state.SkipWithError("no secure channel");
        return;
    }
    uint32_t requestId = 2;
    for (auto _ : state) {
        auto request = std::make_shared<GetEndpointsRequest>(server.endpointUrl());
        request->header.requestId = requestId;
        request->header.requestHandle = requestId++;
        request->header.utcTime = DateTime(true);
        client.transport->sendRequest(request);
        if (!endpoints->next()) {
            state.SkipWithError("no GetEndpoints response");
            return;
        }
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(GetEndpointsRoundTripAgainstNodeOpcUa)->UseRealTime()->Unit(benchmark::kMicrosecond);

void MultiChunkResponseDecoding(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    constexpr uint32_t valueSize = 4u << 20;
    constexpr uint32_t chunkBody = 65536 - 24;
    const Bytes body = UaMessages::readResponseBody(valueSize);
    std::atomic<bool> stop{false};

    // The peer answers every request chunk with the whole response, its sequence numbers running on.
    ScriptedUaPeer peer([&](UaPeerConnection& connection) {
        openChannel(connection);
        // Built once; each answer only gets its sequence numbers and request id written in.
        const auto chunks = UaMessages::messageChunks(5, 1, 0, 0, body, chunkBody);
        Bytes all;
        std::vector<size_t> offsets;
        for (const auto& chunk : chunks) {
            offsets.push_back(all.size());
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        uint32_t sequenceNumber = 2;
        while (!stop) {
            UaChunk request;
            try {
                request = connection.read(std::chrono::seconds(30));
            } catch (const std::exception&) {
                return;
            }
            const uint32_t requestId = UaMessages::requestIdOf(request);
            for (const size_t offset : offsets) {
                const uint32_t fields[2] = {sequenceNumber++, requestId};
                std::memcpy(all.data() + offset + 16, fields, sizeof(fields));
            }
            connection.send(all);
        }
    });
    TransportHarness client;
    auto reads = client.collect<ReadResponse>();
    if (!connectWithChannel(client, peer)) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    uint32_t requestId = 2;
    for (auto _ : state) {
        auto request = std::make_shared<ReadRequest>();
        request->header.requestId = requestId;
        request->header.requestHandle = requestId++;
        client.transport->sendRequest(request);
        const auto response = reads->next(std::chrono::seconds(30));
        if (!response || ByteString((*response)->results.at(0).value).size() != valueSize) {
            state.SkipWithError("no complete response");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    stop = true;
    client.transport->disconnect(false);
}
BENCHMARK(MultiChunkResponseDecoding)->UseRealTime()->Unit(benchmark::kMillisecond);

// A server that sends a million chunks of 24 bytes (headers only) for one response. The argument
// is the configured receive message size: 0 (no limit, held to the receive ceiling) lets the
// message through and the final chunk completes it; 16 MiB ends the connection after about
// 700,000 chunks. The counter is the growth of the process's peak resident memory; run this case
// alone (--benchmark_filter=ChunkFlood), or an earlier case's peak hides it.
void ChunkFloodPeakMemory(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);
    constexpr uint32_t floodChunks = 1000000;
    constexpr uint32_t batch = 10000;
    for (auto _ : state) {
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection);
            Bytes chunks;
            chunks.reserve(batch * 24);
            try {
                for (uint32_t sent = 0; sent < floodChunks; sent += batch) {
                    chunks.clear();
                    for (uint32_t i = 0; i < batch; ++i) {
                        const Bytes chunk = UaMessages::symmetricChunk("MSG", 'C', 5, 1, 2 + sent + i, 7, Bytes{});
                        chunks.insert(chunks.end(), chunk.begin(), chunk.end());
                    }
                    connection.send(chunks);
                }
                connection.send(
                    UaMessages::messageChunks(5, 1, 2 + floodChunks, 7, UaMessages::readResponseBody(100), 4096)[0]);
            } catch (const std::exception&) {
                // The client ended the connection at its limit.
            }
            connection.waitClosed(std::chrono::seconds(30));
        });
        TransportSettings settings;
        settings.maxReceiveMessageSize = static_cast<uint32_t>(state.range(0));
        TransportHarness client(TransportHarness::noneCryptor(), settings);
        auto reads = client.collect<ReadResponse>();
        if (!connectWithChannel(client, peer)) {
            state.SkipWithError("no connection to the peer");
            return;
        }
        const long before = peakResidentKiB();
        const auto disconnected = [&client] {
            const auto states = client.states.all();
            return std::any_of(states.begin(), states.end(),
                               [](const StateReport& report) { return report.state == ConnectionState::Disconnected; });
        };
        waitUntil([&] { return !reads->all().empty() || disconnected(); }, std::chrono::seconds(60));
        const bool delivered = !reads->all().empty();
        const auto states = client.states.all();
        const auto end = std::find_if(states.begin(), states.end(), [](const StateReport& report) {
            return report.state == ConnectionState::Disconnected;
        });
        state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakResidentKiB() - before) / 1024.0;
        state.counters["response_delivered"] = delivered ? 1 : 0;
        state.counters["ended_too_large"] =
            end != states.end() && end->result.code == StatusCode::BadTcpMessageTooLarge ? 1 : 0;
        client.transport->disconnect(false);
    }
}
BENCHMARK(ChunkFloodPeakMemory)->Arg(0)->Arg(16777216)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
