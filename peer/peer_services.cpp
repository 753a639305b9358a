// The optional services a peer offers on top of its messages: compression of messages, named
// remote procedures and synchronized memory blocks. The services themselves live in their own
// units (CompressionLayer, ProcedureRegistry, SharedBlockTable); here the peer forwards its
// operations to them and calls them from its send, update and receive paths.

#include <mutex>

#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"
#include "peer/peer_driver.h"

// --- Remote procedures ---

void Peer::registerProcedure(const char* name, RemoteProcedure procedure) {
    driver_->procedures.registerProcedure(name, procedure);
}

void Peer::unregisterProcedure(const char* name) {
    driver_->procedures.unregisterProcedure(name);
}

bool Peer::callProcedureWithBuffer(const char* name, const BitBuffer* arguments,
                                   SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                                   PeerAddress target, bool broadcast, bool rightAligned) {
    if (arguments == nullptr || arguments->bitsUsed() == 0) {
        return callProcedure(name, nullptr, 0, priority, mode, channel, target, broadcast,
                             rightAligned);
    }
    return callProcedure(name, arguments->data(), arguments->bitsUsed(), priority, mode, channel,
                         target, broadcast, rightAligned);
}

bool Peer::callProcedure(const char* name, const std::uint8_t* arguments, std::int32_t bitLength,
                         SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                         PeerAddress target, bool broadcast, bool rightAligned) {
    BitBuffer message;
    if (!writeRemoteCall(message, name, arguments, bitLength, rightAligned)) {
        return false;
    }
    return sendBuffer(message, priority, mode, channel, target, broadcast, false);
}

// A delivered RemoteCall runs on the thread that took it in, once it has left the core, and is
// not queued.
bool Peer::runRemoteCall(const std::uint8_t* bytes, std::int32_t byteLength, PeerAddress sender) {
    return driver_->procedures.handleRemoteCall(bytes, byteLength, sender);
}

// --- Shared memory blocks ---

void Peer::registerSharedBlock(std::uint8_t group, void* block, std::uint16_t size, bool watched,
                               BlockCompare compare, std::uint16_t key) {
    driver_->sharedBlocks.registerBlock(group, block, size, watched, compare, key);
}

void Peer::unregisterSharedBlock(std::uint8_t group, std::uint16_t key) {
    driver_->sharedBlocks.unregisterBlock(group, key);
}

void Peer::clearSharedBlocks() {
    // One lock after the other, never nested: updates still queued are dropped unapplied.
    driver_->sharedBlocks.clear();
    std::lock_guard guard(driver_->syncQueueLock);
    while (InboundMessage* message = driver_->syncQueue.pop()) {
        inboundMessagePool().give(message);
    }
}

// nextMessage, application thread: send the blocks that changed, then apply what arrived.
void Peer::Driver::exchangeSharedBlocks() {
    if (const std::unique_ptr<BitBuffer> changes = sharedBlocks.collectChanges()) {
        facade.sendBuffer(*changes, SendPriority::Urgent, DeliveryMode::GuaranteedInOrder, 0,
                          UnassignedAddress, true, false);
    }
    // syncQueueLock before the table's own lock, which applyUpdate takes.
    std::lock_guard guard(syncQueueLock);
    while (InboundMessage* message = syncQueue.pop()) {
        sharedBlocks.applyUpdate(message->data.get(), message->byteLength);
        inboundMessagePool().give(message);
    }
}

// --- Compression ---

void Peer::setByteCounting(bool enabled) {
    driver_->compression.setByteCounting(enabled);
}

// The table and the trees only change hands while the peer is stopped.
bool Peer::getByteFrequencies(std::uint32_t* frequencies) {
    if (frequencies == nullptr || isRunning()) {
        return false;
    }
    return driver_->compression.getByteFrequencies(frequencies);
}

bool Peer::buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) {
    if (frequencies == nullptr || isRunning()) {
        return false;
    }
    driver_->compression.buildCodeTree(frequencies, forIncoming);
    return true;
}

bool Peer::deleteCodeTree(bool forIncoming) {
    if (isRunning()) {
        return false;
    }
    driver_->compression.deleteCodeTree(forIncoming);
    return true;
}

float Peer::getOutgoingRatio() {
    return driver_->compression.getOutgoingRatio();
}

float Peer::getIncomingRatio() {
    return driver_->compression.getIncomingRatio();
}
