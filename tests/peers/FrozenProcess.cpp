/*
 * Stops a process tree on construction and continues it on destruction, both through the same
 * walk. The walk signals the root, takes one snapshot of parent and child ids from /proc, and then
 * signals downwards from the root.
 */
#include "FrozenProcess.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quarvo::test {

namespace {

// The parent of every process, from the fourth field of /proc/<pid>/stat (after the name in
// parentheses, which may hold blanks).
std::multimap<pid_t, pid_t> childrenByParent()
{
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    // With the error code, an unreadable /proc gives an empty map instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // The last parenthesis counts, as the name may hold some too. In "42 (a) b) S 7 1" the
        // search starts at the state "S", finds the blank after it, and atoi() reads 7. A process
        // that has ended meanwhile gives an empty line and is skipped.
        const auto nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 4 >= stat.size()) {
            continue;
        }
        const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + stat.find(' ', nameEnd + 2) + 1));
        children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

} // namespace

void FrozenProcess::signalTree(pid_t root, int signal)
{
    ::kill(root, signal);
    const auto children = childrenByParent();
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        // Each process taken from the list adds its own children, so deeper levels are reached
        // without recursion.
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            ::kill(child->second, signal);
            pending.push_back(child->second);
        }
    }
}

FrozenProcess::FrozenProcess(pid_t root) : root(root) { signalTree(root, SIGSTOP); }

FrozenProcess::~FrozenProcess() { signalTree(root, SIGCONT); }

} // namespace quarvo::test
