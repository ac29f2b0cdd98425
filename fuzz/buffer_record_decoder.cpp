// libFuzzer target: the local buffer's record decoder turns any stored bytes into a value or a
// thrown OperationResult (BadUnexpectedError for the record frame and zlib body, BadDecodingError
// from the value decoder), never a crash or a hang; whatever decodes is stored again and decodes
// to the same client handle.
#include "buffer/LocalbufferManager.h"

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using TEV::kzl::LocalbufferManager;
    using TEV::OpcUa::OperationResult;
    using TEV::OpcUa::StatusCode;
    std::vector<uint8_t> bytes(data, data + size);
    TEV::kzl::StorageUnit unit;
    try {
        LocalbufferManager::fromSliceToMonitoredItem(MDB_val{bytes.size(), bytes.data()}, unit);
    } catch (const OperationResult& result) {
        if (result.code != StatusCode::BadUnexpectedError && result.code != StatusCode::BadDecodingError) {
            __builtin_trap();
        }
        return 0;
    }
    try {
        auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
        const MDB_val stored = LocalbufferManager::fromMonitoredItemToSlice(unit.data, unit.context, buffer);
        TEV::kzl::StorageUnit again;
        LocalbufferManager::fromSliceToMonitoredItem(stored, again);
        if (again.data.clientHandle != unit.data.clientHandle) {
            __builtin_trap();
        }
    } catch (const OperationResult&) {
        __builtin_trap();
    }
    return 0;
}
