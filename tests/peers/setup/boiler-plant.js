// A plant with one boiler, for the tests of the logged variables, their values and value writes:
//   Objects/Plant                    folder  ns=1;s=Plant
//   Objects/Plant/Boiler             object  ns=1;s=Boiler
//     Temperature  analog item, Double, EURange 0 to 200, historizing   ns=1;s=Boiler.Temperature
//     Pressure     Int32                                                ns=1;s=Boiler.Pressure
//     Mode         String                                               ns=1;s=Boiler.Mode
//     Running      Boolean                                              ns=1;s=Boiler.Running
//     Setpoint     Double, the one writable variable                    ns=1;s=Boiler.Setpoint
//     Band         the standard structure Range                         ns=1;s=Boiler.Band
//   Objects/Plant/a/b                Double  ns=1;s=Plant.a/b           (a browse name holding "/")
//   Objects/Plant/Semicolon          Double  ns=1;s=Plant;Semicolon     (a string id holding ";")
//   Objects/Plant/Opaque             Double  ns=1;b=AAECAwQFBgcICQoL    (a 12-byte opaque id)
//   Objects/Plant/Wide               folder  ns=1;s=Wide, with Int32 variables ns=1;s=Wide.1 .. Wide.2500
// Boiler also points at Pressure with a HasNotifier and a second (Organizes) reference.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const readOnly = { accessLevel: "CurrentRead", userAccessLevel: "CurrentRead" };
    const plant = namespace.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Plant", browseName: "Plant" });
    const boiler = namespace.addObject({ organizedBy: plant, nodeId: "s=Boiler", browseName: "Boiler" });
    namespace.addAnalogDataItem({
        componentOf: boiler,
        nodeId: "s=Boiler.Temperature",
        browseName: "Temperature",
        dataType: "Double",
        historizing: true,
        engineeringUnitsRange: { low: 0, high: 200 },
        value: { dataType: opcua.DataType.Double, value: 81.5 },
        ...readOnly,
    });
    const variable = (parent, id, name, dataType, value, access = readOnly) =>
        namespace.addVariable({
            componentOf: parent,
            nodeId: `s=${id}`,
            browseName: name,
            dataType,
            value: { dataType: opcua.DataType[dataType], value },
            ...access,
        });
    const pressure = variable(boiler, "Boiler.Pressure", "Pressure", "Int32", 12);
    variable(boiler, "Boiler.Mode", "Mode", "String", "auto");
    variable(boiler, "Boiler.Running", "Running", "Boolean", true);
    variable(boiler, "Boiler.Setpoint", "Setpoint", "Double", 75.0, {
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
    });
    const rangeType = addressSpace.findDataType("Range");
    namespace.addVariable({
        componentOf: boiler,
        nodeId: "s=Boiler.Band",
        browseName: "Band",
        dataType: rangeType,
        value: {
            dataType: opcua.DataType.ExtensionObject,
            value: addressSpace.constructExtensionObject(rangeType, { low: 10, high: 90 }),
        },
        ...readOnly,
    });
    boiler.addReference({ referenceType: "HasNotifier", nodeId: pressure });
    boiler.addReference({ referenceType: "Organizes", nodeId: pressure });

    const double = (id, name) =>
        namespace.addVariable({
            organizedBy: plant,
            nodeId: id,
            browseName: name,
            dataType: "Double",
            value: { dataType: opcua.DataType.Double, value: 1 },
            ...readOnly,
        });
    double("s=Plant.a/b", "a/b");
    double("s=Plant;Semicolon", "Semicolon");
    double("b=AAECAwQFBgcICQoL", "Opaque");

    const wide = namespace.addFolder(plant, { nodeId: "s=Wide", browseName: "Wide" });
    for (let index = 1; index <= 2500; ++index) {
        namespace.addVariable({
            organizedBy: wide,
            nodeId: `s=Wide.${index}`,
            browseName: `Wide${index}`,
            dataType: "Int32",
            value: { dataType: opcua.DataType.Int32, value: index },
            ...readOnly,
        });
    }
};
