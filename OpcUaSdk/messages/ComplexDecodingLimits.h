#pragma once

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
// Every decoding step (one value or one structure's field list) opens a guard. The outermost
// guard on a thread starts a step budget proportional to the body's length; inner guards
// count nesting depth and draw on that budget. Exceeding either throws BadDecodingError,
// which ends the whole decoding.
class ComplexDecodingLimits {
public:
    static constexpr int maxNestingDepth = 64;
    static constexpr uint64_t baseSteps = 1024;
    static constexpr uint64_t stepsPerBodyByte = 4;

    explicit ComplexDecodingLimits(uint32_t bodySize) {
        State& current = state();
        if (current.depth == 0) {
            current.stepsLeft = baseSteps + stepsPerBodyByte * bodySize;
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
    ~ComplexDecodingLimits() { --state().depth; }
    ComplexDecodingLimits(const ComplexDecodingLimits&) = delete;
    ComplexDecodingLimits& operator=(const ComplexDecodingLimits&) = delete;

private:
    struct State {
        int depth = 0;
        uint64_t stepsLeft = 0;
    };
    // Per thread: expansions run on many threads at once, each with its own buffer.
    static State& state() {
        thread_local State current;
        return current;
    }
};

}  // namespace TEV::OpcUa
