#include "server/operations/status_collector.h"

#include "foundation/timing_profile_name.h"
#include "foundation/udp_socket.h"
#include "server/operations/version.h"

namespace {

double perSecond(std::uint64_t now, std::uint64_t before, std::int64_t elapsedMs) {
    return static_cast<double>(now - before) * 1000.0 / static_cast<double>(elapsedMs);
}

std::string addressText(PeerAddress address) {
    return std::string(UdpSocket::addressToText(address.binaryAddress)) + ":" +
           std::to_string(address.port);
}

}  // namespace

StatusCollector::StatusCollector(TransportFigures& transportFigures, const TimeSource& timeSource)
    : figures(transportFigures),
      clock(timeSource),
      startMs(timeSource.nowMs()),
      rateMarkMs(startMs),
      atRateMark(transportFigures.socketTotals()) {}

std::shared_ptr<const ServerStatus> StatusCollector::collect(
    const MatchServer& server, const std::array<std::uint64_t, MessageKindCount>& messages) {
    const std::int64_t nowMs = clock.nowMs();
    auto status = std::make_shared<ServerStatus>();
    status->mapName = server.config().mapName;
    status->port = server.config().port;
    status->uptimeMs = static_cast<std::uint64_t>(nowMs - startMs);
    status->timingProfile = timingProfileName(figures.timingProfile());
    status->version = ServerVersion;
    status->secure = figures.secureFigures();
    const PlayerTable& table = server.playerTable();
    followSlots(table, status->uptimeMs);
    for (int slot = 0; slot < PlayerTable::SlotCount; ++slot) {
        const Player* player = table.at(slot);
        if (player == nullptr) {
            continue;
        }
        // A player whose address changed in a secure session is shown where it is now; the
        // game goes on knowing it by the address it joined from.
        const PeerAddress shown =
            status->secure ? status->secure->currentAddressOf(player->address) : player->address;
        status->players.push_back(
            {slot, addressText(shown), figures.roundTripMs(player->address), player->score,
             player->health, figures.connectedForMs(player->address), player->dead,
             player->position, seen[slot].occupant, figures.connectionFigures(player->address)});
    }
    const ProjectileWorld& world = server.projectiles();
    for (int index = 0; index < ProjectileWorld::SlotCount; ++index) {
        const Projectile& projectile = world.projectile(index);
        const double travel = projectile.active ? projectile.travelAt(nowMs) : -1.0;
        if (travel >= 0.0 && travel <= projectile.flightLength()) {
            status->projectiles.push_back({projectile.shooter, projectile.pointAt(travel)});
        }
    }
    status->feed.assign(feed.begin(), feed.end());
    status->messagesByKind = messages;
    status->joins = messages[MessageId::NewConnection];
    status->leaves = messages[MessageId::LeaveNotice];
    status->losses = messages[MessageId::ConnectionDropped];
    status->resendRatio = figures.resendRatio();
    status->dropsSinceStart = accumulateDrops(figures.dropCounts());

    const SocketTotals totals = figures.socketTotals();
    updateRates(nowMs, totals);
    if (pendingSample) {
        pendingSample->uptimeMs = status->uptimeMs;
        pendingSample->roundTripMs.fill(-1);
        for (const PlayerStatus& player : status->players) {
            pendingSample->roundTripMs[static_cast<std::size_t>(player.slot)] = player.roundTripMs;
            pendingSample->occupants[static_cast<std::size_t>(player.slot)] = player.occupant;
        }
    }
    status->traffic = lastTraffic;
    status->traffic.datagramsIn = totals.datagramsIn;
    status->traffic.datagramsOut = totals.datagramsOut;
    status->traffic.bytesIn = totals.bytesIn;
    status->traffic.bytesOut = totals.bytesOut;
    return status;
}

void StatusCollector::followSlots(const PlayerTable& table, std::uint64_t uptimeMs) {
    const auto note = [&](FeedEvent::Kind kind, int slot, std::uint64_t occupant, int bySlot = -1,
                          std::uint64_t byOccupant = 0) {
        feed.push_back({uptimeMs, kind, slot, occupant, bySlot, byOccupant});
        if (feed.size() > FeedLength) {
            feed.pop_front();
        }
    };
    for (int slot = 0; slot < PlayerTable::SlotCount; ++slot) {
        const Player* player = table.at(slot);
        SlotSeen& before = seen[static_cast<std::size_t>(slot)];
        const std::uint32_t connectedForMs =
            player != nullptr ? figures.connectedForMs(player->address) : 0;
        // Another player: another record, another address, or a connection younger than the
        // one seen here before (a record made anew at the same place for the same address).
        const bool another =
            player != nullptr && (player != before.player || !(player->address == before.address) ||
                                  connectedForMs < before.connectedForMs);
        if (before.player != nullptr && (player == nullptr || another)) {
            note(FeedEvent::Kind::Leave, slot, before.occupant);
            before = SlotSeen{};
        }
        if (another) {
            before = {player, player->address, connectedForMs, ++lastOccupant, false};
            note(FeedEvent::Kind::Join, slot, before.occupant);
        }
        if (player != nullptr) {
            before.connectedForMs = connectedForMs;
            if (player->dead && !before.dead) {
                const int by = player->killedBy;
                const bool known = by >= 0 && by < PlayerTable::SlotCount;
                // A shooter's slot below this one is numbered already; one above is the player
                // seen there before this pass, unless it is new too.
                const Player* shooter = known ? table.at(by) : nullptr;
                const std::uint64_t byOccupant =
                    shooter != nullptr && seen[static_cast<std::size_t>(by)].player == shooter
                        ? seen[static_cast<std::size_t>(by)].occupant
                        : 0;
                note(FeedEvent::Kind::Death, slot, before.occupant, known ? by : -1, byOccupant);
            }
            before.dead = player->dead;
        }
    }
}

void StatusCollector::updateRates(std::int64_t nowMs, const SocketTotals& totals) {
    const std::int64_t elapsedMs = nowMs - rateMarkMs;
    if (elapsedMs < RateIntervalMs) {
        return;
    }
    lastTraffic.datagramsInPerSecond =
        perSecond(totals.datagramsIn, atRateMark.datagramsIn, elapsedMs);
    lastTraffic.datagramsOutPerSecond =
        perSecond(totals.datagramsOut, atRateMark.datagramsOut, elapsedMs);
    lastTraffic.bytesInPerSecond = perSecond(totals.bytesIn, atRateMark.bytesIn, elapsedMs);
    lastTraffic.bytesOutPerSecond = perSecond(totals.bytesOut, atRateMark.bytesOut, elapsedMs);
    rateMarkMs = nowMs;
    atRateMark = totals;
    pendingSample = HistorySample{};
    pendingSample->bytesInPerSecond = lastTraffic.bytesInPerSecond;
    pendingSample->bytesOutPerSecond = lastTraffic.bytesOutPerSecond;
}

// The transport sums the drops of the connections open now, so its figure falls when one closes.
// What it grew by since the last pass is added to the total; a fall is a connection gone with its
// drops, which the total already holds. Drops of other connections in the very pass a connection
// closes are missed when the fall outweighs them: at most those of one 10 ms pass.
DeliveryDropCounts StatusCollector::accumulateDrops(const DeliveryDropCounts& openNow) {
    constexpr std::uint32_t DeliveryDropCounts::*reasons[] = {
        &DeliveryDropCounts::malformedDatagrams,  &DeliveryDropCounts::badNumbers,
        &DeliveryDropCounts::digestFailures,      &DeliveryDropCounts::duplicates,
        &DeliveryDropCounts::lateInOrderRepeats,  &DeliveryDropCounts::staleLatest,
        &DeliveryDropCounts::badSplitPieces,      &DeliveryDropCounts::evictedSplitPieces,
        &DeliveryDropCounts::droppedHeldMessages,
    };
    for (const auto reason : reasons) {
        if (openNow.*reason > dropsOpenBefore.*reason) {
            dropsTotal.*reason += openNow.*reason - dropsOpenBefore.*reason;
        }
    }
    dropsOpenBefore = openNow;
    return dropsTotal;
}

std::optional<HistorySample> StatusCollector::takeHistorySample() {
    return std::exchange(pendingSample, std::nullopt);
}
