/*
 * Specializes two templates so that Instance can be stored in the "instances" table. TableMapping
 * supplies the type of the key and the description of the whole table, while Columns supplies a
 * typed constant for each column. Both name the same columns with the same kinds, and have to be
 * changed together. Code that uses either template with Instance has to include this header first,
 * because an explicit specialization must be declared before a use that would instantiate the
 * general template.
 */
#pragma once

#include "configuration/Instance.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "instances": the settings of each instance of the program, under its own text id. A time
// stamp that is not set is stored as NULL; `configFileName` is not stored.
template <>
struct TableMapping<Instance> {
    using Id = std::string;
    // The reference stays valid until the program ends, as it refers to a static object inside the
    // function.
    static const TableDescription<Instance>& description();
};

// The constants bear the names of the Instance fields, while the strings are the names in the
// database: configId stands for "config_id". The template argument repeats the field's C++ type
// and has to change with it. `static inline` lets the constants be defined here although several
// source files include the header.
template <>
struct Columns<Instance> {
    // Holds the whole option text of JsonSettings, so a single option has no column of its own.
    static inline const QueryColumn<std::string> json{"instances", "json", ColumnKind::Text};
    // The one column of kind TextId; its std::string matches `Id` in TableMapping.
    static inline const QueryColumn<std::string> id{"instances", "id", ColumnKind::TextId};
    static inline const QueryColumn<std::string> name{"instances", "name", ColumnKind::Text};
    static inline const QueryColumn<std::string> web_protocol{"instances", "web_protocol", ColumnKind::Text};
    // Keeps the host as configured, with the placeholder still in it; the next column holds the
    // result of Instance::resolveHost.
    static inline const QueryColumn<std::string> web_host{"instances", "web_host", ColumnKind::Text};
    static inline const QueryColumn<std::string> web_host_resolved{"instances", "web_host_resolved", ColumnKind::Text};
    static inline const QueryColumn<uint16_t> web_port{"instances", "web_port", ColumnKind::UInt16};
    static inline const QueryColumn<std::string> web_doc_root{"instances", "web_doc_root", ColumnKind::Text};
    static inline const QueryColumn<std::string> web_ip_address{"instances", "web_ip_address", ColumnKind::Text};
    static inline const QueryColumn<int32_t> web_number_of_threads{"instances", "web_number_of_threads",
                                                                   ColumnKind::Int32};
    static inline const QueryColumn<uint32_t> configId{"instances", "config_id", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> tsdbId{"instances", "tsdb_id", ColumnKind::UInt32};
    // The number behind Instance::State, 0 to 3; getState reads other numbers as Unknown.
    static inline const QueryColumn<uint8_t> state{"instances", "state", ColumnKind::UInt8};
    static inline const QueryColumn<bool> collectorEnabled{"instances", "collector_enabled", ColumnKind::Boolean};
    static inline const QueryColumn<bool> restEnabled{"instances", "rest_enabled", ColumnKind::Boolean};
    static inline const QueryColumn<bool> configEnabled{"instances", "config_enabled", ColumnKind::Boolean};
    static inline const QueryColumn<uint16_t> app_log_level{"instances", "app_log_level", ColumnKind::UInt16};
    // File sizes are 32 bits wide, the file counts next to them 16, as in Instance.
    static inline const QueryColumn<uint32_t> app_log_file_max_size{"instances", "app_log_file_max_size",
                                                                    ColumnKind::UInt32};
    static inline const QueryColumn<uint16_t> app_log_file_max_number{"instances", "app_log_file_max_number",
                                                                      ColumnKind::UInt16};
    static inline const QueryColumn<std::string> app_log_file_name{"instances", "app_log_file_name", ColumnKind::Text};
    static inline const QueryColumn<uint16_t> sdk_log_level{"instances", "sdk_log_level", ColumnKind::UInt16};
    static inline const QueryColumn<uint32_t> sdk_log_file_max_size{"instances", "sdk_log_file_max_size",
                                                                    ColumnKind::UInt32};
    static inline const QueryColumn<uint16_t> sdk_log_file_max_number{"instances", "sdk_log_file_max_number",
                                                                      ColumnKind::UInt16};
    static inline const QueryColumn<std::string> sdk_log_file_name{"instances", "sdk_log_file_name", ColumnKind::Text};
    static inline const QueryColumn<uint16_t> sdk_io_threads{"instances", "sdk_io_threads", ColumnKind::UInt16};
    static inline const QueryColumn<uint16_t> sdk_timer_threads{"instances", "sdk_timer_threads", ColumnKind::UInt16};
    static inline const QueryColumn<uint16_t> sdk_callback_threads{"instances", "sdk_callback_threads",
                                                                   ColumnKind::UInt16};
    static inline const QueryColumn<std::string> sdk_pki_root_folder{"instances", "sdk_pki_root_folder",
                                                                     ColumnKind::Text};
    // A number here, whereas the instance file shows it as true or false.
    static inline const QueryColumn<uint16_t> sdk_self_signed_certificate{"instances", "sdk_self_signed_certificate",
                                                                          ColumnKind::UInt16};
    static inline const QueryColumn<std::string> link_to_db{"instances", "link_to_db", ColumnKind::Text};
    static inline const QueryColumn<std::string> link_to_grafana{"instances", "link_to_grafana", ColumnKind::Text};
    // OnStart sets this and resets the next two columns' fields; BeforeUpdate and OnStop then fill
    // those in.
    static inline const QueryColumn<boost::posix_time::ptime> start_time{"instances", "start_time",
                                                                         ColumnKind::Timestamp};
    static inline const QueryColumn<boost::posix_time::ptime> last_update_time{"instances", "last_update_time",
                                                                               ColumnKind::Timestamp};
    static inline const QueryColumn<boost::posix_time::ptime> stop_time{"instances", "stop_time",
                                                                        ColumnKind::Timestamp};
    // This and modifiedBy are stored in the table alone: toJson and fromJson do not carry them.
    static inline const QueryColumn<boost::posix_time::ptime> modifiedAt{"instances", "modified_at",
                                                                         ColumnKind::Timestamp};
    static inline const QueryColumn<std::string> modifiedBy{"instances", "modified_by", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
