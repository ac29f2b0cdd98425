#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

namespace Botan {
class X509_Certificate;
class X509_DN;
} // namespace Botan

namespace TEV::OpcUa {
class ClientConfiguration;
class ExpandedComplexValue;
class Variant;
} // namespace TEV::OpcUa

namespace TEV::kzl {

// Raised by the Base64 decoders for text that is not padded standard Base64.
class Base64DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stateless helpers shared by every part of the application. All functions are static and may run
// on any thread at the same time.
class Helper {
public:
    // ---- JSON documents ----
    // Parses with comments and trailing commas allowed; exactly one root value.
    static bool jsonFromString(const std::string& text, rapidjson::Document& document);
    // Pretty form: four blanks per level, one member per line, no final line break.
    static std::string jsonToString(const rapidjson::Document& document);
    static std::string jsonToString(const rapidjson::Value& value);
    // A JSON string holding a copy of `text`.
    static rapidjson::Value jsonText(const std::string& text, rapidjson::Document::AllocatorType& allocator);

    // Setters replace an existing member's value (whatever its type was) or append a new member.
    // Values are allocated from `root`, the document that owns `node`.
    static void jsonSetString(rapidjson::Value& node, const std::string& name, const std::string& value,
                              rapidjson::Document& root);
    static void jsonSetString(rapidjson::Document& root, const std::string& name, const std::string& value);
    static void jsonSetInt(rapidjson::Value& node, const std::string& name, int32_t value, rapidjson::Document& root);
    static void jsonSetInt(rapidjson::Document& root, const std::string& name, int32_t value);
    static void jsonSetInt64(rapidjson::Value& node, const std::string& name, int64_t value, rapidjson::Document& root);
    static void jsonSetInt64(rapidjson::Document& root, const std::string& name, int64_t value);
    static void jsonSetFloat(rapidjson::Value& node, const std::string& name, float value, rapidjson::Document& root);
    static void jsonSetFloat(rapidjson::Document& root, const std::string& name, float value);
    static void jsonSetDouble(rapidjson::Value& node, const std::string& name, double value, rapidjson::Document& root);
    static void jsonSetDouble(rapidjson::Document& root, const std::string& name, double value);
    static void jsonSetBool(rapidjson::Value& node, const std::string& name, bool value, rapidjson::Document& root);
    static void jsonSetBool(rapidjson::Document& root, const std::string& name, bool value);

    // Appends a deep copy of the parsed `text` under `name` (an existing member of that name is
    // not looked for); false and no change when the text does not parse.
    static bool jsonSetObjectNode(rapidjson::Value& node, const std::string& name, const std::string& text,
                                  rapidjson::Document& root);
    static bool jsonSetObjectNode(rapidjson::Document& root, const std::string& name, const std::string& text);

    // Lenient getters: any member type gives a value, never an error.
    static std::string jsonGetString(const rapidjson::Value& node, const std::string& name);
    static int32_t jsonGetInt(const rapidjson::Value& node, const std::string& name);
    // Strings "true" and "false" are read as those values; other strings as numbers (non-zero is
    // true, no number is false).
    static bool jsonGetBool(const rapidjson::Value& node, const std::string& name);

    static void jsonRemoveNode(rapidjson::Document& document, const std::string& name);

    // ---- Strings ----
    static std::string& stringToLowerCase(std::string& text);
    // Splits at `delimiter` outside single quotes and not preceded by `escapeCharacter`; quotes
    // and escapes stay in the pieces; after `maxTimes` cuts (0: no limit) the rest is the last piece.
    static std::vector<std::string> splitString(const std::string& text, char delimiter, uint16_t maxTimes = 0,
                                                char escapeCharacter = '\0');
    static std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);
    static std::string escapeString(const std::string& text, const std::set<char>& characters, char escapeCharacter);
    static std::string unEscapeEstring(const std::string& text, char escapeCharacter);
    // Invalid UTF-8 sequences become U+FFFD; zero bytes stay as they are.
    static std::string replaceInvalidSymbols(const std::string& text);
    // Replaces every occurrence of `from` from left to right; replaced text is not searched again
    // and an empty `from` leaves the text as it is.
    static void replaceAll(std::string& text, const std::string& from, const std::string& to);
    // The text without its blanks (' ') when `remove` is set, else as it is.
    static std::string withoutBlanks(std::string text, bool remove);
    static bool isValidUtf8(const std::string& text);

    // ---- Numbers ----
    static uint32_t toUInt32(const std::string& text);
    template <typename T>
    static T fromString(const std::string& text)
    {
        std::istringstream stream(text);
        T value{};
        // Standard formatted input: nothing readable gives 0, an out-of-range number its limit.
        stream >> value;
        return value;
    }
    template <typename T>
    static std::string toString(const T& value)
    {
        return std::to_string(value);
    }

    // ---- Files and folders ----
    static bool fileExists(const std::string& path);
    // Not set (0) when the file does not exist.
    static TEV::OpcUa::DateTime getFileModifiedTime(const std::string& path);
    static std::string combinePath(const std::string& first, const std::string& second);
    static std::string getParentFolder(const std::string& path);
    // The part of `path` after its last '/': the name of a source file for log lines.
    static const char* sourceFileName(const char* path);
    static std::string changeFileExtension(const std::string& fileName, const std::string& newExtension);
    // Sum of the sizes of all regular files below `folder`; an error text, empty on success.
    static std::string getFolderSize(const std::string& folder, uint64_t& size);
    // Refuses an existing destination; file-system errors while copying are thrown.
    static TEV::OpcUa::OperationResult copyDirectory(const std::string& source, const std::string& destination);
    static std::string readFileToString(const std::string& fileName, std::string& content);

    // ---- Codecs, environment, texts ----
    static std::string urlEncode(const std::string& text);
    static bool urlDecode(const std::string& text, std::string& result);
    static std::string base64encode(const std::string& text);
    static std::string base64encode(const std::vector<uint8_t>& bytes);
    // Throw Base64DecodingError for anything but padded standard Base64 (no blanks, no line breaks).
    static std::string base64decode(const std::string& text);
    static std::vector<uint8_t> base64decodeToBytes(const std::string& text);

    // The variable's value when set (also when set to an empty value), else the default; an empty
    // result becomes the default when `ifEmptySetToDefault` is set and a default is given.
    static std::string getEnvironmentVariable(const std::string& name,
                                              const std::optional<std::string>& defaultValue = std::nullopt,
                                              bool ifEmptySetToDefault = false);

    static std::string toFormattedDuration(uint32_t milliseconds);
    // Milliseconds from `start` to now.
    static int64_t millisecondsSince(const TEV::OpcUa::DateTime& start);

    // The REST error body {"error": {"code": "<code>", "message": "<message>"}}.
    static uint32_t odataErrorMessage(const std::string& message, uint32_t httpStatus, std::string& body);
    static std::string toOdataErrorMessage(const std::string& message, uint32_t code);

    // ---- Secrets and password hashes ----
    static std::string encrypt(const std::string& secret);
    static std::string decrypt(const std::string& stored);
    static bool isEncrypted(const std::string& value);
    static std::string getHash(const std::string& secret, const std::string& salt);
    static bool check_hash(const std::string& secret, const std::string& salt, const std::string& hash);
    static std::string generateSalt(uint64_t length);

    // ---- OPC UA client settings ----
    // Reads a server record's JSON client settings into `clientConfig`: overwrites what the text
    // names and the fields that have defaults, leaves every other field as the caller set it.
    // Text that is not a JSON object gives BadInvalidArgument and leaves the configuration as it was.
    static TEV::OpcUa::OperationResult
    fromJsonStringToClientConfiguration(const std::string& jsonString, TEV::OpcUa::ClientConfiguration& clientConfig,
                                        const std::string& defaultSessionName, const std::string& sessionNamePostfix);

    // ---- Certificate descriptions ----
    // The values are allocated from `document`; the caller adds them to it.
    static rapidjson::Value toJson(rapidjson::Document& document, const Botan::X509_Certificate& certificate);
    static rapidjson::Value toJson(rapidjson::Document& document, const Botan::X509_DN& name);
    // The first certificate's description, each one nesting the next under "Issuer Certificate".
    static rapidjson::Value toJson(rapidjson::Document& document,
                                   const std::vector<std::shared_ptr<Botan::X509_Certificate>>& certificates);

    // ---- Member settings of structured values ----
    // Compact JSON text with the default logging settings of every member of the structure.
    static std::string
    composeJsonConfigForMembers(const std::shared_ptr<TEV::OpcUa::ExpandedComplexValue>& expandedValue);
};

// Appends the members (no braces) of one member's entry of the member settings text.
void composeJsonConfigForMember(std::ostream& stream, const std::string& name, const TEV::OpcUa::Variant& memberValue);

} // namespace TEV::kzl
