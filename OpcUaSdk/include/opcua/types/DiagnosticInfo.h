#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opcua/types/StatusCode.h>

namespace TEV::OpcUa {

// The OPC UA DiagnosticInfo structure. The string-table indices are -1 when absent. Each object
// owns the next one of its inner chain; copying, comparing and destroying walk the chain without
// recursion, so a chain of any length a decoder produces cannot exhaust the stack.
class DiagnosticInfo {
public:
    DiagnosticInfo() = default;
    DiagnosticInfo(const DiagnosticInfo& other);
    DiagnosticInfo(DiagnosticInfo&& other) noexcept = default;
    DiagnosticInfo& operator=(const DiagnosticInfo& other);
    DiagnosticInfo& operator=(DiagnosticInfo&& other) noexcept;
    ~DiagnosticInfo();

    // Releases the inner chain and returns every field to its default.
    void clear();

    bool operator==(const DiagnosticInfo& other) const;

    // DiagnosticInfo has no text form of its own.
    std::string toString() const { return "not implemented"; }

    int32_t symbolicId = -1;
    int32_t namespaceUri = -1;
    int32_t locale = -1;
    int32_t localizedText = -1;
    std::string additionalInfo;
    StatusCode innerStatusCode = StatusCode::Good;
    std::unique_ptr<DiagnosticInfo> innerDiagnosticInfo;

private:
    void copyFieldsFrom(const DiagnosticInfo& other);
    bool fieldsEqual(const DiagnosticInfo& other) const;
    void releaseChain() noexcept;
};

} // namespace TEV::OpcUa
