// Reads the Value attribute of one node with node-opcua's own client and prints it as one JSON
// line {"status": ..., "dataType": ..., "value": ...}; exits with 1 when the read fails.
// Usage: node read-node-value.js <endpoint url> <node id>
"use strict";

require("./smaller-rsa-load-check");
const opcua = require("node-opcua");

async function main() {
    const [endpointUrl, nodeId] = process.argv.slice(2);
    const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 } });
    await client.connect(endpointUrl);
    try {
        const session = await client.createSession();
        const dataValue = await session.read({ nodeId, attributeId: opcua.AttributeIds.Value });
        console.log(
            JSON.stringify({
                status: dataValue.statusCode.name,
                dataType: opcua.DataType[dataValue.value.dataType],
                value: dataValue.value.value,
            })
        );
        await session.close();
    } finally {
        await client.disconnect();
    }
}

main().catch((error) => {
    console.error(error.message);
    process.exit(1);
});
