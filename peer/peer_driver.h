#pragma once
// The inside of a Peer, private to the build: the core and everything of it, the threaded
// driver's threads and wake-up state, the receive queue and the services. Peer's operations
// reach it through Peer::driver; its own functions are defined with the concern they serve
// (peer.cpp, peer_threads.cpp, peer_receiving.cpp, peer_services.cpp).

// The order of the driver's locks, as of every lock of the program: foundation/lock_ranking.h.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
#include "peer/peer.h"
#include "peer/procedure_registry.h"
#include "peer/shared_block_table.h"
#include "peer/transport_core.h"

struct Peer::Driver final : private DatagramReceiver {
    Driver(Peer& owner, const TimeSource& timeSource);

    // The core, entered: coreLock is held for the access's life, and when it ends what the core
    // delivered is taken out, what it sent leaves, a sleeping update thread is woken for what
    // falls due sooner, and (with the lock left) remote calls run and waiters are told.
    class CoreAccess {
    public:
        explicit CoreAccess(Driver& driver) : owner_(driver), guard_(driver.coreLock) {}
        ~CoreAccess() { owner_.leaveCore(guard_); }
        CoreAccess(const CoreAccess&) = delete;
        CoreAccess& operator=(const CoreAccess&) = delete;
        TransportCore* operator->() { return &owner_.core; }
        TransportCore& core() { return owner_.core; }

    private:
        Driver& owner_;
        std::unique_lock<RankedMutex<LockRank::PeerCore>> guard_;
    };
    void leaveCore(std::unique_lock<RankedMutex<LockRank::PeerCore>>& guard);

    // Lifecycle (peer.cpp).
    bool startThread(std::thread& thread, void (Driver::*loop)());
    void joinWorkers();
    void stopFromReceiveThread();
    void emptyQueues();

    // The threaded driver (peer_threads.cpp).
    void receiveLoop();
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
    // Fresh burst marks for slotCount slots; only while no thread sends.
    void resetBurstMarks(std::uint16_t slotCount) {
        burstMarks = std::make_unique<BurstMark[]>(slotCount);
        burstMarkCount = slotCount;
        broadcastMark.lastSentUs.store(BurstHold::LongAgo);
        broadcastMark.caughtUpAtSend.store(0);
    }
    std::int64_t burstClockUs() const;

    // The receive queue (peer_receiving.cpp).
    void queueHandedOver(RingQueue<InboundMessage*>& records);
    void announceHandedOver();
    void exchangeSharedBlocks();

    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(time.nowMs()); }

    Peer& facade;  // its virtual operations and its entry points, which the threads call
    const TimeSource& time;

    // The core and everything of it, entered only through CoreAccess.
    RankedMutex<LockRank::PeerCore> coreLock;
    TransportCore core;
    BatchingOutlet outlet;                    // guarded by coreLock, but what it hands over
    std::vector<InboundMessage*> callsToRun;  // guarded by coreLock; leaveCore's storage
    // When a send call for each connection last returned (its datagrams handed to the socket),
    // on burstClockUs, and the caughtUpCount when it began; a broadcast's in broadcastMark.
    // Written by the sending thread as its call ends, after it has left the core; made anew,
    // by slot, by start.
    struct BurstMark {
        std::atomic<std::int64_t> lastSentUs{BurstHold::LongAgo};
        std::atomic<std::uint32_t> caughtUpAtSend{0};
    };
    std::unique_ptr<BurstMark[]> burstMarks;
    std::size_t burstMarkCount = 0;
    BurstMark broadcastMark;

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

private:
    // The receive thread's receiver (peer_threads.cpp).
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) override;
    void onDatagrams(const PlatformReceived* datagrams, int count) override;
    void onCaughtUp() override;
    bool awaitsCaughtUp() const override { return answersWaiting.load(std::memory_order_relaxed); }
    void onPortUnreachable(PeerAddress destination) override;
};
