// The API reference in docs/rest-api.md against the entity sets the program serves: a set that is
// served but has no section with an example, or whose row no longer accepts its own name, fails here.
#include "api/EntitySets.h"

#include "browse/Browser.h"
#include "browse/BrowserManager.h"
#include "core/Helper.h"
#include "support/BrowserTestSupport.h"
#include "support/PythonRunnerTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every name written in backquotes on a heading line of the page, with the text of its section.
std::map<std::string, std::string> sectionsByName()
{
    std::string page;
    EXPECT_TRUE(TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/docs/rest-api.md", page).empty());
    std::map<std::string, std::string> sections;
    std::vector<std::string> current;
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind('#', 0) != 0) {
            for (const auto& name : current) {
                sections[name] += line + "\n";
            }
            continue;
        }
        current.clear();
        for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
            const size_t close = line.find('`', open + 1);
            if (close == std::string::npos) {
                break;
            }
            current.push_back(line.substr(open + 1, close - open - 1));
            sections[current.back()];
            open = close + 1;
        }
    }
    return sections;
}

// A section shows a request and its answer: an indented curl command line.
bool hasExample(const std::string& section) { return section.find("    $ curl ") != std::string::npos; }

TEST(RestApiReferenceTest, EveryServedEntitySetHasASection)
{
    const auto documented = sectionsByName();
    ASSERT_FALSE(documented.empty()) << "docs/rest-api.md has no headings naming entity sets";
    for (const auto& set : getEntitySets()) {
        ASSERT_FALSE(set.names.empty());
        for (const std::string_view name : set.names) {
            EXPECT_TRUE(set.matches(name)) << "GET row named " << name << " does not take its own name";
            const auto section = documented.find(std::string(name));
            ASSERT_NE(section, documented.end()) << "GET /odata/" << name << " has no section";
            EXPECT_TRUE(hasExample(section->second)) << "the section of " << name << " shows no example";
        }
    }
    for (const auto& set : postEntitySets()) {
        ASSERT_FALSE(set.names.empty());
        for (const std::string_view name : set.names) {
            EXPECT_TRUE(set.matches(name)) << "POST row named " << name << " does not take its own name";
            const auto section = documented.find(std::string(name));
            ASSERT_NE(section, documented.end()) << "POST /odata/" << name << " has no section";
            EXPECT_TRUE(hasExample(section->second)) << "the section of " << name << " shows no example";
        }
    }
}

// The routes outside /odata are dispatched by the router's own path tests, not by a table.
TEST(RestApiReferenceTest, RoutesOutsideTheEntitySetsHaveASection)
{
    const auto documented = sectionsByName();
    for (const char* route : {"/grafana/", "/grafana/search", "/grafana/query", "/log/", "/cert/", "/download/"}) {
        const auto section = documented.find(route);
        ASSERT_NE(section, documented.end()) << route << " has no section";
        EXPECT_TRUE(hasExample(section->second)) << "the section of " << route << " shows no example";
    }
}

// The filter script of the scripts section as a user posts it, run as the variable filter of a
// real walk over the test server's plant: it works, and selects what its description says.
TEST(RestApiReferenceTest, TheScriptExampleFilesWhatItDescribes)
{
    const auto documented = sectionsByName();
    const auto section = documented.find("scripts");
    ASSERT_NE(section, documented.end());
    const std::string& text = section->second;
    const size_t command = text.find("    $ curl -s -H \"$AUTH\" -d '{\"type\":2");
    ASSERT_NE(command, std::string::npos) << "the scripts section shows no variable filter being added";
    const size_t begin = text.find('\'', command) + 1;
    const size_t end = text.find('\'', begin);
    const auto body = nlohmann::json::parse(text.substr(begin, end - begin), nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("code")) << text.substr(begin, end - begin);
    EXPECT_EQ(body["description"], "variables whose name begins with Tank");
    Script variableFilter;
    variableFilter.name = body["name"];
    variableFilter.code = body["code"];
    // The README shows the same script as a file.
    std::string readme;
    ASSERT_TRUE(TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/README.md", readme).empty());
    EXPECT_NE(readme.find("```python\n" + variableFilter.code + "```\n"), std::string::npos)
        << "the README's filter script differs from the API reference's";

    ASSERT_TRUE(quarvo::test::readyRunner());
    quarvo::test::NodeOpcUaServer server(quarvo::test::plantServerOptions());
    std::set<std::string> filed;
    {
        auto browser = TEV::kzl::BrowserManager::GetInstance()->CreateBrowser(spdlog::level::info);
        TEV::kzl::BrowserManager::GetInstance()->RemoveBrowser(browser->GetTransactionId());
        browser->addNew = true;
        TEV::OpcUa::NodeId start;
        ASSERT_TRUE(start.parse("ns=1;s=Plant"));
        ASSERT_TRUE(
            browser->Start(start, Script(), variableFilter, quarvo::test::browseConnection(server.endpointUrl()))
                .isGood());
        ASSERT_TRUE(quarvo::test::reachesState(*browser, TEV::kzl::Browser::BrowseCompleted, std::chrono::seconds(60)))
            << browser->GetStatus().errorMessage;
        for (const auto& variable : browser->GetVariablesToAdd()) {
            filed.insert(variable.opcNodeId);
        }
    }
    std::set<std::string> tanks;
    for (int index = 1; index <= 7; ++index) {
        tanks.insert("ns=1;s=Plant.Tanks.Tank" + std::to_string(index));
    }
    EXPECT_EQ(filed, tanks);
    EXPECT_TRUE(
        quarvo::test::waitUntil([&server] { return quarvo::test::lastServerCount(server.output(), "SESSION ") <= 0; },
                                std::chrono::seconds(20)));
}

} // namespace
