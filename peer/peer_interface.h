#pragma once
// The connection-oriented endpoint of the transport as its users see it. The order of the
// operations is part of the contract (the server facade overrides several of them by name), so
// new operations go nowhere but the end of a derived interface.

#include <cstdint>

#include "foundation/bit_buffer.h"
#include "foundation/transport_types.h"
#include "peer/service_callbacks.h"

class PeerInterface {
public:
    virtual ~PeerInterface() = default;

    // threadMode 0: the update thread sleeps 10 ms per cycle; otherwise it spins, and with 2
    // both threads run at the highest priority.
    virtual bool start(std::uint16_t maximumPeers, std::uint16_t localPort,
                       std::int32_t threadMode) = 0;
    virtual void setMaxIncoming(std::uint16_t maxIncoming) = 0;
    virtual std::uint16_t getMaxIncoming() = 0;
    virtual void setIncomingPassword(const std::uint8_t* bytes, std::int32_t length) = 0;
    virtual bool connectTo(const char* host, std::uint16_t port, const std::uint8_t* password,
                           std::int32_t length) = 0;
    virtual void shutdown() = 0;
    virtual bool isRunning() = 0;
    // count: capacity of list on entry, number of connections on return. Always returns false.
    virtual bool listConnections(PeerAddress* list, std::uint16_t& count) = 0;
    virtual bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                            std::uint8_t channel, PeerAddress target, bool broadcast,
                            bool digest) = 0;
    virtual bool sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                           DeliveryMode mode, std::uint8_t channel, PeerAddress target,
                           bool broadcast, bool digest) = 0;
    // The caller owns the record until it hands it to releaseMessage.
    virtual InboundMessage* nextMessage() = 0;
    virtual void releaseMessage(InboundMessage* message) = 0;
    virtual std::uint16_t getMaximumPeers() = 0;
    virtual void registerProcedure(const char* name, RemoteProcedure procedure) = 0;
    virtual void unregisterProcedure(const char* name) = 0;
    virtual bool callProcedureWithBuffer(const char* name, const BitBuffer* arguments,
                                         SendPriority priority, DeliveryMode mode,
                                         std::uint8_t channel, PeerAddress target, bool broadcast,
                                         bool rightAligned) = 0;
    virtual bool callProcedure(const char* name, const std::uint8_t* arguments,
                               std::int32_t bitLength, SendPriority priority, DeliveryMode mode,
                               std::uint8_t channel, PeerAddress target, bool broadcast,
                               bool rightAligned) = 0;
    virtual void dropConnection(PeerAddress address, bool sendNotice) = 0;
    virtual std::int32_t slotOfAddress(PeerAddress address) = 0;
    virtual PeerAddress addressOfSlot(std::int32_t index) = 0;
    virtual void ping(PeerAddress address) = 0;
    virtual std::int32_t getAverageRoundTrip(PeerAddress address) = 0;
    virtual std::int32_t getLastRoundTrip(PeerAddress address) = 0;
    virtual std::int32_t getLowestRoundTrip(PeerAddress address) = 0;
    virtual void setPeriodicPing(bool enabled) = 0;
    virtual void registerSharedBlock(std::uint8_t group, void* block, std::uint16_t size,
                                     bool watched, BlockCompare compare, std::uint16_t key) = 0;
    virtual void unregisterSharedBlock(std::uint8_t group, std::uint16_t key) = 0;
    virtual void clearSharedBlocks() = 0;
    virtual BitBuffer* getStaticData(PeerAddress address) = 0;
    virtual void setStaticData(PeerAddress address, const std::uint8_t* bytes,
                               std::int32_t length) = 0;
    virtual void sendStaticData(PeerAddress address) = 0;
    virtual PeerAddress getOwnAddress() = 0;
    virtual PeerAddress getExternalAddress(PeerAddress address) = 0;
    virtual bool setDatagramLimit(std::int32_t byteCount) = 0;
    virtual std::int32_t getDatagramLimit() = 0;
    virtual std::int32_t getLocalAddressCount() = 0;
    // The returned text stays valid until the next call of the same operation on this peer.
    virtual const char* addressToText(PeerAddress address) = 0;
    virtual const char* getLocalAddressText(std::uint32_t index) = 0;
    virtual void setByteCounting(bool enabled) = 0;
    virtual bool getByteFrequencies(std::uint32_t* frequencies) = 0;
    virtual bool buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) = 0;
    virtual bool deleteCodeTree(bool forIncoming) = 0;
    virtual float getOutgoingRatio() = 0;
    virtual float getIncomingRatio() = 0;
    virtual void copyIncomingPassword(std::uint8_t* out, std::int32_t length) = 0;
    virtual void requeueMessage(InboundMessage* message) = 0;
    virtual double getAverageResendRatio() = 0;
    virtual std::int32_t getEnvelopesSent() = 0;
    virtual std::int32_t getDatagramsSent() = 0;
    virtual std::int32_t getEnvelopesResent() = 0;
    virtual std::int32_t getEnvelopesReceived() = 0;
    virtual std::int32_t getBytesSent() = 0;
    virtual std::int32_t getBytesReceived() = 0;
    virtual std::int32_t getAwaitingAcknowledgement() = 0;
    virtual std::int32_t getBytesSentLastSecond() = 0;
    virtual std::int32_t getBytesReceivedLastSecond() = 0;
    virtual std::int32_t getWindowTotal() = 0;
    virtual std::int32_t getQueuedForSending() = 0;
    virtual std::uint32_t getConnectionAge(PeerAddress address) = 0;
};
