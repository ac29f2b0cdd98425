#pragma once

#include <cstdint>

// Collection settings shared by logged variables, variable groups and servers.

enum class DataCollectionType : uint8_t { Subscription = 0, Poll = 1 };

// Numbered as the OPC UA deadband types.
enum class DeadBandType : uint8_t { None = 0, Absolute = 1, Percent = 2 };

// Where history reads of a variable go.
enum class ReadFrom : uint8_t { tsdb = 0, opcuaServer = 1 };

enum class ReadType : uint8_t { Read = 0, HistoryReadRaw = 1, HistoryReadProcessed = 2 };
