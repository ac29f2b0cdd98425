/*
 * Persists DbSettings records in the "tsdbs" table and reads them back through typed queries and
 * raw SQL, once for each dialect the suite is instantiated for. A record goes in through persist
 * inside a Transaction, gets its id from the database, and is then loaded by query or find. The
 * message stream stays in memory and has no part in the round trip.
 */
#include "configuration/DbSettingsTable.h"

#include "ConfigTablesFixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace TEV::kzl::configdb {
namespace {

using Mode = DbSettings::NameGenerationMode;

class TsdbsTable : public ConfigTables {};

TEST_P(TsdbsTable, StoresEveryColumnAndAssignsTheId)
{
    DbSettings settings;
    // The preset id must not survive: persist replaces it with the one the database assigns.
    settings.id = 77;
    // More than 400 characters with line breaks and quotes, so a column that is too short or
    // changes whitespace would fail the comparison.
    settings.json = "{\n    \"numberOfConnections\": 4,\n    \"pad\": \"" + std::string(400, 'p') + "\"\n}";
    settings.type = "InfluxDb";
    settings.displayName = "influx";
    settings.path = "";
    settings.host = "";
    // Above 2147483647, the largest signed 32-bit value, so the port column has to hold the
    // unsigned range.
    settings.port = 3000000000u;
    settings.userName = "writer";
    settings.password = std::string(300, 's');
    settings.initScript = "";
    settings.connectionWaitTimeInSeconds = 9;
    settings.useSecureMode = true;
    settings.maxQueueSize = 1;
    settings.numberOfValuesInWriteBatch = 2;
    settings.numberOfValuesInReadBatch = 3;
    settings.maxWriteInterval = 4;
    settings.timeout = 5;
    settings.topicNameGenerationMode = Mode::UseTemplateOption;
    settings.keyNameGenerationMode = Mode::UseBrowsePath;
    settings.modifiedAt = boost::posix_time::time_from_string("2026-01-02 03:04:05.000006");
    settings.modifiedBy = "";
    settings.log << "kept in memory only";

    // Keeps its constructor values and so covers the row whose modification time is NULL.
    DbSettings unset;
    {
        // This block ends the writing transaction before the reading one below begins.
        Transaction transaction(db());
        db().persist(settings);
        db().persist(unset);
        transaction.commit();
    }
    EXPECT_NE(settings.id, 77u);
    // Ascending ids also fix the row order that the raw SELECT at the end relies on.
    EXPECT_GT(unset.id, settings.id);

    Transaction transaction(db());
    const auto rows = db().query<DbSettings>(Columns<DbSettings>::id == settings.id);
    ASSERT_EQ(rows.size(), 1u);
    const DbSettings& loaded = *rows[0];
    EXPECT_EQ(loaded.json, settings.json);
    EXPECT_EQ(loaded.type, "InfluxDb");
    EXPECT_EQ(loaded.displayName, "influx");
    EXPECT_EQ(loaded.path, "");
    EXPECT_EQ(loaded.host, "");
    EXPECT_EQ(loaded.port, 3000000000u);
    EXPECT_EQ(loaded.userName, "writer");
    EXPECT_EQ(loaded.password, settings.password);
    EXPECT_EQ(loaded.initScript, "");
    EXPECT_EQ(loaded.connectionWaitTimeInSeconds, 9u);
    EXPECT_TRUE(loaded.useSecureMode);
    EXPECT_EQ(loaded.maxQueueSize, 1u);
    EXPECT_EQ(loaded.numberOfValuesInWriteBatch, 2u);
    EXPECT_EQ(loaded.numberOfValuesInReadBatch, 3u);
    EXPECT_EQ(loaded.maxWriteInterval, 4u);
    EXPECT_EQ(loaded.timeout, 5u);
    EXPECT_EQ(loaded.topicNameGenerationMode, Mode::UseTemplateOption);
    EXPECT_EQ(loaded.keyNameGenerationMode, Mode::UseBrowsePath);
    EXPECT_EQ(loaded.modifiedAt, settings.modifiedAt);
    EXPECT_EQ(loaded.modifiedBy, "");
    EXPECT_EQ(loaded.log.str(), "");

    // Loading into an existing record leaves its message stream alone.
    DbSettings into;
    into.log << "before";
    ASSERT_TRUE(db().find<DbSettings>(settings.id, into));
    EXPECT_EQ(into.log.str(), "before");
    EXPECT_EQ(into.displayName, "influx");

    const auto other = db().find<DbSettings>(unset.id);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->modifiedAt.is_not_a_date_time());
    EXPECT_EQ(other->topicNameGenerationMode, unset.topicNameGenerationMode);
    transaction.commit();

    // Reads the stored form past the mapping. Modes are plain numbers, 9 for UseTemplateOption and
    // 6 for the default UseServerName, and a date that is not set is NULL. SQLite prints booleans
    // as 1 and 0, the other dialect as t and f.
    EXPECT_EQ(cli("SELECT \"topic_name_generation_mode\", \"use_secured_mode\", \"modified_at\" IS NULL FROM \"tsdbs\" "
                  "ORDER BY \"id\""),
              sqlite() ? "9|1|0\n6|0|1\n" : "9|t|f\n6|f|t\n");
}

TEST_P(TsdbsTable, UpdatesAndErasesOnlyExistingRows)
{
    DbSettings settings;
    settings.displayName = "first";
    Transaction transaction(db());
    db().persist(settings);

    settings.displayName = "renamed";
    settings.useSecureMode = true;
    db().update(settings);
    EXPECT_EQ(db().find<DbSettings>(settings.id)->displayName, "renamed");

    DbSettings missing;
    // One past the only assigned id, so no row matches and both update and erase have to throw.
    missing.id = settings.id + 1;
    EXPECT_THROW(db().update(missing), ObjectNotPersistent);
    EXPECT_THROW(db().erase<DbSettings>(missing.id), ObjectNotPersistent);
    EXPECT_EQ(db().query<DbSettings>().size(), 1u);

    db().erase<DbSettings>(settings.id);
    EXPECT_TRUE(db().query<DbSettings>().empty());
}

QUARVO_INSTANTIATE_FOR_BOTH_DIALECTS(TsdbsTable);

} // namespace
} // namespace TEV::kzl::configdb
