/*
 * Turns the text of an OPC UA endpoint URL into host, port, path and a trailing-slash flag, and
 * back into text. Assignment does the parsing: it resets the fields, cuts the text into views,
 * checks each part with the helpers above it, and stores host, port and path only once all checks
 * pass. A refused URL therefore shows as an empty host, which empty() reports. The setters store
 * text unchecked, so toString and getNumericPortNumber work with whatever is there.
 * getBoostEndpoint is separate and turns a numeric address and port into a socket endpoint.
 */
#include <opcua/runtime/EndpointUrl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace TEV {

namespace {

constexpr std::string_view defaultPort = "4840";
constexpr std::string_view tcpScheme = "opc.tcp";
constexpr uint32_t largestPort = 65535;

// Covers the characters after the first one; the parser itself checks that a scheme starts with a
// letter.
bool isSchemeCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A registered name or IPv4 address: unreserved characters, sub-delimiters and
// percent-encoded octets. Anything else (blanks, "@" of user information, "?" or
// "#") makes the authority unusable for a connection.
bool isValidRegisteredName(std::string_view host)
{
    static constexpr std::string_view allowedPunctuation = "-._~!$&'()*+,;=";
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || allowedPunctuation.find(c) != std::string_view::npos) {
            continue;
        }
        // Both digits must lie inside the text, so "a%20b" passes while "a%2" is refused.
        if (c == '%' && i + 2 < host.size() && isHexDigit(host[i + 1]) && isHexDigit(host[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return !host.empty();
}

// The inside of "[...]": an IPv6 address (hex digits, ":", "." for an embedded
// IPv4 tail, "%" and a zone). The address itself is checked when it is
// resolved; here only the characters must be plausible.
bool isValidIpLiteral(std::string_view literal)
{
    if (literal.find(':') == std::string_view::npos) {
        return false;
    }
    // Letters beyond "f" are let through because a zone may be an interface name, as in
    // "fe80::1%25eth0".
    return std::all_of(literal.begin(), literal.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%' || c == '-' ||
               c == '_' || c == '~';
    });
}

bool isValidPort(std::string_view port)
{
    // At most five digits reach std::stoul, so it can neither overflow nor throw; "65536" still
    // fails the range check below.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::stoul(std::string(port)) <= largestPort;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trimmed(std::string_view text)
{
    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

EndpointUrl::EndpointUrl() { reset(); }

EndpointUrl::EndpointUrl(const std::string& url) { *this = url; }

void EndpointUrl::reset()
{
    hasTrailingSlash = false;
    hostName.clear();
    portNumber = defaultPort;
    path.clear();
}

EndpointUrl& EndpointUrl::operator=(const std::string& url)
{
    reset();
    std::string_view text = trimmed(url);
    if (text.empty()) {
        return *this;
    }
    if (text.find_first_of(":/") == std::string_view::npos) {
        // A bare word is neither a URL nor host and port.
        portNumber.clear();
        return *this;
    }

    // Without this check "opc.tcp:4840" would be read as host "opc.tcp" with port 4840. The size
    // test keeps the index of the colon in range.
    if (text.size() >= tcpScheme.size() + 1 && equalsIgnoringCase(text.substr(0, tcpScheme.size()), tcpScheme) &&
        text[tcpScheme.size()] == ':' && text.substr(tcpScheme.size(), 3) != "://") {
        return *this; // "opc.tcp:" without "//" names no authority
    }

    // "scheme://" is recognised only in that full form, so that "host:4841/ab"
    // keeps reading as host and port. Schemes compare without regard to case.
    const size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string_view::npos && schemeEnd > 0 &&
        std::isalpha(static_cast<unsigned char>(text.front())) &&
        std::all_of(text.begin(), text.begin() + schemeEnd, isSchemeCharacter)) {
        if (!equalsIgnoringCase(text.substr(0, schemeEnd), tcpScheme)) {
            return *this; // another transport: nothing this client can connect to
        }
        text.remove_prefix(schemeEnd + 3);
    }

    const size_t authorityEnd = text.find('/');
    // With no "/" authorityEnd is npos, and substr then takes the whole rest.
    const std::string_view authority = text.substr(0, authorityEnd);
    std::string_view pathText;
    if (authorityEnd != std::string_view::npos) {
        pathText = text.substr(authorityEnd + 1);
    }

    std::string_view host;
    std::string_view port;
    const bool isIpLiteral = !authority.empty() && authority.front() == '[';
    if (isIpLiteral) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return *this;
        }
        // For "[::1]" the closing bracket is at index 4, so three characters are taken from index
        // 1.
        host = authority.substr(1, close - 1);
        const std::string_view afterHost = authority.substr(close + 1);
        if (!afterHost.empty()) {
            if (afterHost.front() != ':') {
                return *this;
            }
            port = afterHost.substr(1);
        }
        if (!isValidIpLiteral(host)) {
            return *this;
        }
    } else {
        // The first colon splits host from port. "host:1:2" gives the port "1:2", which
        // isValidPort refuses, and an unbracketed "::1" gives an empty host, which is refused too.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
        if (!isValidRegisteredName(host)) {
            return *this;
        }
    }
    // An empty port after ":" means the scheme's default port.
    if (!port.empty() && !isValidPort(port)) {
        return *this;
    }

    hostName = host;
    if (isIpLiteral) {
        // A zone id is written "%25" inside the brackets; the address itself uses "%".
        for (size_t zone = hostName.find("%25"); zone != std::string::npos; zone = hostName.find("%25", zone + 1)) {
            // Drops the "25" and keeps the "%", so "fe80::1%25eth0" becomes "fe80::1%eth0";
            // toString puts the "25" back.
            hostName.erase(zone + 1, 2);
        }
    }
    if (!port.empty()) {
        portNumber = port;
    }
    path = pathText;
    // Kept apart from the path because "host/" has an empty path, and the slash would otherwise be
    // lost in toString.
    hasTrailingSlash = text.back() == '/';
    return *this;
}

const std::string& EndpointUrl::getHostName() const { return hostName; }

// An IPv6 host is expected without brackets and with a plain "%" before the zone, since toString
// adds both encodings.
void EndpointUrl::setHostName(const std::string& newHostName) { hostName = newHostName; }

const std::string& EndpointUrl::getPortNumber() const { return portNumber; }

void EndpointUrl::setPortNumber(const std::string& newPortNumber) { portNumber = newPortNumber; }

std::string EndpointUrl::getPath() const { return path; }

// The path is expected without a leading "/", which toString adds. The trailing-slash flag stays
// as the last parse left it.
void EndpointUrl::setPath(const std::string& newPath) { path = newPath; }

bool EndpointUrl::empty() const { return hostName.empty(); }

// Skips leading blanks and stops at the first character that is not a digit: " 4840x" gives 4840,
// and an empty port gives 0.
uint32_t EndpointUrl::getNumericPortNumber() const
{
    size_t position = 0;
    while (position < portNumber.size() && std::isspace(static_cast<unsigned char>(portNumber[position]))) {
        ++position;
    }
    uint64_t value = 0;
    for (; position < portNumber.size() && portNumber[position] >= '0' && portNumber[position] <= '9'; ++position) {
        value = value * 10 + static_cast<uint64_t>(portNumber[position] - '0');
        // Checking after every digit keeps value below 42949672960, so the 64-bit sum cannot wrap;
        // larger numbers are capped at the 32-bit maximum.
        if (value > std::numeric_limits<uint32_t>::max()) {
            return std::numeric_limits<uint32_t>::max();
        }
    }
    return static_cast<uint32_t>(value);
}

std::string EndpointUrl::toString() const
{
    std::string text(tcpScheme);
    text += "://";
    // A host with ":" is an IPv6 literal and needs its brackets back.
    if (hostName.find(':') != std::string::npos) {
        text += '[';
        for (const char c : hostName) {
            text += c;
            if (c == '%') {
                text += "25";
            }
        }
        text += ']';
    } else {
        text += hostName;
    }
    text += ':';
    text += portNumber;
    if (!path.empty()) {
        text += '/';
        text += path;
    }
    // A path like "ab/" already ends in the slash, so it is not doubled.
    if (hasTrailingSlash && text.back() != '/') {
        text += '/';
    }
    return text;
}

} // namespace TEV

namespace TEV::OpcUa {

// Accepts only a numeric address and does no name lookup; on failure endpoint is left unchanged.
OperationResult getBoostEndpoint(std::string ipAddress, uint32_t port, boost::asio::ip::tcp::endpoint& endpoint)
{
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(ipAddress, error);
    if (error) {
        return OperationResult(
            StatusCode::BadInvalidArgument,
            fmt::format("IpAddressResolver: failed to parse IP address {}, error: {}.", ipAddress, error.message()));
    }
    endpoint = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
    return OperationResult();
}

} // namespace TEV::OpcUa
