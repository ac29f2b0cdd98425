/*
 * Runs the object mapping against SQLite and PostgreSQL with a record made up for these tests, to
 * fix what both dialects share and where they differ. The record's table description drives both
 * the CREATE TABLE statement in SetUp and the loading and storing, while its query columns build
 * the typed conditions. Work on the records goes through db() inside a Transaction, which belongs
 * to the calling thread and is rolled back unless committed. Where the stored form itself matters,
 * the test commits first and then reads the row with cli(), past the mapping.
 */
#include "configuration/ObjectOperations.h"
#include "support/TestConfigDatabase.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace TEV::kzl::configdb {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// A test-only record with one member of every mapped type.
enum class Shade : uint8_t { Dark = 0, Mid = 1, Light = 2 };

// The members up to when have a column each. notStored has none, so a loaded object must still
// carry the value its initializer gave it.
struct EdgeRecord {
    std::string json;
    uint32_t id = 0;
    uint16_t small = 0;
    uint32_t big = 0;
    int32_t signedValue = 0;
    bool flag = false;
    Shade shade = Shade::Dark;
    float single = 0;
    double real = 0;
    std::string text;
    ptime when;
    std::string notStored = "constructor";
};

} // namespace

// A template can only be specialized in a namespace that encloses it, which the unnamed one does
// not. That is why the unnamed namespace closes before this and opens again after the column
// definitions.
template <>
struct TableMapping<EdgeRecord> {
    using Id = uint32_t;
    static const TableDescription<EdgeRecord>& description()
    {
        // Built once, on the first call, and shared from then on. The order of the list is also
        // the column order of the table that SetUp creates.
        static const TableDescription<EdgeRecord> table(
            "EdgeRecord", "edge_values",
            {column<EdgeRecord, &EdgeRecord::json>("json", ColumnKind::Text),
             column<EdgeRecord, &EdgeRecord::id>("id", ColumnKind::GeneratedId),
             column<EdgeRecord, &EdgeRecord::small>("small", ColumnKind::UInt16),
             column<EdgeRecord, &EdgeRecord::big>("big", ColumnKind::UInt32),
             column<EdgeRecord, &EdgeRecord::signedValue>("signed_value", ColumnKind::Int32),
             column<EdgeRecord, &EdgeRecord::flag>("flag", ColumnKind::Boolean),
             column<EdgeRecord, &EdgeRecord::shade>("shade", ColumnKind::UInt8),
             column<EdgeRecord, &EdgeRecord::single>("single", ColumnKind::Float),
             column<EdgeRecord, &EdgeRecord::real>("real", ColumnKind::Double),
             column<EdgeRecord, &EdgeRecord::text>("text", ColumnKind::Text),
             column<EdgeRecord, &EdgeRecord::when>("when", ColumnKind::Timestamp)});
        return table;
    }
};

// Typed handles for the columns used in conditions. Table name, column name and kind repeat the
// description above and must agree with it, since they are plain values the compiler cannot
// compare.
template <>
struct Columns<EdgeRecord> {
    static inline const QueryColumn<uint32_t> id{"edge_values", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<uint32_t> big{"edge_values", "big", ColumnKind::UInt32};
    static inline const QueryColumn<std::string> text{"edge_values", "text", ColumnKind::Text};
};

namespace {

using quarvo::test::TestConfigDatabase;
using Edge = Columns<EdgeRecord>;

// Each test runs once per dialect, and as GoogleTest builds a new fixture object for every run,
// each starts with its own TestConfigDatabase and an empty table.
class MappingConventions : public ::testing::TestWithParam<SqlDialect> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so database may stay null here. The
        // SQLite runs do not depend on an installed server.
        if (GetParam() == SqlDialect::PostgreSQL && quarvo::test::PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        database = std::make_unique<TestConfigDatabase>(GetParam());
        std::string create = "CREATE TABLE \"edge_values\" (";
        const auto& columns = TableMapping<EdgeRecord>::description().columns();
        // Yields a list such as "json" type, "id" type, with the separator put before every column
        // but the first. Taking names and kinds from the description keeps the table in step with
        // the mapping.
        for (size_t i = 0; i < columns.size(); ++i) {
            create += std::string(i ? ", " : "") + quoteIdentifier(columns[i].name) + " " +
                      declaredType(columns[i].kind, GetParam());
        }
        // Both databases treat CREATE TABLE as part of the transaction, so without the commit the
        // table would vanish when transaction goes out of scope.
        Transaction transaction(db());
        db().execute(create + ")");
        transaction.commit();
    }

    ConfigDatabase& db() { return database->db(); }
    bool sqlite() const { return GetParam() == SqlDialect::SQLite; }

    std::unique_ptr<TestConfigDatabase> database;
};

TEST_P(MappingConventions, EdgeValuesRoundTrip)
{
    EdgeRecord stored;
    stored.json = "{\n    \"a\": 1\n}";
    // 40000 and 3000000000 lie above the signed 16-bit and 32-bit limits of 32767 and 2147483647,
    // so they show whether unsigned values survive columns that hold signed numbers.
    stored.small = 40000;
    stored.big = 3000000000u;
    stored.signedValue = -5;
    stored.flag = true;
    stored.shade = Shade::Light;
    stored.single = 0.1f;
    stored.real = std::numeric_limits<double>::quiet_NaN();
    stored.text = std::string(10000, 'x') + "end";
    stored.when = time_from_string("2024-03-05 14:07:09.25");

    // Takes the other edge: the unsigned members at their maximum, and when, text and json left
    // unset.
    EdgeRecord unset;
    unset.real = 250.5;
    unset.single = std::numeric_limits<float>::max();
    unset.big = 4294967295u;
    unset.small = 65535;

    {
        // persist writes the generated id back into the record, and the finds below rely on it.
        // The block ends this transaction before the next one starts, because a thread can hold
        // only one.
        Transaction transaction(db());
        db().persist(stored);
        db().persist(unset);
        transaction.commit();
    }

    Transaction transaction(db());
    auto loaded = db().find<EdgeRecord>(stored.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->json, stored.json);
    EXPECT_EQ(loaded->small, 40000);
    EXPECT_EQ(loaded->big, 3000000000u);
    EXPECT_EQ(loaded->signedValue, -5);
    EXPECT_TRUE(loaded->flag);
    EXPECT_EQ(loaded->shade, Shade::Light);
    // Exact comparison on purpose: the float must come back bit for bit, not merely close.
    EXPECT_EQ(loaded->single, 0.1f);
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(loaded->real));
    EXPECT_EQ(loaded->text, stored.text);
    EXPECT_EQ(loaded->when, stored.when);
    EXPECT_EQ(loaded->notStored, "constructor");

    auto other = db().find<EdgeRecord>(unset.id);
    ASSERT_TRUE(other);
    // An unset time stamp is stored as NULL and comes back as not-a-date-time.
    EXPECT_TRUE(other->when.is_not_a_date_time());
    EXPECT_EQ(other->real, 250.5);
    EXPECT_EQ(other->single, std::numeric_limits<float>::max());
    EXPECT_EQ(other->big, 4294967295u);
    EXPECT_EQ(other->small, 65535);
    EXPECT_FALSE(other->flag);
    EXPECT_EQ(other->json, "");
    transaction.commit();

    // What the database itself holds: the same bits as signed numbers in PostgreSQL, NaN as
    // NULL in SQLite, time stamps as text in SQLite.
    const std::string id = std::to_string(stored.id);
    const std::string row = database->cli(
        "SELECT \"small\", \"big\", \"real\" IS NULL, \"when\", length(\"text\") FROM \"edge_values\" WHERE \"id\" = " +
        id);
    if (sqlite()) {
        // SQLite keeps the unsigned numbers as they are and writes a fraction with six digits. The
        // length is 10000 + 3 for the "end" suffix.
        EXPECT_EQ(row, "40000|3000000000|1|2024-03-05 14:07:09.250000|10003\n");
    } else {
        // The same bits read as signed: 40000 - 65536 = -25536 and 3000000000 - 4294967296 =
        // -1294967296.
        EXPECT_EQ(row, "-25536|-1294967296|f|2024-03-05 14:07:09.25|10003\n");
    }
    EXPECT_EQ(database->cli("SELECT \"when\" IS NULL FROM \"edge_values\" WHERE \"id\" = " + std::to_string(unset.id)),
              sqlite() ? "1\n" : "t\n");
}

TEST_P(MappingConventions, WholeSecondsAreStoredWithoutFraction)
{
    EdgeRecord record;
    record.when = time_from_string("2024-03-05 14:07:09");
    Transaction transaction(db());
    db().persist(record);
    transaction.commit();
    // No ".000000" is added, so both dialects show the same text. The query needs no WHERE, as
    // this is the only row.
    EXPECT_EQ(database->cli("SELECT \"when\" FROM \"edge_values\""), "2024-03-05 14:07:09\n");
}

TEST_P(MappingConventions, InfinityIsATimeStampOnlyInPostgreSql)
{
    EdgeRecord later;
    later.when = ptime(boost::posix_time::pos_infin);
    EdgeRecord earlier;
    earlier.when = ptime(boost::posix_time::neg_infin);
    Transaction transaction(db());
    if (sqlite()) {
        try {
            db().persist(later);
            FAIL() << "plus infinity was stored";
        } catch (const UnrepresentableTimeValue& error) {
            EXPECT_STREQ(error.what(), "unrepresentable date/time special value");
        }
        // EXPECT_THROW also accepts derived types, so this holds for any error below
        // DatabaseError.
        EXPECT_THROW(db().persist(earlier), DatabaseError);
        // The refusal leaves no row behind, and the transaction can still be used.
        EXPECT_TRUE(db().query<EdgeRecord>().empty());
        return;
    }
    db().persist(later);
    db().persist(earlier);
    EXPECT_TRUE(db().find<EdgeRecord>(later.id)->when.is_pos_infinity());
    EXPECT_TRUE(db().find<EdgeRecord>(earlier.id)->when.is_neg_infinity());
}

TEST_P(MappingConventions, OutOfRangeIntegersLoadAsTheirLowBits)
{
    EdgeRecord record;
    Transaction transaction(db());
    db().persist(record);
    // Plain SQL goes around the mapping, since a one-byte enum could never store 258. Loading
    // keeps the low byte: 258 - 256 = 2, which is Light.
    db().execute("UPDATE \"edge_values\" SET \"shade\" = 258");
    EXPECT_EQ(db().find<EdgeRecord>(record.id)->shade, Shade::Light);
    db().execute("UPDATE \"edge_values\" SET \"shade\" = -1");
    // -1 becomes 255, a value no enumerator names; loading does not check for that.
    EXPECT_EQ(static_cast<int>(db().find<EdgeRecord>(record.id)->shade), 255);
    if (sqlite()) {
        // Any non-zero integer is true; NULL in a REAL column is NaN.
        db().execute("UPDATE \"edge_values\" SET \"flag\" = 5, \"big\" = 4294967297, \"real\" = NULL");
        const auto loaded = db().find<EdgeRecord>(record.id);
        EXPECT_TRUE(loaded->flag);
        // 4294967297 is 2^32 + 1, so the low 32 bits are 1.
        EXPECT_EQ(loaded->big, 1u);
        EXPECT_TRUE(std::isnan(loaded->real));
    }
}

TEST_P(MappingConventions, GeneratedIdsIgnoreTheRecordAndAreNeverReused)
{
    EdgeRecord record;
    // A preset id has no effect on the insert and is overwritten with the generated one.
    record.id = 999;
    Transaction transaction(db());
    db().persist(record);
    const uint32_t first = record.id;
    EXPECT_NE(first, 999u);
    // Persisting the same object again inserts a second row instead of updating the first.
    db().persist(record);
    const uint32_t second = record.id;
    EXPECT_GT(second, first);
    // Removes the highest id, which a scheme of "largest id plus one" would hand out again.
    db().erase<EdgeRecord>(second);
    db().persist(record);
    EXPECT_GT(record.id, second);
    EXPECT_EQ(db().query<EdgeRecord>().size(), 2u);
}

TEST_P(MappingConventions, MissingRowsAreReportedAndChangeNothing)
{
    EdgeRecord kept;
    kept.text = "kept";
    Transaction transaction(db());
    db().persist(kept);

    // Points 100 past the only row. Update and both forms of erase throw for it, while find
    // returns null, reload returns false without touching the object, and eraseQuery counts 0.
    EdgeRecord missing = kept;
    missing.id = kept.id + 100;
    missing.text = "changed";
    try {
        db().update(missing);
        FAIL() << "update of a missing row succeeded";
    } catch (const ObjectNotPersistent& error) {
        EXPECT_STREQ(error.what(), "object not persistent");
    }
    EXPECT_THROW(db().erase<EdgeRecord>(missing.id), ObjectNotPersistent);
    EXPECT_THROW(db().erase(missing), ObjectNotPersistent);
    EXPECT_FALSE(db().find<EdgeRecord>(missing.id));
    EXPECT_FALSE(db().reload(missing));
    EXPECT_EQ(missing.text, "changed");
    EXPECT_EQ(db().eraseQuery<EdgeRecord>(Edge::text == "nothing like it"), 0u);

    const auto rows = db().query<EdgeRecord>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->text, "kept");

    kept.text = "updated";
    db().update(kept);
    // reload needs only the id and fills in the other members from the row.
    EdgeRecord again;
    again.id = kept.id;
    ASSERT_TRUE(db().reload(again));
    EXPECT_EQ(again.text, "updated");
    db().erase(kept);
    EXPECT_TRUE(db().query<EdgeRecord>().empty());
}

TEST_P(MappingConventions, QueriesBindTheirConditions)
{
    Transaction transaction(db());
    for (uint32_t big : {5u, 3000000000u, 7u, 9u}) {
        EdgeRecord record;
        record.big = big;
        record.text = "row " + std::to_string(big);
        db().persist(record);
    }
    // Unsigned values beyond the signed range match by their bits; PostgreSQL orders and
    // compares them as the negative numbers it holds.
    EXPECT_EQ(db().query<EdgeRecord>(Edge::big == 3000000000u).size(), 1u);
    // 11 matches no row, so four listed values find three.
    EXPECT_EQ(db().query<EdgeRecord>(Edge::big.in({5u, 9u, 11u, 3000000000u})).size(), 3u);
    // An empty list matches nothing, alone or joined to a condition that is true for some row.
    EXPECT_TRUE(db().query<EdgeRecord>(Edge::big.in(std::vector<uint32_t>{})).empty());
    EXPECT_TRUE(db().query<EdgeRecord>(Edge::big == 5u && Edge::big.in(std::vector<uint32_t>{})).empty());
    // Leaves 7. The text drops 9, and 3000000000 fails "< 100" in SQLite but "> 6" in PostgreSQL,
    // where it is held as -1294967296.
    EXPECT_EQ(db().query<EdgeRecord>(Edge::big > 6u && Edge::big < 100u && Edge::text != "row 9").size(), 1u);

    // A raw condition may bring its own WHERE and ORDER BY, in either letter case. The lower bound
    // 0 keeps the negative form out in PostgreSQL.
    const auto ordered = db().query<EdgeRecord>(Condition("WHERE \"big\" BETWEEN 0 AND 100 order by \"big\" desc"));
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered.front()->big, 9u);
    EXPECT_EQ(ordered.back()->big, 5u);

    const auto one = db().queryOne<EdgeRecord>(Edge::text == "row 7");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->big, 7u);
    EXPECT_FALSE(db().queryOne<EdgeRecord>(Edge::text == "row 8"));

    // A prepared query keeps its bound values and reads the table anew on each execute: two rows
    // now, none after the erase.
    auto prepared = db().prepareQuery<EdgeRecord>(Edge::big.in({5u, 7u}));
    EXPECT_EQ(prepared.execute().size(), 2u);
    EXPECT_EQ(db().eraseQuery<EdgeRecord>(Edge::big.in({5u, 7u})), 2u);
    EXPECT_TRUE(prepared.execute().empty());
    // Without a condition every remaining row goes, here 9 and 3000000000.
    EXPECT_EQ(db().eraseQuery<EdgeRecord>(), 2u);
}

TEST_P(MappingConventions, DatabaseErrorsCarryTheDatabaseText)
{
    Transaction transaction(db());
    try {
        db().query<EdgeRecord>("nonsense = 1");
        FAIL() << "a query on a missing column succeeded";
    } catch (const DatabaseException& error) {
        const std::string text = error.what();
        if (sqlite()) {
            EXPECT_EQ(text, "no such column: nonsense");
        } else {
            // 42703 is the SQLSTATE for an undefined column. The text is compared as a prefix
            // only, so the server may add more after it.
            EXPECT_EQ(error.code(), "42703");
            EXPECT_EQ(text.rfind("42703: column \"nonsense\" does not exist", 0), 0u) << text;
        }
    }
}

TEST_P(MappingConventions, OperationsRunInTheThreadsCurrentTransaction)
{
    EdgeRecord record;
    try {
        db().persist(record);
        FAIL() << "persisted without a transaction";
    } catch (const NotInTransaction& error) {
        EXPECT_STREQ(error.what(), "operation can only be performed in transaction");
    }

    {
        Transaction transaction(db());
        EXPECT_TRUE(Transaction::hasCurrent());
        EXPECT_EQ(&Transaction::current(), &transaction);
        // The failed attempt leaves the outer transaction current, as the persist that follows
        // shows.
        EXPECT_THROW(Transaction nested(db()), AlreadyInTransaction);
        db().persist(record);
        // Another thread has no transaction of its own.
        bool otherThreadRefused = false;
        // The exception is caught inside the thread, because one that leaves a thread function
        // ends the process. Joining at once makes the flag readable here without a lock.
        std::thread([&] {
            try {
                db().query<EdgeRecord>();
            } catch (const NotInTransaction&) {
                otherThreadRefused = true;
            }
        }).join();
        EXPECT_TRUE(otherThreadRefused);
        transaction.rollback();
        EXPECT_FALSE(Transaction::hasCurrent());
        // A rollback finishes the transaction for good; a later commit throws instead of doing
        // nothing.
        EXPECT_THROW(transaction.commit(), TransactionAlreadyFinalized);
    }
    {
        Transaction transaction(db());
        // Finds the table empty only if the explicit rollback worked. The next block checks the
        // rollback by the destructor in the same way.
        EXPECT_TRUE(db().query<EdgeRecord>().empty());
        db().persist(record);
        // Dropped without commit: rolled back.
    }
    {
        Transaction transaction(db());
        EXPECT_TRUE(db().query<EdgeRecord>().empty());
        db().persist(record);
        transaction.commit();
    }
    Transaction transaction(db());
    EXPECT_EQ(db().query<EdgeRecord>().size(), 1u);
}

// The generator turns the dialect into the suffix of the test name, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Dialects, MappingConventions, ::testing::Values(SqlDialect::SQLite, SqlDialect::PostgreSQL),
                         [](const auto& info) { return quarvo::test::dialectTestName(info.param); });

} // namespace
} // namespace TEV::kzl::configdb
