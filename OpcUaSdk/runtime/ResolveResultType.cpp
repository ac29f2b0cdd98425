/*
 * Holds the data of one host name resolution and answers what it can without a network lookup. The
 * remote URL becomes the local one through urlMap and then dnsMap, and resolved() gathers
 * addresses for its host from the host text itself, dnsMap and the cache. getNextIpv4Address()
 * then walks the IPv4 list. The methods take no lock, so an object shared between threads needs
 * one outside.
 */
#include <opcua/runtime/HostNameResolution.h>

#include <algorithm>

#include <boost/asio/ip/host_name.hpp>

#include <opcua/runtime/IpAddressResolver.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/types/Utils.h>

namespace TEV::OpcUa {

namespace {

// Map keys and the URL they are compared with are brought into one form: the
// parser's text form (so a key without a port still matches the default port),
// lower case, without one trailing "/".
std::string comparableUrl(const std::string& text)
{
    const TEV::EndpointUrl parsed(text);
    const std::string form = parsed.empty() ? text : parsed.toString();
    return Utils::toLower(Utils::removeTrailingSymbol(form, "/"));
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) { return Utils::toLower(a) == Utils::toLower(b); }

} // namespace

ResolveResultType& ResolveResultType::setRemoteEndpointUrl(const std::string& url)
{
    remoteEndpointUrl = url;
    return *this;
}

ResolveResultType& ResolveResultType::setLocalEndpointUrl(const std::string& url)
{
    endpointUrl = url;
    return *this;
}

ResolveResultType& ResolveResultType::setUrlMap(const TextMap& map)
{
    urlMap = map;
    return *this;
}

ResolveResultType& ResolveResultType::setDnsMap(const TextMap& map)
{
    dnsMap = map;
    return *this;
}

ResolveResultType& ResolveResultType::setLocalUrlFromRemote()
{
    TEV::EndpointUrl local = remoteEndpointUrl;

    const std::string configured = comparableUrl(remoteEndpointUrl.toString());
    // The first matching key wins, and its value is not looked up in urlMap again.
    for (const auto& [key, value] : urlMap) {
        if (comparableUrl(key) == configured) {
            local = value;
            break;
        }
    }

    if (!IpAddressResolver::isIpAddress(local.getHostName())) {
        for (const auto& [key, value] : dnsMap) {
            // Only name-to-name entries rewrite the host. With "plc" mapped to "plc.local" the URL
            // gets the new host; with "plc" mapped to a literal address it keeps "plc", and
            // resolved() picks the address up.
            if (IpAddressResolver::isIpAddress(value)) {
                continue;
            }
            if (equalsIgnoringCase(key, local.getHostName())) {
                local.setHostName(value);
                break;
            }
        }
    }
    endpointUrl = local;
    return *this;
}

bool ResolveResultType::resolved(bool useStaticSources)
{
    if (isResolved && !ip4Addresses.empty()) {
        result = OperationResult();
        return true;
    }
    if (!useStaticSources) {
        return false;
    }
    if (endpointUrl.empty()) {
        setLocalUrlFromRemote();
        if (endpointUrl.empty()) {
            return false;
        }
    }
    port = endpointUrl.getNumericPortNumber();

    const std::string host = endpointUrl.getHostName();
    const bool hostIsAddress = IpAddressResolver::isIpAddress(host);
    if (hostIsAddress) {
        addIpAddress(host);
    }
    // dnsMap goes first, so its addresses lead the list. The cache may repeat them, since
    // clearCache() fills it from dnsMap, but addIpAddress() drops duplicates.
    for (const TextMap* map : {&dnsMap, &cache}) {
        for (const auto& [key, value] : *map) {
            if (equalsIgnoringCase(key, host) && IpAddressResolver::isIpAddress(value)) {
                if (hostName.empty()) {
                    hostName = host;
                }
                addIpAddress(value);
            }
        }
    }

    // A literal IPv6 host counts as found although the IPv4 list stays empty.
    const bool found = !ip4Addresses.empty() || hostIsAddress;
    if (found) {
        result = OperationResult();
    }
    return found;
}

// Clears the outcome of the last attempt but keeps the URLs, the maps and the cache. The
// BadInvalidState result keeps an unfinished attempt from passing as a success.
ResolveResultType& ResolveResultType::onStartResolve()
{
    executionTimeInMs = 0;
    index = 0;
    ip4Addresses.clear();
    ip6Addresses.clear();
    startTime = DateTime();
    hostName.clear();
    name.clear();
    result = OperationResult(StatusCode::BadInvalidState);
    return *this;
}

// With two addresses, the first two calls return them in order and later calls return an empty
// string, until index is set back to 0.
std::string ResolveResultType::getNextIpv4Address()
{
    if (index >= 0 && static_cast<size_t>(index) < ip4Addresses.size()) {
        return ip4Addresses[static_cast<size_t>(index++)];
    }
    return {};
}

uint32_t ResolveResultType::getNumericPortNumber() const { return endpointUrl.getNumericPortNumber(); }

std::string ResolveResultType::getRemoteEndpointUrl() const { return remoteEndpointUrl.toString(); }

// Text that is not an address in its printed form is ignored without an error.
ResolveResultType& ResolveResultType::addIpAddress(const std::string& address)
{
    const auto addOnce = [&address](std::vector<std::string>& list) {
        if (std::find(list.begin(), list.end(), address) == list.end()) {
            list.push_back(address);
        }
    };
    if (IpAddressResolver::isIpv4address(address)) {
        addOnce(ip4Addresses);
    } else if (IpAddressResolver::isIpv6address(address)) {
        addOnce(ip6Addresses);
    }
    return *this;
}

ResolveResultType& ResolveResultType::clearCache()
{
    cache.clear();
    for (const auto& [key, value] : dnsMap) {
        if (IpAddressResolver::isIpAddress(value)) {
            cache.emplace(key, value);
        }
    }
    return *this;
}

// Takes over the outcome, not the URLs, the maps or the time-out, and starts the address walk from
// the beginning.
ResolveResultType& ResolveResultType::CopyResolveResult(const ResolveResultType& other)
{
    ip4Addresses = other.ip4Addresses;
    ip6Addresses = other.ip6Addresses;
    hostName = other.hostName;
    executionTimeInMs = other.executionTimeInMs;
    startTime = other.startTime;
    result = other.result;
    cache = other.cache;
    isResolved = other.isResolved;
    name = other.name;
    index = 0;
    return *this;
}

ResolveResultType& ResolveResultType::InitFromOther(const ResolveResultType& other)
{
    onStartResolve();
    cache = other.cache;
    urlMap = other.urlMap;
    dnsMap = other.dnsMap;
    timeout = other.timeout;
    // Runs after the maps are copied, because the local URL is derived through them. A local URL
    // that is already set is kept.
    if (endpointUrl.empty()) {
        setLocalUrlFromRemote();
    }
    isResolved = false;
    return *this;
}

namespace Utils {

std::string getHostName() { return boost::asio::ip::host_name(); }

// Cuts a full name down to its first label: "plc.factory.local" gives "plc".
std::string getHostNameFromDns(std::string name)
{
    const std::vector<std::string> labels = splitString(name, '.', 0, '\0');
    return labels.empty() ? name : labels.front();
}

} // namespace Utils

} // namespace TEV::OpcUa
