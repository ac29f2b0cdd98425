/*
 * Checks how a back end turns its type and its JSON options text into settings. The tests build an
 * OptionsBackend from backendSettings(type, options), run Init where the options have to be read,
 * and then compare fields or getLastError(). The option values and the template checks are tables
 * with a new back end per row, so nothing carries over from one row to the next. The last two
 * tests cover ResetSettings, which reads new options into an existing back end, and accessors that
 * need no Init.
 */
#include "support/TestBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <opcua/types/DateTime.h>

using quarvo::test::backendSettings;
using quarvo::test::OptionsBackend;
using Mode = DbSettings::NameGenerationMode;
using TEV::OpcUa::DateTime;

namespace {

// The getters are read once before Init, to fix the state of a new back end, and the options
// afterwards. The last error must still be empty at the end: an option left out is not an error.
TEST(TimeSeriesDbOptionsTest, EmptyOptionsGiveTheDefaults)
{
    OptionsBackend backend(backendSettings("PostgreSQL", "{}"));
    EXPECT_FALSE(backend.isConnected());
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::Unknown);
    EXPECT_FALSE(backend.GetNeedRestart());
    EXPECT_EQ(backend.getLastError(), "");
    ASSERT_TRUE(backend.Init(false, false));
    EXPECT_EQ(backend.measurementMode, "[TN]");
    EXPECT_EQ(backend.defaultVariableTag, "[VariableId]");
    EXPECT_EQ(backend.defaultTagName, "n");
    EXPECT_EQ(backend.precision, "ms");
    EXPECT_EQ(backend.timestampPrecision, DateTime::Milliseconds);
    EXPECT_EQ(backend.timestampFormat, TimeSeriesDb::TimestampFormat::Default);
    EXPECT_EQ(backend.timestampSeparator, ' ');
    // This is the null character, not the digit '0'.
    EXPECT_EQ(backend.timestampPostfix, 0);
    EXPECT_EQ(backend.templateKeyField, "Key");
    EXPECT_EQ(backend.templateValueField, "Value");
    EXPECT_EQ(backend.templateTimestampField, "Timestamp");
    EXPECT_TRUE(backend.useKeyInMessages);
    EXPECT_TRUE(backend.writeVariableDataType);
    EXPECT_TRUE(backend.timeFormatSeparateMicroseconds);
    // The default depends on the type: PostgreSQL gets 1000 here, while the first row of the
    // option table expects 10000 for Kafka.
    EXPECT_EQ(backend.reconnectInterval, 1000u);
    EXPECT_EQ(backend.storeJsonValuesInColumn, "string_value");
    EXPECT_FALSE(backend.getOptionStoreClientTimestamp());
    EXPECT_EQ(backend.getLastError(), "");
}

// One row of the option table: a back end of this type is built with these options, and check
// looks at the fields that the row is about.
struct OptionCase {
    const char* name;
    const char* type;
    const char* options;
    // The table's generic lambdas are instantiated with OptionsBackend through this signature.
    // They use EXPECT rather than ASSERT, so one failed comparison does not hide the next.
    std::function<void(OptionsBackend&)> check;
};

// Init must succeed for every row, also for a wrong precision and for text that is not JSON: such
// input falls back to the defaults instead of stopping the back end.
TEST(TimeSeriesDbOptionsTest, OptionTable)
{
    // Some rows differ in one detail on purpose. A reconnectInterval of 200 becomes 1000 for Kafka
    // too, so the floor is separate from Kafka's default of 10000. Of "plant//" one slash goes and
    // "plant/" stays. A decimal format is emptied when it is too long or has no braces.
    // [ClientTimestamp] in the payload template switches the client timestamp on for Kafka but not
    // for SQLite, where the option has to do it. An empty tagsTemplate counts as not set for
    // InfluxDb.
    const std::vector<OptionCase> cases = {
        {"kafka reconnect default", "Kafka", "{}", [](auto& b) { EXPECT_EQ(b.reconnectInterval, 10000u); }},
        {"reconnect floor", "PostgreSQL", R"({"reconnectInterval": 200})",
         [](auto& b) { EXPECT_EQ(b.reconnectInterval, 1000u); }},
        {"reconnect floor kafka", "Kafka", R"({"reconnectInterval": 200})",
         [](auto& b) { EXPECT_EQ(b.reconnectInterval, 1000u); }},
        {"one slash", "MQTT", R"({"topicPrefix": "plant/"})", [](auto& b) { EXPECT_EQ(b.topicPrefix, "plant"); }},
        {"two slashes", "MQTT", R"({"topicPrefix": "plant//"})", [](auto& b) { EXPECT_EQ(b.topicPrefix, "plant/"); }},
        {"iso forces T and Z", "Kafka", R"({"timestampFormat": "ISO8601", "timestampSeparator": "_"})",
         [](auto& b) {
             // ISO brings its own separator and postfix, so the "_" given in the same options is
             // overruled.
             EXPECT_EQ(b.timestampFormat, TimeSeriesDb::TimestampFormat::ISO);
             EXPECT_EQ(b.timestampSeparator, 'T');
             EXPECT_EQ(b.timestampPostfix, 'Z');
         }},
        {"iso any case", "Kafka", R"({"timestampFormat": "iso8601"})",
         [](auto& b) { EXPECT_EQ(b.timestampFormat, TimeSeriesDb::TimestampFormat::ISO); }},
        {"opcua", "Kafka", R"({"timestampFormat": "OPCUA"})",
         [](auto& b) { EXPECT_EQ(b.timestampFormat, TimeSeriesDb::TimestampFormat::OpcUa); }},
        {"unix", "Kafka", R"({"timestampFormat": "unixtime"})",
         [](auto& b) { EXPECT_EQ(b.timestampFormat, TimeSeriesDb::TimestampFormat::Unix); }},
        {"other format", "Kafka", R"({"timestampFormat": "rfc"})",
         [](auto& b) { EXPECT_EQ(b.timestampFormat, TimeSeriesDb::TimestampFormat::Default); }},
        {"separator and postfix by their second names", "Kafka",
         R"({"timeFormatSeparator": "_", "timeFormatPostfix": "Q"})",
         [](auto& b) {
             EXPECT_EQ(b.timestampSeparator, '_');
             EXPECT_EQ(b.timestampPostfix, 'Q');
         }},
        {"precision u", "PostgreSQL", R"({"precision": "u"})",
         [](auto& b) {
             // The short form "u" is rewritten to "us". The next row gives both timePrecision and
             // precision, and the value of timePrecision wins: "ns" and not "s".
             EXPECT_EQ(b.precision, "us");
             EXPECT_EQ(b.timestampPrecision, DateTime::Microseconds);
         }},
        {"precision ns", "PostgreSQL", R"({"timePrecision": "ns", "precision": "s"})",
         [](auto& b) { EXPECT_EQ(b.timestampPrecision, DateTime::HundredNanoseconds); }},
        {"precision seconds", "PostgreSQL", R"({"precision": "seconds"})",
         [](auto& b) {
             // Unlike "u", the long form keeps its spelling in the text field; the enum value
             // beside it is what shows that it was understood.
             EXPECT_EQ(b.precision, "seconds");
             EXPECT_EQ(b.timestampPrecision, DateTime::Seconds);
         }},
        {"precision invalid", "PostgreSQL", R"({"precision": "x"})",
         [](auto& b) {
             // A wrong value leaves the default in force and a message in getLastError(), although
             // Init returns true. A last error that is not empty therefore does not mean that Init
             // failed.
             EXPECT_EQ(b.precision, "ms");
             EXPECT_EQ(b.timestampPrecision, DateTime::Milliseconds);
             EXPECT_EQ(b.getLastError(),
                       "Configuration option \"precision\" is invalid: must be either s (for seconds), ms (for "
                       "milliseconds), u or us (for microseconds) or ns (nanoseconds). Will use ms.");
         }},
        {"decimal kept", "Kafka", R"({"decimalFormatSpecifier": "{:.3f}"})",
         [](auto& b) { EXPECT_EQ(b.decimalFormatSpecifier, "{:.3f}"); }},
        {"decimal too long", "Kafka", R"({"decimalFormatSpecifier": "{:.3fxxxxx}"})",
         [](auto& b) { EXPECT_EQ(b.decimalFormatSpecifier, ""); }},
        {"decimal without braces", "Kafka", R"({"decimalFormatSpecifier": ".3f"})",
         [](auto& b) { EXPECT_EQ(b.decimalFormatSpecifier, ""); }},
        {"placeholders", "Kafka", R"({"payloadTemplate": "{\"s\": \"[ServerName]\", \"t\": \"[VariableTag.x]\"}"})",
         [](auto& b) {
             // "[VariableTag.x]" sets the flag although a suffix follows the name. The variable
             // name is not in the template, so its flag stays false.
             EXPECT_TRUE(b.ptHasServerName);
             EXPECT_TRUE(b.ptHasVariableTag);
             EXPECT_FALSE(b.ptHasVariableName);
         }},
        {"client timestamp from template", "Kafka", R"({"payloadTemplate": "[ClientTimestamp]"})",
         [](auto& b) { EXPECT_TRUE(b.getOptionStoreClientTimestamp()); }},
        {"client timestamp not from template on SQL", "SQLite", R"({"payloadTemplate": "[ClientTimestamp]"})",
         [](auto& b) { EXPECT_FALSE(b.getOptionStoreClientTimestamp()); }},
        {"client timestamp option on SQL", "SQLite", R"({"logClientTimetamp": true})",
         [](auto& b) { EXPECT_TRUE(b.getOptionStoreClientTimestamp()); }},
        {"json column empty", "PostgreSQL", R"({"storeJsonValuesInColumn": ""})",
         [](auto& b) { EXPECT_EQ(b.storeJsonValuesInColumn, "string_value"); }},
        {"tags template wins for InfluxDb", "InfluxDb", R"({"tagsTemplate": "a", "keyNameTemplate": "b"})",
         [](auto& b) { EXPECT_EQ(b.keyNameTemplate, "a"); }},
        {"empty tags template falls back", "InfluxDb", R"({"tagsTemplate": "", "keyNameTemplate": "b"})",
         [](auto& b) { EXPECT_EQ(b.keyNameTemplate, "b"); }},
        {"tags template ignored elsewhere", "Kafka", R"({"tagsTemplate": "a"})",
         [](auto& b) { EXPECT_EQ(b.keyNameTemplate, ""); }},
        {"unparsable options read as absent", "PostgreSQL", "{not json",
         [](auto& b) { EXPECT_EQ(b.defaultTagName, "n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionsBackend backend(backendSettings(c.type, c.options));
        // EXPECT and not ASSERT, so that the row's own check and the remaining rows still run
        // after a failure.
        EXPECT_TRUE(backend.Init(false, false));
        c.check(backend);
    }
}

// One row of the template checks. The two modes are set independently of each other, so a row can
// demand the topic template, the key template or both.
struct CheckCase {
    const char* name;
    const char* type;
    Mode topicMode;
    Mode keyMode;
    const char* options;
    const char* failure; // empty: Init passes
};

// A mode that takes a name from an option needs that option, and what satisfies it depends on the
// type. InfluxDb accepts measurement or topicTemplate, and MQTT is content with topicPrefix. Kafka
// needs no key template once useKeyInMessages is false. With both templates absent the topic is
// reported and the key is not, because Init stops at the first failure.
TEST(TimeSeriesDbOptionsTest, TemplateModeChecks)
{
    // T demands a template option; N does not, which keeps the other check out of a row.
    const Mode T = Mode::UseTemplateOption;
    const Mode N = Mode::UseServerName;
    const std::vector<CheckCase> cases = {
        {"influx measurement", "InfluxDb", T, N, "{}",
         "Measurement Generation Mode is set to \"Use JSON Option \"measurement\"\", but it is not defined."},
        {"influx measurement by topic template", "InfluxDb", T, N, R"({"topicTemplate": "x"})", ""},
        {"influx measurement set", "InfluxDb", T, N, R"({"measurement": "m"})", ""},
        {"kafka topic", "Kafka", T, N, "{}",
         "Topic Name Generation Mode is set to \"Use JSON Option \"topicTemplate\"\", but it is not defined."},
        {"mqtt topic", "MQTT", T, N, "{}",
         "Topic Name Generation Mode is set to \"Use JSON Option \"topicTemplate\"\", but it is not defined."},
        {"mqtt topic by prefix", "MQTT", T, N, R"({"topicPrefix": "p"})", ""},
        {"influx tags", "InfluxDb", N, T, "{}",
         "Tags Generation Mode is set to \"Use JSON Option 'tagsTemplate'\", but it is not defined"},
        {"influx tags by key template", "InfluxDb", N, T, R"({"tagsTemplate": "", "keyNameTemplate": "k"})", ""},
        {"kafka key", "Confluent", N, T, "{}",
         "Key Name Generation Mode is set to \"Use JSON Option 'keyNameTemplate'\", but it is not defined"},
        {"kafka key without keys in messages", "Kafka", N, T, R"({"useKeyInMessages": false})", ""},
        {"topic check comes first", "Kafka", T, T, "{}",
         "Topic Name Generation Mode is set to \"Use JSON Option \"topicTemplate\"\", but it is not defined."},
        {"sql never checked", "PostgreSQL", T, T, "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = backendSettings(c.type, c.options);
        // The modes are set before the back end is built, because it gets its settings through the
        // constructor.
        settings.topicNameGenerationMode = c.topicMode;
        settings.keyNameGenerationMode = c.keyMode;
        OptionsBackend backend(settings);
        // Must exist before Init runs, since the line counted below is logged there.
        quarvo::test::LogCapture log;
        const bool expectPass = std::string(c.failure).empty();
        EXPECT_EQ(backend.Init(false, false), expectPass);
        // Covers the passing rows as well: their failure text is empty, so the last error has to
        // be empty too.
        EXPECT_EQ(backend.getLastError(), c.failure);
        if (!expectPass) {
            // The log line carries the back end's getInfo() in front of the message and must
            // appear exactly once.
            EXPECT_EQ(log.count(backend.getInfo() + ": " + c.failure), 1u);
        }
    }
}

TEST(TimeSeriesDbOptionsTest, ResetSettingsReparsesAndClearsCachesButServers)
{
    OptionsBackend backend(backendSettings("Kafka", R"({"defaultTagName": "a"})"));
    ASSERT_TRUE(backend.Init(false, false));
    // Without this, the check after the reset that the back end is no longer connected would prove
    // nothing.
    ASSERT_TRUE(backend.isConnected());
    // The index operator inserts the entries, so each cache holds one before the reset.
    backend.mapServers[1] = Server();
    backend.mapVariables[2] = LoggingVariable();
    backend.ResetSettings(backendSettings("Kafka", R"({"defaultTagName": "b"})"));
    EXPECT_FALSE(backend.isConnected());
    EXPECT_EQ(backend.defaultTagName, "b");
    // An option absent from the new text is back at its default, not empty.
    EXPECT_EQ(backend.measurementMode, "[TN]");
    EXPECT_TRUE(backend.mapVariables.empty());
    // The server entry outlives the reset, while the variables are dropped.
    EXPECT_EQ(backend.mapServers.size(), 1u);
}

TEST(TimeSeriesDbOptionsTest, SmallAccessors)
{
    struct TypeCase {
        const char* type;
        bool deletes;
    };
    // The four SQL types can delete; InfluxDb, MQTT and both Kafka types cannot.
    for (const auto& c : std::vector<TypeCase>{{"PostgreSQL", true},
                                               {"MySQL", true},
                                               {"MSSQL", true},
                                               {"SQLite", true},
                                               {"InfluxDb", false},
                                               {"Kafka", false},
                                               {"Confluent", false},
                                               {"MQTT", false}}) {
        OptionsBackend backend(backendSettings(c.type));
        EXPECT_EQ(backend.baseCanDelete(), c.deletes) << c.type;
    }
    OptionsBackend backend(backendSettings("Kafka"));
    EXPECT_EQ(TimeSeriesDb::timestampFormatToString(TimeSeriesDb::TimestampFormat::OpcUa), "OpcUa");
    // The number is cast in to reach the fallback text.
    EXPECT_EQ(TimeSeriesDb::timestampFormatToString(static_cast<TimeSeriesDb::TimestampFormat>(7)), "default");
    DateTime before1970;
    before1970.fromMillisecondsSinceUnixEpoch(-5000);
    // Five seconds before 1970 is -5000 ms, which is raised to 0 unless negative times are
    // allowed. The same value comes through unchanged once the flag is set below.
    EXPECT_EQ(backend.opcTimeToMillisecondsSinceUnixEpoch(before1970), 0);
    backend.allowNegativeUnixEpochTime = true;
    EXPECT_EQ(backend.opcTimeToMillisecondsSinceUnixEpoch(before1970), -5000);
    backend.setLastError("broken");
    EXPECT_EQ(backend.getLastError(), "broken");
    // Has no expectation of its own: the test passes as long as the call returns without throwing.
    backend.onConfigChanged();
}

} // namespace
