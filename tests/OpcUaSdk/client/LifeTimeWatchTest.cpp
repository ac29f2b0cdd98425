/*
 * Exercises when a LifeTimeWatch hands the result of its disconnect transaction to the callback,
 * and that this happens once. A test sets a result on a transaction, attaches it with watchOf,
 * enters handlers and then ends them, settles the watch or destroys it. With a result set, an
 * invalidated watch completes at its last handler's end or at a settle while idle, and a watch
 * that stayed valid completes at its destruction. The callback's count is the evidence throughout.
 */
#include <opcua/runtime/ConnectionState.h>
#include <opcua/transport/LifeTimeWatch.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

static_assert(sizeof(ConnectionState) == 1);

namespace {

// Only the counter is atomic, so the log suits tests whose handlers end on the test's own thread.
// The threaded test keeps its own array of atomic counters instead.
struct CompletionLog {
    std::atomic<int> calls{0};
    OperationResult last;
};

// The callback holds the log by reference, and a watch's destruction can run it. A test must
// therefore declare the log before the transaction and the watch, so that it is destroyed after
// them. The empty weak pointer stands in for the connection, which the callback ignores.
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

// The returned pointer is the sole owner of the watch, so resetting it without a running handler
// destroys the watch. The watch is still valid at this point; tests that need an invalidated one
// call setValid(false) themselves.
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
    // Invalidation can be taken back: the flag follows the last call.
    watch->setValid(true);
    EXPECT_TRUE(watch->isValid());
}

// Whether the end of a handler completes the transaction: only the last running handler of an
// invalidated watch does; owners that only hold the watch do not count.
TEST(LifeTimeWatchTest, LastRunningHandlerOfAnInvalidatedWatchCompletes)
{
    struct Case {
        bool valid;
        int otherHandlers;
        int otherOwners;
        // The expectation right after the caller's end, while the other handlers still run.
        bool completes;
    };
    // Take {false, 1, 2, false}: two handlers run, the caller's end leaves one, so the count stays
    // 0 despite the invalid watch. Clearing the other handler then brings it to 1. In {false, 0,
    // 2, true} the two extra owners change nothing and the caller's end completes at once.
    const std::vector<Case> cases{
        {true, 0, 0, false}, {true, 0, 2, false},  {false, 0, 0, true},
        {false, 0, 2, true}, {false, 1, 0, false}, {false, 1, 2, false},
    };
    for (const Case& c : cases) {
        CompletionLog log;
        auto transaction = watchedTransaction(log);
        // With the result already there, only validity and the number of running handlers can
        // decide the outcome.
        transaction->setResult(disconnectResult, false);
        auto owner = watchOf(transaction);
        owner->setValid(c.valid);
        // Entering works on an invalidated watch too; validity matters when the handler ends.
        LifeTimeWatch::Handler caller = LifeTimeWatch::enter(owner);
        std::vector<LifeTimeWatch::Handler> handlers;
        handlers.reserve(static_cast<size_t>(c.otherHandlers));
        for (int i = 0; i < c.otherHandlers; ++i) {
            handlers.push_back(LifeTimeWatch::enter(owner));
        }
        std::vector<std::shared_ptr<LifeTimeWatch>> owners(c.otherOwners, owner);
        caller.end();
        EXPECT_EQ(log.calls, c.completes ? 1 : 0)
            << "valid " << c.valid << ", other handlers " << c.otherHandlers << ", other owners " << c.otherOwners;
        // Completion also takes the transaction out of the watch, which is what keeps a later end
        // from finding it again.
        EXPECT_EQ(owner->getTransaction() == nullptr, c.completes);
        // In the valid rows the count stays 0 even with no handler left, because the owners still
        // keep the watch alive. Its destruction at the end of the iteration completes the
        // transaction, into a log that is still alive then.
        handlers.clear();
        EXPECT_EQ(log.calls, c.valid ? 0 : 1) << "the last handler's end";
    }
}

// A handler ends exactly once, at the end of its scope, on whichever path it leaves (a return, a
// throw, a move elsewhere, an early end), and never twice.
TEST(LifeTimeWatchTest, EveryWayOutOfAHandlerEndsItOnce)
{
    auto watch = std::make_shared<LifeTimeWatch>();
    const auto enterAndReturn = [&watch] {
        const LifeTimeWatch::Handler handler = LifeTimeWatch::enter(watch);
        EXPECT_EQ(watch->runningHandlers(), 1u);
    };
    enterAndReturn();
    EXPECT_EQ(watch->runningHandlers(), 0u);

    // Stack unwinding destroys the handler before the exception reaches the macro, so the count is
    // back to 0 afterwards.
    EXPECT_THROW(
        {
            const LifeTimeWatch::Handler handler = LifeTimeWatch::enter(watch);
            throw std::runtime_error("a failing step");
        },
        std::runtime_error);
    EXPECT_EQ(watch->runningHandlers(), 0u);

    LifeTimeWatch::Handler first = LifeTimeWatch::enter(watch);
    // A move passes on the running entry without adding one: the count stays 1, and the emptied
    // source has nothing to end.
    LifeTimeWatch::Handler moved = std::move(first);
    EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move): a moved-from handler is empty by design
    EXPECT_EQ(watch->runningHandlers(), 1u);
    moved.end();
    moved.end();
    EXPECT_FALSE(moved);
    EXPECT_EQ(watch->runningHandlers(), 0u);

    LifeTimeWatch::Handler assigned = LifeTimeWatch::enter(watch);
    // The right side enters first, so two handlers run for a moment; the assignment then ends the
    // old one and leaves 1.
    assigned = LifeTimeWatch::enter(watch);
    EXPECT_EQ(watch->runningHandlers(), 1u) << "the handler assigned over ended";
    assigned = LifeTimeWatch::Handler();
    EXPECT_EQ(watch->runningHandlers(), 0u);
}

TEST(LifeTimeWatchTest, EnterOfAWatchThatIsGoneGivesNothing)
{
    std::weak_ptr<LifeTimeWatch> gone;
    {
        auto watch = std::make_shared<LifeTimeWatch>();
        gone = watch;
        // The handler is destroyed before the local watch pointer, so a reference it failed to
        // release would keep the weak pointer from expiring below.
        const LifeTimeWatch::Handler handler = LifeTimeWatch::enter(gone);
        EXPECT_EQ(handler.get(), watch);
    }
    EXPECT_TRUE(gone.expired()) << "the handler's end let go of the watch";
    EXPECT_FALSE(LifeTimeWatch::enter(gone));
}

TEST(LifeTimeWatchTest, TransactionWithoutResultStaysInTheWatch)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    auto watch = watchOf(transaction);
    watch->setValid(false);
    // The watch is invalid and idle here, so the absent result is the one thing that holds
    // completion back.
    LifeTimeWatch::enter(watch).end();
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(watch->getTransaction(), transaction);

    transaction->setResult(disconnectResult, false);
    LifeTimeWatch::enter(watch).end();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, disconnectResult);
    // A further handler and a settle both meet the conditions again, yet the count must stay at 1.
    LifeTimeWatch::enter(watch).end();
    watch->settle();
    EXPECT_EQ(log.calls, 1);
}

// Two handlers each end while the other still holds the watch, and the owner keeps it: the second
// end completes the transaction, in either order.
TEST(LifeTimeWatchTest, SecondOfTwoOverlappingEndsCompletes)
{
    for (const bool firstEndsFirst : {true, false}) {
        CompletionLog log;
        auto transaction = watchedTransaction(log);
        transaction->setResult(disconnectResult, false);
        auto owner = watchOf(transaction);
        owner->setValid(false);
        LifeTimeWatch::Handler first = LifeTimeWatch::enter(owner);
        LifeTimeWatch::Handler second = LifeTimeWatch::enter(owner);

        (firstEndsFirst ? first : second).end();
        EXPECT_EQ(log.calls, 0) << "a handler still runs";
        (firstEndsFirst ? second : first).end();
        EXPECT_EQ(log.calls, 1);
        owner.reset();
        EXPECT_EQ(log.calls, 1) << "destruction does not complete it again";
    }
}

// A result set while no handler runs is handed over by the settle of whoever set it.
TEST(LifeTimeWatchTest, SettleCompletesOnlyAnInvalidatedIdleWatch)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    auto owner = watchOf(transaction);
    owner->setValid(false);
    LifeTimeWatch::Handler handler = LifeTimeWatch::enter(owner);
    // The result arrives while the handler runs, so settle must leave the completion to that
    // handler's end.
    transaction->setResult(disconnectResult, false);
    owner->settle();
    EXPECT_EQ(log.calls, 0) << "a handler runs";
    handler.end();
    EXPECT_EQ(log.calls, 1);

    CompletionLog idleLog;
    auto idleTransaction = watchedTransaction(idleLog);
    idleTransaction->setResult(disconnectResult, false);
    auto idle = watchOf(idleTransaction);
    idle->settle();
    EXPECT_EQ(idleLog.calls, 0) << "a valid watch is still worked under";
    idle->setValid(false);
    // The same call that did nothing two steps earlier now completes, since the watch is both
    // invalidated and idle.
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
    // Handlers end under the still valid watch: only its destruction hands over.
    LifeTimeWatch::enter(first).end();
    LifeTimeWatch::enter(second).end();
    EXPECT_EQ(log.calls, 0);
    // The second owner still holds the watch after this reset; the next one destroys it.
    first.reset();
    second.reset();
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(transaction->completed());
}

TEST(LifeTimeWatchTest, DestructionLeavesATransactionWithoutResult)
{
    CompletionLog log;
    auto transaction = watchedTransaction(log);
    // The temporary pointer is the only owner, so the watch is destroyed within this statement.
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
    watch->setValid(false);
    // The transaction is completed directly while the watch still holds it, so the handler's end
    // below meets one that is already done.
    transaction->complete();
    LifeTimeWatch::enter(watch).end();
    EXPECT_EQ(log.calls, 1);
}

// Many handlers on many threads run under many watched transactions while the owner lets go of
// them: each transaction completes exactly once, whichever handler (or the destruction of the
// watch) gets there.
TEST(LifeTimeWatchTest, ConcurrentHandlersCompleteEachTransactionExactlyOnce)
{
    constexpr int transactions = 10000;
    constexpr int threads = 8;
    // Sized once, because atomics cannot be moved by a growing vector. Each callback captures its
    // own index by value.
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
        // Even transactions can complete at a handler's end or at destruction. Odd ones stay
        // valid, so only the destruction of their watch can complete them.
        if (i % 2 == 0) {
            owners.back()->setValid(false);
        }
        weak.push_back(owners.back());
    }

    std::atomic<bool> start{false};
    std::vector<std::thread> handlers;
    handlers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        handlers.emplace_back([&] {
            // Threads wait here so that they enter the watches together and overlap with the
            // release of the owners.
            while (!start.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < transactions; ++i) {
                    // If the owner has already let go, this handler may be the last holder, and
                    // its end destroys the watch on this thread. If the watch is gone, the handler
                    // is empty.
                    const LifeTimeWatch::Handler handler = LifeTimeWatch::enter(weak[i]);
                }
            }
        });
    }
    start = true;
    // The connection lets go of its watches while the handlers run.
    owners.clear();
    // After the joins neither an owner nor a handler is left, so every watch has been destroyed
    // and the counts are final.
    for (auto& handler : handlers) {
        handler.join();
    }
    for (int i = 0; i < transactions; ++i) {
        ASSERT_EQ(completions[i].load(), 1) << "transaction " << i;
    }
}
