#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace TEV::kzl {

// A reply whose status is 300 or above. The connection it came on is dropped.
class RequestFailedWithErrorException : public std::runtime_error {
public:
    RequestFailedWithErrorException(unsigned statusCode, std::string reasonPhrase, std::string body);

    unsigned getStatusCode() const { return statusCode; }
    const std::string& getReasonPhrase() const { return reasonPhrase; }
    // The reply's body as the server sent it (servers often explain the error there).
    const std::string& getBody() const { return body; }

private:
    unsigned statusCode;
    std::string reasonPhrase;
    std::string body;
};

// A small blocking HTTP/1.1 client for REST peers (InfluxDB, token issuers). Every request runs on
// the calling thread, bounded by the connect, send and receive time-outs. One keep-alive connection
// is kept to the last server used; it is dropped after any failure, when the server closes it, or
// when a request goes to another server. HTTPS verifies the server's certificate chain and host name
// unless told not to.
//
// Failures are thrown: boost::system::system_error for the network (beast::error::timeout for a
// time-out), RequestFailedWithErrorException for a status of 300 or above, std::invalid_argument for
// a URL it cannot use. One object is used by one thread at a time.
class RestClient {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::size_t defaultMaxBodySize = 16 * 1024 * 1024;

    struct Properties {
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds sendTimeout{30000};
        std::chrono::milliseconds receiveTimeout{30000};
        // Replies with a larger body fail (beast::http::error::body_limit).
        std::size_t maxBodySize = defaultMaxBodySize;
        bool verifyServerCertificate = true;
        // PEM file of trusted authorities; empty uses the system's trust store.
        std::string caFile;
        // When set, a request in flight ends at once (operation_aborted) and none waits any more:
        // a stop of the caller. It must outlive the client.
        const std::atomic<bool>* cancel = nullptr;
    };

    enum class Method { Get, Post, Put, Delete, Head };

    struct Request {
        Method method = Method::Get;
        // "http://host:port/path" or "https://..."; the port defaults to 80 or 443.
        std::string url;
        // Query arguments, percent-encoded by the client, in this order.
        Fields arguments;
        Fields headers;
        std::string body;
    };

    struct Reply {
        unsigned statusCode = 0;
        std::string reasonPhrase;
        Fields headers;
        std::string body;

        // The first header of that name (case-insensitive); empty when there is none.
        std::string header(const std::string& name) const;
    };

    RestClient();
    explicit RestClient(Properties properties);
    ~RestClient();
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    const Properties& getProperties() const;

    Reply execute(const Request& request);
    Reply get(const std::string& url, Fields arguments = {}, Fields headers = {});
    Reply post(const std::string& url, std::string body, Fields arguments = {}, Fields headers = {});

    // Drops the kept connection; the next request opens a new one.
    void close();
    bool hasOpenConnection() const;
    // Connections opened since construction.
    uint64_t getNumberOfConnectionsOpened() const;

    // The query text of `arguments` ("a=1&b=x%20y"), unreserved characters kept as they are.
    static std::string encodeQuery(const Fields& arguments);

private:
    struct Connection;
    Properties properties;
    std::unique_ptr<Connection> connection;
};

} // namespace TEV::kzl
