#pragma once

// Registers the HTTP server's acceptor with HttpListenerFactory.
void registerHttpServer();
