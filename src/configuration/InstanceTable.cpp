/*
 * Builds the one description that ties the stored fields of Instance to columns of the "instances"
 * table. The column names and kinds are repeated in Columns<Instance> in the header, and the
 * compiler does not compare the two lists, so a column that is added, renamed or given another
 * kind has to be changed in both.
 */
#include "configuration/InstanceTable.h"

namespace TEV::kzl::configdb {

// The description is built on the first call, by one thread while others wait, and later calls
// return the same object.
const TableDescription<Instance>& TableMapping<Instance>::description()
{
    using K = ColumnKind;
    using R = Instance;
    // The member pointer picks the field and the text names the column; they may differ, as
    // configId and config_id do. The kind has to suit the field's type: web_port is uint16_t,
    // hence UInt16. `json` is inherited, so its pointer refers to a member of a base class.
    static const TableDescription<R> table(
        "Instance", "instances",
        {column<R, &R::json>("json", K::Text),
         column<R, &R::id>("id", K::TextId),
         column<R, &R::name>("name", K::Text),
         column<R, &R::web_protocol>("web_protocol", K::Text),
         column<R, &R::web_host>("web_host", K::Text),
         column<R, &R::web_host_resolved>("web_host_resolved", K::Text),
         column<R, &R::web_port>("web_port", K::UInt16),
         column<R, &R::web_doc_root>("web_doc_root", K::Text),
         column<R, &R::web_ip_address>("web_ip_address", K::Text),
         column<R, &R::web_number_of_threads>("web_number_of_threads", K::Int32),
         column<R, &R::configId>("config_id", K::UInt32),
         column<R, &R::tsdbId>("tsdb_id", K::UInt32),
         column<R, &R::state>("state", K::UInt8),
         column<R, &R::collectorEnabled>("collector_enabled", K::Boolean),
         column<R, &R::restEnabled>("rest_enabled", K::Boolean),
         column<R, &R::configEnabled>("config_enabled", K::Boolean),
         column<R, &R::app_log_level>("app_log_level", K::UInt16),
         column<R, &R::app_log_file_max_size>("app_log_file_max_size", K::UInt32),
         column<R, &R::app_log_file_max_number>("app_log_file_max_number", K::UInt16),
         column<R, &R::app_log_file_name>("app_log_file_name", K::Text),
         column<R, &R::sdk_log_level>("sdk_log_level", K::UInt16),
         column<R, &R::sdk_log_file_max_size>("sdk_log_file_max_size", K::UInt32),
         column<R, &R::sdk_log_file_max_number>("sdk_log_file_max_number", K::UInt16),
         column<R, &R::sdk_log_file_name>("sdk_log_file_name", K::Text),
         column<R, &R::sdk_io_threads>("sdk_io_threads", K::UInt16),
         column<R, &R::sdk_timer_threads>("sdk_timer_threads", K::UInt16),
         column<R, &R::sdk_callback_threads>("sdk_callback_threads", K::UInt16),
         column<R, &R::sdk_pki_root_folder>("sdk_pki_root_folder", K::Text),
         column<R, &R::sdk_self_signed_certificate>("sdk_self_signed_certificate", K::UInt16),
         column<R, &R::link_to_db>("link_to_db", K::Text),
         column<R, &R::link_to_grafana>("link_to_grafana", K::Text),
         column<R, &R::start_time>("start_time", K::Timestamp),
         column<R, &R::last_update_time>("last_update_time", K::Timestamp),
         column<R, &R::stop_time>("stop_time", K::Timestamp),
         column<R, &R::modifiedAt>("modified_at", K::Timestamp),
         column<R, &R::modifiedBy>("modified_by", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
