// For the end-to-end tests: joins the match server on 127.0.0.1:PORT as one client and sends it
// COUNT messages of an identifier no handler takes (200), guaranteed and in order, then waits
// WAIT_MS for them to be delivered and leaves. Exit status 0 once it was let in and sent them
// all, 1 otherwise.
// Usage: unknown_sender PORT COUNT WAIT_MS

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/transport_types.h"
#include "peer/peer.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: unknown_sender PORT COUNT WAIT_MS" << std::endl;
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    const int waitMs = std::atoi(argv[3]);
    Peer peer;
    if (!peer.start(1, 0, 0) || !peer.connectTo("127.0.0.1", port, nullptr, 0)) {
        std::cerr << "unknown_sender: could not start or ask to join" << std::endl;
        return 1;
    }
    PeerAddress server = UnassignedAddress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.isUnassigned() && std::chrono::steady_clock::now() < deadline) {
        while (InboundMessage* message = peer.nextMessage()) {
            if (message->byteLength >= 1 && message->data[0] == MessageId::JoinAccepted) {
                server = message->sender;
            }
            peer.releaseMessage(message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (server.isUnassigned()) {
        std::cerr << "unknown_sender: not let in within 10 s" << std::endl;
        return 1;
    }
    const std::uint8_t unknown = 200;
    for (int i = 0; i < count; ++i) {
        if (!peer.sendBytes(&unknown, 1, SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                            server, false, false)) {
            std::cerr << "unknown_sender: send " << i << " refused" << std::endl;
            return 1;
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < until) {
        while (InboundMessage* message = peer.nextMessage()) {
            peer.releaseMessage(message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    peer.shutdown();
    std::cout << "sent " << count << std::endl;
    return 0;
}
