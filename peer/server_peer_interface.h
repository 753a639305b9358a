#pragma once
// The server-shaped face of the transport: a peer that every connected system can join, that
// tells everyone who is connected, can hand out synchronized random seeds, and relays arrivals,
// departures and static data of one system to the others. The order of the operations is part
// of the contract.

#include <cstdint>

#include "foundation/bit_buffer.h"
#include "foundation/transport_types.h"
#include "peer/peer_interface.h"

class ServerPeerInterface {
public:
    virtual ~ServerPeerInterface() = default;

    // The second argument is ignored. busyUpdate: the update thread does not pause per cycle.
    virtual bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
                       std::uint16_t port) = 0;
    // The first 19 characters of the text and a zero byte become what joiners must send.
    virtual void setPassword(const char* text) = 0;
    virtual bool hasPassword() = 0;
    virtual void shutdown() = 0;
    virtual bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                            std::uint8_t channel, PeerAddress target, bool broadcast,
                            bool digest) = 0;
    virtual bool sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                           DeliveryMode mode, std::uint8_t channel, PeerAddress target,
                           bool broadcast, bool digest) = 0;
    // Also sends the periodic listing and seeds, and relays arrivals, departures and static
    // data; the message itself is returned unchanged.
    virtual InboundMessage* nextMessage() = 0;
    virtual void kick(PeerAddress address) = 0;
    virtual void releaseMessage(InboundMessage* message) = 0;
    virtual void setMaxIncoming(std::uint16_t maxIncoming) = 0;
    virtual std::uint16_t getMaxIncoming() = 0;
    virtual std::uint16_t getConnectionCount() = 0;
    // text must hold 16 characters.
    virtual void describeAddress(PeerAddress address, char* text, std::uint16_t& port) = 0;
    virtual void ping(PeerAddress address) = 0;
    virtual std::int32_t getAverageRoundTrip(PeerAddress address) = 0;
    virtual std::int32_t getLastRoundTrip(PeerAddress address) = 0;
    virtual std::int32_t getLowestRoundTrip(PeerAddress address) = 0;
    virtual void startPeriodicPing() = 0;
    virtual void stopPeriodicPing() = 0;  // also stops the connection listings
    virtual bool isRunning() = 0;
    virtual std::uint32_t getRandomSeed() = 0;
    virtual void startSeedBroadcast() = 0;
    virtual void stopSeedBroadcast() = 0;
    virtual void registerSharedBlock(std::uint8_t group, void* block, std::uint16_t size,
                                     bool watched, BlockCompare compare, std::uint16_t key) = 0;
    virtual void unregisterSharedBlock(std::uint8_t group, std::uint16_t key) = 0;
    virtual void clearSharedBlocks() = 0;
    virtual bool buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) = 0;
    virtual bool deleteCodeTree(bool forIncoming) = 0;
    virtual void registerProcedure(const char* name, RemoteProcedure procedure) = 0;
    virtual void unregisterProcedure(const char* name) = 0;
    virtual bool callProcedureWithBuffer(const char* name, const BitBuffer* arguments,
                                         SendPriority priority, DeliveryMode mode,
                                         std::uint8_t channel, PeerAddress target,
                                         bool broadcast) = 0;
    virtual bool callProcedure(const char* name, const std::uint8_t* arguments,
                               std::int32_t bitLength, SendPriority priority, DeliveryMode mode,
                               std::uint8_t channel, PeerAddress target, bool broadcast) = 0;
    // Runs a received RemoteCall on the calling thread; true when a procedure ran.
    virtual bool handleRemoteCall(InboundMessage* message) = 0;
    virtual void setByteCounting(bool enabled) = 0;
    virtual bool getByteFrequencies(std::uint32_t* frequencies) = 0;
    virtual float getOutgoingRatio() = 0;
    virtual float getIncomingRatio() = 0;
    virtual BitBuffer* getServerStaticData() = 0;
    virtual void setServerStaticData(const std::uint8_t* bytes, std::int32_t length) = 0;
    virtual void setRelayFlag(bool enabled) = 0;
    virtual void sendStaticData(PeerAddress address) = 0;
    virtual BitBuffer* getStaticData(PeerAddress address) = 0;
    virtual void setStaticData(PeerAddress address, const std::uint8_t* bytes,
                               std::int32_t length) = 0;
    // Sends source's static data to everyone but excluded.
    virtual void relayStaticData(PeerAddress source, PeerAddress excluded) = 0;
    virtual std::int32_t getLocalAddressCount() = 0;
    virtual const char* getLocalAddressText(std::uint32_t index) = 0;
    virtual void requeueMessage(InboundMessage* message) = 0;
    virtual std::int32_t slotOfAddress(PeerAddress address) = 0;
    virtual PeerAddress addressOfSlot(std::int32_t index) = 0;
    virtual bool isConnected(PeerAddress address) = 0;
    virtual bool setDatagramLimit(std::int32_t byteCount) = 0;
    virtual std::int32_t getDatagramLimit() = 0;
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
