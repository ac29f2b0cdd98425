/*
 * Binds one TCP endpoint, accepts connections one after another and turns each socket into an
 * HttpServer session. The constructor does the whole socket set-up and records a failing step; run
 * then starts a chain in which the completion of one accept posts the next. Managers are stored
 * under one mutex for sessions still to come, and two of them are also pushed to the sessions
 * already running. The session list, under a second mutex, holds weak pointers, so it never
 * prolongs a session's life, and ended entries are dropped whenever it is walked.
 */
#include "http/listener.h"

#include "http/HttpServer.h"
#include "http/HttpsClient.h"

#include "core/NamedLogger.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// Set by the first failure of a run of accept failures, cleared by the next successful accept.
std::atomic<bool> acceptFailureLogged{false};

} // namespace

listener::listener(net::io_context& ioc, tcp::endpoint endpoint, const std::shared_ptr<const std::string>& doc_root,
                   std::function<void()> onConfigChanged)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), doc_root_(doc_root), onConfigChanged(std::move(onConfigChanged))
{
    boost::beast::error_code ec;
    // Has to follow the failing step directly, since it reads the shared ec. The close reports
    // into its own code, so a second error neither throws nor changes the recorded text.
    const auto failed = [this, &ec](const char* step) {
        setupFailure = std::string(step) + ": " + ec.message();
        boost::beast::error_code ignored;
        acceptor_.close(ignored);
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        failed("open");
        return;
    }
    // The option only helps when it is set before bind: it lets a restarted server take the port
    // while old connections still linger in TIME_WAIT.
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) {
        failed("set_option");
        return;
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        failed("bind");
        return;
    }
    acceptor_.listen(4096, ec);
    if (ec) {
        failed("listen");
    }
}

namespace {

// Hands an update to every session still alive and drops the ended ones from the list.
template <typename Update>
void updateLiveSessions(std::vector<std::weak_ptr<HttpServer>>& sessions, const Update& update)
{
    // The predicate does both jobs in one pass: the locked pointer keeps the session alive during
    // its update, and an entry that no longer locks is erased. The caller holds connectionsMutex.
    std::erase_if(sessions, [&update](const std::weak_ptr<HttpServer>& entry) {
        auto session = entry.lock();
        if (session) {
            update(*session);
        }
        return !session;
    });
}

} // namespace

void listener::setConfigManager(std::weak_ptr<ConfigDbManager> manager)
{
    std::lock_guard<std::mutex> lock(managersMutex);
    configManager = std::move(manager);
}

void listener::setIamProvider(std::weak_ptr<IamProvider> provider)
{
    std::lock_guard<std::mutex> lock(managersMutex);
    iamProvider = std::move(provider);
}

void listener::setOpcUaManager(std::weak_ptr<OpcUaManager> manager)
{
    {
        // The inner scope releases this mutex before connectionsMutex is taken. The manager is
        // copied, not moved, because the update below needs it again.
        std::lock_guard<std::mutex> lock(managersMutex);
        opcUaManager = manager;
    }
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex);
    updateLiveSessions(httpConnections, [&manager](HttpServer& session) { session.setOpcUaManager(manager); });
}

void listener::setTsdbManager(std::weak_ptr<TimeSeriesDb> manager)
{
    {
        std::lock_guard<std::mutex> lock(managersMutex);
        tsdbManager = manager;
    }
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex);
    updateLiveSessions(httpConnections, [&manager](HttpServer& session) { session.setTsdbManager(manager); });
}

void listener::run()
{
    // An acceptor that is not listening fails every accept at once: it would retry for ever.
    if (setupFailure.empty()) {
        do_accept();
    }
}

unsigned short listener::port() const
{
    // With the error code overload a closed acceptor gives 0 instead of an exception. After
    // binding to port 0 this is the port the system picked.
    boost::beast::error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

size_t listener::numberOfConnections()
{
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex);
    std::erase_if(httpConnections, [](const std::weak_ptr<HttpServer>& entry) { return entry.expired(); });
    return httpConnections.size();
}

void listener::do_accept()
{
    // The handler owns a shared pointer, so the listener lives while an accept is pending; it must
    // already be held by a shared_ptr. Each socket gets its own strand, which serialises one
    // session without blocking others.
    acceptor_.async_accept(net::make_strand(ioc_),
                           boost::beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(boost::beast::error_code ec, tcp::socket socket)
{
    if (ec) {
        // exchange returns the former value, so only the first failure of a run is reported.
        if (!acceptFailureLogged.exchange(true)) {
            HttpsClient::fail(
                ec, fmt::format("Initial accept at {}. Can be due to the http port being in use.", __LINE__).c_str());
            std::cout << "Http Listener: failed to accept connection. Check if the http port in use by other process."
                      << std::endl;
        }
        // The pause keeps a lasting failure, such as no free file descriptors, from spinning the
        // thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A closed acceptor (the server stops) accepts nothing any more.
        if (acceptor_.is_open()) {
            do_accept();
        }
        return;
    }
    acceptFailureLogged = false;
    // A reply goes out in several writes (header, body, TLS records); with Nagle's algorithm the
    // last of them would wait for the client's delayed acknowledgement, some 40 ms per request on a
    // kept-alive connection.
    boost::system::error_code optionError;
    socket.set_option(tcp::no_delay(true), optionError);
    auto session = std::make_shared<HttpServer>(std::move(socket), doc_root_, onConfigChanged);
    {
        std::lock_guard<std::mutex> lock(managersMutex);
        session->setConfigDbManager(configManager);
        session->setTsdbManager(tsdbManager);
        session->setOpcUaManager(opcUaManager);
        session->setIamProvider(iamProvider);
    }
    if (!session->onAccept()) {
        HttpsClient::fail(ec, fmt::format("Creating session, onAccept at {}", __LINE__).c_str());
    } else {
        size_t count = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(connectionsMutex);
            httpConnections.push_back(session);
            // The new session is still held by the local pointer, so it survives this sweep and is
            // counted.
            std::erase_if(httpConnections, [](const std::weak_ptr<HttpServer>& entry) { return entry.expired(); });
            count = httpConnections.size();
        }
        TEV::kzl::namedLogger("app")->trace("There are {} http client connections now.", count);
        session->run();
    }
    // Gives up the reference held here: from now on the session lasts only as long as something
    // else owns it.
    session.reset();
    do_accept();
}
