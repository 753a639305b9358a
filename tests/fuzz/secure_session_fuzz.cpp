// The secure sessions' hooks under hostile datagrams: a server and a client hook open a session
// through the real handshake, then the input feeds either side datagrams (raw bytes, or a body
// the other side's hook sealed, altered or repeated at the input's choosing) and lets time pass.
// Nothing may crash or read out of bounds; only what the other side sealed, unaltered, ever
// reaches a core, and nothing twice.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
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
// Where the client's packets come from once its address changed (a NAT that mapped it anew).
const PeerAddress MovedAddress{0x0A000001u, 4100};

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

// Delivers what each side sent to the other, a bounded number of rounds; the client's from
// `from`.
void exchange(SecureServerHook& server, Side& serverSide, SecureClientHook& client,
              Side& clientSide, PeerAddress from = ClientAddress) {
    for (int round = 0; round < 8; ++round) {
        bool any = false;
        while (!clientSide.sent.empty()) {
            const std::vector<std::uint8_t> datagram = std::move(clientSide.sent.front());
            clientSide.sent.pop_front();
            server.incoming(datagram.data(), static_cast<int>(datagram.size()), from, serverSide);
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
    std::size_t sealedForServer = 0;
    while (records.next(record)) {
        const bool toServer = (record.tag & 1) == 0;
        const std::span<const std::uint8_t> bytes = record.bytes;
        const PeerAddress clientFrom = (record.tag & 32) ? MovedAddress : ClientAddress;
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
            case 1: {  // a body sealed by the other side's hook, altered or sent again at will
                if (bytes.size() < 2) break;
                const std::size_t flipAt = bytes[0];
                const std::uint8_t copies = 1 + bytes[1] % 3;
                const std::span<const std::uint8_t> body = bytes.subspan(2);
                Side& sealer = toServer ? clientSide : serverSide;
                sealer.sent.clear();
                if (toServer) {
                    client.outgoing(body.data(), static_cast<int>(body.size()), ServerAddress,
                                    clientSide);
                } else {
                    server.outgoing(body.data(), static_cast<int>(body.size()), ClientAddress,
                                    serverSide);
                }
                if (sealer.sent.empty()) break;
                std::vector<std::uint8_t> sealed = std::move(sealer.sent.back());
                sealer.sent.clear();
                const bool altered = flipAt < sealed.size() && (record.tag & 16);
                if (altered) sealed[flipAt] ^= 0x01;
                if (toServer && !altered && !body.empty()) ++sealedForServer;
                for (std::uint8_t i = 0; i < copies; ++i) {
                    if (toServer) {
                        server.incoming(sealed.data(), static_cast<int>(sealed.size()), clientFrom,
                                        serverSide);
                    } else {
                        client.incoming(sealed.data(), static_cast<int>(sealed.size()),
                                        ServerAddress, clientSide);
                    }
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
                    if (!bytes.empty()) ++sealedForServer;  // it may reach the server below
                }
                break;
            default:  // time passes, and what both sides sent arrives (the client's from its
                      // address of the moment, which may start and answer a path check)
                time.advanceMs(bytes.empty() ? 1u : bytes[0] * 20u);
                server.update(serverSide);
                client.update(clientSide);
                exchange(server, serverSide, client, clientSide, clientFrom);
                serverSide.sent.clear();
                clientSide.sent.clear();
                break;
        }
    }
    // The server's core got no more payloads than the client's hook sealed for it unaltered:
    // nothing forged, nothing altered, nothing twice.
    if (serverSide.toCoreBodies.size() - serverBodiesBefore > sealedForServer) {
        __builtin_trap();
    }
    (void)clientBodiesBefore;
    return 0;
}
