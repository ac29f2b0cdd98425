// Variables holding structures of a type the server does not describe, as node-opcua keeps
// values it cannot decode itself: an OpaqueStructure of encoding ns=1;i=5001 with the body bytes
// 0a 0b ff, below the object "Opaque": ns=1;s=Opaque.Scalar and ns=1;s=Opaque.Array (two of
// them). ns=1;s=Opaque.Bound gives the same structure through a getter, which hands the
// structure out as it is. Beside them ns=1;s=Opaque.Plain, a Double that counts up every 100 ms
// from the first activated session on.
"use strict";

const opcua = require("node-opcua");
const { OpaqueStructure } = require("node-opcua-extension-object");
const { addValueFolder, setFixedValue, addCountingPlain } = require("../fixed-value-folder");

module.exports = async function (server, addressSpace) {
    const DataType = opcua.DataType;
    const opaque = () => new OpaqueStructure(opcua.coerceNodeId("ns=1;i=5001"), Buffer.from([0x0a, 0x0b, 0xff]));
    const addVariable = addValueFolder(addressSpace, "Opaque");
    setFixedValue(addVariable("Scalar", { dataType: "Structure", valueRank: -1 }),
                  new opcua.Variant({ dataType: DataType.ExtensionObject, value: opaque() }));
    setFixedValue(addVariable("Array", { dataType: "Structure", valueRank: 1 }),
                  new opcua.Variant({ dataType: DataType.ExtensionObject, arrayType: opcua.VariantArrayType.Array,
                                      value: [opaque(), opaque()] }));
    addVariable("Bound", {
        dataType: "Structure",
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
    addCountingPlain(server, addVariable);
};
