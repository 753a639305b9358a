#include "tools/bot_client/run_tally.h"

#include <cstdio>

#include "tools/bot_client/client_messages.h"
#include "tools/bot_client/movement_stamp.h"

void StateRelayTally::note(int receiver, int sender, std::uint32_t sequence) {
    // try_emplace leaves an existing stream untouched, and isNew tells whether the range still has
    // to be started.
    auto [entry, isNew] = streams.try_emplace({receiver, sender});
    Stream& stream = entry->second;
    if (isNew) {
        stream.first = stream.highest = sequence;
    } else if (stampSequenceDistance(stream.highest, sequence) > 0) {
        stream.highest = sequence;
    } else {
        // A repeat of the highest number has distance 0 and so counts as late, like an older one.
        ++stream.late;
    }
    // Late and repeated relays count too, so received reports arrivals, not distinct sequence
    // numbers.
    ++stream.count;
}

std::uint64_t StateRelayTally::received() const {
    std::uint64_t total = 0;
    for (const auto& [key, stream] : streams) {
        total += stream.count;
    }
    return total;
}

std::uint64_t StateRelayTally::missing() const {
    std::uint64_t total = 0;
    for (const auto& [key, stream] : streams) {
        // A relay that arrived before the first one seen lies outside the span; don't let it
        // hide a gap inside.
        auto span = static_cast<std::uint64_t>(stampSequenceDistance(stream.first, stream.highest));
        std::uint64_t inside = stream.count;
        // Both ends belong to the span: first 10 and highest 15 cover six numbers, so four
        // arrivals (10, 12, 13, 15) leave 2 missing. The test also prevents unsigned wraparound
        // when repeats push the count above the span.
        if (inside < span + 1) {
            total += span + 1 - inside;
        }
    }
    return total;
}

std::uint64_t StateRelayTally::outOfOrder() const {
    std::uint64_t total = 0;
    for (const auto& [key, stream] : streams) {
        total += stream.late;
    }
    return total;
}

namespace {

// Text beyond 255 characters is cut off. The values must match the format exactly, which is why
// callers cast 64-bit counters to unsigned long long for %llu.
std::string line(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return std::string(text) + "\n";
}

double ms(std::int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

}  // namespace

std::string formatSummary(const RunTally& tally, const RunOutline& outline) {
    std::string out = "=== summary ===\n";
    out += line("bots: %d asked, %d connected, %d with a player number, %d dropped; played %.1f s",
                outline.botsAsked, outline.botsConnected, outline.botsPlaying, outline.botsDropped,
                outline.playedS);
    if (!outline.slots.empty()) {
        std::string numbers;
        for (std::size_t bot = 0; bot < outline.slots.size(); ++bot) {
            numbers += (bot ? ", " : "") + std::to_string(bot) + "->" +
                       (outline.slots[bot] >= 0 ? std::to_string(outline.slots[bot]) : "-");
        }
        out += "player numbers (bot->player): " + numbers + "\n";
    }
    std::string repeated;
    int repeatedCount = 0;
    for (std::size_t bot = 0; bot < outline.joinRequests.size(); ++bot) {
        if (outline.joinRequests[bot] > 1) {
            repeated += (repeatedCount++ ? ", " : "") + std::to_string(bot) + "->" +
                        std::to_string(outline.joinRequests[bot]);
        }
    }
    out += repeatedCount == 0 ? std::string("joins: none needed a repeat\n")
                              : "joins: " + std::to_string(repeatedCount) +
                                    " needed repeats (bot->requests): " + repeated + "\n";
    out += line("sent: %llu moves, %llu shots, %llu respawns",
                static_cast<unsigned long long>(tally.movesSent),
                static_cast<unsigned long long>(tally.firesSent),
                static_cast<unsigned long long>(tally.respawnsSent));

    out += "messages received per kind (all bots together):\n";
    std::uint64_t total = 0;
    for (const auto& [id, count] : tally.receivedByKind) {
        out += line("  %-24s %3u  %10llu", messageKindName(id).c_str(), id,
                    static_cast<unsigned long long>(count));
        total += count;
    }
    out += line("  %-24s      %10llu", "total", static_cast<unsigned long long>(total));
    if (tally.unreadable) {
        out += line("  unreadable game messages: %llu",
                    static_cast<unsigned long long>(tally.unreadable));
    }

    GuaranteedAudit::Result audit = tally.audit.evaluate();
    out += line("guaranteed paths (%d bots compared): %llu expected, %llu lost, %llu duplicated",
                audit.participants, static_cast<unsigned long long>(audit.expected),
                static_cast<unsigned long long>(audit.missing),
                static_cast<unsigned long long>(audit.surplus));
    for (const GuaranteedAudit::Check& check : audit.checks) {
        out += line("  %-48s expected %8llu  lost %llu", check.name.c_str(),
                    static_cast<unsigned long long>(check.expected),
                    static_cast<unsigned long long>(check.missing));
    }

    out += line(
        "best effort (may lose): movement relays %llu received, %llu missing, %llu "
        "out of order; shot echoes %llu of %llu",
        static_cast<unsigned long long>(tally.stateRelay.received()),
        static_cast<unsigned long long>(tally.stateRelay.missing()),
        static_cast<unsigned long long>(tally.stateRelay.outOfOrder()),
        static_cast<unsigned long long>(tally.fireAnnouncementsFromRun),
        static_cast<unsigned long long>(tally.firesSent) *
            static_cast<unsigned long long>(outline.botsPlaying));

    const LatencyHistogram& latency = tally.movementLatency;
    if (latency.count() == 0) {
        out += "movement relay latency bot -> server -> bot: no samples\n";
    } else {
        out += line(
            "movement relay latency bot -> server -> bot (%llu samples): p50 %.2f ms, "
            "p99 %.2f ms (min %.2f, mean %.2f, max %.2f)",
            static_cast<unsigned long long>(latency.count()), ms(latency.percentileUs(50)),
            ms(latency.percentileUs(99)), ms(latency.minUs()), latency.meanUs() / 1000.0,
            ms(latency.maxUs()));
    }
    out += runSucceeded(tally, outline) ? "result: ok\n" : "result: FAILED\n";
    return out;
}

bool runSucceeded(const RunTally& tally, const RunOutline& outline) {
    GuaranteedAudit::Result audit = tally.audit.evaluate();
    // Bots without a number and dropped bots are tested separately because the audit leaves them
    // out and could come out even without them. Best-effort losses, latency and unreadable
    // messages do not affect the result.
    return outline.botsPlaying == outline.botsAsked && outline.botsDropped == 0 &&
           audit.missing == 0 && audit.surplus == 0;
}
