// Reports the operation limit MaxNodesPerRead as 2, as a small server does.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const node = addressSpace.findNode("ns=0;i=11705");
    if (!node) {
        throw new Error("MaxNodesPerRead node not found");
    }
    node.bindVariable(
        {
            get: () => new opcua.Variant({ dataType: opcua.DataType.UInt32, value: 2 }),
        },
        true
    );
};
