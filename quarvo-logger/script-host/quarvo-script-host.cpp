// The script host: runs quarvo-logger's filter scripts in a process that the service can end.
// Started by the service with "--channel <fd> --cancel <fd>"; not meant to be started by hand.
#include "browse/ScriptHost.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5 || std::string(argv[1]) != "--channel" || std::string(argv[3]) != "--cancel") {
        std::fputs("quarvo-script-host is started by quarvo-logger only.\n", stderr);
        return 2;
    }
    // The host never outlives the service.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int channel = std::atoi(argv[2]);
    const int code = TEV::runScriptHost(channel, std::atoi(argv[4]));
    std::fflush(nullptr);
    // Without finalising the interpreter: the service is waiting for the host to go.
    _exit(code);
}
