// POSIX (Linux) implementation of foundation/platform.h.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/platform.h"

static_assert(PortUnreachableError == ECONNREFUSED);

std::int64_t platformCounterFrequency() {
    return 1'000'000'000;
}

std::int64_t platformCounterValue() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void platformSleepMs(std::uint32_t ms) {
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace {

sockaddr_in makeAddress(std::uint32_t binaryAddress, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = binaryAddress;
    return address;
}

// The header of one datagram for sendmmsg or recvmmsg: its bytes through piece, its address in
// address.
mmsghdr datagramHeader(sockaddr_in& address, iovec& piece, void* bytes, std::size_t length) {
    piece.iov_base = bytes;
    piece.iov_len = length;
    mmsghdr message{};
    message.msg_hdr.msg_name = &address;
    message.msg_hdr.msg_namelen = sizeof address;
    message.msg_hdr.msg_iov = &piece;
    message.msg_hdr.msg_iovlen = 1;
    return message;
}

// Empties the socket's queue of ICMP and local error reports (bounded, in case of a flood).
// Reports that stayed queued would hold receive-buffer memory and announce themselves again.
// Returns how many were taken; each port-unreachable answer among them goes into unreachable,
// with the destination of the datagram it answers, which the report gives as its address.
int drainQueuedErrors(SocketHandle socket, PlatformUnreachable& unreachable) {
    constexpr int MaxReportsPerDrain = PlatformUnreachable::Capacity;
    int taken = 0;
    for (; taken < MaxReportsPerDrain; ++taken) {
        alignas(cmsghdr) char control[512];
        sockaddr_in destination{};
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            break;
        }
        const bool named =
            message.msg_namelen >= sizeof destination && destination.sin_family == AF_INET;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_IP || header->cmsg_type != IP_RECVERR) {
                continue;
            }
            sock_extended_err report{};
            std::memcpy(&report, CMSG_DATA(header), sizeof report);
            const bool portUnreachable = report.ee_origin == SO_EE_ORIGIN_ICMP &&
                                         report.ee_type == 3 /* destination unreachable */ &&
                                         report.ee_code == 3 /* port unreachable */;
            if (portUnreachable && unreachable.count < PlatformUnreachable::Capacity) {
                unreachable.destinations[unreachable.count++] =
                    named ? PlatformUnreachable::Destination{destination.sin_addr.s_addr,
                                                             ntohs(destination.sin_port)}
                          : PlatformUnreachable::Destination{0xFFFFFFFFu, 0xFFFF};
            }
        }
    }
    return taken;
}

// Whether a failed send took the error of an ICMP answer to an earlier datagram rather than
// failing on its own account.
bool answerToAnEarlierDatagram(SocketHandle socket, int sendError) {
    if (sendError == ECONNREFUSED) {
        return true;  // a send never causes this itself
    }
    pollfd watch{socket, 0, 0};
    return poll(&watch, 1, 0) > 0 && (watch.revents & POLLERR) != 0;
}

}  // namespace

SocketHandle platformOpenUdpSocket(std::uint16_t port, int& error) {
    error = 0;
    const int socketHandle = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socketHandle < 0) {
        error = errno;
        return InvalidSocket;
    }
    // No SO_REUSEADDR: with it a second server could bind a port that a running match uses and
    // take datagrams meant for the first.
    const int enable = 1;
    // Without this Linux keeps quiet about port-unreachable answers on unconnected sockets.
    setsockopt(socketHandle, SOL_IP, IP_RECVERR, &enable, sizeof enable);
    const sockaddr_in address = makeAddress(htonl(INADDR_ANY), port);
    if (bind(socketHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        close(socketHandle);
        return InvalidSocket;
    }
    return socketHandle;
}

const char* platformErrorText(int error) {
    return strerror(error);
}

void platformStopReceiving(SocketHandle socket) {
    // A blocked receive does not notice close; shutdown wakes it, with no sender (Linux reports
    // ENOTCONN for an unconnected socket but wakes the receiver all the same).
    shutdown(socket, SHUT_RD);
}

void platformCloseSocket(SocketHandle socket) {
    close(socket);
}

std::uint16_t platformLocalPort(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int platformReceiveDatagram(SocketHandle socket, std::uint8_t* buffer, int capacity, int& length,
                            std::uint32_t& binaryAddress, std::uint16_t& port,
                            PlatformUnreachable& unreachable) {
    for (;;) {
        unreachable.count = 0;
        // Wait before receiving: a port-unreachable answer whose error a send has already taken
        // (see platformSendDatagram) is still queued, and only a poll sees it; a receive would
        // sleep on.
        pollfd watch{socket, POLLIN, 0};
        if (poll(&watch, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if ((watch.revents & POLLNVAL) != 0) {
            return EBADF;
        }
        if ((watch.revents & POLLERR) != 0) {
            const int reports = drainQueuedErrors(socket, unreachable);
            if (unreachable.count > 0) {
                return PortUnreachableError;
            }
            if (reports > 0 && (watch.revents & POLLIN) == 0) {
                continue;  // other reports say nothing about this socket's health
            }
        }
        sockaddr_in sender{};
        iovec data{buffer, static_cast<std::size_t>(capacity)};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        const ssize_t received = recvmsg(socket, &message, 0);
        if (received >= 0) {
            if (message.msg_namelen == 0) {
                return ESHUTDOWN;  // woken by platformStopReceiving, not by a datagram
            }
            if ((message.msg_flags & MSG_TRUNC) != 0) {
                continue;  // larger than any datagram we take: a truncated copy is no message
            }
            length = static_cast<int>(received);
            binaryAddress = sender.sin_addr.s_addr;
            port = ntohs(sender.sin_port);
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        const int reports = drainQueuedErrors(socket, unreachable);
        if (error == ECONNREFUSED && unreachable.count == 0) {
            // The answer's error without its report: where the datagram went is not known.
            unreachable.destinations[unreachable.count++] = {0xFFFFFFFFu, 0xFFFF};
        }
        if (unreachable.count > 0) {
            return PortUnreachableError;
        }
        if (reports == 0) {
            return error;
        }
        // Other ICMP and local reports say nothing about this socket's health: wait on.
    }
}

int platformReceiveWaiting(SocketHandle socket, PlatformReceived* datagrams, int count,
                           int capacity) {
    constexpr int Chunk = 64;
    count = std::min(count, Chunk);
    if (count <= 0) {
        return 0;
    }
    sockaddr_in senders[Chunk];
    iovec pieces[Chunk];
    mmsghdr messages[Chunk];
    for (int i = 0; i < count; ++i) {
        senders[i] = sockaddr_in{};
        messages[i] = datagramHeader(senders[i], pieces[i], datagrams[i].buffer,
                                     static_cast<std::size_t>(capacity));
    }
    const int received =
        recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (received <= 0) {
        return 0;  // nothing queued, or an error that the next waiting receive reports
    }
    int kept = 0;
    for (int i = 0; i < received; ++i) {
        const msghdr& message = messages[i].msg_hdr;
        if (message.msg_namelen == 0) {
            break;  // the wake-up of platformStopReceiving: every later receive sees it too
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            continue;  // larger than any datagram we take: a truncated copy is no message
        }
        PlatformReceived& taken = datagrams[kept++];
        if (taken.buffer != datagrams[i].buffer) {
            std::memcpy(taken.buffer, datagrams[i].buffer, messages[i].msg_len);
        }
        taken.length = static_cast<int>(messages[i].msg_len);
        taken.binaryAddress = senders[i].sin_addr.s_addr;
        taken.port = ntohs(senders[i].sin_port);
    }
    return kept;
}

int platformWaitForAny(const SocketHandle* sockets, int count, int timeoutMs, bool* ready) {
    if (count < 0 || count > PlatformMaxWaitedSockets) {
        return EINVAL;
    }
    pollfd watches[PlatformMaxWaitedSockets];
    for (int i = 0; i < count; ++i) {
        watches[i] = pollfd{sockets[i], POLLIN, 0};
        ready[i] = false;
    }
    while (poll(watches, static_cast<nfds_t>(count), std::max(timeoutMs, 0)) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    for (int i = 0; i < count; ++i) {
        if ((watches[i].revents & POLLNVAL) != 0) {
            return EBADF;
        }
        ready[i] = (watches[i].revents & (POLLIN | POLLERR)) != 0;
    }
    return 0;
}

bool platformTakeReports(SocketHandle socket, PlatformUnreachable& unreachable) {
    unreachable.count = 0;
    drainQueuedErrors(socket, unreachable);
    return unreachable.count > 0;
}

int platformSendDatagram(SocketHandle socket, const std::uint8_t* bytes, int length,
                         std::uint32_t binaryAddress, std::uint16_t port) {
    if (length < 0) {
        return EINVAL;
    }
    const sockaddr_in address = makeAddress(binaryAddress, port);
    bool resent = false;
    for (;;) {
        // A datagram goes whole or not at all, so only failure needs looking at.
        if (sendto(socket, bytes, static_cast<std::size_t>(length), 0,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        // While an ICMP answer to an earlier datagram is pending, Linux fails the next send
        // with that answer's error (ECONNREFUSED for port unreachable) and does not send. This
        // datagram has nothing to do with it, so it goes once more. The answer's report stays
        // queued on the socket, and the receive side reports it (platformReceiveDatagram).
        if (resent || !answerToAnEarlierDatagram(socket, error)) {
            return error;
        }
        resent = true;
    }
}

namespace {

#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;  // linux/udp.h, for a C library that lacks it
#endif

// A run of datagrams to one address, each as long as the first but the last (which may be
// shorter), goes as one send that the stack cuts into those datagrams (UDP_SEGMENT), exactly as
// they would have gone one by one: on Linux that costs the sending thread a fifth of sending
// each. A run has at most MaxRunDatagrams datagrams of at most MaxSegmentBytes, a size every
// path's MTU carries whole, and at most MaxRunBytes in all (one send carries less than 64 KiB). A
// run that fails goes datagram by datagram; when the stack refused it as something it cannot do
// and then took its first datagram alone, runs are off for the process, and every later
// datagram goes one by one.
constexpr int MaxRunDatagrams = 64;
constexpr int MaxSegmentBytes = 1400;
constexpr int MaxRunBytes = 60000;
std::atomic<bool> runsRefused{false};

bool refusesRuns(int error) {
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// How many of the count datagrams from the first on go as one run (1: the first goes alone).
int runFrom(const PlatformDatagram* datagrams, int count) {
    const PlatformDatagram& first = datagrams[0];
    if (first.length <= 0 || first.length > MaxSegmentBytes ||
        runsRefused.load(std::memory_order_relaxed)) {
        return 1;
    }
    int run = 1;
    int bytes = first.length;
    while (run < count && run < MaxRunDatagrams) {
        const PlatformDatagram& next = datagrams[run];
        if (next.binaryAddress != first.binaryAddress || next.port != first.port ||
            next.length <= 0 || next.length > first.length || bytes + next.length > MaxRunBytes) {
            break;
        }
        ++run;
        bytes += next.length;
        if (next.length < first.length) {
            break;  // a shorter datagram ends its run
        }
    }
    return run;
}

// The control message that makes a send a run of datagrams of segmentBytes each.
struct RunControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

void markAsRun(msghdr& header, RunControl& control, int segmentBytes) {
    std::memset(control.bytes, 0, sizeof control.bytes);
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof control.bytes;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_UDP;
    message->cmsg_type = UDP_SEGMENT;
    message->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segmentBytes);
    std::memcpy(CMSG_DATA(message), &size, sizeof size);
}

}  // namespace

int platformSendDatagrams(SocketHandle socket, const PlatformDatagram* datagrams, int count) {
    constexpr int Chunk = 64;  // datagrams per system call
    int firstError = 0;
    int next = 0;
    const auto sendAlone = [&](const PlatformDatagram& datagram) {
        const int error = platformSendDatagram(socket, datagram.bytes, datagram.length,
                                               datagram.binaryAddress, datagram.port);
        if (error != 0 && firstError == 0) {
            firstError = error;
        }
        return error;
    };
    while (next < count) {
        sockaddr_in addresses[Chunk];
        iovec pieces[Chunk];
        mmsghdr messages[Chunk];
        RunControl controls[Chunk];
        int runs[Chunk];  // datagrams in each message
        // A chunk ends before a datagram with a negative length, which then fails alone below.
        const int limit = std::min(Chunk, count - next);
        int taken = 0;
        int entries = 0;
        while (taken < limit && datagrams[next + taken].length >= 0) {
            const PlatformDatagram* first = datagrams + next + taken;
            const int run = runFrom(first, limit - taken);
            addresses[entries] = makeAddress(first->binaryAddress, first->port);
            messages[entries] = datagramHeader(addresses[entries], pieces[taken],
                                               const_cast<std::uint8_t*>(first->bytes),
                                               static_cast<std::size_t>(first->length));
            for (int i = 1; i < run; ++i) {
                pieces[taken + i] = iovec{const_cast<std::uint8_t*>(first[i].bytes),
                                          static_cast<std::size_t>(first[i].length)};
            }
            if (run > 1) {
                messages[entries].msg_hdr.msg_iovlen = static_cast<std::size_t>(run);
                markAsRun(messages[entries].msg_hdr, controls[entries], first->length);
            }
            runs[entries++] = run;
            taken += run;
        }
        const int sent =
            entries > 0 ? sendmmsg(socket, messages, static_cast<unsigned>(entries), 0) : 0;
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) {
                next += runs[i];
            }
            continue;
        }
        // The first of the rest failed (or the call was interrupted before it): it goes alone,
        // a run datagram by datagram, with the single send's handling of interruptions and
        // pending answers.
        if (entries > 0 && runs[0] > 1) {
            const int runError = errno;
            // Refused as a run but taken alone: it was the run the stack could not do, not
            // the address.
            if (sendAlone(datagrams[next]) == 0 && refusesRuns(runError)) {
                runsRefused.store(true, std::memory_order_relaxed);
            }
            for (int i = 1; i < runs[0]; ++i) {
                sendAlone(datagrams[next + i]);
            }
            next += runs[0];
            continue;
        }
        sendAlone(datagrams[next]);
        ++next;
    }
    return firstError;
}

std::uint32_t platformParseAddress(const char* text) {
    // inet_addr's reading: shortened forms such as "127.1" are accepted as well.
    return text == nullptr ? 0xFFFFFFFFu : inet_addr(text);
}

void platformFormatAddress(std::uint32_t binaryAddress, char (&text)[16]) {
    in_addr address{};
    address.s_addr = binaryAddress;
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        text[0] = '\0';
    }
}

namespace {

int lookUp(const char* hostName, std::uint32_t* addresses, int maxCount) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    addrinfo* results = nullptr;
    if (hostName == nullptr || getaddrinfo(hostName, nullptr, &hints, &results) != 0) {
        return 0;
    }
    int count = 0;
    for (addrinfo* entry = results; entry != nullptr && count < maxCount; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            addresses[count++] = address.sin_addr.s_addr;
        }
    }
    freeaddrinfo(results);
    return count;
}

}  // namespace

bool platformResolveHost(const char* hostName, std::uint32_t& binaryAddress) {
    return lookUp(hostName, &binaryAddress, 1) == 1;
}

int platformLocalAddresses(std::uint32_t* addresses, int maxCount) {
    char hostName[80];
    if (gethostname(hostName, sizeof hostName) != 0) {
        return 0;
    }
    hostName[sizeof hostName - 1] = '\0';
    return lookUp(hostName, addresses, maxCount);
}
