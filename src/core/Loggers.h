#pragma once

#include "core/NamedLogger.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace TEV::kzl::detail {

using TEV::kzl::namedLogger;

inline std::shared_ptr<spdlog::logger> appLogger() { return namedLogger("app"); }
inline std::shared_ptr<spdlog::logger> consoleLogger() { return namedLogger("console"); }

// "File.cpp:line" of the check that produced a message (the defaults are taken at the call).
inline std::string location(const char* fileName = __builtin_FILE(), int line = __builtin_LINE())
{
    std::string_view file = fileName;
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    return std::string(file) + ":" + std::to_string(line);
}

} // namespace TEV::kzl::detail
