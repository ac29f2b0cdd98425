// Adds a dictionary whose bytes are no XML below the OPC Binary type system (i=93).
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    addressSpace.getOwnNamespace().addVariable({
        componentOf: addressSpace.findNode("i=93"),
        browseName: "BrokenDictionary",
        dataType: "ByteString",
        value: { dataType: opcua.DataType.ByteString, value: Buffer.from("this is <<< not a dictionary") },
    });
};
