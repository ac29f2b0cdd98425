#pragma once

#include <opcua/messages/BinaryCodec.h>
#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

// Counts how deeply the current thread is nested in decoders of values that can contain
// themselves (Variant arrays of Variants, DiagnosticInfo chains, ExtensionObject bodies), so
// that a hostile message cannot exhaust the stack. Thread-local because one codec may decode
// on several threads at once.
class DecodingDepthGuard {
public:
    DecodingDepthGuard()
    {
        if (++depth() > BinaryCodec::maxDecodingDepth) {
            --depth();
            throw OperationResult(StatusCode::BadDecodingError, "Maximum nesting depth of encoded value exceeded.");
        }
    }
    ~DecodingDepthGuard() { --depth(); }
    DecodingDepthGuard(const DecodingDepthGuard&) = delete;
    DecodingDepthGuard& operator=(const DecodingDepthGuard&) = delete;

private:
    static int& depth()
    {
        thread_local int level = 0;
        return level;
    }
};

} // namespace TEV::OpcUa
