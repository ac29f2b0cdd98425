// A small plant below the Objects folder for the browse tests:
//   Objects/Plant                       folder  ns=1;s=Plant
//   Objects/Plant/Boiler                object  ns=1;s=Plant.Boiler
//   Objects/Plant/Boiler/Temperature    Double  ns=1;s=Plant.Boiler.Temperature
//   Objects/Plant/Boiler/Pressure       Double  ns=1;s=Plant.Boiler.Pressure
//   Objects/Plant/a/b                   Double  ns=1;s=Plant.a/b   (a browse name holding "/")
//   Objects/Plant/Tanks                 folder  ns=1;s=Plant.Tanks
//   Objects/Plant/Tanks/Tank1 .. Tank7  Double  ns=1;s=Plant.Tanks.Tank<n>
//   Objects/Plant/Lines                 folder  ns=1;s=Plant.Lines
//   Objects/Plant/Lines/Line1 .. Line12 folder  ns=1;s=Plant.Lines.Line<n>, each with one Double "Speed"
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const double = (parent, id, name, value) =>
        namespace.addVariable({
            componentOf: parent,
            nodeId: `s=${id}`,
            browseName: name,
            dataType: "Double",
            value: { dataType: opcua.DataType.Double, value },
        });

    const plant = namespace.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Plant", browseName: "Plant" });
    const boiler = namespace.addObject({ organizedBy: plant, nodeId: "s=Plant.Boiler", browseName: "Boiler" });
    double(boiler, "Plant.Boiler.Temperature", "Temperature", 81.5);
    double(boiler, "Plant.Boiler.Pressure", "Pressure", 2.25);
    namespace.addVariable({
        organizedBy: plant,
        nodeId: "s=Plant.a/b",
        browseName: "a/b",
        dataType: "Double",
        value: { dataType: opcua.DataType.Double, value: 1 },
    });
    const tanks = namespace.addFolder(plant, { nodeId: "s=Plant.Tanks", browseName: "Tanks" });
    for (let index = 1; index <= 7; ++index) {
        double(tanks, `Plant.Tanks.Tank${index}`, `Tank${index}`, index);
    }
    const lines = namespace.addFolder(plant, { nodeId: "s=Plant.Lines", browseName: "Lines" });
    for (let index = 1; index <= 12; ++index) {
        const line = namespace.addFolder(lines, { nodeId: `s=Plant.Lines.Line${index}`, browseName: `Line${index}` });
        double(line, `Plant.Lines.Line${index}.Speed`, "Speed", index * 10);
    }
};
