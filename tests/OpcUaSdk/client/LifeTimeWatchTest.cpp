#include <opcua/runtime/ConnectionState.h>
#include <opcua/transport/LifeTimeWatch.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

static_assert(sizeof(ConnectionState) == 1);

namespace {

struct CompletionLog {
    std::atomic<int> calls{0};
    OperationResult last;
};

std::shared_ptr<ConnectionDisconnectContext> watchedTransaction(CompletionLog& log)
{
    return std::make_shared<ConnectionDisconnectContext>(
        std::weak_ptr<Connection>(),
        [&log](std::weak_ptr<Connection>, const OperationResult& result) {
            log.last = result;
            ++log.calls;
        },
        ConnectionState::Disconnected);
}

std::shared_ptr<LifeTimeWatch> watchOf(std::shared_ptr<ConnectionDisconnectContext> transaction)
{
    auto watch = std::make_shared<LifeTimeWatch>();
    watch->setTransaction(transaction);
    return watch;
}

const OperationResult disconnectResult(StatusCode::BadConnectionClosed, "closed by the user");

} // namespace

TEST(LifeTimeWatchTest, IsValidUntilInvalidated)
{
    auto watch = std::make_shared<LifeTimeWatch>();
    EXPECT_TRUE(watch->isValid());
    watch->setValid(false);
    EXPECT_FALSE(watch->isValid());
    watch->setValid(true);
    EXPECT_TRUE(watch->isValid());
}

// Owners besides the caller's own reference, and whether the caller then counts as the last.
TEST(LifeTimeWatchTest, LastHolderByOwnerCount)
{
    struct Case {
        bool valid;
        int otherHolders;
        bool completes;
    };
    const std::vector<Case> cases{
        {true, 0, true}, {true, 1, false}, {false, 0, true}, {false, 1, true}, {false, 2, false},
    };
    for (const Case& c : cases) {
        CompletionLog log;
        auto transaction = watchedTransaction(log);
        transaction->setResult(disconnectResult, false);
        auto caller = watchOf(transaction);
        caller->setValid(c.valid);
        std::vector<std::shared_ptr<LifeTimeWatch>> others(c.otherHolders, caller);
        caller->onCallbackComplete();
        EXPECT_EQ(log.calls, c.completes ? 1 : 0) << "valid " << c.valid << ", other holders " << c.otherHolders;
        EXPECT_EQ(caller->getTransaction() == nullptr, c.completes);
        others.clear();
    }
}

TEST(LifeTimeWatchTest, TransactionWithoutResultStaysInTheWatch)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    auto watch = watchOf(transaction);
    watch->onCallbackComplete();
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(watch->getTransaction(), transaction);

    transaction->setResult(disconnectResult, false);
    watch->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, disconnectResult);
    watch->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
}

TEST(LifeTimeWatchTest, LastHandlerCompletesWhileStillHoldingTheWatch)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    transaction->setResult(disconnectResult, false);
    auto owner = watchOf(transaction);
    const std::weak_ptr<LifeTimeWatch> handlerCopy = owner;
    auto first = handlerCopy.lock();
    auto second = handlerCopy.lock();

    first->onCallbackComplete();
    first.reset();
    EXPECT_EQ(log.calls, 0) << "the owner and a handler still hold the watch";
    owner.reset();
    EXPECT_EQ(log.calls, 0);
    second->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
    second.reset();
    EXPECT_EQ(log.calls, 1) << "destruction does not complete it again";
}

TEST(LifeTimeWatchTest, DestructionCompletesWhenTwoLastHoldersRace)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    transaction->setResult(disconnectResult, false);
    auto first = watchOf(transaction);
    auto second = first;
    // Both end while the other still holds the watch.
    first->onCallbackComplete();
    second->onCallbackComplete();
    EXPECT_EQ(log.calls, 0);
    first.reset();
    second.reset();
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(transaction->completed());
}

TEST(LifeTimeWatchTest, DestructionLeavesATransactionWithoutResult)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    watchOf(transaction).reset();
    EXPECT_EQ(log.calls, 0);
    EXPECT_FALSE(transaction->completed());
}

TEST(LifeTimeWatchTest, AlreadyCompletedTransactionIsNotCompletedAgain)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    transaction->setResult(disconnectResult, false);
    auto watch = watchOf(transaction);
    transaction->complete();
    watch->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
}

// Many handlers on many threads end the callbacks of many watched transactions: each transaction
// completes exactly once, whichever handler (or the destruction of the watch) gets there.
TEST(LifeTimeWatchTest, ConcurrentHandlersCompleteEachTransactionExactlyOnce)
{
    constexpr int transactions = 10000;
    constexpr int threads = 8;
    std::vector<std::atomic<int>> completions(transactions);
    std::vector<std::shared_ptr<LifeTimeWatch>> owners;
    std::vector<std::weak_ptr<LifeTimeWatch>> weak;
    for (int i = 0; i < transactions; ++i) {
        auto transaction = std::make_shared<ConnectionDisconnectContext>(
            std::weak_ptr<Connection>(),
            [&completions, i](std::weak_ptr<Connection>, const OperationResult&) { ++completions[i]; },
            ConnectionState::Disconnected);
        transaction->setResult(disconnectResult, false);
        owners.push_back(watchOf(transaction));
        if (i % 2 == 0) {
            owners.back()->setValid(false);
        }
        weak.push_back(owners.back());
    }

    std::atomic<bool> start{false};
    std::vector<std::thread> handlers;
    for (int t = 0; t < threads; ++t) {
        handlers.emplace_back([&] {
            while (!start.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < transactions; ++i) {
                    if (auto locked = weak[i].lock()) {
                        locked->onCallbackComplete();
                    }
                }
            }
        });
    }
    start = true;
    // The connection lets go of its watches while the handlers run.
    owners.clear();
    for (auto& handler : handlers) {
        handler.join();
    }
    for (int i = 0; i < transactions; ++i) {
        ASSERT_EQ(completions[i].load(), 1) << "transaction " << i;
    }
}
