/*
 * Supplies the SDK's named logger, taken from the spdlog registry or created on first use with
 * output to stderr.
 */
#include <opcua/runtime/Log.h>

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace TEV::OpcUa::Utils {

std::shared_ptr<spdlog::logger> initLogger()
{
    // Two threads that both found no logger would register the name twice, and register_logger()
    // throws on a duplicate.
    static std::mutex creation;
    std::lock_guard lock(creation);
    auto logger = spdlog::get(sdkLoggerName);
    if (!logger) {
        logger =
            std::make_shared<spdlog::logger>(sdkLoggerName, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        logger->flush_on(spdlog::level::warn);
        spdlog::register_logger(logger);
    }
    spdlog::set_default_logger(logger);
    return logger;
}

std::shared_ptr<spdlog::logger> getLogger()
{
    if (auto logger = spdlog::get(sdkLoggerName)) {
        return logger;
    }
    return initLogger();
}

} // namespace TEV::OpcUa::Utils
