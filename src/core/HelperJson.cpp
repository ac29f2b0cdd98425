/*
 * Parses, prints, edits and reads RapidJSON values by member name. The typed setters build a value
 * and pass it to setMember, which insists on an object node and takes its memory from the root
 * document's allocator, so the node must belong to that root. The getters go through hasMember and
 * are lenient: a missing member or an unsuitable type gives an empty string, 0 or false. Type
 * misuse that RapidJSON itself detects ends in the handler at the bottom, which throws.
 */
#include "core/Helper.h"

#include <charconv>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace TEV::kzl {

namespace {

constexpr unsigned parseFlags = rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;

bool hasMember(const rapidjson::Value& node, const std::string& name, rapidjson::Value::ConstMemberIterator& member)
{
    // FindMember may be called on objects only, so other node types are answered here. The
    // iterator is set only for an object and is usable only when the result is true.
    if (!node.IsObject()) {
        return false;
    }
    // StringRef borrows the characters of the name without copying, which is enough for a lookup
    // that ends before the name goes away.
    member = node.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    return member != node.MemberEnd();
}

void requireObject(const rapidjson::Value& node)
{
    if (!node.IsObject()) {
        throw std::invalid_argument("JSON node is not an object");
    }
}

// Replaces the value of an existing member (dropping its former type) or appends a new member.
void setMember(rapidjson::Value& node, const std::string& name, rapidjson::Value&& value, rapidjson::Document& root)
{
    requireObject(node);
    auto member = node.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    if (member != node.MemberEnd()) {
        member->value = std::move(value);
        return;
    }
    // Unlike the lookup key above, this key stays in the document after the call, so its
    // characters are copied into the root's allocator. AddMember then moves key and value into the
    // node.
    rapidjson::Value key(name.data(), static_cast<rapidjson::SizeType>(name.size()), root.GetAllocator());
    node.AddMember(key, value, root.GetAllocator());
}

std::string shortestText(double value)
{
    char buffer[64];
    // Without a precision argument to_chars gives the shortest text that reads back as the same
    // double, so 2.50 becomes "2.5". It writes no terminating zero, hence the end pointer in the
    // next line.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

} // namespace

bool Helper::jsonFromString(const std::string& text, rapidjson::Document& document)
{
    // Empty text counts as a parse error, so it gives false rather than a null document.
    document.Parse<parseFlags>(text.data(), text.size());
    return !document.HasParseError();
}

std::string Helper::jsonToString(const rapidjson::Document& document)
{
    // The cast selects the overload for values; without it this function would call itself without
    // end.
    return jsonToString(static_cast<const rapidjson::Value&>(document));
}

std::string Helper::jsonToString(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    // The writer refuses NaN and infinity, which JSON cannot express. The half-written text is
    // then dropped and the result is empty.
    if (!value.Accept(writer)) {
        return {};
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

rapidjson::Value Helper::jsonText(const std::string& text, rapidjson::Document::AllocatorType& allocator)
{
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

void Helper::jsonSetString(rapidjson::Value& node, const std::string& name, const std::string& value,
                           rapidjson::Document& root)
{
    // The text is copied with its explicit length, so zero bytes inside it are kept and the
    // caller's string may go away afterwards.
    setMember(node, name,
              rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), root.GetAllocator()),
              root);
}

void Helper::jsonSetString(rapidjson::Document& root, const std::string& name, const std::string& value)
{
    // A Document is itself a Value, so the root serves both as the node to change and as the owner
    // of the allocator. The other overloads without a node argument work the same way.
    jsonSetString(root, name, value, root);
}

void Helper::jsonSetInt(rapidjson::Value& node, const std::string& name, int32_t value, rapidjson::Document& root)
{
    setMember(node, name, rapidjson::Value(value), root);
}

void Helper::jsonSetInt(rapidjson::Document& root, const std::string& name, int32_t value)
{
    jsonSetInt(root, name, value, root);
}

void Helper::jsonSetInt64(rapidjson::Value& node, const std::string& name, int64_t value, rapidjson::Document& root)
{
    setMember(node, name, rapidjson::Value(value), root);
}

void Helper::jsonSetInt64(rapidjson::Document& root, const std::string& name, int64_t value)
{
    jsonSetInt64(root, name, value, root);
}

void Helper::jsonSetFloat(rapidjson::Value& node, const std::string& name, float value, rapidjson::Document& root)
{
    rapidjson::Value number;
    // RapidJSON stores the float widened to double, so 0.1f is printed as about 0.10000000149, not
    // as 0.1.
    number.SetFloat(value);
    setMember(node, name, std::move(number), root);
}

void Helper::jsonSetFloat(rapidjson::Document& root, const std::string& name, float value)
{
    jsonSetFloat(root, name, value, root);
}

void Helper::jsonSetDouble(rapidjson::Value& node, const std::string& name, double value, rapidjson::Document& root)
{
    setMember(node, name, rapidjson::Value(value), root);
}

void Helper::jsonSetDouble(rapidjson::Document& root, const std::string& name, double value)
{
    jsonSetDouble(root, name, value, root);
}

void Helper::jsonSetBool(rapidjson::Value& node, const std::string& name, bool value, rapidjson::Document& root)
{
    setMember(node, name, rapidjson::Value(value), root);
}

void Helper::jsonSetBool(rapidjson::Document& root, const std::string& name, bool value)
{
    jsonSetBool(root, name, value, root);
}

bool Helper::jsonSetObjectNode(rapidjson::Value& node, const std::string& name, const std::string& text,
                               rapidjson::Document& root)
{
    requireObject(node);
    rapidjson::Document parsed;
    // Parsing comes before any change to the node, so invalid text leaves the node as it was. The
    // text may hold any JSON value, not just an object.
    if (!jsonFromString(text, parsed)) {
        return false;
    }
    rapidjson::Value key(name.data(), static_cast<rapidjson::SizeType>(name.size()), root.GetAllocator());
    // The parsed document owns its memory and frees it on return, so the tree is copied into the
    // root's allocator. Moving it instead would leave the node pointing at freed memory.
    rapidjson::Value copy(parsed, root.GetAllocator());
    node.AddMember(key, copy, root.GetAllocator());
    return true;
}

bool Helper::jsonSetObjectNode(rapidjson::Document& root, const std::string& name, const std::string& text)
{
    return jsonSetObjectNode(root, name, text, root);
}

std::string Helper::jsonGetString(const rapidjson::Value& node, const std::string& name)
{
    rapidjson::Value::ConstMemberIterator member;
    if (!hasMember(node, name, member)) {
        return {};
    }
    const rapidjson::Value& value = member->value;
    if (value.IsString()) {
        return std::string(value.GetString(), value.GetStringLength());
    }
    if (value.IsBool()) {
        return value.GetBool() ? "true" : "false";
    }
    // Integers are tried before the general number case because a double cannot hold every integer
    // above 2^53 exactly. The unsigned branch is reached only by values above the int64 maximum,
    // such as 18446744073709551615.
    if (value.IsInt64()) {
        return std::to_string(value.GetInt64());
    }
    if (value.IsUint64()) {
        return std::to_string(value.GetUint64());
    }
    if (value.IsNumber()) {
        return shortestText(value.GetDouble());
    }
    // Null, objects and arrays give the same empty text as a missing member.
    return {};
}

int32_t Helper::jsonGetInt(const rapidjson::Value& node, const std::string& name)
{
    rapidjson::Value::ConstMemberIterator member;
    if (!hasMember(node, name, member)) {
        return 0;
    }
    const rapidjson::Value& value = member->value;
    if (value.IsString()) {
        // Reads the leading integer and ignores what follows: "42abc" gives 42, "12.7" gives 12
        // and "abc" gives 0.
        std::istringstream stream(std::string(value.GetString(), value.GetStringLength()));
        int32_t number = 0;
        stream >> number; // out of range gives the nearest limit
        return number;
    }
    if (value.IsBool()) {
        return value.GetBool() ? 1 : 0;
    }
    // True only for integers that fit 32 bits. The numbers 3000000000 and 2.5 therefore give 0,
    // whereas the string "3000000000" gives 2147483647 through the branch above.
    if (value.IsInt()) {
        return value.GetInt();
    }
    return 0;
}

bool Helper::jsonGetBool(const rapidjson::Value& node, const std::string& name)
{
    rapidjson::Value::ConstMemberIterator member;
    if (!hasMember(node, name, member)) {
        return false;
    }
    const rapidjson::Value& value = member->value;
    if (value.IsString()) {
        const std::string text(value.GetString(), value.GetStringLength());
        // The comparison is case-sensitive. Other text is read as a number, so "2" gives true,
        // while "True" holds no digits and gives false.
        if (text == "true") {
            return true;
        }
        if (text == "false") {
            return false;
        }
        std::istringstream stream(text);
        int64_t number = 0;
        stream >> number;
        return number != 0;
    }
    if (value.IsBool()) {
        return value.GetBool();
    }
    if (value.IsInt()) {
        return value.GetInt() != 0;
    }
    return false;
}

void Helper::jsonRemoveNode(rapidjson::Document& document, const std::string& name)
{
    requireObject(document);
    // A name that is not present changes nothing. RemoveMember fills the gap with the last member,
    // so the order can change: removing a from a, b, c leaves c, b.
    document.RemoveMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
}

} // namespace TEV::kzl

// RapidJSON's checks call this (see the RAPIDJSON_ASSERT definition in the build): a JSON value
// used as something it is not becomes an exception that the caller's error handling answers,
// never an abort or a read of unrelated memory.
extern "C" [[noreturn]] void quarvo_json_assertion_failed(const char* file, int line)
{
    const std::string_view path(file);
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept.
    const std::string_view name = path.substr(path.find_last_of('/') + 1);
    throw std::logic_error("JSON value used as a type it does not have (" + std::string(name) + ":" +
                           std::to_string(line) + ")");
}
