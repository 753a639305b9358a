#pragma once
// The reliable-delivery engine of one connection. It numbers outgoing messages, cuts large ones
// into pieces, packs acknowledgements, resends and new messages into datagrams of at most one MTU,
// and resends reliable envelopes until the remote system acknowledges them. Incoming datagrams
// are parsed, acknowledged, filtered for duplicates, ordered per channel and reassembled, and the
// complete messages wait in a delivered queue until the owner takes them.
//
// The layer touches no socket and reads no clock of its own: it reads the time through the
// TimeSource given at construction and sends through the DatagramSink given to update, so tests
// drive two layers against each other through a simulated link in simulated time.
//
// Threads: the layer has no lock and no atomic; its owner makes every call, one at a time (the
// peer's transport core, under the facade's one core lock). The statistics accessors are calls
// like the others.
// Times are the low 32 bits of the TimeSource's milliseconds and wrap after about 49.7 days.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "delivery/datagram_sink.h"
#include "delivery/drop_counts.h"
#include "delivery/duplicate_filter.h"
#include "delivery/envelope.h"
#include "delivery/held_messages.h"
#include "delivery/ordering_window.h"
#include "delivery/split_assembler.h"
#include "delivery/timing_rules.h"
#include "foundation/bit_buffer.h"
#include "foundation/ring_queue.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"

class DeliveryLayer {
public:
    // Limits of the outgoing path. When it sends is the timing's (TimingRules).
    static constexpr int PriorityCount = 3;
    static constexpr int DefaultMtu = 576;

    // The figures of the two named timings under the names tests and tools know them by; the
    // layer itself reads only its rules.
    static constexpr int AckBatch = TimingRules::classic().ackBatch;
    static constexpr std::uint32_t MinResendTimeoutMs = TimingRules::classic().minResendTimeoutMs;
    static constexpr std::uint32_t MaxResendTimeoutMs = TimingRules::classic().maxResendTimeoutMs;
    static constexpr std::uint32_t LostAfterMs = TimingRules::classic().lostAfterMs;
    static constexpr int InitialWindow = TimingRules::classic().initialWindow;
    static constexpr int MaxWindow = TimingRules::classic().maxWindow;
    static constexpr std::uint32_t ResponsiveLostAfterMs = TimingRules::responsive().lostAfterMs;
    static constexpr std::uint32_t ResponsiveMinResendTimeoutMs =
        TimingRules::responsive().minResendTimeoutMs;
    static constexpr std::uint32_t ResponsiveMaxResendTimeoutMs =
        TimingRules::responsive().maxResendTimeoutMs;
    static constexpr int ResponsiveAckBatch = TimingRules::responsive().ackBatch;
    static constexpr int ResponsiveInitialWindow = TimingRules::responsive().initialWindow;
    static constexpr int ResponsiveMinWindow = TimingRules::responsive().minWindow;
    static constexpr int ResponsiveMaxWindow = TimingRules::responsive().maxWindow;
    static constexpr std::int64_t ResponsiveMaxBytesAwaited =
        TimingRules::responsive().maxBytesAwaited;

    // Whatever the timing, a new number goes out only while fewer than this many lie between the
    // oldest number awaiting acknowledgement and it, the numbers acknowledged since and those of
    // unacknowledged modes included. The remote system's duplicate filter tells a resend from a
    // new message of the same number only while they lie less than half the 8000 numbers apart;
    // a flood of BestEffort behind one lost envelope would otherwise pass that.
    static constexpr int MaxNumberSpan = 2048;
    // What msUntilWork returns when nothing at all is pending: only queueMessage or
    // handleDatagram can then make work, and the owner asks again after those.
    // Longer than any due time of either named timing.
    static constexpr std::uint32_t NothingDueMs = 60000;
    // The MTU a caller passes is held to the range the peer allows: far below it a piece would
    // carry no data, above it the remote system would refuse whole envelopes as malformed.
    static constexpr int MinMtu = 512;
    static constexpr int MaxMtu = 8000;
    // The largest message queueMessage accepts. The remote system keeps at most 32 MiB of
    // unfinished split messages per connection, so a larger one could never be joined there.
    static constexpr int MaxMessageBytes = 8 * 1024 * 1024;
    // What one connection may have waiting in its send queues. Four of the largest messages, in
    // bytes and in envelopes at the smallest mtu (pieces of 451 bytes with a digest and a
    // channel), so only a remote system that stops acknowledging while messages keep coming for
    // it ever reaches it; queueMessage then refuses.
    static constexpr std::int64_t MaxQueuedBytes = 4 * std::int64_t{MaxMessageBytes};
    static constexpr int SmallestPieceBytes = 451;
    static constexpr int MaxQueuedEnvelopes = 4 * (MaxMessageBytes / SmallestPieceBytes + 1);

    // The time source must outlive the layer. The layer starts in the state of a fresh
    // connection under the classic timing: message number 0, channel values 0, window 10, resend
    // time-out 1000 ms.
    explicit DeliveryLayer(const TimeSource& timeSource);
    ~DeliveryLayer();
    DeliveryLayer(const DeliveryLayer&) = delete;
    DeliveryLayer& operator=(const DeliveryLayer&) = delete;

    // --- Sending ---

    // Takes a copy of the message's bytes for sending; the caller keeps its buffer. Out-of-range
    // values are normalised: priority to Urgent, mode to Guaranteed, channel 32+ to 0; the mtu
    // is held to MinMtu..MaxMtu. Returns false, queueing nothing, when the message holds no bytes
    // or more than MaxMessageBytes, or when the send queues would then hold more than
    // MaxQueuedBytes or MaxQueuedEnvelopes (counted in queueFullRefusals). A message too large for
    // one datagram of mtu bytes is cut into pieces, and BestEffort / BestEffortLatest are then
    // raised to Guaranteed / GuaranteedLatest. withDigest: each envelope carries a SHA-1 of its
    // data. The message (each piece of it) takes its number when it first goes out.
    bool queueMessage(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                      std::uint8_t channel, bool withDigest, int mtu);

    // A message that goes with the next datagram however full the window is, and whatever a
    // held run waits for: for the owner's round-trip probes (its pings and their replies). A
    // round trip that waited for room in the window measures the window, and under loss the
    // classic window waits for a whole resend time-out, which the owner derives from that very
    // round trip. It goes as a BestEffort message at Urgent priority on channel 0 without a
    // digest, ahead of the send queues; on the wire it is like any other. Only the number span
    // (MaxNumberSpan) holds it back. A message too large for one datagram is queued as
    // queueMessage queues it. Returns false as queueMessage does.
    bool queueRoundTripProbe(const BitBuffer& message, int mtu);

    // --- Updating ---

    // One tick: first the loss rule (no acknowledgement for more than lostAfterMs while envelopes
    // await one sets connectionLost and sends nothing), then datagrams of
    // at most mtu bytes (IP and UDP headers included) to remote through sink while there is
    // something to send. Also called once more when the peer drops the connection, to flush it.
    void update(DatagramSink& sink, PeerAddress remote, int mtu);
    // Whether update would build anything now: room in the window, acknowledgements pressing or
    // due, or a resend due.
    bool hasWork();
    // For an owner that knows more messages are about to follow: until releasePartialDatagrams,
    // new messages go out only once those waiting fill HeldRunDatagrams datagrams of mtu bytes,
    // and then in as many full datagrams as they fill, so that a burst of small messages shares
    // datagrams instead of taking one each, and its datagrams go in runs (one system call for
    // the owner, one wake-up for the receiver). Acknowledgements and resends that fall due still
    // go when they do, and new messages ride with them as they fit. Nothing changes on the wire
    // but how many envelopes a datagram carries. clear and resetAll release.
    static constexpr int HeldRunDatagrams = 16;
    void holdPartialDatagrams(int mtu);
    void releasePartialDatagrams() { holdingPartial_ = false; }
    bool holdingPartialDatagrams() const { return holdingPartial_; }
    // Whether what waits may go as far as the hold is concerned: always when not held, else once
    // it fills a run.
    bool heldRunFilled() const { return queuedWireBits_ >= heldBackBits(); }
    // Removes the oldest delivered message: moves its bytes into data (the caller owns them) and
    // returns its length in bits; returns 0 and leaves data alone when nothing is waiting. A
    // message of at most Envelope::InlineDataBytes comes in a block from SmallBlocks::take, and
    // smallBlock, when given, says whether it did.
    std::int32_t takeDelivered(std::unique_ptr<std::uint8_t[]>& data, bool* smallBlock = nullptr);
    // True once the loss rule has fired; stays true until resetAll.
    bool connectionLost() const { return connectionLost_; }
    // True once an envelope failed its digest check; stays true until resetAll.
    bool dataTampered() const { return dataTampered_; }
    // Under ResendRule::Fixed: 0 leaves the time-out alone, anything else is held to the rules'
    // minResendTimeoutMs..maxResendTimeoutMs. The peer passes six times each accepted round trip.
    // Ignored under ResendRule::RoundTrip, which measures its own.
    void setResendTimeout(std::uint32_t timeoutMs);

    // Chooses when this layer sends, never what (see TimingRules); TimingRules::classic() until
    // told otherwise. Kept by resetAll. Set before the first message: it starts the window and
    // time-out over.
    void setTimingRules(const TimingRules& rules);
    // setTimingRules with the rules of a timing chosen by name.
    void setTimingProfile(TimingProfile profile) { setTimingRules(timingRulesFor(profile)); }
    const TimingRules& rules() const { return rules_; }
    // Milliseconds until update has something to do (0: now): a queued message the window and
    // its channel let out, acknowledgements pressing or due, a resend due, or the loss rule
    // firing. NothingDueMs when nothing is pending. The owner may sleep that long.
    std::uint32_t msUntilWork();
    // Milliseconds until update has something to do that comes with time alone: an
    // acknowledgement due, a resend due, the loss rule firing. What else a queued message waits
    // for (room in the window) comes with an acknowledgement, through handleDatagram. Right after
    // update, the time the owner may sleep before the next. NothingDueMs when nothing is pending.
    std::uint32_t msUntilTimedWork();
    // A round trip measured outside the layer (the peer's pings). Under ResendRule::RoundTrip it
    // feeds the resend time-out like an acknowledged envelope's; ResendRule::Fixed ignores it
    // (it is told the time-out through setResendTimeout).
    void addRoundTripSample(std::uint32_t ms);

    // --- Receiving ---

    // Processes one datagram from this connection's remote system. The bytes stay the caller's.
    // Datagrams of 1 byte or less are ignored.
    void handleDatagram(const std::uint8_t* bytes, int length);
    // update, with every acknowledgement waiting due at once when the rules say ackWhenDrained:
    // for an owner that has taken in every datagram that arrived together, so that holding them
    // for more to share a datagram gains nothing. Otherwise they keep their due times.
    void acknowledgeNow(DatagramSink& sink, PeerAddress remote, int mtu);

    // --- Lifecycle ---

    // Frees everything queued: send queues, awaiting acknowledgement, acknowledgements to send,
    // received pieces, held and delivered messages; also empties the process-wide envelopePool().
    void clear();
    // clear, then the state of a fresh connection: numbering, channel values, counters, window,
    // time-out and flags start over. Nothing is sent; the remote system is not told.
    void resetAll();
    // For a remote system whose side of the connection started over as a fresh connection's (it
    // joined again, which it can only do with a new connection: restarted, say, on its old
    // port). It numbers its messages, channel values and split messages from 0 again, and on
    // every channel it expects the value 0. So:
    //   - What this layer knows of what the remote system sent goes: the acknowledgements still
    //     to send (they answer the old numbering, and would tell the new one that messages
    //     arrived which never did), the duplicate filter, the value expected on every channel,
    //     held in-order messages and the pieces of unfinished split messages. Messages already
    //     delivered wait to be taken as before.
    //   - What this layer sends goes on: numbering, split ids, window, time-out, and everything
    //     queued or awaiting acknowledgement, which now goes to the new side. Only the channel
    //     values start over: the messages of each channel still queued or awaiting
    //     acknowledgement take the values 0, 1, ... in their order, and later ones follow them.
    //     A split message of which some pieces were acknowledged can never be whole at the new
    //     side, and its other pieces are dropped.
    // Counters and flags stay. Nothing is sent; the remote system is not told.
    void resetForRestartedRemote();

    // --- Statistics ---

    std::uint32_t envelopesSent() const { return envelopesSent_; }
    std::uint32_t envelopesResent() const { return envelopesResent_; }
    // The redundant copies sent (TimingRules::redundantCopies), counted in envelopesSent but not
    // in envelopesResent.
    std::uint32_t redundantCopiesSent() const { return redundantCopiesSent_; }
    std::uint32_t datagramsSent() const { return datagramsSent_; }
    std::uint32_t bytesSent() const { return bytesSent_; }  // 28 counted per datagram
    std::uint32_t envelopesReceived() const { return envelopesReceived_; }
    std::uint32_t bytesReceived() const { return bytesReceived_; }  // 28 per datagram
    // Time (ms) of the last datagram of more than 1 byte handled; 0 before the first.
    std::uint32_t lastReceiveAt() const { return lastReceiveAt_; }
    // envelopesResent / envelopesSent, or 0.0 before anything was sent.
    double resendRatio() const;
    // Reliable envelopes that may await acknowledgement before new messages wait (the rules'
    // minWindow..maxWindow).
    std::int32_t window() const { return window_; }
    // Slots awaiting acknowledgement, slots already acknowledged out of order included.
    std::int32_t awaitingAcknowledgement() const { return inFlight_.size(); }
    // Envelopes still awaiting acknowledgement, slots already acknowledged not counted.
    std::int32_t unacknowledged() const { return unacknowledged_; }
    // Envelopes in the send queues together, round-trip probes included.
    std::int32_t queuedForSending() const;
    // --- Path MTU (TimingRules::pathMtuCeiling) ---
    // The search for the largest datagram the path carries. A probe is one datagram of exactly
    // the size tried: a single Guaranteed envelope that repeats the number of a message the
    // remote system has acknowledged, its data zero bytes to the end of the datagram. Every
    // receiver acknowledges such a repeat and drops it; one that gets the datagram cut short reads
    // the envelope as malformed and sends nothing. The first probe of a search tries the ceiling,
    // then the search halves the range between the largest size confirmed and the smallest that
    // failed PathProbeTries times; each probe is answered or given up after twice the resend
    // time-out. Only one probe is out at a time. A finished search rests PathSearchRestMs and then
    // tries for more. Resends of envelopes from BlackHoleResends datagrams larger than the owner's
    // limit (and no larger than the size in use), with no envelope of a datagram as large as the
    // smallest of them acknowledged meanwhile, for at least a resend time-out since the first
    // (one lost datagram of acknowledgements alone has several resent at once), put the size in
    // use in doubt: datagrams keep to the owner's limit at once, and a probe of the doubted size,
    // tried PathProbeTries times, says whether it was loss at random (answered: the size is used
    // again) or a black hole (the layer falls back to the owner's limit and searches again below
    // the doubted size).
    static constexpr int PathProbeTries = 3;
    static constexpr int BlackHoleResends = 3;
    static constexpr std::uint32_t PathSearchRestMs = 600000;
    // The largest datagram the layer builds now, IP and UDP headers included: the owner's mtu as
    // last given to update, or with the search on, the largest size a probe confirmed since the
    // last fall-back when that is more.
    int pathMtu() const { return std::max(baseMtu_, path_.confirmed); }
    std::uint32_t pathProbesSent() const { return pathProbesSent_; }
    // Fall-backs to the owner's limit after datagrams larger than it stopped getting through.
    std::uint32_t pathFallBacks() const { return pathFallBacks_; }

    // Messages queueMessage or queueRoundTripProbe refused because the send queues were full.
    std::uint32_t queueFullRefusals() const { return queueFullRefusals_; }
    // The time-out of a resend (ResendRule::RoundTrip: doubled by time-outs since the last
    // measurement).
    std::uint32_t resendTimeoutMs() const { return resendTimeoutMs_; }
    DeliveryDropCounts dropCounts() const;

private:
    using EnvelopeQueue = RingQueue<Envelope*>;
    // An acknowledgement to send: its number, and when it must go at the latest (it goes once
    // that time has come).
    struct PendingAck {
        std::uint16_t number = 0;
        std::uint32_t dueAt = 0;
    };

    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(timeSource_.nowMs()); }
    void resetState();

    // Outgoing path (outgoing_path.cpp).
    std::uint16_t takeNumber();
    static int pieceCount(const Envelope& envelope, int mtu);
    bool reserveQueueRoom(int byteCount, int envelopeCount);
    void releaseQueueRoom(int byteCount, int envelopeCount);
    void openOnChannel(Envelope& envelope, std::uint8_t channel);
    void pushQueued(Envelope* envelope);
    void splitMessage(Envelope* envelope, int mtu, bool withDigest);
    // One update pass reads the clock once: the pass takes microseconds.
    void buildDatagram(BitBuffer& buffer, int mtu, std::uint32_t now);
    bool hasWorkAt(std::uint32_t now);
    std::uint32_t msUntilWorkAt(std::uint32_t now, bool messagesToo = true);
    bool writePressingAcks(BitBuffer& buffer, int budgetBits, std::uint32_t now);
    bool writeDueResends(BitBuffer& buffer, int budgetBits, std::uint32_t now);
    void writeNewMessages(BitBuffer& buffer, int budgetBits, std::uint32_t now);
    void writePiggybackedAcks(BitBuffer& buffer, int budgetBits);
    void sendDatagram(DatagramSink& sink, PeerAddress remote, const BitBuffer& buffer);
    bool windowFull();
    bool numberSpanFull();
    bool messageMayGo();
    bool roundTripProbeMayGo();
    void writeRoundTripProbes(BitBuffer& buffer, int budgetBits);
    std::int64_t heldBackBits() const;
    // Puts a sent envelope at the end of those awaiting acknowledgement. Returns false when a
    // WindowRule::AckClocked window is full with it, so that no more new envelopes go out.
    bool scheduleResend(Envelope* envelope, bool isResend, std::uint32_t now);
    void emptySlot(Envelope*& slot);
    // ResendRule::Fixed: when the head of inFlight_ is due for a resend.
    std::uint32_t resendDueAt(const Envelope& envelope) const;
    // ResendRule::RoundTrip: the envelope to resend first, null when none awaits one, with its
    // due time and whether that is its time-out (rather than an early resend).
    Envelope* nextRoundTripResend(std::uint32_t* dueAt, bool* onTimeout);
    bool answeredSinceSent(const Envelope& envelope) const;
    bool writeRoundTripResends(BitBuffer& buffer, int budgetBits, std::uint32_t now);
    void writeSecondCopies(BitBuffer& buffer, int budgetBits, std::uint32_t now);
    // Redundant copies (TimingRules::redundantCopies): how many a message queued on this channel
    // in this mode gets, and the copies that ride in the room a datagram that goes anyway has
    // left.
    int copiesFor(std::uint8_t channel, DeliveryMode mode) const;
    void awaitCopies(Envelope* envelope);
    void writeRedundantCopies(BitBuffer& buffer, int budgetBits, std::uint32_t now);
    // The round trip an acknowledgement of an envelope sent more than once says.
    std::uint32_t roundTripOf(const Envelope& envelope, std::uint32_t now) const;
    // ResendRule::RoundTrip's round trips.
    void addSample(std::uint32_t ms);
    void refreshTimeout();
    // The window after an update pass resent something, by the window rule.
    void windowAfterResend(std::uint32_t now);
    void cutClockedWindow(std::uint32_t now);
    // The window and time-out of the rules, as they start.
    void applyRules();
    void acknowledge(std::uint16_t number, std::uint32_t now);
    void dropOlderLatest(std::uint8_t channel, std::uint8_t channelSeq);
    bool maySendOnChannel(const Envelope& envelope);
    void finishOnChannel(const Envelope& envelope);
    void popEmptiedHeadSlots();
    // resetForRestartedRemote's part on this path.
    void dropPartlyAcknowledgedSplits();
    void restartChannelValues();
    static int clampMtu(int mtu);
    void shrinkWindow();
    void growWindow(int acks);

    // Path MTU search (path_mtu_search.cpp).
    struct PathSearch {
        bool started = false;  // once the remote system acknowledged a number
        int confirmed = 0;     // the largest size a probe confirmed (0: none since a fall-back)
        int high = 0;          // the largest size not yet given up
        bool ceilingFirst = true;
        bool probing = false;  // a probe is out
        int probeSize = 0;
        int tries = 0;  // failures of this size
        std::uint16_t probeNumber = 0;
        std::uint32_t probeSentAt = 0;
        bool resting = false;  // the search is done until nextProbeAt
        std::uint32_t nextProbeAt = 0;
        // Datagrams larger than the owner's limit whose envelopes were resent since one as
        // large as the smallest of them was answered: how many, the smallest, and the last.
        int largeLosses = 0;
        int smallestLost = 0;
        std::uint32_t lastLost = 0;
        std::uint32_t firstLossAt = 0;
        // A size in use that those losses put in doubt (0: none), probed again while datagrams
        // keep to the owner's limit, and the search as it stood.
        int doubted = 0;
        int heldHigh = 0;
        bool heldResting = false;
        std::uint32_t heldNextProbeAt = 0;
    };
    bool pathSearchOn() const;
    int pathCeiling() const;
    void startPathSearch(std::uint32_t now);
    void runPathSearch(DatagramSink& sink, PeerAddress remote, std::uint32_t now);
    void sendPathProbe(DatagramSink& sink, PeerAddress remote, std::uint32_t now);
    bool pathProbeNumberUsable() const;
    std::uint32_t pathProbeWaitMs() const;
    // When the search next has something to do; NothingDueMs away when it has nothing.
    std::uint32_t pathWorkAt(std::uint32_t now) const;
    void pathSearchStep(std::uint32_t now);
    void notePathAcknowledgement(std::uint16_t number, const Envelope* acknowledged,
                                 std::uint32_t now);
    void notePathResend(const Envelope& envelope, std::uint32_t now);
    void markDatagram(std::uint32_t index, int bytes);
    // The size of the datagram the envelope last went in, IP and UDP headers included (0: not
    // known).
    int lastDatagramBytes(const Envelope& envelope) const;
    void resetPathSearch();

    // Incoming path (incoming_path.cpp).
    // Returns false when the rest of the datagram must be skipped.
    bool handleEnvelope(Envelope* envelope, std::uint32_t now);
    void handleLatest(Envelope* envelope);
    void handleOther(Envelope* envelope);
    void queueAck(std::uint16_t number, std::uint32_t now);
    void deliver(Envelope* envelope);
    void releaseHeld(std::uint8_t channel);
    // resetForRestartedRemote's part on this path.
    void forgetWhatRemoteSent();

    const TimeSource& timeSource_;

    // Outgoing.
    EnvelopeQueue outgoingQueues_[PriorityCount];
    EnvelopeQueue probes_;  // queueRoundTripProbe's messages, ahead of the send queues
    // What the send queues hold, counted as queueMessage and queueRoundTripProbe take it in.
    std::int64_t queuedBytes_ = 0;
    std::int32_t queuedEnvelopes_ = 0;
    // The most bits the envelopes in the send queues can take in datagrams, and while partial
    // datagrams are held, the bits of new messages that make a datagram worth sending.
    std::int64_t queuedWireBits_ = 0;
    bool holdingPartial_ = false;
    int holdBudgetBits_ = 0;
    bool sendingHeld_ = false;  // within update, once a datagram went
    EnvelopeQueue inFlight_;  // null = acknowledged out of order, removed when it reaches the head
    // Every envelope awaiting acknowledgement by number, so that an acknowledgement finds its
    // slot at once (inFlight_[envelope->inFlightIndex - headIndex]).
    std::unique_ptr<Envelope*[]> inFlightByNumber_ = std::make_unique<Envelope*[]>(NumberSpace);
    std::uint32_t inFlightHeadIndex_ = 0;  // counts the slots ever taken off inFlight_'s head
    // Every number awaiting acknowledgement lies from here up to nextNumber_ (exclusive).
    std::uint16_t oldestAwaited_ = 0;
    std::int32_t unacknowledged_ = 0;       // non-null slots, an envelope being resent included
    std::int64_t unacknowledgedBytes_ = 0;  // the data bytes of those
    // ResendRule::RoundTrip: inFlight_ keeps its slots in the order the envelopes were first sent
    // (so in number order) and resent ones also wait in resendTimers_, in the order of their last
    // resend (null = acknowledged). firstFreshIndex_: no envelope before this slot of inFlight_ is
    // still awaiting its first time-out.
    EnvelopeQueue resendTimers_;
    std::uint32_t resendTimersHeadIndex_ = 0;
    std::uint32_t firstFreshIndex_ = 0;
    std::uint32_t secondCopyIndex_ = 0;  // resendTimers_ from here on have not ridden again
    // The envelopes that still have redundant copies to go, in the order they first went (null =
    // acknowledged, or done with its copies), and the slots ever taken off its head.
    EnvelopeQueue awaitingCopies_;
    std::uint32_t awaitingCopiesHeadIndex_ = 0;
    // The datagram being built, counted as datagramsSent_ will count it.
    std::uint32_t datagramBeingBuilt_ = 0;
    // Path MTU: the owner's limit as last given to update, the search, the number of the message
    // the remote system acknowledged last, and, once a search started, the sizes of the latest
    // datagrams (at index % DatagramSizesKept).
    int baseMtu_ = DefaultMtu;
    PathSearch path_;
    bool hasAckedNumber_ = false;
    std::uint16_t lastAckedNumber_ = 0;
    static constexpr std::uint32_t DatagramSizesKept = 8192;
    std::vector<std::uint16_t> datagramSizes_;
    std::uint32_t pathProbesSent_ = 0;
    std::uint32_t pathFallBacks_ = 0;
    std::uint32_t plainTimeoutMs_ = 0;  // the time-out not doubled
    // ResendRule::RoundTrip: the round-trip estimate in microseconds, the time-out doublings
    // since the last measurement, and the order of the newest-sent envelope acknowledged without
    // a resend (0: none yet).
    bool hasRoundTrip_ = false;
    std::int64_t smoothedRttUs_ = 0;
    std::int64_t rttDeviationUs_ = 0;
    int backoff_ = 0;
    bool backedOffThisPass_ = false;  // an update pass doubles the time-out at most once
    // ResendRule::RoundTrip: an envelope sent before sendOrderAtLastAck_ went before the remote
    // system last answered (0: it never has). After a resend on time-out with no answer since the
    // envelope went, the next such resend waits a whole time-out from timeoutProbeAt_ (see
    // nextRoundTripResend).
    std::uint32_t sendOrderAtLastAck_ = 0;
    bool timeoutProbing_ = false;
    std::uint32_t timeoutProbeAt_ = 0;
    std::uint32_t lastSendOrder_ = 0;
    std::uint32_t newestAckedOrder_ = 0;
    // WindowRule::AckClocked: the window, and when it was last cut.
    std::int32_t clockedWindow_ = 0;
    std::uint32_t windowCutAt_ = 0;
    bool windowCut_ = false;
    RingQueue<PendingAck> pendingAcks_;  // the acknowledgements to send
    std::uint16_t nextNumber_ = 0;
    std::uint16_t nextSplitId_ = 0;
    OrderingWindow inOrderOut_{OrderingWindow::InOrderSpan};  // GuaranteedInOrder values
    OrderingWindow latestOut_{OrderingWindow::LatestSpan};    // BestEffortLatest, GuaranteedLatest
    std::uint32_t resendTimeoutMs_ = 0;                       // from applyRules on
    bool waiting_ = false;  // an acknowledgement is awaited since waitingSince_
    std::uint32_t waitingSince_ = 0;
    std::int32_t window_ = 0;  // from applyRules on
    // WindowRule::Growing: the window it grows past only slowly, since the last resend.
    std::int32_t windowThreshold_ = 0;
    std::uint32_t windowAdjustedAt_ = 0;
    BitBuffer datagramBuffer_{DefaultMtu};
    bool connectionLost_ = false;
    TimingRules rules_ = TimingRules::classic();

    // Incoming.
    EnvelopeQueue deliveredQueue_;
    SplitAssembler splitPieces_;
    HeldMessages heldInOrder_;
    std::uint8_t inOrderExpected_[ChannelCount] = {};
    std::uint8_t latestExpected_[ChannelCount] = {};
    DuplicateFilter duplicateFilter_;
    bool dataTampered_ = false;

    // Counters; the drops of split pieces and held messages are counted by splitPieces_ and
    // heldInOrder_.
    std::uint32_t envelopesSent_ = 0;
    std::uint32_t envelopesResent_ = 0;
    std::uint32_t redundantCopiesSent_ = 0;
    std::uint32_t datagramsSent_ = 0;
    std::uint32_t bytesSent_ = 0;
    std::uint32_t envelopesReceived_ = 0;
    std::uint32_t bytesReceived_ = 0;
    std::uint32_t lastReceiveAt_ = 0;
    std::uint32_t malformedDatagrams_ = 0;
    std::uint32_t badNumbers_ = 0;
    std::uint32_t digestFailures_ = 0;
    std::uint32_t duplicates_ = 0;
    std::uint32_t lateInOrderRepeats_ = 0;
    std::uint32_t queueFullRefusals_ = 0;
    std::uint32_t staleLatest_ = 0;
};
