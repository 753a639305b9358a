/*
 * Moves datagrams between the platform's socket calls and a DatagramReceiver, and turns addresses
 * into text. Both forms of receiveAndDispatch run through receiveInto, which looks at the socket
 * without waiting, may look again for a while, and only then blocks for a single datagram.
 * receiveQueued serves a thread that does its waiting elsewhere, so it takes only what is already
 * there. On both paths datagrams reach the receiver through onDatagrams and closed-port answers
 * through reportUnreachable. What lasts between calls is the caller's ReceiveBurst and one text
 * buffer per thread.
 */
#include "foundation/udp_socket.h"

#include <chrono>
#include <cstring>

namespace {

thread_local char addressText[16];

}  // namespace

SocketHandle UdpSocket::createBoundSocket(std::uint16_t port) {
    int error = 0;
    return platformOpenUdpSocket(port, error);
}

SocketHandle UdpSocket::createBoundSocket(std::uint16_t port, int& error) {
    return platformOpenUdpSocket(port, error);
}

void UdpSocket::stopReceiving(SocketHandle socket) {
    if (socket != InvalidSocket) {
        platformStopReceiving(socket);
    }
}

void UdpSocket::closeSocket(SocketHandle socket) {
    if (socket != InvalidSocket) {
        platformCloseSocket(socket);
    }
}

std::uint16_t UdpSocket::localPort(SocketHandle socket) {
    return socket == InvalidSocket ? 0 : platformLocalPort(socket);
}

// One allocation of 16 * 8000 = 128000 bytes serves all slots, left uninitialised because a
// receive writes the bytes before they are read. Slot i points i * 8000 bytes in, so slot 3 starts
// at byte 24000; the pointers stay valid as long as storage does.
ReceiveBurst::ReceiveBurst()
    : storage(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(Capacity) *
                                                             kMaxDatagramBytes)) {
    for (int i = 0; i < Capacity; ++i) {
        datagrams[i] = PlatformReceived{storage.get() + i * kMaxDatagramBytes, 0, 0, 0};
    }
}

int UdpSocket::receiveAndDispatch(SocketHandle socket, DatagramReceiver& receiver) {
    // The buffer lives on this call's stack, so a receiver that needs the bytes later must copy
    // them. With no burst there is no second look before the wait.
    std::uint8_t buffer[kMaxDatagramBytes];
    PlatformReceived datagram{buffer, 0, 0, 0};
    return receiveInto(socket, receiver, nullptr, &datagram, 1);
}

int UdpSocket::receiveAndDispatch(SocketHandle socket, DatagramReceiver& receiver,
                                  ReceiveBurst& burst) {
    return receiveInto(socket, receiver, &burst, burst.datagrams, ReceiveBurst::Capacity);
}

int UdpSocket::receiveInto(SocketHandle socket, DatagramReceiver& receiver, ReceiveBurst* burst,
                           PlatformReceived* datagrams, int capacity) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    int count = 0;
    // The look comes before onCaughtUp so that the receiver is told only when nothing is queued. A
    // receiver that does not await the call leaves count at 0 and goes on towards the wait.
    if (receiver.awaitsCaughtUp()) {
        count = platformReceiveWaiting(socket, datagrams, capacity, kMaxDatagramBytes);
        if (count == 0) {
            receiver.onCaughtUp();
        }
    }
    const auto lookAgain = std::chrono::microseconds(burst != nullptr ? burst->lookAgainUs : 0);
    if (count == 0 && burst != nullptr) {
        // The lambda stores what it finds in the outer count, so datagrams that arrive during this
        // look skip the blocking wait and are handed on together below.
        burst->flow.look(lookAgain, [&] {
            count = platformReceiveWaiting(socket, datagrams, capacity, kMaxDatagramBytes);
            return count > 0;
        });
    }
    if (count == 0) {
        // Waits for one. Any that came with it are taken by the next receive, which looks
        // before it waits: a look now would cost a wake-up for one datagram a second call.
        const LookAgain::Clock::time_point waitFrom = LookAgain::waitBegins(lookAgain);
        PlatformUnreachable unreachable;
        const int error = platformReceiveDatagram(socket, datagrams[0].buffer, kMaxDatagramBytes,
                                                  datagrams[0].length, datagrams[0].binaryAddress,
                                                  datagrams[0].port, unreachable);
        // The answers are reported first and the error is then returned like any other, so no
        // datagram is handed on by this call.
        if (error == PortUnreachableError) {
            reportUnreachable(receiver, unreachable);
        }
        if (error != 0) {
            return error;
        }
        // The blocking receive fills slot 0 alone, whatever the capacity.
        count = 1;
        if (burst != nullptr) {
            burst->flow.waitEnded(lookAgain, waitFrom, true);
        }
    }
    receiver.onDatagrams(datagrams, count);
    return 0;
}

int UdpSocket::receiveQueued(SocketHandle socket, DatagramReceiver& receiver, ReceiveBurst& burst) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    int result = 0;
    bool reportsTaken = false;
    // Only bursts handed on count towards the limit, so one call delivers at most 4 * 16 = 64
    // datagrams before the thread can turn to another socket. With 40 queued the looks give 16, 16
    // and 8, and the short third one ends the loop with onCaughtUp. When four full bursts come,
    // the loop ends without onCaughtUp and whatever remains waits for the next call.
    for (int taken = 0; taken < MaxQueuedBursts;) {
        const int count = platformReceiveWaiting(socket, burst.datagrams, ReceiveBurst::Capacity,
                                                 kMaxDatagramBytes);
        if (count == 0) {
            // An empty look: what woke the wait may have been a report, and a pending answer to
            // an earlier datagram fails a receive before the datagrams behind it. Reports are
            // looked for only here, so a look that finds datagrams costs no system call for them;
            // one left behind keeps the socket ready, so the next look comes up empty and takes it.
            if (!reportsTaken) {
                // Set before the reports are taken, so the next empty look ends the loop instead
                // of asking for reports again.
                reportsTaken = true;
                PlatformUnreachable unreachable;
                if (platformTakeReports(socket, unreachable)) {
                    reportUnreachable(receiver, unreachable);
                    // Kept rather than returned at once, because datagrams may be queued behind
                    // the answer and must still be handed on.
                    result = PortUnreachableError;
                }
                continue;
            }
            receiver.onCaughtUp();
            break;
        }
        receiver.onDatagrams(burst.datagrams, count);
        ++taken;
        if (count < ReceiveBurst::Capacity) {
            // Fewer than a burst holds: the socket was read dry (or a datagram too long was
            // dropped from this burst, and the next look comes at once).
            receiver.onCaughtUp();
            break;
        }
    }
    return result;
}

void UdpSocket::reportUnreachable(DatagramReceiver& receiver,
                                  const PlatformUnreachable& unreachable) {
    // One take can carry several answers, so the receiver may be called several times for a single
    // PortUnreachableError.
    for (int i = 0; i < unreachable.count; ++i) {
        const PlatformUnreachable::Destination& destination = unreachable.destinations[i];
        receiver.onPortUnreachable(PeerAddress{destination.binaryAddress, destination.port});
    }
}

int UdpSocket::waitForAny(const SocketHandle* sockets, int count, int timeoutMs, bool* ready) {
    return platformWaitForAny(sockets, count, timeoutMs, ready);
}

int UdpSocket::sendTo(SocketHandle socket, const std::uint8_t* bytes, int length,
                      std::uint32_t binaryAddress, std::uint16_t port) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    return platformSendDatagram(socket, bytes, length, binaryAddress, port);
}

int UdpSocket::sendBatch(SocketHandle socket, const OutgoingDatagram* datagrams, int count) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    // An empty batch counts as success and makes no system call, but only on a valid socket, since
    // the handle is checked first.
    return count > 0 ? platformSendDatagrams(socket, datagrams, count) : 0;
}

int UdpSocket::sendToHost(SocketHandle socket, const std::uint8_t* bytes, int length,
                          const char* host, std::uint16_t port) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    // No name is looked up here: host must already be dotted-decimal text, such as
    // resolveHostAddress returns.
    return sendTo(socket, bytes, length, platformParseAddress(host), port);
}

const char* UdpSocket::resolveHostAddress(const char* hostName) {
    std::uint32_t address = 0;
    // A failed lookup returns before the thread's buffer is written, so text from an earlier call
    // stays valid.
    if (!platformResolveHost(hostName, address)) {
        return nullptr;
    }
    return addressToText(address);
}

void UdpSocket::getLocalAddresses(LocalAddressList& list) {
    std::uint32_t addresses[kMaxLocalAddresses];
    fillLocalAddresses(list, addresses, platformLocalAddresses(addresses, kMaxLocalAddresses));
}

void UdpSocket::fillLocalAddresses(LocalAddressList& list, const std::uint32_t* addresses,
                                   int count) {
    // Both bounds matter: a count above kMaxLocalAddresses is cut to the slots there are, and a
    // count of 0 leaves the list untouched.
    for (int i = 0; i < count && i < kMaxLocalAddresses; ++i) {
        char text[16];
        platformFormatAddress(addresses[i], text);
        std::memcpy(list.slots[i], text, std::strlen(text) + 1);
    }
}

const char* UdpSocket::addressToText(std::uint32_t binaryAddress) {
    platformFormatAddress(binaryAddress, addressText);
    return addressText;
}
