// The server's OPC Binary type dictionaries read on connect, against node-opcua.
#include "TestConfiguration.h"
#include "TestConnection.h"

#include <peers/NodeOpcUaServer.h>
#include <support/LogCapture.h>
#include <support/TempFolder.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using quarvo::test::TestConnection;

namespace {

namespace fs = std::filesystem;

// A working folder of its own with the standard's dictionary files the connect reads first; the
// library's log folder (and so the dictionary files written at debug level) lies below it.
class WorkingFolder {
public:
    WorkingFolder() : previous(fs::current_path())
    {
        for (const char* file : {"Opc.Ua.xml", "Opc.Ua.Di.xml"}) {
            fs::copy_file(fs::path(QUARVO_PROGRAM_DIR) / file, root() / file);
        }
        fs::current_path(root());
    }
    ~WorkingFolder() { fs::current_path(previous); }

    fs::path root() const { return fs::path(folder.path().string()); }

private:
    quarvo::test::TempFolder folder{"type-dictionaries"};
    fs::path previous;
};

fs::path setupModule(const char* name) { return fs::path(QUARVO_TESTS_DIR) / "peers" / "setup" / name; }

// One connect with `readXmlTypeDictionaryOnConnect` to a test server of the given options, from
// a working folder of its own, its log lines captured.
struct DictionaryConnect {
    explicit DictionaryConnect(const quarvo::test::NodeOpcUaServer::Options& options) : server(options)
    {
        ClientConfiguration configuration = quarvo::test::plainSessionConfiguration(server.endpointUrl());
        configuration.readXmlTypeDictionaryOnConnect = true;
        connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        result = connection->connect(nullptr).get();
    }

    quarvo::test::NodeOpcUaServer server;
    WorkingFolder folder;
    quarvo::test::LogCapture capture;
    std::shared_ptr<TestConnection> connection;
    OperationResult result;
};

TEST(ConnectionTypeDictionaryTest, StandardAndDeviceIntegrationDictionaries)
{
    quarvo::test::NodeOpcUaServer::Options options;
    options.nodesets = {"di"};
    DictionaryConnect run(options);
    auto& [server, folder, capture, connection, result] = run;
    ASSERT_TRUE(result.isGood()) << result.toString();

    EXPECT_TRUE(capture.contains(spdlog::level::info, "XML data type definitions."));
    const auto manager = connection->getNamespaceManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getTypeName(NodeId(298, 0)), QualifiedName("Argument", 0));
    const uint16_t di = manager->getIndexByUri("http://opcfoundation.org/UA/DI/");
    ASSERT_NE(di, 0);
    const auto fetchResult = manager->getTypeDefinition(QualifiedName("FetchResultDataType", di));
    ASSERT_TRUE(fetchResult);
    EXPECT_EQ(fetchResult->name.namespaceIndex, di);
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

// A dictionary served as text is left out with its line; at debug level every stored dictionary is
// written into the log folder, a display name of "../../x" included, and nothing outside it.
TEST(ConnectionTypeDictionaryTest, DictionaryOfAnotherTypeAndDebugFiles)
{
    quarvo::test::NodeOpcUaServer::Options options;
    options.setupModules = {setupModule("extra-type-dictionaries.js")};
    DictionaryConnect run(options);
    auto& [server, folder, capture, connection, result] = run;
    ASSERT_TRUE(result.isGood()) << result.toString();
    EXPECT_TRUE(capture.contains(spdlog::level::err, "has data type String different than expected type ByteString."));

    const fs::path logs = folder.root() / "data" / "logs";
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(folder.root())) {
        if (entry.path().extension() == ".xml" && entry.path().parent_path() != folder.root()) {
            EXPECT_EQ(entry.path().parent_path(), logs) << entry.path();
            written.push_back(entry.path().filename().string());
        }
    }
    EXPECT_FALSE(fs::exists(folder.root() / "x.xml"));
    EXPECT_FALSE(fs::exists(folder.root().parent_path() / "x.xml"));
    const std::string escaping = connection->GetName() + "." + ".._.._x" + ".xml";
    EXPECT_NE(std::find(written.begin(), written.end(), escaping), written.end())
        << "files: " << ::testing::PrintToString(written);
    // The String dictionary is neither stored nor written.
    for (const std::string& name : written) {
        EXPECT_EQ(name.find("StringDictionary"), std::string::npos) << name;
    }
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

TEST(ConnectionTypeDictionaryTest, UnparsableDictionaryFailsTheConnect)
{
    quarvo::test::NodeOpcUaServer::Options options;
    options.setupModules = {setupModule("unparsable-type-dictionary.js")};
    DictionaryConnect run(options);
    auto& [server, folder, capture, connection, result] = run;
    EXPECT_TRUE(result.code != StatusCode::Good) << result.toString();
    EXPECT_TRUE(connection->isDisconnected());
    EXPECT_FALSE(connection->getNamespaceManager());
    EXPECT_TRUE(capture.contains(spdlog::level::trace, ": Parsed XML data type definition #0"));
    EXPECT_TRUE(capture.contains(spdlog::level::trace, ": Failed to parse XML data type definition #"));
    EXPECT_TRUE(capture.contains(spdlog::level::critical, ": Failed to parse XML data type definition #"));
}

} // namespace
