// Counter variables that each add 1 every period: ns=1;s=Counter.<i> (UInt32, starting at 0), for
// the subscription tests and benchmarks. Settings: counters.count (100 by default) and
// counters.period in milliseconds (100 by default).
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const count = Number.parseInt(settings.get("counters.count") || "100", 10);
    const period = Number.parseInt(settings.get("counters.period") || "100", 10);
    if (!(count > 0) || !(period > 0)) {
        throw new Error("counters.count and counters.period must be positive");
    }
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Counters" });
    const counters = [];
    for (let i = 0; i < count; ++i) {
        counters.push(
            namespace.addVariable({
                componentOf: folder,
                browseName: `Counter.${i}`,
                nodeId: `s=Counter.${i}`,
                dataType: "UInt32",
                value: { dataType: opcua.DataType.UInt32, value: 0 },
            })
        );
    }
    let value = 0;
    const timer = setInterval(() => {
        value += 1;
        const variant = new opcua.Variant({ dataType: opcua.DataType.UInt32, value });
        for (const counter of counters) {
            counter.setValueFromSource(variant, opcua.StatusCodes.Good);
        }
    }, period);
    timer.unref();
};
