#pragma once
// One slot of the peer's connection table: the remote system, its delivery engine and what the
// peer knows about it (round trips, clock differentials, static data).

#include <atomic>
#include <cstdint>

#include "delivery/delivery_layer.h"
#include "foundation/bit_buffer.h"
#include "foundation/mutex.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "peer/burst_hold.h"
#include "peer/periodic_timer.h"

// One accepted round trip and the remote clock minus the local clock it implied.
struct PingSample {
    std::int16_t roundTrip = -1;  // -1: empty
    std::int32_t clockDifferential = 0;
};

inline constexpr int PingSampleCount = 5;

struct RemoteConnection {
    explicit RemoteConnection(const TimeSource& time) : delivery(time) {}

    // Read by every thread without a lock; changed under the peer's connectionTableLock.
    PeerAddress address() const { return unpack(packedAddress.load(std::memory_order_acquire)); }
    void setAddress(PeerAddress value) {
        packedAddress.store(pack(value), std::memory_order_release);
    }
    bool isFree() const { return address().isUnassigned(); }

    // Keeps the delivery layer from being reset while another thread is inside it, and guards
    // the fields below. Taken after connectionTableLock; the layer's own lock (its intake of
    // offered messages) is taken after it.
    Mutex lock;

    DeliveryLayer delivery;
    PeerAddress externalAddress;          // this peer's address as the remote reported it
    std::atomic<bool> isOutgoing{false};  // counted by the receive thread without the lock
    PingSample pingSamples[PingSampleCount];
    std::int32_t pingIndex = 0;  // the sample the next accepted reply overwrites
    std::int32_t lowestRoundTrip = -1;
    PeriodicTimer pingTimer;
    BitBuffer remoteStaticData;
    std::atomic<std::uint32_t> connectedAt{0};  // time (ms) of the last reset
    // Time (ms) since which the slot's address (whatever the port) has held it unconfirmed: a
    // joiner that takes over a slot of its own address's keeps the older time. Written under the
    // peer's connectionTableLock.
    std::atomic<std::uint32_t> addressHeldSince{0};

    // Time (ms) of the last datagram of any kind from the remote system, or of the last reset.
    // Written by the receive thread, read by the update thread.
    std::atomic<std::uint32_t> lastHeardAt{0};
    // A joiner this peer accepted that has not yet sent an envelope. Anyone can send the one
    // byte of a JoinRequest, also from a forged address, so such a slot is only held for a
    // while and may be handed to the next joiner (see acceptJoin).
    std::atomic<bool> awaitingConfirmation{false};
    // A rejoin this peer accepted, after which nothing has come yet: the same request again is
    // the rejoiner repeating it, not a further rejoin. The slot itself stays: the application
    // knows the system.
    std::atomic<bool> awaitingRejoinConfirmation{false};
    // A JoinRequest came from the slot's address before its silence made it a rejoin (a process
    // restarted on the old port asks at once), at heldRejoinAt (ms): the rejoin is answered when
    // the silence is long enough, whether or not the joiner asks again. Written by the receive
    // thread, taken by the update thread.
    std::atomic<bool> rejoinHeld{false};
    std::atomic<std::uint32_t> heldRejoinAt{0};
    // The application has been told of a failed digest on this connection.
    std::atomic<bool> tamperReported{false};
    // The application has been told that a datagram to this connection, one this peer made, met
    // a closed port.
    std::atomic<bool> unreachableReported{false};
    // The receive path took in envelopes on this connection since the socket last ran dry, and
    // acknowledges them when it does (guarded by the peer's answerLock).
    bool answerPending = false;
    // When a send call for this connection last returned, its datagrams handed to the socket, on
    // the time source's microseconds (see BurstHold).
    std::atomic<std::int64_t> lastSentUs{BurstHold::LongAgo};
    // The peer's caughtUpCount when that send call began.
    std::atomic<std::uint32_t> caughtUpAtLastSend{0};

private:
    static std::uint64_t pack(PeerAddress value) {
        return (std::uint64_t{value.binaryAddress} << 16) | value.port;
    }
    static PeerAddress unpack(std::uint64_t packed) {
        return PeerAddress{static_cast<std::uint32_t>(packed >> 16),
                           static_cast<std::uint16_t>(packed & 0xFFFF)};
    }

    std::atomic<std::uint64_t> packedAddress{pack(UnassignedAddress)};
};
