#pragma once
// The process's own figures as Prometheus names them (process_cpu_seconds_total and the rest),
// read from /proc/self at the moment of asking. A figure the system does not give is left out.

#include <cstdint>
#include <optional>

struct ProcessFigures {
    std::optional<double> cpuSeconds;  // user and system time
    std::optional<double> residentBytes;
    std::optional<double> virtualBytes;
    std::optional<double> startTimeSeconds;  // since the Unix epoch
    std::optional<std::uint64_t> openDescriptors;
    std::optional<std::uint64_t> maxDescriptors;  // the soft limit
};

ProcessFigures readProcessFigures();
