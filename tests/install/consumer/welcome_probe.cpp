// welcome_probe HOST PORT LOCAL_PORT: joins a match server, waits for its welcome (the map name
// and this player's number), prints both and leaves. Exit status 0 when the welcome came within
// ten seconds. Built only from the installed transport package.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/transport_types.h"
#include "peer/peer.h"

namespace {

// The two game messages of the welcome, as the server sends them.
constexpr std::uint8_t MapNameId = 33;         // 33, map name bytes, 0
constexpr std::uint8_t AssignedNumberId = 39;  // 39, slot

constexpr auto WaitLimit = std::chrono::seconds(10);
constexpr auto PollInterval = std::chrono::milliseconds(10);

struct Welcome {
    bool haveMap = false;
    bool haveNumber = false;
    std::string mapName;
    int slot = -1;
};

void take(const InboundMessage& message, Welcome& welcome) {
    if (!message.data || message.byteLength < 2) {
        return;
    }
    const std::uint8_t* bytes = message.data.get();
    const auto length = static_cast<std::size_t>(message.byteLength);
    if (bytes[0] == MapNameId) {
        std::size_t end = 1;
        while (end < length && bytes[end] != 0) {
            ++end;
        }
        welcome.mapName.assign(reinterpret_cast<const char*>(bytes + 1), end - 1);
        welcome.haveMap = true;
    } else if (bytes[0] == AssignedNumberId) {
        welcome.slot = bytes[1];
        welcome.haveNumber = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: welcome_probe HOST PORT LOCAL_PORT\n");
        return 2;
    }
    const char* host = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto localPort = static_cast<std::uint16_t>(std::atoi(argv[3]));

    Peer peer;
    if (!peer.start(1, localPort, 0)) {
        std::fprintf(stderr, "could not start on local port %u\n", localPort);
        return 1;
    }
    if (!peer.connectTo(host, port, nullptr, 0)) {
        std::fprintf(stderr, "could not send a join request to %s:%u\n", host, port);
        peer.shutdown();
        return 1;
    }

    Welcome welcome;
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (!(welcome.haveMap && welcome.haveNumber) &&
           std::chrono::steady_clock::now() < deadline) {
        while (InboundMessage* message = peer.nextMessage()) {
            take(*message, welcome);
            peer.releaseMessage(message);
        }
        std::this_thread::sleep_for(PollInterval);
    }
    peer.shutdown();  // tells the server we leave

    if (!(welcome.haveMap && welcome.haveNumber)) {
        std::fprintf(stderr, "no welcome from %s:%u\n", host, port);
        return 1;
    }
    std::printf("welcome: map %s, player %d\n", welcome.mapName.c_str(), welcome.slot);
    return 0;
}
