#pragma once

#include "http/IamContext.h"
#include "http/ReplyStream.h"

#include <opcua/types/DataValue.h>
#include <opcua/types/OperationResult.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ConfigDbManager;
class IamProvider;
class OpcUaManager;
class TimeSeriesDb;

namespace TEV::OpcUa {
class ClientConfiguration;
class Connection;
} // namespace TEV::OpcUa

// One connection of the HTTP server: reads one request at a time under a deadline, routes it
// (static files, log and certificate downloads, the REST entity API) and writes its reply, then
// reads the next one or ends.
//
// All handlers of one session run on the strand of its socket. The manager references are replaced
// from other threads while handlers run, so they are read and written under their own lock.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Status = boost::beast::http::status;

    // Reading a request, handling it and writing its reply together; also the TLS handshake's limit.
    static constexpr std::chrono::seconds requestDeadline{30};
    // The largest request body read; a larger one is answered 413 and the connection ends.
    static constexpr uint64_t requestBodyLimit = 1048576;
    // The largest request header (request line and fields together); a larger one is answered 431
    // and the connection ends.
    static constexpr uint32_t requestHeaderLimit = 8192;

    // Writes a complete reply of any body type on the owning session.
    struct send_lambda {
        HttpServer& self_;

        template <class Body, class Fields>
        void operator()(boost::beast::http::message<false, Body, Fields>&& reply) const;
    };

    HttpServer(boost::asio::ip::tcp::socket&& socket, const std::shared_ptr<const std::string>& doc_root,
               std::function<void()> onConfigChanged);
    virtual ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void setConfigDbManager(std::weak_ptr<ConfigDbManager> manager);
    void setTsdbManager(std::weak_ptr<TimeSeriesDb> manager);
    void setOpcUaManager(std::weak_ptr<OpcUaManager> manager);
    void setIamProvider(std::weak_ptr<IamProvider> provider);
    std::shared_ptr<ConfigDbManager> getConfigDbManager() const;
    std::shared_ptr<TimeSeriesDb> getTsdbManager() const;
    std::shared_ptr<OpcUaManager> getOpcUaManager() const;
    std::shared_ptr<IamProvider> getIamProvider() const;

    // True when the session can start. Called on the listener's strand, so it waits for nothing:
    // run() sets the stream up on the session's own strand (plain, or TLS with its key material and
    // handshake) and then reads the first request.
    bool onAccept();
    void run();

    // ---- Router and reply builders ----
    void handle_request(std::string_view doc_root, Request&& req, send_lambda& send);
    void return_error(const Request& request, Status status, const std::string& message);
    void process_get_file_request(const std::string& pathToFile, const Request& request);
    void process_get_dynamic_request(std::vector<uint8_t> content, const std::string& mimeType, const Request& request);

    // ---- Identity and access ----
    bool process_auth_headers(const Request& request, IamContext& iamContext);
    // 200, 401, 403 or 500 for the identity, the first path element and the method.
    Status validateToken(const IamContext& iamContext, const std::string& path, boost::beast::http::verb requestType);
    // The JSON error body of an API request that validateToken refused with `access`: why, and
    // what the caller can do about it.
    unsigned refuseAccess(const IamContext& iamContext, std::string_view path, boost::beast::http::verb requestType,
                          Status access, std::string& responseBody);
    bool CanUserWrite(const IamContext& iamContext);
    bool CanUserRead(const IamContext& iamContext);
    bool IsUserAdmin(const IamContext& iamContext);
    TEV::OpcUa::OperationResult IsTokenValid(const IamContext& iamContext);

    // ---- REST entity API ----
    void handle_odata_request(IamContext& iamContext, std::vector<std::string> pathElements, const std::string& args,
                              Request&& request, std::shared_ptr<HttpServer> keepMe);
    unsigned process_odata_get_request(IamContext& iamContext, const std::vector<std::string>& pathElements,
                                       const std::string& args, std::string requestBody, std::string& responseBody);
    unsigned process_odata_post_request(IamContext& iamContext, const std::vector<std::string>& pathElements,
                                        const std::string& args, std::string requestBody, std::string& responseBody);
    unsigned process_odata_delete_request(IamContext& iamContext, const std::vector<std::string>& pathElements,
                                          const std::string& args, std::string requestBody, std::string& responseBody);
    void handle_grafana_request(IamContext& iamContext, std::vector<std::string> pathElements, const std::string& args,
                                Request&& request);
    // Drops the session's cached OPC UA connections, so that the next browse or value write
    // connects with the stored settings.
    void dropUaConnections();
    // Tells the collection and the back end, through the listener's callback, that the
    // configuration changed.
    void configurationChanged();
    // The local port the session's connection was accepted on.
    uint16_t localPort() const { return acceptedPort; }
    // The address of the client at the other end of the connection (empty when unknown).
    const std::string& clientAddress() const { return peerAddress; }
    // The last value written into a node through this session, with the id of its logged variable
    // (0 before any write).
    const std::pair<uint32_t, TEV::OpcUa::DataValue>& getLastWrittenValue() const { return lastWrittenValue; }
    void setLastWrittenValue(uint32_t variableId, const TEV::OpcUa::DataValue& value)
    {
        lastWrittenValue = {variableId, value};
    }

    // ---- The session's own OPC UA connections, at most one per server ----
    // Holds the lock of the connection map while the pointer lives.
    std::shared_ptr<std::lock_guard<std::recursive_mutex>> getUaConnectionsLock();
    // The client settings of a connection to the server record `serverId`; false (and `configArg`
    // unchanged) when the record cannot be read.
    bool GetConfigByServerId(TEV::OpcUa::ClientConfiguration& configArg, uint32_t serverId);
    // The session's connection to the server, created (not connected) on first use; null when the
    // server record cannot be read.
    std::shared_ptr<TEV::OpcUa::Connection> getConnection(uint32_t serverId);
    // The session's connection to the server, connected first when it is not; `result` tells how
    // the connect ended. Null when the server record cannot be read.
    std::shared_ptr<TEV::OpcUa::Connection> connectSessionConnection(uint32_t serverId,
                                                                     TEV::OpcUa::OperationResult& result);
    // The latest time a handler may wait for an OPC UA answer and still write its reply in time.
    std::chrono::steady_clock::time_point replyDeadline() const;
    // The answer when it arrives before replyDeadline(), else null.
    template <class Response>
    std::shared_ptr<Response> awaitResponse(std::future<std::shared_ptr<Response>> pending) const
    {
        if (!pending.valid() || pending.wait_until(replyDeadline()) != std::future_status::ready) {
            return nullptr;
        }
        return pending.get();
    }

    // Called by a GET handler whose answer goes on after the body it returns: the reply is sent
    // as the pieces come (chunked; to HTTP/1.0 clients until the connection ends), `rest` being
    // asked for the next piece each time the one before is written.
    void continueReplyWith(std::unique_ptr<ReplyStream> rest) { pendingRest = std::move(rest); }

    // The MIME type of a path by its extension.
    static std::string_view mime_type(std::string_view path);
    static std::string path_cat(std::string_view base, std::string_view path);

private:
    // Plain HTTP or HTTPS by the instance's web protocol.
    void setUpStream();
    // HTTPS: loads the key material, builds the TLS stream and starts the handshake.
    void startTls(const std::string& pkiRoot);
    void on_handshake(boost::beast::error_code ec);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    // Writes a reply on whichever stream the session has; `close` ends the connection after it.
    void writeReply(boost::beast::http::message_generator&& reply, bool close);
    void on_write(bool close, boost::beast::error_code ec, std::size_t bytes);
    void do_close();
    // Answers a request whose body is over the limit with 413 and a JSON error naming the limit.
    void refuseLargeBody();
    // Answers a request whose header is over the limit with 431 and a JSON error naming the limit.
    void refuseLargeHeader();
    // Ends the connection after a refusal while the client may still be sending: the sending side
    // closes and what arrives is read and dropped for a while, so that the client can read the
    // answer instead of meeting a reset.
    void drainAndClose();
    void onDrained(boost::beast::error_code ec, std::size_t bytes);

    // The GUI routes of a GET request.
    void handleLogRequest(const std::vector<std::string>& pathElements, Status access, const IamContext& iamContext,
                          const Request& request);
    void handleCertRequest(const std::vector<std::string>& pathElements, Status access, const Request& request);
    void handleDownloadRequest(const std::vector<std::string>& pathElements, Status access,
                               const IamContext& iamContext, const Request& request);
    void sendApiReply(Status status, std::string body, const IamContext& iamContext, const Request& request,
                      const char* allow = nullptr);
    // ---- Replies written as they are made ----
    // Writes the head and `first`, then the pieces of `rest` one after another.
    void sendApiStream(Status status, std::string first, std::unique_ptr<ReplyStream> rest,
                       const IamContext& iamContext, const Request& request);
    // Writes `streamPiece` (the last one when `last`), each write under a deadline of its own.
    void writeStreamPiece(bool last);
    void onStreamPieceWritten(bool last, boost::beast::error_code ec, std::size_t bytes);
    void sendNotFound(const Request& request);
    // A JSON reply with the API's CORS headers; `jwt` null leaves out the "JWT" header.
    void sendJsonReply(Status status, std::string body, const Request& request, const char* allow, const char* jwt);

    // ---- Grafana data source ----
    void sendGrafanaReply(Status status, std::string body, const Request& request);
    // `refusal` gets the JSON error of a refusal that explains itself (too many failed logins).
    Status grafanaAccess(const IamContext& iamContext, const std::string& path, std::string& refusal);
    unsigned grafanaSearch(const std::string& requestBody, std::string& responseBody);
    unsigned grafanaQuery(const std::string& requestBody, std::string& responseBody);

    std::shared_ptr<boost::beast::tcp_stream> stream_;
    std::shared_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> httpsStream;
    boost::asio::ip::tcp::socket tcp_socket;
    boost::beast::flat_buffer buffer_;
    // The end of the current request's time: reading, handling and writing its reply.
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<const std::string> doc_root_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Request req_;
    // The reply being written piece by piece: what makes the pieces, the piece being written, and
    // whether the pieces go as chunks and the connection ends after the last one.
    std::unique_ptr<ReplyStream> pendingRest;
    std::unique_ptr<ReplyStream> streamRest;
    std::string streamPiece;
    bool streamChunked = false;
    bool streamClose = false;
    // Set by a refusal after which the client's further bytes are drained before the close.
    bool drainBeforeClose = false;
    std::vector<char> drainBuffer;
    uint64_t drained = 0;
    send_lambda lambda_;

    mutable std::mutex managersMutex;
    std::weak_ptr<ConfigDbManager> configManager;
    std::weak_ptr<TimeSeriesDb> tsdbManager;
    std::weak_ptr<OpcUaManager> opcUaManager;
    std::weak_ptr<IamProvider> iamProvider;

    std::recursive_mutex uaConnectionsMutex;
    std::map<uint32_t, std::shared_ptr<TEV::OpcUa::Connection>> connections;
    std::function<void()> onConfigChanged;
    std::pair<uint32_t, TEV::OpcUa::DataValue> lastWrittenValue;
    uint16_t acceptedPort = 0;
    std::string peerAddress;
};

#include "http/HttpServerSend.h"
