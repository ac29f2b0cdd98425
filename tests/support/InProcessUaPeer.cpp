/*
 * Plays the server end of a connection on a background thread that runs the io_context, while test
 * threads look on. Control goes from accept to readHeader, readBody and onChunk, then back to
 * readHeader until a read fails, a size is refused or the socket is closed. What arrives is kept
 * under the mutex, and each change signals the condition variable the wait methods sleep on. send
 * and dropConnection post their work to the io_context and block until it has run, so socket
 * operations stay on one thread.
 */
#include "InProcessUaPeer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

namespace quarvo::test {

namespace {

// Appends the value lowest byte first, whatever the byte order of the machine: 28 becomes 1C 00 00
// 00.
void putUInt32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

} // namespace

// Returns 0 when the four bytes do not all fit, so a short chunk reads as zeros. In an 8-byte
// header offset 4 is the last that fits. The casts come before the shifts because a byte of 0x80
// or more shifted by 24 would not fit a signed int.
uint32_t InProcessUaPeer::Chunk::uint32At(std::size_t offset) const
{
    if (offset + 4 > bytes.size()) {
        return 0;
    }
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

InProcessUaPeer::InProcessUaPeer() : InProcessUaPeer(Acknowledge{}) {}

InProcessUaPeer::InProcessUaPeer(Acknowledge acknowledge)
    : acknowledge(acknowledge),
      acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
{
    // The acceptor was bound to port 0, which lets the system pick a free port; the real number is
    // known only after the bind.
    boundPort = acceptor.local_endpoint().port();
    // The accept must be pending before the thread starts, since io.run() returns at once when it
    // has no work.
    accept();
    thread = std::thread([this] { io.run(); });
}

InProcessUaPeer::~InProcessUaPeer()
{
    // A peer whose thread cannot be stopped would leave it running on freed members: the test
    // program ends with the reason instead.
    try {
        boost::asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            closeSocket();
        });
        io.stop();
        thread.join();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "InProcessUaPeer: the peer's thread did not stop: %s\n", error.what());
        std::abort();
    } catch (...) {
        std::fputs("InProcessUaPeer: the peer's thread did not stop\n", stderr);
        std::abort();
    }
}

void InProcessUaPeer::accept()
{
    socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    acceptor.async_accept(*socket, [this](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            connected = true;
        }
        changed.notify_all();
        readHeader();
    });
}

void InProcessUaPeer::readHeader()
{
    // A member rather than a local, because the read finishes after this function has returned.
    // One buffer is enough, as the next header is read only after the body.
    headerBytes.assign(8, 0);
    // The handler's copy of the socket pointer keeps the socket alive until the handler has run.
    boost::asio::async_read(*socket, boost::asio::buffer(headerBytes),
                            [this, keep = socket](const boost::system::error_code& ec, std::size_t) {
                                if (ec) {
                                    closeSocket();
                                    return;
                                }
                                auto chunk = std::make_shared<Chunk>();
                                chunk->messageType.assign(headerBytes.begin(), headerBytes.begin() + 3);
                                chunk->chunkType = static_cast<char>(headerBytes[3]);
                                chunk->bytes = headerBytes;
                                chunk->messageSize = chunk->uint32At(4);
                                // The size counts the 8 header bytes, so a smaller one would make
                                // the subtraction in readBody wrap around. The upper limit, 64
                                // MiB, bounds what a client can make the peer allocate.
                                if (chunk->messageSize < 8 || chunk->messageSize > (64u << 20)) {
                                    closeSocket();
                                    return;
                                }
                                // Growing keeps the header in front: a size of 32 leaves 24 bytes
                                // for readBody to fill.
                                chunk->bytes.resize(chunk->messageSize);
                                readBody(chunk);
                            });
}

void InProcessUaPeer::readBody(std::shared_ptr<Chunk> chunk)
{
    boost::asio::async_read(*socket, boost::asio::buffer(chunk->bytes.data() + 8, chunk->bytes.size() - 8),
                            [this, chunk, keep = socket](const boost::system::error_code& ec, std::size_t) {
                                if (ec) {
                                    closeSocket();
                                    return;
                                }
                                onChunk(*chunk);
                                // onChunk may have closed the socket after reaching the chunk
                                // limit; reading then ends here.
                                if (socket && socket->is_open()) {
                                    readHeader();
                                }
                            });
}

void InProcessUaPeer::onChunk(const Chunk& chunk)
{
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex);
        received.push_back(chunk);
        count = received.size();
    }
    changed.notify_all();
    if (chunk.messageType == "HEL") {
        std::vector<uint8_t> ack{'A', 'C', 'K', 'F'};
        // The length of the whole reply: 4 type bytes and six 32-bit values, 4 + 6 * 4 = 28.
        putUInt32(ack, 28);
        putUInt32(ack, 0);
        putUInt32(ack, acknowledge.receiveBufferSize);
        putUInt32(ack, acknowledge.sendBufferSize);
        putUInt32(ack, acknowledge.maxMessageSize);
        putUInt32(ack, acknowledge.maxChunkCount);
        boost::system::error_code ignored;
        boost::asio::write(*socket, boost::asio::buffer(ack), ignored);
    }
    // Checked after the reply, so with a limit of 1 a Hello is still answered before the reset.
    if (closeAfter != 0 && count >= closeAfter) {
        closeSocket();
    }
}

void InProcessUaPeer::closeSocket()
{
    if (socket && socket->is_open()) {
        boost::system::error_code ignored;
        // A reset instead of an orderly close, so that the client's next writes fail promptly.
        socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
    }
    {
        // Without a client there is nothing to lose, so closing then does not count as a
        // disconnect. Repeated calls leave the flag set.
        std::lock_guard lock(mutex);
        if (connected) {
            disconnected = true;
        }
    }
    changed.notify_all();
}

std::vector<InProcessUaPeer::Chunk> InProcessUaPeer::waitForChunks(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // On a time-out the result holds fewer chunks than asked for, so callers should check its
    // size.
    changed.wait_for(lock, timeout, [&] { return received.size() >= count; });
    return received;
}

std::vector<InProcessUaPeer::Chunk> InProcessUaPeer::chunks() const
{
    std::lock_guard lock(mutex);
    return received;
}

bool InProcessUaPeer::waitForDisconnect(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return disconnected; });
}

bool InProcessUaPeer::waitForConnection(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return connected; });
}

void InProcessUaPeer::send(const std::vector<uint8_t>& bytes)
{
    std::promise<void> done;
    // Capturing by reference works because the caller stays in this function until the promise is
    // set. A call from the peer's own thread would wait for itself.
    boost::asio::post(io, [&] {
        boost::system::error_code ignored;
        if (socket && socket->is_open()) {
            boost::asio::write(*socket, boost::asio::buffer(bytes), ignored);
        }
        done.set_value();
    });
    done.get_future().wait();
}

void InProcessUaPeer::dropConnection()
{
    std::promise<void> done;
    boost::asio::post(io, [&] {
        closeSocket();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace quarvo::test
