// libFuzzer target: the Variant decoder turns any byte sequence into a value or a
// BadDecodingError, never a crash, a hang or an unbounded allocation; whatever it decodes
// encodes again and decodes back.
#include "DecoderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TEV::OpcUa::Fuzz::decodeAndRoundTrip<TEV::OpcUa::Variant>(data, size);
}
