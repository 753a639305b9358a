#pragma once
// The whole configuration checked before anything starts, by the server and by
// `match_server --check-config`: a file the server cannot use is refused with its reasons, and
// never run on defaults nobody asked for.
//
// Refused (each an error line "FILE: ..."):
//   - a file that cannot be read, is empty, is not well-formed XML or is refused by
//     ConfigDocument's bounds: first the line the game's reader always wrote,
//     "Could not open configuration file: FILE", then the reason;
//   - a root element other than <server>;
//   - a <port> that is not a whole number from 0 to 65535 (blanks around it aside):
//     "FILE: <port> is a number from 0 to 65535, not '70000'";
//   - any value the operations' reader refuses (config_reader.h), and secure mode without
//     <address> on a port the system picks.
// Warned about (the server starts): an element the server does not read, a child of <server> or
// of <security>: "FILE: warning: <tming> is not an element the server reads; passed over".

#include <string>
#include <vector>

#include "game/server_config.h"
#include "server/configuration/config_document.h"
#include "server/configuration/config_reader.h"

struct ConfigCheck {
    std::vector<std::string> errors;    // whole lines, for standard error
    std::vector<std::string> warnings;  // whole lines, for standard error
    ServerConfig game;                  // read when there are no errors
    OperationsConfig operations;

    bool usable() const { return errors.empty(); }
};

ConfigCheck checkConfiguration(const ConfigDocument& file);

// The exit status of a server whose configuration is refused (the command line's, UsageStatus).
inline constexpr int ConfigRefusedStatus = 2;
