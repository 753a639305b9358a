#pragma once
// Blocks of application memory kept in step between connected systems. Each block is registered
// under a group number (0..255) and, when its group holds more than one, a key. Watched blocks
// are compared with a copy of what was last sent; the changed ones travel together in one
// MemorySyncUpdate, and the receiver writes each record into its block of the same group and key.
//
// MemorySyncUpdate on the wire, in bit order, records back to back without alignment:
//   MessageId 4          8 bits
//   then per block:
//     group              8 bits
//     has key            1 bit
//     key                compressed 16-bit, only with has key
//     size               compressed 16-bit, bytes of content
//     contents           size bytes at the current bit position
//
// Locks: the table's own lock (syncTableLock_) guards the groups. The peer's syncQueueLock is
// taken before it: the peer holds that lock while it applies queued updates here. The lock is
// released around compare functions, so they may call back into the peer.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/lock_ranking.h"
#include "peer/service_callbacks.h"

class BitBuffer;

struct SharedBlock {
    void* block = nullptr;  // the application's memory, never owned here
    // What was last sent, zero-filled at registration; null for a block that only receives.
    // Shared so that a sender examining a copy of this record keeps it alive.
    std::shared_ptr<std::uint8_t[]> lastSent;
    std::uint16_t size = 0;
    std::uint16_t key = NoKey;
    bool watched = false;
    BlockCompare compare = nullptr;  // null: compare the bytes
};

// Blocks in registration order; a group exists only while it holds a block.
using SharedBlockGroup = std::vector<SharedBlock>;

class SharedBlockTable {
public:
    // Refused when the group exists and the key is NoKey or already taken there.
    void registerBlock(std::uint8_t group, void* block, std::uint16_t size, bool watched,
                       BlockCompare compare, std::uint16_t key);
    // With NoKey only when the group holds exactly one block.
    void unregisterBlock(std::uint8_t group, std::uint16_t key);
    void clear();

    // One MemorySyncUpdate holding every watched block that changed since it was last sent,
    // lowest group first, or null when none did. The sent contents become the new last sent
    // copies. The key-less block of a group that holds keyed blocks too goes after every other
    // record: a receiver that reads a key-less record as ambiguous among several blocks ends
    // the message there, and so loses nothing it could have placed. Examining a block that
    // another thread unregisters meanwhile is the caller's fault.
    std::unique_ptr<BitBuffer> collectChanges();

    // Writes one received MemorySyncUpdate into the registered blocks. A key-less record goes
    // to the group's only block, or among several to its key-less block. Stops at the first
    // record that cannot be read or whose group does not exist here; records before it stay
    // applied. Records that find no block (an unknown key, a key-less record for a group of
    // keyed blocks only), and records larger than their block, are skipped whole: a block is
    // never written past its size, nor with a prefix of something bigger.
    void applyUpdate(const std::uint8_t* bytes, std::int32_t byteLength);

    // Present groups and their blocks, for inspection.
    int groupCount() const;
    int blockCount(std::uint8_t group) const;

private:
    enum class Lookup { Found, NextGroup, End };
    // Copies record index of group, and the group's size, under the lock.
    Lookup copyRecord(std::size_t group, std::size_t index, SharedBlock& out,
                      std::size_t& groupSize) const;

    mutable RankedMutex<LockRank::SharedBlockTable> syncTableLock_;
    // Indexed by group number; grows to the highest group used plus one.
    std::vector<std::unique_ptr<SharedBlockGroup>> groups_;
};
