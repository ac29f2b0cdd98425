#include <opcua/client/ConnectionState.h>
#include <opcua/client/LifeTimeWatch.h>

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
    // Whether the watch could still be locked while the completion ran.
    bool watchAliveDuringCompletion = false;
};

LifeTimeWatch::DisconnectCompletion recordInto(CompletionLog& log, std::weak_ptr<LifeTimeWatch> watch = {}) {
    return [&log, watch](const OperationResult& result) {
        log.last = result;
        log.watchAliveDuringCompletion = !watch.expired();
        ++log.calls;
    };
}

const OperationResult disconnectResult(StatusCode::BadConnectionClosed, "closed by the user");

} // namespace

TEST(LifeTimeWatchTest, IsValidUntilInvalidated) {
    auto watch = std::make_shared<LifeTimeWatch>();
    EXPECT_TRUE(watch->isValid());
    watch->setValid(false);
    EXPECT_FALSE(watch->isValid());
    watch->setValid(true);
    EXPECT_TRUE(watch->isValid());
}

TEST(LifeTimeWatchTest, LastHandlerCompletesDisconnectOnceWhileStillHoldingTheWatch) {
    CompletionLog log;
    auto owner = std::make_shared<LifeTimeWatch>();
    const std::weak_ptr<LifeTimeWatch> handlerCopy = owner;
    owner->attachDisconnect(recordInto(log, handlerCopy));
    owner->setDisconnectResult(disconnectResult);

    auto first = handlerCopy.lock();
    auto second = handlerCopy.lock();

    // The owner still holds the watch: nobody is the last holder yet.
    first->onCallbackComplete();
    first.reset();
    EXPECT_EQ(log.calls, 0);

    owner.reset();
    EXPECT_EQ(log.calls, 0) << "a handler still runs on the watch";

    second->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, disconnectResult);
    EXPECT_TRUE(log.watchAliveDuringCompletion);
    EXPECT_FALSE(second->hasPendingDisconnect());

    second->onCallbackComplete();
    second.reset();
    EXPECT_EQ(log.calls, 1) << "neither a second call nor destruction completes it again";
}

TEST(LifeTimeWatchTest, DisconnectWithoutResultIsNotCompleted) {
    CompletionLog log;
    auto watch = std::make_shared<LifeTimeWatch>();
    watch->attachDisconnect(recordInto(log));
    watch->onCallbackComplete();
    EXPECT_EQ(log.calls, 0);
    EXPECT_TRUE(watch->hasPendingDisconnect());

    watch->setDisconnectResult(disconnectResult);
    watch->onCallbackComplete();
    EXPECT_EQ(log.calls, 1);
}

TEST(LifeTimeWatchTest, WatchWithoutDisconnectIgnoresCompletionCalls) {
    auto watch = std::make_shared<LifeTimeWatch>();
    watch->onCallbackComplete();
    watch->setDisconnectResult(disconnectResult);
    watch->onCallbackComplete();
    EXPECT_FALSE(watch->hasPendingDisconnect());
}

TEST(LifeTimeWatchTest, DestructionCompletesWhenNoHandlerSawItselfLast) {
    CompletionLog log;
    auto owner = std::make_shared<LifeTimeWatch>();
    owner->attachDisconnect(recordInto(log));
    owner->setDisconnectResult(disconnectResult);
    auto first = owner;
    auto second = owner;
    owner.reset();

    // Both finish while the other still holds the watch, as two racing handlers may.
    first->onCallbackComplete();
    second->onCallbackComplete();
    EXPECT_EQ(log.calls, 0);

    first.reset();
    second.reset();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, disconnectResult);
}

TEST(LifeTimeWatchTest, ReleasingAnIdleWatchCompletesTheDisconnect) {
    CompletionLog log;
    auto owner = std::make_shared<LifeTimeWatch>();
    owner->attachDisconnect(recordInto(log));
    owner->setDisconnectResult(disconnectResult);
    owner.reset();
    EXPECT_EQ(log.calls, 1);
}

TEST(LifeTimeWatchTest, ThrowingCompletionDoesNotEscape) {
    auto watch = std::make_shared<LifeTimeWatch>();
    watch->attachDisconnect([](const OperationResult&) { throw OperationResult(StatusCode::BadInternalError); });
    watch->setDisconnectResult(disconnectResult);
    EXPECT_NO_THROW(watch->onCallbackComplete());
}

TEST(LifeTimeWatchTest, ConcurrentHandlersCompleteDisconnectExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        CompletionLog log;
        auto owner = std::make_shared<LifeTimeWatch>();
        const std::weak_ptr<LifeTimeWatch> weak = owner;
        owner->attachDisconnect(recordInto(log));
        owner->setDisconnectResult(disconnectResult);

        std::atomic<bool> start{false};
        std::vector<std::thread> handlers;
        for (int i = 0; i < 8; ++i) {
            handlers.emplace_back([&] {
                while (!start.load()) {
                    std::this_thread::yield();
                }
                for (int call = 0; call < 20; ++call) {
                    if (auto locked = weak.lock()) {
                        locked->onCallbackComplete();
                    }
                }
            });
        }
        start = true;
        owner.reset();
        for (auto& handler : handlers) {
            handler.join();
        }
        EXPECT_EQ(log.calls, 1) << "round " << round;
    }
}
