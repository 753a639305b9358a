#include "foundation/udp_socket.h"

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

int UdpSocket::receiveAndDispatch(SocketHandle socket, DatagramReceiver& receiver) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    std::uint8_t buffer[kMaxDatagramBytes];
    int length = 0;
    PeerAddress sender;
    int error = NothingWaitingError;
    if (receiver.awaitsCaughtUp()) {
        error = platformReceiveDatagram(socket, buffer, kMaxDatagramBytes, length,
                                        sender.binaryAddress, sender.port, false);
        if (error == NothingWaitingError) {
            receiver.onCaughtUp();
        }
    }
    if (error == NothingWaitingError) {
        error = platformReceiveDatagram(socket, buffer, kMaxDatagramBytes, length,
                                        sender.binaryAddress, sender.port, true);
    }
    if (error != 0) {
        return error;
    }
    receiver.onDatagram(buffer, length, sender);
    return 0;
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
    return count > 0 ? platformSendDatagrams(socket, datagrams, count) : 0;
}

int UdpSocket::sendToHost(SocketHandle socket, const std::uint8_t* bytes, int length,
                          const char* host, std::uint16_t port) {
    if (socket == InvalidSocket) {
        return InvalidSocketResult;
    }
    return sendTo(socket, bytes, length, platformParseAddress(host), port);
}

const char* UdpSocket::resolveHostAddress(const char* hostName) {
    std::uint32_t address = 0;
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
