#pragma once
// The UDP operations of the transport. The peer holds the socket handle; these operations keep
// no state and print nothing, and report failures only through their results: 0 for success,
// InvalidSocketResult when handed InvalidSocket (checked before any system call), otherwise the
// platform's error number, PortUnreachableError among them.

#include <cstdint>

#include "foundation/platform.h"
#include "foundation/transport_types.h"

inline constexpr int kMaxDatagramBytes = 8000;  // the largest datagram we receive
inline constexpr int kMaxLocalAddresses = 10;
inline constexpr int InvalidSocketResult = -1;  // all bits set

// Up to kMaxLocalAddresses dotted-decimal addresses, each zero-terminated in a 16-character slot.
// Filling writes slots from the first on and leaves the rest as the caller set them, so a caller
// that counts entries zero-fills the list first.
struct LocalAddressList {
    char slots[kMaxLocalAddresses][16];
};

// Where a received datagram goes (the peer). bytes is valid only during the call; length may be 0.
class DatagramReceiver {
public:
    virtual ~DatagramReceiver() = default;
    virtual void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) = 0;
};

class UdpSocket {
public:
    // Bound to every interface at port (0: any free port), with address reuse; blocking.
    static SocketHandle createBoundSocket(std::uint16_t port);
    // Closes the socket; a receive blocked on it returns an error.
    static void closeSocket(SocketHandle socket);
    static std::uint16_t localPort(SocketHandle socket);

    // Blocks for one datagram and hands it to receiver; 0 once it was handed on. When datagrams
    // this socket sent earlier met a closed port, the answers are reported as
    // PortUnreachableError (a burst of them may make one report) and the next receive works as
    // before. Other ICMP reports are passed over, and datagrams longer than kMaxDatagramBytes
    // are dropped unseen; the wait goes on.
    static int receiveAndDispatch(SocketHandle socket, DatagramReceiver& receiver);
    // Some network stacks report an earlier datagram's port-unreachable answer here instead, as
    // PortUnreachableError.
    static int sendTo(SocketHandle socket, const std::uint8_t* bytes, int length,
                      std::uint32_t binaryAddress, std::uint16_t port);
    // As sendTo, with the address as dotted-decimal text.
    static int sendToHost(SocketHandle socket, const std::uint8_t* bytes, int length,
                          const char* host, std::uint16_t port);

    // Dotted-decimal text of the host's first IPv4 address, or null. The text lives in a buffer
    // of the calling thread and stays valid until that thread's next call of this or
    // addressToText.
    static const char* resolveHostAddress(const char* hostName);
    static void getLocalAddresses(LocalAddressList& list);
    // Writes addresses into the list's slots, at most kMaxLocalAddresses of them.
    static void fillLocalAddresses(LocalAddressList& list, const std::uint32_t* addresses,
                                   int count);

    // Dotted-decimal text to an address; all bits set when the text is no address.
    static std::uint32_t parseAddress(const char* text) { return platformParseAddress(text); }
    // Address to dotted-decimal text, in the same per-thread buffer as resolveHostAddress.
    static const char* addressToText(std::uint32_t binaryAddress);
};
