// Values through node-opcua's own client, for comparison with this library's client: connects to
// the endpoint without security, opens an anonymous session, subscribes (publishing interval
// 100 ms) to the counters ns=1;s=Counter.0 .. Counter.<count-1> (sampling 50 ms, queue 20), counts
// the values it receives for <milliseconds> after the first one and prints "VALUES <count> <seconds>
// <processor seconds>", the processor time being what the process used while it counted. Before
// that it prints "CREATED <count> <seconds>", the time the creation of the items took.
// Usage: node node-opcua-subscription.js <endpoint> <count> <milliseconds>
"use strict";
const opcua = require("node-opcua");

async function main() {
    const [endpoint, countText, millisecondsText] = process.argv.slice(2);
    const count = Number(countText);
    const milliseconds = Number(millisecondsText);
    const client = opcua.OPCUAClient.create({
        securityMode: opcua.MessageSecurityMode.None,
        securityPolicy: opcua.SecurityPolicy.None,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
    });
    await client.connect(endpoint);
    const session = await client.createSession();
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 100,
        requestedLifetimeCount: 180,
        requestedMaxKeepAliveCount: 60,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 0,
    });
    const items = [];
    for (let index = 0; index < count; ++index) {
        items.push({ nodeId: `ns=1;s=Counter.${index}`, attributeId: opcua.AttributeIds.Value });
    }
    const creationStarted = process.hrtime.bigint();
    const group = await subscription.monitorItems(items, { samplingInterval: 50, queueSize: 20, discardOldest: true },
                                                  opcua.TimestampsToReturn.Both);
    const creationSeconds = Number(process.hrtime.bigint() - creationStarted) / 1e9;
    console.log("CREATED " + count + " " + creationSeconds.toFixed(3));
    let values = 0;
    let started = 0n;
    group.on("changed", () => {
        if (started === 0n) {
            started = process.hrtime.bigint();
        }
        ++values;
    });
    while (started === 0n) {
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const first = values;
    const firstCounted = process.hrtime.bigint();
    const cpuBefore = process.cpuUsage();
    await new Promise((resolve) => setTimeout(resolve, milliseconds));
    const cpu = process.cpuUsage(cpuBefore);
    const seconds = Number(process.hrtime.bigint() - firstCounted) / 1e9;
    console.log("VALUES " + (values - first) + " " + seconds.toFixed(3) + " " + ((cpu.user + cpu.system) / 1e6).toFixed(3));
    await subscription.terminate();
    await session.close();
    await client.disconnect();
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
