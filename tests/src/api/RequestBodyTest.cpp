/*
 * Checks how a JSON request body is parsed and held against a list of permitted members and their
 * types. One such list serves both tests: the first runs whole bodies through the reader, the
 * second checks the objects inside an accepted body one by one. A good body yields no status and
 * leaves the response text empty; a refused one yields 400 and a complete error reply. The reader
 * looks only at the outermost members, so nested objects need their own check afterwards.
 */
#include "api/RequestBody.h"

#include <gtest/gtest.h>

namespace {

// The members of a made-up entity set: each type once, and one member of two types.
const std::vector<BodyMember> members = {
    {"name", JsonType::String},
    {"id", JsonType::Integer},
    {"rate", JsonType::Number},
    {"on", JsonType::Boolean},
    {"opts", JsonType::Object},
    {"list", JsonType::Array},
    {"key", JsonType::String | JsonType::Integer},
};

// The message is pasted in unescaped, so callers must write it as it stands inside JSON, with a
// backslash before each quote. Replies are compared as whole texts, indentation included.
std::string error(const std::string& message)
{
    return "{\n    \"error\": {\n        \"code\": \"400\",\n        \"message\": \"" + message + "\"\n    }\n}";
}

TEST(RequestBodyTest, Table)
{
    struct Case {
        std::string body;
        // Empty when the body is good.
        std::string message;
    };
    // Integer spans the signed minimum to the unsigned 64-bit maximum but not 1.5, while Number
    // takes both 5 and 0.5. Names are case-sensitive, and an unknown member is refused even when
    // null. The object itself is one level of nesting, so maximumDepth - 1 brackets just reach the
    // limit and fail only by their type; one more is refused as unparsable.
    const std::vector<Case> cases = {
        {R"({})", ""},
        {R"({"name": "a", "id": 7, "rate": 0.5, "on": true, "opts": {"x": [1]}, "list": [], "key": 3})", ""},
        {R"({"rate": 5, "key": "k", "id": -9223372036854775808})", ""},
        {R"({"id": 18446744073709551615})", ""},
        // null counts as absent.
        {R"({"name": null, "id": null})", ""},
        // Comments and trailing commas, as the configuration files have them.
        {"{\"name\": \"a\", /* note */ }", ""},
        {"", "Failed to parse the request body."},
        {"{", "Failed to parse the request body."},
        {"{\"name\": \"a\"} x", "Failed to parse the request body."},
        {"{\"name\": \"\\ud800\"}", "Failed to parse the request body."},
        {"[1]", "Request body must be a JSON object."},
        {"\"text\"", "Request body must be a JSON object."},
        {"null", "Request body must be a JSON object."},
        {"12", "Request body must be a JSON object."},
        {R"({"name": 5})", "Field \\\"name\\\" has an invalid type."},
        {R"({"id": "5"})", "Field \\\"id\\\" has an invalid type."},
        {R"({"id": 1.5})", "Field \\\"id\\\" has an invalid type."},
        {R"({"rate": "1"})", "Field \\\"rate\\\" has an invalid type."},
        {R"({"on": 1})", "Field \\\"on\\\" has an invalid type."},
        {R"({"opts": []})", "Field \\\"opts\\\" has an invalid type."},
        {R"({"list": {}})", "Field \\\"list\\\" has an invalid type."},
        {R"({"key": true})", "Field \\\"key\\\" has an invalid type."},
        {R"({"name": "a", "Name": "b"})", "Unknown field \\\"Name\\\"."},
        {R"({"id": 1, "extra": null})", "Unknown field \\\"extra\\\"."},
        // Nesting deeper than the limit is refused before parsing; as deep as the limit is read.
        {"{\"opts\": " + std::string(RequestBody::maximumDepth - 1, '[') +
             std::string(RequestBody::maximumDepth - 1, ']') + "}",
         "Field \\\"opts\\\" has an invalid type."},
        {"{\"opts\": " + std::string(RequestBody::maximumDepth, '[') + std::string(RequestBody::maximumDepth, ']') +
             "}",
         "Failed to parse the request body."},
        {std::string(100000, '['), "Failed to parse the request body."},
        // Brackets inside strings do not count.
        {"{\"name\": \"" + std::string(1000, '[') + "\\\"\"}", ""},
    };
    for (const auto& testCase : cases) {
        // Cut to 100 characters, because one row is 100000 brackets long.
        SCOPED_TRACE(testCase.body.substr(0, 100));
        // Fresh for each row, so that nothing left by an earlier body can satisfy a check.
        rapidjson::Document document;
        std::string responseBody;
        const auto status = RequestBody::read(testCase.body, members, document, responseBody);
        if (testCase.message.empty()) {
            EXPECT_FALSE(status.has_value()) << responseBody;
            EXPECT_TRUE(responseBody.empty());
            EXPECT_TRUE(document.IsObject());
        } else {
            EXPECT_EQ(status, 400u);
            EXPECT_EQ(responseBody, error(testCase.message));
        }
    }
}

// An object nested in a body is checked like the body, its members named by their path, and loses
// its null members too.
TEST(RequestBodyTest, NestedObjects)
{
    rapidjson::Document document;
    std::string responseBody;
    // Accepted although two elements are faulty: for "list" the reader only asks whether it is an
    // array.
    ASSERT_FALSE(RequestBody::read(R"({"list": [{"id": 1, "name": null}, {"id": -1}, {"id": "x"}, {"other": 1}]})",
                                   members, document, responseBody));
    // A reference into the document, so the null member that checkMembers removes is gone from the
    // document itself.
    auto& list = document["list"];
    EXPECT_FALSE(RequestBody::checkMembers(list[0], members, "list[0].", responseBody));
    EXPECT_FALSE(list[0].HasMember("name"));
    // The type Integer alone would let -1 pass; the sign is judged here, and the message speaks of
    // the value instead of the type.
    EXPECT_EQ(RequestBody::checkUnsigned(list[1], {{"id", 5}}, responseBody, "list[1]."), 400u);
    EXPECT_EQ(responseBody, error("Field \\\"list[1].id\\\" has an invalid value."));
    // The same response text is used again: each refusal replaces the earlier reply and does not
    // append to it.
    EXPECT_EQ(RequestBody::checkMembers(list[2], members, "list[2].", responseBody), 400u);
    EXPECT_EQ(responseBody, error("Field \\\"list[2].id\\\" has an invalid type."));
    EXPECT_EQ(RequestBody::checkMembers(list[3], members, "list[3].", responseBody), 400u);
    EXPECT_EQ(responseBody, error("Unknown field \\\"list[3].other\\\"."));
}

} // namespace
