#pragma once
// An accepting peer of 4 slots, all open to joiners, alone on a simulated network of 10 ms each
// way, for tests that join it with raw clients (simnet::RawClient).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "peer/peer.h"
#include "simulated_network.h"

namespace simnet {

struct Acceptor {
    explicit Acceptor(std::uint64_t seed = 1) : network(seed), peer(&network.time) {
        network.attach(peer, AcceptorAddress, 4);
        peer.setMaxIncoming(4);
    }

    // A raw client that joined and said nothing since: it holds a slot, and its connection
    // numbers its first message 0.
    void accept(RawClient& client) {
        client.requestJoin();
        network.run(20);
        ASSERT_EQ(client.lastAnswer(), MessageId::JoinAccepted);
    }
    // A raw client that joined and announced itself, with everything in between acknowledged.
    void join(RawClient& client) {
        accept(client);
        client.announce();
        network.run(1000);  // the client's layer holds an acknowledgement for 251 ms
        ASSERT_EQ(peer.getAwaitingAcknowledgement(), 0);
    }
    // What the application took from the sender.
    std::vector<Received> takenFrom(PeerAddress sender) {
        std::vector<Received> taken;
        for (const Received& message : network.messagesOf(peer)) {
            if (message.sender == sender) taken.push_back(message);
        }
        return taken;
    }
    // The datagrams the acceptor sent to the address since the log's entry `from`.
    std::vector<Sent> sentTo(PeerAddress to, std::size_t from = 0) const {
        std::vector<Sent> sent;
        for (std::size_t i = from; i < network.log.size(); ++i) {
            if (network.log[i].from == AcceptorAddress && network.log[i].to == to) {
                sent.push_back(network.log[i]);
            }
        }
        return sent;
    }

    Network network;
    Peer peer;
};

}  // namespace simnet
