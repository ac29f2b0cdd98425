#include <opcua/types/StatusCode.h>

#include <fmt/format.h>

namespace TEV::OpcUa {

namespace {

std::string fromTable(const std::map<StatusCode, std::string>& table, StatusCode code, bool withCode)
{
    const auto row = table.find(code);
    const auto value = static_cast<uint32_t>(code);
    if (row == table.end()) {
        return fmt::format("0x{:08x}", value);
    }
    if (!withCode) {
        return row->second;
    }
    return fmt::format("0x{:08x} {}", value, row->second);
}

} // namespace

std::string StatusCodeUtil::toString(StatusCode code, bool withCode)
{
    return fromTable(codeToStringMap, code, withCode);
}

std::string StatusCodeUtil::toNameString(StatusCode code, bool withCode)
{
    return fromTable(codeToNameMap, code, withCode);
}

} // namespace TEV::OpcUa
