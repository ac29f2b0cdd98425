// Ends subscriptions as a server does whose subscription lifetime passed: every subscription that
// has lived subscriptions.endAfter milliseconds (1000 by default) is deleted, up to
// subscriptions.endCount of them (1 by default); the session stays. The server prints
// "SUBSCRIPTION ENDED <id>" for each.
"use strict";

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const endAfter = Number.parseInt(settings.get("subscriptions.endAfter") || "1000", 10);
    const endCount = Number.parseInt(settings.get("subscriptions.endCount") || "1", 10);
    if (!(endAfter > 0) || !(endCount > 0)) {
        throw new Error("subscriptions.endAfter and subscriptions.endCount must be positive");
    }
    const firstSeen = new WeakMap();
    let ended = 0;
    const timer = setInterval(() => {
        if (ended >= endCount) {
            return;
        }
        for (const session of Object.values(server.engine._sessions || {})) {
            const subscriptions = session.publishEngine ? session.publishEngine.subscriptions : [];
            for (const subscription of subscriptions) {
                if (!firstSeen.has(subscription)) {
                    firstSeen.set(subscription, Date.now());
                } else if (Date.now() - firstSeen.get(subscription) >= endAfter && ended < endCount) {
                    ended += 1;
                    session.deleteSubscription(subscription.id);
                    process.stdout.write(`SUBSCRIPTION ENDED ${subscription.id}\n`);
                }
            }
        }
    }, 50);
    timer.unref();
};
