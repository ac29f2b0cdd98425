#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include <opcua/runtime/ConnectionState.h>
#include <opcua/types/ApplicationDescription.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/types/Utils.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

namespace boost::posix_time {
class ptime;
} // namespace boost::posix_time

// Small stateless helpers of the library: display texts of its values and
// enumerations, string handling and time stamps. Every function is reentrant.
namespace TEV::OpcUa::Utils {

/// Good and Uncertain codes (top bit clear) count as good.
bool isGood(StatusCode code);
bool isGood(uint32_t code);

/// The service result of a response (BrowseResponse, BrowseNextResponse,
/// ReadResponse, HistoryReadResponse and the like); per-operation results are
/// not looked at. The constraint keeps plain integers on the overloads above.
template <typename T>
requires requires(const T& response) { response.header.serviceResult; }
bool isGood(const T& response) { return isGood(response.header.serviceResult); }

/// An empty pointer is not good.
template <typename T>
requires requires(const T& response) { response.header.serviceResult; }
bool isGood(const std::shared_ptr<T>& response) { return response && isGood(*response); }

/// The code's description, with "0x" and its eight hex digits in front when
/// `withCode` is set.
std::string toString(StatusCode code, bool withCode = false);
std::string statusToString(StatusCode code, bool withCode = false);

/// True for the codes that certificate validation reports; the whole 32-bit
/// value is compared.
bool isCertificateValidationError(StatusCode code);

/// "0x" followed by two lower-case hex digits per byte.
std::string toString(const ByteString& bytes);

/// "Disconnected", "Connecting", "Connected", "Disconnecting", else "Invalid".
/// The locale does not change the text.
std::string toString(ConnectionState state, const std::string& locale);

/// The servers of a discovery answer (Server and ClientAndServer), in order.
std::vector<ApplicationDescription> selectServers(const std::vector<ApplicationDescription>& list);

/// Display name of a Variant's data type; unknown values as decimal numbers.
std::string toString(Variant::dataType type);

/// Display name of a message kind, "UnknownRequest" for a kind without one.
std::string getName(RequestResponseTypeId kind);

/// Log level texts: 0 "Trace" up to 6 "Off", anything else "Invalid".
std::string toString(spdlog::level::level_enum level);
std::string toString(int level);

/// The strings in order with `separator` between neighbours; a separator of 0
/// joins them with nothing between.
std::string combineToString(const std::vector<std::string>& parts, char separator);

std::string toLower(const std::string& text);

/// Case-insensitive prefix test; an empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix);

/// For each character of `symbols`, in order, removes one last character of the
/// text when it equals that symbol.
std::string removeTrailingSymbol(const std::string& text, const std::string& symbols);

/// Precedes every character of `special` with `escape`.
std::string escapeString(const std::string& text, std::set<char> special, char escape);

/// Removes every `escape` and keeps the character after it as it is; an escape
/// at the very end is dropped.
std::string unEscapeEstring(const std::string& text, char escape);

/// Decodes "+" as a blank and "%XX" as the byte XX. Returns false, with `out`
/// holding what was decoded before, when a "%" is not followed by two
/// characters that start with a hexadecimal number.
bool urlDecode(const std::string& in, std::string& out);

/// A due time on the monotonic clock, `milliseconds` from now.
std::chrono::steady_clock::time_point getTimeNowPlusMilliSeconds(uint32_t milliseconds);

/// Local time as "YYYY-MM-DD HH:MM:SS.mmm"; empty when the local time is unknown.
std::string currentTimestamp();

/// Conversions between boost's time and the system clock. Their earliest
/// values (1400-01-01 00:00:00 and the clock's minimum) map to each other.
std::chrono::system_clock::time_point convert(const boost::posix_time::ptime& time);
boost::posix_time::ptime convert(const std::chrono::system_clock::time_point& time);

} // namespace TEV::OpcUa::Utils
