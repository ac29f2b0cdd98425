// Costs of the pending-request table of a connection: registering and removing requests from many
// threads, the sweep of timed-out requests, and the way of a response from the transport's handler
// to the caller's callback and future.
#include <OpcUaSdk/client/TestConnection.h>

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/ThreadPool.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::TestConnection;

namespace {

// A transport that takes every request and sends nothing.
class AcceptingTransport : public Transport {
public:
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override { return true; }
    void checkTotalMessageSize(uint32_t) override {}
    uint32_t getMaxSendChunkCount() override { return 0; }
    bool sendRequest(std::shared_ptr<ReadRequest>&) override { return true; }
};

ClientConfiguration quietConfiguration()
{
    ClientConfiguration configuration("opc.tcp://127.0.0.1:4840", false);
    configuration.connectionSettings.reconnectInterval = 600000;
    return configuration;
}

struct BenchConnection {
    BenchConnection()
    {
        spdlog::set_level(spdlog::level::err);
        connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
        transport = std::make_shared<AcceptingTransport>();
        std::lock_guard lock(connection->stateMutex);
        connection->transport = transport;
        watch = connection->installWatch();
    }

    std::shared_ptr<TestConnection> connection;
    std::shared_ptr<AcceptingTransport> transport;
    std::shared_ptr<LifeTimeWatch> watch;
};

BenchConnection& sharedConnection()
{
    static BenchConnection* shared = new BenchConnection();
    return *shared;
}

// What every request pays before it goes to the transport and after its response: the header,
// the insert into the table and the removal, from 1 to 8 threads on one connection.
void BM_HeaderAndTableInsertRemove(benchmark::State& state)
{
    TestConnection& connection = *sharedConnection().connection;
    auto request = std::make_shared<ReadRequest>(NodeId(2255, 0));
    for (auto _ : state) {
        RequestHeader header;
        connection.initializeRequestHeader(RequestResponseTypeId::ReadRequest, header);
        std::shared_ptr<ClientContext> record =
            ClientContext::forRequest<ReadRequest, ReadResponse>(header.requestId, request);
        record->setTimeout(header.timeoutHint);
        connection.addRequestContext(header.requestId, record);
        std::shared_ptr<ClientContext> taken;
        benchmark::DoNotOptimize(connection.getRequestContext(header.requestId, taken, true));
    }
    state.SetItemsProcessed(state.iterations());
}

// The sweep of a table of 10,000 pending requests, all under the connection's state lock: when
// none is due (every sweep interval of a busy connection) and when all are due.
void BM_SweepOf10000Records(benchmark::State& state)
{
    const bool allDue = state.range(0) != 0;
    BenchConnection fixture;
    TestConnection& connection = *fixture.connection;
    auto request = std::make_shared<ReadRequest>(NodeId(2255, 0));
    constexpr uint32_t records = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard lock(connection.stateMutex);
            connection.pendingRequests.clear();
        }
        std::shared_ptr<ClientContext> last;
        for (uint32_t id = 1; id <= records; ++id) {
            std::shared_ptr<ClientContext> record = ClientContext::forRequest<ReadRequest, ReadResponse>(id, request);
            // The shortest hint is due after its margin of one second.
            record->setTimeout(allDue ? 1 : 600000);
            connection.addRequestContext(id, record);
            last = record;
        }
        while (allDue && !last->isTimedOut()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.ResumeTiming();
        connection.processPendingRequests(false, StatusCode::BadTimeout, true);
        state.PauseTiming();
        // Let the completions of the previous round finish before the next one is timed.
        auto done = Utils::getCallbackThreadPool()->enqueue([] {});
        done.wait();
        while (allDue && connection.getNumberOfPendingRequests() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records);
}

// Responses per second from the transport's Read handler to the caller: the handler queues the
// response, a pool thread finds the record, runs the callback and fulfils the future.
void BM_ReadResponsesToCallbackAndFuture(benchmark::State& state)
{
    Utils::initCallbackThreadPool(static_cast<int>(state.range(0)));
    BenchConnection fixture;
    TestConnection& connection = *fixture.connection;
    constexpr int batch = 1000;
    std::atomic<int> callbacks{0};
    std::vector<std::shared_ptr<ReadRequest>> requests;
    std::vector<std::future<std::shared_ptr<ReadResponse>>> futures;
    std::vector<std::shared_ptr<ReadResponse>> responses(batch);
    for (auto _ : state) {
        state.PauseTiming();
        requests.clear();
        futures.clear();
        for (int i = 0; i < batch; ++i) {
            auto request = std::make_shared<ReadRequest>(NodeId(2255, 0));
            futures.push_back(
                connection.send(request, [&callbacks](std::shared_ptr<ReadRequest>&, std::shared_ptr<ReadResponse>&) {
                    ++callbacks;
                    return true;
                }));
            auto response = std::make_shared<ReadResponse>();
            response->header.requestId = request->header.requestId;
            response->header.requestHandle = request->header.requestHandle;
            responses[i] = response;
            requests.push_back(std::move(request));
        }
        state.ResumeTiming();
        for (auto& response : responses) {
            connection.enqueueResponse(response);
        }
        for (auto& future : futures) {
            benchmark::DoNotOptimize(future.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    Utils::initCallbackThreadPool(4);
}

} // namespace

BENCHMARK(BM_HeaderAndTableInsertRemove)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SweepOf10000Records)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepOf10000Records)->Arg(1)->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadResponsesToCallbackAndFuture)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
