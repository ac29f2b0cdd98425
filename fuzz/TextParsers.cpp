// Feeds arbitrary text to the value types' parsers: none may throw or crash, and a node id that
// was accepted must print a text that reads back to the same node id.
#include <opcua/types/ByteString.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/Guid.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>

#include <cstdlib>
#include <string>

using namespace TEV::OpcUa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    NodeId id;
    if (id.parse(text)) {
        NodeId again;
        if (!again.parse(id.toString()) || !(again == id)) {
            std::abort();
        }
    }
    Guid guid;
    guid.parse(text);
    ByteString bytes;
    if (bytes.parse(text)) {
        ByteString again;
        if (!again.parse(bytes.toString(bytes.size())) || !(again == bytes)) {
            std::abort();
        }
    }
    QualifiedName name;
    name.parse(text);
    DateTime time;
    time.parse(text);
    (void)time.toString();
    return 0;
}
