#pragma once
// The datagrams one thread builds for a peer during one operation (a send to every connection,
// an update pass, the handling of one received datagram), kept to go out together when it ends:
// a broadcast to seven players then costs one system call rather than seven. The bytes are
// copied, since the delivery layer builds every datagram in the same buffer.

#include <array>
#include <cstdint>
#include <memory>

#include "foundation/transport_types.h"
#include "foundation/udp_socket.h"

class SendBatch {
public:
    static constexpr int MaxDatagrams = 64;
    static constexpr int MaxBytes = 64 * 1024;  // a datagram is at most 8000 bytes

    bool isEmpty() const { return count_ == 0; }
    int count() const { return count_; }
    // Whether a datagram of byteCount bytes still fits; one that does not waits for the batch
    // to be sent and cleared.
    bool fits(int byteCount) const {
        return count_ < MaxDatagrams && used_ + byteCount <= MaxBytes;
    }
    // Copies the datagram in; it must fit.
    void add(const std::uint8_t* bytes, int byteCount, PeerAddress remote);
    // The datagrams in the order they were added.
    const OutgoingDatagram* datagrams() const { return entries_.data(); }
    void clear() { count_ = used_ = 0; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;  // MaxBytes, from the first datagram on
    std::array<OutgoingDatagram, MaxDatagrams> entries_{};
    int count_ = 0;
    int used_ = 0;
};
