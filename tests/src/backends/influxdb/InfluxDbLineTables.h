/*
 * Tables of values with the back end options, the tags text and the exact line-protocol text each
 * must give. A test loops over a table, builds a back end from the row's options and tags, and
 * compares its output with the row's line, so a new case needs only a new row. The lines depend on
 * the variable number, name and source time the tests use: changing those there breaks the rows
 * here.
 */
#pragma once

#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

#include <limits>
#include <string>
#include <vector>

namespace quarvo::test {

// A value written by a back end with the given options, variable 7 named "plant 1" with the tags
// text, its source time one second after the epoch: the exact line it gives.
struct InfluxLineCase {
    // Shown through SCOPED_TRACE when a row fails; the tags test prints the tags text instead.
    std::string name;
    TEV::OpcUa::Variant value;
    // A complete JSON object; options left out take the back end's defaults.
    std::string options;
    std::string tags;
    // Without a line end after the last line. An array written element by element gives several
    // lines, separated by a line feed.
    std::string line;
};

// A text as a string field holds it: quotes and backslashes escaped.
inline std::string influxString(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        // Only these two characters are escaped. A line break passes through unchanged, as the
        // JSON texts below need.
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    // The enclosing quotes are not included; the caller adds them.
    return escaped;
}

// By default numbers are converted to double and carry no suffix; with conversion off, integers
// end in i, or in u for unsigned ones on 2.x. The field t appears beside text in sv and holds the
// OPC UA built-in type number, such as 12 for String; for an array it is the type of the elements.
inline std::vector<InfluxLineCase> scalarLineCases()
{
    using TEV::OpcUa::Variant;
    // Left without its closing brace, so that a row can append more options; each row must close
    // the object itself.
    const std::string v1 = R"({"version":"1.8")";
    const std::string v2 = R"({"version":"2.0")";
    const std::string raw = R"(,"convertNumericValuesToDouble":false})";
    // The blank in the name is escaped, while the one at the end is the bare separator between
    // tags and fields.
    const std::string prefix = "plant\\ 1,n=temp ";
    // The largest uint64 does not fit the signed integer of 1.x, so its bits are written as -1i,
    // while 2.x keeps 18446744073709551615u. 4000000000 fits into 64 signed bits and only changes
    // its suffix. The string with a NUL is built with its length, since the literal would
    // otherwise end at the NUL. Status code 2148139008 has ten digits, so a decimalPrecision of 6
    // would damage it if it were applied.
    return {
        {"double converted", Variant(2.5), v1 + "}", "n=temp", prefix + "v=2.5,q=0i 1000"},
        {"int32 converted", Variant(int32_t(-3)), v1 + "}", "n=temp", prefix + "v=-3,q=0i 1000"},
        {"boolean converted", Variant(true), v1 + "}", "n=temp", prefix + "v=1,q=0i 1000"},
        {"empty converted", Variant(), v1 + "}", "n=temp", prefix + "v=0,q=0i 1000"},
        {"boolean raw", Variant(true), v1 + raw, "n=temp", prefix + "v=1,q=0i 1000"},
        {"sbyte raw", Variant(int8_t(-5)), v1 + raw, "n=temp", prefix + "v=-5i,q=0i 1000"},
        {"int64 raw", Variant(int64_t(-9000000000000000001)), v1 + raw, "n=temp",
         prefix + "v=-9000000000000000001i,q=0i 1000"},
        {"uint32 raw 1.x", Variant(uint32_t(4000000000u)), v1 + raw, "n=temp", prefix + "v=4000000000i,q=0i 1000"},
        {"uint32 raw 2.x", Variant(uint32_t(4000000000u)), v2 + raw, "n=temp", prefix + "v=4000000000u,q=0i 1000"},
        {"uint64 max 1.x", Variant(std::numeric_limits<uint64_t>::max()), v1 + raw, "n=temp",
         prefix + "v=-1i,q=0i 1000"},
        {"uint64 max 2.x", Variant(std::numeric_limits<uint64_t>::max()), v2 + raw, "n=temp",
         prefix + "v=18446744073709551615u,q=0i 1000"},
        {"float raw", Variant(0.5f), v1 + raw, "n=temp", prefix + "v=0.5,q=0i 1000"},
        {"empty raw", Variant(), v1 + raw, "n=temp", prefix + "v=0,q=0i 1000"},
        {"string", Variant(std::string("say \"hi\" \\o/")), v1 + "}", "n=temp",
         prefix + "sv=\"say \\\"hi\\\" \\\\o/\",t=12,q=0i 1000"},
        {"string with NUL", Variant(std::string("a\0b", 3)), v1 + "}", "n=temp",
         prefix + "sv=\"a" + std::string(1, '\0') + "b\",t=12,q=0i 1000"},
        {"precision", Variant(1.0 / 3), v1 + R"(,"decimalPrecision":6})", "n=temp", prefix + "v=0.333333,q=0i 1000"},
        {"ns precision", Variant(1.0), v1 + R"(,"precision":"ns"})", "n=temp", prefix + "v=1,q=0i 1000000000"},
        {"no status key", Variant(1.0), v1 + R"(,"fieldKeyStatus":""})", "n=temp", prefix + "v=1 1000"},
        {"no type key", Variant(std::string("x")), v1 + R"(,"fieldKeyDataType":""})", "n=temp",
         prefix + "sv=\"x\",q=0i 1000"},
        {"array as string", Variant(std::vector<double>{1, 2, 3}), v1 + "}", "n=temp",
         prefix + "sv=\"" + Variant(std::vector<double>{1, 2, 3}).toString(65535) + "\",t=11,q=0i 1000"},
        // A status code is its code, with every digit whatever the precision; its name beside it.
        {"status code raw 1.x", Variant(TEV::OpcUa::StatusCode::BadTimeout), v1 + raw, "n=temp",
         prefix + "v=2148139008i,sv=\"The operation timed out.\",t=19,q=0i 1000"},
        {"status code raw 2.x", Variant(TEV::OpcUa::StatusCode::BadTimeout), v2 + raw, "n=temp",
         prefix + "v=2148139008u,sv=\"The operation timed out.\",t=19,q=0i 1000"},
        {"status code converted", Variant(TEV::OpcUa::StatusCode::BadTimeout), v1 + R"(,"decimalPrecision":6})",
         "n=temp", prefix + "v=2148139008,sv=\"The operation timed out.\",t=19,q=0i 1000"},
        {"status code where values are JSON", Variant(TEV::OpcUa::StatusCode::BadTimeout),
         v1 + R"(,"storeAllTypesAsJson":true})", "n=temp",
         prefix + "v=2148139008,sv=\"The operation timed out.\",t=19,q=0i 1000"},
        {"status codes element by element",
         Variant(std::vector<TEV::OpcUa::StatusCode>{TEV::OpcUa::StatusCode::Good, TEV::OpcUa::StatusCode::BadTimeout}),
         R"({"version":"1.8","writeArraysAsSingleStringValue":false})", "n=temp",
         "plant\\ 1,n=temp,nIndex=[0] v=0,sv=\"Good\",t=19,q=0i 1000\n"
         "plant\\ 1,n=temp,nIndex=[1] v=2148139008,sv=\"The operation timed out.\",t=19,q=0i 1000"},
        {"array element by element", Variant(std::vector<double>{1.5, 2, 3}),
         R"({"version":"1.8","writeArraysAsSingleStringValue":false})", "n=temp",
         "plant\\ 1,n=temp,nIndex=[0] v=1.5,q=0i 1000\n"
         "plant\\ 1,n=temp,nIndex=[1] v=2,q=0i 1000\n"
         "plant\\ 1,n=temp,nIndex=[2] v=3,q=0i 1000"},
    };
}

// Values that plain text cannot hold whole, written as their JSON text (which has line breaks).
inline std::vector<InfluxLineCase> jsonTextLineCases()
{
    using TEV::OpcUa::Variant;
    const std::string v1 = R"({"version":"1.8")";
    const std::string prefix = "plant\\ 1,n=temp ";
    // An inner status code and a text give the JSON more than one member to escape.
    TEV::OpcUa::DiagnosticInfo diagnosticInfo;
    diagnosticInfo.additionalInfo = "more";
    diagnosticInfo.innerStatusCode = TEV::OpcUa::StatusCode::BadTimeout;
    // The status codes row spells its JSON out. The diagnostic info rows take theirs from toJson
    // itself, so they check the escaping, the type number 25 and the line around it, but not the
    // JSON's own content. Line breaks stay unescaped inside the quoted field, so one point spans
    // several lines of text.
    return {
        {"status codes as one text",
         Variant(std::vector<TEV::OpcUa::StatusCode>{TEV::OpcUa::StatusCode::Good, TEV::OpcUa::StatusCode::BadTimeout}),
         v1 + "}", "n=temp",
         prefix + "sv=\"[\n{\\\"Code\\\":0,\\\"Symbol\\\":\\\"Good\\\"},\n"
                  "{\\\"Code\\\":2148139008,\\\"Symbol\\\":\\\"The operation timed out.\\\"}]\n\",t=19,q=0i 1000"},
        {"diagnostic info", Variant(diagnosticInfo), v1 + "}", "n=temp",
         prefix + "sv=\"" + influxString(Variant(diagnosticInfo).toJson(nullptr, 0)) + "\",t=25,q=0i 1000"},
        {"diagnostic infos element by element", Variant(std::vector<TEV::OpcUa::DiagnosticInfo>{diagnosticInfo}),
         R"({"version":"1.8","writeArraysAsSingleStringValue":false})", "n=temp",
         "plant\\ 1,n=temp,nIndex=[0] sv=\"" + influxString(Variant(diagnosticInfo).toJson(nullptr, 0)) +
             "\",t=25,q=0i 1000"},
    };
}

// The tags text is split at commas and each piece at its equals sign. A first piece without one
// becomes the value of the key n; a later one becomes a key with the value Unknown. An empty text
// falls back to n=unknown followed by the variable number, here 7.
inline std::vector<InfluxLineCase> tagsLineCases()
{
    const std::string options = R"({"version":"1.8"})";
    const TEV::OpcUa::Variant one(1.0);
    return {
        {"one tag", one, options, "temp", "plant\\ 1,n=temp v=1,q=0i 1000"},
        {"later piece without =", one, options, "temp,site=north,lonely",
         "plant\\ 1,n=temp,site=north,lonely=Unknown v=1,q=0i 1000"},
        {"blanks", one, options, "a b=c d", "plant\\ 1,a\\ b=c\\ d v=1,q=0i 1000"},
        {"empty", one, options, "", "plant\\ 1,n=unknown7 v=1,q=0i 1000"},
    };
}

// Each of these writes one warning.
inline std::vector<InfluxLineCase> invalidUtf8LineCases()
{
    // The byte FF occurs nowhere in valid UTF-8. By default it is replaced by EF BF BD, the
    // replacement character; in hex the three bytes read 6162FF.
    const TEV::OpcUa::Variant bytes(std::string("ab\xFF", 3));
    // The same bad byte beside a quote: such a text goes to hex (61 22 FF) even without the option
    // for it.
    const TEV::OpcUa::Variant withQuote(std::string("a\"\xFF", 3));
    // Apart from the text, the line is that of any valid string: type 12 and status 0.
    const auto lineWith = [](const std::string& field) {
        return "plant\\ 1,n=temp sv=\"" + field + "\",t=12,q=0i 1000";
    };
    // A template receives the repaired text in place of {}, giving "bad: " and the text; one
    // without {} replaces the value altogether.
    return {
        {"repaired", bytes, R"({"version":"1.8"})", "n=temp", lineWith("ab\xEF\xBF\xBD")},
        {"quote gives hex", withQuote, R"({"version":"1.8"})", "n=temp", lineWith("6122FF")},
        {"hex with 0x", withQuote, R"({"version":"1.8","prefixStringsWrittenInHexFormatBy0x":true})", "n=temp",
         lineWith("0x6122FF")},
        {"hex by option", bytes, R"({"version":"1.8","writeInvalidUTF8StringsInHexFormat":true})", "n=temp",
         lineWith("6162FF")},
        {"template", bytes, R"({"version":"1.8","templateToWriteInvalidUTF8strings":"bad: {}"})", "n=temp",
         lineWith("bad: ab\xEF\xBF\xBD")},
        {"template without {}", bytes, R"({"version":"1.8","templateToWriteInvalidUTF8strings":"invalid"})", "n=temp",
         lineWith("invalid")},
        // Templates fmt cannot format are written as they stand, never thrown.
        {"two {}", bytes, R"({"version":"1.8","templateToWriteInvalidUTF8strings":"{} and {}"})", "n=temp",
         lineWith("{} and {}")},
        {"other braces", bytes, R"({"version":"1.8","templateToWriteInvalidUTF8strings":"{x} {}"})", "n=temp",
         lineWith("{x} {}")},
    };
}

} // namespace quarvo::test
