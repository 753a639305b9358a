#pragma once
// The transport's server facade: a Peer shaped for a server. Every operation forwards to the
// Peer's own except start, setPassword and nextMessage, which also keeps the connected systems
// informed (listings, seeds, relays of arrivals, departures and static data).
//
// Messages the facade sends on its own (Urgent, Guaranteed, channel 0, no digest; fields low
// byte first, addresses as their 4 stored bytes):
//   ConnectionListing        7 | per connection in slot order, at most 32: address (4), port (2),
//                            round trip of the sample at its ping index (2; 0xFFFF when empty)
//   RandomSeedUpdate         12 | now (4) | 8 | current seed (4) | next seed (4)
//   RelayedLeave             9 | address (4) | port (2)
//   RelayedConnectionChange  10 | address (4) | port (2)       (arrivals and losses alike)
//   RelayedStaticData        6 | address (4) | port (2) | the source's bytes

#include <cstdint>

#include "peer/peer.h"
#include "peer/periodic_timer.h"
#include "peer/server_peer_interface.h"

class ServerPeer : public ServerPeerInterface, public Peer {
public:
    static constexpr std::uint32_t ListingIntervalMs = 30000;
    static constexpr std::uint32_t SeedIntervalMs = 9000;
    static constexpr int MaxListingEntries = 32;
    static constexpr int MaxPasswordCharacters = 19;

    explicit ServerPeer(const TimeSource* timeSource = nullptr);
    ~ServerPeer() override;

    bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
               std::uint16_t port) override;
    // start without socket or threads, driven as Peer::startDriven describes.
    bool startDriven(std::uint16_t maxConnections, PeerAddress ownAddress,
                     ::DatagramSink& network) override;
    void setPassword(const char* text) override;
    bool hasPassword() override;
    void shutdown() override;
    bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                    std::uint8_t channel, PeerAddress target, bool broadcast, bool digest) override;
    bool sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                   DeliveryMode mode, std::uint8_t channel, PeerAddress target, bool broadcast,
                   bool digest) override;
    InboundMessage* nextMessage() override;
    void kick(PeerAddress address) override;
    void releaseMessage(InboundMessage* message) override;
    void setMaxIncoming(std::uint16_t maxIncoming) override;
    std::uint16_t getMaxIncoming() override;
    std::uint16_t getConnectionCount() override;
    void describeAddress(PeerAddress address, char* text, std::uint16_t& port) override;
    void ping(PeerAddress address) override;
    std::int32_t getAverageRoundTrip(PeerAddress address) override;
    std::int32_t getLastRoundTrip(PeerAddress address) override;
    std::int32_t getLowestRoundTrip(PeerAddress address) override;
    void startPeriodicPing() override;
    void stopPeriodicPing() override;
    bool isRunning() override;
    std::uint32_t getRandomSeed() override;
    void startSeedBroadcast() override;
    void stopSeedBroadcast() override;
    void registerSharedBlock(std::uint8_t group, void* block, std::uint16_t size, bool watched,
                             BlockCompare compare, std::uint16_t key) override;
    void unregisterSharedBlock(std::uint8_t group, std::uint16_t key) override;
    void clearSharedBlocks() override;
    bool buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) override;
    bool deleteCodeTree(bool forIncoming) override;
    void registerProcedure(const char* name, RemoteProcedure procedure) override;
    void unregisterProcedure(const char* name) override;
    bool callProcedureWithBuffer(const char* name, const BitBuffer* arguments,
                                 SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                                 PeerAddress target, bool broadcast) override;
    bool callProcedure(const char* name, const std::uint8_t* arguments, std::int32_t bitLength,
                       SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                       PeerAddress target, bool broadcast) override;
    bool handleRemoteCall(InboundMessage* message) override;
    void setByteCounting(bool enabled) override;
    bool getByteFrequencies(std::uint32_t* frequencies) override;
    float getOutgoingRatio() override;
    float getIncomingRatio() override;
    BitBuffer* getServerStaticData() override;
    void setServerStaticData(const std::uint8_t* bytes, std::int32_t length) override;
    void setRelayFlag(bool enabled) override;
    void sendStaticData(PeerAddress address) override;
    BitBuffer* getStaticData(PeerAddress address) override;
    void setStaticData(PeerAddress address, const std::uint8_t* bytes,
                       std::int32_t length) override;
    void relayStaticData(PeerAddress source, PeerAddress excluded) override;
    std::int32_t getLocalAddressCount() override;
    const char* getLocalAddressText(std::uint32_t index) override;
    void requeueMessage(InboundMessage* message) override;
    std::int32_t slotOfAddress(PeerAddress address) override;
    PeerAddress addressOfSlot(std::int32_t index) override;
    bool isConnected(PeerAddress address) override;
    bool setDatagramLimit(std::int32_t byteCount) override;
    std::int32_t getDatagramLimit() override;
    double getAverageResendRatio() override;
    std::int32_t getEnvelopesSent() override;
    std::int32_t getDatagramsSent() override;
    std::int32_t getEnvelopesResent() override;
    std::int32_t getEnvelopesReceived() override;
    std::int32_t getBytesSent() override;
    std::int32_t getBytesReceived() override;
    std::int32_t getAwaitingAcknowledgement() override;
    std::int32_t getBytesSentLastSecond() override;
    std::int32_t getBytesReceivedLastSecond() override;
    std::int32_t getWindowTotal() override;
    std::int32_t getQueuedForSending() override;
    std::uint32_t getConnectionAge(PeerAddress address) override;

    using Peer::start;  // the Peer's own start stays reachable for a caller that wants it

private:
    void sendListing(const InboundMessage* newcomer);
    void sendSeeds(const InboundMessage* newcomer);
    void relay(const InboundMessage& message);
    // Sends id | sender address | sender port | tail to everyone but the sender.
    void sendAbout(std::uint8_t id, PeerAddress subject, const std::uint8_t* tail,
                   std::int32_t tailLength, PeerAddress excluded);

    std::uint32_t currentSeed_ = 0;
    std::uint32_t nextSeed_ = 0;
    // Both fire on the first nextMessage after construction.
    PeriodicTimer seedTimer_;
    PeriodicTimer listingTimer_;
    bool seedBroadcast_ = false;
    bool relayFlag_ = false;  // stored only; nothing depends on it
};
