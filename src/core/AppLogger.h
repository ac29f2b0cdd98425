#pragma once

// Starts the application's rotating log "app" from the settings of `globalConfig` and sets the
// process-wide log line pattern; false when the log folder or file cannot be created.
bool initAppLogger();

// Writes the PEM copies of the program's CA and instance certificates beside their DER files
// where they are missing; true when both copies exist afterwards.
bool createPemFormatCertificates();
