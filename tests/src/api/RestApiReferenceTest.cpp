// The API reference in docs/rest-api.md against the entity sets the program serves: a set that is
// served but has no section with an example, or whose row no longer accepts its own name, fails here.
#include "api/EntitySets.h"

#include "core/Helper.h"

#include <gtest/gtest.h>

#include <map>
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
        if (line.rfind("#", 0) != 0) {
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

} // namespace
