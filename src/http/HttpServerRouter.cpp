/*
 * Turns one parsed request into one reply. handle_request splits the target, fills an IamContext
 * from the auth headers and chooses a route by the first path element: "odata" and "grafana" leave
 * early with that element removed, and the rest are GUI routes for logs, certificates, downloads
 * and static files. For the GUI routes the access status is worked out once and passed to the log,
 * certificate and download handlers, which answer 403 before they look at anything else. The
 * handlers shown here end in a reply built by the small functions above handle_request, and those
 * set the body length before they send.
 */
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"

#include "http/CertificateIds.h"

#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <opcua/runtime/FileUtils.h>
#include <opcua/security/OpcUaFileCertificateStore.h>
#include <opcua/types/DateTime.h>

#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/version.hpp>

#include <botan/x509cert.h>
#include <botan/x509_crl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace stdfs = std::filesystem;
using TEV::kzl::Helper;

namespace {

constexpr const char* serverName = "Boost.Beast/347";
// Goes out as Access-Control-Allow-Methods on the HEAD and bad-request replies; guiAllow is the
// Allow header of the 405 reply.
constexpr const char* guiMethods = "GET, POST, PUT, DELETE, PATCH, HEAD, MERGE";
// What the GUI routes serve.
constexpr const char* guiAllow = "GET, HEAD, POST";

// Decides only whether handle_request logs an error. A method not listed here is still routed, and
// on a GUI path it ends in the 405 reply.
bool isKnownMethod(http::verb method)
{
    switch (method) {
    case http::verb::get:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::head:
    case http::verb::patch:
    case http::verb::options:
    case http::verb::merge:
        return true;
    default:
        return false;
    }
}

bool iequals(std::string_view first, std::string_view second)
{
    // The sizes are compared first because std::equal with three iterators reads as many
    // characters from the second text as the first one has. The casts matter too: std::tolower is
    // undefined for a negative char.
    return first.size() == second.size() && std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The canonical form of `path` when it exists and lies below the canonical `root` (symbolic links
// resolved in both); empty otherwise.
std::string canonicalBelow(const std::string& root, const std::string& path)
{
    std::error_code error;
    const stdfs::path canonicalRoot = stdfs::canonical(root, error);
    if (error) {
        return {};
    }
    // canonical() reports an error for a path that does not exist, so a missing file also ends as
    // an empty result.
    const stdfs::path canonicalPath = stdfs::canonical(path, error);
    if (error) {
        return {};
    }
    // Compares whole path elements, not characters. With the root /srv/www, the path /srv/www2/a
    // differs at the third element ("www" against "www2") and is refused, although its text starts
    // with the root's text. The root itself passes, so callers still have to check for a regular
    // file.
    const auto mismatch =
        std::mismatch(canonicalRoot.begin(), canonicalRoot.end(), canonicalPath.begin(), canonicalPath.end());
    if (mismatch.first != canonicalRoot.end()) {
        return {};
    }
    return canonicalPath.string();
}

// The reply must already have been constructed with the request's version, because keep_alive()
// writes the Connection field according to that version. The value set here later decides, through
// need_eof(), whether the session reads another request after this reply.
template <class Body>
void setCommonFields(http::response<Body>& reply, const HttpServer::Request& request)
{
    reply.set(http::field::server, serverName);
    reply.keep_alive(request.keep_alive());
}

// The text with the characters that HTML gives a meaning replaced by their references, so that a
// request's own text cannot become markup in an HTML answer.
std::string escapedForHtml(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // One pass over the input, so the "&" of an inserted reference is not escaped again: "<b>"
    // becomes "&lt;b&gt;".
    for (const char character : text) {
        switch (character) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += character;
        }
    }
    return escaped;
}

// Returns its own copy, so that the result does not depend on the temporary vector BER_encode()
// gives at the call sites.
std::vector<uint8_t> toBytes(const std::vector<uint8_t>& bytes) { return bytes; }

} // namespace

// The returned view refers to a string literal and stays valid after the call, whatever happens to
// `path`.
std::string_view HttpServer::mime_type(std::string_view path)
{
    // Only the text from the last dot counts: "app.min.js" gives ".js". Without a dot the
    // extension is empty, and for "/a.b/file" it is ".b/file"; both match no entry and get the
    // default at the end.
    const auto dot = path.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
    static const std::pair<const char*, const char*> table[] = {
        {".htm", "text/html"},
        {".html", "text/html"},
        {".php", "text/html"},
        {".css", "text/css"},
        {".txt", "text/plain"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".swf", "application/x-shockwave-flash"},
        {".flv", "video/x-flv"},
        {".png", "image/png"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".tiff", "image/tiff"},
        {".tif", "image/tiff"},
        {".svg", "image/svg+xml"},
        {".svgz", "image/svg+xml"},
    };
    for (const auto& [candidate, type] : table) {
        if (iequals(extension, candidate)) {
            return type;
        }
    }
    return "application/text";
}

// Joins without adding a separator, so with a non-empty base the path has to bring its own:
// "/www/" and "/a.js" give "/www/a.js", while "/www" and "a.js" give "/wwwa.js". With an empty
// base one leading slash or backslash is dropped, which makes the result relative.
std::string HttpServer::path_cat(std::string_view base, std::string_view path)
{
    if (base.empty()) {
        if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
            path.remove_prefix(1);
        }
        return std::string(path);
    }
    std::string result(base);
    if (result.back() == '/') {
        result.pop_back();
    }
    result.append(path.data(), path.size());
    return result;
}

// The message becomes the HTML body as it is, so a caller that puts request text into it has to
// escape that text first, as sendNotFound does.
void HttpServer::return_error(const Request& request, Status status, const std::string& message)
{
    http::response<http::string_body> reply{status, request.version()};
    setCommonFields(reply, request);
    reply.set(http::field::content_type, "text/html");
    reply.set(http::field::access_control_allow_origin, "*");
    reply.body() = message;
    // Sets Content-Length from the body and therefore has to follow the assignment. Without a
    // length need_eof() would be true, and the connection would end after the reply even for a
    // keep-alive client.
    reply.prepare_payload();
    lambda_(std::move(reply));
}

void HttpServer::sendNotFound(const Request& request)
{
    // request.target() is the raw target, still URL-encoded and with its query, not the decoded
    // path.
    return_error(request, Status::not_found, "The resource '" + escapedForHtml(request.target()) + "' was not found.");
}

void HttpServer::process_get_file_request(const std::string& pathToFile, const Request& request)
{
    beast::error_code ec;
    http::file_body::value_type body;
    // Opening the file here, before any reply exists, lets a missing file become a 404 and every
    // other failure a 500. The open file then moves into the reply, which owns it until the write
    // has completed.
    body.open(pathToFile.c_str(), beast::file_mode::scan, ec);
    if (ec == beast::errc::no_such_file_or_directory) {
        return sendNotFound(request);
    }
    if (ec) {
        return return_error(request, Status::internal_server_error, "An error occurred: '" + ec.message() + "'");
    }
    // Has to be read before the body is moved into the reply in the next statement.
    const auto size = body.size();
    http::response<http::file_body> reply{std::piecewise_construct, std::make_tuple(std::move(body)),
                                          std::make_tuple(Status::ok, request.version())};
    setCommonFields(reply, request);
    reply.set(http::field::content_type, mime_type(pathToFile));
    reply.set(http::field::access_control_allow_origin, "*");
    reply.content_length(size);
    lambda_(std::move(reply));
}

// Takes the content by value so that it can be moved into the reply; a caller that no longer needs
// its vector should move it in.
void HttpServer::process_get_dynamic_request(std::vector<uint8_t> content, const std::string& mimeType,
                                             const Request& request)
{
    http::response<http::vector_body<uint8_t>> reply{Status::ok, request.version()};
    setCommonFields(reply, request);
    reply.set(http::field::content_type, mimeType);
    reply.set(http::field::access_control_allow_origin, "*");
    reply.body() = std::move(content);
    reply.prepare_payload();
    lambda_(std::move(reply));
}

void HttpServer::handle_request(std::string_view doc_root, Request&& req, send_lambda& send)
{
    auto app = TEV::kzl::namedLogger("app");
    // Const from here on, since the lambda and all handlers share it. The two API handlers take an
    // rvalue and are given a fresh copy, which leaves this one intact.
    const Request request = std::move(req);
    const auto bad_request = [&](const std::string& reason) {
        http::response<http::string_body> reply{Status::bad_request, request.version()};
        setCommonFields(reply, request);
        reply.set(http::field::content_type, "text/html");
        reply.set(http::field::access_control_allow_origin, "*");
        reply.set(http::field::access_control_allow_methods, guiMethods);
        reply.body() = reason;
        reply.prepare_payload();
        send(std::move(reply));
    };

    const http::verb method = request.method();
    const std::string methodText(request.method_string());
    if (!isKnownMethod(method)) {
        app->error("Unknown HTTP - method {}", methodText);
    }

    const std::string rawTarget(request.target());
    RequestTarget target;
    // Has to come before any use of the target: later code relies on its being non-empty and
    // starting with "/", and on the elements being decoded with no "." or ".." among them.
    if (!splitRequestTarget(rawTarget, target)) {
        return bad_request("Illegal request-target");
    }
    const auto startTime = TEV::OpcUa::DateTime(true);
    app->debug("Received request method {}, path [{}]", methodText, target.decoded);
    const std::string& path = target.path;
    const std::string& arguments = target.arguments;
    // Not const, because the API routes remove their own prefix from it and then move it away.
    std::vector<std::string>& pathElements = target.pathElements;
    app->trace("Received {} request [{}]", methodText, path);

    IamContext iamContext;
    process_auth_headers(request, iamContext);

    // The handler sees the path without the prefix: "/odata/servers(5)" arrives as the single
    // element "servers(5)". shared_from_this() lets it keep the session alive for as long as it
    // needs it, and requires that the session is owned by a shared_ptr.
    if (!pathElements.empty() && pathElements.front() == "odata") {
        pathElements.erase(pathElements.begin());
        handle_odata_request(iamContext, std::move(pathElements), arguments, Request(request), shared_from_this());
        if (app) {
            app->trace("Processing request took {} ms",
                       TEV::OpcUa::DateTime::diffInMilliseconds(startTime, TEV::OpcUa::DateTime(true)).count());
        }
        return;
    }
    if (!pathElements.empty() && pathElements.front() == "grafana") {
        pathElements.erase(pathElements.begin());
        return handle_grafana_request(iamContext, std::move(pathElements), arguments, Request(request));
    }

    const std::string root(doc_root);
    std::string pathToFile = Helper::combinePath(root, path);
    // back() is valid because splitRequestTarget refuses an empty target. A target such as
    // "/help/" is mapped to help/index.html below the root, and "/" to the root's own index.html.
    if (rawTarget.back() == '/' || pathToFile == root) {
        pathToFile = Helper::combinePath(pathToFile, "index.html");
    }

    if (method == http::verb::head) {
        http::response<http::empty_body> reply{Status::ok, request.version()};
        setCommonFields(reply, request);
        reply.set(http::field::content_type, mime_type(pathToFile));
        reply.set(http::field::access_control_allow_origin, "*");
        reply.set(http::field::access_control_allow_methods, guiMethods);
        reply.content_length(0);
        return send(std::move(reply));
    }
    if (method == http::verb::post) {
        const std::string contentType(request[http::field::content_type]);
        if (contentType != "multipart/form-data" && contentType != "application/x-www-form-urlencoded") {
            return bad_request("Bad request");
        }
        http::response<http::empty_body> reply{Status::not_implemented, request.version()};
        setCommonFields(reply, request);
        reply.set(http::field::content_type, "application/text");
        // An empty_body reply gets its length by hand; without it need_eof() would be true and the
        // connection would end after the reply.
        reply.content_length(0);
        return send(std::move(reply));
    }
    if (method != http::verb::get) {
        // Every request gets a reply: the GUI routes serve GET, HEAD and POST only.
        http::response<http::string_body> reply{Status::method_not_allowed, request.version()};
        setCommonFields(reply, request);
        reply.set(http::field::content_type, "text/html");
        reply.set(http::field::access_control_allow_origin, "*");
        // HTTP requires an Allow header in a 405 reply.
        reply.set(http::field::allow, guiAllow);
        reply.body() = "Method not allowed";
        reply.prepare_payload();
        return send(std::move(reply));
    }

    // The empty case is tested first because front() on an empty vector is undefined; such a
    // request asks for the root and needs no token. The result is not acted on here: the log,
    // certificate and download handlers turn it into a 403.
    const Status access =
        pathElements.empty() ? Status::ok : validateToken(iamContext, pathElements.front(), http::verb::get);
    // The size tests guard the indexes the handlers use without checking again: element 1 for
    // "log" and "cert", element 2 for "download". A shorter path such as "/log" is treated as a
    // static file name.
    if (pathElements.size() >= 2 && pathElements[0] == "log") {
        return handleLogRequest(pathElements, access, iamContext, request);
    }
    if (pathElements.size() >= 2 && pathElements[0] == "cert") {
        return handleCertRequest(pathElements, access, request);
    }
    if (pathElements.size() >= 3 && pathElements[0] == "download") {
        return handleDownloadRequest(pathElements, access, iamContext, request);
    }
    // Static files are public, but never from outside the document root.
    const std::string canonical = canonicalBelow(root, pathToFile);
    if (canonical.empty() || !stdfs::is_regular_file(canonical)) {
        return sendNotFound(request);
    }
    // Opens the resolved path and not pathToFile, so that the file sent is the one that was
    // checked, with its links already followed.
    process_get_file_request(canonical, request);
}

void HttpServer::handleLogRequest(const std::vector<std::string>& pathElements, Status access,
                                  const IamContext& iamContext, const Request& request)
{
    // Logs and the configuration file are not public.
    if (access != Status::ok) {
        return return_error(request, Status::forbidden, "User authentication failed.");
    }
    const std::string& name = pathElements[1];
    // The configuration file needs an administrator on top of the valid token that is enough for
    // the logs.
    if (name == "config" && !IsUserAdmin(iamContext)) {
        return return_error(request, Status::forbidden, "User authentication failed.");
    }
    // Held until the function returns, so the file is also read under the configuration lock.
    auto lock = globalConfig.getLock();
    std::string path;
    if (name == "sdk") {
        path = globalConfig.getSdkLogFileName();
    } else if (name == "app") {
        path = globalConfig.getAppLogFileName();
    } else if (name == "config") {
        path = globalConfig.configFileName;
    } else {
        const std::string logsFolder = Helper::getParentFolder(globalConfig.getAppLogFileName());
        const std::string fileName = name == "browser" ? std::string("browser-log.txt") : name;
        // The length test has to come first: for a name shorter than four characters size() - 4
        // would wrap around and compare() would throw std::out_of_range. A bare ".txt" is not
        // accepted either.
        const bool text = fileName.size() > 4 && fileName.compare(fileName.size() - 4, 4, ".txt") == 0;
        // Only rotated or current logs pass: "app-log.2.txt" has a known prefix and the ending,
        // "settings.txt" has only the ending. For other names `path` stays empty and the reply is
        // a 404.
        const bool known = fileName.compare(0, 8, "app-log.") == 0 || fileName.compare(0, 8, "sdk-log.") == 0 ||
                           fileName.compare(0, 12, "browser-log.") == 0;
        if (text && known) {
            // Even a name that passed may be a link, so it is resolved and must still lie in the
            // log folder. A file that does not exist gives an empty path here.
            path = canonicalBelow(logsFolder, fmt::format("{}/{}", logsFolder, fileName));
        }
    }
    std::error_code error;
    // The overload with an error code returns false where the other would throw, so an unreadable
    // path is a 404 as well.
    if (path.empty() || !stdfs::is_regular_file(path, error)) {
        return sendNotFound(request);
    }
    std::vector<uint8_t> bytes;
    // An empty return value is taken as success, and the bytes go out as text/plain whatever the
    // file's extension. Otherwise process_get_file_request tries the file again, which gives the
    // type by extension and its own 404 or 500.
    if (TEV::OpcUa::Utils::readBytesFromFile(path, bytes).empty()) {
        return process_get_dynamic_request(std::move(bytes), "text/plain", request);
    }
    process_get_file_request(path, request);
}

void HttpServer::handleCertRequest(const std::vector<std::string>& pathElements, Status access, const Request& request)
{
    if (access != Status::ok) {
        return return_error(request, Status::forbidden, "User authentication failed.");
    }
    std::shared_ptr<TEV::OpcUa::OpcUaFileCertificateStore> store;
    {
        // The lock covers only the fetching of the pointer; the shared_ptr keeps the store alive
        // for the calls that follow.
        auto lock = globalConfig.getLock();
        store = globalConfig.getCertificateStore();
    }
    const std::string& name = pathElements[1];
    TEV::OpcUa::CertificatePtr certificate;
    TEV::OpcUa::CrlPtr crl;
    // Starting from a bad result sends an unknown name or a missing store to the 404 at the end
    // without a branch of their own.
    TEV::OpcUa::OperationResult result(TEV::OpcUa::StatusCode::BadNotFound);
    std::string mimeType;
    if (store && name == "app-cert.der") {
        result = store->getInstanceCertificate("Basic256Sha256", certificate);
        mimeType = "application/x-x509-user-cert";
    } else if (store && name == "ca-cert.der") {
        result = store->getCaCertificate(certificate);
        mimeType = "application/x-x509-ca-cert";
    } else if (store && name == "ca-crl.crl") {
        result = store->getCaCrl("Basic256Sha256", crl);
        mimeType = "application/pkix-crl";
    }
    // Each name fills either `certificate` or `crl`, so at most one of these two replies applies.
    // The pointer is tested as well as the result before it is dereferenced.
    if (result.isGood() && certificate) {
        return process_get_dynamic_request(toBytes(certificate->BER_encode()), mimeType, request);
    }
    if (result.isGood() && crl) {
        return process_get_dynamic_request(toBytes(crl->BER_encode()), mimeType, request);
    }
    sendNotFound(request);
}

void HttpServer::handleDownloadRequest(const std::vector<std::string>& pathElements, Status access,
                                       const IamContext& iamContext, const Request& request)
{
    // The certificate lists belong to the administrators.
    if (access != Status::ok || !IsUserAdmin(iamContext)) {
        return return_error(request, Status::forbidden, "User authentication failed.");
    }
    const std::string& kind = pathElements[1];
    // The router guarantees three elements only, so the fourth is counted before it is read. The
    // paths served are download/certificate/<list>/<id> and download/crl/<id>.
    if (kind == "certificate" && pathElements.size() >= 4 && isCertificateId(pathElements[3])) {
        const std::string& list = pathElements[2];
        const std::string& fingerPrint = pathElements[3];
        // Must admit exactly the lists named below, because the last branch of the conditional
        // takes whatever is neither "trusted" nor "issuer" as "rejected".
        if (list == "trusted" || list == "issuer" || list == "rejected") {
            auto store = globalConfig.getCertificateStore();
            TEV::OpcUa::CertificatePtr certificate;
            TEV::OpcUa::OperationResult result(TEV::OpcUa::StatusCode::BadNotFound);
            if (store) {
                result = list == "trusted"  ? store->getTrustedCertificate(fingerPrint, certificate)
                         : list == "issuer" ? store->getIssuerCertificate(fingerPrint, certificate)
                                            : store->getRejectedCertificate(fingerPrint, certificate);
            }
            if (result.isGood() && certificate) {
                return process_get_dynamic_request(
                    toBytes(certificate->BER_encode()),
                    certificate->is_CA_cert() ? "application/x-x509-ca-cert" : "application/x-x509-user-cert", request);
            }
        }
    } else if (kind == "crl" && isCertificateId(pathElements[2])) {
        // The revocation list of the trusted or issuer certificate with that thumbprint.
        auto store = globalConfig.getCertificateStore();
        TEV::OpcUa::CertificatePtr issuer;
        // The issuer list is asked first and the trusted list only when that fails; `issuer` holds
        // the certificate from whichever lookup succeeded. It is needed because getCrl takes the
        // certificate, not its thumbprint.
        if (store &&
            (store->getIssuerCertificate(pathElements[2], issuer).isGood() ||
             store->getTrustedCertificate(pathElements[2], issuer).isGood()) &&
            issuer) {
            TEV::OpcUa::CrlPtr crl;
            if (store->getCrl(*issuer, crl).isGood() && crl) {
                return process_get_dynamic_request(toBytes(crl->BER_encode()), "application/pkix-crl", request);
            }
        }
    }
    // One answer for an unknown kind or list, a malformed id, a missing store and a failed lookup.
    sendNotFound(request);
}
