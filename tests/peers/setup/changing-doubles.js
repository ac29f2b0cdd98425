// Many Double variables that all change every period, for benchmarks of a collection of many
// variables: ns=1;s=Doubles.<i> below the folder Objects/Doubles (ns=1;s=Doubles), i = 0 ..
// doubles.count - 1, each holding i + the number of periods passed. Settings: doubles.count
// (10000 by default) and doubles.period in milliseconds (1000 by default).
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const count = Number.parseInt(settings.get("doubles.count") || "10000", 10);
    const period = Number.parseInt(settings.get("doubles.period") || "1000", 10);
    if (!(count > 0) || !(period > 0)) {
        throw new Error("doubles.count and doubles.period must be positive");
    }
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Doubles", browseName: "Doubles" });
    const variables = [];
    for (let i = 0; i < count; ++i) {
        variables.push(
            namespace.addVariable({
                componentOf: folder,
                browseName: `Double${i}`,
                nodeId: `s=Doubles.${i}`,
                dataType: "Double",
                value: { dataType: opcua.DataType.Double, value: i },
            })
        );
    }
    let step = 0;
    const timer = setInterval(() => {
        step += 1;
        variables.forEach((variable, i) => {
            variable.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Double, value: i + step }),
                                        opcua.StatusCodes.Good);
        });
    }, period);
    timer.unref();
};
