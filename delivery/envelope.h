#pragma once
// One unit of a datagram: an acknowledgement, a whole message, or one piece of a split message,
// with its delivery header. The wire layout is the table below; writeEnvelope and readEnvelope
// are its only encoder and decoder.
//
//   #  field       bits        present when          encoding
//   1  padding     0..7        always                every envelope starts on a byte boundary
//   2  number      16          always                uint16, low byte first
//   3  isAck       1           always                an acknowledgement ends here (17 bits)
//   4  hasDigest   1           not an ack
//   5  digest      160         hasDigest             20 bytes, not aligned
//   6  mode        3           not an ack            DeliveryMode value (5..7 act as BestEffort)
//   7  channel     5           mode 1, 3 or 4
//   8  channelSeq  8           mode 1, 3 or 4
//   9  isSplit     1           not an ack            splitCount > 0
//  10  splitId     16          isSplit
//  11  splitIndex  6/10/17     isSplit               compressed 16-bit form
//  12  splitCount  6/10/17     isSplit               compressed 16-bit form
//  13  bitLength   16          not an ack            low 16 bits
//  14  padding     0..7        not an ack
//  15  data        whole bytes not an ack            (bitLength + 7) / 8 bytes
//
// A datagram is envelopes back to back from bit 0, no header or count, padded to whole bytes.

#include <cstdint>
#include <memory>

#include "foundation/transport_types.h"

class BitBuffer;

inline constexpr int NumberSpace = 8000;  // message numbers 0..7999; 7999 is followed by 0
inline constexpr int ChannelCount = 32;   // ordering channels 0..31
inline constexpr int DigestBytes = 20;    // SHA-1
inline constexpr int IpUdpOverhead = 28;  // counted for every datagram in budgets and counters
inline constexpr int MaxEnvelopeDataBytes = 8000;  // a received envelope this large is malformed
inline constexpr int AckEnvelopeBits = 17;         // number and isAck

struct Envelope {
    bool isAck = false;
    std::uint16_t number = 0;  // for an acknowledgement: the number acknowledged
    bool hasDigest = false;
    std::uint8_t digest[DigestBytes] = {};
    SendPriority priority = SendPriority::Urgent;
    DeliveryMode mode = DeliveryMode::BestEffort;
    std::uint8_t channel = 0;     // modes 1, 3 and 4 only
    std::uint8_t channelSeq = 0;  // modes 1, 3 and 4 only; wraps from 255 to 0
    // Sending side, modes 1, 3 and 4: the message's place in its channel's count, of which
    // channelSeq is the low 8 bits (see OrderingWindow). Not on the wire.
    std::uint32_t channelPlace = 0;
    std::uint16_t splitId = 0;
    std::uint16_t splitIndex = 0;
    std::uint16_t splitCount = 0;  // 0: a whole message
    std::uint32_t dueAt = 0;       // ms: next resend, or when a waiting acknowledgement must go
    // Sending side, reliable envelopes, not on the wire: when and in which order among all sends
    // it last went out, whether it was ever resent (then its acknowledgement says nothing about
    // the round trip), and its slot among those awaiting acknowledgement.
    std::uint32_t sentAt = 0;
    std::uint32_t sendOrder = 0;
    bool resent = false;
    std::uint32_t inFlightIndex = 0;
    std::uint32_t resendTimerIndex = 0;  // ResendRule::RoundTrip, once resent
    // Sending side, a reliable envelope of a channel sent with redundant copies (TimingRules),
    // not on the wire: the copies still to go, those gone and when each went (sentAt is the first
    // send's), the datagram it last went in (the layer's count of datagrams), and its slot among
    // those awaiting a copy.
    static constexpr int MostCopies = 3;
    std::uint8_t copiesLeft = 0;
    std::uint8_t copiesSent = 0;
    std::uint32_t copySentAt[MostCopies] = {};
    std::uint32_t lastDatagram = 0;
    std::uint32_t copyIndex = 0;
    std::uint32_t bitLength = 0;
    // (bitLength + 7) / 8 bytes; bits beyond bitLength in the last byte are zero as sent. An
    // envelope of at most InlineDataBytes, queued for sending or read off the wire, keeps them in
    // inlineData, inside the record, which the pool recycles: it costs no allocation, and no
    // thread frees what another allocated when its acknowledgement comes or its message is
    // delivered. Any other envelope owns them in data; whatever data holds comes first (bytes).
    static constexpr int InlineDataBytes = 48;
    std::unique_ptr<std::uint8_t[]> data;
    std::uint8_t inlineData[InlineDataBytes] = {};

    int dataBytes() const { return static_cast<int>((bitLength + 7) / 8); }
    const std::uint8_t* bytes() const { return data != nullptr ? data.get() : inlineData; }
};

// Whether a mode carries a channel and sequence value on the wire.
bool modeHasChannel(DeliveryMode mode);
// Whether a mode is acknowledged and resent until acknowledged.
bool modeIsReliable(DeliveryMode mode);

// Header bits an envelope is budgeted for when fitted into a datagram or cut into pieces:
// padding is not counted and the compressed split fields count 16 bits each.
int headerBits(const Envelope& envelope);

// Where an envelope written at startBit ends, exactly as writeEnvelope lays it out: the padding
// before it and before its data, the compressed split fields at their real width and the data in
// whole bytes. A datagram ending at that bit takes (end + 7) / 8 bytes.
int envelopeEndBit(int startBit, const Envelope& envelope);
// The same for an acknowledgement.
inline int ackEndBit(int startBit) {
    return (startBit + 7) / 8 * 8 + AckEnvelopeBits;
}

// Appends one envelope to a datagram being built.
void writeEnvelope(BitBuffer& buffer, const Envelope& envelope);
// Appends the acknowledgement of a number: what writeEnvelope writes for an acknowledgement
// envelope.
void writeAck(BitBuffer& buffer, std::uint16_t number);

// Parses the next envelope of a received datagram. Returns a record from EnvelopePool owning a
// fresh data block, or null when the datagram is exhausted or the rest of it is malformed; in
// the second case *malformed (when given) becomes true.
Envelope* readEnvelope(BitBuffer& buffer, bool* malformed = nullptr);
