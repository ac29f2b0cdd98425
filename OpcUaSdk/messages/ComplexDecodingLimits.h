#pragma once

#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <cstdint>

namespace TEV::OpcUa {

// Bounds the work of decoding one structure body with a server's type definitions. The
// definitions come from the server and may nest without end (a structure that holds itself,
// base types that name each other), and some values take no bytes of the body at all
// (structures without fields), so neither the body's length nor the definitions alone bound
// the recursion or the number of values made.
//
// Every decoding step (one value or one structure's field list) opens a guard. Guards count
// the nesting depth, and steps that read no byte of the body draw on a budget proportional to
// the body's length, started by the outermost guard on the thread. A step that did read bytes
// is paid back: those are bounded by the body itself. Exceeding either bound throws
// BadDecodingError, which ends the whole decoding.
class ComplexDecodingLimits {
public:
    static constexpr int maxNestingDepth = 64;
    static constexpr uint64_t baseSteps = 1024;
    static constexpr uint64_t stepsPerBodyByte = 1;

    explicit ComplexDecodingLimits(const DataBuffer& buffer) : buffer(buffer), startPosition(buffer.getPosition())
    {
        State& current = state();
        if (current.depth == 0) {
            current.stepsLeft = baseSteps + stepsPerBodyByte * buffer.size();
        }
        if (current.depth >= maxNestingDepth) {
            throw OperationResult(StatusCode::BadDecodingError, "Maximum nesting depth of structure exceeded.");
        }
        if (current.stepsLeft == 0) {
            throw OperationResult(StatusCode::BadDecodingError, "Structure holds more values than its body can carry.");
        }
        --current.stepsLeft;
        ++current.depth;
    }
    ~ComplexDecodingLimits()
    {
        State& current = state();
        --current.depth;
        if (buffer.getPosition() != startPosition) {
            ++current.stepsLeft;
        }
    }
    ComplexDecodingLimits(const ComplexDecodingLimits&) = delete;
    ComplexDecodingLimits& operator=(const ComplexDecodingLimits&) = delete;

private:
    struct State {
        int depth = 0;
        uint64_t stepsLeft = 0;
    };
    // Per thread: expansions run on many threads at once, each with its own buffer.
    static State& state()
    {
        thread_local State current;
        return current;
    }

    const DataBuffer& buffer;
    const uint32_t startPosition;
};

} // namespace TEV::OpcUa
