#pragma once

// One client connection of the fast OPC UA test peer: the UA TCP handshake, a secure channel
// without security (policy None), one session and its subscriptions. The connection runs on a
// thread of its own; between requests it publishes the variables' values on the subscriptions'
// clocks, answering the Publish requests it holds.

#include <opcua/messages/BinaryCodec.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/StatusCode.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvo::test::fastpeer {

struct PeerSettings {
    uint16_t port = 0;
    // The variables ns=1;s=v0 .. ns=1;s=v<count-1>, Doubles that all change once a period.
    uint32_t variables = 1000;
    std::chrono::microseconds period{100000};
    std::string endpointUrl;
};

// Counts shared by all connections; the main thread prints them.
struct PeerCounters {
    std::atomic<uint64_t> valuesSent{0};
    std::atomic<uint64_t> publishesAnswered{0};
    // Values a new sample pushed out of a full queue before they were sent: what a server with
    // the items' queue size discards.
    std::atomic<uint64_t> valuesReplaced{0};
    std::atomic<uint32_t> sessions{0};
};

class FastUaConnection {
public:
    FastUaConnection(int socket, uint32_t connectionNumber, const PeerSettings& settings, PeerCounters& counters);
    ~FastUaConnection();
    FastUaConnection(const FastUaConnection&) = delete;
    FastUaConnection& operator=(const FastUaConnection&) = delete;

    // Serves the connection until the client closes it or breaks the protocol.
    void run();

private:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<uint8_t>;

    struct MonitoredItem {
        uint32_t id = 0;
        uint32_t clientHandle = 0;
        uint32_t variable = 0;
    };

    // The values of one sample of every variable that wait to be sent.
    struct QueuedSample {
        uint64_t tick = 0;
        // Their source and server time.
        int64_t time = 0;
        // The items from this index on lost the value before this one to a full queue, so this
        // value carries the Overflow bit.
        size_t overflowFrom = SIZE_MAX;
    };

    struct Subscription {
        uint32_t id = 0;
        std::chrono::microseconds interval{0};
        uint32_t maxKeepAliveCount = 10;
        uint32_t maxNotificationsPerPublish = 0;
        bool publishing = true;
        std::vector<MonitoredItem> items;
        // The items' queue size: the smallest any of them asked for, at least 1.
        uint32_t queueSize = 0;
        // The next publishing cycle, and the next sample of the variables (once a period).
        Clock::time_point nextTick;
        Clock::time_point nextSample;
        Clock::time_point lastMessage;
        // The samples not yet sent, oldest first (the first one, of tick 0, carries the time the
        // subscription was made), at most queueSize of them; of the oldest, the items from
        // pendingFrom on still wait.
        std::deque<QueuedSample> queue;
        size_t pendingFrom = 0;
        uint64_t tick = 0;
        // A publishing cycle has come (or the first values wait): queued values go out with the
        // Publish requests held until the queue is empty.
        bool due = true;
        uint32_t sequenceNumber = 1;
    };

    struct PendingPublish {
        uint32_t requestId = 0;
        uint32_t requestHandle = 0;
    };

    struct RequestHeader {
        uint32_t requestHandle = 0;
    };

    bool handleChunk(const std::string& messageType, char chunkType, Bytes& rest);
    bool handleHello(const Bytes& rest);
    bool handleRequest(const std::string& messageType, uint32_t requestId, Bytes body);

    RequestHeader readRequestHeader(TEV::OpcUa::DataBufferPtr& buffer);
    TEV::OpcUa::DataBufferPtr startResponse(uint16_t typeId, uint32_t requestHandle,
                                            TEV::OpcUa::StatusCode result = TEV::OpcUa::StatusCode::Good);
    void encodeEndpoints(TEV::OpcUa::DataBufferPtr& buffer);
    void encodeNonce(TEV::OpcUa::DataBufferPtr& buffer);

    bool openSecureChannel(uint32_t requestId, TEV::OpcUa::DataBufferPtr& request);
    bool serviceFault(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::StatusCode code);
    bool read(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool createSubscription(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool modifySubscription(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool setPublishingMode(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool deleteSubscriptions(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool createMonitoredItems(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool deleteMonitoredItems(uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request);
    bool statusPerItem(uint16_t typeId, uint32_t requestId, uint32_t requestHandle, TEV::OpcUa::DataBufferPtr& request,
                       bool subscriptionFirst);

    // The index of one of the peer's variables, or nothing for any other node.
    std::optional<uint32_t> variableOf(const TEV::OpcUa::NodeId& node) const;
    Subscription* findSubscription(uint32_t id);
    void encodeAttribute(TEV::OpcUa::DataBufferPtr& buffer, const TEV::OpcUa::NodeId& node, uint32_t attribute);

    // Takes the samples that are due into the queues, starts the publishing cycles that are due
    // and answers held Publish requests; returns when the next sample or cycle is due.
    bool publishDue(Clock::time_point now, Clock::time_point& nextWake);
    bool answerPublish(const PendingPublish& publish, Subscription& subscription, bool keepAlive);
    size_t notificationsPerMessage(const Subscription& subscription) const;
    // Queues one sample of every variable; a full queue discards its oldest values.
    void takeSample(Subscription& subscription);
    static bool hasQueuedValues(const Subscription& subscription);
    // Takes the oldest sample out once all its values are sent and a newer one waits; true when it
    // did.
    static bool dropSentSample(Subscription& subscription);
    // A value after discarded ones: InfoType DataValue with the Overflow bit.
    static constexpr TEV::OpcUa::StatusCode overflowStatus = static_cast<TEV::OpcUa::StatusCode>(0x480u);

    bool sendMessage(const char* messageType, uint32_t requestId, TEV::OpcUa::DataBufferPtr& body);
    bool writeAll(const uint8_t* bytes, size_t size);
    bool readAll(uint8_t* bytes, size_t size);

    int socket;
    uint32_t connectionNumber;
    const PeerSettings& settings;
    PeerCounters& counters;
    TEV::OpcUa::BinaryCodec codec;

    // What the client's Hello allows.
    uint32_t sendChunkSize = 8192;
    uint32_t clientMaxMessageSize = 0;
    uint32_t clientMaxChunkCount = 0;

    uint32_t channelId = 0;
    uint32_t tokenId = 0;
    uint32_t sequenceNumber = 1;
    bool sessionOpen = false;

    std::map<uint32_t, Bytes> partialRequests;
    std::deque<PendingPublish> publishes;
    std::vector<Subscription> subscriptions;
    uint32_t nextSubscriptionId = 1;
    uint32_t nextMonitoredItemId = 1;
    size_t nextToServe = 0;
};

} // namespace quarvo::test::fastpeer
