#pragma once
// The status snapshot, the main loop's pace and the process's own figures in the Prometheus text
// exposition format (version 0.0.4), for /metrics. The names follow Prometheus' conventions:
// base units (seconds, bytes), counters that end in _total and never fall, labels whose values
// are bounded (a slot, a direction, a reason, a kind), and a sample left out rather than given a
// placeholder value.

#include <string>

#include "server/operations/loop_watch.h"
#include "server/operations/process_figures.h"
#include "server/operations/server_status.h"

inline constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What is read at the moment of the request rather than from the snapshot, so that a stuck loop
// shows in it.
struct RuntimeFigures {
    LoopFigures loop;
    ProcessFigures process;
};

std::string renderMetrics(const ServerStatus& status, const RuntimeFigures& runtime);
