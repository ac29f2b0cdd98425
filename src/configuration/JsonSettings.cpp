/*
 * Reads and writes named options inside one JSON object that is held as text in `json`. No parsed
 * form is kept between calls, so `json` may also be assigned directly, as Instance::fromJson does.
 * Getters look the option up with findOption and fall back to false, 0 or an empty string; setters
 * parse with loadObject, change the object through replaceAtEnd and store its new text. An absent
 * option and a stored 0 look alike to a getter, and hasOption tells them apart.
 */
#include "configuration/JsonSettings.h"

#include <iostream>
#include <sstream>

#include <rapidjson/document.h>
#include <utf8.h>

#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

// The member of a parsed object, or nullptr when the text is empty, does not parse, is no object
// or has no member of that name.
const rapidjson::Value* findOption(const std::string& text, const std::string& name, rapidjson::Document& document)
{
    // The object test guards FindMember, which may be called on an object only.
    if (text.empty() || !Helper::jsonFromString(text, document) || !document.IsObject()) {
        return nullptr;
    }
    const auto member = document.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    // The result points into `document`, so the caller owns the document and has to keep it alive
    // while using the value.
    return member == document.MemberEnd() ? nullptr : &member->value;
}

// The object a writer changes: the parsed text, or an empty object when the text is not one.
bool loadObject(const std::string& text, rapidjson::Document& document)
{
    if (!text.empty() && Helper::jsonFromString(text, document) && document.IsObject()) {
        return true;
    }
    // Text that is no object, such as [1], is dropped here, so a setter starts afresh with its own
    // option.
    document.SetObject();
    return false;
}

void eraseFirst(rapidjson::Document& document, const std::string& name)
{
    const auto member = document.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    if (member != document.MemberEnd()) {
        document.EraseMember(member); // keeps the order of the members behind it
    }
}

// Erases the first member of that name and appends the new value at the end of the object.
void replaceAtEnd(rapidjson::Document& document, const std::string& name, rapidjson::Value&& value)
{
    eraseFirst(document, name);
    // The name is copied into the document's allocator, because the member must not depend on the
    // caller's string.
    rapidjson::Value key(name.data(), static_cast<rapidjson::SizeType>(name.size()), document.GetAllocator());
    document.AddMember(key, value, document.GetAllocator());
}

// Reading skips leading blanks and stops at the first character that does not fit: " 42 ms" gives
// 42 as a number, and "my db" gives "my" as a string.
template <typename Number>
Number extract(const std::string& text)
{
    std::istringstream stream(text);
    Number value{};
    stream >> value; // nothing readable gives 0, out of range the nearest limit
    return value;
}

// Counts code points, so a two-byte letter is one character. The validity test comes first because
// utf8::distance throws on broken text, for which bytes are counted.
size_t characterCount(const std::string& text)
{
    return utf8::is_valid(text.begin(), text.end()) ? static_cast<size_t>(utf8::distance(text.begin(), text.end()))
                                                    : text.size();
}

// Keeps the part behind the last slash: "a/b.cpp" and 12 give "b.cpp/12".
std::string sourceLocation(const char* fileName, int line)
{
    std::string file = fileName;
    const size_t slash = file.find_last_of('/');
    if (slash != std::string::npos) {
        file.erase(0, slash + 1);
    }
    return file + "/" + std::to_string(line);
}

} // namespace

bool JsonSettings::hasOption(const std::string& name) const
{
    rapidjson::Document document;
    // An option whose value is null counts as present.
    return findOption(json, name, document) != nullptr;
}

bool JsonSettings::getOptionBool(const std::string& name) const
{
    rapidjson::Document document;
    const rapidjson::Value* value = findOption(json, name, document);
    if (value == nullptr) {
        return false;
    }
    if (value->IsString()) {
        // Exactly "true" counts; "True" and "1" give false.
        return std::string(value->GetString(), value->GetStringLength()) == "true";
    }
    if (value->IsBool()) {
        return value->GetBool();
    }
    if (value->IsInt64()) {
        return value->GetInt64() != 0;
    }
    // Reached by integers above the signed 64-bit range. A fraction such as 0.5 matches neither
    // test and gives false.
    if (value->IsUint64()) {
        return value->GetUint64() != 0;
    }
    return false;
}

int JsonSettings::getOptionInt(const std::string& name) const
{
    rapidjson::Document document;
    const rapidjson::Value* value = findOption(json, name, document);
    if (value == nullptr) {
        return 0;
    }
    if (value->IsString()) {
        return extract<int>(std::string(value->GetString(), value->GetStringLength()));
    }
    if (value->IsBool()) {
        return value->GetBool() ? 1 : 0;
    }
    // A number with a fraction or beyond the range of int gives 0; it is neither rounded nor cut.
    return value->IsInt() ? value->GetInt() : 0;
}

unsigned int JsonSettings::getOptionUInt(const std::string& name) const
{
    rapidjson::Document document;
    const rapidjson::Value* value = findOption(json, name, document);
    if (value == nullptr) {
        return 0;
    }
    if (value->IsString()) {
        return extract<unsigned int>(std::string(value->GetString(), value->GetStringLength()));
    }
    if (value->IsBool()) {
        return value->GetBool() ? 1U : 0U;
    }
    // A JSON number below zero, such as -1, gives 0 here.
    return value->IsUint() ? value->GetUint() : 0U;
}

std::string JsonSettings::getOptionString(const std::string& name) const
{
    rapidjson::Document document;
    const rapidjson::Value* value = findOption(json, name, document);
    if (value == nullptr) {
        return {};
    }
    if (value->IsString()) {
        return std::string(value->GetString(), value->GetStringLength());
    }
    if (value->IsBool()) {
        return value->GetBool() ? "true" : "false";
    }
    // Integers are handled before the general number case so that all their digits are kept.
    if (value->IsInt64()) {
        return std::to_string(value->GetInt64());
    }
    if (value->IsUint64()) {
        return std::to_string(value->GetUint64());
    }
    if (value->IsNumber()) {
        std::ostringstream stream;
        // The stream's default is six significant digits: 1234567.5 becomes "1.23457e+06".
        stream << value->GetDouble();
        return stream.str();
    }
    return {};
}

template <>
std::string JsonSettings::getOption<std::string>(const std::string& name) const
{
    // Gives the first word only, unlike getOptionString, which returns the whole text.
    return extract<std::string>(getOptionString(name));
}

template <>
double JsonSettings::getOption<double>(const std::string& name) const
{
    rapidjson::Document document;
    const rapidjson::Value* value = findOption(json, name, document);
    if (value == nullptr) {
        return 0.0;
    }
    if (value->IsNumber()) {
        return value->GetDouble(); // the number itself, not its six-digit text
    }
    if (value->IsString()) {
        return extract<double>(std::string(value->GetString(), value->GetStringLength()));
    }
    return 0.0;
}

void JsonSettings::setOptionBool(const std::string& name, const bool& value)
{
    rapidjson::Document document;
    loadObject(json, document);
    // A changed option moves to the end of the object, so setting it alters the order even when
    // the value is the same.
    replaceAtEnd(document, name, rapidjson::Value(value));
    json = Helper::jsonToString(document);
}

void JsonSettings::setOptionInt(const std::string& name, const int& value)
{
    rapidjson::Document document;
    loadObject(json, document);
    replaceAtEnd(document, name, rapidjson::Value(value));
    json = Helper::jsonToString(document);
}

void JsonSettings::setOptionUInt(const std::string& name, const unsigned int& value)
{
    rapidjson::Document document;
    loadObject(json, document);
    replaceAtEnd(document, name, rapidjson::Value(value));
    json = Helper::jsonToString(document);
}

void JsonSettings::setOptionString(const std::string& name, const std::string& value)
{
    rapidjson::Document document;
    // Empty text is the normal start of settings without options and is not reported; other text
    // that is no object is.
    if (!loadObject(json, document) && !json.empty()) {
        // The old text may hold secrets (tokens, passwords): only its length is shown.
        std::cout << "Failed to parse TSDB settings (string value [" << characterCount(json) << " characters]) at "
                  << sourceLocation(__FILE__, __LINE__) << std::endl;
    }
    // The explicit length keeps text with a zero byte in it whole, and the allocator makes the
    // document hold its own copy.
    replaceAtEnd(
        document, name,
        rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), document.GetAllocator()));
    json = Helper::jsonToString(document);
}

bool JsonSettings::removeOption(const std::string& name)
{
    rapidjson::Document document;
    loadObject(json, document);
    const auto member = document.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    if (member == document.MemberEnd()) {
        // Also the way out for text that is no object, since loadObject then yields an empty one;
        // `json` stays as it was.
        return false;
    }
    document.EraseMember(member);
    json = Helper::jsonToString(document);
    return true;
}
