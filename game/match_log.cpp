/*
 * Turns match events into console text, one flushed line at a time, and supplies the name and
 * field helpers that go with them. Handlers write straight to the stream and keep no state between
 * calls, so lines appear in the order of the calls. Several drop arguments they receive, such as
 * addresses and the leave reason, because the console line has no place for them.
 */
#include "game/match_log.h"

#include "foundation/udp_socket.h"

const char* leaveReasonName(LeaveReason reason) {
    switch (reason) {
        case LeaveReason::Left:
            return "left";
        case LeaveReason::Lost:
            return "lost";
        case LeaveReason::Kicked:
            return "kicked";
        case LeaveReason::Banned:
            return "banned";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "lost";
}

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
    }
    return "info";
}

LogField textField(std::string key, std::string value) {
    return {std::move(key), std::move(value), false};
}

LogField numberField(std::string key, std::int64_t value) {
    // The number is kept as decimal text, and isNumber tells it from a text field: 42 becomes "42"
    // with true.
    return {std::move(key), std::to_string(value), true};
}

std::string peerAddressText(PeerAddress address) {
    return std::string(UdpSocket::addressToText(address.binaryAddress)) + ":" +
           std::to_string(address.port);
}

void ConsoleMatchLog::serverStarted(std::string_view mapName, std::uint16_t port) {
    out << "Server started, map: " << mapName << ", listening on port: " << port << std::endl;
}

void ConsoleMatchLog::serverStopped() {
    out << "Server stopped" << std::endl;
}

void ConsoleMatchLog::playerJoined(int slot, PeerAddress) {
    out << "player connected, assigned number " << slot << std::endl;
}

void ConsoleMatchLog::playerRejoined(int slot, PeerAddress) {
    out << "player " << slot << " reconnected" << std::endl;
}

void ConsoleMatchLog::departureNotice(PeerAddress) {
    out << "diconnect notification" << std::endl;
}

void ConsoleMatchLog::playerLeft(int slot, PeerAddress, LeaveReason, int playersLeft) {
    out << "Connection lost to player " << slot << std::endl;
    // playersLeft is the count after this departure, so zero means the last player has gone.
    if (playersLeft == 0) {
        out << "no players left" << std::endl;
    }
}

void ConsoleMatchLog::unhandledMessage(std::optional<int> id, PeerAddress) {
    out << "Unhandled type ";
    // Without an identifier the line still appears, ending after "type ".
    if (id) {
        out << *id;
    }
    out << std::endl;
}

void ConsoleMatchLog::heldBack(PeerAddress sender, std::uint64_t count) {
    out << "Held back " << count << (count == 1 ? " line" : " lines") << " about messages from "
        << peerAddressText(sender) << std::endl;
}

void ConsoleMatchLog::operationsEvent(const OperationsEvent& event) {
    // Only consoleLine is ever printed; an event with just a name and fields leaves no trace here.
    if (event.consoleLine.empty()) {
        return;
    }
    (event.level == LogLevel::Info ? out : err) << event.consoleLine << std::endl;
}
