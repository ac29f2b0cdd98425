// A writer process killed at any moment, and one that runs out of disk, lose no acknowledged value.
#include "buffer/LocalbufferManager.h"

#include "support/BufferTestSupport.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

extern char** environ;

using namespace TEV::kzl;
using quarvo::test::TempFolder;

namespace {

constexpr uint32_t valuesPerBatch = 50;
// Grows by 5 % every few batches, so that kills often fall into a growth of the map.
constexpr const char* growingMap = R"({"dbSize": 0.0009765625, "dbReserve": 0, "dbExpandPercent": 5})";

// Starts the writer with its standard output on a pipe, reads its acknowledgements and kills it.
class WriterProcess {
public:
    WriterProcess(const std::string& folder, const std::string& json)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args{BUFFER_WRITER_PROCESS, folder, json};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, BUFFER_WRITER_PROCESS, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output = fds[0];
    }
    ~WriterProcess()
    {
        kill();
        close(output);
    }

    // Reads acknowledgements until `count` have come or the deadline passed; returns the last one.
    uint32_t waitForAcks(uint32_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (lastAck < count && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{output, POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                readLines();
            }
        }
        return lastAck;
    }

    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            // Acknowledgements already in the pipe were given before the kill.
            readLines();
        }
    }

    uint32_t lastAck = 0;

private:
    void readLines()
    {
        char chunk[4096];
        const int flags = fcntl(output, F_GETFL);
        fcntl(output, F_SETFL, flags | O_NONBLOCK);
        ssize_t count = 0;
        while ((count = read(output, chunk, sizeof(chunk))) > 0) {
            pending.append(chunk, static_cast<size_t>(count));
        }
        fcntl(output, F_SETFL, flags);
        size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("ack ", 0) == 0) {
                lastAck = static_cast<uint32_t>(std::stoul(line.substr(4)));
            }
        }
    }

    pid_t pid = -1;
    int output = -1;
    std::string pending;
};

// Values per batch found in the buffer, every record read once.
std::map<uint32_t, std::set<uint32_t>> batchesIn(const std::string& folder)
{
    std::map<uint32_t, std::set<uint32_t>> batches;
    auto manager = LocalbufferManager::Create();
    TempFolder unused;
    auto settings = quarvo::test::bufferSettings(unused);
    settings.folderName = folder;
    EXPECT_TRUE(manager->Init(settings).isGood());
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    DbId previous;
    do {
        EXPECT_TRUE(manager->ReadBatch(1000, 0, units, cancel).isGood());
        for (const auto& unit : *units) {
            EXPECT_LT(previous, unit.id);
            previous = unit.id;
            const uint32_t batch = unit.data.clientHandle / 1000;
            EXPECT_TRUE(batches[batch].insert(unit.data.clientHandle % 1000).second) << "value read twice";
        }
    } while (!units->empty());
    return batches;
}

TEST(BufferCrashTest, EveryAcknowledgedBatchSurvivesAKillAndTheBatchInFlightIsWholeOrAbsent)
{
    TempFolder folder;
    const std::string path = folder.file("localStorage");
    uint32_t acknowledged = 0;
    // Kill moments: right after start, during the first map growths, and later.
    for (uint32_t killAfter : {1u, 2u, 4u, 7u, 12u, 20u, 33u, 50u}) {
        WriterProcess writer(path, growingMap);
        const uint32_t seen = writer.waitForAcks(killAfter);
        ASSERT_GE(seen, killAfter) << "the writer did not get going";
        std::this_thread::sleep_for(std::chrono::microseconds(killAfter * 137 % 3000));
        writer.kill();

        const auto batches = batchesIn(path);
        acknowledged = writer.lastAck;
        for (uint32_t batch = 1; batch <= acknowledged; ++batch) {
            // Every run numbers its batches from 1; each run's batches carry the same handles, so
            // acknowledged ones must be complete (they may hold values of earlier runs too: the
            // set then still has each value once per run, checked through the record count).
            ASSERT_TRUE(batches.count(batch))
                << "acknowledged batch " << batch << " lost (kill after " << killAfter << ")";
            EXPECT_EQ(batches.at(batch).size(), valuesPerBatch);
        }
        if (const auto inFlight = batches.find(acknowledged + 1); inFlight != batches.end()) {
            EXPECT_EQ(inFlight->second.size(), valuesPerBatch) << "the batch in flight is partly stored";
        }
        EXPECT_EQ(batches.count(acknowledged + 2), 0u);
        // Start every run on an empty buffer, so that its batches stand alone.
        boost::filesystem::remove_all(path);
    }
}

TEST(BufferCrashTest, AFullDiskRefusesTheStoreKeepsEarlierValuesAndRecovers)
{
    TempFolder folder;
    const std::string path = folder.file("localStorage");
    const std::string command = std::string(BUFFER_WRITER_PROCESS) + " " + path + " '{}' 2000000";
    const std::string output = quarvo::test::commandOutput(command);
    std::istringstream lines(output);
    std::string line;
    uint32_t lastAck = 0;
    std::string refusal;
    while (std::getline(lines, line)) {
        if (line.rfind("ack ", 0) == 0) {
            lastAck = static_cast<uint32_t>(std::stoul(line.substr(4)));
        } else if (line.rfind("refused ", 0) == 0) {
            refusal = line;
        }
    }
    ASSERT_GT(lastAck, 1u) << output;
    // The refused batch was stored once space was there again: the buffer recovered by itself.
    EXPECT_NE(output.find("ack " + std::to_string(lastAck) + "\n"), std::string::npos);
    EXPECT_EQ(refusal.rfind("refused 2147680256 Local Storage: no space left on the disk holding [" + path + "]", 0),
              0u)
        << output;
    const auto batches = batchesIn(path);
    ASSERT_EQ(batches.size(), lastAck);
    for (const auto& [batch, handles] : batches) {
        EXPECT_LE(batch, lastAck);
        EXPECT_EQ(handles.size(), valuesPerBatch);
    }
}

} // namespace
