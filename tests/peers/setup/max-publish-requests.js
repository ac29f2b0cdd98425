// Limits the Publish requests a session may keep queued (setting publish.max, 3 by default; node-opcua
// keeps 100): the server answers the oldest of any more with BadTooManyPublishRequests.
"use strict";

const opcua = require("node-opcua");

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const limit = Number.parseInt(settings.get("publish.max") || "3", 10);
    if (!(limit > 0)) {
        throw new Error("publish.max must be positive");
    }
    opcua.ServerSession.maxPublishRequestInQueue = limit;
};
