#pragma once

#include <string>
#include <utility>
#include <vector>

// The line parts of one variable in InfluxDB line protocol, built once per variable and cached:
// its tags and the four field keys, each key also in escaped form.
struct RecordContext {
    // Tag keys and values, both escaped.
    std::vector<std::pair<std::string, std::string>> tags;
    std::string numValueFieldKey;
    std::string numValueFieldKeyEscaped;
    std::string strValueFieldKey;
    std::string strValueFieldKeyEscaped;
    std::string qulityFieldKey;
    std::string qulityFieldKeyEscaped;
    std::string dataTypeFieldKey;
    std::string dataTypeFieldKeyEscaped;
};
