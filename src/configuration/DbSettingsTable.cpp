/*
 * Builds the description that ties the members of DbSettings to the columns of "tsdbs". Each entry
 * pairs a member pointer with a column name and a kind, and the column name often differs from the
 * member: displayName is "name", maxWriteInterval is "max_interval". The names and kinds must
 * agree with those in Columns<DbSettings>.
 */
#include "configuration/DbSettingsTable.h"

namespace TEV::kzl::configdb {

const TableDescription<DbSettings>& TableMapping<DbSettings>::description()
{
    using K = ColumnKind;
    using D = DbSettings;
    // A function-local static is built at the first call, once even when several threads arrive
    // together, so callers need no lock to obtain it.
    static const TableDescription<D> table(
        "DbSettings", "tsdbs",
        {column<D, &D::json>("json", K::Text),
         column<D, &D::id>("id", K::GeneratedId),
         column<D, &D::type>("type", K::Text),
         column<D, &D::displayName>("name", K::Text),
         column<D, &D::path>("path", K::Text),
         column<D, &D::host>("host", K::Text),
         column<D, &D::port>("port", K::UInt32),
         column<D, &D::userName>("user_name", K::Text),
         column<D, &D::password>("password", K::Text),
         column<D, &D::initScript>("init_script", K::Text),
         column<D, &D::connectionWaitTimeInSeconds>("connection_timeout", K::UInt32),
         column<D, &D::useSecureMode>("use_secured_mode", K::Boolean),
         column<D, &D::maxQueueSize>("max_queue_size", K::UInt32),
         column<D, &D::numberOfValuesInWriteBatch>("max_write_values", K::UInt32),
         column<D, &D::numberOfValuesInReadBatch>("max_read_values", K::UInt32),
         column<D, &D::maxWriteInterval>("max_interval", K::UInt32),
         column<D, &D::timeout>("timeout", K::UInt32),
         column<D, &D::topicNameGenerationMode>("topic_name_generation_mode", K::UInt8),
         column<D, &D::keyNameGenerationMode>("key_name_generation_mode", K::UInt8),
         column<D, &D::modifiedAt>("modified_at", K::Timestamp),
         column<D, &D::modifiedBy>("modified_by", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
