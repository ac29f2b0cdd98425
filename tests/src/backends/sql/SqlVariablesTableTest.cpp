/*
 * Checks how the configured variables reach the database and the name cache. SetVariables takes
 * the variables by group, copies them into the variables table when "copyVariablesTable" is set,
 * and caches the display names of the active ones whether it is set or not; writeUnits later takes
 * names from that cache. The tests compare the table's rows, the generated statements and
 * displayNameOf after each call. SQL Server is covered by its statement texts alone, without a
 * connection.
 */
#include "SqlDialectTest.h"
#include "support/SqlTestBackend.h"

#include "support/LogCapture.h"

using quarvo::test::rowsOf;
using quarvo::test::SqlTestBackend;

namespace {

using SqlVariablesTableTest = quarvo::test::SqlDialectTest;

LoggingVariable variable(uint32_t id, const std::string& displayName, const std::string& nodeId, bool active = true)
{
    LoggingVariable result;
    result.id = id;
    result.displayName = displayName;
    result.opcNodeId = nodeId;
    result.active = active;
    return result;
}

// One active and one inactive variable in a single group. The apostrophe in the second name would
// break a statement that pasted names between quotes unescaped.
const std::map<uint32_t, std::vector<LoggingVariable>> plant = {
    {1, {variable(5, "Boiler temperature", "ns=2;s=Boiler.T"), variable(6, "Operator's note", "ns=2;s=Note", false)}}};

// The table and the cache follow different rules: the inactive variable 6 gets a row, but
// displayNameOf finds nothing for it.
TEST_P(SqlVariablesTableTest, RowsAreStoredUnchangedAndOnlyActiveNamesAreCached)
{
    SqlTestBackend backend(settings(R"({"copyVariablesTable": true})"));
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    quarvo::test::LogCapture log;
    backend.SetVariables(plant);
    EXPECT_EQ(rowsOf(backend, "SELECT id, display_name, node_id FROM variables ORDER BY id"),
              "5|Boiler temperature|ns=2;s=Boiler.T\n6|Operator's note|ns=2;s=Note\n");
    EXPECT_EQ(backend.displayNameOf(5), "Boiler temperature");
    EXPECT_EQ(backend.displayNameOf(6), std::nullopt);
    EXPECT_EQ(quarvo::test::linesContaining(log, "TimeSeriesDbManager: successfully copied variables table in "), 1u);

    // A second collection start replaces the rows; names that look like SQL stay names.
    backend.SetVariables(
        {{1, {variable(7, "ends\\", "ns=2;s=A"), variable(8, "'); DROP TABLE variables; --", "ns=2;s=B")}}});
    // Rows 5 and 6 are gone, so the table is cleared before it is filled. The first name ends in a
    // single backslash, which in a MySQL string literal would by default escape the closing quote.
    EXPECT_EQ(rowsOf(backend, "SELECT id, display_name FROM variables ORDER BY id"),
              "7|ends\\\n8|'); DROP TABLE variables; --\n");
    // The cache is replaced together with the rows; a name left from the earlier call would be
    // written beside values of a variable that is no longer configured.
    EXPECT_EQ(backend.displayNameOf(5), std::nullopt);
    EXPECT_EQ(backend.displayNameOf(8), "'); DROP TABLE variables; --");
}

TEST_P(SqlVariablesTableTest, FlagsChooseTheColumns)
{
    struct Case {
        const char* options;
        const char* insert;
        const char* rows;
    };
    // With both flags off the display name column is still written, so a row has more than its id.
    // Asking for the browse name adds no column: the statement stays the default one and
    // writeBrowseName reads back false. Turning off the display name alone leaves id and node_id,
    // and the column left out reads as NULL.
    const Case cases[] = {
        {R"({"copyVariablesTable": true, "variablesTableWriteDisplayName": false, "variablesTableWriteNodeId": false})",
         "INSERT INTO variables(id,display_name) VALUES ", "5|Boiler temperature|NULL\n6|Operator's note|NULL\n"},
        {R"({"copyVariablesTable": true, "variablesTableWriteBrowseName": true})",
         "INSERT INTO variables(id,display_name,node_id) VALUES ",
         "5|Boiler temperature|ns=2;s=Boiler.T\n6|Operator's note|ns=2;s=Note\n"},
        {R"({"copyVariablesTable": true, "variablesTableWriteDisplayName": false})",
         "INSERT INTO variables(id,node_id) VALUES ", "5|NULL|ns=2;s=Boiler.T\n6|NULL|ns=2;s=Note\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        SqlTestBackend backend(settings(c.options));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        backend.SetVariables(plant);
        EXPECT_EQ(backend.getVariablesTableTexts().insert, c.insert);
        EXPECT_FALSE(backend.getVariablesTableTexts().writeBrowseName);
        EXPECT_EQ(rowsOf(backend, "SELECT id, display_name, node_id FROM variables ORDER BY id"), c.rows);
    }
}

TEST_P(SqlVariablesTableTest, WithoutTheOptionNothingIsWrittenButNamesAreCached)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    backend.SetVariables(plant);
    EXPECT_EQ(backend.displayNameOf(5), "Boiler temperature");
    // An empty result would not be enough: the query has to throw, because without the option the
    // table is not created at all.
    EXPECT_THROW(rowsOf(backend, "SELECT id FROM variables"), SqlSession::Error);
}

TEST_P(SqlVariablesTableTest, BatchRowsCarryTheCachedDisplayName)
{
    SqlTestBackend backend(settings(R"({"writeDisplayName": true})"));
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    // Must come before writeUnits, since the batch takes its names from the cache filled here.
    // Source 6 is inactive and therefore not cached, so its row is written with NULL and is not
    // dropped.
    backend.SetVariables(plant);
    ASSERT_TRUE(backend.writeUnits({quarvo::test::unitOf(5, 1.5), quarvo::test::unitOf(6, 2.5)}))
        << backend.getLastError();
    EXPECT_EQ(rowsOf(backend, "SELECT sourceid, display_name FROM " + table() + " ORDER BY sourceid"),
              "5|Boiler temperature\n6|NULL\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SqlVariablesTableTest, ::testing::Values("SQLite", "PostgreSQL", "MySQL"),
                         [](const auto& info) { return info.param; });

// Needs no server: Init is not called, and both the texts and the row can be asked for while the
// back end is unconnected.
TEST(SqlServerVariablesTableTest, DefaultTextsAndRowParameters)
{
    DbSettings settings;
    settings.type = "MSSQL";
    settings.json = R"({"copyVariablesTable": true})";
    SqlTestBackend backend(settings);
    EXPECT_EQ(backend.GetGenericDb(), nullptr) << "not connected";
    const auto texts = backend.getVariablesTableTexts();
    EXPECT_EQ(texts.create,
              "CREATE TABLE variables (id integer NOT NULL, display_name VARCHAR(MAX), node_id VARCHAR(MAX) "
              "CONSTRAINT variables_pkey PRIMARY KEY(id));");
    EXPECT_EQ(texts.createIndex, "CREATE INDEX variables_index_id ON variables (id);");
    EXPECT_EQ(texts.clear, "delete FROM variables;");
    EXPECT_EQ(texts.insert, "INSERT INTO variables(id,display_name,node_id) VALUES ");
    // The row's values follow the column order of the insert text above, id first and as text. The
    // apostrophe stays single because the values are passed as parameters and are not part of the
    // statement.
    EXPECT_EQ(backend.variablesTableRow(variable(6, "Operator's note", "ns=2;s=Note")),
              (SqlSession::Row{"6", "Operator's note", "ns=2;s=Note"}));
}

} // namespace
