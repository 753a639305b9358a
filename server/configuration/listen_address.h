#pragma once
// Where an HTTP endpoint of the server listens: "ADDRESS:PORT", or "PORT" alone for the loopback
// address, so that nothing is reachable from outside the host unless an address is named.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;

    std::string text() const { return host + ":" + std::to_string(port); }
};

inline constexpr const char* DefaultListenHost = "127.0.0.1";

// None for an empty host, a port that is not a number from 1 to 65535, or anything after it.
// The host is taken as written (a dotted address or a name); "[::1]:8080" keeps its brackets off.
std::optional<ListenAddress> parseListenAddress(std::string_view text);
