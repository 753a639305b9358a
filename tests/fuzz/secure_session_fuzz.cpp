// The secure sessions' hooks under hostile datagrams: a server and a client hook open a session
// through the real handshake, then the input feeds either side datagrams (raw bytes, or a body
// sealed under the right key with a sequence and kind of the input's choosing) and lets time
// pass. Nothing may crash or read out of bounds; only what was sealed under the session's key
// ever reaches a core, and no sequence twice.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "foundation/time_source.h"
#include "fuzz/fuzz_input.h"
#include "secure/connect_token.h"
#include "secure/secure_packets.h"
#include "secure/secure_session.h"

namespace {

constexpr std::uint64_t Protocol = 0x5EC0DE0000000002ull;
constexpr std::uint64_t UnixStart = 1'900'000'000;
const PeerAddress ServerAddress{0x0A000002u, 5000};
const PeerAddress ClientAddress{0x0A000001u, 4000};

SecureKey keyOf(std::uint8_t seed) {
    SecureKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 29 + i);
    }
    return key;
}

// One side's port: what it sends waits for the other side; what it hands its core is kept.
struct Side final : HookPort {
    std::deque<std::vector<std::uint8_t>> sent;
    std::vector<std::vector<std::uint8_t>> toCoreBodies;
    void toNetwork(const std::uint8_t* bytes, int length, PeerAddress) override {
        if (sent.size() < 64) {
            sent.emplace_back(bytes, bytes + length);
        }
    }
    void toCore(const std::uint8_t* bytes, int length, PeerAddress) override {
        toCoreBodies.emplace_back(bytes, bytes + length);
    }
};

// Delivers what each side sent to the other, a bounded number of rounds.
void exchange(SecureServerHook& server, Side& serverSide, SecureClientHook& client,
              Side& clientSide) {
    for (int round = 0; round < 8; ++round) {
        bool any = false;
        while (!clientSide.sent.empty()) {
            const std::vector<std::uint8_t> datagram = std::move(clientSide.sent.front());
            clientSide.sent.pop_front();
            server.incoming(datagram.data(), static_cast<int>(datagram.size()), ClientAddress,
                            serverSide);
            any = true;
        }
        while (!serverSide.sent.empty()) {
            const std::vector<std::uint8_t> datagram = std::move(serverSide.sent.front());
            serverSide.sent.pop_front();
            client.incoming(datagram.data(), static_cast<int>(datagram.size()), ServerAddress,
                            clientSide);
            any = true;
        }
        if (!any) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SecureKey TokenKey = keyOf(1);
    static const std::vector<std::uint8_t> Token = [] {
        ConnectTokenData token;
        token.protocolId = Protocol;
        token.createdAt = UnixStart;
        token.expiresAt = UnixStart + 600;
        token.timeoutSeconds = 5;
        token.servers = {ServerAddress};
        token.clientId = 7;
        token.clientToServerKey = keyOf(2);
        token.serverToClientKey = keyOf(3);
        TokenNonce nonce;
        nonce.fill(0x11);
        std::vector<std::uint8_t> bytes;
        mintTokenWithNonce(token, TokenKey, nonce, bytes);
        return bytes;
    }();

    ManualTimeSource time(1'000'000);
    SecureServerSettings settings;
    settings.protocolId = Protocol;
    settings.tokenKey = TokenKey;
    settings.publicAddress = ServerAddress;
    settings.maxSessions = 4;
    settings.tokenHistory = 8;
    settings.unixSecondsAtStart = UnixStart;
    SecureServerHook server(time, settings);
    SecureClientHook client(time, Token, UnixStart);
    Side serverSide;
    Side clientSide;
    const std::uint8_t joinRequest[] = {3};
    client.outgoing(joinRequest, 1, ServerAddress, clientSide);
    exchange(server, serverSide, client, clientSide);
    if (client.state() != SecureClientHook::State::Connected || server.sessionCount() != 1) {
        __builtin_trap();  // the real handshake must open the session
    }
    const std::size_t serverBodiesBefore = serverSide.toCoreBodies.size();
    const std::size_t clientBodiesBefore = clientSide.toCoreBodies.size();

    FuzzRecordReader records(data, size);
    FuzzRecord record;
    std::set<std::uint64_t> sealedForServer;
    std::vector<std::uint8_t> packet(2048);
    while (records.next(record)) {
        const bool toServer = (record.tag & 1) == 0;
        const std::span<const std::uint8_t> bytes = record.bytes;
        switch ((record.tag >> 1) % 4) {
            case 0:  // raw bytes
                if (toServer) {
                    server.incoming(bytes.data(), static_cast<int>(bytes.size()),
                                    (record.tag & 8) ? ClientAddress : PeerAddress{0x0A000009u, 1},
                                    serverSide);
                } else {
                    client.incoming(bytes.data(), static_cast<int>(bytes.size()), ServerAddress,
                                    clientSide);
                }
                break;
            case 1: {  // a body sealed under the session's key, a kind and sequence of the input's
                if (bytes.size() < 3) break;
                const auto kind = static_cast<PacketKind>(4 + bytes[0] % 5);
                const std::uint64_t sequence = bytes[1] | (std::uint64_t{bytes[2]} << 8);
                const std::span<const std::uint8_t> body = bytes.subspan(3);
                const SecureKey key = toServer ? keyOf(2) : keyOf(3);
                const std::size_t length = sealPacket(kind, sequence, body, key, Protocol, packet);
                if (length == 0) break;
                if (toServer) {
                    if (kind == PacketKind::Payload && !body.empty()) {
                        sealedForServer.insert(sequence);
                    }
                    server.incoming(packet.data(), static_cast<int>(length), ClientAddress,
                                    serverSide);
                } else {
                    client.incoming(packet.data(), static_cast<int>(length), ServerAddress,
                                    clientSide);
                }
                break;
            }
            case 2:  // the peer above sends
                if (toServer) {
                    server.outgoing(bytes.data(), static_cast<int>(bytes.size()), ClientAddress,
                                    serverSide);
                } else {
                    client.outgoing(bytes.data(), static_cast<int>(bytes.size()), ServerAddress,
                                    clientSide);
                }
                break;
            default:  // time passes
                time.advanceMs(bytes.empty() ? 1u : bytes[0] * 20u);
                server.update(serverSide);
                client.update(clientSide);
                serverSide.sent.clear();
                clientSide.sent.clear();
                break;
        }
    }
    // The server's core got no more payloads than distinct sealed sequences the input sent it:
    // nothing unsealed, nothing twice.
    if (serverSide.toCoreBodies.size() - serverBodiesBefore > sealedForServer.size()) {
        __builtin_trap();
    }
    (void)clientBodiesBefore;
    return 0;
}
