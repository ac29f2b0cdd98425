#pragma once

#include <stdexcept>
#include <string>

#include <opcua/types/LocalizedText.h>
#include <opcua/types/StatusCode.h>

namespace TEV::OpcUa {

// The outcome of an operation of the library, and the object it throws (by value) when one fails.
class OperationResult {
public:
    OperationResult() = default;
    OperationResult(StatusCode code) : code(code) {}
    OperationResult(StatusCode code, const LocalizedText& text) : code(code), text(text) {}
    OperationResult(StatusCode code, const std::string& message) : code(code), text("en", message) {}
    OperationResult(StatusCode code, const char* message)
        : code(code), text("en", message ? std::string(message) : std::string())
    {}
    OperationResult(const OperationResult&) = default;
    OperationResult(OperationResult&&) noexcept = default;
    OperationResult& operator=(const OperationResult&) = default;
    OperationResult& operator=(OperationResult&&) noexcept = default;

    bool operator==(const OperationResult&) const = default;

    // Good and Uncertain both count as good here, unlike StatusCodeUtil::isGood.
    bool isGood() const { return (static_cast<uint32_t>(code) & 0x80000000u) == 0; }

    // The code's description, then ` ("locale":"text")` when there is a text.
    std::string toString() const;

    StatusCode code = StatusCode::Good;
    LocalizedText text;
};

// Thrown for internal faults and failed set-up steps that an ordinary caller does not handle.
class CriticalErrorException : public std::runtime_error {
public:
    explicit CriticalErrorException(const std::string& message) : std::runtime_error(message) {}
    explicit CriticalErrorException(const char* message) : std::runtime_error(message) {}
};

} // namespace TEV::OpcUa
