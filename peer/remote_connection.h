#pragma once
// One slot of the connection table: the remote system, its delivery layer and what the core
// knows about it (round trips, clock differentials, static data, where its handshake stands).
// Plain data of the single-threaded core.

#include <cstdint>

#include "delivery/delivery_layer.h"
#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "peer/periodic_timer.h"

// One accepted round trip and the remote clock minus the local clock it implied.
struct PingSample {
    std::int16_t roundTrip = -1;  // -1: empty
    std::int32_t clockDifferential = 0;
};

inline constexpr int PingSampleCount = 5;

struct RemoteConnection {
    explicit RemoteConnection(const TimeSource& time) : delivery(time) {}

    bool isFree() const { return address.isUnassigned(); }

    PeerAddress address = UnassignedAddress;  // unassigned: the slot is free
    DeliveryLayer delivery;
    PeerAddress externalAddress;  // this peer's address as the remote reported it
    bool isOutgoing = false;      // this peer asked to join the remote system
    PingSample pingSamples[PingSampleCount];
    std::int32_t pingIndex = 0;  // the sample the next accepted reply overwrites
    std::int32_t lowestRoundTrip = -1;
    // The last request's time as it went out (its stamp, in ms) and on this peer's finer clock,
    // so that its reply gives the round trip to the microsecond; and how many requests went and
    // how many replies to them came, which gives the datagrams lost both ways.
    std::uint32_t lastPingStampMs = 0;
    std::int64_t lastPingSentUs = -1;
    std::int64_t lastRoundTripUs = -1;  // -1 before the first reply to a last request
    std::uint32_t pingsSent = 0;
    std::uint32_t pingReplies = 0;
    std::uint32_t lastAnsweredStampMs = 0;  // the stamp of the newest request answered
    PeriodicTimer pingTimer;
    BitBuffer remoteStaticData;
    std::uint32_t connectedAt = 0;  // time (ms) of the last reset
    // Time (ms) since which the slot's address (whatever the port) has held it unconfirmed: a
    // joiner that takes over a slot of its own address's keeps the older time.
    std::uint32_t addressHeldSince = 0;
    // Time (ms) of the last datagram of any kind from the remote system, or of the last reset.
    std::uint32_t lastHeardAt = 0;
    // A joiner this peer accepted that has not yet sent an envelope. Anyone can send the one
    // byte of a JoinRequest, also from a forged address, so such a slot is only held for a
    // while and may be handed to the next joiner (see ConnectionTable::takeOverUnconfirmed).
    bool awaitingConfirmation = false;
    // A rejoin this peer accepted, after which nothing has come yet: the same request again is
    // the rejoiner repeating it, not a further rejoin. The slot itself stays: the application
    // knows the system.
    bool awaitingRejoinConfirmation = false;
    // A JoinRequest came from the slot's address before its silence made it a rejoin (a process
    // restarted on the old port asks at once), at heldRejoinAt (ms): the rejoin is answered when
    // the silence is long enough, whether or not the joiner asks again.
    bool rejoinHeld = false;
    std::uint32_t heldRejoinAt = 0;
    // The application has been told of a failed digest on this connection.
    bool tamperReported = false;
    // The application has been told that a datagram to this connection, one this peer made, met
    // a closed port.
    bool unreachableReported = false;
    // The receive path took in envelopes on this connection since the socket last ran dry, and
    // acknowledges them when it does (TransportCore::caughtUp).
    bool answerPending = false;
};
