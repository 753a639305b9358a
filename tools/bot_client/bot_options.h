#pragma once
// The bot client's command line.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/transport_types.h"

struct BotOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 47800;
    bool hasPassword = false;
    std::string password;
    int bots = 1;
    double moveRate = 30.0;     // PlayerState messages per second and bot
    double fireRate = 1.0;      // shots per second and bot, 0 for none
    int respawnDelayMs = 1000;  // from a bot's death to its Respawn
    double durationS = 10.0;    // joining and playing; then the drain
    int drainMs = 2000;         // listening only, so that guaranteed messages in flight arrive
    int joinTimeoutMs = 5000;   // how long bots wait for each other before they start firing
    int joinBudgetMs = 30'000;  // how long a bot asks to join before it gives up
    std::uint16_t firstLocalPort = 0;  // 0: the system picks each bot's port
    // The timing of the bots' own connections.
    TimingProfile timing = TimingProfile::Responsive;
    // Each bot's peer runs its own receive and update threads, as a game client's does, rather
    // than all of them being driven from the bot client's one thread.
    bool peerThreads = false;
    // Secure mode: each bot opens a secure session first, with the connect token in this file
    // (1024 bytes, as token_tool writes it)...
    std::string tokenPath;
    // ...or with a token it mints for the server it joins, sealed with this shared key file.
    std::string keyPath;
    bool hasProtocolId = false;
    std::uint64_t protocolId = 0;
    // The client id of the first bot's minted token; the others count on from it.
    std::uint64_t firstClientId = 1;
    bool quiet = false;
    bool help = false;
};

// The lifetime and time-out of the tokens the bots mint with --key.
inline constexpr std::uint64_t MintedTokenLifetimeS = 300;
inline constexpr std::uint32_t MintedTokenTimeoutS = 10;

// False with a one-line reason in `error` for an unknown flag, a missing or malformed value, or a
// value out of range. `--help` sets `help` and succeeds.
bool parseBotOptions(const std::vector<std::string>& arguments, BotOptions& options,
                     std::string& error);

std::string botUsageText();

// The bytes a bot sends as its join password. The server keeps at most 19 characters of its
// password text followed by a zero byte, and compares the whole byte string, so the bot sends
// the same: the first 19 characters and a zero byte.
std::vector<std::uint8_t> joinPasswordBytes(const std::string& text);
