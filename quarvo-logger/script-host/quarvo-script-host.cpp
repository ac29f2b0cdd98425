// The script host: runs quarvo-logger's filter scripts in a process that the service can end.
// Started by the service with "--channel <fd> --cancel <fd>", optionally followed by
// "--memory-mb <megabytes>" and "--user <name>"; not meant to be started by hand.
#include "browse/ScriptHost.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// A whole unsigned number given on the command line.
template <typename Number>
std::optional<Number> numberArgument(const std::string& text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? std::optional<Number>(value) : std::nullopt;
}

struct Arguments {
    int channel = -1;
    int cancelChannel = -1;
    TEV::ScriptHostLimits limits;
};

std::optional<Arguments> parseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string name = argv[at];
        const std::string value = argv[at + 1];
        if (name == "--channel" || name == "--cancel") {
            const auto descriptor = numberArgument<unsigned>(value);
            if (!descriptor || *descriptor > 1024) {
                return std::nullopt;
            }
            (name == "--channel" ? arguments.channel : arguments.cancelChannel) = static_cast<int>(*descriptor);
        } else if (name == "--memory-mb") {
            const auto megabytes = numberArgument<uint64_t>(value);
            if (!megabytes || *megabytes == 0 || *megabytes > (uint64_t{1} << 30)) {
                return std::nullopt;
            }
            arguments.limits.memoryMegabytes = *megabytes;
        } else if (name == "--user" && !value.empty()) {
            arguments.limits.user = value;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || arguments.channel < 0 || arguments.cancelChannel < 0) {
        return std::nullopt;
    }
    arguments.limits.channel = arguments.channel;
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parseArguments(argc, argv);
    if (!arguments) {
        std::fputs("quarvo-script-host is started by quarvo-logger only.\n", stderr);
        return 2;
    }
    // The host never outlives the service.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int code = TEV::runScriptHost(arguments->channel, arguments->cancelChannel, arguments->limits);
    // At once, without finalising the interpreter or flushing the C library's streams: the
    // service is waiting for the host to go, and a thread of a script may hold a stream's lock for
    // ever. Everything the service needs went over the channel.
    _exit(code);
}
