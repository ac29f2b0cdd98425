#pragma once

#include "support/HttpServerFixture.h"

#include "configuration/Config.h"

#include <string>

namespace quarvo::test {

// An entity set's test over HTTP, run on a SQLite configuration database and on one of the
// PostgreSQL fixture (instantiate with ::testing::Values(false, true) and databaseName).
class EntitySetTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool onPostgreSql() const override { return GetParam(); }

    // The bearer header of a new session of a new account with `role`.
    Fields session(const std::string& id, const std::string& role)
    {
        const std::string password = "Pw-" + id + "-1234";
        addAccount(id, password, role);
        return bearer(login(id, password));
    }

    // Two collector configurations, the instance's own and another; the instance collects the first.
    void addOwnAndOtherConfig(const std::string& ownName = {}, const std::string& otherName = {})
    {
        Config own;
        own.name = ownName;
        ASSERT_TRUE(manager->AddConfig(own));
        Config other;
        other.name = otherName;
        ASSERT_TRUE(manager->AddConfig(other));
        ownConfig = own.id;
        otherConfig = other.id;
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.configId = ownConfig;
    }

    uint32_t ownConfig = 0;
    uint32_t otherConfig = 0;
};

inline std::string databaseName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "PostgreSql" : "Sqlite";
}

} // namespace quarvo::test
