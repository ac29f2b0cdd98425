#pragma once

#include "browse/ScriptHostConfinement.h"

namespace TEV {

// The script host's side (the program quarvo-script-host): runs the scripts that the service
// sends over `channel` in this process's interpreter and answers with their results and the
// lines logged meanwhile; cancels of a run come over `cancelChannel`. Confines itself within
// `limits` before anything else; a host that could not be confined answers every request with the
// reason. Returns when the service closes the channel.
int runScriptHost(int channel, int cancelChannel, const ScriptHostLimits& limits);

} // namespace TEV
