#pragma once
// What a match runs with: the map it names to every player, the UDP port it listens on and when
// it relays movement. The server reads them from its configuration file
// (server/configuration/config_reader.h).

#include <cstdint>
#include <string>

struct ServerConfig {
    std::uint16_t port = 0;
    std::string mapName;
    // Movement relays go at ticks of this many a second, 0 for each at once (RelayTick).
    int relayTickHz = 0;
};

inline constexpr int MaxRelayTickHz = 1000;
