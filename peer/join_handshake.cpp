// Joining and being joined, rejoins, refusals and leaving: the core's join handshake, and the
// dispatch of every datagram that arrives to the handshake or to its connection.

#include <string>
#include <vector>

#include "foundation/udp_socket.h"
#include "peer/transport_core.h"
#include "peer/wire_bytes.h"

namespace {
constexpr int JoinAcceptedLength = 11;
constexpr int ControlLength = 9;
}  // namespace

void TransportCore::dispatchDatagram(PeerAddress sender, const std::uint8_t* bytes,
                                     std::int32_t length) {
    if (RemoteConnection* slot = table_.find(sender)) {
        // A known system that has been silent and asks again restarted or lost its connection.
        const bool asksAgain = bytes[0] == MessageId::JoinRequest && passwordMatches(bytes, length);
        bool repeatAcceptance = false;
        if (!takeFromConnection(*slot, sender, bytes, length, asksAgain, repeatAcceptance)) {
            answerJoinAgain(*slot, sender, repeatAcceptance);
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

bool TransportCore::takeFromConnection(RemoteConnection& slot, PeerAddress sender,
                                       const std::uint8_t* bytes, std::int32_t length,
                                       bool asksAgain, bool& repeatAcceptance) {
    const std::uint32_t now = nowMs();
    slot.lastHeardAt = now;
    if (asksAgain && (slot.awaitingConfirmation || slot.awaitingRejoinConfirmation) &&
        now - slot.connectedAt <= RejoinSilenceMs) {
        // The same request again (a joiner or rejoiner repeats it until it hears the acceptance,
        // which may have been lost): no rejoin, just the acceptance once more, from which the
        // joiner's time to confirm starts again.
        repeatAcceptance = true;
        return false;
    }
    if (asksAgain && now - slot.delivery.lastReceiveAt() > RejoinSilenceMs) {
        return false;  // a rejoin
    }
    if (asksAgain) {
        // Too soon for a rejoin: a client that restarted on its old port asks at once, and one
        // that asks only once (the classic timing sends a request once) would never be answered.
        // The rejoin is held for the update pass.
        slot.heldRejoinAt = now;
        slot.rejoinHeld = true;
        askPass(RejoinSilenceMs - (now - slot.delivery.lastReceiveAt()) + 1);
    }
    const std::uint32_t envelopesBefore = slot.delivery.envelopesReceived();
    slot.delivery.handleDatagram(bytes, length);
    const bool newEnvelopes = slot.delivery.envelopesReceived() != envelopesBefore;
    if (newEnvelopes) {
        // It heard the acceptance: a joiner's first envelopes (NewConnection, its ping) follow
        // it within a round trip.
        slot.awaitingConfirmation = false;
        slot.awaitingRejoinConfirmation = false;
    }
    // What the datagram lets out goes at once: pressing acknowledgements, and messages that its
    // acknowledgements made room for in the window.
    slot.delivery.update(outlet_, sender, layerMtu());
    if (!newEnvelopes) {
        askPassFor(slot);
        return true;
    }
    // What the datagram completed is handed over at once. Its acknowledgements go when the
    // socket runs dry (caughtUp), shared by every datagram that arrived together; a core whose
    // sends wait for the next pass asks for one for them too.
    takeAndDispatch(slot);
    answerWhenCaughtUp(slot);
    if (!sendsAtOnce_) {
        askPassFor(slot);
    }
    return true;
}

void TransportCore::answerJoinAgain(RemoteConnection& slot, PeerAddress sender,
                                    bool repeatAcceptance) {
    // A repeat or a rejoin is answered as a join is: within the address's budget.
    if (!withinJoinBudget(sender)) {
        return;
    }
    if (!repeatAcceptance) {
        acceptRejoin(sender, slot);
    } else if (restartSlot(slot, sender, false) && !sendAcceptance(sender)) {
        dropConnection(sender, false);
    }
}

bool TransportCore::passwordMatches(const std::uint8_t* bytes, std::int32_t length) const {
    const std::int32_t expected = handshake_.incomingPassword.bytesUsed();
    if (length - 1 != expected) {
        return false;
    }
    // Every byte is compared whatever the earlier ones gave, so the time taken does not tell a
    // guesser how much of the password was right.
    const std::uint8_t* password = handshake_.incomingPassword.data();
    std::uint8_t difference = 0;
    for (std::int32_t i = 0; i < expected; ++i) {
        difference = static_cast<std::uint8_t>(difference | (bytes[i + 1] ^ password[i]));
    }
    return difference == 0;
}

bool TransportCore::withinJoinBudget(PeerAddress sender) {
    return handshake_.budget.take(sender.binaryAddress, nowMs());
}

void TransportCore::opened(RemoteConnection& slot) {
    (void)slot;
    askPass(0);  // its first ping, and its time to confirm, start with the next pass
}

void TransportCore::acceptJoin(PeerAddress sender) {
    RemoteConnection* slot =
        !table_.incomingFull() ? table_.assign(sender, false, rules_) : nullptr;
    if (slot == nullptr) {
        // A full table may be full of requests that nobody followed up, perhaps sent from
        // forged addresses or from the many ports of one: one of them may give way.
        slot = table_.takeOverUnconfirmed(sender, rules_);
    }
    if (slot == nullptr) {
        sendRawByte(MessageId::NoFreeSlots, sender);
        return;
    }
    opened(*slot);
    if (!sendAcceptance(sender)) {
        dropConnection(sender, false);
    }
}

void TransportCore::answerHeldRejoin(RemoteConnection& slot, std::uint32_t now) {
    if (!slot.rejoinHeld) {
        return;
    }
    if (now - slot.heldRejoinAt > rules_.joinRequestLifetimeMs) {
        slot.rejoinHeld = false;  // the joiner has given that request up
        return;
    }
    if (now - slot.delivery.lastReceiveAt() <= RejoinSilenceMs) {
        return;  // the old connection may still speak; its silence decides
    }
    slot.rejoinHeld = false;
    if (withinJoinBudget(slot.address)) {
        acceptRejoin(slot.address, slot);
    }
}

void TransportCore::acceptRejoin(PeerAddress sender, RemoteConnection& slot) {
    slot.rejoinHeld = false;  // answered now
    // The asker's slot is among those taken and it takes no other, so a full table is no reason
    // to refuse it; only a slot this peer opened itself becomes an incoming one here.
    if (slot.isOutgoing && table_.incomingFull()) {
        sendRawByte(MessageId::NoFreeSlots, sender);
        return;
    }
    restartSlot(slot, sender, true);
    // Told once per rejoin: until the rejoiner's first envelope, its repeats of the request are
    // answered as repeats.
    slot.awaitingRejoinConfirmation = true;
    queueLocal(MessageId::Rejoined, sender);
    opened(slot);
    if (!sendAcceptance(sender)) {
        dropConnection(sender, false);
    }
}

bool TransportCore::sendAcceptance(PeerAddress joiner) {
    std::uint8_t accepted[JoinAcceptedLength] = {MessageId::JoinAccepted};
    writeLe16(accepted + 1, own_.port);
    writeRawAddress(accepted + 3, joiner);  // address, port and two reserved bytes
    return transmit(accepted, JoinAcceptedLength, joiner) == 0;
}

void TransportCore::acceptJoinAccepted(PeerAddress sender, const std::uint8_t* bytes) {
    if (!takeMatchingRequest(sender)) {
        return;  // nobody here asked this system
    }
    // The acceptance carries the acceptor's own port (bytes 1-2), but behind a port mapping
    // that is not where it can be reached: the connection goes to where the answer came from,
    // the address the request was sent to.
    const PeerAddress acceptor = sender;
    RemoteConnection* slot = table_.assign(acceptor, true, rules_);
    if (slot == nullptr) {
        sendRawByte(MessageId::LeaveNotice, acceptor);
        return;
    }
    slot->externalAddress = readRawAddress(bytes + 3);
    opened(*slot);
    queueLocal(MessageId::JoinAccepted, acceptor);
    sendNewConnection(acceptor);
    sendStaticData(acceptor);
    ping(acceptor);
}

bool TransportCore::restartSlot(RemoteConnection& slot, PeerAddress sender,
                                bool remoteStartedOver) {
    if (slot.address != sender) {
        return false;
    }
    // A joiner that had not confirmed yet gets the full time again from this acceptance.
    table_.reset(slot, false);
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

bool TransportCore::takeMatchingRequest(PeerAddress sender) {
    const std::uint32_t now = nowMs();
    RingQueue<ConnectionRequestRecord>& requests = handshake_.requests;
    for (int position = 0; position < requests.size();) {
        const ConnectionRequestRecord& entry = requests[position];
        if (entry.address == sender.binaryAddress && entry.port == sender.port) {
            requests.removeAt(position);
            return true;
        }
        if (now - entry.requestTime > rules_.joinRequestLifetimeMs) {
            requests.removeAt(position);  // the next entry moves into this position
        } else {
            ++position;
        }
    }
    return false;
}

void TransportCore::sendRawByte(std::uint8_t id, PeerAddress to) {
    transmit(&id, 1, to);
}

void TransportCore::sendNewConnection(PeerAddress to) {
    std::uint8_t message[ControlLength] = {MessageId::NewConnection};
    writeRawAddress(message + 1, to);
    sendBytes(message, ControlLength, SendPriority::Urgent, DeliveryMode::Guaranteed, to);
}

bool TransportCore::connect(PeerAddress to, const std::uint8_t* password, std::int32_t length,
                            bool& unreachable) {
    unreachable = false;
    if (!isOpen() || !table_.hasFree()) {
        return false;
    }
    handshake_.outgoingPassword.reset();
    if (password != nullptr && length > 0) {
        handshake_.outgoingPassword.writeBytes(password, length);
    }
    static const std::uint32_t loopback = UdpSocket::parseAddress("127.0.0.1");
    static const std::uint32_t anyAddress = UdpSocket::parseAddress("0.0.0.0");
    if ((to.binaryAddress == loopback || to.binaryAddress == anyAddress) && to.port == own_.port) {
        if (table_.countIncoming() + 1 <= table_.getMaxIncoming()) {
            // Joining itself needs no handshake: the peer is its own acceptor.
            RemoteConnection* slot = table_.assign(own_, true, rules_);
            if (slot == nullptr) {
                return false;
            }
            opened(*slot);
            sendNewConnection(own_);
            return true;
        }
        queueLocal(MessageId::NoFreeSlots, own_);  // and the request goes out anyway
    }
    const std::uint32_t now = nowMs();
    handshake_.requests.push(ConnectionRequestRecord{to.binaryAddress, to.port, now, now});
    const int result = transmitJoinRequest(to);
    if (result == PortUnreachableError) {
        queueLocal(MessageId::PortUnreachable, to);
        handshake_.requests.pop();
        unreachable = true;
    } else if (rules_.joinRepeatIntervalMs != 0) {
        askPass(rules_.joinRepeatIntervalMs);
    }
    return result == 0;
}

int TransportCore::transmitJoinRequest(PeerAddress to) {
    BitBuffer request;
    request.writeUint8(MessageId::JoinRequest);
    if (handshake_.outgoingPassword.bytesUsed() > 0) {
        request.writeBytes(handshake_.outgoingPassword.data(),
                           handshake_.outgoingPassword.bytesUsed());
    }
    return transmit(request.data(), request.bytesUsed(), to);
}

void TransportCore::repeatJoinRequests(std::uint32_t now) {
    if (rules_.joinRepeatIntervalMs == 0) {
        return;  // one request
    }
    RingQueue<ConnectionRequestRecord>& requests = handshake_.requests;
    for (int position = 0; position < requests.size();) {
        ConnectionRequestRecord& entry = requests[position];
        if (now - entry.requestTime > rules_.joinRequestLifetimeMs) {
            requests.removeAt(position);  // the next entry moves into this position
            continue;
        }
        if (now - entry.lastSentAt >= rules_.joinRepeatIntervalMs) {
            entry.lastSentAt = now;
            transmitJoinRequest(PeerAddress{entry.address, entry.port});
        }
        ++position;
    }
}
