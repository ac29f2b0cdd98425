#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace quarvo::test {

// Runs a shell command and returns what it printed on stdout and stderr together; an empty
// text when the command could not be started.
inline std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    ::pclose(pipe);
    return output;
}

} // namespace quarvo::test
