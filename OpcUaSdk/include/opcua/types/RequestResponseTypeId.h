/*
 * Ties service messages to their wire numbers: ExpandedNodeId builds an id from a kind, and
 * getTypeId() turns a received id back into one. The underlying type is 16 bits wide, so a cast
 * from a received number can give a value that no enumerator names, and a switch over it needs a
 * default branch.
 */
#pragma once

#include <cstdint>
#include <string>

namespace TEV::OpcUa {

/// Kind of a service message. Apart from the library's own first three kinds,
/// each value is the numeric id (namespace 0) of the message's DefaultBinary
/// encoding, so a received type id maps onto it directly.
enum class RequestResponseTypeId : uint16_t {
    // Also the result of getTypeId() for an id that is not a local numeric one, so it doubles as
    // "no message kind".
    Connect = 0,
    Disconnect = 1,
    ServiceFaultRequest = 2,
    // A server can answer a request with this instead of the matching response, so a receiver has
    // to expect it whichever service was called.
    ServiceFault = 397,
    // From here on a response is its request plus 3, as in 422 and 425, but the step between pairs
    // varies: 482 is followed by 488.
    FindServersRequest = 422,
    FindServersResponse = 425,
    GetEndpointsRequest = 428,
    GetEndpointsResponse = 431,
    OpenSecureChannelRequest = 446,
    OpenSecureChannelResponse = 449,
    CloseSecureChannelRequest = 452,
    CloseSecureChannelResponse = 455,
    CreateSessionRequest = 461,
    CreateSessionResponse = 464,
    ActivateSessionRequest = 467,
    ActivateSessionResponse = 470,
    CloseSessionRequest = 473,
    CloseSessionResponse = 476,
    CancelRequest = 479,
    CancelResponse = 482,
    AddNodesRequest = 488,
    AddNodesResponse = 491,
    AddReferencesRequest = 494,
    AddReferencesResponse = 497,
    DeleteNodesRequest = 500,
    DeleteNodesResponse = 503,
    DeleteReferencesRequest = 506,
    DeleteReferencesResponse = 509,
    BrowseRequest = 527,
    BrowseResponse = 530,
    BrowseNextRequest = 533,
    BrowseNextResponse = 536,
    TranslateNodeIdsRequest = 554, // TranslateBrowsePathsToNodeIds
    TranslateNodeIdsResponse = 557,
    RegisterNodesRequest = 560,
    RegisterNodesResponse = 563,
    UnregisterNodesRequest = 566,
    UnregisterNodesResponse = 569,
    QueryFirstRequest = 615,
    QueryFirstResponse = 618,
    QueryNextRequest = 621,
    QueryNextResponse = 624,
    ReadRequest = 631,
    ReadResponse = 634,
    HistoryReadRequest = 664,
    HistoryReadResponse = 667,
    WriteRequest = 673,
    WriteResponse = 676,
    HistoryUpdateRequest = 700,
    HistoryUpdateResponse = 703,
    CallRequest = 712,
    CallResponse = 715,
    CreateMonitoredItemsRequest = 751,
    CreateMonitoredItemsResponse = 754,
    ModifyMonitoredItemsRequest = 763,
    ModifyMonitoredItemsResponse = 766,
    SetMonitoringModeRequest = 769,
    SetMonitoringModeResponse = 772,
    SetTriggeringRequest = 775,
    SetTriggeringResponse = 778,
    DeleteMonitoredItemsRequest = 781,
    DeleteMonitoredItemsResponse = 784,
    CreateSubscriptionRequest = 787,
    CreateSubscriptionResponse = 790,
    ModifySubscriptionRequest = 793,
    ModifySubscriptionResponse = 796,
    SetPublishingModeRequest = 799,
    SetPublishingModeResponse = 802,
    PublishRequest = 826,
    PublishResponse = 829,
    RepublishRequest = 832,
    RepublishResponse = 835,
    TransferSubscriptionsRequest = 841,
    TransferSubscriptionsResponse = 844,
    DeleteSubscriptionsRequest = 847,
    DeleteSubscriptionsResponse = 850,
};

/// URL schemes of the OPC UA transport mappings.
namespace Protocol {
// The bare scheme, without "://". As an inline variable it is one object for the whole program,
// however many sources include the header.
inline const std::string tcp = "opc.tcp";
inline const std::string https = "opc.https";
inline const std::string amqp = "opc.amqp";
} // namespace Protocol

} // namespace TEV::OpcUa
