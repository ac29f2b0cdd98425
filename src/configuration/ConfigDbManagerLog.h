#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

// The named logger ("app", "console") when the program has registered it, else the default
// logger: the manager also runs where the program's loggers are not set up (tests, tools).
inline std::shared_ptr<spdlog::logger> configDbLogger(const std::string& name)
{
    auto logger = spdlog::get(name);
    return logger ? logger : spdlog::default_logger();
}
