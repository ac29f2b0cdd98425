// Variables holding structures of a type the server does not describe, as node-opcua keeps
// values it cannot decode itself: an OpaqueStructure of encoding ns=1;i=5001 with the body bytes
// 0a 0b ff, below the object "Opaque": ns=1;s=Opaque.Scalar and ns=1;s=Opaque.Array (two of
// them). ns=1;s=Opaque.Bound gives the same structure through a getter, which hands the
// structure out as it is. Beside them ns=1;s=Opaque.Plain, a Double that counts up every 100 ms
// from the first activated session on.
"use strict";

const opcua = require("node-opcua");
const { OpaqueStructure } = require("node-opcua-extension-object");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Opaque" });
    const DataType = opcua.DataType;
    const time = new Date(Date.UTC(2024, 4, 1, 10, 0, 0, 250));
    const opaque = () => new OpaqueStructure(opcua.coerceNodeId("ns=1;i=5001"), Buffer.from([0x0a, 0x0b, 0xff]));
    const add = (name, dataType, options) =>
        namespace.addVariable({ componentOf: folder, nodeId: `s=Opaque.${name}`, browseName: name, dataType,
                                ...options });
    add("Scalar", "Structure", { valueRank: -1 }).setValueFromSource(
        new opcua.Variant({ dataType: DataType.ExtensionObject, value: opaque() }), opcua.StatusCodes.Good, time);
    add("Array", "Structure", { valueRank: 1 }).setValueFromSource(
        new opcua.Variant({ dataType: DataType.ExtensionObject, arrayType: opcua.VariantArrayType.Array,
                            value: [opaque(), opaque()] }),
        opcua.StatusCodes.Good, time);
    add("Bound", "Structure", {
        valueRank: -1,
        minimumSamplingInterval: 1000,
        value: {
            get: () => {
                // Set after construction: the constructor would copy the structure.
                const variant = new opcua.Variant({ dataType: DataType.ExtensionObject });
                variant.value = opaque();
                return variant;
            },
        },
    });
    const plain = add("Plain", "Double", { value: { dataType: DataType.Double, value: 0 } });
    let timer = null;
    server.on("session_activated", () => {
        if (timer !== null) {
            return;
        }
        let tick = 0;
        timer = setInterval(() => {
            tick += 1;
            plain.setValueFromSource({ dataType: DataType.Double, value: tick });
        }, 100);
        timer.unref();
    });
};
