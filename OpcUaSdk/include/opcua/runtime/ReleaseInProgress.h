#pragma once

#include <cstdint>
#include <string>

namespace TEV::OpcUa::Utils {

// Names a release that runs on the calling thread (an object that stops its threads) among the
// pendingReleases of DeferredRelease.h for as long as it lives, marked "(being released)", so that
// the report of a stop that hangs names it too.
class ReleaseInProgress {
public:
    explicit ReleaseInProgress(std::string what);
    ~ReleaseInProgress();
    ReleaseInProgress(const ReleaseInProgress&) = delete;
    ReleaseInProgress& operator=(const ReleaseInProgress&) = delete;

private:
    uint64_t number = 0;
};

} // namespace TEV::OpcUa::Utils
