/*
 * Checks how a JSON text becomes the settings of a local buffer. Most tests build a settings
 * object with its defaults, call parse and compare the fields afterwards; parse reports a good
 * status here even for unusable text, so the fields and the captured log tell what was accepted. A
 * key of the wrong type leaves its field alone, and text that is not an object leaves the whole
 * object alone. The static rescue-mode override is the only state the tests share, and the fixture
 * clears it around each one.
 */
#include "configuration/LocalBufferSettings.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>

using TEV::kzl::LocalBufferSettings;
using TEV::OpcUa::StatusCode;

namespace {

// The rescue-mode override is process-wide: every test starts without it.
class LocalBufferSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { clearOverride(); }
    void TearDown() override { clearOverride(); }
    // Value and "is set" flag are separate statics and have to be cleared together. Doing it in
    // TearDown as well keeps the override of one test away from tests outside this fixture that
    // run in the same process.
    static void clearOverride()
    {
        LocalBufferSettings::globalRescueMode = false;
        LocalBufferSettings::globalRescueModeIsSet = false;
    }
};

TEST_F(LocalBufferSettingsTest, EmptyObjectKeepsEveryDefault)
{
    LocalBufferSettings settings;
    ASSERT_TRUE(settings.parse("{}").isGood());
    EXPECT_EQ(settings.folderName, LocalBufferSettings::getDefaultPath());
    EXPECT_DOUBLE_EQ(settings.dbSize, 0.064);
    EXPECT_TRUE(settings.dbAutoExpand);
    EXPECT_EQ(settings.dbExpandMode, 1);
    EXPECT_FLOAT_EQ(settings.dbExpandSize, 0.25f);
    EXPECT_FLOAT_EQ(settings.dbExpandPercent, 25.0f);
    EXPECT_FLOAT_EQ(settings.dbMaxSize, 64.0f);
    EXPECT_FLOAT_EQ(settings.dbReserve, 0.0064f);
    EXPECT_FALSE(settings.syncAfterWrite);
    EXPECT_TRUE(settings.repairOnCorrupt);
    EXPECT_TRUE(settings.compactAtExit);
    EXPECT_EQ(settings.compactAfterDelete, 10000);
    EXPECT_EQ(settings.folderSizeUpdateInterval, 5u);
    EXPECT_EQ(settings.writeBufferSize, 4194304u);
    EXPECT_EQ(settings.maxFiles, 1000);
    EXPECT_FALSE(settings.rescueMode);
    EXPECT_FALSE(settings.scanAtStart);
    EXPECT_TRUE(settings.mdbNoLock);
    EXPECT_FALSE(settings.mdbWriteMap);
}

TEST_F(LocalBufferSettingsTest, OverrideTurnsOnRescueModeAndScanning)
{
    LocalBufferSettings::setRescueMode(true);
    // The override has to win in each situation: no key, unparsable text, empty text and a key
    // that explicitly says false. It also switches on scanAtStart, which the rescueMode key alone
    // does not do.
    for (const char* text : {"{}", "abc", "", "{\"rescueMode\": false}"}) {
        LocalBufferSettings settings;
        ASSERT_TRUE(settings.parse(text).isGood()) << text;
        EXPECT_TRUE(settings.rescueMode) << text;
        EXPECT_TRUE(settings.scanAtStart) << text;
    }
}

TEST_F(LocalBufferSettingsTest, RescueModeKeyAppliesWithoutOverride)
{
    LocalBufferSettings settings;
    ASSERT_TRUE(settings.parse(R"({"rescueMode": true})").isGood());
    EXPECT_TRUE(settings.rescueMode);
    EXPECT_FALSE(settings.scanAtStart);
    ASSERT_TRUE(settings.parse(R"({"rescueMode": false})").isGood());
    EXPECT_FALSE(settings.rescueMode);
}

TEST_F(LocalBufferSettingsTest, ExpandModeFromNumbersBooleansAndStrings)
{
    struct Case {
        const char* value;
        int expected;
    };
    // Strings match in upper or lower case, booleans map to 1 and 0, and a whole number such as 7
    // passes through without being limited to the two named modes. A negative number, a fraction
    // and null are not taken, so the 42 set before parsing survives.
    const Case cases[] = {{"\"PERCENT\"", 1}, {"\"percent\"", 1}, {"\"fixed\"", 0}, {"false", 0}, {"true", 1},
                          {"7", 7},           {"-1", 42},         {"1.5", 42},      {"null", 42}};
    for (const auto& c : cases) {
        LocalBufferSettings settings;
        settings.dbExpandMode = 42;
        ASSERT_TRUE(settings.parse(std::string("{\"dbExpandMode\": ") + c.value + "}").isGood());
        EXPECT_EQ(settings.dbExpandMode, c.expected) << c.value;
    }
}

TEST_F(LocalBufferSettingsTest, FlagKeysTakeOnlyBooleans)
{
    LocalBufferSettings settings;
    ASSERT_TRUE(settings
                    .parse(R"({"noBlock": false, "writeMap": true, "mapAsync": true, "noSync": true,
                                   "noMetaSync": true, "noTls": true, "noMemInit": true, "noReadAhead": true,
                                   "fixedMap": true})")
                    .isGood());
    // The key noBlock drives mdbNoLock, whose default is true; the test therefore sends false for
    // it and true for the flags next to it.
    EXPECT_FALSE(settings.mdbNoLock);
    EXPECT_TRUE(settings.mdbWriteMap);
    EXPECT_TRUE(settings.mdbMapAsync);
    EXPECT_TRUE(settings.mdbNoSync);
    EXPECT_TRUE(settings.mdbNoMetaSync);
    EXPECT_TRUE(settings.mdbNoTls);
    EXPECT_TRUE(settings.mdbNoMemInit);
    EXPECT_TRUE(settings.mdbNoReadAhead);
    EXPECT_TRUE(settings.mdbFixedMap);

    LocalBufferSettings other;
    // The key noLock has no effect on mdbNoLock, and booleans written as strings are ignored, so
    // both fields keep their defaults.
    ASSERT_TRUE(other.parse(R"({"noLock": false, "noBlock": "false", "scanAtStart": "true"})").isGood());
    EXPECT_TRUE(other.mdbNoLock);
    EXPECT_FALSE(other.scanAtStart);
}

TEST_F(LocalBufferSettingsTest, KeysOfTheWrongTypeAreSkippedWithAWarningAndTheOthersApply)
{
    quarvo::test::LogCapture log;
    LocalBufferSettings settings;
    // Bad values cover a string for a number, negatives for sizes and intervals, a number for a
    // string, and the largest unsigned 64-bit value for compactAfterDelete. The two good keys
    // stand among them to show that parsing goes on after a rejected one.
    const auto result = settings.parse(R"({"dbSize": "2", "folderSizeUpdateInterval": -3, "folderName": 5,
                                           "dbMaxSize": -1, "maxFiles": 12, "dbAutoExpand": false,
                                           "compactAfterDelete": 18446744073709551615})");
    ASSERT_TRUE(result.isGood());
    EXPECT_DOUBLE_EQ(settings.dbSize, 0.064);
    EXPECT_EQ(settings.folderSizeUpdateInterval, 5u);
    EXPECT_EQ(settings.folderName, LocalBufferSettings::getDefaultPath());
    EXPECT_FLOAT_EQ(settings.dbMaxSize, 64.0f);
    EXPECT_EQ(settings.compactAfterDelete, 10000);
    EXPECT_EQ(settings.maxFiles, 12);
    EXPECT_FALSE(settings.dbAutoExpand);
    const auto warnings = log.texts(spdlog::level::warn);
    for (const char* key : {"dbSize", "folderSizeUpdateInterval", "folderName", "dbMaxSize", "compactAfterDelete"}) {
        // The key is searched for with its quotation marks, so a longer name that merely contains
        // it cannot satisfy the check.
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [key](const std::string& line) {
            return line.find(std::string("\"") + key + "\"") != std::string::npos;
        })) << key;
    }
}

TEST_F(LocalBufferSettingsTest, TextThatIsNotAnObjectChangesNothing)
{
    // The last text is cut off before its closing brace: its dbSize of 2 must not be applied
    // although it was complete. The preset 3.0 differs from both 2 and the default, so either
    // mistake would show.
    for (const char* text : {"abc", "", "[1, 2]", "\"text\"", "{\"dbSize\": 2"}) {
        LocalBufferSettings settings;
        settings.dbSize = 3.0;
        ASSERT_TRUE(settings.parse(text).isGood()) << text;
        EXPECT_DOUBLE_EQ(settings.dbSize, 3.0) << text;
        EXPECT_FALSE(settings.rescueMode);
    }
}

TEST_F(LocalBufferSettingsTest, SizesAreReadInSinglePrecision)
{
    LocalBufferSettings settings;
    ASSERT_TRUE(settings.parse(R"({"dbSize": 1.5, "dbReserve": 0.5, "folderName": "/x/[InstanceId]"})").isGood());
    EXPECT_DOUBLE_EQ(settings.dbSize, 1.5);
    EXPECT_DOUBLE_EQ(settings.dbSize, static_cast<double>(1.5f));
    EXPECT_EQ(settings.folderName, "/x/[InstanceId]");
    ASSERT_TRUE(settings.parse(R"({"dbSize": 0.064})").isGood());
    // 0.064 has no exact binary form, so the value read through float differs from the double
    // 0.064. The exact comparison with the widened float pins that down; 1.5 above is exact in
    // both types and could not.
    EXPECT_EQ(settings.dbSize, static_cast<double>(0.064f));
}

TEST_F(LocalBufferSettingsTest, DefaultPathLiesBelowTheWorkingDirectory)
{
    const auto path = LocalBufferSettings::getDefaultPath();
    // The placeholder stays unexpanded in the settings; the buffer manager replaces it when it
    // opens the folder.
    EXPECT_EQ(path, std::filesystem::current_path().string() + "/data/[InstanceId]/localStorage");
}

} // namespace
