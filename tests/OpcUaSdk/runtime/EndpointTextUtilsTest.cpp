/*
 * Pins down the exact results of small helpers that turn ids, status codes, levels and times into
 * text, and of helpers that split, escape and decode strings. Most tests walk a table of inputs
 * and expected results, and many name the failing entry through SCOPED_TRACE. Texts are compared
 * character by character, so a changed letter or capital in a helper shows up here. The tests
 * share no state and can run in any order.
 */
#include <opcua/runtime/TextUtils.h>
#include <opcua/messages/MessageTexts.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

using TEV::OpcUa::RequestResponseTypeId;
namespace Utils = TEV::OpcUa::Utils;

TEST(EndpointTextUtilsTest, MessageNames)
{
    // Ids without a message of their own give "UnknownRequest", even between two known ones: 631
    // and 634 are named, 632 is not. Spellings count as they stand, including the small first
    // letter of transferSubscriptions.
    const std::vector<std::pair<uint16_t, std::string>> cases = {
        {0, "Connect"},
        {1, "Disconnect"},
        {2, "ServiceFault"},
        {397, "ServiceFaultResponse"},
        {446, "OpenSecureChannel"},
        {449, "OpenSecureChannelResponse"},
        {554, "TranslateNodeIds"},
        {557, "TranslateNodeIdsResponse"},
        {631, "Read"},
        {634, "ReadResponse"},
        {793, "ModifySunscription"},
        {796, "ModifySunscriptionResponse"},
        {841, "transferSubscriptions"},
        {844, "transferSubscriptionsResponse"},
        {850, "DeleteSubscriptionsResponse"},
        {3, "UnknownRequest"},
        {632, "UnknownRequest"},
        {0xFFFF, "UnknownRequest"},
    };
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Utils::getName(static_cast<RequestResponseTypeId>(id)), name);
    }
}

TEST(EndpointTextUtilsTest, EveryKindHasItsOwnName)
{
    // Each request's name plus "Response" gives its response's name, and no two
    // kinds share a name.
    std::set<std::string> names;
    // The counter is wider than 16 bits on purpose. A uint16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        const std::string name = Utils::getName(static_cast<RequestResponseTypeId>(id));
        if (name != "UnknownRequest") {
            // insert() reports false in second when the name is already in the set, which means
            // that two ids share it.
            EXPECT_TRUE(names.insert(name).second) << name;
        }
    }
    // Counts the ids with a name of their own, so adding or removing a message kind means changing
    // this number.
    EXPECT_EQ(names.size(), 76u);
    for (const auto& name : names) {
        const auto suffix = std::string("Response");
        // The size test keeps the subtraction from going below zero. "ReadResponse" has 12
        // characters, so its last 8 are cut off and "Read" must be in the set. The check runs one
        // way only: a name without a matching response, such as "Connect", passes.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            EXPECT_EQ(names.count(name.substr(0, name.size() - suffix.size())), 1u) << name;
        }
    }
}

TEST(EndpointTextUtilsTest, StatusTests)
{
    using TEV::OpcUa::StatusCode;
    // The top bit marks a bad status. Uncertain codes, which start at 0x40000000, therefore count
    // as good here.
    EXPECT_TRUE(Utils::isGood(0x40000000u));
    EXPECT_TRUE(Utils::isGood(StatusCode::Good));
    EXPECT_FALSE(Utils::isGood(0x80000000u));
    EXPECT_FALSE(Utils::isGood(StatusCode::BadTimeout));

    // Codes have to match in full. 0x80130000 lies between two accepted codes and is refused, so a
    // range test would not do, and 0x801D0001 fails because of its low bits alone.
    const std::vector<std::pair<uint32_t, bool>> certificateCases = {
        {0x80120000, true},  {0x80150000, true},  {0x801D0000, true},  {0x801E0000, true},
        {0x80590000, true},  {0x810D0000, true},  {0x80130000, false}, {0x801D0001, false},
        {0x801D0400, false}, {0x800A0000, false}, {0x00000000, false},
    };
    for (const auto& [code, expected] : certificateCases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Utils::isCertificateValidationError(static_cast<StatusCode>(code)), expected);
    }

    EXPECT_EQ(Utils::toString(StatusCode::BadTimeout, true),
              TEV::OpcUa::StatusCodeUtil::toString(StatusCode::BadTimeout, true));
    EXPECT_EQ(Utils::statusToString(StatusCode::BadTimeout, false),
              TEV::OpcUa::StatusCodeUtil::toString(StatusCode::BadTimeout, false));
    // The checks above would also pass if the flag were ignored everywhere, so this one requires
    // it to change the text.
    EXPECT_NE(Utils::toString(StatusCode::BadTimeout, true), Utils::toString(StatusCode::BadTimeout, false));

    // Each byte becomes two lower-case digits with its leading zero kept, so 0x0f gives "0f". No
    // bytes at all leave just the prefix.
    EXPECT_EQ(Utils::toString(TEV::OpcUa::ByteString{}), "0x");
    EXPECT_EQ(Utils::toString(TEV::OpcUa::ByteString{0x00, 0xab, 0x0f}), "0x00ab0f");
}

TEST(EndpointTextUtilsTest, UrlDecode)
{
    struct Case {
        std::string in;
        bool ok;
        // Checked for failing input too: it then holds what was decoded before the bad escape.
        std::string out;
    };
    // In "%41+b" the escape gives A and the plus sign a space. "a%2" fails because two characters
    // must follow the percent sign, and the "a" before it is kept. One usable digit is enough:
    // "x%4g" reads 4, stops at g and still consumes both characters, while "% 9" skips the blank
    // and gives 9, a tab. "%zz" has no digit and fails.
    const std::vector<Case> cases = {
        {"%41+b", true, "A b"},
        {"a%2", false, "a"},
        {"a%", false, "a"},
        {"%zz", false, ""},
        {"x%4g", true, std::string("x\x04", 2)},
        {"% 9", true, "\t"},
        {"%2F%2f", true, "//"},
        {"plain", true, "plain"},
        {"", true, ""},
        {"%00", true, std::string(1, '\0')},
        {"%ff", true, "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The old content shows whether the output is replaced, which must happen for failing and
        // empty input as well.
        std::string out = "stale";
        EXPECT_EQ(Utils::urlDecode(c.in, out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

TEST(EndpointTextUtilsTest, StringHelpers)
{
    EXPECT_EQ(Utils::combineToString({}, ','), "");
    EXPECT_EQ(Utils::combineToString({"one"}, ','), "one");
    // An empty item keeps its separators, so the number of fields survives. A separator of '\0' in
    // the next check means that nothing is put between the items.
    EXPECT_EQ(Utils::combineToString({"a", "", "c"}, ';'), "a;;c");
    EXPECT_EQ(Utils::combineToString({"a", "b"}, '\0'), "ab");

    EXPECT_EQ(Utils::toLower("OPC.Tcp://Host"), "opc.tcp://host");

    EXPECT_TRUE(Utils::startsWith("Basic256Sha256", "basic256"));
    EXPECT_TRUE(Utils::startsWith("abc", ""));
    EXPECT_FALSE(Utils::startsWith("ab", "abc"));
    EXPECT_FALSE(Utils::startsWith("xabc", "abc"));

    // The second argument is a list of symbols tried in order, each removed at most once from the
    // end. With "/." the slash goes first and then the dot, leaving "path". With "./" the dot is
    // tried while the text still ends in a slash, so only the slash is removed.
    EXPECT_EQ(Utils::removeTrailingSymbol("abc//", "/"), "abc/");
    EXPECT_EQ(Utils::removeTrailingSymbol("path./", "/."), "path");
    EXPECT_EQ(Utils::removeTrailingSymbol("path./", "./"), "path.");
    EXPECT_EQ(Utils::removeTrailingSymbol("", "/"), "");

    EXPECT_EQ(Utils::escapeString("a,b;c", {',', ';'}, '\\'), "a\\,b\\;c");
    EXPECT_EQ(Utils::escapeString("a,b", {}, '\\'), "a,b");
    EXPECT_EQ(Utils::unEscapeEstring("a\\\\b", '\\'), "a\\b");
    // An escape sign at the very end has nothing to protect and is dropped.
    EXPECT_EQ(Utils::unEscapeEstring("a\\,b\\", '\\'), "a,b");
    // Escaping and unescaping gives the text back.
    const std::string text = "x,\\y;z";
    // The escape sign itself has to be in the set. Otherwise the backslash before y would stay
    // single and be lost on the way back, giving "x,y;z".
    EXPECT_EQ(Utils::unEscapeEstring(Utils::escapeString(text, {',', ';', '\\'}, '\\'), '\\'), text);
}

TEST(EndpointTextUtilsTest, LogLevelTexts)
{
    EXPECT_EQ(Utils::toString(spdlog::level::trace), "Trace");
    EXPECT_EQ(Utils::toString(spdlog::level::warn), "Warnings");
    EXPECT_EQ(Utils::toString(spdlog::level::err), "Errors");
    EXPECT_EQ(Utils::toString(spdlog::level::off), "Off");
    // Plain numbers are accepted as levels too. Off is 6 in spdlog, so 7 is the first number past
    // the end.
    EXPECT_EQ(Utils::toString(5), "Critical");
    EXPECT_EQ(Utils::toString(7), "Invalid");
    EXPECT_EQ(Utils::toString(-1), "Invalid");
}

TEST(EndpointTextUtilsTest, EnumerationTexts)
{
    using TEV::OpcUa::MessageSecurityMode;
    using TEV::OpcUa::SecurityMode;
    using TEV::OpcUa::SecurityPolicyId;
    using TEV::OpcUa::Variant;

    const std::vector<std::pair<uint32_t, std::string>> modes = {
        {0, "Invalid"}, {1, "None"}, {2, "Sign"}, {3, "Sign & Encrypt"}, {4, "Invalid"}};
    for (const auto& [value, text] : modes) {
        EXPECT_EQ(Utils::toString(static_cast<MessageSecurityMode>(value), "en"), text);
        // The language argument makes no difference: both codes give the English text.
        EXPECT_EQ(Utils::toString(static_cast<MessageSecurityMode>(value), "de"), text);
    }
    // A default SecurityMode stands for the strictest mode, not for None.
    EXPECT_EQ(Utils::toString(SecurityMode(), "en"), "Sign & Encrypt");
    EXPECT_EQ(Utils::toString(SecurityMode::noneSecureMode(), "en"), "None");

    EXPECT_EQ(Utils::toString(SecurityPolicyId::Basic256Sha256, true), "Basic256Sha256");
    EXPECT_EQ(Utils::toString(SecurityPolicyId::Basic256Sha256, false),
              "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    EXPECT_EQ(Utils::toString(SecurityPolicyId::None, false), "http://opcfoundation.org/UA/SecurityPolicy#None");
    // Invalid has no URI, so both forms give the same word, and so does a number outside the
    // enumeration such as 9.
    EXPECT_EQ(Utils::toString(SecurityPolicyId::Invalid, true), "Invalid");
    EXPECT_EQ(Utils::toString(SecurityPolicyId::Invalid, false), "Invalid");
    EXPECT_EQ(Utils::toString(static_cast<SecurityPolicyId>(9), false), "Invalid");

    // Unlike the modes above, a type number without a name comes back as its decimal digits, as 26
    // and 255 show.
    const std::vector<std::pair<int, std::string>> types = {
        {0, "Empty"},
        {12, "String"},
        {16, "XML Element"},
        {18, "Expanded Node Id"},
        {25, "Diagnostic Info"},
        {26, "26"},
        {30, "Complex Value"},
        {32, "Complex Type Filter"},
        {255, "255"},
    };
    for (const auto& [value, text] : types) {
        EXPECT_EQ(Utils::toString(static_cast<Variant::dataType>(value)), text);
    }
}

TEST(EndpointTextUtilsTest, Times)
{
    const auto before = std::chrono::steady_clock::now();
    const auto due = Utils::getTimeNowPlusMilliSeconds(250);
    EXPECT_GE(due - before, std::chrono::milliseconds(250));
    // The upper limit is the 250 ms plus ten seconds of slack for a slow machine.
    EXPECT_LT(due - before, std::chrono::milliseconds(10250));

    const std::string stamp = Utils::currentTimestamp();
    // The letter d stands for any digit and every other character for itself. The sizes are
    // compared first because the loop indexes both strings.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    ASSERT_EQ(stamp.size(), shape.size()) << stamp;
    for (size_t i = 0; i < shape.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char can have, hence the cast.
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i])
            << stamp;
    }

    // The smallest values of the two types are mapped onto each other as a special pair. They are
    // not the same instant: Boost's calendar begins in the year 1400, while the clock's minimum
    // depends on its tick.
    const boost::posix_time::ptime earliest(boost::posix_time::min_date_time);
    EXPECT_EQ(Utils::convert(earliest), std::chrono::system_clock::time_point::min());
    EXPECT_EQ(Utils::convert(std::chrono::system_clock::time_point::min()), earliest);

    // The time is taken as UTC. 4 May 2026 is day 20577 since 1970, or 1777852800 s; 13:07:45 adds
    // 47265 s and the 42000 microseconds add 42 ms, which gives the number below.
    const boost::posix_time::ptime moment(boost::gregorian::date(2026, 5, 4),
                                          boost::posix_time::time_duration(13, 7, 45) +
                                              boost::posix_time::microseconds(42000));
    const auto clockTime = Utils::convert(moment);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clockTime.time_since_epoch()).count(),
              1777900065042);
    EXPECT_EQ(Utils::convert(clockTime), moment);
}

} // namespace
