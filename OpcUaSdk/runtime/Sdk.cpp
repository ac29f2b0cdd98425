#include <opcua/runtime/Sdk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <botan/argon2.h>
#include <botan/secmem.h>
#include <boost/filesystem.hpp>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/IoServiceManager.h>
#include <opcua/runtime/Log.h>
#include <opcua/runtime/ThreadName.h>
#include <opcua/runtime/ThreadPool.h>
#include <opcua/runtime/Timer.h>

namespace TEV::OpcUa::Utils {

namespace {

constexpr const char* consoleLoggerName = "console";
constexpr const char* logPattern = "[%D %H:%M:%S.%e] [%t] [%l] %v";

struct Runtime {
    // Members are released in reverse order at process exit: I/O service
    // manager first, then the timer, the callback pool and the timer pool.
    std::shared_ptr<ThreadPool> threadPool;
    std::shared_ptr<ThreadPool> callbackThreadPool;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<IoServiceManager> ioServiceManager;
    std::string loggingFolder = "./data/logs";
    // Guards the references against concurrent first use by the accessors.
    std::mutex mutex;

    // An I/O thread may still be copying a reference (a resolver released in a handler)
    // while the process exits: take them out under the lock, so that only one side
    // ever sees a reference to release.
    ~Runtime()
    {
        std::shared_ptr<IoServiceManager> releasedIoServices;
        std::shared_ptr<Timer> releasedTimer;
        std::shared_ptr<ThreadPool> releasedCallbackPool;
        std::shared_ptr<ThreadPool> releasedTimerPool;
        {
            std::lock_guard lock(mutex);
            releasedIoServices.swap(ioServiceManager);
            releasedTimer.swap(timer);
            releasedCallbackPool.swap(callbackThreadPool);
            releasedTimerPool.swap(threadPool);
        }
        releasedIoServices.reset();
        releasedTimer.reset();
        releasedCallbackPool.reset();
        releasedTimerPool.reset();
    }
};

Runtime& runtime()
{
    // The logging registry and Botan's pool of locked memory are created first so that they
    // outlive the runtime: pools and I/O threads may still log, and release key material (a
    // transport's cryptor, an RNG), until they are stopped when the runtime is released at exit.
    static Runtime* const instance = [] {
        spdlog::default_logger();
        const Botan::secure_vector<uint8_t> firstLockedAllocation(1);
        static Runtime state;
        return &state;
    }();
    return *instance;
}

std::atomic<bool> sdkInitialized{false};

struct StartAndClose {
    std::function<void()> onStart;
    std::function<void()> onClose;
};

struct StartAndCloseList {
    std::mutex mutex;
    std::vector<StartAndClose> entries;
};

StartAndCloseList& startAndCloseList()
{
    static StartAndCloseList list;
    return list;
}

void runStartAndClose(std::function<void()> StartAndClose::*step)
{
    std::vector<StartAndClose> entries;
    {
        std::lock_guard lock(startAndCloseList().mutex);
        entries = startAndCloseList().entries;
    }
    for (const StartAndClose& entry : entries) {
        if (entry.*step) {
            (entry.*step)();
        }
    }
}

template <class T>
void release(std::shared_ptr<T>& reference)
{
    // Destroying a pool joins its threads: do it outside the lock.
    std::shared_ptr<T> released;
    {
        std::lock_guard lock(runtime().mutex);
        released.swap(reference);
    }
    released.reset();
}

std::shared_ptr<ThreadPool> callbackPoolLocked(Runtime& state)
{
    if (!state.callbackThreadPool) {
        state.callbackThreadPool = std::make_shared<ThreadPool>(1, "cb");
    }
    return state.callbackThreadPool;
}

// Botan starts a pool of worker threads at its first RSA private-key operation (a secure channel's
// signature), and they take the name of the thread that happened to need it: a collection thread,
// say. Started here, they are named as its own. A two-lane Argon2 hash of a few kilobytes is the
// cheapest public call that brings the pool up.
void startCryptoWorkers()
{
    char previous[16] = {};
    const bool named = ::pthread_getname_np(::pthread_self(), previous, sizeof(previous)) == 0;
    setThreadName("crypto");
    try {
        const uint8_t salt[16] = {};
        uint8_t output[16];
        Botan::argon2(output, sizeof(output), "", 0, salt, sizeof(salt), nullptr, 0, nullptr, 0, 2, 2, 16, 1);
    } catch (const std::exception& error) {
        spdlog::warn("The crypto library's worker threads could not be started: {}", error.what());
    }
    if (named) {
        setThreadName(previous);
    }
}

} // namespace

void initLogger(const std::string& logFileName, uint16_t logLevel, uint64_t maxFileSize, uint64_t maxFiles)
{
    static std::atomic<bool> isInitialized{false};
    if (isInitialized.exchange(true)) {
        return;
    }
    const auto level = static_cast<spdlog::level::level_enum>(std::min<uint16_t>(logLevel, spdlog::level::off));
    spdlog::set_pattern(logPattern, spdlog::pattern_time_type::local);

    // A logger of the same name may exist already, created on first use before
    // the library was started; the configured one takes its place.
    const auto replace = [](const std::shared_ptr<spdlog::logger>& logger) {
        spdlog::drop(logger->name());
        spdlog::register_logger(logger);
    };

    if (logFileName.empty() || logFileName == consoleLoggerName) {
        {
            std::lock_guard lock(runtime().mutex);
            runtime().loggingFolder.clear();
        }
        auto console = std::make_shared<spdlog::logger>(consoleLoggerName,
                                                        std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
        console->set_pattern(logPattern, spdlog::pattern_time_type::local);
        console->set_level(level);
        // Library code that asks for "uasdk" by name must find it, or it would
        // create its own and take over as the default logger.
        auto sdkLogger =
            std::make_shared<spdlog::logger>(sdkLoggerName, console->sinks().begin(), console->sinks().end());
        sdkLogger->set_pattern(logPattern, spdlog::pattern_time_type::local);
        sdkLogger->set_level(level);
        replace(console);
        replace(sdkLogger);
        spdlog::set_default_logger(console);
    } else {
        const std::string folder = boost::filesystem::path(logFileName).parent_path().string();
        if (!folder.empty() && !boost::filesystem::exists(folder)) {
            boost::filesystem::create_directories(folder);
        }
        {
            std::lock_guard lock(runtime().mutex);
            runtime().loggingFolder = folder;
        }
        auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            logFileName, static_cast<size_t>(maxFileSize), static_cast<size_t>(maxFiles), false);
        auto sdkLogger = std::make_shared<spdlog::logger>(sdkLoggerName, fileSink);
        sdkLogger->set_pattern(logPattern, spdlog::pattern_time_type::local);
        sdkLogger->set_level(level);

        auto console = std::make_shared<spdlog::logger>(consoleLoggerName,
                                                        std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
        console->set_pattern(logPattern, spdlog::pattern_time_type::local);
        console->set_level(spdlog::level::err);

        replace(sdkLogger);
        replace(console);
        spdlog::set_default_logger(sdkLogger);
    }
    // What went wrong is in the file at once, even when the process is killed next.
    spdlog::flush_on(spdlog::level::warn);
}

bool addSdkStartAndClose(std::function<void()> onStart, std::function<void()> onClose)
{
    std::lock_guard lock(startAndCloseList().mutex);
    startAndCloseList().entries.push_back({std::move(onStart), std::move(onClose)});
    return true;
}

void initSdk(int ioThreads, int callbackThreads, int timerThreads, const std::string& logFileName, uint16_t logLevel,
             uint64_t maxFileSize, uint64_t maxFiles)
{
    if (sdkInitialized) {
        return;
    }
    initLogger(logFileName, std::min<uint16_t>(logLevel, spdlog::level::off), maxFileSize, maxFiles);
    spdlog::critical("Initializing Tevlon OPC UA SDK, version {} *****************************************",
                     sdkVersion);

    runStartAndClose(&StartAndClose::onStart);

    ioThreads = std::max(ioThreads, 1);
    auto manager = std::make_shared<IoServiceManager>(ioThreads);
    const size_t ioThreadsStarted = manager->getServices().size();
    std::shared_ptr<IoServiceManager> previousManager;
    {
        std::lock_guard lock(runtime().mutex);
        previousManager = std::exchange(runtime().ioServiceManager, manager);
    }
    if (previousManager) {
        previousManager->shutdown();
        previousManager.reset();
    }
    spdlog::critical("Initialized IO thread pool with {} threads.", ioThreadsStarted);

    callbackThreads = std::max(callbackThreads, 1);
    initCallbackThreadPool(callbackThreads);
    spdlog::critical("Initialized callback thread pool with {} threads.", callbackThreads);
    startCryptoWorkers();

    std::shared_ptr<ThreadPool> timerPool;
    if (timerThreads > 0) {
        initThreadPool(timerThreads);
        spdlog::critical("Initialized timer thread pool with {} threads.", timerThreads);
        timerPool = getThreadPool();
    } else {
        timerPool = getCallbackThreadPool();
    }
    auto timer = std::make_shared<Timer>(std::move(timerPool));
    std::shared_ptr<Timer> previousTimer;
    {
        std::lock_guard lock(runtime().mutex);
        previousTimer = std::exchange(runtime().timer, timer);
    }
    previousTimer.reset();

    sdkInitialized = true;
}

void initSdk(const std::string& logFileName, uint16_t logLevel, int ioThreads, int callbackThreads, int timerThreads,
             uint64_t maxFileSize, uint64_t maxFiles)
{
    initSdk(ioThreads, callbackThreads, timerThreads, logFileName, logLevel, maxFileSize, maxFiles);
}

void closeSdk()
{
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    auto& state = runtime();

    // Connections released by the workers are destroyed while the pools can still run their
    // disconnection; the pools' last tasks and the I/O threads may hand over more.
    finishReleases();
    release(state.timer);
    release(state.callbackThreadPool);
    release(state.threadPool);
    finishReleases();

    std::shared_ptr<IoServiceManager> manager;
    {
        std::lock_guard lock(state.mutex);
        manager.swap(state.ioServiceManager);
    }
    if (manager) {
        manager->shutdown();
        manager.reset();
    }
    finishReleases();

    runStartAndClose(&StartAndClose::onClose);

    logger->info("Tevlon OPC UA SDK is closed");
    logger->flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sdkInitialized = false;
}

void initCallbackThreadPool(int threads)
{
    auto pool = std::make_shared<ThreadPool>(static_cast<uint64_t>(std::max(threads, 0)), "cb");
    std::shared_ptr<ThreadPool> previous;
    {
        std::lock_guard lock(runtime().mutex);
        previous = std::exchange(runtime().callbackThreadPool, pool);
    }
}

std::shared_ptr<ThreadPool> getCallbackThreadPool()
{
    auto& state = runtime();
    std::lock_guard lock(state.mutex);
    return callbackPoolLocked(state);
}

void closeCallbackThreadPool() { release(runtime().callbackThreadPool); }

void initThreadPool(int threads)
{
    auto pool = std::make_shared<ThreadPool>(static_cast<uint64_t>(std::max(threads, 0)), "timers");
    std::shared_ptr<ThreadPool> previous;
    {
        std::lock_guard lock(runtime().mutex);
        previous = std::exchange(runtime().threadPool, pool);
    }
}

std::shared_ptr<ThreadPool> getThreadPool()
{
    auto& state = runtime();
    std::lock_guard lock(state.mutex);
    if (!state.threadPool) {
        state.threadPool = std::make_shared<ThreadPool>(2, "timers");
    }
    return state.threadPool;
}

void closeThreadPool() { release(runtime().threadPool); }

std::shared_ptr<Timer> getTimer()
{
    auto& state = runtime();
    std::lock_guard lock(state.mutex);
    if (!state.timer) {
        state.timer = std::make_shared<Timer>(callbackPoolLocked(state));
    }
    return state.timer;
}

std::shared_ptr<boost::asio::io_context> claimIoService()
{
    std::shared_ptr<IoServiceManager> manager;
    {
        auto& state = runtime();
        std::lock_guard lock(state.mutex);
        if (!state.ioServiceManager) {
            state.ioServiceManager = std::make_shared<IoServiceManager>(1);
        }
        manager = state.ioServiceManager;
    }
    return manager->claimService();
}

void releaseIoService(std::shared_ptr<boost::asio::io_context>& ioService)
{
    std::shared_ptr<IoServiceManager> manager;
    {
        std::lock_guard lock(runtime().mutex);
        manager = runtime().ioServiceManager;
    }
    if (manager) {
        manager->releaseService(ioService);
    }
}

std::string getLogFolder()
{
    std::lock_guard lock(runtime().mutex);
    return runtime().loggingFolder;
}

} // namespace TEV::OpcUa::Utils
