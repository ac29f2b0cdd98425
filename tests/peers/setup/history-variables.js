// Variables for the history and current-value reads:
//   ns=1;s=History.Level  Double, historizing, values 10, 11, 12, 13, 14 at 2026-01-01T00:00:00Z + 0..4 minutes
//   ns=1;s=History.Flow   Double, historizing, values 20, 21, 22, 23, 24 at the same times
//   ns=1;s=Live.Double    Double 42.5
//   ns=1;s=Live.Text      String "running"
// node-opcua keeps the history in memory.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=History", browseName: "History" });
    const variable = (id, name, dataType, value) =>
        namespace.addVariable({
            componentOf: folder,
            nodeId: `s=${id}`,
            browseName: name,
            dataType,
            value: { dataType: opcua.DataType[dataType], value },
        });
    const start = Date.UTC(2026, 0, 1, 0, 0, 0);
    for (const [id, name, first] of [["History.Level", "Level", 10], ["History.Flow", "Flow", 20]]) {
        const node = variable(id, name, "Double", first);
        addressSpace.installHistoricalDataNode(node, { maxOnlineValues: 100 });
        for (let index = 0; index < 5; ++index) {
            const time = new Date(start + index * 60000);
            await node.varHistorian.push(
                new opcua.DataValue({
                    value: { dataType: opcua.DataType.Double, value: first + index },
                    statusCode: opcua.StatusCodes.Good,
                    sourceTimestamp: time,
                    serverTimestamp: time,
                })
            );
        }
    }
    variable("Live.Double", "Double", "Double", 42.5);
    variable("Live.Text", "Text", "String", "running");
};
