// Reads through node-opcua's own client, for comparison with this library's client: connects to
// the endpoint without security, opens an anonymous session, then sends one Read of <nodes> values
// after the other for <milliseconds> and prints "READS <count> <seconds>".
// Usage: node node-opcua-reads.js <endpoint> <nodes> <milliseconds>
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds } = require("node-opcua");

const serverVariables = [2255, 2256, 2258, 2259, 2254, 2267];

async function main() {
    const [endpoint, nodesText, millisecondsText] = process.argv.slice(2);
    const nodes = Number(nodesText);
    const milliseconds = Number(millisecondsText);
    const nodesToRead = [];
    for (let index = 0; index < nodes; ++index) {
        nodesToRead.push({ nodeId: "ns=0;i=" + serverVariables[index % serverVariables.length], attributeId: AttributeIds.Value });
    }
    const client = OPCUAClient.create({
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
    });
    await client.connect(endpoint);
    const session = await client.createSession();
    const started = process.hrtime.bigint();
    const deadline = started + BigInt(milliseconds) * 1000000n;
    let count = 0;
    while (process.hrtime.bigint() < deadline) {
        const results = await session.read(nodesToRead);
        if (results.length !== nodes) {
            throw new Error("unexpected number of results " + results.length);
        }
        ++count;
    }
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    console.log("READS " + count + " " + seconds.toFixed(3));
    await session.close();
    await client.disconnect();
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
