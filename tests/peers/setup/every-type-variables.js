// One variable of every kind of value a server can send, below the object "Types": each built-in
// type as a scalar (ns=1;s=Types.<type>), arrays (ns=1;s=Types.<type>Array), an Int32 matrix of
// 2 x 3 (ns=1;s=Types.Matrix), a null value (ns=1;s=Types.Null), values with Bad statuses
// (ns=1;s=Types.BadNoValue, ns=1;s=Types.BadWithValue) and structures: the standard's Range,
// BuildInfo and EUInformation (ns=1;s=Types.Range, ns=1;s=Types.BuildInfo,
// ns=1;s=Types.EUInformation, ns=1;s=Types.RangeArray), and the text "a", NUL, "b"
// (ns=1;s=Types.StringWithNul).
// These keep their values. Beside them ns=1;s=Types.Plain, a Double that takes the values 1 .. N
// (setting "plainValues", default 100) every 100 ms, from the first activated session on, and
// then prints "PLAIN DONE".
"use strict";

const opcua = require("node-opcua");
const { fixedValueTime: time, addValueFolder, setFixedValue, addCountingPlain } = require("../fixed-value-folder");

module.exports = async function (server, addressSpace, options) {
    const addVariable = addValueFolder(addressSpace, "Types");
    const DataType = opcua.DataType;
    const guid = "72962B91-FA75-4AE6-8D28-B404DC7DAF63";
    const range = new opcua.Range({ low: -5.5, high: 99.25 });
    const buildInfo = new opcua.BuildInfo({ productName: "quarvo", softwareVersion: "1.2", buildNumber: "7",
                                            buildDate: time });
    const euInformation = opcua.makeEUInformation("CEL", "°C", "degree Celsius");
    const scalars = [
        ["Boolean", DataType.Boolean, true],
        ["SByte", DataType.SByte, -8],
        ["Byte", DataType.Byte, 200],
        ["Int16", DataType.Int16, -1600],
        ["UInt16", DataType.UInt16, 60000],
        ["Int32", DataType.Int32, -320000],
        ["UInt32", DataType.UInt32, 4000000000],
        ["Int64", DataType.Int64, [0xfffffffe, 0x7eb3a000]],
        ["UInt64", DataType.UInt64, [0xf9ccd8a1, 0xc5080000]],
        ["Float", DataType.Float, 1.5],
        ["Double", DataType.Double, 2.25],
        ["String", DataType.String, "it's text, with \"quotes\""],
        ["StringWithNul", DataType.String, "a\u0000b"],
        ["DateTime", DataType.DateTime, time],
        ["Guid", DataType.Guid, guid],
        ["ByteString", DataType.ByteString, Buffer.from([0x01, 0x02, 0xff])],
        ["XmlElement", DataType.XmlElement, "<a>b</a>"],
        ["NodeId", DataType.NodeId, opcua.coerceNodeId("ns=2;i=1001")],
        ["ExpandedNodeId", DataType.ExpandedNodeId, opcua.coerceExpandedNodeId("ns=2;i=1002")],
        ["StatusCode", DataType.StatusCode, opcua.StatusCodes.BadTimeout],
        ["QualifiedName", DataType.QualifiedName, new opcua.QualifiedName({ namespaceIndex: 2, name: "name" })],
        ["LocalizedText", DataType.LocalizedText, new opcua.LocalizedText({ locale: "en", text: "text" })],
        ["Range", DataType.ExtensionObject, range],
        ["BuildInfo", DataType.ExtensionObject, buildInfo],
        ["EUInformation", DataType.ExtensionObject, euInformation],
        ["DiagnosticInfo", DataType.DiagnosticInfo,
         new opcua.DiagnosticInfo({ symbolicId: 3, namespaceURI: 1, locale: 2, localizedText: 4, additionalInfo: "more",
                                    innerStatusCode: opcua.StatusCodes.BadTimeout,
                                    innerDiagnosticInfo: new opcua.DiagnosticInfo({ additionalInfo: "inner" }) })],
    ];
    const arrays = [
        ["BooleanArray", DataType.Boolean, [true, false]],
        ["Int32Array", DataType.Int32, [1, -2, 3]],
        ["DoubleArray", DataType.Double, [1.5, -2.5]],
        ["StringArray", DataType.String, ["a", "b'c"]],
        ["StatusCodeArray", DataType.StatusCode, [opcua.StatusCodes.Good, opcua.StatusCodes.BadTimeout,
                                                  opcua.StatusCode.makeStatusCode(opcua.StatusCodes.BadTimeout, 0x480)]],
        ["GuidArray", DataType.Guid, [guid]],
        ["RangeArray", DataType.ExtensionObject, [range, range]],
        ["VariantArray", DataType.Variant, [new opcua.Variant({ dataType: DataType.Int32, value: 1 }),
                                            new opcua.Variant({ dataType: DataType.String, value: "two" })]],
        ["EmptyArray", DataType.Double, []],
    ];
    // The type each node declares: that of its value.
    const variableTypeOf = (dataType) => {
        switch (dataType) {
            case DataType.ExtensionObject: return "Structure";
            case DataType.Null:
            case DataType.Variant: return "BaseDataType";
            default: return DataType[dataType];
        }
    };
    const add = (name, variant, statusCode) =>
        setFixedValue(addVariable(name, { dataType: variableTypeOf(variant.dataType), valueRank: -2 }), variant,
                      statusCode);
    for (const [name, dataType, value] of scalars) {
        add(name, new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Scalar, value }));
    }
    for (const [name, dataType, value] of arrays) {
        add(name, new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Array, value }));
    }
    add("Matrix", new opcua.Variant({ dataType: DataType.Int32, arrayType: opcua.VariantArrayType.Matrix,
                                      dimensions: [2, 3], value: new Int32Array([1, 2, 3, 4, 5, 6]) }));
    add("Null", new opcua.Variant({ dataType: DataType.Null }));
    add("BadNoValue", new opcua.Variant({ dataType: DataType.Null }), opcua.StatusCodes.BadSensorFailure);
    add("BadWithValue", new opcua.Variant({ dataType: DataType.Double, value: 3.5 }),
        opcua.StatusCodes.BadInternalError);

    const plainValues = Number.parseInt(options.settings.get("plainValues") || "100", 10);
    addCountingPlain(server, addVariable, plainValues, () => process.stdout.write("PLAIN DONE\n"));
};
