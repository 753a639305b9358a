#pragma once
// Builds the status snapshot after each 10 ms step of the main loop, on its thread: the game's
// players and settings, the transport's figures, and the rates of traffic over the last whole
// second, and the delivery drops since the start. Once a second it also gives a history sample for
// the status page's charts.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "foundation/time_source.h"
#include "game/match_server.h"
#include "server/operations/server_status.h"
#include "server/operations/transport_figures.h"

class StatusCollector {
public:
    static constexpr std::int64_t RateIntervalMs = 1000;

    // Uptime counts from now.
    StatusCollector(TransportFigures& figures, const TimeSource& clock);

    std::shared_ptr<const ServerStatus> collect(
        const MatchServer& server, const std::array<std::uint64_t, MessageKindCount>& messages);
    // The sample of the last second, once per second; none in between.
    std::optional<HistorySample> takeHistorySample();

private:
    void updateRates(std::int64_t nowMs, const SocketTotals& totals);
    DeliveryDropCounts accumulateDrops(const DeliveryDropCounts& openNow);

    // Numbers each slot's player, and adds joins, leaves and deaths to the feed.
    void followSlots(const PlayerTable& table, std::uint64_t uptimeMs);

    // What the collector last saw in each slot.
    struct SlotSeen {
        const Player* player = nullptr;
        PeerAddress address;
        std::uint32_t connectedForMs = 0;
        std::uint64_t occupant = 0;
        bool dead = false;
    };

    TransportFigures& figures;
    const TimeSource& clock;
    const std::int64_t startMs;
    std::int64_t rateMarkMs;
    SocketTotals atRateMark;
    TrafficFigures lastTraffic;
    std::optional<HistorySample> pendingSample;
    DeliveryDropCounts dropsOpenBefore;  // the transport's figure at the last collect
    DeliveryDropCounts dropsTotal;
    std::array<SlotSeen, PlayerTable::SlotCount> seen{};
    std::uint64_t lastOccupant = 0;
    std::deque<FeedEvent> feed;
};
