// The status of a server that cannot be reached keeps the reason of the last failure while the
// next attempts run: the state and the text say the same.

#include "src/collection/CollectionFixture.h"

#include "peers/PortReservation.h"

#include <opcua/types/StatusCode.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::PortReservation;
using quarvo::test::waitUntil;
using TEV::OpcUa::ConnectionState;

class OpcUaManagerServerStatus : public CollectionFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(OpcUaManagerServerStatus, AServerThatCannotBeReachedKeepsTheReasonInEveryPoll)
{
    const bool killed = GetParam();
    std::optional<NodeOpcUaServer> server;
    PortReservation refusing;
    std::string endpoint;
    if (killed) {
        server.emplace(plantServer());
        endpoint = server->endpointUrl();
    } else {
        // Held, never listened on: every connection is refused.
        refusing = PortReservation::freePorts(1);
        endpoint = "opc.tcp://127.0.0.1:" + std::to_string(refusing.ports().front());
    }
    const uint32_t serverId = addServer("Plant", endpoint, R"({"reconnectInterval": 500})");
    addVariables(serverId, values(1));
    ASSERT_TRUE(collection->run());
    if (killed) {
        ASSERT_TRUE(waitUntil([&] { return collection->getServerStatus(serverId).state == ConnectionState::Connected; },
                              std::chrono::seconds(30)));
        server->kill();
    }
    // Until the first attempt has failed, there is no reason to keep: before it starts the status
    // is not good either, and then says that the attempt starts.
    ASSERT_TRUE(waitUntil(
        [&] {
            const ServerStatus status = collection->getServerStatus(serverId);
            return !status.result.isGood() &&
                   (killed ||
                    status.result.toString().find("Failed to open transport connection") != std::string::npos);
        },
        std::chrono::seconds(30)));
    // Several attempts, polled often: none of their steps shows.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    size_t polls = 0;
    while (std::chrono::steady_clock::now() < until) {
        const ServerStatus status = collection->getServerStatus(serverId);
        ASSERT_FALSE(status.result.isGood()) << status.result.toString() << " after " << polls << " polls";
        ASSERT_NE(status.state, ConnectionState::Connected) << status.result.toString();
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    collection->stop();
}

INSTANTIATE_TEST_SUITE_P(RefusedOrKilled, OpcUaManagerServerStatus, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Killed" : "Refused"; });

} // namespace
