#!/usr/bin/env node
// Writes subscription-peer-bodies.txt: the response bodies the in-process peer of the subscription
// benchmark answers with, encoded by node-opcua's service packages (an encoder independent of this
// library's). Each line is "<name> <hex>"; a body is the message body without its type id.
//
// Run from the repository root after `npm ci` in tests/peers:
//   node bench/OpcUaSdk/client/make-subscription-peer-bodies.js
// The peer patches nothing but what it must: the monitored item id of the item result it repeats.
"use strict";
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");
const peers = createRequire(path.join(__dirname, "..", "..", "..", "tests", "peers", "package.json"));

const { BinaryStream } = peers("node-opcua-binary-stream");
const { Variant, DataType, VariantArrayType } = peers("node-opcua-variant");
const { DataValue } = peers("node-opcua-data-value");
const { NodeId, NodeIdType, resolveNodeId } = peers("node-opcua-nodeid");
const { StatusCodes } = peers("node-opcua-status-code");
const { ReadResponse } = peers("node-opcua-service-read");
const subscription = peers("node-opcua-service-subscription");
const { CreateSessionResponse, ActivateSessionResponse, CloseSessionResponse } = peers("node-opcua-service-session");
const secureChannel = peers("node-opcua-service-secure-channel");

function encode(writer, sizeHint = 1 << 22) {
  const stream = new BinaryStream(Buffer.alloc(sizeHint));
  writer(stream);
  return stream.buffer.subarray(0, stream.length).toString("hex");
}

const now = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678));
const header = { timestamp: now, requestHandle: 0, serviceResult: StatusCodes.Good, stringTable: [] };
const bodies = {};

bodies.OpenSecureChannelResponse = encode((s) =>
  new secureChannel.OpenSecureChannelResponse({
    responseHeader: header,
    serverProtocolVersion: 0,
    securityToken: new secureChannel.ChannelSecurityToken({ channelId: 11, tokenId: 2, createdAt: now, revisedLifetime: 3600000 }),
    serverNonce: Buffer.alloc(0),
  }).encode(s));

bodies.CreateSessionResponse = encode((s) =>
  new CreateSessionResponse({
    responseHeader: header,
    sessionId: resolveNodeId("ns=1;i=1234"),
    authenticationToken: new NodeId(NodeIdType.BYTESTRING, Buffer.from([0xde, 0xad, 0xbe, 0xef]), 0),
    revisedSessionTimeout: 60000,
    serverNonce: Buffer.alloc(32, 0x5a),
    serverCertificate: null,
    serverEndpoints: [],
    serverSoftwareCertificates: [],
    serverSignature: new secureChannel.SignatureData({ algorithm: null, signature: null }),
    maxRequestMessageSize: 0,
  }).encode(s));

bodies.ActivateSessionResponse = encode((s) =>
  new ActivateSessionResponse({ responseHeader: header, serverNonce: Buffer.alloc(32, 0xa5), results: [], diagnosticInfos: [] }).encode(s));

bodies.CloseSessionResponse = encode((s) => new CloseSessionResponse({ responseHeader: header }).encode(s));

// The namespace table; the peer gives it to every Read (the server-status reads only look at the result).
bodies.ReadResponse = encode((s) =>
  new ReadResponse({
    responseHeader: header,
    results: [
      new DataValue({
        value: new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["http://opcfoundation.org/UA/", "urn:bench:peer"] }),
      }),
    ],
    diagnosticInfos: [],
  }).encode(s));

bodies.CreateSubscriptionResponse = encode((s) =>
  new subscription.CreateSubscriptionResponse({
    responseHeader: header,
    subscriptionId: 1,
    revisedPublishingInterval: 1000,
    revisedLifetimeCount: 180,
    revisedMaxKeepAliveCount: 60,
  }).encode(s));

// The header and empty arrays of a CreateMonitoredItems answer, and one item result: the peer
// repeats the result once per requested item.
bodies.CreateMonitoredItemsResponseEmpty = encode((s) =>
  new subscription.CreateMonitoredItemsResponse({ responseHeader: header, results: [], diagnosticInfos: [] }).encode(s));
bodies.MonitoredItemCreateResult = encode((s) =>
  new subscription.MonitoredItemCreateResult({ statusCode: StatusCodes.Good, monitoredItemId: 1, revisedSamplingInterval: 50, revisedQueueSize: 20 }).encode(s));

bodies.DeleteSubscriptionsResponse = encode((s) =>
  new subscription.DeleteSubscriptionsResponse({ responseHeader: header, results: [StatusCodes.Good], diagnosticInfos: [] }).encode(s));

// 1,000 values of subscription 1, client handles 1 to 1,000.
const items = [];
for (let handle = 1; handle <= 1000; ++handle) {
  items.push(new subscription.MonitoredItemNotification({
    clientHandle: handle,
    value: new DataValue({
      value: new Variant({ dataType: DataType.Double, arrayType: VariantArrayType.Scalar, value: handle * 0.5 }),
      sourceTimestamp: now,
      serverTimestamp: now,
    }),
  }));
}
bodies.PublishResponse1000 = encode((s) =>
  new subscription.PublishResponse({
    responseHeader: header,
    subscriptionId: 1,
    availableSequenceNumbers: [],
    moreNotifications: false,
    notificationMessage: new subscription.NotificationMessage({
      sequenceNumber: 1,
      publishTime: now,
      notificationData: [new subscription.DataChangeNotification({ monitoredItems: items, diagnosticInfos: [] })],
    }),
    results: [],
    diagnosticInfos: [],
  }).encode(s));

const lines = ["# Generated by bench/OpcUaSdk/client/make-subscription-peer-bodies.js with node-opcua's service packages; do not edit."];
for (const [name, hex] of Object.entries(bodies)) {
  lines.push(`${name} ${hex}`);
}
fs.writeFileSync(path.join(__dirname, "subscription-peer-bodies.txt"), lines.join("\n") + "\n");
