// The script host program on its own, spoken to over its channel as the service speaks to it.
#include <gtest/gtest.h>

#include "browse/ScriptHostChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ScriptHostChannel = TEV::ScriptHostChannel;

namespace {

// A script host started with its channels as descriptors 3 and 4; killed and reaped at the end.
class ScriptHostProcess {
public:
    ScriptHostProcess()
    {
        int channels[2];
        int cancelChannels[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channels), 0);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cancelChannels), 0);
        posix_spawn_file_actions_t actions;
        EXPECT_EQ(posix_spawn_file_actions_init(&actions), 0);
        EXPECT_EQ(posix_spawn_file_actions_adddup2(&actions, channels[1], 3), 0);
        EXPECT_EQ(posix_spawn_file_actions_adddup2(&actions, cancelChannels[1], 4), 0);
        const std::string program = QUARVO_SCRIPT_HOST;
        char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--channel"), const_cast<char*>("3"),
                             const_cast<char*>("--cancel"),      const_cast<char*>("4"),         nullptr};
        EXPECT_EQ(::posix_spawn(&process, program.c_str(), &actions, nullptr, arguments, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(channels[1]);
        ::close(cancelChannels[1]);
        channel = channels[0];
        cancelChannel = cancelChannels[0];
    }
    ~ScriptHostProcess()
    {
        ::close(channel);
        ::close(cancelChannel);
        if (process > 0) {
            ::kill(process, SIGKILL);
            int status = 0;
            ::waitpid(process, &status, 0);
        }
    }
    ScriptHostProcess(const ScriptHostProcess&) = delete;
    ScriptHostProcess& operator=(const ScriptHostProcess&) = delete;

    bool send(const std::string& bytes) { return ScriptHostChannel::send(channel, bytes); }

    // The next whole answer within `timeout`; empty when none came (`closed` tells whether the
    // host closed its channel).
    std::vector<std::string> answer(std::chrono::milliseconds timeout, bool& closed)
    {
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> fields;
        while (true) {
            if (ScriptHostChannel::decode(input, fields) == ScriptHostChannel::Decoded::Frame) {
                return fields;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return {};
            }
            pollfd readable{channel, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) > 0 &&
                !ScriptHostChannel::receive(channel, input)) {
                closed = true;
                return {};
            }
        }
    }

private:
    pid_t process = 0;
    int channel = -1;
    int cancelChannel = -1;
    std::string input;
};

// The last field of an "error" answer is its text (the relayed log lines come before it).
std::string errorText(const std::vector<std::string>& answer)
{
    return !answer.empty() && answer[0] == "error" ? answer.back() : std::string("(no error answer)");
}

} // namespace

// A request the host cannot serve is answered with an error at once, so the service never waits
// for its deadline (60 s for a start); a host that can still tell frames apart goes on serving.
TEST(ScriptHost, RequestsItCannotServeAreAnsweredWithAnErrorAtOnce)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string errorStart;
        // A malformed frame leaves nothing to read the next frame from: the host ends.
        bool hostEnds;
    };
    // A frame of 8 bytes whose one field claims 255.
    const std::string fieldPastItsFrame = std::string("\x08\0\0\0\xff\0\0\0abcd", 12);
    const std::vector<Case> cases{
        {"init with too few fields", ScriptHostChannel::encode({"init", "2", "2"}),
         "the script host received an incomplete init request", false},
        {"init whose port is no number", ScriptHostChannel::encode({"init", "2", "2", "", "56x"}),
         "the script host received an incomplete init request", false},
        {"init whose port is too large", ScriptHostChannel::encode({"init", "2", "2", "", "70000"}),
         "the script host received an incomplete init request", false},
        {"run with too few fields", ScriptHostChannel::encode({"run", "2", "2", "5"}),
         "the script host received an incomplete run request", false},
        {"run whose time limit is no number",
         ScriptHostChannel::encode({"run", "2", "2", "-1", "1", "result = []", "s.py", "[]"}),
         "the script host received an incomplete run request", false},
        {"an unknown request", ScriptHostChannel::encode({"stop"}), "the script host does not know the request", false},
        {"an empty frame", ScriptHostChannel::encode({}), "the script host does not know the request", false},
        {"a field past the end of its frame", fieldPastItsFrame, "the script host received a malformed frame", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ScriptHostProcess host;
        bool closed = false;
        // Once the host answers at all (its start may take long on a loaded machine), it answers
        // every request within the second.
        ASSERT_TRUE(host.send(ScriptHostChannel::encode({"hello"})));
        ASSERT_FALSE(host.answer(std::chrono::seconds(60), closed).empty());
        ASSERT_TRUE(host.send(item.bytes));
        const auto answer = host.answer(std::chrono::seconds(1), closed);
        EXPECT_EQ(errorText(answer).rfind(item.errorStart, 0), 0u) << errorText(answer);
        if (item.hostEnds) {
            host.answer(std::chrono::seconds(10), closed);
            EXPECT_TRUE(closed);
        } else {
            // Still serving: the next request is answered too.
            ASSERT_TRUE(host.send(ScriptHostChannel::encode({"run"})));
            EXPECT_EQ(errorText(host.answer(std::chrono::seconds(1), closed))
                          .rfind("the script host received an incomplete run request", 0),
                      0u);
        }
    }
}
