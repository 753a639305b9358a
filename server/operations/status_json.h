#pragma once
// The status snapshot and the chart history as JSON, for /status and /history.
//   /status   {"map", "port", "uptimeSeconds", "timingProfile", "version",
//              "players": [{"slot", "address", "roundTripMs", "score", "health",
//                           "connectedForSeconds", "dead", "position", "occupant", and with
//                           the transport's figures "sent", "resent", "resendRatio",
//                           "lastRoundTripMs" (to the microsecond; once a ping was answered),
//                           "pingsSent", "pingsAnswered"}], "traffic": {...}}
//   /history  {"intervalMs", "samples": [{"uptimeSeconds", "bytesInPerSecond",
//              "bytesOutPerSecond", "roundTripMs": [one per slot, null when empty]}]}

#include <string>
#include <vector>

#include "server/operations/server_status.h"

std::string renderStatusJson(const ServerStatus& status);
std::string renderHistoryJson(const std::vector<HistorySample>& samples);
