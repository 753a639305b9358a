#pragma once
// Counts the transport core keeps from its start, which Peer reports (getSocketTraffic,
// getWithheldCounts) and TransportCore names Traffic and Withheld. These only grow.

#include <cstdint>

// The datagrams in and out, with their UDP payload bytes: every one received, and every one the
// delivery layers sent.
struct TransportTraffic {
    std::uint64_t datagramsIn = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t datagramsOut = 0;
    std::uint64_t bytesOut = 0;
};

// What the core kept from its application: port-unreachable answers it told nothing of,
// delivered messages that bore the identifier of a notice only the core itself raises, which it
// dropped, and the datagrams its DatagramHook refused on their way in.
struct TransportWithheld {
    std::uint64_t quietUnreachable = 0;
    std::uint64_t forgedNotices = 0;
    std::uint64_t refusedByHook = 0;
};

// One open connection's delivery figures, from its start (Peer::getConnectionFigures).
struct ConnectionFigures {
    std::uint32_t envelopesSent = 0;
    std::uint32_t envelopesResent = 0;
    std::uint32_t envelopesReceived = 0;
    std::uint32_t datagramsSent = 0;
    std::uint32_t bytesSent = 0;      // 28 counted per datagram for the IP and UDP headers
    std::uint32_t bytesReceived = 0;  // likewise
    double resendRatio = 0.0;         // envelopesResent / envelopesSent; 0 before any was sent
    std::int32_t awaitingAcknowledgement = 0;
    std::int32_t queuedForSending = 0;
    // The round trip of the last ping that was answered, to the microsecond on this peer's
    // clock; -1 before the first answer. The pings' own times travel in whole milliseconds.
    std::int64_t lastRoundTripUs = -1;
    // Pings sent and answered: 1 - pingReplies / pingsSent is the share lost, both ways
    // together (a ping still on its way counts as lost until its answer comes, and so does one
    // whose answer comes after a newer one's).
    std::uint32_t pingsSent = 0;
    std::uint32_t pingReplies = 0;
};
