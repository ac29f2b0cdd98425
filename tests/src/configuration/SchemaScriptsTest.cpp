/*
 * Checks the SQL scripts under runtime/ against one table of the expected columns. That table is
 * rendered to text, once in the form of SQLite's table_info and once in that of the PostgreSQL
 * catalog, and the database's answer is put into the same form, so a single string comparison
 * covers names, types, nullability, keys and order. The two creation scripts run twice each, as a
 * second run must leave the schema as it was. The SQLite upgrade script runs on a rebuilt old
 * loggingNodes table and must end at the same expected text, with rows and the id counter kept.
 */
#include "configuration/ObjectOperations.h"
#include "support/TestConfigDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace TEV::kzl::configdb {
namespace {

using quarvo::test::TestConfigDatabase;

// The schema of the configuration database: the nine tables with their columns in order.
enum class K { Text, GeneratedId, TextId, Boolean, SmallInt, Integer, Float, Double, Timestamp };

// The kind alone decides the type, the nullability and the key of a column in both dialects, so a
// column that departs from its kind in one of them needs a new kind, handled in sqliteColumn and
// postgresColumn.
struct ExpectedColumn {
    const char* name;
    K kind;
};

// The order of the columns counts: both schema queries list them by their position in the table,
// so a column moved in a script has to be moved here too.
struct ExpectedTable {
    const char* name;
    std::vector<ExpectedColumn> columns;
};

// The order of the tables does not matter, because both tests collect the rendered text in a map
// sorted by table name. A generated id has to stand first or second in its table, as the
// AUTOINCREMENT check looks at those two places.
const std::vector<ExpectedTable> expectedTables = {
    {"loggingNodes",
     {{"json", K::Text},
      {"id", K::GeneratedId},
      {"server_id", K::Integer},
      {"display_name", K::Text},
      {"opc_node_id", K::Text},
      {"node_id", K::Integer},
      {"sampling_interval", K::Double},
      {"publishing_interval", K::Double},
      {"queue_size", K::SmallInt},
      {"discard_oldest", K::Boolean},
      {"data_change_trigger", K::SmallInt},
      {"deadband_type", K::SmallInt},
      {"deadband_value", K::Float},
      {"eu_range", K::Double},
      {"active", K::Boolean},
      {"historizing", K::Boolean},
      {"readfrom", K::SmallInt},
      {"readtype", K::SmallInt},
      {"agentid", K::Integer},
      {"routeid", K::Integer},
      {"targetid", K::Integer},
      {"group_id", K::Integer},
      {"topic", K::Text},
      {"tag", K::Text},
      {"partition", K::Integer},
      {"store_expanded_values", K::Integer},
      {"member_filters", K::Text},
      {"browse_name", K::Text},
      {"browse_path", K::Text}}},
    {"servers",
     {{"json", K::Text},
      {"id", K::GeneratedId},
      {"name", K::Text},
      {"endpoint_url", K::Text},
      {"timeout", K::Integer},
      {"active", K::Boolean},
      {"security_mode", K::Integer},
      {"modified_at", K::Timestamp},
      {"modified_by", K::Text},
      {"tag", K::Text},
      {"nsm", K::Text}}},
    {"instances",
     {{"json", K::Text},
      {"id", K::TextId},
      {"name", K::Text},
      {"web_protocol", K::Text},
      {"web_host", K::Text},
      {"web_host_resolved", K::Text},
      {"web_port", K::SmallInt},
      {"web_doc_root", K::Text},
      {"web_ip_address", K::Text},
      {"web_number_of_threads", K::Integer},
      {"config_id", K::Integer},
      {"tsdb_id", K::Integer},
      {"state", K::SmallInt},
      {"collector_enabled", K::Boolean},
      {"rest_enabled", K::Boolean},
      {"config_enabled", K::Boolean},
      {"app_log_level", K::SmallInt},
      {"app_log_file_max_size", K::Integer},
      {"app_log_file_max_number", K::SmallInt},
      {"app_log_file_name", K::Text},
      {"sdk_log_level", K::SmallInt},
      {"sdk_log_file_max_size", K::Integer},
      {"sdk_log_file_max_number", K::SmallInt},
      {"sdk_log_file_name", K::Text},
      {"sdk_io_threads", K::SmallInt},
      {"sdk_timer_threads", K::SmallInt},
      {"sdk_callback_threads", K::SmallInt},
      {"sdk_pki_root_folder", K::Text},
      {"sdk_self_signed_certificate", K::SmallInt},
      {"link_to_db", K::Text},
      {"link_to_grafana", K::Text},
      {"start_time", K::Timestamp},
      {"last_update_time", K::Timestamp},
      {"stop_time", K::Timestamp},
      {"modified_at", K::Timestamp},
      {"modified_by", K::Text}}},
    {"configs",
     {{"json", K::Text},
      {"id", K::GeneratedId},
      {"name", K::Text},
      {"modified_at", K::Timestamp},
      {"modified_by", K::Text}}},
    {"config_servers", {{"id", K::GeneratedId}, {"config_id", K::Integer}, {"server_id", K::Integer}}},
    {"tsdbs",
     {{"json", K::Text},
      {"id", K::GeneratedId},
      {"type", K::Text},
      {"name", K::Text},
      {"path", K::Text},
      {"host", K::Text},
      {"port", K::Integer},
      {"user_name", K::Text},
      {"password", K::Text},
      {"init_script", K::Text},
      {"connection_timeout", K::Integer},
      {"use_secured_mode", K::Boolean},
      {"max_queue_size", K::Integer},
      {"max_write_values", K::Integer},
      {"max_read_values", K::Integer},
      {"max_interval", K::Integer},
      {"timeout", K::Integer},
      {"topic_name_generation_mode", K::SmallInt},
      {"key_name_generation_mode", K::SmallInt},
      {"modified_at", K::Timestamp},
      {"modified_by", K::Text}}},
    {"variable_groups",
     {{"json", K::Text},
      {"id", K::GeneratedId},
      {"name", K::Text},
      {"description", K::Text},
      {"tag", K::Text},
      {"publishing_interval", K::Double},
      {"sampling_interval", K::Double},
      {"queue_size", K::SmallInt},
      {"discard_oldest", K::Boolean},
      {"deadband_type", K::SmallInt},
      {"deadband_value", K::Float},
      {"eu_range", K::Double},
      {"active", K::Boolean},
      {"update_variables", K::Boolean},
      {"read_from", K::SmallInt},
      {"read_type", K::SmallInt},
      {"store_expanded_values", K::Integer}}},
    {"iam_users",
     {{"id", K::TextId},
      {"name", K::Text},
      {"code1", K::Text},
      {"code2", K::Text},
      {"active", K::Boolean},
      {"role", K::Text}}},
    {"scripts",
     {{"id", K::GeneratedId},
      {"type", K::SmallInt},
      {"name", K::Text},
      {"description", K::Text},
      {"code", K::Text},
      {"json", K::Text},
      {"modified_at", K::Timestamp},
      {"modified_by", K::Text}}},
};

// "name|type|notnull|pk" as PRAGMA table_info shows a column.
std::string sqliteColumn(const ExpectedColumn& column)
{
    // The starting values describe a plain INTEGER NOT NULL column, which is how SQLite holds
    // Boolean, SmallInt and Integer alike; they reach the default branch unchanged. {"active",
    // K::Boolean} gives "active|INTEGER|1|0".
    std::string type = "INTEGER";
    std::string notNull = "1";
    std::string key = "0";
    switch (column.kind) {
    case K::Text:
        type = "TEXT";
        break;
    // The key field is the column's place within the primary key, counted from 1, so it is 1 for a
    // key of a single column.
    case K::TextId:
        type = "TEXT";
        key = "1";
        break;
    case K::GeneratedId:
        key = "1";
        break;
    // Floating point columns accept NULL here but not in PostgreSQL: SQLite stores a NaN as NULL,
    // and a NOT NULL column would refuse it.
    case K::Float:
    case K::Double:
        type = "REAL";
        notNull = "0";
        break;
    // SQLite has no timestamp type, so the time is kept as text, and NULL stands for a time that
    // was never set.
    case K::Timestamp:
        type = "TEXT";
        notNull = "0";
        break;
    default:
        break;
    }
    return std::string(column.name) + "|" + type + "|" + notNull + "|" + key;
}

// "table|column|data type|nullable|default from a sequence|in the primary key" as the
// PostgreSQL catalog shows a column.
std::string postgresColumn(const std::string& table, const ExpectedColumn& column)
{
    // The names are those information_schema prints in data_type. at() throws for a kind without
    // an entry, so a newly added kind makes the test fail instead of being compared with an empty
    // type.
    static const std::map<K, std::string> types = {
        {K::Text, "text"},       {K::GeneratedId, "integer"},     {K::TextId, "text"},
        {K::Boolean, "boolean"}, {K::SmallInt, "smallint"},       {K::Integer, "integer"},
        {K::Float, "real"},      {K::Double, "double precision"}, {K::Timestamp, "timestamp without time zone"}};
    const bool key = column.kind == K::GeneratedId || column.kind == K::TextId;
    // The fields follow the order of the select list in the PostgreSQL test, with YES and NO as
    // information_schema writes them and t and f as the client prints booleans. The id of servers
    // gives "servers|id|integer|NO|t|t".
    return table + "|" + column.name + "|" + types.at(column.kind) + "|" +
           (column.kind == K::Timestamp ? "YES" : "NO") + "|" + (column.kind == K::GeneratedId ? "t" : "f") + "|" +
           (key ? "t" : "f");
}

std::string runtimeFile(const std::string& name)
{
    // QUARVO_SOURCE_DIR is a macro that must expand to a string literal with the root of the
    // source tree, so the tests read the scripts from there whatever the working directory is.
    std::ifstream file(std::string(QUARVO_SOURCE_DIR) + "/runtime/" + name);
    // An ASSERT cannot be used in a function that returns a value. A file that does not open is
    // therefore recorded as a failure, and the test goes on with an empty script.
    EXPECT_TRUE(file.good()) << name;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The SQLite script as the program runs it: cut at every ";" outside single quotes, each
// piece in a transaction of its own.
void runSqliteScript(ConfigDatabase& db, const std::string& script)
{
    // One empty piece is there from the start, so pieces.back() is valid for the first character.
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (char c : script) {
        // A doubled quote inside a literal flips the flag twice and leaves it as it was, so
        // 'it''s; ok' stays in one piece. Quotes in SQL comments count as well, so an odd
        // apostrophe there would hide the semicolons after it.
        if (c == '\'') {
            quoted = !quoted;
        }
        if (c == ';' && !quoted) {
            pieces.emplace_back();
            continue;
        }
        pieces.back() += c;
    }
    // The text behind the last semicolon is a piece too and is executed like the others, even if
    // it is just a line break.
    for (const auto& piece : pieces) {
        Transaction transaction(db);
        db.execute(piece);
        transaction.commit();
    }
}

// Every table with its columns, tables in the order of their names.
std::string expectedSqliteSchema()
{
    // The map sorts by bytes, as SQLite's ORDER BY name does by default. Thus config_servers comes
    // before configs, since the underscore has a lower code than the letter s.
    std::map<std::string, std::string> tables;
    for (const auto& table : expectedTables) {
        std::string& text = tables[table.name];
        for (const auto& column : table.columns) {
            text += sqliteColumn(column) + "\n";
        }
    }
    std::string text;
    for (const auto& [name, columns] : tables) {
        text += "table " + name + "\n" + columns;
    }
    // Listings read a server's variables in the order of their ids and count them through it.
    text += "index loggingNodes_server_id_id on loggingNodes\nserver_id\nid\n";
    return text;
}

// Produces from the live database the text that expectedSqliteSchema builds from the table. The
// two must keep the same headings, the same order and one line per column, otherwise the
// comparison fails for a correct schema.
std::string sqliteSchema(TestConfigDatabase& database)
{
    std::string text;
    // SQLite adds sqlite_sequence by itself as soon as a table uses AUTOINCREMENT. No script names
    // it as a table of the schema, so it is left out of the list.
    const std::string tables =
        database.cli("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
    std::istringstream names(tables);
    std::string name;
    while (std::getline(names, name)) {
        // The client separates fields with a bar and ends each row with a line break, which is the
        // form sqliteColumn imitates. notnull has to be quoted because it is also an SQLite
        // keyword.
        text += "table " + name + "\n" +
                database.cli("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + name + "') ORDER BY cid");
    }
    // The indexes a script creates; those SQLite makes for keys of its own have no text.
    const std::string indexes =
        database.cli("SELECT name || ' on ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                     "ORDER BY name");
    std::istringstream indexLines(indexes);
    while (std::getline(indexLines, name)) {
        // Each line reads "index on table", and the name of the index is what stands before the
        // first space: "loggingNodes_server_id_id on loggingNodes" is looked up as
        // "loggingNodes_server_id_id".
        text +=
            "index " + name + "\n" +
            database.cli("SELECT name FROM pragma_index_info('" + name.substr(0, name.find(' ')) + "') ORDER BY seqno");
    }
    return text;
}

// The row added between the two runs shows that the second run neither drops nor recreates the
// tables, which comparing the schema alone would not reveal.
TEST(SchemaScripts, SqliteScriptCreatesTheNineTablesAndRunsAgain)
{
    TestConfigDatabase database(SqlDialect::SQLite);
    const std::string script = runtimeFile("init-config-db-sqlite.sql");
    runSqliteScript(database.db(), script);
    EXPECT_EQ(sqliteSchema(database), expectedSqliteSchema());
    database.cli("INSERT INTO \"iam_users\" VALUES ('admin', 'Administrator', 's', 'h', 1, 'admin')");
    runSqliteScript(database.db(), script);
    EXPECT_EQ(sqliteSchema(database), expectedSqliteSchema());
    EXPECT_EQ(database.cli("SELECT id FROM iam_users"), "admin\n");
    // Generated ids are AUTOINCREMENT columns, so ids of deleted rows are not given again.
    for (const auto& table : expectedTables) {
        // The size is tested first because columns[1] is read next. The tables iam_users and
        // instances drop out here, as their ids are texts chosen by the caller.
        if (table.columns.size() > 1 &&
            (table.columns[0].kind == K::GeneratedId || table.columns[1].kind == K::GeneratedId)) {
            // table_info does not tell AUTOINCREMENT from a plain integer key, so the stored text
            // of the CREATE statement has to be searched for it.
            EXPECT_NE(database.cli(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table.name + "'")
                          .find("PRIMARY KEY AUTOINCREMENT"),
                      std::string::npos)
                << table.name;
        }
    }
}

TEST(SchemaScripts, PostgreSqlScriptCreatesTheNineTablesAndRunsAgain)
{
    // The check comes before the database object is created, and GTEST_SKIP leaves the test at
    // once, so nothing below needs an installed server.
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    TestConfigDatabase database(SqlDialect::PostgreSQL);
    const std::string script = runtimeFile("init-config-db-postgre.sql");
    // The six fields match postgresColumn. A column without a default yields NULL from LIKE, which
    // coalesce turns into false, so it prints as f and not as an empty field. COLLATE "C" sorts
    // the table names by bytes, as the std::map below does; another collation could ignore case or
    // underscores and change the order.
    const std::string catalog =
        "SELECT c.table_name, c.column_name, c.data_type, c.is_nullable, "
        "coalesce(c.column_default LIKE 'nextval(%', false), "
        "EXISTS (SELECT 1 FROM information_schema.table_constraints t "
        "JOIN information_schema.key_column_usage k ON k.constraint_name = t.constraint_name "
        "AND k.table_name = t.table_name "
        "WHERE t.constraint_type = 'PRIMARY KEY' AND t.table_name = c.table_name AND k.column_name = c.column_name) "
        "FROM information_schema.columns c WHERE c.table_schema = 'public' "
        "ORDER BY c.table_name COLLATE \"C\", c.ordinal_position";
    std::map<std::string, std::string> tables;
    for (const auto& table : expectedTables) {
        for (const auto& column : table.columns) {
            tables[table.name] += postgresColumn(table.name, column) + "\n";
        }
    }
    std::string expected;
    for (const auto& [name, columns] : tables) {
        expected += columns;
    }
    // Here the whole script goes through executeScript in one transaction, without being cut at
    // semicolons. The second pass meets the tables and the index already in place and must end at
    // the same catalog.
    for (int run = 0; run < 2; ++run) {
        Transaction transaction(database.db());
        database.db().executeScript(script);
        transaction.commit();
        EXPECT_EQ(database.cli(catalog), expected) << "run " << run + 1;
        // The catalog query does not cover indexes, so the index is looked up separately. Sorting
        // by the place in indkey gives the order of the index, not that of the table: id stands
        // before server_id in the table but must come second here.
        EXPECT_EQ(database.cli("SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                               "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
                               "WHERE c.relname = 'loggingNodes_server_id_id' "
                               "ORDER BY array_position(i.indkey::int2[], a.attnum)"),
                  "server_id\nid\n")
            << "run " << run + 1;
    }
}

// Rebuilds the old table from today's script, fills it, and runs the upgrade twice. What has to
// survive are the rows, their ids and the counter behind the ids.
TEST(SchemaScripts, UpgradeTurnsIntegerIntervalsIntoRealAndKeepsRowsAndIds)
{
    TestConfigDatabase database(SqlDialect::SQLite);
    const std::string script = runtimeFile("init-config-db-sqlite.sql");
    runSqliteScript(database.db(), script);
    // The table as older versions created it, with three rows left of four.
    const auto start = script.find("CREATE TABLE IF NOT EXISTS \"loggingNodes\"");
    // Takes the statement up to, but without, its semicolon. This relies on there being no
    // semicolon inside the statement itself.
    std::string old = script.substr(start, script.find(';', start) - start);
    // Keeps the quoted name up to the first space and swaps the rest, so "sampling_interval" REAL
    // NULL becomes "sampling_interval" INTEGER NOT NULL. If the script words the column
    // differently, find returns npos and replace throws, so the test cannot pass on an unchanged
    // table.
    for (const std::string column : {"\"sampling_interval\" REAL NULL", "\"publishing_interval\" REAL NULL"}) {
        old.replace(old.find(column), column.size(), column.substr(0, column.find(' ')) + " INTEGER NOT NULL");
    }
    // Dropping the table takes its index along, and the old statement does not bring it back. The
    // schema comparison at the end thus also demands that the upgrade creates the index.
    database.cli("DROP TABLE \"loggingNodes\"");
    database.cli(old);
    // The id is missing from this list on purpose, so that the database assigns it and its counter
    // moves with each insert.
    const std::string columns =
        "\"json\", \"server_id\", \"display_name\", \"opc_node_id\", \"node_id\", \"sampling_interval\", "
        "\"publishing_interval\", \"queue_size\", \"discard_oldest\", \"data_change_trigger\", \"deadband_type\", "
        "\"deadband_value\", \"eu_range\", \"active\", \"historizing\", \"readfrom\", \"readtype\", \"agentid\", "
        "\"routeid\", \"targetid\", \"group_id\", \"topic\", \"tag\", \"partition\", \"store_expanded_values\", "
        "\"member_filters\", \"browse_name\", \"browse_path\"";
    auto insert = [&](int row) {
        database.cli("INSERT INTO \"loggingNodes\" (" + columns + ") VALUES ('{}', 1, 'v" + std::to_string(row) +
                     "', 'ns=2;s=v', 0, " + std::to_string(row * 100) +
                     ", 1000, 1, 1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 0, 0, 0, '', '', -1, 0, '', '', '')");
    };
    for (int row = 1; row <= 4; ++row) {
        insert(row);
    }
    // Removing the row with the highest id leaves the counter at 4 while the highest id in the
    // table is 3. An upgrade that merely copied the rows would lose that difference.
    database.cli("DELETE FROM \"loggingNodes\" WHERE id = 4");
    const std::string intervalTypes =
        "SELECT type FROM pragma_table_info('loggingNodes') WHERE name LIKE '%_interval' ORDER BY cid";
    // Confirms that the table really has the old types; without this the upgrade could pass by
    // having nothing to do.
    EXPECT_EQ(database.cli(intervalTypes), "INTEGER\nINTEGER\n");

    const std::string upgrade = runtimeFile("upgrade-config-db-sqlite.sql");
    for (int run = 0; run < 2; ++run) {
        Transaction transaction(database.db());
        database.db().executeScript(upgrade);
        transaction.commit();
        EXPECT_EQ(database.cli(intervalTypes), "REAL\nREAL\n");
        // The decimals show that the values themselves were converted: 100 in an INTEGER column
        // would print as "100", not as "100.0".
        EXPECT_EQ(
            database.cli("SELECT id, display_name, sampling_interval, partition FROM \"loggingNodes\" ORDER BY id"),
            "1|v1|100.0|-1\n2|v2|200.0|-1\n3|v3|300.0|-1\n");
    }
    EXPECT_EQ(sqliteSchema(database), expectedSqliteSchema());
    // The id of the deleted fourth row is not given again.
    insert(5);
    // The new row must get 5, one above the kept counter. A counter rebuilt from the three
    // remaining rows would give 4.
    EXPECT_EQ(database.cli("SELECT max(id) FROM \"loggingNodes\""), "5\n");
}

} // namespace
} // namespace TEV::kzl::configdb
