/*
 * Compares the SQL text and bound values built for PostgreSQL and SQLite with literal
 * expectations. Conditions are composed from typed columns with operators or from native text,
 * then rendered once per dialect from the same object. The last test does the same for the fixed
 * statements of a table, which depend on the kind of its id column. No database is opened, so a
 * change in quoting, placeholder order or value form shows up as a text difference.
 */
#include "configuration/QueryCondition.h"
#include "configuration/TableMapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TEV::kzl::configdb {
namespace {

// The table name is part of each column, which is why the rendered names are qualified.
const QueryColumn<uint32_t> serverId("loggingNodes", "server_id", ColumnKind::UInt32);
const QueryColumn<uint32_t> groupId("loggingNodes", "group_id", ColumnKind::UInt32);
const QueryColumn<uint32_t> id("loggingNodes", "id", ColumnKind::GeneratedId);
const QueryColumn<std::string> salt("iam_users", "code1", ColumnKind::Text);

// One condition with its expected text per dialect; parameters is the number of bound values,
// which has to be the same in both.
struct RenderingCase {
    const char* name;
    Condition condition;
    const char* postgres;
    const char* sqlite;
    size_t parameters;
};

TEST(ConditionRendering, RendersClausesOfBothDialects)
{
    // PostgreSQL placeholders are numbered left to right through the whole condition: group_id
    // takes $1, so the three values of the IN list take $2 to $4, four parameters in all. An empty
    // IN list becomes a false constant and binds nothing, which leaves one. Native text gets WHERE
    // in front unless it begins directly with a clause word of that dialect; a leading blank or a
    // longer word such as "ordering" does not count.
    const std::vector<RenderingCase> cases = {
        {"empty", Condition(), "", "", 0},
        {"one column", serverId == 5u, R"(WHERE "loggingNodes"."server_id" = $1)",
         R"(WHERE "loggingNodes"."server_id" = ?)", 1},
        {"text column", salt == "abc", R"(WHERE "iam_users"."code1" = $1)", R"(WHERE "iam_users"."code1" = ?)", 1},
        {"native order by", Condition("order by id"), "order by id", "order by id", 0},
        {"native ORDER BY upper case", Condition("ORDER BY id DESC"), "ORDER BY id DESC", "ORDER BY id DESC", 0},
        {"native with a blank first", Condition(" order by id"), "WHERE  order by id", "WHERE  order by id", 0},
        {"native that is no clause", Condition("ordering = 1"), "WHERE ordering = 1", "WHERE ordering = 1", 0},
        {"native PRAGMA in SQLite only", Condition("PRAGMA x"), "WHERE PRAGMA x", "PRAGMA x", 0},
        {"native CALL in PostgreSQL only", Condition("CALL x"), "CALL x", "WHERE CALL x", 0},
        {"and", serverId == 1u && id == 2u, R"(WHERE ("loggingNodes"."server_id" = $1) AND ("loggingNodes"."id" = $2))",
         R"(WHERE ("loggingNodes"."server_id" = ?) AND ("loggingNodes"."id" = ?))", 2},
        {"and with in", groupId == 4u && serverId.in({7u, 8u, 9u}),
         R"(WHERE ("loggingNodes"."group_id" = $1) AND ("loggingNodes"."server_id" IN ($2, $3, $4)))",
         R"(WHERE ("loggingNodes"."group_id" = ?) AND ("loggingNodes"."server_id" IN (?, ?, ?)))", 4},
        {"and with empty in", groupId == 4u && serverId.in(std::vector<uint32_t>{}),
         R"(WHERE ("loggingNodes"."group_id" = $1) AND (FALSE))", R"(WHERE ("loggingNodes"."group_id" = ?) AND (0))",
         1},
        {"in alone", serverId.in({3u}), R"(WHERE "loggingNodes"."server_id" IN ($1))",
         R"(WHERE "loggingNodes"."server_id" IN (?))", 1},
        {"or and not", !(serverId != 1u || id >= 2u),
         R"(WHERE NOT (("loggingNodes"."server_id" != $1) OR ("loggingNodes"."id" >= $2)))",
         R"(WHERE NOT (("loggingNodes"."server_id" != ?) OR ("loggingNodes"."id" >= ?)))", 2},
        {"condition then native order", (serverId == 1u) + "ORDER BY" + id,
         R"(WHERE "loggingNodes"."server_id" = $1 ORDER BY "loggingNodes"."id")",
         R"(WHERE "loggingNodes"."server_id" = ? ORDER BY "loggingNodes"."id")", 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto postgres = testCase.condition.render(SqlDialect::PostgreSQL);
        const auto sqlite = testCase.condition.render(SqlDialect::SQLite);
        EXPECT_EQ(postgres.text, testCase.postgres);
        EXPECT_EQ(sqlite.text, testCase.sqlite);
        EXPECT_EQ(postgres.parameters.size(), testCase.parameters);
        EXPECT_EQ(sqlite.parameters.size(), testCase.parameters);
    }
}

TEST(ConditionRendering, BindsValuesInTheFormOfTheDialect)
{
    const QueryColumn<uint16_t> queueSize("loggingNodes", "queue_size", ColumnKind::UInt16);
    const QueryColumn<bool> active("loggingNodes", "active", ColumnKind::Boolean);
    // 40000 is above 32767, the largest value of PostgreSQL's signed 16-bit smallint, so this
    // value tells the two dialects apart.
    const Condition condition = queueSize == uint16_t(40000) && active == true;

    const auto postgres = condition.render(SqlDialect::PostgreSQL);
    ASSERT_EQ(postgres.parameters.size(), 2u);
    // The same 16 bits read as signed: 40000 - 65536 = -25536.
    EXPECT_EQ(postgres.parameters[0].text, "-25536");
    EXPECT_EQ(postgres.parameters[1].text, "true");

    const auto sqlite = condition.render(SqlDialect::SQLite);
    ASSERT_EQ(sqlite.parameters.size(), 2u);
    EXPECT_EQ(sqlite.parameters[0].form, BoundValue::Form::Integer);
    // SQLite integers are wide enough to hold the unsigned value unchanged.
    EXPECT_EQ(sqlite.parameters[0].integer, 40000);
    // SQLite has no boolean type of its own, so true is bound as 1 where PostgreSQL gets the text
    // "true".
    EXPECT_EQ(sqlite.parameters[1].integer, 1);
}

TEST(TableStatementsText, BuildsTheSixStatementsOfGeneratedAndSuppliedIds)
{
    const std::vector<ColumnInfo> links = {
        {"id", ColumnKind::GeneratedId}, {"config_id", ColumnKind::UInt32}, {"server_id", ColumnKind::UInt32}};
    // A generated id is written as DEFAULT and takes no placeholder, so config_id starts at $1;
    // RETURNING hands the new id back.
    const auto postgres = buildTableStatements("config_servers", links, SqlDialect::PostgreSQL);
    EXPECT_EQ(
        postgres.insert,
        R"(INSERT INTO "config_servers" ("id", "config_id", "server_id") VALUES (DEFAULT, $1, $2) RETURNING "id")");
    EXPECT_EQ(
        postgres.selectById,
        R"(SELECT "config_servers"."id", "config_servers"."config_id", "config_servers"."server_id" FROM "config_servers" WHERE "config_servers"."id"=$1)");
    // The id is left out of SET and bound last, so an update binds its values in another order
    // than the columns are listed.
    EXPECT_EQ(postgres.update, R"(UPDATE "config_servers" SET "config_id"=$1, "server_id"=$2 WHERE "id"=$3)");
    EXPECT_EQ(postgres.eraseById, R"(DELETE FROM "config_servers" WHERE "id"=$1)");
    EXPECT_EQ(
        postgres.select,
        R"(SELECT "config_servers"."id", "config_servers"."config_id", "config_servers"."server_id" FROM "config_servers")");
    EXPECT_EQ(postgres.eraseQuery, R"(DELETE FROM "config_servers")");

    const auto sqlite = buildTableStatements("config_servers", links, SqlDialect::SQLite);
    // For SQLite the id takes a placeholder too: three values are bound instead of two, and there
    // is no RETURNING.
    EXPECT_EQ(sqlite.insert, R"(INSERT INTO "config_servers" ("id", "config_id", "server_id") VALUES (?, ?, ?))");
    EXPECT_EQ(sqlite.update, R"(UPDATE "config_servers" SET "config_id"=?, "server_id"=? WHERE "id"=?)");

    // With a TextId the caller supplies the key, so the insert binds all six columns and returns
    // nothing.
    const std::vector<ColumnInfo> users = {{"id", ColumnKind::TextId},      {"name", ColumnKind::Text},
                                           {"code1", ColumnKind::Text},     {"code2", ColumnKind::Text},
                                           {"active", ColumnKind::Boolean}, {"role", ColumnKind::Text}};
    EXPECT_EQ(
        buildTableStatements("iam_users", users, SqlDialect::PostgreSQL).insert,
        R"(INSERT INTO "iam_users" ("id", "name", "code1", "code2", "active", "role") VALUES ($1, $2, $3, $4, $5, $6))");
    EXPECT_EQ(buildTableStatements("iam_users", users, SqlDialect::PostgreSQL).update,
              R"(UPDATE "iam_users" SET "name"=$1, "code1"=$2, "code2"=$3, "active"=$4, "role"=$5 WHERE "id"=$6)");
}

} // namespace
} // namespace TEV::kzl::configdb
