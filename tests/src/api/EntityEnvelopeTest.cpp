/*
 * Checks the JSON envelopes of the entity API without a server. Lists are built record by record
 * under a top and a skip, parsed back and compared with the expected count and results, while the
 * envelope of a single value is compared as exact text, indentation included.
 */
#include "api/EntityEnvelope.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Offers the records 0..9 and returns the page.
nlohmann::json page(uint64_t top, uint64_t skip)
{
    ListEnvelope list(top, skip);
    // With top 3 and skip 8, take() turns down records 0 to 7; 8 and 9 are appended and the loop
    // ends for lack of records, before the page is full.
    for (int record = 0; record < 10 && !list.full(); ++record) {
        if (list.take()) {
            list.append(rapidjson::Value(record));
        }
    }
    return nlohmann::json::parse(list.text());
}

TEST(EntityEnvelopeTest, Paging)
{
    constexpr uint64_t minusOne = ~uint64_t{0};
    struct Case {
        uint64_t top;
        uint64_t skip;
        std::vector<int> results;
    };
    const std::vector<Case> cases = {
        {0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, 0, {0, 1, 2}},
        {3, 8, {8, 9}},
        {0, 7, {7, 8, 9}},
        {1, 9, {9}},
        {2, 10, {}},
        {minusOne, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0, minusOne, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE("top " + std::to_string(testCase.top) + " skip " + std::to_string(testCase.skip));
        const nlohmann::json expected{{"d", {{"__count", testCase.results.size()}, {"results", testCase.results}}}};
        EXPECT_EQ(page(testCase.top, testCase.skip), expected);
    }
}

TEST(EntityEnvelopeTest, CountOfTheSourceAndValueEnvelope)
{
    ListEnvelope list(1, 0);
    list.append(rapidjson::Value("a"));
    // The argument replaces the number of appended records in __count: 40 here, with one record in
    // results.
    EXPECT_EQ(nlohmann::json::parse(list.text(40)), (nlohmann::json{{"d", {{"__count", 40}, {"results", {"a"}}}}}));

    rapidjson::Document document;
    rapidjson::Value entity(rapidjson::kObjectType);
    entity.AddMember("id", 3, document.GetAllocator());
    const std::string text = valueEnvelope(std::move(entity), document.GetAllocator());
    EXPECT_EQ(text, "{\n    \"value\": {\n        \"id\": 3\n    }\n}");
}

} // namespace
