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

#include <spdlog/spdlog.h>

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

void GetEndpointsRoundTripAgainstNodeOpcUa(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    NodeOpcUaServer server;
    TransportHarness client;
    auto opened = client.collect<OpenSecureChannelResponse>();
    auto endpoints = client.collect<GetEndpointsResponse>();
    client.connect(server.endpointUrl(), 5000);
    if (!client.waitForState(ConnectionState::Connected))
    {
        state.SkipWithError("no connection to node-opcua");
        return;
    }
    auto issue = issueRequest();
    client.transport->sendRequest(issue);
    if (!opened->next())
    {
        state.SkipWithError("no secure channel");
        return;
    }
    uint32_t requestId = 2;
    for (auto _ : state)
    {
        auto request = std::make_shared<GetEndpointsRequest>(server.endpointUrl());
        request->header.requestId = requestId;
        request->header.requestHandle = requestId++;
        request->header.utcTime = DateTime(true);
        client.transport->sendRequest(request);
        if (!endpoints->next())
        {
            state.SkipWithError("no GetEndpoints response");
            return;
        }
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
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
        connection.read();
        connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        connection.send(UaMessages::openSecureChannelResponse(5, 1, 1, 1, 600000));
        // Built once; each answer only gets its sequence numbers and request id written in.
        const auto chunks = UaMessages::messageChunks(5, 1, 0, 0, body, chunkBody);
        Bytes all;
        std::vector<size_t> offsets;
        for (const auto& chunk : chunks)
        {
            offsets.push_back(all.size());
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        uint32_t sequenceNumber = 2;
        while (!stop)
        {
            UaChunk request;
            try
            {
                request = connection.read(std::chrono::seconds(30));
            }
            catch (const std::exception&)
            {
                return;
            }
            const uint32_t requestId = UaMessages::requestIdOf(request);
            for (const size_t offset : offsets)
            {
                const uint32_t fields[2] = {sequenceNumber++, requestId};
                std::memcpy(all.data() + offset + 16, fields, sizeof(fields));
            }
            connection.send(all);
        }
    });
    TransportHarness client;
    auto reads = client.collect<ReadResponse>();
    client.connect(peer.endpointUrl(), 5000);
    if (!client.waitForState(ConnectionState::Connected))
    {
        state.SkipWithError("no connection to the peer");
        return;
    }
    uint32_t requestId = 2;
    for (auto _ : state)
    {
        auto request = std::make_shared<ReadRequest>();
        request->header.requestId = requestId;
        request->header.requestHandle = requestId++;
        client.transport->sendRequest(request);
        const auto response = reads->next(std::chrono::seconds(30));
        if (!response || ByteString((*response)->results.at(0).value).size() != valueSize)
        {
            state.SkipWithError("no complete response");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    stop = true;
    client.transport->disconnect(false);
}
BENCHMARK(MultiChunkResponseDecoding)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
