/*
 * Turns protocol values such as message kinds, states and variant types into display text, and
 * holds the small string and time helpers around them. The functions keep no state between calls:
 * their lookup tables and epoch constants are function-local statics, built on first use and only
 * read afterwards. Lookups answer an unlisted value with a fallback text rather than an exception.
 * The two time conversions are a pair and share one convention, in which the clock's smallest time
 * point stands for "no real date".
 */
#include <opcua/runtime/TextUtils.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <unordered_map>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace TEV::OpcUa::Utils {

namespace {

using Kind = RequestResponseTypeId;

// Some names differ from the standard's service names; log readers and
// scripts match on them, so they stay as the library has always written them.
const std::unordered_map<uint16_t, const char*>& messageNames()
{
    // The lambda runs once, on the first call, and the language makes concurrent first calls wait
    // for it. The reference handed out therefore stays valid and unchanged until the program ends.
    static const std::unordered_map<uint16_t, const char*> names = [] {
        const std::pair<Kind, const char*> rows[] = {
            {Kind::Connect, "Connect"},
            {Kind::Disconnect, "Disconnect"},
            {Kind::ServiceFaultRequest, "ServiceFault"},
            {Kind::ServiceFault, "ServiceFaultResponse"},
            {Kind::FindServersRequest, "FindServers"},
            {Kind::FindServersResponse, "FindServersResponse"},
            {Kind::GetEndpointsRequest, "GetEndpoints"},
            {Kind::GetEndpointsResponse, "GetEndpointsResponse"},
            {Kind::OpenSecureChannelRequest, "OpenSecureChannel"},
            {Kind::OpenSecureChannelResponse, "OpenSecureChannelResponse"},
            {Kind::CloseSecureChannelRequest, "CloseSecureChannel"},
            {Kind::CloseSecureChannelResponse, "CloseSecureChannelResponse"},
            {Kind::CreateSessionRequest, "CreateSession"},
            {Kind::CreateSessionResponse, "CreateSessionResponse"},
            {Kind::ActivateSessionRequest, "ActivateSession"},
            {Kind::ActivateSessionResponse, "ActivateSessionResponse"},
            {Kind::CloseSessionRequest, "CloseSession"},
            {Kind::CloseSessionResponse, "CloseSessionResponse"},
            {Kind::CancelRequest, "Cancel"},
            {Kind::CancelResponse, "CancelResponse"},
            {Kind::AddNodesRequest, "AddNodes"},
            {Kind::AddNodesResponse, "AddNodesResponse"},
            {Kind::AddReferencesRequest, "AddReferences"},
            {Kind::AddReferencesResponse, "AddReferencesResponse"},
            {Kind::DeleteNodesRequest, "DeleteNodes"},
            {Kind::DeleteNodesResponse, "DeleteNodesResponse"},
            {Kind::DeleteReferencesRequest, "DeleteReferences"},
            {Kind::DeleteReferencesResponse, "DeleteReferencesResponse"},
            {Kind::BrowseRequest, "Browse"},
            {Kind::BrowseResponse, "BrowseResponse"},
            {Kind::BrowseNextRequest, "BrowseNext"},
            {Kind::BrowseNextResponse, "BrowseNextResponse"},
            {Kind::TranslateNodeIdsRequest, "TranslateNodeIds"},
            {Kind::TranslateNodeIdsResponse, "TranslateNodeIdsResponse"},
            {Kind::RegisterNodesRequest, "RegisterNodes"},
            {Kind::RegisterNodesResponse, "RegisterNodesResponse"},
            {Kind::UnregisterNodesRequest, "UnregisterNodes"},
            {Kind::UnregisterNodesResponse, "UnregisterNodesResponse"},
            {Kind::QueryFirstRequest, "QueryFirst"},
            {Kind::QueryFirstResponse, "QueryFirstResponse"},
            {Kind::QueryNextRequest, "QueryNext"},
            {Kind::QueryNextResponse, "QueryNextResponse"},
            {Kind::ReadRequest, "Read"},
            {Kind::ReadResponse, "ReadResponse"},
            {Kind::HistoryReadRequest, "HistoryRead"},
            {Kind::HistoryReadResponse, "HistoryReadResponse"},
            {Kind::WriteRequest, "Write"},
            {Kind::WriteResponse, "WriteResponse"},
            {Kind::HistoryUpdateRequest, "HistoryUpdate"},
            {Kind::HistoryUpdateResponse, "HistoryUpdateResponse"},
            {Kind::CallRequest, "Call"},
            {Kind::CallResponse, "CallResponse"},
            {Kind::CreateMonitoredItemsRequest, "CreateMonitoredItems"},
            {Kind::CreateMonitoredItemsResponse, "CreateMonitoredItemsResponse"},
            {Kind::ModifyMonitoredItemsRequest, "ModifyMonitoredItems"},
            {Kind::ModifyMonitoredItemsResponse, "ModifyMonitoredItemsResponse"},
            {Kind::SetMonitoringModeRequest, "SetMonitoringMode"},
            {Kind::SetMonitoringModeResponse, "SetMonitoringModeResponse"},
            {Kind::SetTriggeringRequest, "SetTriggering"},
            {Kind::SetTriggeringResponse, "SetTriggeringResponse"},
            {Kind::DeleteMonitoredItemsRequest, "DeleteMonitoredItems"},
            {Kind::DeleteMonitoredItemsResponse, "DeleteMonitoredItemsResponse"},
            {Kind::CreateSubscriptionRequest, "CreateSubscription"},
            {Kind::CreateSubscriptionResponse, "CreateSubscriptionResponse"},
            {Kind::ModifySubscriptionRequest, "ModifySunscription"},
            {Kind::ModifySubscriptionResponse, "ModifySunscriptionResponse"},
            {Kind::SetPublishingModeRequest, "SetPublishingMode"},
            {Kind::SetPublishingModeResponse, "SetPublishingModeResponse"},
            {Kind::PublishRequest, "Publish"},
            {Kind::PublishResponse, "PublishResponse"},
            {Kind::RepublishRequest, "Republish"},
            {Kind::RepublishResponse, "RepublishResponse"},
            {Kind::TransferSubscriptionsRequest, "transferSubscriptions"},
            {Kind::TransferSubscriptionsResponse, "transferSubscriptionsResponse"},
            {Kind::DeleteSubscriptionsRequest, "DeleteSubscriptions"},
            {Kind::DeleteSubscriptionsResponse, "DeleteSubscriptionsResponse"},
        };
        std::unordered_map<uint16_t, const char*> table;
        for (const auto& [kind, name] : rows) {
            // The key is the enum value cut to 16 bits, and getName() must cast the same way to
            // find it. Should two kinds share a value, emplace keeps the earlier row and ignores
            // the later one.
            table.emplace(static_cast<uint16_t>(kind), name);
        }
        return table;
    }();
    return names;
}

// Gives 0 to 15 for a hexadecimal digit in either case, for example 'F' - 'A' + 10 = 15, and -1
// for anything else. urlDecode() relies on the negative result to see where a number ends.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// The cast selects the integer overload; without it this function would call itself without end.
bool isGood(StatusCode code) { return isGood(static_cast<uint32_t>(code)); }

// Tests the top bit alone, which is the sign bit after the cast. OPC UA sets it for Bad codes, so
// Uncertain counts as good here: 0x40000000 gives true and 0x80000000 gives false.
bool isGood(uint32_t code) { return static_cast<int32_t>(code) >= 0; }

std::string toString(StatusCode code, bool withCode) { return StatusCodeUtil::toString(code, withCode); }

// Yields the same text as the toString() overload for status codes, since both forward to
// StatusCodeUtil.
std::string statusToString(StatusCode code, bool withCode) { return StatusCodeUtil::toString(code, withCode); }

// The answer comes from a fixed list, so a certificate status that is not named here gives false,
// just as a good status does. A new code has to be added to the cases to be recognised.
bool isCertificateValidationError(StatusCode code)
{
    switch (code) {
    case StatusCode::BadCertificateInvalid:
    case StatusCode::BadCertificateTimeInvalid:
    case StatusCode::BadCertificateIssuerTimeInvalid:
    case StatusCode::BadCertificateHostNameInvalid:
    case StatusCode::BadCertificateUriInvalid:
    case StatusCode::BadCertificateUseNotAllowed:
    case StatusCode::BadCertificateIssuerUseNotAllowed:
    case StatusCode::BadCertificateUntrusted:
    case StatusCode::BadCertificateRevocationUnknown:
    case StatusCode::BadCertificateIssuerRevocationUnknown:
    case StatusCode::BadCertificateRevoked:
    case StatusCode::BadCertificateIssuerRevoked:
    case StatusCode::BadNoValidCertificates:
    case StatusCode::BadCertificateChainIncomplete:
        return true;
    default:
        return false;
    }
}

std::string toString(const ByteString& bytes) { return "0x" + toHex(bytes.data(), bytes.size()); }

// The text depends on the state alone; the string argument is accepted and ignored.
std::string toString(ConnectionState state, const std::string&)
{
    switch (state) {
    case ConnectionState::Disconnected:
        return "Disconnected";
    case ConnectionState::Connecting:
        return "Connecting";
    case ConnectionState::Connected:
        return "Connected";
    case ConnectionState::Disconnecting:
        return "Disconnecting";
    // An enum can hold a number without an enumerator, for instance after a cast, and such a value
    // ends up here.
    default:
        return "Invalid";
    }
}

// Copies the entries that can act as a server, including those that are client and server at once,
// and keeps their order. The input stays untouched, and an empty list gives an empty result.
std::vector<ApplicationDescription> selectServers(const std::vector<ApplicationDescription>& list)
{
    std::vector<ApplicationDescription> servers;
    std::copy_if(list.begin(), list.end(), std::back_inserter(servers), [](const ApplicationDescription& application) {
        return application.applicationType == ApplicationType::SERVER_0 ||
               application.applicationType == ApplicationType::CLIENTANDSERVER_2;
    });
    return servers;
}

std::string toString(Variant::dataType type)
{
    static const std::unordered_map<int, const char*> names = {
        {0, "Empty"},
        {1, "Boolean"},
        {2, "SByte"},
        {3, "Byte"},
        {4, "Int16"},
        {5, "UInt16"},
        {6, "Int32"},
        {7, "UInt32"},
        {8, "Int64"},
        {9, "UInt64"},
        {10, "Float"},
        {11, "Double"},
        {12, "String"},
        {13, "DateTime"},
        {14, "Guid"},
        {15, "ByteString"},
        {16, "XML Element"},
        {17, "Node Id"},
        {18, "Expanded Node Id"},
        {19, "Status Code"},
        {20, "Qualified Name"},
        {21, "Localized Text"},
        {22, "Extension Object"},
        {23, "Data Value"},
        {24, "Variant"},
        {25, "Diagnostic Info"},
        {30, "Complex Value"},
        {31, "Data Change Filter"},
        {32, "Complex Type Filter"},
    };
    const auto found = names.find(static_cast<int>(type));
    // Numbers without a name, such as those in the gap from 26 to 29, appear in decimal: 25 gives
    // "Diagnostic Info" but 27 gives "27".
    return found == names.end() ? std::to_string(static_cast<int>(type)) : found->second;
}

std::string getName(RequestResponseTypeId kind)
{
    const auto& names = messageNames();
    const auto found = names.find(static_cast<uint16_t>(kind));
    return found == names.end() ? "UnknownRequest" : found->second;
}

// The cast leads to the integer overload, so both share one table and one range check.
std::string toString(spdlog::level::level_enum level) { return toString(static_cast<int>(level)); }

std::string toString(int level)
{
    // The position is the level's number in spdlog, from trace = 0 to off = 6, so the order of the
    // names must follow that enum.
    static const char* const names[] = {"Trace", "Debug", "Info", "Warnings", "Errors", "Critical", "Off"};
    // Both ends are checked before the array is indexed: -1 and 7 give "Invalid", while 6 still
    // gives "Off".
    if (level < 0 || level >= static_cast<int>(std::size(names))) {
        return "Invalid";
    }
    return names[level];
}

// Puts the separator between parts only, never at the ends. Empty parts still count, so "a", ""
// and "b" joined with a comma give "a,,b".
std::string combineToString(const std::vector<std::string>& parts, char separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // A null character means no separator at all: "a" and "b" then become "ab".
        if (i > 0 && separator != '\0') {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

std::string toLower(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lower;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    if (prefix.size() > text.size()) {
        return false;
    }
    return toLower(text.substr(0, prefix.size())) == toLower(prefix);
}

// Goes through the symbols once, in order, and each removes at most one character from the end.
// The order therefore matters: "path/;" becomes "path" with ";/" but "path/" with "/;". To strip a
// doubled character, the symbol must be listed twice.
std::string removeTrailingSymbol(const std::string& text, const std::string& symbols)
{
    std::string result(text);
    for (const char symbol : symbols) {
        if (!result.empty() && result.back() == symbol) {
            result.pop_back();
        }
    }
    return result;
}

// Puts the escape character before each character in the set: "a;b" with ';' as special and '\' as
// escape becomes "a\;b". The escape character is not treated as special by itself, so it must be
// in the set if unEscapeEstring() is to restore texts that contain it.
std::string escapeString(const std::string& text, std::set<char> special, char escape)
{
    if (special.empty()) {
        return text;
    }
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (special.count(c) != 0) {
            result += escape;
        }
        result += c;
    }
    return result;
}

std::string unEscapeEstring(const std::string& text, char escape)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == escape) {
            // The character after an escape is copied as it is, even if it is another escape, so a
            // doubled one yields one. An escape at the very end has nothing to protect and is
            // dropped.
            if (++i < text.size()) {
                result += text[i];
            }
        } else {
            result += text[i];
        }
    }
    return result;
}

// Returns false at the first malformed escape, and out then holds what was decoded before it, so
// use out only after true. The two arguments must be different strings, because out is cleared
// before in is read.
bool urlDecode(const std::string& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // Form encoding writes a blank as a plus sign; a literal plus has to arrive as "%2B".
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the percent sign. For "%4" the size is 2 and i is 0, so 2
            // >= 2 rejects it; this check also keeps the reads up to end inside the string.
            if (i + 2 >= in.size()) {
                return false;
            }
            // The two characters are read as one hexadecimal number: leading
            // blanks are skipped and reading stops at the first non-digit.
            size_t position = i + 1;
            const size_t end = i + 3;
            while (position < end && std::isspace(static_cast<unsigned char>(in[position]))) {
                ++position;
            }
            int value = 0;
            bool anyDigit = false;
            for (; position < end && hexDigitValue(in[position]) >= 0; ++position) {
                // For "%2F" the value goes from 2 to 2 * 16 + 15 = 47, which is '/'. Two digits
                // give at most 255, so the result fits one byte.
                value = value * 16 + hexDigitValue(in[position]);
                anyDigit = true;
            }
            // Without a single digit, as in "%zz", there is no number to decode.
            if (!anyDigit) {
                return false;
            }
            out += static_cast<char>(value);
            // Both characters count as consumed even if only one was a digit: "%4G" gives the byte
            // 4 and the G is not copied. The loop's own increment steps past the third position.
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

std::chrono::steady_clock::time_point getTimeNowPlusMilliSeconds(uint32_t milliseconds)
{
    // The steady clock is unaffected by changes to the system time, so a deadline built on it
    // neither jumps nor stalls.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// Gives local time with milliseconds, such as "2024-05-06 07:08:09.007", or an empty string if the
// time cannot be broken down or formatted.
std::string currentTimestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the caller's own structure, whereas localtime shares a static one between
    // threads.
    if (localtime_r(&seconds, &local) == nullptr) {
        return {};
    }
    char text[64];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %X", &local);
    // Date, blank and an hh:mm:ss time make 10 + 1 + 8 = 19 characters. %X depends on the locale,
    // so a shorter text is refused here and a longer one is cut to 19 below.
    if (length < 19) {
        return {};
    }
    // Taken from the same reading of the clock as the seconds, so that the fraction belongs to the
    // second printed before it.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%03d", static_cast<int>(milliseconds));
    return std::string(text, 19) + fraction;
}

std::chrono::system_clock::time_point convert(const boost::posix_time::ptime& time)
{
    using Clock = std::chrono::system_clock;
    // Special values must be sorted out before the subtraction below, which gives a usable count
    // only for real dates. Boost's earliest date is treated like "no date", which matches what the
    // opposite conversion produces.
    if (time.is_neg_infinity() || time.is_not_a_date_time() ||
        time == boost::posix_time::ptime(boost::posix_time::min_date_time)) {
        return Clock::time_point::min();
    }
    if (time.is_pos_infinity()) {
        return Clock::time_point::max();
    }
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t microseconds = (time - epoch).total_microseconds();
    // The clock covers a few centuries only; times beyond it saturate.
    const auto minimum = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::min()).count();
    // Both limits are expressed in microseconds so that the comparison comes before the conversion
    // to the clock's unit. With a nanosecond clock that conversion multiplies by 1000 and would
    // overflow for a distant date.
    const auto maximum = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
    if (microseconds <= minimum) {
        return Clock::time_point::min();
    }
    if (microseconds >= maximum) {
        return Clock::time_point::max();
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(microseconds)));
}

// The smallest time point becomes Boost's earliest date, so that value survives a trip in both
// directions. Negative infinity and not-a-date-time do not: they come back as that same earliest
// date.
boost::posix_time::ptime convert(const std::chrono::system_clock::time_point& time)
{
    if (time == std::chrono::system_clock::time_point::min()) {
        return boost::posix_time::ptime(boost::posix_time::min_date_time);
    }
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // Anything finer than a microsecond is cut off towards zero: 1500 ns after the epoch becomes 1
    // microsecond.
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    return epoch + boost::posix_time::microseconds(microseconds);
}

} // namespace TEV::OpcUa::Utils
