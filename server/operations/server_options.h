#pragma once
// The match server's command line. Without arguments the server reads config.xml in its working
// directory and serves no status endpoint, as it always has.

#include <optional>
#include <string>
#include <vector>

#include "server/configuration/config_reader.h"
#include "server/configuration/listen_address.h"
#include "tools/command_line/option_parser.h"

struct ServerOptions {
    std::string configPath = "config.xml";
    std::optional<ListenAddress> status;  // set by --status; the configuration file may set it too
    bool help = false;
    bool version = false;
    bool checkConfig = false;            // --check-config: check the configuration and exit
    std::optional<LogFormat> logFormat;  // --log-format; the configuration's <log> otherwise
    std::string matchId;                 // --match-id; empty: one is drawn at start
};

// What a match id may hold: 1 to 64 letters, digits, '.', '_' and '-'.
bool isMatchId(const std::string& text);

// False with a one-line reason in `error` for an unknown option, a missing or malformed value, or
// a stray argument: main prints it with the usage line and exits with UsageStatus. --help and
// --version succeed and set their flags.
bool parseServerOptions(const std::vector<std::string>& arguments, ServerOptions& options,
                        std::string& error);

// One line: how the program is called.
std::string serverUsageLine(const std::string& program);
// The usage line and what each option does, for --help.
std::string serverHelpText(const std::string& program);
