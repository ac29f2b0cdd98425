#pragma once

// Starts the application's rotating log "app" from the settings of `globalConfig` and sets the
// process-wide log line pattern; false when the log folder or file cannot be created.
bool initAppLogger();
