/*
 * Exercises the table that links configurations to servers, through typed queries and erasures.
 * One test builds overlapping links and removes them by filter, the other removes a single link
 * through its own record. Both work inside one open transaction on the database that the fixture
 * sets up for the dialect.
 */
#include "configuration/ConfigServerTable.h"

#include "ConfigTablesFixture.h"

namespace TEV::kzl::configdb {
namespace {

using Links = Columns<ConfigServer>;

class ConfigServersTable : public ConfigTables {
protected:
    // persist writes the generated id into the record, so the returned copy identifies the new
    // row.
    ConfigServer link(uint32_t configId, uint32_t serverId)
    {
        ConfigServer record;
        record.configId = configId;
        record.serverId = serverId;
        db().persist(record);
        return record;
    }
};

TEST_P(ConfigServersTable, APairLinkedTwiceIsTwoRows)
{
    Transaction transaction(db());
    const ConfigServer first = link(3, 7);
    const ConfigServer second = link(3, 7);
    link(4, 7);
    link(3, 8);
    EXPECT_NE(first.id, 0u);
    EXPECT_NE(first.id, second.id);

    // Both (3, 7) rows and the (3, 8) row match, which makes three; (4, 7) stays out.
    const auto ofConfig3 = db().query<ConfigServer>(Links::configId == 3u);
    ASSERT_EQ(ofConfig3.size(), 3u);
    for (const auto& row : ofConfig3) {
        EXPECT_EQ(row->configId, 3u);
    }
    EXPECT_TRUE(db().query<ConfigServer>(Links::configId == 99u).empty());

    // Deleting server 7 removes its links in every configuration.
    EXPECT_EQ(db().eraseQuery<ConfigServer>(Links::serverId == 7u && Links::configId == 3u), 2u);
    // The two (3, 7) rows are gone by now, so only (4, 7) matches; the next erase reports 0 and
    // (3, 8) survives.
    EXPECT_EQ(db().eraseQuery<ConfigServer>(Links::serverId == 7u), 1u);
    EXPECT_EQ(db().eraseQuery<ConfigServer>(Links::serverId == 7u), 0u);
    EXPECT_EQ(db().query<ConfigServer>().size(), 1u);
}

TEST_P(ConfigServersTable, OneLinkIsFoundAndErasedByItsRecord)
{
    Transaction transaction(db());
    link(1, 2);
    const ConfigServer kept = link(1, 3);
    const auto found = db().queryOne<ConfigServer>(Links::configId == 1u && Links::serverId == 2u);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serverId, 2u);
    db().erase(*found);
    EXPECT_FALSE(db().queryOne<ConfigServer>(Links::configId == 1u && Links::serverId == 2u));
    // The record in memory outlives its row, and erasing it a second time throws.
    EXPECT_THROW(db().erase(*found), ObjectNotPersistent);
    const auto rest = db().query<ConfigServer>();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->id, kept.id);
}

QUARVO_INSTANTIATE_FOR_BOTH_DIALECTS(ConfigServersTable);

} // namespace
} // namespace TEV::kzl::configdb
