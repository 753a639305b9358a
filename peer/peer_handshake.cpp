// Joining and being joined, refusals, round trips and clock offsets, static data, leaving.
//
// Raw datagrams of the join handshake (outside any delivery layer):
//   JoinRequest   3, then the password bytes (none for an empty password)
//   JoinAccepted  11 bytes: 13 | acceptor's own port (2) | joiner's address as seen (4, network
//                 order) | joiner's port as seen (2) | 2 reserved. The joiner addresses the
//                 connection to the datagram's source, not to the carried port.
//   refusals      one byte: NoFreeSlots 16, LeaveNotice 17, WrongPassword 20
// Control messages through the connection (all multi-byte fields low byte first):
//   PingRequest   0 | sender time (4) | 4 bytes the answerer fills          BestEffort
//   PingReply     1 | echoed sender time (4) | answerer time (4)            BestEffort
//   NewConnection 15 | acceptor as the joiner sees it: address (4), port (2), 2 reserved
//   StaticData    19 | the sender's static data

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"
#include "peer/wire_bytes.h"

namespace {
constexpr std::uint32_t RejoinSilenceMs = 5000;
constexpr int JoinAcceptedLength = 11;
constexpr int ControlLength = 9;
constexpr std::int32_t MaxAcceptedRoundTripMs = 1200;
}  // namespace

// --- Receive thread: datagrams ---

void Peer::dispatchDatagram(PeerAddress sender, const std::uint8_t* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) {
        return;
    }
    RemoteConnection* slot = findSlot(sender);
    if (slot != nullptr) {
        // A known system that has been silent and asks again restarted or lost its connection.
        const bool asksAgain = bytes[0] == MessageId::JoinRequest && passwordMatches(bytes, length);
        bool newEnvelopes = false;
        bool handled = false;
        bool repeatAcceptance = false;
        std::uint32_t dueInMs = 0;
        {
            std::lock_guard<Mutex> guard(slot->lock);
            if (slot->address() != sender) {
                return;  // dropped meanwhile
            }
            const std::uint32_t now = nowMs();
            slot->lastHeardAt.store(now);
            if (asksAgain &&
                (slot->awaitingConfirmation.load() || slot->awaitingRejoinConfirmation.load()) &&
                now - slot->connectedAt.load() <= RejoinSilenceMs) {
                // The same request again (a joiner or rejoiner repeats it until it hears the
                // acceptance, which may have been lost): no rejoin, just the acceptance once
                // more, from which the joiner's time to confirm starts again.
                repeatAcceptance = true;
            } else if (!asksAgain || now - slot->delivery.lastReceiveAt() <= RejoinSilenceMs) {
                if (asksAgain) {
                    // Too soon for a rejoin: a client that restarted on its old port asks at
                    // once, and one that asks only once (the classic timing sends a request
                    // once) would never be answered. The rejoin is held for the update pass.
                    slot->heldRejoinAt.store(now);
                    slot->rejoinHeld.store(true);
                }
                const std::uint32_t envelopesBefore = slot->delivery.envelopesReceived();
                slot->delivery.handleDatagram(bytes, length);
                newEnvelopes = slot->delivery.envelopesReceived() != envelopesBefore;
                if (newEnvelopes) {
                    // It heard the acceptance: a joiner's first envelopes (NewConnection, its
                    // ping) follow it within a round trip.
                    slot->awaitingConfirmation.store(false);
                    slot->awaitingRejoinConfirmation.store(false);
                }
                // What the datagram lets out goes at once: pressing acknowledgements, and
                // messages that its acknowledgements made room for in the window.
                slot->delivery.update(*this, sender, datagramLimit.load());
                dueInMs = slot->delivery.msUntilWork();
                handled = true;
            }
        }
        if (handled) {
            // What the datagram completed is handed over by this thread, at once. Its
            // acknowledgements go when the socket runs dry (onCaughtUp, or receiveCaughtUp from
            // a caller that drives the peer), shared by every datagram that arrived together;
            // the update thread only needs waking for what falls due before it would wake by
            // itself.
            if (newEnvelopes) {
                harvest(*slot, sender, receiveWorkBuffer);
                answerWhenCaughtUp(*slot);
                if (network == nullptr) {
                    return;
                }
            }
            wakeUpdate(dueInMs);
            return;
        }
        // A repeat or a rejoin is answered as a join is: within the address's budget.
        if (!withinJoinBudget(sender)) {
            return;
        }
        if (!repeatAcceptance) {
            acceptRejoin(sender, *slot);
        } else if (restartSlot(*slot, sender, false) && !sendAcceptance(sender)) {
            dropConnection(sender, false);
        }
        return;
    }
    if (bytes[0] == MessageId::JoinRequest) {
        if (!withinJoinBudget(sender)) {
            return;  // dropped unanswered, as if lost
        }
        if (passwordMatches(bytes, length)) {
            acceptJoin(sender);
        } else {
            sendRawByte(MessageId::WrongPassword, sender);
        }
        return;
    }
    if (bytes[0] == MessageId::JoinAccepted && length == JoinAcceptedLength) {
        acceptJoinAccepted(sender, bytes);
    }
    // Anything else from a stranger, the raw refusals included, is ignored.
}

bool Peer::passwordMatches(const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard<Mutex> guard(incomingPasswordLock);
    const std::int32_t expected = incomingPassword.bytesUsed();
    if (length - 1 != expected) {
        return false;
    }
    // Every byte is compared whatever the earlier ones gave, so the time taken does not tell a
    // guesser how much of the password was right.
    const std::uint8_t* password = incomingPassword.data();
    std::uint8_t difference = 0;
    for (std::int32_t i = 0; i < expected; ++i) {
        difference = static_cast<std::uint8_t>(difference | (bytes[i + 1] ^ password[i]));
    }
    return difference == 0;
}

bool Peer::withinJoinBudget(PeerAddress sender) {
    const std::uint32_t now = nowMs();
    std::lock_guard<Mutex> guard(joinBudgetLock);
    return joinBudget.take(sender.binaryAddress, now);
}

void Peer::acceptJoin(PeerAddress sender) {
    RemoteConnection* slot =
        countIncoming() < maxIncoming.load() ? assignSlot(sender, false) : nullptr;
    if (slot == nullptr) {
        // A full table may be full of requests that nobody followed up, perhaps sent from
        // forged addresses or from the many ports of one: one of them may give way.
        slot = takeOverUnconfirmed(sender);
    }
    if (slot == nullptr) {
        sendRawByte(MessageId::NoFreeSlots, sender);
        return;
    }
    if (!sendAcceptance(sender)) {
        dropConnection(sender, false);
    }
}

void Peer::answerHeldRejoin(RemoteConnection& slot, PeerAddress address, std::uint32_t now) {
    if (!slot.rejoinHeld.load()) {
        return;
    }
    {
        std::lock_guard<Mutex> guard(slot.lock);
        if (slot.address() != address) {
            return;
        }
        if (now - slot.heldRejoinAt.load() > RequestLifetimeMs) {
            slot.rejoinHeld.store(false);  // the joiner has given that request up
            return;
        }
        if (now - slot.delivery.lastReceiveAt() <= RejoinSilenceMs) {
            return;  // the old connection may still speak; its silence decides
        }
        slot.rejoinHeld.store(false);
    }
    if (withinJoinBudget(address)) {
        acceptRejoin(address, slot);
    }
}

void Peer::acceptRejoin(PeerAddress sender, RemoteConnection& slot) {
    slot.rejoinHeld.store(false);  // answered now
    // The asker's slot is among those taken and it takes no other, so a full table is no reason
    // to refuse it; only a slot this peer opened itself becomes an incoming one here.
    if (slot.isOutgoing.load() && countIncoming() >= maxIncoming.load()) {
        sendRawByte(MessageId::NoFreeSlots, sender);
        return;
    }
    if (!restartSlot(slot, sender, true)) {
        acceptJoin(sender);  // freed meanwhile: a join like any other
        return;
    }
    // Told once per rejoin: until the rejoiner's first envelope, its repeats of the request are
    // answered as repeats.
    slot.awaitingRejoinConfirmation.store(true);
    queueLocal(MessageId::Rejoined, sender);
    if (!sendAcceptance(sender)) {
        dropConnection(sender, false);
    }
}

bool Peer::sendAcceptance(PeerAddress joiner) {
    std::uint8_t accepted[JoinAcceptedLength] = {MessageId::JoinAccepted};
    writeLe16(accepted + 1, ownAddress.port);
    writeRawAddress(accepted + 3, joiner);  // address, port and two reserved bytes
    return transmit(accepted, JoinAcceptedLength, joiner) == 0;
}

void Peer::acceptJoinAccepted(PeerAddress sender, const std::uint8_t* bytes) {
    if (!takeMatchingRequest(sender)) {
        return;  // nobody here asked this system
    }
    // The acceptance carries the acceptor's own port (bytes 1-2), but behind a port mapping
    // that is not where it can be reached: the connection goes to where the answer came from,
    // the address the request was sent to.
    const PeerAddress acceptor = sender;
    RemoteConnection* slot = assignSlot(acceptor, true);
    if (slot == nullptr) {
        sendRawByte(MessageId::LeaveNotice, acceptor);
        return;
    }
    {
        std::lock_guard<Mutex> guard(slot->lock);
        slot->externalAddress = readRawAddress(bytes + 3);
    }
    queueLocal(MessageId::JoinAccepted, acceptor);
    sendNewConnection(acceptor);
    sendStaticData(acceptor);
    ping(acceptor);
}

bool Peer::restartSlot(RemoteConnection& slot, PeerAddress sender, bool remoteStartedOver) {
    std::lock_guard<Mutex> guard(slot.lock);
    if (slot.address() != sender) {
        return false;
    }
    // A joiner that had not confirmed yet gets the full time again from this acceptance.
    resetSlot(slot, false);
    if (remoteStartedOver) {
        // Only a system without a connection asks to join, so the rejoiner's side is a new one
        // (typically its process restarted on the old port) that numbers everything from 0
        // again: what the delivery layer knows of the old side's messages would have it drop
        // the new side's as repeats or stale. The layer's own numbering goes on, and what it
        // has queued or awaiting acknowledgement goes to the new side.
        slot.delivery.resetForRestartedRemote();
    }
    return true;
}

bool Peer::takeMatchingRequest(PeerAddress sender) {
    const std::uint32_t now = nowMs();
    std::lock_guard<Mutex> guard(requestListLock);
    for (int position = 0; position < requestList.size();) {
        const ConnectionRequestRecord& entry = requestList[position];
        if (entry.address == sender.binaryAddress && entry.port == sender.port) {
            requestList.removeAt(position);
            return true;
        }
        if (now - entry.requestTime > rules.joinRequestLifetimeMs) {
            requestList.removeAt(position);  // the next entry moves into this position
        } else {
            ++position;
        }
    }
    return false;
}

void Peer::sendRawByte(std::uint8_t id, PeerAddress to) {
    transmit(&id, 1, to);
}

void Peer::sendNewConnection(PeerAddress to) {
    std::uint8_t message[ControlLength] = {MessageId::NewConnection};
    writeRawAddress(message + 1, to);
    sendBytes(message, ControlLength, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, to, false,
              false);
}

// --- Application thread: joining another peer ---

bool Peer::connectTo(const char* host, std::uint16_t port, const std::uint8_t* password,
                     std::int32_t length) {
    if (host == nullptr || (socket.load() == InvalidSocket && network == nullptr) || !isRunning()) {
        return false;
    }
    if (!hasFreeSlot()) {
        return false;
    }
    {
        std::lock_guard<Mutex> guard(outgoingPasswordLock);
        outgoingPassword.reset();
        if (password != nullptr && length > 0) {
            outgoingPassword.writeBytes(password, length);
        }
    }
    std::string dotted = host;
    if (!(host[0] >= '0' && host[0] <= '2')) {
        const char* resolved = UdpSocket::resolveHostAddress(host);
        if (resolved == nullptr) {
            return false;
        }
        dotted = resolved;
    }
    if ((dotted == "127.0.0.1" || dotted == "0.0.0.0") && port == ownAddress.port) {
        if (countIncoming() + 1 <= maxIncoming.load()) {
            // Joining itself needs no handshake: the peer is its own acceptor.
            if (assignSlot(ownAddress, true) == nullptr) {
                return false;
            }
            sendNewConnection(ownAddress);
            return true;
        }
        queueLocal(MessageId::NoFreeSlots, ownAddress);  // and the request goes out anyway
    }
    return sendJoinRequest(dotted.c_str(), port);
}

bool Peer::sendJoinRequest(const char* dotted, std::uint16_t port) {
    const std::uint32_t address = UdpSocket::parseAddress(dotted);
    {
        const std::uint32_t now = nowMs();
        std::lock_guard<Mutex> guard(requestListLock);
        requestList.push(ConnectionRequestRecord{address, port, now, now});
    }
    const int result = transmitJoinRequest(PeerAddress{address, port});
    if (result == PortUnreachableError) {
        queueLocal(MessageId::PortUnreachable, PeerAddress{address, port});
        // The socket is done for: its receive fails from now on, and the receive thread stops
        // the peer and closes it.
        UdpSocket::stopReceiving(socket.load());
        std::lock_guard<Mutex> guard(requestListLock);
        requestList.pop();
    }
    return result == 0;
}

int Peer::transmitJoinRequest(PeerAddress to) {
    BitBuffer request;
    request.writeUint8(MessageId::JoinRequest);
    {
        std::lock_guard<Mutex> guard(outgoingPasswordLock);
        if (outgoingPassword.bytesUsed() > 0) {
            request.writeBytes(outgoingPassword.data(), outgoingPassword.bytesUsed());
        }
    }
    return transmit(request.data(), request.bytesUsed(), to);
}

void Peer::repeatJoinRequests(std::uint32_t now) {
    if (rules.joinRepeatIntervalMs == 0) {
        return;  // one request
    }
    std::vector<PeerAddress> due;
    {
        std::lock_guard<Mutex> guard(requestListLock);
        for (int position = 0; position < requestList.size();) {
            ConnectionRequestRecord& entry = requestList[position];
            if (now - entry.requestTime > rules.joinRequestLifetimeMs) {
                requestList.removeAt(position);  // the next entry moves into this position
                continue;
            }
            if (now - entry.lastSentAt >= rules.joinRepeatIntervalMs) {
                entry.lastSentAt = now;
                due.push_back(PeerAddress{entry.address, entry.port});
            }
            ++position;
        }
    }
    for (const PeerAddress to : due) {
        transmitJoinRequest(to);
    }
}

// --- Round trips and clock offsets ---

void Peer::ping(PeerAddress address) {
    if (!isRunning()) {
        return;
    }
    std::uint8_t request[ControlLength] = {MessageId::PingRequest};
    writeLe32(request + 1, nowMs());
    sendRoundTripProbe(request, ControlLength, address);
}

void Peer::onPingRequest(PeerAddress sender, std::uint8_t* data) {
    data[0] = MessageId::PingReply;
    writeLe32(data + 5, nowMs());
    sendRoundTripProbe(data, ControlLength, sender);
}

void Peer::onPingReply(RemoteConnection& slot, PeerAddress sender, const std::uint8_t* data) {
    const std::uint32_t sentAt = readLe32(data + 1);
    const std::uint32_t answeredAt = readLe32(data + 5);
    const auto roundTrip = static_cast<std::int32_t>(nowMs() - sentAt);
    // A time from the future or beyond what a sample holds is no measurement.
    if (roundTrip < 0 || roundTrip > INT16_MAX) {
        return;
    }
    std::lock_guard<Mutex> guard(slot.lock);
    if (slot.address() != sender) {
        return;
    }
    // A round trip longer than the connection has existed measured something else (a request
    // of an earlier connection, or a made-up time).
    if (roundTrip > static_cast<std::int32_t>(nowMs() - slot.connectedAt.load())) {
        return;
    }
    PingSample& sample = slot.pingSamples[slot.pingIndex];
    const std::int32_t old = sample.roundTrip;
    // Outliers are ignored from the first reply on: a request that waited behind a queue of
    // data measures the queue, and the resend time-out would follow it. Three times the
    // sample replaced is the limit once there is one to replace.
    if (roundTrip >= MaxAcceptedRoundTripMs || (old > 0 && roundTrip >= 3 * old)) {
        return;
    }
    sample.roundTrip = static_cast<std::int16_t>(roundTrip);
    sample.clockDifferential = static_cast<std::int32_t>(
        answeredAt - (sentAt + static_cast<std::uint32_t>(roundTrip / 2)));
    if (slot.lowestRoundTrip == -1 || slot.lowestRoundTrip > roundTrip) {
        slot.lowestRoundTrip = roundTrip;
    }
    // The layer's resend rule takes one of these and ignores the other: a time-out of six round
    // trips, or one more sample of the estimate it keeps from the round trips of its envelopes.
    slot.delivery.setResendTimeout(static_cast<std::uint32_t>(6 * roundTrip));
    slot.delivery.addRoundTripSample(static_cast<std::uint32_t>(roundTrip));
    slot.pingIndex = (slot.pingIndex + 1) % PingSampleCount;
}

std::int32_t Peer::getAverageRoundTrip(PeerAddress address) {
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return -1;
    }
    std::lock_guard<Mutex> guard(slot->lock);
    std::int32_t sum = 0;
    std::int32_t count = 0;
    for (const PingSample& sample : slot->pingSamples) {
        if (sample.roundTrip == -1) {
            break;
        }
        sum += sample.roundTrip;
        ++count;
    }
    return count == 0 ? -1 : sum / count;
}

std::int32_t Peer::getLastRoundTrip(PeerAddress address) {
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return -1;
    }
    std::lock_guard<Mutex> guard(slot->lock);
    const int last = (slot->pingIndex + PingSampleCount - 1) % PingSampleCount;
    return slot->pingSamples[last].roundTrip;
}

std::int32_t Peer::getLowestRoundTrip(PeerAddress address) {
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return -1;
    }
    std::lock_guard<Mutex> guard(slot->lock);
    return slot->lowestRoundTrip;
}

std::int32_t Peer::clockOffsetOf(PeerAddress address) {
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return 0;
    }
    std::lock_guard<Mutex> guard(slot->lock);
    // The sample with the lowest round trip: the less time the answer spent travelling, the
    // less its split into two equal halves can be wrong.
    const PingSample* best = nullptr;
    for (const PingSample& sample : slot->pingSamples) {
        if (sample.roundTrip == -1) {
            break;
        }
        if (best == nullptr || sample.roundTrip < best->roundTrip) {
            best = &sample;
        }
    }
    return best == nullptr ? 0 : best->clockDifferential;
}

void Peer::convertTimestamp(InboundMessage& message) {
    if (message.byteLength < MessageId::TimestampPrefixBytes ||
        message.data[0] != MessageId::Timestamp) {
        return;
    }
    const std::uint32_t remoteTime = readLe32(message.data.get() + 1);
    writeLe32(message.data.get() + 1,
              remoteTime - static_cast<std::uint32_t>(clockOffsetOf(message.sender)));
}

// --- Update thread: connection messages ---

void Peer::onNewConnection(RemoteConnection& slot, PeerAddress sender,
                           std::unique_ptr<std::uint8_t[]> data, std::int32_t bitLength) {
    ping(sender);
    sendStaticData(sender);
    {
        std::lock_guard<Mutex> guard(slot.lock);
        if (slot.address() == sender) {
            slot.externalAddress = readRawAddress(data.get() + 1);
        }
    }
    handOver(sender, std::move(data), ControlLength, bitLength);
}

void Peer::sendStaticData(PeerAddress address) {
    BitBuffer message;
    message.writeUint8(MessageId::StaticData);
    {
        std::lock_guard<Mutex> guard(localStaticDataLock);
        if (localStaticData.bytesUsed() > 0) {
            message.writeBytes(localStaticData.data(), localStaticData.bytesUsed());
        }
    }
    sendBuffer(message, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, address, false, false);
}

void Peer::onStaticData(RemoteConnection& slot, PeerAddress sender,
                        std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                        std::int32_t bitLength) {
    {
        std::lock_guard<Mutex> guard(slot.lock);
        if (slot.address() == sender) {
            slot.remoteStaticData.reset();
            if (byteLength > 1 && byteLength - 1 <= MaxStaticDataBytes) {
                slot.remoteStaticData.writeBytes(data.get() + 1, byteLength - 1);
            }
        }
    }
    handOver(sender, std::move(data), byteLength, bitLength);
}

// The departed system's static data, taken before its slot is freed and reused.
std::unique_ptr<std::uint8_t[]> Peer::noticeWithStaticData(RemoteConnection& slot,
                                                           PeerAddress sender, std::uint8_t id,
                                                           std::int32_t& byteLength,
                                                           std::int32_t& bitLength) {
    std::lock_guard<Mutex> guard(slot.lock);
    const int staticBytes = slot.address() == sender ? slot.remoteStaticData.bytesUsed() : 0;
    auto notice = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(staticBytes) + 1);
    notice[0] = id;
    if (staticBytes > 0) {
        std::memcpy(notice.get() + 1, slot.remoteStaticData.data(),
                    static_cast<std::size_t>(staticBytes));
    }
    byteLength = staticBytes + 1;
    bitLength = (staticBytes > 0 ? slot.remoteStaticData.bitsUsed() : 0) + 8;
    return notice;
}

void Peer::onLeaveNotice(RemoteConnection& slot, PeerAddress sender,
                         std::unique_ptr<std::uint8_t[]> data, std::int32_t bitLength) {
    std::int32_t noticeBytes = 0;
    std::int32_t noticeBits = 0;
    auto notice =
        noticeWithStaticData(slot, sender, MessageId::LeaveNotice, noticeBytes, noticeBits);
    dropConnection(sender, false);
    if (noticeBytes > 1) {
        handOver(sender, std::move(notice), noticeBytes, noticeBits);
    } else {
        handOver(sender, std::move(data), 1, bitLength);
    }
}

void Peer::onConnectionLost(RemoteConnection& slot, PeerAddress address) {
    std::int32_t noticeBytes = 0;
    std::int32_t noticeBits = 0;
    auto notice =
        noticeWithStaticData(slot, address, MessageId::ConnectionDropped, noticeBytes, noticeBits);
    handOver(address, std::move(notice), noticeBytes, 8 * noticeBytes);
    dropConnection(address, false);
}

void Peer::onTampered(PeerAddress address) {
    queueLocal(MessageId::TamperedMessage, address);
}
