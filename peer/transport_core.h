#pragma once
// The transport's single-threaded core: the connection table, the join handshake, pings and the
// loss rules, every connection's delivery layer, and the queues of what the connections
// delivered. It has no thread, no lock and no socket, and does not know how it is run: a driver
// hands it what arrives (receive, caughtUp, portUnreachable), lets time pass (update, when
// msUntilDue says something falls due) and makes the application's calls, one call at a time;
// every datagram it sends goes to the DatagramSink given to open, through the DatagramHook when
// one is set. Times come from the TimeSource given at construction. When it sends is its
// TimingRules' (setTimingRules); it never asks which timing they are.
//
// Its behaviour is spread over files by concern:
//   transport_core.cpp    open and close, the entry points, sending, plain queries, statistics
//   join_handshake.cpp    joining and being joined, rejoins, refusals, leaving
//   round_trips.cpp       pings, round trips and clock offsets, the silence rule, static data
//   delivered_dispatch.cpp  what the connections delivered: the core's own messages, and the
//                         queues for the application, its remote calls and its shared blocks
//   connection_table.cpp  the slots, and who may take over one (ConnectionTable)
//   update_schedule.cpp   the update pass, and when the next one falls due

#include <cstdint>
#include <memory>
#include <vector>

#include "delivery/datagram_sink.h"
#include "delivery/delivery_layer.h"
#include "delivery/timing_rules.h"
#include "foundation/bit_buffer.h"
#include "foundation/compression_layer.h"
#include "foundation/ring_queue.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "peer/connection_table.h"
#include "peer/datagram_hook.h"
#include "peer/join_handshake.h"
#include "peer/periodic_timer.h"
#include "peer/transport_figures.h"

// How a send call lets its datagrams go.
enum class SendPace {
    Now,          // whatever the message lets out goes at once
    HoldPartial,  // part of a burst: only full datagrams go, the rest waits for update
};

class TransportCore {
public:
    // Pings, silence and join repeats follow the core's TimingRules. Static data describes a
    // system (a name, a few settings); a remote system's that is longer is neither kept nor
    // relayed.
    static constexpr std::int32_t MaxStaticDataBytes = 16 * 1024;
    // A known system that asks to join after this long a silence restarted: a rejoin.
    static constexpr std::uint32_t RejoinSilenceMs = 5000;

    explicit TransportCore(const TimeSource& time);
    ~TransportCore();
    TransportCore(const TransportCore&) = delete;
    TransportCore& operator=(const TransportCore&) = delete;

    // --- Lifetime ---
    // A fresh table of slotCount free slots, as ownAddress, sending to out (which must outlive
    // the core's use of it). Whatever the core held before is gone.
    void open(std::uint16_t slotCount, PeerAddress ownAddress, DatagramSink& out);
    // Every connection is sent a leave notice and forgotten; the core then holds nothing and
    // sends nothing until it is opened again. Messages not yet taken are freed.
    void close();
    bool isOpen() const { return sink_ != nullptr; }

    // --- Entry points ---
    // One datagram from sender.
    void receive(const std::uint8_t* bytes, std::int32_t length, PeerAddress sender);
    // Every datagram that had arrived has been handed in: the acknowledgements they call for go
    // at once. Without this call they go when they fall due.
    void caughtUp();
    bool awaitsCaughtUp() const { return !slotsToAnswer_.empty(); }
    // A datagram sent earlier to destination met a closed port (UnassignedAddress: the platform
    // could not tell where it went). The application receives PortUnreachable, from the
    // unassigned address, for the first answer to each join request still waiting and to each
    // connection this peer made; other answers are only counted (quietUnreachable). No answer
    // drops a connection.
    void portUnreachable(PeerAddress destination);
    // One update pass: every connection's delivery (resends, held acknowledgements and held
    // partial datagrams), the loss rules, pings, repeated join requests, the per-second figures.
    void update();
    // Milliseconds until the next update pass has something to do: 0 when one is due now.
    // DeliveryLayer::NothingDueMs when nothing at all is pending.
    std::uint32_t msUntilDue();
    // The earliest due time that what happened since the last pass asked for (a datagram whose
    // acknowledgement is held, a message that awaits one): the part of msUntilDue a driver must
    // look at after each call, for a sleeping update. NothingDueMs when nothing asked.
    std::uint32_t msUntilPassAsked() const;

    // --- Application calls ---
    void setMaxIncoming(std::uint16_t value) { table_.setMaxIncoming(value); }
    std::uint16_t getMaxIncoming() const { return table_.getMaxIncoming(); }
    std::uint16_t slotCount() const { return table_.size(); }
    void setIncomingPassword(const std::uint8_t* bytes, std::int32_t length);
    void copyIncomingPassword(std::uint8_t* out, std::int32_t length) const;
    std::int32_t passwordLength() const { return handshake_.incomingPassword.bytesUsed(); }
    // Asks the system at `to` to join, with password. Joining oneself needs no handshake. False
    // when no slot is free or the request could not be sent; unreachable tells that the socket
    // met a closed port at once (the driver's socket is then done for).
    bool connect(PeerAddress to, const std::uint8_t* password, std::int32_t length,
                 bool& unreachable);
    // Queues the message for the target, or with broadcast for everyone but it (everyone when
    // unassigned). False when it went to no one or a recipient's send queue was full. The pace
    // counts only while the core sends at once (setSendsAtOnce); with SendPace::HoldPartial,
    // heldAny tells whether a partial datagram now waits for update.
    bool send(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
              std::uint8_t channel, PeerAddress target, bool broadcast, bool digest,
              SendPace pace = SendPace::Now, bool* heldAny = nullptr);
    void dropConnection(PeerAddress address, bool sendNotice);
    std::uint16_t listConnections(PeerAddress* list, std::uint16_t capacity) const;
    std::int32_t slotOfAddress(PeerAddress address) const { return table_.indexOf(address); }
    PeerAddress addressOfSlot(std::int32_t index) const;
    // An assigned slot's address and the round trip of the sample its next reply overwrites
    // (-1 when empty); false for a free slot or an index out of range.
    bool readSlot(std::int32_t index, PeerAddress& address, std::int16_t& roundTrip) const;
    void ping(PeerAddress address);
    std::int32_t averageRoundTrip(PeerAddress address);
    std::int32_t lastRoundTrip(PeerAddress address);
    std::int32_t lowestRoundTrip(PeerAddress address);
    // The clock offset (remote minus local, ms) that turns a Timestamp of this sender into local
    // time: the differential of the sample with the lowest round trip, 0 without samples.
    std::int32_t clockOffsetOf(PeerAddress address);
    // Rewrites a delivered Timestamp into local time.
    void convertTimestamp(InboundMessage& message);
    void setPeriodicPing(bool enabled) { periodicPing_ = enabled; }
    bool periodicPingEnabled() const { return periodicPing_; }
    // This system's static data (own address) or a connected one's; null when none.
    BitBuffer* staticData(PeerAddress address);
    void setStaticData(PeerAddress address, const std::uint8_t* bytes, std::int32_t length);
    void sendStaticData(PeerAddress address);
    // A copy of the remote system's static data; false when the address has no slot.
    bool copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out);
    PeerAddress ownAddress() const { return own_; }
    PeerAddress externalAddress(PeerAddress address);
    std::uint32_t connectionAge(PeerAddress address);
    // Between 512 and 8000 bytes, IP and UDP headers included.
    void setDatagramLimit(std::int32_t byteCount);
    std::int32_t datagramLimit() const { return mtu_; }
    // Chooses when this core and its connections send, never what they send. Set before open.
    void setTimingRules(const TimingRules& chosen) { rules_ = chosen; }
    const TimingRules& timingRules() const { return rules_; }
    // The layer every datagram in and out passes (null: none). Set before open; it must outlive
    // the core's use of it.
    void setDatagramHook(DatagramHook* hook) { datagramHook_ = hook; }
    // Whether what is queued goes out at once (the default), as far as the window lets it, or
    // waits for the next update pass: a loop that makes one before it waits then lets everything
    // a turn queued go together, in as few datagrams as it fills.
    void setSendsAtOnce(bool atOnce) { sendsAtOnce_ = atOnce; }
    // The compression service of the owner (null: none) that encodes what is sent and decodes
    // what is delivered; it must outlive the core's use of it.
    void setCompression(CompressionLayer* layer) { compression_ = layer; }

    // --- What the connections delivered ---
    // Messages for the application, in order; RemoteCall messages for the owner to run (they
    // are never queued for the application); shared block updates for the owner to apply. The
    // owner takes the records and gives them back to inboundMessagePool().
    RingQueue<InboundMessage*>& deliveredMessages() { return delivered_; }
    RingQueue<InboundMessage*>& deliveredRemoteCalls() { return remoteCalls_; }
    RingQueue<InboundMessage*>& deliveredBlockUpdates() { return blockUpdates_; }
    // Appends a one-byte notice made by this peer to the delivered messages.
    void queueLocal(std::uint8_t id, PeerAddress sender);

    // --- Statistics ---
    struct Totals {
        double averageResendRatio = 0.0;
        std::int32_t envelopesSent = 0;
        std::int32_t datagramsSent = 0;
        std::int32_t envelopesResent = 0;
        std::int32_t envelopesReceived = 0;
        std::int32_t bytesSent = 0;
        std::int32_t bytesReceived = 0;
        std::int32_t awaitingAcknowledgement = 0;
        std::int32_t windowTotal = 0;
        std::int32_t queuedForSending = 0;
    };
    // Summed over the open connections (the envelope and datagram counts and the resend ratio
    // over those that sent anything).
    Totals totals() const;
    // One open connection's figures; false when the address has no connection.
    bool connectionFigures(PeerAddress address, ConnectionFigures& out);
    DeliveryDropCounts dropCounts() const;
    std::int32_t bytesSentLastSecond() const { return sentLastSecond_; }
    std::int32_t bytesReceivedLastSecond() const { return receivedLastSecond_; }
    // The datagrams in and out since the core was made, with their UDP payload bytes: every one
    // received, and every one the delivery layers sent. These only grow.
    using Traffic = TransportTraffic;
    const Traffic& traffic() const { return socketTraffic_; }
    // What the core kept from its application (these only grow too): port-unreachable answers
    // it told nothing of, and delivered messages that bore the identifier of a notice only the
    // core itself raises, which it dropped; and the datagrams the hook refused.
    using Withheld = TransportWithheld;
    const Withheld& withheld() const { return withheldCounts_; }

private:
    // The sink of the delivery layers: counts, then passes the hook on the way out.
    class Outlet final : public DatagramSink {
    public:
        explicit Outlet(TransportCore& owner) : core_(owner) {}
        void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override;
        void sendDatagrams(const PlatformDatagram* datagrams, int count) override;

    private:
        TransportCore& core_;
    };

    // Where the hook's datagrams go: out through the sink, or into the core.
    class HookSide final : public HookPort {
    public:
        explicit HookSide(TransportCore& owner) : core_(owner) {}
        void toNetwork(const std::uint8_t* bytes, int length, PeerAddress to) override;
        void toCore(const std::uint8_t* bytes, int length, PeerAddress from) override;

    private:
        TransportCore& core_;
    };

    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(time_.nowMs()); }
    // The size a delivery layer may give its datagrams: the limit less the hook's overhead.
    int layerMtu() const;
    // A datagram of the handshake, alone and at once, through the hook: the sink's error, 0
    // when it went. The delivery layers' go through the outlet, which the sink may batch.
    int transmit(const std::uint8_t* bytes, std::int32_t length, PeerAddress to);
    // What falls due on the slot with time alone now asks for a pass by then.
    void askPassFor(RemoteConnection& slot);
    void askPass(std::uint32_t dueInMs);
    void freeQueues();

    // Sending (transport_core.cpp).
    bool queueFor(RemoteConnection& slot, const BitBuffer& message, SendPriority priority,
                  DeliveryMode mode, std::uint8_t channel, bool digest, SendPace pace, bool& held);
    // A ping or its reply through DeliveryLayer::queueRoundTripProbe: the round trip it
    // measures is the link's, not the wait for room in the window.
    void sendRoundTripProbe(const std::uint8_t* bytes, std::int32_t length, PeerAddress target);
    void sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                   DeliveryMode mode, PeerAddress target);
    const BitBuffer& encoded(const BitBuffer& message, BitBuffer& storage);

    // Receiving (transport_core.cpp, join_handshake.cpp).
    void dispatchDatagram(PeerAddress sender, const std::uint8_t* bytes, std::int32_t length);
    // A datagram from a system that holds a slot; false when it is a join request to answer
    // as a join (a repeat or a rejoin).
    bool takeFromConnection(RemoteConnection& slot, PeerAddress sender, const std::uint8_t* bytes,
                            std::int32_t length, bool asksAgain, bool& repeatAcceptance);
    void answerWhenCaughtUp(RemoteConnection& slot);
    bool firstAnswerToOwnJoin(PeerAddress destination);

    // Join handshake (join_handshake.cpp).
    bool passwordMatches(const std::uint8_t* bytes, std::int32_t length) const;
    bool withinJoinBudget(PeerAddress sender);
    void acceptJoin(PeerAddress sender);
    void acceptRejoin(PeerAddress sender, RemoteConnection& slot);
    void answerHeldRejoin(RemoteConnection& slot, std::uint32_t now);
    void answerJoinAgain(RemoteConnection& slot, PeerAddress sender, bool repeatAcceptance);
    bool sendAcceptance(PeerAddress joiner);
    bool restartSlot(RemoteConnection& slot, PeerAddress sender, bool remoteStartedOver);
    void acceptJoinAccepted(PeerAddress sender, const std::uint8_t* bytes);
    bool takeMatchingRequest(PeerAddress sender);
    void sendRawByte(std::uint8_t id, PeerAddress to);
    void sendNewConnection(PeerAddress to);
    int transmitJoinRequest(PeerAddress to);
    void repeatJoinRequests(std::uint32_t now);
    void opened(RemoteConnection& slot);

    // Update pass (update_schedule.cpp).
    void updateSlot(RemoteConnection& slot, std::uint32_t now);
    std::uint32_t msUntilSlotDue(RemoteConnection& slot, std::uint32_t now);
    std::uint32_t msUntilHandshakeDue(std::uint32_t now) const;
    void updateRates();

    // Round trips and loss (round_trips.cpp).
    bool pingDue(RemoteConnection& slot, std::uint32_t now);
    void onPingRequest(PeerAddress sender, std::uint8_t* data);
    void onPingReply(RemoteConnection& slot, const std::uint8_t* data);
    void onConnectionLost(RemoteConnection& slot);

    // What the connections delivered (delivered_dispatch.cpp).
    void takeAndDispatch(RemoteConnection& slot);
    void dispatchDelivered(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                           std::int32_t byteLength, std::int32_t bitLength, bool smallBlock);
    void onNewConnection(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                         std::int32_t bitLength);
    void onStaticData(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                      std::int32_t byteLength, std::int32_t bitLength);
    void onLeaveNotice(RemoteConnection& slot, std::unique_ptr<std::uint8_t[]> data,
                       std::int32_t bitLength);
    std::unique_ptr<std::uint8_t[]> noticeWithStaticData(const RemoteConnection& slot,
                                                         std::uint8_t id, std::int32_t& byteLength,
                                                         std::int32_t& bitLength) const;
    void handOver(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                  std::int32_t bitLength, bool smallBlock = false);

    const TimeSource& time_;
    TimingRules rules_ = TimingRules::classic();
    DatagramSink* sink_ = nullptr;  // null while closed
    Outlet outlet_{*this};
    DatagramHook* datagramHook_ = nullptr;
    CompressionLayer* compression_ = nullptr;
    PeerAddress own_;
    std::int32_t mtu_ = DeliveryLayer::DefaultMtu;
    bool periodicPing_ = true;
    bool sendsAtOnce_ = true;

    ConnectionTable table_;
    JoinHandshake handshake_;
    BitBuffer localStaticData_;

    // The slots with RemoteConnection::answerPending set, acknowledged by caughtUp.
    std::vector<RemoteConnection*> slotsToAnswer_;
    // Where what the connections deliver is expanded.
    BitBuffer workBuffer_;
    HookSide hookSide_{*this};

    RingQueue<InboundMessage*> delivered_;
    RingQueue<InboundMessage*> remoteCalls_;
    RingQueue<InboundMessage*> blockUpdates_;

    // What the calls since the last pass asked for, and when (ms).
    bool passAsked_ = false;
    std::uint32_t passAskedAt_ = 0;

    PeriodicTimer ratesTimer_;
    std::int32_t lastSent_ = 0;
    std::int32_t lastReceived_ = 0;
    std::int32_t sentLastSecond_ = 0;
    std::int32_t receivedLastSecond_ = 0;
    Traffic socketTraffic_;
    Withheld withheldCounts_;
};
