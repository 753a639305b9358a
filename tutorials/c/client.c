/* A client in 50 lines: joins a match server and moves; once another player moves, fires twice
 * at its own feet; prints what the server relays until its own score changes.
 * Usage: client HOST PORT    Build: cc client.c $(pkg-config --cflags --libs match-transport) */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "client/match_transport.h"
#include "game_wire/game_wire.h"

static void send_game(mt_peer* peer, const uint8_t* bytes, int32_t length, int delivery) {
    mt_peer_send(peer, bytes, length, delivery, 0, MT_URGENT, NULL); /* NULL: to the server */
}

int main(int argc, char** argv) {
    if (argc != 3) return fprintf(stderr, "usage: %s HOST PORT\n", argv[0]), 2;
    mt_peer* peer = mt_peer_create();
    if (peer == NULL || mt_peer_start_client(peer, 0) != MT_OK ||
        mt_peer_connect(peer, argv[1], (uint16_t)atoi(argv[2]), NULL, 0) != MT_OK)
        return fprintf(stderr, "cannot join %s:%s\n", argv[1], argv[2]), 1;
    const mt_player_state move = {{10, 0, 10}, {0, 0, 0}, {0, 0, 0}, 0};
    const mt_shot shot = {{10, 0, 10}, {0, -1, 0}, 0.0001f}; /* it lands one unit below */
    uint8_t bytes[MT_GAME_MAX_FIXED_BYTES];
    int me = -1, fired = 0, scored = 0;
    for (time_t end = time(NULL) + 10; !scored && time(NULL) < end;) {
        mt_message* message;
        mt_game_message game;
        if (mt_peer_receive(peer, 100, &message) != MT_OK) continue;
        if (mt_game_read_from_server(mt_message_data(message),
                                     (size_t)mt_message_length(message), &game) == MT_OK) {
            if (game.id == MT_GAME_ASSIGNED_NUMBER) {
                printf("joined as player %d\n", me = game.slot);
                send_game(peer, bytes, mt_game_write_player_state(bytes, sizeof bytes, 0, 0, &move),
                          MT_BEST_EFFORT);
            } else if (game.id == MT_GAME_PLAYER_STATE) {
                printf("player %d moved to %.1f %.1f %.1f\n", game.slot, game.state.position.x,
                       game.state.position.y, game.state.position.z);
                for (; me >= 0 && fired < 2; ++fired)
                    send_game(peer, bytes, mt_game_write_fire(bytes, sizeof bytes, 0, 0, &shot),
                              MT_GUARANTEED);
            } else if (game.id == MT_GAME_FIRE) {
                printf("player %d fired\n", game.shooter);
            } else if (game.id == MT_GAME_SCORE_UPDATE) {
                printf("player %d scores %d\n", game.slot, game.score);
                scored = game.slot == me;
            }
        }
        mt_message_release(message);
    }
    mt_peer_destroy(peer); /* tells the server we leave */
    return scored ? 0 : 1;
}
