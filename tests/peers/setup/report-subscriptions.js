// Prints "SUBSCRIPTIONS n: a,b,..." whenever the subscriptions of all sessions change, with the
// number of monitored items of each, in the order the subscriptions were created.
"use strict";

module.exports = async function (server) {
    let last = "";
    const timer = setInterval(() => {
        const counts = [];
        for (const session of server.engine.getSessions()) {
            const engine = session.publishEngine;
            if (!engine) {
                continue;
            }
            const subscriptions = [...engine.subscriptions].sort((a, b) => a.id - b.id);
            for (const subscription of subscriptions) {
                counts.push(subscription.monitoredItemCount);
            }
        }
        const text = `SUBSCRIPTIONS ${counts.length}: ${counts.join(",")}`;
        if (text !== last) {
            last = text;
            process.stdout.write(`${text}\n`);
        }
    }, 100);
    timer.unref();
};
