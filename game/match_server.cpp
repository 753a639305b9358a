#include "game/match_server.h"

#include "game/game_messages.h"

MatchServer::MatchServer(MatchTransport& transport, const TimeSource& timeSource,
                         std::ostream& progress)
    : MatchServer(transport, timeSource, std::make_unique<ConsoleMatchLog>(progress)) {}

MatchServer::MatchServer(MatchTransport& transport, const TimeSource& timeSource,
                         std::unique_ptr<ConsoleMatchLog> console)
    : MatchServer(transport, timeSource, static_cast<MatchLog&>(*console)) {
    consoleLog = std::move(console);
}

MatchServer::MatchServer(MatchTransport& transport, const TimeSource& timeSource,
                         MatchLog& matchLog)
    : facade(transport),
      clock(timeSource),
      log(&matchLog),
      limiter(timeSource,
              [this](PeerAddress sender, std::uint64_t count) { log->heldBack(sender, count); }),
      world(players, transport, timeSource),
      relays(transport) {
    world.setLog(&matchLog);
}

bool MatchServer::start(const ServerConfig& config) {
    settings = config;
    if (!facade.start(MaxConnections, 0, false, settings.port)) {
        return false;
    }
    relays.setRate(settings.relayTickHz, clock.nowUs());
    log->serverStarted(settings.mapName, settings.port);
    return true;
}

void MatchServer::handleMessages() {
    // The span that dispatch passes on points into the message's own data, so nothing may keep it
    // past releaseMessage. Messages are handled one at a time in queue order: after a leave, later
    // ones from that address find no slot.
    while (InboundMessage* message = facade.nextMessage()) {
        dispatch(*message);
        facade.releaseMessage(message);
    }
}

void MatchServer::step() {
    world.step();
    limiter.release();
}

void MatchServer::runPass() {
    handleMessages();
    step();
}

void MatchServer::dispatch(const InboundMessage& message) {
    std::span<const std::uint8_t> bytes;
    if (message.data && message.byteLength > 0) {
        bytes = {message.data.get(), static_cast<std::size_t>(message.byteLength)};
    }
    if (bytes.empty()) {
        // Nothing to dispatch on and no identifier to name.
        unhandled(std::nullopt, message.sender);
        return;
    }
    std::uint8_t id = bytes[0];
    if (id == MessageId::Timestamp) {
        if (bytes.size() <= MessageId::TimestampPrefixBytes) {
            // A prefix cut short carries no identifier of its own.
            unhandled(id, message.sender);
            return;
        }
        id = bytes[MessageId::TimestampPrefixBytes];
    }
    dispatchGameMessage(id, message.sender, bytes);
}

void MatchServer::dispatchGameMessage(std::uint8_t id, PeerAddress sender,
                                      std::span<const std::uint8_t> bytes) {
    switch (id) {
        case MessageId::Rejoined:
            rejoin(sender);
            return;
        case MessageId::NewConnection:
            join(sender);
            return;
        case MessageId::LeaveNotice:
            leave(sender, LeaveReason::Left);
            return;
        case MessageId::ConnectionDropped:
        case MessageId::PortUnreachable:
            leave(sender, LeaveReason::Lost);
            return;
        case MessageId::TamperedMessage:
            // Nothing more of that connection can be trusted or will be taken; the departure
            // comes back as a ConnectionDropped and is handled as any other.
            kick(sender, LeaveReason::Kicked);
            return;
        case GameMessageId::PlayerState:
            if (Player* player = players.at(players.slotOf(sender))) {
                player->relayState(bytes, relays);
            }
            return;
        case GameMessageId::Dropped:
            return;
        case GameMessageId::Fire:
            if (const int slot = players.slotOf(sender); slot >= 0) {
                world.fire(slot, bytes);
            }
            return;
        case GameMessageId::Respawn:
            if (Player* player = players.at(players.slotOf(sender))) {
                player->respawn();
            }
            return;
        default:
            unhandled(id, sender);
            return;
    }
}

void MatchServer::unhandled(std::optional<int> id, PeerAddress sender) {
    if (limiter.admit(sender)) {
        log->unhandledMessage(id, sender);
    }
}

void MatchServer::kick(PeerAddress address, LeaveReason reason) {
    if (players.slotOf(address) >= 0) {
        kicked[nextKicked] = {address, reason};
        nextKicked = (nextKicked + 1) % kicked.size();
    }
    facade.kick(address);
}

LeaveReason MatchServer::kickReason(PeerAddress address, LeaveReason otherwise) {
    for (Kicked& entry : kicked) {
        if (entry.address == address) {
            entry.address = UnassignedAddress;
            return entry.reason;
        }
    }
    return otherwise;
}

void MatchServer::join(PeerAddress address) {
    // One slot per address. A client restarting on its old port rejoins at the transport level,
    // which has already welcomed it again (Rejoined); a second slot would be a ghost that no
    // leave frees, and repeated announcements could take every slot.
    if (players.slotOf(address) >= 0) {
        return;
    }
    if (joinsRefused) {
        facade.kick(address);
        return;
    }
    const int slot = players.lowestFreeSlot();
    if (slot < 0) {
        return;
    }
    log->playerJoined(slot, address);
    players.occupy(slot, std::make_unique<Player>(address, slot, facade, clock), address);
    players.at(slot)->sendWelcome(settings.mapName, players);
    writeJoinAnnouncement(outBuffer, slot);
    sendGameMessage(facade, outBuffer, OutgoingMessage::JoinAnnouncement, address);
}

void MatchServer::rejoin(PeerAddress address) {
    const int slot = players.slotOf(address);
    if (slot < 0) {
        return;
    }
    log->playerRejoined(slot, address);
    players.at(slot)->sendWelcome(settings.mapName, players);
}

void MatchServer::leave(PeerAddress address, LeaveReason reason) {
    log->departureNotice(address);
    const int slot = players.slotOf(address);
    if (slot < 0) {
        return;
    }
    // Relays held for the tick go first: after its PlayerLeft, a player's slot may be taken by
    // another, and no receiver should see a move of the one who left.
    relays.release();
    players.release(slot);
    log->playerLeft(slot, address, kickReason(address, reason), players.playerCount());
    if (players.playerCount() == 0) {
        return;
    }
    writePlayerLeft(outBuffer, slot);
    sendGameMessage(facade, outBuffer, OutgoingMessage::PlayerLeft, address);
}
