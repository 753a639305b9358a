// Raw datagrams to a started peer from addresses that hold no connection: join requests with
// and without the right password, join acceptances with and without a request of ours, the
// refusals, and anything else; a stranger that gets a slot may go on through its connection.
// Records: tag % 4 == 0 sets the incoming password to the record's bytes, 1 makes the peer ask
// client (tag >> 2) % FuzzClientCount to accept a join, 2 moves the clock on by the record's
// number (mod 12 s), 3 is a datagram from client (tag >> 2) % FuzzClientCount. After each run
// every slot is freed and the application's queue drained.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "fuzz/peer_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StartedPeer<Peer>& started = startedPeer<Peer>();
    keepRunning(started);
    Peer& peer = *started.peer;
    FuzzPeerWorld& world = started.world;
    const auto clientOf = [&world](std::uint8_t tag) {
        return world.clients[static_cast<std::size_t>((tag >> 2) % FuzzClientCount)];
    };

    // Join requests of earlier runs are more than 10 s old now; an acceptance nobody asked for
    // makes the peer forget them.
    world.time.advanceMs(11000);
    const std::uint8_t unasked[11] = {MessageId::JoinAccepted};
    feedDatagram(peer, unasked, PeerAddress{UdpSocket::parseAddress("127.0.0.2"), 9});
    peer.setIncomingPassword(nullptr, 0);

    FuzzRecordReader reader(data, size);
    FuzzRecord record;
    while (reader.next(record)) {
        switch (record.tag % 4) {
            case 0:
                peer.setIncomingPassword(record.bytes.data(),
                                         static_cast<std::int32_t>(record.bytes.size()));
                break;
            case 1: {
                const PeerAddress client = clientOf(record.tag);
                peer.connectTo("127.0.0.1", client.port, record.bytes.data(),
                               static_cast<std::int32_t>(record.bytes.size()));
                answerClosedPorts(peer);
                break;
            }
            case 2:
                passTime(peer, world, recordNumber(record.bytes) % 12000);
                break;
            default:
                if (record.bytes.size() <= FuzzMaxDatagramBytes) {
                    feedDatagram(peer, record.bytes, clientOf(record.tag));
                }
                break;
        }
    }

    dropAllBut(peer, UnassignedAddress);
    while (InboundMessage* message = peer.nextMessage()) {
        peer.releaseMessage(message);
    }
    return 0;
}
