#pragma once

namespace TEV {

// The script host's side (the program quarvo-script-host): runs the scripts that the service
// sends over `channel` in this process's interpreter and answers with their results and the
// lines logged meanwhile; cancels of a run come over `cancelChannel`. Returns when the service
// closes the channel.
int runScriptHost(int channel, int cancelChannel);

} // namespace TEV
