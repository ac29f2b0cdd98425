/*
 * Serves one OPC UA client over a connected socket, in the binary encoding with security policy
 * None. run() alternates between publishDue(), which samples and answers held Publish requests,
 * and reading a chunk; handleChunk() joins chunks into a request and handleRequest() dispatches it
 * to a service, which builds its answer with startResponse() and sends it with sendMessage(). A
 * false result on this path ends the connection. The items of a subscription share one queue of
 * samples that hold only a tick and a time: the values are computed from the tick when they are
 * sent.
 */
#include "FastUaConnection.h"

#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/Variant.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>

namespace quarvo::test::fastpeer {

using TEV::OpcUa::ByteString;
using TEV::OpcUa::DataBuffer;
using TEV::OpcUa::DataBufferPtr;
using TEV::OpcUa::DataValue;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::ExtensionObject;
using TEV::OpcUa::IdentifierType;
using TEV::OpcUa::LocalizedText;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::QualifiedName;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;
using Service = TEV::OpcUa::RequestResponseTypeId;

namespace {

const std::string securityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string transportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
// Sent as the application URI and again as the product URI in the server's description, and as the
// only entry of the ServerArray.
const std::string applicationUri = "urn:quarvo:fast-ua-peer";
const std::string variableNamespace = "urn:quarvo:fast-ua-peer:variables";

// The type id, in namespace 0, that answerPublish() writes before the notification body so that
// the client knows how to decode it.
constexpr uint32_t dataChangeNotificationEncoding = 811;
// An encoded MonitoredItemNotification of a Double with both time stamps.
constexpr size_t notificationSize = 4 + 1 + 1 + 8 + 8 + 8;
// Room for everything of a PublishResponse but its notifications.
constexpr size_t publishOverhead = 512;

// Reads a little-endian number: the bytes 1C 00 00 00 give 28. The caller must have checked that
// four bytes follow the offset. The casts come before the shifts so that a high byte of 0x80 or
// more does not run into the sign bit of an int.
uint32_t uint32At(const std::vector<uint8_t>& bytes, size_t offset)
{
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Writes the lowest byte first whatever the byte order of the host, the counterpart of uint32At().
void appendUInt32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

int64_t nowTicks() { return DateTime(true).value; }

// Decodes one value and leaves the buffer's position behind it. Callers must therefore take the
// fields in the order of the message, and take those they have no use for as well, or the next
// field would be read from the wrong place.
template <typename T>
T take(TEV::OpcUa::BinaryCodec& codec, DataBufferPtr& buffer)
{
    T value{};
    codec.decode(buffer, value);
    return value;
}

// A null array has the length -1 in the binary encoding. It counts as empty here, so the loops
// over it do nothing and the answers report 0 results.
int32_t takeCount(TEV::OpcUa::BinaryCodec& codec, DataBufferPtr& buffer)
{
    return std::max(take<int32_t>(codec, buffer), 0);
}

} // namespace

// The connection takes over the socket: the destructor closes it. The connection number also
// serves as the secure channel id and as the base of the session's node ids.
FastUaConnection::FastUaConnection(int socket, uint32_t connectionNumber, const PeerSettings& settings,
                                   PeerCounters& counters)
    : socket(socket), connectionNumber(connectionNumber), settings(settings), counters(counters),
      channelId(connectionNumber)
{}

// A client that goes away without CloseSession still has its session counted, so it is taken off
// here. CloseSession clears the flag, which keeps the same session from being subtracted twice.
FastUaConnection::~FastUaConnection()
{
    if (sessionOpen) {
        --counters.sessions;
    }
    ::close(socket);
}

// Returns when the client closes the channel or the socket, when reading or sending fails, or when
// a chunk is malformed. An exception, such as one from decoding a bad request, is printed and ends
// this connection only.
void FastUaConnection::run()
{
    try {
        while (true) {
            // publishDue() only ever moves this time forward to an earlier one, so the loop wakes
            // at least once a second even without subscriptions.
            Clock::time_point nextWake = Clock::now() + std::chrono::seconds(1);
            if (!publishDue(Clock::now(), nextWake)) {
                return;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextWake - Clock::now());
            // Stays zero when the wake time has already passed, so that ppoll returns at once; a
            // negative time-out would be an error. A wait of 1.25 s becomes 1 s and 250000000 ns.
            // ppoll counts in nanoseconds where poll has whole milliseconds, which would be coarse
            // for short periods.
            timespec timeout{};
            if (wait.count() > 0) {
                timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
                timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
            }
            pollfd readable{socket, POLLIN, 0};
            const int ready = ::ppoll(&readable, 1, &timeout, nullptr);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            // Nothing to read, or a signal came: go round again so that publishDue() does what has
            // become due.
            if (ready <= 0) {
                continue;
            }
            uint8_t header[8];
            if (!readAll(header, sizeof header)) {
                return;
            }
            const std::string messageType(reinterpret_cast<const char*>(header), 3);
            const uint32_t size = uint32At(std::vector<uint8_t>(header, header + 8), 4);
            // The size counts the 8 header bytes too. A smaller one would make the subtraction
            // below wrap round to a huge number, and one above 64 MiB is refused before memory is
            // set aside for it.
            if (size < 8 || size > (64u << 20)) {
                return;
            }
            Bytes rest(size - 8);
            if (!readAll(rest.data(), rest.size()) || !handleChunk(messageType, static_cast<char>(header[3]), rest)) {
                return;
            }
        }
    } catch (const TEV::OpcUa::OperationResult& failure) {
        std::fprintf(stderr, "connection %u: %s\n", connectionNumber, failure.toString().c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "connection %u: %s\n", connectionNumber, failure.what());
    }
}

// Takes one chunk without its 8-byte header, strips the security and sequence headers and adds the
// body to the request it belongs to. The request is handled once its final chunk ('F') is in. The
// parts are kept by request id, so chunks of different requests may arrive mixed.
bool FastUaConnection::handleChunk(const std::string& messageType, char chunkType, Bytes& rest)
{
    if (messageType == "HEL") {
        return handleHello(rest);
    }
    if (messageType != "OPN" && messageType != "MSG" && messageType != "CLO") {
        return false;
    }
    size_t at = 4; // the secure channel id
    if (messageType == "OPN") {
        // The asymmetric security header: policy URI, sender certificate, receiver thumbprint.
        for (int field = 0; field < 3; ++field) {
            if (at + 4 > rest.size()) {
                return false;
            }
            // A null field has the length -1 and takes up only its four length bytes. With the 47
            // characters of the policy None and two null fields, the position goes from 4 to 55,
            // 59 and 63; the sequence header follows there and the body starts at 71.
            const auto length = static_cast<int32_t>(uint32At(rest, at));
            at += 4 + static_cast<size_t>(std::max(length, 0));
        }
    } else {
        at += 4; // the token id
    }
    // The sequence header is eight bytes, the sequence number and then the request id. Only the id
    // is used. A chunk that ends right after it is accepted and adds an empty body.
    if (at + 8 > rest.size()) {
        return false;
    }
    const uint32_t requestId = uint32At(rest, at + 4);
    at += 8;
    // The first chunk of a request creates its empty entry here.
    Bytes& body = partialRequests[requestId];
    body.insert(body.end(), rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
    if (chunkType != 'F') {
        // An abort chunk drops what has been gathered for the request, and no answer is sent.
        // After an intermediate chunk the parts stay and wait for the next one.
        if (chunkType == 'A') {
            partialRequests.erase(requestId);
        }
        return true;
    }
    // The body is a reference into the map, so its bytes have to be moved out before the entry is
    // erased.
    Bytes complete = std::move(body);
    partialRequests.erase(requestId);
    return handleRequest(messageType, requestId, std::move(complete));
}

// Reads the client's limits, which sit at fixed offsets after the protocol version, and answers
// with an Acknowledge. The endpoint URL behind them is not looked at. A limit of 0 for the message
// size or the chunk count means that the client sets none; notificationsPerMessage() relies on
// that.
bool FastUaConnection::handleHello(const Bytes& rest)
{
    if (rest.size() < 20) {
        return false;
    }
    const uint32_t clientReceiveBufferSize = uint32At(rest, 4);
    const uint32_t clientSendBufferSize = uint32At(rest, 8);
    clientMaxMessageSize = uint32At(rest, 12);
    clientMaxChunkCount = uint32At(rest, 16);
    // The peer's chunks are as large as the client can receive, within 8 KiB and 1 MiB: 65536
    // stays 65536, and 16 MiB becomes 1048576. The lower bound also keeps the room for the body in
    // sendMessage() positive.
    sendChunkSize = std::clamp<uint32_t>(clientReceiveBufferSize, 8192, 1u << 20);
    Bytes acknowledge = {'A', 'C', 'K', 'F'};
    // The whole message is 28 bytes: the 8-byte header and the five numbers that follow.
    appendUInt32(acknowledge, 28);
    appendUInt32(acknowledge, 0);
    // The two sizes are now seen from the peer's side: its receive buffer answers the client's
    // send buffer, and its send buffer is the chunk size chosen above.
    appendUInt32(acknowledge, std::clamp<uint32_t>(clientSendBufferSize, 8192, 1u << 20));
    appendUInt32(acknowledge, sendChunkSize);
    // The peer announces no limit of its own for the message size or the chunk count.
    appendUInt32(acknowledge, 0);
    appendUInt32(acknowledge, 0);
    return writeAll(acknowledge.data(), acknowledge.size());
}

// Handles one complete request; false ends the connection. An OPN body goes to openSecureChannel()
// unread, since that method decodes the type id itself. For the services the type id and the
// request header are taken here, so that the methods called below start at their own first
// parameter.
bool FastUaConnection::handleRequest(const std::string& messageType, uint32_t requestId, Bytes body)
{
    auto request = std::make_shared<DataBuffer>();
    *request = body;
    request->setPosition(0);
    if (messageType == "OPN") {
        return openSecureChannel(requestId, request);
    }
    // Closing the channel has no response. Returning false ends run(), and the destructor then
    // gives up the session and the socket.
    if (messageType == "CLO") {
        return false;
    }
    NodeId type;
    codec.decode(request, type);
    const RequestHeader header = readRequestHeader(request);
    // A type id that is not numeric becomes 0 and ends in the default case, where the client gets
    // a ServiceFault and keeps its connection.
    const auto service = static_cast<Service>(
        type.getIdentifierType() == IdentifierType::Numeric ? type.getIdentifier().numericValue : 0);
    const uint32_t handle = header.requestHandle;
    switch (service) {
    case Service::GetEndpointsRequest: {
        DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::GetEndpointsResponse), handle);
        encodeEndpoints(response);
        return sendMessage("MSG", requestId, response);
    }
    case Service::FindServersRequest: {
        DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::FindServersResponse), handle);
        // One server description, with the same fields in the same order as in encodeEndpoints();
        // a change to one belongs in the other too. The filters of the request are not read, so
        // the answer does not depend on them.
        codec.encode(response, int32_t{1});
        codec.encode(response, applicationUri);
        codec.encode(response, applicationUri);
        codec.encode(response, LocalizedText("", "quarvo fast test peer"));
        codec.encode(response, uint32_t{0});
        codec.encode(response, int32_t{-1});
        codec.encode(response, int32_t{-1});
        codec.encode(response, int32_t{1});
        codec.encode(response, settings.endpointUrl);
        return sendMessage("MSG", requestId, response);
    }
    case Service::CreateSessionRequest: {
        DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::CreateSessionResponse), handle);
        // The session id and the authentication token come from the connection number: connection
        // 7 gets 7 and 1000007. The offset keeps the two apart for numbers below a million.
        codec.encode(response, NodeId(connectionNumber, 1));
        codec.encode(response, NodeId(1000000u + connectionNumber, 1));
        // The session time-out told to the client, ten minutes in milliseconds. No timer in this
        // class goes with it.
        codec.encode(response, 600000.0);
        encodeNonce(response);
        codec.encode(response, ByteString());
        encodeEndpoints(response);
        codec.encode(response, int32_t{-1}); // software certificates
        codec.encode(response, std::string());
        codec.encode(response, ByteString());
        // No limit for the size of the client's requests.
        codec.encode(response, uint32_t{0});
        return sendMessage("MSG", requestId, response);
    }
    case Service::ActivateSessionRequest: {
        // A client may activate its session more than once; it counts as one session.
        if (!sessionOpen) {
            sessionOpen = true;
            ++counters.sessions;
        }
        DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::ActivateSessionResponse), handle);
        encodeNonce(response);
        codec.encode(response, int32_t{-1});
        codec.encode(response, int32_t{-1});
        return sendMessage("MSG", requestId, response);
    }
    // The close is answered first and the held Publish requests after it. With the subscriptions
    // gone publishDue() would leave those requests unanswered, so they are ended here.
    case Service::CloseSessionRequest: {
        if (sessionOpen) {
            sessionOpen = false;
            --counters.sessions;
        }
        subscriptions.clear();
        DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::CloseSessionResponse), handle);
        if (!sendMessage("MSG", requestId, response)) {
            return false;
        }
        // Held Publish requests end with the session.
        while (!publishes.empty()) {
            // Copied, because pop_front() destroys the element that front() refers to.
            const PendingPublish held = publishes.front();
            publishes.pop_front();
            if (!serviceFault(held.requestId, held.requestHandle, StatusCode::BadSessionClosed)) {
                return false;
            }
        }
        return true;
    }
    case Service::ReadRequest:
        return read(requestId, handle, request);
    case Service::CreateSubscriptionRequest:
        return createSubscription(requestId, handle, request);
    case Service::ModifySubscriptionRequest:
        return modifySubscription(requestId, handle, request);
    case Service::SetPublishingModeRequest:
        return setPublishingMode(requestId, handle, request);
    case Service::DeleteSubscriptionsRequest:
        return deleteSubscriptions(requestId, handle, request);
    case Service::CreateMonitoredItemsRequest:
        return createMonitoredItems(requestId, handle, request);
    case Service::DeleteMonitoredItemsRequest:
        return deleteMonitoredItems(requestId, handle, request);
    case Service::SetMonitoringModeRequest:
        return statusPerItem(static_cast<uint16_t>(Service::SetMonitoringModeResponse), requestId, handle, request,
                             true);
    case Service::PublishRequest: {
        // Without a subscription nothing would ever answer the request, so it is refused at once
        // and not held.
        if (subscriptions.empty()) {
            return serviceFault(requestId, handle, StatusCode::BadNoSubscription);
        }
        publishes.push_back(PendingPublish{requestId, handle});
        // Values that waited for a Publish request go out now and not at the next wake-up. The
        // wake time can be ignored because run() works it out anew before it waits again.
        Clock::time_point ignored;
        return publishDue(Clock::now(), ignored);
    }
    case Service::RepublishRequest:
        // Sent notifications are not kept, so none can be repeated.
        return serviceFault(requestId, handle, StatusCode::BadMessageNotAvailable);
    default:
        return serviceFault(requestId, handle, StatusCode::BadServiceUnsupported);
    }
}

// Goes through the whole header to bring the buffer to the service's own parameters, and keeps
// only the handle, which startResponse() sends back so that the client can match the answer.
FastUaConnection::RequestHeader FastUaConnection::readRequestHeader(DataBufferPtr& buffer)
{
    RequestHeader header;
    take<NodeId>(codec, buffer); // authentication token
    take<DateTime>(codec, buffer);
    header.requestHandle = take<uint32_t>(codec, buffer);
    take<uint32_t>(codec, buffer); // return diagnostics
    take<std::string>(codec, buffer);
    take<uint32_t>(codec, buffer); // time-out hint
    take<ExtensionObject::Ptr>(codec, buffer);
    return header;
}

// Begins a response with its type id in namespace 0 and the response header. The caller appends
// the fields of its service in their order. The result in the header is about the whole call;
// results for single items come later, in the body.
DataBufferPtr FastUaConnection::startResponse(uint16_t typeId, uint32_t requestHandle, StatusCode result)
{
    auto buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, NodeId(typeId, 0));
    codec.encode(buffer, DateTime(nowTicks()));
    codec.encode(buffer, requestHandle);
    codec.encode(buffer, result);
    codec.encode(buffer, uint8_t{0});  // no diagnostics
    codec.encode(buffer, int32_t{-1}); // no string table
    codec.encode(buffer, ExtensionObject::Ptr());
    return buffer;
}

// Writes an array of one endpoint. GetEndpoints and CreateSession share it because a client may
// compare the two lists and expects them to agree.
void FastUaConnection::encodeEndpoints(DataBufferPtr& buffer)
{
    codec.encode(buffer, int32_t{1});
    codec.encode(buffer, settings.endpointUrl);
    // The server's ApplicationDescription.
    codec.encode(buffer, applicationUri);
    codec.encode(buffer, applicationUri);
    codec.encode(buffer, LocalizedText("", "quarvo fast test peer"));
    codec.encode(buffer, uint32_t{0}); // Server
    // Strings and arrays both start with an int32 length, so -1 stands for a null string here
    // (gateway and discovery profile). The array of discovery URLs follows with its one entry.
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, int32_t{1});
    codec.encode(buffer, settings.endpointUrl);
    codec.encode(buffer, ByteString()); // no certificate under the policy None
    codec.encode(buffer, uint32_t{1});  // MessageSecurityMode None
    codec.encode(buffer, securityPolicyNone);
    // Anonymous users only.
    codec.encode(buffer, int32_t{1});
    // The token policy: its id, the type 0 for anonymous, and three null strings, as an anonymous
    // user needs no token type, issuer or policy of its own.
    codec.encode(buffer, std::string("anonymous"));
    codec.encode(buffer, uint32_t{0});
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, int32_t{-1});
    codec.encode(buffer, transportProfile);
    // The security level, the lowest there is, for an endpoint without security.
    codec.encode(buffer, uint8_t{0});
}

// Writes 32 fresh bytes, the length that clients commonly require. The generator belongs to the
// thread and is seeded once, so connections served by different threads need no lock for it.
void FastUaConnection::encodeNonce(DataBufferPtr& buffer)
{
    static thread_local std::mt19937 generator(std::random_device{}());
    ByteString nonce;
    for (int index = 0; index < 32; ++index) {
        nonce.push_back(static_cast<uint8_t>(generator()));
    }
    codec.encode(buffer, nonce);
}

// Serves both a first opening and a renewal: either raises the token id, and the chunks sent from
// then on carry the new one, while the channel id stays the same. The new token has to be set
// before the response is built, because the response tells it to the client.
bool FastUaConnection::openSecureChannel(uint32_t requestId, DataBufferPtr& request)
{
    take<NodeId>(codec, request);
    const RequestHeader header = readRequestHeader(request);
    take<uint32_t>(codec, request); // client protocol version
    take<uint32_t>(codec, request); // issue or renew
    take<uint32_t>(codec, request); // security mode
    take<ByteString>(codec, request);
    const uint32_t requestedLifetime = take<uint32_t>(codec, request);
    ++tokenId;
    DataBufferPtr response =
        startResponse(static_cast<uint16_t>(Service::OpenSecureChannelResponse), header.requestHandle);
    // The server's protocol version.
    codec.encode(response, uint32_t{0});
    codec.encode(response, channelId);
    codec.encode(response, tokenId);
    codec.encode(response, DateTime(nowTicks()));
    // The client gets the lifetime it asks for; 0 becomes 3600000 ms, one hour.
    codec.encode(response, requestedLifetime == 0 ? 3600000u : requestedLifetime);
    codec.encode(response, ByteString());
    return sendMessage("OPN", requestId, response);
}

// A fault is a response of its own type with a header and no body; the code travels as the
// header's result.
bool FastUaConnection::serviceFault(uint32_t requestId, uint32_t requestHandle, StatusCode code)
{
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::ServiceFault), requestHandle, code);
    return sendMessage("MSG", requestId, response);
}

// Gives the index of the variable that a node id names, or nothing. With 1000 variables "v0" to
// "v999" in namespace 1 are known, while "v", "v007" and "v1000" are not.
std::optional<uint32_t> FastUaConnection::variableOf(const NodeId& node) const
{
    if (node.getNamespaceIndex() != 1 || node.getIdentifierType() != IdentifierType::String) {
        return std::nullopt;
    }
    const std::string& name = node.getIdentifier().stringValue;
    // Refusing leading zeros leaves one spelling for a variable. At most ten digits may follow the
    // 'v', so the number always fits the 64-bit conversion below and stoull cannot throw.
    if (name.size() < 2 || name.size() > 11 || name[0] != 'v' || (name[1] == '0' && name.size() > 2) ||
        !std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const uint64_t index = std::stoull(name.substr(1));
    // Compared in 64 bits, before the cast: a number above the 32-bit range would otherwise wrap
    // round and could name an existing variable.
    if (index >= settings.variables) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(index);
}

// Appends one DataValue for the attribute of the node. An unknown node or attribute is reported in
// the status of that DataValue, so the other nodes of the same Read still get their values.
void FastUaConnection::encodeAttribute(DataBufferPtr& buffer, const NodeId& node, uint32_t attribute)
{
    enum : uint32_t {
        NodeIdAttribute = 1,
        NodeClass = 2,
        BrowseName = 3,
        DisplayName = 4,
        Description = 5,
        Value = 13,
        DataType = 14,
        ValueRank = 15,
        AccessLevel = 17,
        UserAccessLevel = 18,
        MinimumSamplingInterval = 19,
        Historizing = 20,
    };
    DataValue result;
    const int64_t now = nowTicks();
    if (const std::optional<uint32_t> variable = variableOf(node)) {
        const std::string name = "v" + std::to_string(*variable);
        switch (attribute) {
        case NodeIdAttribute:
            result.value = Variant(node);
            break;
        case NodeClass:
            // The node class Variable.
            result.value = Variant(int32_t{2});
            break;
        case BrowseName:
            result.value = Variant(QualifiedName(name, 1));
            break;
        case DisplayName:
            result.value = Variant(LocalizedText("", name));
            break;
        case Description:
            result.value = Variant(LocalizedText("", "a Double that changes every period"));
            break;
        case Value:
            // A Read gives the index of the variable and does not follow the ticks of a
            // subscription: reading v5 gives 5.0, and its third sample in a subscription is
            // 3.000005.
            result.value = Variant(static_cast<double>(*variable));
            result.sourceTimestamp = DateTime(now);
            result.serverTimestamp = DateTime(now);
            break;
        case DataType:
            // The type Double, the type of the values sent.
            result.value = Variant(NodeId(11u, 0));
            break;
        case ValueRank:
            // A scalar, not an array.
            result.value = Variant(int32_t{-1});
            break;
        case AccessLevel:
        case UserAccessLevel:
            // The bit for reading the current value: the variables cannot be written.
            result.value = Variant(uint8_t{1});
            break;
        case MinimumSamplingInterval:
            // The attribute is a Double in milliseconds: a period of 2500 microseconds gives 2.5.
            result.value = Variant(std::chrono::duration<double, std::milli>(settings.period).count());
            break;
        case Historizing:
            result.value = Variant(false);
            break;
        default:
            result.statusCode = StatusCode::BadAttributeIdInvalid;
            break;
        }
        codec.encode(buffer, result);
        return;
    }
    // Nodes other than numeric ones in namespace 0 get the id 0, which matches none of the
    // standard nodes below.
    const bool standard = node.getNamespaceIndex() == 0 && node.getIdentifierType() == IdentifierType::Numeric;
    const uint32_t id = standard ? node.getIdentifier().numericValue : 0;
    if (attribute != Value) {
        result.statusCode = StatusCode::BadAttributeIdInvalid;
    } else if (id == 2255) // NamespaceArray
    {
        // The position in this array is the namespace index, so the second entry must stay the one
        // of the variables: variableOf() looks for them in namespace 1.
        result.value = Variant(std::vector<std::string>{"http://opcfoundation.org/UA/", variableNamespace});
    } else if (id == 2254) // ServerArray
    {
        result.value = Variant(std::vector<std::string>{applicationUri});
    } else if (id == 2258) // CurrentTime
    {
        result.value = Variant(DateTime(now));
    } else if (id == 2259) // State: Running
    {
        result.value = Variant(int32_t{0});
    } else if (id == 2992 || id == 11705 || id == 11714 || id == 11710 || id == 11711 || id == 11712 ||
               id == 11713) // SecondsTillShutdown and the operation limits: none
    {
        result.value = Variant(uint32_t{0});
    } else {
        result.statusCode = StatusCode::BadNodeIdUnknown;
    }
    // A result with a bad status has no value and gets no time stamp.
    if (result.value.type != Variant::T_Empty) {
        result.serverTimestamp = DateTime(now);
    }
    codec.encode(buffer, result);
}

// Answers while it reads: one result for each node, in the order asked. The index range and the
// data encoding are skipped, so the result is the whole value in the default encoding.
bool FastUaConnection::read(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    take<double>(codec, request);   // max age
    take<uint32_t>(codec, request); // time stamps to return
    const int32_t count = takeCount(codec, request);
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::ReadResponse), requestHandle);
    codec.encode(response, count);
    for (int32_t index = 0; index < count; ++index) {
        const NodeId node = take<NodeId>(codec, request);
        const uint32_t attribute = take<uint32_t>(codec, request);
        take<std::string>(codec, request);
        take<QualifiedName>(codec, request);
        encodeAttribute(response, node, attribute);
    }
    codec.encode(response, int32_t{-1});
    return sendMessage("MSG", requestId, response);
}

// The pointer leads into the container of subscriptions and is to be used before anything is added
// to or removed from it. Null means that this connection has no such subscription.
FastUaConnection::Subscription* FastUaConnection::findSubscription(uint32_t id)
{
    for (Subscription& subscription : subscriptions) {
        if (subscription.id == id) {
            return &subscription;
        }
    }
    return nullptr;
}

namespace {

// Turns the requested milliseconds into microseconds and raises them to the period. With a period
// of 100 ms, a request of 50 gives 100 ms and one of 250.5 gives 250500 microseconds. A negative
// request counts as 0 and so gives the period.
std::chrono::microseconds revisedInterval(double requestedMilliseconds, std::chrono::microseconds period)
{
    // The variables change once a period: publishing faster only sends the same values again.
    const auto requested = std::chrono::microseconds(static_cast<int64_t>(std::max(requestedMilliseconds, 0.0) * 1000));
    return std::max(requested, period);
}

} // namespace

// Sampling and publishing run on separate timers: a sample is taken once a period, and the queued
// ones are sent at the publishing interval. The parameters are taken in separate statements
// because their order in the request matters.
bool FastUaConnection::createSubscription(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    Subscription subscription;
    subscription.id = nextSubscriptionId++;
    subscription.interval = revisedInterval(take<double>(codec, request), settings.period);
    const uint32_t lifetime = take<uint32_t>(codec, request);
    // A count of 0 would make the keep-alive time zero, and publishDue() would then answer a held
    // Publish request at once, values or not.
    subscription.maxKeepAliveCount = std::max(take<uint32_t>(codec, request), 1u);
    subscription.maxNotificationsPerPublish = take<uint32_t>(codec, request);
    subscription.publishing = take<bool>(codec, request);
    subscription.nextTick = Clock::now() + subscription.interval;
    subscription.nextSample = Clock::now() + settings.period;
    subscription.lastMessage = Clock::now();
    // The position of the first item whose value from the oldest sample is still to be sent. While
    // there are no items it equals their number, so nothing is pending; items added later lie
    // behind it and get their first values from the sample queued below.
    subscription.pendingFrom = 0;
    // The values sent before the first sample carry the time the subscription was made, as a
    // server's first values carry the time they were sampled. Without a time the client stamps
    // them itself, with a time to the millisecond that a later value of the same variable may
    // share; a store that keeps one value per variable and time then keeps only one of them.
    subscription.queue.push_back(QueuedSample{0, nowTicks()});
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::CreateSubscriptionResponse), requestHandle);
    codec.encode(response, subscription.id);
    codec.encode(response, std::chrono::duration<double, std::milli>(subscription.interval).count());
    // OPC UA wants the lifetime to be at least three keep-alive times: 10 asked with a keep-alive
    // count of 10 becomes 30. It is only reported; no expiry is tracked here.
    codec.encode(response, std::max(lifetime, subscription.maxKeepAliveCount * 3));
    codec.encode(response, subscription.maxKeepAliveCount);
    // Moved last, since the response above still reads its fields.
    subscriptions.push_back(std::move(subscription));
    return sendMessage("MSG", requestId, response);
}

// Replaces the settings and leaves the items, the queue and the timers alone. A publishing time
// already set stays as it is, and the new interval counts from there.
bool FastUaConnection::modifySubscription(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    Subscription* subscription = findSubscription(take<uint32_t>(codec, request));
    if (subscription == nullptr) {
        return serviceFault(requestId, requestHandle, StatusCode::BadSubscriptionIdInvalid);
    }
    subscription->interval = revisedInterval(take<double>(codec, request), settings.period);
    const uint32_t lifetime = take<uint32_t>(codec, request);
    subscription->maxKeepAliveCount = std::max(take<uint32_t>(codec, request), 1u);
    subscription->maxNotificationsPerPublish = take<uint32_t>(codec, request);
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::ModifySubscriptionResponse), requestHandle);
    codec.encode(response, std::chrono::duration<double, std::milli>(subscription->interval).count());
    codec.encode(response, std::max(lifetime, subscription->maxKeepAliveCount * 3));
    codec.encode(response, subscription->maxKeepAliveCount);
    return sendMessage("MSG", requestId, response);
}

// A subscription switched off goes on sampling, but takeSample() keeps just its newest sample, and
// publishDue() still sends its keep-alives. Switched on again, it continues from that sample.
bool FastUaConnection::setPublishingMode(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    const bool enabled = take<bool>(codec, request);
    const int32_t count = takeCount(codec, request);
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::SetPublishingModeResponse), requestHandle);
    codec.encode(response, count);
    for (int32_t index = 0; index < count; ++index) {
        Subscription* subscription = findSubscription(take<uint32_t>(codec, request));
        if (subscription != nullptr) {
            subscription->publishing = enabled;
        }
        codec.encode(response, subscription != nullptr ? StatusCode::Good : StatusCode::BadSubscriptionIdInvalid);
    }
    codec.encode(response, int32_t{-1});
    return sendMessage("MSG", requestId, response);
}

// Deletes by id with a result for each. An id listed twice gets Good first and then
// BadSubscriptionIdInvalid, because it is gone by then.
bool FastUaConnection::deleteSubscriptions(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    const int32_t count = takeCount(codec, request);
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::DeleteSubscriptionsResponse), requestHandle);
    codec.encode(response, count);
    for (int32_t index = 0; index < count; ++index) {
        const uint32_t id = take<uint32_t>(codec, request);
        const auto found = std::find_if(subscriptions.begin(), subscriptions.end(),
                                        [id](const Subscription& subscription) { return subscription.id == id; });
        // The result is written before the erase, which makes the iterator invalid.
        codec.encode(response, found != subscriptions.end() ? StatusCode::Good : StatusCode::BadSubscriptionIdInvalid);
        if (found != subscriptions.end()) {
            subscriptions.erase(found);
        }
    }
    codec.encode(response, int32_t{-1});
    if (!sendMessage("MSG", requestId, response)) {
        return false;
    }
    // Without subscriptions the held Publish requests have nothing left to wait for.
    while (subscriptions.empty() && !publishes.empty()) {
        const PendingPublish held = publishes.front();
        publishes.pop_front();
        if (!serviceFault(held.requestId, held.requestHandle, StatusCode::BadNoSubscription)) {
            return false;
        }
    }
    return true;
}

// Adds the items that can be monitored and reports the others one by one. New items go to the end,
// so the positions of the older ones and the pending position stay right, and the new ones still
// get their values from a sample already sent to the others.
bool FastUaConnection::createMonitoredItems(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    Subscription* subscription = findSubscription(take<uint32_t>(codec, request));
    if (subscription == nullptr) {
        return serviceFault(requestId, requestHandle, StatusCode::BadSubscriptionIdInvalid);
    }
    take<uint32_t>(codec, request); // time stamps to return
    const int32_t count = takeCount(codec, request);
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::CreateMonitoredItemsResponse), requestHandle);
    codec.encode(response, count);
    // The sampling interval reported for the items is the period, whatever the client asked for.
    const double sampling = std::chrono::duration<double, std::milli>(settings.period).count();
    for (int32_t index = 0; index < count; ++index) {
        const NodeId node = take<NodeId>(codec, request);
        const uint32_t attribute = take<uint32_t>(codec, request);
        take<std::string>(codec, request);
        take<QualifiedName>(codec, request);
        take<uint32_t>(codec, request); // monitoring mode
        const uint32_t clientHandle = take<uint32_t>(codec, request);
        take<double>(codec, request);
        take<ExtensionObject::Ptr>(codec, request);
        // A queue of at most 1000 values, as servers limit it.
        const uint32_t queueSize = std::clamp(take<uint32_t>(codec, request), 1u, 1000u);
        take<bool>(codec, request); // discard oldest: the peer always does
        const std::optional<uint32_t> variable = variableOf(node);
        StatusCode result = StatusCode::Good;
        uint32_t id = 0;
        if (!variable) {
            result = StatusCode::BadNodeIdUnknown;
        } else if (attribute != 13) {
            // Only the Value attribute (13) can be monitored.
            result = StatusCode::BadAttributeIdInvalid;
        } else {
            id = nextMonitoredItemId++;
            subscription->items.push_back(MonitoredItem{id, clientHandle, *variable});
            // The items share one queue, so the smallest size asked for holds for them together:
            // 10, then 5, then 20 leaves 5. The value 0 marks a subscription without a size so
            // far.
            subscription->queueSize =
                subscription->queueSize == 0 ? queueSize : std::min(subscription->queueSize, queueSize);
        }
        codec.encode(response, result);
        codec.encode(response, id);
        codec.encode(response, sampling);
        codec.encode(response, result == StatusCode::Good ? subscription->queueSize : uint32_t{0});
        codec.encode(response, ExtensionObject::Ptr());
    }
    codec.encode(response, int32_t{-1});
    return sendMessage("MSG", requestId, response);
}

// Removes the items in one pass and not id by id, which keeps the deletion of thousands of items
// fast. The results are written afterwards from the list of ids that were found.
bool FastUaConnection::deleteMonitoredItems(uint32_t requestId, uint32_t requestHandle, DataBufferPtr& request)
{
    Subscription* subscription = findSubscription(take<uint32_t>(codec, request));
    if (subscription == nullptr) {
        return serviceFault(requestId, requestHandle, StatusCode::BadSubscriptionIdInvalid);
    }
    const int32_t count = takeCount(codec, request);
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::DeleteMonitoredItemsResponse), requestHandle);
    codec.encode(response, count);
    std::vector<uint32_t> requested;
    requested.reserve(static_cast<size_t>(count));
    for (int32_t index = 0; index < count; ++index) {
        requested.push_back(take<uint32_t>(codec, request));
    }
    // A sorted copy for the binary search; the original keeps the order in which the results have
    // to be given.
    std::vector<uint32_t> removed = requested;
    std::sort(removed.begin(), removed.end());
    std::vector<uint32_t> found;
    std::vector<MonitoredItem>& items = subscription->items;
    const size_t before = items.size();
    // The remaining items keep their order. The predicate also notes the ids it removes, which
    // works because remove_if calls it exactly once per item.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const MonitoredItem& item) {
                                   if (!std::binary_search(removed.begin(), removed.end(), item.id)) {
                                       return false;
                                   }
                                   found.push_back(item.id);
                                   return true;
                               }),
                items.end());
    std::sort(found.begin(), found.end());
    if (items.size() != before) {
        // The positions have moved: the rest of the oldest queued sample is not sent.
        subscription->pendingFrom = items.size();
    }
    // An id listed twice gets Good both times, as the lookup goes to the removed ids and not to
    // the items.
    for (const uint32_t id : requested) {
        codec.encode(response, std::binary_search(found.begin(), found.end(), id)
                                   ? StatusCode::Good
                                   : StatusCode::BadMonitoredItemIdInvalid);
    }
    codec.encode(response, int32_t{-1});
    return sendMessage("MSG", requestId, response);
}

// Answers Good for each id without reading the ids or changing an item. With subscriptionFirst the
// request starts with a subscription id, which has to exist.
bool FastUaConnection::statusPerItem(uint16_t typeId, uint32_t requestId, uint32_t requestHandle,
                                     DataBufferPtr& request, bool subscriptionFirst)
{
    if (subscriptionFirst && findSubscription(take<uint32_t>(codec, request)) == nullptr) {
        return serviceFault(requestId, requestHandle, StatusCode::BadSubscriptionIdInvalid);
    }
    take<uint32_t>(codec, request); // the monitoring mode
    const int32_t count = takeCount(codec, request);
    DataBufferPtr response = startResponse(typeId, requestHandle);
    codec.encode(response, count);
    for (int32_t index = 0; index < count; ++index) {
        codec.encode(response, StatusCode::Good);
    }
    codec.encode(response, int32_t{-1});
    return sendMessage("MSG", requestId, response);
}

// The smallest of the limits that apply: the client's count per Publish (0 stands for as many as
// there are items), its message size and its number of chunks. For a message size of 65536, (65536
// - 512) / 30 allows 2167 values. The inner minimum keeps the unsigned subtraction from wrapping
// when a limit is below the overhead.
size_t FastUaConnection::notificationsPerMessage(const Subscription& subscription) const
{
    size_t limit = subscription.maxNotificationsPerPublish != 0 ? subscription.maxNotificationsPerPublish
                                                                : subscription.items.size();
    if (clientMaxMessageSize != 0) {
        limit = std::min(limit, (clientMaxMessageSize - std::min<size_t>(clientMaxMessageSize, publishOverhead)) /
                                    notificationSize);
    }
    if (clientMaxChunkCount != 0) {
        // Of each chunk 24 bytes are headers, the overhead that sendMessage() works out for a MSG.
        // Four chunks of 8192 bytes carry 32672 bytes, enough for 1072 values.
        const size_t bytes = static_cast<size_t>(clientMaxChunkCount) * (sendChunkSize - 24);
        limit = std::min(limit, (bytes - std::min(bytes, publishOverhead)) / notificationSize);
    }
    // At least one value goes out, or the pending position would never move and held Publish
    // requests would be used up on empty messages.
    return std::max<size_t>(limit, 1);
}

// A second sample in the queue has not been started yet, so it counts even when the oldest one is
// through. With a single sample the pending position decides.
bool FastUaConnection::hasQueuedValues(const Subscription& subscription)
{
    return subscription.queue.size() > 1 ||
           (!subscription.queue.empty() && subscription.pendingFrom < subscription.items.size());
}

// Removes the oldest sample once its values are sent and a newer one waits, and points the pending
// position at the first item of the next. Returns whether it did so.
bool FastUaConnection::dropSentSample(Subscription& subscription)
{
    // The last sample stays while nothing newer waits: items made later get its values first.
    if (subscription.queue.size() < 2 || subscription.pendingFrom < subscription.items.size()) {
        return false;
    }
    subscription.queue.pop_front();
    subscription.pendingFrom = 0;
    return true;
}

// Adds a sample for the whole subscription, which takes the same time for one item as for
// thousands, since no values are stored.
void FastUaConnection::takeSample(Subscription& subscription)
{
    ++subscription.tick;
    subscription.queue.push_back(QueuedSample{subscription.tick, nowTicks()});
    // A sample that has been sent completely leaves first, so that it takes no room and is not
    // counted as lost.
    dropSentSample(subscription);
    // While publishing is off only the newest sample is kept, and the ones it replaces are not
    // counted.
    const size_t capacity = subscription.publishing ? std::max<uint32_t>(subscription.queueSize, 1) : 1;
    while (subscription.queue.size() > capacity) {
        // The oldest values not yet sent are discarded; with a queue of more than one, the value
        // after each carries the Overflow bit (a queue of one sets none).
        const size_t discardedFrom = subscription.pendingFrom;
        // Only the unsent part is lost: with ten items of which four have been sent, six values
        // are counted.
        if (subscription.publishing && discardedFrom < subscription.items.size()) {
            counters.valuesReplaced += subscription.items.size() - discardedFrom;
        }
        subscription.queue.pop_front();
        subscription.pendingFrom = 0;
        if (capacity > 1) {
            // In that example the items from position 4 on have missed a value, so in the next
            // sample they get the overflow status and the first four do not.
            subscription.queue.front().overflowFrom = std::min(subscription.queue.front().overflowFrom, discardedFrom);
        }
    }
}

// First brings the timers and samples of the subscriptions up to date, then gives the held Publish
// requests to those that have something to send. It lowers nextWake to the earliest time at which
// it has work again, and returns false only when sending fails.
bool FastUaConnection::publishDue(Clock::time_point now, Clock::time_point& nextWake)
{
    for (Subscription& subscription : subscriptions) {
        if (now >= subscription.nextSample) {
            // Every variable has a new value. A peer that fell behind takes one sample, not the
            // ones it missed.
            takeSample(subscription);
            // Adding the period to the planned time keeps a steady pace in spite of late wake-ups:
            // with a period of 100 ms, a sample planned for 1000 and taken at 1030 is followed by
            // one at 1100. Taken at 1350, the next one is at 1450.
            subscription.nextSample += settings.period;
            if (subscription.nextSample <= now) {
                subscription.nextSample = now + settings.period;
            }
        }
        if (now >= subscription.nextTick) {
            // Stays set until the queued values are sent, so a publishing time that finds no held
            // Publish request is made up for when the next one arrives.
            subscription.due = true;
            subscription.nextTick += subscription.interval;
            if (subscription.nextTick <= now) {
                subscription.nextTick = now + subscription.interval;
            }
        }
        nextWake = std::min({nextWake, subscription.nextSample, subscription.nextTick});
    }
    // Serve the subscriptions in turn, so that a large one does not hold back the others.
    while (!publishes.empty() && !subscriptions.empty()) {
        // Each round answers one request and starts again; a round in which no subscription has
        // anything to send ends the loop and leaves the remaining requests held.
        bool answered = false;
        for (size_t turn = 0; turn < subscriptions.size() && !publishes.empty(); ++turn) {
            Subscription& subscription = subscriptions[(nextToServe + turn) % subscriptions.size()];
            // Values sampled between two publishing times wait for the next one, even when a
            // Publish request is at hand.
            const bool hasValues = subscription.publishing && subscription.due && hasQueuedValues(subscription);
            // Counted from the last message, with values or without: an interval of 500 ms and a
            // count of 10 give a keep-alive after 5 s of silence. When values are due as well,
            // they are sent instead.
            const bool keepAliveDue =
                now - subscription.lastMessage >= subscription.interval * subscription.maxKeepAliveCount;
            if (!hasValues && !keepAliveDue) {
                continue;
            }
            // The oldest request is answered first. It is copied because the next line removes it.
            const PendingPublish publish = publishes.front();
            publishes.pop_front();
            if (!answerPublish(publish, subscription, !hasValues)) {
                return false;
            }
            subscription.lastMessage = now;
            // When the message was too small for everything, the subscription stays due, and the
            // next held request carries the rest without waiting for another interval.
            if (!hasQueuedValues(subscription)) {
                subscription.due = false;
            }
            // The next search starts behind the subscription just served: of three, after the one
            // at position 2 comes position 0. The index may be too large after a deletion, which
            // the remainder above takes care of.
            nextToServe = (nextToServe + turn + 1) % subscriptions.size();
            answered = true;
            break;
        }
        if (!answered) {
            break;
        }
    }
    // Done after the answers, since each of them moves the time of the last message and the
    // keep-alive with it.
    for (const Subscription& subscription : subscriptions) {
        nextWake =
            std::min(nextWake, subscription.lastMessage + subscription.interval * subscription.maxKeepAliveCount);
    }
    return true;
}

// Works in two passes: the first picks the values and moves the queue on, the second encodes them,
// because their number stands before them in the message. If sending fails, the moved queue does
// not matter, as the connection ends.
bool FastUaConnection::answerPublish(const PendingPublish& publish, Subscription& subscription, bool keepAlive)
{
    DataBufferPtr response = startResponse(static_cast<uint16_t>(Service::PublishResponse), publish.requestHandle);
    // The values of this message, oldest sample first: (sample, first item, count) in turn.
    struct Part {
        // A copy, since the sample may have left the queue by the time it is encoded.
        QueuedSample sample;
        size_t first = 0;
        size_t count = 0;
    };
    std::vector<Part> parts;
    size_t count = 0;
    if (!keepAlive) {
        const size_t limit = notificationsPerMessage(subscription);
        // With five items, a limit of 8, two samples queued and the first sent up to position 3,
        // this takes items 3 and 4 of the older sample, drops it, and takes items 0 to 4 of the
        // newer: seven values. With a limit of 6 the last one would stay for the next message.
        while (count < limit && hasQueuedValues(subscription)) {
            if (dropSentSample(subscription)) {
                continue;
            }
            const size_t first = subscription.pendingFrom;
            const size_t taken = std::min(subscription.items.size() - first, limit - count);
            parts.push_back(Part{subscription.queue.front(), first, taken});
            count += taken;
            subscription.pendingFrom = first + taken;
        }
        // When the limit ended the loop, the oldest sample may be through and still in the queue.
        dropSentSample(subscription);
    }
    codec.encode(response, subscription.id);
    codec.encode(response, int32_t{0}); // available sequence numbers
    // Tells the client that more values are ready than this message could hold.
    codec.encode(response, !keepAlive && hasQueuedValues(subscription));
    // A keep-alive carries the next sequence number without using it up.
    codec.encode(response, keepAlive ? subscription.sequenceNumber : subscription.sequenceNumber++);
    codec.encode(response, DateTime(nowTicks()));
    if (keepAlive) {
        codec.encode(response, int32_t{0});
    } else {
        codec.encode(response, int32_t{1});
        codec.encode(response, NodeId(dataChangeNotificationEncoding, 0));
        // The body follows as a byte string, with its length in front.
        codec.encode(response, uint8_t{1});
        const uint32_t lengthAt = response->size();
        // A placeholder for the length, which is known only after the values are encoded.
        codec.encode(response, int32_t{0});
        codec.encode(response, static_cast<int32_t>(count));
        DataValue value;
        for (const Part& part : parts) {
            value.sourceTimestamp = DateTime(part.sample.time);
            value.serverTimestamp = DateTime(part.sample.time);
            for (size_t index = part.first; index < part.first + part.count; ++index) {
                const MonitoredItem& item = subscription.items[index];
                codec.encode(response, item.clientHandle);
                // The value shows where it comes from: 42.000007 is tick 42 of variable 7, so a
                // test can tell which values arrived. The two parts stay apart for indexes below a
                // million.
                value.value = Variant(static_cast<double>(part.sample.tick) + item.variable * 1e-6);
                // The object is used again for each item, so the status has to be set for the good
                // values too.
                value.statusCode = index >= part.sample.overflowFrom ? overflowStatus : StatusCode::Good;
                codec.encode(response, value);
            }
        }
        codec.encode(response, int32_t{-1});
        // The length covers what follows the length field, so its own four bytes are left out.
        const auto length = static_cast<int32_t>(response->size() - lengthAt - 4);
        response->replace(lengthAt, &length, 4);
    }
    codec.encode(response, int32_t{0}); // results of the acknowledgements: none are kept
    codec.encode(response, int32_t{-1});
    if (!sendMessage("MSG", publish.requestId, response)) {
        return false;
    }
    // Counted only once the message has been handed to the socket; a keep-alive adds no values but
    // is an answered Publish.
    counters.valuesSent += count;
    ++counters.publishesAnswered;
    return true;
}

// Sends a body as one message, cut into chunks that each repeat the headers. The chunks are marked
// 'C' and the last one 'F', by which the client knows that the message is complete.
bool FastUaConnection::sendMessage(const char* messageType, uint32_t requestId, DataBufferPtr& body)
{
    const bool open = std::strcmp(messageType, "OPN") == 0;
    Bytes securityHeader;
    appendUInt32(securityHeader, channelId);
    if (open) {
        appendUInt32(securityHeader, static_cast<uint32_t>(securityPolicyNone.size()));
        securityHeader.insert(securityHeader.end(), securityPolicyNone.begin(), securityPolicyNone.end());
        // The length -1 twice: no sender certificate and no receiver thumbprint under the policy
        // None.
        appendUInt32(securityHeader, 0xFFFFFFFFu);
        appendUInt32(securityHeader, 0xFFFFFFFFu);
    } else {
        appendUInt32(securityHeader, tokenId);
    }
    // The 8-byte message header, the security header, and 8 bytes for the sequence number and the
    // request id. That makes 24 for a MSG and 79 for an OPN with its policy URI.
    const size_t overhead = 8 + securityHeader.size() + 8;
    // A body of 20000 bytes in chunks of 8192 goes out as 8168, 8168 and 3664 bytes. An OPN is
    // sent as a single chunk whatever its size.
    const size_t perChunk = open ? body->size() : sendChunkSize - overhead;
    const size_t total = body->size();
    Bytes chunk;
    chunk.reserve(std::min(total, perChunk) + overhead);
    // The second condition sends one chunk even for an empty body.
    for (size_t offset = 0; offset < total || offset == 0; offset += perChunk) {
        const size_t length = std::min(perChunk, total - offset);
        const bool last = offset + length >= total;
        chunk.assign(messageType, messageType + 3);
        chunk.push_back(last ? 'F' : 'C');
        appendUInt32(chunk, static_cast<uint32_t>(overhead + length));
        chunk.insert(chunk.end(), securityHeader.begin(), securityHeader.end());
        // The number goes up with each chunk, not with each message, and runs on across the
        // messages of the connection.
        appendUInt32(chunk, sequenceNumber++);
        appendUInt32(chunk, requestId);
        chunk.insert(chunk.end(), body->data() + offset, body->data() + offset + length);
        if (!writeAll(chunk.data(), chunk.size())) {
            return false;
        }
        if (last) {
            break;
        }
    }
    return true;
}

// send() may take only a part, so the loop goes on with the rest, and a signal only repeats the
// call. MSG_NOSIGNAL turns writing to a closed connection into an error that is returned, where
// SIGPIPE would end the process.
bool FastUaConnection::writeAll(const uint8_t* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t count = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

// Waits until the whole size is there. A close by the client gives false, even in the middle of a
// chunk. A size of 0 succeeds without touching the socket, as happens for a chunk that is only a
// header.
bool FastUaConnection::readAll(uint8_t* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t count = ::recv(socket, bytes, size, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

} // namespace quarvo::test::fastpeer
