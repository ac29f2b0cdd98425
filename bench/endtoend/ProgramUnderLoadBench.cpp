// The program as the README runs it, under load: quarvo-logger in a folder of its own, configured
// only through its REST API (log in, change the password, add a back end and make it the
// instance's, add the server and its variables), collecting from the fast OPC UA test peer (N
// Doubles that all change once a period) into a back end started as the tests start it
// (PostgreSQL with its commits on disk). BM_ProgramDrain holds PostgreSQL by SIGSTOP for 20 s and
// prints the collection rate while the backlog drains beside the steady rate. Prints per second the values the peer
// sent, the values stored into the local buffer, the values that left it after their commit, the rows PostgreSQL
// counted, the backlog's growth and the program's CPU (from /proc, in % of one core).
//
// The program runs pinned to the cores of QUARVO_BENCH_CPUS ("0,1" by default), the window is
// QUARVO_BENCH_SECONDS (30 s by default; 300 s for a sustained run):
//   QUARVO_BENCH_SECONDS=300 bench_endtoend --benchmark_filter=ProgramUnderLoad/items:2000/
#include "EndToEndSupport.h"

#include "peers/FastUaPeer.h"
#include "peers/FrozenProcess.h"
#include "peers/InfluxDbServer.h"
#include "peers/KafkaMockCluster.h"
#include "peers/MosquittoBroker.h"
#include "peers/PortReservation.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class BackEnd { PostgreSql = 0, Sqlite = 1, InfluxDb = 2, Kafka = 3, Mqtt = 4 };

// The cores the program runs on, from QUARVO_BENCH_CPUS ("0,1" by default; "all": no pinning).
cpu_set_t programCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const char* text = std::getenv("QUARVO_BENCH_CPUS");
    std::string list = text != nullptr ? text : "0,1";
    if (list == "all") {
        sched_getaffinity(0, sizeof cpus, &cpus);
        return cpus;
    }
    std::stringstream fields(list);
    for (std::string field; std::getline(fields, field, ',');) {
        CPU_SET(std::stoi(field), &cpus);
    }
    return cpus;
}

// quarvo-logger run in a temporary folder with the run-time files beside it, as scripts/run.sh
// lays them out; its output goes to a file of the folder.
class ProgramProcess {
public:
    ProgramProcess(const quarvo::test::TempFolder& folder, uint16_t port)
    {
        const fs::path programFolder = QUARVO_PROGRAM_DIR;
        for (const auto& entry : fs::directory_iterator(programFolder)) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".json" || extension == ".sql" || extension == ".xml" || extension == ".py") {
                fs::copy_file(entry.path(), fs::path(folder.path().string()) / entry.path().filename(),
                              fs::copy_options::overwrite_existing);
            }
        }
        // QUARVO_BENCH_APP_LOG_LEVEL (0 trace .. 5 critical) sets the level of the program's own log, whose
        // trace lines time every read, write and deletion of a batch.
        if (const char* level = std::getenv("QUARVO_BENCH_APP_LOG_LEVEL")) {
            const fs::path configuration = fs::path(folder.path().string()) / "config.json";
            std::ifstream input(configuration);
            std::stringstream text;
            text << input.rdbuf();
            std::string content = text.str();
            const size_t appLog = content.find("\"appLog\"");
            const size_t member = content.find("\"level\":", appLog);
            if (appLog != std::string::npos && member != std::string::npos) {
                const size_t end = content.find_first_of(",\n}", member + 8);
                content.replace(member, end - member, std::string("\"level\": ") + level);
                std::ofstream(configuration) << content;
            }
        }
        outputFile = folder.file("program-output.txt");
        // QUARVO_BENCH_PROGRAM names another build of the program to run instead, to hold two
        // builds against each other with the same peers and settings.
        const char* otherProgram = std::getenv("QUARVO_BENCH_PROGRAM");
        const std::string program = otherProgram != nullptr && *otherProgram != '\0'
                                        ? std::string(otherProgram)
                                        : (programFolder / "quarvo-logger").string();
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (variable.rfind("KZL_", 0) != 0) {
                variables.push_back(variable);
            }
        }
        variables.push_back("KZL_PORT=" + std::to_string(port));
        std::vector<char*> envp;
        envp.reserve(variables.size() + 1);
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::string programCopy = program;
        char* argv[] = {programCopy.data(), nullptr};
        const cpu_set_t cpus = programCpus();
        const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string workingFolder = folder.path().string();
        pid = ::fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof cpus, &cpus);
            if (::chdir(workingFolder.c_str()) != 0) {
                ::_exit(127);
            }
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(output);
    }

    ~ProgramProcess()
    {
        ::kill(pid, SIGTERM);
        for (int wait = 0; wait < 600; ++wait) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::string output() const
    {
        std::ifstream input(outputFile);
        std::stringstream text;
        text << input.rdbuf();
        return text.str();
    }

    // User and system time the program has used, in seconds.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The fields after the command's name, which ends with the last ")".
        std::stringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14 || index == 15) {
                ticks += std::stod(field);
            }
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Resident bytes of the program without the pages of the buffer's LMDB file it has mapped:
    // those belong to the file's page cache, not to the program's own memory.
    uint64_t residentBytesWithoutBuffer() const
    {
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        uint64_t total = 0;
        bool bufferMapping = false;
        for (std::string line; std::getline(smaps, line);) {
            const size_t colon = line.find(':');
            const bool field = colon != std::string::npos && line.find(' ') > colon;
            if (!field) {
                // A mapping's header line: its path, if any, is the last field.
                bufferMapping = line.size() >= 8 && line.compare(line.size() - 8, 8, "data.mdb") == 0;
                continue;
            }
            if (line.rfind("Rss:", 0) == 0 && !bufferMapping) {
                total += std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
            }
        }
        return total;
    }

    // Bytes the program's malloc holds for live blocks ("in use" of glibc's malloc_stats, which gdb
    // calls in the program and which writes to the program's output); -1 where gdb could not.
    double heapInUseBytes() const
    {
        quarvo::test::commandOutput("gdb -batch -nx -p " + std::to_string(pid) +
                                    " -ex 'call (void) malloc_stats()' >/dev/null");
        const std::string text = output();
        const size_t total = text.rfind("Total (incl. mmap):");
        const size_t inUse = text.find("in use bytes", total == std::string::npos ? text.size() : total);
        const size_t equals = text.find('=', inUse == std::string::npos ? text.size() : inUse);
        return equals == std::string::npos ? -1.0 : std::strtod(text.c_str() + equals + 1, nullptr);
    }

    // Entries of a folder of /proc/<pid>, such as "task" (threads) or "fd" (open descriptors).
    size_t procEntries(const std::string& folder) const
    {
        std::error_code error;
        size_t count = 0;
        for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/" + folder, error), end;
             !error && entry != end; entry.increment(error)) {
            ++count;
        }
        return count;
    }

    pid_t pid = 0;

private:
    std::string outputFile;
};

// The REST API through curl, as the README uses it.
class RestClient {
public:
    explicit RestClient(uint16_t port) : base("http://127.0.0.1:" + std::to_string(port) + "/odata/") {}

    nlohmann::json post(const std::string& path, const nlohmann::json& body) const
    {
        // The body goes through a file, so that a long list of variables fits no command line.
        const fs::path bodyFile = fs::temp_directory_path() / ("quarvo-bench-body-" + std::to_string(getpid()));
        std::ofstream(bodyFile) << body.dump();
        nlohmann::json reply = call("--data-binary @" + bodyFile.string() + " \"" + base + path + "\"");
        fs::remove(bodyFile);
        return reply;
    }
    nlohmann::json get(const std::string& path) const { return call("\"" + base + path + "\""); }

    // The first login: the built-in password is changed to newPassword.
    void login(const std::string& firstPassword, const std::string& newPassword)
    {
        if (std::string failure = loginAgain(firstPassword); !failure.empty()) {
            throw std::runtime_error(failure);
        }
        post("login", {{"action", "change"},
                       {"oldPassword", firstPassword},
                       {"newPassword", newPassword},
                       {"newPassword2", newPassword}});
    }

    // A login with the password as it is; returns what went wrong, or nothing.
    std::string loginAgain(const std::string& password)
    {
        const nlohmann::json reply =
            nlohmann::json::parse(quarvo::test::commandOutput("curl -s -u admin:" + password +
                                                              " -d '{\"action\":\"login\"}' " + base + "login"),
                                  nullptr, false);
        if (!reply.is_object() || !reply.contains("value")) {
            return "login refused: " + reply.dump();
        }
        bearer = reply["value"]["token"].get<std::string>();
        return {};
    }

private:
    nlohmann::json call(const std::string& arguments) const
    {
        return nlohmann::json::parse(
            quarvo::test::commandOutput("curl -s -H 'Authorization: Bearer " + bearer + "' " + arguments), nullptr,
            false);
    }

    std::string base;
    std::string bearer;
};

// The back end's record as the REST API takes it, with the peers it needs started.
nlohmann::json backEndRecord(BackEnd kind, const quarvo::test::TempFolder& folder, std::string& database)
{
    switch (kind) {
    case BackEnd::PostgreSql: {
        auto& server = endtoend::durablePostgreSql();
        database = server.createDatabase();
        return {{"type", "PostgreSQL"},         {"name", "PostgreSQL"}, {"host", server.host()},
                {"port", server.port()},        {"dbName", database},   {"userName", server.user()},
                {"password", server.password()}};
    }
    case BackEnd::Sqlite:
        return {{"type", "SQLite"}, {"name", "SQLite"}, {"path", folder.file("data/bench-tsdb.db")}};
    case BackEnd::InfluxDb: {
        auto& influx = quarvo::test::InfluxDbServer::shared();
        database = "quarvo_bench_" + std::to_string(getpid());
        influx.query("CREATE DATABASE " + database);
        return {{"type", "InfluxDb"},
                {"name", "InfluxDB"},
                {"host", "127.0.0.1"},
                {"port", influx.port()},
                {"dbName", database},
                {"userName", influx.user()},
                {"password", influx.password()},
                {"json", R"({"version": "1.6"})"}};
    }
    case BackEnd::Kafka: {
        static quarvo::test::KafkaMockCluster cluster;
        return {{"type", "Kafka"}, {"name", "Kafka"}, {"host", cluster.host()}, {"port", cluster.port()}};
    }
    case BackEnd::Mqtt: {
        auto& broker = quarvo::test::MosquittoBroker::shared();
        return {{"type", "MQTT"}, {"name", "MQTT"}, {"host", "127.0.0.1"}, {"port", broker.plainPort()}};
    }
    }
    return {};
}

struct ProgramSample {
    std::chrono::steady_clock::time_point time;
    uint64_t offered = 0;
    uint64_t stored = 0;
    uint64_t forwarded = 0;
    uint64_t rows = 0;
    int64_t backlog = 0;
    double cpuSeconds = 0;
};

ProgramSample sampleProgram(const RestClient& rest, const quarvo::test::FastUaPeer& peer, const ProgramProcess& program,
                            BackEnd kind, const std::string& database)
{
    ProgramSample sample;
    sample.time = std::chrono::steady_clock::now();
    sample.offered = peer.valuesSent();
    sample.cpuSeconds = program.cpuSeconds();
    const nlohmann::json status = rest.get("statusData");
    if (status.is_object() && status.contains("value") && !status["value"].empty()) {
        const nlohmann::json& row = status["value"][0];
        sample.stored = row.value("totalAdded", uint64_t{0});
        sample.forwarded = row.value("totalDeleted", uint64_t{0});
        sample.backlog = row.value("balance", int64_t{0});
    }
    if (kind == BackEnd::PostgreSql) {
        const std::string text = endtoend::durablePostgreSql().psql(
            "SELECT coalesce(sum(n_tup_ins), 0) FROM pg_stat_user_tables WHERE relname = 'values'", database);
        sample.rows = std::strtoull(text.c_str(), nullptr, 10);
    }
    return sample;
}

// Configures the program through its REST API as the README does: logs in, adds the back end and
// makes it the instance's, adds the peer as a server with its variables, sampled every periodMs and
// published every publishingMs (periodMs when 0) with the program's default queue size, or
// queueSize when not 0. Empty when done, else what was refused.
std::string configureCollection(RestClient& rest, const nlohmann::json& record, const quarvo::test::FastUaPeer& peer,
                                uint32_t items, int64_t periodMs, int64_t publishingMs = 0, uint32_t queueSize = 0)
{
    try {
        rest.login("tulipmoc", "Bench-Pw-2468");
        const nlohmann::json tsdb = rest.post("tsdbs", record);
        if (!tsdb.contains("value")) {
            throw std::runtime_error("back end refused: " + tsdb.dump());
        }
        const nlohmann::json instances = rest.get("instances");
        const nlohmann::json& instanceId = instances["d"]["results"][0]["id"];
        const std::string instance = instanceId.is_string() ? instanceId.get<std::string>() : instanceId.dump();
        const nlohmann::json changed = rest.post("instances('" + instance + "')", {{"tsdb_id", tsdb["value"]["id"]}});
        if (changed.contains("error")) {
            throw std::runtime_error("instance refused: " + changed.dump());
        }
        const nlohmann::json server =
            rest.post("servers", {{"name", "Fast peer"}, {"endpoint_url", peer.endpointUrl()}});
        if (!server.contains("value")) {
            throw std::runtime_error("server refused: " + server.dump());
        }
        const auto serverId = server["value"]["id"];
        constexpr uint32_t perRequest = 5000;
        for (uint32_t first = 0; first < items; first += perRequest) {
            nlohmann::json nodes = nlohmann::json::array();
            for (uint32_t index = first; index < std::min(items, first + perRequest); ++index) {
                nlohmann::json node = {{"server_id", serverId},
                                       {"opc_node_id", quarvo::test::FastUaPeer::nodeId(index)},
                                       {"display_name", "v" + std::to_string(index)},
                                       {"publishing_interval", publishingMs != 0 ? publishingMs : periodMs},
                                       {"sampling_interval", periodMs}};
                if (queueSize != 0) {
                    node["queue_size"] = queueSize;
                }
                nodes.push_back(std::move(node));
            }
            const nlohmann::json added = rest.post("loggingNodes", {{"nodes", nodes}});
            if (!added.contains("value")) {
                throw std::runtime_error("variables refused: " + added.dump());
            }
        }
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Arguments: items, period in milliseconds, back end (see BackEnd).
void BM_ProgramUnderLoad(benchmark::State& state)
{
    const auto items = static_cast<uint32_t>(state.range(0));
    const auto periodMs = state.range(1);
    const auto kind = static_cast<BackEnd>(state.range(2));
    quarvo::test::TempFolder folder("quarvo-bench-program");
    fs::create_directories(fs::path(folder.path().string()) / "data");
    std::string database;
    nlohmann::json record;
    try {
        record = backEndRecord(kind, folder, database);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    // QUARVO_BENCH_BACKEND_OPTIONS: a JSON object of back-end options ("numberOfConnections" and the
    // like) laid over those of a new back end, for sizing runs.
    if (const char* options = std::getenv("QUARVO_BENCH_BACKEND_OPTIONS")) {
        nlohmann::json extra = nlohmann::json::parse(options, nullptr, false);
        nlohmann::json json = nlohmann::json::parse(record.value("json", std::string("{}")), nullptr, false);
        if (!extra.is_object() || !json.is_object()) {
            state.SkipWithError("QUARVO_BENCH_BACKEND_OPTIONS is not a JSON object");
            return;
        }
        json.update(extra);
        record["json"] = json.dump();
    }
    quarvo::test::FastUaPeer::Options peerOptions;
    peerOptions.variables = items;
    peerOptions.period = std::chrono::milliseconds(periodMs);
    quarvo::test::FastUaPeer peer(peerOptions);

    quarvo::test::PortReservation httpPort = quarvo::test::PortReservation::freePorts(1);
    ProgramProcess program(folder, httpPort.ports().front());
    RestClient rest(httpPort.ports().front());
    const auto started = std::chrono::steady_clock::now();
    while (!quarvo::test::acceptsLoopbackConnection(httpPort.ports().front())) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
            state.SkipWithError(("the program did not listen: " + program.output()).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (const std::string failure = configureCollection(rest, record, peer, items, periodMs); !failure.empty()) {
        state.SkipWithError((failure + "\n" + program.output()).c_str());
        return;
    }
    // Values flow once the program has subscribed to every variable; the first seconds after fill
    // the caches and open the back end's connections.
    const auto flowing = std::chrono::steady_clock::now();
    while (peer.valuesSent() < 2ull * items) {
        if (std::chrono::steady_clock::now() - flowing > std::chrono::seconds(180)) {
            state.SkipWithError(("no values flow: " + program.output() + peer.output()).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));

    for (auto _ : state) {
        const ProgramSample first = sampleProgram(rest, peer, program, kind, database);
        std::this_thread::sleep_for(endtoend::measuredWindow());
        const ProgramSample last = sampleProgram(rest, peer, program, kind, database);
        const double seconds = std::chrono::duration<double>(last.time - first.time).count();
        state.counters["offeredPerSecond"] = static_cast<double>(last.offered - first.offered) / seconds;
        state.counters["inPerSecond"] = static_cast<double>(last.stored - first.stored) / seconds;
        state.counters["committedPerSecond"] = static_cast<double>(last.forwarded - first.forwarded) / seconds;
        if (kind == BackEnd::PostgreSql) {
            state.counters["rowsPerSecond"] = static_cast<double>(last.rows - first.rows) / seconds;
        }
        state.counters["backlogPerSecond"] = static_cast<double>(last.backlog - first.backlog) / seconds;
        state.counters["backlogAtEnd"] = static_cast<double>(last.backlog);
        state.counters["cpuPercent"] = (last.cpuSeconds - first.cpuSeconds) / seconds * 100.0;
        const auto resident = static_cast<double>(program.residentBytesWithoutBuffer());
        state.counters["residentMiBWithoutBuffer"] = resident / (1024.0 * 1024.0);
        state.counters["residentBytesPerItem"] = resident / static_cast<double>(items);
    }
    // QUARVO_BENCH_LOG_COPY names a file that receives the program's log of the run.
    if (const char* copy = std::getenv("QUARVO_BENCH_LOG_COPY")) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(folder.path().string()) / "data")) {
            if (entry.path().filename() == "app-log.txt") {
                fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
            }
        }
    }
}

// Resident memory across restarts of a large server: the peer is killed and started again, the
// program reconnects and subscribes to every variable anew, and its resident size (without the
// buffer's mapped file) is taken once values flow again. The memory freed with a server's
// subscriptions must come back for the next ones: the size at the last restart stays within a
// small margin of the size at the fifth. Prints the size after every restart; the counters give
// it at restarts 5, 10, 20 and 40 where the run gets that far. QUARVO_BENCH_RESTARTS sets the
// number of restarts in place of the argument's; QUARVO_BENCH_HEAP_STATS=1 adds the live heap
// after every restart (through gdb) and, once the restarts are over, stops the server and gives
// the live heap after the backlog has drained; MALLOC_ARENA_MAX, passed on to the program,
// replaces its own cap on the malloc arenas:
//   QUARVO_BENCH_RESTARTS=40 MALLOC_ARENA_MAX=64 bench_endtoend --benchmark_filter=ServerRestarts
// Arguments: items, period in milliseconds, back end (see BackEnd), restarts.
void BM_ServerRestarts(benchmark::State& state)
{
    const auto items = static_cast<uint32_t>(state.range(0));
    const auto periodMs = state.range(1);
    const auto kind = static_cast<BackEnd>(state.range(2));
    const char* restartsSetting = std::getenv("QUARVO_BENCH_RESTARTS");
    const long restartsFromEnvironment = restartsSetting != nullptr ? std::strtol(restartsSetting, nullptr, 10) : 0;
    const auto restarts =
        restartsFromEnvironment > 0 ? static_cast<int>(restartsFromEnvironment) : static_cast<int>(state.range(3));
    quarvo::test::TempFolder folder("quarvo-bench-restarts");
    fs::create_directories(fs::path(folder.path().string()) / "data");
    std::string database;
    nlohmann::json record;
    try {
        record = backEndRecord(kind, folder, database);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    quarvo::test::FastUaPeer::Options peerOptions;
    peerOptions.variables = items;
    peerOptions.period = std::chrono::milliseconds(periodMs);
    quarvo::test::FastUaPeer peer(peerOptions);
    quarvo::test::PortReservation httpPort = quarvo::test::PortReservation::freePorts(1);
    ProgramProcess program(folder, httpPort.ports().front());
    RestClient rest(httpPort.ports().front());
    const auto started = std::chrono::steady_clock::now();
    while (!quarvo::test::acceptsLoopbackConnection(httpPort.ports().front())) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
            state.SkipWithError(("the program did not listen: " + program.output()).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (const std::string failure = configureCollection(rest, record, peer, items, periodMs); !failure.empty()) {
        state.SkipWithError((failure + "\n" + program.output()).c_str());
        return;
    }
    // Every variable has sent twice: the program is subscribed to all of them.
    const auto valuesFlow = [&] {
        const auto since = std::chrono::steady_clock::now();
        while (peer.valuesSent() < 2ull * items) {
            if (std::chrono::steady_clock::now() - since > std::chrono::seconds(180)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    };
    constexpr double mebibyte = 1024.0 * 1024.0;
    const bool heapStatistics = std::getenv("QUARVO_BENCH_HEAP_STATS") != nullptr;
    for (auto _ : state) {
        if (!valuesFlow()) {
            state.SkipWithError(("no values flow: " + program.output() + peer.output()).c_str());
            return;
        }
        double atFifth = 0;
        double atLast = 0;
        for (int restart = 1; restart <= restarts; ++restart) {
            peer.kill();
            peer.restart();
            if (!valuesFlow()) {
                state.SkipWithError(("no values flow after restart " + std::to_string(restart) + ": " +
                                     program.output() + peer.output())
                                        .c_str());
                return;
            }
            // The restart's own allocations (the failed attempts, the old subscriptions' release)
            // have settled.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const double resident = static_cast<double>(program.residentBytesWithoutBuffer()) / mebibyte;
            // What may hold the memory: the values waiting in the buffer (the back end falling
            // behind) or what each restart leaves behind (threads, sockets, live heap blocks).
            const nlohmann::json status = rest.get("statusData");
            const nlohmann::json row = status.is_object() && status.contains("value") && !status["value"].empty()
                                           ? status["value"][0]
                                           : nlohmann::json::object();
            const double inUse = heapStatistics ? program.heapInUseBytes() / mebibyte : -1.0;
            std::fprintf(stderr,
                         "restart %d: resident %.0f MiB, heap in use %.0f MiB, buffer balance %lld, added %llu, "
                         "deleted %llu, threads %zu, descriptors %zu\n",
                         restart, resident, inUse, static_cast<long long>(row.value("balance", int64_t{0})),
                         static_cast<unsigned long long>(row.value("totalAdded", uint64_t{0})),
                         static_cast<unsigned long long>(row.value("totalDeleted", uint64_t{0})),
                         program.procEntries("task"), program.procEntries("fd"));
            atFifth = restart == std::min(5, restarts) ? resident : atFifth;
            if (heapStatistics && restart == std::min(5, restarts)) {
                state.counters["heapInUseMiBAtRestart5"] = inUse;
            }
            atLast = resident;
            if (restart == 10 || restart == 20 || restart == 40) {
                state.counters["residentMiBAtRestart" + std::to_string(restart)] = resident;
            }
        }
        // With the server gone for good the backlog drains: the heap held for it (the back end's
        // batches grow with the backlog) is released, and what stays is what the restarts kept.
        if (heapStatistics) {
            peer.kill();
            const auto since = std::chrono::steady_clock::now();
            int64_t waiting = -1;
            while (waiting != 0 && std::chrono::steady_clock::now() - since < std::chrono::seconds(600)) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const nlohmann::json status = rest.get("statusData");
                if (status.is_object() && status.contains("value") && !status["value"].empty()) {
                    waiting = status["value"][0].value("balance", int64_t{-1});
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const double inUse = program.heapInUseBytes() / mebibyte;
            const double resident = static_cast<double>(program.residentBytesWithoutBuffer()) / mebibyte;
            std::fprintf(stderr, "drained (balance %lld): resident %.0f MiB, heap in use %.0f MiB, threads %zu\n",
                         static_cast<long long>(waiting), resident, inUse, program.procEntries("task"));
            state.counters["heapInUseMiBDrained"] = inUse;
            state.counters["residentMiBDrained"] = resident;
        }
        state.counters["restarts"] = restarts;
        state.counters["residentMiBAtRestart5"] = atFifth;
        state.counters["residentMiBAtLastRestart"] = atLast;
        state.counters["growthPercent"] = atFifth > 0 ? (atLast - atFifth) / atFifth * 100.0 : 0.0;
    }
}

BENCHMARK(BM_ServerRestarts)
    ->ArgNames({"items", "periodMs", "backEnd", "restarts"})
    ->Args({100000, 1000, 0, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The three loads of a busy plant, and 4,000 x 10 ms (400,000 values/s), more than most back ends
// take at all: what the road carries at most beside collection, to hold against the back end's
// rate alone.
void programLoads(benchmark::internal::Benchmark* benchmark)
{
    for (const int64_t backEnd : {0, 1, 2, 3, 4}) {
        for (const auto& [items, period] :
             {std::pair<int64_t, int64_t>{2000, 10}, {20000, 100}, {100000, 1000}, {4000, 10}}) {
            benchmark->Args({items, period, backEnd});
        }
    }
}

BENCHMARK(BM_ProgramUnderLoad)
    ->ArgNames({"items", "periodMs", "backEnd"})
    ->Apply(programLoads)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

namespace {

// The values collected so far (statusData "totalCollectedValues") and the backlog ("balance").
struct CollectionSample {
    std::chrono::steady_clock::time_point time;
    int64_t collected = 0;
    int64_t backlog = 0;
    // Values the server discarded before it sent them (the Overflow bit of the next value).
    int64_t lostAtServer = 0;
};

CollectionSample sampleCollection(const RestClient& rest)
{
    CollectionSample sample;
    const nlohmann::json status = rest.get("statusData");
    sample.time = std::chrono::steady_clock::now();
    if (status.is_object() && status.contains("value") && !status["value"].empty()) {
        const nlohmann::json& row = status["value"][0];
        sample.collected = row.value("totalCollectedValues", int64_t{0});
        sample.backlog = row.value("balance", int64_t{0});
        sample.lostAtServer = row.value("lostAtServer", int64_t{0});
    }
    return sample;
}

double ratePerSecond(const CollectionSample& from, const CollectionSample& to)
{
    const double seconds = std::chrono::duration<double>(to.time - from.time).count();
    return seconds > 0 ? static_cast<double>(to.collected - from.collected) / seconds : 0.0;
}

} // namespace

// Collection while backlogs drain: the program collects `items` Doubles every `periodMs` into
// PostgreSQL, which is held by SIGSTOP for `freezeSeconds` `freezes` times, then stopped for
// `stopSeconds` and started again, and last held once more and the program stopped by SIGTERM half
// way through that drain and started again on the same folder. Before each outage 10 s of steady
// collection give the rate the drain is held against; a drain lasts from the end of the outage until
// the backlog is down to a few ticks (at most 120 s). Per drain, one line to standard error: the
// backlog, the seconds it took, the lowest and the mean collection of its 5-second windows in % of the
// steady rate, the values the peer discarded unsent from full queues (its count in the steady 10 s
// beside it) and the values the program counted as flagged by the server. The variables are sampled
// every `periodMs`, published every `publishingMs`, with queues of `queue` values.
// The counters give the worst drain. QUARVO_BENCH_DRAIN_SECONDS changes the 120 s bound.
// Arguments: items, sampling period in milliseconds, seconds of a freeze, freezes, seconds of the
// stop, publishing interval in milliseconds, the items' queue size.
void BM_ProgramDrain(benchmark::State& state)
{
    const auto items = static_cast<uint32_t>(state.range(0));
    const auto periodMs = state.range(1);
    const auto freeze = std::chrono::seconds(state.range(2));
    const auto freezes = static_cast<int>(state.range(3));
    const auto stopTime = std::chrono::seconds(state.range(4));
    const auto publishingMs = state.range(5);
    const auto queueSize = static_cast<uint32_t>(state.range(6));
    quarvo::test::TempFolder folder("quarvo-bench-drain");
    fs::create_directories(fs::path(folder.path().string()) / "data");
    std::string database;
    nlohmann::json record;
    try {
        record = backEndRecord(BackEnd::PostgreSql, folder, database);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    quarvo::test::FastUaPeer::Options peerOptions;
    peerOptions.variables = items;
    peerOptions.period = std::chrono::milliseconds(periodMs);
    quarvo::test::FastUaPeer peer(peerOptions);
    quarvo::test::PortReservation httpPort = quarvo::test::PortReservation::freePorts(1);
    const uint16_t port = httpPort.ports().front();
    auto program = std::make_unique<ProgramProcess>(folder, port);
    RestClient rest(port);
    // Until the program listens and the peer has sent two ticks to it.
    const auto startedAndFlowing = [&](bool configure) -> std::string {
        const auto started = std::chrono::steady_clock::now();
        while (!quarvo::test::acceptsLoopbackConnection(port)) {
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
                return "the program did not listen: " + program->output();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (configure) {
            if (std::string failure = configureCollection(rest, record, peer, items, periodMs, publishingMs, queueSize);
                !failure.empty()) {
                return failure + "\n" + program->output();
            }
        } else if (std::string failure = rest.loginAgain("Bench-Pw-2468"); !failure.empty()) {
            return failure;
        }
        const uint64_t sentBefore = peer.valuesSent();
        while (peer.valuesSent() < sentBefore + 2ull * items) {
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(180)) {
                return "no values flow: " + program->output() + peer.output();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return {};
    };
    if (const std::string failure = startedAndFlowing(true); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const char* boundSetting = std::getenv("QUARVO_BENCH_DRAIN_SECONDS");
    const auto drainBound = std::chrono::seconds(boundSetting != nullptr ? std::atol(boundSetting) : 120);

    for (auto _ : state) {
        double worstWindow = 1e9;
        double longestDrain = 0;
        double replacedInDrains = 0;
        double collectedInDrains = 0;
        double flaggedInDrains = 0;
        const int outages = freezes + 2;
        for (int outage = 0; outage < outages; ++outage) {
            const bool stopped = outage == freezes;
            const bool terminated = outage == freezes + 1;
            const CollectionSample steadyFrom = sampleCollection(rest);
            const uint64_t steadyReplacedFrom = peer.valuesReplaced();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const CollectionSample steadyTo = sampleCollection(rest);
            const uint64_t steadyReplaced = peer.valuesReplaced() - steadyReplacedFrom;
            const double steady = ratePerSecond(steadyFrom, steadyTo);
            if (stopped) {
                endtoend::durablePostgreSql().stopServer();
                std::this_thread::sleep_for(stopTime);
                endtoend::durablePostgreSql().startServer();
            } else {
                const quarvo::test::FrozenProcess frozen(endtoend::durablePostgreSql().processId());
                std::this_thread::sleep_for(freeze);
            }
            uint64_t replacedFrom = peer.valuesReplaced();
            const CollectionSample drainFrom = sampleCollection(rest);
            const int64_t backlogAtContinue = drainFrom.backlog;
            // The samples of the drain, one a second; after a SIGTERM, those of the new start.
            std::vector<CollectionSample> seconds{drainFrom};
            double terminatedIn = 0;
            while (seconds.back().time - drainFrom.time < drainBound) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                if (terminated && terminatedIn == 0 && seconds.back().backlog < backlogAtContinue / 2) {
                    // Half way: the program stops and starts again on the same buffer. The new start's
                    // drain is held against the same steady rate, from its first sample on.
                    const auto asked = std::chrono::steady_clock::now();
                    program.reset();
                    terminatedIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
                    program = std::make_unique<ProgramProcess>(folder, port);
                    if (const std::string failure = startedAndFlowing(false); !failure.empty()) {
                        state.SkipWithError(failure.c_str());
                        return;
                    }
                    seconds = {sampleCollection(rest)};
                    replacedFrom = peer.valuesReplaced();
                    std::fprintf(stderr,
                                 "drain %d: stopped by SIGTERM in %.2f s with %lld values waiting, collecting again "
                                 "%.1f s later\n",
                                 outage + 1, terminatedIn, static_cast<long long>(seconds.back().backlog),
                                 std::chrono::duration<double>(seconds.back().time - asked).count());
                    continue;
                }
                seconds.push_back(sampleCollection(rest));
                // Drained: what is left is collection's own flow.
                if (seconds.back().backlog < static_cast<int64_t>(items) * 10) {
                    break;
                }
            }
            const CollectionSample& last = seconds.back();
            double lowest = 1e9;
            double windows = 0;
            double windowSum = 0;
            for (size_t first = 0; first + 5 < seconds.size(); ++first) {
                const double share = steady > 0 ? ratePerSecond(seconds[first], seconds[first + 5]) / steady : 0;
                lowest = std::min(lowest, share);
                windowSum += share;
                ++windows;
            }
            if (windows == 0) {
                lowest = steady > 0 ? ratePerSecond(seconds.front(), last) / steady : 0;
                windowSum = lowest;
                windows = 1;
            }
            const double drainSeconds = std::chrono::duration<double>(last.time - drainFrom.time).count();
            if (terminated && terminatedIn != 0) {
                std::fprintf(stderr, "drain %d: the new start drained its backlog in %.1f s\n", outage + 1,
                             std::chrono::duration<double>(last.time - seconds.front().time).count());
            }
            const uint64_t replaced = peer.valuesReplaced() - replacedFrom;
            const double collected = static_cast<double>(last.collected - seconds.front().collected);
            const int64_t flagged = last.lostAtServer - seconds.front().lostAtServer;
            std::fprintf(stderr,
                         "drain %d (%s): backlog %lld, %.1f s, lowest 5 s %.1f %%, mean %.1f %% of %.0f/s, "
                         "discarded at the peer %llu (steady 10 s: %llu), flagged %lld, stop took %.2f s\n",
                         outage + 1, stopped ? "stop" : (terminated ? "freeze, SIGTERM in the drain" : "freeze"),
                         static_cast<long long>(backlogAtContinue), drainSeconds, 100 * lowest,
                         100 * windowSum / windows, steady, static_cast<unsigned long long>(replaced),
                         static_cast<unsigned long long>(steadyReplaced), static_cast<long long>(flagged),
                         terminatedIn);
            worstWindow = std::min(worstWindow, lowest);
            longestDrain = std::max(longestDrain, drainSeconds);
            replacedInDrains += static_cast<double>(replaced);
            collectedInDrains += collected;
            flaggedInDrains += static_cast<double>(flagged);
        }
        state.counters["lowest5sWindowPercent"] = 100 * worstWindow;
        state.counters["longestDrainSeconds"] = longestDrain;
        state.counters["replacedPercentOfCollected"] =
            collectedInDrains > 0 ? 100 * replacedInDrains / collectedInDrains : 0;
        state.counters["flaggedInDrains"] = flaggedInDrains;
    }
}

BENCHMARK(BM_ProgramDrain)
    ->ArgNames({"items", "periodMs", "freezeSeconds", "freezes", "stopSeconds", "publishingMs", "queue"})
    ->Args({2000, 10, 20, 5, 30, 50, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
