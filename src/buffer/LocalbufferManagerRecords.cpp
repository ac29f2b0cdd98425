// The buffer's file format: 16-byte keys, their order, and the record values with their optional
// zlib compression.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"

#include <opcua/messages/BinaryCodec.h>

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstring>

namespace TEV::kzl {

using TEV::OpcUa::BinaryCodec;
using TEV::OpcUa::DataBuffer;
using TEV::OpcUa::DataBufferPtr;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

// A zero timestamp stands for no fixed time and prints as "now" instead of as the start of 1970.
// Other values are read as milliseconds since the Unix epoch.
std::string DbId::timestampToString() const
{
    if (timestamp == 0) {
        return "now";
    }
    DateTime time;
    time.fromMillisecondsSinceUnixEpoch(static_cast<int64_t>(timestamp));
    return time.toString(true, false, 0, 0, DateTime::Seconds);
}

namespace {

// Records of at most this many encoded bytes (flag byte included) are stored plain.
constexpr uint32_t compressionThreshold = 128;
// Size of one output round of deflate and inflate, not a limit on a record: 40000 inflated bytes
// take three rounds of 16384, 16384 and 7232.
constexpr uint32_t bufferSize = 16384;
// The first byte of a stored record. Readers test just bit 0, and records already on disk carry
// these values, so changing them would make old records unreadable.
constexpr uint8_t flagPlain = 0;
constexpr uint8_t flagCompressed = 1;

// Per-thread scratch of the record codec: created on first use, reused for every record. The zlib
// streams are reset between records rather than set up anew, which keeps their large state.
struct ThreadScratch {
    std::unique_ptr<BinaryCodec> codec;
    DataBufferPtr uncompressedBuffer;
    DataBufferPtr dataBuffer;
    // Shared by packing and unpacking; each round copies its bytes out before the next one
    // overwrites them.
    std::array<uint8_t, bufferSize> tmpBuffer{};
    z_stream deflater{};
    // True while deflateInit has succeeded and a deflateEnd is still owed.
    bool deflaterReady = false;
    z_stream inflater{};
    bool inflaterReady = false;

    // The streams hold memory that zlib allocated itself, which destroying the struct alone would
    // not release.
    ~ThreadScratch()
    {
        endDeflater();
        endInflater();
    }
    // Clearing the flag makes the next record start with a fresh deflateInit; a second call does
    // nothing.
    void endDeflater()
    {
        if (deflaterReady) {
            deflateEnd(&deflater);
            deflaterReady = false;
        }
    }
    void endInflater()
    {
        if (inflaterReady) {
            inflateEnd(&inflater);
            inflaterReady = false;
        }
    }
    BinaryCodec& getCodec()
    {
        if (!codec) {
            codec = std::make_unique<BinaryCodec>();
        }
        return *codec;
    }
};

// One per thread, so the codec and the streams need no lock. Held by pointer so that
// resetThreadCodec can drop it before the thread ends.
thread_local std::unique_ptr<ThreadScratch> scratch;

ThreadScratch& threadScratch()
{
    if (!scratch) {
        scratch = std::make_unique<ThreadScratch>();
    }
    return *scratch;
}

[[noreturn]] void fail(const char* message) { throw OperationResult(StatusCode::BadUnexpectedError, message); }

std::atomic<uint64_t> shortKeyCount{0};
std::atomic<int64_t> lastShortKeyReport{0}; // steady-clock milliseconds; 0 = never

int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each conversion of an 8-byte key counts, and lmdbComparator converts both keys at every
// comparison, hence the throttling. After a line at 5000 ms, a call at 5999 only counts, while one
// at 6000 may log the running total.
void reportShortKey(uint64_t timestamp)
{
    const uint64_t count = ++shortKeyCount;
    const int64_t now = steadyMilliseconds();
    int64_t last = lastShortKeyReport.load();
    // Only the thread that moves the report time on writes the line: at most one a second.
    if ((last == 0 || now - last > 999) && lastShortKeyReport.compare_exchange_strong(last, now)) {
        detail::appLogger()->critical(
            "Local Storage: detected {} records with invalid key, timestamp of the latest {}.", count, timestamp);
    }
}

} // namespace

// Copies with memcpy because the key bytes need not be aligned for a 64-bit read. A key of the
// wrong size gives an id marked invalid and a log entry instead of an exception, as lmdbComparator
// has no way to report an error to its caller.
DbId LocalbufferManager::fromLmdbKeyToId(const MDB_val& key)
{
    DbId id;
    if (key.mv_size == 16) {
        std::memcpy(&id.timestamp, key.mv_data, 8);
        std::memcpy(&id.counter, static_cast<const uint8_t*>(key.mv_data) + 8, 8);
    } else if (key.mv_size == 8) {
        std::memcpy(&id.timestamp, key.mv_data, 8);
        id.makeInvalid();
        reportShortKey(id.timestamp);
    } else {
        id.timestamp = 0;
        id.makeInvalid();
        detail::appLogger()->critical("Local Storage: detected a record with an invalid key.");
    }
    return id;
}

// The key is a view of the id itself, not a copy: the id must outlive each use of the result, so
// don't pass a temporary. The object's bytes are the stored format, with timestamp at offset 0 and
// counter at offset 8, as fromLmdbKeyToId reads them.
MDB_val LocalbufferManager::fromIdToLmdbKey(const DbId& id)
{
    MDB_val key;
    key.mv_size = DbId::size();
    key.mv_data = const_cast<DbId*>(&id);
    return key;
}

// Compares ids as numbers, not bytes. On a little-endian machine a bytewise order would put 256
// (00 01 ...) before 1 (01 00 ...). An existing database is laid out in this order, so changing it
// would make lookups miss records.
int lmdbComparator(const MDB_val* left, const MDB_val* right)
{
    const DbId first = LocalbufferManager::fromLmdbKeyToId(*left);
    const DbId second = LocalbufferManager::fromLmdbKeyToId(*right);
    if (first < second) {
        return -1;
    }
    return second < first ? 1 : 0;
}

// Frees the scratch of the calling thread alone; its next record builds a new one.
void LocalbufferManager::resetThreadCodec() { scratch.reset(); }

// Encodes the record plain, then compresses it if it is long enough and keeps the shorter form.
// The returned value points into output, so it holds until that buffer is changed or freed.
MDB_val LocalbufferManager::fromMonitoredItemToSlice(const MonitoredItemNotification& item,
                                                     const DataChangeContext& context,
                                                     const std::shared_ptr<DataBuffer>& output)
{
    auto& local = threadScratch();
    if (!local.uncompressedBuffer) {
        local.uncompressedBuffer = std::make_shared<DataBuffer>();
    } else {
        local.uncompressedBuffer->clear();
    }
    auto& codec = local.getCodec();
    auto& plain = local.uncompressedBuffer;
    output->clear();

    // Both buffers start with their own flag byte, so either one is a complete record and can be
    // stored as it is.
    plain->sputn(&flagPlain, 1);
    output->sputn(&flagCompressed, 1);

    // The order is part of the format: clientHandleOfSlice expects the handle first, and
    // fromSliceToMonitoredItem recognises the trailing fields by position. A new field can only go
    // at the end.
    codec.encode(plain, item.clientHandle);
    codec.encode(plain, item.dataValue);
    codec.encode(plain, context.storageType);
    codec.encode(plain, context.serverId);
    if (context.changedFields) {
        codec.encode(plain, *context.changedFields);
    }

    // The flag counts too: a body of 127 bytes makes 128 and stays plain, one of 128 bytes makes
    // 129 and is compressed.
    if (plain->size() <= compressionThreshold) {
        output->clear();
        output->sputn(plain->data(), plain->size());
    } else {
        z_stream& stream = local.deflater;
        if (!local.deflaterReady) {
            // Zeroed allocator fields make zlib use its default allocation functions.
            stream = z_stream{};
            if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) {
                fail("Local Storage: failed to compress the value.");
            }
            local.deflaterReady = true;
        } else if (deflateReset(&stream) != Z_OK) {
            local.endDeflater();
            fail("Local Storage: failed to compress the value.");
        }
        // The flag byte stays outside the zlib stream, since readers need it before they can
        // choose how to read the rest.
        stream.next_in = plain->data() + 1;
        stream.avail_in = plain->size() - 1;
        int status = Z_OK;
        // A completely filled chunk may mean that more output is pending, so the loop ends only
        // when a round leaves space over.
        do {
            stream.next_out = local.tmpBuffer.data();
            stream.avail_out = bufferSize;
            status = deflate(&stream, Z_FINISH);
            if (status != Z_OK && status != Z_STREAM_END) {
                local.endDeflater();
                fail("Local Storage: failed to compress the value.");
            }
            output->sputn(local.tmpBuffer.data(), bufferSize - stream.avail_out);
        } while (stream.avail_out == 0);
        if (stream.avail_in != 0 || status != Z_STREAM_END) {
            local.endDeflater();
            fail("Local Storage: failed to compress the value.");
        }
        // Data that hardly compresses can grow: 200 plain bytes that become 205 are stored plain.
        // At equal size the compressed form stays.
        if (output->size() > plain->size()) {
            output->clear();
            output->sputn(plain->data(), plain->size());
        }
    }

    MDB_val value;
    value.mv_size = output->size();
    value.mv_data = output->data();
    return value;
}

// Reports a record it can't read by returning false, not by throwing, and then leaves clientHandle
// untouched.
bool LocalbufferManager::clientHandleOfSlice(const MDB_val& value, uint32_t& clientHandle)
{
    // The client handle opens the record body as 4 little-endian bytes; of a compressed body only
    // as much is inflated.
    std::array<uint8_t, 4> bytes{};
    const auto* stored = static_cast<const uint8_t*>(value.mv_data);
    if (value.mv_size < 1 + bytes.size()) {
        return false;
    }
    if ((stored[0] & flagCompressed) == 0) {
        std::memcpy(bytes.data(), stored + 1, bytes.size());
    } else {
        auto& local = threadScratch();
        z_stream& stream = local.inflater;
        // Shares the inflater with fromSliceToMonitoredItem. Stopping in the middle of a stream is
        // fine, because the next user resets it first.
        if (!local.inflaterReady) {
            stream = z_stream{};
            if (inflateInit(&stream) != Z_OK) {
                return false;
            }
            local.inflaterReady = true;
        } else if (inflateReset(&stream) != Z_OK) {
            local.endInflater();
            return false;
        }
        stream.next_in = const_cast<uint8_t*>(stored + 1);
        stream.avail_in = static_cast<uInt>(value.mv_size - 1);
        stream.next_out = bytes.data();
        stream.avail_out = static_cast<uInt>(bytes.size());
        // Stops once four bytes are out. The break on an error, the end of the stream or used-up
        // input keeps a short body from looping forever.
        while (stream.avail_out != 0) {
            const int status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK || stream.avail_in == 0) {
                break;
            }
        }
        if (stream.avail_out != 0) {
            return false;
        }
    }
    // Shifting gives the same result on any host byte order: 2C 01 00 00 becomes 44 + 256 = 300.
    clientHandle = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8U) |
                   (static_cast<uint32_t>(bytes[2]) << 16U) | (static_cast<uint32_t>(bytes[3]) << 24U);
    return true;
}

// Reverses fromMonitoredItemToSlice: the body is unpacked or copied into the thread's buffer, then
// decoded in the order it was written. A malformed record throws an OperationResult.
void LocalbufferManager::fromSliceToMonitoredItem(const MDB_val& value, StorageUnit& unit)
{
    auto& local = threadScratch();
    if (!local.dataBuffer) {
        local.dataBuffer = std::make_shared<DataBuffer>();
    } else {
        local.dataBuffer->clear();
    }
    auto& codec = local.getCodec();
    auto& data = local.dataBuffer;

    if (value.mv_size < 2) {
        fail("Local Storage: detected unexpected state.");
    }
    const auto* bytes = static_cast<const uint8_t*>(value.mv_data);
    if (bytes[0] & 1) {
        z_stream& stream = local.inflater;
        if (!local.inflaterReady) {
            stream = z_stream{};
            if (inflateInit(&stream) != Z_OK) {
                fail("Local Storage: failed to decompress the value.");
            }
            local.inflaterReady = true;
        } else if (inflateReset(&stream) != Z_OK) {
            local.endInflater();
            fail("Local Storage: failed to decompress the value.");
        }
        stream.next_in = const_cast<uint8_t*>(bytes + 1);
        stream.avail_in = static_cast<uInt>(value.mv_size - 1);
        int status = Z_OK;
        // Runs until zlib reports the end of the stream. If the input ends just as a chunk fills,
        // the next call can make no progress and returns Z_BUF_ERROR, which lands in the failure
        // branch.
        while (true) {
            stream.next_out = local.tmpBuffer.data();
            stream.avail_out = bufferSize;
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                local.endInflater();
                fail("Local Storage: failed to uncompress the value.");
            }
            data->sputn(local.tmpBuffer.data(), bufferSize - stream.avail_out);
            if (status == Z_STREAM_END) {
                break;
            }
            if (stream.avail_out != 0) {
                // All input used, output space left, and still no end of stream: the body was cut.
                fail("Local Storage: failed to uncompress the value.");
            }
        }
        if (stream.avail_in != 0) {
            // Bytes after the end of the zlib stream: not a record this buffer wrote.
            fail("Local Storage: failed to uncompress the value.");
        }
    } else {
        data->sputn(bytes + 1, static_cast<uint32_t>(value.mv_size - 1));
    }
    data->setPosition(0);

    codec.decode(data, unit.data);
    auto& context = unit.context;
    // A record may end before any of the three context fields. Each missing one is set back
    // explicitly, so a reused unit doesn't keep the value of an earlier record.
    if (BinaryCodec::bytesLeft(data) > 0) {
        codec.decode(data, context.storageType);
    } else {
        context.storageType = 0;
    }
    if (BinaryCodec::bytesLeft(data) > 0) {
        codec.decode(data, context.serverId);
    } else {
        context.serverId = 0;
    }
    if (BinaryCodec::bytesLeft(data) > 0) {
        auto fields = std::make_shared<std::set<uint16_t>>();
        codec.decode(data, *fields);
        context.changedFields = std::move(fields);
    } else {
        context.changedFields.reset();
    }
}

} // namespace TEV::kzl
