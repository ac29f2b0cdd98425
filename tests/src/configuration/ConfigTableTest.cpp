/*
 * Checks how configuration records map to their table: which id a new row gets, which fields are
 * stored and how a missing row is reported. Records are written with persist and compared with
 * what query, find and reload bring back. The id that persist puts into the record is the handle
 * for the later calls.
 */
#include "configuration/ConfigTable.h"

#include "ConfigTablesFixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace TEV::kzl::configdb {
namespace {

class ConfigsTable : public ConfigTables {};

TEST_P(ConfigsTable, GeneratedIdsIgnoreTheRecordAndAreNotReused)
{
    Transaction transaction(db());
    Config config;
    config.id = 500;
    db().persist(config);
    const uint32_t first = config.id;
    EXPECT_NE(first, 500u);
    db().persist(config);
    const uint32_t second = config.id;
    EXPECT_GT(second, first);
    // Erasing the newest row is the case where a highest-id-plus-one scheme would hand out the
    // same id again.
    db().erase<Config>(second);
    db().persist(config);
    EXPECT_GT(config.id, second);
    // The client reads from outside this transaction, so the rows must be committed first. Three
    // persisted less one erased leaves two.
    transaction.commit();
    EXPECT_EQ(cli("SELECT count(*) FROM \"configs\""), "2\n");
}

TEST_P(ConfigsTable, StoresItsColumnsButNotItsServers)
{
    Config config;
    config.json = "{\n    \"pad\": \"" + std::string(600, 'j') + "\"\n}";
    config.name = "";
    config.modifiedAt = boost::posix_time::time_from_string("2025-12-31 23:59:59.999999");
    config.modifiedBy = "admin";
    config.servers[4].name = "linked elsewhere";

    Transaction transaction(db());
    db().persist(config);
    const auto loaded = db().queryOne<Config>(Columns<Config>::id == config.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->json, config.json);
    EXPECT_EQ(loaded->name, "");
    EXPECT_EQ(loaded->modifiedAt, config.modifiedAt);
    EXPECT_EQ(loaded->modifiedBy, "admin");
    EXPECT_TRUE(loaded->servers.empty());

    config.name = "changed in memory";
    // reload overwrites the column fields, so the unsaved name is lost, but it leaves the servers
    // held in memory alone.
    ASSERT_TRUE(db().reload(config));
    EXPECT_EQ(config.name, "");
    EXPECT_EQ(config.servers.size(), 1u);

    // A default ptime is not_a_date_time, and it has to come back as such.
    config.modifiedAt = boost::posix_time::ptime();
    db().update(config);
    EXPECT_TRUE(db().find<Config>(config.id)->modifiedAt.is_not_a_date_time());

    Config missing;
    missing.id = config.id + 10;
    EXPECT_THROW(db().update(missing), ObjectNotPersistent);
    EXPECT_THROW(db().erase<Config>(missing.id), ObjectNotPersistent);
    EXPECT_FALSE(db().queryOne<Config>(Columns<Config>::id == missing.id));
    EXPECT_EQ(db().query<Config>().size(), 1u);
}

QUARVO_INSTANTIATE_FOR_BOTH_DIALECTS(ConfigsTable);

} // namespace
} // namespace TEV::kzl::configdb
