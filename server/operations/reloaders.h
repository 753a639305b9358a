#pragma once
// What SIGHUP reads again without a restart. The process adds one reloader for each thing it can
// take up while it runs (the join password, secure mode's token keys, ...); a reload reads the
// configuration file again, checks it whole (config_check.h), and hands it to every reloader in
// the order they were added. A file the check refuses changes nothing.
//
// It says so in one event, whose console line is one of
//   Reloaded FILE: PART; PART                       every reloader took up what it reads
//   Reload of FILE incomplete: PART; PART            one kept what it had (an error line)
//   Reload of FILE refused, nothing changed: REASON  the file's first error (an error line)
// each PART a reloader's own words ("join password unchanged", "token keys read again from
// token.key", "kept the token keys in use: ...").

#include <functional>
#include <string>
#include <vector>

#include "game/match_log.h"
#include "server/configuration/config_check.h"

class Reloaders {
public:
    // Takes up what it reloads from `fresh` (a usable configuration) or from files of its own.
    // True with what it did in `words`; false when it kept what it had, with why in `words`.
    using Reloader = std::function<bool(const ConfigCheck& fresh, std::string& words)>;

    void add(Reloader reloader) { reloaders.push_back(std::move(reloader)); }

    // Reads `configPath` again and runs every reloader: the event that says how it went. A path
    // that names no regular file (a pipe, read once at start) is not read again: the reloaders
    // get `atStart`, the configuration the server started with.
    OperationsEvent reload(const std::string& configPath, const ConfigCheck& atStart) const;

private:
    std::vector<Reloader> reloaders;
};
