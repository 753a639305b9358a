"""The match transport's C API (libmatch_transport.so.1) for Python, through ctypes.

A thin binding: every call goes to the C library, which holds the protocol and the game's
message layouts. Failures raise MatchTransportError with the C API's code and its name.

    from match_transport import Peer, game
    peer = Peer()
    peer.start_client()
    peer.connect("127.0.0.1", 7777)
    message = peer.receive(100)          # a Message, or None after 100 ms
"""

import ctypes
import os

_library = ctypes.CDLL(os.environ.get("MATCH_TRANSPORT_LIBRARY", "libmatch_transport.so.1"))

# --- The C API's constants (client/match_transport.h) ---
OK = 0
ERROR_INVALID_ARGUMENT = -1
ERROR_NOT_STARTED = -2
ERROR_ALREADY_STARTED = -3
ERROR_SOCKET = -4
ERROR_ADDRESS = -5
ERROR_TOKEN = -6
ERROR_NOT_CONNECTED = -7
ERROR_SEND_REFUSED = -8
ERROR_NO_MESSAGE = -9
ERROR_OUT_OF_MEMORY = -10
ERROR_BUFFER_TOO_SMALL = -11
ERROR_INTERNAL = -12

BEST_EFFORT = 0
BEST_EFFORT_LATEST = 1
GUARANTEED = 2
GUARANTEED_IN_ORDER = 3
GUARANTEED_LATEST = 4

URGENT = 0
NORMAL = 1
BULK = 2

CHANNEL_COUNT = 32

TIMING_CLASSIC = 0
TIMING_RESPONSIVE = 1

ID_TIMESTAMP = 12
ID_JOIN_ACCEPTED = 13
ID_NEW_CONNECTION = 15
ID_NO_FREE_SLOTS = 16
ID_LEAVE_NOTICE = 17
ID_CONNECTION_DROPPED = 18
ID_WRONG_PASSWORD = 20
ID_PORT_UNREACHABLE = 22
ID_FIRST_APPLICATION = 33
TIMESTAMP_PREFIX_BYTES = 5


class MatchTransportError(Exception):
    """A call of the C API failed: code is its result, name the C API's name of it."""

    def __init__(self, code, call):
        self.code = code
        self.name = _library.mt_result_name(code).decode()
        super().__init__(f"{call}: {self.name}")


class Address(ctypes.Structure):
    """mt_address: ipv4 in network byte order, port in host order."""

    _fields_ = [("ipv4", ctypes.c_uint32), ("port", ctypes.c_uint16)]

    @classmethod
    def of(cls, host, port):
        address = cls()
        _check(_library.mt_address_from_text(host.encode(), port, ctypes.byref(address)),
               "mt_address_from_text")
        return address

    def __str__(self):
        text = ctypes.create_string_buffer(16)
        _check(_library.mt_address_to_text(ctypes.byref(self), text, len(text)),
               "mt_address_to_text")
        return f"{text.value.decode()}:{self.port}"


class ConnectionStats(ctypes.Structure):
    """mt_connection_stats: one connection's figures."""

    _fields_ = [
        ("round_trip_average_ms", ctypes.c_int32),
        ("round_trip_last_ms", ctypes.c_int32),
        ("round_trip_lowest_ms", ctypes.c_int32),
        ("connection_age_ms", ctypes.c_uint32),
        ("resend_ratio", ctypes.c_double),
        ("envelopes_sent", ctypes.c_uint32),
        ("envelopes_resent", ctypes.c_uint32),
        ("envelopes_received", ctypes.c_uint32),
        ("datagrams_sent", ctypes.c_uint32),
        ("bytes_sent", ctypes.c_uint64),
        ("bytes_received", ctypes.c_uint64),
        ("awaiting_acknowledgement", ctypes.c_int32),
        ("queued_for_sending", ctypes.c_int32),
    ]


def _check(result, call):
    if result != OK:
        raise MatchTransportError(result, call)
    return result


def _bytes_pointer(data):
    return ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))


_u8p = ctypes.POINTER(ctypes.c_uint8)
_peer = ctypes.c_void_p
_message = ctypes.c_void_p
_declarations = {
    "mt_version": (ctypes.c_uint32, []),
    "mt_version_string": (ctypes.c_char_p, []),
    "mt_result_name": (ctypes.c_char_p, [ctypes.c_int]),
    "mt_address_from_text": (ctypes.c_int,
                             [ctypes.c_char_p, ctypes.c_uint16, ctypes.POINTER(Address)]),
    "mt_address_to_text": (ctypes.c_int,
                           [ctypes.POINTER(Address), ctypes.c_char_p, ctypes.c_size_t]),
    "mt_peer_create": (_peer, []),
    "mt_peer_destroy": (None, [_peer]),
    "mt_peer_set_timing_profile": (ctypes.c_int, [_peer, ctypes.c_int]),
    "mt_peer_timing_profile": (ctypes.c_int, [_peer]),
    "mt_peer_start_client": (ctypes.c_int, [_peer, ctypes.c_uint16]),
    "mt_peer_start_server": (ctypes.c_int, [_peer, ctypes.c_uint16, ctypes.c_uint16, _u8p,
                                            ctypes.c_int32]),
    "mt_peer_local_port": (ctypes.c_uint16, [_peer]),
    "mt_peer_connect": (ctypes.c_int, [_peer, ctypes.c_char_p, ctypes.c_uint16, _u8p,
                                       ctypes.c_int32]),
    "mt_peer_connect_with_token": (ctypes.c_int, [_peer, _u8p, ctypes.c_size_t, _u8p,
                                                  ctypes.c_int32]),
    "mt_peer_send": (ctypes.c_int, [_peer, _u8p, ctypes.c_int32, ctypes.c_int, ctypes.c_uint8,
                                    ctypes.c_int, ctypes.POINTER(Address)]),
    "mt_peer_receive": (ctypes.c_int, [_peer, ctypes.c_uint32, ctypes.POINTER(_message)]),
    "mt_message_data": (_u8p, [_message]),
    "mt_message_length": (ctypes.c_int32, [_message]),
    "mt_message_id": (ctypes.c_int, [_message]),
    "mt_message_sender": (ctypes.c_int, [_message, ctypes.POINTER(Address)]),
    "mt_message_release": (None, [_message]),
    "mt_peer_connections": (ctypes.c_int, [_peer, ctypes.POINTER(Address), ctypes.c_uint32,
                                           ctypes.POINTER(ctypes.c_uint32)]),
    "mt_peer_disconnect": (ctypes.c_int, [_peer, ctypes.POINTER(Address), ctypes.c_int]),
    "mt_peer_stop": (ctypes.c_int, [_peer]),
    "mt_peer_connection_stats": (ctypes.c_int, [_peer, ctypes.POINTER(Address),
                                                ctypes.POINTER(ConnectionStats)]),
}
for _name, (_result, _arguments) in _declarations.items():
    _function = getattr(_library, _name)
    _function.restype = _result
    _function.argtypes = _arguments


def version():
    """The library's version as text, "1.0.0"."""
    return _library.mt_version_string().decode()


class Message:
    """A received message: its identifier (behind any time stamp), its bytes and its sender."""

    def __init__(self, id, data, sender):
        self.id = id
        self.data = data
        self.sender = sender


class Peer:
    """mt_peer: one endpoint of the transport. Stopped and freed by close() or on collection."""

    def __init__(self):
        self._handle = _library.mt_peer_create()
        if not self._handle:
            raise MatchTransportError(ERROR_OUT_OF_MEMORY, "mt_peer_create")

    def close(self):
        if self._handle:
            _library.mt_peer_destroy(self._handle)
            self._handle = None

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def set_timing_profile(self, profile):
        _check(_library.mt_peer_set_timing_profile(self._handle, profile),
               "mt_peer_set_timing_profile")

    def timing_profile(self):
        return _library.mt_peer_timing_profile(self._handle)

    def start_client(self, local_port=0):
        _check(_library.mt_peer_start_client(self._handle, local_port), "mt_peer_start_client")

    def start_server(self, port, max_connections, password=b""):
        _check(_library.mt_peer_start_server(self._handle, port, max_connections,
                                             _bytes_pointer(password), len(password)),
               "mt_peer_start_server")

    def local_port(self):
        return _library.mt_peer_local_port(self._handle)

    def connect(self, host, port, password=b""):
        _check(_library.mt_peer_connect(self._handle, host.encode(), port,
                                        _bytes_pointer(password), len(password)),
               "mt_peer_connect")

    def connect_with_token(self, token, password=b""):
        _check(_library.mt_peer_connect_with_token(self._handle, _bytes_pointer(token),
                                                   len(token), _bytes_pointer(password),
                                                   len(password)),
               "mt_peer_connect_with_token")

    def send(self, data, delivery=GUARANTEED, channel=0, priority=NORMAL, target=None):
        """Queues data for target (an Address), or for every connection when it is None."""
        _check(_library.mt_peer_send(self._handle, _bytes_pointer(data), len(data), delivery,
                                     channel, priority,
                                     ctypes.byref(target) if target is not None else None),
               "mt_peer_send")

    def receive(self, timeout_ms=0):
        """The next message, waiting up to timeout_ms for one; None when none came."""
        message = _message()
        result = _library.mt_peer_receive(self._handle, timeout_ms, ctypes.byref(message))
        if result == ERROR_NO_MESSAGE:
            return None
        _check(result, "mt_peer_receive")
        try:
            length = _library.mt_message_length(message)
            data = ctypes.string_at(_library.mt_message_data(message), length) if length else b""
            sender = Address()
            _library.mt_message_sender(message, ctypes.byref(sender))
            return Message(_library.mt_message_id(message), data, sender)
        finally:
            _library.mt_message_release(message)

    def connections(self):
        count = ctypes.c_uint32()
        _check(_library.mt_peer_connections(self._handle, None, 0, ctypes.byref(count)),
               "mt_peer_connections")
        addresses = (Address * max(count.value, 1))()
        _check(_library.mt_peer_connections(self._handle, addresses, len(addresses),
                                            ctypes.byref(count)), "mt_peer_connections")
        return list(addresses[:min(count.value, len(addresses))])

    def disconnect(self, remote=None, notify=True):
        _check(_library.mt_peer_disconnect(
            self._handle, ctypes.byref(remote) if remote is not None else None, int(notify)),
            "mt_peer_disconnect")

    def stop(self):
        _check(_library.mt_peer_stop(self._handle), "mt_peer_stop")

    def stats(self, remote):
        stats = ConnectionStats()
        _check(_library.mt_peer_connection_stats(self._handle, ctypes.byref(remote),
                                                 ctypes.byref(stats)),
               "mt_peer_connection_stats")
        return stats


from match_transport import game  # noqa: E402  (the game's messages, over the same library)
