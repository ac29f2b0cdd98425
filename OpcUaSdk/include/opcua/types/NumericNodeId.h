/*
 * Names numeric node ids so that they can be passed where NodeId and ExpandedNodeId take a
 * NumericNodeId. The enum is unscoped, so its values convert to uint32_t without a cast, and the
 * Ids namespace keeps names such as ByteString apart from the library's classes.
 */
#pragma once

#include <cstdint>

namespace TEV::OpcUa::Ids {

// The namespace-0 ids that the library builds itself. ServerStatusDataType is 864 here (the number
// of that type's binary encoding) and OpcBinary 93 (the OPC binary type system).
enum NumericNodeId : uint32_t {
    Empty = 0,
    ByteString = 15,
    XmlElement = 16,
    NonHierarchicalReferences = 32,
    HierarchicalReferences = 33,
    HasModellingRule = 37,
    HasEncoding = 38,
    HasDescription = 39,
    HasTypeDefinition = 40,
    GeneratesEvent = 41,
    RootFolder = 84,
    OpcBinary = 93,
    // A data type and its binary encoding are separate nodes: 319 is the token type, 321 its
    // encoding, and a binary ExtensionObject body is labelled with the encoding id.
    AnonymousIdentityToken = 319,
    AnonymousIdentityToken_Encoding_DefaultBinary = 321,
    UserNameIdentityToken = 322,
    UserNameIdentityToken_Encoding_DefaultBinary = 324,
    X509IdentityToken = 325,
    X509IdentityToken_Encoding_DefaultBinary = 327,
    HistoryReadDetails_Encoding_DefaultBinary = 643,
    ReadEventDetails_Encoding_DefaultBinary = 646,
    ReadRawModifiedDetails_Encoding_DefaultBinary = 649,
    ReadProcessedDetails_Encoding_DefaultBinary = 652,
    ReadAtTimeDetails_Encoding_DefaultBinary = 655,
    HistoryData_Encoding_DefaultBinary = 658,
    HistoryEvent_Encoding_DefaultBinary = 661,
    UpdateDataDetails = 680,
    UpdateDataDetails_Encoding_DefaultBinary = 682,
    MonitoringFilter = 719,
    MonitoringFilter_Encoding_DefaultBinary = 721,
    // The same number as DataChangeFilter::dataTypeId, so the two have to change together.
    DataChangeFilter = 722,
    DataChangeFilter_Encoding_DefaultBinary = 724,
    EventFilter_Encoding_DefaultBinary = 727,
    DataChangeNotification_Encoding_DefaultBinary = 811,
    NotificationData_Event = 812,
    NotificationData_StatusChange = 813,
    ServerStatusDataType = 864,
    EventNotificationList_Encoding_DefaultBinary = 916,
    IssuedIdentityToken = 938,
    IssuedIdentityToken_Encoding_DefaultBinary = 940,
    ServerStatusType = 2138,
    ServerStatus = 2256,
};

} // namespace TEV::OpcUa::Ids
