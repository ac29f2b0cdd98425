#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace TEV::OpcUa {

// An OPC UA status code. The top two bits are the severity (00 Good, 01 Uncertain, 10 Bad); a
// variable may hold any 32-bit value a server sends, also one without a name here.
enum class StatusCode : uint32_t {
#include <opcua/types/generated/StatusCodeEnumerators.inc>
};

class StatusCodeUtil {
public:
    // True only when both severity bits are clear: Uncertain is not good.
    static bool isGood(StatusCode code) { return (static_cast<uint32_t>(code) & 0xC0000000u) == 0; }
    static bool isBad(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

    // The standard's description, preceded by "0x" and the eight hex digits of the code when
    // `withCode` is set; a code not in the table (also a listed one with info bits set) gives only
    // "0x" and its eight hex digits.
    static std::string toString(StatusCode code, bool withCode = false);

    // The code's name ("BadInvalidState"), preceded by "0x" and the eight hex digits of the code
    // when `withCode` is set; a code not in the table gives only "0x" and its eight hex digits.
    static std::string toNameString(StatusCode code, bool withCode = false);

    // One row per named status code, filled before main runs and never changed afterwards.
    static const std::map<StatusCode, std::string> codeToStringMap;
    static const std::map<StatusCode, std::string> codeToNameMap;
};

} // namespace TEV::OpcUa
