/* c_layouts: the size of every structure of the C API as the C compiler lays it out, one
 * "name size" a line, for the bindings' tests to compare with their own declarations. */
#include <stdio.h>

#include "client/match_transport.h"
#include "game_wire/game_wire.h"

#define SHOW(type) printf("%s %u\n", #type, (unsigned)sizeof(type))

int main(void) {
    SHOW(mt_address);
    SHOW(mt_connection_stats);
    SHOW(mt_vector3);
    SHOW(mt_player_state);
    SHOW(mt_shot);
    SHOW(mt_damage);
    SHOW(mt_game_message);
    return 0;
}
