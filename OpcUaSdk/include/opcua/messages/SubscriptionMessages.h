#pragma once

#include <cstdint>
#include <vector>

#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Variant.h>

namespace TEV::OpcUa {

struct SubscriptionAcknowledgement {
    SubscriptionAcknowledgement() = default;
    SubscriptionAcknowledgement(uint32_t subscriptionId, uint32_t sequenceNumber)
        : subscriptionId(subscriptionId), sequenceNumber(sequenceNumber)
    {}

    uint32_t subscriptionId = 0;
    uint32_t sequenceNumber = 0;
};

// One changed value of a monitored item; also the unit of the store-and-forward records.
struct MonitoredItemNotification {
    uint32_t clientHandle = 0;
    DataValue dataValue;
};

struct EventFieldList {
    uint32_t clientHandle = 0;
    std::vector<Variant> eventFields;
};

class DataChangeNotification : public ExtensionObject {
public:
    static constexpr uint32_t binaryEncodingId = 811;

    DataChangeNotification();
    ~DataChangeNotification() override;

    std::vector<MonitoredItemNotification> monitoredItems;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class EventNotificationList : public ExtensionObject {
public:
    static constexpr uint32_t binaryEncodingId = 916;

    EventNotificationList();
    ~EventNotificationList() override;

    std::vector<EventFieldList> events;
};

struct NotificationMessage {
    uint32_t sequenceNumber = 0;
    DateTime publishTime;
    // A DataChangeNotification, an EventNotificationList, an EncodedExtensionObject for any other
    // notification (a status change, for example) or a null entry.
    std::vector<ExtensionObject::Ptr> notificationData;
};

class CreateSubscriptionRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CreateSubscriptionRequest; }

    // The server closes a subscription after this many keep-alive periods without a publish.
    static constexpr uint32_t lifetimePerKeepAlive = 3;
    // A clientHandle that the connection replaces by the next number of its own counter.
    static constexpr uint32_t clientHandleNotSet = 0xFFFFFFFFu;

    CreateSubscriptionRequest()
    {
        requestedMaxKeepAliveCount = 60;
        requestedLifetimeCount = lifetimePerKeepAlive * requestedMaxKeepAliveCount;
    }

    RequestHeader header;
    RequestContext context;
    Duration requestedPublishingInterval = 1000.0;
    uint32_t requestedLifetimeCount = 0;
    uint32_t requestedMaxKeepAliveCount = 0;
    uint32_t maxNotificationsPerPublish = 0;
    bool publishingEnabled = true;
    uint8_t priority = 0;
    // The library's own id of the subscription; never sent to the server.
    uint32_t clientHandle = clientHandleNotSet;
};

class CreateSubscriptionResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CreateSubscriptionResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    // The decoder stores the server's id in both; the connection then puts the library's own id
    // into subscriptionId.
    uint32_t subscriptionId = 0;
    uint32_t serverSubscriptionId = 0;
    Duration revisedPublishingInterval = 0.0;
    uint32_t revisedLifetimeCount = 0;
    uint32_t revisedMaxKeepAliveCount = 0;
};

class DeleteSubscriptionsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::DeleteSubscriptionsRequest; }

    RequestHeader header;
    RequestContext context;
    // The library's own ids; the connection puts the server's ids, in the same order, into internalds.
    std::vector<uint32_t> subscriptionIds;
    std::vector<uint32_t> internalds;
};

class DeleteSubscriptionsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::DeleteSubscriptionsResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class PublishRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::PublishRequest; }

    RequestHeader header;
    RequestContext context;
    std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
};

class PublishResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::PublishResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    uint32_t subscriptionId = 0;
    std::vector<uint32_t> availableSequenceNumbers;
    bool moreNotifications = false;
    NotificationMessage notificationMessage;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

// The services below have no encoder: their requests hold a header and a context, their responses
// only the header.

class ModifySubscriptionRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ModifySubscriptionRequest; }

    RequestHeader header;
    RequestContext context;
};

class ModifySubscriptionResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ModifySubscriptionResponse; }

    ResponseHeader header;
};

class SetPublishingModeRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::SetPublishingModeRequest; }

    RequestHeader header;
    RequestContext context;
};

class SetPublishingModeResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::SetPublishingModeResponse; }

    ResponseHeader header;
};

class RepublishRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::RepublishRequest; }

    RequestHeader header;
    RequestContext context;
};

class RepublishResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::RepublishResponse; }

    ResponseHeader header;
};

class TransferSubscriptionsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::TransferSubscriptionsRequest; }

    RequestHeader header;
    RequestContext context;
};

class TransferSubscriptionsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::TransferSubscriptionsResponse; }

    ResponseHeader header;
};

} // namespace TEV::OpcUa
