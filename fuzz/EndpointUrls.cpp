// Feeds arbitrary text to the endpoint URL parser and the URL decoder: neither may throw or
// crash, and a URL that was accepted must print a text that parses back to the same URL.
#include <opcua/runtime/EndpointUrl.h>
#include <opcua/runtime/TextUtils.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const TEV::EndpointUrl url(text);
    if (!url.empty()) {
        const std::string form = url.toString();
        const TEV::EndpointUrl again(form);
        if (again.getHostName() != url.getHostName() || again.getPortNumber() != url.getPortNumber() ||
            again.getPath() != url.getPath() || again.hasTrailingSlash != url.hasTrailingSlash ||
            again.toString() != form) {
            std::abort();
        }
    }
    (void)url.getNumericPortNumber();

    std::string decoded;
    TEV::OpcUa::Utils::urlDecode(text, decoded);
    return 0;
}
