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

// Whether the end of a handler completes the transaction: only the last running handler of an
// invalidated watch does; other owners of the watch do not count.
TEST(LifeTimeWatchTest, LastRunningHandlerOfAnInvalidatedWatchCompletes)
{
    struct Case {
        bool valid;
        int otherHandlers;
        int otherOwners;
        bool completes;
    };
    const std::vector<Case> cases{
        {true, 0, 0, false}, {true, 0, 2, false},  {false, 0, 0, true},
        {false, 0, 2, true}, {false, 1, 0, false}, {false, 1, 2, false},
    };
    for (const Case& c : cases) {
        CompletionLog log;
        auto transaction = watchedTransaction(log);
        transaction->setResult(disconnectResult, false);
        auto owner = watchOf(transaction);
        owner->setValid(c.valid);
        const std::shared_ptr<LifeTimeWatch> caller = LifeTimeWatch::enter(owner);
        std::vector<std::shared_ptr<LifeTimeWatch>> handlers;
        handlers.reserve(static_cast<size_t>(c.otherHandlers));
        for (int i = 0; i < c.otherHandlers; ++i) {
            handlers.push_back(LifeTimeWatch::enter(owner));
        }
        std::vector<std::shared_ptr<LifeTimeWatch>> owners(c.otherOwners, owner);
        caller->onCallbackComplete();
        EXPECT_EQ(log.calls, c.completes ? 1 : 0)
            << "valid " << c.valid << ", other handlers " << c.otherHandlers << ", other owners " << c.otherOwners;
        EXPECT_EQ(owner->getTransaction() == nullptr, c.completes);
        for (const auto& handler : handlers) {
            handler->onCallbackComplete();
        }
        EXPECT_EQ(log.calls, c.valid ? 0 : 1) << "the last handler's end";
    }
}

TEST(LifeTimeWatchTest, EnterOfAWatchThatIsGoneGivesNothing)
{
    std::weak_ptr<LifeTimeWatch> gone;
    {
        auto watch = std::make_shared<LifeTimeWatch>();
        gone = watch;
        EXPECT_EQ(LifeTimeWatch::enter(gone), watch);
        EXPECT_EQ(watch->runningHandlers(), 1u);
        watch->onCallbackComplete();
        EXPECT_EQ(watch->runningHandlers(), 0u);
    }
    EXPECT_EQ(LifeTimeWatch::enter(gone), nullptr);
}

TEST(LifeTimeWatchTest, TransactionWithoutResultStaysInTheWatch)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    auto watch = watchOf(transaction);
    watch->setValid(false);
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

// Two handlers each end while the other still holds the watch, and the owner keeps it: the second
// end completes the transaction, whichever handler drops its reference last.
TEST(LifeTimeWatchTest, SecondOfTwoOverlappingEndsCompletes)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    transaction->setResult(disconnectResult, false);
    auto owner = watchOf(transaction);
    owner->setValid(false);
    auto first = LifeTimeWatch::enter(owner);
    auto second = LifeTimeWatch::enter(owner);

    first->onCallbackComplete();
    EXPECT_EQ(log.calls, 0) << "a handler still runs";
    second->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
    first.reset();
    second.reset();
    owner.reset();
    EXPECT_EQ(log.calls, 1) << "destruction does not complete it again";
}

// A result set while no handler runs is handed over by the settle of whoever set it.
TEST(LifeTimeWatchTest, SettleCompletesOnlyAnInvalidatedIdleWatch)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    auto owner = watchOf(transaction);
    owner->setValid(false);
    auto handler = LifeTimeWatch::enter(owner);
    transaction->setResult(disconnectResult, false);
    owner->settle();
    EXPECT_EQ(log.calls, 0) << "a handler runs";
    handler->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);

    CompletionLog idleLog;
    auto idleTransaction = watchedTransaction(idleLog);
    idleTransaction->setResult(disconnectResult, false);
    auto idle = watchOf(idleTransaction);
    idle->settle();
    EXPECT_EQ(idleLog.calls, 0) << "a valid watch is still worked under";
    idle->setValid(false);
    idle->settle();
    EXPECT_EQ(idleLog.calls, 1);
}

TEST(LifeTimeWatchTest, DestructionCompletesAValidWatchsTransaction)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    transaction->setResult(disconnectResult, false);
    auto first = watchOf(transaction);
    auto second = first;
    // Both only hold the still valid watch: its destruction hands over.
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
    handlers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        handlers.emplace_back([&] {
            while (!start.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < transactions; ++i) {
                    if (auto locked = LifeTimeWatch::enter(weak[i])) {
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
