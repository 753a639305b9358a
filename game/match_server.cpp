#include "game/match_server.h"

#include "game/game_messages.h"

MatchServer::MatchServer(MatchTransport& transport, const TimeSource& timeSource,
                         std::ostream& progress)
    : facade(transport), clock(timeSource), out(progress), world(players, transport, timeSource) {}

bool MatchServer::start(const ServerConfig& config) {
    settings = config;
    if (!facade.start(MaxConnections, 0, false, settings.port)) {
        return false;
    }
    out << "Server started, map: " << settings.mapName << ", listening on port: " << settings.port
        << std::endl;
    return true;
}

void MatchServer::handleMessages() {
    while (InboundMessage* message = facade.nextMessage()) {
        dispatch(*message);
        facade.releaseMessage(message);
    }
}

void MatchServer::step() {
    world.step();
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
        out << "Unhandled type " << std::endl;
        return;
    }
    std::uint8_t id = bytes[0];
    if (id == MessageId::Timestamp) {
        if (bytes.size() <= MessageId::TimestampPrefixBytes) {
            // A prefix cut short carries no identifier of its own.
            out << "Unhandled type " << static_cast<int>(id) << std::endl;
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
        case MessageId::ConnectionDropped:
        case MessageId::PortUnreachable:
            leave(sender);
            return;
        case MessageId::TamperedMessage:
            // Nothing more of that connection can be trusted or will be taken; the departure
            // comes back as a ConnectionDropped and is handled as any other.
            facade.kick(sender);
            return;
        case GameMessageId::PlayerState:
            if (Player* player = players.at(players.slotOf(sender))) {
                player->relayState(bytes);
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
            out << "Unhandled type " << static_cast<int>(id) << std::endl;
            return;
    }
}

void MatchServer::join(PeerAddress address) {
    // One slot per address. A client restarting on its old port rejoins at the transport level,
    // which has already welcomed it again (Rejoined); a second slot would be a ghost that no
    // leave frees, and repeated announcements could take every slot.
    if (players.slotOf(address) >= 0) {
        return;
    }
    const int slot = players.lowestFreeSlot();
    if (slot < 0) {
        return;
    }
    out << "player connected, assigned number " << slot << std::endl;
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
    out << "player " << slot << " reconnected" << std::endl;
    players.at(slot)->sendWelcome(settings.mapName, players);
}

void MatchServer::leave(PeerAddress address) {
    out << "diconnect notification" << std::endl;
    const int slot = players.slotOf(address);
    if (slot < 0) {
        return;
    }
    out << "Connection lost to player " << slot << std::endl;
    players.release(slot);
    if (players.playerCount() == 0) {
        out << "no players left" << std::endl;
        return;
    }
    writePlayerLeft(outBuffer, slot);
    sendGameMessage(facade, outBuffer, OutgoingMessage::PlayerLeft, address);
}
