#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quarvo::test {

// Sets (or with std::nullopt unsets) an environment variable for the lifetime of the object and
// puts the previous state back on destruction.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name(std::move(name))
    {
        if (const char* previous = std::getenv(this->name.c_str())) {
            saved = previous;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(saved); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value)
    {
        if (value.has_value()) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::string name;
    std::optional<std::string> saved;
};

} // namespace quarvo::test
