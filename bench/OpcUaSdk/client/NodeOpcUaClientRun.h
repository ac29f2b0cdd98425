#pragma once

// Runs one of the node-opcua client scripts beside the client benchmarks (node-opcua's own client
// doing the same work, for comparison) and reads the summary line it prints last:
// "<word> <count> <seconds>".

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

namespace quarvo::bench {

struct ScriptFigures {
    double count = 0;
    double seconds = 0;
};

// `script` is a file name in bench/OpcUaSdk/client; `output` gets what the script printed.
inline std::optional<ScriptFigures> runNodeOpcUaClient(const std::string& script, const std::string& arguments,
                                                       const std::string& word, std::string& output)
{
    const std::string folder = QUARVO_SOURCE_DIR;
    const std::string command = "NODE_PATH='" + folder +
                                "/tests/peers/node_modules' node --security-revert=CVE-2023-46809 '" + folder +
                                "/bench/OpcUaSdk/client/" + script + "' " + arguments + " 2>&1";
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        output = "cannot start node";
        return std::nullopt;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    pclose(pipe);
    std::istringstream line(output.substr(std::min(output.rfind(word + " "), output.size())));
    std::string found;
    ScriptFigures figures;
    if (!(line >> found >> figures.count >> figures.seconds) || found != word || figures.seconds <= 0) {
        return std::nullopt;
    }
    return figures;
}

// Runs the script once per benchmark iteration, each iteration timed by the script's own seconds;
// the totals of the summary lines, or nothing after an error reported to the state.
template <typename State>
std::optional<ScriptFigures> runNodeOpcUaClientIterations(State& state, const std::string& script,
                                                          const std::string& arguments, const std::string& word)
{
    ScriptFigures total;
    for (auto _ : state) {
        std::string output;
        const auto figures = runNodeOpcUaClient(script, arguments, word, output);
        if (!figures) {
            state.SkipWithError(("node-opcua client failed: " + output).c_str());
            return std::nullopt;
        }
        total.count += figures->count;
        total.seconds += figures->seconds;
        state.SetIterationTime(figures->seconds);
    }
    return total;
}

} // namespace quarvo::bench
