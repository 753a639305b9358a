#pragma once
// The status snapshot in the Prometheus text exposition format (version 0.0.4), for /metrics.

#include <string>

#include "server/operations/server_status.h"

inline constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string renderMetrics(const ServerStatus& status);
