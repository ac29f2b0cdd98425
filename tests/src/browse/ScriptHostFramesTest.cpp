// The script host as the service meets it: the host program on its two channels. Messages the
// service did not mean (too few fields, a number that is none, a broken frame) are answered with an
// error, or end the host, at once: the service never waits for its deadline on them.

#include "browse/ScriptHostChannel.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Channel = TEV::ScriptHostChannel;
using FrameClock = std::chrono::steady_clock;

class ScriptHostFramesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int channels[2];
        int cancels[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channels), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cancels), 0);
        host = ::fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            // The host's ends become its descriptors 3 and 4, as the service starts it.
            ::dup2(channels[1], 3);
            ::dup2(cancels[1], 4);
            ::execl(QUARVO_SCRIPT_HOST, QUARVO_SCRIPT_HOST, "--channel", "3", "--cancel", "4", nullptr);
            ::_exit(127);
        }
        ::close(channels[1]);
        ::close(cancels[1]);
        channel = channels[0];
        cancelChannel = cancels[0];
    }

    void TearDown() override
    {
        ::close(channel);
        ::close(cancelChannel);
        if (host > 0 && !exitStatus) {
            ::kill(host, SIGKILL);
            ::waitpid(host, nullptr, 0);
        }
    }

    // The next message of the host within `timeout`; nothing when none came or the host ended.
    std::optional<std::vector<std::string>> answer(std::chrono::milliseconds timeout)
    {
        const auto deadline = FrameClock::now() + timeout;
        std::vector<std::string> fields;
        while (true) {
            if (Channel::decode(input, fields) == Channel::Decoded::Frame) {
                return fields;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FrameClock::now());
            pollfd readable{channel, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
                !Channel::receive(channel, input)) {
                return std::nullopt;
            }
        }
    }

    // The host's exit status when it ends within `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout)
    {
        const auto deadline = FrameClock::now() + timeout;
        while (FrameClock::now() < deadline) {
            int status = 0;
            if (::waitpid(host, &status, WNOHANG) == host) {
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitStatus;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // The last field of an answer: the outcome of an init, the script output of a result.
    static std::string lastField(const std::vector<std::string>& fields) { return fields.back(); }

    pid_t host = -1;
    int channel = -1;
    int cancelChannel = -1;
    std::string input;
    std::optional<int> exitStatus;
};

// A second is far more than the host needs to answer, and far less than the service's deadlines.
constexpr std::chrono::milliseconds answerWithin{1000};

TEST_F(ScriptHostFramesTest, MessagesTheServiceDidNotMeanAreAnsweredWithAnErrorAtOnce)
{
    struct Case {
        std::vector<std::string> message;
        std::string kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"init"}, "init", "the init message has 1 fields, not at least 5"},
        {{"init", "2", "2", ""}, "init", "the init message has 4 fields, not at least 5"},
        {{"init", "2", "2", "", "port"}, "init", "the debugger port [port] is no port number"},
        {{"init", "2", "2", "", "70000"}, "init", "the debugger port [70000] is no port number"},
        {{"run", "2", "2"}, "result", "the run message has 3 fields, not at least 8"},
        {{"run", "2", "2", "-1", "1", "result = 1", "a.py", ""}, "result", "the time limit [-1] is no number"},
        {{"run", "2", "2", "5s", "1", "result = 1", "a.py", ""}, "result", "the time limit [5s] is no number"},
    };
    for (const auto& entry : cases) {
        ASSERT_TRUE(Channel::send(channel, Channel::encode(entry.message))) << entry.error;
        const auto fields = answer(answerWithin);
        ASSERT_TRUE(fields.has_value()) << "no answer within a second to: " << entry.error;
        ASSERT_GE(fields->size(), 2u);
        EXPECT_EQ(fields->front(), entry.kind);
        EXPECT_NE(lastField(*fields).find(entry.error), std::string::npos) << lastField(*fields);
        if (entry.kind == "result") {
            // count of relayed lines, then succeeded, returned value, print output, script output
            ASSERT_GE(fields->size(), 6u);
            EXPECT_EQ((*fields)[fields->size() - 4], "0");
        }
    }
    // The host is still there for what the service means.
    EXPECT_FALSE(waitForExit(std::chrono::milliseconds(50)).has_value());
}

TEST_F(ScriptHostFramesTest, ABrokenFrameEndsTheHostAtOnce)
{
    // A frame whose field claims more bytes than the frame holds.
    std::string frame;
    Channel::appendLength(frame, 8);
    Channel::appendLength(frame, 100);
    frame += "init";
    ASSERT_TRUE(Channel::send(channel, frame));
    EXPECT_EQ(waitForExit(answerWithin), 2);
}

} // namespace
