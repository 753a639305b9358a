#pragma once
// What a match runs with: the map it names to every player and the UDP port it listens on. The
// server reads them from its configuration file (server/configuration/config_reader.h).

#include <cstdint>
#include <string>

struct ServerConfig {
    std::uint16_t port = 0;
    std::string mapName;
};
