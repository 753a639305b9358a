/*
 * Pins the wire layout of the bot client's messages by comparing its builders and its reader with
 * bytes laid out by hand. The helpers assemble server messages byte by byte, and floatAt takes
 * floats back out of built ones, so neither side is checked merely against itself. One test looks
 * at what the builders emit, the next two at what the reader accepts and refuses, and the last at
 * finding the id behind the optional five-byte time prefix. Numbers and floats travel least
 * significant byte first throughout.
 */
#include "tools/bot_client/client_messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace {

// The list holds ints so that 0xFF and 'c' can stand side by side without narrowing errors; the
// cast keeps the low eight bits of each.
std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

void appendFloat(std::vector<std::uint8_t>& bytes, float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    // Shifting upwards puts the lowest byte first: 1.0f has the bits 0x3F800000 and is appended as
    // 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
}

void appendPoint(std::vector<std::uint8_t>& bytes, Vector3 p) {
    appendFloat(bytes, p.x);
    appendFloat(bytes, p.y);
    appendFloat(bytes, p.z);
}

// Undoes appendFloat at a byte offset. The index is unchecked, so offset + 4 must not exceed the
// size; callers assert the size first.
float floatAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return std::bit_cast<float>(bits);
}

// The server's relayed PlayerState: prefix, 34, slot, three vectors, flags (44 bytes).
std::vector<std::uint8_t> relayedState() {
    auto bytes = bytesOf({12, 0x10, 0x20, 0x30, 0x40, 34, 5});
    appendPoint(bytes, {1.5f, -2.0f, 3.25f});
    appendPoint(bytes, {4.0f, 5.0f, 6.0f});
    appendPoint(bytes, {7.0f, 8.0f, 9.0f});
    bytes.push_back(0xA5);
    return bytes;
}

std::vector<std::uint8_t> hurt() {
    // The projectile slot's two low bytes differ, so a reader that swapped them would get 0x0201
    // instead of 0x0102.
    auto bytes = bytesOf({12, 1, 0, 0, 0, 41, 3, 6, 0x02, 0x01, 0, 0, 30, 0, 0, 70, 0});
    appendPoint(bytes, {10.0f, 0.0f, -10.0f});
    return bytes;
}

std::vector<std::uint8_t> fireAnnounced() {
    // 0xFF, 0x03, 0, 0 is 1023 with the low byte first.
    auto bytes = bytesOf({12, 1, 0, 0, 0, 38, 2, 0xFF, 0x03, 0, 0});
    appendPoint(bytes, {1.0f, 2.0f, 3.0f});
    appendPoint(bytes, {0.0f, 0.0f, 1.0f});
    appendFloat(bytes, 0.05f);
    return bytes;
}

}  // namespace

TEST(ClientMessages, playerStateAndFireHaveTheirLayoutWithAndWithoutPrefix) {
    auto state = buildPlayerState(std::nullopt, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 0x5A);
    // 1 id byte, 3 vectors of 12 and 1 flags byte make 38, which puts the vectors at 1, 13 and 25
    // and the flags at 37. ASSERT ends the test here on a wrong size, before anything is indexed.
    ASSERT_EQ(state.size(), 38u);
    EXPECT_EQ(state[0], 34);
    EXPECT_EQ(floatAt(state, 1), 1.0f);
    EXPECT_EQ(floatAt(state, 13), 4.0f);
    EXPECT_EQ(floatAt(state, 25), 7.0f);
    EXPECT_EQ(state[37], 0x5A);

    auto stamped = buildPlayerState(0x04030201u, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 0x5A);
    ASSERT_EQ(stamped.size(), 43u);
    EXPECT_EQ(bytesOf({12, 1, 2, 3, 4}),
              std::vector<std::uint8_t>(stamped.begin(), stamped.begin() + 5));
    // Past the prefix, the stamped message must be the unstamped one byte for byte. This form of
    // std::equal doesn't know where the second range ends and relies on the size asserted above.
    EXPECT_TRUE(std::equal(state.begin(), state.end(), stamped.begin() + 5));

    auto fire = buildFire(7u, {1, 2, 3}, {0, 1, 0}, 0.25f);
    ASSERT_EQ(fire.size(), 34u);
    EXPECT_EQ(fire[5], 38);
    // The origin starts at 6, after prefix and id, so the direction starts at 18, its y is at 22
    // and the reach at 30.
    EXPECT_EQ(floatAt(fire, 6 + 12), 0.0f);
    EXPECT_EQ(floatAt(fire, 6 + 16), 1.0f);
    EXPECT_EQ(floatAt(fire, 30), 0.25f);
    EXPECT_EQ(buildFire(std::nullopt, {}, {}, 1.0f).size(), 29u);
    EXPECT_EQ(buildRespawn(), bytesOf({42}));
}

TEST(ClientMessages, readsEveryServerMessage) {
    // One message object serves all the reads below, so a value left over from an earlier read
    // would show up in a later check.
    ServerMessage m;
    auto state = relayedState();
    ASSERT_TRUE(readServerMessage(state.data(), state.size(), m));
    EXPECT_EQ(m.id, 34);
    EXPECT_EQ(m.timeMs, 0x40302010u);
    EXPECT_EQ(m.slot, 5);
    EXPECT_EQ(m.position, (Vector3{1.5f, -2.0f, 3.25f}));
    EXPECT_EQ(m.stateVector3, (Vector3{7.0f, 8.0f, 9.0f}));
    EXPECT_EQ(m.stateFlags, 0xA5);

    auto h = hurt();
    ASSERT_TRUE(readServerMessage(h.data(), h.size(), m));
    EXPECT_EQ(m.id, 41);
    EXPECT_EQ(m.slot, 3);
    EXPECT_EQ(m.shooter, 6);
    EXPECT_EQ(m.projectileSlot, 0x0102u);
    EXPECT_EQ(m.health, 30);
    EXPECT_FALSE(m.directHit);
    EXPECT_EQ(m.damage, 70);
    EXPECT_EQ(m.blastOffset, (Vector3{10.0f, 0.0f, -10.0f}));

    auto f = fireAnnounced();
    ASSERT_TRUE(readServerMessage(f.data(), f.size(), m));
    EXPECT_EQ(m.shooter, 2);
    EXPECT_EQ(m.projectileSlot, 1023u);
    EXPECT_FLOAT_EQ(m.reach, 0.05f);

    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint8_t id;
        int slot;
        int score;
    };
    // Scores are signed 16-bit values: 0xFE, 0xFF reads as -2. The last case carries no score and
    // follows that -2, so its expected 0 holds only if the reader resets the field.
    const Case cases[] = {
        {bytesOf({39, 4}), 39, 4, 0},
        {bytesOf({37, 2, 0xFF, 0xFF}), 37, 2, -1},  // roster entry with a negative score
        {bytesOf({37, 6, 0, 0, 0}), 37, 6, 0},      // join announcement
        {bytesOf({36, 7, 0, 0, 0}), 36, 7, 0},
        {bytesOf({42, 1}), 42, 1, 0},
        {bytesOf({43, 3, 0xFE, 0xFF}), 43, 3, -2},
        {bytesOf({40, 1, 2, 9, 0, 0, 0, 1}), 40, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        ASSERT_TRUE(readServerMessage(c.bytes.data(), c.bytes.size(), m));
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.slot, c.slot);
        EXPECT_EQ(m.score, c.score);
    }
    // Both kinds share id 37: five bytes must read as a join, four as a roster entry. && runs the
    // read before the flag is looked at.
    EXPECT_TRUE(readServerMessage(cases[2].bytes.data(), 5, m) && m.joinAnnouncement);
    EXPECT_TRUE(readServerMessage(cases[1].bytes.data(), 4, m) && !m.joinAnnouncement);

    auto map = bytesOf({33, 'c', 'a', 'n', 0});
    ASSERT_TRUE(readServerMessage(map.data(), map.size(), m));
    EXPECT_EQ(m.mapName, "can");
}

TEST(ClientMessages, refusesEveryTruncationAndUnknownIds) {
    // Id 37 is not listed because a five-byte join cut by one byte has the length of a roster
    // entry, which is accepted.
    const std::vector<std::vector<std::uint8_t>> messages = {
        relayedState(),
        hurt(),
        fireAnnounced(),
        bytesOf({40, 1, 2, 9, 0, 0, 0, 1}),
        bytesOf({43, 3, 0xFE, 0xFF}),
        bytesOf({36, 7, 0, 0, 0}),
        bytesOf({33, 'a', 0}),
        bytesOf({39, 4}),
        bytesOf({42, 1}),
    };
    ServerMessage m;
    for (const auto& full : messages) {
        for (std::size_t length = 0; length < full.size(); ++length) {
            // A copy of exactly `length` bytes, so a sanitizer catches any read past it.
            std::vector<std::uint8_t> cut(full.begin(),
                                          full.begin() + static_cast<std::ptrdiff_t>(length));
            SCOPED_TRACE(testing::Message() << "id " << int(full[0]) << " length " << length);
            if (full[0] == 37 || length == 0) {
                continue;
            }
            EXPECT_FALSE(readServerMessage(cut.data(), cut.size(), m));
        }
    }
    // Id 7 has a name in messageKindName, yet the reader must refuse it.
    auto unknown = bytesOf({7, 1, 2, 3});
    EXPECT_FALSE(readServerMessage(unknown.data(), unknown.size(), m));
    auto noTerminator = bytesOf({33, 'a', 'b'});
    EXPECT_FALSE(readServerMessage(noTerminator.data(), noTerminator.size(), m));
    // One byte short of the four-byte roster entry.
    auto shortPresent = bytesOf({37, 1, 0});
    EXPECT_FALSE(readServerMessage(shortPresent.data(), shortPresent.size(), m));
}

TEST(ClientMessages, realIdLooksBehindTheTimestampPrefix) {
    auto prefixed = bytesOf({12, 0, 0, 0, 0, 34});
    EXPECT_EQ(realMessageId(prefixed.data(), prefixed.size()), 34);
    // Five bytes hold the prefix alone, so there is no id to report; the sixth byte is the first
    // that could be one.
    EXPECT_EQ(realMessageId(prefixed.data(), 5), std::nullopt);
    EXPECT_EQ(realMessageId(prefixed.data(), 0), std::nullopt);
    auto plain = bytesOf({7});
    EXPECT_EQ(realMessageId(plain.data(), 1), 7);
    EXPECT_EQ(messageKindName(7), "ConnectionListing");
    EXPECT_EQ(messageKindName(41), "PlayerHurt");
    // Ids without a name fall back to their number.
    EXPECT_EQ(messageKindName(11), "id 11");
    EXPECT_EQ(messageKindName(200), "id 200");
}
