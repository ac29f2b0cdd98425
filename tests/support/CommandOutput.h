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

// A text as one argument of the shell, in single quotes.
inline std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a statement in the sqlite3 shell on a database file and returns what it printed (rows as
// fields separated by "|", one row a line). A running program may hold the file's write lock
// meanwhile: the shell waits up to 10 s for its turn, and stops at the first error.
inline std::string sqliteShell(const std::string& file, const std::string& statement)
{
    return commandOutput("sqlite3 -bail -cmd '.timeout 10000' " + shellQuoted(file) + " " + shellQuoted(statement));
}

} // namespace quarvo::test
