// A client in 50 lines: joins a match server and moves; once another player moves, fires twice
// at its own feet; prints what the server relays until its own score changes. Usage: client HOST
// PORT   Build: c++ -std=c++20 client.cpp $(pkg-config --cflags --libs match-transport-cpp)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "game_wire/game_wire.h"
#include "peer/peer.h"

int main(int argc, char** argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]), 2;
    Peer peer;
    if (!peer.start(1, 0, 0) ||
        !peer.connectTo(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), nullptr, 0))
        return std::fprintf(stderr, "cannot join %s:%s\n", argv[1], argv[2]), 1;
    const auto send = [&](const std::uint8_t* bytes, std::int32_t length, DeliveryMode mode) {
        peer.sendBytes(bytes, length, SendPriority::Urgent, mode, 0, UnassignedAddress, true,
                       false);
    };
    const mt_player_state move{{10, 0, 10}, {0, 0, 0}, {0, 0, 0}, 0};
    const mt_shot shot{{10, 0, 10}, {0, -1, 0}, 0.0001f};  // it lands one unit below
    std::uint8_t bytes[MT_GAME_MAX_FIXED_BYTES];
    int me = -1, fired = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        InboundMessage* message = peer.waitForMessage(100) ? peer.nextMessage() : nullptr;
        mt_game_message game;
        if (message == nullptr) continue;
        const bool read =
            mt_game_read_from_server(message->data.get(),
                                     static_cast<std::size_t>(message->byteLength), &game) == 0;
        peer.releaseMessage(message);
        if (!read) continue;
        if (game.id == MT_GAME_ASSIGNED_NUMBER) {
            std::printf("joined as player %d\n", me = game.slot);
            send(bytes, mt_game_write_player_state(bytes, sizeof bytes, 0, 0, &move),
                 DeliveryMode::BestEffort);
        } else if (game.id == MT_GAME_PLAYER_STATE) {
            std::printf("player %d moved to %.1f %.1f %.1f\n", game.slot, game.state.position.x,
                        game.state.position.y, game.state.position.z);
            for (; me >= 0 && fired < 2; ++fired)
                send(bytes, mt_game_write_fire(bytes, sizeof bytes, 0, 0, &shot),
                     DeliveryMode::Guaranteed);
        } else if (game.id == MT_GAME_FIRE) {
            std::printf("player %d fired\n", game.shooter);
        } else if (game.id == MT_GAME_SCORE_UPDATE) {
            std::printf("player %d scores %d\n", game.slot, game.score);
            if (game.slot == me) return 0;  // the peer's destructor tells the server we leave
        }
    }
    return 1;
}
