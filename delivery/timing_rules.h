#pragma once
// When a connection sends, never what: every rule of a timing as one record, read by the
// delivery layer (resends, window, acknowledgements, loss) and by the peer (pings, silence,
// joins). Two values are named: classic, the transport's own timing, which every remote system
// expects when nothing else is agreed, and responsive, for players on real networks. The two
// interoperate in both directions: nothing in here changes how a datagram is written, only when
// datagrams go and which envelopes they hold.
//
// A user chooses a timing by name (TimingProfile, timingRulesFor); the code reads the rules. A
// rule may be changed on its own, in a test or for a third timing; where one rule leans on
// another, its comment says so.

#include <cstdint>

#include "foundation/transport_types.h"

// How the resend time-out is found and which envelope goes again first.
enum class ResendRule : std::uint8_t {
    // The owner sets the time-out (DeliveryLayer::setResendTimeout; the peer passes six of its
    // pinged round trips), held to minResendTimeoutMs..maxResendTimeoutMs, and it is
    // minResendTimeoutMs until then. Envelopes go again in the order they last went, each once
    // its time-out lies behind it.
    Fixed,
    // The layer measures the round trip from its acknowledged envelopes (and the owner's pings,
    // addRoundTripSample): a smoothed round trip and its mean deviation, time-out = smoothed +
    // max(1 ms, 4 * deviation), held to minResendTimeoutMs..maxResendTimeoutMs, and
    // maxResendTimeoutMs before the first measurement. Each pass that resends on time-out doubles
    // the time-out of envelopes already resent, and any new measurement undoes the doubling; an
    // envelope sent once keeps the plain time-out, so that one lost envelope does not hold back
    // the loss repair of the next. An envelope sent before one that came back acknowledged goes
    // again after 9/8 of the round trip; a time-out with no answer since the envelope went sends
    // one probe, not everything in flight; an envelope resent rides once more with the next
    // datagram of new messages.
    RoundTrip,
};

// How many reliable envelopes may await acknowledgement before new messages wait.
enum class WindowRule : std::uint8_t {
    // Counts the slots awaiting acknowledgement (those acknowledged out of order included) and
    // is looked at before each datagram, so a datagram may carry new envelopes past it. It starts
    // at initialWindow; a datagram that acknowledges a window's worth while urgent messages wait
    // grows it by one (past the size it had at the last resend only once things settled, two
    // resend time-outs after the last change), up to maxWindow; each datagram that carries
    // resends shrinks it by one, never below minWindow.
    Growing,
    // Counts the envelopes still awaiting acknowledgement, and stops new envelopes within a
    // datagram. It starts at initialWindow, grows by one with each acknowledgement up to
    // maxWindow, and a datagram that carries resends cuts it to three quarters, at most once per
    // round trip (the measured one under ResendRule::RoundTrip, else the resend time-out) and
    // never below minWindow.
    AckClocked,
};

struct TimingRules {
    // --- Resends ---
    ResendRule resend;
    std::uint32_t minResendTimeoutMs;
    std::uint32_t maxResendTimeoutMs;
    // --- Loss ---
    // No acknowledgement for MORE than this while envelopes await one: the connection is lost.
    // It must hold maxResendTimeoutMs several times: a connection whose last acknowledgement went
    // missing has only its resends to draw the next one out.
    std::uint32_t lostAfterMs;
    // --- Window ---
    WindowRule window;
    int initialWindow;
    int minWindow;
    int maxWindow;
    // Nor do new envelopes go while the data bytes awaiting acknowledgement come to this much
    // (0: no such limit). Looked at before each datagram, and within one under
    // WindowRule::AckClocked.
    std::int64_t maxBytesAwaited;
    // --- Acknowledgements ---
    // An acknowledgement waits for a datagram to ride with, at most ackDelayMs after its envelope
    // came, plus the resend time-out divided by ackDelayTimeoutDivisor when that is not 0.
    std::uint32_t ackDelayMs;
    std::uint32_t ackDelayTimeoutDivisor;
    // This many waiting acknowledgements go at once.
    int ackBatch;
    // DeliveryLayer::acknowledgeNow sends every waiting acknowledgement at once: its owner has
    // read every datagram that arrived together, so waiting for more to share a datagram gains
    // nothing. Otherwise they keep their times.
    bool ackWhenDrained;
    // --- Pings and silence (the peer, while pinging periodically) ---
    // A ping every pingIntervalMs, and every quietPingIntervalMs once nothing has come from the
    // connection for quietAfterMs; a connection from which nothing at all came for more than
    // silenceLimitMs is lost.
    std::uint32_t pingIntervalMs;
    std::uint32_t quietAfterMs;
    std::uint32_t quietPingIntervalMs;
    std::uint32_t silenceLimitMs;
    // --- Joins (the peer) ---
    // A JoinRequest lives joinRequestLifetimeMs; it goes out again every joinRepeatIntervalMs
    // until it is accepted or its life ends (0: it goes once).
    std::uint32_t joinRepeatIntervalMs;
    std::uint32_t joinRequestLifetimeMs;
    // --- Redundant copies (the delivery layer; off in both named timings) ---
    // A reliable message queued on a channel whose bit is set in redundantChannels (bit n:
    // channel n, as given to queueMessage, whatever the mode) goes again, unchanged, in each of
    // the next redundantCopies datagrams to the connection that have room for it, until it is
    // acknowledged: so one lost datagram is repaired by the next one instead of by a resend a
    // round trip later. A copy never makes a datagram go; it rides with one that goes anyway. The
    // remote system sees a resend of a message it may already have, which its duplicate filter
    // drops. At most MaxRedundantCopies.
    std::uint32_t redundantChannels;
    int redundantCopies;
    static constexpr int MaxRedundantCopies = 3;
    // --- Path MTU (the delivery layer; off in both named timings) ---
    // 0, or no more than the datagram limit the owner gives (DeliveryLayer::update's mtu): every
    // datagram is at most that limit. Larger: that limit is only where a connection starts, a
    // size every path carries, and the connection searches upward to this ceiling (at most
    // DeliveryLayer::MaxMtu) with probes that may be lost without harm, builds its datagrams to
    // the largest size that got through, and falls back to the limit given when datagrams of
    // that size stop getting through. Messages are still cut into pieces for the limit given, so
    // a fall-back strands nothing; larger datagrams carry more envelopes. A remote system that
    // cannot take a larger datagram never answers its probe, and so is never sent one.
    std::int32_t pathMtuCeiling;

    static constexpr TimingRules classic();
    static constexpr TimingRules responsive();

    friend bool operator==(const TimingRules&, const TimingRules&) = default;
};

// Acknowledgements held for a quarter of the resend time-out, resends after at least 1000 ms, a
// window that shrinks on every resend, and a lost link noticed after 20 s.
constexpr TimingRules TimingRules::classic() {
    return TimingRules{
        .resend = ResendRule::Fixed,
        .minResendTimeoutMs = 1000,
        .maxResendTimeoutMs = 20000 / 4,  // a quarter of the loss time
        .lostAfterMs = 20000,
        .window = WindowRule::Growing,
        .initialWindow = 10,
        .minWindow = 10,
        .maxWindow = 257,
        .maxBytesAwaited = 0,
        // A quarter of the time-out, and due once that lies behind: one millisecond more.
        .ackDelayMs = 1,
        .ackDelayTimeoutDivisor = 4,
        .ackBatch = 10,
        .ackWhenDrained = false,
        .pingIntervalMs = 5000,
        .quietAfterMs = 1000,
        .quietPingIntervalMs = 500,
        .silenceLimitMs = 20000,
        .joinRepeatIntervalMs = 0,  // one request, as a foreign acceptor expects
        .joinRequestLifetimeMs = 10000,
        .redundantChannels = 0,
        .redundantCopies = 0,
        .pathMtuCeiling = 0,
    };
}

// Reliable messages on a lossy link arrive tens of milliseconds late instead of seconds, and a
// cut link is noticed within 5 s on both sides.
constexpr TimingRules TimingRules::responsive() {
    return TimingRules{
        .resend = ResendRule::RoundTrip,
        .minResendTimeoutMs = 5,
        // However far it doubles, 16 resends fit in the loss time: a live link at heavy loss is
        // never taken for a cut one.
        .maxResendTimeoutMs = 250,
        .lostAfterMs = 4000,
        .window = WindowRule::AckClocked,
        // Far more than a 60 Hz stream keeps in flight even on a slow lossy link, so loss never
        // throttles a game's traffic.
        .initialWindow = 64,
        .minWindow = 32,
        .maxWindow = 1024,
        // About what a receiver's socket holds by default. A sender further ahead only overflows
        // it, and each datagram dropped there costs a resend; a bulk of full datagrams reaches
        // the limit long before the window's.
        .maxBytesAwaited = 64 * 1024,
        // The envelopes of a burst that arrive within that millisecond share one datagram of
        // acknowledgements.
        .ackDelayMs = 1,
        .ackDelayTimeoutDivisor = 0,
        // As many as a fresh window lets the remote system send, so that it never stalls for
        // want of them, while a receiver working through a backlog answers a run of datagrams
        // with one.
        .ackBatch = 64,
        .ackWhenDrained = true,
        .pingIntervalMs = 5000,
        .quietAfterMs = 200,
        .quietPingIntervalMs = 200,
        .silenceLimitMs = 4000,
        // A lost request or a lost acceptance would otherwise leave the join unanswered.
        .joinRepeatIntervalMs = 200,
        .joinRequestLifetimeMs = 10000,
        .redundantChannels = 0,
        .redundantCopies = 0,
        .pathMtuCeiling = 0,
    };
}

// The rules of the timing a user chose by name.
constexpr TimingRules timingRulesFor(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? TimingRules::responsive()
                                                : TimingRules::classic();
}
