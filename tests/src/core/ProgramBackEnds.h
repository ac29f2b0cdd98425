#pragma once

// The program started as the README does with a back end in its configuration file, and the
// configuration database that the first run made completed with a server and its variables.

#include "ProgramWithBackEnd.h"

#include "peers/NodeOpcUaServer.h"

#include <map>
#include <string>

namespace quarvo::test {

class ProgramBackEnds : public ProgramWithBackEnd {
protected:
    // Runs the program once so that it makes its configuration database from the file (back end
    // included), then adds the test server with five changing variables to that database.
    void prepare(const std::string& backEnd, const std::map<std::string, std::string>& environment = {},
                 uint32_t securityMode = 0)
    {
        prepareServer(backEnd, environment, "Plant", opcServer.endpointUrl(), securityMode, "Line", 5,
                      [](LoggingVariable& variable, uint32_t index) {
                          variable.opcNodeId = "ns=1;s=Value" + std::to_string(index + 1);
                          variable.displayName = "Value" + std::to_string(index + 1);
                          variable.publishingInterval = 200.0;
                          variable.samplingInterval = 50.0;
                      });
    }

    static NodeOpcUaServer::Options plant()
    {
        NodeOpcUaServer::Options options;
        options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "plant-variables.js"};
        return options;
    }

    NodeOpcUaServer opcServer{plant()};
};

} // namespace quarvo::test
