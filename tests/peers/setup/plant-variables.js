// Variables that change on their own, for the collection tests: ns=1;s=Value1 .. Value5 (Double,
// a new value every 50 ms) and ns=1;s=Text1 .. Text3 (String of 2,000 random hexadecimal
// characters, new on every read, so that a small local buffer fills quickly).
"use strict";

const crypto = require("crypto");
const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Plant" });
    const values = [];
    for (let i = 1; i <= 5; ++i) {
        const variable = namespace.addVariable({
            componentOf: folder,
            nodeId: `s=Value${i}`,
            browseName: `Value${i}`,
            dataType: "Double",
            value: { dataType: opcua.DataType.Double, value: i },
        });
        values.push(variable);
    }
    let tick = 0;
    const timer = setInterval(() => {
        tick += 1;
        values.forEach((variable, index) => {
            variable.setValueFromSource({ dataType: opcua.DataType.Double, value: (index + 1) * 1000 + tick });
        });
    }, 50);
    timer.unref();
    for (let i = 1; i <= 3; ++i) {
        namespace.addVariable({
            componentOf: folder,
            nodeId: `s=Text${i}`,
            browseName: `Text${i}`,
            dataType: "String",
            minimumSamplingInterval: 50,
            value: {
                get: () => new opcua.Variant({ dataType: opcua.DataType.String, value: crypto.randomBytes(1000).toString("hex") }),
            },
        });
    }
};
