// Holds back the answers to chosen services, as a server does that is busy or stuck: every request
// whose type is named in setting stall.requests (comma-separated, e.g.
// "CreateMonitoredItemsRequest,CloseSessionRequest") is handled stall.delay milliseconds late, or
// never when stall.delay is 0 (the default). The server prints "STALLED <type>" for each.
"use strict";

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const names = (settings.get("stall.requests") || "").split(",").map((name) => name.trim()).filter((name) => name);
    const delay = Number.parseInt(settings.get("stall.delay") || "0", 10);
    if (names.length === 0 || !(delay >= 0)) {
        throw new Error("stall.requests must name a request type and stall.delay must not be negative");
    }
    for (const name of names) {
        const handler = server[`_on_${name}`];
        if (typeof handler !== "function") {
            throw new Error(`the server has no handler for ${name}`);
        }
        server[`_on_${name}`] = function (message, channel) {
            process.stdout.write(`STALLED ${name}\n`);
            if (delay > 0) {
                setTimeout(() => handler.call(server, message, channel), delay);
            }
        };
    }
};
