#include "support/IamProviderFixture.h"

#include <barrier>
#include <thread>

namespace {

using quarvo::test::IamProviderTest;
using TEV::OpcUa::StatusCode;

// Logins, lookups, role checks, logouts and idle expiry from eight threads at once, as the HTTP
// worker threads run them. Run under ThreadSanitizer by scripts/tsan.sh as well.
TEST_F(IamProviderTest, LoginsLookupsAndExpiryOnEightThreads)
{
    constexpr int threadCount = 8;
    constexpr int loginsPerThread = 3;
    constexpr int lookupsPerLogin = 20;
    addAccount("worker", "W0rker-Pw", "readWrite");

    std::barrier phase(threadCount);
    std::vector<std::vector<std::string>> tokens(threadCount);
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&, index] {
            // Phase one: every session is fresh and must pass every check.
            for (int login = 0; login < loginsPerThread; ++login) {
                IamAccount account;
                if (!provider.Login(basic("worker", "W0rker-Pw"), account).isGood()) {
                    ++failures[index];
                    continue;
                }
                tokens[index].push_back(account.token);
                const IamContext context = builtIn(account.token);
                for (int lookup = 0; lookup < lookupsPerLogin; ++lookup) {
                    IamAccount found;
                    failures[index] += provider.CanUserWrite(context) ? 0 : 1;
                    failures[index] += provider.IsUserAdmin(context) ? 1 : 0;
                    failures[index] += provider.IsTokenValid(context).code == StatusCode::Good ? 0 : 1;
                    failures[index] += provider.Validate(context.authorizationHeader, found).isGood() ? 0 : 1;
                }
            }
            phase.arrive_and_wait();
            // Phase two: thread 0 moves the clock past the idle limit while the others look up,
            // log out and log in; any outcome is allowed, only the data must stay consistent.
            if (index == 0) {
                for (int step = 0; step < 16; ++step) {
                    clock.advance(std::chrono::minutes(1));
                    std::this_thread::yield();
                }
            }
            for (const auto& token : tokens[index]) {
                const IamContext context = builtIn(token);
                provider.CanUserRead(context);
                provider.IsTokenValid(context);
                if (index % 2 == 0) {
                    provider.Logout(context.authorizationHeader);
                }
            }
            if (index == 1) {
                provider.ClearCache();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> all;
    for (int index = 0; index < threadCount; ++index) {
        EXPECT_EQ(failures[index], 0) << "thread " << index;
        EXPECT_EQ(tokens[index].size(), size_t(loginsPerThread));
        for (const auto& token : tokens[index]) {
            secret(token);
            all.push_back(token);
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "every login got its own token";
    clock.advance(std::chrono::minutes(15));
    for (const auto& token : all) {
        EXPECT_EQ(provider.IsTokenValid(builtIn(token)).code, StatusCode::BadNotFound);
    }
}

} // namespace
