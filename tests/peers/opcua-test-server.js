#!/usr/bin/env node
// OPC UA test server for the library's tests and benchmarks.
//
// Usage: node --security-revert=CVE-2023-46809 opcua-test-server.js --port N --pki DIR
//            [--token-lifetime MS] [--setup MODULE.js ...] [--user NAME:PASSWORD ...]
//            [--nodeset FILE.xml ...] [--set NAME=VALUE ...] [--trace-requests]
//
// Listens on 127.0.0.1:N with every security policy the library speaks (None, Basic128Rsa15,
// Basic256, Basic256Sha256) in the modes each allows, accepts any client certificate, keeps its
// PKI below DIR, writes its own certificate as DER to DIR/server-certificate.der and then prints
// one line:
//   READY <endpoint url> <path of the DER server certificate>
// A --setup module exports `async function (server, addressSpace, options)` and adds nodes;
// later tests use it to give the server the variables they read. Each --nodeset loads a NodeSet2
// file after the standard one (before the setup modules run); a name such as "di" loads that
// nodeset of node-opcua's own. Each --user adds a user the
// server accepts with a user name token (anonymous sessions stay allowed). After the ready line the server
// prints "CHANNEL OPENED n", "CHANNEL CLOSED n", "SESSION CREATED n", "SESSION ACTIVATED n" and
// "SESSION CLOSED n" (n: the count after the event). Each --set gives setup modules a setting
// (options.settings, a Map of NAME to VALUE). With --trace-requests the server prints one line per
// request it receives: "REQUEST <type> <timeout hint>", followed by " items=<n>" for
// CreateMonitoredItems and " acks=<n>" for Publish, and one line per answer it sends except
// Publish answers: "RESPONSE <type>", so that a test can see whether a request came before the
// answer to the one ahead of it. The server stops on SIGTERM,
// SIGINT or when its standard input closes (the test process that started it has gone).
"use strict";

const fs = require("fs");
const path = require("path");
require("./smaller-rsa-load-check");
const opcua = require("node-opcua");

function parseArguments(argv) {
    const options = { port: 0, pki: "", tokenLifetime: 0, setups: [], nodesets: [], users: new Map(),
                      settings: new Map(), traceRequests: false };
    for (let i = 2; i < argv.length; ++i) {
        const name = argv[i];
        if (name === "--trace-requests") {
            options.traceRequests = true;
            continue;
        }
        const value = argv[i + 1];
        if (value === undefined) {
            throw new Error(`missing value for ${name}`);
        }
        ++i;
        switch (name) {
            case "--port": options.port = Number.parseInt(value, 10); break;
            case "--pki": options.pki = path.resolve(value); break;
            case "--token-lifetime": options.tokenLifetime = Number.parseInt(value, 10); break;
            case "--setup": options.setups.push(path.resolve(value)); break;
            // A name of a nodeset node-opcua ships ("di", ...) or the path of a NodeSet2 file.
            case "--nodeset": options.nodesets.push(opcua.nodesets[value] || path.resolve(value)); break;
            case "--user": {
                const separator = value.indexOf(":");
                if (separator <= 0) {
                    throw new Error("--user needs NAME:PASSWORD");
                }
                options.users.set(value.substring(0, separator), value.substring(separator + 1));
                break;
            }
            case "--set": {
                const separator = value.indexOf("=");
                if (separator <= 0) {
                    throw new Error("--set needs NAME=VALUE");
                }
                options.settings.set(value.substring(0, separator), value.substring(separator + 1));
                break;
            }
            default: throw new Error(`unknown argument ${name}`);
        }
    }
    if (!(options.port > 0 && options.port < 65536) || !options.pki) {
        throw new Error("--port and --pki are required");
    }
    return options;
}

async function main() {
    const options = parseArguments(process.argv);
    fs.mkdirSync(options.pki, { recursive: true });

    const serverCertificateManager = new opcua.OPCUACertificateManager({
        rootFolder: path.join(options.pki, "server"),
        automaticallyAcceptUnknownCertificate: true,
    });
    const userCertificateManager = new opcua.OPCUACertificateManager({
        rootFolder: path.join(options.pki, "user"),
        automaticallyAcceptUnknownCertificate: true,
    });

    const serverOptions = {
        port: options.port,
        host: "127.0.0.1",
        hostname: "127.0.0.1",
        // The certificate names the loopback address and name too, so clients can check the host.
        alternateHostname: ["127.0.0.1", "localhost"],
        serverCertificateManager,
        userCertificateManager,
        securityPolicies: [
            opcua.SecurityPolicy.None,
            opcua.SecurityPolicy.Basic128Rsa15,
            opcua.SecurityPolicy.Basic256,
            opcua.SecurityPolicy.Basic256Sha256,
        ],
        securityModes: [
            opcua.MessageSecurityMode.None,
            opcua.MessageSecurityMode.Sign,
            opcua.MessageSecurityMode.SignAndEncrypt,
        ],
        allowAnonymous: true,
        userManager: {
            isValidUser: (userName, password) =>
                options.users.has(userName) && options.users.get(userName) === password,
        },
        nodeset_filename: [opcua.nodesets.standard, ...options.nodesets],
        buildInfo: { productName: "quarvo test server" },
    };
    if (options.tokenLifetime > 0) {
        serverOptions.defaultSecureTokenLifetime = options.tokenLifetime;
    }

    const server = new opcua.OPCUAServer(serverOptions);
    await server.initialize();
    for (const setup of options.setups) {
        await require(setup)(server, server.engine.addressSpace, options);
    }
    await server.start();

    // One line per channel and session event, with the count after it, so tests can see what a
    // client left open on the server.
    let channels = 0;
    let sessions = 0;
    server.on("newChannel", () => {
        channels += 1;
        process.stdout.write(`CHANNEL OPENED ${channels}\n`);
    });
    server.on("closeChannel", () => {
        channels -= 1;
        process.stdout.write(`CHANNEL CLOSED ${channels}\n`);
    });
    server.on("create_session", () => {
        sessions += 1;
        process.stdout.write(`SESSION CREATED ${sessions}\n`);
    });
    server.on("session_activated", () => {
        process.stdout.write(`SESSION ACTIVATED ${sessions}\n`);
    });
    server.on("session_closed", () => {
        sessions -= 1;
        process.stdout.write(`SESSION CLOSED ${sessions}\n`);
    });

    if (options.traceRequests) {
        server.on("request", (request) => {
            const name = request.schema ? request.schema.name : request.constructor.name;
            const hint = request.requestHeader ? request.requestHeader.timeoutHint : 0;
            let line = `REQUEST ${name} ${hint}`;
            if (name === "CreateMonitoredItemsRequest") {
                line += ` items=${request.itemsToCreate ? request.itemsToCreate.length : 0}`;
            } else if (name === "PublishRequest") {
                line += ` acks=${request.subscriptionAcknowledgements ? request.subscriptionAcknowledgements.length : 0}`;
            }
            process.stdout.write(`${line}\n`);
        });
        server.on("response", (response) => {
            const name = response.schema ? response.schema.name : response.constructor.name;
            if (name !== "PublishResponse") {
                process.stdout.write(`RESPONSE ${name}\n`);
            }
        });
    }

    const certificatePath = path.join(options.pki, "server-certificate.der");
    fs.writeFileSync(certificatePath, server.getCertificate());

    let stopping = false;
    const stop = async () => {
        if (stopping) {
            return;
        }
        stopping = true;
        try {
            await server.shutdown(0);
        } finally {
            process.exit(0);
        }
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
    process.stdin.on("end", stop);
    process.stdin.on("error", stop);
    process.stdin.resume();

    process.stdout.write(`READY opc.tcp://127.0.0.1:${options.port} ${certificatePath}\n`);
}

main().catch((error) => {
    process.stderr.write(`opcua-test-server failed: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
});
