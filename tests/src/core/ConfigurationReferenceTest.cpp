// docs/configuration.md against what the program reads and writes: every "KZL_..." name in the
// sources must be in the page's table and every name there still read; every member of the
// template configuration file and of the instance file the program writes must be described.
#include "configuration/Instance.h"
#include "core/Helper.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> kzlNamesIn(const std::string& text, const std::regex& pattern)
{
    // Capture group 1 leaves out the surrounding quotes or backticks, and the set folds repeated
    // names into one. The iterators refer to the text and the pattern without copying them, so
    // both must outlive the loop.
    std::set<std::string> names;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern); match != std::sregex_iterator();
         ++match) {
        names.insert((*match)[1].str());
    }
    return names;
}

// The names the program's sources quote: the arguments of its environment look-ups.
std::set<std::string> kzlNamesReadBySources()
{
    // The name must fill the whole string literal: "KZL_A" matches, "KZL_A=1" does not. The raw
    // string needs its own delimiter because the pattern contains )" itself, which would end a
    // plain one.
    const std::regex quoted(R"re("(KZL_[A-Z0-9_]+)")re");
    std::set<std::string> names;
    for (const char* folder : {"src", "quarvo-logger", "OpcUaSdk"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::string(QUARVO_SOURCE_DIR) + "/" + folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) {
                continue;
            }
            std::string text;
            // readFileToString() returns an empty string on success. EXPECT is used because the
            // ASSERT macros cannot stand in a function that returns a value.
            EXPECT_TRUE(TEV::kzl::Helper::readFileToString(entry.path().string(), text).empty()) << entry.path();
            names.merge(kzlNamesIn(text, quoted));
        }
    }
    return names;
}

TEST(ConfigurationReferenceTest, EveryEnvironmentVariableIsDocumentedAndStillRead)
{
    std::string page;
    ASSERT_TRUE(
        TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/docs/configuration.md", page).empty());
    const auto table = page.find("## Environment variables");
    ASSERT_NE(table, std::string::npos);
    // Only the section from its heading up to the next "## " heading is searched, so a name
    // mentioned elsewhere on the page does not count. A "### " heading does not end it. If no
    // heading follows, find() gives npos, the length becomes huge, and substr() stops at the end
    // of the page.
    const std::set<std::string> documented =
        kzlNamesIn(page.substr(table, page.find("\n## ", table + 1) - table), std::regex(R"re(`(KZL_[A-Z0-9_]+)`)re"));
    const std::set<std::string> read = kzlNamesReadBySources();
    // Without this floor, a scan that found nothing would let the first loop pass without checking
    // a name.
    ASSERT_GE(read.size(), 10u) << "the sources' environment look-ups were not found";
    for (const auto& name : read) {
        EXPECT_TRUE(documented.count(name)) << name << " is read by the program but not in docs/configuration.md";
    }
    for (const auto& name : documented) {
        EXPECT_TRUE(read.count(name)) << name << " is in docs/configuration.md but the program no longer reads it";
    }
}

std::string configurationPage()
{
    std::string page;
    EXPECT_TRUE(
        TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/docs/configuration.md", page).empty());
    return page;
}

// The template's members as the page names them: "server.ipAddress", "timeSeriesDataBases".
void templateMemberNames(const rapidjson::Value& object, const std::string& prefix, std::vector<std::string>& names)
{
    for (const auto& member : object.GetObject()) {
        const std::string name = prefix + member.name.GetString();
        // Nested objects add their own name and a dot to the prefix, and only their leaves are
        // listed. The top-level "configDb" is the exception and counts as one name; the comparison
        // uses the full dotted name, so a "configDb" deeper down would still be opened. Arrays are
        // leaves too, while an empty object yields no name.
        if (member.value.IsObject() && name != "configDb") {
            templateMemberNames(member.value, name + ".", names);
        } else {
            names.push_back(name);
        }
    }
}

TEST(ConfigurationReferenceTest, EveryMemberOfTheTemplateIsDocumented)
{
    const std::string page = configurationPage();
    std::string text;
    ASSERT_TRUE(
        TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/config.json", text).empty());
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(text.c_str()).HasParseError());
    std::vector<std::string> names;
    templateMemberNames(document, "", names);
    ASSERT_GE(names.size(), 10u);
    for (const auto& name : names) {
        // The backticks on both sides demand the exact name: `server.port` on the page does not
        // satisfy a search for `port`.
        EXPECT_NE(page.find("`" + name + "`"), std::string::npos) << name << " of the template is not described";
    }
}

TEST(ConfigurationReferenceTest, EveryMemberOfTheInstanceFileIsDocumented)
{
    const std::string page = configurationPage();
    Instance instance;
    rapidjson::Document document(rapidjson::kObjectType);
    // A default Instance is enough, since only the member names matter and not their values. The
    // document starts out as an object so that members can be added to it.
    ASSERT_TRUE(instance.toJson(document, document, true));
    ASSERT_GE(document.MemberCount(), 20u);
    // Unlike the template check, this looks at top-level members only and does not descend into
    // nested objects.
    for (const auto& member : document.GetObject()) {
        const std::string name = member.name.GetString();
        EXPECT_NE(page.find("`" + name + "`"), std::string::npos) << name << " of the instance file is not described";
    }
}

} // namespace
