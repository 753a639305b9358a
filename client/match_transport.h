#ifndef MATCH_TRANSPORT_H
#define MATCH_TRANSPORT_H
/**
 * @file match_transport.h
 * @brief The transport's C API: a peer behind an opaque handle, for any engine and any language
 * that can call C.
 *
 * C99, and no C++ type crosses it. Everything it hands out is either a plain value, a string
 * that lives as long as the library, or a handle that goes back through the library's own
 * release call (mt_peer_destroy, mt_message_release); the caller never frees anything itself.
 * Link libmatch_transport.so (`pkg-config --cflags --libs match-transport`).
 */

#include <stddef.h>
#include <stdint.h>

#include "client/match_transport_version.h"

/** Marks what the shared library exports; everything else in it is hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define MT_API __attribute__((visibility("default")))
#else
#define MT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup version Version
 * @{ */

/**
 * The version of the library the program runs with, as MATCH_TRANSPORT_VERSION numbers it
 * ((major << 16) | (minor << 8) | patch). A program built against major M runs with any
 * library of major M and the same or a later minor.
 */
MT_API uint32_t mt_version(void);

/** The same version as text, "1.0.0"; the string lives as long as the library. */
MT_API const char* mt_version_string(void);

/** @} */

/** @defgroup errors Results and error codes
 * Every call that can fail returns one of these: MT_OK (0) or a negative code.
 * @{ */

/** What a call came to. A code this header does not list is a failure too. */
typedef enum mt_result {
    MT_OK = 0,                      /**< done */
    MT_ERROR_INVALID_ARGUMENT = -1, /**< a null handle or pointer, a length or value out of range */
    MT_ERROR_NOT_STARTED = -2,      /**< the peer has not been started, or was stopped */
    MT_ERROR_ALREADY_STARTED = -3,  /**< a setting that must come before start, or a second start */
    MT_ERROR_SOCKET = -4,           /**< the UDP socket could not be opened (port taken?) or the
                                         peer's threads not started */
    MT_ERROR_ADDRESS = -5,          /**< the host could not be resolved, or the join request
                                         could not be sent to it */
    MT_ERROR_TOKEN = -6,            /**< the connect token cannot be read or names no server */
    MT_ERROR_NOT_CONNECTED = -7,    /**< no open connection to that address */
    MT_ERROR_SEND_REFUSED = -8,     /**< the message went to no one, or a send queue was full */
    MT_ERROR_NO_MESSAGE = -9,       /**< nothing arrived (within the wait) */
    MT_ERROR_OUT_OF_MEMORY = -10,   /**< the library could not allocate */
    MT_ERROR_BUFFER_TOO_SMALL = -11, /**< the caller's buffer cannot hold the answer */
    MT_ERROR_INTERNAL = -12          /**< the library failed inside (a system resource, such as
                                          a thread, refused); nothing of the call took effect
                                          that the peer relies on */
} mt_result;

/**
 * The name of a result, "MT_OK", "MT_ERROR_NOT_CONNECTED", ...; "MT_ERROR_UNKNOWN" for a code
 * this library does not know. The string lives as long as the library.
 */
MT_API const char* mt_result_name(int result);

/** @} */

/** @defgroup values Addresses and the ways a message travels
 * @{ */

/** A remote system: an IPv4 address and a UDP port. */
typedef struct mt_address {
    uint32_t ipv4; /**< in network byte order, as the socket layer has it (127.0.0.1 is the
                        bytes 127, 0, 0, 1 in memory) */
    uint16_t port; /**< in host byte order */
} mt_address;

/** Reads dotted-decimal text ("127.0.0.1") and a port into an address. */
MT_API int mt_address_from_text(const char* dotted, uint16_t port, mt_address* out);

/** Writes the address as dotted-decimal text, without the port, with its terminating 0 (16
 *  bytes are always enough). */
MT_API int mt_address_to_text(const mt_address* address, char* buffer, size_t capacity);

/** Acknowledgement, resending and ordering of a message. */
typedef enum mt_delivery {
    MT_BEST_EFFORT = 0,         /**< sent once, may be lost, duplicated never */
    MT_BEST_EFFORT_LATEST = 1,  /**< sent once; older ones arriving after newer are dropped */
    MT_GUARANTEED = 2,          /**< resent until acknowledged, delivered in any order */
    MT_GUARANTEED_IN_ORDER = 3, /**< resent until acknowledged, delivered in order per channel */
    MT_GUARANTEED_LATEST = 4    /**< resent until acknowledged; older ones after newer dropped */
} mt_delivery;

/** Which send queue a message waits in. Never travels on the wire. */
typedef enum mt_priority { MT_URGENT = 0, MT_NORMAL = 1, MT_BULK = 2 } mt_priority;

/** Ordering channels 0 .. MT_CHANNEL_COUNT - 1. */
#define MT_CHANNEL_COUNT 32

/** The timing a peer sends with: when it sends, never what. The two interoperate. */
typedef enum mt_timing_profile {
    MT_TIMING_CLASSIC = 0,   /**< the transport's classic timing, which every remote system
                                  expects when nothing else is agreed (the default) */
    MT_TIMING_RESPONSIVE = 1 /**< acknowledgements at once, resends after a time-out measured
                                  from round trips */
} mt_timing_profile;

/** @} */

/** @defgroup ids Message identifiers
 * Byte 0 of every message. The transport's own notices arrive as one-byte messages (or with
 * their few bytes) from the remote system they concern; the application's begin at
 * MT_ID_FIRST_APPLICATION.
 * @{ */
#define MT_ID_TIMESTAMP 12          /**< prefix: 12, uint32 ms (little-endian), then the real id */
#define MT_ID_JOIN_ACCEPTED 13      /**< this peer's join request was accepted */
#define MT_ID_NEW_CONNECTION 15     /**< a remote system joined this peer */
#define MT_ID_NO_FREE_SLOTS 16      /**< the server is full (sent to a joiner, never delivered) */
#define MT_ID_LEAVE_NOTICE 17       /**< the remote system left */
#define MT_ID_CONNECTION_DROPPED 18 /**< the remote system fell silent and was let go */
#define MT_ID_WRONG_PASSWORD 20     /**< the password was refused (sent, never delivered) */
#define MT_ID_PORT_UNREACHABLE 22   /**< nothing listens at the address joined */
#define MT_ID_FIRST_APPLICATION 33  /**< the first identifier of the application's messages */
/** Bytes of the MT_ID_TIMESTAMP prefix before the real identifier. */
#define MT_TIMESTAMP_PREFIX_BYTES 5
/** @} */

/** @defgroup peer The peer
 * One endpoint of the transport: a UDP socket and the threads that receive and keep time.
 * Any thread may call a handle's functions, except mt_peer_destroy, which no other call may
 * overlap.
 * @{ */

/** The opaque handle of a peer. */
typedef struct mt_peer mt_peer;

/** A new peer, not yet started; NULL when out of memory. */
MT_API mt_peer* mt_peer_create(void);

/** Stops the peer (as mt_peer_stop) and frees it and everything it holds. Messages taken from
 *  it and not yet released stay valid until mt_message_release. NULL is ignored. */
MT_API void mt_peer_destroy(mt_peer* peer);

/** Chooses the timing (MT_TIMING_CLASSIC unless told). Before start, or
 *  MT_ERROR_ALREADY_STARTED. */
MT_API int mt_peer_set_timing_profile(mt_peer* peer, int profile);

/** The timing chosen; MT_TIMING_CLASSIC for a NULL handle. */
MT_API int mt_peer_timing_profile(const mt_peer* peer);

/**
 * Starts the peer as a client: one connection, the socket bound to local_port (0: any free
 * port, see mt_peer_local_port). Then join a server with mt_peer_connect or
 * mt_peer_connect_with_token.
 */
MT_API int mt_peer_start_client(mt_peer* peer, uint16_t local_port);

/**
 * Starts the peer as a server on port: up to max_connections remote systems may join, with the
 * password given (password_length 0: none asked for).
 */
MT_API int mt_peer_start_server(mt_peer* peer, uint16_t port, uint16_t max_connections,
                                const uint8_t* password, int32_t password_length);

/** The UDP port the started peer's socket is bound to; 0 when it is not started. */
MT_API uint16_t mt_peer_local_port(mt_peer* peer);

/**
 * Asks the server at host:port to accept this peer, with the password given (password_length
 * 0: none). Returns at once; the request is repeated until it is answered or its lifetime
 * (10 s in the classic timing) ends. An accepted join arrives as the message MT_ID_JOIN_ACCEPTED
 * from the server; a refused one (a wrong password, a full server) is not reported, as the peer
 * passes over everything from a system it holds no connection with: no acceptance comes. A server
 * that is not there may be reported as MT_ID_PORT_UNREACHABLE.
 */
MT_API int mt_peer_connect(mt_peer* peer, const char* host, uint16_t port, const uint8_t* password,
                           int32_t password_length);

/**
 * Joins a server in secure mode: token is the connect token (1024 bytes) a backend issued for
 * this client. Every datagram of the peer then travels in a session authenticated and encrypted
 * with the token's keys, and the join request goes to the token's first server, with the
 * password given. Call it on a started client that has sent nothing yet. Answers arrive as
 * after mt_peer_connect.
 */
MT_API int mt_peer_connect_with_token(mt_peer* peer, const uint8_t* token, size_t token_length,
                                      const uint8_t* password, int32_t password_length);

/**
 * Queues a message (byte 0 its identifier, MT_ID_FIRST_APPLICATION or above for the
 * application's own) for target, or for every open connection when target is NULL. delivery is
 * an mt_delivery, priority an mt_priority, channel below MT_CHANNEL_COUNT. The bytes are copied.
 * MT_ERROR_SEND_REFUSED when it went to no one or a send queue was full.
 */
MT_API int mt_peer_send(mt_peer* peer, const uint8_t* bytes, int32_t length, int delivery,
                        uint8_t channel, int priority, const mt_address* target);

/** The opaque handle of a received message. */
typedef struct mt_message mt_message;

/**
 * Takes the next received message into *out, waiting up to timeout_ms for one (0: no wait).
 * MT_ERROR_NO_MESSAGE when none came. The message belongs to the caller until it hands it to
 * mt_message_release.
 */
MT_API int mt_peer_receive(mt_peer* peer, uint32_t timeout_ms, mt_message** out);

/** The message's bytes (byte 0 its identifier, or MT_ID_TIMESTAMP before it); valid until the
 *  message is released. */
MT_API const uint8_t* mt_message_data(const mt_message* message);

/** The number of bytes at mt_message_data. */
MT_API int32_t mt_message_length(const mt_message* message);

/** The message's identifier, behind its MT_ID_TIMESTAMP prefix when it has one; -1 for an
 *  empty message. */
MT_API int mt_message_id(const mt_message* message);

/** The remote system the message came from, or that a notice concerns. */
MT_API int mt_message_sender(const mt_message* message, mt_address* out);

/** Gives the message back to the library. NULL is ignored. */
MT_API void mt_message_release(mt_message* message);

/**
 * The open connections: up to capacity addresses into list (list may be NULL when capacity is
 * 0), and their number into *count, which may exceed capacity.
 */
MT_API int mt_peer_connections(mt_peer* peer, mt_address* list, uint32_t capacity, uint32_t* count);

/**
 * Lets the connection to remote go (every connection when remote is NULL); with notify the
 * remote system is told (it gets MT_ID_LEAVE_NOTICE), without it it finds out when this peer
 * falls silent.
 */
MT_API int mt_peer_disconnect(mt_peer* peer, const mt_address* remote, int notify);

/** Stops the peer: every connection is told it leaves, the socket closes and the threads end.
 *  The peer may be started again. */
MT_API int mt_peer_stop(mt_peer* peer);

/** One connection's figures since it opened. */
typedef struct mt_connection_stats {
    int32_t round_trip_average_ms; /**< over the last pings; -1 before the first reply */
    int32_t round_trip_last_ms;    /**< the last ping's; -1 before the first reply */
    int32_t round_trip_lowest_ms;  /**< the lowest seen; -1 before the first reply */
    uint32_t connection_age_ms;    /**< since the connection opened */
    double resend_ratio;           /**< envelopes resent / envelopes sent: the loss the sender
                                        saw; 0 before anything was sent */
    uint32_t envelopes_sent;       /**< envelopes (messages or their pieces) sent, resends too */
    uint32_t envelopes_resent;     /**< of those, resends */
    uint32_t envelopes_received;   /**< envelopes received */
    uint32_t datagrams_sent;       /**< datagrams sent */
    uint64_t bytes_sent;     /**< UDP payload and 28 bytes of IP and UDP header per datagram */
    uint64_t bytes_received; /**< likewise */
    int32_t awaiting_acknowledgement; /**< reliable envelopes sent and not yet acknowledged */
    int32_t queued_for_sending;       /**< envelopes waiting in the send queues */
} mt_connection_stats;

/** The figures of the connection to remote into *out; MT_ERROR_NOT_CONNECTED when there is
 *  none. */
MT_API int mt_peer_connection_stats(mt_peer* peer, const mt_address* remote,
                                    mt_connection_stats* out);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
