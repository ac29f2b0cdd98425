#pragma once

#include <cstdint>
#include <string>

// A row of the "values" table in SQLite: the time as text (date, one separator at position 10,
// time of day with fraction) and one floating-point column. Read rows become TsdbRecords.
class SqliteDataValue {
public:
    SqliteDataValue() = default;
    SqliteDataValue(const SqliteDataValue&) = default;
    SqliteDataValue& operator=(const SqliteDataValue&) = default;
    virtual ~SqliteDataValue() = default;

    bool operator==(const SqliteDataValue& other) const;

    std::string time;
    uint32_t sourceid = 0;
    int32_t status = 0;
    uint8_t dataType = 0;
    // A NULL column reads as NaN.
    double value = 0;
    int64_t intValue = 0;
    std::string stringValue;
};
