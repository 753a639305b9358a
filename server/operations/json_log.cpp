/*
 * Writes match events as JSON, one object a line. Each event method gathers its values into fields
 * and passes them to write, which puts the time, level, match and event name in front and sends
 * the line to the stream. Text goes through jsonString, which escapes it and replaces malformed
 * UTF-8, so bad input can't break a line apart.
 */
#include "server/operations/json_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace {

// The length of the UTF-8 sequence that starts at text[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    // char may be signed, and the range checks below need values from 0 to 255.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t low = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF, so
    // both fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        low = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    // The shift leaves just the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    std::uint32_t code = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(i + k) & 0x3Fu);
    }
    // low rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and codes beyond
    // U+10FFFF aren't valid UTF-8 either.
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8Length(text, i);
            if (length == 0) {
                // Only one byte is skipped, so decoding picks up again at the next possible lead.
                // A text ending in the cut-off sequence E2 82 gives two replacement characters.
                json += "\\ufffd";
                ++i;
            } else {
                json.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            case '\n':
                json += "\\n";
                break;
            case '\r':
                json += "\\r";
                break;
            case '\t':
                json += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    json += escaped;
                } else {
                    json += static_cast<char>(c);
                }
        }
    }
    return json + "\"";
}

std::string utcTimestamp(std::int64_t epochMs) {
    // Rounds down for times before 1970 too, so that the milliseconds stay between 0 and 999. For
    // -1 this gives second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z; plain division
    // would give second 0 and -1 ms.
    const std::int64_t seconds = epochMs >= 0 ? epochMs / 1000 : -((-epochMs + 999) / 1000);
    const auto millis = static_cast<int>(epochMs - seconds * 1000);
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  millis);
    return text;
}

std::int64_t systemWallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string drawMatchId() {
    std::random_device source;
    // Two draws of eight hex digits each, and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(source()),
                  static_cast<unsigned>(source()));
    return text;
}

JsonMatchLog::JsonMatchLog(std::ostream& lines, std::string matchId, WallClock wallClock)
    : out(lines), match(std::move(matchId)), clock(std::move(wallClock)) {}

void JsonMatchLog::write(LogLevel level, std::string_view event,
                         const std::vector<LogField>& fields) {
    std::string line = "{\"time\":" + jsonString(utcTimestamp(clock())) +
                       ",\"level\":" + jsonString(logLevelName(level)) +
                       ",\"match\":" + jsonString(match) + ",\"event\":" + jsonString(event);
    for (const LogField& field : fields) {
        // A number's text goes in unquoted and unescaped, so it must already be valid JSON. A
        // value of 3 under the key slot becomes "slot":3 as a number and "slot":"3" as text.
        line += "," + jsonString(field.key) + ":" +
                (field.isNumber ? field.value : jsonString(field.value));
    }
    line += "}";
    // std::endl also flushes, so each event leaves the stream's buffer as soon as it is written.
    out << line << std::endl;
}

void JsonMatchLog::serverStarted(std::string_view mapName, std::uint16_t port) {
    write(LogLevel::Info, "server_start",
          {textField("map", std::string(mapName)), numberField("port", port)});
}

void JsonMatchLog::serverStopped() {
    write(LogLevel::Info, "server_stop", {});
}

void JsonMatchLog::playerJoined(int slot, PeerAddress address) {
    write(LogLevel::Info, "join",
          {numberField("slot", slot), textField("address", peerAddressText(address))});
}

void JsonMatchLog::playerRejoined(int slot, PeerAddress address) {
    write(LogLevel::Info, "rejoin",
          {numberField("slot", slot), textField("address", peerAddressText(address))});
}

void JsonMatchLog::playerLeft(int slot, PeerAddress address, LeaveReason reason, int playersLeft) {
    write(LogLevel::Info, "leave",
          {numberField("slot", slot), textField("address", peerAddressText(address)),
           textField("reason", leaveReasonName(reason)), numberField("players", playersLeft)});
}

void JsonMatchLog::unhandledMessage(std::optional<int> id, PeerAddress sender) {
    std::vector<LogField> fields;
    // Without an id the key is left out altogether, so readers of the log must not expect it on
    // each unhandled line.
    if (id) {
        fields.push_back(numberField("id", *id));
    }
    fields.push_back(textField("sender", peerAddressText(sender)));
    write(LogLevel::Warning, "unhandled", fields);
}

void JsonMatchLog::heldBack(PeerAddress sender, std::uint64_t count) {
    write(LogLevel::Warning, "held_back",
          {textField("sender", peerAddressText(sender)),
           numberField("lines", static_cast<std::int64_t>(count))});
}

void JsonMatchLog::playerKilled(int victim, int shooter) {
    write(LogLevel::Info, "kill", {numberField("victim", victim), numberField("shooter", shooter)});
}

void JsonMatchLog::scoreChanged(int slot, int score) {
    write(LogLevel::Info, "score", {numberField("slot", slot), numberField("score", score)});
}

// Level, name and fields are taken from the event as they are, so a new kind of operations event
// needs no method of its own here.
void JsonMatchLog::operationsEvent(const OperationsEvent& event) {
    write(event.level, event.name, event.fields);
}
