// Caps every Browse result at a number of references per node, as many servers do: node-opcua
// itself returns all references when a client asks for no limit. The rest of a node's references
// then come through BrowseNext with node-opcua's own continuation points.
// Setting: browse.maxReferencesPerNode (default 1000).
"use strict";

module.exports = async function (server, addressSpace, options) {
    const settings = options && options.settings ? options.settings : new Map();
    const cap = Number.parseInt(settings.get("browse.maxReferencesPerNode") || "1000", 10);
    if (!(cap > 0)) {
        throw new Error("browse.maxReferencesPerNode must be a positive number");
    }
    const original = server._on_BrowseRequest;
    server._on_BrowseRequest = function (message, channel) {
        const request = message.request;
        const asked = request.requestedMaxReferencesPerNode || 0;
        request.requestedMaxReferencesPerNode = asked === 0 ? cap : Math.min(asked, cap);
        original.call(this, message, channel);
    };
};
