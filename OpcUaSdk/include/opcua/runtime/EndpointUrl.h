#pragma once

#include <cstdint>
#include <string>

#include <opcua/types/OperationResult.h>

namespace boost::asio::ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
} // namespace boost::asio::ip

namespace TEV {

/// Parsed "opc.tcp" endpoint URL: host, port and path, each kept as text.
///
/// Parsing never throws: text that is not a usable URL leaves an empty host,
/// which callers test with empty(). The port defaults to "4840" when the URL
/// names none. The path is kept without the "/" that separates it from the
/// authority; toString writes that "/" back.
class EndpointUrl {
public:
    EndpointUrl();
    EndpointUrl(const std::string& url);

    EndpointUrl& operator=(const std::string& url);

    const std::string& getHostName() const;
    void setHostName(const std::string& hostName);

    const std::string& getPortNumber() const;
    void setPortNumber(const std::string& portNumber);

    std::string getPath() const;
    void setPath(const std::string& path);

    bool empty() const;

    /// The port text read as an unsigned decimal number: leading white space is
    /// skipped, reading stops at the first non-digit, no digits give 0 and a
    /// value beyond 32 bits gives the largest 32-bit value.
    uint32_t getNumericPortNumber() const;

    /// "opc.tcp://host:port[/path][/]"; the port is always written.
    std::string toString() const;

    bool hasTrailingSlash = false;

private:
    void reset();

    std::string hostName;
    std::string portNumber;
    std::string path;
};

} // namespace TEV

namespace TEV::OpcUa {

/// Fills `endpoint` with an IP address given as text (IPv6, optionally with a
/// "%" scope, or IPv4 dotted decimal) and `port`. Anything else leaves the
/// endpoint unchanged and gives BadInvalidArgument.
OperationResult getBoostEndpoint(std::string ipAddress, uint32_t port,
                                 boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>& endpoint);

} // namespace TEV::OpcUa
