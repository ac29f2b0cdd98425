// A failed sensor that the server reports again and again: ns=1;s=RepeatedBad, a Double that holds
// no value with the status BadSensorFailure, notified every repeatedBad.period milliseconds (100 by
// default) with the same status and still no value. A server reports an unchanged value only when
// the semantics of the item changed, so each report carries the SemanticsChanged bit: the client
// sees the same Bad status repeated without a value. Beside it ns=1;s=RepeatedGood, a Double that
// counts 1, 2, 3, ... at the same period.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const period = Number.parseInt(settings.get("repeatedBad.period") || "100", 10);
    if (!(period > 0)) {
        throw new Error("repeatedBad.period must be positive");
    }
    const namespace = addressSpace.getOwnNamespace();
    const none = () => new opcua.Variant({ dataType: opcua.DataType.Null });
    const bad = namespace.addVariable({
        organizedBy: addressSpace.rootFolder.objects,
        browseName: "RepeatedBad",
        nodeId: "s=RepeatedBad",
        dataType: "Double",
    });
    bad.setValueFromSource(none(), opcua.StatusCodes.BadSensorFailure);
    let count = 0;
    const good = namespace.addVariable({
        organizedBy: addressSpace.rootFolder.objects,
        browseName: "RepeatedGood",
        nodeId: "s=RepeatedGood",
        dataType: "Double",
        value: { dataType: opcua.DataType.Double, value: count },
    });
    const timer = setInterval(() => {
        bad.semantic_version += 1;
        bad.setValueFromSource(none(), opcua.StatusCodes.BadSensorFailure);
        count += 1;
        good.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Double, value: count }),
                                opcua.StatusCodes.Good);
    }, period);
    timer.unref();
};
