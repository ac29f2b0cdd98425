// What the setup modules with variables of fixed values share: a folder below Objects whose
// variables are ns=1;s=<folder>.<name>, the source time their values keep (2024-05-01
// 10:00:00.250 UTC), and "Plain", a Double that counts up every 100 ms from the first activated
// session on, for a test that needs values to change beside the fixed ones.
"use strict";

const opcua = require("node-opcua");

const fixedValueTime = new Date(Date.UTC(2024, 4, 1, 10, 0, 0, 250));

// Adds the folder `folderName` below Objects and returns `addVariable(name, options)`, which adds
// ns=1;s=<folderName>.<name> to it with node-opcua's variable options.
function addValueFolder(addressSpace, folderName) {
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: folderName });
    return (name, options) =>
        namespace.addVariable({ componentOf: folder, nodeId: `s=${folderName}.${name}`, browseName: name,
                                ...options });
}

// Gives the variable its fixed value, with the fixed source time.
function setFixedValue(variable, variant, statusCode) {
    variable.setValueFromSource(variant, statusCode || opcua.StatusCodes.Good, fixedValueTime);
    return variable;
}

// Adds "Plain": 0 until the first session is activated, then 1, 2, ... every 100 ms; after
// `lastValue` (when given) it stops and calls `onLastValue`.
function addCountingPlain(server, addVariable, lastValue, onLastValue) {
    const DataType = opcua.DataType;
    const plain = addVariable("Plain", { dataType: "Double", value: { dataType: DataType.Double, value: 0 } });
    let timer = null;
    server.on("session_activated", () => {
        if (timer !== null) {
            return;
        }
        let tick = 0;
        timer = setInterval(() => {
            tick += 1;
            plain.setValueFromSource({ dataType: DataType.Double, value: tick });
            if (lastValue !== undefined && tick >= lastValue) {
                clearInterval(timer);
                onLastValue();
            }
        }, 100);
        timer.unref();
    });
    return plain;
}

module.exports = { fixedValueTime, addValueFolder, setFixedValue, addCountingPlain };
