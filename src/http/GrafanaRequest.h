#pragma once

#include <opcua/types/DateTime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The request bodies of the Grafana data source as its JSON plug-in sends them, read without
// trusting their shape.
class GrafanaRequest {
public:
    enum class Outcome {
        Ok,
        // Text that is no JSON.
        NotJson,
        // JSON without the members needed, or with members of other types.
        BadRequest,
    };

    // One series asked for: the target text as received (an id sent as a number gives its decimal
    // text) and the variable id it names.
    struct Target {
        std::string text;
        uint32_t variableId = 0;
    };

    struct Query {
        std::string fromText;
        std::string toText;
        TEV::OpcUa::DateTime start;
        TEV::OpcUa::DateTime end;
        uint32_t maxDataPoints = 0;
        // In request order, without template targets (a "~" in the text), targets without a
        // "target" member and id 0.
        std::vector<Target> targets;
        // A target text that names no variable ended the list.
        bool badTarget = false;
    };

    // "format" "key-value" asks for objects in place of texts.
    static Outcome readSearch(const std::string& body, bool& keyValue);
    static Outcome readQuery(const std::string& body, Query& query);

    // The variable id of a target text: the decimal number before the first " | ", or the whole
    // text when it has none. Empty when that is not a number of 32 bits.
    static std::optional<uint32_t> targetVariableId(const std::string& target);
};
