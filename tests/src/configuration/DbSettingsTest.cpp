/*
 * Checks how DbSettings gets its values from the constructor, from the configuration file form
 * (parse) and from the request form (updateFromJson), and how it gives them out again through
 * toJson and getInfo. The two input forms differ in the keys they read, so each has its own table
 * of cases, and each case runs on a fresh record. Other tests cover the encryption of password and
 * token, what copying and assignment leave out, and which differences between two records call for
 * a restart. Expected defaults depend on an environment variable, which the tests concerned set or
 * remove themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/SecretFreeOutput.h"
#include "configuration/DbSettings.h"
#include "core/Helper.h"
#include "support/ScopedEnvironment.h"

using TEV::kzl::Helper;
using Mode = DbSettings::NameGenerationMode;

namespace {

using DbSettingsTest = quarvo::test::SecretFreeOutput;

// A text that does not parse is reported together with its content, but the test goes on with
// whatever document came out.
rapidjson::Document document(const std::string& text)
{
    rapidjson::Document parsed;
    EXPECT_TRUE(Helper::jsonFromString(text, parsed)) << text;
    return parsed;
}

// The document lives only for this call, so later checks see nothing but what the record itself
// has kept.
bool parse(const std::string& text, DbSettings& settings)
{
    rapidjson::Document node = document(text);
    return DbSettings::parse(node, settings);
}

// Also expects updateFromJson to return true, so even the cases with skipped values must count as
// accepted input.
void update(const std::string& text, DbSettings& settings)
{
    const rapidjson::Document node = document(text);
    EXPECT_TRUE(settings.updateFromJson(node));
}

TEST_F(DbSettingsTest, Defaults)
{
    // Removes the variable for the length of the test, since a value set on the machine would
    // change the default password.
    quarvo::test::ScopedEnvironment noPassword("KZL_DEFAULT_DB_PASSWORD", std::nullopt);
    const DbSettings settings;
    EXPECT_EQ(settings.id, 0U);
    EXPECT_EQ(settings.type, "PostgreSQL");
    EXPECT_EQ(settings.displayName, "");
    EXPECT_EQ(settings.path, "");
    EXPECT_EQ(settings.host, "localhost");
    EXPECT_EQ(settings.port, 0U);
    EXPECT_EQ(settings.userName, "quarvo");
    EXPECT_EQ(settings.password, std::string("plo") + "mek");
    EXPECT_EQ(settings.initScript, "");
    EXPECT_EQ(settings.connectionWaitTimeInSeconds, 5U);
    EXPECT_FALSE(settings.useSecureMode);
    EXPECT_EQ(settings.maxQueueSize, 10000U);
    EXPECT_EQ(settings.numberOfValuesInWriteBatch, 1000U);
    EXPECT_EQ(settings.numberOfValuesInReadBatch, 1000U);
    EXPECT_EQ(settings.maxWriteInterval, 1000U);
    EXPECT_EQ(settings.timeout, 10000U);
    EXPECT_EQ(settings.topicNameGenerationMode, Mode::UseServerName);
    EXPECT_EQ(settings.keyNameGenerationMode, Mode::UseVariableDisplayName);
    EXPECT_TRUE(settings.modifiedAt.is_not_a_date_time());
    EXPECT_EQ(settings.json, "");
}

TEST_F(DbSettingsTest, DefaultPasswordComesFromTheEnvironment)
{
    {
        // The inner block ends the first override before the second one is set up.
        quarvo::test::ScopedEnvironment password("KZL_DEFAULT_DB_PASSWORD", "default-from-environment");
        EXPECT_EQ(DbSettings().password, "default-from-environment");
    }
    // An empty variable counts like a missing one and leads back to the built-in default.
    quarvo::test::ScopedEnvironment empty("KZL_DEFAULT_DB_PASSWORD", "");
    EXPECT_EQ(DbSettings().password, std::string("plo") + "mek");
}

TEST_F(DbSettingsTest, ParseByType)
{
    // One text for parse with the expected return value. The check may be null, and then only the
    // result and the error message are compared.
    struct Case {
        const char* text;
        bool ok;
        std::function<void(const DbSettings&)> check;
    };
    // When both keys are given, SQLite takes path and MySQL takes dbName, while dbName alone is
    // enough for MySQL. A script key made for the record's type beats the general initScript, and
    // one made for another type is ignored: SQLite with only initScriptPsql ends up with no
    // script. SQLite, PostgreSQL and InfluxDb 1.7 fail without a path or database name; InfluxDb
    // 2.0 or without a version passes, as do MySQL, MSSQL, Kafka and MQTT.
    const Case cases[] = {
        {R"({"type": "SQLite", "dbName": "d", "path": "p"})", true,
         [](const DbSettings& s) { EXPECT_EQ(s.path, "p"); }},
        {R"({"type": "MySQL", "dbName": "d", "path": "p"})", true, [](const DbSettings& s) { EXPECT_EQ(s.path, "d"); }},
        {R"({"type": "MySQL", "dbName": "d"})", true, [](const DbSettings& s) { EXPECT_EQ(s.path, "d"); }},
        {R"({"type": "SQLite", "path": "p"})", true,
         [](const DbSettings& s) {
             EXPECT_EQ(s.host, ""); // not kept at the default
             EXPECT_EQ(s.type, "SQLite");
         }},
        {R"({"dbName": "logdb", "host": "db1", "port": 5432})", true,
         [](const DbSettings& s) {
             EXPECT_EQ(s.type, "PostgreSQL"); // kept
             EXPECT_EQ(s.host, "db1");
             EXPECT_EQ(s.port, 5432U);
         }},
        {R"({"type": "SQLite", "path": "p", "initScript": "i", "initScriptSqlite": "s", "initScriptPsql": "q"})", true,
         [](const DbSettings& s) { EXPECT_EQ(s.initScript, "s"); }},
        {R"({"type": "PostgreSQL", "path": "p", "initScript": "i", "initScriptSqlite": "s", "initScriptPsql": "q"})",
         true, [](const DbSettings& s) { EXPECT_EQ(s.initScript, "q"); }},
        {R"({"type": "PostgreSQL", "path": "p", "initScript": "i", "initScriptSqlite": "s"})", true,
         [](const DbSettings& s) { EXPECT_EQ(s.initScript, "i"); }},
        {R"({"type": "SQLite", "path": "p", "initScriptPsql": "q"})", true,
         [](const DbSettings& s) { EXPECT_EQ(s.initScript, ""); }},
        {R"({"type": "SQLite", "initScript": "i"})", false,
         [](const DbSettings& s) {
             EXPECT_EQ(s.initScript, "i");   // fields before the check keep their new values
             EXPECT_EQ(s.host, "localhost"); // keys after it are not read
         }},
        {R"({"type": "PostgreSQL", "host": "h"})", false, nullptr},
        {R"({"type": "InfluxDb", "version": "1.7"})", false, nullptr},
        {R"({"type": "InfluxDb", "version": "2.0"})", true, nullptr},
        {R"({"type": "InfluxDb"})", true, nullptr},
        {R"({"type": "MySQL"})", true, nullptr},
        {R"({"type": "MSSQL"})", true, nullptr},
        {R"({"type": "Kafka"})", true, nullptr},
        {R"({"type": "MQTT"})", true, nullptr},
        {R"({"type": "MySQL", "maxValuesToWrite": 500})", true,
         [](const DbSettings& s) { EXPECT_EQ(s.numberOfValuesInWriteBatch, 500U); }},
        {R"({"type": "MySQL", "maxValuesToWrite": 500, "numberOfValuesInWriteBatch": 700})", true,
         [](const DbSettings& s) { EXPECT_EQ(s.numberOfValuesInWriteBatch, 700U); }},
        {R"({"type": "MySQL", "connectionWaitTimeInSeconds": 9, "maxQueueSize": 1, "numberOfValuesInReadBatch": 2,
             "maxWriteInterval": 3, "timeout": 4, "useSecureMode": true, "userName": "u", "displayName": "D",
             "id": 77, "topicNameGenerationMode": 2, "modifiedBy": "x"})",
         true,
         [](const DbSettings& s) {
             // Each number differs from its default, so a key that was not read would show up
             // here.
             EXPECT_EQ(s.connectionWaitTimeInSeconds, 9U);
             EXPECT_EQ(s.maxQueueSize, 1U);
             EXPECT_EQ(s.numberOfValuesInReadBatch, 2U);
             EXPECT_EQ(s.maxWriteInterval, 3U);
             EXPECT_EQ(s.timeout, 4U);
             EXPECT_TRUE(s.useSecureMode);
             EXPECT_EQ(s.userName, "u");
             EXPECT_EQ(s.displayName, "D");
             EXPECT_EQ(s.id, 0U); // not read from the file form
             // The text asks for mode 2, yet the default stays: like the id, the mode is not read
             // from a top-level key of the file form.
             EXPECT_EQ(s.topicNameGenerationMode, Mode::UseServerName);
             EXPECT_EQ(s.modifiedBy, "");
         }},
        {R"({"type": "InfluxDb", "bucket": "top", "organization": "org", "InfluxDb": {"bucket": "inner"}})", true,
         [](const DbSettings& s) {
             // "bucket" stands both at the top level and in the object named after the type, and
             // the inner one wins. "organization" stands only at the top level and is still taken
             // into the options.
             EXPECT_EQ(s.getOptionString("bucket"), "inner");
             EXPECT_EQ(s.getOptionString("organization"), "org");
         }},
    };
    // With a new record per case, a value that was not read shows up as the constructor default.
    for (const auto& c : cases) {
        DbSettings settings;
        EXPECT_EQ(parse(c.text, settings), c.ok) << c.text;
        // One message serves every failing row, because each of them lacks the path or database
        // name its type needs.
        EXPECT_EQ(settings.getErrorMessage(), c.ok ? "" : "Mandatory option File Path/Database Name is empty.")
            << c.text;
        if (c.check) {
            c.check(settings);
        }
    }

    DbSettings settings;
    // A bare number instead of an object has to be refused before any key is looked up. The same
    // record is then parsed again to show that the old message does not stay behind.
    rapidjson::Value notAnObject(5);
    EXPECT_FALSE(DbSettings::parse(notAnObject, settings));
    EXPECT_EQ(settings.getErrorMessage(), "Parsing failed, database node is not type of object");
    EXPECT_TRUE(parse(R"({"type": "MySQL"})", settings));
    EXPECT_EQ(settings.getErrorMessage(), ""); // emptied by every parse
}

TEST_F(DbSettingsTest, ParseProtectsPasswordAndTokenOnce)
{
    DbSettings settings;
    ASSERT_TRUE(parse(R"({"type": "InfluxDb", "password": "Sup3r-Secret-Pw", "token": "token-0815-plain"})", settings));
    // Encrypted form and decrypted content are checked separately: the first shows that the plain
    // text was replaced, the second that it can be recovered.
    EXPECT_TRUE(Helper::isEncrypted(settings.password));
    EXPECT_EQ(Helper::decrypt(settings.password), "Sup3r-Secret-Pw");
    const std::string storedToken = settings.getOptionString("token");
    EXPECT_TRUE(Helper::isEncrypted(storedToken));
    EXPECT_EQ(Helper::decrypt(storedToken), "token-0815-plain");

    // Values already protected stay exactly as they are.
    const std::string storedPassword = settings.password;
    // Built from the stored strings at run time, because the encrypted texts are not known
    // beforehand.
    rapidjson::Document again;
    again.SetObject();
    Helper::jsonSetString(again, "type", "InfluxDb");
    Helper::jsonSetString(again, "password", storedPassword);
    // Turns the options text back into an object under the type's name, the place from which parse
    // reads the options of that type.
    ASSERT_TRUE(Helper::jsonSetObjectNode(again, "InfluxDb", settings.json));
    DbSettings second;
    ASSERT_TRUE(DbSettings::parse(again, second));
    // Compares the stored texts and not the decrypted ones, so that a second layer of encryption
    // would be noticed.
    EXPECT_EQ(second.password, storedPassword);
    EXPECT_EQ(second.getOptionString("token"), storedToken);

    // A token inside the options object is protected too.
    DbSettings inner;
    ASSERT_TRUE(parse(R"({"type": "Kafka", "Kafka": {"token": "token-0815-plain"}})", inner));
    EXPECT_EQ(Helper::decrypt(inner.getOptionString("token")), "token-0815-plain");
    // Searches the whole options text, so a plain copy of the token left under some other key
    // would also fail the test.
    EXPECT_EQ(inner.json.find("token-0815-plain"), std::string::npos);
}

TEST_F(DbSettingsTest, UpdateFromJson)
{
    // One request text with its check. No expected result is needed, since the update helper
    // already demands success.
    struct Case {
        const char* text;
        std::function<void(const DbSettings&)> check;
    };
    // For useSecureMode, only the exact lower-case text "true" switches it on, so "True" and "yes"
    // give false; a JSON boolean is taken as it is and a number counts as true unless it is 0. For
    // the generation modes, a top-level key beats the same key inside the options text: 7 outside
    // and 2 inside gives UseServerId. A mode of 200 in the options text leaves the default in
    // place.
    const Case cases[] = {
        {R"({"type": "InfluxDb2.0"})",
         [](const DbSettings& s) {
             // The type name carries the version: "InfluxDb2.0" is split into the type "InfluxDb"
             // and the option "version" with the value "2.0".
             EXPECT_EQ(s.type, "InfluxDb");
             EXPECT_EQ(s.getOptionString("version"), "2.0");
         }},
        {R"({"type": "InfluxDb1.7", "json": "{\"version\": \"2.0\", \"bucket\": \"b\"}"})",
         [](const DbSettings& s) {
             EXPECT_EQ(s.type, "InfluxDb");
             // The version from the type name, 1.7, replaces the 2.0 in the options text, while
             // the other options there are kept.
             EXPECT_EQ(s.getOptionString("version"), "1.7");
             EXPECT_EQ(s.getOptionString("bucket"), "b");
         }},
        {R"({"type": "Kafka"})", [](const DbSettings& s) { EXPECT_EQ(s.type, "Kafka"); }},
        {R"({"useSecureMode": "true"})", [](const DbSettings& s) { EXPECT_TRUE(s.useSecureMode); }},
        {R"({"useSecureMode": "True"})", [](const DbSettings& s) { EXPECT_FALSE(s.useSecureMode); }},
        {R"({"useSecureMode": "yes"})", [](const DbSettings& s) { EXPECT_FALSE(s.useSecureMode); }},
        {R"({"useSecureMode": true})", [](const DbSettings& s) { EXPECT_TRUE(s.useSecureMode); }},
        {R"({"useSecureMode": 2})", [](const DbSettings& s) { EXPECT_TRUE(s.useSecureMode); }},
        {R"({"useSecureMode": 0})", [](const DbSettings& s) { EXPECT_FALSE(s.useSecureMode); }},
        {R"({"tsdbName": "T", "name": "N", "path": "p", "dbName": "d"})",
         [](const DbSettings& s) {
             // When both keys of a pair hold strings, tsdbName goes before name and path before
             // dbName.
             EXPECT_EQ(s.displayName, "T");
             EXPECT_EQ(s.path, "p");
         }},
        {R"({"tsdbName": 5, "name": "N", "path": 1, "dbName": "d"})",
         [](const DbSettings& s) {
             // A preferred key with a number in it is passed over, and the second key of the pair
             // supplies the value.
             EXPECT_EQ(s.displayName, "N");
             EXPECT_EQ(s.path, "d");
         }},
        {R"({"id": 12, "port": "5432", "host": "h", "timeout": 7, "maxQueueSize": -1, "displayName": "x",
             "maxValuesToWrite": 3, "numberOfValuesInWriteBatch": 9, "connectionWaitTimeInSeconds": 2})",
         [](const DbSettings& s) {
             // Unlike the file form, this form does carry the id.
             EXPECT_EQ(s.id, 12U);
             EXPECT_EQ(s.port, 0U); // a string is skipped
             EXPECT_EQ(s.host, "h");
             EXPECT_EQ(s.timeout, 7U);
             // -1 does not fit an unsigned field, so the default of 10000 stays.
             EXPECT_EQ(s.maxQueueSize, 10000U);
             // The key "displayName" has no effect here; the name comes in under tsdbName or name.
             EXPECT_EQ(s.displayName, "");
             // With both spellings present, numberOfValuesInWriteBatch (9) wins over
             // maxValuesToWrite (3).
             EXPECT_EQ(s.numberOfValuesInWriteBatch, 9U);
             EXPECT_EQ(s.connectionWaitTimeInSeconds, 2U);
         }},
        {R"({"topicNameGenerationMode": 3, "keyNameGenerationMode": 11})",
         [](const DbSettings& s) {
             // Modes travel as numbers: 3 is UseGroupName and 11 is UseBrowsePath.
             EXPECT_EQ(s.topicNameGenerationMode, Mode::UseGroupName);
             EXPECT_EQ(s.keyNameGenerationMode, Mode::UseBrowsePath);
         }},
        {R"({"topicNameGenerationMode": 12, "keyNameGenerationMode": -1})",
         [](const DbSettings& s) {
             // 12 and -1 lie just outside the accepted numbers, so each field keeps its own
             // default, and the two defaults differ.
             EXPECT_EQ(s.topicNameGenerationMode, Mode::UseServerName);
             EXPECT_EQ(s.keyNameGenerationMode, Mode::UseVariableDisplayName);
         }},
        {R"({"json": "{\"topicNameGenerationMode\": 0, \"keyNameGenerationMode\": 4}"})",
         [](const DbSettings& s) {
             // The modes are also picked up from the options text. 0 ends as the default
             // UseServerName, whose own number is 6, while 4 is taken over as UseGroupId.
             EXPECT_EQ(s.topicNameGenerationMode, Mode::UseServerName);
             EXPECT_EQ(s.keyNameGenerationMode, Mode::UseGroupId);
         }},
        {R"({"json": "{\"topicNameGenerationMode\": 200}"})",
         [](const DbSettings& s) { EXPECT_EQ(s.topicNameGenerationMode, Mode::UseServerName); }},
        {R"({"topicNameGenerationMode": 7, "json": "{\"topicNameGenerationMode\": 2}"})",
         [](const DbSettings& s) { EXPECT_EQ(s.topicNameGenerationMode, Mode::UseServerId); }},
    };
    // Each row has a check here, so it is called without a test for null.
    for (const auto& c : cases) {
        DbSettings settings;
        update(c.text, settings);
        c.check(settings);
    }
}

TEST_F(DbSettingsTest, UpdateFromJsonProtectsPasswordAndToken)
{
    DbSettings settings;
    update(R"({"password": "Sup3r-Secret-Pw", "json": "{\"token\": \"token-0815-plain\", \"bucket\": \"b\"}"})",
           settings);
    EXPECT_EQ(Helper::decrypt(settings.password), "Sup3r-Secret-Pw");
    // Needed next to the decrypted comparison, which alone would not show that the stored text
    // differs from the one sent in.
    EXPECT_NE(settings.password, "Sup3r-Secret-Pw");
    EXPECT_EQ(Helper::decrypt(settings.getOptionString("token")), "token-0815-plain");
    EXPECT_EQ(settings.getOptionString("bucket"), "b");

    // Copies are taken first because the next update works on the same record and may overwrite
    // both fields.
    const std::string storedPassword = settings.password;
    const std::string storedJson = settings.json;
    rapidjson::Document again;
    again.SetObject();
    Helper::jsonSetString(again, "password", storedPassword);
    Helper::jsonSetString(again, "json", storedJson);
    settings.updateFromJson(again);
    EXPECT_EQ(settings.password, storedPassword);
    // Equal text means that the token was not encrypted again and that reading and writing the
    // options a second time changes neither their order nor their layout.
    EXPECT_EQ(settings.json, storedJson);
}

TEST_F(DbSettingsTest, ToJsonMemberOrderAndInfluxType)
{
    DbSettings settings;
    settings.password = "stored";
    settings.type = "InfluxDb";
    settings.setOptionString("version", "2.0");
    rapidjson::Document root;
    root.SetObject();
    // A leftover key from an older entry. It is not in the expected list below, so toJson has to
    // remove it.
    Helper::jsonSetString(root, "dbName", "old");
    // The root is passed twice: as the element to fill and as the document it belongs to.
    settings.toJson(root, root);
    // The order is part of the expectation, with "json" and "type" at the end.
    const char* expectedOrder[] = {"id",
                                   "name",
                                   "host",
                                   "port",
                                   "path",
                                   "initScript",
                                   "maxQueueSize",
                                   "maxWriteInterval",
                                   "numberOfValuesInReadBatch",
                                   "numberOfValuesInWriteBatch",
                                   "userName",
                                   "password",
                                   "useSecureMode",
                                   "connectionWaitTimeInSeconds",
                                   "timeout",
                                   "topicNameGenerationMode",
                                   "keyNameGenerationMode",
                                   "json",
                                   "type"};
    // Has to stop the test on a mismatch, because the loop below would otherwise index past the
    // end of the expected names.
    ASSERT_EQ(root.MemberCount(), std::size(expectedOrder));
    size_t index = 0;
    for (auto member = root.MemberBegin(); member != root.MemberEnd(); ++member, ++index) {
        EXPECT_STREQ(member->name.GetString(), expectedOrder[index]);
    }
    // The reverse of the split in updateFromJson: type "InfluxDb" and option "2.0" are joined
    // again.
    EXPECT_STREQ(root["type"].GetString(), "InfluxDb2.0");
    // The options leave as one string and not as a nested object.
    EXPECT_EQ(root["json"].GetString(), settings.json);
    // The default UseServerName is written as its number, 6.
    EXPECT_EQ(root["topicNameGenerationMode"].GetInt(), 6);
    EXPECT_EQ(root["port"].GetUint(), 0U);

    // Just "2.0" gets its own type name. A version of "3.0" and a record without the option are
    // both written as "InfluxDb1.7".
    for (const char* version : {"3.0", ""}) {
        DbSettings other;
        other.type = "InfluxDb";
        if (*version != '\0') {
            other.setOptionString("version", version);
        }
        rapidjson::Document entry;
        entry.SetObject();
        other.toJson(entry, entry);
        EXPECT_STREQ(entry["type"].GetString(), "InfluxDb1.7") << version;
    }
}

TEST_F(DbSettingsTest, InfoNeverHoldsSecrets)
{
    // Password and token are both filled in, and comparing the complete text proves that neither
    // appears in it.
    DbSettings main;
    main.displayName = "Main";
    main.type = "PostgreSQL";
    main.path = "logdb";
    main.host = "db1";
    main.port = 5432;
    main.password = "Sup3r-Secret-Pw";
    main.setOptionString("token", "token-0815-plain");
    EXPECT_EQ(main.getInfo(), "[Main]: type [PostgreSQL], path/dbName [logdb] at [db1:5432]");

    // Has no display name, so the leading "[name]: " part is left out of the expected text.
    DbSettings influx;
    influx.type = "InfluxDb";
    influx.host = "tsdb";
    influx.port = 8086;
    influx.path = "bucket";
    influx.useSecureMode = true;
    influx.setOptionString("version", "2.0");
    // With version 2.0 the path is not printed although it is set, and secure mode turns the
    // address into https.
    EXPECT_EQ(influx.getInfo(), "type [InfluxDb], version [2.0] at [https://tsdb:8086]");
    influx.useSecureMode = false;
    influx.setOptionString("version", "1.7");
    // Version 1.7 does print the path, and without secure mode the scheme is http.
    EXPECT_EQ(influx.getInfo(), "type [InfluxDb], version [1.7], path/dbName [bucket] at [http://tsdb:8086]");

    DbSettings sqlite;
    sqlite.type = "SQLite";
    sqlite.path = "./config.db";
    // Only type and path are given for SQLite; the default host "localhost" does not show up.
    EXPECT_EQ(sqlite.getInfo(), "type [SQLite], path/dbName [./config.db]");
}

TEST_F(DbSettingsTest, CopyLeavesOutTheModificationStampAssignmentKeepsTheTargets)
{
    const auto stamp = boost::posix_time::time_from_string("2024-05-06 07:08:09");
    DbSettings source;
    source.modifiedAt = stamp;
    source.modifiedBy = "alice";
    source.displayName = "S";
    source.json = "{}";
    rapidjson::Value notAnObject(1);
    DbSettings::parse(notAnObject, source); // leaves a message in its stream

    // A copy takes the settings but starts without date, user and messages, as a new record would.
    const DbSettings copy(source);
    EXPECT_TRUE(copy.modifiedAt.is_not_a_date_time());
    EXPECT_EQ(copy.modifiedBy, "");
    // getErrorMessage is not a const method, hence the cast on the const copy.
    EXPECT_EQ(const_cast<DbSettings&>(copy).getErrorMessage(), "");
    EXPECT_EQ(copy.displayName, "S");
    EXPECT_EQ(copy.json, "{}");

    DbSettings target;
    const auto targetStamp = boost::posix_time::time_from_string("2020-01-01 00:00:00");
    target.modifiedAt = targetStamp;
    target.modifiedBy = "bob";
    // Assignment differs from copying: the target keeps its own date and user and takes over just
    // the settings. The source's message is not carried along either.
    target = source;
    EXPECT_EQ(target.modifiedAt, targetStamp);
    EXPECT_EQ(target.modifiedBy, "bob");
    EXPECT_EQ(target.displayName, "S");
    EXPECT_EQ(target.getErrorMessage(), "");

    // Assigning a record to itself must leave both its stamp and its settings as they were.
    source = source;
    EXPECT_EQ(source.modifiedAt, stamp);
    EXPECT_EQ(source.displayName, "S");
}

TEST_F(DbSettingsTest, RestartDecision)
{
    // One change applied to a copy of a base record of the given type, and whether the difference
    // calls for a restart.
    struct Case {
        const char* type;
        std::function<void(DbSettings&)> change;
        bool restart;
    };
    // The types for which a change of the topic or key name mode matters. "Other" is among them,
    // so an unknown type is treated like these.
    const auto messageSchemes = {"InfluxDb", "Kafka", "Confluent", "MQTT", "Other"};
    std::vector<Case> cases;
    // Connection, queue and batch settings. They call for a restart with each type except SQLite.
    const std::vector<std::pair<std::function<void(DbSettings&)>, const char*>> connectionChanges = {
        {[](DbSettings& s) { s.host = "other"; }, "host"},
        {[](DbSettings& s) { s.port = 1; }, "port"},
        {[](DbSettings& s) { s.userName = "other"; }, "userName"},
        {[](DbSettings& s) { s.password = "other"; }, "password"},
        {[](DbSettings& s) { s.useSecureMode = true; }, "useSecureMode"},
        {[](DbSettings& s) { s.maxQueueSize = 1; }, "maxQueueSize"},
        {[](DbSettings& s) { s.numberOfValuesInReadBatch = 1; }, "read batch"},
        {[](DbSettings& s) { s.numberOfValuesInWriteBatch = 1; }, "write batch"},
    };
    // Changes that must not cause a restart, whatever the type.
    const std::vector<std::function<void(DbSettings&)>> neverRestart = {
        [](DbSettings& s) { s.id = 9; },
        [](DbSettings& s) { s.displayName = "other"; },
        [](DbSettings& s) { s.maxWriteInterval = 1; },
        [](DbSettings& s) { s.timeout = 1; },
        [](DbSettings& s) { s.connectionWaitTimeInSeconds = 1; },
        [](DbSettings& s) { s.modifiedBy = "other"; },
    };
    const auto modeChange = [](DbSettings& s) { s.topicNameGenerationMode = Mode::UseGroupTag; };
    const auto keyModeChange = [](DbSettings& s) { s.keyNameGenerationMode = Mode::UseOpcNodeId; };
    // The same two members as in the base record, only swapped. A restart is expected, so the
    // options are compared as text and not by meaning.
    const auto reordered = [](DbSettings& s) { s.json = R"({"b": 2, "a": 1})"; };
    const auto pathChange = [](DbSettings& s) { s.path = "other"; };
    const auto scriptChange = [](DbSettings& s) { s.initScript = "other"; };

    for (const char* type :
         {"SQLite", "PostgreSQL", "MSSQL", "MySQL", "InfluxDb", "Kafka", "Confluent", "MQTT", "Other"}) {
        const bool isSqlite = std::string(type) == "SQLite";
        const bool isMessage = std::find_if(messageSchemes.begin(), messageSchemes.end(), [&](const char* t) {
                                   return std::string(t) == type;
                               }) != messageSchemes.end();
        // The unchanged copy is the baseline: without a difference there is no restart.
        cases.push_back({type, [](DbSettings&) {}, false});
        // Picks PostgreSQL when the type is already MySQL, since otherwise this case would change
        // nothing.
        cases.push_back({type, [](DbSettings& s) { s.type = s.type == "MySQL" ? "PostgreSQL" : "MySQL"; }, true});
        cases.push_back({type, reordered, true});
        cases.push_back({type, pathChange, true});
        cases.push_back({type, scriptChange, true});
        for (const auto& change : connectionChanges) {
            cases.push_back({type, change.first, !isSqlite});
        }
        cases.push_back({type, modeChange, isMessage});
        cases.push_back({type, keyModeChange, isMessage});
        for (const auto& change : neverRestart) {
            cases.push_back({type, change, false});
        }
    }

    // Names the failing case in the output. Each type adds 21 cases: the unchanged one, 4 that
    // always restart, 8 connection changes, 2 modes and 6 without effect. Index 27 is therefore
    // the second type, PostgreSQL, at offset 6, the port change. Adding a change to a list shifts
    // these numbers.
    size_t index = 0;
    for (const auto& c : cases) {
        DbSettings current;
        current.type = c.type;
        current.json = R"({"a": 1, "b": 2})";
        current.path = "p";
        // The copy constructor makes both records equal in the compared settings, so the single
        // change is the only difference.
        DbSettings changed(current);
        c.change(changed);
        EXPECT_EQ(changed.differencesRequireRestart(current), c.restart) << c.type << " case " << index;
        // Asked in the other direction too, because the answer must not depend on which record is
        // the current one.
        EXPECT_EQ(current.differencesRequireRestart(changed), c.restart) << c.type << " case " << index;
        ++index;
    }
}

TEST_F(DbSettingsTest, PlainPasswordEnteredAgainRestartsABackEnd)
{
    DbSettings current;
    current.type = "MySQL";
    update(R"({"password": "Sup3r-Secret-Pw"})", current);
    DbSettings changed(current);
    // The copy starts with the same stored password, and then the same plain text is entered
    // again. Restart is decided on the stored text, and encrypting once more yields a different
    // one, so the records differ although the password is the same.
    update(R"({"password": "Sup3r-Secret-Pw"})", changed);
    EXPECT_TRUE(changed.differencesRequireRestart(current));
}

} // namespace
