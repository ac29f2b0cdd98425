#!/usr/bin/env node
// Generates the OPC UA standard's tables that the library compiles in:
//   OpcUaSdk/include/opcua/types/generated/StatusCodeEnumerators.inc  (named status codes)
//   OpcUaSdk/types/generated/StatusCodeTable.cpp                      (their description texts)
//   OpcUaSdk/types/generated/StatusCodeNameTable.cpp                  (their names)
//   OpcUaSdk/include/opcua/types/generated/ObjectIdEnumerators.inc    (standard namespace-0 node ids)
// The values and texts come from the npm packages node-opcua-status-code and node-opcua-constants,
// used as data only and pinned by tests/peers/package-lock.json (run `npm ci` in tests/peers first).
//
// Usage: node scripts/generate-opcua-tables.mjs
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const peers = path.join(root, "tests", "peers");
const script = "scripts/generate-opcua-tables.mjs";

async function importPackage(name) {
  const dir = path.join(peers, "node_modules", name);
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
  return import(pathToFileURL(path.join(dir, manifest.main || "index.js")).href);
}

// The status codes the library names, in the order of its description table. The library keeps
// the historical spelling BadSempahoreFileMissing; the package spells it correctly.
const statusCodes = [
  ["BadUnexpectedError", 0x80010000],
  ["BadInternalError", 0x80020000],
  ["BadOutOfMemory", 0x80030000],
  ["BadResourceUnavailable", 0x80040000],
  ["BadCommunicationError", 0x80050000],
  ["BadEncodingError", 0x80060000],
  ["BadDecodingError", 0x80070000],
  ["BadEncodingLimitsExceeded", 0x80080000],
  ["BadRequestTooLarge", 0x80B80000],
  ["BadResponseTooLarge", 0x80B90000],
  ["BadUnknownResponse", 0x80090000],
  ["BadTimeout", 0x800A0000],
  ["BadServiceUnsupported", 0x800B0000],
  ["BadShutdown", 0x800C0000],
  ["BadServerNotConnected", 0x800D0000],
  ["BadServerHalted", 0x800E0000],
  ["BadNothingToDo", 0x800F0000],
  ["BadTooManyOperations", 0x80100000],
  ["BadTooManyMonitoredItems", 0x80DB0000],
  ["BadDataTypeIdUnknown", 0x80110000],
  ["BadCertificateInvalid", 0x80120000],
  ["BadSecurityChecksFailed", 0x80130000],
  ["BadCertificateTimeInvalid", 0x80140000],
  ["BadCertificateIssuerTimeInvalid", 0x80150000],
  ["BadCertificateHostNameInvalid", 0x80160000],
  ["BadCertificateUriInvalid", 0x80170000],
  ["BadCertificateUseNotAllowed", 0x80180000],
  ["BadCertificateIssuerUseNotAllowed", 0x80190000],
  ["BadCertificateUntrusted", 0x801A0000],
  ["BadCertificateRevocationUnknown", 0x801B0000],
  ["BadCertificateIssuerRevocationUnknown", 0x801C0000],
  ["BadCertificateRevoked", 0x801D0000],
  ["BadCertificateIssuerRevoked", 0x801E0000],
  ["BadCertificateChainIncomplete", 0x810D0000],
  ["BadUserAccessDenied", 0x801F0000],
  ["BadIdentityTokenInvalid", 0x80200000],
  ["BadIdentityTokenRejected", 0x80210000],
  ["BadSecureChannelIdInvalid", 0x80220000],
  ["BadInvalidTimestamp", 0x80230000],
  ["BadNonceInvalid", 0x80240000],
  ["BadSessionIdInvalid", 0x80250000],
  ["BadSessionClosed", 0x80260000],
  ["BadSessionNotActivated", 0x80270000],
  ["BadSubscriptionIdInvalid", 0x80280000],
  ["BadRequestHeaderInvalid", 0x802A0000],
  ["BadTimestampsToReturnInvalid", 0x802B0000],
  ["BadRequestCancelledByClient", 0x802C0000],
  ["BadTooManyArguments", 0x80E50000],
  ["GoodSubscriptionTransferred", 0x002D0000],
  ["GoodCompletesAsynchronously", 0x002E0000],
  ["GoodOverload", 0x002F0000],
  ["GoodClamped", 0x00300000],
  ["BadNoCommunication", 0x80310000],
  ["BadWaitingForInitialData", 0x80320000],
  ["BadNodeIdInvalid", 0x80330000],
  ["BadNodeIdUnknown", 0x80340000],
  ["BadAttributeIdInvalid", 0x80350000],
  ["BadIndexRangeInvalid", 0x80360000],
  ["BadIndexRangeNoData", 0x80370000],
  ["BadDataEncodingInvalid", 0x80380000],
  ["BadDataEncodingUnsupported", 0x80390000],
  ["BadNotReadable", 0x803A0000],
  ["BadNotWritable", 0x803B0000],
  ["BadOutOfRange", 0x803C0000],
  ["BadNotSupported", 0x803D0000],
  ["BadNotFound", 0x803E0000],
  ["BadObjectDeleted", 0x803F0000],
  ["BadNotImplemented", 0x80400000],
  ["BadMonitoringModeInvalid", 0x80410000],
  ["BadMonitoredItemIdInvalid", 0x80420000],
  ["BadMonitoredItemFilterInvalid", 0x80430000],
  ["BadMonitoredItemFilterUnsupported", 0x80440000],
  ["BadFilterNotAllowed", 0x80450000],
  ["BadStructureMissing", 0x80460000],
  ["BadEventFilterInvalid", 0x80470000],
  ["BadContentFilterInvalid", 0x80480000],
  ["BadFilterOperatorInvalid", 0x80C10000],
  ["BadFilterOperatorUnsupported", 0x80C20000],
  ["BadFilterOperandCountMismatch", 0x80C30000],
  ["BadFilterOperandInvalid", 0x80490000],
  ["BadFilterElementInvalid", 0x80C40000],
  ["BadFilterLiteralInvalid", 0x80C50000],
  ["BadContinuationPointInvalid", 0x804A0000],
  ["BadNoContinuationPoints", 0x804B0000],
  ["BadReferenceTypeIdInvalid", 0x804C0000],
  ["BadBrowseDirectionInvalid", 0x804D0000],
  ["BadNodeNotInView", 0x804E0000],
  ["BadServerUriInvalid", 0x804F0000],
  ["BadServerNameMissing", 0x80500000],
  ["BadDiscoveryUrlMissing", 0x80510000],
  ["BadSempahoreFileMissing", 0x80520000],
  ["BadRequestTypeInvalid", 0x80530000],
  ["BadSecurityModeRejected", 0x80540000],
  ["BadSecurityPolicyRejected", 0x80550000],
  ["BadTooManySessions", 0x80560000],
  ["BadUserSignatureInvalid", 0x80570000],
  ["BadApplicationSignatureInvalid", 0x80580000],
  ["BadNoValidCertificates", 0x80590000],
  ["BadIdentityChangeNotSupported", 0x80C60000],
  ["BadRequestCancelledByRequest", 0x805A0000],
  ["BadParentNodeIdInvalid", 0x805B0000],
  ["BadReferenceNotAllowed", 0x805C0000],
  ["BadNodeIdRejected", 0x805D0000],
  ["BadNodeIdExists", 0x805E0000],
  ["BadNodeClassInvalid", 0x805F0000],
  ["BadBrowseNameInvalid", 0x80600000],
  ["BadBrowseNameDuplicated", 0x80610000],
  ["BadNodeAttributesInvalid", 0x80620000],
  ["BadTypeDefinitionInvalid", 0x80630000],
  ["BadSourceNodeIdInvalid", 0x80640000],
  ["BadTargetNodeIdInvalid", 0x80650000],
  ["BadDuplicateReferenceNotAllowed", 0x80660000],
  ["BadInvalidSelfReference", 0x80670000],
  ["BadReferenceLocalOnly", 0x80680000],
  ["BadNoDeleteRights", 0x80690000],
  ["UncertainReferenceNotDeleted", 0x40BC0000],
  ["BadServerIndexInvalid", 0x806A0000],
  ["BadViewIdUnknown", 0x806B0000],
  ["BadViewTimestampInvalid", 0x80C90000],
  ["BadViewParameterMismatch", 0x80CA0000],
  ["BadViewVersionInvalid", 0x80CB0000],
  ["UncertainNotAllNodesAvailable", 0x40C00000],
  ["GoodResultsMayBeIncomplete", 0x00BA0000],
  ["BadNotTypeDefinition", 0x80C80000],
  ["UncertainReferenceOutOfServer", 0x406C0000],
  ["BadTooManyMatches", 0x806D0000],
  ["BadQueryTooComplex", 0x806E0000],
  ["BadNoMatch", 0x806F0000],
  ["BadMaxAgeInvalid", 0x80700000],
  ["BadSecurityModeInsufficient", 0x80E60000],
  ["BadHistoryOperationInvalid", 0x80710000],
  ["BadHistoryOperationUnsupported", 0x80720000],
  ["BadInvalidTimestampArgument", 0x80BD0000],
  ["BadWriteNotSupported", 0x80730000],
  ["BadTypeMismatch", 0x80740000],
  ["BadMethodInvalid", 0x80750000],
  ["BadArgumentsMissing", 0x80760000],
  ["BadTooManySubscriptions", 0x80770000],
  ["BadTooManyPublishRequests", 0x80780000],
  ["BadNoSubscription", 0x80790000],
  ["BadSequenceNumberUnknown", 0x807A0000],
  ["BadMessageNotAvailable", 0x807B0000],
  ["BadInsufficientClientProfile", 0x807C0000],
  ["BadStateNotActive", 0x80BF0000],
  ["BadTcpServerTooBusy", 0x807D0000],
  ["BadTcpMessageTypeInvalid", 0x807E0000],
  ["BadTcpSecureChannelUnknown", 0x807F0000],
  ["BadTcpMessageTooLarge", 0x80800000],
  ["BadTcpNotEnoughResources", 0x80810000],
  ["BadTcpInternalError", 0x80820000],
  ["BadTcpEndpointUrlInvalid", 0x80830000],
  ["BadRequestInterrupted", 0x80840000],
  ["BadRequestTimeout", 0x80850000],
  ["BadSecureChannelClosed", 0x80860000],
  ["BadSecureChannelTokenUnknown", 0x80870000],
  ["BadSequenceNumberInvalid", 0x80880000],
  ["BadProtocolVersionUnsupported", 0x80BE0000],
  ["BadConfigurationError", 0x80890000],
  ["BadNotConnected", 0x808A0000],
  ["BadDeviceFailure", 0x808B0000],
  ["BadSensorFailure", 0x808C0000],
  ["BadOutOfService", 0x808D0000],
  ["BadDeadbandFilterInvalid", 0x808E0000],
  ["UncertainNoCommunicationLastUsableValue", 0x408F0000],
  ["UncertainLastUsableValue", 0x40900000],
  ["UncertainSubstituteValue", 0x40910000],
  ["UncertainInitialValue", 0x40920000],
  ["UncertainSensorNotAccurate", 0x40930000],
  ["UncertainEngineeringUnitsExceeded", 0x40940000],
  ["UncertainSubNormal", 0x40950000],
  ["GoodLocalOverride", 0x00960000],
  ["BadRefreshInProgress", 0x80970000],
  ["BadConditionAlreadyDisabled", 0x80980000],
  ["BadConditionAlreadyEnabled", 0x80CC0000],
  ["BadConditionDisabled", 0x80990000],
  ["BadEventIdUnknown", 0x809A0000],
  ["BadEventNotAcknowledgeable", 0x80BB0000],
  ["BadDialogNotActive", 0x80CD0000],
  ["BadDialogResponseInvalid", 0x80CE0000],
  ["BadConditionBranchAlreadyAcked", 0x80CF0000],
  ["BadConditionBranchAlreadyConfirmed", 0x80D00000],
  ["BadConditionAlreadyShelved", 0x80D10000],
  ["BadConditionNotShelved", 0x80D20000],
  ["BadShelvingTimeOutOfRange", 0x80D30000],
  ["BadNoData", 0x809B0000],
  ["BadBoundNotFound", 0x80D70000],
  ["BadBoundNotSupported", 0x80D80000],
  ["BadDataLost", 0x809D0000],
  ["BadDataUnavailable", 0x809E0000],
  ["BadEntryExists", 0x809F0000],
  ["BadNoEntryExists", 0x80A00000],
  ["BadTimestampNotSupported", 0x80A10000],
  ["GoodEntryInserted", 0x00A20000],
  ["GoodEntryReplaced", 0x00A30000],
  ["UncertainDataSubNormal", 0x40A40000],
  ["GoodNoData", 0x00A50000],
  ["GoodMoreData", 0x00A60000],
  ["BadAggregateListMismatch", 0x80D40000],
  ["BadAggregateNotSupported", 0x80D50000],
  ["BadAggregateInvalidInputs", 0x80D60000],
  ["BadAggregateConfigurationRejected", 0x80DA0000],
  ["GoodDataIgnored", 0x00D90000],
  ["BadRequestNotAllowed", 0x80E40000],
  ["GoodEdited", 0x00DC0000],
  ["GoodPostActionFailed", 0x00DD0000],
  ["UncertainDominantValueChanged", 0x40DE0000],
  ["GoodDependentValueChanged", 0x00E00000],
  ["BadDominantValueChanged", 0x80E10000],
  ["UncertainDependentValueChanged", 0x40E20000],
  ["BadDependentValueChanged", 0x80E30000],
  ["GoodCommunicationEvent", 0x00A70000],
  ["GoodShutdownEvent", 0x00A80000],
  ["GoodCallAgain", 0x00A90000],
  ["GoodNonCriticalTimeout", 0x00AA0000],
  ["BadInvalidArgument", 0x80AB0000],
  ["BadConnectionRejected", 0x80AC0000],
  ["BadDisconnect", 0x80AD0000],
  ["BadConnectionClosed", 0x80AE0000],
  ["BadInvalidState", 0x80AF0000],
  ["BadEndOfStream", 0x80B00000],
  ["BadNoDataAvailable", 0x80B10000],
  ["BadWaitingForResponse", 0x80B20000],
  ["BadOperationAbandoned", 0x80B30000],
  ["BadExpectedStreamToBlock", 0x80B40000],
  ["BadWouldBlock", 0x80B50000],
  ["BadSyntaxError", 0x80B60000],
  ["BadMaxConnectionsReached", 0x80B70000],
  ["Good", 0x00000000],
];
const packageNames = { BadSempahoreFileMissing: "BadSemaphoreFileMissing" };

// Texts the library shows that differ from the package's current wording: older editions of the
// standard's list, which users of this program have seen in their logs for years.
const descriptionOverrides = {
  BadNoCommunication: "Communication with the data source is defined",
  BadFilterOperatorUnsupported: "A valid operator was provided",
  BadWriteNotSupported: "The server not does support writing the combination of value",
  BadNotConnected: "The variable should receive its value from another variable",
  BadRefreshInProgress: "This Condition refresh failed",
  BadConditionDisabled: "Property not available",
  BadDataUnavailable: "Expected data is unavailable for the requested time range due to an un-mounted volume",
  BadInvalidState: "The operation cannot be completed because the object is closed",
  BadTooManySubscriptions: "The server has reached its  maximum number of subscriptions.",
  Good: "Good",
};

// Texts the library's own results print most often; the generator refuses to write a table
// in which they read differently.
const expectedDescriptions = {
  BadDecodingError: "Decoding halted because of invalid data in the stream.",
  BadEncodingError: "Encoding halted because of invalid data in the objects being serialized.",
  BadTimeout: "The operation timed out.",
  BadInternalError: "An internal error occurred as a result of a programming or configuration error.",
  BadCommunicationError: "A low level communication error occurred.",
  BadInvalidArgument: "One or more arguments are invalid.",
  BadConnectionClosed: "The network connection has been closed.",
  BadNotFound: "A requested item was not found or a search operation ended without success.",
  BadContinuationPointInvalid: "The continuation point provide is longer valid.",
};

// Node ids that the package's lists lack but the library names.
const extraObjectIds = [
  ["Null", 0],
  ["OpcUa_BinarySchema_DoubleComplexNumberType_DictionaryFragment", 12188],
];

function fail(message) {
  console.error(`generate-opcua-tables: ${message}`);
  process.exit(1);
}

function cString(text) {
  return JSON.stringify(text).replace(/\?\?/g, "?\\?");
}

function hex8(value) {
  return "0x" + value.toString(16).toUpperCase().padStart(8, "0");
}

function header(commentPrefix) {
  return `${commentPrefix} Generated by ${script} from node-opcua data; do not edit.\n`;
}

function write(relativePath, text) {
  const file = path.join(root, relativePath);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  console.log(`wrote ${relativePath}`);
}

const { StatusCodes } = await importPackage("node-opcua-status-code");
const constants = await importPackage("node-opcua-constants");

// Status codes.
if (statusCodes.length !== 228) fail(`expected 228 status codes, have ${statusCodes.length}`);
const rows = [];
for (const [name, value] of statusCodes) {
  const known = StatusCodes[packageNames[name] || name];
  if (!known) fail(`status code ${name} is unknown to node-opcua-status-code`);
  if (known.value !== value) fail(`status code ${name}: ${hex8(value)} here, ${hex8(known.value)} in the package`);
  const description = descriptionOverrides[name] ?? known.description;
  if (name in expectedDescriptions && expectedDescriptions[name] !== description) {
    fail(`status code ${name}: description ${JSON.stringify(description)} differs from the expected text`);
  }
  rows.push({ name, value, description });
}
if (new Set(rows.map((r) => r.value)).size !== rows.length) fail("two status codes share a value");

write(
  "OpcUaSdk/include/opcua/types/generated/StatusCodeEnumerators.inc",
  header("//") + rows.map((r) => `${r.name} = ${hex8(r.value)}u,`).join("\n") + "\n",
);

write(
  "OpcUaSdk/types/generated/StatusCodeTable.cpp",
  header("//") +
    `#include <opcua/types/StatusCode.h>\n\n` +
    `namespace TEV::OpcUa {\n\n` +
    `// Built during static initialisation, before any thread of the program starts.\n` +
    `const std::map<StatusCode, std::string> StatusCodeUtil::codeToStringMap = {\n` +
    rows.map((r) => `    {StatusCode::${r.name}, ${cString(r.description)}},`).join("\n") +
    `\n};\n\n} // namespace TEV::OpcUa\n`,
);

write(
  "OpcUaSdk/types/generated/StatusCodeNameTable.cpp",
  header("//") +
    `#include <opcua/types/StatusCode.h>\n\n` +
    `namespace TEV::OpcUa {\n\n` +
    `// Built during static initialisation, before any thread of the program starts.\n` +
    `const std::map<StatusCode, std::string> StatusCodeUtil::codeToNameMap = {\n` +
    rows.map((r) => `    {StatusCode::${r.name}, ${cString(packageNames[r.name] || r.name)}},`).join("\n") +
    `\n};\n\n} // namespace TEV::OpcUa\n`,
);

// Standard node ids of namespace 0, one enumeration over all node classes.
const ids = new Map();
for (const [name, value] of extraObjectIds) ids.set(name, value);
for (const category of ["DataTypeIds", "MethodIds", "ObjectIds", "ObjectTypeIds", "ReferenceTypeIds", "VariableIds", "VariableTypeIds"]) {
  for (const [name, value] of Object.entries(constants[category])) {
    if (typeof value !== "number") continue;
    if (ids.has(name) && ids.get(name) !== value) fail(`node id ${name} has two numbers`);
    ids.set(name, value);
  }
}
const sorted = [...ids].sort((a, b) => a[1] - b[1] || (a[0] < b[0] ? -1 : 1));
write(
  "OpcUaSdk/include/opcua/types/generated/ObjectIdEnumerators.inc",
  header("//") + sorted.map(([name, value]) => `${name} = ${value}u,`).join("\n") + "\n",
);

// The standard's structures and enumerations of namespace 0, from the binary schema the program
// ships (runtime/Opc.Ua.xml), with the numbers of each structure's data type node and default
// binary encoding from node-opcua-constants. The built-in types the schema describes bit by bit
// (NodeId, Variant, DataValue and the like) are decoded by the codec itself and left out.
{
  const schemaFile = "runtime/Opc.Ua.xml";
  const schema = fs.readFileSync(path.join(root, schemaFile), "utf8");
  const attributes = (text) => {
    const found = {};
    for (const match of text.matchAll(/([A-Za-z]+)="([^"]*)"/g)) found[match[1]] = match[2];
    return found;
  };
  // "opc:Double", "ua:LocalizedText" and "tns:Range" all name types of namespace 0 or built-ins.
  const localName = (qualified) => {
    const parts = qualified.split(":");
    if (parts.length !== 2 || !["opc", "ua", "tns"].includes(parts[0])) fail(`type name ${qualified} is not known`);
    return parts[1];
  };
  const builtIns = new Set(["XmlElement", "NodeId", "ExpandedNodeId", "DiagnosticInfo", "QualifiedName",
                            "LocalizedText", "DataValue", "ExtensionObject", "Variant"]);
  const structures = [];
  for (const match of schema.matchAll(/<opc:StructuredType ([^>]*)>([\s\S]*?)<\/opc:StructuredType>/g)) {
    const own = attributes(match[1]);
    if (builtIns.has(own.Name) || /NodeId$/.test(own.Name)) continue;
    const fields = [];
    for (const field of match[2].matchAll(/<opc:Field ([^>]*?)\/?>/g)) {
      const f = attributes(field[1]);
      if (f.SwitchField || f.Length || localName(f.TypeName) === "Bit") {
        fail(`structure ${own.Name} has optional or bit fields, which the table cannot carry`);
      }
      fields.push({ name: f.Name, typeName: localName(f.TypeName), lengthField: f.LengthField || "" });
    }
    const dataTypeId = constants.DataTypeIds[own.Name];
    const encodingId = constants.ObjectIds[`${own.Name}_Encoding_DefaultBinary`];
    if (typeof dataTypeId !== "number") fail(`structure ${own.Name} has no data type id in node-opcua-constants`);
    structures.push({ name: own.Name, dataTypeId, encodingId: typeof encodingId === "number" ? encodingId : 0, fields });
  }
  const enumerations = [];
  for (const match of schema.matchAll(/<opc:EnumeratedType ([^>]*)>/g)) {
    const own = attributes(match[1]);
    const bits = Number(own.LengthInBits);
    if (own.Name === "NodeIdType") continue; // the NodeId's own encoding byte
    if (![8, 16, 32].includes(bits)) fail(`enumeration ${own.Name} has ${own.LengthInBits} bits`);
    enumerations.push({ name: own.Name, bits });
  }
  if (structures.length < 300 || enumerations.length < 60) fail(`${schemaFile} gave too few types`);
  const fieldRows = [];
  const structureRows = [];
  for (const s of structures) {
    structureRows.push(`    {${cString(s.name)}, ${s.dataTypeId}u, ${s.encodingId}u, ${fieldRows.length}u, ${s.fields.length}u},`);
    for (const f of s.fields) fieldRows.push(`    {${cString(f.name)}, ${cString(f.typeName)}, ${cString(f.lengthField)}},`);
  }
  write(
    "OpcUaSdk/messages/generated/StandardTypeTable.cpp",
    `// Generated by ${script} from ${schemaFile} and node-opcua data; do not edit.\n` +
      `#include "messages/StandardTypeTable.h"\n\n` +
      `namespace TEV::OpcUa::StandardTypeTable {\n\n` +
      `namespace {\n\n` +
      `// The fields of every structure below, in body order; inherited fields are listed with the\n` +
      `// structure that inherits them, as the schema lists them.\n` +
      `constexpr Field standardFieldRows[] = {\n` + fieldRows.join("\n") + `\n};\n\n` +
      `constexpr Structure standardStructureRows[] = {\n` + structureRows.join("\n") + `\n};\n\n` +
      `constexpr Enumeration standardEnumerationRows[] = {\n` +
      enumerations.map((e) => `    {${cString(e.name)}, ${e.bits}u},`).join("\n") + `\n};\n\n` +
      `} // namespace\n\n` +
      `const std::span<const Field> fields = standardFieldRows;\n` +
      `const std::span<const Structure> structures = standardStructureRows;\n` +
      `const std::span<const Enumeration> enumerations = standardEnumerationRows;\n\n` +
      `} // namespace TEV::OpcUa::StandardTypeTable\n`,
  );
}
