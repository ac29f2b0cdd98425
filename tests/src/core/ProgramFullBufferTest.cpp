// The program collecting 1,000 variables every 100 ms from the fast test peer while its back end
// is down, with the local buffer on a small file system of its own (a tmpfs, an ext4 image) or in
// a small map on the ordinary disk. Collection pauses once the buffer is full; when the back end
// is back, the workers drain the backlog at their real batch sizes, collection resumes by itself,
// and neither the drain nor a restart afterwards writes values twice.

#include "ProgramWithBackEnd.h"

#include "peers/FastUaPeer.h"
#include "peers/InfluxDbServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/SlowTestDuration.h"

#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::waitUntil;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr auto pausedLine = "OpcUaManager: collection paused, the local buffer refused";
constexpr auto resumedLine = "OpcUaManager: the local buffer accepts values again, collection resumes after a pause";
// The most values a worker takes from a backlog at once: a batch that the database committed
// while the program lost the connection to it is written again, once (at least once).
constexpr int64_t batchInFlight = 50000;

// waitUntil for conditions that ask a server or read the log: twice a second.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds timeout)
{
    return waitUntil(
        [&condition] {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(500ms);
            return false;
        },
        timeout);
}

struct FullBufferCase {
    std::string backEnd; // "PostgreSQL" or "InfluxDb"
    std::string storage; // "tmpfs", "ext4" (a loop-mounted image) or "map" (a small map on the disk)
    // Each case takes two minutes: the short run covers every storage and back end once, and
    // QUARVO_LONG_TESTS=1 runs every pair.
    bool inShortRun = false;
};

// The back end's own server, stopped and started by the test.
class BackEndServer {
public:
    explicit BackEndServer(const std::string& kind) : kind(kind)
    {
        if (kind == "PostgreSQL") {
            postgres = std::make_unique<quarvo::test::PostgreSqlServer>();
            database = postgres->createDatabase();
        } else {
            influx = std::make_unique<quarvo::test::InfluxDbServer>();
            database = "quarvo_full_buffer";
            influx->query("CREATE DATABASE " + database);
        }
    }

    static bool skipHere(const std::string& kind)
    {
        return kind == "PostgreSQL" ? quarvo::test::PostgreSqlServer::skipHere()
                                    : quarvo::test::InfluxDbServer::skipHere();
    }

    // The back end's entry of the configuration file, with the program's default batch settings.
    std::string settings() const
    {
        if (postgres) {
            return quarvo::test::postgreSqlBackEnd(*postgres, database);
        }
        return R"({"type": "InfluxDb", "displayName": "Influx", "host": "127.0.0.1", "port": )" +
               std::to_string(influx->port()) + R"(, "dbName": ")" + database + R"(", "userName": ")" + influx->user() +
               R"(", "password": ")" + influx->password() + R"(", "version": "1.6"})";
    }

    void stop()
    {
        if (postgres) {
            postgres->stopServer();
        } else {
            influx->stop();
        }
    }

    void start()
    {
        if (postgres) {
            postgres->startServer();
        } else {
            influx->start();
        }
    }

    // Values stored, and of them those whose (variable, source time) another stored value has too.
    // InfluxDB keeps one point per series and time (to the millisecond, the back end's default
    // precision), so it has no duplicates to count: two values of one variable within the same
    // millisecond would be stored as one, and the count would come out short.
    int64_t stored() const
    {
        if (postgres) {
            return std::stoll(postgres->psql("SELECT count(*) FROM \"values\"", database));
        }
        // One series a variable: the points of each, the largest count of its fields.
        const auto reply = nlohmann::json::parse(influx->query("SELECT count(*) FROM /.*/", database), nullptr, false);
        int64_t points = 0;
        if (!reply.is_object() || !reply.contains("results") || reply["results"].empty() ||
            !reply["results"][0].contains("series")) {
            return 0;
        }
        for (const auto& series : reply["results"][0]["series"]) {
            int64_t most = 0;
            for (const auto& count : series["values"][0]) {
                if (count.is_number_integer()) {
                    most = std::max<int64_t>(most, count.get<int64_t>());
                }
            }
            points += most;
        }
        return points;
    }

    int64_t duplicates() const
    {
        if (!postgres) {
            return 0;
        }
        return std::stoll(postgres->psql(
            "SELECT count(*) - (SELECT count(*) FROM (SELECT DISTINCT sourceid, time FROM \"values\") AS d) FROM "
            "\"values\"",
            database));
    }

    // The longest time in seconds between two values of one variable stored one after the other,
    // -1 where the back end cannot tell (InfluxDB).
    double longestGap() const
    {
        if (!postgres) {
            return -1.0;
        }
        return std::stod(postgres->psql(
            "SELECT COALESCE(EXTRACT(EPOCH FROM max(gap)), 0) FROM (SELECT time - lag(time) OVER (ORDER BY time) AS "
            "gap FROM \"values\" WHERE sourceid = (SELECT min(sourceid) FROM \"values\")) AS g",
            database));
    }

private:
    std::string kind;
    std::string database;
    std::unique_ptr<quarvo::test::PostgreSqlServer> postgres;
    std::unique_ptr<quarvo::test::InfluxDbServer> influx;
};

class ProgramFullBuffer : public quarvo::test::ProgramWithBackEnd,
                          public ::testing::WithParamInterface<FullBufferCase> {
protected:
    ~ProgramFullBuffer() override
    {
        if (!mountPoint.empty()) {
            ::umount2(mountPoint.c_str(), MNT_DETACH);
        }
    }

    // The buffer's options for the storage of the case; empty with a reason when the file system
    // cannot be mounted here.
    std::string bufferOptions(const std::string& storage, std::string& skipped)
    {
        if (storage == "map") {
            // 16 MiB that may grow by a quarter, to 20 MiB, with the default reserve.
            return R"({"folderName": ")" + folder.file("buffer") + R"(", "dbSize": 0.015625, "dbMaxSize": 0.01953125})";
        }
        const std::string disk = folder.file("disk");
        fs::create_directories(disk);
        if (storage == "tmpfs") {
            if (::mount("quarvo-test", disk.c_str(), "tmpfs", 0, "size=24m") != 0) {
                skipped = "a tmpfs cannot be mounted here";
                return "";
            }
        } else {
            const std::string image = folder.file("disk.img");
            const std::string make = "truncate -s 32M " + image + " && mkfs.ext4 -q -F -m 0 " + image +
                                     " >/dev/null 2>&1 && mount -o loop " + image + " " + disk + " 2>/dev/null";
            if (std::system(make.c_str()) != 0) {
                skipped = "an ext4 image cannot be loop-mounted here";
                return "";
            }
        }
        mountPoint = disk;
        // 6 MiB of the small disk kept in reserve.
        return R"({"folderName": ")" + disk + R"(/localStorage", "dbReserve": 0.005859375})";
    }

    // The application log of every run so far (its folder below the instance's folder). Files
    // come and go beside it while the program runs: a listing that fails is read again later.
    std::string appLog() const
    {
        std::string text;
        boost::system::error_code error;
        for (fs::directory_iterator instance(folder.file("data"), error), end; !error && instance != end;
             instance.increment(error)) {
            const fs::path logs = instance->path() / "logs";
            boost::system::error_code logError;
            for (fs::directory_iterator entry(logs, logError); !logError && entry != end; entry.increment(logError)) {
                if (entry->path().filename().string().rfind("app-log", 0) == 0) {
                    std::ifstream file(entry->path().string());
                    std::stringstream content;
                    content << file.rdbuf();
                    text += content.str();
                }
            }
        }
        return text;
    }

    size_t countInLog(const std::string& text) const
    {
        const std::string log = appLog();
        size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++found;
        }
        return found;
    }

    std::string mountPoint;
};

TEST_P(ProgramFullBuffer, TheBacklogOfAFullBufferLeavesItAndCollectionResumes)
{
    const FullBufferCase& param = GetParam();
    if (!param.inShortRun && !quarvo::test::longTestsRequested()) {
        GTEST_SKIP() << "runs with QUARVO_LONG_TESTS=1";
    }
    if (BackEndServer::skipHere(param.backEnd)) {
        GTEST_SKIP() << param.backEnd << " is not installed";
    }
    std::string skipped;
    const std::string buffer = bufferOptions(param.storage, skipped);
    if (buffer.empty()) {
        GTEST_SKIP() << skipped;
    }
    BackEndServer backEnd(param.backEnd);
    quarvo::test::FastUaPeer::Options options;
    options.variables = 1000;
    options.period = 100ms;
    quarvo::test::FastUaPeer peer(options);
    const std::string firstPassword = "Start-Pw-4711";
    const std::map<std::string, std::string> environment{{"KZL_USER_PASSWORD", firstPassword}};
    ASSERT_NO_FATAL_FAILURE(prepareServer(backEnd.settings(), environment, "Fast", peer.endpointUrl(), 0, "Load",
                                          options.variables, [](LoggingVariable& variable, uint32_t index) {
                                              variable.opcNodeId = quarvo::test::FastUaPeer::nodeId(index);
                                              variable.displayName = "v" + std::to_string(index);
                                              variable.publishingInterval = 100.0;
                                              variable.samplingInterval = 100.0;
                                          }));
    ASSERT_NO_FATAL_FAILURE(setInstanceOptions(buffer));

    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    {
        ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        const std::string bearer = administratorBearer(base, firstPassword, "Changed-Pw-0815");
        ASSERT_FALSE(HasFailure()) << run.output();
        const auto status = [&] { return statusData(base, bearer); };
        const auto figure = [&](const char* name) { return status().value(name, int64_t(-1)); };
        ASSERT_TRUE(eventually([&] { return backEnd.stored() >= 10000; }, 120s)) << run.output();

        // The back end goes down until the buffer is full and collection pauses.
        backEnd.stop();
        ASSERT_TRUE(eventually([&] { return countInLog(pausedLine) >= 1; }, 240s)) << appLog() << "\n"
                                                                                   << status().dump();
        const auto backEndBack = std::chrono::steady_clock::now();
        backEnd.start();

        // Collection resumes by itself as soon as the first delivered batches have left the buffer,
        // long before the backlog is drained.
        ASSERT_TRUE(eventually([&] { return countInLog(resumedLine) >= 1; }, 120s)) << appLog() << "\n"
                                                                                    << status().dump();
        const auto resumedAfter = std::chrono::steady_clock::now() - backEndBack;
        EXPECT_LT(resumedAfter, 60s);
        // The figure for comparisons between builds; the bound above is the verdict.
        std::printf("collection resumed %.1f s after the back end was started again (%s, %s)\n",
                    std::chrono::duration<double>(resumedAfter).count(), param.backEnd.c_str(), param.storage.c_str());
        const int64_t collected = figure("totalCollectedValues");
        ASSERT_TRUE(eventually([&] { return figure("totalCollectedValues") >= collected + 20000; }, 120s))
            << appLog() << "\n"
            << status().dump();

        // No more values: the backlog drains to nothing, and what was collected is stored once or
        // counted lost. The values the server produced during the pause are neither.
        peer.kill();
        ASSERT_TRUE(eventually([&] { return figure("balance") == 0; }, 180s)) << appLog() << "\n" << status().dump();
        const auto figures = status();
        const int64_t duplicates = backEnd.duplicates();
        EXPECT_LE(duplicates, batchInFlight);
        const int64_t kept = figures.value("totalCollectedValues", int64_t(0)) -
                             figures.value("totalLost", int64_t(0)) - figures.value("lostValues", int64_t(0));
        EXPECT_EQ(backEnd.stored() - duplicates, kept) << figures.dump();
        EXPECT_EQ(appLog().find("could not be deleted"), std::string::npos) << appLog();

        // The pause is reported once, when collection resumes, with the length that the stored
        // values show as a gap (the gap ends once the new subscription delivers, a little later).
        EXPECT_EQ(countInLog(pausedLine), 1u) << appLog();
        ASSERT_EQ(countInLog(resumedLine), 1u) << appLog();
        std::smatch match;
        const std::string log = appLog();
        ASSERT_TRUE(std::regex_search(log, match, std::regex(std::string(resumedLine) + R"( of ([0-9.]+) s)"))) << log;
        const double paused = std::stod(match[1].str());
        EXPECT_GT(paused, 0.0);
        if (const double gap = backEnd.longestGap(); gap >= 0.0) {
            EXPECT_GT(gap, paused - 10.0);
            EXPECT_LT(gap, paused + 20.0);
        }
        ::kill(run.pid, SIGTERM);
        ASSERT_EQ(run.waitForExit(std::chrono::seconds(60)), 0) << run.output();
    }
    const int64_t storedBefore = backEnd.stored();
    const int64_t duplicatesBefore = backEnd.duplicates();

    // A restart on the same data finds nothing left to send, and sends no value again.
    {
        ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        const std::string token = login(base, "Changed-Pw-0815");
        ASSERT_FALSE(token.empty()) << run.output();
        const auto figures = statusData(base, " -H 'Authorization: Bearer " + token + "'");
        EXPECT_EQ(figures.value("totalAtStart", int64_t(-1)), 0) << figures.dump();
        peer.restart();
        ASSERT_TRUE(eventually([&] { return backEnd.stored() >= storedBefore + 20000; }, 120s)) << run.output();
        ::kill(run.pid, SIGTERM);
        ASSERT_EQ(run.waitForExit(std::chrono::seconds(60)), 0) << run.output();
    }
    EXPECT_EQ(backEnd.duplicates(), duplicatesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, ProgramFullBuffer,
    ::testing::Values(FullBufferCase{"PostgreSQL", "tmpfs", true}, FullBufferCase{"PostgreSQL", "ext4", false},
                      FullBufferCase{"PostgreSQL", "map", true}, FullBufferCase{"InfluxDb", "tmpfs", false},
                      FullBufferCase{"InfluxDb", "ext4", true}, FullBufferCase{"InfluxDb", "map", false}),
    [](const ::testing::TestParamInfo<FullBufferCase>& info) { return info.param.backEnd + "_" + info.param.storage; });

} // namespace
