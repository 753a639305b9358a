#pragma once
// Fixed-offset fields of the transport's control messages: integers low byte first, and the raw
// 8-byte form of a PeerAddress (address as stored, in network order; port low byte first; two
// reserved bytes, written as zero and ignored when read).

#include <cstdint>
#include <cstring>

#include "foundation/transport_types.h"

inline std::uint16_t readLe16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t readLe32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

inline void writeLe16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeLe32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline constexpr int RawAddressBytes = 8;

// The address's 4 bytes exactly as held in memory, so network order stays network order.
inline void writeRawAddress(std::uint8_t* bytes, PeerAddress address) {
    std::memcpy(bytes, &address.binaryAddress, 4);
    writeLe16(bytes + 4, address.port);
    bytes[6] = 0;
    bytes[7] = 0;
}

inline PeerAddress readRawAddress(const std::uint8_t* bytes) {
    PeerAddress address;
    std::memcpy(&address.binaryAddress, bytes, 4);
    address.port = readLe16(bytes + 4);
    return address;
}
