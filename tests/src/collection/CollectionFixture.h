/*
 * Puts an OpcUaManager on real supporting parts for each test. SetUp fills the shared
 * globalConfig, opens the local buffer and hands the buffer and the configuration database to the
 * manager, in that order. A test then stores a server with addServer, passes the returned id to
 * addVariables, and can look at what was collected through bufferedRecords. TearDown works
 * backwards: the manager must be gone before the buffer is released and globalConfig is reset.
 */
#pragma once

#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"
#include "configuration/GlobalConfig.h"

#include "peers/NodeOpcUaServer.h"
#include "support/LogCapture.h"
#include "support/SqliteConfigDbManager.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/client/Connection.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

inline std::filesystem::path setupModule(const std::string& name)
{
    return NodeOpcUaServer::defaultScript().parent_path() / "setup" / name;
}

// A collection manager over a fresh SQLite configuration database (collector configuration 1,
// assigned to this instance), a local buffer in a temporary folder and node-opcua servers with
// the plant variables (ns=1;s=Value1..Value5 changing every 50 ms, ns=1;s=Text1..Text3).
class CollectionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(configDb.initialized);
        {
            // Replacing the whole object drops what an earlier test left behind. The inner block
            // releases the lock before the buffer and the manager are created.
            auto lock = globalConfig.getLock();
            globalConfig = GlobalConfig();
            globalConfig.instanceSettings.configId = 1;
            globalConfig.instanceSettings.collectorEnabled = true;
            globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("pki");
        }
        bufferSettings.folderName = folder.file("buffer");
        // An ASSERT inside openBuffer leaves only that function, so this wrapper is needed to end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(openBuffer());
        collection = std::make_shared<OpcUaManager>();
        collection->setConfigDbManager(configDb.manager);
        collection->setLocalBuffer(buffer);
    }

    void TearDown() override
    {
        // A weak pointer does not keep the manager alive, so it expires when the last thread lets
        // go. If SetUp failed before creating the manager, it is expired from the start and the
        // wait ends at once.
        std::weak_ptr<OpcUaManager> watched = collection;
        collection.reset();
        // Restarts and pauses run on threads of their own that hold the manager until they end.
        EXPECT_TRUE(waitUntil([&] { return watched.expired(); }, std::chrono::seconds(30)));
        buffer.reset();
        auto lock = globalConfig.getLock();
        globalConfig = GlobalConfig();
    }

    // Uses bufferSettings as they are now. Calling it again replaces only the fixture's pointer;
    // the manager has to be given the new buffer with setLocalBuffer.
    void openBuffer()
    {
        buffer = TEV::kzl::LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(bufferSettings).isGood());
    }

    static NodeOpcUaServer::Options plantServer(std::vector<std::string> extraSetups = {})
    {
        NodeOpcUaServer::Options options;
        options.setupModules.push_back(setupModule("plant-variables.js"));
        for (const auto& name : extraSetups) {
            options.setupModules.push_back(setupModule(name));
        }
        return options;
    }

    // A server record of collector configuration 1 with the JSON options; its id.
    uint32_t addServer(const std::string& name, const std::string& endpointUrl, const std::string& json = "{}",
                       bool active = true)
    {
        Server server;
        server.name = name;
        server.endpointUrl = endpointUrl;
        server.json = json;
        server.active = active;
        // The id is read from the record after the call, so AddServer has to fill it in. EXPECT is
        // used because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(configDb.manager->AddServer(server, 1));
        return server.id;
    }

    struct VariableWanted {
        std::string nodeId;
        bool active = true;
        double publishingInterval = 200.0;
        uint16_t queueSize = 2;
    };

    // Adds the variables to the server (group "Line"); their ids in the same order.
    std::vector<uint32_t> addVariables(uint32_t serverId, const std::vector<VariableWanted>& wanted)
    {
        // Zero means that no group exists yet. The first call creates it, and later calls reuse
        // it, also for other servers.
        if (groupId == 0) {
            VariableGroup group;
            group.name = "Line";
            EXPECT_TRUE(configDb.manager->AddVariableGroup(group));
            groupId = group.id;
        }
        std::vector<LoggingVariable> records;
        for (const auto& variableWanted : wanted) {
            LoggingVariable variable;
            variable.serverId = serverId;
            variable.groupId = groupId;
            variable.opcNodeId = variableWanted.nodeId;
            variable.displayName = variableWanted.nodeId;
            variable.active = variableWanted.active;
            variable.publishingInterval = variableWanted.publishingInterval;
            // Sampling at 50 against the default publishing interval of 200 gives about four
            // samples per cycle, more than the default queue of 2 can hold.
            variable.samplingInterval = 50.0;
            variable.queueSize = variableWanted.queueSize;
            records.push_back(variable);
        }
        EXPECT_TRUE(configDb.manager->AddLoggingVariables(records));
        std::vector<uint32_t> ids;
        ids.reserve(records.size());
        for (const auto& record : records) {
            ids.push_back(record.id);
        }
        return ids;
    }

    // For example, values(2) asks for ns=1;s=Value1 and ns=1;s=Value2, with the defaults of
    // VariableWanted for the rest.
    static std::vector<VariableWanted> values(int count)
    {
        std::vector<VariableWanted> wanted;
        for (int i = 1; i <= count; ++i) {
            wanted.push_back({"ns=1;s=Value" + std::to_string(i)});
        }
        return wanted;
    }

    // The records the buffer holds, handed out and given back again.
    std::vector<TEV::kzl::StorageUnit> bufferedRecords()
    {
        std::vector<TEV::kzl::StorageUnit> all;
        std::atomic<bool> cancel{false};
        TEV::kzl::LocalbufferManager::UnitsPtr units;
        // The units are copied before the batch is given back, so the records stay in the buffer
        // for a later read. A failed read gives an empty list.
        if (buffer->ReadBatch(1000000, 0, units, cancel).isGood() && units) {
            all = *units;
            buffer->CancelReadBatch(units);
        }
        return all;
    }

    // Members are destroyed in reverse order, so the log capture and the temporary folder outlive
    // the database, the buffer and the manager.
    LogCapture log;
    TempFolder folder{"collection"};
    SqliteConfigDbManager configDb;
    TEV::kzl::LocalBufferSettings bufferSettings;
    std::shared_ptr<TEV::kzl::LocalbufferManager> buffer;
    std::shared_ptr<OpcUaManager> collection;
    uint32_t groupId = 0;
};

} // namespace quarvo::test
