// A wide address space for walk benchmarks:
//   Objects/Grid                         folder  ns=1;s=Grid
//   Objects/Grid/Folder<f>               folder  ns=1;s=Grid.F<f>          f = 0 .. grid.folders - 1
//   Objects/Grid/Folder<f>/Value<v>      Double  ns=1;s=Grid.F<f>.V<v>     v = 0 .. grid.variables - 1
// Settings: grid.folders (default 100), grid.variables (default 100).
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const folders = Number.parseInt(settings.get("grid.folders") || "100", 10);
    const variables = Number.parseInt(settings.get("grid.variables") || "100", 10);
    const namespace = addressSpace.getOwnNamespace();
    const grid = namespace.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Grid", browseName: "Grid" });
    for (let f = 0; f < folders; ++f) {
        const folder = namespace.addFolder(grid, { nodeId: `s=Grid.F${f}`, browseName: `Folder${f}` });
        for (let v = 0; v < variables; ++v) {
            namespace.addVariable({
                componentOf: folder,
                nodeId: `s=Grid.F${f}.V${v}`,
                browseName: `Value${v}`,
                dataType: "Double",
                value: { dataType: opcua.DataType.Double, value: f * variables + v },
            });
        }
    }
};
