/*
 * Sets up the spdlog logger "app" from a copy of the settings taken under the lock of
 * globalConfig, making the log folder first when it is missing.
 */
#include "app/AppLogger.h"

#include <exception>

#include <boost/filesystem.hpp>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

bool initAppLogger()
{
    try {
        const std::string fileName = globalConfig.getAppLogFileName();
        uint16_t level = 0;
        size_t maxSize = 0;
        size_t maxFiles = 0;
        {
            auto lock = globalConfig.getLock();
            level = globalConfig.instanceSettings.app_log_level;
            // The setting counts units of 1048576 bytes: 10 becomes 10485760.
            maxSize = static_cast<size_t>(globalConfig.instanceSettings.app_log_file_max_size) * 1048576;
            maxFiles = globalConfig.instanceSettings.app_log_file_max_number;
        }
        const boost::filesystem::path folder = boost::filesystem::path(fileName).parent_path();
        if (!folder.empty() && !boost::filesystem::exists(folder)) {
            boost::filesystem::create_directories(folder);
        }
        spdlog::set_pattern("[%D %H:%M:%S.%e] [%t] [%l] %v", spdlog::pattern_time_type::local);
        // spdlog throws when a name is registered twice, so the logger of an earlier call has to
        // leave the registry first.
        spdlog::drop("app");
        auto logger = spdlog::rotating_logger_mt("app", fileName, maxSize, maxFiles, false);
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
        // Warnings and worse reach the file at once; lower levels may wait in the buffer.
        logger->flush_on(spdlog::level::warn);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
