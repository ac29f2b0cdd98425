#include <opcua/runtime/IpAddressResolver.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <opcua/runtime/TextUtils.h>

namespace TEV::OpcUa {

/// The I/O objects of one lookup, all on the claimed context.
class IpAddressResolverImpl {
public:
    std::shared_ptr<boost::asio::io_context> ioContext;
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver;
    // A monotonic timer, so that a change of the wall clock cannot cut the
    // time-out short or stretch it.
    std::shared_ptr<boost::asio::steady_timer> deadlineTimer;
};

namespace {


bool parsesAsAddress(const std::string& text, boost::asio::ip::address& address)
{
    boost::system::error_code error;
    address = boost::asio::ip::make_address(text, error);
    if (error) {
        return false;
    }
    return Utils::toLower(address.to_string()) == Utils::toLower(text);
}


} // namespace

bool IpAddressResolver::isIpAddress(const std::string& text)
{
    boost::asio::ip::address address;
    return parsesAsAddress(text, address);
}

bool IpAddressResolver::isIpv4address(const std::string& text)
{
    boost::asio::ip::address address;
    return parsesAsAddress(text, address) && address.is_v4();
}

bool IpAddressResolver::isIpv6address(const std::string& text)
{
    boost::asio::ip::address address;
    return parsesAsAddress(text, address) && address.is_v6();
}

} // namespace TEV::OpcUa
