#pragma once
// A started peer for the fuzz targets: bound to a free port, both threads running with thread
// mode 0, its clock a ManualTimeSource that the target moves. The target plays the receive
// thread itself: it hands datagrams straight to the peer's datagram entry, as if they came from
// one of a few client sockets on 127.0.0.1 that the harness owns (so the peer's answers land
// somewhere and are never read). The peer is made once per process and shut down at exit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "delivery/envelope.h"
#include "delivery/envelope_pool.h"
#include "foundation/bit_buffer.h"
#include "foundation/inbound_message_pool.h"
#include "foundation/time_source.h"
#include "foundation/udp_socket.h"
#include "fuzz/fuzz_input.h"
#include "peer/peer.h"
#include "peer/server_peer.h"

inline constexpr int FuzzClientCount = 4;
inline constexpr std::size_t FuzzMaxDatagramBytes = kMaxDatagramBytes;
inline constexpr std::size_t FuzzMaxMessageBytes = 7000;  // fits one envelope of one datagram

// The peer's datagram entry belongs to its private DatagramReceiver base. An explicit (C-style)
// conversion may name an inaccessible base class, so the harness reaches the entry the receive
// thread uses (a burst, here of one datagram) without any hook in the peer.
inline void feedDatagram(Peer& peer, std::span<const std::uint8_t> bytes, PeerAddress sender) {
    auto& receiver = (DatagramReceiver&)peer;
    const PlatformReceived burst{const_cast<std::uint8_t*>(bytes.data()),
                                 static_cast<int>(bytes.size()), sender.binaryAddress, sender.port};
    receiver.onDatagrams(&burst, 1);
}

// One envelope in a datagram of its own, carrying a whole message (1 byte or more).
inline std::vector<std::uint8_t> envelopeDatagram(std::uint16_t number, DeliveryMode mode,
                                                  std::uint8_t channel, std::uint8_t channelSeq,
                                                  std::span<const std::uint8_t> message) {
    Envelope envelope;
    envelope.number = static_cast<std::uint16_t>(number % NumberSpace);
    envelope.mode = mode;
    envelope.channel = static_cast<std::uint8_t>(channel % ChannelCount);
    envelope.channelSeq = channelSeq;
    envelope.bitLength = static_cast<std::uint32_t>(message.size() * 8);
    envelope.data = std::make_unique<std::uint8_t[]>(message.size());
    std::copy(message.begin(), message.end(), envelope.data.get());
    BitBuffer datagram(static_cast<int>(message.size()) + 16);
    writeEnvelope(datagram, envelope);
    return std::vector<std::uint8_t>(datagram.data(), datagram.data() + datagram.bytesUsed());
}

// What a client sends through its connection: numbers and channel values in order, as its own
// delivery layer would give them, so that the peer delivers each message at once.
class ClientStream {
public:
    std::vector<std::uint8_t> wrap(DeliveryMode mode, std::uint8_t channel,
                                   std::span<const std::uint8_t> message) {
        channel = static_cast<std::uint8_t>(channel % ChannelCount);
        std::uint8_t sequence = 0;
        if (mode == DeliveryMode::GuaranteedInOrder) {
            sequence = inOrder[channel]++;
        } else if (mode == DeliveryMode::BestEffortLatest ||
                   mode == DeliveryMode::GuaranteedLatest) {
            sequence = latest[channel]++;
        }
        const std::uint16_t number = nextNumber;
        nextNumber = static_cast<std::uint16_t>((nextNumber + 1) % NumberSpace);
        return envelopeDatagram(number, mode, channel, sequence, message);
    }

private:
    std::uint16_t nextNumber = 0;
    std::uint8_t inOrder[ChannelCount] = {};
    std::uint8_t latest[ChannelCount] = {};
};

// A procedure and shared blocks, so that remote calls and memory updates reach their targets.
inline void fuzzProcedure(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress) {
    volatile std::uint32_t sum = 0;
    for (std::int32_t i = 0; bytes != nullptr && i < (bitLength + 7) / 8; ++i) sum = sum + bytes[i];
}

struct FuzzPeerWorld {
    ManualTimeSource time{1000000};
    std::vector<SocketHandle> sockets;
    std::vector<PeerAddress> clients;
    std::uint8_t singleBlock[16] = {};
    std::uint8_t keyedBlock[40] = {};
};

template <typename PeerType>
struct StartedPeer {
    FuzzPeerWorld world;
    PeerType* peer = nullptr;
};

template <typename PeerType>
inline void startPeer(PeerType& peer);

template <>
inline void startPeer<Peer>(Peer& peer) {
    peer.start(8, 0, 0);
    peer.setMaxIncoming(8);
}

template <>
inline void startPeer<ServerPeer>(ServerPeer& peer) {
    peer.start(8, 0, false, 0);
    peer.startSeedBroadcast();
}

// The process's one started peer of this type.
template <typename PeerType>
StartedPeer<PeerType>& startedPeer() {
    static StartedPeer<PeerType>* started = [] {
        // The pools exist before the exit handler is registered, so they outlive the shutdown.
        envelopePool();
        inboundMessagePool();
        auto* made = new StartedPeer<PeerType>;
        const std::uint32_t loopback = UdpSocket::parseAddress("127.0.0.1");
        for (int i = 0; i < FuzzClientCount; ++i) {
            const SocketHandle socket = UdpSocket::createBoundSocket(0);
            made->world.sockets.push_back(socket);
            made->world.clients.push_back(PeerAddress{loopback, UdpSocket::localPort(socket)});
        }
        made->peer = new PeerType(&made->world.time);
        startPeer(*made->peer);
        made->peer->registerProcedure("jump", fuzzProcedure);
        made->peer->registerSharedBlock(0, made->world.singleBlock, sizeof made->world.singleBlock,
                                        true, nullptr, NoKey);
        made->peer->registerSharedBlock(1, made->world.keyedBlock, sizeof made->world.keyedBlock,
                                        true, nullptr, 5);
        std::atexit([] { startedPeer<PeerType>().peer->shutdown(); });
        return made;
    }();
    return *started;
}

// A joining peer stops itself when its join request meets a closed port, which an acceptance
// naming a port nobody listens on brings about (its answers draw port-unreachable reports); the
// next run then starts it again.
template <typename PeerType>
void keepRunning(StartedPeer<PeerType>& started) {
    if (!started.peer->isRunning()) {
        startPeer(*started.peer);
    }
}

// Frees every slot but `keep`'s, without notices.
inline void dropAllBut(Peer& peer, PeerAddress keep) {
    for (std::int32_t slot = 0; slot < peer.getMaximumPeers(); ++slot) {
        const PeerAddress address = peer.addressOfSlot(slot);
        if (!address.isUnassigned() && !(address == keep)) {
            peer.dropConnection(address, false);
        }
    }
}

// The marker message that closes every run of a connected target: once the application has it,
// the update thread has handled everything the client sent before it.
inline std::vector<std::uint8_t> endMarker(std::uint32_t run) {
    return {200,
            'E',
            'N',
            'D',
            static_cast<std::uint8_t>(run),
            static_cast<std::uint8_t>(run >> 8),
            static_cast<std::uint8_t>(run >> 16),
            static_cast<std::uint8_t>(run >> 24)};
}

// One run of a connected target. Client 0 joins with a 1-byte JoinRequest, then the records
// are played: tag % 4 == 0 a message through client 0's connection (mode (tag >> 2) % 5,
// channel tag >> 5), 1 a raw datagram from client 0, 2 the clock moves on by the record's number
// (mod 30 s), 3 a raw datagram from client (tag >> 2) % FuzzClientCount. Then the end marker
// goes through the connection, and the application drains its messages (each passed to
// onMessage) until the marker arrives or client 0 is reported gone or tampered with. What the
// receive path delivers is queued before feedDatagram returns, so a marker that is not there
// never comes (its connection was dropped or restarted): the drain then ends once two update
// passes have ended since the marker went in, so that the update thread has had its say on the
// run's last clock, or after 200 ms at most. Every slot but `keep`'s is then freed, so each run
// starts from a fresh connection.
template <typename PeerType, typename OnMessage>
void playConnected(StartedPeer<PeerType>& started, const std::uint8_t* data, std::size_t size,
                   PeerAddress keep, OnMessage onMessage) {
    static std::uint32_t run = 0;
    ++run;
    keepRunning(started);
    PeerType& peer = *started.peer;
    FuzzPeerWorld& world = started.world;
    const PeerAddress client = world.clients[0];
    world.time.advanceMs(20);
    const std::uint8_t joinRequest[] = {MessageId::JoinRequest};
    feedDatagram(peer, joinRequest, client);

    ClientStream stream;
    FuzzRecordReader reader(data, size);
    FuzzRecord record;
    while (reader.next(record)) {
        switch (record.tag % 4) {
            case 0:
                if (!record.bytes.empty() && record.bytes.size() <= FuzzMaxMessageBytes) {
                    const auto mode = static_cast<DeliveryMode>((record.tag >> 2) % 5);
                    const auto channel = static_cast<std::uint8_t>(record.tag >> 5);
                    feedDatagram(peer, stream.wrap(mode, channel, record.bytes), client);
                }
                break;
            case 1:
                if (record.bytes.size() <= FuzzMaxDatagramBytes) {
                    feedDatagram(peer, record.bytes, client);
                }
                break;
            case 2:
                world.time.advanceMs(recordNumber(record.bytes) % 30000);
                break;
            default:
                if (record.bytes.size() <= FuzzMaxDatagramBytes) {
                    feedDatagram(peer, record.bytes,
                                 world.clients[static_cast<std::size_t>((record.tag >> 2) %
                                                                        FuzzClientCount)]);
                }
                break;
        }
    }

    const std::vector<std::uint8_t> marker = endMarker(run);
    const std::uint64_t passesBefore = peer.updatePasses();
    feedDatagram(peer, stream.wrap(DeliveryMode::BestEffort, 0, marker), client);
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < giveUpAt) {
        InboundMessage* message = peer.nextMessage();
        if (message == nullptr) {
            if (!peer.isRunning() || peer.updatePasses() >= passesBefore + 2) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        onMessage(peer, *message);
        if (message->sender == client && message->byteLength > 0) {
            const std::uint8_t id = message->data[0];
            done = id == MessageId::LeaveNotice || id == MessageId::ConnectionDropped ||
                   id == MessageId::TamperedMessage ||
                   (message->byteLength == static_cast<std::int32_t>(marker.size()) &&
                    std::equal(marker.begin(), marker.end(), message->data.get()));
        }
        peer.releaseMessage(message);
    }
    dropAllBut(peer, keep);
    while (InboundMessage* message = peer.nextMessage()) {
        onMessage(peer, *message);
        peer.releaseMessage(message);
    }
}
