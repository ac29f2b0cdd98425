// Limits MaxMonitoredItemsPerCall to 1000, as a small server does.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const node = addressSpace.findNode("ns=0;i=11714");
    if (!node) {
        throw new Error("MaxMonitoredItemsPerCall node not found");
    }
    node.bindVariable(
        {
            get: () => new opcua.Variant({ dataType: opcua.DataType.UInt32, value: 1000 }),
        },
        true
    );
};
