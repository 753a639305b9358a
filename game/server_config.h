#pragma once
// What the server reads from its XML configuration file at start-up:
//   <server> <map>canyon</map> <port>47800</port> </server>

#include <cstdint>
#include <ostream>
#include <string>

struct ServerConfig {
    std::uint16_t port = 0;
    std::string mapName;
};

// Reads fileName. An unreadable or malformed file writes "Could not open configuration file: "
// and the name to `err` and leaves the defaults (port 0, empty map name); later elements of the
// same name overwrite earlier ones.
ServerConfig readServerConfig(const char* fileName, std::ostream& err);
