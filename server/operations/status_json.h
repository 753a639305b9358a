#pragma once
// The status snapshot and the chart history as JSON, for /status and /history.
//   /status   {"map", "port", "uptimeSeconds", "timingProfile", "version",
//              "players": [{"slot", "address", "roundTripMs", "score", "health",
//                           "connectedForSeconds"}], "traffic": {...}}
//   /history  {"intervalMs", "samples": [{"uptimeSeconds", "bytesInPerSecond",
//              "bytesOutPerSecond", "roundTripMs": [one per slot, null when empty]}]}

#include <string>
#include <vector>

#include "server/operations/server_status.h"

std::string renderStatusJson(const ServerStatus& status);
std::string renderHistoryJson(const std::vector<HistorySample>& samples);
