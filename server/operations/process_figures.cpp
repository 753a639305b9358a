/*
 * Gathers the running process's CPU time, memory, start time and descriptor figures from Linux's
 * /proc and from system limits. readProcessFigures splits /proc/self/stat into fields, turns ticks
 * and pages into seconds and bytes, and adds the boot time to get an absolute start. Descriptors
 * are counted separately, so either group can be missing without the other.
 */
#include "server/operations/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks and brackets:
// fields[0] is the state (field 3 of proc(5)).
std::vector<std::string> statFields() {
    std::ifstream file("/proc/self/stat");
    std::string text;
    std::getline(file, text);
    // The last bracket ends the name: in "7 (a) b) S 1" the fields then start at S, not at b).
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::optional<double> bootTimeSeconds() {
    std::ifstream file("/proc/stat");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("btime ", 0) == 0) {
            return std::stod(line.substr(6));
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> openDescriptorCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.';
    }
    closedir(directory);
    return count - 1;  // less the one this reading holds open
}

}  // namespace

ProcessFigures readProcessFigures() {
    ProcessFigures figures;
    const std::vector<std::string> fields = statFields();
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    // proc(5) numbers the fields from 1, the pid; fields[i] is field i + 3.
    if (fields.size() > 21 && ticks > 0) {
        try {
            figures.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
            // Field 22 counts ticks since boot: a boot time of 1000 and 500 ticks at 100 a second
            // give 1005.
            if (const auto boot = bootTimeSeconds()) {
                figures.startTimeSeconds = *boot + std::stod(fields[19]) / ticks;
            }
            figures.virtualBytes = std::stod(fields[20]);
            figures.residentBytes = std::stod(fields[21]) * pageBytes;
        } catch (const std::exception&) {
            // One field that is no number empties the whole group, CPU seconds already set
            // included; the descriptor figures are filled in later and stay.
            figures = {};
        }
    }
    figures.openDescriptors = openDescriptorCount();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        figures.maxDescriptors = limit.rlim_cur;
    }
    return figures;
}
