#pragma once

#include <cstdint>

namespace TEV::OpcUa {

// Node classes selected by a browse; bit n stands for the node class with the value 2 to the power n.
union NodeClassMask {
    NodeClassMask() : value(255) {}

    uint32_t value;
    struct {
        uint8_t Object : 1;
        uint8_t Variable : 1;
        uint8_t Method : 1;
        uint8_t ObjectType : 1;
        uint8_t VariableType : 1;
        uint8_t ReferenceType : 1;
        uint8_t DataType : 1;
        uint8_t View : 1;
    } bits;
};

// Fields a browse result reports.
union BrowseResultMask {
    BrowseResultMask() : value(63) {}

    uint32_t value;
    struct {
        uint8_t ReferenceType : 1;
        uint8_t IsForward : 1;
        uint8_t NodeClass : 1;
        uint8_t BrowseName : 1;
        uint8_t DisplayName : 1;
        uint8_t TypeDefinition : 1;
    } bits;
};

} // namespace TEV::OpcUa
