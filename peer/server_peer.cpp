#include "peer/server_peer.h"

#include <cstring>
#include <vector>

#include "peer/mersenne_twister.h"
#include "peer/wire_bytes.h"

namespace {
// Goes out in place of a round trip of -1.
constexpr std::uint8_t ListingRoundTripEmpty[2] = {0xFF, 0xFF};
// Two message ids and three 32-bit fields: 1 + 4 + 1 + 4 + 4.
constexpr int SeedUpdateLength = 14;
constexpr int AddressAndPortBytes = 6;
}  // namespace

ServerPeer::ServerPeer(const TimeSource* timeSource) : Peer(timeSource) {}

// The threads stop before this object's part is destroyed, so none of them can reach an
// overriding operation of an object that is half gone.
ServerPeer::~ServerPeer() {
    Peer::shutdown();
}

bool ServerPeer::start(std::uint16_t maxConnections, std::uint32_t /*unused*/, bool busyUpdate,
                       std::uint16_t port) {
    const bool started = Peer::start(maxConnections, port, busyUpdate ? 1 : 0);
    // After the Peer's start, which lowers the limit to the table size: every slot is open to
    // joining systems.
    Peer::setMaxIncoming(maxConnections);
    seedProcessGenerator(nowMs());
    currentSeed_ = drawOddSeed();
    nextSeed_ = drawOddSeed();
    return started;
}

bool ServerPeer::startDriven(std::uint16_t maxConnections, PeerAddress own, ::DatagramSink& sink) {
    const bool started = Peer::startDriven(maxConnections, own, sink);
    Peer::setMaxIncoming(maxConnections);
    seedProcessGenerator(nowMs());
    currentSeed_ = drawOddSeed();
    nextSeed_ = drawOddSeed();
    return started;
}

// Null removes the password, whereas a text without characters still passes a length of 1 for its
// zero byte; the two are different requests.
void ServerPeer::setPassword(const char* text) {
    if (text == nullptr) {
        setIncomingPassword(nullptr, 0);
        return;
    }
    // The text and its terminating zero, cut to 19 characters.
    std::uint8_t password[MaxPasswordCharacters + 1] = {};
    // strnlen looks at no more than 19 characters, and the zero-filled array supplies the
    // terminator. A text of 25 characters gives 19 here and a password length of 20; "abc" gives 3
    // and 4.
    const std::size_t characters = strnlen(text, MaxPasswordCharacters);
    std::memcpy(password, text, characters);
    setIncomingPassword(password, static_cast<std::int32_t>(characters + 1));
}

bool ServerPeer::hasPassword() {
    return passwordLength() > 0;
}

InboundMessage* ServerPeer::nextMessage() {
    InboundMessage* message = Peer::nextMessage();
    const bool newcomer = message != nullptr && message->byteLength >= 1 &&
                          message->data[0] == MessageId::NewConnection;
    const std::uint32_t now = nowMs();
    if (periodicPingEnabled()) {
        // A newcomer gets a listing of its own without moving the timer; one that falls due
        // at that moment goes to the newcomer alone.
        const bool due = listingTimer_.fire(now, ListingIntervalMs) || newcomer;
        if (due) {
            sendListing(newcomer ? message : nullptr);
        }
    }
    if (seedBroadcast_) {
        const bool due = seedTimer_.fire(now, SeedIntervalMs) || newcomer;
        if (due) {
            sendSeeds(newcomer ? message : nullptr);
        }
    }
    if (message != nullptr && message->byteLength >= 1) {
        relay(*message);
    }
    return message;
}

// A null newcomer means everyone. The message takes 1 + 8 bytes per entry, at most 257.
void ServerPeer::sendListing(const InboundMessage* newcomer) {
    BitBuffer listing;
    listing.writeUint8(MessageId::ConnectionListing);
    int entries = 0;
    const std::int32_t slotCount = getMaximumPeers();
    // The cap counts entries, not slots visited: with only slots 0, 3 and 7 in use, the loop
    // passes the gaps and writes three entries.
    for (std::int32_t i = 0; i < slotCount && entries < MaxListingEntries; ++i) {
        PeerAddress address;
        // Declared inside the loop so that no slot inherits the round trip of the one before it.
        std::int16_t roundTrip = -1;
        if (!readSlot(i, address, roundTrip)) {
            continue;
        }
        std::uint8_t entry[8];
        // The address is copied as it lies in memory, while the port and round trip are put in a
        // fixed byte order.
        std::memcpy(entry, &address.binaryAddress, 4);
        writeLe16(entry + 4, address.port);
        if (roundTrip == -1) {
            std::memcpy(entry + 6, ListingRoundTripEmpty, 2);
        } else {
            // The cast keeps the bits and only satisfies the unsigned parameter. A round trip of
            // 300 (0x012C) is written as 0x2C, 0x01.
            writeLe16(entry + 6, static_cast<std::uint16_t>(roundTrip));
        }
        listing.writeBytes(entry, sizeof entry);
        ++entries;
    }
    // With nobody to list, a message holding just the id is not sent.
    if (entries == 0) {
        return;
    }
    // The address has two meanings: without broadcast it is the receiver, with broadcast it is the
    // one system left out. UnassignedAddress in the second call therefore leaves out nobody.
    if (newcomer != nullptr) {
        sendBuffer(listing, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, newcomer->sender,
                   false, false);
    } else {
        sendBuffer(listing, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, UnassignedAddress,
                   true, false);
    }
}

void ServerPeer::sendSeeds(const InboundMessage* newcomer) {
    currentSeed_ = nextSeed_;
    nextSeed_ = drawOddSeed();
    std::uint8_t update[SeedUpdateLength] = {MessageId::Timestamp};
    writeLe32(update + 1, nowMs());
    update[5] = MessageId::RandomSeedUpdate;
    writeLe32(update + 6, currentSeed_);
    writeLe32(update + 10, nextSeed_);
    const PeerAddress target = newcomer != nullptr ? newcomer->sender : UnassignedAddress;
    sendBytes(update, SeedUpdateLength, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, target,
              newcomer == nullptr, false);
}

// Expects at least one byte, which nextMessage checks. Messages of other kinds pass by without a
// relay and simply reach the caller.
void ServerPeer::relay(const InboundMessage& message) {
    switch (message.data[0]) {
        case MessageId::StaticData:
            // The limit applies to the content without the id byte, but the tail is the message as
            // received, id included. An 11-byte message is checked as 10 and leaves as 7 + 11 = 18
            // bytes. An oversized one is not relayed, yet nextMessage still returns it.
            if (message.byteLength - 1 <= MaxStaticDataBytes) {
                sendAbout(MessageId::RelayedStaticData, message.sender, message.data.get(),
                          message.byteLength, message.sender);
            }
            break;
        case MessageId::LeaveNotice:
            sendAbout(MessageId::RelayedLeave, message.sender, nullptr, 0, message.sender);
            break;
        case MessageId::ConnectionDropped:
        case MessageId::NewConnection:
            sendAbout(MessageId::RelayedConnectionChange, message.sender, nullptr, 0,
                      message.sender);
            break;
        default:
            break;
    }
}

// Subject and excluded are separate because relayStaticData may leave out a system other than the
// one described; relay passes the same address for both.
void ServerPeer::sendAbout(std::uint8_t id, PeerAddress subject, const std::uint8_t* tail,
                           std::int32_t tailLength, PeerAddress excluded) {
    std::uint8_t head[1 + AddressAndPortBytes] = {id};
    std::memcpy(head + 1, &subject.binaryAddress, 4);
    writeLe16(head + 5, subject.port);
    BitBuffer message;
    message.writeBytes(head, sizeof head);
    // Without a tail the message is just the 7-byte head, as for departures and connection
    // changes.
    if (tail != nullptr && tailLength > 0) {
        message.writeBytes(tail, tailLength);
    }
    sendBuffer(message, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, excluded, true, false);
}

// Works on its own copy of the bytes and sends nothing when no copy can be had. An empty copy
// still goes out, as a bare head.
void ServerPeer::relayStaticData(PeerAddress source, PeerAddress excluded) {
    std::vector<std::uint8_t> staticData;
    if (!copyRemoteStaticData(source, staticData)) {
        return;
    }
    sendAbout(MessageId::RelayedStaticData, source, staticData.data(),
              static_cast<std::int32_t>(staticData.size()), excluded);
}

// Passing no array asks the Peer for the number alone.
std::uint16_t ServerPeer::getConnectionCount() {
    std::uint16_t count = 0;
    listConnections(nullptr, count);
    return count;
}

void ServerPeer::describeAddress(PeerAddress address, char* text, std::uint16_t& port) {
    if (text != nullptr) {
        std::strncpy(text, addressToText(address), 16);
        text[15] = '\0';
    }
    port = address.port;
}

void ServerPeer::kick(PeerAddress address) {
    dropConnection(address, true);
}

bool ServerPeer::isConnected(PeerAddress address) {
    return isConnectedTo(address);
}

std::uint32_t ServerPeer::getRandomSeed() {
    return currentSeed_;
}
void ServerPeer::startSeedBroadcast() {
    seedBroadcast_ = true;
}
void ServerPeer::stopSeedBroadcast() {
    seedBroadcast_ = false;
}
void ServerPeer::startPeriodicPing() {
    setPeriodicPing(true);
}
void ServerPeer::stopPeriodicPing() {
    setPeriodicPing(false);
}
void ServerPeer::setRelayFlag(bool enabled) {
    relayFlag_ = enabled;
}

// The server's own data is kept like any other system's, under its own address.
BitBuffer* ServerPeer::getServerStaticData() {
    return Peer::getStaticData(getOwnAddress());
}

void ServerPeer::setServerStaticData(const std::uint8_t* bytes, std::int32_t length) {
    Peer::setStaticData(getOwnAddress(), bytes, length);
}

// The message is only read here, so the caller still has to release it.
bool ServerPeer::handleRemoteCall(InboundMessage* message) {
    if (message == nullptr || message->data == nullptr) {
        return false;
    }
    return runRemoteCall(message->data.get(), message->byteLength, message->sender);
}

// The Peer's version takes one more argument, which is fixed to false here and in callProcedure.
bool ServerPeer::callProcedureWithBuffer(const char* name, const BitBuffer* arguments,
                                         SendPriority priority, DeliveryMode mode,
                                         std::uint8_t channel, PeerAddress target, bool broadcast) {
    return Peer::callProcedureWithBuffer(name, arguments, priority, mode, channel, target,
                                         broadcast, false);
}

bool ServerPeer::callProcedure(const char* name, const std::uint8_t* arguments,
                               std::int32_t bitLength, SendPriority priority, DeliveryMode mode,
                               std::uint8_t channel, PeerAddress target, bool broadcast) {
    return Peer::callProcedure(name, arguments, bitLength, priority, mode, channel, target,
                               broadcast, false);
}

// --- Plain forwarding to the Peer part ---

void ServerPeer::shutdown() {
    // These forwards are required although Peer has the same functions: one base's function does
    // not implement a pure virtual of the other, so the class would stay abstract. The Peer::
    // prefix keeps each from calling itself.
    Peer::shutdown();
}

bool ServerPeer::sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                            std::uint8_t channel, PeerAddress target, bool broadcast, bool digest) {
    return Peer::sendBuffer(message, priority, mode, channel, target, broadcast, digest);
}

bool ServerPeer::sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                           DeliveryMode mode, std::uint8_t channel, PeerAddress target,
                           bool broadcast, bool digest) {
    return Peer::sendBytes(bytes, length, priority, mode, channel, target, broadcast, digest);
}

void ServerPeer::releaseMessage(InboundMessage* message) {
    Peer::releaseMessage(message);
}
// Call this after starting: both start variants overwrite the limit with maxConnections.
void ServerPeer::setMaxIncoming(std::uint16_t value) {
    Peer::setMaxIncoming(value);
}
std::uint16_t ServerPeer::getMaxIncoming() {
    return Peer::getMaxIncoming();
}
void ServerPeer::ping(PeerAddress address) {
    Peer::ping(address);
}

std::int32_t ServerPeer::getAverageRoundTrip(PeerAddress address) {
    return Peer::getAverageRoundTrip(address);
}

std::int32_t ServerPeer::getLastRoundTrip(PeerAddress address) {
    return Peer::getLastRoundTrip(address);
}

std::int32_t ServerPeer::getLowestRoundTrip(PeerAddress address) {
    return Peer::getLowestRoundTrip(address);
}

bool ServerPeer::isRunning() {
    return Peer::isRunning();
}

void ServerPeer::registerSharedBlock(std::uint8_t group, void* block, std::uint16_t size,
                                     bool watched, BlockCompare compare, std::uint16_t key) {
    Peer::registerSharedBlock(group, block, size, watched, compare, key);
}

void ServerPeer::unregisterSharedBlock(std::uint8_t group, std::uint16_t key) {
    Peer::unregisterSharedBlock(group, key);
}

void ServerPeer::clearSharedBlocks() {
    Peer::clearSharedBlocks();
}

bool ServerPeer::buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) {
    return Peer::buildCodeTree(frequencies, forIncoming);
}

bool ServerPeer::deleteCodeTree(bool forIncoming) {
    return Peer::deleteCodeTree(forIncoming);
}

void ServerPeer::registerProcedure(const char* name, RemoteProcedure procedure) {
    Peer::registerProcedure(name, procedure);
}

void ServerPeer::unregisterProcedure(const char* name) {
    Peer::unregisterProcedure(name);
}
void ServerPeer::setByteCounting(bool enabled) {
    Peer::setByteCounting(enabled);
}

bool ServerPeer::getByteFrequencies(std::uint32_t* frequencies) {
    return Peer::getByteFrequencies(frequencies);
}

float ServerPeer::getOutgoingRatio() {
    return Peer::getOutgoingRatio();
}
float ServerPeer::getIncomingRatio() {
    return Peer::getIncomingRatio();
}
void ServerPeer::sendStaticData(PeerAddress address) {
    Peer::sendStaticData(address);
}
BitBuffer* ServerPeer::getStaticData(PeerAddress address) {
    return Peer::getStaticData(address);
}

void ServerPeer::setStaticData(PeerAddress address, const std::uint8_t* bytes,
                               std::int32_t length) {
    Peer::setStaticData(address, bytes, length);
}

std::int32_t ServerPeer::getLocalAddressCount() {
    return Peer::getLocalAddressCount();
}

const char* ServerPeer::getLocalAddressText(std::uint32_t index) {
    return Peer::getLocalAddressText(index);
}

// If nextMessage hands the message out again, it goes through the newcomer test and relay once
// more.
void ServerPeer::requeueMessage(InboundMessage* message) {
    Peer::requeueMessage(message);
}
std::int32_t ServerPeer::slotOfAddress(PeerAddress address) {
    return Peer::slotOfAddress(address);
}
PeerAddress ServerPeer::addressOfSlot(std::int32_t index) {
    return Peer::addressOfSlot(index);
}
bool ServerPeer::setDatagramLimit(std::int32_t byteCount) {
    return Peer::setDatagramLimit(byteCount);
}
std::int32_t ServerPeer::getDatagramLimit() {
    return Peer::getDatagramLimit();
}
double ServerPeer::getAverageResendRatio() {
    return Peer::getAverageResendRatio();
}
std::int32_t ServerPeer::getEnvelopesSent() {
    return Peer::getEnvelopesSent();
}
std::int32_t ServerPeer::getDatagramsSent() {
    return Peer::getDatagramsSent();
}
std::int32_t ServerPeer::getEnvelopesResent() {
    return Peer::getEnvelopesResent();
}
std::int32_t ServerPeer::getEnvelopesReceived() {
    return Peer::getEnvelopesReceived();
}
std::int32_t ServerPeer::getBytesSent() {
    return Peer::getBytesSent();
}
std::int32_t ServerPeer::getBytesReceived() {
    return Peer::getBytesReceived();
}
std::int32_t ServerPeer::getAwaitingAcknowledgement() {
    return Peer::getAwaitingAcknowledgement();
}
std::int32_t ServerPeer::getBytesSentLastSecond() {
    return Peer::getBytesSentLastSecond();
}
std::int32_t ServerPeer::getBytesReceivedLastSecond() {
    return Peer::getBytesReceivedLastSecond();
}
std::int32_t ServerPeer::getWindowTotal() {
    return Peer::getWindowTotal();
}
std::int32_t ServerPeer::getQueuedForSending() {
    return Peer::getQueuedForSending();
}
std::uint32_t ServerPeer::getConnectionAge(PeerAddress address) {
    return Peer::getConnectionAge(address);
}
