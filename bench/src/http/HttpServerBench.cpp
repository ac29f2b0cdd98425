// Keep-alive GET requests against the HTTP server over HTTP and HTTPS: the server's I/O threads
// are pinned to two cores, the clients (8 connections, one thread each) to the other cores.
// Reported: requests per second and the p50, p99 and p99.9 latency of one request in microseconds.
#include <benchmark/benchmark.h>

#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/IamAccount.h"
#include "http/IamCredentials.h"
#include "http/IamProvider.h"
#include "http/listener.h"
#include "support/BenchHttpSession.h"
#include "support/TempFolder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/filesystem.hpp>

#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Used both as the number of I/O threads and as the number of cores they share; the clients' cores
// start at this index.
constexpr int serverCores = 2;
constexpr int connections = 8;
constexpr int requestsPerConnection = 1000;

// Pins the calling thread to the cores [first, last] (wrapped to the machine's core count).
void pinTo(int first, int last)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core = first; core <= last; ++core) {
        // The modulo keeps the index on the machine: with one core, pinTo(0, 1) sets core 0 twice.
        CPU_SET(core % cores, &set);
    }
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The server with a built-in identity provider over a SQLite configuration database and one
// logged-in account; started once for the whole program.
class Server {
public:
    static Server& instance()
    {
        // Built on the first call and destroyed at program exit, so the HTTP and HTTPS runs share
        // one server, database and token.
        static Server server;
        return server;
    }

    unsigned short port() const { return server->port(); }
    const std::string& token() const { return token_; }

    void setProtocol(const std::string& protocol)
    {
        // The I/O threads are already running when this is called, so the write takes the
        // configuration's lock.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.web_protocol = protocol;
    }

private:
    Server()
    {
        // Keeps info and debug lines of the server out of the measured time.
        spdlog::set_level(spdlog::level::warn);
        ::setenv("KZL_AUTH_TYPE", "BUILTIN", 1);
        for (const char* name : {"init-config-db-sqlite.sql", "upgrade-config-db-sqlite.sql"}) {
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        // Changes the working directory of the whole process, after the SQL scripts were copied
        // there and before Init runs.
        boost::filesystem::current_path(folder.path());
        boost::filesystem::create_directories(folder.file("www"));
        {
            // The inner block releases the configuration lock before the database and the server
            // are set up.
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("instance/PKI");
        }
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = folder.file("config.db");
        manager = std::make_shared<ConfigDbManager>();
        if (!manager->Init(settings)) {
            throw std::runtime_error("configuration database: " + manager->getInitErrorMessage());
        }
        // Must precede the server's set-up, which takes the provider; this is also the only call
        // in the class that is handed token_ to fill.
        provider = quarvo::test::readOnlyBenchProvider(manager, token_);

        // Port 0 lets the system choose a free port, which port() then gives to the clients.
        server = std::make_shared<listener>(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                            std::make_shared<const std::string>(folder.file("www")), [] {});
        server->setConfigManager(manager);
        server->setIamProvider(provider);
        // Comes before the threads start, because io_context::run returns at once when it finds no
        // work.
        server->run();
        for (int index = 0; index < serverCores; ++index) {
            threads.emplace_back([this] {
                pinTo(0, serverCores - 1);
                ioc.run();
            });
        }
    }

    ~Server()
    {
        // Stopping makes each thread's run() return, so the joins can finish; destroying a thread
        // that is still joinable would end the program.
        ioc.stop();
        for (auto& thread : threads) {
            thread.join();
        }
    }

    // Members are destroyed in reverse order: the listener goes before the io_context it was built
    // on, and the folder goes last, after the manager whose database lies in it.
    quarvo::test::TempFolder folder{"http-bench"};
    std::shared_ptr<ConfigDbManager> manager;
    std::shared_ptr<IamProvider> provider;
    std::string token_;
    boost::asio::io_context ioc;
    std::shared_ptr<listener> server;
    std::vector<std::thread> threads;
};

// One keep-alive connection's request loop; returns the latency of each request.
template <class Stream>
void requestLoop(Stream& stream, const std::string& token, std::vector<double>& latencies, bool& failed)
{
    // The 11 stands for HTTP/1.1. The request is built once and sent unchanged each time, so
    // building it is not part of the latency.
    http::request<http::empty_body> request{http::verb::get, "/odata/ping", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    request.keep_alive(true);
    // Lives across the loop because a read may take in bytes beyond the current reply, and those
    // belong to the next one.
    boost::beast::flat_buffer buffer;
    for (int index = 0; index < requestsPerConnection; ++index) {
        const auto start = std::chrono::steady_clock::now();
        http::write(stream, request);
        // A new message for each reply, as the read expects one without earlier content.
        http::response<http::string_body> reply;
        http::read(stream, buffer, reply);
        // Covers writing the request and reading the whole reply. It is recorded before the status
        // check, so a reply other than 200 is still counted.
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (reply.result() != http::status::ok) {
            failed = true;
            return;
        }
    }
}

using quarvo::test::percentile;

void keepAliveGets(benchmark::State& state, bool https)
{
    Server& server = Server::instance();
    server.setProtocol(https ? "https" : "http");
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port());
    // Collects the latencies of all iterations, so the percentiles are taken over every single
    // request and not averaged per iteration.
    std::vector<double> all;
    bool failed = false;
    int64_t requests = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(connections);
        // One char per connection, not vector<bool>: that packs flags into shared words, and
        // threads writing neighbouring flags would race.
        std::vector<char> failures(connections, 0);
        std::vector<std::thread> clients;
        for (int index = 0; index < connections; ++index) {
            // Each client writes only the slots of its own index, captured by value, so no lock is
            // needed; the results are read after the joins.
            clients.emplace_back([&, index] {
                // On a machine with 8 cores this gives cores 2 to 7, leaving 0 and 1 to the
                // server.
                pinTo(serverCores, static_cast<int>(std::thread::hardware_concurrency()) - 1);
                // Avoids reallocating the vector between timed requests.
                latencies[index].reserve(requestsPerConnection);
                bool connectionFailed = false;
                try {
                    boost::asio::io_context client;
                    if (https) {
                        ssl::context context(ssl::context::tls_client);
                        context.set_verify_mode(ssl::verify_none);
                        boost::beast::ssl_stream<boost::beast::tcp_stream> stream(client, context);
                        boost::beast::get_lowest_layer(stream).connect(endpoint);
                        stream.handshake(ssl::stream_base::client);
                        requestLoop(stream, server.token(), latencies[index], connectionFailed);
                    } else {
                        boost::beast::tcp_stream stream(client);
                        stream.connect(endpoint);
                        requestLoop(stream, server.token(), latencies[index], connectionFailed);
                    }
                } catch (const std::exception&) {
                    // An exception leaving a thread's function would end the program, so a failed
                    // connect, handshake or read becomes a flag.
                    connectionFailed = true;
                }
                failures[index] = connectionFailed;
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        for (int index = 0; index < connections; ++index) {
            failed = failed || failures[index] != 0;
            // Adds what was really recorded: 8 connections with 1,000 replies each give 8,000 per
            // iteration, fewer after a failure.
            requests += static_cast<int64_t>(latencies[index].size());
            all.insert(all.end(), latencies[index].begin(), latencies[index].end());
        }
        if (failed) {
            state.SkipWithError("a request failed or was not answered with 200");
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }
    }
    state.SetItemsProcessed(requests);
    // kIsRate divides the count by the elapsed time, which is wall time here because of
    // UseRealTime.
    state.counters["requests_per_s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["p99.9_us"] = percentile(all, 0.999);
}

// Each iteration opens 8 connections (with a full TLS handshake each over HTTPS) and sends 1,000
// requests on each.
void BM_KeepAliveGetHttp(benchmark::State& state) { keepAliveGets(state, false); }
// The requests run in client threads while the benchmark's own thread waits in join, so its CPU
// time would say little; wall time is used instead.
BENCHMARK(BM_KeepAliveGetHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The connects and handshakes count towards the iteration time and requests_per_s, but not towards
// the percentiles, whose clock starts inside requestLoop.
void BM_KeepAliveGetHttps(benchmark::State& state) { keepAliveGets(state, true); }
BENCHMARK(BM_KeepAliveGetHttps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
