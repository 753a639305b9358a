#pragma once
// The operating system as the rest of the program sees it. Every system call of the program is
// made behind these declarations (platform_posix.cpp); nothing else includes a system header for
// time, sockets or name look-up, and nothing else needs a platform #ifdef.

#include <cstdint>

// Monotonic counter: ticks since the platform's own zero (not the program start).
std::int64_t platformCounterFrequency();  // ticks per second
std::int64_t platformCounterValue();

void platformSleepMs(std::uint32_t ms);

// IPv4 UDP. Addresses are in network byte order, ports in host order. Failures are the
// platform's own error numbers (errno values).
using SocketHandle = int;
inline constexpr SocketHandle InvalidSocket = -1;  // all bits set

// An earlier datagram from this socket met a closed port (ICMP port unreachable). Linux names
// it ECONNREFUSED; platform_posix.cpp checks that the value agrees.
inline constexpr int PortUnreachableError = 111;

// Socket with ICMP error reports on, bound to every interface at port (0: any free port),
// without address reuse: a port in use elsewhere is refused. InvalidSocket on failure, with the
// platform's reason in error (0 on success).
SocketHandle platformOpenUdpSocket(std::uint16_t port, int& error);
// A short description of a platform error number.
const char* platformErrorText(int error);
// Makes a receive blocked on the socket, and every later one, return an error at once.
void platformStopReceiving(SocketHandle socket);
void platformCloseSocket(SocketHandle socket);
// The port the socket is bound to, 0 if unknown.
std::uint16_t platformLocalPort(SocketHandle socket);

// The port-unreachable answers that one look at a socket's reports took: for each, where the
// datagram that met the closed port was sent (the answer quotes it), in the order they came. A
// look takes at most Capacity reports; one the platform could not attribute has the address and
// port with all bits set.
struct PlatformUnreachable {
    static constexpr int Capacity = 64;
    struct Destination {
        std::uint32_t binaryAddress;
        std::uint16_t port;
    };
    Destination destinations[Capacity];
    int count = 0;
};
// Waits for one datagram of at most capacity bytes: 0 with length and sender set, or an error.
// Larger datagrams and ICMP reports other than port unreachable are passed over and the wait goes
// on; PortUnreachableError comes with the answers taken in unreachable (also answers whose error
// a send took), each reported once.
int platformReceiveDatagram(SocketHandle socket, std::uint8_t* buffer, int capacity, int& length,
                            std::uint32_t& binaryAddress, std::uint16_t& port,
                            PlatformUnreachable& unreachable);
// One datagram taken by platformReceiveWaiting: buffer is the caller's, with room for capacity
// bytes; length and the sender are filled in.
struct PlatformReceived {
    std::uint8_t* buffer;
    int length;
    std::uint32_t binaryAddress;
    std::uint16_t port;
};
// Takes up to count datagrams that are already queued, each of at most capacity bytes, without
// waiting, in as few system calls as the platform allows; returns how many it filled in, from
// the first on. Larger datagrams are passed over. 0 when none is queued and on any error, which
// is left queued for platformReceiveDatagram to report, as is the wake-up of
// platformStopReceiving.
int platformReceiveWaiting(SocketHandle socket, PlatformReceived* datagrams, int count,
                           int capacity);
// Waits up to timeoutMs (0: only looks) until one of count sockets (at most
// PlatformMaxWaitedSockets) has a datagram or an ICMP report queued, and sets ready[i] for each
// one that has. 0 also when the time ran out with none ready, else an error (EINVAL for too many
// sockets).
inline constexpr int PlatformMaxWaitedSockets = 64;
int platformWaitForAny(const SocketHandle* sockets, int count, int timeoutMs, bool* ready);
// Takes the ICMP reports queued on the socket without waiting: true when one of them was port
// unreachable, with those in unreachable.
bool platformTakeReports(SocketHandle socket, PlatformUnreachable& unreachable);
// 0 once sent, or an error. A send that fails only because an answer to an earlier datagram was
// pending is made once more; that answer is left for platformReceiveDatagram to report.
int platformSendDatagram(SocketHandle socket, const std::uint8_t* bytes, int length,
                         std::uint32_t binaryAddress, std::uint16_t port);

// One datagram of a batch: the bytes stay the caller's.
struct PlatformDatagram {
    const std::uint8_t* bytes;
    int length;
    std::uint32_t binaryAddress;
    std::uint16_t port;
};
// Sends count datagrams in order with as few system calls as the platform allows. Each one is
// handled as platformSendDatagram handles one, and a failure stops none of the others. 0 when
// all went, else the error of the first that did not.
int platformSendDatagrams(SocketHandle socket, const PlatformDatagram* datagrams, int count);

// Dotted-decimal text to an address; all bits set when the text is not an address.
std::uint32_t platformParseAddress(const char* text);
// Address to dotted-decimal text (at most 15 characters and the terminator).
void platformFormatAddress(std::uint32_t binaryAddress, char (&text)[16]);
// The first IPv4 address of a host name (or dotted text).
bool platformResolveHost(const char* hostName, std::uint32_t& binaryAddress);
// This host's IPv4 addresses in the platform's order; returns how many were stored.
int platformLocalAddresses(std::uint32_t* addresses, int maxCount);
