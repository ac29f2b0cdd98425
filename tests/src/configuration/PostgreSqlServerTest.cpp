/*
 * Starts a PostgreSQL server through PostgreSqlServer and checks with libpq that it answers on the
 * local address, turns away a wrong password and stops with its object. The ping text outlives the
 * server, so the same address can be tried before and after.
 */
#include "peers/PostgreSqlServer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

namespace quarvo::test {
namespace {

// The fixture's promises: password authentication, an unprivileged server account, and a
// server that is gone once the fixture is.
TEST(PostgreSqlServerFixture, AsksForThePasswordAndStopsWhenDestroyed)
{
    if (PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    std::string ping;
    {
        PostgreSqlServer server;
        ping = "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=postgres connect_timeout=5";
        // PQping needs no valid login; it only tells whether the server accepts connections.
        EXPECT_EQ(PQping(ping.c_str()), PQPING_OK);
        EXPECT_EQ(server.psql("SELECT current_setting('listen_addresses'), current_user"), "127.0.0.1|postgres\n");

        PGconn* wrong = PQconnectdb(
            ("host=127.0.0.1 port=" + std::to_string(server.port()) + " user=postgres password=wrong dbname=postgres")
                .c_str());
        EXPECT_EQ(PQstatus(wrong), CONNECTION_BAD);
        EXPECT_NE(std::string(PQerrorMessage(wrong)).find("password authentication failed"), std::string::npos);
        // A failed connection object has to be released too.
        PQfinish(wrong);

        PGconn* right = PQconnectdb(server.connectString().c_str());
        EXPECT_EQ(PQstatus(right), CONNECTION_OK) << PQerrorMessage(right);
        PQfinish(right);
    }
    EXPECT_EQ(PQping(ping.c_str()), PQPING_NO_RESPONSE);
}

} // namespace
} // namespace quarvo::test
