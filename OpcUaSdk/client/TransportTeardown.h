#pragma once
// The end of a transport connection that the connection's teardown paths share.

#include <opcua/transport/LifeTimeWatch.h>
#include <opcua/transport/TcpTransport.h>
#include <opcua/transport/Transport.h>

#include <memory>

namespace TEV::OpcUa::ConnectionDetail {

// Ends the transport's connection of one connect attempt (attempt: the transport watch that
// attempt handed to the transport's connect). A teardown runs without the state mutex, and the
// end of a disconnection starts the next attempt at once: a teardown that comes late must leave
// that attempt's connection alone, or the attempt hangs without a report until the status monitor
// completes it as stale.
inline void endTransportConnection(const std::shared_ptr<Transport>& transport,
                                   const std::weak_ptr<LifeTimeWatch>& attempt, bool notify)
{
    if (const auto tcp = std::dynamic_pointer_cast<TcpTransport>(transport)) {
        tcp->disconnectAttempt(attempt, notify);
    } else if (transport) {
        transport->disconnect(notify);
    }
}

} // namespace TEV::OpcUa::ConnectionDetail
