// The program collecting from the node-opcua test server into each back end, configured through
// its REST API on a fresh configuration database as a user configures it: every kind of value a
// server sends is stored or set aside once, the counters agree, and values of a plain variable
// keep flowing meanwhile; variables added without a group are written under their own names; a
// failing back end writes only a few lines a minute.

#include "ProgramRestClient.h"
#include "ProgramRun.h"

#include "core/Helper.h"
#include "peers/InfluxDbServer.h"
#include "peers/KafkaMockCluster.h"
#include "peers/MariaDbServer.h"
#include "peers/MosquittoBroker.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/KafkaTopicReader.h"
#include "support/CommandOutput.h"
#include "support/HexBytes.h"

#include <opcua/types/DateTime.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarvo::test::NodeOpcUaServer;
using quarvo::test::ProgramRestClient;
using quarvo::test::ProgramRun;
namespace fs = boost::filesystem;

// The variables of the setup module every-type-variables.js that keep their value.
const std::vector<std::string> kindsOfValue = {"Boolean",         "SByte",          "Byte",         "Int16",
                                               "UInt16",          "Int32",          "UInt32",       "Int64",
                                               "UInt64",          "Float",          "Double",       "String",
                                               "DateTime",        "Guid",           "ByteString",   "XmlElement",
                                               "NodeId",          "ExpandedNodeId", "StatusCode",   "QualifiedName",
                                               "LocalizedText",   "Range",          "BuildInfo",    "DiagnosticInfo",
                                               "BooleanArray",    "Int32Array",     "DoubleArray",  "StringArray",
                                               "StatusCodeArray", "GuidArray",      "RangeArray",   "VariantArray",
                                               "EmptyArray",      "Matrix",         "Null",         "BadNoValue",
                                               "BadWithValue",    "EUInformation",  "StringWithNul"};

// The standard's structures of the setup module with their members, as their JSON text reads.
std::map<std::string, nlohmann::json> expectedStructures()
{
    TEV::OpcUa::DateTime buildDate;
    buildDate.fromMillisecondsSinceUnixEpoch(1714557600250);
    const nlohmann::json range = {{"Low", -5.5}, {"High", 99.25}};
    return {
        {"Range", range},
        {"RangeArray", nlohmann::json::array({range, range})},
        {"BuildInfo",
         {{"ProductUri", ""},
          {"ManufacturerName", ""},
          {"ProductName", "quarvo"},
          {"SoftwareVersion", "1.2"},
          {"BuildNumber", "7"},
          {"BuildDate", buildDate.toString()}}},
        {"EUInformation",
         {{"NamespaceUri", "http://www.opcfoundation.org/UA/units/un/cefact"},
          {"UnitId", 4408652},
          {"DisplayName", {{"locale", ""}, {"text", "°C"}}},
          {"Description", {{"locale", ""}, {"text", "degree Celsius"}}}}},
    };
}

// One value as a back end keeps it: the variable it names (empty where the record does not name
// it, as a payload on a shared topic), the tags beside it, its number and its text.
struct StoredValue {
    std::string variableId;
    std::map<std::string, std::string> tags;
    std::optional<std::string> number;
    std::optional<std::string> text;
};

std::string describe(const std::vector<StoredValue>& values)
{
    std::string text;
    for (const auto& value : values) {
        text.append("[").append(value.variableId).append("]");
        for (const auto& [key, tag] : value.tags) {
            text.append(" ").append(key).append("=").append(tag);
        }
        text.append(" number ").append(value.number.value_or("-")).append(" text ");
        text.append(value.text
                        ? nlohmann::json(*value.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        : std::string("-"));
        text.append("\n");
    }
    return text;
}

// One back end with what the test needs of its peer: the entry of the configuration file, the
// count of values the peer holds and the names the values were written under.
class BackEndPeer {
public:
    enum class Failure {
        None,
        // Nothing listens on the back end's port.
        Unreachable,
        // PostgreSQL: a values table of other columns, on which the connect's script fails.
        ForeignTable,
        // PostgreSQL: the values table refuses every insert as not permitted.
        RefusedWrites,
    };

    explicit BackEndPeer(const std::string& type, Failure failure = Failure::None) : type(type), failure(failure)
    {
        static std::atomic<int> made{0};
        // Runs of other test programs may share a peer: each run writes into a database of its own.
        database = "quarvo_kinds_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
        if (failure == Failure::Unreachable) {
            unreachablePort = NodeOpcUaServer::freeLoopbackPort();
        } else if (type == "MQTT") {
            // One line per message, the payload in hexadecimal: payloads may hold line breaks.
            subscriber = std::make_unique<quarvo::test::MosquittoSubscriber>(
                quarvo::test::MosquittoBroker::shared().plainPort(),
                std::vector<std::string>{"-t", "#", "-q", "1", "-F", "%t %x"});
            EXPECT_TRUE(subscriber->waitSubscribed());
        } else if (type == "Kafka") {
            kafka = std::make_unique<quarvo::test::KafkaMockCluster>();
            kafka->createTopic("Plant", 1);
        } else if (type == "PostgreSQL") {
            const auto& server = quarvo::test::PostgreSqlServer::shared();
            database = quarvo::test::PostgreSqlServer::shared().createDatabase();
            if (failure == Failure::ForeignTable) {
                server.psql("CREATE TABLE \"values\" (unrelated integer)", database);
            } else if (failure == Failure::RefusedWrites) {
                std::string script;
                TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql",
                                                   script);
                TEV::kzl::Helper::replaceAll(script, "[TableName]", "\"values\"");
                TEV::kzl::Helper::replaceAll(script, "[IndexName]", "values_sourceid_time");
                TEV::kzl::Helper::replaceAll(script, "[DisplayNameColumn]", "display_name");
                TEV::kzl::Helper::replaceAll(script, "[ValueType]", "REAL");
                EXPECT_EQ(server.psql(script, database), "");
                EXPECT_EQ(server.psql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                                      "'writes are not permitted' USING ERRCODE = '42501'; END $$ LANGUAGE plpgsql; "
                                      "CREATE TRIGGER refuse BEFORE INSERT ON \"values\" FOR EACH ROW EXECUTE "
                                      "FUNCTION refuse();",
                                      database),
                          "");
            }
        } else if (type == "MySQL") {
            quarvo::test::MariaDbServer::shared().query("CREATE DATABASE " + database);
        } else if (type == "InfluxDb") {
            quarvo::test::InfluxDbServer::shared().query("CREATE DATABASE " + database);
        }
    }

    static bool skipHere(const std::string& type)
    {
        return (type == "PostgreSQL" && quarvo::test::PostgreSqlServer::skipHere()) ||
               (type == "MySQL" && quarvo::test::MariaDbServer::skipHere()) ||
               (type == "InfluxDb" && quarvo::test::InfluxDbServer::skipHere());
    }

    // The back end's entry in "timeSeriesDataBases".
    nlohmann::json settings() const
    {
        nlohmann::json entry{{"type", type}, {"displayName", type}, {"maxWriteInterval", 100}};
        if (failure == Failure::Unreachable) {
            entry.update({{"host", "127.0.0.1"},
                          {"port", unreachablePort},
                          {"userName", "quarvo"},
                          {"password", "unused"},
                          {"dbName", "quarvo"}});
            if (type == "InfluxDb") {
                entry["version"] = "1.6";
            }
        } else if (type == "SQLite") {
            entry["path"] = "./data/values.db";
        } else if (type == "PostgreSQL") {
            const auto& server = quarvo::test::PostgreSqlServer::shared();
            entry.update({{"host", server.host()},
                          {"port", server.port()},
                          {"userName", server.user()},
                          {"password", server.password()},
                          {"dbName", database}});
        } else if (type == "MySQL") {
            const auto& server = quarvo::test::MariaDbServer::shared();
            entry.update({{"host", server.host()},
                          {"port", server.port()},
                          {"userName", server.user()},
                          {"password", server.password()},
                          {"dbName", database}});
        } else if (type == "InfluxDb") {
            const auto& server = quarvo::test::InfluxDbServer::shared();
            entry.update({{"host", server.host()},
                          {"port", server.port()},
                          {"userName", server.user()},
                          {"password", server.password()},
                          {"dbName", database},
                          {"version", "1.6"}});
        } else if (type == "MQTT") {
            entry.update({{"host", "127.0.0.1"}, {"port", quarvo::test::MosquittoBroker::shared().plainPort()}});
        } else if (type == "Kafka") {
            entry.update({{"host", kafka->host()}, {"port", kafka->port()}});
        }
        return entry;
    }

    // The values the peer holds, each under the name it was written under (a table and variable,
    // a measurement, a topic).
    std::multiset<std::string> stored(const quarvo::test::TempFolder& folder) const
    {
        std::multiset<std::string> names;
        const auto addRows = [&](const std::string& rows) {
            std::istringstream lines(rows);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty()) {
                    names.insert(line);
                }
            }
        };
        const std::string select = "SELECT sourceid FROM ";
        if (type == "SQLite") {
            addRows(quarvo::test::sqliteShell(folder.file("data/values.db"), select + "\"values\""));
        } else if (type == "PostgreSQL") {
            addRows(quarvo::test::PostgreSqlServer::shared().psql(select + "\"values\"", database));
        } else if (type == "MySQL") {
            addRows(quarvo::test::MariaDbServer::shared().query(select + "`values`", database));
        } else if (type == "InfluxDb") {
            // Every row of every series is one point; the series' name and tags name it.
            const auto reply = nlohmann::json::parse(
                quarvo::test::InfluxDbServer::shared().query("SELECT * FROM /.*/", database), nullptr, false);
            if (reply.is_object() && reply.contains("results")) {
                for (const auto& series : reply["results"][0].value("series", nlohmann::json::array())) {
                    for (size_t row = 0; row < series["values"].size(); ++row) {
                        names.insert(series["name"].get<std::string>());
                    }
                }
            }
        } else if (type == "MQTT") {
            for (const auto& line : subscriber->lines()) {
                names.insert(line.substr(0, line.find(' ')));
            }
        } else if (type == "Kafka") {
            for ([[maybe_unused]] const auto& message :
                 quarvo::test::readTopic(kafka->bootstrapServers(), "Plant", 1, std::chrono::seconds(2))) {
                names.insert("Plant");
            }
        }
        return names;
    }

    // Every value the peer holds, with what it keeps of it.
    std::vector<StoredValue> storedValues(const quarvo::test::TempFolder& folder) const
    {
        std::vector<StoredValue> values;
        if (type == "SQLite" || type == "PostgreSQL" || type == "MySQL") {
            std::string rows;
            if (type == "SQLite") {
                rows = quarvo::test::sqliteShell(folder.file("data/values.db"),
                                                 "SELECT sourceid, int_value IS NULL, int_value, string_value IS "
                                                 "NULL, hex(string_value) FROM \"values\"");
            } else if (type == "PostgreSQL") {
                rows = quarvo::test::PostgreSqlServer::shared().psql(
                    "SELECT sourceid, int_value IS NULL, int_value, string_value IS NULL, "
                    "encode(convert_to(string_value, 'UTF8'), 'hex') FROM \"values\"",
                    database);
            } else {
                rows =
                    quarvo::test::MariaDbServer::shared().query("SELECT sourceid, int_value IS NULL, int_value, "
                                                                "string_value IS NULL, HEX(CONVERT(string_value USING "
                                                                "utf8mb4)) FROM "
                                                                "`values`",
                                                                database);
            }
            std::istringstream lines(rows);
            for (std::string line; std::getline(lines, line);) {
                std::vector<std::string> columns;
                std::istringstream fields(line);
                for (std::string field; std::getline(fields, field, '|');) {
                    columns.push_back(field);
                }
                columns.resize(5);
                const auto isTrue = [](const std::string& flag) { return flag == "1" || flag == "t"; };
                StoredValue value{columns[0], {}, {}, {}};
                if (!isTrue(columns[1])) {
                    value.number = columns[2];
                }
                if (!isTrue(columns[3])) {
                    const auto bytes = quarvo::test::fromHex(columns[4]);
                    value.text = std::string(bytes.begin(), bytes.end());
                }
                values.push_back(std::move(value));
            }
        } else if (type == "InfluxDb") {
            const auto reply = nlohmann::json::parse(
                quarvo::test::InfluxDbServer::shared().query("SELECT * FROM /.*/", database), nullptr, false);
            if (reply.is_object() && reply.contains("results")) {
                for (const auto& series : reply["results"][0].value("series", nlohmann::json::array())) {
                    const auto& columns = series["columns"];
                    for (const auto& row : series["values"]) {
                        StoredValue value;
                        for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
                            const std::string column = columns[i].get<std::string>();
                            if (row[i].is_null() || column == "time" || column == "q" || column == "t") {
                                continue;
                            }
                            if (column == "n") {
                                value.variableId = row[i].get<std::string>();
                            } else if (column == "v") {
                                value.number = row[i].dump();
                            } else if (column == "sv") {
                                value.text = row[i].get<std::string>();
                            } else {
                                value.tags[column] = row[i].is_string() ? row[i].get<std::string>() : row[i].dump();
                            }
                        }
                        values.push_back(std::move(value));
                    }
                }
            }
        } else if (type == "MQTT") {
            for (const auto& line : subscriber->lines()) {
                const size_t space = line.find(' ');
                const auto bytes = quarvo::test::fromHex(space == std::string::npos ? "" : line.substr(space + 1));
                values.push_back({"", {}, {}, std::string(bytes.begin(), bytes.end())});
            }
        } else if (type == "Kafka") {
            for (const auto& message :
                 quarvo::test::readTopic(kafka->bootstrapServers(), "Plant", 1, std::chrono::seconds(2))) {
                values.push_back({"", {{"key", message.key}}, {}, message.payload});
            }
        }
        return values;
    }

    // The series keys of InfluxDB ("measurement,tag=value,..."), one a line.
    std::string influxSeries() const { return quarvo::test::InfluxDbServer::shared().query("SHOW SERIES", database); }

    const std::string type;
    const Failure failure;

private:
    std::string database;
    uint16_t unreachablePort = 0;
    std::unique_ptr<quarvo::test::MosquittoSubscriber> subscriber;
    std::unique_ptr<quarvo::test::KafkaMockCluster> kafka;
};

// One run of the program in a folder of its own, laid out as the README's run command leaves it.
class CollectingProgram {
public:
    CollectingProgram()
    {
        for (const auto& entry : fs::directory_iterator(quarvo::test::programFolder())) {
            const auto extension = entry.path().extension().string();
            if (extension == ".json" || extension == ".sql") {
                fs::copy_file(entry.path(), folder.path() / entry.path().filename());
            }
        }
    }

    // Starts the program on a fresh configuration database that knows only the back end, logs the
    // administrator in and adds the test server through the REST API.
    void start(const BackEndPeer& peer)
    {
        std::ofstream(folder.file("kinds.json")) << nlohmann::json{
            {"configDb", {{"type", "SQLite"}, {"path", "./data/kinds.db"}}},
            {"timeSeriesDataBases", {peer.settings()}}}.dump();
        const uint16_t port = NodeOpcUaServer::freeLoopbackPort();
        run = std::make_unique<ProgramRun>(folder, std::vector<std::string>{"kinds.json"},
                                           std::map<std::string, std::string>{{"KZL_PORT", std::to_string(port)},
                                                                              {"KZL_USER_PASSWORD", firstPassword}});
        ASSERT_TRUE(run->waitForOutput("OpcUaManager started.")) << run->output();
        rest = std::make_unique<ProgramRestClient>(port);
        ASSERT_TRUE(rest->logIn(firstPassword, "Changed-Pw-0815")) << run->output();
        const auto server = rest->post(
            "servers", {{"name", "Plant"}, {"endpoint_url", "opc.tcp://127.0.0.1:" + std::to_string(opcUaPort)}});
        ASSERT_TRUE(server.is_object() && server.contains("id")) << server.dump() << run->output();
        serverId = server["id"].get<int64_t>();
    }

    // Adds a variable as a user does, without naming a group.
    void addVariable(const std::string& nodeId, const std::string& displayName)
    {
        const auto added = rest->post("loggingNodes", {{"server_id", serverId},
                                                       {"opc_node_id", nodeId},
                                                       {"display_name", displayName},
                                                       {"sampling_interval", 50},
                                                       {"publishing_interval", 200}});
        ASSERT_TRUE(added.is_object() && added.contains("id")) << nodeId << ": " << added.dump();
        variableIds[displayName] = std::to_string(added["id"].get<int64_t>());
    }

    // Starts the test server once the collection has taken in the last configuration change (the
    // program checks for changes every second and restarts collection on one): a restart after
    // the first connect would deliver each unchanged value again.
    void startOpcServer(const NodeOpcUaServer::Options& options)
    {
        const auto starts = [&] {
            const std::string output = run->output();
            size_t count = 0;
            for (auto at = output.find("OpcUaManager started."); at != std::string::npos;
                 at = output.find("OpcUaManager started.", at + 1)) {
                ++count;
            }
            return count;
        };
        size_t last = starts();
        auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(quarvo::test::waitUntil(
            [&] {
                if (const size_t now = starts(); now != last) {
                    last = now;
                    changed = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - changed > std::chrono::seconds(4);
            },
            std::chrono::seconds(60)))
            << run->output();
        opcServer = std::make_unique<NodeOpcUaServer>(options);
    }

    struct Counts {
        int64_t collected = -1;
        int64_t stored = -1;
        int64_t lost = -1;
        bool operator==(const Counts&) const = default;
    };

    Counts counts() const
    {
        const auto status = rest->status();
        if (!status.is_object()) {
            return {};
        }
        return {status.value("totalCollectedValues", int64_t(-1)), status.value("totalStoredValues", int64_t(-1)),
                status.value("lostValues", int64_t(-1))};
    }

    // Waits until every collected value is stored or lost and the counts stay so for two seconds.
    Counts settledCounts(int64_t atLeastCollected)
    {
        Counts last;
        Counts settled;
        const bool done = quarvo::test::waitUntil(
            [&] {
                const Counts now = counts();
                const bool agree = now.collected >= atLeastCollected && now.collected == now.stored + now.lost;
                if (agree && now == last) {
                    settled = now;
                    return true;
                }
                last = agree ? now : Counts{};
                if (agree) {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                }
                return false;
            },
            std::chrono::seconds(180));
        EXPECT_TRUE(done) << "collected " << last.collected << ", stored " << last.stored << ", lost " << last.lost
                          << "\n"
                          << rest->status().dump() << "\n"
                          << run->output();
        return settled;
    }

    std::vector<std::string> rejectedLines() const
    {
        std::vector<std::string> lines;
        std::ifstream file(folder.file("data/Rejected values.txt"));
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    static NodeOpcUaServer::Options serverOptions(const std::string& module, uint16_t port)
    {
        NodeOpcUaServer::Options options;
        options.port = port;
        options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / module};
        return options;
    }

    quarvo::test::TempFolder folder{"quarvo-program"};
    // The test server starts on this port once its variables are configured, so that the first
    // connect subscribes to all of them at once and each value of a variable comes once.
    const uint16_t opcUaPort = NodeOpcUaServer::freeLoopbackPort();
    const std::string firstPassword = "Start-Pw-4711";
    std::unique_ptr<NodeOpcUaServer> opcServer;
    std::unique_ptr<ProgramRun> run;
    std::unique_ptr<ProgramRestClient> rest;
    int64_t serverId = 0;
    std::map<std::string, std::string> variableIds;
};

class ProgramCollectingTest : public ::testing::Test, protected CollectingProgram {};

class ProgramValueKindsTest : public ProgramCollectingTest, public ::testing::WithParamInterface<std::string> {
protected:
    // What the back end keeps of the values whose content is easily lost: each standard structure
    // and array of them with its members, a StatusCode as its exact code (InfluxDB: its text beside
    // it), an array of StatusCodes and a DiagnosticInfo as JSON with all they hold, a text with NUL
    // whole (PostgreSQL: each NUL as \u0000).
    void expectWholeContent(const BackEndPeer& peer)
    {
        const auto values = peer.storedValues(folder);
        const std::string all = describe(values);
        // The values of a variable: those that name it, or every value where none is named.
        const auto holds = [&](const std::string& kind, const std::function<bool(const StoredValue&)>& matches) {
            return std::any_of(values.begin(), values.end(), [&](const StoredValue& value) {
                return (value.variableId.empty() || value.variableId == variableIds[kind]) && matches(value);
            });
        };
        const auto isJson = [](const std::optional<std::string>& text, const nlohmann::json& expected) {
            return text && nlohmann::json::parse(*text, nullptr, false) == expected;
        };
        const bool influx = peer.type == "InfluxDb";

        const std::string timeout = "2148139008";
        const auto isTimeout = [&](const StoredValue& value) {
            if (influx) {
                return value.number == timeout && value.text == "The operation timed out.";
            }
            return value.number == timeout || value.text == timeout;
        };
        EXPECT_TRUE(holds("StatusCode", isTimeout)) << "BadTimeout as its code in\n" << all;

        // Values without a plain text keep their content as JSON: each code of an array exact, with
        // its text beside it (the last one BadTimeout with the overflow bit), and a DiagnosticInfo
        // with every member and its inner one.
        const auto code = [](uint32_t number, const std::string& text) {
            return nlohmann::json{{"Code", number}, {"Symbol", text}};
        };
        const nlohmann::json statusCodes = {code(0, "Good"), code(2148139008u, "The operation timed out."),
                                            code(2148140160u, "0x800a0480")};
        EXPECT_TRUE(holds("StatusCodeArray", [&](const StoredValue& value) { return isJson(value.text, statusCodes); }))
            << statusCodes.dump() << " in\n"
            << all;
        const nlohmann::json diagnosticInfo = {{"SymbolicId", 3},
                                               {"NamespaceUri", 1},
                                               {"Locale", 2},
                                               {"LocalizedText", 4},
                                               {"AdditionalInfo", "more"},
                                               {"InnerStatusCode", code(2148139008u, "The operation timed out.")},
                                               {"InnerDiagnosticInfo",
                                                {{"SymbolicId", -1},
                                                 {"NamespaceUri", -1},
                                                 {"Locale", -1},
                                                 {"LocalizedText", -1},
                                                 {"AdditionalInfo", "inner"},
                                                 {"InnerStatusCode", code(0, "Good")},
                                                 {"InnerDiagnosticInfo", nullptr}}}};
        EXPECT_TRUE(
            holds("DiagnosticInfo", [&](const StoredValue& value) { return isJson(value.text, diagnosticInfo); }))
            << diagnosticInfo.dump() << " in\n"
            << all;

        // InfluxDB keeps values as JSON text by default: there the text is the JSON string.
        const std::string withNul = peer.type == "PostgreSQL" ? "a\\u0000b" : std::string("a\0b", 3);
        const auto isWithNul = [&](const StoredValue& value) {
            return value.text == withNul || (influx && isJson(value.text, withNul));
        };
        EXPECT_TRUE(holds("StringWithNul", isWithNul)) << "a text with NUL in\n" << all;

        for (const auto& structure : expectedStructures()) {
            const std::string& kind = structure.first;
            const nlohmann::json& expected = structure.second;
            const bool whole = holds(kind, [&](const StoredValue& value) { return isJson(value.text, expected); });
            if (whole || !influx) {
                EXPECT_TRUE(whole) << kind << " with its content, " << expected.dump() << ", in\n" << all;
                continue;
            }
            // InfluxDB stores a structure member by member: each a point of its own, tagged with
            // the member's name.
            EXPECT_EQ(storedMembers(values, variableIds[kind]), expectedMembers(expected))
                << kind << " by its members in\n"
                << all;
        }
    }

    // The leaves of a structure's JSON as "name=value", sorted.
    static std::multiset<std::string> expectedMembers(const nlohmann::json& expected)
    {
        std::multiset<std::string> members;
        const std::function<void(const std::string&, const nlohmann::json&)> walk = [&](const std::string& name,
                                                                                        const nlohmann::json& node) {
            if (node.is_object() || node.is_array()) {
                for (const auto& [key, member] : node.items()) {
                    walk(node.is_object() ? key : name, member);
                }
            } else {
                members.insert(name + "=" + (node.is_string() ? node.get<std::string>() : node.dump()));
            }
        };
        walk("", expected);
        return members;
    }

    // The members InfluxDB holds of a variable: the name of the deepest level tag and the value.
    static std::multiset<std::string> storedMembers(const std::vector<StoredValue>& values, const std::string& id)
    {
        std::multiset<std::string> members;
        for (const auto& value : values) {
            if (value.variableId != id) {
                continue;
            }
            std::string name;
            int deepest = 0;
            for (const auto& [key, tag] : value.tags) {
                const std::string prefix = "fieldKeyLevel";
                if (key.rfind(prefix, 0) == 0 && key.find("Index") == std::string::npos) {
                    const int level = std::stoi(key.substr(prefix.size()));
                    if (level > deepest) {
                        deepest = level;
                        name = tag;
                    }
                }
            }
            members.insert(name + "=" + value.number.value_or(value.text.value_or("")));
        }
        return members;
    }
};

TEST_P(ProgramValueKindsTest, EveryKindOfValueIsStoredOrSetAsideOnceWhileAPlainVariableKeepsFlowing)
{
    if (BackEndPeer::skipHere(GetParam())) {
        GTEST_SKIP() << GetParam() << " is not installed";
    }
    BackEndPeer peer(GetParam());
    auto options = serverOptions("every-type-variables.js", opcUaPort);
    // The plain variable changes 150 times, once every 100 ms, from the program's first session on.
    options.settings = {"plainValues=150"};
    ASSERT_NO_FATAL_FAILURE(start(peer));
    for (const auto& kind : kindsOfValue) {
        ASSERT_NO_FATAL_FAILURE(addVariable("ns=1;s=Types." + kind, kind));
    }
    ASSERT_NO_FATAL_FAILURE(addVariable("ns=1;s=Types.Plain", "Plain"));
    ASSERT_NO_FATAL_FAILURE(startOpcServer(options));

    ASSERT_TRUE(quarvo::test::waitUntil([&] { return opcServer->output().find("PLAIN DONE") != std::string::npos; },
                                        std::chrono::seconds(120)))
        << opcServer->output();
    const Counts settled = settledCounts(static_cast<int64_t>(kindsOfValue.size()) + 20);
    ASSERT_GE(settled.collected, 0);
    const auto stored = peer.stored(folder);
    const auto rejected = rejectedLines();
    std::string rejectedText;
    for (const auto& line : rejected) {
        rejectedText += line + "\n";
    }
    std::cout << GetParam() << ": " << settled.collected << " values collected, " << settled.stored << " stored, "
              << settled.lost << " set aside" << std::endl;
    // Each value is in the back end or set aside with its reason, once.
    EXPECT_EQ(static_cast<int64_t>(stored.size()), settled.stored) << rejectedText << run->output();
    EXPECT_EQ(static_cast<int64_t>(rejected.size()), settled.lost) << rejectedText << run->output();
    // Only values of the kinds may be set aside, and the plain variable's values all flowed.
    EXPECT_LE(settled.lost, static_cast<int64_t>(kindsOfValue.size())) << rejectedText;
    if (GetParam() == "SQLite" || GetParam() == "PostgreSQL" || GetParam() == "MySQL") {
        std::set<std::string> kindsStored;
        size_t plainStored = 0;
        for (const auto& id : stored) {
            plainStored += id == variableIds["Plain"] ? 1 : 0;
            kindsStored.insert(id);
        }
        EXPECT_GE(plainStored, 20u);
        for (const auto& kind : kindsOfValue) {
            const std::string& id = variableIds[kind];
            const bool setAside = std::any_of(rejected.begin(), rejected.end(), [&](const std::string& line) {
                return line.find("variable " + id + " ") != std::string::npos;
            });
            EXPECT_EQ(stored.count(id) + (setAside ? 1 : 0), 1u) << kind << "\n" << rejectedText;
        }
    }
    EXPECT_NO_FATAL_FAILURE(expectWholeContent(peer));

    EXPECT_EQ(run->output().find("exception in queue processing"), std::string::npos) << run->output();
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
    // The library's log, complete once the program has ended: the standard's structures expand
    // without a definition read from the server, so none is missing.
    std::string missingDefinitions;
    bool logFound = false;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
        if (entry.path().filename() == "sdk-log.txt") {
            logFound = true;
            std::ifstream file(entry.path().string());
            for (std::string line; std::getline(file, line);) {
                if (line.find("could not find type definition for id") != std::string::npos) {
                    missingDefinitions += line + "\n";
                }
            }
        }
    }
    EXPECT_TRUE(logFound);
    EXPECT_EQ(missingDefinitions, "");
}

// Variables added through the REST API name no group: on a fresh configuration database they land
// in the Default Group, and the back ends that name what they write after the variable's server,
// group and variable write each under its own name and store every value.
class ProgramNamingTest : public ProgramValueKindsTest {};

TEST_P(ProgramNamingTest, VariablesAddedThroughTheApiAreWrittenUnderTheirOwnNames)
{
    if (BackEndPeer::skipHere(GetParam())) {
        GTEST_SKIP() << GetParam() << " is not installed";
    }
    BackEndPeer peer(GetParam());
    auto options = serverOptions("every-type-variables.js", opcUaPort);
    options.settings = {"plainValues=50"};
    ASSERT_NO_FATAL_FAILURE(start(peer));
    const std::vector<std::string> names = {"Plain", "Double", "Int32", "String"};
    for (const auto& name : names) {
        ASSERT_NO_FATAL_FAILURE(addVariable("ns=1;s=Types." + name, name));
    }
    ASSERT_NO_FATAL_FAILURE(startOpcServer(options));
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return opcServer->output().find("PLAIN DONE") != std::string::npos; },
                                        std::chrono::seconds(120)))
        << opcServer->output();
    const Counts settled = settledCounts(20);
    EXPECT_EQ(settled.lost, 0) << run->output();
    EXPECT_EQ(settled.stored, settled.collected);
    const auto stored = peer.stored(folder);
    EXPECT_EQ(static_cast<int64_t>(stored.size()), settled.stored) << run->output();
    std::string written;
    for (const auto& name : std::set<std::string>(stored.begin(), stored.end())) {
        written += name + "\n";
    }
    EXPECT_EQ(stored.count("Unknown"), 0u) << written;
    if (GetParam() == "MQTT" || GetParam() == "Kafka") {
        // The default topic is the server's name.
        EXPECT_EQ(stored.count("Plant"), stored.size()) << written;
    } else {
        const std::string series = peer.influxSeries();
        EXPECT_EQ(series.find("nknown"), std::string::npos) << series;
        // The measurement is the server's name, the tag the variable's id.
        for (const auto& name : names) {
            EXPECT_NE(series.find("\"Plant,n=" + variableIds[name] + "\""), std::string::npos) << name << "\n"
                                                                                               << series;
        }
    }
    EXPECT_EQ(run->output().find("Failed to get topic name"), std::string::npos) << run->output();
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ProgramValueKindsTest,
                         ::testing::Values("SQLite", "PostgreSQL", "MySQL", "InfluxDb", "MQTT", "Kafka"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(BackEnds, ProgramNamingTest, ::testing::Values("InfluxDb", "MQTT", "Kafka"),
                         [](const auto& info) { return info.param; });

// Back ends that fail for a minute while values come in, each in a program of its own: the log
// gets each error once and then a summary, not a line per attempt.
TEST(ProgramLogVolumeTest, FailingBackEndsWriteOnlyAFewLinesAMinute)
{
    using Failure = BackEndPeer::Failure;
    struct Case {
        std::string name;
        std::string type;
        Failure failure;
    };
    std::vector<Case> cases = {{"PostgreSQL unreachable", "PostgreSQL", Failure::Unreachable},
                               {"PostgreSQL with a table of other columns", "PostgreSQL", Failure::ForeignTable},
                               {"PostgreSQL refusing every insert", "PostgreSQL", Failure::RefusedWrites},
                               {"InfluxDB unreachable", "InfluxDb", Failure::Unreachable},
                               {"MQTT broker unreachable", "MQTT", Failure::Unreachable},
                               {"Kafka unreachable", "Kafka", Failure::Unreachable}};
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        std::erase_if(cases, [](const Case& c) { return c.failure != Failure::Unreachable; });
    }
    std::vector<std::unique_ptr<BackEndPeer>> peers;
    std::vector<std::unique_ptr<CollectingProgram>> programs;
    auto options = CollectingProgram::serverOptions("every-type-variables.js", 0);
    options.settings = {"plainValues=100000"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers.push_back(std::make_unique<BackEndPeer>(c.type, c.failure));
        programs.push_back(std::make_unique<CollectingProgram>());
        auto& program = *programs.back();
        ASSERT_NO_FATAL_FAILURE(program.start(*peers.back()));
        ASSERT_NO_FATAL_FAILURE(program.addVariable("ns=1;s=Types.Plain", "Plain"));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        options.port = programs[i]->opcUaPort;
        ASSERT_NO_FATAL_FAILURE(programs[i]->startOpcServer(options));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(
            quarvo::test::waitUntil([&] { return programs[i]->counts().collected >= 20; }, std::chrono::seconds(60)))
            << cases[i].name << "\n"
            << programs[i]->run->output();
    }

    // The span whose lines are counted: a minute of failures. The application log's lines begin
    // with their local time, "[12/14/26 23:11:30.999]".
    const auto localTime = [] {
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm parts{};
        ::localtime_r(&now, &parts);
        char text[32];
        std::strftime(text, sizeof text, "[%m/%d/%y %H:%M:%S", &parts);
        return std::string(text);
    };
    std::vector<size_t> before;
    before.reserve(programs.size());
    for (const auto& program : programs) {
        before.push_back(program->run->output().size());
    }
    const std::string from = localTime();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const std::string to = localTime();

    const auto joined = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        return text;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& program = *programs[i];
        const auto counts = program.counts();
        EXPECT_EQ(counts.stored, 0) << "the back end was to fail";
        EXPECT_GE(counts.collected, 200) << "values kept coming";
        std::istringstream added(program.run->output().substr(before[i]));
        std::vector<std::string> printed;
        for (std::string line; std::getline(added, line);) {
            printed.push_back(line);
        }
        EXPECT_LE(printed.size(), 6u) << joined(printed);
        ::kill(program.run->pid, SIGTERM);
        EXPECT_EQ(program.run->waitForExit(), 0) << program.run->output();

        // The application log, complete once the program has ended.
        std::vector<std::string> logged;
        bool logFound = false;
        for (const auto& entry : fs::recursive_directory_iterator(program.folder.path())) {
            if (entry.path().filename() == "app-log.txt") {
                logFound = true;
                std::ifstream file(entry.path().string());
                for (std::string line; std::getline(file, line);) {
                    if (line.compare(0, from.size(), from) >= 0 && line.compare(0, to.size(), to) < 0) {
                        logged.push_back(line);
                    }
                }
            }
        }
        EXPECT_TRUE(logFound);
        EXPECT_LE(logged.size(), 6u) << joined(logged);
    }
}

} // namespace
