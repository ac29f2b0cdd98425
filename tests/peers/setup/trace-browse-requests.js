// Prints one line per Read, Browse and BrowseNext request as it arrives and holds each for
// QUARVO_TEST_SERVICE_DELAY_MS milliseconds (default 0) before the server handles it, so that a
// client's requests in flight pile up where a test can count them:
//   TRACE <service> inflight=<requests of the channel received and not yet handled, Reads counted
//         apart from Browse and BrowseNext> nodes=<n> first=<node id>
//         [direction=forward|inverse] [attribute=<id>]
"use strict";

module.exports = async function (server) {
    const delay = Number.parseInt(process.env.QUARVO_TEST_SERVICE_DELAY_MS || "0", 10) || 0;
    // Counted per secure channel: other clients' requests (a status monitor's reads) stay apart.
    const inflight = new Map();
    const describe = {
        Read: (request) => {
            const nodes = request.nodesToRead || [];
            const first = nodes[0];
            return `nodes=${nodes.length} first=${first ? first.nodeId.toString() : "-"}` +
                ` attribute=${first ? first.attributeId : "-"}`;
        },
        Browse: (request) => {
            const nodes = request.nodesToBrowse || [];
            const first = nodes[0];
            return `nodes=${nodes.length} first=${first ? first.nodeId.toString() : "-"}` +
                ` direction=${first && first.browseDirection === 1 ? "inverse" : "forward"}`;
        },
        BrowseNext: (request) => `nodes=${(request.continuationPoints || []).length} first=-`,
    };
    for (const service of Object.keys(describe)) {
        const key = `_on_${service}Request`;
        const original = server[key];
        server[key] = function (message, channel) {
            // Browse and BrowseNext share a count; Reads (a status monitor's too) have their own.
            const channelId = `${channel ? channel.channelId : 0}/${service === "Read" ? "read" : "browse"}`;
            const count = (inflight.get(channelId) || 0) + 1;
            inflight.set(channelId, count);
            process.stdout.write(`TRACE ${service} inflight=${count} ${describe[service](message.request)}\n`);
            const handle = () => {
                inflight.set(channelId, inflight.get(channelId) - 1);
                original.call(this, message, channel);
            };
            if (delay > 0) {
                setTimeout(handle, delay);
            } else {
                handle();
            }
        };
    }
};
