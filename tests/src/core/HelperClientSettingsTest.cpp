/*
 * Checks how a JSON settings text is laid over a ClientConfiguration that the caller has already
 * filled. A test usually takes the template configuration, passes it with a text through the small
 * read helper, which changes it in place, and then compares fields. The expectations separate
 * three outcomes for a key: a usable value is stored, a missing key either resets the field to a
 * fixed default or keeps the caller's value, and an unusable value mostly keeps the caller's
 * value. Session name and method list follow rules of their own. A text that is not a JSON object
 * must leave the configuration as it was.
 */
#include "core/Helper.h"

#include "support/LogCapture.h"

#include <botan/x509self.h>
#include <gtest/gtest.h>

#include <any>

#include <opcua/client/ClientConfiguration.h>
#include <opcua/types/Variant.h>

using TEV::kzl::Helper;
using TEV::OpcUa::ClientConfiguration;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::Variant;

namespace {

// A caller's template with values that differ from every default of the settings text, so a
// test sees which fields the text set and which it left alone.
ClientConfiguration callersConfiguration()
{
    // Session name, delayBeforeReconnect and monitorStaleTransactions are not set here, so they
    // start with whatever a new ClientConfiguration holds. Expectations such as the empty session
    // name after a failed parse rest on that.
    ClientConfiguration config;
    // EmptyObjectSetsExactlyTheDefaults expects this text again as the application name, so
    // changing it here means changing it there.
    config.certificateSettings.options->common_name = "quarvo client";
    config.certificateSettings.maxSentChainLength = 7;
    config.certificateSettings.validationRules.suppressHostNameMisMatch = true;
    auto& connection = config.connectionSettings;
    // Must differ from timeoutChannel: a requestTimeouts object without openSecureChannel makes
    // the channel timeout 4321, and equal numbers would hide whether 1234 was kept or replaced.
    connection.timeoutConnection = 4321;
    connection.timeoutChannel = 1234;
    connection.timeoutRead = 2222;
    connection.reconnectInterval = 3333;
    connection.transportSettings.secureChannelLifetime = 123456;
    connection.transportSettings.sendBufferSize = 11;
    connection.transportSettings.receiveBufferSize = 12;
    connection.transportSettings.maxSendMessageSize = 13;
    connection.transportSettings.maxReceiveMessageSize = 14;
    connection.transportSettings.maxSendChunkCount = 15;
    connection.transportSettings.maxReceiveChunkCount = 16;
    connection.transportSettings.newChannelStartingSequenceNumber = 17;
    connection.transportSettings.maxUseableSequenceNumber = 18;
    connection.transportSettings.startingSequenceNumberAfterMaxUsed = 19;
    connection.transportSettings.newChannelRequestId = 20;
    config.maxMonitoredItemsPerSubscription = 21;
    config.maxResponseMessageSize = 22;
    config.requestedSessionTimeout = 5555.0;
    config.maxSubtypeDepth = 3;
    config.timeoutGetServerInfo = 45000;
    config.dnsMap = {{"plc", "10.0.0.1"}};
    config.urlMap = {{"opc.tcp://a", "opc.tcp://b"}};
    // Two empty entries make it visible whether the list was emptied, refilled or left alone.
    config.methodsToCall.resize(2);
    config.serverInfo.endpointUrl = "opc.tcp://localhost:4840";
    return config;
}

// Fixes the fallback session name "quarvo" and the postfix "-1", which is why the tests expect
// "quarvo-1" wherever the text gives no usable name.
OperationResult read(const std::string& text, ClientConfiguration& config)
{
    return Helper::fromJsonStringToClientConfiguration(text, config, "quarvo", "-1");
}

TEST(HelperClientSettings, EmptyObjectSetsExactlyTheDefaults)
{
    auto config = callersConfiguration();
    // An empty object is a valid text: the call succeeds and still overwrites the fields checked
    // first below.
    ASSERT_TRUE(read("{}", config).isGood());

    const auto& transport = config.connectionSettings.transportSettings;
    EXPECT_EQ(config.certificateSettings.maxSentChainLength, 0);
    // Buffer and message sizes are written in the text in units of 1024 bytes but stored in bytes.
    // The defaults are stored in bytes as well: 4194304 is 4096 * 1024, and 67108864 is 65536 *
    // 1024.
    EXPECT_EQ(transport.sendBufferSize, 4194304u);
    EXPECT_EQ(transport.receiveBufferSize, 4194304u);
    EXPECT_EQ(transport.maxSendMessageSize, 67108864u);
    EXPECT_EQ(transport.maxReceiveMessageSize, 67108864u);
    EXPECT_EQ(transport.maxSendChunkCount, 0u);
    EXPECT_EQ(transport.maxReceiveChunkCount, 0u);
    EXPECT_EQ(transport.newChannelStartingSequenceNumber, 1u);
    // The largest 32-bit unsigned value less 1024: 4294967295 - 1024 = 4294966271.
    EXPECT_EQ(transport.maxUseableSequenceNumber, 4294966271u);
    EXPECT_EQ(transport.startingSequenceNumberAfterMaxUsed, 1u);
    EXPECT_EQ(transport.newChannelRequestId, 1u);
    EXPECT_EQ(config.maxMonitoredItemsPerSubscription, 5000u);
    // No key of its own sets this field in these tests. It follows maxReceiveMessageSize, here
    // with that field's default, and replaces the template's 22.
    EXPECT_EQ(config.maxResponseMessageSize, 67108864u);
    // A missing "methods" key drops the two entries of the template rather than keeping them.
    EXPECT_TRUE(config.methodsToCall.empty());
    EXPECT_EQ(config.applicationDescription.applicationName.locale, "en");
    // The text comes from the common name in the certificate options, not from the fallback
    // session name passed by read.
    EXPECT_EQ(config.applicationDescription.applicationName.text, "quarvo client");
    EXPECT_EQ(config.sessionName, "quarvo-1");

    // Everything else keeps the caller's value.
    const auto before = callersConfiguration();
    // Without a certificateValidationRules object the single rules stay as the caller set them,
    // although maxSentChainLength beside them was reset to 0.
    EXPECT_TRUE(config.certificateSettings.validationRules.suppressHostNameMisMatch);
    EXPECT_EQ(config.connectionSettings.timeoutChannel, 1234u);
    EXPECT_EQ(config.connectionSettings.timeoutRead, 2222u);
    EXPECT_EQ(config.connectionSettings.reconnectInterval, 3333u);
    EXPECT_EQ(transport.secureChannelLifetime, 123456u);
    EXPECT_EQ(config.requestedSessionTimeout, 5555.0);
    EXPECT_EQ(config.maxSubtypeDepth, 3);
    EXPECT_EQ(config.timeoutGetServerInfo, 45000u);
    // The maps are compared as a whole with a fresh template, so an added entry would fail the
    // test just as a lost one would.
    EXPECT_EQ(config.dnsMap, before.dnsMap);
    EXPECT_EQ(config.urlMap, before.urlMap);
    EXPECT_EQ(config.serverInfo.endpointUrl, before.serverInfo.endpointUrl);
}

TEST(HelperClientSettings, ReadsEveryKeyOfTheTable)
{
    auto config = callersConfiguration();
    // The numbers mostly differ from key to key, so two fields swapped in the mapping show up. The
    // text also holds a second maxSentChainLength inside the rules object, a repeated "plc" entry,
    // an unknown key and a trailing comma, none of which may make the call fail.
    const std::string text = R"({
        "certificateValidationRules": {"allowHostNameOnlyInUri": false, "checkOnlyHostNamePartInDns": false,
            "suppressCertificateUsageError": true, "suppressFindRevocationListError": true,
            "suppressHostNameMisMatch": false, "suppressSecurityPolicyCheck": false,
            "suppressValidityPeriodError": true, "maxSentChainLength": 9},
        "maxSentChainLength": 3,
        "readServerStateInterval": 101, "timeoutReadServerState": 102,
        "sessionName": "line 4", "sessionTimeout": 60000, "securityTokenLifetime": 103,
        "publishRequestQueueSize": 4, "delayBeforeReconnect": 2147483647, "reconnectInterval": 104,
        "maxReferencesPerNode": 105, "browseTotalReferences": 106, "browseTotalTimeout": 107,
        "requestTimeouts": {"openSecureChannel": 201, "discovery": 202, "browse": 203, "createSession": 204,
            "read": 205, "write": 206, "closeSession": 207, "activateSession": 208, "createSubscription": 209,
            "createMonitoredItems": 210, "other": 211},
        "dnsMap": [{"from": "plc", "to": "10.0.0.2"}, {"from": "plc", "to": "10.0.0.3"}, {"from": "x", "to": "y"}],
        "urlMap": [{"from": "opc.tcp://c", "to": "opc.tcp://d"}],
        "readTypeDefinitionsOnConnect": true, "readXmlTypeDictionaryOnConnect": true, "maxSubtypeDepth": 65535,
        "ignoreTypeDefinitionReadErrors": false,
        "sendBufferSize": 64, "receiveBufferSize": 128, "maxSendMessageSize": 1024, "maxReceiveMessageSize": 2048,
        "maxSendChunkCount": 5, "maxReceiveChunkCount": 6, "newChannelStartingSequenceNumber": 7,
        "maxUseableSequenceNumber": 8, "startingSequenceNumberAfterMaxUsed": 9, "newChannelRequestId": 10,
        "maxMonitoredItemsPerSubscription": 11, "timeoutGetServerInfo": 60000,
        "monitorStaleTransactions": false, "unknownKey": 1,
    })";
    ASSERT_TRUE(read(text, config).isGood());

    const auto& rules = config.certificateSettings.validationRules;
    EXPECT_FALSE(rules.allowHostNameOnlyInUri);
    EXPECT_FALSE(rules.checkOnlyHostNamePartInDns);
    EXPECT_TRUE(rules.suppressCertificateUsageError);
    EXPECT_TRUE(rules.suppressFindRevocationListError);
    // The template has true here, so false proves that the text can also switch a rule off.
    EXPECT_FALSE(rules.suppressHostNameMisMatch);
    EXPECT_FALSE(rules.suppressSecurityPolicyCheck);
    EXPECT_TRUE(rules.suppressValidityPeriodError);
    // The value next to the rules object counts. The 9 inside certificateValidationRules is
    // ignored.
    EXPECT_EQ(config.certificateSettings.maxSentChainLength, 3);
    const auto& connection = config.connectionSettings;
    EXPECT_EQ(connection.readServerStateInterval, 101u);
    EXPECT_EQ(connection.timeoutReadServerState, 102u);
    // The postfix is added to a name from the text too, not just to the fallback name.
    EXPECT_EQ(config.sessionName, "line 4-1");
    EXPECT_EQ(config.requestedSessionTimeout, 60000.0);
    // Some keys have other names than their fields: securityTokenLifetime lands here,
    // publishRequestQueueSize in parallelPublishRequests, openSecureChannel in timeoutChannel and
    // "other" in timeoutGeneral.
    EXPECT_EQ(connection.transportSettings.secureChannelLifetime, 103u);
    EXPECT_EQ(connection.parallelPublishRequests, 4u);
    // The largest value a signed 32-bit field can hold. SingleKeyCases shows that one more is
    // rejected.
    EXPECT_EQ(connection.delayBeforeReconnect, 2147483647);
    EXPECT_EQ(connection.reconnectInterval, 104u);
    EXPECT_EQ(connection.maxReferencesPerNode, 105u);
    EXPECT_EQ(connection.browseTotalReferences, 106u);
    EXPECT_EQ(connection.browseTotalTimeout, 107u);
    EXPECT_EQ(connection.timeoutChannel, 201u);
    EXPECT_EQ(connection.timeoutDiscovery, 202u);
    EXPECT_EQ(connection.timeoutBrowse, 203u);
    EXPECT_EQ(connection.timeoutCreateSession, 204u);
    EXPECT_EQ(connection.timeoutRead, 205u);
    EXPECT_EQ(connection.timeoutWrite, 206u);
    EXPECT_EQ(connection.timeoutCloseSession, 207u);
    EXPECT_EQ(connection.timeoutActivateSession, 208u);
    EXPECT_EQ(connection.timeoutCreateSubscription, 209u);
    EXPECT_EQ(connection.timeoutCreateMonitoredItems, 210u);
    EXPECT_EQ(connection.timeoutGeneral, 211u);
    // A list in the text replaces the caller's map instead of being merged into it. Of two entries
    // with the same "from" the later one wins, so "plc" ends at 10.0.0.3.
    EXPECT_EQ(config.dnsMap, (std::map<std::string, std::string>{{"plc", "10.0.0.3"}, {"x", "y"}}));
    EXPECT_EQ(config.urlMap, (std::map<std::string, std::string>{{"opc.tcp://c", "opc.tcp://d"}}));
    EXPECT_TRUE(config.readTypeDefinitionsOnConnect);
    EXPECT_TRUE(config.readXmlTypeDictionaryOnConnect);
    EXPECT_EQ(config.maxSubtypeDepth, 65535);
    EXPECT_FALSE(config.ignoreTypeDefinitionReadErrors);
    const auto& transport = connection.transportSettings;
    // 64 in the text times 1024 gives 65536 bytes.
    EXPECT_EQ(transport.sendBufferSize, 65536u);
    EXPECT_EQ(transport.receiveBufferSize, 131072u);
    EXPECT_EQ(transport.maxSendMessageSize, 1048576u);
    EXPECT_EQ(transport.maxReceiveMessageSize, 2097152u);
    // Takes the value of maxReceiveMessageSize: 2048 * 1024 = 2097152.
    EXPECT_EQ(config.maxResponseMessageSize, 2097152u);
    EXPECT_EQ(transport.maxSendChunkCount, 5u);
    EXPECT_EQ(transport.maxReceiveChunkCount, 6u);
    EXPECT_EQ(transport.newChannelStartingSequenceNumber, 7u);
    EXPECT_EQ(transport.maxUseableSequenceNumber, 8u);
    EXPECT_EQ(transport.startingSequenceNumberAfterMaxUsed, 9u);
    EXPECT_EQ(transport.newChannelRequestId, 10u);
    EXPECT_EQ(config.maxMonitoredItemsPerSubscription, 11u);
    EXPECT_EQ(config.timeoutGetServerInfo, 60000u);
    EXPECT_FALSE(connection.monitorStaleTransactions);
}

TEST(HelperClientSettings, SingleKeyCases)
{
    // One short text and the check of what it did to the template. The checks are generic lambdas
    // that receive the configuration as const, so they can read it but not alter it.
    struct Case {
        const char* text;
        std::function<void(const ClientConfiguration&)> check;
    };
    // Server info timeouts below 1000 are raised to 1000, so 500 and 999 both give 1000. The
    // buffer size limit applies after the multiplication: 4194303 * 1024 = 4294966272 still fits
    // into 32 bits, while 4194304 * 1024 = 4294967296 does not and leaves 11 in place. For
    // maxSentChainLength a missing key gives 0, but the out-of-range 256 keeps the caller's 7. An
    // empty or non-text session name counts as missing and gives the fallback name.
    const std::vector<Case> cases = {
        {R"({"timeoutGetServerInfo": 500})", [](auto& c) { EXPECT_EQ(c.timeoutGetServerInfo, 1000u); }},
        {R"({"timeoutGetServerInfo": 999})", [](auto& c) { EXPECT_EQ(c.timeoutGetServerInfo, 1000u); }},
        {R"({"timeoutGetServerInfo": 1000})", [](auto& c) { EXPECT_EQ(c.timeoutGetServerInfo, 1000u); }},
        {R"({"requestTimeouts": {"read": 1}})",
         [](auto& c) {
             // Once requestTimeouts is an object, a missing openSecureChannel sets the channel
             // timeout from timeoutConnection, 4321, instead of keeping 1234. If requestTimeouts
             // is no object, as with the 5 below, 1234 stays.
             EXPECT_EQ(c.connectionSettings.timeoutChannel, 4321u);
             EXPECT_EQ(c.connectionSettings.timeoutRead, 1u);
         }},
        {R"({"requestTimeouts": {"openSecureChannel": 77}})",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.timeoutChannel, 77u); }},
        {R"({"requestTimeouts": 5})", [](auto& c) { EXPECT_EQ(c.connectionSettings.timeoutChannel, 1234u); }},
        {R"({"dnsMap": []})",
         [](auto& c) {
             // An empty list is a valid value and clears the map, while the other map is not
             // touched. An object in place of the list is no valid value and keeps "plc".
             EXPECT_TRUE(c.dnsMap.empty());
             EXPECT_EQ(c.urlMap.size(), 1u);
         }},
        {R"({"dnsMap": {"from": "a", "to": "b"}})", [](auto& c) { EXPECT_EQ(c.dnsMap.at("plc"), "10.0.0.1"); }},
        {R"({"dnsMap": [{"from": "a"}, {"from": "b", "to": "c"}, 7, {"from": 1, "to": "d"}]})",
         [](auto& c) {
             // Entries are judged one by one: the one without "to", the bare 7 and the one with a
             // numeric "from" are dropped, and the good entry between them is kept. The template's
             // "plc" is gone because the value was a list.
             EXPECT_EQ(c.dnsMap, (std::map<std::string, std::string>{{"b", "c"}}));
         }},
        {R"({"certificateValidationRules": {"maxSentChainLength": 4}})",
         [](auto& c) { EXPECT_EQ(c.certificateSettings.maxSentChainLength, 0); }},
        {R"({"maxSentChainLength": 4})", [](auto& c) { EXPECT_EQ(c.certificateSettings.maxSentChainLength, 4); }},
        {R"({"sessionName": ""})", [](auto& c) { EXPECT_EQ(c.sessionName, "quarvo-1"); }},
        // Another JSON type, or a number outside the field's range, leaves the field alone.
        {R"({"maxSentChainLength": 256})", [](auto& c) { EXPECT_EQ(c.certificateSettings.maxSentChainLength, 7); }},
        {R"({"sendBufferSize": "64"})",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.transportSettings.sendBufferSize, 11u); }},
        {R"({"sendBufferSize": 4194304})",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.transportSettings.sendBufferSize, 11u); }},
        {R"({"sendBufferSize": 4194303})",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.transportSettings.sendBufferSize, 4294966272u); }},
        {R"({"reconnectInterval": -5})", [](auto& c) { EXPECT_EQ(c.connectionSettings.reconnectInterval, 3333u); }},
        {R"({"reconnectInterval": 4294967296})",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.reconnectInterval, 3333u); }},
        {R"({"reconnectInterval": 1.5})", [](auto& c) { EXPECT_EQ(c.connectionSettings.reconnectInterval, 3333u); }},
        {R"({"delayBeforeReconnect": 2147483648})",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.delayBeforeReconnect, 1); }},
        {R"({"maxSubtypeDepth": 65536})", [](auto& c) { EXPECT_EQ(c.maxSubtypeDepth, 3); }},
        {R"({"readTypeDefinitionsOnConnect": 1})", [](auto& c) { EXPECT_FALSE(c.readTypeDefinitionsOnConnect); }},
        {R"({"sessionName": 5})", [](auto& c) { EXPECT_EQ(c.sessionName, "quarvo-1"); }},
        {R"({"timeoutGetServerInfo": "500"})", [](auto& c) { EXPECT_EQ(c.timeoutGetServerInfo, 45000u); }},
        // Comments and trailing commas are allowed.
        {"{ /* tuned */ \"reconnectInterval\": 9, }",
         [](auto& c) { EXPECT_EQ(c.connectionSettings.reconnectInterval, 9u); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // A new template per case keeps one text from influencing the next.
        auto config = callersConfiguration();
        // Unusable values are not reported as an error, so the call has to succeed for the
        // rejected numbers and types as well.
        ASSERT_TRUE(read(testCase.text, config).isGood());
        testCase.check(config);
    }
}

// Uses new configurations instead of the template and a postfix other than the one in read. Name
// and postfix are joined without a separator: "press" and "_7" give "press_7".
TEST(HelperClientSettings, SessionNameIsCompletedWithThePostfix)
{
    ClientConfiguration withName;
    ASSERT_TRUE(
        Helper::fromJsonStringToClientConfiguration(R"({"sessionName": "press"})", withName, "default", "_7").isGood());
    EXPECT_EQ(withName.sessionName, "press_7");

    ClientConfiguration withoutName;
    ASSERT_TRUE(Helper::fromJsonStringToClientConfiguration("{}", withoutName, "default", "_7").isGood());
    EXPECT_EQ(withoutName.sessionName, "default_7");
}

TEST(HelperClientSettings, TextThatIsNotAnObjectChangesNothing)
{
    // In turn an unclosed object, a list, a text, a number, an empty text and two objects in a
    // row. The first holds a readable reconnectInterval of 9, which must not be stored, so no
    // field may be written before the whole text has been parsed.
    for (const char* text : {"{\"reconnectInterval\": 9", "[1, 2]", "\"text\"", "42", "", "{} {}"}) {
        SCOPED_TRACE(text);
        auto config = callersConfiguration();
        const auto result = read(text, config);
        EXPECT_EQ(static_cast<uint32_t>(result.code), 0x80AB0000u);
        EXPECT_EQ(result.text.text, "Failed to parse JSON string and convert it to ClientConfiguration");
        EXPECT_EQ(config.connectionSettings.reconnectInterval, 3333u);
        // The template has no session name, so the empty text shows that not even the fallback
        // name and postfix were applied.
        EXPECT_EQ(config.sessionName, "");
        EXPECT_EQ(config.methodsToCall.size(), 2u);
        // An empty object would have reset this field to 67108864. Keeping 22 shows that the
        // defaults are not applied either.
        EXPECT_EQ(config.maxResponseMessageSize, 22u);
    }
}

TEST(HelperClientSettings, MethodsAreReadInOrderWithTheFirstDelayOnly)
{
    // Holds two good methods and a text that is no method, and in the first method four arguments
    // of which one is no object. Such elements are passed over without failing the call.
    auto config = callersConfiguration();
    const std::string text = R"({"methods": [
        {"objectNodeId": "ns=2;s=Line1", "methodNodeId": "ns=2;i=7", "delay": 250,
         "inputArguments": [{"dataType": "Int32", "value": 5}, {"dataType": "String", "value": "on"}, 3,
                            {"dataType": "NoSuchType", "value": "kept as text"}]},
        {"objectNodeId": "i=85", "methodNodeId": "ns=2;s=Reset", "delay": 900},
        "not an object"
    ]})";
    ASSERT_TRUE(read(text, config).isGood());
    // The template also starts with two entries, so the count alone proves little. The node ids
    // checked below show that the old entries were replaced.
    ASSERT_EQ(config.methodsToCall.size(), 2u);

    const auto& first = config.methodsToCall[0];
    EXPECT_EQ(first.objectId.toString(), "ns=2;s=Line1");
    EXPECT_EQ(first.methoddId.toString(), "ns=2;i=7");
    // Three of the four list elements remain, since the bare 3 has neither data type nor value.
    // The following arguments move up, so index 2 is the one with the unknown type.
    ASSERT_EQ(first.inputArguments.size(), 3u);
    EXPECT_EQ(first.inputArguments[0].type, Variant::T_Int32);
    EXPECT_EQ(static_cast<int32_t>(first.inputArguments[0]), 5);
    EXPECT_EQ(static_cast<std::string>(first.inputArguments[1]), "on");
    // A data type name that is not known does not reject the argument. Its value is passed on as
    // text.
    EXPECT_EQ(static_cast<std::string>(first.inputArguments[2]), "kept as text");
    ASSERT_TRUE(first.context.has_value());
    // The delay travels in a std::any, which gives its content back only under the exact stored
    // type. Storing it as another integer type would make this cast throw.
    EXPECT_EQ(std::any_cast<uint32_t>(first.context), 250u);

    const auto& second = config.methodsToCall[1];
    EXPECT_EQ(second.methoddId.toString(), "ns=2;s=Reset");
    // The text gives this method a delay of 900, but just the first method carries one, so the
    // context stays empty.
    EXPECT_FALSE(second.context.has_value());
}

TEST(HelperClientSettings, MethodThatDoesNotParseIsSkippedWithACriticalLine)
{
    // A faulty method and a piece of text that the log line must contain, so that the reader of
    // the log can find the cause.
    struct Case {
        const char* method;
        const char* named;
    };
    // Covers a bad object id, a bad method id, a missing method id, a Byte of 300 where 255 is the
    // maximum, and NodeId as an argument type. Unlike an unknown type name, which falls back to
    // text, NodeId rejects the whole method.
    const std::vector<Case> cases = {
        {R"({"objectNodeId": "ns=2;x=bad", "methodNodeId": "i=1"})", "ns=2;x=bad"},
        {R"({"objectNodeId": "i=85", "methodNodeId": "nonsense"})", "nonsense"},
        {R"({"objectNodeId": "i=85"})", "methodNodeId is missing"},
        {R"({"objectNodeId": "i=85", "methodNodeId": "i=1", "inputArguments": [{"dataType": "Byte", "value": 300}]})",
         "300"},
        {R"({"objectNodeId": "i=85", "methodNodeId": "i=1", "inputArguments": [{"dataType": "NodeId", "value": "i=1"}]})",
         "NodeId"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.method);
        // Has to exist before the settings are read to catch their log lines. One capture per case
        // keeps the count of critical lines below at one.
        quarvo::test::LogCapture log;
        auto config = callersConfiguration();
        // The faulty method comes first, with a good one and another key behind it, to show that
        // reading goes on after the skip.
        const std::string text =
            std::string(R"({"methods": [)") + testCase.method +
            R"(, {"objectNodeId": "i=85", "methodNodeId": "i=2"}], "monitorStaleTransactions": false})";
        ASSERT_TRUE(read(text, config).isGood());
        // One entry means that the faulty method was left out and the template's two were dropped.
        ASSERT_EQ(config.methodsToCall.size(), 1u);
        EXPECT_EQ(config.methodsToCall[0].methoddId.toString(), "i=2");
        EXPECT_FALSE(config.connectionSettings.monitorStaleTransactions);
        const auto critical = log.texts(spdlog::level::critical);
        ASSERT_EQ(critical.size(), 1u);
        // The index counts from zero in the list as written in the text, so the first method is
        // element 0.
        EXPECT_NE(critical[0].find("Skipped element 0 of node 'methods'"), std::string::npos) << critical[0];
        EXPECT_NE(critical[0].find(testCase.named), std::string::npos) << critical[0];
    }
}

TEST(HelperClientSettings, MissingMethodsEmptyTheList)
{
    auto config = callersConfiguration();
    // A value that is no list acts like a missing key and empties the methods. This differs from
    // dnsMap, where a wrong type keeps the caller's entries.
    ASSERT_TRUE(read(R"({"methods": 5})", config).isGood());
    EXPECT_TRUE(config.methodsToCall.empty());
}

} // namespace
