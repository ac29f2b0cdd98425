#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace TEV::OpcUa::Utils {

inline constexpr const char* sdkLoggerName = "uasdk";

// Creates the library's logger "uasdk" when it does not exist yet (writing to standard error until
// the library's start-up gives it its file) and installs it as spdlog's default logger.
std::shared_ptr<spdlog::logger> initLogger();

// The library's logger "uasdk", created on first use.
std::shared_ptr<spdlog::logger> getLogger();

} // namespace TEV::OpcUa::Utils
