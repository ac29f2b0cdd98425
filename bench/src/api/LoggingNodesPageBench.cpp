// Pages of 100 logged variables (GET "loggingNodes" with $top and $skip) over 10,000 variables
// that a running collection receives from a node-opcua server every second, on a SQLite and on
// a PostgreSQL configuration database. Two keep-alive clients walk the pages while a probe thread
// takes the collection's lock (the one every collected value takes) every 200 microseconds.
// Reported: requests per second, the p50 and p99 latency of a page in milliseconds, the longest
// wait of the probe for the lock with pages requested and, for 3 s before, without, and the
// longest of 1,000 holds of the lock for what a page request does under it (copying the cache
// entries of its 100 variables) while the collection runs.
#include <benchmark/benchmark.h>

#include "BenchConfigDatabase.h"
#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/IamProvider.h"
#include "http/listener.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/BenchHttpSession.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// variableCount has to stay a multiple of pageSize: the integer division 10,000 / 100 = 100 gives
// the number of pages, and a remainder would leave the last variables on no page.
constexpr uint32_t variableCount = 10000;
constexpr uint32_t pageSize = 100;
// Also the number of threads that run the HTTP server's io_context.
constexpr int clients = 2;
constexpr int requestsPerClient = 300;

// The server starts on the first call and, as a function-local static, lives until the program
// exits, so the SQLite and the PostgreSQL run use the same one.
quarvo::test::NodeOpcUaServer& doublesServer()
{
    static quarvo::test::NodeOpcUaServer server([] {
        quarvo::test::NodeOpcUaServer::Options options;
        options.setupModules = {std::filesystem::path(QUARVO_TESTS_DIR) / "peers" / "setup" / "changing-doubles.js"};
        options.settings = {"doubles.count=" + std::to_string(variableCount), "doubles.period=1000"};
        return options;
    }());
    return server;
}

// The HTTP server over a configuration database of one dialect holding a collector configuration
// of one server with the 10,000 variables, and a collection of that configuration that has
// received a value of every variable.
class Environment {
public:
    explicit Environment(bool postgres)
    {
        spdlog::set_level(spdlog::level::warn);
        ::setenv("KZL_AUTH_TYPE", "BUILTIN", 1);
        // Saved before the switch so that the destructor can go back to it.
        previous = boost::filesystem::current_path();
        boost::filesystem::current_path(folder.path());
        manager = quarvo::bench::openBenchConfigDatabase(folder, postgres);
        // The id comes from the database, so the configuration is stored before the global
        // settings can name it and before the collection starts.
        const uint32_t configId = fillConfiguration();
        {
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.configId = configId;
            globalConfig.instanceSettings.collectorEnabled = true;
            globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("PKI");
        }
        // token_ is set nowhere else; walkPages sends it as the bearer token of each request.
        provider = quarvo::test::readOnlyBenchProvider(manager, token_);
        startCollection();

        // Port 0 lets the operating system pick a free port, which port() then reports to the
        // clients.
        server = std::make_shared<listener>(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                            std::make_shared<const std::string>(folder.file("www")), [] {});
        server->setConfigManager(manager);
        server->setIamProvider(provider);
        server->setOpcUaManager(collection);
        server->run();
        // io_context::run returns as soon as it has no work, so these threads start only after
        // server->run().
        for (int index = 0; index < clients; ++index) {
            threads.emplace_back([this] { ioc.run(); });
        }
    }

    ~Environment()
    {
        // The order matters: the io_context stops and its threads are joined first, so no request
        // handler is running when the server and the collection are taken down.
        ioc.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        server.reset();
        collection->stop();
        // Other owners may still hold the collection after this reference is dropped. The weak
        // pointer shows when the last one has let go, so that the buffer the collection was given
        // is released after it; after 30 seconds the teardown goes on either way.
        std::weak_ptr<OpcUaManager> watched = collection;
        collection.reset();
        quarvo::test::waitUntil([&] { return watched.expired(); }, std::chrono::seconds(30));
        buffer.reset();
        // Leaves the temporary folder before its member is destroyed, which happens after this
        // body.
        boost::filesystem::current_path(previous);
    }

    unsigned short port() const { return server->port(); }
    const std::string& token() const { return token_; }
    OpcUaManager& collector() { return *collection; }

private:
    // Stores the configuration, the group, the server and then the variables. The order is fixed,
    // because each variable carries the ids of its server and group, and those are read from the
    // records after their Add calls. Returns the id of the configuration.
    uint32_t fillConfiguration()
    {
        Config config;
        config.name = "bench";
        if (!manager->AddConfig(config)) {
            throw std::runtime_error("AddConfig failed");
        }
        VariableGroup group;
        group.name = "Doubles";
        if (!manager->AddVariableGroup(group)) {
            throw std::runtime_error("AddVariableGroup failed");
        }
        Server record;
        record.name = "Doubles";
        record.endpointUrl = doublesServer().endpointUrl();
        record.json = "{}";
        if (!manager->AddServer(record, config.id)) {
            throw std::runtime_error("AddServer failed");
        }
        std::vector<LoggingVariable> variables(variableCount);
        for (uint32_t index = 0; index < variableCount; ++index) {
            auto& variable = variables[index];
            variable.serverId = record.id;
            variable.groupId = group.id;
            // Index 42 gives the display name Double42, the node id ns=1;s=Doubles.42 and the
            // browse name 1:Double42. walkPages looks for the start of such a display name in the
            // replies.
            variable.displayName = "Double" + std::to_string(index);
            variable.opcNodeId = "ns=1;s=Doubles." + std::to_string(index);
            variable.browseName = "1:Double" + std::to_string(index);
            variable.browsePath = "/Objects/Doubles/Double" + std::to_string(index);
            variable.samplingInterval = 1000;
            variable.publishingInterval = 1000;
            variable.active = true;
        }
        if (!manager->AddLoggingVariables(variables)) {
            throw std::runtime_error("AddLoggingVariables failed");
        }
        return config.id;
    }

    // Returns only when the statistics count all 10,000 variables as good, so that no page is
    // measured while values are still missing. Throws if that takes more than three minutes.
    void startCollection()
    {
        TEV::kzl::LocalBufferSettings settings;
        settings.folderName = folder.file("buffer");
        buffer = TEV::kzl::LocalbufferManager::Create();
        if (!buffer->Init(settings).isGood()) {
            throw std::runtime_error("local buffer failed");
        }
        collection = std::make_shared<OpcUaManager>();
        collection->setConfigDbManager(manager);
        collection->setLocalBuffer(buffer);
        if (!collection->run()) {
            throw std::runtime_error("collection did not start");
        }
        if (!quarvo::test::waitUntil([&] { return collection->getCollectionStats().goodVariables == variableCount; },
                                     std::chrono::minutes(3))) {
            throw std::runtime_error("not every variable received a value");
        }
    }

    // Declared first and therefore destroyed last, after the members that use files in it.
    quarvo::test::TempFolder folder{"logging-nodes-bench"};
    boost::filesystem::path previous;
    std::shared_ptr<ConfigDbManager> manager;
    std::shared_ptr<IamProvider> provider;
    std::string token_;
    std::shared_ptr<TEV::kzl::LocalbufferManager> buffer;
    std::shared_ptr<OpcUaManager> collection;
    // Declared before the server, which is built on it, so that it outlives the server.
    boost::asio::io_context ioc;
    std::shared_ptr<listener> server;
    std::vector<std::thread> threads;
};

// Takes the collection's lock over and over while it runs and keeps the longest wait for it.
class LockProbe {
public:
    explicit LockProbe(OpcUaManager& collection)
        : thread([this, &collection] {
              while (!stop) {
                  // Read before asking for the lock, so the difference taken right after getting
                  // it is the wait alone, without the time the lock is held.
                  const auto asked = Clock::now();
                  {
                      // The inner block releases the lock before the sleep; otherwise the probe
                      // would itself block the collection for those 200 microseconds.
                      auto lock = collection.getLock();
                      const auto waited = Clock::now() - asked;
                      longest = std::max(longest, std::chrono::duration<double, std::micro>(waited).count());
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {}

    // Microseconds.
    double finish()
    {
        stop = true;
        thread.join();
        return longest;
    }

private:
    std::atomic<bool> stop{false};
    // Needs no atomic: only the probe thread writes it, and finish() reads it after the join.
    double longest = 0;
    // Has to stay the last member. The thread starts while the members are being initialised and
    // uses the two above at once.
    std::thread thread;
};

using quarvo::test::percentile;

// One client's walk through the pages, starting at its own page; the latency of each in ms.
bool walkPages(const Environment& environment, int client, std::vector<double>& latencies)
{
    boost::asio::io_context context;
    boost::beast::tcp_stream stream(context);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), environment.port()));
    // Kept across requests, because a read may leave bytes in it that belong to the next reply.
    boost::beast::flat_buffer buffer;
    const uint32_t pages = variableCount / pageSize;
    for (int index = 0; index < requestsPerClient; ++index) {
        // Client 0 starts at page 0 and client 1 at 1 * 100 / 2 = 50. Client 1 at index 60 asks
        // for page (50 + 60) % 100 = 10, that is $skip=1000. With 300 requests each client goes
        // round all pages three times.
        const uint32_t page = (static_cast<uint32_t>(client) * pages / clients + static_cast<uint32_t>(index)) % pages;
        http::request<http::empty_body> request{
            http::verb::get,
            "/odata/loggingNodes?$top=" + std::to_string(pageSize) + "&$skip=" + std::to_string(page * pageSize), 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::authorization, "Bearer " + environment.token());
        request.keep_alive(true);
        // Started after the request is built, so the latency covers sending it and reading the
        // whole reply.
        const auto start = Clock::now();
        http::write(stream, request);
        http::response<http::string_body> reply;
        http::read(stream, buffer, reply);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Status 200 alone is not enough, as a page without variables could have it too.
        if (reply.result() != http::status::ok || reply.body().find("\"Double") == std::string::npos) {
            return false;
        }
    }
    return true;
}

void BM_LoggingNodesPages(benchmark::State& state)
{
    std::unique_ptr<Environment> environment;
    try {
        environment = std::make_unique<Environment>(state.range(0) != 0);
    } catch (const std::exception& error) {
        // Google Benchmark allows a return after SkipWithError only outside the loop or by leaving
        // it, so a failed setup ends here, before the first iteration.
        state.SkipWithError(error.what());
        return;
    }
    double seconds = 0;
    double idleWait = 0;
    double busyWait = 0;
    std::vector<double> all;
    for (auto _ : state) {
        // The probe alone first, for the waits the collection itself causes.
        LockProbe idle(environment->collector());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        idleWait = std::max(idleWait, idle.finish());

        LockProbe busy(environment->collector());
        std::vector<std::vector<double>> latencies(clients);
        // Elements are char because std::vector<bool> packs its flags into shared words, which two
        // walkers could not write at the same time without a data race.
        std::vector<char> succeeded(clients, 0);
        std::vector<std::thread> walkers;
        const auto began = Clock::now();
        for (int client = 0; client < clients; ++client) {
            walkers.emplace_back([&, client] {
                // An exception that left the thread function would terminate the program, so it
                // becomes a failed walk.
                try {
                    succeeded[client] = walkPages(*environment, client, latencies[client]) ? 1 : 0;
                } catch (const std::exception&) {
                    succeeded[client] = 0;
                }
            });
        }
        for (auto& walker : walkers) {
            walker.join();
        }
        // Runs from before the first walker starts until the slowest is done, and is taken before
        // the probe is joined.
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        busyWait = std::max(busyWait, busy.finish());
        if (std::count(succeeded.begin(), succeeded.end(), 1) != clients) {
            state.SkipWithError("a page request failed");
            return;
        }
        // Only the walk counts as iteration time, not the 3 seconds of the idle probe.
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        for (auto& values : latencies) {
            all.insert(all.end(), values.begin(), values.end());
        }
    }
    // What a page request does under the lock: copy the cache entries of its 100 variables. The
    // longest of 1,000 such holds while the collection runs.
    double longestHold = 0;
    for (int round = 0; round < 1000; ++round) {
        std::vector<VariableValueAndDeadband> entries;
        // Reserved before the lock is taken, so the vector does not allocate while holding it.
        entries.reserve(pageSize);
        // Ids are taken to run from 1 without gaps: round 0 copies 1 to 100, round 99 copies 9,901
        // to 10,000, and round 100 starts again at 1.
        const uint32_t first = 1 + (static_cast<uint32_t>(round) % (variableCount / pageSize)) * pageSize;
        auto lock = environment->collector().getLock();
        // Read once the lock is held, so waiting for it does not count.
        const auto held = Clock::now();
        for (uint32_t id = first; id < first + pageSize; ++id) {
            entries.push_back(environment->collector().getLastValue(id));
        }
        lock.reset();
        longestHold = std::max(longestHold, std::chrono::duration<double, std::micro>(Clock::now() - held).count());
    }
    state.counters["page_copy_hold_max_us"] = longestHold;
    // One iteration gives 2 * 300 = 600 latencies; over 4 seconds that would be 150 requests per
    // second.
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(all.size()) / seconds);
    state.counters["p50_ms"] = percentile(all, 0.5);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["lock_wait_max_us"] = busyWait;
    state.counters["lock_wait_max_idle_us"] = idleWait;
}

} // namespace

// Argument 0 runs on SQLite and 1 on PostgreSQL. Manual time makes the library use what
// SetIterationTime reports.
BENCHMARK(BM_LoggingNodesPages)
    ->ArgName("postgres")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
