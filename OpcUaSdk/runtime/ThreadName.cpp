#include <opcua/runtime/ThreadName.h>

#include <pthread.h>

namespace TEV::OpcUa::Utils {

void setThreadName(const std::string& name)
{
    // The kernel takes at most 15 characters and refuses a longer name as a whole.
    constexpr std::size_t longest = 15;
    const std::string shown = name.substr(0, longest);
    // A name is only a help for the reader: a refusal leaves the inherited one.
    static_cast<void>(::pthread_setname_np(::pthread_self(), shown.c_str()));
}

} // namespace TEV::OpcUa::Utils
