// Serves the operation limit MaxNodesPerRead as a String, as a misconfigured server might.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const node = addressSpace.findNode("ns=0;i=11705");
    if (!node) {
        throw new Error("MaxNodesPerRead node not found");
    }
    node.bindVariable(
        {
            get: () => new opcua.Variant({ dataType: opcua.DataType.String, value: "many" }),
        },
        true
    );
};
