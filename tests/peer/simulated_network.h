#pragma once
// Peers over a simulated network in simulated time: each peer is started without socket or
// threads (Peer::startDriven), every datagram it sends crosses a seeded one-way link (the
// system's one link model, ImpairmentSchedule: loss, delay, jitter, duplication, reordering, a
// rate limit, a cut) to the peer at the address it was sent to, and a tick moves the shared clock,
// delivers what has arrived (the receive threads' work) and runs one update pass of every peer
// (the update threads' work). A closed port answers as a host's does; a port mapping passes
// datagrams on as a relay does; an endpoint that is no peer (RawClient, below) takes what reaches
// its address. Exact and instant: no ports, no sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "delivery/datagram_sink.h"
#include "delivery/delivery_layer.h"
#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "foundation/udp_socket.h"
#include "peer/peer.h"
#include "tools/link_impairment/impairment_schedule.h"

namespace simnet {

// How one direction between two addresses treats datagrams; rates are per datagram. The fields
// after `cut` are ImpairmentSchedule's (LinkImpairment describes them).
struct Link {
    double lossRate = 0.0;
    std::uint32_t delayMs = 10;
    bool cut = false;  // loses everything, and what is in flight when it starts
    double duplicateRate = 0.0;
    std::uint32_t jitterMs = 0;
    double reorderRate = 0.0;
    std::uint32_t reorderMs = 60;
    std::uint64_t rateBytesPerSecond = 0;
    std::size_t queueBytes = 64 * 1024;
    std::size_t largestDatagram = 0;  // UDP payload bytes; 0: no limit

    LinkImpairment impairment() const {
        return LinkImpairment{.lossRate = lossRate,
                              .duplicateRate = duplicateRate,
                              .delayMs = delayMs,
                              .jitterMs = jitterMs,
                              .reorderRate = reorderRate,
                              .reorderMs = reorderMs,
                              .rateBytesPerSecond = rateBytesPerSecond,
                              .queueBytes = queueBytes,
                              .maxBytesInFlight = std::numeric_limits<std::size_t>::max(),
                              .largestDatagram = largestDatagram};
    }
};

struct Received {
    std::int64_t atMs = 0;  // simulated time at which the application took it
    PeerAddress sender;
    std::vector<std::uint8_t> bytes;
    std::int32_t bitLength = 0;
};

// A datagram as it left a peer.
struct Sent {
    std::int64_t atMs = 0;
    PeerAddress from;
    PeerAddress to;
    std::vector<std::uint8_t> bytes;
};

inline PeerAddress address(const char* dotted, std::uint16_t port) {
    return PeerAddress{UdpSocket::parseAddress(dotted), port};
}

// The addresses the peer tests give their two sides: the system that joins, and the one that
// accepts (by address, and as a host and port for connectTo).
inline const PeerAddress JoinerAddress = address("10.0.0.1", 4000);
inline const PeerAddress AcceptorAddress = address("10.0.0.2", 5000);
inline const char* const AcceptorHost = "10.0.0.2";
inline constexpr std::uint16_t AcceptorPort = 5000;

class Network {
public:
    static constexpr std::int64_t TickMs = 1;

    // Peers take the network's time, so they are declared after it, and stop (sending their
    // leave notices into it) before it goes.
    explicit Network(std::uint64_t seed, std::int64_t startMs = 1000000)
        : time(startMs), seed_(seed) {}

    // Starts peer at own, driven by this network; the peer must use this network's time.
    void attach(Peer& peer, PeerAddress own, std::uint16_t slots) {
        nodes_.push_back(Node{&peer, own, std::make_unique<Port>(*this, own), {}, false, 0, 0, {}});
        ASSERT_TRUE(peer.startDriven(slots, own, *nodes_.back().port));
        // The analyzer loses the port's owner, nodes_, on ASSERT_TRUE's early return.
    }  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    template <typename Server>
    void attachServer(Server& server, PeerAddress own, std::uint16_t slots) {
        nodes_.push_back(
            Node{&server, own, std::make_unique<Port>(*this, own), {}, false, 0, 0, {}});
        ASSERT_TRUE(server.startDriven(slots, own, *nodes_.back().port));
    }  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): as above

    // The peer's process dies and starts again on the same address and port: what it sends as
    // it stops is lost, and it starts with a fresh table of `slots`, knowing nothing of before.
    void restart(Peer& peer, std::uint16_t slots) {
        Node& node = nodeOf(peer);
        mutedSender_ = node.address;
        peer.shutdown();
        mutedSender_ = UnassignedAddress;
        ASSERT_TRUE(peer.startDriven(slots, node.address, *node.port));
    }
    // A datagram from an address that no peer here holds (a flood's source, say), sent now
    // through the link from that address.
    void inject(PeerAddress from, PeerAddress to, const std::vector<std::uint8_t>& bytes) {
        send(from, to, bytes.data(), static_cast<int>(bytes.size()));
    }

    // Something other than a peer at an address of its own (a raw client's socket): it is handed
    // every datagram that reaches the address, runs once a tick after the peers' passes, and
    // sends through inject. It must be detached before it goes.
    class Endpoint {
    public:
        virtual ~Endpoint() = default;
        virtual void receive(const std::uint8_t* bytes, std::size_t length, PeerAddress from) = 0;
        virtual void tick() {}
    };
    void attach(Endpoint& endpoint, PeerAddress own) {
        endpoints_.push_back(EndpointNode{&endpoint, own});
    }
    void detach(const Endpoint& endpoint) {
        std::erase_if(endpoints_,
                      [&](const EndpointNode& node) { return node.endpoint == &endpoint; });
    }

    // A port mapping at `at` in front of `target`, as a relay makes one: what reaches `at` from
    // anyone else goes on to target, and what target sends to `at` goes on to whoever sent
    // through the mapping last, each through the link from `at`. Both sides see only `at`.
    void mapPort(PeerAddress at, PeerAddress target) {
        mappings_[pack(at)] = Mapping{target, UnassignedAddress};
    }

    // The link from one address to another; both directions start as defaultLink.
    Link& link(PeerAddress from, PeerAddress to) { return stateOf(from, to).settings; }
    // What the link between them has done so far.
    const ScheduleCounts& counts(PeerAddress from, PeerAddress to) {
        return stateOf(from, to).schedule.counts();
    }
    void setBoth(PeerAddress a, PeerAddress b, Link value) {
        link(a, b) = value;
        link(b, a) = value;
    }

    // The peer's address changes, as a NAT's new mapping or a move to another network changes
    // it: from now on it sends from `address` and receives what reaches `address`; what still
    // reaches the old one is lost without an answer. The peer itself is not told.
    void rebind(const Peer& peer, PeerAddress address) {
        Node& node = nodeOf(peer);
        node.address = address;
        node.port->moveTo(address);
    }

    // Nothing listens at the address any more: a datagram that reaches it brings its sender a
    // port-unreachable answer naming it (Peer::receivePortUnreachable), as a host does for a
    // closed UDP port. A peer there has vanished with its process: it sends, receives and runs
    // nothing from now on.
    void closePort(PeerAddress at) { closed_.insert(pack(at)); }
    void vanish(const Peer& peer) { closePort(nodeOf(peer).address); }
    // The answers the network has sent for closed ports.
    std::int64_t unreachableAnswers() const { return unreachableAnswers_; }

    // One millisecond: arrivals, then every peer's update pass, then every application's drain
    // through its peer's nextMessage (which is where a ServerPeer relays).
    void tick() {
        time.advanceMs(TickMs);
        deliverDue();
        for (Node& node : nodes_) {
            if (isClosed(node.address)) continue;
            if (!node.passOnlyWhenDue || node.peer->msUntilDue() == 0) {
                node.peer->updateOnce();
                ++node.passes;
            }
        }
        for (EndpointNode& node : endpoints_) {
            if (!isClosed(node.address)) node.endpoint->tick();
        }
        for (Node& node : nodes_) {
            if (!isClosed(node.address)) drain(node);
        }
    }
    // From now on the peer gets an update pass only when its update thread would wake: when
    // something falls due (Peer::msUntilDue), as the loop driver runs the server's facade.
    void passOnlyWhenDue(const Peer& peer) { nodeOf(peer).passOnlyWhenDue = true; }
    std::int64_t passesOf(const Peer& peer) { return nodeOf(peer).passes; }
    // What the peer's application does with each message it took, after the network noted it
    // and before it goes back.
    void beforeRelease(const Peer& peer, std::function<void(InboundMessage&)> handle) {
        nodeOf(peer).beforeRelease = std::move(handle);
    }
    void run(std::int64_t ms) {
        for (std::int64_t i = 0; i < ms; i += TickMs) tick();
    }
    // Ticks until done() or limitMs have passed; true when done.
    bool runUntil(const std::function<bool()>& done, std::int64_t limitMs) {
        for (std::int64_t i = 0; i < limitMs; i += TickMs) {
            if (done()) return true;
            tick();
        }
        return done();
    }

    std::vector<Received>& messagesOf(const Peer& peer) { return nodeOf(peer).received; }
    // A message's id, behind a time stamp when it carries one.
    static bool hasId(const Received& message, std::uint8_t id) {
        if (message.bytes.empty()) return false;
        if (message.bytes[0] == MessageId::Timestamp &&
            message.bytes.size() > static_cast<std::size_t>(MessageId::TimestampPrefixBytes)) {
            return message.bytes[MessageId::TimestampPrefixBytes] == id;
        }
        return message.bytes[0] == id;
    }
    int count(const Peer& peer, std::uint8_t id) {
        const auto& messages = messagesOf(peer);
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                              [id](const auto& m) { return hasId(m, id); }));
    }
    const Received* first(const Peer& peer, std::uint8_t id) {
        for (const Received& message : messagesOf(peer)) {
            if (hasId(message, id)) return &message;
        }
        return nullptr;
    }
    // The times at which datagrams from one address to another, starting with firstByte and
    // of the given length, left the sender.
    std::vector<std::int64_t> sendTimes(PeerAddress from, PeerAddress to, std::uint8_t firstByte,
                                        std::size_t length) const {
        std::vector<std::int64_t> times;
        for (const Sent& sent : log) {
            if (sent.from == from && sent.to == to && sent.bytes.size() == length &&
                sent.bytes[0] == firstByte) {
                times.push_back(sent.atMs);
            }
        }
        return times;
    }
    // The last time a datagram reached the address; -1 when none has.
    std::int64_t lastArrivalAt(PeerAddress at) const {
        auto found = lastArrival_.find(pack(at));
        return found == lastArrival_.end() ? -1 : found->second;
    }
    // The last time a datagram from one address reached another; -1 when none has.
    std::int64_t lastArrivalAt(PeerAddress from, PeerAddress at) const {
        auto found = lastArrivalFrom_.find(key(from, at));
        return found == lastArrivalFrom_.end() ? -1 : found->second;
    }

    ManualTimeSource time;
    Link defaultLink;
    std::vector<Sent> log;
    bool keepLog = true;  // off for a long run, whose log would only grow

private:
    class Port final : public DatagramSink {
    public:
        Port(Network& network, PeerAddress own) : network_(network), own_(own) {}
        void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
            network_.send(own_, remote, bytes, byteCount);
        }
        void moveTo(PeerAddress own) { own_ = own; }

    private:
        Network& network_;
        PeerAddress own_;
    };
    struct Node {
        Peer* peer;
        PeerAddress address;
        std::unique_ptr<Port> port;
        std::vector<Received> received;
        bool passOnlyWhenDue = false;
        std::int64_t nextPassAtMs = 0;
        std::int64_t passes = 0;
        std::function<void(InboundMessage&)> beforeRelease;
    };
    struct EndpointNode {
        Endpoint* endpoint;
        PeerAddress address;
    };
    struct Mapping {
        PeerAddress target;
        PeerAddress lastClient;
    };
    // One direction between two addresses: its settings, which a test may change at any time,
    // and the schedule that applies them.
    struct LinkState {
        LinkState(const Link& initial, std::uint64_t seed)
            : settings(initial), schedule(initial.impairment(), seed) {}
        Link settings;
        ImpairmentSchedule schedule;
        // The schedule takes the settings as they are now; a cut that began drops what is in
        // flight.
        void follow() {
            schedule.setImpairment(settings.impairment());
            if (schedule.cut() != settings.cut) schedule.setCut(settings.cut);
        }
    };
    struct InTransit {
        std::int64_t arrivesAtUs;
        std::uint64_t order;
        PeerAddress from;
        PeerAddress to;
        std::vector<std::uint8_t> bytes;
    };

    static std::uint64_t pack(PeerAddress a) {
        return (std::uint64_t{a.binaryAddress} << 16) | a.port;
    }
    static PeerAddress unpack(std::uint64_t packed) {
        return PeerAddress{static_cast<std::uint32_t>(packed >> 16),
                           static_cast<std::uint16_t>(packed & 0xFFFF)};
    }
    static std::pair<std::uint64_t, std::uint64_t> key(PeerAddress from, PeerAddress to) {
        return {pack(from), pack(to)};
    }
    bool isClosed(PeerAddress at) const { return closed_.count(pack(at)) != 0; }

    // Each direction's schedule has a seed of its own, from the network's and the addresses.
    LinkState& stateOf(PeerAddress from, PeerAddress to) {
        auto found = links_.find(key(from, to));
        if (found == links_.end()) {
            const std::uint64_t seed =
                directionSeed(seed_ ^ (pack(from) * 0x9E3779B97F4A7C15ull), pack(to), true);
            found = links_.try_emplace(key(from, to), defaultLink, seed).first;
        }
        return found->second;
    }

    void send(PeerAddress from, PeerAddress to, const std::uint8_t* bytes, int byteCount) {
        if (isClosed(from)) return;  // a vanished peer's destructor, say
        if (from == mutedSender_) return;
        if (keepLog) {
            log.push_back(
                Sent{time.nowMs(), from, to, std::vector<std::uint8_t>(bytes, bytes + byteCount)});
        }
        LinkState& through = stateOf(from, to);
        through.follow();
        through.schedule.submit(bytes, static_cast<std::size_t>(byteCount), time.nowMs() * 1000,
                                order_++);
    }

    // What every link lets arrive by now, earliest first, then in the order sent.
    void deliverDue() {
        std::vector<InTransit> due;
        ImpairmentSchedule::DueCopy copy;
        for (auto& [fromTo, state] : links_) {
            state.follow();
            while (state.schedule.takeDue(time.nowMs() * 1000, copy)) {
                due.push_back(InTransit{copy.dueUs, copy.tag, unpack(fromTo.first),
                                        unpack(fromTo.second), std::move(copy.bytes)});
            }
        }
        std::sort(due.begin(), due.end(), [](const InTransit& a, const InTransit& b) {
            return a.arrivesAtUs != b.arrivesAtUs ? a.arrivesAtUs < b.arrivesAtUs
                                                  : a.order < b.order;
        });
        for (const InTransit& datagram : due) {
            if (isClosed(datagram.to)) {
                answerClosedPort(datagram);
                continue;
            }
            if (passOn(datagram)) continue;
            for (Node& node : nodes_) {
                if (node.address == datagram.to) {
                    noteArrival(datagram);
                    node.peer->receiveDatagram(datagram.bytes.data(),
                                               static_cast<std::int32_t>(datagram.bytes.size()),
                                               datagram.from);
                }
            }
            for (EndpointNode& node : endpoints_) {
                if (node.address == datagram.to) {
                    noteArrival(datagram);
                    node.endpoint->receive(datagram.bytes.data(), datagram.bytes.size(),
                                           datagram.from);
                }
            }
        }
    }

    void noteArrival(const InTransit& datagram) {
        lastArrival_[pack(datagram.to)] = time.nowMs();
        lastArrivalFrom_[key(datagram.from, datagram.to)] = time.nowMs();
    }

    // A datagram that reached a port mapping goes on from it; true when it did.
    bool passOn(const InTransit& datagram) {
        auto found = mappings_.find(pack(datagram.to));
        if (found == mappings_.end()) return false;
        Mapping& mapping = found->second;
        noteArrival(datagram);
        if (datagram.from != mapping.target) {
            mapping.lastClient = datagram.from;
            send(datagram.to, mapping.target, datagram.bytes.data(),
                 static_cast<int>(datagram.bytes.size()));
        } else if (!mapping.lastClient.isUnassigned()) {
            send(datagram.to, mapping.lastClient, datagram.bytes.data(),
                 static_cast<int>(datagram.bytes.size()));
        }
        return true;
    }

    void answerClosedPort(const InTransit& datagram) {
        for (Node& node : nodes_) {
            if (node.address == datagram.from && !isClosed(node.address)) {
                ++unreachableAnswers_;
                node.peer->receivePortUnreachable(datagram.to);
            }
        }
    }

    void drain(Node& node) {
        while (InboundMessage* message = node.peer->nextMessage()) {
            node.received.push_back(
                Received{time.nowMs(), message->sender,
                         std::vector<std::uint8_t>(message->data.get(),
                                                   message->data.get() + message->byteLength),
                         message->bitLength});
            if (node.beforeRelease) node.beforeRelease(*message);
            node.peer->releaseMessage(message);
        }
    }

    Node& nodeOf(const Peer& peer) {
        for (Node& node : nodes_) {
            if (node.peer == &peer) return node;
        }
        ADD_FAILURE() << "peer not on this network";
        return nodes_.front();
    }

    std::uint64_t seed_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, LinkState> links_;
    std::uint64_t order_ = 0;
    std::map<std::uint64_t, std::int64_t> lastArrival_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> lastArrivalFrom_;
    std::map<std::uint64_t, Mapping> mappings_;
    std::vector<EndpointNode> endpoints_;
    std::set<std::uint64_t> closed_;
    std::int64_t unreachableAnswers_ = 0;
    std::vector<Node> nodes_;
    PeerAddress mutedSender_ = UnassignedAddress;  // a peer that is crashing (restart)
};

// A client that speaks the wire protocol itself, at an address of its own: it joins with raw
// datagrams, then runs a DeliveryLayer of its own (the classic timing) to the server, and sends
// nothing the test does not ask for but the acknowledgements its layer owes: no pings, no answers
// to them, no static data. What an independent implementation of the protocol does, and a joiner
// that goes as quiet as the test wants.
class RawClient final : public Network::Endpoint, private DatagramSink {
public:
    static constexpr int Mtu = 576;

    RawClient(Network& network, PeerAddress own, PeerAddress server)
        : network_(network), own_(own), server_(server), delivery_(network.time) {
        network.attach(*this, own);
    }
    ~RawClient() override { network_.detach(*this); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The one-byte JoinRequest, followed by the password.
    void requestJoin(const std::vector<std::uint8_t>& password = {}) {
        std::vector<std::uint8_t> request{MessageId::JoinRequest};
        request.insert(request.end(), password.begin(), password.end());
        sendRaw(request);
    }
    // The NewConnection a joining system sends after the acceptance: the address it joined.
    void announce() {
        std::vector<std::uint8_t> message(9, 0);
        message[0] = MessageId::NewConnection;
        std::memcpy(message.data() + 1, &server_.binaryAddress, 4);
        message[5] = static_cast<std::uint8_t>(server_.port);
        message[6] = static_cast<std::uint8_t>(server_.port >> 8);
        send(message, DeliveryMode::Guaranteed);
    }
    // A message through the client's layer, out at once.
    void send(const std::vector<std::uint8_t>& bytes, DeliveryMode mode) {
        BitBuffer message(bytes.data(), static_cast<int>(bytes.size()), true);
        delivery_.queueMessage(message, SendPriority::Urgent, mode, 0, false, Mtu);
        delivery_.update(*this, server_, Mtu);
    }
    // A datagram of the test's own making, from the client's address.
    void sendRaw(const std::vector<std::uint8_t>& bytes) { network_.inject(own_, server_, bytes); }

    PeerAddress address() const { return own_; }
    // The first byte of the last raw answer to a request (13 accepted, 16 no free slots, 20
    // wrong password, ...); 0 when none came.
    std::uint8_t lastAnswer() const { return raw.empty() ? 0 : raw.back().bytes[0]; }
    int count(std::uint8_t id) const {
        return static_cast<int>(std::count_if(
            inbox.begin(), inbox.end(), [id](const auto& m) { return Network::hasId(m, id); }));
    }

    // The raw answers (one byte, or the 11-byte acceptance), and what came from anyone else.
    std::vector<Received> raw;
    // What the client's layer delivered.
    std::vector<Received> inbox;

private:
    void receive(const std::uint8_t* bytes, std::size_t length, PeerAddress from) override {
        if (length <= 1 || from != server_ || isAcceptance(bytes, length)) {
            raw.push_back(Received{network_.time.nowMs(), from,
                                   std::vector<std::uint8_t>(bytes, bytes + length),
                                   static_cast<std::int32_t>(8 * length)});
            return;
        }
        delivery_.handleDatagram(bytes, static_cast<int>(length));
    }
    // The 11 bytes of an acceptance of this client's request, which no datagram of the layer
    // could be mistaken for: the server's port and the client's own address.
    bool isAcceptance(const std::uint8_t* bytes, std::size_t length) const {
        if (length != 11 || bytes[0] != MessageId::JoinAccepted) return false;
        std::uint32_t named = 0;
        std::memcpy(&named, bytes + 3, 4);
        return (bytes[1] | (bytes[2] << 8)) == server_.port && named == own_.binaryAddress &&
               (bytes[7] | (bytes[8] << 8)) == own_.port;
    }
    void tick() override {
        delivery_.update(*this, server_, Mtu);
        std::unique_ptr<std::uint8_t[]> data;
        while (const std::int32_t bits = delivery_.takeDelivered(data)) {
            inbox.push_back(
                Received{network_.time.nowMs(), server_,
                         std::vector<std::uint8_t>(data.get(), data.get() + (bits + 7) / 8), bits});
        }
    }
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
        network_.inject(own_, remote, std::vector<std::uint8_t>(bytes, bytes + byteCount));
    }

    Network& network_;
    PeerAddress own_;
    PeerAddress server_;
    DeliveryLayer delivery_;
};

}  // namespace simnet
