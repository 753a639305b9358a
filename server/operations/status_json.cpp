/*
 * Turns a status snapshot or the history samples into JSON by appending to one growing string,
 * with no tree of values in between. Each append helper writes one complete value onto the
 * caller's string, while the render functions place the keys, the brackets and the commas between
 * list entries. Free text goes through appendString and floating-point values through number,
 * which keep the result valid JSON; integers are written in full. Nothing is kept between calls.
 * The status page's script reads these keys by name, so a renamed key has to change there too.
 */
#include "server/operations/status_json.h"

#include <cmath>
#include <cstdio>

#include "server/operations/status_collector.h"

namespace {

// Only the quote, the backslash and bytes below 0x20 are escaped. Bytes of 0x80 and above pass
// through unchanged, so UTF-8 text survives, but it has to be valid UTF-8 on arrival. An empty
// text gives a pair of quotes.
void appendString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test for
        // values below 0x20 and be escaped as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Rounds to six significant digits, so 12.3456789 becomes 12.3457 and 2.50 becomes 2.5. JSON has
// no literal for infinity or NaN, hence null. The decimal mark follows the C locale, so the
// process has to keep one that uses a point, as the default "C" locale does.
std::string number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // The longest text that %.6g yields for a finite double is about 13 characters, such as
    // -1.23457e-308, so nothing is cut off.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Converts before dividing, so the fraction stays: 1510 ms gives 1.51, where integer division
// would give 1.
double seconds(std::uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

// A coordinate that is not finite becomes null but keeps its place, so x and z stay at indexes 0
// and 2, where the page looks for them.
void appendPosition(std::string& out, Vector3 position) {
    out += "[" + number(position.x) + "," + number(position.y) + "," + number(position.z) + "]";
}

// The page picks its wording by these names and also uses them as CSS classes, so they have to
// match on both sides. Without a default case, a compiler that checks switches can point out a new
// kind that has no name yet; the return after the switch covers values outside the enumerators.
const char* feedKindName(FeedEvent::Kind kind) {
    switch (kind) {
        case FeedEvent::Kind::Join:
            return "join";
        case FeedEvent::Kind::Leave:
            return "leave";
        case FeedEvent::Kind::Death:
            return "death";
    }
    return "unknown";
}

// Writes one object and leaves the comma between players to the caller. A negative roundTripMs is
// passed on as it is, and the page shows a dash for it.
void appendPlayer(std::string& out, const PlayerStatus& player) {
    out += "{\"slot\":" + std::to_string(player.slot) + ",\"address\":";
    appendString(out, player.address);
    out += ",\"roundTripMs\":" + std::to_string(player.roundTripMs);
    out += ",\"score\":" + std::to_string(player.score);
    out += ",\"health\":" + std::to_string(player.health);
    out += ",\"connectedForSeconds\":" + number(seconds(player.connectedForMs));
    out += player.dead ? ",\"dead\":true" : ",\"dead\":false";
    out += ",\"position\":";
    appendPosition(out, player.position);
    out += ",\"occupant\":" + std::to_string(player.occupant);
    // Without delivery figures the keys are left out, not written as null or 0. The page tests for
    // their absence and shows a dash, so a player without figures is not mistaken for one without
    // loss.
    if (player.delivery) {
        out += ",\"sent\":" + std::to_string(player.delivery->envelopesSent);
        out += ",\"resent\":" + std::to_string(player.delivery->envelopesResent);
        out += ",\"resendRatio\":" + number(player.delivery->resendRatio);
        // The last ping's round trip to the microsecond, and the pings gone unanswered.
        if (player.delivery->lastRoundTripUs >= 0) {
            // A negative value means there is no round trip to show, and the page then falls back
            // on roundTripMs. Dividing as a double keeps the fraction: 1234 us becomes 1.234. Six
            // significant digits hold the full microsecond up to 999.999 ms.
            out += ",\"lastRoundTripMs\":" +
                   number(static_cast<double>(player.delivery->lastRoundTripUs) / 1000.0);
        }
        out += ",\"pingsSent\":" + std::to_string(player.delivery->pingsSent);
        out += ",\"pingsAnswered\":" + std::to_string(player.delivery->pingReplies);
    }
    out += "}";
}

// The totals are integers and keep all their digits, however large; the rates are doubles, rounded
// to six significant digits.
void appendTraffic(std::string& out, const TrafficFigures& traffic) {
    out += "{\"datagramsIn\":" + std::to_string(traffic.datagramsIn);
    out += ",\"datagramsOut\":" + std::to_string(traffic.datagramsOut);
    out += ",\"bytesIn\":" + std::to_string(traffic.bytesIn);
    out += ",\"bytesOut\":" + std::to_string(traffic.bytesOut);
    out += ",\"datagramsInPerSecond\":" + number(traffic.datagramsInPerSecond);
    out += ",\"datagramsOutPerSecond\":" + number(traffic.datagramsOutPerSecond);
    out += ",\"bytesInPerSecond\":" + number(traffic.bytesInPerSecond);
    out += ",\"bytesOutPerSecond\":" + number(traffic.bytesOutPerSecond) + "}";
}

// The keys under "drops" come from secureDropReasons, so a reason added there appears here without
// a change. They are written without escaping and must therefore hold no quote, backslash or
// control character.
void appendSecure(std::string& out, const SecureFigures& secure) {
    out += "{\"sessions\":" + std::to_string(secure.sessions) +
           ",\"moves\":" + std::to_string(secure.moves) + ",\"drops\":{";
    // Empty before the first entry and a comma from then on, so the list has no leading or
    // trailing comma and an empty one gives {}. The lists below use the same scheme.
    const char* separator = "";
    for (const SecureDropReason& reason : secureDropReasons(secure.drops)) {
        out += separator;
        // Starting from a std::string makes + join text; two plain C strings cannot be added.
        out += std::string("\"") + reason.key + "\":" + std::to_string(reason.count);
        separator = ",";
    }
    out += "}}";
}

}  // namespace

// Only reads the snapshot and returns a complete document with a closing newline. The three lists
// are written even when empty, as [], so a reader can loop over them without a test; "secure" is
// the one top-level key that may be missing.
std::string renderStatusJson(const ServerStatus& status) {
    std::string out = "{\"map\":";
    appendString(out, status.mapName);
    out += ",\"port\":" + std::to_string(status.port);
    out += ",\"uptimeSeconds\":" + number(seconds(status.uptimeMs));
    out += ",\"timingProfile\":";
    appendString(out, status.timingProfile);
    out += ",\"version\":";
    appendString(out, status.version);
    out += ",\"players\":[";
    const char* separator = "";
    for (const PlayerStatus& player : status.players) {
        out += separator;
        appendPlayer(out, player);
        separator = ",";
    }
    out += "],\"projectiles\":[";
    // Has to be reset before each list: after one player it still holds a comma, which would open
    // the next list with "[," and make the whole document invalid.
    separator = "";
    for (const ProjectileStatus& projectile : status.projectiles) {
        out += separator;
        out += "{\"shooter\":" + std::to_string(projectile.shooter) + ",\"position\":";
        appendPosition(out, projectile.position);
        out += "}";
        separator = ",";
    }
    out += "],\"feed\":[";
    separator = "";
    // Events keep the order of the snapshot; the page reverses them for display.
    for (const FeedEvent& event : status.feed) {
        out += separator;
        out += "{\"uptimeSeconds\":" + number(seconds(event.uptimeMs)) + ",\"event\":\"" +
               feedKindName(event.kind) + "\",\"slot\":" + std::to_string(event.slot) +
               ",\"occupant\":" + std::to_string(event.occupant);
        // Slot 0 is a real slot, so a negative number stands for an event with no other slot to
        // name, and both keys are left out. A byOccupant of 0 is still written; the page then
        // names only the slot and not the player.
        if (event.bySlot >= 0) {
            out += ",\"bySlot\":" + std::to_string(event.bySlot) +
                   ",\"byOccupant\":" + std::to_string(event.byOccupant);
        }
        out += "}";
        separator = ",";
    }
    out += "],\"resendRatio\":" + number(status.resendRatio);
    out += ",\"traffic\":";
    appendTraffic(out, status.traffic);
    if (status.secure) {
        out += ",\"secure\":";
        appendSecure(out, *status.secure);
    }
    out += "}\n";
    return out;
}

// In each sample the index into "roundTripMs" and "occupants" is the slot, so missing values are
// written as null and not skipped; dropping one would shift later slots onto the wrong player.
// With no samples the list is [].
std::string renderHistoryJson(const std::vector<HistorySample>& samples) {
    std::string out = "{\"intervalMs\":" + std::to_string(StatusCollector::RateIntervalMs);
    out += ",\"samples\":[";
    const char* separator = "";
    for (const HistorySample& sample : samples) {
        out += separator;
        out += "{\"uptimeSeconds\":" + number(seconds(sample.uptimeMs));
        out += ",\"bytesInPerSecond\":" + number(sample.bytesInPerSecond);
        out += ",\"bytesOutPerSecond\":" + number(sample.bytesOutPerSecond);
        out += ",\"roundTripMs\":[";
        const char* slotSeparator = "";
        for (const std::int32_t roundTrip : sample.roundTripMs) {
            out += slotSeparator;
            // A round trip of 0 ms is a real value; only negative ones become null, which breaks
            // the player's line in the chart. For -1, 0, 12 the entries are null,0,12. Both
            // branches end up as a std::string.
            out += roundTrip < 0 ? "null" : std::to_string(roundTrip);
            slotSeparator = ",";
        }
        out += "],\"occupants\":[";
        slotSeparator = "";
        for (const std::uint64_t occupant : sample.occupants) {
            out += slotSeparator;
            // 0 stands for a slot without a player, and the page skips null entries. The other
            // numbers let it start a new series when a slot changes hands, instead of joining two
            // players in one line.
            out += occupant == 0 ? "null" : std::to_string(occupant);
            slotSeparator = ",";
        }
        out += "]}";
        separator = ",";
    }
    out += "]}\n";
    return out;
}
