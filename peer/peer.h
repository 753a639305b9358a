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
// The order of the peer's locks, as of every lock of the program: foundation/lock_ranking.h.
//
// The class is spread over files by concern:
//   peer.cpp           start and shutdown, and the interface's operations
//   peer_threads.cpp   the threaded driver: the receive and update threads, waking, bursts
//   peer_receiving.cpp the receive queue the application drains
//   peer_services.cpp  the operations of the optional services

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/datagram_sink.h"
#include "foundation/bit_buffer.h"
#include "foundation/compression_layer.h"
#include "foundation/lock_ranking.h"
#include "foundation/look_again.h"
#include "foundation/ring_queue.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "foundation/udp_socket.h"
#include "peer/batching_outlet.h"
#include "peer/burst_hold.h"
#include "peer/message_signal.h"
#include "peer/peer_interface.h"
#include "peer/procedure_registry.h"
#include "peer/shared_block_table.h"
#include "peer/transport_core.h"

class Peer : public PeerInterface, private DatagramReceiver {
public:
    // Times come from timeSource, or from the process clock when it is null. A test may share
    // one settable source between the peer and its delivery layers.
    explicit Peer(const TimeSource* timeSource = nullptr);

    // The figures of the two named timings, and of the slot table, under the names tests know
    // them by; the core reads only its TimingRules.
    static constexpr std::uint32_t UnconfirmedLifetimeMs = ConnectionTable::UnconfirmedLifetimeMs;
    static constexpr std::int32_t TakeOverAfterMs = ConnectionTable::TakeOverAfterMs;
    static constexpr std::uint32_t PingIntervalMs = TimingRules::classic().pingIntervalMs;
    static constexpr std::uint32_t SilenceLimitMs = TimingRules::classic().silenceLimitMs;
    static constexpr std::uint32_t ResponsiveSilenceLimitMs =
        TimingRules::responsive().silenceLimitMs;
    static constexpr std::uint32_t RequestLifetimeMs = TimingRules::classic().joinRequestLifetimeMs;
    static constexpr std::int32_t MaxStaticDataBytes = TransportCore::MaxStaticDataBytes;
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
    TimingProfile timingProfile() const { return profile.load(std::memory_order_relaxed); }
    // A setting of the threaded driver, never of the timing: how long its threads look again
    // before they sleep while work comes in a steady flow, the receive thread at its dry socket
    // (ReceiveBurst::setLookAgainUs) and waitForMessage at the empty receive queue. A thread that
    // hands over work then has no sleeper to wake. 0, the default: they sleep at once. Set
    // before start.
    void setLookAgainUs(int microseconds) { lookAgainUs.store(microseconds); }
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
    void setMessageSignal(MessageSignal* signal) { messageSignal.store(signal); }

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
    std::uint64_t updatePasses() const { return updatePassCount.load(); }
    bool updateThreadAsleep() const { return updateSleeping.load(); }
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
    using SocketTraffic = TransportCore::Traffic;
    SocketTraffic getSocketTraffic();
    using WithheldCounts = TransportCore::Withheld;
    WithheldCounts getWithheldCounts();

protected:
    SocketHandle socketHandle() const { return socket.load(); }
    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(time.nowMs()); }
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
    // The core, entered: coreLock is held for the access's life, and when it ends what the core
    // delivered is taken out, what it sent leaves, a sleeping update thread is woken for what
    // falls due sooner, and (with the lock left) remote calls run and waiters are told.
    class CoreAccess {
    public:
        explicit CoreAccess(Peer& peer) : owner(peer), guard(peer.coreLock) {}
        ~CoreAccess() { owner.leaveCore(guard); }
        CoreAccess(const CoreAccess&) = delete;
        CoreAccess& operator=(const CoreAccess&) = delete;
        TransportCore* operator->() { return &owner.core; }
        TransportCore& core() { return owner.core; }

    private:
        Peer& owner;
        std::unique_lock<RankedMutex<LockRank::PeerCore>> guard;
    };
    void leaveCore(std::unique_lock<RankedMutex<LockRank::PeerCore>>& guard);

    // Lifecycle (peer.cpp).
    bool startThread(std::thread& thread, void (Peer::*loop)());
    void joinWorkers();
    void stopFromReceiveThread();
    void emptyQueues();

    // The threaded driver (peer_threads.cpp).
    void receiveLoop();
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) override;
    void onDatagrams(const PlatformReceived* datagrams, int count) override;
    void onCaughtUp() override;
    bool awaitsCaughtUp() const override { return answersWaiting.load(std::memory_order_relaxed); }
    void onPortUnreachable(PeerAddress destination) override;
    void updateLoop();
    void waitForWork(std::uint32_t waitMs);
    // Sleeps, with wakeLock held, until waitMs have passed or a burst's held datagram is due
    // (BurstHold), or until woken.
    void sleepUntilWork(std::unique_lock<RankedMutex<LockRank::PeerWake>>& guard,
                        std::uint32_t waitMs);
    // The application's thread left the last datagram of a burst for the update thread.
    void noteBurstHeld(std::int64_t nowUs);
    // Wakes the update thread of thread mode 0 when it sleeps past dueInMs from now.
    void wakeUpdate(std::uint32_t dueInMs = 0);
    // Whether the caller's thread sends at once, and holds the partial datagrams of a burst.
    bool callerHoldsBursts() const;
    std::int64_t burstClockUs() const;

    // The receive queue (peer_receiving.cpp).
    void queueHandedOver(RingQueue<InboundMessage*>& records);
    void announceHandedOver();
    void exchangeSharedBlocks();

    const TimeSource& time;

    // The core and everything of it, entered only through CoreAccess.
    RankedMutex<LockRank::PeerCore> coreLock;
    TransportCore core;
    BatchingOutlet outlet;                    // guarded by coreLock
    std::vector<InboundMessage*> callsToRun;  // guarded by coreLock; leaveCore's storage
    // When a send call for each connection last returned (its datagrams handed to the socket),
    // on burstClockUs, and the caughtUpCount when it began; a broadcast's in broadcastMark.
    struct BurstMark {
        std::int64_t lastSentUs = BurstHold::LongAgo;
        std::uint32_t caughtUpAtSend = 0;
    };
    std::vector<BurstMark> burstMarks;  // by slot, guarded by coreLock
    BurstMark broadcastMark;            // guarded by coreLock

    // The peer services; each guards itself.
    CompressionLayer compression;
    ProcedureRegistry procedures;
    SharedBlockTable sharedBlocks;

    std::atomic<bool> endThreads{true};
    std::atomic<bool> driven{false};
    std::atomic<bool> updateThreadRunning{false};
    std::atomic<bool> receiveThreadRunning{false};
    std::atomic<std::uint16_t> maximumPeers{0};
    std::atomic<std::int32_t> threadMode{0};
    std::atomic<SocketHandle> socket{InvalidSocket};
    std::atomic<std::int32_t> datagramLimit{DeliveryLayer::DefaultMtu};
    std::atomic<TimingProfile> profile{TimingProfile::Parts};
    std::atomic<int> lookAgainUs{0};
    std::atomic<MessageSignal*> messageSignal{nullptr};
    // Whether the core has acknowledgements to send once the socket runs dry, as leaveCore last
    // saw it: the receive thread asks between datagrams.
    std::atomic<bool> answersWaiting{false};
    PeerAddress ownAddress;  // set before the threads run

    std::thread receiveThread;
    std::thread updateThread;

    // The receive queue. nextMessage takes the whole of receiveQueue at once, under one lock,
    // and hands the messages out from takenMessages; they come before everything still in
    // receiveQueue. takenWaiting: whether any are there, written under both locks when they come
    // and under takenLock alone when the last one goes. receiveQueueHolds: whether receiveQueue
    // holds a message, written under receiveQueueLock, read by a waiter without it.
    RankedMutex<LockRank::PeerReceiveQueue> receiveQueueLock;
    RingQueue<InboundMessage*> receiveQueue;
    std::condition_variable_any messageQueued;  // with receiveQueueLock
    RankedMutex<LockRank::PeerTaken> takenLock;
    RingQueue<InboundMessage*> takenMessages;
    std::atomic<bool> takenWaiting{false};
    std::atomic<bool> receiveQueueHolds{false};
    LookAgain messageFlow;
    // How many times the application has taken the last message waiting for it. A message it
    // sends after that answers what it took, and is no part of a burst (see BurstHold).
    std::atomic<std::uint32_t> caughtUpCount{0};
    // The shared block updates the core delivered, applied by nextMessage.
    RankedMutex<LockRank::PeerSyncQueue> syncQueueLock;
    RingQueue<InboundMessage*> syncQueue;

    // Waking the update thread of thread mode 0 (see waitForWork). The thread publishes the time
    // it means to wake at in sleepsUntil, so that only work due before then needs to notify it.
    RankedMutex<LockRank::PeerWake> wakeLock;
    std::condition_variable_any workArrived;  // with wakeLock
    bool wakeRequested = false;               // guarded by wakeLock
    std::atomic<bool> updateSleeping{false};
    std::atomic<std::uint32_t> sleepsUntil{0};
    // When the update thread means to make its next pass (ms), written under coreLock as its
    // last pass ended: a call only wakes it for what falls due sooner.
    std::atomic<std::uint32_t> plannedPassAt{0};
    std::atomic<std::thread::id> updateThreadId{};
    // The partial datagrams of bursts that wait for the update thread (thread mode 0).
    BurstHold burstHold;
    std::atomic<std::uint64_t> updatePassCount{0};

    char addressText[16] = {};
    char localAddressText[16] = {};
};
