#ifndef MATCH_GAME_WIRE_H
#define MATCH_GAME_WIRE_H
/**
 * @file game_wire.h
 * @brief The game's messages as bytes: a writer for every message a player or the server sends,
 * and a reader for each direction.
 *
 * C99, no dependency beyond the C library. The server and the bot client build and read their
 * messages with these very functions, so that a client that uses them cannot drift from the
 * server. They are in libmatch_transport.so with the C API (client/match_transport.h), and in
 * the static library game_wire.
 *
 * Every message is a plain byte string: byte 0 the identifier, integers and floats
 * little-endian, no length fields. Some begin with a 5-byte time stamp, MT_ID_TIMESTAMP (12) and
 * a uint32 time in ms, before the identifier; the transport turns a received stamp into the
 * receiver's clock.
 *
 * Player to server (offsets without the stamp, which a player's message may carry):
 *   PlayerState  34 | position v3 | stateVector2 v3 | stateVector3 v3 | stateFlags u8   38 bytes
 *   Fire         38 | origin v3 | direction v3 | reach f32                              29 bytes
 *   Respawn      42 | (anything)
 * Server to players:
 *   MapName           33 | name bytes | 0
 *   PlayerLeft        36 | slot u32
 *   PlayerPresent     37 | slot u8 | score s16     (roster entry, 4 bytes)
 *                     37 | slot u32                (join announcement, 5 bytes)
 *   AssignedNumber    39 | slot u8
 *   PlayerKilled      40 | victim u8 | shooter u8 | projectileSlot u32 | directHit u8
 *   Respawn           42 | slot u8
 *   ScoreUpdate       43 | slot u8 | score s16
 *   behind the stamp  12 | serverTime u32:
 *   PlayerState       34 | slot u8 | position v3 | stateVector2 v3 | stateVector3 v3 | flags u8
 *   Fire              38 | shooter u8 | projectileSlot u32 | origin v3 | direction v3 | reach
 *   PlayerHurt        41 | victim u8 | shooter u8 | projectileSlot u32 | health s16
 *                        | directHit u8 | damage u16 | blastOffset v3
 *
 * How each travels (mt_peer_send), as the bot client sends them: PlayerState best-effort (a late
 * position is worth nothing), Fire and Respawn guaranteed, all urgent.
 */

#include <stddef.h>
#include <stdint.h>

#ifndef MT_API
#if defined(__GNUC__) || defined(__clang__)
#define MT_API __attribute__((visibility("default")))
#else
#define MT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup game The game's messages
 * @{ */

/** Identifiers of the game's messages (byte 0, or byte 5 behind a time stamp). */
#define MT_GAME_MAP_NAME 33        /**< server: the map's name */
#define MT_GAME_PLAYER_STATE 34    /**< both ways: a player's movement */
#define MT_GAME_DROPPED 35         /**< accepted from players and ignored */
#define MT_GAME_PLAYER_LEFT 36     /**< server: a player left */
#define MT_GAME_PLAYER_PRESENT 37  /**< server: a player present or just joined */
#define MT_GAME_FIRE 38            /**< both ways: a shot */
#define MT_GAME_ASSIGNED_NUMBER 39 /**< server: the joiner's player number */
#define MT_GAME_PLAYER_KILLED 40   /**< server: a player was killed */
#define MT_GAME_PLAYER_HURT 41     /**< server: a player was hurt */
#define MT_GAME_RESPAWN 42         /**< both ways: a player asks to, or does, live again */
#define MT_GAME_SCORE_UPDATE 43    /**< server: a player's new score */

/** The longest message a writer here makes apart from MapName (PlayerState relayed). */
#define MT_GAME_MAX_FIXED_BYTES 44

/** A point or direction in the game world. */
typedef struct mt_vector3 {
    float x; /**< first coordinate */
    float y; /**< second coordinate */
    float z; /**< third coordinate */
} mt_vector3;

/** A player's movement: where it is, two vectors of the game's own meaning, and flags. */
typedef struct mt_player_state {
    mt_vector3 position;      /**< where the player is */
    mt_vector3 state_vector2; /**< the game's own; relayed as sent */
    mt_vector3 state_vector3; /**< the game's own; relayed as sent */
    uint8_t state_flags;      /**< the game's own; relayed as sent */
} mt_player_state;

/** A shot: from origin along direction, as far as reach. */
typedef struct mt_shot {
    mt_vector3 origin;    /**< where the shot starts */
    mt_vector3 direction; /**< one unit of travel */
    float reach;          /**< the flight, in 10000 units of travel; copied bit for bit */
} mt_shot;

/** What a damage report names. */
typedef struct mt_damage {
    int32_t victim;          /**< the player hurt or killed */
    int32_t shooter;         /**< the player whose shot it was */
    int32_t projectile_slot; /**< the server's number of the shot */
    int32_t direct_hit;      /**< 1 for a direct hit, 0 for a blast */
} mt_damage;

/* --- Writers ---
 * Each writes its message into out (capacity bytes) and returns the number of bytes written,
 * or MT_ERROR_BUFFER_TOO_SMALL (-11) when they do not fit, or MT_ERROR_INVALID_ARGUMENT (-1)
 * for a null pointer. Slots and other small integers are written in the width of their field
 * (their low bits). has_time 0 leaves the stamp out of a player's message. */

/** Player to server: the player's movement. */
MT_API int32_t mt_game_write_player_state(uint8_t* out, size_t capacity, int has_time,
                                          uint32_t time_ms, const mt_player_state* state);
/** Player to server: a shot. */
MT_API int32_t mt_game_write_fire(uint8_t* out, size_t capacity, int has_time, uint32_t time_ms,
                                  const mt_shot* shot);
/** Player to server: ask to live again after a kill. */
MT_API int32_t mt_game_write_respawn(uint8_t* out, size_t capacity);

/** Server to players: the map, name_length bytes of name (no 0 among them) and a 0. */
MT_API int32_t mt_game_write_map_name(uint8_t* out, size_t capacity, const char* name,
                                      size_t name_length);
/** Server to a joiner: its player number. */
MT_API int32_t mt_game_write_assigned_number(uint8_t* out, size_t capacity, int32_t slot);
/** Server to a joiner: one player already present, with its score. */
MT_API int32_t mt_game_write_roster_entry(uint8_t* out, size_t capacity, int32_t slot,
                                          int16_t score);
/** Server to players: a player joined. */
MT_API int32_t mt_game_write_join_announcement(uint8_t* out, size_t capacity, int32_t slot);
/** Server to players: a player left. */
MT_API int32_t mt_game_write_player_left(uint8_t* out, size_t capacity, int32_t slot);
/** Server to players: a player's movement, relayed with the server's time. */
MT_API int32_t mt_game_write_player_state_relay(uint8_t* out, size_t capacity, uint32_t time_ms,
                                                int32_t slot, const mt_player_state* state);
/** Server to players: a player's shot, relayed with the server's time and its projectile. */
MT_API int32_t mt_game_write_fire_announced(uint8_t* out, size_t capacity, uint32_t time_ms,
                                            int32_t shooter, int32_t projectile_slot,
                                            const mt_shot* shot);
/** Server to players: a player was hurt. */
MT_API int32_t mt_game_write_player_hurt(uint8_t* out, size_t capacity, uint32_t time_ms,
                                         const mt_damage* report, int16_t health, int32_t damage,
                                         const mt_vector3* blast_offset);
/** Server to players: a player was killed. */
MT_API int32_t mt_game_write_player_killed(uint8_t* out, size_t capacity, const mt_damage* report);
/** Server to players: a player lives again. */
MT_API int32_t mt_game_write_respawn_announced(uint8_t* out, size_t capacity, int32_t slot);
/** Server to players: a player's score. */
MT_API int32_t mt_game_write_score_update(uint8_t* out, size_t capacity, int32_t slot,
                                          int16_t score);

/* --- Readers ---
 * A message that is not a game message of its direction, or is shorter than its layout, reads
 * as MT_ERROR_INVALID_ARGUMENT (-1) with *out cleared; nothing beyond its last byte is read.
 * Bytes after the layout are allowed. MT_OK (0) when it was read. */

/** A game message, read. Only the fields of its kind are set, the others are 0. */
typedef struct mt_game_message {
    uint8_t id;       /**< MT_GAME_* */
    uint8_t has_time; /**< it came behind a time stamp */
    uint32_t time_ms; /**< the stamp's time */
    int32_t slot;     /**< the player it is about: mover, leaver, present or assigned player,
                           shooter of a shot, victim of a hurt or kill, respawned player,
                           scorer; -1 for a player's own message */
    uint8_t join_announcement; /**< PlayerPresent: the 5-byte form, without a score */
    int32_t shooter;           /**< Fire, PlayerHurt, PlayerKilled: whose shot; -1 otherwise */
    uint32_t projectile_slot;  /**< Fire, PlayerHurt, PlayerKilled: the shot's number */
    int32_t health;            /**< PlayerHurt: the victim's health left */
    uint8_t direct_hit;        /**< PlayerHurt, PlayerKilled: 1 for a direct hit */
    int32_t damage;            /**< PlayerHurt: the damage done */
    int32_t score;             /**< ScoreUpdate, PlayerPresent (roster entry): the score */
    mt_player_state state;     /**< PlayerState */
    mt_shot shot;              /**< Fire */
    mt_vector3 blast_offset;   /**< PlayerHurt: the victim's position less the blast's */
    uint32_t map_name_offset;  /**< MapName: where the name begins in the message */
    uint32_t map_name_length;  /**< and its bytes, without the 0 */
} mt_game_message;

/** Reads a message the server sends to players. */
MT_API int mt_game_read_from_server(const uint8_t* bytes, size_t length, mt_game_message* out);

/** Reads a message a player sends to the server: PlayerState, Fire, Respawn or Dropped. */
MT_API int mt_game_read_from_player(const uint8_t* bytes, size_t length, mt_game_message* out);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
