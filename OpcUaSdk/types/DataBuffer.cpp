#include <opcua/types/DataBuffer.h>

#include <opcua/types/ByteString.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace TEV::OpcUa {

namespace {

constexpr uint64_t maxBufferSize = std::numeric_limits<uint32_t>::max();

// Sizes and positions are 32-bit on the wire and in the interface; every sum is
// formed in 64 bits so that a huge length can never wrap into a small one.
void throwIfTooLarge(uint64_t newSize, uint32_t currentSize, uint32_t len)
{
    if (newSize > maxBufferSize) {
        throw OperationResult(
            StatusCode::BadEncodingLimitsExceeded,
            fmt::format("Encoding error. Buffer with length {} cannot take {} more bytes", currentSize, len));
    }
}

} // namespace

DataBuffer::DataBuffer(uint32_t reserved)
{
    if (reserved > 0) {
        buffer.reserve(reserved);
    }
}

DataBuffer::DataBuffer(uint32_t n, uint8_t fill) : buffer(n, fill) {}

DataBuffer::DataBuffer(const ByteString& bytes) : buffer(bytes.begin(), bytes.end()) {}

DataBuffer& DataBuffer::operator=(const std::vector<uint8_t>& bytes)
{
    buffer = bytes;
    resetBookkeeping();
    return *this;
}

void DataBuffer::reserve(uint32_t n) { buffer.reserve(n); }

void DataBuffer::replace(uint32_t pos, const uint8_t* src, uint32_t len)
{
    if (pos >= buffer.size()) {
        return;
    }
    const uint64_t end = static_cast<uint64_t>(pos) + len;
    if (end > buffer.size()) {
        // Writing on would run past the bytes this buffer owns.
        throw OperationResult(
            StatusCode::BadEncodingError,
            fmt::format("Encoding error. Buffer with length {} is being overwritten from position {} to {}",
                        buffer.size(), pos, end));
    }
    if (len > 0) {
        std::memmove(buffer.data() + pos, src, len);
    }
}

void DataBuffer::replace(uint32_t pos, const void* src, uint32_t len)
{
    replace(pos, static_cast<const uint8_t*>(src), len);
}

void DataBuffer::clear()
{
    buffer.clear();
    position = 0;
}

void DataBuffer::init() { resetBookkeeping(); }

void DataBuffer::resetBookkeeping()
{
    position = 0;
    totalMessageSize = 0;
    chunkNumber = 0;
    messageFlag = 'F';
    securityRequestId = 0;
    sequenceHeaderPosition = 0;
    sendInProgress = false;
}

void DataBuffer::push_back(std::shared_ptr<DataBuffer>& other)
{
    if (!other || other->position >= other->buffer.size()) {
        return;
    }
    const uint32_t len = static_cast<uint32_t>(other->buffer.size() - other->position);
    if (other.get() == this) {
        // Inserting a range of a vector into itself is undefined; go through a copy.
        const std::vector<uint8_t> unread(buffer.begin() + position, buffer.end());
        appendBulk(unread.data(), len);
        return;
    }
    appendBulk(other->buffer.data() + other->position, len);
}

uint8_t* DataBuffer::extend(uint32_t n)
{
    const size_t oldSize = buffer.size();
    throwIfTooLarge(static_cast<uint64_t>(oldSize) + n, size(), n);
    buffer.resize(oldSize + n);
    return buffer.data() + oldSize;
}

void DataBuffer::appendBulk(const uint8_t* src, uint32_t len)
{
    throwIfTooLarge(static_cast<uint64_t>(buffer.size()) + len, size(), len);
    buffer.insert(buffer.end(), src, src + len);
}

void DataBuffer::throwReadBeyondEnd(uint32_t len) const
{
    throw OperationResult(StatusCode::BadDecodingError,
                          fmt::format("Decoding error. Buffer with length {} is being accessed from position {} to {}",
                                      buffer.size(), position, static_cast<uint64_t>(position) + len));
}

void DataBuffer::sputnThroughTransport(const uint8_t* src, uint32_t len)
{
    const std::shared_ptr<ChunkSink> attached = transport.lock();
    const uint64_t newSize = static_cast<uint64_t>(buffer.size()) + len;
    throwIfTooLarge(newSize, size(), len);
    if (attached && !sendInProgress) {
        // Only the current chunk plus this write counts; chunks already sent do not.
        attached->checkTotalMessageSize(static_cast<uint32_t>(newSize));
    }
    if (len == 0) {
        return;
    }
    if (!attached) {
        buffer.insert(buffer.end(), src, src + len);
        return;
    }

    // A chunk may end after any byte, so the transport sees the buffer after each
    // one. Only the transport can change sendInProgress, so once it is set the
    // rest of this write can go in as one block.
    std::shared_ptr<DataBuffer> self;
    for (uint32_t i = 0; i < len; ++i) {
        if (sendInProgress) {
            appendBulk(src + i, len - i);
            return;
        }
        buffer.push_back(src[i]);
        if (!self) {
            self = shared_from_this();
        }
        attached->sendChunkIfFull(self);
    }
}

void DataBuffer::setFlag(char flag)
{
    messageFlag = flag;
    // An abort chunk keeps only the message header and the secure channel id.
    constexpr size_t abortChunkPrefix = 12;
    if (flag == 'A' && buffer.size() > abortChunkPrefix) {
        buffer.resize(abortChunkPrefix);
    }
    constexpr size_t chunkTypeIndex = 3;
    if (buffer.size() > chunkTypeIndex) {
        buffer[chunkTypeIndex] = static_cast<uint8_t>(flag);
    }
}

bool DataBuffer::incrementChunkNumber()
{
    ++chunkNumber;
    const std::shared_ptr<ChunkSink> attached = transport.lock();
    if (!attached) {
        return true;
    }
    // Final and abort chunks may use up the last allowed chunk; an intermediate
    // one may not, since more chunks would have to follow.
    return !(attached->getMaxSendChunkCount() == chunkNumber && messageFlag == 'C');
}

} // namespace TEV::OpcUa
