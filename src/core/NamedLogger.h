#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace TEV::kzl {

// The named logger ("app", "console") when the program has registered it, else the default
// logger: the application's classes also run where the program's loggers are not set up
// (tests, tools), and their lines must go somewhere rather than nowhere.
inline std::shared_ptr<spdlog::logger> namedLogger(const std::string& name)
{
    auto logger = spdlog::get(name);
    return logger ? logger : spdlog::default_logger();
}

} // namespace TEV::kzl
