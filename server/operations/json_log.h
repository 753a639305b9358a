#pragma once
// The match's events as JSON, one object a line, for a log system to take in:
//   {"time":"2027-01-04T05:14:29.123Z","level":"info","match":"3f9c0a5e1b7d2468",
//    "event":"join","slot":0,"address":"127.0.0.1:50000"}
// Always "time" (UTC, milliseconds), "level" (info, warning, error), "match" and "event", then
// the event's fields:
//   server_start  map, port            server_stop
//   join          slot, address        rejoin   slot, address
//   leave         slot, address, reason (left, lost, kicked, banned), players (still in)
//   kill          victim, shooter      score    slot, score
//   unhandled     id (absent for a message without one), sender
//   held_back     sender, lines        (the lines LineLimiter held back about its messages)
//   drain, reload, admin, ...          the operations' own (OperationsEvent), their fields
// A departure notice of the transport is no event of its own: the leave it leads to is. Texts
// are escaped; bytes that are not UTF-8 become U+FFFD.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "game/match_log.h"

class JsonMatchLog final : public MatchLog {
public:
    // Milliseconds since 1970-01-01 UTC.
    using WallClock = std::function<std::int64_t()>;

    // Each line goes to `out` and is flushed.
    JsonMatchLog(std::ostream& out, std::string matchId, WallClock clock);

    void serverStarted(std::string_view mapName, std::uint16_t port) override;
    void serverStopped() override;
    void playerJoined(int slot, PeerAddress address) override;
    void playerRejoined(int slot, PeerAddress address) override;
    void departureNotice(PeerAddress) override {}
    void playerLeft(int slot, PeerAddress address, LeaveReason reason, int playersLeft) override;
    void unhandledMessage(std::optional<int> id, PeerAddress sender) override;
    void heldBack(PeerAddress sender, std::uint64_t count) override;
    void playerKilled(int victim, int shooter) override;
    void scoreChanged(int slot, int score) override;
    void operationsEvent(const OperationsEvent& event) override;

private:
    void write(LogLevel level, std::string_view event, const std::vector<LogField>& fields);

    std::ostream& out;
    const std::string match;
    const WallClock clock;
};

// The system's wall clock, for JsonMatchLog.
std::int64_t systemWallClockMs();
// A fresh match id: 16 hex digits drawn from the system's random source.
std::string drawMatchId();
// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);
// "2027-01-04T05:14:29.123Z" for milliseconds since 1970-01-01 UTC.
std::string utcTimestamp(std::int64_t epochMs);
