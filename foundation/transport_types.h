#pragma once
// What an application sees of the transport: addresses, received messages, how a message
// travels, and the message identifiers. The game and the transport both build on this header.

#include <cstdint>
#include <memory>

#include "foundation/small_blocks.h"

// A remote system: IPv4 address in network byte order (as the socket layer reports it) and UDP
// port in host order. All bits set in both fields is the unassigned address.
struct PeerAddress {
    std::uint32_t binaryAddress = 0xFFFFFFFFu;
    std::uint16_t port = 0xFFFF;

    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
    bool isUnassigned() const { return binaryAddress == 0xFFFFFFFFu && port == 0xFFFF; }
};

inline constexpr PeerAddress UnassignedAddress{0xFFFFFFFFu, 0xFFFF};

// A received message as the application gets it. The record comes from the process-wide
// InboundMessagePool and goes back there (with its bytes) through releaseMessage.
struct InboundMessage {
    PeerAddress sender;
    std::int32_t byteLength = 0;
    std::int32_t bitLength = 0;
    std::unique_ptr<std::uint8_t[]> data;  // byte 0 is the MessageId
    // The transport's own, which a program leaves alone: the small block it lent in data, kept
    // for a later message when the record comes back still holding it (see small_blocks.h). A
    // program may move data out and own it; any other block left in data is freed.
    SmallBlockLoan loan;
};

// Which send queue a new message waits in. Never travels on the wire; other values are Urgent.
enum class SendPriority : std::uint8_t { Urgent = 0, Normal = 1, Bulk = 2 };

// Acknowledgement, resending and ordering. Values outside 0..4 are treated as Guaranteed.
enum class DeliveryMode : std::uint8_t {
    BestEffort = 0,
    BestEffortLatest = 1,
    Guaranteed = 2,
    GuaranteedInOrder = 3,
    GuaranteedLatest = 4,
};

// The name of a timing, as a user chooses it: when a peer sends, never what. Parts is the
// transport's classic timing (acknowledgements held for a quarter of the resend time-out,
// resends after at least 1000 ms, a window that shrinks on every resend), which every remote
// system expects when nothing else is agreed. Responsive sends acknowledgements at once, resends
// after a time-out measured from round trips and keeps a lossy link's rate. The two interoperate
// in both directions. The code reads the rules each name stands for (delivery/timing_rules.h),
// never the name.
enum class TimingProfile : std::uint8_t { Parts = 0, Responsive = 1 };

inline constexpr std::uint8_t OrderingChannelCount = 32;  // channel 32 and above count as 0

// Byte 0 of every message. 0..22 are the transport's own (11 unused), 33 and up the game's.
namespace MessageId {
inline constexpr std::uint8_t PingRequest = 0;
inline constexpr std::uint8_t PingReply = 1;
inline constexpr std::uint8_t StaticDataRequest = 2;
inline constexpr std::uint8_t JoinRequest = 3;
inline constexpr std::uint8_t MemorySyncUpdate = 4;
inline constexpr std::uint8_t RemoteCall = 5;
inline constexpr std::uint8_t RelayedStaticData = 6;
inline constexpr std::uint8_t ConnectionListing = 7;
inline constexpr std::uint8_t RandomSeedUpdate = 8;
inline constexpr std::uint8_t RelayedLeave = 9;
inline constexpr std::uint8_t RelayedConnectionChange = 10;
inline constexpr std::uint8_t Timestamp = 12;  // prefix: 12, uint32 ms, then the real id
inline constexpr std::uint8_t JoinAccepted = 13;
inline constexpr std::uint8_t Rejoined = 14;
inline constexpr std::uint8_t NewConnection = 15;
inline constexpr std::uint8_t NoFreeSlots = 16;
inline constexpr std::uint8_t LeaveNotice = 17;
inline constexpr std::uint8_t ConnectionDropped = 18;
inline constexpr std::uint8_t StaticData = 19;
inline constexpr std::uint8_t WrongPassword = 20;
inline constexpr std::uint8_t TamperedMessage = 21;
inline constexpr std::uint8_t PortUnreachable = 22;

inline constexpr std::uint8_t FirstApplicationId = 33;

inline constexpr int TimestampPrefixBytes = 5;
}  // namespace MessageId
