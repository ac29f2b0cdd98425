// GET "loggingNodes" against the size of the table, on a SQLite and on a PostgreSQL configuration
// database holding 1,000, 10,000 or 100,000 logged variables of one server (no collection runs).
// BM_LoggingNodesPageByTableSize: one keep-alive client asks for a page of 100 ($top=100) at the
// start of the table ($skip=0) or at its end ($skip=rows-100); reported are the p50 and p99 of a
// page in milliseconds. BM_LoggingNodesUnpagedPeakMemory: the whole list of 100,000 variables
// read by a client that keeps none of it; reported are the rise of the process's resident memory
// high-water mark over the resident memory before the request, the size of the answer and the
// time to read it.
#include <benchmark/benchmark.h>

#include "BenchConfigDatabase.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/IamProvider.h"
#include "http/listener.h"
#include "peers/PostgreSqlServer.h"
#include "support/BenchHttpSession.h"
#include "support/TempFolder.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t listedPage = 100;

// Requests per page benchmark: QUARVO_BENCH_PAGE_REQUESTS, else 200.
int pageRequests()
{
    const char* text = std::getenv("QUARVO_BENCH_PAGE_REQUESTS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 200;
}

// The HTTP server over a configuration database of one dialect whose collector configuration has
// one server with `rows` logged variables.
class TableEnvironment {
public:
    TableEnvironment(bool postgres, uint32_t rows) : postgres(postgres), rows(rows)
    {
        spdlog::set_level(spdlog::level::warn);
        ::setenv("KZL_AUTH_TYPE", "BUILTIN", 1);
        previous = boost::filesystem::current_path();
        boost::filesystem::current_path(folder.path());
        manager = quarvo::bench::openBenchConfigDatabase(folder, postgres);
        const uint32_t configId = fill();
        {
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.configId = configId;
            globalConfig.instanceSettings.collectorEnabled = true;
        }
        provider = quarvo::test::readOnlyBenchProvider(manager, token_);
        server = std::make_shared<listener>(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                            std::make_shared<const std::string>(folder.file("www")), [] {});
        server->setConfigManager(manager);
        server->setIamProvider(provider);
        server->run();
        thread = std::thread([this] { ioc.run(); });
    }

    ~TableEnvironment()
    {
        ioc.stop();
        thread.join();
        server.reset();
        boost::filesystem::current_path(previous);
    }

    bool matches(bool otherPostgres, uint32_t otherRows) const
    {
        return postgres == otherPostgres && rows == otherRows;
    }
    unsigned short port() const { return server->port(); }
    const std::string& token() const { return token_; }

private:
    uint32_t fill()
    {
        Config config;
        config.name = "bench";
        VariableGroup group;
        group.name = "Doubles";
        Server record;
        record.name = "Doubles";
        record.endpointUrl = "opc.tcp://127.0.0.1:4840";
        record.json = "{}";
        if (!manager->AddConfig(config) || !manager->AddVariableGroup(group) ||
            !manager->AddServer(record, config.id)) {
            throw std::runtime_error("the configuration could not be written");
        }
        // Written in parts, so that the filling itself stays small.
        constexpr uint32_t part = 10000;
        for (uint32_t first = 0; first < rows; first += part) {
            std::vector<LoggingVariable> variables;
            for (uint32_t index = first; index < std::min(rows, first + part); ++index) {
                LoggingVariable variable;
                variable.serverId = record.id;
                variable.groupId = group.id;
                variable.displayName = "Double" + std::to_string(index);
                variable.opcNodeId = "ns=1;s=Doubles." + std::to_string(index);
                variable.browseName = "1:Double" + std::to_string(index);
                variable.browsePath = "/Objects/Doubles/Double" + std::to_string(index);
                variable.samplingInterval = 1000;
                variable.publishingInterval = 1000;
                variable.active = true;
                variables.push_back(std::move(variable));
            }
            if (!manager->AddLoggingVariables(variables)) {
                throw std::runtime_error("AddLoggingVariables failed");
            }
        }
        return config.id;
    }

    bool postgres;
    uint32_t rows;
    quarvo::test::TempFolder folder{"logging-nodes-table-bench"};
    boost::filesystem::path previous;
    std::shared_ptr<ConfigDbManager> manager;
    std::shared_ptr<IamProvider> provider;
    std::string token_;
    boost::asio::io_context ioc;
    std::shared_ptr<listener> server;
    std::thread thread;
};

// One environment at a time, kept while the benchmarks that follow ask for the same one. The last
// one is left to the end of the program: its server must not stop after the logging it uses.
TableEnvironment& environmentFor(bool postgres, uint32_t rows)
{
    static TableEnvironment* current = nullptr;
    if (current == nullptr || !current->matches(postgres, rows)) {
        delete current;
        current = nullptr;
        current = new TableEnvironment(postgres, rows);
    }
    return *current;
}

void BM_LoggingNodesPageByTableSize(benchmark::State& state)
{
    const bool postgres = state.range(0) != 0;
    const auto rows = static_cast<uint32_t>(state.range(1));
    const bool atEnd = state.range(2) != 0;
    TableEnvironment* environment = nullptr;
    try {
        environment = &environmentFor(postgres, rows);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const uint32_t skip = atEnd ? rows - listedPage : 0;
    const std::string target =
        "/odata/loggingNodes?$top=" + std::to_string(listedPage) + "&$skip=" + std::to_string(skip);
    boost::asio::io_context context;
    boost::beast::tcp_stream stream(context);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), environment->port()));
    boost::beast::flat_buffer buffer;
    std::vector<double> latencies;
    for (auto _ : state) {
        double seconds = 0;
        const int requests = pageRequests();
        for (int index = 0; index < requests; ++index) {
            http::request<http::empty_body> request{http::verb::get, target, 11};
            request.set(http::field::host, "127.0.0.1");
            request.set(http::field::authorization, "Bearer " + environment->token());
            request.keep_alive(true);
            const auto start = SteadyClock::now();
            http::write(stream, request);
            http::response<http::string_body> reply;
            http::read(stream, buffer, reply);
            const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
            seconds += elapsed;
            latencies.push_back(elapsed * 1000);
            if (reply.result() != http::status::ok ||
                reply.body().find("\"Double" + std::to_string(skip) + "\"") == std::string::npos) {
                state.SkipWithError("a page did not hold what was asked for");
                return;
            }
        }
        state.SetIterationTime(seconds / requests);
    }
    state.counters["p50_ms"] = quarvo::test::percentile(latencies, 0.5);
    state.counters["p99_ms"] = quarvo::test::percentile(latencies, 0.99);
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long statusKilobytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

void BM_LoggingNodesUnpagedPeakMemory(benchmark::State& state)
{
    const bool postgres = state.range(0) != 0;
    constexpr uint32_t rows = 100000;
    TableEnvironment* environment = nullptr;
    try {
        environment = &environmentFor(postgres, rows);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    double risePeak = 0;
    double answered = 0;
    for (auto _ : state) {
        // Writing 5 resets the high-water mark to the resident memory of the moment.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKilobytes("VmRSS");
        const auto start = SteadyClock::now();
        boost::asio::io_context context;
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), environment->port()));
        const std::string request = "GET /odata/loggingNodes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    environment->token() + "\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        // The client counts what it reads and keeps nothing: the rise is the server's.
        std::array<char, 65536> chunk{};
        size_t received = 0;
        boost::system::error_code error;
        std::string head;
        for (;;) {
            const size_t read = socket.read_some(boost::asio::buffer(chunk), error);
            if (head.size() < 64) {
                head.append(chunk.data(), std::min<size_t>(read, 64));
            }
            received += read;
            if (error) {
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        if (head.rfind("HTTP/1.1 200", 0) != 0 || received < rows * 100ULL) {
            state.SkipWithError("the list was not answered");
            return;
        }
        risePeak = static_cast<double>(statusKilobytes("VmHWM") - before) / 1024;
        answered = static_cast<double>(received) / (1024 * 1024);
    }
    state.counters["peak_rise_mb"] = risePeak;
    state.counters["answer_mb"] = answered;
}

} // namespace

// Both pages of one table one after the other, so that each table is filled once.
BENCHMARK(BM_LoggingNodesPageByTableSize)
    ->ArgNames({"postgres", "rows", "at_end"})
    ->Args({0, 1000, 0})
    ->Args({0, 1000, 1})
    ->Args({0, 10000, 0})
    ->Args({0, 10000, 1})
    ->Args({0, 100000, 0})
    ->Args({0, 100000, 1})
    ->Args({1, 1000, 0})
    ->Args({1, 1000, 1})
    ->Args({1, 10000, 0})
    ->Args({1, 10000, 1})
    ->Args({1, 100000, 0})
    ->Args({1, 100000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_LoggingNodesUnpagedPeakMemory)
    ->ArgName("postgres")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
