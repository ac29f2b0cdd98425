/*
 * Checks, without opening a database, how buffered records turn into bytes and back: the 16-byte
 * keys with their order, and the values with their flag byte, optional compression and trailing
 * context. The value tests build an item with a fixed source time, run it through the manager's
 * static conversion functions by way of small helpers, and compare sizes, flags and decoded
 * fields. Broken input is expected to surface as a thrown result, which a helper turns into its
 * text. Byte positions and sizes are asserted literally, so a change of the stored format shows up
 * here.
 */
#include "buffer/LocalbufferManager.h"

#include "support/LogCapture.h"

#include <opcua/messages/BinaryCodec.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace TEV::kzl;
using TEV::OpcUa::DataBuffer;
using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// The text passes through c_str(), so it would end at an embedded null character; the texts used
// here have none. The DataValue gets just a value and a source time, which the byte counts further
// down rely on.
MonitoredItemNotification stringValue(uint32_t handle, const std::string& text)
{
    MonitoredItemNotification item;
    item.clientHandle = handle;
    item.dataValue.value = text.c_str();
    item.dataValue.sourceTimestamp = TEV::OpcUa::DateTime(int64_t(133000000000000000));
    return item;
}

// The bytes are copied out while the buffer is still held, so the result does not depend on the
// memory the MDB_val points to.
std::vector<uint8_t> encode(const MonitoredItemNotification& item, const DataChangeContext& context)
{
    auto buffer = std::make_shared<DataBuffer>();
    const MDB_val value = LocalbufferManager::fromMonitoredItemToSlice(item, context, buffer);
    const auto* bytes = static_cast<const uint8_t*>(value.mv_data);
    return std::vector<uint8_t>(bytes, bytes + value.mv_size);
}

// Takes the bytes by value because MDB_val holds a non-const pointer; a const vector's data()
// would not fit it.
StorageUnit decode(std::vector<uint8_t> bytes)
{
    StorageUnit unit;
    LocalbufferManager::fromSliceToMonitoredItem(MDB_val{bytes.size(), bytes.data()}, unit);
    return unit;
}

// Returns the text of the thrown result. A decode that succeeds gives "no failure", so a
// comparison with an expected text then fails readably instead of passing unnoticed.
std::string decodeFailure(std::vector<uint8_t> bytes)
{
    try {
        decode(std::move(bytes));
    } catch (const OperationResult& error) {
        EXPECT_EQ(error.code, StatusCode::BadUnexpectedError);
        return error.text.text;
    }
    return "no failure";
}

// Searching backwards from position 0 can match at position 0 alone, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(DbIdTest, EmptinessValidityAndOrder)
{
    // Empty and valid are separate questions: {0, 0} is both, while the invalid counter makes an
    // id empty even with timestamp 7.
    const DbId invalid{7, DbId::invalidCounter};
    EXPECT_FALSE(invalid.isValid());
    EXPECT_TRUE(invalid.empty());
    EXPECT_TRUE((DbId{0, 0}.empty()));
    EXPECT_TRUE((DbId{0, 0}.isValid()));
    EXPECT_FALSE((DbId{0, 5}.empty()));
    EXPECT_TRUE((DbId{0, 5}.isValid()));

    // The timestamp decides first and the counter breaks ties, so {6, 0} follows {5, 9}. The
    // invalid counter sorts behind ordinary counters of its millisecond.
    EXPECT_LT((DbId{5, 1}), (DbId{5, 2}));
    EXPECT_LT((DbId{5, 2}), (DbId{6, 0}));
    EXPECT_GT((DbId{5, DbId::invalidCounter}), (DbId{5, 1000}));
    EXPECT_LE((DbId{5, 2}), (DbId{5, 2}));
    EXPECT_GE((DbId{6, 0}), (DbId{5, 9}));
    EXPECT_EQ((DbId{0, 7}.timestampToString()), "now");
    const auto text = DbId{1714567890000, 1}.timestampToString();
    EXPECT_EQ(text.size(), 19u) << text;
}

TEST(DbIdTest, KeyBytesAreLittleEndianTimestampThenCounter)
{
    const DbId id{1000, 5};
    const MDB_val key = LocalbufferManager::fromIdToLmdbKey(id);
    ASSERT_EQ(key.mv_size, 16u);
    // The key points at the id itself and holds no copy, so the id must outlive the key.
    EXPECT_EQ(key.mv_data, &id);
    // 1000 is 0x03e8, stored low byte first as e8 03; the counter 5 starts at byte 8.
    const std::vector<uint8_t> expected{0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0};
    const auto* bytes = static_cast<const uint8_t*>(key.mv_data);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), expected);
    std::vector<uint8_t> copy = expected;
    EXPECT_EQ(LocalbufferManager::fromLmdbKeyToId(MDB_val{16, copy.data()}), id);
}

TEST(DbIdTest, ShortAndOddKeysAreInvalidAndSortAfterTheirMillisecond)
{
    quarvo::test::LogCapture log;
    // Eight bytes hold a timestamp without a counter: the timestamp survives, and the id is marked
    // invalid.
    uint64_t shortKey = 1000;
    const DbId fromShort = LocalbufferManager::fromLmdbKeyToId(MDB_val{8, &shortKey});
    EXPECT_EQ(fromShort.timestamp, 1000u);
    EXPECT_FALSE(fromShort.isValid());

    DbId full{1000, 123456};
    MDB_val fullKey = LocalbufferManager::fromIdToLmdbKey(full);
    MDB_val eightBytes{8, &shortKey};
    // At the same millisecond the full key {1000, 123456} comes before the short one, which in
    // turn comes before {1001, 0}. Both argument orders are tried, as a B-tree needs a comparator
    // that agrees with itself.
    EXPECT_EQ(lmdbComparator(&fullKey, &eightBytes), -1);
    EXPECT_EQ(lmdbComparator(&eightBytes, &fullKey), 1);
    DbId later{1001, 0};
    MDB_val laterKey = LocalbufferManager::fromIdToLmdbKey(later);
    EXPECT_EQ(lmdbComparator(&eightBytes, &laterKey), -1);

    // A length that is neither 8 nor 16 yields timestamp 0, even though the leading bytes are not
    // zero.
    uint8_t twelve[12] = {1, 2, 3};
    const DbId odd = LocalbufferManager::fromLmdbKeyToId(MDB_val{12, twelve});
    EXPECT_EQ(odd.timestamp, 0u);
    EXPECT_FALSE(odd.isValid());
    LocalbufferManager::fromLmdbKeyToId(MDB_val{12, twelve});
    const auto critical = log.texts(spdlog::level::critical);
    EXPECT_EQ(std::count_if(critical.begin(), critical.end(),
                            [](const std::string& line) {
                                return line == "Local Storage: detected a record with an invalid key.";
                            }),
              2);
    // The summarising line names timestamp 1000, which belongs to the 8-byte key; the 12-byte keys
    // decode to 0.
    EXPECT_TRUE(std::any_of(critical.begin(), critical.end(), [](const std::string& line) {
        return startsWith(line, "Local Storage: detected ") &&
               line.find("records with invalid key, timestamp of the latest 1000.") != std::string::npos;
    }));
}

TEST(RecordCodecTest, PlainUpToHundredTwentyEightBytesCompressedBeyondWhenShorter)
{
    // The fixed seed gives the same noise on every run, so whether it compresses does not vary
    // between runs.
    std::mt19937 random(42);
    std::string noise(113, ' ');
    for (auto& c : noise) {
        // Yields characters from '!' (33) to 'z' (122), hence no null that would cut the string
        // short.
        c = static_cast<char>('!' + random() % 90);
    }
    struct Case {
        std::string text;
        size_t plainSize; // encoded size with the flag byte
        uint8_t flag;
    };
    // Flag, handle, DataValue (mask, source time, variant), storage type and server id take 24
    // bytes around the string's characters.
    const Case cases[] = {
        {std::string(104, 'a'), 128, 0},
        {std::string(105, 'a'), 129, 1},
        {noise.substr(0, 105), 129, 0},
    };
    for (const auto& c : cases) {
        const auto item = stringValue(17, c.text);
        DataChangeContext context{true, nullptr, 3, 99};
        const auto bytes = encode(item, context);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], c.flag) << c.text.size();
        if (c.flag == 0) {
            EXPECT_EQ(bytes.size(), c.plainSize);
        } else {
            EXPECT_LT(bytes.size(), c.plainSize);
        }
        const auto unit = decode(bytes);
        EXPECT_EQ(unit.data.clientHandle, 17u);
        EXPECT_EQ(unit.data.dataValue.value, item.dataValue.value);
        EXPECT_EQ(unit.data.dataValue.sourceTimestamp.value, item.dataValue.sourceTimestamp.value);
        EXPECT_EQ(unit.context.storageType, 3);
        EXPECT_EQ(unit.context.serverId, 99u);
        EXPECT_EQ(unit.context.changedFields, nullptr);
        // The context went in with isUpdated true; the flag does not come back from the record.
        EXPECT_FALSE(unit.context.isUpdated);
    }
}

TEST(RecordCodecTest, ChangedFieldsRoundTripNullEmptyAndFilled)
{
    // A null pointer and an empty set must stay distinct after decoding. The field 300 does not
    // fit in one byte, so it also covers the two-byte width.
    for (const auto& fields : {std::shared_ptr<std::set<uint16_t>>(), std::make_shared<std::set<uint16_t>>(),
                               std::make_shared<std::set<uint16_t>>(std::set<uint16_t>{1, 7, 300})}) {
        const auto item = stringValue(1, "x");
        const auto bytes = encode(item, DataChangeContext{true, fields, 0, 2});
        const auto unit = decode(bytes);
        if (!fields) {
            EXPECT_EQ(unit.context.changedFields, nullptr);
        } else {
            ASSERT_NE(unit.context.changedFields, nullptr);
            EXPECT_EQ(*unit.context.changedFields, *fields);
            // The one-character value keeps the record far below 128 bytes, so it is plain and its
            // last two bytes can be read directly.
            if (fields->empty()) {
                EXPECT_EQ(bytes[bytes.size() - 2], 0);
                EXPECT_EQ(bytes[bytes.size() - 1], 0);
            }
        }
    }
}

TEST(RecordCodecTest, RecordEndingAfterTheDataValueDecodesWithDefaults)
{
    // Built by hand with the codec because encode() appends the context. The record stops after
    // the DataValue, and the decoder must fill in zeros and a null set.
    const auto item = stringValue(5, "old");
    auto buffer = std::make_shared<DataBuffer>();
    TEV::OpcUa::BinaryCodec codec;
    const uint8_t flag = 0;
    buffer->sputn(&flag, 1);
    codec.encode(buffer, item.clientHandle);
    codec.encode(buffer, item.dataValue);
    const auto unit = decode(std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size()));
    EXPECT_EQ(unit.data.clientHandle, 5u);
    EXPECT_EQ(unit.context.storageType, 0);
    EXPECT_EQ(unit.context.serverId, 0u);
    EXPECT_EQ(unit.context.changedFields, nullptr);
}

TEST(RecordCodecTest, BrokenRecordsFailWithTheirTexts)
{
    const auto compressed = encode(stringValue(1, std::string(400, 'z')), DataChangeContext{true, nullptr, 1, 1});
    ASSERT_EQ(compressed[0], 1);
    // Dropping five bytes removes the four-byte checksum that ends a zlib stream and one byte
    // before it.
    auto cut = compressed;
    cut.resize(cut.size() - 5);
    // Here the stream itself is complete, but two bytes follow it; that is refused as well.
    auto padded = compressed;
    padded.push_back(0);
    padded.push_back(0);

    // The whole text: it reaches the REST status, which names what went wrong, not where in the sources.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // The first two cases lack a flag byte and a body respectively. In the third, 'n' is 0x6e,
    // whose low four bits are not the 8 that a zlib header requires.
    const Case cases[] = {
        {{}, "Local Storage: detected unexpected state."},
        {{0}, "Local Storage: detected unexpected state."},
        {{1, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}, "Local Storage: failed to uncompress the value."},
        {cut, "Local Storage: failed to uncompress the value."},
        {padded, "Local Storage: failed to uncompress the value."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeFailure(c.bytes), c.text) << "for " << c.bytes.size() << " bytes";
    }
    // The thread's scratch recovers after a failure.
    EXPECT_EQ(decode(compressed).data.clientHandle, 1u);
}

TEST(RecordCodecTest, CompressedBodyIsOneZlibStream)
{
    const auto item = stringValue(9, std::string(1000, 'q'));
    const auto bytes = encode(item, DataChangeContext{true, nullptr, 0, 4});
    ASSERT_EQ(bytes[0], 1);
    // uncompress() needs the room up front and fails if it is too small. The body here is 23 +
    // 1000 = 1023 bytes, so 4096 is ample; size goes in as the capacity and comes back as the
    // length.
    std::vector<uint8_t> plain(4096);
    uLongf size = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &size, bytes.data() + 1, bytes.size() - 1), Z_OK);
    plain.resize(size);
    EXPECT_EQ(plain[0], 9); // the client handle starts the body
    EXPECT_EQ(decode(bytes).data.dataValue.value, item.dataValue.value);
}

} // namespace
