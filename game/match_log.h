#pragma once
// What the match server tells about a match: each event, handed to a MatchLog. ConsoleMatchLog
// writes the lines the server has always printed, byte for byte, and nothing for the events it
// never printed (kills, scores); the process may put another log in its place (a JSON log,
// server/operations/json_log.h). Every call comes from the main loop's thread.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/transport_types.h"

// Why a player's slot was freed: it said goodbye (LeaveNotice), the transport lost it
// (ConnectionDropped, PortUnreachable), or the server ended the connection (MatchServer::kick),
// for a reason of its own or for a ban.
enum class LeaveReason { Left, Lost, Kicked, Banned };
const char* leaveReasonName(LeaveReason reason);  // "left", "lost", "kicked", "banned"

enum class LogLevel { Info, Warning, Error };
const char* logLevelName(LogLevel level);  // "info", "warning", "error"

// One field of an event of the process's own: a number or a text.
struct LogField {
    std::string key;
    std::string value;
    bool isNumber = false;
};
LogField textField(std::string key, std::string value);
LogField numberField(std::string key, std::int64_t value);

// An event of the process around the game: a drain, a reload, an admin action.
struct OperationsEvent {
    LogLevel level = LogLevel::Info;
    std::string name;  // "drain", "reload", "admin", ...
    std::vector<LogField> fields;
    // What the console writes for it; empty: nothing. Error and warning lines go to the error
    // stream where the log has one.
    std::string consoleLine;
};

// "A.B.C.D:PORT".
std::string peerAddressText(PeerAddress address);

class MatchLog {
public:
    virtual ~MatchLog() = default;

    virtual void serverStarted(std::string_view mapName, std::uint16_t port) = 0;
    virtual void serverStopped() = 0;
    virtual void playerJoined(int slot, PeerAddress address) = 0;
    virtual void playerRejoined(int slot, PeerAddress address) = 0;
    // A departure notice from the transport (LeaveNotice, ConnectionDropped, PortUnreachable),
    // before the sender's slot is looked up.
    virtual void departureNotice(PeerAddress sender) = 0;
    // The owner of `slot` left; `playersLeft` are still in the match.
    virtual void playerLeft(int slot, PeerAddress address, LeaveReason reason, int playersLeft) = 0;
    // A message outside the dispatch table: its identifier, none for a message without one.
    virtual void unhandledMessage(std::optional<int> id, PeerAddress sender) = 0;
    // `count` lines about this sender's messages were held back (LineLimiter).
    virtual void heldBack(PeerAddress sender, std::uint64_t count) = 0;
    virtual void playerKilled(int victim, int shooter) = 0;
    virtual void scoreChanged(int slot, int score) = 0;
    virtual void operationsEvent(const OperationsEvent& event) = 0;
};

// The server's console lines: to `out`, and an operations event's error or warning line to
// `err`. Each line ends with std::endl.
class ConsoleMatchLog final : public MatchLog {
public:
    explicit ConsoleMatchLog(std::ostream& lines) : out(lines), err(lines) {}
    ConsoleMatchLog(std::ostream& lines, std::ostream& errors) : out(lines), err(errors) {}

    void serverStarted(std::string_view mapName, std::uint16_t port) override;
    void serverStopped() override;
    void playerJoined(int slot, PeerAddress address) override;
    void playerRejoined(int slot, PeerAddress address) override;
    void departureNotice(PeerAddress sender) override;
    void playerLeft(int slot, PeerAddress address, LeaveReason reason, int playersLeft) override;
    void unhandledMessage(std::optional<int> id, PeerAddress sender) override;
    void heldBack(PeerAddress sender, std::uint64_t count) override;
    void playerKilled(int, int) override {}
    void scoreChanged(int, int) override {}
    void operationsEvent(const OperationsEvent& event) override;

private:
    std::ostream& out;
    std::ostream& err;
};
