/*
 * Carries out a configuration reload and reports it as one event. The file is read and checked
 * before any reloader runs, so a refusal returns early with nothing touched. Otherwise each
 * reloader gets the same configuration in turn, and their words and results are joined into the
 * outcome.
 */
#include "server/operations/reloaders.h"

#include <sys/stat.h>

namespace {

// A pipe or a device: what can be read once only, or may never end.
bool isReadOnce(const std::string& path) {
    // A path that stat fails on counts as readable again, so a missing file goes to the
    // configuration check instead of passing with the settings from the start.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

OperationsEvent Reloaders::reload(const std::string& configPath, const ConfigCheck& atStart) const {
    OperationsEvent event;
    event.name = "reload";
    event.fields.push_back(textField("file", configPath));
    const bool readAgain = !isReadOnce(configPath);
    const ConfigCheck fresh = readAgain ? checkConfiguration(ConfigDocument(configPath)) : atStart;
    if (!fresh.usable()) {
        const std::string& reason = fresh.errors.back();
        event.level = LogLevel::Error;
        event.fields.push_back(textField("outcome", "refused"));
        event.fields.push_back(textField("reason", reason));
        event.consoleLine = "Reload of " + configPath + " refused, nothing changed: " + reason;
        return event;
    }
    std::string parts = readAgain ? "" : "not a regular file: its settings as at start";
    bool complete = true;
    for (const Reloader& reloader : reloaders) {
        std::string words;
        // The call stands left of && so that a reloader still runs after an earlier one returned
        // false.
        complete = reloader(fresh, words) && complete;
        if (!words.empty()) {
            parts += (parts.empty() ? "" : "; ") + words;
        }
    }
    if (parts.empty()) {
        parts = "nothing to reload";
    }
    event.level = complete ? LogLevel::Info : LogLevel::Error;
    event.fields.push_back(textField("outcome", complete ? "reloaded" : "incomplete"));
    event.fields.push_back(textField("parts", parts));
    event.consoleLine = complete ? "Reloaded " + configPath + ": " + parts
                                 : "Reload of " + configPath + " incomplete: " + parts;
    return event;
}
