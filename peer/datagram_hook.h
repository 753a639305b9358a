#pragma once
// The one layer every datagram in and out of a peer passes, between its core and the socket (or
// whatever carries the datagrams): the join handshake's raw datagrams and every delivery
// layer's alike. A hook may rewrite a datagram (encrypt it, add a check), or drop it. Without
// one the datagrams pass as they are, copied nowhere.

#include <cstdint>

#include "foundation/transport_types.h"

class DatagramHook {
public:
    virtual ~DatagramHook() = default;
    // The bytes the hook adds to a datagram on its way out at most: the delivery layers build
    // theirs that much smaller, so that what leaves still fits the datagram limit (which, less
    // the overhead, must stay at least DeliveryLayer::MinMtu).
    virtual int overheadBytes() const { return 0; }
    // A datagram on its way to `to`: writes what goes out instead into out (capacity bytes) and
    // returns its length, or -1 to send nothing.
    virtual int outgoing(const std::uint8_t* bytes, int length, PeerAddress to, std::uint8_t* out,
                         int capacity) = 0;
    // A datagram that arrived from `from`: writes what the core takes in into out (capacity
    // bytes) and returns its length, or -1 to drop it (TransportCore::Withheld::refusedByHook).
    virtual int incoming(const std::uint8_t* bytes, int length, PeerAddress from, std::uint8_t* out,
                         int capacity) = 0;
};
