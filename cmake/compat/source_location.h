// Forced into every translation unit of the clang 14 fuzz build only. libstdc++ 12 defines
// std::source_location only when the compiler has __builtin_source_location, which clang gains
// in version 15; clang 14 does have the __builtin_FILE family, which gives the caller's location
// when used as default arguments, so the same interface is built from those.
#pragma once

#if defined(__clang__) && defined(__cplusplus) && __cplusplus > 201703L && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {
struct source_location
{
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept
    {
        source_location location;
        location.fileName = file;
        location.functionName = function;
        location.lineNumber = line;
        location.columnNumber = column;
        return location;
    }

    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return fileName; }
    constexpr const char* function_name() const noexcept { return functionName; }
    constexpr uint_least32_t line() const noexcept { return lineNumber; }
    constexpr uint_least32_t column() const noexcept { return columnNumber; }

private:
    const char* fileName = "";
    const char* functionName = "";
    uint_least32_t lineNumber = 0;
    uint_least32_t columnNumber = 0;
};
} // namespace std
#endif
