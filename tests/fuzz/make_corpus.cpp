// Writes the seed corpora of the fuzz targets: make_fuzz_corpus DIR writes DIR/<target>/NAME for
// every seed, each built by the encoders the system itself uses (delivery layers, the remote-call
// and memory-update writers, the client's game messages, the code trees), so that the fuzzer
// starts from inputs that get past every parser's first checks.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "foundation/bit_buffer.h"
#include "foundation/code_tree.h"
#include "foundation/sha1.h"
#include "fuzz/delivery_fuzz_support.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/peer_fuzz_support.h"
#include "fuzz/token_fuzz_support.h"
#include "fuzz/secure_fuzz_support.h"
#include "game/game_messages.h"
#include "peer/procedure_registry.h"
#include "peer/shared_block_table.h"
#include "tools/bot_client/client_messages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every path written by writeSeed starts here. main sets it from the command line before the first
// seed function runs; left empty, the corpus folders would land in the current directory.
std::filesystem::path corpusRoot;

// Creates the target's folder on first use, and an existing one is no error. Opening with "wb"
// empties a file of the same name, so a second run replaces seeds, but a seed that has been
// renamed leaves its old file behind. A file that can't be opened ends the whole program with
// status 1.
void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path folder = corpusRoot / target;
    std::filesystem::create_directories(folder);
    std::FILE* file = std::fopen((folder / name).c_str(), "wb");
    if (file == nullptr) {
        std::perror((folder / name).c_str());
        std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Copies the bytes out, so the result stays valid after the buffer is gone. Callers rely on this
// when they pass a local or temporary BitBuffer.
Bytes bytesOf(const BitBuffer& buffer) {
    return Bytes(buffer.data(), buffer.data() + buffer.bytesUsed());
}

// With terminated set, a zero byte follows the characters: text("secret", true) is 7 bytes long,
// text("secret") is 6.
Bytes text(const std::string& value, bool terminated = false) {
    Bytes bytes(value.begin(), value.end());
    if (terminated) bytes.push_back(0);
    return bytes;
}

// --- Delivery layer ---

void deliverySeeds() {
    // A fresh sender's first datagrams: every mode, digests, a split message, in-order channels.
    ManualTimeSource time(1000);
    // Both layers read the same clock, so one advanceMs moves sender and receiver together.
    DeliveryLayer sender(time);
    DeliveryLayer receiver(time);
    const DeliveryMode modes[] = {DeliveryMode::BestEffort, DeliveryMode::BestEffortLatest,
                                  DeliveryMode::Guaranteed, DeliveryMode::GuaranteedInOrder,
                                  DeliveryMode::GuaranteedLatest};
    // The five modes get first arguments 9 to 13, so their messages differ, and the number after
    // the mode runs 0, 7, 14, 21, 28. Only the Guaranteed message, at i == 2, has the flag before
    // FuzzMtu set.
    for (int i = 0; i < 5; ++i) {
        sender.queueMessage(patternMessage(9 + i, static_cast<std::uint8_t>(i)),
                            SendPriority::Urgent, modes[i], static_cast<std::uint8_t>(i * 7),
                            i == 2, FuzzMtu);
    }
    sender.queueMessage(patternMessage(1200, 3), SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                        true, FuzzMtu);
    sender.queueMessage(patternMessage(700, 4), SendPriority::Normal,
                        DeliveryMode::GuaranteedInOrder, 5, false, FuzzMtu);
    KeepingSink sink;
    // Everything queued above goes out in this one update; the sink keeps the datagrams so that
    // they can be both saved and handed to the receiver.
    sender.update(sink, FuzzRemote, FuzzMtu);
    int index = 0;
    for (const Datagram& datagram : sink.datagrams) {
        writeSeed("delivery_fresh", "sent_" + std::to_string(index++), datagram);
        // The receiver has to take in each datagram here, otherwise its update below would have
        // nothing to acknowledge and there would be no acks seeds from real traffic.
        receiver.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
    }
    time.advanceMs(500);
    KeepingSink acks;
    receiver.update(acks, FuzzRemote, FuzzMtu);
    index = 0;
    for (const Datagram& datagram : acks.datagrams) {
        writeSeed("delivery_fresh", "acks_" + std::to_string(index++), datagram);
    }
    // The wire examples: an acknowledgement, a Guaranteed byte, an in-order pair, a piece.
    writeSeed("delivery_fresh", "example_ack", {0x05, 0x00, 0x80});
    writeSeed("delivery_fresh", "example_guaranteed", {0x05, 0x00, 0x10, 0x20, 0x00, 0x41});
    writeSeed("delivery_fresh", "example_in_order",
              {0x09, 0x00, 0x18, 0x81, 0xC2, 0x00, 0x00, 0x41, 0x42});
    writeSeed("delivery_fresh", "example_piece",
              {0x03, 0x02, 0x14, 0x04, 0x03, 0x1C, 0x82, 0x00, 0x00, 0x41});

    // What the warm pair would exchange next: resends, new messages and the missing pieces
    // (the sender goes on numbering where the exchange left it), and the receiver's answers.
    WarmPair pair;
    // The warm target calls the same warmUp before it handles its input, so these seeds carry the
    // numbers and pieces its pair is waiting for. After a change to warmUp the corpus has to be
    // generated again, or the seeds no longer fit that state.
    warmUp(pair);
    pair.sender.queueMessage(patternMessage(14, 9), SendPriority::Urgent,
                             DeliveryMode::GuaranteedInOrder, 1, false, FuzzMtu);
    pair.sender.queueMessage(patternMessage(900, 8), SendPriority::Urgent, DeliveryMode::Guaranteed,
                             2, true, FuzzMtu);
    pair.sender.queueMessage(patternMessage(5, 7), SendPriority::Urgent,
                             DeliveryMode::GuaranteedLatest, 3, false, FuzzMtu);
    // The same step of 1500 ms that the warm target takes for its resends, so the update below
    // sends old unacknowledged messages along with the three new ones.
    pair.time.advanceMs(1500);
    KeepingSink next;
    pair.sender.update(next, FuzzRemote, FuzzMtu);
    index = 0;
    for (const Datagram& datagram : next.datagrams) {
        writeSeed("delivery_warm", "sent_" + std::to_string(index++), datagram);
        // As with the fresh pair, the receiver must see what was sent before its own update can
        // produce the answers saved as acks seeds.
        pair.receiver.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
    }
    pair.time.advanceMs(500);
    KeepingSink answers;
    pair.receiver.update(answers, FuzzRemote, FuzzMtu);
    index = 0;
    for (const Datagram& datagram : answers.datagrams) {
        writeSeed("delivery_warm", "acks_" + std::to_string(index++), datagram);
    }
}

// --- Transport messages ---

Bytes remoteCall(const char* name, const Bytes& arguments, int bitCount) {
    // The argument length is counted in bits and passed apart from the bytes, so the caller must
    // supply enough bytes: {0xAB, 0xCD} with 12 sends one and a half of them, and 100 bits need 13
    // bytes. An empty list goes in as a null pointer with a bit count of 0.
    BitBuffer message;
    writeRemoteCall(message, name, arguments.empty() ? nullptr : arguments.data(), bitCount, false);
    return bytesOf(message);
}

// Memory updates as the peer's own writer makes them, for the blocks the targets register.
Bytes memoryUpdate(std::uint8_t group, std::uint16_t key, std::uint16_t size, std::uint8_t fill) {
    // The block is declared before the table that keeps a pointer into it, so it outlives the
    // table, and it must not be resized after registerBlock.
    std::vector<std::uint8_t> block(size, 0);
    SharedBlockTable table;
    table.registerBlock(group, block.data(), size, true, nullptr, key);
    // The block is registered while it is all zeros and changed only afterwards, which is what
    // gives collectChanges something to report. For the same reason fill must not be 0, as the
    // block would then be unchanged.
    std::fill(block.begin(), block.end(), fill);
    std::unique_ptr<BitBuffer> update = table.collectChanges();
    return bytesOf(*update);
}

// Changes one byte in each of two blocks, one without a key in group 0 and one with key 1 in group
// 2, so that a single update carries two records.
Bytes twoBlockUpdate() {
    std::uint8_t single[16] = {};
    std::uint8_t keyed[4] = {};
    SharedBlockTable table;
    table.registerBlock(0, single, sizeof single, true, nullptr, NoKey);
    table.registerBlock(2, keyed, sizeof keyed, true, nullptr, 1);
    single[3] = 9;
    keyed[0] = 7;
    // The update returned by collectChanges is a temporary that lives to the end of this
    // statement, long enough for bytesOf to copy it.
    return bytesOf(*table.collectChanges());
}

// The group of a key-less block and a keyed one beside it, both changed: the key-less record last.
Bytes mixedGroupUpdate() {
    std::uint8_t single[16] = {};
    std::uint8_t beside[8] = {};
    std::uint8_t keyed[4] = {};
    SharedBlockTable table;
    table.registerBlock(0, single, sizeof single, true, nullptr, NoKey);
    table.registerBlock(0, beside, sizeof beside, true, nullptr, 5);
    table.registerBlock(2, keyed, sizeof keyed, true, nullptr, 1);
    // The values 1, 2 and 3 differ so that the three blocks can be told apart in the finished
    // seed.
    single[0] = 1;
    beside[0] = 2;
    keyed[0] = 3;
    return bytesOf(*table.collectChanges());
}

// Puts five bytes in front of the message: the Timestamp id and the time, low byte first.
// withTimestamp(5, {StaticData, 9}) gives Timestamp, 5, 0, 0, 0, StaticData, 9.
Bytes withTimestamp(std::uint32_t timeMs, const Bytes& message) {
    Bytes prefixed = {MessageId::Timestamp, static_cast<std::uint8_t>(timeMs),
                      static_cast<std::uint8_t>(timeMs >> 8),
                      static_cast<std::uint8_t>(timeMs >> 16),
                      static_cast<std::uint8_t>(timeMs >> 24)};
    prefixed.insert(prefixed.end(), message.begin(), message.end());
    return prefixed;
}

Bytes newConnection() {
    return {MessageId::NewConnection, 127, 0, 0, 1, 0x3C, 0xBA, 0, 0};
}

// Writes the id and then both times as four bytes each, low byte first, 9 bytes in all. A sent
// time of 999000 is 0x000F3E58 and becomes 58 3E 0F 00. The seed ping_of_other_length is built by
// hand because this function can't make a shorter one.
Bytes ping(std::uint8_t id, std::uint32_t sent, std::uint32_t answered) {
    Bytes message = {id};
    for (std::uint32_t value : {sent, answered}) {
        for (int shift = 0; shift < 32; shift += 8) {
            message.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return message;
}

// A Guaranteed envelope whose digest does not match its data.
Bytes tamperedDatagram(std::uint16_t number) {
    Envelope envelope;
    envelope.number = number;
    envelope.mode = DeliveryMode::Guaranteed;
    envelope.hasDigest = true;
    // The length is in bits and has to agree with the 4 bytes allocated below, so that the digest
    // is the only thing wrong with the envelope.
    envelope.bitLength = 8 * 4;
    envelope.data = std::make_unique<std::uint8_t[]>(4);
    const std::uint8_t data[4] = {40, 1, 2, 3};
    std::copy(data, data + 4, envelope.data.get());
    computeDigest(data, 4, envelope.digest);
    // The digest is first computed correctly and then has its first byte inverted. That flips all
    // eight bits, so the result differs from the right digest whatever the data is.
    envelope.digest[0] ^= 0xFF;
    BitBuffer datagram;
    writeEnvelope(datagram, envelope);
    return bytesOf(datagram);
}

// Record tags of playConnected.
std::uint8_t messageTag(DeliveryMode mode, std::uint8_t channel = 0) {
    // The low two bits of a tag tell the kind of record, and 0 there means a message. The mode
    // sits in bits 2 to 4 and the channel in bits 5 to 7, so only channels 0 to 7 fit; the cast
    // drops anything higher. Channel 3 adds 0x60.
    return static_cast<std::uint8_t>((static_cast<int>(mode) << 2) | (channel << 5));
}
// Kind 1 in the low two bits: the bytes are a bare datagram, with no mode or channel in the tag.
constexpr std::uint8_t RawFromClient = 1;
constexpr std::uint8_t ClockTag = 2;
// Kind 3 in the low two bits, with the client's number in the six bits above: rawFrom(2) is 11 and
// rawFrom(3) is 15. Numbers over 63 would not fit.
std::uint8_t rawFrom(int client) {
    return static_cast<std::uint8_t>(3 | (client << 2));
}

// Low byte first, the order in which recordNumber reads a record back: 6000 is 0x1770 and becomes
// 70 17 00 00.
Bytes number32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Collects the named inputs first and writes them at the end, because the same set goes into two
// corpora, peer_connected and server_peer. A change to the record tags therefore concerns both
// targets.
void connectedSeeds() {
    const auto guaranteed = messageTag(DeliveryMode::Guaranteed);
    const auto bestEffort = messageTag(DeliveryMode::BestEffort);
    std::vector<std::pair<std::string, Bytes>> seeds;
    // Joins the records into one input in the order listed, which is the order in which
    // FuzzRecordReader hands them out again.
    const auto seed = [&seeds](const std::string& name,
                               std::initializer_list<std::pair<std::uint8_t, Bytes>> records) {
        Bytes input;
        for (const auto& [tag, bytes] : records) appendRecord(input, tag, bytes);
        seeds.emplace_back(name, input);
    };
    seed("announce", {{guaranteed, newConnection()}});
    seed("pings", {{bestEffort, ping(MessageId::PingRequest, 999000, 0)},
                   {bestEffort, ping(MessageId::PingReply, 999990, 1000500)},
                   {bestEffort, ping(MessageId::PingReply, 999995, 1000400)}});
    seed("ping_of_other_length", {{bestEffort, Bytes{MessageId::PingRequest, 1, 2}}});
    seed("static_data", {{guaranteed, Bytes{MessageId::StaticData, 'h', 'e', 'l', 'l', 'o'}},
                         {guaranteed, Bytes{MessageId::StaticDataRequest}}});
    seed("leave_with_static_data", {{guaranteed, newConnection()},
                                    {guaranteed, Bytes{MessageId::StaticData, 1, 2, 3}},
                                    {bestEffort, Bytes{MessageId::LeaveNotice}}});
    seed("leave", {{bestEffort, Bytes{MessageId::LeaveNotice}}});
    seed("remote_calls", {{guaranteed, remoteCall("jump", {0xAB, 0xCD}, 12)},
                          {guaranteed, remoteCall("jump", {}, 0)},
                          {guaranteed, remoteCall("unknown", {1}, 8)}});
    // The first two updates hold one block each and the third holds two. The last record is just
    // the id and one more byte, far shorter than what the writer produces.
    seed("memory_updates",
         {{messageTag(DeliveryMode::GuaranteedInOrder), memoryUpdate(0, NoKey, 16, 0x11)},
          {messageTag(DeliveryMode::GuaranteedInOrder), memoryUpdate(1, 5, 40, 0x22)},
          {messageTag(DeliveryMode::GuaranteedInOrder), twoBlockUpdate()},
          {guaranteed, Bytes{MessageId::MemorySyncUpdate, 0}}});
    // Timestamps come in three forms here: within the game messages' own builders, put in front of
    // another message by withTimestamp, and cut off after two of their four bytes.
    seed("timestamped_game_messages",
         {{guaranteed, newConnection()},
          {bestEffort, buildPlayerState(999000, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 1)},
          {bestEffort, buildFire(999100, {0, 0, 0}, {1, 0, 0}, 0.5f)},
          {guaranteed, withTimestamp(5, Bytes{MessageId::StaticData, 9})},
          {guaranteed, Bytes{MessageId::Timestamp, 1, 2}}});
    // The first two messages share channel 3 but differ in mode, while the in-order one has
    // channel 7 to itself.
    seed("latest_and_in_order", {{messageTag(DeliveryMode::BestEffortLatest, 3), Bytes{50, 1}},
                                 {messageTag(DeliveryMode::GuaranteedLatest, 3), Bytes{50, 2}},
                                 {messageTag(DeliveryMode::GuaranteedInOrder, 7), Bytes{50, 3}}});
    // The clock moves on by 6000 between the announcement and the new join request. The next seed
    // sends the same request with no time passing before it.
    seed("rejoin_after_silence", {{guaranteed, newConnection()},
                                  {ClockTag, number32(6000)},
                                  {RawFromClient, Bytes{MessageId::JoinRequest}},
                                  {bestEffort, Bytes{60, 1}}});
    seed("join_request_too_soon", {{RawFromClient, Bytes{MessageId::JoinRequest}}});
    seed("tampered", {{RawFromClient, tamperedDatagram(3)}});
    seed("silence_until_lost",
         {{guaranteed, newConnection()}, {ClockTag, number32(25000)}, {ClockTag, number32(25000)}});
    // Raw records hold whole datagrams, so the announcement from client 2 has to be wrapped in an
    // envelope here, whereas a record with a message tag carries the bare message. Client 3 sends
    // an acceptance without having joined.
    seed("other_clients",
         {{rawFrom(2), Bytes{MessageId::JoinRequest}},
          {rawFrom(2), envelopeDatagram(0, DeliveryMode::Guaranteed, 0, 0, newConnection())},
          {rawFrom(3), Bytes{MessageId::JoinAccepted, 1, 2}}});
    for (const auto& [name, input] : seeds) {
        writeSeed("peer_connected", name, input);
        writeSeed("server_peer", name, input);
    }
}

// The tags differ from those of the connected seeds although the low two bits again hold the kind:
// 1 stands for asking a client here and for a raw datagram there. Inputs can't be moved between
// the two corpora.
void strangerSeeds() {
    // Record tags of the stranger target.
    constexpr std::uint8_t Password = 0;
    const auto ask = [](int client) { return static_cast<std::uint8_t>(1 | (client << 2)); };
    constexpr std::uint8_t Clock = 2;
    const auto from = [](int client) { return static_cast<std::uint8_t>(3 | (client << 2)); };
    const auto seed = [](const std::string& name,
                         std::initializer_list<std::pair<std::uint8_t, Bytes>> records) {
        Bytes input;
        for (const auto& [tag, bytes] : records) appendRecord(input, tag, bytes);
        writeSeed("peer_stranger", name, input);
    };
    // The id is followed by the password and its closing zero, 8 bytes in all. The Password
    // records use the same terminated text, so the two match byte for byte.
    Bytes secretJoin = {MessageId::JoinRequest};
    const Bytes secret = text("secret", true);
    secretJoin.insert(secretJoin.end(), secret.begin(), secret.end());
    // The address bytes 127, 0, 0, 1 come after the pair 0x3C, 0xBA, while newConnection has them
    // before it, so neither message can be made by copying from the other.
    const Bytes accepted = {MessageId::JoinAccepted, 0x3C, 0xBA, 127, 0, 0, 1, 0x10, 0x27, 0, 0};
    seed("join", {{from(0), Bytes{MessageId::JoinRequest}}});
    seed("join_with_password", {{Password, secret}, {from(1), secretJoin}});
    // The password sent is one letter with no closing zero, so it is both wrong and unterminated.
    seed("wrong_password", {{Password, secret}, {from(1), Bytes{MessageId::JoinRequest, 's'}}});
    seed("password_without_one", {{from(2), secretJoin}});
    // This seed and the next two send the same acceptance and differ in what comes before it: a
    // request to that client, nothing at all, or a request followed by 11000 on the clock.
    seed("accepted_after_asking", {{ask(1), Bytes{}}, {from(1), accepted}});
    seed("accepted_unasked", {{from(2), accepted}});
    seed("accepted_too_late", {{ask(3), secret}, {Clock, number32(11000)}, {from(3), accepted}});
    seed("refusals", {{from(0), Bytes{MessageId::NoFreeSlots}},
                      {from(0), Bytes{MessageId::LeaveNotice}},
                      {from(0), Bytes{MessageId::WrongPassword}}});
    seed("join_then_talk",
         {{from(0), Bytes{MessageId::JoinRequest}},
          {from(0), envelopeDatagram(0, DeliveryMode::Guaranteed, 0, 0, newConnection())},
          {from(0), envelopeDatagram(1, DeliveryMode::BestEffort, 0, 0,
                                     ping(MessageId::PingRequest, 5, 0))}});
    seed("rejoin", {{from(1), Bytes{MessageId::JoinRequest}},
                    {Clock, number32(6000)},
                    {from(1), Bytes{MessageId::JoinRequest}}});
    // Four clients join before this side asks client 0 and gets an acceptance from it, so the
    // request is made by a peer that has already had four join requests.
    seed("all_slots", {{from(0), Bytes{MessageId::JoinRequest}},
                       {from(1), Bytes{MessageId::JoinRequest}},
                       {from(2), Bytes{MessageId::JoinRequest}},
                       {from(3), Bytes{MessageId::JoinRequest}},
                       {ask(0), Bytes{}},
                       {from(0), accepted}});
    // A record without bytes still has its three-byte header, so the reader returns it as an empty
    // datagram instead of skipping it: the input starts with 3, 0, 0.
    seed("empty_and_single", {{from(0), Bytes{}}, {from(0), Bytes{0}}});
}

// --- Peer services ---

void serviceSeeds() {
    writeSeed("remote_call", "jump_no_arguments", remoteCall("jump", {}, 0));
    // The same name as in the other seeds but in capitals, which brings the comparison of names by
    // case into play.
    writeSeed("remote_call", "jump_12_bits", remoteCall("JUMP", {0xAB, 0xC0}, 12));
    // 13 bytes hold 104 bits, of which 100 are sent, so the arguments don't end on a byte
    // boundary.
    writeSeed("remote_call", "a_100_bits", remoteCall("a", Bytes(13, 0x5A), 100));
    writeSeed("remote_call", "longest_name",
              remoteCall(std::string(kMaxProcedureNameLength, 'z').c_str(), {1, 2, 3}, 24));
    writeSeed("remote_call", "unknown", remoteCall("nobody", {}, 0));
    writeSeed("remote_call", "empty_name", remoteCall("", {}, 0));
    Bytes cut = remoteCall("jump", Bytes(8, 0xFF), 64);
    // The arguments alone take 8 bytes, so cutting 4 always leaves a message. Its header still
    // announces 64 bits, of which only about half are there.
    cut.resize(cut.size() - 4);
    writeSeed("remote_call", "arguments_cut_short", cut);

    writeSeed("shared_block", "single", memoryUpdate(0, NoKey, 16, 0x11));
    writeSeed("shared_block", "keyed_small", memoryUpdate(2, 1, 4, 0x22));
    // Key 700 and size 300 are both above 255, so neither fits into a single byte.
    writeSeed("shared_block", "keyed_large", memoryUpdate(2, 700, 300, 0x33));
    writeSeed("shared_block", "receive_only", memoryUpdate(7, NoKey, 64, 0x44));
    writeSeed("shared_block", "unknown_group", memoryUpdate(5, NoKey, 8, 0x55));
    writeSeed("shared_block", "unknown_key", memoryUpdate(2, 9, 4, 0x66));
    // Group 0 is the key-less block that the other seeds update with 16 bytes; this one brings 40.
    writeSeed("shared_block", "larger_than_block", memoryUpdate(0, NoKey, 40, 0x77));
    writeSeed("shared_block", "two_records", twoBlockUpdate());
    writeSeed("shared_block", "mixed_group", mixedGroupUpdate());
}

// --- Compression ---

void compressionSeeds() {
    const std::string sample = "The quick brown fox, player 3, fired at 12.5 0.0 -7.25";
    for (int kind = 0; kind < 4; ++kind) {
        // Starts from zeros for each kind, and kind 0 leaves it so: every byte value then has a
        // count of 0.
        std::array<std::uint32_t, CodeTree::ByteValueCount> table{};
        if (kind == 1) {
            table[97] = 1000;
            table[98] = 500;
            table[0] = 300;
        } else if (kind == 2) {
            // Each count is larger than all those before it together (1 + 2 + 4 is 7, the next is
            // 8), and the last, 1u << 31, is the highest power of two that 32 bits hold. Only
            // values 0 to 31 get a count, while the sample text has none of them.
            for (int i = 0; i < 32; ++i) table[static_cast<std::size_t>(i)] = 1u << i;
        }
        // Kind 3's table is the message's own byte counts, which the target works out itself.
        const Bytes plain = kind == 1 ? Bytes{97, 97, 98, 0, 97, 97, 97, 98} : text(sample);
        // Kind 1 needs a message of its own, made up of just the three byte values its table
        // counts: 97, 98 and 0.
        if (kind == 3) {
            for (std::uint8_t byte : plain) ++table[byte];
        }
        CodeTree tree;
        tree.build(table.data());
        BitBuffer encoded;
        tree.encode(plain.data(), static_cast<int>(plain.size()), encoded);
        // Both inputs start with the kind, which selects the table, and a second byte that is 0
        // before encoded data and 3 before plain data.
        Bytes input = {static_cast<std::uint8_t>(kind), 0};
        const Bytes coded = bytesOf(encoded);
        input.insert(input.end(), coded.begin(), coded.end());
        writeSeed("compressed_message", "encoded_" + std::to_string(kind), input);
        Bytes raw = {static_cast<std::uint8_t>(kind), 3};
        raw.insert(raw.end(), plain.begin(), plain.end());
        writeSeed("compressed_message", "plain_" + std::to_string(kind), raw);
    }
}

// --- Game ---

void gameSeeds() {
    // This tag is for passing time. The other tags in these inputs are the numbers of the players
    // that send the message, 0 to 9.
    constexpr std::uint8_t Pass = 0xF0;
    const auto seed = [](const std::string& name,
                         std::initializer_list<std::pair<std::uint8_t, Bytes>> records) {
        Bytes input;
        for (const auto& [tag, bytes] : records) appendRecord(input, tag, bytes);
        writeSeed("match_server", name, input);
    };
    const Bytes join = {MessageId::NewConnection};
    const Bytes state = buildPlayerState(std::nullopt, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, 3);
    const Bytes stamped = buildPlayerState(900, {10, 0, 0}, {1, 1, 1}, {2, 2, 2}, 3);
    seed("join_and_move", {{0, join}, {1, join}, {0, state}, {1, stamped}, {Pass, number32(10)}});
    // Player 1 stands at (5, 0, 0), on the line of both shots, which start at the origin and go
    // along (1, 0, 0). The first shot has no timestamp and the second is stamped 800; the time
    // records give each of them room to play out.
    seed("fire_and_hit", {{0, join},
                          {1, join},
                          {1, buildPlayerState(std::nullopt, {5, 0, 0}, {}, {}, 0)},
                          {0, buildFire(std::nullopt, {0, 0, 0}, {1, 0, 0}, 0.01f)},
                          {Pass, number32(50)},
                          {Pass, number32(500)},
                          {0, buildFire(800, {0, 0, 0}, {1, 0, 0}, 0.01f)},
                          {Pass, number32(4000)}});
    seed("respawn", {{0, join}, {0, buildRespawn()}, {0, withTimestamp(7, buildRespawn())}});
    // Player 9 never joins, so its PortUnreachable comes from a sender the match doesn't know.
    seed("leave_and_rejoin", {{0, join},
                              {0, Bytes{MessageId::Rejoined}},
                              {0, Bytes{MessageId::LeaveNotice}},
                              {1, join},
                              {1, Bytes{MessageId::ConnectionDropped}},
                              {9, Bytes{MessageId::PortUnreachable}}});
    // Nine players join, numbered 0 to 8, and the last of them then sends a state as if it had a
    // place.
    seed("full_house", {{0, join},
                        {1, join},
                        {2, join},
                        {3, join},
                        {4, join},
                        {5, join},
                        {6, join},
                        {7, join},
                        {8, join},
                        {8, state}});
    // Among these are a timestamp wrapped around a message of id 99, a timestamp with one of its
    // four bytes, and a state from player 2, who has not joined.
    seed("ignored_and_unknown", {{0, join},
                                 {0, Bytes{35, 1, 2}},
                                 {0, Bytes{33}},
                                 {0, Bytes{MessageId::Timestamp, 0, 0, 0, 0, 99}},
                                 {0, Bytes{MessageId::Timestamp, 0}},
                                 {2, state}});
    seed("short_messages", {{0, join}, {0, Bytes{34, 1, 2}}, {0, Bytes{38}}, {0, Bytes{}}});
}

void configSeeds() {
    writeSeed("server_config", "shipped",
              text("<?xml version=\"1.0\"?>\n<server>\n  <map>canyon</map>\n  <port>47800</port>\n"
                   "</server>\n"));
    // 70000 is above 65535, the highest port number, and there are two map elements to choose
    // between.
    writeSeed("server_config", "two_maps_wide_port",
              text("<server><map>first</map><map>second</map><port>70000</port></server>"));
    writeSeed("server_config", "empty_elements", text("<server><map/><port></port></server>"));
    writeSeed("server_config", "other_root", text("<config><map>x</map></config>"));
    writeSeed("server_config", "nested_and_siblings",
              text("<server><group><map>deep</map></group><port>-5</port></server>"));
    // Once the entities are replaced, the map's text is mesa&x, put together from an entity
    // declared in the document, a built-in one and a CDATA section. The port has a space before
    // its digits and letters after them.
    writeSeed("server_config", "entities_and_cdata",
              text("<!DOCTYPE server [<!ENTITY m \"mesa\">]><server><map>&m;&amp;<![CDATA[x]]>"
                   "</map><port> 12abc</port></server>"));
    writeSeed("server_config", "not_xml", text("server map canyon"));
    writeSeed("server_config", "operations",
              text("<server><map>canyon</map><port>47800</port><status>0.0.0.0:8080</status>"
                   "<shutdownWhenEmpty> true </shutdownWhenEmpty><timing>responsive</timing>"
                   "</server>"));
    writeSeed("server_config", "operations_refused",
              text("<server><status>[::1]:99999</status><shutdownWhenEmpty>yes"
                   "</shutdownWhenEmpty><timing>fast</timing></server>"));
    // Just over the bound on text once entity references are replaced: 1000 references to a
    // 300-letter entity.
    std::string references;
    // The references take 3000 bytes in the file but stand for 300,000 letters. Should the bound
    // on the text be raised, either this count or the entity's length has to grow with it.
    for (int i = 0; i < 1000; ++i) {
        references += "&e;";
    }
    writeSeed("server_config", "entity_references_past_the_bound",
              text("<!DOCTYPE server [<!ENTITY e \"" + std::string(300, 'x') +
                   "\">]><server><port>1</port><map>" + references + "</map></server>"));
}

// --- Secure packets ---

void securePacketSeeds() {
    std::array<std::uint8_t, RequestNonceBytes> nonce{};
    nonce.fill(0x42);
    std::array<std::uint8_t, RequestSealedBytes> sealedToken{};
    for (std::size_t i = 0; i < sealedToken.size(); ++i) {
        // Filler that wraps at 256 (i = 20 gives 260, stored as 4), not a token that was ever
        // sealed. These seeds have the layout of a request, but their token can't be opened.
        sealedToken[i] = static_cast<std::uint8_t>(i * 13);
    }
    Bytes request(RequestBytes);
    writeRequest(FuzzProtocol, 2'000'000'000, nonce, sealedToken, request);
    writeSeed("secure_request", "request", request);
    Bytes foreign(RequestBytes);
    // Everything but the protocol number equals the first request, so that number alone sets the
    // two apart.
    writeRequest(FuzzProtocol + 1, 2'000'000'000, nonce, sealedToken, foreign);
    writeSeed("secure_request", "other_protocol", foreign);

    const auto pattern = [](std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
        return bytes;
    };
    // The packet is sized for the body plus the overhead before sealing. sealPacket runs first, as
    // the argument of resize, and the length it returns then trims the vector to what was written.
    const auto sealed = [](PacketKind kind, const Bytes& body, std::uint64_t sequence) {
        Bytes packet(body.size() + PacketOverheadBytes);
        packet.resize(
            sealPacket(kind, sequence, body, FuzzClientToServerKey, FuzzProtocol, packet));
        return packet;
    };
    writeSeed("secure_packet", "payload_100", sealed(PacketKind::Payload, pattern(100, 1), 7));
    writeSeed("secure_packet", "payload_1", sealed(PacketKind::Payload, pattern(1, 2), 0));
    writeSeed("secure_packet", "keep_alive", sealed(PacketKind::KeepAlive, {}, 8));
    writeSeed("secure_packet", "disconnect", sealed(PacketKind::Disconnect, {}, 9));
    writeSeed("secure_packet", "path_challenge",
              sealed(PacketKind::PathChallenge, pattern(8, 3), 10));
    writeSeed("secure_packet", "path_response",
              sealed(PacketKind::PathResponse, pattern(8, 4), 11));

    for (const std::uint16_t userData : {std::uint16_t{0}, std::uint16_t{256}}) {
        const SealedChallengeToken token = fuzzSealedChallengeToken(userData);
        const std::string suffix = "_user_data_" + std::to_string(userData);
        // One byte more than the packet needs: the first tells the target which form follows, and
        // subspan(1) keeps writeChallenge clear of it. The forms are 0 for a packet, 1 for a
        // sealed token and 2 for a plaintext token.
        Bytes challenge(1 + ChallengeBytes);
        challenge[0] = 0;  // a whole packet
        writeChallenge(5, FuzzChallengeSequence, token, FuzzServerToClientKey, FuzzProtocol,
                       std::span<std::uint8_t>(challenge).subspan(1));
        writeSeed("secure_challenge", "packet" + suffix, challenge);
        Bytes sealedOnly = {1};  // a sealed token after its challenge sequence
        for (int i = 0; i < 8; ++i) {
            // The sequence goes out as eight bytes, low byte first, ahead of the token that was
            // sealed with it.
            sealedOnly.push_back(static_cast<std::uint8_t>(FuzzChallengeSequence >> (8 * i)));
        }
        sealedOnly.insert(sealedOnly.end(), token.begin(), token.end());
        writeSeed("secure_challenge", "token" + suffix, sealedOnly);

        Bytes response(ResponseBytes);
        writeResponse(FuzzChallengeSequence, token, FuzzClientToServerKey, FuzzProtocol, response);
        writeSeed("secure_response", "response" + suffix, response);
    }
    // A token's plaintext, sealed by the target: user data of 5 bytes, and a length past the end.
    for (const std::uint16_t length : {std::uint16_t{5}, std::uint16_t{257}}) {
        Bytes plain = {2};
        for (int i = 0; i < 8; ++i) {
            plain.push_back(static_cast<std::uint8_t>(FuzzChallengeSequence >> (8 * i)));
        }
        const std::size_t start = plain.size();
        plain.resize(start + ChallengeTokenBytes, 0x11);
        // The length of the user data sits at bytes 114 and 115 of the token, low byte first, so
        // 257 is stored as 1, 1. It is counted from start because the form byte and the sequence
        // take the first 9 bytes. If the token's layout changes, these offsets must follow.
        plain[start + 114] = static_cast<std::uint8_t>(length);
        plain[start + 115] = static_cast<std::uint8_t>(length >> 8);
        writeSeed("secure_challenge", "plain_user_data_" + std::to_string(length), plain);
    }
}

}  // namespace

// --- Connect tokens ---

void tokenSeeds() {
    // Tokens this server opens, of each shape: one server and none, many and the most user data.
    const struct {
        const char* name;
        std::size_t servers;
        std::size_t userData;
    } shapes[] = {{"one_server", 1, 0}, {"some_user_data", 3, 40}, {"largest", MaxServers, 256}};
    std::uint8_t nonceByte = 1;
    for (const auto& shape : shapes) {
        ConnectTokenData data;
        data.protocolId = FuzzTokenProtocol;
        // The token is valid from 10 before FuzzTokenNow to 290 after it, so it is neither too new
        // nor expired at the target's fixed time.
        data.createdAt = FuzzTokenNow - 10;
        data.expiresAt = FuzzTokenNow + 290;
        data.timeoutSeconds = 10;
        data.servers.push_back(FuzzTokenServer);
        // Starts at 1 because FuzzTokenServer is already in the list. The others differ in the top
        // byte of the address and in the port: i = 1 gives 0x0200000A and 40001, i = 2 gives
        // 0x0300000A and 40002.
        for (std::size_t i = 1; i < shape.servers; ++i) {
            data.servers.push_back(PeerAddress{0x0100000Au + static_cast<std::uint32_t>(i << 24),
                                               static_cast<std::uint16_t>(40000 + i)});
        }
        data.clientId = 1000 + shape.servers;
        data.clientToServerKey.fill(0x11);
        data.serverToClientKey.fill(0x22);
        data.userData.assign(shape.userData, 'u');
        TokenNonce nonce;
        // A fixed nonce instead of a random one makes each run write the same tokens. It goes up
        // by one per token, as all of them are sealed with the same key.
        nonce.fill(nonceByte++);
        Bytes token;
        mintTokenWithNonce(data, fuzzTokenKey(), nonce, token);
        writeSeed("connect_token", shape.name, token);
    }
}

// Returns 2 for a wrong number of arguments, while a seed file that can't be opened ends the
// program with 1. The seed functions share nothing but corpusRoot, so they can run in any order
// once it is set.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
        return 2;
    }
    corpusRoot = argv[1];
    deliverySeeds();
    connectedSeeds();
    strangerSeeds();
    serviceSeeds();
    compressionSeeds();
    gameSeeds();
    configSeeds();
    tokenSeeds();
    securePacketSeeds();
    return 0;
}
