/*
 * Registers a creator function under a type name, then checks that the factory builds a back end
 * through it and returns null for a type nobody registered.
 */
#include "backends/TimeSeriesDbFactory.h"

#include "TestBackend.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeSeriesDbFactory, MakesOnlyRegisteredTypes)
{
    DbSettings settings;
    settings.type = "FactoryTestType";
    EXPECT_FALSE(TimeSeriesDbFactory::isRegistered(settings.type));
    EXPECT_EQ(TimeSeriesDbFactory::create(settings), nullptr);

    TimeSeriesDbFactory::registerType(settings.type, [](const DbSettings& made) {
        return std::make_shared<TestBackend>(made);
    });
    EXPECT_TRUE(TimeSeriesDbFactory::isRegistered(settings.type));
    const auto backEnd = TimeSeriesDbFactory::create(settings);
    ASSERT_NE(backEnd, nullptr);
    EXPECT_EQ(backEnd->getType(), "FactoryTestType");

    // Type names are compared by exact case.
    settings.type = "factorytesttype";
    EXPECT_EQ(TimeSeriesDbFactory::create(settings), nullptr);
}

} // namespace
