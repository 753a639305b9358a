#pragma once
// Where a DeliveryLayer hands the datagrams it builds. The peer implements it over its UDP socket
// (one sendTo per call, result ignored); tests implement it as a simulated link.

#include <cstdint>

#include "foundation/transport_types.h"

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // Sends byteCount (at least 1) bytes as one datagram to the remote system. The bytes are only
    // valid during the call. Called on the thread that runs DeliveryLayer::update.
    virtual void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) = 0;
};
