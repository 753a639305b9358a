/*
 * Counts the messages the game takes and gives their identifiers readable names. nextMessage draws
 * from the wrapped transport, has dispatchIdentifier find the byte the message is dispatched on,
 * and raises that identifier's counter before it hands the same pointer on. messageKindName works
 * on the same numbers and turns one back into a word.
 */
#include "server/operations/tallying_transport.h"

#include "game/game_messages.h"

InboundMessage* TallyingTransport::nextMessage() {
    InboundMessage* message = inner->nextMessage();
    if (message != nullptr) {
        const int id = dispatchIdentifier(*message);
        // A message without an identifier is still handed on, just uncounted; -1 would turn into a
        // huge index in the cast.
        if (id >= 0) {
            ++byKind[static_cast<std::size_t>(id)];
        }
    }
    return message;
}

int dispatchIdentifier(const InboundMessage& message) {
    if (message.data == nullptr || message.byteLength <= 0) {
        return -1;
    }
    const std::uint8_t first = message.data[0];
    if (first != MessageId::Timestamp) {
        return first;
    }
    if (message.byteLength <= MessageId::TimestampPrefixBytes) {
        return -1;
    }
    return message.data[MessageId::TimestampPrefixBytes];
}

const char* messageKindName(int id) {
    // The position is the identifier, so "unknown" holds place 11 and keeps Timestamp at 12.
    static constexpr const char* transportNames[] = {
        "PingRequest",
        "PingReply",
        "StaticDataRequest",
        "JoinRequest",
        "MemorySyncUpdate",
        "RemoteCall",
        "RelayedStaticData",
        "ConnectionListing",
        "RandomSeedUpdate",
        "RelayedLeave",
        "RelayedConnectionChange",
        "unknown",
        "Timestamp",
        "JoinAccepted",
        "Rejoined",
        "NewConnection",
        "NoFreeSlots",
        "LeaveNotice",
        "ConnectionDropped",
        "StaticData",
        "WrongPassword",
        "TamperedMessage",
        "PortUnreachable",
    };
    static constexpr const char* gameNames[] = {
        "MapName",        "PlayerState",  "Dropped",    "PlayerLeft", "PlayerPresent", "Fire",
        "AssignedNumber", "PlayerKilled", "PlayerHurt", "Respawn",    "ScoreUpdate",
    };
    constexpr int transportCount = std::size(transportNames);
    constexpr int gameCount = std::size(gameNames);
    if (id >= 0 && id < transportCount) {
        return transportNames[id];
    }
    // Game names count from MapName: MapName + 3 gives "PlayerLeft".
    const int gameIndex = id - GameMessageId::MapName;
    if (gameIndex >= 0 && gameIndex < gameCount) {
        return gameNames[gameIndex];
    }
    return "unknown";
}
