#include "backends/TsdbRecord.h"

#include "backends/SqliteDataValue.h"

bool TsdbRecord::operator==(const TsdbRecord& other) const
{
    if (sourceid != other.sourceid || status != other.status || time != other.time) {
        return false;
    }
    if (useDoubleValue) {
        return doubleValue == other.doubleValue;
    }
    return value == other.value && dataType == other.dataType && intValue == other.intValue &&
           stringValue == other.stringValue;
}

bool SqliteDataValue::operator==(const SqliteDataValue& other) const
{
    return sourceid == other.sourceid && status == other.status && time == other.time && value == other.value &&
           dataType == other.dataType && intValue == other.intValue && stringValue == other.stringValue;
}
