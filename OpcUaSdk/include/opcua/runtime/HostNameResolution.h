#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opcua/runtime/EndpointUrl.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

/// One host-name resolution from configured URL to the IPv4 addresses that
/// connect attempts use. A plain value: its owner serialises access.
///
/// Addresses come from the URL itself when its host is an IP address, from
/// dnsMap entries whose value is an IP address, from the cache, or from a DNS
/// lookup (IpAddressResolver) whose outcome is copied in with CopyResolveResult.
class ResolveResultType {
public:
    using TextMap = std::map<std::string, std::string>;

    ResolveResultType& setRemoteEndpointUrl(const std::string& url);
    ResolveResultType& setLocalEndpointUrl(const std::string& url);
    ResolveResultType& setUrlMap(const TextMap& map);
    ResolveResultType& setDnsMap(const TextMap& map);

    /// Derives endpointUrl: first a whole-URL replacement from urlMap, then,
    /// when the host is not an IP address, a host-name replacement from dnsMap.
    ResolveResultType& setLocalUrlFromRemote();

    /// True when addresses are known. With `useStaticSources` it first collects
    /// them from the URL's host, dnsMap and the cache.
    bool resolved(bool useStaticSources);

    /// Empties the addresses and marks a lookup as pending.
    ResolveResultType& onStartResolve();

    /// The next IPv4 address to try, or an empty text when none is left.
    std::string getNextIpv4Address();

    uint32_t getNumericPortNumber() const;
    std::string getRemoteEndpointUrl() const;

    /// Adds an address in standard text form to the list of its family, once.
    ResolveResultType& addIpAddress(const std::string& address);

    /// The cache becomes exactly the dnsMap entries whose value is an IP address.
    ResolveResultType& clearCache();

    /// Takes over the outcome of another record; URLs, maps and time-out stay.
    ResolveResultType& CopyResolveResult(const ResolveResultType& other);

    /// Starts this record from another one: maps, cache and time-out carry over,
    /// addresses do not.
    ResolveResultType& InitFromOther(const ResolveResultType& other);

    std::string name;
    TEV::EndpointUrl endpointUrl;
    TEV::EndpointUrl remoteEndpointUrl;
    uint32_t timeout = 1000;
    DateTime startTime;
    OperationResult result;
    uint32_t executionTimeInMs = 0;
    std::string hostName;
    uint32_t port = 0;
    std::vector<std::string> ip4Addresses;
    std::vector<std::string> ip6Addresses;
    int32_t index = 0;
    bool isResolved = false;
    TextMap urlMap;
    TextMap dnsMap;
    TextMap cache;
};

namespace Utils {

/// The local machine's host name; a failing system call throws boost's system error.
std::string getHostName();

/// The first label of a dotted host name ("plc1.example.com" gives "plc1").
std::string getHostNameFromDns(std::string name);

} // namespace Utils

} // namespace TEV::OpcUa
