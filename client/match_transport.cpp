#include "client/match_transport.h"

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "client/client_handle.h"
#include "foundation/clock.h"
#include "foundation/inbound_message_pool.h"
#include "foundation/udp_socket.h"

// The C API names the transport's own values; they are the same numbers.
static_assert(MT_ID_TIMESTAMP == MessageId::Timestamp);
static_assert(MT_ID_JOIN_ACCEPTED == MessageId::JoinAccepted);
static_assert(MT_ID_NEW_CONNECTION == MessageId::NewConnection);
static_assert(MT_ID_NO_FREE_SLOTS == MessageId::NoFreeSlots);
static_assert(MT_ID_LEAVE_NOTICE == MessageId::LeaveNotice);
static_assert(MT_ID_CONNECTION_DROPPED == MessageId::ConnectionDropped);
static_assert(MT_ID_WRONG_PASSWORD == MessageId::WrongPassword);
static_assert(MT_ID_PORT_UNREACHABLE == MessageId::PortUnreachable);
static_assert(MT_ID_FIRST_APPLICATION == MessageId::FirstApplicationId);
static_assert(MT_TIMESTAMP_PREFIX_BYTES == MessageId::TimestampPrefixBytes);
static_assert(MT_CHANNEL_COUNT == OrderingChannelCount);
static_assert(MT_BEST_EFFORT == static_cast<int>(DeliveryMode::BestEffort));
static_assert(MT_GUARANTEED_LATEST == static_cast<int>(DeliveryMode::GuaranteedLatest));
static_assert(MT_URGENT == static_cast<int>(SendPriority::Urgent));
static_assert(MT_BULK == static_cast<int>(SendPriority::Bulk));
static_assert(MT_TIMING_CLASSIC == static_cast<int>(TimingProfile::Parts));
static_assert(MT_TIMING_RESPONSIVE == static_cast<int>(TimingProfile::Responsive));

namespace {

#define MT_TEXT(x) #x
#define MT_VERSION_TEXT(major, minor, patch) MT_TEXT(major) "." MT_TEXT(minor) "." MT_TEXT(patch)

// The clock of every handle's peer and secure hook.
const SystemTimeSource& processClock() {
    static const SystemTimeSource clock;
    return clock;
}

// The record of a received message is the transport's own; the handle is its address.
InboundMessage* recordOf(const mt_message* message) {
    return reinterpret_cast<InboundMessage*>(const_cast<mt_message*>(message));
}

// Runs a call of the C++ side that may throw (an allocation, a thread), so that no exception
// reaches a C caller.
template <typename Call>
int guarded(Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return MT_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return MT_ERROR_INTERNAL;
    }
}

bool validPassword(const std::uint8_t* password, std::int32_t length) {
    return length >= 0 && (length == 0 || password != nullptr);
}

// Starts a handle's own peer; a caller's peer is started by the caller.
int startPeer(mt_peer* handle, std::uint16_t slots, std::uint16_t port) {
    if (handle == nullptr || slots == 0) {
        return MT_ERROR_INVALID_ARGUMENT;
    }
    if (!handle->owned || handle->peer->isRunning()) {
        return MT_ERROR_ALREADY_STARTED;
    }
    // A token of an earlier run is done with.
    handle->peer->setDatagramHook(nullptr);
    handle->hook.reset();
    return handle->peer->start(slots, port, 0) ? MT_OK : MT_ERROR_SOCKET;
}

}  // namespace

mt_peer* clientHandleOver(Peer& peer) {
    auto* handle = new (std::nothrow) mt_peer;
    if (handle != nullptr) {
        handle->peer = &peer;
    }
    return handle;
}

extern "C" {

uint32_t mt_version(void) {
    return MATCH_TRANSPORT_VERSION;
}

const char* mt_version_string(void) {
    return MT_VERSION_TEXT(MATCH_TRANSPORT_VERSION_MAJOR, MATCH_TRANSPORT_VERSION_MINOR,
                           MATCH_TRANSPORT_VERSION_PATCH);
}

const char* mt_result_name(int result) {
    switch (result) {
        case MT_OK:
            return "MT_OK";
        case MT_ERROR_INVALID_ARGUMENT:
            return "MT_ERROR_INVALID_ARGUMENT";
        case MT_ERROR_NOT_STARTED:
            return "MT_ERROR_NOT_STARTED";
        case MT_ERROR_ALREADY_STARTED:
            return "MT_ERROR_ALREADY_STARTED";
        case MT_ERROR_SOCKET:
            return "MT_ERROR_SOCKET";
        case MT_ERROR_ADDRESS:
            return "MT_ERROR_ADDRESS";
        case MT_ERROR_TOKEN:
            return "MT_ERROR_TOKEN";
        case MT_ERROR_NOT_CONNECTED:
            return "MT_ERROR_NOT_CONNECTED";
        case MT_ERROR_SEND_REFUSED:
            return "MT_ERROR_SEND_REFUSED";
        case MT_ERROR_NO_MESSAGE:
            return "MT_ERROR_NO_MESSAGE";
        case MT_ERROR_OUT_OF_MEMORY:
            return "MT_ERROR_OUT_OF_MEMORY";
        case MT_ERROR_BUFFER_TOO_SMALL:
            return "MT_ERROR_BUFFER_TOO_SMALL";
        case MT_ERROR_INTERNAL:
            return "MT_ERROR_INTERNAL";
        default:
            return "MT_ERROR_UNKNOWN";
    }
}

int mt_address_from_text(const char* dotted, uint16_t port, mt_address* out) {
    if (dotted == nullptr || out == nullptr) {
        return MT_ERROR_INVALID_ARGUMENT;
    }
    const std::uint32_t parsed = UdpSocket::parseAddress(dotted);
    // 255.255.255.255 is the one address the parser cannot tell from a failure; no peer is there.
    if (parsed == 0xFFFFFFFFu) {
        return MT_ERROR_ADDRESS;
    }
    *out = mt_address{parsed, port};
    return MT_OK;
}

int mt_address_to_text(const mt_address* address, char* buffer, size_t capacity) {
    if (address == nullptr || buffer == nullptr) {
        return MT_ERROR_INVALID_ARGUMENT;
    }
    const char* text = UdpSocket::addressToText(address->ipv4);
    const std::size_t length = std::strlen(text);
    if (length + 1 > capacity) {
        return MT_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text, length + 1);
    return MT_OK;
}

mt_peer* mt_peer_create(void) {
    try {
        auto handle = std::make_unique<mt_peer>();
        handle->owned = std::make_unique<Peer>(&processClock());
        handle->peer = handle->owned.get();
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

void mt_peer_destroy(mt_peer* peer) {
    if (peer == nullptr) {
        return;
    }
    try {
        if (peer->owned) {
            peer->owned->shutdown();
        }
    } catch (...) {
        // Stopped as far as it would; what it holds is freed all the same.
    }
    delete peer;
}

int mt_peer_set_timing_profile(mt_peer* peer, int profile) {
    if (peer == nullptr || (profile != MT_TIMING_CLASSIC && profile != MT_TIMING_RESPONSIVE)) {
        return MT_ERROR_INVALID_ARGUMENT;
    }
    if (peer->peer->isRunning()) {
        return MT_ERROR_ALREADY_STARTED;
    }
    peer->peer->setTimingProfile(static_cast<TimingProfile>(profile));
    return MT_OK;
}

int mt_peer_timing_profile(const mt_peer* peer) {
    return peer == nullptr ? MT_TIMING_CLASSIC : static_cast<int>(peer->peer->timingProfile());
}

int mt_peer_start_client(mt_peer* peer, uint16_t local_port) {
    return guarded([&]() -> int { return startPeer(peer, 1, local_port); });
}

int mt_peer_start_server(mt_peer* peer, uint16_t port, uint16_t max_connections,
                         const uint8_t* password, int32_t password_length) {
    return guarded([&]() -> int {
        if (peer == nullptr || max_connections == 0 || !validPassword(password, password_length)) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        const int started = startPeer(peer, max_connections, port);
        if (started != MT_OK) {
            return started;
        }
        peer->peer->setMaxIncoming(max_connections);
        peer->peer->setIncomingPassword(password, password_length);
        return MT_OK;
    });
}

uint16_t mt_peer_local_port(mt_peer* peer) {
    if (peer == nullptr || !peer->peer->isRunning()) {
        return 0;
    }
    return peer->peer->getOwnAddress().port;
}

int mt_peer_connect(mt_peer* peer, const char* host, uint16_t port, const uint8_t* password,
                    int32_t password_length) {
    return guarded([&]() -> int {
        if (peer == nullptr || host == nullptr || !validPassword(password, password_length)) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        return peer->peer->connectTo(host, port, password, password_length) ? MT_OK
                                                                            : MT_ERROR_ADDRESS;
    });
}

int mt_peer_connect_with_token(mt_peer* peer, const uint8_t* token, size_t token_length,
                               const uint8_t* password, int32_t password_length) {
    return guarded([&]() -> int {
        if (peer == nullptr || token == nullptr || !validPassword(password, password_length)) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        if (peer->hook) {
            return MT_ERROR_ALREADY_STARTED;  // one token per run: the hook is the peer's now
        }
        auto hook = std::make_unique<SecureClientHook>(
            processClock(), std::vector<std::uint8_t>(token, token + token_length));
        if (!hook->valid() || hook->servers().empty()) {
            return MT_ERROR_TOKEN;
        }
        peer->hook = std::move(hook);
        return connectWithToken(*peer->peer, *peer->hook, password, password_length)
                   ? MT_OK
                   : MT_ERROR_ADDRESS;
    });
}

int mt_peer_send(mt_peer* peer, const uint8_t* bytes, int32_t length, int delivery, uint8_t channel,
                 int priority, const mt_address* target) {
    return guarded([&]() -> int {
        if (peer == nullptr || bytes == nullptr || length <= 0 || delivery < MT_BEST_EFFORT ||
            delivery > MT_GUARANTEED_LATEST || priority < MT_URGENT || priority > MT_BULK ||
            channel >= MT_CHANNEL_COUNT) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        const PeerAddress to = target != nullptr ? peerAddressOf(*target) : UnassignedAddress;
        const bool sent = peer->peer->sendBytes(bytes, length, static_cast<SendPriority>(priority),
                                                static_cast<DeliveryMode>(delivery), channel, to,
                                                target == nullptr, false);
        return sent ? MT_OK : MT_ERROR_SEND_REFUSED;
    });
}

int mt_peer_receive(mt_peer* peer, uint32_t timeout_ms, mt_message** out) {
    return guarded([&]() -> int {
        if (peer == nullptr || out == nullptr) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        *out = nullptr;
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        InboundMessage* message = peer->peer->nextMessage();
        if (message == nullptr && timeout_ms > 0 && peer->peer->waitForMessage(timeout_ms)) {
            message = peer->peer->nextMessage();
        }
        if (message == nullptr) {
            return MT_ERROR_NO_MESSAGE;
        }
        *out = reinterpret_cast<mt_message*>(message);
        return MT_OK;
    });
}

const uint8_t* mt_message_data(const mt_message* message) {
    return message == nullptr ? nullptr : recordOf(message)->data.get();
}

int32_t mt_message_length(const mt_message* message) {
    const InboundMessage* record = message == nullptr ? nullptr : recordOf(message);
    return record == nullptr || !record->data ? 0 : record->byteLength;
}

int mt_message_id(const mt_message* message) {
    const std::int32_t length = mt_message_length(message);
    if (length <= 0) {
        return -1;
    }
    const std::uint8_t* bytes = recordOf(message)->data.get();
    if (bytes[0] == MT_ID_TIMESTAMP && length > MT_TIMESTAMP_PREFIX_BYTES) {
        return bytes[MT_TIMESTAMP_PREFIX_BYTES];
    }
    return bytes[0];
}

int mt_message_sender(const mt_message* message, mt_address* out) {
    if (message == nullptr || out == nullptr) {
        return MT_ERROR_INVALID_ARGUMENT;
    }
    *out = cAddressOf(recordOf(message)->sender);
    return MT_OK;
}

void mt_message_release(mt_message* message) {
    if (message != nullptr) {
        inboundMessagePool().give(recordOf(message));
    }
}

int mt_peer_connections(mt_peer* peer, mt_address* list, uint32_t capacity, uint32_t* count) {
    return guarded([&]() -> int {
        if (peer == nullptr || count == nullptr || (list == nullptr && capacity > 0)) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        *count = 0;
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        std::vector<PeerAddress> open(peer->peer->getMaximumPeers());
        auto found = static_cast<std::uint16_t>(open.size());
        peer->peer->listConnections(open.data(), found);
        for (std::uint16_t i = 0; i < found && i < capacity; ++i) {
            list[i] = cAddressOf(open[i]);
        }
        *count = found;
        return MT_OK;
    });
}

int mt_peer_disconnect(mt_peer* peer, const mt_address* remote, int notify) {
    return guarded([&]() -> int {
        if (peer == nullptr) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        if (remote != nullptr) {
            const PeerAddress address = peerAddressOf(*remote);
            if (peer->peer->slotOfAddress(address) < 0) {
                return MT_ERROR_NOT_CONNECTED;
            }
            peer->peer->dropConnection(address, notify != 0);
            return MT_OK;
        }
        std::vector<PeerAddress> open(peer->peer->getMaximumPeers());
        auto found = static_cast<std::uint16_t>(open.size());
        peer->peer->listConnections(open.data(), found);
        for (std::uint16_t i = 0; i < found; ++i) {
            peer->peer->dropConnection(open[i], notify != 0);
        }
        return MT_OK;
    });
}

int mt_peer_stop(mt_peer* peer) {
    return guarded([&]() -> int {
        if (peer == nullptr) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        peer->peer->shutdown();
        return MT_OK;
    });
}

int mt_peer_connection_stats(mt_peer* peer, const mt_address* remote, mt_connection_stats* out) {
    return guarded([&]() -> int {
        if (peer == nullptr || remote == nullptr || out == nullptr) {
            return MT_ERROR_INVALID_ARGUMENT;
        }
        if (!peer->peer->isRunning()) {
            return MT_ERROR_NOT_STARTED;
        }
        const PeerAddress address = peerAddressOf(*remote);
        ConnectionFigures figures;
        if (!peer->peer->getConnectionFigures(address, figures)) {
            return MT_ERROR_NOT_CONNECTED;
        }
        mt_connection_stats stats{};
        stats.round_trip_average_ms = peer->peer->getAverageRoundTrip(address);
        stats.round_trip_last_ms = peer->peer->getLastRoundTrip(address);
        stats.round_trip_lowest_ms = peer->peer->getLowestRoundTrip(address);
        stats.connection_age_ms = peer->peer->getConnectionAge(address);
        stats.resend_ratio = figures.resendRatio;
        stats.envelopes_sent = figures.envelopesSent;
        stats.envelopes_resent = figures.envelopesResent;
        stats.envelopes_received = figures.envelopesReceived;
        stats.datagrams_sent = figures.datagramsSent;
        stats.bytes_sent = figures.bytesSent;
        stats.bytes_received = figures.bytesReceived;
        stats.awaiting_acknowledgement = figures.awaitingAcknowledgement;
        stats.queued_for_sending = figures.queuedForSending;
        *out = stats;
        return MT_OK;
    });
}

}  // extern "C"
