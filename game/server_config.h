#pragma once
// What the server reads from its XML configuration file at start-up:
//   <server> <map>canyon</map> <port>47800</port> </server>

#include <cstdint>
#include <ostream>
#include <string>

#include "game/config_document.h"

struct ServerConfig {
    std::uint16_t port = 0;
    std::string mapName;
};

// Reads the parsed file. A file that could not be read or parsed writes "Could not open
// configuration file: " and the name to `err`, followed by the reason in brackets when it was
// refused (too large, say), and leaves the defaults (port 0, empty map name); later elements of
// the same name overwrite earlier ones.
ServerConfig readServerConfig(const ConfigDocument& file, std::ostream& err);
// The same for a file of this name, read here.
ServerConfig readServerConfig(const char* fileName, std::ostream& err);
