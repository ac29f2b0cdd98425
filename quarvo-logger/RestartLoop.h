#pragma once

#include <cstdint>

// One pass of the restart loop: builds the managers of the application, wires them, starts
// collection, waits for the exit or restart flag and takes the managers down again. False when
// the program has to end.
bool runPass(int32_t configSyncRate);

// Releases what passes keep across restarts (collection manager, back end) and waits until their
// threads let go of them; the program calls it before the loggers and the library go.
void releaseKeptManagers();
