"""The game's messages (game_wire/game_wire.h) as the C library writes and reads them.

    bytes = game.write_player_state((10, 0, 10))
    message = game.read_from_server(received.data)   # a GameMessage, or None
"""

import ctypes

from match_transport import _library, MatchTransportError

MAP_NAME = 33
PLAYER_STATE = 34
DROPPED = 35
PLAYER_LEFT = 36
PLAYER_PRESENT = 37
FIRE = 38
ASSIGNED_NUMBER = 39
PLAYER_KILLED = 40
PLAYER_HURT = 41
RESPAWN = 42
SCORE_UPDATE = 43
MAX_FIXED_BYTES = 44


class Vector3(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("z", ctypes.c_float)]

    def __iter__(self):
        return iter((self.x, self.y, self.z))


class PlayerState(ctypes.Structure):
    _fields_ = [("position", Vector3), ("state_vector2", Vector3), ("state_vector3", Vector3),
                ("state_flags", ctypes.c_uint8)]


class Shot(ctypes.Structure):
    _fields_ = [("origin", Vector3), ("direction", Vector3), ("reach", ctypes.c_float)]


class Damage(ctypes.Structure):
    _fields_ = [("victim", ctypes.c_int32), ("shooter", ctypes.c_int32),
                ("projectile_slot", ctypes.c_int32), ("direct_hit", ctypes.c_int32)]


class GameMessage(ctypes.Structure):
    """mt_game_message: only the fields of its kind are set."""

    _fields_ = [
        ("id", ctypes.c_uint8),
        ("has_time", ctypes.c_uint8),
        ("time_ms", ctypes.c_uint32),
        ("slot", ctypes.c_int32),
        ("join_announcement", ctypes.c_uint8),
        ("shooter", ctypes.c_int32),
        ("projectile_slot", ctypes.c_uint32),
        ("health", ctypes.c_int32),
        ("direct_hit", ctypes.c_uint8),
        ("damage", ctypes.c_int32),
        ("score", ctypes.c_int32),
        ("state", PlayerState),
        ("shot", Shot),
        ("blast_offset", Vector3),
        ("map_name_offset", ctypes.c_uint32),
        ("map_name_length", ctypes.c_uint32),
    ]
    map_name = ""


_u8p = ctypes.POINTER(ctypes.c_uint8)
_writers = {
    "mt_game_write_player_state": [ctypes.c_int, ctypes.c_uint32, ctypes.POINTER(PlayerState)],
    "mt_game_write_fire": [ctypes.c_int, ctypes.c_uint32, ctypes.POINTER(Shot)],
    "mt_game_write_respawn": [],
}
for _name, _arguments in _writers.items():
    _function = getattr(_library, _name)
    _function.restype = ctypes.c_int32
    _function.argtypes = [_u8p, ctypes.c_size_t] + _arguments
for _name in ("mt_game_read_from_server", "mt_game_read_from_player"):
    _function = getattr(_library, _name)
    _function.restype = ctypes.c_int
    _function.argtypes = [_u8p, ctypes.c_size_t, ctypes.POINTER(GameMessage)]


def _written(call, name, *arguments):
    out = (ctypes.c_uint8 * MAX_FIXED_BYTES)()
    length = call(out, len(out), *arguments)
    if length < 0:
        raise MatchTransportError(length, name)
    return bytes(out[:length])


def write_player_state(position, state_vector2=(0, 0, 0), state_vector3=(0, 0, 0), flags=0,
                       time_ms=None):
    """A player's movement, with a time stamp when time_ms is given."""
    state = PlayerState(Vector3(*position), Vector3(*state_vector2), Vector3(*state_vector3),
                        flags)
    return _written(_library.mt_game_write_player_state, "mt_game_write_player_state",
                    time_ms is not None, time_ms or 0, ctypes.byref(state))


def write_fire(origin, direction, reach, time_ms=None):
    """A shot from origin along direction, its flight reach x 10000 units of travel."""
    shot = Shot(Vector3(*origin), Vector3(*direction), reach)
    return _written(_library.mt_game_write_fire, "mt_game_write_fire", time_ms is not None,
                    time_ms or 0, ctypes.byref(shot))


def write_respawn():
    return _written(_library.mt_game_write_respawn, "mt_game_write_respawn")


def _read(call, data):
    message = GameMessage()
    buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    if call(buffer, len(data), ctypes.byref(message)) != 0:
        return None
    if message.id == MAP_NAME:
        start = message.map_name_offset
        message.map_name = data[start:start + message.map_name_length].decode(errors="replace")
    return message


def read_from_server(data):
    """A message the server sends, read; None for anything else."""
    return _read(_library.mt_game_read_from_server, data)


def read_from_player(data):
    """A message a player sends, read; None for anything else."""
    return _read(_library.mt_game_read_from_player, data)
