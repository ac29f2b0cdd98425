// Adds two dictionaries below the OPC Binary type system (i=93): one served as a String instead of
// a ByteString, and a valid, empty one whose display name is "../../x".
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const typeSystem = addressSpace.findNode("i=93");
    namespace.addVariable({
        componentOf: typeSystem,
        browseName: "StringDictionary",
        dataType: "String",
        value: { dataType: opcua.DataType.String, value: "<opc:TypeDictionary/>" },
    });
    const text = '<opc:TypeDictionary xmlns:opc="http://opcfoundation.org/BinarySchema/" ' +
        'TargetNamespace="urn:quarvo:escaping"></opc:TypeDictionary>';
    namespace.addVariable({
        componentOf: typeSystem,
        browseName: "EscapingDictionary",
        displayName: "../../x",
        dataType: "ByteString",
        value: { dataType: opcua.DataType.ByteString, value: Buffer.from(text) },
    });
};
