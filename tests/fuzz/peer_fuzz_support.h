#pragma once
// A peer for the fuzz targets, started without socket or threads (Peer::startDriven): the target
// drives its core directly, in one thread and in the time of a ManualTimeSource that the target
// moves. The target hands datagrams to the peer's datagram entry as the receive thread would, as
// if they came from one of a few clients on 127.0.0.1, and runs the update passes itself. What
// the peer sends goes to a sink that keeps nothing; a datagram to any address but the clients'
// meets a closed port, whose answer the target hands in after the call that sent it. The peer is
// made once per process and shut down at exit. Nothing here waits or reads the wall clock, so a
// run is the same every time: the corpus replays (replay_main.cpp) give the same result as the
// fuzzer did.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "delivery/datagram_sink.h"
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

// Where the peer's datagrams go: nowhere, except that one to an address outside `clients`
// draws a port-unreachable answer, kept (a few at most) until the target hands it in.
class FuzzSink final : public DatagramSink {
public:
    void sendDatagram(const std::uint8_t*, int, PeerAddress remote) override {
        if (std::find(clients.begin(), clients.end(), remote) == clients.end() &&
            unreachable.size() < MaxWaitingAnswers) {
            unreachable.push_back(remote);
        }
    }

    static constexpr std::size_t MaxWaitingAnswers = 16;
    // The process's one sink (it has one peer), never destroyed: the peer sends its leave
    // notices into it as it shuts down at exit.
    static FuzzSink& get() {
        static FuzzSink* sink = new FuzzSink;
        return *sink;
    }
    std::vector<PeerAddress> clients;
    std::vector<PeerAddress> unreachable;
};

// The answers of closed ports to what the peer sent since the last call.
inline void answerClosedPorts(Peer& peer) {
    std::vector<PeerAddress> answers;
    answers.swap(FuzzSink::get().unreachable);
    for (const PeerAddress destination : answers) {
        peer.receivePortUnreachable(destination);
    }
}

// The datagram reaches the peer as the receive thread hands it over: a burst, here of one
// datagram, taken only while the peer runs. The socket then runs dry (Peer::receiveCaughtUp),
// and the answers of closed ports to what the datagram made the peer send come in.
inline void feedDatagram(Peer& peer, std::span<const std::uint8_t> bytes, PeerAddress sender) {
    const PlatformReceived burst{const_cast<std::uint8_t*>(bytes.data()),
                                 static_cast<int>(bytes.size()), sender.binaryAddress, sender.port};
    if (peer.isRunning()) {
        peer.receiveDatagrams(&burst, 1);
    }
    peer.receiveCaughtUp();
    answerClosedPorts(peer);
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
    FuzzSink& sink = FuzzSink::get();
    std::vector<PeerAddress> clients;
    std::uint8_t singleBlock[16] = {};
    std::uint8_t keyedBlock[40] = {};
};

template <typename PeerType>
struct StartedPeer {
    FuzzPeerWorld world;
    PeerType* peer = nullptr;
};

inline const PeerAddress FuzzPeerAddress{0x0100007Fu, 7000};  // 127.0.0.1:7000

template <typename PeerType>
inline void startPeer(PeerType& peer, FuzzSink& sink);

template <>
inline void startPeer<Peer>(Peer& peer, FuzzSink& sink) {
    peer.startDriven(8, FuzzPeerAddress, sink);
    peer.setMaxIncoming(8);
}

template <>
inline void startPeer<ServerPeer>(ServerPeer& peer, FuzzSink& sink) {
    peer.startDriven(8, FuzzPeerAddress, sink);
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
            made->world.clients.push_back(
                PeerAddress{loopback, static_cast<std::uint16_t>(7001 + i)});
        }
        made->world.sink.clients = made->world.clients;
        made->peer = new PeerType(&made->world.time);
        startPeer(*made->peer, made->world.sink);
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

// Starts the peer again should anything have stopped it.
template <typename PeerType>
void keepRunning(StartedPeer<PeerType>& started) {
    if (!started.peer->isRunning()) {
        startPeer(*started.peer, started.world.sink);
    }
}

// The clock moves on and the update thread, which would wake at least once meanwhile, makes a
// pass.
inline void passTime(Peer& peer, FuzzPeerWorld& world, std::uint32_t ms) {
    world.time.advanceMs(ms);
    peer.updateOnce();
    answerClosedPorts(peer);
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
// goes through the connection (the application never has to see it, but the connection must
// take it), the peer makes two update passes, and the application takes every message it has
// (each passed to onMessage). Every slot but `keep`'s is then freed, so each run starts from a
// fresh connection.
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
                passTime(peer, world, recordNumber(record.bytes) % 30000);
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
    feedDatagram(peer, stream.wrap(DeliveryMode::BestEffort, 0, marker), client);
    // Two update passes on the run's last clock, as the update thread would make them, then
    // everything the application has.
    for (int pass = 0; pass < 2 && peer.isRunning(); ++pass) {
        peer.updateOnce();
        answerClosedPorts(peer);
    }
    while (InboundMessage* message = peer.nextMessage()) {
        onMessage(peer, *message);
        peer.releaseMessage(message);
    }
    dropAllBut(peer, keep);
    while (InboundMessage* message = peer.nextMessage()) {
        onMessage(peer, *message);
        peer.releaseMessage(message);
    }
}
