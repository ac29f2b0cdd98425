// Additions to plant-address-space.js for the address-space tree tests (load it after that module):
//   Objects/Plant/Boiler/Temperature   gets an EURange property (Low 0, High 200) and keeps history
//   Objects/Plant/Semi                 Double  ns=1;s=Plant.A;B   (a string id holding ";")
//   Objects/Plant/Wide                 folder  ns=1;s=Plant.Wide with tree.wide Double variables
//                                      ns=1;s=Plant.Wide.V<n> (0 by default)
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const wide = Number.parseInt(settings.get("tree.wide") || "0", 10);
    const namespace = addressSpace.getOwnNamespace();
    const plant = addressSpace.findNode("ns=1;s=Plant");
    const temperature = addressSpace.findNode("ns=1;s=Plant.Boiler.Temperature");
    if (!plant || !temperature) {
        throw new Error("plant-tree-extras.js needs plant-address-space.js first");
    }
    namespace.addVariable({
        propertyOf: temperature,
        browseName: "EURange",
        nodeId: "s=Plant.Boiler.Temperature.EURange",
        dataType: "Range",
        value: { dataType: opcua.DataType.ExtensionObject, value: new opcua.Range({ low: 0, high: 200 }) },
    });
    addressSpace.installHistoricalDataNode(temperature);
    namespace.addVariable({
        organizedBy: plant,
        nodeId: "s=Plant.A;B",
        browseName: "Semi",
        dataType: "Double",
        value: { dataType: opcua.DataType.Double, value: 3 },
    });
    const folder = namespace.addFolder(plant, { nodeId: "s=Plant.Wide", browseName: "Wide" });
    for (let index = 1; index <= wide; ++index) {
        namespace.addVariable({
            componentOf: folder,
            nodeId: `s=Plant.Wide.V${index}`,
            browseName: `V${index}`,
            dataType: "Double",
            value: { dataType: opcua.DataType.Double, value: index },
        });
    }
};
