/*
 * Checks how a status code turns into text, how its severity is judged, and how a code is joined
 * with a message in an operation result. The lookup and severity tests walk tables of cases and
 * print the failing code in hex. A result's text starts with the code's description and adds the
 * quoted locale and message in parentheses when there is a message, so an edited description can
 * break the result tests too. The tests share no state and can run in any order.
 */
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

namespace {

// Makes codes that have no enumerator, such as 0x80070001, which the tests need to reach the hex
// fallback.
StatusCode code(uint32_t value) { return static_cast<StatusCode>(value); }

} // namespace

TEST(StatusCodeTest, TableHoldsOneRowPerNamedCode)
{
    // Adding or removing a row in the description table means changing this count as well.
    EXPECT_EQ(StatusCodeUtil::codeToStringMap.size(), 228u);
    // The numbers are pinned because code that uses the enumerator names would still compile after
    // a value was mistyped.
    EXPECT_EQ(static_cast<uint32_t>(StatusCode::BadSempahoreFileMissing), 0x80520000u);
    EXPECT_EQ(static_cast<uint32_t>(StatusCode::BadMaxConnectionsReached), 0x80B70000u);
}

TEST(StatusCodeTest, NamesFollowTheCodesAndUnknownCodesGiveHex)
{
    // Equal sizes catch a row that was added to one table and forgotten in the other.
    EXPECT_EQ(StatusCodeUtil::codeToNameMap.size(), StatusCodeUtil::codeToStringMap.size());
    struct Case {
        StatusCode code;
        bool withCode;
        std::string text;
    };
    // With the flag set, a known code is written as eight lowercase hex digits, a space and the
    // name. An unknown code gives the hex alone, so 0x80070001 appears once and not twice.
    const std::vector<Case> cases = {
        {StatusCode::BadInvalidState, true, "0x80af0000 BadInvalidState"},
        {StatusCode::BadTimeout, false, "BadTimeout"},
        {StatusCode::Good, true, "0x00000000 Good"},
        // The enumerator keeps an old misspelling; the name is the standard's.
        {StatusCode::BadSempahoreFileMissing, false, "BadSemaphoreFileMissing"},
        {code(0x80070001), true, "0x80070001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusCodeUtil::toNameString(c.code, c.withCode), c.text)
            << std::hex << static_cast<uint32_t>(c.code);
    }
}

TEST(StatusCodeTest, ToStringGivesDescriptionsAndHexForUnknownCodes)
{
    struct Case {
        StatusCode code;
        bool withCode;
        std::string text;
    };
    // Descriptions are compared character for character, spacing and final punctuation included,
    // so editing a text in the table means editing it here. The lookup uses the whole 32-bit
    // value, and a miss gives the hex form whether or not the flag is set. Small values are
    // padded: 1 becomes 0x00000001.
    const std::vector<Case> cases = {
        {StatusCode::BadTimeout, false, "The operation timed out."},
        {StatusCode::BadTimeout, true, "0x800a0000 The operation timed out."},
        {StatusCode::Good, true, "0x00000000 Good"},
        {StatusCode::Good, false, "Good"},
        {StatusCode::BadDecodingError, false, "Decoding halted because of invalid data in the stream."},
        {StatusCode::BadEncodingError, false,
         "Encoding halted because of invalid data in the objects being serialized."},
        {StatusCode::BadInternalError, false,
         "An internal error occurred as a result of a programming or configuration error."},
        {StatusCode::BadCommunicationError, false, "A low level communication error occurred."},
        {StatusCode::BadInvalidArgument, false, "One or more arguments are invalid."},
        {StatusCode::BadConnectionClosed, false, "The network connection has been closed."},
        {StatusCode::BadNotFound, false, "A requested item was not found or a search operation ended without success."},
        {StatusCode::BadContinuationPointInvalid, false, "The continuation point provide is longer valid."},
        {StatusCode::BadTooManySubscriptions, false, "The server has reached its  maximum number of subscriptions."},
        {StatusCode::BadNoCommunication, false, "Communication with the data source is defined"},
        {StatusCode::BadFilterOperatorUnsupported, false, "A valid operator was provided"},
        {StatusCode::BadWriteNotSupported, false, "The server not does support writing the combination of value"},
        {StatusCode::BadNotConnected, false, "The variable should receive its value from another variable"},
        {StatusCode::BadRefreshInProgress, false, "This Condition refresh failed"},
        {StatusCode::BadConditionDisabled, false, "Property not available"},
        {StatusCode::BadDataUnavailable, false,
         "Expected data is unavailable for the requested time range due to an un-mounted volume"},
        {StatusCode::BadInvalidState, false, "The operation cannot be completed because the object is closed"},
        // A listed code with an info bit set is not in the table.
        {code(0x80070001), false, "0x80070001"},
        {code(0x80070001), true, "0x80070001"},
        {code(0x80FF0000), true, "0x80ff0000"},
        {code(0x00000001), false, "0x00000001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusCodeUtil::toString(c.code, c.withCode), c.text) << std::hex << static_cast<uint32_t>(c.code);
    }
}

TEST(StatusCodeTest, GoodBadAndUncertainFollowTheSeverityBits)
{
    struct Case {
        StatusCode code;
        bool utilGood;
        bool utilBad;
        bool resultGood;
    };
    // The two top bits decide. An uncertain code is neither good nor bad for StatusCodeUtil, yet
    // OperationResult::isGood accepts it, so the two isGood checks are not interchangeable.
    // 0xC0000000 has both top bits set and still counts as bad.
    const std::vector<Case> cases = {
        {StatusCode::Good, true, false, true},
        {StatusCode::GoodMoreData, true, false, true},
        {StatusCode::UncertainInitialValue, false, false, true},
        {StatusCode::BadTimeout, false, true, false},
        {code(0xC0000000), false, true, false},
    };
    for (const auto& c : cases) {
        const auto value = static_cast<uint32_t>(c.code);
        EXPECT_EQ(StatusCodeUtil::isGood(c.code), c.utilGood) << std::hex << value;
        EXPECT_EQ(StatusCodeUtil::isBad(c.code), c.utilBad) << std::hex << value;
        EXPECT_EQ(OperationResult(c.code).isGood(), c.resultGood) << std::hex << value;
    }
}

TEST(OperationResultTest, TextShowsDescriptionAndQuotedMessage)
{
    struct Case {
        OperationResult result;
        std::string text;
    };
    // The parentheses depend on the message text and not on the locale: ("de", "") adds nothing,
    // while ("", "x") is shown with an empty locale. A quote inside the message is passed through
    // unescaped, unlike in the JSON form of a Variant.
    const std::vector<Case> cases = {
        {OperationResult(), "Good"},
        {OperationResult(StatusCode::BadTimeout, ""), "The operation timed out."},
        {OperationResult(StatusCode::BadTimeout, "hello"), "The operation timed out. (\"en\":\"hello\")"},
        {OperationResult(StatusCode::BadTimeout, std::string("a\"b")), "The operation timed out. (\"en\":\"a\"b\")"},
        {OperationResult(StatusCode::BadTimeout, LocalizedText("de", "")), "The operation timed out."},
        {OperationResult(StatusCode::BadTimeout, LocalizedText("", "x")), "The operation timed out. (\"\":\"x\")"},
        {OperationResult(code(0x80070001), "m"), "0x80070001 (\"en\":\"m\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.toString(), c.text);
    }
}

TEST(OperationResultTest, MessageConstructorsSetEnglishAndEqualityComparesAllFields)
{
    const OperationResult fromString(StatusCode::BadTimeout, std::string("x"));
    const OperationResult fromChars(StatusCode::BadTimeout, "x");
    EXPECT_EQ(fromString.text.locale, "en");
    EXPECT_EQ(fromString, fromChars);
    // The two inequalities differ from fromString in one field each: first the locale, then the
    // code.
    EXPECT_FALSE(fromString == OperationResult(StatusCode::BadTimeout, LocalizedText("", "x")));
    EXPECT_FALSE(fromString == OperationResult(StatusCode::BadInternalError, "x"));

    OperationResult copy;
    copy = fromString;
    // The reference names copy itself, so the next line is a self-assignment. An operator that
    // cleared its text before copying would lose the message here.
    const OperationResult& self = copy;
    copy = self;
    EXPECT_EQ(copy, fromString);
}

TEST(OperationResultTest, ThrownResultKeepsCodeAndText)
{
    // The result is thrown as an exception in its own right and must reach the handler with code
    // and message intact.
    try {
        throw OperationResult(StatusCode::BadDecodingError, "short buffer");
    } catch (const OperationResult& result) {
        EXPECT_EQ(result.code, StatusCode::BadDecodingError);
        EXPECT_EQ(result.toString(),
                  "Decoding halted because of invalid data in the stream. (\"en\":\"short buffer\")");
    }
    try {
        // Catching by the standard base class proves the inheritance. Without it the exception
        // would leave the test body and fail the test.
        throw CriticalErrorException("pool stopped");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "pool stopped");
    }
}

TEST(LocalizedTextTest, PlainTextIsEnglishAndTextFormQuotesBoth)
{
    LocalizedText text("de", "Temperatur");
    EXPECT_EQ(text.toString(), "\"de\":\"Temperatur\"");
    // Assigning plain text replaces the locale too: "de" becomes "en", so new text does not stay
    // tagged with the former language.
    text = "Temperature";
    EXPECT_EQ(text.locale, "en");
    EXPECT_EQ(text.toString(), "\"en\":\"Temperature\"");
    // Four characters for the quoted locale, one colon and thirteen for the quoted text make 18.
    EXPECT_EQ(text.toString().size(), 18u);
    text = std::string("Pressure");
    EXPECT_EQ(text, LocalizedText("en", "Pressure"));
    EXPECT_EQ(LocalizedText().toString(), "\"\":\"\"");
}
