#pragma once
// What the configuration file says about running the server, beside the game's own settings:
//   <server>
//     <status>127.0.0.1:8080</status>          HTTP status endpoint; off when absent
//     <shutdownWhenEmpty>true</shutdownWhenEmpty>  stop once the last player has left
//   </server>
// The game reads the same file for its map and port, and reports a file it cannot read.

#include <optional>
#include <string>

#include "tools/server_ops/listen_address.h"

struct OperationsConfig {
    std::optional<ListenAddress> status;
    bool shutdownWhenEmpty = false;
};

// An unreadable file gives the defaults and says nothing (the game says it). False with a reason
// in `error` for an element whose value cannot be used.
bool readOperationsConfig(const std::string& fileName, OperationsConfig& config,
                          std::string& error);
