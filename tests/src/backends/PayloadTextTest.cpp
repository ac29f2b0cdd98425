/*
 * Checks the texts a back end writes into message payloads: values, undecoded structures,
 * timestamps and filled templates. Options go in as JSON through backend(), records come from
 * unit(), and results are compared as strings or parsed again as JSON. The value text is composed
 * first and then handed to the template filler, which finds names in maps the test fills by hand.
 * The bracket scan is tested on its own with small lookup functions.
 */
#include <thread>

#include "support/TestBackend.h"

#include "core/Helper.h"

#include <opcua/types/ExtensionObject.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cmath>

using quarvo::test::backendSettings;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

class PayloadBackend : public quarvo::test::TestBackend {
public:
    using TestBackend::TestBackend;
    using TimeSeriesDb::composePayloadValueText;
    using TimeSeriesDb::fillPayloadTemplate;
    using TimeSeriesDb::formatPayloadTimestamp;
    using TimeSeriesDb::mapServers;
    using TimeSeriesDb::mapVariableGroups;
    using TimeSeriesDb::mapVariables;
};

std::unique_ptr<PayloadBackend> backend(const std::string& options)
{
    auto db = std::make_unique<PayloadBackend>(backendSettings("MQTT", options));
    EXPECT_TRUE(db->Init(false, false));
    return db;
}

// The default handle 7 is the id under which the template test stores its variable; the two must
// agree for the names to be found.
TEV::kzl::StorageUnit unit(Variant value, StatusCode status = StatusCode::Good, uint32_t handle = 7)
{
    TEV::kzl::StorageUnit result;
    result.data.clientHandle = handle;
    result.data.dataValue.value = std::move(value);
    result.data.dataValue.statusCode = status;
    return result;
}

// Keeps the number a float inside the Variant: as a float 3.1415927 reads back exactly, as a
// double it would need more digits.
Variant floatValue(float number)
{
    Variant value;
    value = number;
    return value;
}

TEST(PayloadTextTest, ValueTextByStatusTypeAndOptions)
{
    const auto bad = static_cast<StatusCode>(0x80000000u);
    // An array flag without a value: with a bad status it gives the string null, while a Variant
    // left empty gives the number text 0.
    Variant emptyArray;
    emptyArray.isArray = true;
    Variant text;
    text = std::string("a \"b\"");
    struct Case {
        std::string options;
        Variant value;
        StatusCode status;
        std::string text;
        bool isString;
    };
    // With usePayloadTemplate a string value arrives already quoted and escaped, so isString is
    // false; without it the raw text comes back with isString true.
    const std::vector<Case> cases = {
        {R"({})", text, StatusCode::Good, "a \"b\"", true},
        {R"({"usePayloadTemplate":true})", text, StatusCode::Good, "\"a \\\"b\\\"\"", false},
        {R"({})", Variant(), bad, "0", false},
        {R"({})", emptyArray, bad, "null", true},
        {R"({"decimalFormatSpecifier":"{:.2f}"})", floatValue(3.14159f), StatusCode::Good, "3.14", false},
        {R"({"decimalFormatSpecifier":"{:.2f}"})", floatValue(3.14159f), bad, "3.14", false},
        // Bad values keep every digit that reads back, not a stream's six.
        {R"({})", floatValue(3.14159274f), bad, "3.1415927", false},
        {R"({})", Variant(123456.789), bad, "123456.789", false},
        {R"({})", Variant(int32_t(-5)), bad, "-5", false},
        // A specifier fmt cannot apply to a number falls back to the plain text.
        {R"({"decimalFormatSpecifier":"{:s}"})", Variant(2.5), StatusCode::Good, Variant(2.5).toString(256), false},
    };
    for (const auto& c : cases) {
        auto db = backend(c.options);
        const auto result = db->composePayloadValueText(unit(c.value, c.status));
        EXPECT_EQ(result.text, c.text) << c.options;
        EXPECT_EQ(result.isString, c.isString) << c.options;
    }
}

TEST(PayloadTextTest, UndecodedStructureIsSentAsTypeAndBodyInBase64)
{
    auto db = backend("{}");
    Variant value;
    value = TEV::OpcUa::ExtensionObject::Ptr(std::make_shared<TEV::OpcUa::EncodedExtensionObject>(
        TEV::OpcUa::ExpandedNodeId(TEV::OpcUa::NodeId(5, 2)), TEV::OpcUa::ExtensibleParameterBodyType::ByteString,
        TEV::OpcUa::ByteString({1, 2, 3})));
    auto record = unit(value);
    // storageType selects the form: 0 gives Base64 and 1 gives JSON, while an unsupported 9 gives
    // an error message as the value text.
    record.context.storageType = 0;
    const std::string typeText = TEV::OpcUa::ExpandedNodeId(TEV::OpcUa::NodeId(5, 2)).toString();
    // The expected bytes are the type id as text, a zero byte, then the body 1, 2, 3, all encoded
    // together as one Base64 text.
    std::vector<uint8_t> expected(typeText.begin(), typeText.end());
    expected.insert(expected.end(), {0, 1, 2, 3});
    EXPECT_EQ(db->composePayloadValueText(record).text, TEV::kzl::Helper::base64encode(expected));
    // Without the collection manager the structure keeps its encoding id and body.
    record.context.storageType = 1;
    EXPECT_EQ(db->composePayloadValueText(record).text,
              "{\n\t\"encodingId\":\t\"ns=2;i=5\",\n\t\"encoding\":\t\"binary\",\n\t\"body\":\t\"010203\"\n}\n");
    record.context.storageType = 9;
    EXPECT_EQ(db->composePayloadValueText(record).text, "Invalid storage mode 9");
}

TEST(PayloadTextTest, TimestampsByFormatAndPrecision)
{
    DateTime time;
    time.parse("2024-05-06 07:08:09.123456");
    struct Case {
        std::string options;
        std::string text;
    };
    // Numbers come bare and date texts come with their quotes. For .123456 seconds, precision s
    // drops the fraction, the default keeps 123 milliseconds, and us writes both groups with a
    // point between them, 123.456.
    const std::vector<Case> cases = {
        {R"({"timestampFormat":"unix","precision":"s"})", "1714979289"},
        {R"({"timestampFormat":"unix"})", "1714979289123"},
        {R"({"timestampFormat":"OpcUa"})", std::to_string(time.value)},
        {R"({})", "\"2024-05-06 07:08:09.123\""},
        {R"({"timestampFormat":"ISO","precision":"us"})", "\"2024-05-06T07:08:09.123.456Z\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend(c.options)->formatPayloadTimestamp(time, true), c.text) << c.options;
    }
}

TEST(PayloadTextTest, TemplateTextsAreEscapedAndInsertedTextIsNeverReplacedAgain)
{
    // Placeholders for names, status and value stand without quotes, so the inserted text must
    // bring its own. expandStatus turns the status into an object with Code and Symbol.
    auto db = backend(R"({"usePayloadTemplate":true,"payloadTemplate":
        "{\"s\":[ServerName],\"v\":[VariableDisplayName],\"id\":[VariableId],\"st\":[Status],\"c\":\"[ClientTimestamp]\",\"x\":\"[Unknown]\",\"val\":[Value]}",
        "expandStatus":true})");
    Server server;
    server.id = 3;
    // The name holds quotes, a backslash and a placeholder: without escaping the JSON would not
    // parse, and a second scan would put the value where [Value] stands.
    server.name = "say \"hi\" \\ [Value]";
    LoggingVariable variable;
    variable.id = 7;
    variable.serverId = 3;
    variable.displayName = "tab\there";
    db->mapServers[3] = server;
    db->mapVariables[7] = variable;
    Variant text;
    text = std::string("q\"");
    auto record = unit(text);
    const std::string payload =
        db->fillPayloadTemplate(record, db->composePayloadValueText(record), PayloadTemplateChoices{});
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(payload.c_str()).HasParseError()) << payload;
    EXPECT_EQ(std::string(document["s"].GetString()), server.name);
    EXPECT_EQ(std::string(document["v"].GetString()), "tab\there");
    EXPECT_EQ(document["id"].GetInt(), 7);
    EXPECT_EQ(document["st"]["Code"].GetInt(), 0);
    EXPECT_TRUE(document["st"]["Symbol"].IsString());
    EXPECT_EQ(std::string(document["c"].GetString()), "[ClientTimestamp]");
    EXPECT_EQ(std::string(document["x"].GetString()), "[Unknown]");
    EXPECT_EQ(std::string(document["val"].GetString()), "q\"");
}

TEST(PayloadTextTest, PlaceholderScanHandlesBracketsAroundAndUnclosed)
{
    // The name arrives with its brackets; nullopt leaves the text in place.
    auto replace = [](std::string_view name) -> std::optional<std::string> {
        if (name == "[A]") {
            return std::string("x");
        }
        return std::nullopt;
    };
    // The outer brackets of [[A]] are ordinary text, so x lands between them. [A [B] matches no
    // name and stays, as does the unclosed [A at the end.
    EXPECT_EQ(PayloadText::replacePlaceholders("[[A]] [A [B] [A", replace), "[x] [A [B] [A");
    EXPECT_EQ(PayloadText::replacePlaceholders("", replace), "");
    // A range brings inner brackets, so the scan has to pass the whole of [BrowsePath[N:1]|-] as
    // one name and not stop at the first closing bracket.
    auto browsePath = [](std::string_view name) -> std::optional<std::string> {
        if (name == "[BrowsePath[N:1]|-]") {
            return std::string("path");
        }
        return std::nullopt;
    };
    EXPECT_EQ(PayloadText::replacePlaceholders("a [BrowsePath[N:1]|-] b [BrowsePath[2", browsePath),
              "a path b [BrowsePath[2");
    EXPECT_EQ(PayloadText::replacePlaceholders("no placeholder", replace), "no placeholder");
}

} // namespace
