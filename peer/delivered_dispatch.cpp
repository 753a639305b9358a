// What the connections delivered: the messages the core takes in itself (pings, NewConnection,
// static data, leave notices), and the queues of the rest: for the application, for its remote
// procedures and for its shared blocks.

#include "foundation/inbound_message_pool.h"
#include "foundation/small_blocks.h"
#include "peer/transport_core.h"
#include "peer/wire_bytes.h"

namespace {
constexpr std::int32_t ControlLength = 9;

// The notices a peer raises for its own application alone. None travels through a connection:
// JoinAccepted and NoFreeSlots go raw, outside any, and NewConnection only as the 9-byte message
// that the transport takes in itself. A delivered message that bears one, or a LeaveNotice behind
// a Timestamp prefix (on which the transport does not act), would tell the application of an
// arrival, a departure or a fault that never happened: a game would free the slot of a
// connection that stays open, or kick its sender.
bool isLocalNotice(std::uint8_t id) {
    switch (id) {
        case MessageId::JoinAccepted:
        case MessageId::Rejoined:
        case MessageId::NewConnection:
        case MessageId::NoFreeSlots:
        case MessageId::ConnectionDropped:
        case MessageId::TamperedMessage:
        case MessageId::PortUnreachable:
            return true;
        default:
            return false;
    }
}

// A delivered message, not taken in by the transport, that the application would read as a
// local notice: by byte 0, or by the identifier behind a Timestamp prefix.
bool posesAsNotice(const std::uint8_t* data, std::int32_t byteLength) {
    if (isLocalNotice(data[0])) {
        return true;
    }
    if (data[0] != MessageId::Timestamp || byteLength <= MessageId::TimestampPrefixBytes) {
        return false;
    }
    const std::uint8_t id = data[MessageId::TimestampPrefixBytes];
    return isLocalNotice(id) || id == MessageId::LeaveNotice;
}

// A record for a queue. With smallBlock, data is a block from SmallBlocks::take: the record
// lends it, and a block the record kept from an earlier loan goes back to this thread's cache.
InboundMessage* makeRecord(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                           std::int32_t byteLength, std::int32_t bitLength, bool smallBlock) {
    InboundMessage* record = inboundMessagePool().take();
    SmallBlocks::keep(std::move(record->loan.kept));
    record->loan.lent = smallBlock ? data.get() : nullptr;
    record->sender = sender;
    record->byteLength = byteLength;
    record->bitLength = bitLength;
    record->data = std::move(data);
    return record;
}
}  // namespace

void TransportCore::takeAndDispatch(RemoteConnection& slot) {
    const PeerAddress address = slot.address;
    // A handler may drop this very connection: the loop ends with it.
    while (slot.address == address) {
        std::unique_ptr<std::uint8_t[]> data;
        bool smallBlock = false;
        std::int32_t bitLength = slot.delivery.takeDelivered(data, &smallBlock);
        if (bitLength <= 0 || data == nullptr) {
            return;
        }
        std::int32_t byteLength = (bitLength + 7) / 8;
        if (compression_ != nullptr) {
            // Decoding that outgrows the block puts the bytes in a new one, allocated before the
            // old one is freed: a block at the same address is still the small one.
            const std::uint8_t* const taken = data.get();
            compression_->decodeReceivedMessage(data, byteLength, bitLength, workBuffer_);
            if (byteLength <= 0) {
                continue;  // decoded to nothing
            }
            smallBlock = smallBlock && data.get() == taken;
        }
        dispatchDelivered(slot, std::move(data), byteLength, bitLength, smallBlock);
    }
}

void TransportCore::dispatchDelivered(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                                      std::int32_t byteLength, std::int32_t bitLength,
                                      bool smallBlock) {
    const PeerAddress sender = slot.address;
    switch (data[0]) {
        case MessageId::PingReply:
            if (byteLength == ControlLength) {
                onPingReply(slot, data.get());
                return;
            }
            break;
        case MessageId::PingRequest:
            if (byteLength == ControlLength) {
                onPingRequest(sender, data.get());
                return;
            }
            break;
        case MessageId::NewConnection:
            if (byteLength == ControlLength) {
                onNewConnection(slot, std::move(data), bitLength);
                return;
            }
            break;
        case MessageId::MemorySyncUpdate:
            if (byteLength > 2) {
                blockUpdates_.push(
                    makeRecord(sender, std::move(data), byteLength, bitLength, smallBlock));
            }
            return;  // one or two bytes cannot hold an update
        case MessageId::LeaveNotice:
            onLeaveNotice(slot, std::move(data), bitLength);
            return;
        case MessageId::StaticDataRequest:
            sendStaticData(sender);
            return;
        case MessageId::StaticData:
            onStaticData(slot, std::move(data), byteLength, bitLength);
            return;
        case MessageId::RemoteCall:
            // Run by the owner, outside the core: a procedure may call the peer itself.
            remoteCalls_.push(
                makeRecord(sender, std::move(data), byteLength, bitLength, smallBlock));
            return;
        default:
            break;
    }
    if (posesAsNotice(data.get(), byteLength)) {
        ++withheldCounts_.forgedNotices;
        return;
    }
    handOver(sender, std::move(data), byteLength, bitLength, smallBlock);
}

void TransportCore::onNewConnection(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                                    std::int32_t bitLength) {
    const PeerAddress sender = slot.address;
    ping(sender);
    sendStaticData(sender);
    slot.externalAddress = readRawAddress(data.get() + 1);
    handOver(sender, std::move(data), ControlLength, bitLength);
}

void TransportCore::onStaticData(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                                 std::int32_t byteLength, std::int32_t bitLength) {
    slot.remoteStaticData.reset();
    if (byteLength > 1 && byteLength - 1 <= MaxStaticDataBytes) {
        slot.remoteStaticData.writeBytes(data.get() + 1, byteLength - 1);
    }
    handOver(slot.address, std::move(data), byteLength, bitLength);
}

void TransportCore::onLeaveNotice(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                                  std::int32_t bitLength) {
    const PeerAddress sender = slot.address;
    std::int32_t noticeBytes = 0;
    std::int32_t noticeBits = 0;
    auto notice = noticeWithStaticData(slot, MessageId::LeaveNotice, noticeBytes, noticeBits);
    dropConnection(sender, false);
    if (noticeBytes > 1) {
        handOver(sender, std::move(notice), noticeBytes, noticeBits);
    } else {
        handOver(sender, std::move(data), 1, bitLength);
    }
}

void TransportCore::handOver(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                             std::int32_t byteLength, std::int32_t bitLength, bool smallBlock) {
    delivered_.push(makeRecord(sender, std::move(data), byteLength, bitLength, smallBlock));
}

void TransportCore::queueLocal(std::uint8_t id, PeerAddress sender) {
    auto data = std::make_unique<std::uint8_t[]>(1);
    data[0] = id;
    handOver(sender, std::move(data), 1, 8);
}
