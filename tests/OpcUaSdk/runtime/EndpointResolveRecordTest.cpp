/*
 * Checks how a resolve record turns a configured endpoint URL into connectable addresses, without
 * starting a real lookup. A record first gets its URL, URL map and DNS map, from which the local
 * URL is derived. Then resolved(true) gathers addresses from the URL's host, the DNS map and the
 * cache, and getNextIpv4Address hands the IPv4 ones out in turn. The later tests cover what a
 * record drops when a lookup starts and what passes from one record to another.
 */
#include <opcua/runtime/HostNameResolution.h>
#include <opcua/runtime/IpAddressResolver.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TEV::OpcUa::IpAddressResolver;
using TEV::OpcUa::ResolveResultType;
using TEV::OpcUa::StatusCode;

// setLocalUrlFromRemote stands last in the chain, so the remote URL and both maps are in place
// when endpointUrl is worked out from them.
ResolveResultType prepared(const std::string& url, const ResolveResultType::TextMap& urlMap,
                           const ResolveResultType::TextMap& dnsMap)
{
    ResolveResultType record;
    record.setRemoteEndpointUrl(url).setUrlMap(urlMap).setDnsMap(dnsMap).setLocalUrlFromRemote();
    return record;
}

// Takes the record by reference and uses up its read position. An empty string marks the end of
// the list, so a record without IPv4 addresses gives an empty vector.
std::vector<std::string> drain(ResolveResultType& record)
{
    std::vector<std::string> addresses;
    for (std::string next = record.getNextIpv4Address(); !next.empty(); next = record.getNextIpv4Address()) {
        addresses.push_back(next);
    }
    return addresses;
}

TEST(EndpointResolveRecordTest, IpAddressTestsAcceptOnlyTheStandardForm)
{
    struct Case {
        std::string text;
        bool v4;
        bool v6;
    };
    const std::vector<Case> cases = {
        {"192.168.0.10", true, false},     {"127.0.0.1", true, false},  {"::1", false, true},
        {"FE80::1", false, true},          {"fd00::2", false, true},    {"::0001", false, false},
        {"192.168.000.001", false, false}, {"010.0.0.5", false, false}, {"1.2.3", false, false},
        {"myhost", false, false},          {"", false, false},          {"[::1]", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IpAddressResolver::isIpv4address(c.text), c.v4);
        EXPECT_EQ(IpAddressResolver::isIpv6address(c.text), c.v6);
        EXPECT_EQ(IpAddressResolver::isIpAddress(c.text), c.v4 || c.v6);
    }
}

TEST(EndpointResolveRecordTest, FreshRecordKnowsNoAddress)
{
    ResolveResultType record;
    // A fresh record has the result Good although it knows no address, so the result code alone
    // does not tell whether there is anything to connect to.
    EXPECT_EQ(record.timeout, 1000u);
    EXPECT_EQ(record.result.code, StatusCode::Good);
    EXPECT_FALSE(record.resolved(false));
    EXPECT_FALSE(record.resolved(true));
    EXPECT_EQ(record.getNextIpv4Address(), "");
}

TEST(EndpointResolveRecordTest, HostThatIsAnAddressNeedsNoLookup)
{
    auto record = prepared("opc.tcp://192.168.0.10:4841", {}, {});
    // A failed result is planted first, so that the Good below can only come from resolved(true)
    // overwriting it.
    record.result = TEV::OpcUa::OperationResult(StatusCode::BadInvalidState);
    EXPECT_TRUE(record.resolved(true));
    EXPECT_EQ(record.result.code, StatusCode::Good);
    EXPECT_EQ(record.hostName, "");
    EXPECT_EQ(record.port, 4841u);
    EXPECT_EQ(drain(record), std::vector<std::string>{"192.168.0.10"});
    // One address was handed out and the call after it returned the empty string. The index stays
    // at 1, so reading past the end does not move it.
    EXPECT_EQ(record.index, 1);
}

TEST(EndpointResolveRecordTest, UrlMapReplacesWholeUrls)
{
    struct Case {
        std::string configured;
        std::string key;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"opc.tcp://server:4840", "OPC.TCP://Server:4840/", true},
        {"opc.tcp://server:4840/", "opc.tcp://server:4840", true},
        {"opc.tcp://server/UA", "opc.tcp://SERVER:4840/ua/", true},
        // A key without a port means the default port, as the configured URL does.
        {"opc.tcp://server", "opc.tcp://server", true},
        {"opc.tcp://server:4840", "opc.tcp://server", true},
        {"opc.tcp://server:4841", "opc.tcp://server", false},
        {"opc.tcp://server:4840/a", "opc.tcp://server:4840", false},
        {"opc.tcp://other:4840", "opc.tcp://server:4840", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + " / " + c.key);
        const auto record = prepared(c.configured, {{c.key, "opc.tcp://replacement:4850/x"}}, {});
        // The expected URL also goes through EndpointUrl, so both sides are written the same way
        // and only the replacement can make them differ.
        EXPECT_EQ(record.endpointUrl.toString(),
                  c.replaced ? "opc.tcp://replacement:4850/x" : TEV::EndpointUrl(c.configured).toString());
        // The remote URL keeps the configured value even when the map replaced the local one.
        EXPECT_EQ(record.getRemoteEndpointUrl(), TEV::EndpointUrl(c.configured).toString());
    }
}

TEST(EndpointResolveRecordTest, SubstitutionOrder)
{
    struct Case {
        std::string name;
        ResolveResultType::TextMap urlMap;
        ResolveResultType::TextMap dnsMap;
        std::string localUrl;
        // True exactly in the cases that yield an IPv4 address; an IPv6 address alone is recorded
        // but leaves this false.
        bool resolvedWithoutLookup;
        std::vector<std::string> addresses;
        std::vector<std::string> ip6Addresses;
    };
    // Example of the order: plc1:4840/ua is replaced by plc2:4841 through the URL map, then plc2
    // becomes plc2.factory.local through the DNS map. The entry for plc1 is not used, because the
    // host is looked up only after the URL was replaced. Upper case sorts before lower case, so
    // "PLC1" is applied before "plc1".
    const std::vector<Case> cases = {
        {"host name to host name",
         {},
         {{"plc1", "plc1.factory.local"}},
         "opc.tcp://plc1.factory.local:4840/ua",
         false,
         {},
         {}},
        {"host name to IPv4 keeps the URL",
         {},
         {{"PLC1", "10.0.0.7"}},
         "opc.tcp://plc1:4840/ua",
         true,
         {"10.0.0.7"},
         {}},
        {"IPv6 only is never connected", {}, {{"plc1", "fd00::7"}}, "opc.tcp://plc1:4840/ua", false, {}, {"fd00::7"}},
        // Both spellings match; their addresses follow in key order.
        {"every matching key is used",
         {},
         {{"plc1", "10.0.0.2"}, {"PLC1", "10.0.0.1"}},
         "opc.tcp://plc1:4840/ua",
         true,
         {"10.0.0.1", "10.0.0.2"},
         {}},
        {"first host-name entry in key order wins",
         {},
         {{"Plc1", "first"}, {"plc1", "second"}},
         "opc.tcp://first:4840/ua",
         false,
         {},
         {}},
        {"url map first, then host of the replaced URL",
         {{"opc.tcp://plc1:4840/ua", "opc.tcp://plc2:4841"}},
         {{"plc1", "wrong"}, {"plc2", "plc2.factory.local"}},
         "opc.tcp://plc2.factory.local:4841",
         false,
         {},
         {}},
        {"replaced URL with an address host is not substituted",
         {{"opc.tcp://plc1:4840/ua", "opc.tcp://10.0.0.9:4841"}},
         {{"10.0.0.9", "other"}},
         "opc.tcp://10.0.0.9:4841",
         true,
         {"10.0.0.9"},
         {}},
        {"no maps: a lookup follows", {}, {}, "opc.tcp://plc1:4840/ua", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = prepared("opc.tcp://plc1:4840/ua", c.urlMap, c.dnsMap);
        EXPECT_EQ(record.endpointUrl.toString(), c.localUrl);
        // Must run before the address lists are compared, because resolved(true) is the call that
        // gathers them.
        EXPECT_EQ(record.resolved(true), c.resolvedWithoutLookup);
        EXPECT_EQ(record.ip4Addresses, c.addresses);
        EXPECT_EQ(record.ip6Addresses, c.ip6Addresses);
    }

    // The host itself comes before map and cache addresses.
    auto record = prepared("opc.tcp://10.0.0.1:4840", {}, {{"10.0.0.1", "10.0.0.2"}});
    // Each source gives another last number, 1 for the host, 2 for the map and 3 for the cache, so
    // the list below shows their order.
    record.cache = {{"10.0.0.1", "10.0.0.3"}};
    EXPECT_TRUE(record.resolved(true));
    EXPECT_EQ(record.ip4Addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    // Here an entry's key equals the host, so the address is recorded as host name. Without a
    // matching entry hostName stays empty, as in HostThatIsAnAddressNeedsNoLookup.
    EXPECT_EQ(record.hostName, "10.0.0.1");
}

TEST(EndpointResolveRecordTest, MatchedHostNameIsRecorded)
{
    auto record = prepared("opc.tcp://plc1:4840", {}, {{"PLC1", "10.0.0.1"}, {"plc1", "10.0.0.2"}});
    EXPECT_TRUE(record.resolved(true));
    EXPECT_EQ(record.hostName, "plc1");
    EXPECT_EQ(drain(record), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST(EndpointResolveRecordTest, AddIpAddressSortsAndDeduplicates)
{
    ResolveResultType record;
    // Four calls leave one entry: the repeated address is dropped, and the zero-padded form and
    // the host name are ignored without breaking the chain.
    record.addIpAddress("10.0.0.5").addIpAddress("10.0.0.5").addIpAddress("010.0.0.5").addIpAddress("myhost");
    record.addIpAddress("::1").addIpAddress("::1");
    EXPECT_EQ(record.ip4Addresses, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(record.ip6Addresses, std::vector<std::string>{"::1"});
}

TEST(EndpointResolveRecordTest, CacheHoldsOnlyAddressEntriesOfDnsMap)
{
    ResolveResultType record;
    record.setDnsMap({{"a", "10.1.1.1"}, {"b", "other-host"}, {"c", "fd00::1"}});
    // The stale entry shows that clearCache rebuilds the cache from the DNS map instead of adding
    // to it. Entry "b" stays out because its value is a host name.
    record.cache = {{"stale", "10.9.9.9"}};
    record.clearCache();
    EXPECT_EQ(record.cache, (ResolveResultType::TextMap{{"a", "10.1.1.1"}, {"c", "fd00::1"}}));
}

TEST(EndpointResolveRecordTest, StartingALookupForgetsAddresses)
{
    auto record = prepared("opc.tcp://10.0.0.1:4840", {}, {});
    ASSERT_TRUE(record.resolved(true));
    // Set by hand to show that onStartResolve leaves this flag alone while it clears the addresses
    // and the name and sets the result to BadInvalidState.
    record.isResolved = true;
    record.name = "connection";
    record.onStartResolve();
    EXPECT_TRUE(record.isResolved);
    EXPECT_TRUE(record.ip4Addresses.empty());
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.result.code, StatusCode::BadInvalidState);
    // The URL's host is still an address, but with false the record does not gather it again; it
    // reports only what it already holds.
    EXPECT_FALSE(record.resolved(false));
    EXPECT_EQ(record.endpointUrl.toString(), "opc.tcp://10.0.0.1:4840");
}

TEST(EndpointResolveRecordTest, CopyAndInitFromOther)
{
    ResolveResultType source = prepared("opc.tcp://plc1:4840", {{"opc.tcp://x:4840", "opc.tcp://y:4840"}},
                                        {{"plc1", "10.0.0.1"}, {"plc2", "10.0.0.2"}});
    ASSERT_TRUE(source.resolved(true));
    source.isResolved = true;
    source.name = "first";
    source.timeout = 2500;
    source.clearCache();
    // Moves the source's read position past its only address, so the index of 0 in the copy shows
    // that the position is not taken over.
    source.getNextIpv4Address();

    ResolveResultType copy = prepared("opc.tcp://other:4840", {}, {});
    copy.timeout = 700;
    // Takes over the outcome, which is the addresses, the name and the flag. The copy keeps its
    // own timeout and URL, hence the values that differ from the source's.
    copy.CopyResolveResult(source);
    EXPECT_EQ(copy.index, 0);
    EXPECT_EQ(copy.ip4Addresses, source.ip4Addresses);
    EXPECT_EQ(copy.name, "first");
    EXPECT_TRUE(copy.isResolved);
    EXPECT_EQ(copy.timeout, 700u);
    EXPECT_EQ(copy.endpointUrl.toString(), "opc.tcp://other:4840");
    EXPECT_TRUE(copy.resolved(false));
    EXPECT_EQ(copy.getNextIpv4Address(), "10.0.0.1");

    ResolveResultType next;
    next.setRemoteEndpointUrl("opc.tcp://plc2:4840");
    // The counterpart of CopyResolveResult: settings such as the timeout and the URL map are taken
    // over, the outcome is not, and the record's own URL stays.
    next.InitFromOther(source);
    EXPECT_FALSE(next.isResolved);
    EXPECT_TRUE(next.ip4Addresses.empty());
    EXPECT_EQ(next.timeout, 2500u);
    EXPECT_EQ(next.urlMap, source.urlMap);
    EXPECT_EQ(next.endpointUrl.toString(), "opc.tcp://plc2:4840");
    // Succeeds only through the source's entry for plc2, as this record was given no map of its
    // own.
    EXPECT_TRUE(next.resolved(true));
    EXPECT_EQ(next.ip4Addresses, std::vector<std::string>{"10.0.0.2"});
}

TEST(EndpointResolveRecordTest, HostNameHelpers)
{
    // The name is cut at the first dot; a name without a dot comes back whole and an empty one
    // stays empty.
    EXPECT_EQ(TEV::OpcUa::Utils::getHostNameFromDns("plc1.factory.example.com"), "plc1");
    EXPECT_EQ(TEV::OpcUa::Utils::getHostNameFromDns("plc1"), "plc1");
    EXPECT_EQ(TEV::OpcUa::Utils::getHostNameFromDns(""), "");
    // The name depends on the machine running the test, so only its presence can be checked.
    EXPECT_FALSE(TEV::OpcUa::Utils::getHostName().empty());
}

} // namespace
