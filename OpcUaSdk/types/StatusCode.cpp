#include <opcua/types/StatusCode.h>

#include <fmt/format.h>

namespace TEV::OpcUa {

std::string StatusCodeUtil::toString(StatusCode code, bool withCode) {
    const auto row = codeToStringMap.find(code);
    const auto value = static_cast<uint32_t>(code);
    if (row == codeToStringMap.end()) {
        return fmt::format("0x{:08x}", value);
    }
    if (!withCode) {
        return row->second;
    }
    return fmt::format("0x{:08x} {}", value, row->second);
}

} // namespace TEV::OpcUa
