#pragma once
// The connection-oriented endpoint of the transport, as an application uses it: the
// PeerInterface over one TransportCore (the single-threaded core that holds the connections and
// every rule of the protocol) and one of its two drivers.
//   - The threaded driver (start): a UDP socket, a receive thread that hands the core what
//     arrives, an update thread that lets time pass whenever the core says something falls due,
//     and the locks that let any application thread call the interface.
//   - The loop driver (startDriven): no socket and no threads; a program that runs its own loop
//     (LoopDriver, or a test over a simulated network) hands the core what arrives
//     (receiveDatagram) and lets time pass (updateOnce) when msUntilDue says so, and the core's
//     datagrams go to the DatagramSink it gave.
// Either way the core is only ever entered under coreLock, one call at a time, and what it
// delivered is taken out before the lock is left: messages into the application's receive
// queue, remote calls to run once the lock is left (a procedure may call the peer), shared
// block updates for nextMessage.
//
// Everything of the peer beyond its interface (the core, the locks, the threads, the queues)
// lives in its Driver (peer/peer_driver.h, private to the build). The class is spread over files
// by concern:
//   peer.cpp           start and shutdown, and the interface's operations
//   peer_threads.cpp   the threaded driver: the receive and update threads, waking, bursts
//   peer_receiving.cpp the receive queue the application drains
//   peer_services.cpp  the operations of the optional services

#include <cstdint>
#include <memory>
#include <vector>

#include "delivery/drop_counts.h"
#include "delivery/timing_rules.h"
#include "foundation/bit_buffer.h"
#include "foundation/platform.h"
#include "foundation/transport_types.h"
#include "peer/peer_interface.h"
#include "peer/transport_figures.h"

class DatagramHook;
class DatagramSink;
class MessageSignal;
class TimeSource;

class Peer : public PeerInterface {
public:
    // Times come from timeSource, or from the process clock when it is null. A test may share
    // one settable source between the peer and its delivery layers.
    explicit Peer(const TimeSource* timeSource = nullptr);

    // The figures of the two named timings, and of the slot table, under the names tests know
    // them by; the core reads only its TimingRules.
    static constexpr std::uint32_t UnconfirmedLifetimeMs = 5000;  // ConnectionTable's
    static constexpr std::int32_t TakeOverAfterMs = 1000;         // ConnectionTable's
    static constexpr std::uint32_t PingIntervalMs = TimingRules::classic().pingIntervalMs;
    static constexpr std::uint32_t SilenceLimitMs = TimingRules::classic().silenceLimitMs;
    static constexpr std::uint32_t ResponsiveSilenceLimitMs =
        TimingRules::responsive().silenceLimitMs;
    static constexpr std::uint32_t RequestLifetimeMs = TimingRules::classic().joinRequestLifetimeMs;
    static constexpr std::int32_t MaxStaticDataBytes = 16 * 1024;  // TransportCore's
    // The look again that setTimingProfile(TimingProfile::Responsive) chooses (setLookAgainUs):
    // a bulk transfer then wakes no thread per datagram, and traffic that comes now and then, a
    // game's included, finds the threads asleep as before. Longer than a round trip on one host
    // with both sides awake (about 15 µs) plus a thread's wake-up (25 µs and more on a virtual
    // machine): shorter, a round trip that once had to wake a sleeper outlasts the look, and
    // every later one wakes sleepers too.
    static constexpr int LookAgainUs = 100;
    ~Peer() override;

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // threadMode 0: the update thread sleeps until something falls due, and the caller's thread
    // sends what it queues at once; any other mode: the update thread never sleeps.
    bool start(std::uint16_t maximumPeers, std::uint16_t localPort,
               std::int32_t threadMode) override;
    void setMaxIncoming(std::uint16_t maxIncoming) override;
    std::uint16_t getMaxIncoming() override;
    void setIncomingPassword(const std::uint8_t* bytes, std::int32_t length) override;
    bool connectTo(const char* host, std::uint16_t port, const std::uint8_t* password,
                   std::int32_t length) override;
    void shutdown() override;
    bool isRunning() override;
    bool listConnections(PeerAddress* list, std::uint16_t& count) override;
    bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                    std::uint8_t channel, PeerAddress target, bool broadcast, bool digest) override;
    bool sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                   DeliveryMode mode, std::uint8_t channel, PeerAddress target, bool broadcast,
                   bool digest) override;
    InboundMessage* nextMessage() override;
    void releaseMessage(InboundMessage* message) override;
    std::uint16_t getMaximumPeers() override;
    void registerProcedure(const char* name, RemoteProcedure procedure) override;
    void unregisterProcedure(const char* name) override;
    bool callProcedureWithBuffer(const char* name, const BitBuffer* arguments,
                                 SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                                 PeerAddress target, bool broadcast, bool rightAligned) override;
    bool callProcedure(const char* name, const std::uint8_t* arguments, std::int32_t bitLength,
                       SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                       PeerAddress target, bool broadcast, bool rightAligned) override;
    void dropConnection(PeerAddress address, bool sendNotice) override;
    std::int32_t slotOfAddress(PeerAddress address) override;
    PeerAddress addressOfSlot(std::int32_t index) override;
    void ping(PeerAddress address) override;
    std::int32_t getAverageRoundTrip(PeerAddress address) override;
    std::int32_t getLastRoundTrip(PeerAddress address) override;
    std::int32_t getLowestRoundTrip(PeerAddress address) override;
    void setPeriodicPing(bool enabled) override;
    void registerSharedBlock(std::uint8_t group, void* block, std::uint16_t size, bool watched,
                             BlockCompare compare, std::uint16_t key) override;
    void unregisterSharedBlock(std::uint8_t group, std::uint16_t key) override;
    void clearSharedBlocks() override;
    BitBuffer* getStaticData(PeerAddress address) override;
    void setStaticData(PeerAddress address, const std::uint8_t* bytes,
                       std::int32_t length) override;
    void sendStaticData(PeerAddress address) override;
    PeerAddress getOwnAddress() override;
    PeerAddress getExternalAddress(PeerAddress address) override;
    bool setDatagramLimit(std::int32_t byteCount) override;
    std::int32_t getDatagramLimit() override;
    std::int32_t getLocalAddressCount() override;
    const char* addressToText(PeerAddress address) override;
    const char* getLocalAddressText(std::uint32_t index) override;
    void setByteCounting(bool enabled) override;
    bool getByteFrequencies(std::uint32_t* frequencies) override;
    bool buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) override;
    bool deleteCodeTree(bool forIncoming) override;
    float getOutgoingRatio() override;
    float getIncomingRatio() override;
    void copyIncomingPassword(std::uint8_t* out, std::int32_t length) override;
    void requeueMessage(InboundMessage* message) override;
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

    // Chooses when this peer and its connections send, never what they send (see TimingRules).
    // Call before start; the default is TimingRules::classic().
    void setTimingRules(const TimingRules& chosen);
    TimingRules timingRules();
    // The rules of a timing chosen by name, which timingProfile reports (setTimingRules leaves
    // it), and the look again that suits it: LookAgainUs for the responsive timing, none for the
    // classic one.
    void setTimingProfile(TimingProfile profile);
    TimingProfile timingProfile() const;
    // Redundant copies on the channels whose bits are set in channels (bit n: channel n): each
    // reliable message sent on one goes again in the next `copies` datagrams to its connection
    // (0 to TimingRules::MaxRedundantCopies) until it is acknowledged; 0 copies: none. Only the
    // sender need know: the remote system takes a copy for a resend. Part of the rules
    // (TimingRules::redundantChannels, redundantCopies): call before start, and after
    // setTimingRules or setTimingProfile, which set the rules whole.
    void setRedundantCopies(std::uint32_t channels, int copies);
    // The path MTU search on every connection (TimingRules::pathMtuCeiling): each starts at the
    // datagram limit (setDatagramLimit), a size every path carries, and probes upward to ceiling
    // bytes (at most DeliveryLayer::MaxMtu), IP and UDP headers included; 0, or no more than the
    // limit: off. A remote system that cannot take a larger datagram never answers a probe and is
    // never sent one; a datagram hook's overhead counts against what the probes find. Part of the
    // rules, as setRedundantCopies.
    void setPathMtuCeiling(std::int32_t ceiling);
    // A setting of the threaded driver, never of the timing: how long its threads look again
    // before they sleep while work comes in a steady flow, the receive thread at its dry socket
    // (ReceiveBurst::setLookAgainUs) and waitForMessage at the empty receive queue. A thread that
    // hands over work then has no sleeper to wake. 0, the default: they sleep at once. Set
    // before start.
    void setLookAgainUs(int microseconds);
    // The layer every datagram in and out passes (null: none); set before start, and it must
    // outlive the peer's run.
    void setDatagramHook(DatagramHook* hook);
    // Waits until the receive queue holds a message or timeoutMs have passed, whichever comes
    // first; true when a message is waiting. Lets a main loop answer each message at once
    // instead of polling. While messages come in a steady flow (the last wait ended within the
    // look again of setLookAgainUs), it looks for that long before it sleeps.
    bool waitForMessage(std::uint32_t timeoutMs);
    // Also raises signal (null: none) whenever a message joins the receive queue, so that a
    // program with several peers waits for all of them at once. Set before start; the signal
    // must outlive the peer's threads.
    void setMessageSignal(MessageSignal* signal);

    // --- The loop driver: the peer without threads or socket ---
    // Starts the core alone: every datagram goes to network, and the caller hands in what
    // arrives and lets time pass. The calls below must not overlap each other.
    virtual bool startDriven(std::uint16_t maximumPeers, PeerAddress ownAddress,
                             DatagramSink& network);
    // This host's first IPv4 address, or 127.0.0.1 when it has none: the address start gives
    // the peer (getOwnAddress), for a caller of startDriven on a real socket.
    static std::uint32_t firstLocalAddress();
    // One datagram, or several that arrived together, from the socket.
    void receiveDatagram(const std::uint8_t* bytes, std::int32_t length, PeerAddress sender);
    void receiveDatagrams(const PlatformReceived* datagrams, int count);
    // Every datagram that had arrived has been handed in: the acknowledgements they call for go
    // at once (TransportCore::caughtUp).
    void receiveCaughtUp();
    // A datagram sent earlier met a closed port (TransportCore::portUnreachable).
    void receivePortUnreachable(PeerAddress destination);
    // One update pass (TransportCore::update).
    void updateOnce();
    // Milliseconds until an update pass falls due (TransportCore::msUntilDue); and the part of
    // it that the calls since the last pass asked for (TransportCore::msUntilPassAsked).
    std::uint32_t msUntilDue();
    std::uint32_t msUntilPassAsked();

    // For tests of the threads: passes the update thread has made, and whether it sleeps.
    std::uint64_t updatePasses() const;
    bool updateThreadAsleep() const;
    // How long the update thread means to sleep from now; 0 when it is not asleep.
    std::uint32_t updateThreadSleepsMs() const;

    // The clock offset (remote minus local, ms) that turns a Timestamp of this sender into local
    // time (TransportCore::clockOffsetOf).
    std::int32_t clockOffsetOf(PeerAddress address);

    // For the server's status endpoint, beyond the facade's operations: the drops of every open
    // connection's delivery layer, summed by reason; the datagrams through the socket since the
    // peer was made (TransportCore::traffic); and what the peer kept from its application
    // (TransportCore::withheld). These only grow.
    DeliveryDropCounts getDropCounts();
    using SocketTraffic = TransportTraffic;
    SocketTraffic getSocketTraffic();
    using WithheldCounts = TransportWithheld;
    WithheldCounts getWithheldCounts();
    // One open connection's delivery figures (TransportCore::connectionFigures); false when the
    // address has no connection.
    bool getConnectionFigures(PeerAddress address, ConnectionFigures& out);

protected:
    SocketHandle socketHandle() const;
    std::uint32_t nowMs() const;
    bool isConnectedTo(PeerAddress address);
    // Appends a one-byte notice made by this peer to the receive queue.
    void queueLocal(std::uint8_t id, PeerAddress sender);
    bool readSlot(std::int32_t index, PeerAddress& address, std::int16_t& roundTrip);
    bool copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out);
    std::int32_t passwordLength();
    bool periodicPingEnabled();
    // Runs a received RemoteCall; true when a registered procedure ran.
    bool runRemoteCall(const std::uint8_t* bytes, std::int32_t byteLength, PeerAddress sender);

private:
    struct Driver;  // peer/peer_driver.h
    const std::unique_ptr<Driver> driver_;
};
