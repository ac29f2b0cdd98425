/*
 * Tests how a transport keeps the symmetric crypto contexts of a secure channel, looked up by
 * token id. The tests start from a new transport, feed it contexts built by contextFor and read
 * them back through GetSymmetricCryptoContext, while TcpTransportTestAccess gives the entry count
 * and sets the connection state. Adding a context makes it the current one and is also the moment
 * when outdated entries leave the table, so the order of the adds decides what can still be found.
 */
#include <opcua/messages/BinaryCodec.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/transport/TcpTransport.h>

#include "support/TcpTransportTestAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

using namespace TEV::OpcUa;

namespace {

using quarvo::test::makeTransport;

// Backdates CreatedAt by age, so a test can present an expired token without waiting. The channel
// id is fixed at 40, which the lookup tests rely on.
std::shared_ptr<SymmetricCryptoContext> contextFor(uint32_t tokenId, std::chrono::milliseconds age, int32_t lifetimeMs)
{
    ChannelSecurityToken token;
    token.SecureChannelId = 40;
    token.TokenId = tokenId;
    token.CreatedAt = DateTime(true) - age;
    token.RevisedLifetime = lifetimeMs;
    return std::make_shared<SymmetricCryptoContext>(token, SecurityMode::noneSecureMode());
}

} // namespace

TEST(TokenTable, TokenZeroOnNoneChannelGetsOneStoredNoneContext)
{
    auto transport = makeTransport();
    const auto first = transport->GetSymmetricCryptoContext(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getSecurityPolicyId(), SecurityPolicyId::None);
    // The second lookup must return the same object, not an equal new one, which is why the count
    // stays at 1.
    EXPECT_EQ(transport->GetSymmetricCryptoContext(0), first);
    EXPECT_EQ(TcpTransportTestAccess::tokenCount(*transport), 1u);
}

TEST(TokenTable, TokenNeverIssuedIsRejectedInEveryState)
{
    // While connecting too: only an OpenSecureChannel response issues token ids.
    for (const ConnectionState state :
         {ConnectionState::Connected, ConnectionState::Connecting, ConnectionState::Disconnected}) {
        // A new transport for each state keeps the count check below independent of the earlier
        // rounds.
        auto transport = makeTransport();
        TcpTransportTestAccess::setState(*transport, state);
        try {
            transport->GetSymmetricCryptoContext(7);
            ADD_FAILURE() << "token 7 accepted in state " << static_cast<int>(state);
        } catch (const OperationResult& failure) {
            EXPECT_EQ(failure.code, StatusCode::BadSecureChannelTokenUnknown);
            EXPECT_EQ(failure.text.text, "Failed to find symmetric crypto context for token Id = 7");
        }
        EXPECT_EQ(TcpTransportTestAccess::tokenCount(*transport), 0u) << "nothing is stored for a rejected id";
    }
}

// Adding has three visible effects: the context is found by its id, its token becomes the
// channel's token, and the channel id is taken from it. After removal the id is refused like one
// that was never issued.
TEST(TokenTable, IssuedTokenBecomesCurrentAndIsFound)
{
    auto transport = makeTransport();
    auto context = contextFor(5, std::chrono::milliseconds(0), 600000);
    transport->AddSymmetricCryptoContext(context);
    EXPECT_EQ(transport->GetSymmetricCryptoContext(5), context);
    EXPECT_EQ(transport->getSecureChannelToken().TokenId, 5u);
    EXPECT_EQ(transport->getSecurechannelId(), 40u);

    transport->RemoveSymmetricCryptoContext(5);
    EXPECT_THROW(transport->GetSymmetricCryptoContext(5), OperationResult);
}

TEST(TokenTable, AddingDropsTokensExpiredByAQuarterOfTheirLifetime)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        int32_t lifetimeMs;
        bool kept;
    };
    // The limit is 1.25 times the lifetime: 600 s gives 750 s, so 700 s is kept and 1000 s is not.
    // The largest lifetime, 2147483647 ms, is about 24.9 days and gives about 31.1 days, so 32
    // days is just too old.
    const Case cases[] = {
        {"1000 s old, 600 s lifetime: past 750 s", std::chrono::seconds(1000), 600000, false},
        {"700 s old, 600 s lifetime: inside the grace", std::chrono::seconds(700), 600000, true},
        // 2147483647 * 5 does not fit in 32 bits; wrapped, the grace would shrink to about six days.
        {"ten days old, largest lifetime", std::chrono::hours(24 * 10), std::numeric_limits<int32_t>::max(), true},
        {"large lifetime, older than 1.25 of it", std::chrono::hours(24 * 32), std::numeric_limits<int32_t>::max(),
         false},
    };
    for (const Case& c : cases) {
        auto transport = makeTransport();
        auto old = contextFor(1, c.age, c.lifetimeMs);
        transport->AddSymmetricCryptoContext(old);
        auto fresh = contextFor(2, std::chrono::milliseconds(0), 600000);
        // It is this second add that must drop the old entry; no timer or lookup is involved.
        transport->AddSymmetricCryptoContext(fresh);

        EXPECT_EQ(TcpTransportTestAccess::tokenCount(*transport), c.kept ? 2u : 1u) << c.name;
        if (c.kept) {
            EXPECT_EQ(transport->GetSymmetricCryptoContext(1), old) << c.name;
        } else {
            EXPECT_THROW(transport->GetSymmetricCryptoContext(1), OperationResult) << c.name;
        }
        EXPECT_EQ(transport->getSecureChannelToken().TokenId, 2u) << c.name;
    }
}

// However many key sets a server hands out, the table holds the current one and the one before
// it, which the server may still use until it expires.
TEST(TokenTable, OnlyTheCurrentAndThePreviousKeySetsAreKept)
{
    auto transport = makeTransport();
    for (uint32_t tokenId = 1; tokenId <= 1000; ++tokenId) {
        // Each context is new and valid for 600 s, so expiry can't shrink the table here and the
        // bound of two has to come from the adding itself.
        auto context = contextFor(tokenId, std::chrono::milliseconds(0), 600000);
        transport->AddSymmetricCryptoContext(context);
        ASSERT_LE(TcpTransportTestAccess::tokenCount(*transport), 2u) << tokenId;
    }
    EXPECT_TRUE(transport->GetSymmetricCryptoContext(1000));
    EXPECT_TRUE(transport->GetSymmetricCryptoContext(999));
    EXPECT_THROW(transport->GetSymmetricCryptoContext(998), OperationResult);
    EXPECT_EQ(transport->getSecureChannelToken().TokenId, 1000u);
}
