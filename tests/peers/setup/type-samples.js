// Variables of the types in nodesets/quarvo-test-types.xml (load that file with --nodeset), in an
// object "TypeSamples" below Objects, all in the namespace urn:quarvo:test-types: Measurement, ExtendedMeasurement, Choice, Mode and Serial.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getNamespace("urn:quarvo:test-types");
    if (!namespace) {
        throw new Error("type-samples.js needs the nodeset quarvo-test-types.xml");
    }
    const own = namespace;
    const folder = own.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "TypeSamples" });
    const dataType = (name) => addressSpace.findDataType(name, namespace.index);
    const structure = (typeName, fields) => ({
        dataType: opcua.DataType.ExtensionObject,
        value: addressSpace.constructExtensionObject(dataType(typeName), fields),
    });

    const range = { low: -5.5, high: 99.25 };
    own.addVariable({
        componentOf: folder,
        browseName: "Measurement",
        nodeId: "s=TypeSamples.Measurement",
        dataType: dataType("MeasurementType"),
        value: structure("MeasurementType", { value: 21.5, samples: [1, 2, 3], range }),
    });
    own.addVariable({
        componentOf: folder,
        browseName: "ExtendedMeasurement",
        nodeId: "s=TypeSamples.ExtendedMeasurement",
        dataType: dataType("ExtendedMeasurementType"),
        value: structure("ExtendedMeasurementType", { value: 7, samples: [], range, unit: "bar" }),
    });
    own.addVariable({
        componentOf: folder,
        browseName: "Choice",
        nodeId: "s=TypeSamples.Choice",
        dataType: dataType("ChoiceUnion"),
        value: structure("ChoiceUnion", { switchField: 1, number: 42 }),
    });
    own.addVariable({
        componentOf: folder,
        browseName: "Mode",
        nodeId: "s=TypeSamples.Mode",
        dataType: dataType("ModeEnum"),
        value: { dataType: opcua.DataType.Int32, value: 1 },
    });
    own.addVariable({
        componentOf: folder,
        browseName: "Serial",
        nodeId: "s=TypeSamples.Serial",
        dataType: dataType("SerialNumber"),
        value: { dataType: opcua.DataType.String, value: "SN-0042" },
    });
};
