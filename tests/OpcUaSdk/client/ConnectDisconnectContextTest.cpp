/*
 * Checks the life of a connect or disconnect transaction: it takes a result and a state, runs its
 * callbacks once on completion and then makes a shared future ready. The callbacks write into a
 * list of strings, so order and count can be compared in one step. No connection is involved; the
 * transactions get an empty weak pointer. A transaction goes from New through InProgress to
 * Completed, and most tests ask what a call still does in one of these states.
 */
#include <opcua/transport/ConnectDisconnectContext.h>

#include <support/LogCapture.h>

#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;

namespace {

using Calls = std::vector<std::string>;

// Makes a callback that notes its name and the result code, such as "first:0" for Good. It keeps a
// reference to the list, so the list has to be declared before the transaction and outlive it.
generalCallback record(Calls& calls, const std::string& name)
{
    return [&calls, name](std::weak_ptr<Connection>, const OperationResult& result) {
        calls.push_back(name + ":" + std::to_string(static_cast<uint32_t>(result.code)));
    };
}

// The callback named "first" goes in through the constructor, so it precedes those added later.
// Connected is the desired state, not the actual one.
std::shared_ptr<ConnectionDisconnectContext> makeTransaction(Calls& calls)
{
    return std::make_shared<ConnectionDisconnectContext>(std::weak_ptr<Connection>(), record(calls, "first"),
                                                         ConnectionState::Connected);
}

const OperationResult good(StatusCode::Good, "done");
const OperationResult timeout(StatusCode::BadTimeout, "late");
const OperationResult closed(StatusCode::BadConnectionClosed, "closed");

bool ready(const std::shared_future<OperationResult>& future)
{
    // Waiting for zero seconds only polls, so a future that is not ready cannot block the test.
    return future.wait_for(0s) == std::future_status::ready;
}

} // namespace

TEST(ConnectDisconnectContextTest, ConstructionState)
{
    Calls calls;
    auto transaction = makeTransaction(calls);
    EXPECT_EQ(transaction->getState(), TransactionState::New);
    EXPECT_EQ(transaction->getDesiredState(), ConnectionState::Connected);
    // The actual state is separate from the desired one and stays Invalid until it is set.
    EXPECT_EQ(transaction->getActualState(), ConnectionState::Invalid);
    EXPECT_FALSE(transaction->resultSet());
    EXPECT_FALSE(transaction->completed());
    EXPECT_FALSE(ready(transaction->getFuture()));
    EXPECT_LT(transaction->getAgeInMs(), 1000u);
}

TEST(ConnectDisconnectContextTest, ResultAndStateRules)
{
    // One call on the transaction. Complete uses none of the other members, and Result and State
    // each leave one unused.
    struct Step {
        enum Kind { Result, State, ResultAndState, Complete } kind;
        OperationResult result;
        ConnectionState state;
        bool overwrite;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        OperationResult expectedResult;
        ConnectionState expectedState;
    };
    using S = ConnectionState;
    // setResult keeps the first result unless told to overwrite, and does nothing after
    // completion. setState works until a result is there, afterwards only with overwrite, and not
    // after completion. setResultAndState replaces the result even after completion, but a state
    // already set only with overwrite: Good with Connected followed by BadTimeout with
    // Disconnected ends as BadTimeout with Connected.
    const std::vector<Case> cases{
        {"first result wins",
         {{Step::Result, good, S::Invalid, false}, {Step::Result, timeout, S::Invalid, false}},
         good,
         S::Invalid},
        {"overwrite replaces",
         {{Step::Result, good, S::Invalid, false}, {Step::Result, timeout, S::Invalid, true}},
         timeout,
         S::Invalid},
        {"nothing after completion",
         {{Step::Result, good, S::Invalid, false},
          {Step::Complete, {}, S::Invalid, false},
          {Step::Result, timeout, S::Invalid, true},
          {Step::State, {}, S::Connected, true}},
         good,
         S::Invalid},
        {"result and state after a result",
         {{Step::Result, good, S::Invalid, false}, {Step::ResultAndState, timeout, S::Disconnected, false}},
         timeout,
         S::Disconnected},
        {"state kept unless overwritten",
         {{Step::ResultAndState, good, S::Connected, false}, {Step::ResultAndState, timeout, S::Disconnected, false}},
         timeout,
         S::Connected},
        {"state overwritten",
         {{Step::ResultAndState, good, S::Connected, false}, {Step::ResultAndState, timeout, S::Disconnected, true}},
         timeout,
         S::Disconnected},
        {"state before a result", {{Step::State, {}, S::Connecting, false}}, {}, S::Connecting},
        {"state after a result ignored",
         {{Step::Result, good, S::Invalid, false}, {Step::State, {}, S::Connected, false}},
         good,
         S::Invalid},
        {"state after a result overwritten",
         {{Step::Result, good, S::Invalid, false}, {Step::State, {}, S::Connected, true}},
         good,
         S::Connected},
        {"result and state after completion",
         {{Step::Result, good, S::Invalid, false},
          {Step::Complete, {}, S::Invalid, false},
          {Step::ResultAndState, timeout, S::Disconnected, false}},
         timeout,
         S::Disconnected},
    };
    for (const Case& c : cases) {
        Calls calls;
        auto transaction = makeTransaction(calls);
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::Result:
                transaction->setResult(step.result, step.overwrite);
                break;
            case Step::State:
                transaction->setState(step.state, step.overwrite);
                break;
            case Step::ResultAndState:
                transaction->setResultAndState(step.result, step.state, step.overwrite);
                break;
            case Step::Complete:
                transaction->complete();
                break;
            }
        }
        EXPECT_EQ(transaction->getResult(), c.expectedResult) << c.what;
        EXPECT_EQ(transaction->getActualState(), c.expectedState) << c.what;
    }
}

TEST(ConnectDisconnectContextTest, SetResultAndStateAfterCompletionLeavesTheFuture)
{
    Calls calls;
    auto transaction = makeTransaction(calls);
    transaction->setResult(good, false);
    auto future = transaction->complete();
    // The stored result and the future part ways here: the future was fulfilled at completion and
    // keeps Good, while getResult returns the later value.
    transaction->setResultAndState(closed, ConnectionState::Disconnected, true);
    EXPECT_EQ(future.get(), good);
    EXPECT_EQ(transaction->getResult(), closed);
}

TEST(ConnectDisconnectContextTest, CallbacksRunInOrderBeforeTheFutureIsReady)
{
    Calls calls;
    auto transaction = makeTransaction(calls);
    std::shared_future<OperationResult> seenFromCallback;
    // Starts as true, so the check below also fails when the callback never runs.
    bool readyInCallback = true;
    ASSERT_TRUE(transaction->addCallback(record(calls, "second")));
    // Captures the transaction by reference: a copy of the shared pointer inside its own callback
    // would let the transaction keep itself alive.
    ASSERT_TRUE(transaction->addCallback([&](std::weak_ptr<Connection>, const OperationResult&) {
        readyInCallback = ready(transaction->getFuture());
        // Inside a callback the transaction is InProgress: neither accepted nor cleared.
        EXPECT_FALSE(transaction->addCallback(record(calls, "late")));
        transaction->clearCallbacks();
        EXPECT_EQ(transaction->getState(), TransactionState::InProgress);
    }));
    transaction->setResult(timeout, false);
    auto future = transaction->complete();
    EXPECT_FALSE(readyInCallback);
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(future.get(), timeout);
    // 2148139008 is 0x800A0000, the code of BadTimeout.
    EXPECT_EQ(calls, (Calls{"first:2148139008", "second:2148139008"}));
    EXPECT_EQ(transaction->getState(), TransactionState::Completed);
    EXPECT_FALSE(transaction->addCallback(record(calls, "after")));

    // A second complete calls nothing and returns the same future.
    auto again = transaction->complete();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(again.get(), timeout);
}

TEST(ConnectDisconnectContextTest, ClearCallbacksBeforeCompletion)
{
    Calls calls;
    auto transaction = makeTransaction(calls);
    // Removes the callback given to the constructor as well; the transaction is still New and
    // accepts others afterwards.
    transaction->clearCallbacks();
    ASSERT_TRUE(transaction->addCallback(record(calls, "only")));
    transaction->setResult(good, false);
    transaction->complete();
    EXPECT_EQ(calls, (Calls{"only:0"}));
}

TEST(ConnectDisconnectContextTest, CompletionWithoutResultIsAnInternalError)
{
    quarvo::test::LogCapture capture;
    Calls calls;
    auto transaction = makeTransaction(calls);
    // Does not block, because complete fulfils the future before it returns, here with an error
    // that stands in for the result nobody set.
    const OperationResult result = transaction->complete().get();
    EXPECT_EQ(result.code, StatusCode::BadInternalError);
    EXPECT_FALSE(result.isGood());
    // The callbacks get the same substitute: 2147614720 is 0x80020000, BadInternalError.
    EXPECT_EQ(calls, (Calls{"first:2147614720"}));
    const auto warnings = capture.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Connect/Disconnect transaction: Unexpected state detected at ", 0), 0u);
}

TEST(ConnectDisconnectContextTest, ThrowingCallbacksAreLoggedAndTheNextRuns)
{
    quarvo::test::LogCapture capture;
    Calls calls;
    auto transaction = makeTransaction(calls);
    transaction->addCallback(
        [](std::weak_ptr<Connection>, const OperationResult&) { throw std::runtime_error("boom"); });
    transaction->addCallback(
        [](std::weak_ptr<Connection>, const OperationResult&) { throw std::logic_error("logic"); });
    // An int and, below, an OperationResult are not derived from std::exception, so they have no
    // what() text; for these two only the number of log entries is checked.
    transaction->addCallback([](std::weak_ptr<Connection>, const OperationResult&) { throw 42; });
    transaction->addCallback(
        [](std::weak_ptr<Connection>, const OperationResult&) { throw OperationResult(StatusCode::BadTimeout); });
    transaction->addCallback(record(calls, "last"));
    transaction->setResult(good, false);
    // No exception leaves complete, and a throwing callback changes neither the result nor the
    // callbacks after it.
    auto future = transaction->complete();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(future.get(), good);
    EXPECT_EQ(calls, (Calls{"first:0", "last:0"}));
    const auto critical = capture.texts(spdlog::level::critical);
    ASSERT_EQ(critical.size(), 4u);
    EXPECT_EQ(critical[0].rfind("Transaction: Unexpected error [boom] at ", 0), 0u) << critical[0];
    EXPECT_EQ(critical[1].rfind("Transaction: Unexpected error [logic] at ", 0), 0u) << critical[1];
}

TEST(ConnectDisconnectContextTest, BlockedCallbackKeepsTheFutureNotReady)
{
    Calls calls;
    auto transaction = makeTransaction(calls);
    // The first latch tells the test that the callback has been entered, the second holds it
    // there, so the state in between can be examined without sleeping.
    std::latch entered(1);
    std::latch release(1);
    transaction->addCallback([&](std::weak_ptr<Connection>, const OperationResult&) {
        entered.count_down();
        release.wait();
    });
    transaction->setResult(good, false);
    // complete runs the callbacks on the calling thread, so it needs a thread of its own here. The
    // checks up to the join are not fatal on purpose of control flow: leaving early would destroy
    // a joinable thread and end the program.
    std::thread completer([&] { transaction->complete(); });
    entered.wait();
    auto future = transaction->getFuture();
    EXPECT_FALSE(ready(future));
    EXPECT_EQ(transaction->getState(), TransactionState::InProgress);
    // A second complete while the first runs calls nothing and does not wait.
    auto second = transaction->complete();
    EXPECT_FALSE(ready(second));
    // Must precede the get below, which would otherwise wait for a callback that is itself
    // waiting.
    release.count_down();
    EXPECT_EQ(future.get(), good);
    completer.join();
    EXPECT_EQ(calls, (Calls{"first:0"}));
}

TEST(ConnectDisconnectContextTest, PreAndNextActions)
{
    Calls calls;
    std::function<void()> pre = [&] { calls.push_back("pre"); };
    std::function<void()> next = [&] { calls.push_back("next"); };
    auto shared = makeTransaction(calls);
    ASSERT_TRUE(shared->setPreAction(pre));
    ASSERT_TRUE(shared->setNextAction(next));
    shared->setResult(good, false);
    shared->complete();
    // The pre action comes before the callbacks and the next action after them.
    EXPECT_EQ(calls, (Calls{"pre", "first:0", "next"}));
    // Once completed, the transaction refuses a further action.
    EXPECT_FALSE(shared->setNextAction(next));

    // A transaction not owned by a shared pointer never runs its next action.
    calls.clear();
    ConnectionDisconnectContext local(std::weak_ptr<Connection>(), record(calls, "first"),
                                      ConnectionState::Disconnected);
    local.setPreAction(pre);
    local.setNextAction(next);
    local.setResult(good, false);
    local.complete();
    EXPECT_EQ(calls, (Calls{"pre", "first:0"}));
}

TEST(ConnectDisconnectContextTest, DestroyedBeforeCompletionBreaksThePromise)
{
    Calls calls;
    std::shared_future<OperationResult> future;
    {
        // The only owner ends with this block, and the promise goes with it unfulfilled. A waiting
        // holder of the future gets an exception instead of hanging, and the callbacks are not
        // run.
        auto transaction = makeTransaction(calls);
        future = transaction->getFuture();
    }
    EXPECT_THROW(future.get(), std::future_error);
    EXPECT_TRUE(calls.empty());
}

TEST(ConnectDisconnectContextTest, DeferOnlyMarksANewTransaction)
{
    Calls calls;
    auto transaction = makeTransaction(calls);
    EXPECT_FALSE(transaction->isDeferred());
    transaction->defer();
    EXPECT_TRUE(transaction->isDeferred());
    // A deferred transaction still takes callbacks, and completes as usual.
    EXPECT_TRUE(transaction->addCallback(record(calls, "second")));
    transaction->setResult(good, false);
    transaction->complete();
    // After completion the call has no effect; the state must not fall back from Completed.
    transaction->defer();
    EXPECT_EQ(transaction->getState(), TransactionState::Completed);
    EXPECT_EQ(calls.size(), 2u);
}
