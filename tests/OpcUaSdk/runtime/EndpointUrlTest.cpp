/*
 * Checks how the text of an endpoint URL is split into host, port and path and put together again,
 * and how address text becomes a Boost endpoint. Parsing reports failure through an empty host
 * instead of an exception, and each parse has to start from fresh fields. The setters store their
 * text without that parsing, so the tests use them to reach values that a URL could not deliver.
 */
#include <opcua/runtime/EndpointUrl.h>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

struct UrlCase {
    std::string text;
    std::string host;
    std::string port;
    std::string path;
    // Kept apart from the path, though a path that ends in a slash keeps it as well: "path/" comes
    // with true, and a lone "/" gives an empty path with true.
    bool trailingSlash;
    std::string textForm; // what toString gives back
};

TEST(EndpointUrlTest, ParsesHostPortAndPath)
{
    // A missing or empty port becomes 4840, and the scheme may be left out when a port is given.
    // The first slash after the host starts the path, so the colon in "a:b//c" is not taken for a
    // port. An IPv6 zone is written as %25 in the URL, held as a plain percent sign in the host
    // and encoded again by toString.
    const std::vector<UrlCase> cases = {
        {"opc.tcp://host:4840/path", "host", "4840", "path", false, "opc.tcp://host:4840/path"},
        {"opc.tcp://host", "host", "4840", "", false, "opc.tcp://host:4840"},
        {"opc.tcp://host:4840/", "host", "4840", "", true, "opc.tcp://host:4840/"},
        {"opc.tcp://host:4840/path/", "host", "4840", "path/", true, "opc.tcp://host:4840/path/"},
        {"opc.tcp://host:4840/a:b//c", "host", "4840", "a:b//c", false, "opc.tcp://host:4840/a:b//c"},
        {"host:4841/ab", "host", "4841", "ab", false, "opc.tcp://host:4841/ab"},
        // A path without a port keeps the default port.
        {"opc.tcp://host/path", "host", "4840", "path", false, "opc.tcp://host:4840/path"},
        {"opc.tcp://host/", "host", "4840", "", true, "opc.tcp://host:4840/"},
        {"opc.tcp://host/UA/Server/", "host", "4840", "UA/Server/", true, "opc.tcp://host:4840/UA/Server/"},
        {"opc.tcp://host:/path", "host", "4840", "path", false, "opc.tcp://host:4840/path"},
        {"opc.tcp://host:4840//", "host", "4840", "/", true, "opc.tcp://host:4840//"},
        {"opc.tcp://192.168.0.10:48010", "192.168.0.10", "48010", "", false, "opc.tcp://192.168.0.10:48010"},
        {"opc.tcp://my-plc.example.com:4840/Server", "my-plc.example.com", "4840", "Server", false,
         "opc.tcp://my-plc.example.com:4840/Server"},
        // Schemes compare without regard to case.
        {"OPC.TCP://host:4840", "host", "4840", "", false, "opc.tcp://host:4840"},
        // IPv6 literals keep their address without the brackets.
        {"opc.tcp://[::1]:4840", "::1", "4840", "", false, "opc.tcp://[::1]:4840"},
        {"opc.tcp://[fe80::1%25eth0]/x", "fe80::1%eth0", "4840", "x", false, "opc.tcp://[fe80::1%25eth0]:4840/x"},
        {"  opc.tcp://host:4840  ", "host", "4840", "", false, "opc.tcp://host:4840"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TEV::EndpointUrl url(c.text);
        EXPECT_EQ(url.getHostName(), c.host);
        EXPECT_EQ(url.getPortNumber(), c.port);
        EXPECT_EQ(url.getPath(), c.path);
        EXPECT_EQ(url.hasTrailingSlash, c.trailingSlash);
        EXPECT_FALSE(url.empty());
        EXPECT_EQ(url.toString(), c.textForm);
        // The text form parses back to the same URL.
        EXPECT_EQ(TEV::EndpointUrl(url.toString()).toString(), c.textForm);
    }
}

TEST(EndpointUrlTest, UnusableTextGivesAnEmptyHost)
{
    struct BadCase {
        std::string text;
        std::string port; // what the port is left at
    };
    const std::vector<BadCase> cases = {
        {"", "4840"},
        {"host", ""},
        {"opc.tcp://", "4840"},
        {"opc.tcp:///path", "4840"},
        {"opc.tcp://host:port/x", "4840"},
        {"opc.tcp://host:65536", "4840"},
        {"opc.tcp://host:-1", "4840"},
        {"opc.tcp://host:4840:4841", "4840"},
        {"opc.tcp://::1:4840", "4840"},
        {"opc.tcp://[::1", "4840"},
        {"opc.tcp://[::1]x:4840", "4840"},
        {"opc.tcp://[]:4840", "4840"},
        {"opc.tcp://[abc]:4840", "4840"},
        {"opc.tcp://user@host:4840", "4840"},
        {"opc.tcp://ho st:4840", "4840"},
        {"opc.tcp:host:4840", "4840"},
        {"opc.https://host:443/x", "4840"},
        {"http://host:80", "4840"},
        {"://host", "4840"},
        {std::string("opc.tcp://h\0st:4840", 19), "4840"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TEV::EndpointUrl url;
        EXPECT_NO_THROW(url = c.text);
        EXPECT_TRUE(url.empty());
        EXPECT_EQ(url.getHostName(), "");
        EXPECT_EQ(url.getPortNumber(), c.port);
        EXPECT_EQ(url.getPath(), "");
        EXPECT_FALSE(url.hasTrailingSlash);
    }
}

TEST(EndpointUrlTest, ParsingAgainResetsEveryField)
{
    // Every field gets a value that differs from its default, so anything left over from this URL
    // would show after the next assignment.
    TEV::EndpointUrl url("opc.tcp://first:4841/a/b/");
    url = "opc.tcp://second";
    EXPECT_EQ(url.getHostName(), "second");
    EXPECT_EQ(url.getPortNumber(), "4840");
    EXPECT_EQ(url.getPath(), "");
    EXPECT_FALSE(url.hasTrailingSlash);

    url = "opc.tcp://third:4842/x/";
    // This time the parse fails, and it has to clear the path and the slash flag all the same.
    url = "not a url";
    EXPECT_TRUE(url.empty());
    EXPECT_EQ(url.getPath(), "");
    EXPECT_FALSE(url.hasTrailingSlash);
}

TEST(EndpointUrlTest, DefaultAndSetters)
{
    TEV::EndpointUrl url;
    EXPECT_TRUE(url.empty());
    EXPECT_EQ(url.getPortNumber(), "4840");
    EXPECT_EQ(url.getNumericPortNumber(), 4840u);

    url.setHostName("plc");
    url.setPortNumber("4850");
    url.setPath("ua");
    EXPECT_EQ(url.toString(), "opc.tcp://plc:4850/ua");
    // The path was set without a slash at its end, so the flag alone makes toString add one. A
    // parsed "path/" with the flag set does not get a second.
    url.hasTrailingSlash = true;
    EXPECT_EQ(url.toString(), "opc.tcp://plc:4850/ua/");
}

TEST(EndpointUrlTest, NumericPortReadsLeadingDigits)
{
    // Blanks in front are skipped and reading stops at the first other character, so "48x" gives
    // 48 and text without digits gives 0. A number too large for 32 bits stays at the maximum
    // instead of wrapping round.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"4840", 4840},
        {"  4841", 4841},
        {"48x", 48},
        {"", 0},
        {"path", 0},
        {"4294967295", std::numeric_limits<uint32_t>::max()},
        {"99999999999", std::numeric_limits<uint32_t>::max()},
    };
    for (const auto& [port, expected] : cases) {
        SCOPED_TRACE(port);
        TEV::EndpointUrl url;
        // The setter takes any text, while the parser would refuse a port such as "48x".
        url.setPortNumber(port);
        EXPECT_EQ(url.getNumericPortNumber(), expected);
    }
}

TEST(EndpointUrlTest, BoostEndpointFromAddressText)
{
    using TEV::OpcUa::StatusCode;
    // An address and port used nowhere else, so a failed call that still writes to its output can
    // be noticed.
    const boost::asio::ip::tcp::endpoint untouched(boost::asio::ip::make_address("10.9.8.7"), 1);

    boost::asio::ip::tcp::endpoint endpoint = untouched;
    EXPECT_EQ(TEV::OpcUa::getBoostEndpoint("192.168.0.10", 4840, endpoint).code, StatusCode::Good);
    EXPECT_TRUE(endpoint.address().is_v4());
    EXPECT_EQ(endpoint.address().to_string(), "192.168.0.10");
    EXPECT_EQ(endpoint.port(), 4840);

    EXPECT_EQ(TEV::OpcUa::getBoostEndpoint("::1", 48010, endpoint).code, StatusCode::Good);
    EXPECT_TRUE(endpoint.address().is_v6());
    EXPECT_EQ(endpoint.port(), 48010);

    // A zone that names no interface gives scope 0.
    EXPECT_EQ(TEV::OpcUa::getBoostEndpoint("fe80::1%no-such-interface", 4840, endpoint).code, StatusCode::Good);
    EXPECT_EQ(endpoint.address().to_v6().scope_id(), 0u);
    // The name lo is the loopback interface on Linux, and the check needs a system that has it.
    // Real interfaces have an index above 0.
    EXPECT_EQ(TEV::OpcUa::getBoostEndpoint("fe80::1%lo", 4840, endpoint).code, StatusCode::Good);
    EXPECT_NE(endpoint.address().to_v6().scope_id(), 0u);

    // Brackets belong to the URL form only, so "[::1]" is refused here, although an EndpointUrl
    // accepts it and hands out the bare address. Host names are refused as well, because nothing
    // is looked up.
    for (const std::string text : {"myhost", "", "192.168.0.256", "[::1]"}) {
        SCOPED_TRACE(text);
        endpoint = untouched;
        const auto result = TEV::OpcUa::getBoostEndpoint(text, 4840, endpoint);
        EXPECT_EQ(result.code, StatusCode::BadInvalidArgument);
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the text begins with this prefix. The error description after it is left open, as its
        // wording depends on the system.
        EXPECT_EQ(result.text.text.rfind("IpAddressResolver: failed to parse IP address " + text + ", error: ", 0), 0u)
            << result.text.text;
        EXPECT_EQ(endpoint, untouched);
    }
}

} // namespace
