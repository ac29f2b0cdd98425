#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

std::string OperationResult::toString() const
{
    std::string result = StatusCodeUtil::toString(code, false);
    if (!text.text.empty()) {
        result += " (";
        result += text.toString();
        result += ')';
    }
    return result;
}

} // namespace TEV::OpcUa
