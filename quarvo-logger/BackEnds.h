#pragma once

// Registers with TimeSeriesDbFactory every time-series back end that is part of this build.
void registerBackEnds();
