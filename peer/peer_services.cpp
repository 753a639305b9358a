// The optional services a peer offers on top of its messages: compression of messages, named
// remote procedures and synchronized memory blocks. Until they are built, their operations do
// nothing and report failure, and the hooks the send, update and receive paths call are empty.

#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"

void Peer::registerProcedure(const char* /*name*/, RemoteProcedure /*procedure*/) {}

void Peer::unregisterProcedure(const char* /*name*/) {}

bool Peer::callProcedureWithBuffer(const char* /*name*/, const BitBuffer* /*arguments*/,
                                   SendPriority /*priority*/, DeliveryMode /*mode*/,
                                   std::uint8_t /*channel*/, PeerAddress /*target*/,
                                   bool /*broadcast*/, bool /*rightAligned*/) {
    return false;
}

bool Peer::callProcedure(const char* /*name*/, const std::uint8_t* /*arguments*/,
                         std::int32_t /*bitLength*/, SendPriority /*priority*/,
                         DeliveryMode /*mode*/, std::uint8_t /*channel*/, PeerAddress /*target*/,
                         bool /*broadcast*/, bool /*rightAligned*/) {
    return false;
}

void Peer::registerSharedBlock(std::uint8_t /*group*/, void* /*block*/, std::uint16_t /*size*/,
                               bool /*watched*/, BlockCompare /*compare*/, std::uint16_t /*key*/) {}

void Peer::unregisterSharedBlock(std::uint8_t /*group*/, std::uint16_t /*key*/) {}

void Peer::clearSharedBlocks() {}

void Peer::setByteCounting(bool /*enabled*/) {}

bool Peer::getByteFrequencies(std::uint32_t* /*frequencies*/) {
    return false;
}

bool Peer::buildCodeTree(const std::uint32_t* /*frequencies*/, bool /*forIncoming*/) {
    return false;
}

bool Peer::deleteCodeTree(bool /*forIncoming*/) {
    return false;
}

float Peer::getOutgoingRatio() {
    return 0.0f;
}

float Peer::getIncomingRatio() {
    return 0.0f;
}

// --- Hooks of the peer's own paths ---

// start: the byte counts of the compression layer begin again.
void Peer::resetServiceCounters() {}

// Update thread, per delivered message, before it is dispatched: decompression in place.
void Peer::expandDelivered(std::unique_ptr<std::uint8_t[]>& /*data*/, std::int32_t& /*byteLength*/,
                           std::int32_t& /*bitLength*/, BitBuffer& /*workBuffer*/) {}

// Update thread: a delivered RemoteCall runs here and is not queued.
bool Peer::runRemoteCall(const std::uint8_t* /*bytes*/, std::int32_t /*byteLength*/,
                         PeerAddress /*sender*/) {
    return false;
}

// nextMessage, application thread: send changed blocks, apply received block updates (the
// queued ones are given back to the pool either way).
void Peer::exchangeSharedBlocks() {
    InboundMessage* message = nullptr;
    std::lock_guard<Mutex> guard(syncQueueLock);
    while ((message = syncQueue.pop()) != nullptr) {
        inboundMessagePool().give(message);
    }
}

// sendBuffer, per recipient: counting and compression. True when encoded holds the message to
// send instead of the original.
bool Peer::encodeOutgoing(const BitBuffer& /*message*/, BitBuffer& /*encoded*/) {
    return false;
}
