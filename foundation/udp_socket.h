#pragma once
// The UDP operations of the transport. The peer holds the socket handle; these operations keep
// no state and print nothing, and report failures only through their results: 0 for success,
// InvalidSocketResult when handed InvalidSocket (checked before any system call), otherwise the
// platform's error number, PortUnreachableError among them.

#include <cstdint>
#include <memory>

#include "foundation/look_again.h"
#include "foundation/platform.h"
#include "foundation/transport_types.h"

inline constexpr int kMaxDatagramBytes = 8000;  // the largest datagram we receive
inline constexpr int kMaxLocalAddresses = 10;
inline constexpr int InvalidSocketResult = -1;  // all bits set

// A datagram to send: bytes, length, and the remote address in network byte order with its port.
using OutgoingDatagram = PlatformDatagram;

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
    // The socket has no more datagrams queued: what was received so far has all been handed
    // over, and the receive is about to wait. A receiver answers a burst here at once.
    virtual void onCaughtUp() {}
    // Whether onCaughtUp has anything to do; when not, a receive spares itself the look at an
    // empty socket and simply waits.
    virtual bool awaitsCaughtUp() const { return true; }
    // A datagram this socket sent to destination met a closed port: once per answer taken, with
    // the destination the answer quotes (UnassignedAddress when the platform cannot tell). Anyone
    // on the path can forge such an answer.
    virtual void onPortUnreachable(PeerAddress /*destination*/) {}
    // Datagrams that one receive took together, in their order; by default each goes to
    // onDatagram. A receiver may answer them all at once.
    virtual void onDatagrams(const PlatformReceived* datagrams, int count) {
        for (int i = 0; i < count; ++i) {
            onDatagram(datagrams[i].buffer, datagrams[i].length,
                       PeerAddress{datagrams[i].binaryAddress, datagrams[i].port});
        }
    }
};

// Room for the datagrams that one receive takes together: Capacity of kMaxDatagramBytes each,
// kept by the receiving thread from one receive to the next, with what that thread has seen of
// the flow of datagrams.
class ReceiveBurst {
public:
    static constexpr int Capacity = 16;
    ReceiveBurst();
    ReceiveBurst(const ReceiveBurst&) = delete;
    ReceiveBurst& operator=(const ReceiveBurst&) = delete;

    // While datagrams come in a steady flow (the last one came within lookAgainUs of the look
    // before it), a receive that finds the socket dry looks again for up to lookAgainUs before
    // it sleeps. Waking a sleeping receiver costs the sending thread several microseconds per
    // datagram on a busy host, far more than the look; a receiver fed now and then still sleeps
    // at once, after one look in vain at most. 0, the default: it always sleeps at once.
    void setLookAgainUs(int microseconds) { lookAgainUs = microseconds; }

private:
    friend class UdpSocket;
    std::unique_ptr<std::uint8_t[]> storage;
    PlatformReceived datagrams[Capacity];
    int lookAgainUs = 0;
    LookAgain flow;
};

class UdpSocket {
public:
    // Bound to every interface at port (0: any free port); blocking. No address reuse: a port
    // that another socket holds is refused, so a second server cannot take the first one's
    // players. InvalidSocket on failure; the second form also gives the platform's reason
    // (errorText describes it), 0 on success.
    static SocketHandle createBoundSocket(std::uint16_t port);
    static SocketHandle createBoundSocket(std::uint16_t port, int& error);
    static const char* errorText(int error) { return platformErrorText(error); }
    // Makes a receive blocked on the socket, and every later one, return an error at once, so
    // the receiving thread can be joined before the socket is closed. (Closing a socket under a
    // blocked receive does not wake it.)
    static void stopReceiving(SocketHandle socket);
    static void closeSocket(SocketHandle socket);
    static std::uint16_t localPort(SocketHandle socket);

    // Blocks for one datagram and hands it to receiver.onDatagrams; 0 once it was handed on.
    // Before it blocks on an empty socket it calls receiver.onCaughtUp (when
    // receiver.awaitsCaughtUp), having looked at the socket without waiting. When
    // datagrams this socket sent earlier met a closed port, each answer goes to
    // receiver.onPortUnreachable, the result is PortUnreachableError (a burst of answers makes
    // one result) and the next receive works as before. Other ICMP reports are passed over, and
    // datagrams longer than kMaxDatagramBytes are dropped unseen; the wait goes on.
    static int receiveAndDispatch(SocketHandle socket, DatagramReceiver& receiver);
    // As above, but where the receiver awaits onCaughtUp, the look at the socket takes what is
    // queued, up to a burst's capacity, in one system call, and hands it to
    // receiver.onDatagrams at once. A datagram that ends a wait goes on alone. The burst says
    // whether the receive looks again before it waits (ReceiveBurst::setLookAgainUs).
    static int receiveAndDispatch(SocketHandle socket, DatagramReceiver& receiver,
                                  ReceiveBurst& burst);
    // For a thread that waits on several sockets itself (waitForAny) rather than blocking in a
    // receive: takes what the socket has queued, without waiting, up to MaxQueuedBursts bursts,
    // and hands each burst to receiver.onDatagrams; once a burst comes back short of its
    // capacity (the socket is read dry) or none comes, calls receiver.onCaughtUp. A look that
    // finds nothing takes the ICMP reports queued on the socket: each port-unreachable answer
    // goes to receiver.onPortUnreachable, and the result is PortUnreachableError when there was
    // one (the datagrams still go on), else 0. A report left behind keeps the socket ready, so the
    // next look takes it.
    static constexpr int MaxQueuedBursts = 4;
    static int receiveQueued(SocketHandle socket, DatagramReceiver& receiver, ReceiveBurst& burst);
    // Waits up to timeoutMs (0: only looks) until one of count sockets has a datagram or a report
    // to take, and sets ready[i] for each one that has. At most MaxWaitedSockets sockets; 0 also
    // when the time ran out with none ready, else the platform's error (EINVAL for too many).
    static constexpr int MaxWaitedSockets = PlatformMaxWaitedSockets;
    static int waitForAny(const SocketHandle* sockets, int count, int timeoutMs, bool* ready);
    // A datagram is not lost because an answer to an earlier one was pending: where the stack
    // fails the send with that answer's error, the datagram is sent once more, and the answer is
    // still reported by receiveAndDispatch. PortUnreachableError here means the second attempt
    // met a further answer.
    static int sendTo(SocketHandle socket, const std::uint8_t* bytes, int length,
                      std::uint32_t binaryAddress, std::uint16_t port);
    // Sends count datagrams in order, each as sendTo would, in as few system calls as the
    // platform allows. One that fails does not stop the rest; the result is 0 when all went,
    // else the error of the first that did not.
    static int sendBatch(SocketHandle socket, const OutgoingDatagram* datagrams, int count);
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

private:
    // Both receives: at most capacity datagrams into datagrams, each buffer kMaxDatagramBytes;
    // burst, when not null, keeps the flow of datagrams from one receive to the next.
    static int receiveInto(SocketHandle socket, DatagramReceiver& receiver, ReceiveBurst* burst,
                           PlatformReceived* datagrams, int capacity);
    static void reportUnreachable(DatagramReceiver& receiver,
                                  const PlatformUnreachable& unreachable);
};
