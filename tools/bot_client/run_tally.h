#pragma once
// Everything a run counts, shared by all its bots (they run on one thread), and the summary
// printed at the end.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bot_client/guaranteed_audit.h"
#include "tools/bot_client/latency_histogram.h"

// Best-effort movement relay, per receiving bot and sending bot: the sequence numbers in the
// stamps show how many relays never arrived. Lost movement is allowed (the server relays it
// unacknowledged); the figure is for information.
class StateRelayTally {
public:
    void note(int receiver, int sender, std::uint32_t sequence);
    std::uint64_t received() const;
    std::uint64_t missing() const;     // gaps inside each stream, counted once its first arrived
    std::uint64_t outOfOrder() const;  // arrived after a later one of the same stream

private:
    struct Stream {
        std::uint32_t first = 0;
        std::uint32_t highest = 0;
        std::uint64_t count = 0;
        std::uint64_t late = 0;
    };
    std::map<std::pair<int, int>, Stream> streams;
};

struct RunTally {
    explicit RunTally(int botCount) : audit(botCount) {}

    std::map<std::uint8_t, std::uint64_t> receivedByKind;  // by the identifier behind any prefix
    std::uint64_t unreadable = 0;  // game messages shorter than their layout
    std::uint64_t movesSent = 0;
    std::uint64_t firesSent = 0;
    std::uint64_t respawnsSent = 0;
    std::uint64_t fireAnnouncementsFromRun = 0;  // best-effort Fire echoes of the run's own shots
    LatencyHistogram movementLatency;
    StateRelayTally stateRelay;
    GuaranteedAudit audit;
};

struct RunOutline {
    double playedS = 0.0;
    int botsAsked = 0;
    int botsConnected = 0;          // got JoinAccepted
    int botsPlaying = 0;            // got a player number
    int botsDropped = 0;            // lost their connection before the end
    std::vector<int> slots;         // player numbers of the bots that got one, by bot
    std::vector<int> joinRequests;  // join requests each bot sent, by bot
};

std::string formatSummary(const RunTally& tally, const RunOutline& outline);

// What the exit status reports: every bot got a player number, none was dropped, and nothing was
// lost or duplicated on a guaranteed path.
bool runSucceeded(const RunTally& tally, const RunOutline& outline);
