// The API reference in docs/rest-api.md against the entity sets the program serves: a set that is
// served but has no section, or whose row no longer accepts its own name, fails here.
#include "api/EntitySets.h"

#include "core/Helper.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Every name written in backquotes on a heading line of the page.
std::set<std::string> namesInReferenceHeadings()
{
    std::string page;
    EXPECT_TRUE(TEV::kzl::Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/docs/rest-api.md", page).empty());
    std::set<std::string> names;
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("#", 0) != 0) {
            continue;
        }
        for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
            const size_t close = line.find('`', open + 1);
            if (close == std::string::npos) {
                break;
            }
            names.insert(line.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return names;
}

TEST(RestApiReferenceTest, EveryServedEntitySetHasASection)
{
    const std::set<std::string> documented = namesInReferenceHeadings();
    ASSERT_FALSE(documented.empty()) << "docs/rest-api.md has no headings naming entity sets";
    for (const auto& set : getEntitySets()) {
        ASSERT_FALSE(set.names.empty());
        for (const std::string_view name : set.names) {
            EXPECT_TRUE(set.matches(name)) << "GET row named " << name << " does not take its own name";
            EXPECT_TRUE(documented.count(std::string(name))) << "GET /odata/" << name << " has no section";
        }
    }
    for (const auto& set : postEntitySets()) {
        ASSERT_FALSE(set.names.empty());
        for (const std::string_view name : set.names) {
            EXPECT_TRUE(set.matches(name)) << "POST row named " << name << " does not take its own name";
            EXPECT_TRUE(documented.count(std::string(name))) << "POST /odata/" << name << " has no section";
        }
    }
}

// The routes outside /odata are dispatched by the router's own path tests, not by a table.
TEST(RestApiReferenceTest, RoutesOutsideTheEntitySetsHaveASection)
{
    const std::set<std::string> documented = namesInReferenceHeadings();
    for (const char* route : {"/grafana/", "/grafana/search", "/grafana/query", "/log/", "/cert/", "/download/"}) {
        EXPECT_TRUE(documented.count(route)) << route << " has no section";
    }
}

} // namespace
