/*
 * Describes the table "tsdbs" in two forms: TableMapping<DbSettings> hands out one runtime
 * description of the whole record, and Columns<DbSettings> offers a typed object for each column.
 * Column names are plain text in both, so the compiler does not notice when they drift apart;
 * change a column in both places.
 */
#pragma once

#include "configuration/DbSettings.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "tsdbs": the settings of the time-series back ends. The message stream `log` is not stored.
template <>
struct TableMapping<DbSettings> {
    using Id = uint32_t;
    // The reference stays valid until the program ends, since it names a static object.
    static const TableDescription<DbSettings>& description();
};

// Members are named after those of DbSettings, and the template argument repeats the C++ type.
// `inline` lets several source files include these definitions without clashing at link time.
template <>
struct Columns<DbSettings> {
    using Mode = DbSettings::NameGenerationMode;
    static inline const QueryColumn<std::string> json{"tsdbs", "json", ColumnKind::Text};
    // The one column of kind GeneratedId; its type has to stay equal to
    // TableMapping<DbSettings>::Id and DbSettings::id.
    static inline const QueryColumn<uint32_t> id{"tsdbs", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<std::string> type{"tsdbs", "type", ColumnKind::Text};
    static inline const QueryColumn<std::string> displayName{"tsdbs", "name", ColumnKind::Text};
    static inline const QueryColumn<std::string> path{"tsdbs", "path", ColumnKind::Text};
    static inline const QueryColumn<std::string> host{"tsdbs", "host", ColumnKind::Text};
    static inline const QueryColumn<uint32_t> port{"tsdbs", "port", ColumnKind::UInt32};
    static inline const QueryColumn<std::string> userName{"tsdbs", "user_name", ColumnKind::Text};
    static inline const QueryColumn<std::string> password{"tsdbs", "password", ColumnKind::Text};
    static inline const QueryColumn<std::string> initScript{"tsdbs", "init_script", ColumnKind::Text};
    // Not to be confused with the column "timeout" below: both are uint32_t, so swapping them
    // would still compile.
    static inline const QueryColumn<uint32_t> connectionWaitTimeInSeconds{"tsdbs", "connection_timeout",
                                                                          ColumnKind::UInt32};
    static inline const QueryColumn<bool> useSecureMode{"tsdbs", "use_secured_mode", ColumnKind::Boolean};
    static inline const QueryColumn<uint32_t> maxQueueSize{"tsdbs", "max_queue_size", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> numberOfValuesInWriteBatch{"tsdbs", "max_write_values",
                                                                         ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> numberOfValuesInReadBatch{"tsdbs", "max_read_values", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> maxWriteInterval{"tsdbs", "max_interval", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> timeout{"tsdbs", "timeout", ColumnKind::UInt32};
    // NameGenerationMode has uint8_t as its underlying type, which is why the kind is UInt8
    // although the column is typed with the enum; UseServerName, for example, is 6.
    static inline const QueryColumn<Mode> topicNameGenerationMode{"tsdbs", "topic_name_generation_mode",
                                                                  ColumnKind::UInt8};
    static inline const QueryColumn<Mode> keyNameGenerationMode{"tsdbs", "key_name_generation_mode", ColumnKind::UInt8};
    static inline const QueryColumn<boost::posix_time::ptime> modifiedAt{"tsdbs", "modified_at", ColumnKind::Timestamp};
    static inline const QueryColumn<std::string> modifiedBy{"tsdbs", "modified_by", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
