/*
 * Fills in the settings that depend on the machine and the moment: the port from the environment,
 * the id, the resolved host, the state and its times. Initialize, OnStart and BeforeUpdate each
 * call resolveHost, so after a change of web_host the resolved name is stale until one of them
 * runs.
 */
#include "configuration/Instance.h"

#include <cstdlib>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <botan/hash.h>
#include <botan/hex.h>

#include <opcua/runtime/HostNameResolution.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/Guid.h>

namespace {

constexpr const char* hostPlaceholder = "[Host]";

boost::posix_time::ptime currentTime()
{
    TEV::OpcUa::DateTime now;
    now.now();
    return *now.toBoostPtime();
}

boost::posix_time::ptime zeroTime() { return *TEV::OpcUa::DateTime().toBoostPtime(); }

} // namespace

Instance::Instance() : web_host_resolved(TEV::OpcUa::Utils::getHostName())
{
    const char* port = std::getenv("KZL_PORT");
    if (port != nullptr && *port != '\0') {
        std::istringstream stream(port);
        int64_t number = 0;
        // Read as 64 bits so that 70000 arrives whole and fails the range test; text without a
        // number gives 0 and fails too.
        stream >> number;
        // Only a real port number replaces the default; nothing is cut to 16 bits.
        if (number > 0 && number <= UINT16_MAX) {
            web_port = static_cast<uint16_t>(number);
        }
    }
}

void Instance::resolveHost()
{
    const std::string hostName = TEV::OpcUa::Utils::getHostName();
    std::string resolved = web_host;
    const std::string placeholder = hostPlaceholder;
    // The search goes on behind the inserted name, so a host name that contains the placeholder
    // cannot loop forever.
    for (size_t at = resolved.find(placeholder); at != std::string::npos;
         at = resolved.find(placeholder, at + hostName.size())) {
        resolved.replace(at, placeholder.size(), hostName);
    }
    web_host_resolved = resolved;
}

bool Instance::Initialize()
{
    if (id.empty()) {
        GenerateId();
    }
    if (name.empty()) {
        name = "Default Instance";
    }
    if (web_host.empty()) {
        web_host = hostPlaceholder;
    }
    resolveHost();
    return true;
}

std::string Instance::idFromText(const std::string& text)
{
    auto blake2b = Botan::HashFunction::create_or_throw("Blake2b(64)");
    blake2b->update(text);
    return Botan::hex_encode(blake2b->final(), true);
}

void Instance::GenerateId()
{
    TEV::OpcUa::Guid guid;
    guid.Generate();
    id = idFromText(guid.toString());
}

Instance::State Instance::getState() const
{
    // `state` is a plain number, so a value outside the enum, such as 7, ends as Unknown.
    switch (state) {
    case 1:
        return State::Running;
    case 2:
        return State::Stopped;
    case 3:
        return State::Restarting;
    default:
        return State::Unknown;
    }
}

bool Instance::OnStart()
{
    state = static_cast<uint8_t>(State::Running);
    start_time = currentTime();
    // A new start wipes the stop and update times of the run before.
    stop_time = zeroTime();
    last_update_time = zeroTime();
    if (web_host.empty()) {
        web_host = hostPlaceholder;
    }
    resolveHost();
    return true;
}

bool Instance::OnStop()
{
    state = static_cast<uint8_t>(State::Stopped);
    stop_time = currentTime();
    return true;
}

bool Instance::BeforeUpdate()
{
    state = static_cast<uint8_t>(State::Running);
    last_update_time = currentTime();
    // Fills in a start time that was never set; one that is set stays.
    if (start_time.is_not_a_date_time()) {
        start_time = last_update_time;
    }
    resolveHost();
    return true;
}
