#pragma once
// What the configuration file says about running the server, beside the game's own settings:
//   <server>
//     <status>127.0.0.1:8080</status>          HTTP status endpoint; off when absent
//     <shutdownWhenEmpty>true</shutdownWhenEmpty>  stop once the last player has left
//     <timing>responsive</timing>               the transport's timing: responsive or parts
//   </server>
// The game reads the same document for its map and port, and reports a file it cannot read.
// Without <timing> the transport keeps the timing every client expects of it (parts), so a file
// written before the element existed runs the server exactly as it did.

#include <optional>
#include <string>

#include "foundation/transport_types.h"
#include "game/config_document.h"
#include "server/operations/listen_address.h"

struct OperationsConfig {
    std::optional<ListenAddress> status;
    bool shutdownWhenEmpty = false;
    TimingProfile timing = TimingProfile::Parts;
};

// An unreadable or refused file gives the defaults and says nothing (the game says it). False
// with a reason in `error` for an element whose value cannot be used.
bool readOperationsConfig(const ConfigDocument& file, OperationsConfig& config, std::string& error);
// The same for a file of this name, read here.
bool readOperationsConfig(const std::string& fileName, OperationsConfig& config,
                          std::string& error);
