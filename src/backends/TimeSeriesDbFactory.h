#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backends/TimeSeriesDb.h"

// Makes the back end of a type. Each back end registers its types when it is part of the build;
// the program asks here, so it runs without the back ends that are not.
class TimeSeriesDbFactory {
public:
    using Maker = std::function<std::shared_ptr<TimeSeriesDb>(const DbSettings&)>;

    // Replaces an earlier maker of the type.
    static void registerType(const std::string& type, Maker maker);
    static bool isRegistered(const std::string& type);
    // Empty when no back end of the type is part of the build.
    static std::shared_ptr<TimeSeriesDb> create(const DbSettings& settings);
};
