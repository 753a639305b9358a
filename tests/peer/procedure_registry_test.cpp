/*
 * Takes remote calls through both ends: writeRemoteCall packs a procedure name and argument bits
 * into a message, and ProcedureRegistry unpacks it and runs the procedure registered under that
 * name. Procedures are plain function pointers without context, so the fixture tests read the
 * outcome from the global lastCall, which SetUp clears before each test. Some messages are built
 * bit by bit instead, to pin the layout or to carry what the writer would refuse. The last test
 * looks names up on one thread while another registers and removes them.
 */
#include "peer/procedure_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bit_buffer.h"

namespace {

// What the last procedure run saw; procedures are plain functions, so they report here.
struct CallRecord {
    int procedure = 0;
    int runs = 0;
    bool hadBytes = false;
    // Starts at -1 because 0 is a real value: a call without arguments reports 0 bits.
    std::int32_t bitLength = -1;
    std::vector<std::uint8_t> bytes;
    PeerAddress caller;
};
CallRecord lastCall;

void record(int procedure, const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    lastCall.procedure = procedure;
    ++lastCall.runs;
    lastCall.hadBytes = bytes != nullptr;
    lastCall.bitLength = bitLength;
    // The arguments are copied because the test looks at them after the procedure has returned.
    // The bit count is rounded up to whole bytes, so 12 bits give (12 + 7) / 8 = 2; a null pointer
    // gives an empty copy.
    lastCall.bytes.assign(bytes, bytes + (bytes != nullptr ? (bitLength + 7) / 8 : 0));
    lastCall.caller = caller;
}
void firstProcedure(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    record(1, bytes, bitLength, caller);
}
void secondProcedure(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    record(2, bytes, bitLength, caller);
}

const PeerAddress Caller{0x0100007F, 40001};

std::vector<std::uint8_t> callBytes(const char* name, const std::uint8_t* arguments,
                                    std::int32_t bitLength, bool rightAligned = true) {
    BitBuffer message;
    if (!writeRemoteCall(message, name, arguments, bitLength, rightAligned)) {
        return {};
    }
    return {message.data(), message.data() + message.bytesUsed()};
}

class ProcedureRegistryTest : public testing::Test {
protected:
    void SetUp() override { lastCall = {}; }

    bool handle(const std::vector<std::uint8_t>& bytes) {
        return registry.handleRemoteCall(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                         Caller);
    }

    ProcedureRegistry registry;
};

}  // namespace

// Compares the writer's output with a message built field by field: the id byte 5, the compressed
// name length, five bits a letter counted from A = 0, the compressed bit count, then the
// arguments. The mixed-case name must yield the same codes as JUMP.
TEST(RemoteCallFormat, jumpWithTwelveArgumentBitsLaysOutAsDocumented) {
    const std::uint8_t arguments[2] = {0xAB, 0x0C};  // 12 bits, right-aligned: 0xAB then 0xC
    BitBuffer message;
    ASSERT_TRUE(writeRemoteCall(message, "jUmP", arguments, 12, true));

    BitBuffer expected;
    expected.writeUint8(5);
    expected.writeCompressed8(4);
    for (const int letter : {9, 20, 12, 15}) {  // J U M P
        const auto code = static_cast<std::uint8_t>(letter);
        expected.writeBits(&code, 5, true);
    }
    expected.writeCompressed32(12);
    expected.writeBits(arguments, 12, true);
    ASSERT_EQ(message.bitsUsed(), expected.bitsUsed());
    EXPECT_EQ(std::vector<std::uint8_t>(message.data(), message.data() + message.bytesUsed()),
              std::vector<std::uint8_t>(expected.data(), expected.data() + expected.bytesUsed()));
}

TEST(RemoteCallFormat, onlyLetterNamesUpTo255CanTravel) {
    struct Case {
        std::string name;
        bool sent;
    };
    // 255 is the greatest length that fits in one byte. An empty name can be written, though no
    // procedure answers to it. In the last name the letter t ends the first hex escape, being no
    // hex digit, so the bytes are 0xC9, t and 0xE9.
    const Case cases[] = {
        {"Jump", true},   {"", true},           {std::string(255, 'q'), true},
        {"Jump2", false}, {"JU_MP", false},     {std::string(256, 'q'), false},
        {"Ju mp", false}, {"\xC9t\xE9", false},
    };
    for (const Case& item : cases) {
        BitBuffer message;
        EXPECT_EQ(writeRemoteCall(message, item.name.c_str(), nullptr, 0, true), item.sent)
            << item.name.size() << " " << item.name.substr(0, 8);
    }
    BitBuffer message;
    EXPECT_FALSE(writeRemoteCall(message, nullptr, nullptr, 0, true));
}

// Both registrations fold to the same name, so their order matters: the second must leave the
// first in place, and a call spelled in lower case must still reach procedure 1.
TEST_F(ProcedureRegistryTest, callRunsTheFirstProcedureRegisteredUnderTheName) {
    registry.registerProcedure("Jump", firstProcedure);
    registry.registerProcedure("JUMP", secondProcedure);

    const std::uint8_t arguments[2] = {0xAB, 0x0C};
    ASSERT_TRUE(handle(callBytes("jump", arguments, 12)));
    EXPECT_EQ(lastCall.procedure, 1);
    EXPECT_EQ(lastCall.bitLength, 12);
    ASSERT_EQ(lastCall.bytes.size(), 2u);
    EXPECT_EQ(lastCall.bytes[0], 0xAB);
    EXPECT_EQ(lastCall.bytes[1] & 0xF0, 0xC0);  // the 12 bits, packed from the top
    EXPECT_EQ(lastCall.caller, Caller);

    // A null argument pointer sends no arguments whatever the count says.
    ASSERT_TRUE(handle(callBytes("Jump", nullptr, 12)));
    EXPECT_FALSE(lastCall.hadBytes);
    EXPECT_EQ(lastCall.bitLength, 0);
    EXPECT_EQ(lastCall.runs, 2);
}

TEST_F(ProcedureRegistryTest, argumentBitsAlignedLeftArriveUnchanged) {
    registry.registerProcedure("Fire", firstProcedure);
    const std::uint8_t arguments[3] = {0x12, 0x34, 0xA0};  // 19 bits, top-aligned
    ASSERT_TRUE(handle(callBytes("fire", arguments, 19, false)));
    ASSERT_EQ(lastCall.bitLength, 19);
    EXPECT_EQ(lastCall.bytes[0], 0x12);
    EXPECT_EQ(lastCall.bytes[1], 0x34);
    // 19 bits are two whole bytes and three bits more, so only the top three bits of the last byte
    // are compared.
    EXPECT_EQ(lastCall.bytes[2] & 0xE0, 0xA0);
}

TEST_F(ProcedureRegistryTest, registrationRulesAndRemoval) {
    registry.registerProcedure(nullptr, firstProcedure);
    registry.registerProcedure("", firstProcedure);
    registry.registerProcedure("Nothing", nullptr);
    registry.registerProcedure(std::string(256, 'a').c_str(), firstProcedure);
    registry.registerProcedure("Save_Game2", firstProcedure);  // storable, never callable
    registry.registerProcedure("Crouch", secondProcedure);
    EXPECT_EQ(registry.find("NOTHING"), nullptr);
    EXPECT_EQ(registry.find(std::string(256, 'A')), nullptr);
    EXPECT_EQ(registry.find("SAVE_GAME2"), firstProcedure);

    registry.unregisterProcedure("Stand");  // never registered
    registry.unregisterProcedure(nullptr);
    EXPECT_EQ(registry.find("CROUCH"), secondProcedure);
    registry.unregisterProcedure("crouch");
    EXPECT_EQ(registry.find("CROUCH"), nullptr);
    EXPECT_FALSE(handle(callBytes("Crouch", nullptr, 0)));
    EXPECT_EQ(lastCall.runs, 0);
}

TEST_F(ProcedureRegistryTest, codesAfterZReadAsTheCharactersThatFollowIt) {
    registry.registerProcedure("x_", firstProcedure);
    BitBuffer message;
    message.writeUint8(5);
    message.writeCompressed8(2);
    // Five bits hold 0 to 31 while the letters use only 0 to 25, so code 30 reads as 'A' + 30 =
    // 95, the underscore. The writer refuses such names, hence the message built by hand.
    for (const int letter : {23, 30}) {  // 'X', '_'
        const auto code = static_cast<std::uint8_t>(letter);
        message.writeBits(&code, 5, true);
    }
    message.writeCompressed32(0);
    EXPECT_TRUE(handle({message.data(), message.data() + message.bytesUsed()}));
    EXPECT_EQ(lastCall.procedure, 1);
}

TEST_F(ProcedureRegistryTest, damagedCallsRunNothing) {
    registry.registerProcedure("Jump", firstProcedure);
    const std::uint8_t arguments[4] = {1, 2, 3, 4};
    const std::vector<std::uint8_t> whole = callBytes("Jump", arguments, 32);
    // The intact call has to run first, or the refusals below could have another cause than the
    // damage.
    ASSERT_TRUE(handle(whole));
    lastCall = {};

    // Every truncation of the call.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        // Even the loss of just the last byte takes argument bits away, so the announced 32 are no
        // longer all there.
        EXPECT_FALSE(handle({whole.begin(), whole.begin() + static_cast<long>(length)})) << length;
    }

    auto withArgumentCount = [](std::uint32_t count, int bitsPresent) {
        BitBuffer message;
        message.writeUint8(5);
        message.writeCompressed8(4);
        for (const int letter : {9, 20, 12, 15}) {
            const auto code = static_cast<std::uint8_t>(letter);
            message.writeBits(&code, 5, true);
        }
        message.writeCompressed32(count);
        for (int bit = 0; bit < bitsPresent; ++bit) {
            message.writeOneBit();
        }
        return std::vector<std::uint8_t>(message.data(), message.data() + message.bytesUsed());
    };
    EXPECT_FALSE(handle(withArgumentCount(64, 40)));           // fewer bits than announced
    EXPECT_FALSE(handle(withArgumentCount(0xFFFFFFFEu, 40)));  // a negative count
    // The largest signed 32-bit count: adding 7 to round it up to bytes would overflow.
    EXPECT_FALSE(handle(withArgumentCount(0x7FFFFFFFu, 40)));
    EXPECT_FALSE(handle(callBytes("Jum", nullptr, 0)));  // unknown name
    EXPECT_FALSE(handle(callBytes("", nullptr, 0)));     // empty name matches nothing
    std::vector<std::uint8_t> wrongId = whole;
    wrongId[0] = 4;
    EXPECT_FALSE(handle(wrongId));
    EXPECT_FALSE(registry.handleRemoteCall(nullptr, 0, Caller));
    EXPECT_EQ(lastCall.runs, 0);

    // Random damage: whatever runs, nothing reads outside the message (the sanitizers check).
    std::mt19937 random(5);
    // The generator's fixed seed repeats the same damage on every run. Sizes go from 0 to three
    // bytes beyond the whole call.
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> damaged = whole;
        damaged.resize(random() % (whole.size() + 4));
        for (auto& byte : damaged) {
            if (random() % 3 == 0) {
                byte = static_cast<std::uint8_t>(random());
            }
        }
        if (!damaged.empty()) {
            // Restoring the id lets the damage reach the parsing that follows the id check.
            damaged[0] = 5;
        }
        // The result is ignored, since damage confined to the argument bits leaves a call that may
        // rightly run.
        handle(damaged);
    }
}

namespace {
std::atomic<int> concurrentRuns{0};
void countingProcedure(const std::uint8_t*, std::int32_t, PeerAddress) {
    ++concurrentRuns;
}
}  // namespace

TEST(ProcedureRegistryConcurrency, lookupsRunWhileAnotherThreadRegisters) {
    concurrentRuns = 0;
    ProcedureRegistry registry;
    registry.registerProcedure("Stay", countingProcedure);
    const std::vector<std::uint8_t> call = callBytes("Stay", nullptr, 0);
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int round = 0; round < 3000; ++round) {
            // The names cycle through NameA to NameZ and never touch Stay, so every lookup of Stay
            // must succeed throughout.
            const std::string name = "Name" + std::string(1, static_cast<char>('A' + round % 26));
            registry.registerProcedure(name.c_str(), countingProcedure);
            registry.unregisterProcedure(name.c_str());
        }
        done = true;
    });
    int calls = 0;
    // The minimum of 100 calls makes sure of some lookups even when the registrar finishes early.
    while (!done || calls < 100) {
        EXPECT_TRUE(
            registry.handleRemoteCall(call.data(), static_cast<std::int32_t>(call.size()), Caller));
        ++calls;
    }
    // The thread holds references to registry and done, so it must be joined before they go out of
    // scope.
    registrar.join();
    EXPECT_EQ(concurrentRuns.load(), calls);
}
