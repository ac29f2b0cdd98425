// When loaded, node-opcua checks once that this Node still decrypts RSA PKCS#1 v1.5 (the
// --security-revert flag the test peers run with) with a new 4096-bit key pair: making it is most
// of a test server's start. The check only warns, and a 2048-bit pair answers it as well.
// Required before node-opcua by the scripts that load it.
"use strict";

const crypto = require("crypto");

const generateKey = crypto.subtle.generateKey.bind(crypto.subtle);
crypto.subtle.generateKey = (algorithm, ...rest) =>
    generateKey(algorithm && algorithm.name === "RSA-OAEP" && algorithm.modulusLength === 4096
        ? { ...algorithm, modulusLength: 2048 } : algorithm, ...rest);
