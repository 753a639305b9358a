#pragma once
// The connection-oriented endpoint of the transport: one UDP socket, a fixed table of connection
// slots (each with its own DeliveryLayer), and the queue of received messages that the
// application drains. Its logic is driven through two entry points, a datagram that arrived
// (receiveDatagram) and time that passed (updateOnce); a receive thread and an update thread
// feed them from the socket and the clock, or a test drives them itself (startDriven).
//
// The class is spread over several files by concern:
//   peer.cpp             construction, start and shutdown, the slot table, plain queries
//   peer_threads.cpp     the two entry points, the threads that feed them, the dispatch of
//                        delivered messages
//   peer_handshake.cpp   joining, refusals, pings and clock offsets, static data, leaving
//   peer_sending.cpp     sendBuffer, sendBytes and the receive queue
//   peer_statistics.cpp  the figures summed over the connections
//   peer_services.cpp    the operations that belong to the optional peer services

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/datagram_sink.h"
#include "delivery/delivery_layer.h"
#include "foundation/bit_buffer.h"
#include "foundation/compression_layer.h"
#include "foundation/look_again.h"
#include "foundation/mutex.h"
#include "foundation/ring_queue.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "foundation/udp_socket.h"
#include "peer/burst_hold.h"
#include "peer/join_request_budget.h"
#include "peer/message_signal.h"
#include "peer/peer_interface.h"
#include "peer/remote_connection.h"
#include "peer/send_batch.h"

// A join this peer asked for and has not yet seen answered.
struct ConnectionRequestRecord {
    std::uint32_t address = 0;  // network order
    std::uint16_t port = 0;
    std::uint32_t requestTime = 0;
    std::uint32_t lastSentAt = 0;      // when the JoinRequest last went out
    bool unreachableReported = false;  // the application was told that it met a closed port
};

// Members that belong to the peer as a whole rather than to its connection logic; constructed
// before the Peer's own fields and destroyed after them, among them the three peer services.
struct PeerState {
    std::atomic<std::int32_t> bytesSentLastSecond{0};
    std::atomic<std::int32_t> bytesReceivedLastSecond{0};
    // A plain mutex, never taken twice by one thread, so that the receive queue's waiters wait
    // on it directly: a hand-over wakes them without a second lock to contend for.
    std::mutex receiveQueueLock;
    Mutex syncQueueLock;
    RingQueue<InboundMessage*> receiveQueue;
    std::condition_variable messageQueued;  // with receiveQueueLock
    // nextMessage takes the whole receive queue at once, under one lock, and hands the messages
    // out from here; they come before everything still in receiveQueue. takenWaiting: whether
    // any are here, written under both locks when they come and under takenLock alone when the
    // last one goes.
    Mutex takenLock;
    RingQueue<InboundMessage*> takenMessages;
    std::atomic<bool> takenWaiting{false};
    // Whether receiveQueue holds a message, written under receiveQueueLock: a waiter that looks
    // again (waitForMessage) reads it without the lock.
    std::atomic<bool> receiveQueueHolds{false};
    // Whether messages come in a steady flow, for waitForMessage.
    LookAgain messageFlow;
    // How many times the application has taken the last message waiting for it. A message it
    // sends after that answers what it took, and is no part of a burst (see BurstHold).
    std::atomic<std::uint32_t> caughtUpCount{0};
    RingQueue<InboundMessage*> syncQueue;
    std::atomic<std::int32_t> datagramLimit{576};
    std::atomic<std::int32_t> threadMode{0};
    std::atomic<SocketHandle> socket{InvalidSocket};
    CompressionLayer compression;
    ProcedureRegistry procedures;
    SharedBlockTable sharedBlocks;  // guarded by its own syncTableLock
};

class Peer : public PeerInterface,
             protected PeerState,
             private DatagramReceiver,
             private DatagramSink {
public:
    // Times come from timeSource, or from the process clock when it is null. A test may share
    // one settable source between the peer and its delivery layers.
    explicit Peer(const TimeSource* timeSource = nullptr);

    // A system that joined must send an envelope within this time of its acceptance, or its slot
    // is freed. With no slot free, a joiner may take over a slot whose joiner has not confirmed
    // yet (see takeOverUnconfirmed): at once from an address that holds more than its share of
    // the table, otherwise the one that has waited longest, once it has waited TakeOverAfterMs.
    static constexpr std::uint32_t UnconfirmedLifetimeMs = 5000;
    static constexpr std::int32_t TakeOverAfterMs = 1000;
    // Pings, silence and join repeats follow the peer's TimingRules (setTimingRules). Their
    // figures in the two named timings, under the names tests know them by:
    static constexpr std::uint32_t PingIntervalMs = TimingRules::classic().pingIntervalMs;
    static constexpr std::uint32_t SilenceLimitMs = TimingRules::classic().silenceLimitMs;
    static constexpr std::uint32_t ResponsiveSilenceLimitMs =
        TimingRules::responsive().silenceLimitMs;
    static constexpr std::uint32_t RequestLifetimeMs = TimingRules::classic().joinRequestLifetimeMs;
    // The look again that setTimingProfile(TimingProfile::Responsive) chooses (setLookAgainUs):
    // a bulk transfer then wakes no thread per datagram, and traffic that comes now and then, a
    // game's included, finds the threads asleep as before. Longer than a round trip on one host
    // with both sides awake (about 15 µs) plus a thread's wake-up (25 µs and more on a virtual
    // machine): shorter, a round trip that once had to wake a sleeper outlasts the look, and
    // every later one wakes sleepers too.
    static constexpr int LookAgainUs = 100;
    // The update thread of thread mode 0 sleeps at most this long when nothing wakes it sooner.
    static constexpr std::uint32_t IdleWaitMs = 10;
    // With no connection and no join under way nothing can fall due but the per-second figures,
    // and whatever arrives wakes the thread: it sleeps this long then.
    static constexpr std::uint32_t UnconnectedWaitMs = 100;
    ~Peer() override;

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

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
    // Static data describes a system (a name, a few settings). A remote system's that is longer
    // is neither kept nor relayed by a server: every other connection would have to carry it.
    static constexpr std::int32_t MaxStaticDataBytes = 16 * 1024;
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

    // Chooses when this peer and its connections send, never what they send (see TimingRules):
    // its pings, silence limit and join repeats, and each new connection's delivery layer. Call
    // before start; the default is TimingRules::classic().
    void setTimingRules(const TimingRules& chosen);
    const TimingRules& timingRules() const { return rules; }
    // The rules of a timing chosen by name, which timingProfile reports (setTimingRules leaves
    // it), and the look again that suits it: LookAgainUs for the responsive timing, none for the
    // classic one.
    void setTimingProfile(TimingProfile profile);
    TimingProfile timingProfile() const { return profile.load(std::memory_order_relaxed); }
    // How long the threads look again before they sleep, while work comes in a steady flow: the
    // receive thread at its dry socket (ReceiveBurst::setLookAgainUs), waitForMessage at the
    // empty receive queue. A thread that hands over work then has no sleeper to wake. A setting
    // of the threads, never of the timing: the core driven without them never reads it. 0, the
    // default: they sleep at once. Set before start.
    void setLookAgainUs(int microseconds) { lookAgainUs.store(microseconds); }
    // Waits until the receive queue holds a message or timeoutMs have passed, whichever comes
    // first; true when a message is waiting. Lets a main loop answer each message at once
    // instead of polling. While messages come in a steady flow (the last wait ended within the
    // look again of setLookAgainUs), it looks for that long before it sleeps.
    bool waitForMessage(std::uint32_t timeoutMs);
    // Also raises signal (null: none) whenever a message joins the receive queue, so that a
    // program with several peers waits for all of them at once. Set before start; the signal
    // must outlive the peer's threads.
    void setMessageSignal(MessageSignal* signal) { messageSignal.store(signal); }

    // --- Driving the peer without threads or socket ---
    // The peer's logic (handshake, slot table, pings, loss rules, every connection's delivery) is
    // a core driven by two entry points; the receive and update threads of start only feed it
    // from the socket and the clock. startDriven starts the core alone: no socket, no threads,
    // every datagram goes to network, and the caller hands in what arrives (receiveDatagram)
    // and lets time pass (updateOnce), reading time from the peer's TimeSource. The caller
    // must not call the entry points below concurrently with each other.
    bool startDriven(std::uint16_t maximumPeers, PeerAddress ownAddress, DatagramSink& network);
    // This host's first IPv4 address, or 127.0.0.1 when it has none: the address start gives
    // the peer (getOwnAddress), for a caller of startDriven on a real socket.
    static std::uint32_t firstLocalAddress();
    // One datagram from sender, as the receive thread hands it over.
    void receiveDatagram(const std::uint8_t* bytes, std::int32_t length, PeerAddress sender);
    // Every datagram that had arrived has been handed in: the acknowledgements they call for go
    // at once, as the receive thread sends them when its socket runs dry. Without this call they
    // go when they fall due, a few milliseconds later at the most.
    void receiveCaughtUp();
    // A datagram sent earlier to destination met a closed port (UnassignedAddress: the platform
    // could not tell where it went), as the receive thread hands such an answer over. The
    // application receives PortUnreachable, from the unassigned address, for the first answer to
    // each join request still waiting and to each connection this peer made; other answers are
    // only counted (WithheldCounts::quietUnreachable). No answer drops a connection.
    void receivePortUnreachable(PeerAddress destination);
    // One pass of the update thread: every connection's delivery (resends, held
    // acknowledgements), loss rules, pings and repeated JoinRequests.
    void updateOnce();
    // Milliseconds until the next pass has something to do: at most IdleWaitMs, or
    // UnconnectedWaitMs while there is no connection and no join under way. What comes sooner
    // (a queued message, a datagram to answer) wakes the update thread.
    std::uint32_t msUntilUpdate();
    // For a caller that drives the peer as the update thread would: milliseconds until a pass is
    // asked for by what happened since the last one (a message queued, a datagram whose answer
    // falls due), which is what wakes the update thread before its own time (msUntilUpdate,
    // read after a pass). DeliveryLayer::NothingDueMs when nothing asked.
    std::uint32_t msUntilPassAsked() const;

    // For tests of the threads: passes the update thread has made, and a longer idle wait, so
    // that a test shows the thread ran because work woke it rather than because it timed out.
    std::uint64_t updatePasses() const { return updatePassCount.load(); }
    bool updateThreadAsleep() const { return updateSleeping.load(); }
    void setIdleWaitForTesting(std::uint32_t waitMs) { idleWaitMs.store(waitMs); }

    // The clock offset (remote minus local, ms) that turns a Timestamp of this sender into local
    // time: the differential of the sample with the lowest round trip, 0 without samples.
    std::int32_t clockOffsetOf(PeerAddress address);

    // For the server's status endpoint, beyond the facade's operations:
    // the drops of every open connection's delivery layer, summed by reason;
    DeliveryDropCounts getDropCounts();
    // and the datagrams through the socket since the peer was made, with their UDP payload bytes:
    // every datagram received, and every one the delivery layers sent (the few raw bytes of the
    // join handshake are not counted). These only grow.
    struct SocketTraffic {
        std::uint64_t datagramsIn = 0;
        std::uint64_t bytesIn = 0;
        std::uint64_t datagramsOut = 0;
        std::uint64_t bytesOut = 0;
    };
    SocketTraffic getSocketTraffic() const;
    // and what the peer kept from its application since it was made (these only grow too):
    // port-unreachable answers it told nothing of (see receivePortUnreachable), and messages a
    // connection delivered that bore the identifier of a notice only the peer itself raises,
    // plainly or behind a Timestamp prefix (a NewConnection other than the 9-byte one the
    // transport takes in, a LeaveNotice behind the prefix), which it dropped.
    struct WithheldCounts {
        std::uint64_t quietUnreachable = 0;
        std::uint64_t forgedNotices = 0;
    };
    WithheldCounts getWithheldCounts() const;

protected:
    std::uint32_t nowMs() const;
    // The slot whose address is the given one; null for the unassigned address or when none.
    RemoteConnection* findSlot(PeerAddress address);
    // Appends a one-byte notice made by this peer to the receive queue.
    void queueLocal(std::uint8_t id, PeerAddress sender);
    // An assigned slot's address and the round trip of the sample its next reply overwrites
    // (-1 when empty); false for a free slot or an index out of range.
    bool readSlot(std::int32_t index, PeerAddress& address, std::int16_t& roundTrip);
    // A copy of the remote system's static data; false when the address has no slot.
    bool copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out);
    std::int32_t passwordLength();
    // Runs a received RemoteCall; true when a registered procedure ran.
    bool runRemoteCall(const std::uint8_t* bytes, std::int32_t byteLength, PeerAddress sender);

    std::atomic<bool> periodicPing{true};
    std::atomic<TimingProfile> profile{TimingProfile::Parts};
    // Written only before start, so every thread reads it without a lock.
    TimingRules rules = TimingRules::classic();
    std::atomic<int> lookAgainUs{0};
    std::atomic<MessageSignal*> messageSignal{nullptr};

private:
    struct RateTotals {
        std::int32_t sent = 0;
        std::int32_t received = 0;
    };

    // Lifecycle (peer.cpp).
    bool startThread(std::thread& thread, void (Peer::*loop)());
    void joinWorkers();
    void stopFromReceiveThread();
    void emptyQueues();
    // A fresh table of slotCount free slots (the threads are stopped).
    void makeConnectionTable(std::uint16_t slotCount);

    // Slot table (peer.cpp). assignSlot resets the slot it hands out.
    RemoteConnection* assignSlot(PeerAddress address, bool outgoing);
    void openSlot(RemoteConnection& slot, PeerAddress address, bool outgoing);
    void resetSlot(RemoteConnection& slot, bool outgoing);
    // A slot whose joiner has not confirmed, now given to address; null when none may be taken.
    // An address's share is the incoming slots divided evenly among the addresses that hold
    // them and the asker (at least one). A slot of an address that holds fewer than its share
    // is never taken, nor, by an asker that holds its share already, one of another address.
    // One of an address that holds more than its share goes at once; any other only once it has
    // waited TakeOverAfterMs (for another address's asker, since its address took it, however
    // often it went from port to port), the one that has waited longest first.
    RemoteConnection* takeOverUnconfirmed(PeerAddress address);
    // Frees the slot, without a word, when its joiner let UnconfirmedLifetimeMs pass unconfirmed.
    bool expireUnconfirmed(RemoteConnection& slot, PeerAddress address);
    std::int32_t countIncoming();
    bool hasFreeSlot();

    // Receive thread (peer_threads.cpp, peer_handshake.cpp).
    void receiveLoop();
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) override;
    void onDatagrams(const PlatformReceived* datagrams, int count) override;
    // Counts the datagram and hands it on, inside the caller's SendBatchScope.
    void takeDatagram(const std::uint8_t* bytes, int length, PeerAddress sender);
    // The socket ran dry: acknowledges what the connections in slotsToAnswer took in.
    void onCaughtUp() override;
    bool awaitsCaughtUp() const override { return answersWaiting.load(std::memory_order_relaxed); }
    // Puts the slot in slotsToAnswer, once.
    void answerWhenCaughtUp(RemoteConnection& slot);
    void onPortUnreachable(PeerAddress destination) override;
    // Whether a port-unreachable answer is the first to a join request of this peer's still
    // waiting, or to a connection it made; marks that one told.
    bool firstAnswerToOwnJoin(PeerAddress destination);
    void dispatchDatagram(PeerAddress sender, const std::uint8_t* bytes, std::int32_t length);
    bool passwordMatches(const std::uint8_t* bytes, std::int32_t length);
    // Whether the handshake takes this JoinRequest, by its source address's budget.
    bool withinJoinBudget(PeerAddress sender);
    void acceptJoin(PeerAddress sender);
    // A JoinRequest after a silence from a system that holds the slot.
    void acceptRejoin(PeerAddress sender, RemoteConnection& slot);
    // Update pass: a rejoin asked for too soon (RemoteConnection::rejoinHeld) is accepted once
    // the slot's silence makes it one, while the joiner's request still lives.
    void answerHeldRejoin(RemoteConnection& slot, PeerAddress address, std::uint32_t now);
    // The raw JoinAccepted to joiner; false when the socket refused it.
    bool sendAcceptance(PeerAddress joiner);
    // Resets the slot for an acceptance sent again, or with remoteStartedOver for a rejoin;
    // false when it no longer belongs to sender.
    bool restartSlot(RemoteConnection& slot, PeerAddress sender, bool remoteStartedOver);
    void acceptJoinAccepted(PeerAddress sender, const std::uint8_t* bytes);
    bool takeMatchingRequest(PeerAddress sender);
    void sendRawByte(std::uint8_t id, PeerAddress to);
    void sendNewConnection(PeerAddress to);
    bool sendJoinRequest(const char* dotted, std::uint16_t port);
    // The raw JoinRequest for to, password included; sent by connectTo and by its repeats.
    int transmitJoinRequest(PeerAddress to);
    void repeatJoinRequests(std::uint32_t now);
    // Every datagram this peer sends goes out here: through the socket, or to the network of
    // startDriven. 0 when it went; the socket's error otherwise.
    int transmit(const std::uint8_t* bytes, std::int32_t length, PeerAddress to);

    // Update thread (peer_threads.cpp, peer_handshake.cpp).
    void updateLoop();
    void waitForWork();
    // Sleeps, with wakeLock held, until waitMs have passed or a burst's held datagram is due
    // (BurstHold), or until woken.
    void sleepUntilWork(std::unique_lock<Mutex>& guard, std::uint32_t waitMs);
    // The application's thread left the last datagram of a burst for the update thread.
    void noteBurstHeld(std::int64_t nowUs);
    // Wakes the update thread of thread mode 0 when it sleeps past dueInMs from now.
    void wakeUpdate(std::uint32_t dueInMs = 0);
    void updateRates(RateTotals& last);
    void updateSlot(RemoteConnection& slot, std::uint32_t now);
    bool pingDue(RemoteConnection& slot, std::uint32_t now);
    void onConnectionLost(RemoteConnection& slot, PeerAddress address);
    void onTampered(PeerAddress address);

    // What the receive path delivered (peer_threads.cpp, peer_handshake.cpp).
    // Takes every message the slot's layer has delivered and dispatches each; waiters on the
    // receive queue are told once, at the end (of the received burst it belongs to, if any).
    void harvest(RemoteConnection& slot, PeerAddress address, BitBuffer& workBuffer);
    // Runs work; what this thread hands over for the peer meanwhile goes into the receive queue
    // when the outermost such work ends, with one announcement.
    template <typename Work>
    void handOverTogether(Work&& work);
    void takeAndDispatch(RemoteConnection& slot, PeerAddress address, BitBuffer& workBuffer);
    // smallBlock: data is a block from SmallBlocks::take, which the record may lend.
    void dispatchDelivered(RemoteConnection& slot, PeerAddress sender,
                           std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                           std::int32_t bitLength, bool smallBlock);
    void onPingRequest(PeerAddress sender, std::uint8_t* data);
    void onPingReply(RemoteConnection& slot, PeerAddress sender, const std::uint8_t* data);
    void onNewConnection(RemoteConnection& slot, PeerAddress sender,
                         std::unique_ptr<std::uint8_t[]> data, std::int32_t bitLength);
    void onStaticData(RemoteConnection& slot, PeerAddress sender,
                      std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                      std::int32_t bitLength);
    void onLeaveNotice(RemoteConnection& slot, PeerAddress sender,
                       std::unique_ptr<std::uint8_t[]> data, std::int32_t bitLength);
    std::unique_ptr<std::uint8_t[]> noticeWithStaticData(RemoteConnection& slot, PeerAddress sender,
                                                         std::uint8_t id, std::int32_t& byteLength,
                                                         std::int32_t& bitLength);

    // Receive queue and sending (peer_threads.cpp, peer_sending.cpp). With smallBlock, data is
    // a block from SmallBlocks::take: the record lends it, and a block the record kept from an
    // earlier loan goes back to this thread's cache.
    static InboundMessage* makeRecord(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                                      std::int32_t byteLength, std::int32_t bitLength,
                                      bool smallBlock = false);
    void handOver(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                  std::int32_t bitLength, bool smallBlock = false);
    // Appends records to the receive queue under one lock.
    void queueHandedOver(InboundMessage* const* records, int count);
    // Wakes waitForMessage and raises the message signal.
    void announceHandedOver();
    // nowUs: the time source's microseconds as the send call began, when the caller's thread
    // sends (thread mode 0 over the socket); caughtUp: caughtUpCount then.
    bool queueFor(RemoteConnection& slot, PeerAddress address, const BitBuffer& message,
                  SendPriority priority, DeliveryMode mode, std::uint8_t channel, bool digest,
                  std::int64_t nowUs, std::uint32_t caughtUp);
    // A ping or its reply to the connection at target, through
    // DeliveryLayer::queueRoundTripProbe: the round trip it measures is the link's, not the wait
    // for room in the window.
    void sendRoundTripProbe(const std::uint8_t* bytes, std::int32_t length, PeerAddress target);
    void convertTimestamp(InboundMessage& message);
    // The delivery layers send through the peer's socket.
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override;
    // While one lives on a thread, the datagrams the delivery layers of this peer send there
    // wait in the thread's SendBatch and go out together, in as few system calls as the
    // platform allows. Every scope sends what waits when it ends, an inner one too, so nothing
    // waits past the operation that built it. On a thread whose batch another peer holds, this
    // peer sends at once.
    class SendBatchScope {
    public:
        explicit SendBatchScope(Peer& peer);
        ~SendBatchScope();
        SendBatchScope(const SendBatchScope&) = delete;
        SendBatchScope& operator=(const SendBatchScope&) = delete;

    private:
        Peer& owner;
        bool claimed;
    };
    void sendBatched(SendBatch& batch);

    // Statistics (peer_statistics.cpp).
    template <typename Visit>
    void forEachConnection(bool onlyThoseThatSent, Visit visit);
    template <typename Counter>
    std::int32_t sumOver(bool onlyThoseThatSent, Counter counter);

    // Hooks of the peer services (peer_services.cpp).
    void resetServiceCounters();
    void expandDelivered(std::unique_ptr<std::uint8_t[]>& data, std::int32_t& byteLength,
                         std::int32_t& bitLength, BitBuffer& workBuffer);
    void exchangeSharedBlocks();
    bool encodeOutgoing(const BitBuffer& message, BitBuffer& encoded);

    const TimeSource& time;

    std::atomic<bool> endThreads{true};
    std::atomic<bool> updateThreadRunning{false};
    std::atomic<bool> receiveThreadRunning{false};
    std::atomic<std::uint16_t> maximumPeers{0};
    std::atomic<std::uint16_t> maxIncoming{0};
    BitBuffer incomingPassword;
    BitBuffer outgoingPassword;
    BitBuffer localStaticData;
    PeerAddress ownAddress;  // set by start before the threads run
    // Replaced only by the application thread in start and shutdown, while both worker threads
    // are stopped; the slots themselves are shared (see RemoteConnection).
    std::vector<std::unique_ptr<RemoteConnection>> connectionTable;

    // Lock order, outermost first:
    //   connectionTableLock > a slot's RemoteConnection::lock > its layer's intake lock
    //     > the record pools' locks
    //   syncQueueLock > sharedBlocks' syncTableLock
    //   takenLock > receiveQueueLock
    // Every call into a connection's DeliveryLayer is made holding that slot's
    // RemoteConnection::lock: the layer relies on seeing one caller at a time. Only its
    // statistics accessors, and offerMessage (for a sender that finds the lock taken; it takes
    // the layer's intake lock alone), are used without it. No thread holds two slot locks at
    // once. requestListLock, the password locks, localStaticDataLock, takenLock,
    // receiveQueueLock, wakeLock, answerLock and joinBudgetLock are never held with another of
    // the peer's locks but as written above (only a pool lock may be taken inside them).
    Mutex requestListLock;
    Mutex incomingPasswordLock;
    Mutex outgoingPasswordLock;
    Mutex localStaticDataLock;
    Mutex connectionTableLock;
    RingQueue<ConnectionRequestRecord> requestList;
    // The join requests each source address may still send (the receive path's; a test may hand
    // datagrams in from a thread of its own meanwhile, hence the lock).
    Mutex joinBudgetLock;
    JoinRequestBudget joinBudget;  // guarded by joinBudgetLock
    // takeOverUnconfirmed's storage for the addresses of the incoming slots.
    std::vector<std::uint32_t> incomingAddresses;  // guarded by connectionTableLock

    std::thread receiveThread;
    std::thread updateThread;

    // State of the update pass, used by the one thread that runs updateOnce.
    PeriodicTimer ratesTimer;
    RateTotals lastTotals;
    // Where what the receive path delivers is expanded (receiveDatagram's thread only).
    BitBuffer receiveWorkBuffer;
    // The slots with RemoteConnection::answerPending set, which the receive path acknowledges
    // when the socket runs dry. Only the receive thread uses them, but a test or a fuzzer may
    // hand datagrams in from a thread of its own meanwhile, so a lock of their own guards them
    // (never held with another lock). slotsAnswering is onCaughtUp's own, kept for its storage.
    std::mutex answerLock;
    std::vector<RemoteConnection*> slotsToAnswer;  // guarded by answerLock
    std::atomic<bool> answersWaiting{false};       // slotsToAnswer is not empty
    std::vector<RemoteConnection*> slotsAnswering;
    // Where the datagrams go when the peer was started by startDriven; null with a socket.
    DatagramSink* network = nullptr;

    // Waking the update thread of thread mode 0 (see waitForWork). wakeLock is never held with
    // another of the peer's locks. The thread publishes the time it means to wake at in
    // sleepsUntil, so that only work due before then needs to notify it.
    Mutex wakeLock;
    std::condition_variable_any workArrived;  // with wakeLock
    bool wakeRequested = false;               // guarded by wakeLock
    std::atomic<bool> updateSleeping{false};
    std::atomic<std::uint32_t> sleepsUntil{0};
    // The partial datagrams of bursts that wait for the update thread (thread mode 0).
    BurstHold burstHold;
    std::atomic<std::uint32_t> idleWaitMs{IdleWaitMs};
    // A driven peer's record of what wakeUpdate asked for since the last pass: whether anything
    // did, and the earliest time (ms) asked for.
    std::atomic<bool> passAsked{false};
    std::atomic<std::uint32_t> passAskedAt{0};
    std::atomic<std::uint64_t> updatePassCount{0};

    char addressText[16] = {};
    char localAddressText[16] = {};

    // Written by the receive thread (in) and the update thread (out), read by anyone.
    std::atomic<std::uint64_t> datagramsIn{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> datagramsOut{0};
    std::atomic<std::uint64_t> bytesOut{0};
    // Written by the receive thread, read by anyone.
    std::atomic<std::uint64_t> quietUnreachable{0};
    // Written by whichever thread harvests a connection, read by anyone.
    std::atomic<std::uint64_t> forgedNotices{0};
};
