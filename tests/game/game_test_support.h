/*
 * Turns game values into the byte vectors that tests feed to the server, and reads values back out
 * of the bytes it sends. Builders and readers share one little-endian layout made with shifts, so
 * it does not depend on the host's byte order. Readers take a byte offset and throw
 * std::out_of_range when the message is too short. TempFile supplies a configuration path for as
 * long as the object lives.
 */
#pragma once
// Builders for what players send, and readers for what the server sends, in the tests' terms.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/transport_types.h"
#include "game/game_messages.h"
#include "game/vector3.h"

using Bytes = std::vector<std::uint8_t>;

// Players share one host value and differ by port alone: n = 3 gives port 50003.
inline PeerAddress playerAddress(int n) {
    return {0x0100007Fu, static_cast<std::uint16_t>(50000 + n)};
}

inline void appendUint32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}
inline void appendFloat(Bytes& out, float value) {
    appendUint32(out, std::bit_cast<std::uint32_t>(value));
}
inline void appendVector3(Bytes& out, Vector3 v) {
    appendFloat(out, v.x);
    appendFloat(out, v.y);
    appendFloat(out, v.z);
}

// The Timestamp prefix and the identifier, or the identifier alone.
inline Bytes messageStart(std::uint8_t id, std::optional<std::uint32_t> timeMs) {
    Bytes out;
    if (timeMs) {
        // With the prefix in front, the identifier moves from offset 0 to offset 5.
        out.push_back(MessageId::Timestamp);
        appendUint32(out, *timeMs);
    }
    out.push_back(id);
    return out;
}

// Plain, this is 38 bytes: the identifier, three vectors of 12 and the flags byte last. Stamped,
// it is 43.
inline Bytes playerStateMessage(const PlayerStateFields& state,
                                std::optional<std::uint32_t> timeMs = std::nullopt) {
    Bytes out = messageStart(GameMessageId::PlayerState, timeMs);
    appendVector3(out, state.position);
    appendVector3(out, state.stateVector2);
    appendVector3(out, state.stateVector3);
    out.push_back(state.stateFlags);
    return out;
}

// 29 bytes plain, 34 stamped; the reach fills the last four.
inline Bytes fireMessage(Vector3 origin, Vector3 direction, float reach,
                         std::optional<std::uint32_t> timeMs = std::nullopt) {
    Bytes out = messageStart(GameMessageId::Fire, timeMs);
    appendVector3(out, origin);
    appendVector3(out, direction);
    appendFloat(out, reach);
    return out;
}

inline std::uint32_t uint32In(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes.at(offset)) |
           static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}
// The bytes FD FF combine to 0xFFFD, which the narrowing cast turns into -3.
inline std::int16_t int16In(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::int16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}
inline Vector3 vector3In(const Bytes& bytes, std::size_t offset) {
    return {std::bit_cast<float>(uint32In(bytes, offset)),
            std::bit_cast<float>(uint32In(bytes, offset + 4)),
            std::bit_cast<float>(uint32In(bytes, offset + 8))};
}

// A file with the given contents under the test's temporary directory, removed afterwards.
class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        static std::atomic<int> counter{0};
        // The process id keeps parallel test processes apart, the counter the files within one
        // process.
        path =
            std::filesystem::path(testing::TempDir()) /
            ("game_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".xml");
        // The unnamed stream closes at the end of this statement, so the contents are written out
        // before anyone opens the path.
        std::ofstream(path) << contents;
    }
    ~TempFile() { std::filesystem::remove(path); }
    // A copy would remove the file while the other object still names it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string name() const { return path.string(); }

private:
    std::filesystem::path path;
};
