/*
 * Exercises the buffer manager against real LMDB folders, together with the statistics line and
 * the watch that judges whether the backlog grows. A typical test makes a temporary folder, builds
 * settings for it, calls Init on a manager and then compares results, statistics and log lines.
 * Reopening tests release the first manager before a second one opens the same folder. The backlog
 * tests pass in their own time points, so minutes of samples run without waiting. Instance id
 * source and current manager are process-wide, which matters to tests that touch them.
 */
#include "buffer/LocalbufferManager.h"

#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

using namespace TEV::kzl;
using quarvo::test::LogCapture;
using quarvo::test::TempFolder;
using TEV::OpcUa::StatusCode;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(LocalbufferManagerTest, OpensAnEmptyBufferWithTheConfiguredMap)
{
    struct Case {
        const char* json;
        uint64_t mapSize;
    };
    // The size in gigabytes is turned into whole mebibytes: the default 0.064 * 1024 = 65.536 is
    // cut to 65, and 65 * 1048576 = 68157440 bytes; 1.5 gives 1536. Each case gets its own folder,
    // so no map size carries over from a database that already exists.
    for (const Case& c : {Case{"{}", 68157440ull}, Case{R"({"dbSize": 1.5})", 1536ull << 20}}) {
        TempFolder folder;
        auto manager = LocalbufferManager::Create();
        ASSERT_TRUE(manager->Init(quarvo::test::bufferSettings(folder, c.json)).isGood());
        const auto stats = manager->getStats();
        EXPECT_EQ(stats.dbMapSize, c.mapSize) << c.json;
        EXPECT_EQ(stats.numberOfRecords, 0);
        EXPECT_TRUE(stats.headRecordId.empty());
        EXPECT_TRUE(stats.trailRecordId.empty());
        EXPECT_EQ(stats.dataBaseFolderName, folder.file("localStorage"));
        const auto line = stats.getStatusString();
        // A search with rfind limited to position 0 is a "starts with" test.
        EXPECT_EQ(line.rfind("OK, used ", 0), 0u) << line;
        EXPECT_NE(line.find("range from null to null (n/a)."), std::string::npos) << line;
    }
}

TEST(LocalbufferManagerTest, InstanceIdReplacesEveryPlaceholder)
{
    TempFolder folder;
    // The source is static and has to be in place before Init, which expands the placeholders. It
    // is reset at the end so that later tests do not receive this fixed id.
    LocalbufferManager::setInstanceIdSource([] { return std::string("0123456789abcdef"); });
    auto settings = quarvo::test::bufferSettings(folder);
    settings.folderName = folder.file("[InstanceId]/x/[InstanceId]");
    auto manager = LocalbufferManager::Create();
    ASSERT_TRUE(manager->Init(settings).isGood());
    EXPECT_EQ(manager->getDatabaseFolder(), folder.file("0123456789abcdef/x/0123456789abcdef"));
    EXPECT_TRUE(boost::filesystem::exists(folder.file("0123456789abcdef/x/0123456789abcdef/data.mdb")));
    LocalbufferManager::setInstanceIdSource(nullptr);
}

TEST(LocalbufferManagerTest, FolderThatIsAFileFailsAfterFiveAttempts)
{
    TempFolder folder;
    const auto path = folder.file("plain-file");
    // The temporary stream is closed at the end of the statement, so the plain file is on disk
    // before Init tries to use its path as a folder.
    std::ofstream(path) << "x";
    auto settings = quarvo::test::bufferSettings(folder);
    settings.folderName = path;
    auto manager = LocalbufferManager::Create();
    const auto result = manager->Init(settings);
    EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
    EXPECT_EQ(result.text.text, "Failed to open local storage at [" + path + "], error: [Not a directory]");
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    // A manager whose Init failed can still be called: reading and writing answer with an error
    // instead of touching a database that was never opened.
    EXPECT_EQ(manager->ReadBatch(10, 0, units, cancel).code, StatusCode::BadInternalError);
    std::vector<DataChangeContext> flags = quarvo::test::contexts(1);
    EXPECT_EQ(manager->Write(quarvo::test::values(1), 1, flags).text.text, "Local Storage is not initialized.");
}

TEST(LocalbufferManagerTest, ScanAtStartCountsOnlyValidKeys)
{
    TempFolder folder;
    const auto settings = quarvo::test::bufferSettings(folder);
    {
        // The inner block releases the manager, and with it the database, before the raw entry is
        // put into the same folder.
        auto manager = LocalbufferManager::Create();
        ASSERT_TRUE(manager->Init(settings).isGood());
        auto flags = quarvo::test::contexts(3);
        ASSERT_TRUE(manager->Write(quarvo::test::values(3), 1, flags).isGood());
    }
    uint64_t shortKey = 1000;
    std::vector<uint8_t> key(8);
    std::memcpy(key.data(), &shortKey, 8);
    // This entry bypasses the manager: its bare 8-byte key is not a valid record key, yet LMDB
    // counts it like the three real records.
    ASSERT_EQ(quarvo::test::putRaw(settings.folderName, key, {0, 1, 2}), MDB_SUCCESS);

    // The order of the two runs matters. The scan counts 3 valid records and reports the fourth,
    // and the second run, without a scan, still takes 4 from the LMDB statistics, so scanning does
    // not delete the invalid entry.
    for (bool scan : {true, false}) {
        LogCapture log;
        auto scanning = settings;
        scanning.scanAtStart = scan;
        auto manager = LocalbufferManager::Create();
        ASSERT_TRUE(manager->Init(scanning).isGood());
        const auto stats = manager->getStats();
        EXPECT_EQ(stats.numberOfRecords, scan ? 3 : 4);
        EXPECT_EQ(stats.totalAtStart, scan ? 3 : 4);
        EXPECT_EQ(contains(log.texts(spdlog::level::info),
                           "Local Storage, scan at start: number of records in the local storage 4 returned by get "
                           "statistics call, 4 actual, of them 3 valid and 1 invalid."),
                  scan);
        EXPECT_TRUE(contains(log.texts(spdlog::level::info), "Local Storage: the first record timestamp is ["));
    }
}

TEST(LocalbufferManagerTest, LargerMapSizeGrowsTheMapSmallerOnlyChangesTheSetting)
{
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    auto settings = quarvo::test::bufferSettings(folder);
    ASSERT_TRUE(manager->Init(settings).isGood());
    // Capturing starts after Init, so the size message searched for below can only come from the
    // configuration change.
    LogCapture log;

    auto larger = settings;
    // 0.125 * 1024 = 128 MiB, above the 65 MiB in force. The map grows on this explicit change
    // even though automatic expansion is turned off in the same settings.
    larger.dbSize = 0.125;
    larger.dbAutoExpand = false;
    EXPECT_TRUE(manager->OnConfigChanged(larger).isGood());
    EXPECT_EQ(manager->getStats().dbMapSize, 128ull << 20);
    EXPECT_TRUE(contains(log.texts(spdlog::level::critical), "Local Storage: database size set to 0.125 Gb."));

    auto smaller = larger;
    // 0.07 * 1024 = 71.68, thus 71 MiB, less than the current 128 MiB. The change is accepted with
    // a good status, but the map is not shrunk.
    smaller.dbSize = 0.07;
    EXPECT_TRUE(manager->OnConfigChanged(smaller).isGood());
    EXPECT_EQ(manager->getStats().dbMapSize, 128ull << 20);

    // The map in force is what the next store sees.
    auto flags = quarvo::test::contexts(2);
    EXPECT_TRUE(manager->Write(quarvo::test::values(2), 1, flags).isGood());
}

TEST(LocalbufferManagerTest, ReopeningABiggerDatabaseKeepsItsSize)
{
    TempFolder folder;
    auto settings = quarvo::test::bufferSettings(folder, R"({"dbSize": 0.125})");
    {
        auto manager = LocalbufferManager::Create();
        ASSERT_TRUE(manager->Init(settings).isGood());
        auto flags = quarvo::test::contexts(1);
        ASSERT_TRUE(manager->Write(quarvo::test::values(1), 1, flags).isGood());
    }
    settings.dbSize = 0.064;
    auto manager = LocalbufferManager::Create();
    ASSERT_TRUE(manager->Init(settings).isGood());
    EXPECT_GE(manager->getStats().dbMapSize, 65ull << 20);
}

TEST(LocalStorageStatsTest, StatusLineOfAnEmptyBuffer)
{
    LocalStorageStats stats;
    // 8192 bytes are about 0.008 MB and print as "0.0", while an exact zero would print as "0".
    // The empty record ids give the "null to null (n/a)" range.
    stats.usedSpaceSize = 8192;
    stats.dbMapSize = 65ull << 20;
    stats.availableSpace = 10240ull << 20;
    stats.dataBaseFolderName = "/opt/app/data/0123456789abcdef/localStorage";
    EXPECT_EQ(stats.getStatusString(), "OK, used 0.0 out of 65, available 10240 MB at "
                                       "[/opt/app/data/0123456789abcdef/localStorage], range from null to null (n/a).");
    stats.statusString = "Bad";
    EXPECT_EQ(stats.getStatusString().rfind("Bad, used", 0), 0u);
}

TEST(LocalStorageStatsTest, FormatFloat)
{
    struct Case {
        float value;
        int decimals;
        const char* expected;
    };
    // Whole numbers print without decimals, but a value that only rounds to a whole number keeps
    // them: 12 gives "12" and 5.96 gives "6.0". The float nearest 0.05 lies slightly above it and
    // so rounds up to 0.1, while 2.5 is an exact tie and goes to the even digit, "2".
    for (const Case& c : {Case{12.0f, 1, "12"}, Case{12.26f, 1, "12.3"}, Case{5.96f, 1, "6.0"}, Case{0.0f, 1, "0"},
                          Case{1536.0f, 1, "1536"}, Case{0.05f, 1, "0.1"}, Case{2.5f, 0, "2"}}) {
        EXPECT_EQ(formatFloat(c.value, c.decimals), c.expected) << c.value;
    }
}

TEST(LocalbufferManagerTest, GetInstanceReturnsTheNewestLiveManager)
{
    auto first = LocalbufferManager::Create();
    auto second = LocalbufferManager::Create();
    EXPECT_EQ(LocalbufferManager::GetInstance(), second);
    // Drops the test's only reference to the newest manager. GetInstance then does not fall back
    // to the older one, although it is still alive, but hands out another, non-null manager.
    second.reset();
    auto created = LocalbufferManager::GetInstance();
    EXPECT_NE(created, first);
    EXPECT_NE(created, nullptr);
}

// What a buffer answers goes into the REST status as it stands: it says what went wrong, never
// where in the sources.
TEST(LocalbufferManagerTest, AnswersOfAnUnopenedBufferNameNoSourceLocation)
{
    auto manager = LocalbufferManager::Create();
    DbId id;
    id.timestamp = 1;
    // CompleteReadBatch has three overloads, for units, for a list of keys and for a single key.
    // Each must check for an open buffer itself, so all of them are called on a manager that never
    // saw Init.
    const std::vector<std::pair<const char*, std::function<TEV::OpcUa::OperationResult()>>> calls = {
        {"units", [&] { return manager->CompleteReadBatch(std::make_shared<std::vector<StorageUnit>>(1)); }},
        {"keys", [&] { return manager->CompleteReadBatch(std::vector<DbId>{id}); }},
        {"key", [&] { return manager->CompleteReadBatch(id); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto result = call();
        EXPECT_FALSE(result.isGood());
        EXPECT_EQ(result.text.text, "Local Storage: the buffer is not open.");
    }
}

TEST(LocalbufferManagerTest, DestroyingAnUnopenedManagerLogsTheTimerLine)
{
    // The capture has to outlive the manager, because the expected line is written while the
    // manager is destroyed at the end of the inner block.
    LogCapture log;
    {
        auto manager = LocalbufferManager::Create();
    }
    EXPECT_TRUE(contains(log.texts(spdlog::level::info), "Local Storage timer was canceled in "));
}

TEST(LocalbufferManagerTest, BytesFromGigabytesDropTheFractionOfAMebibyte)
{
    // The fraction is cut, not rounded: 0.0064 * 1024 = 6.5536 becomes 6 MiB. A negative size
    // gives 0 instead of wrapping around to a huge unsigned number.
    EXPECT_EQ(LocalbufferManager::toBytesFromGb(0.064), 65ull << 20);
    EXPECT_EQ(LocalbufferManager::toBytesFromGb(1.5), 1536ull << 20);
    EXPECT_EQ(LocalbufferManager::toBytesFromGb(0.0064), 6ull << 20);
    EXPECT_EQ(LocalbufferManager::toBytesFromGb(-1.0), 0u);
}

} // namespace

namespace {

TEST(LocalbufferManagerTest, NoBlockFalseKeepsALockFile)
{
    for (bool noBlock : {true, false}) {
        TempFolder folder;
        auto manager = LocalbufferManager::Create();
        ASSERT_TRUE(
            manager->Init(quarvo::test::bufferSettings(folder, noBlock ? "{}" : R"({"noBlock": false})")).isGood());
        // LMDB creates lock.mdb only when its locking is in use, so the file on disk shows whether
        // the noBlock setting reached the environment.
        EXPECT_EQ(boost::filesystem::exists(folder.file("localStorage/lock.mdb")), !noBlock);
    }
}

} // namespace

namespace {

// Backlogs sampled every 5 s; one report per minute.
std::vector<BacklogWatch::Report> watchSamples(const std::vector<int64_t>& backlogs, int64_t addedPerSample)
{
    BacklogWatch backlogWatch;
    const auto start = BacklogWatch::Clock::now();
    std::vector<BacklogWatch::Report> reports;
    for (size_t i = 0; i < backlogs.size(); ++i) {
        // Stored and forwarded totals are rebuilt from the wanted backlog, so the three figures of
        // a sample always agree. With 1,000,000 added per sample and a backlog of 600,000 at
        // sample 12, the stored total is 12,000,000 and the forwarded total 11,400,000.
        const int64_t added = addedPerSample * static_cast<int64_t>(i);
        const auto report =
            backlogWatch.add({start + std::chrono::seconds(5 * i), added, added - backlogs[i], backlogs[i]});
        if (report) {
            reports.push_back(*report);
        }
    }
    return reports;
}

std::vector<int64_t> backlogSeries(size_t samples, const std::function<int64_t(size_t)>& backlogAt)
{
    // Sample 0 stands at second 0, so a series needs one sample more than it has intervals: 13
    // samples span one minute and 25 span two.
    std::vector<int64_t> backlogs;
    for (size_t i = 0; i < samples; ++i) {
        backlogs.push_back(backlogAt(i));
    }
    return backlogs;
}

} // namespace

TEST(BacklogWatchTest, ReportsOnlyABacklogThatGrewThroughTheMinute)
{
    struct Case {
        const char* name;
        std::vector<int64_t> backlogs;
        std::vector<bool> growing; // per minute
    };
    const std::vector<Case> cases = {
        {"steady growth", backlogSeries(25, [](size_t i) { return static_cast<int64_t>(i) * 50000; }), {true, true}},
        // Batches of 100,000 values arriving each second and drained in between: a saw-tooth, no growth.
        {"saw-tooth",
         backlogSeries(25, [](size_t i) { return i % 2 == 0 ? int64_t{0} : int64_t{100000}; }),
         {false, false}},
        {"saw-tooth on a rising floor",
         backlogSeries(
             25, [](size_t i) { return static_cast<int64_t>(i) * 200000 + static_cast<int64_t>(i % 2) * 100000; }),
         {true, true}},
        {"growth, then drained",
         backlogSeries(25, [](size_t i) { return i <= 12 ? static_cast<int64_t>(i) * 1000 : int64_t{0}; }),
         {true, false}},
        {"empty", backlogSeries(25, [](size_t) { return int64_t{0}; }), {false, false}},
    };
    for (const auto& c : cases) {
        // One million values per sample is far more than any step of the backlogs, the largest
        // being 300,000. The forwarded total therefore rises with each sample, and no stall report
        // can add to the two minute reports expected.
        const auto reports = watchSamples(c.backlogs, 1000000);
        ASSERT_EQ(reports.size(), c.growing.size()) << c.name;
        for (size_t minute = 0; minute < reports.size(); ++minute) {
            EXPECT_EQ(reports[minute].growing, c.growing[minute]) << c.name << ", minute " << minute + 1;
            // Minute reports fall on samples 12 and 24, at 60 and 120 seconds, and carry the
            // backlog of that very sample. In the drained case that is 12,000 at the first and 0
            // at the second.
            EXPECT_EQ(reports[minute].backlog, c.backlogs[12 * (minute + 1)]) << c.name;
        }
    }
}

TEST(BacklogWatchTest, RatesInAndOutOverTheMinute)
{
    // 10,000 values stored per 5 s; the backlog grows by 3,000 per 5 s, so 7,000 left.
    const auto reports =
        watchSamples(backlogSeries(13, [](size_t i) { return static_cast<int64_t>(i) * 3000; }), 10000);
    // Twelve intervals make up the minute: 12 * 10,000 / 60 = 2000 in, 12 * 7,000 / 60 = 1400 out,
    // and 12 * 3,000 = 36,000 growth.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0].inPerSecond, 2000.0);
    EXPECT_DOUBLE_EQ(reports[0].outPerSecond, 1400.0);
    EXPECT_EQ(reports[0].growth, 36000);
}

TEST(BacklogWatchTest, TotalsThatWentBackStartTheWatchAfresh)
{
    BacklogWatch backlogWatch;
    const auto start = BacklogWatch::Clock::now();
    // The first sample only sets the starting point. The next one comes after more than a minute,
    // but its stored total falls from 1000 to 500, so it becomes a new starting point instead of
    // yielding a negative rate.
    EXPECT_FALSE(backlogWatch.add({start, 1000, 0, 1000}));
    // The buffer was opened again: its totals start from the records found.
    EXPECT_FALSE(backlogWatch.add({start + std::chrono::seconds(61), 500, 0, 500}));
    EXPECT_FALSE(backlogWatch.add({start + std::chrono::seconds(100), 900, 100, 800}));
    // Exactly 60 seconds after the restart at second 61. The rate is (1500 - 500) / 60, measured
    // from the restart and not from the first sample, and the backlog rose from 500 through 800 to
    // 1300.
    const auto report = backlogWatch.add({start + std::chrono::seconds(121), 1500, 200, 1300});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->growing);
    EXPECT_DOUBLE_EQ(report->inPerSecond, 1000.0 / 60.0);
}

// A back end that takes nothing while values keep coming shows within the stall window, not at the
// minute's end; pauses between writes shorter than that, and a quiet input, are no stall.
TEST(BacklogWatchTest, ATotalStallIsReportedBeforeTheMinuteEnds)
{
    struct Case {
        const char* name;
        int64_t addedPerSample;
        size_t forwardingStopsAt; // the sample from which nothing is forwarded
        size_t forwardingResumesAt;
        std::optional<size_t> reportedAt; // the sample that reports the stall, if any
    };
    // The stall is counted from the last sample at which forwarding moved. In the second case that
    // is sample 3, so sample 6 completes 15 seconds. In the pause, sample 5 is only 10 seconds
    // past it and sample 6 forwards again. With nothing stored there is nothing to stall.
    const std::vector<Case> cases = {
        {"stall from the start", 1000, 0, 100, 3},
        {"stall after 20 s of forwarding", 1000, 4, 100, 6},
        {"a pause of 10 s between writes", 1000, 4, 6, std::nullopt},
        {"nothing stored and nothing forwarded", 0, 0, 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BacklogWatch backlogWatch;
        const auto start = BacklogWatch::Clock::now();
        int64_t deleted = 0;
        std::optional<size_t> reportedAt;
        // Samples every 5 s up to just before the minute's end.
        for (size_t i = 0; i < 12; ++i) {
            const int64_t added = c.addedPerSample * static_cast<int64_t>(i);
            if (i < c.forwardingStopsAt || i >= c.forwardingResumesAt) {
                deleted = added;
            }
            const auto report =
                backlogWatch.add({start + std::chrono::seconds(5 * i), added, deleted, added - deleted});
            if (report) {
                // A lasting stall is reported once; a further report within the same minute fails
                // the test.
                ASSERT_FALSE(reportedAt) << "a second report at sample " << i;
                EXPECT_TRUE(report->growing);
                EXPECT_TRUE(report->stallSeen);
                // Both stalls give the same figures, since the report covers only the stalled
                // time: 3 samples of 1000 values over 15 seconds make 200 per second and a growth
                // of 3000.
                EXPECT_DOUBLE_EQ(report->seconds, 15.0);
                EXPECT_DOUBLE_EQ(report->inPerSecond, 200.0);
                EXPECT_DOUBLE_EQ(report->outPerSecond, 0.0);
                EXPECT_EQ(report->growth, 3000);
                EXPECT_EQ(report->backlog, added - deleted);
                reportedAt = i;
            }
        }
        // Comparing the optionals also covers the cases without a stall, where both sides must be
        // empty.
        EXPECT_EQ(reportedAt, c.reportedAt);
    }
}

// A stall that begins late in a minute still counts as growth at the minute's end, and the next
// minute after forwarding drained the backlog does not.
TEST(BacklogWatchTest, AStallCountsAsGrowthUntilForwardingResumes)
{
    BacklogWatch backlogWatch;
    const auto start = BacklogWatch::Clock::now();
    std::vector<BacklogWatch::Report> reports;
    for (size_t i = 0; i <= 24; ++i) {
        const int64_t added = 1000 * static_cast<int64_t>(i);
        // Forwarded up to 40 s, stalled until 70 s, all forwarded from then on.
        const int64_t deleted = i <= 8 ? added : (i < 14 ? 8000 : added);
        // The last forwarding is at sample 8, second 40, so the stall report is due at second 55.
        // At second 60 the totals are 12,000 stored and 8,000 forwarded, a backlog of 4,000. From
        // sample 14 on both totals are equal again, and the second minute ends with nothing
        // waiting.
        if (const auto report =
                backlogWatch.add({start + std::chrono::seconds(5 * i), added, deleted, added - deleted})) {
            reports.push_back(*report);
        }
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[0].stallSeen); // at 55 s
    EXPECT_TRUE(reports[1].growing);   // the minute's end, stalled for 20 s
    // The stall flag marks only the early report; the minute report that follows says "growing"
    // without it.
    EXPECT_FALSE(reports[1].stallSeen);
    EXPECT_FALSE(reports[2].growing); // drained at 70 s
}

// The buffer's own figures feed the watch: the statistics and the log tell a growing backlog
// once a minute, and its end.
TEST(LocalbufferManagerTest, GrowingBacklogIsReportedInTheStatisticsAndTheLog)
{
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    // The folder timer stays out of the way of the samples given here.
    ASSERT_TRUE(manager->Init(quarvo::test::bufferSettings(folder, R"({"folderSizeUpdateInterval": 3600})")).isGood());
    LogCapture log;
    auto flags = quarvo::test::contexts(600);
    const auto start = std::chrono::steady_clock::now();
    // Taken before anything is written, this sample is the baseline for the later ones. The time
    // points handed in are offsets from one start, so the test covers two minutes without
    // sleeping.
    manager->watchBacklog(start);
    ASSERT_TRUE(manager->Write(quarvo::test::values(600), 1, flags).isGood());
    manager->watchBacklog(start + std::chrono::seconds(30));
    // Nothing was forwarded for 30 s: that shows at once, while the rates wait for the minute.
    EXPECT_TRUE(manager->getStats().backlogGrowing);
    EXPECT_DOUBLE_EQ(manager->getStats().valuesInPerSecond, 0.0);
    // The early warning uses the time since the baseline: 600 values / 30 s = 20 per second.
    EXPECT_TRUE(contains(log.texts(spdlog::level::warn),
                         "Local Storage: the backlog grows: nothing forwarded for 30 s while 20 values/s were stored, "
                         "600 values waiting (+600 in that time)."));
    // The second write brings the total to 1200, so the minute shows 1200 / 60 = 20 values per
    // second in and none out. The minute's warning is worded differently from the stall warning,
    // so the two cannot be confused in the log.
    ASSERT_TRUE(manager->Write(quarvo::test::values(600), 1, flags).isGood());
    manager->watchBacklog(start + std::chrono::seconds(60));

    auto stats = manager->getStats();
    EXPECT_TRUE(stats.backlogGrowing);
    EXPECT_DOUBLE_EQ(stats.valuesInPerSecond, 20.0);
    EXPECT_DOUBLE_EQ(stats.valuesOutPerSecond, 0.0);
    EXPECT_TRUE(
        contains(log.texts(spdlog::level::warn),
                 "Local Storage: the backlog grows: 20 values/s stored, 0 values/s forwarded, 1200 values waiting "
                 "(+1200 in the last minute)."));

    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    // Reading and then completing the batch is what takes the values out of the backlog; all 1200
    // are completed between the samples at 60 and 90 seconds.
    ASSERT_TRUE(manager->ReadBatch(1200, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 1200u);
    ASSERT_TRUE(manager->CompleteReadBatch(units).isGood());
    manager->watchBacklog(start + std::chrono::seconds(90));
    // This closes the second minute: nothing stored, 1200 / 60 = 20 values per second forwarded,
    // and the backlog down from 1200 to 0. The message about the end of the growth is logged at
    // info level, not as a warning.
    manager->watchBacklog(start + std::chrono::seconds(120));
    stats = manager->getStats();
    EXPECT_FALSE(stats.backlogGrowing);
    EXPECT_DOUBLE_EQ(stats.valuesOutPerSecond, 20.0);
    EXPECT_TRUE(
        contains(log.texts(spdlog::level::info),
                 "Local Storage: the backlog no longer grows: 0 values/s stored, 20 values/s forwarded, 0 values "
                 "waiting (-1200 in the last minute)."));
}
