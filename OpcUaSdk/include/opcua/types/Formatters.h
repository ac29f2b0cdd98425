/*
 * Renders a value to a string once and then lets fmt's own string_view formatter lay that string
 * out. The empty specializations at the end inherit both halves: parse comes from fmt and reads
 * the format spec, format comes from the shared template and applies it to the finished text. A
 * further type needs its own specialization and, unless it gets a branch in the template, a const
 * toString() callable without arguments.
 */
#pragma once

// fmt formatters for the library's value types, so that log lines read
// logger->info("... {}", nodeId) and print the type's text form.

#include <string_view>

#include <fmt/format.h>

#include <opcua/types/ByteString.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/Guid.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/StatusCode.h>

namespace TEV::OpcUa::detail {

// Formats a value through its text form, honouring width and alignment like a string.
template <typename T>
struct TextFormFormatter : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const T& value, FormatContext& context) const
    {
        // The named string has to outlive the call below, which sees its characters only through a
        // string_view.
        const std::string text = textOf(value);
        return fmt::formatter<std::string_view>::format(text, context);
    }

private:
    static std::string textOf(const T& value)
    {
        // StatusCode is an enum without member functions, so value.toString() would not compile
        // for it; if constexpr discards the branches not taken. Passing true puts the hex digits
        // before the description, which keeps the exact code in the log.
        if constexpr (std::is_same_v<T, StatusCode>) {
            return StatusCodeUtil::toString(value, true);
        } else if constexpr (std::is_same_v<T, ByteString>) {
            // Logs show long byte strings shortened.
            return value.toString(32);
        } else {
            return value.toString();
        }
    }
};

} // namespace TEV::OpcUa::detail

template <>
struct fmt::formatter<TEV::OpcUa::StatusCode> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::StatusCode> {};
template <>
struct fmt::formatter<TEV::OpcUa::OperationResult>
    : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::OperationResult> {};
template <>
struct fmt::formatter<TEV::OpcUa::LocalizedText> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::LocalizedText> {};
template <>
struct fmt::formatter<TEV::OpcUa::Guid> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::Guid> {};
template <>
struct fmt::formatter<TEV::OpcUa::ByteString> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::ByteString> {};
template <>
struct fmt::formatter<TEV::OpcUa::NodeId> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::NodeId> {};
template <>
struct fmt::formatter<TEV::OpcUa::ExpandedNodeId> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::ExpandedNodeId> {
};
template <>
struct fmt::formatter<TEV::OpcUa::QualifiedName> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::QualifiedName> {};
// The log shows the fixed text that DiagnosticInfo::toString() returns, not the fields.
template <>
struct fmt::formatter<TEV::OpcUa::DiagnosticInfo> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::DiagnosticInfo> {
};
template <>
struct fmt::formatter<TEV::OpcUa::DateTime> : TEV::OpcUa::detail::TextFormFormatter<TEV::OpcUa::DateTime> {};
