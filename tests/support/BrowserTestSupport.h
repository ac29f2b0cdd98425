#pragma once

#include "browse/Browser.h"
#include "peers/NodeOpcUaServer.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/client/ClientConfiguration.h>
#include <opcua/client/Connection.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace quarvo::test {

// A node-opcua server with the plant address space and the request trace; `delayMs` holds every
// Read, Browse and BrowseNext that long before the server answers it.
inline NodeOpcUaServer::Options plantServerOptions()
{
    NodeOpcUaServer::Options options;
    const std::filesystem::path setup = std::filesystem::path(QUARVO_TESTS_DIR) / "peers" / "setup";
    options.setupModules = {setup / "plant-address-space.js", setup / "trace-browse-requests.js"};
    return options;
}

inline std::shared_ptr<TEV::OpcUa::Connection> browseConnection(const std::string& url)
{
    static const TempFolder pki("browse-tests-pki");
    TEV::OpcUa::ClientConfiguration configuration(url, true);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    configuration.connectionSettings.autoReconnect = false;
    configuration.connectionSettings.reconnectInterval = 600000;
    return TEV::OpcUa::Connection::create(configuration);
}

struct TraceLine {
    std::string service;
    int inflight = 0;
    int nodes = 0;
    std::string first;
    std::string detail;
};

// The trace lines of the server's output from `from` on.
inline std::vector<TraceLine> traceLines(const std::string& output, std::size_t from = 0)
{
    static const std::regex line(R"(TRACE (\w+) inflight=(\d+) nodes=(\d+) first=(\S+)( \S+)?)");
    std::vector<TraceLine> lines;
    const std::string text = output.substr(std::min(from, output.size()));
    for (auto match = std::sregex_iterator(text.begin(), text.end(), line); match != std::sregex_iterator(); ++match) {
        lines.push_back({(*match)[1], std::stoi((*match)[2]), std::stoi((*match)[3]), (*match)[4],
                         (*match)[5].matched ? std::string((*match)[5]).substr(1) : std::string()});
    }
    return lines;
}

// Waits until the server's output from `from` on holds at least `count` trace lines of the
// service (the server's output reaches the test through a pipe, a moment after the answers).
inline bool waitForTrace(const NodeOpcUaServer& server, std::size_t from, const std::string& service, std::size_t count,
                         const std::string& detail = "")
{
    return waitUntil([&] {
        std::size_t found = 0;
        for (const auto& line : traceLines(server.output(), from)) {
            found += line.service == service && (detail.empty() || line.detail == detail) ? 1 : 0;
        }
        return found >= count;
    });
}

// The last count the server printed for the event kind ("SESSION "), -1 for none.
inline int lastServerCount(const std::string& output, const std::string& kind)
{
    const std::size_t at = output.rfind(kind);
    if (at == std::string::npos) {
        return -1;
    }
    const std::size_t end = output.find('\n', at);
    const std::string text = output.substr(at, end - at);
    return std::stoi(text.substr(text.rfind(' ') + 1));
}

inline bool reachesState(TEV::kzl::Browser& browser, TEV::kzl::Browser::State state,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    return waitUntil([&] { return browser.GetState() == state; }, timeout);
}

} // namespace quarvo::test
