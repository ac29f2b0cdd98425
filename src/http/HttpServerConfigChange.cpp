#include "http/HttpServer.h"

#include <opcua/client/Connection.h>

void HttpServer::dropUaConnections()
{
    std::map<uint32_t, std::shared_ptr<TEV::OpcUa::Connection>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        dropped.swap(connections);
    }
    // The last references may end connections here, outside the lock.
}

void HttpServer::configurationChanged()
{
    if (onConfigChanged) {
        onConfigChanged();
    }
}
