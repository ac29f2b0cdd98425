#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace TEV::OpcUa {

class ThreadPool;
class Timer;

// The library's process-wide runtime: its log, the I/O threads, the callback
// pool, the optional timer pool and the one timer. initSdk creates them in one
// call, closeSdk takes them down; everything else reaches them through the
// accessors below, each of which hands out a further shared owner.
namespace Utils {

/// Library version written in the start-up banner.
inline constexpr const char* sdkVersion = "2.0.2";

/// Starts the runtime once; later calls do nothing until closeSdk.
/// Log levels are spdlog's: 0 trace .. 6 off; higher values count as off.
void initSdk(int ioThreads, int callbackThreads, int timerThreads, const std::string& logFileName, uint16_t logLevel,
             uint64_t maxFileSize, uint64_t maxFiles);
void initSdk(const std::string& logFileName, uint16_t logLevel, int ioThreads, int callbackThreads, int timerThreads,
             uint64_t maxFileSize, uint64_t maxFiles);

/// Releases the runtime's timer, pools and I/O threads and logs
/// "Tevlon OPC UA SDK is closed". The loggers stay registered.
void closeSdk();

// Lets a layer above the runtime take part in the SDK's start and close: onStart runs in every
// initSdk before the threads start, onClose in every closeSdk after they stopped. Returns true,
// so that a layer can register from the initializer of a variable of its own.
bool addSdkStartAndClose(std::function<void()> onStart, std::function<void()> onClose);

/// Creates the library's loggers once per process: the rotating file logger
/// "uasdk" (creating its folder) or, for "console" or an empty name, a colour
/// console logger; either becomes the process's default logger.
void initLogger(const std::string& logFileName, uint16_t logLevel, uint64_t maxFileSize, uint64_t maxFiles);

void initCallbackThreadPool(int threads);
std::shared_ptr<ThreadPool> getCallbackThreadPool();
void closeCallbackThreadPool();

void initThreadPool(int threads);
std::shared_ptr<ThreadPool> getThreadPool();
void closeThreadPool();

std::shared_ptr<Timer> getTimer();

std::shared_ptr<boost::asio::io_context> claimIoService();
void releaseIoService(std::shared_ptr<boost::asio::io_context>& ioService);

/// The folder of the library's log file: "./data/logs" until the logger is
/// started, empty when the library logs to the console.
std::string getLogFolder();

} // namespace Utils

} // namespace TEV::OpcUa
