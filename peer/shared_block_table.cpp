#include "peer/shared_block_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/bit_buffer.h"
#include "foundation/transport_types.h"

namespace {

// applyUpdate reads the fields in this same order, so the two must change together. The size lets
// a receiver step over a record it cannot place.
void writeRecord(BitBuffer& message, std::uint8_t group, const SharedBlock& record) {
    message.writeUint8(group);
    message.writeBool(record.key != NoKey);
    if (record.key != NoKey) {
        message.writeCompressed16(record.key);
    }
    message.writeCompressed16(record.size);
    message.writeBytes(record.block, record.size);
}

// Needs lastSent, which only watched blocks have, so collectChanges tests watched first. A compare
// function returns true for "changed" and gets the live block before the copy.
bool hasChanged(const SharedBlock& record) {
    if (record.compare != nullptr) {
        return record.compare(record.block, record.lastSent.get());
    }
    return std::memcmp(record.block, record.lastSent.get(), record.size) != 0;
}

}  // namespace

void SharedBlockTable::registerBlock(std::uint8_t group, void* block, std::uint16_t size,
                                     bool watched, BlockCompare compare, std::uint16_t key) {
    SharedBlock record;
    record.block = block;
    record.size = size;
    record.key = key;
    record.watched = watched;
    record.compare = compare;
    if (watched) {
        record.lastSent = std::make_shared<std::uint8_t[]>(size);  // zero-filled
    }

    // Checking and appending under one hold: two registrations of one key never both succeed.
    const std::lock_guard guard(syncTableLock_);
    if (group < groups_.size() && groups_[group] != nullptr) {
        SharedBlockGroup& blocks = *groups_[group];
        const bool keyTaken =
            std::any_of(blocks.begin(), blocks.end(),
                        [key](const SharedBlock& other) { return other.key == key; });
        if (key == NoKey || keyTaken) {
            return;
        }
        blocks.push_back(std::move(record));
        return;
    }
    if (group >= groups_.size()) {
        groups_.resize(static_cast<std::size_t>(group) + 1);
    }
    groups_[group] = std::make_unique<SharedBlockGroup>();
    groups_[group]->push_back(std::move(record));
}

void SharedBlockTable::unregisterBlock(std::uint8_t group, std::uint16_t key) {
    const std::lock_guard guard(syncTableLock_);
    if (group >= groups_.size() || groups_[group] == nullptr) {
        return;
    }
    SharedBlockGroup& blocks = *groups_[group];
    if (key == NoKey && blocks.size() != 1) {
        return;
    }
    const auto found = std::find_if(blocks.begin(), blocks.end(),
                                    [key](const SharedBlock& record) { return record.key == key; });
    if (found == blocks.end()) {
        return;
    }
    blocks.erase(found);
    if (blocks.empty()) {
        groups_[group].reset();
    }
}

void SharedBlockTable::clear() {
    const std::lock_guard guard(syncTableLock_);
    groups_.clear();
    groups_.shrink_to_fit();
}

SharedBlockTable::Lookup SharedBlockTable::copyRecord(std::size_t group, std::size_t index,
                                                      SharedBlock& out,
                                                      std::size_t& groupSize) const {
    const std::lock_guard guard(syncTableLock_);
    if (group >= groups_.size()) {
        return Lookup::End;
    }
    if (groups_[group] == nullptr || index >= groups_[group]->size()) {
        return Lookup::NextGroup;
    }
    out = (*groups_[group])[index];
    groupSize = groups_[group]->size();
    return Lookup::Found;
}

std::unique_ptr<BitBuffer> SharedBlockTable::collectChanges() {
    std::unique_ptr<BitBuffer> message;
    const auto send = [&message](std::size_t group, const SharedBlock& record) {
        if (message == nullptr) {
            message = std::make_unique<BitBuffer>(record.size + 5);
            message->writeUint8(MessageId::MemorySyncUpdate);
        }
        writeRecord(*message, static_cast<std::uint8_t>(group), record);
        std::memcpy(record.lastSent.get(), record.block, record.size);
    };
    // Key-less records of groups of several blocks, sent after all the others.
    std::vector<std::pair<std::size_t, SharedBlock>> last;
    for (std::size_t group = 0;; ++group) {
        Lookup lookup = Lookup::Found;
        for (std::size_t index = 0;; ++index) {
            SharedBlock record;
            std::size_t groupSize = 0;
            lookup = copyRecord(group, index, record, groupSize);
            if (lookup != Lookup::Found) {
                break;
            }
            // The lock is free here: the compare function may call back into the peer.
            if (!record.watched || !hasChanged(record)) {
                continue;
            }
            if (record.key == NoKey && groupSize > 1) {
                last.emplace_back(group, std::move(record));
            } else {
                send(group, record);
            }
        }
        if (lookup == Lookup::End) {
            break;
        }
    }
    for (const auto& [group, record] : last) {
        send(group, record);
    }
    return message;
}

void SharedBlockTable::applyUpdate(const std::uint8_t* bytes, std::int32_t byteLength) {
    if (bytes == nullptr || byteLength <= 1) {
        return;
    }
    BitBuffer records(bytes + 1, byteLength - 1, false);  // after the MessageId
    while (records.unreadBits() > 0) {
        std::uint8_t group = 0;
        bool hasKey = false;
        std::uint16_t key = NoKey;
        std::uint16_t size = 0;
        if (!records.readUint8(group) || !records.readBit(hasKey) ||
            (hasKey && !records.readCompressed16(key)) || !records.readCompressed16(size)) {
            return;
        }
        const int contentBits = 8 * size;
        if (contentBits > records.unreadBits()) {
            return;  // truncated
        }

        // Held while writing too, so that once unregisterBlock returns nothing writes there.
        const std::lock_guard guard(syncTableLock_);
        if (group >= groups_.size() || groups_[group] == nullptr) {
            return;
        }
        const SharedBlockGroup& blocks = *groups_[group];
        const SharedBlock* target = nullptr;
        if (!hasKey && blocks.size() == 1) {
            target = &blocks.front();
        } else {
            // Among several blocks a key-less record is for the group's key-less block; a group
            // holds one at most, the first registered.
            for (const SharedBlock& record : blocks) {
                if (record.key == key) {
                    target = &record;
                    break;
                }
            }
        }
        if (target == nullptr || size > target->size || size == 0) {
            records.skipReadBits(contentBits);
            continue;
        }
        records.readBytes(target->block, size);  // cannot fail: the bits were counted above
    }
}

int SharedBlockTable::groupCount() const {
    const std::lock_guard guard(syncTableLock_);
    return static_cast<int>(std::count_if(groups_.begin(), groups_.end(),
                                          [](const auto& group) { return group != nullptr; }));
}

int SharedBlockTable::blockCount(std::uint8_t group) const {
    const std::lock_guard guard(syncTableLock_);
    if (group >= groups_.size() || groups_[group] == nullptr) {
        return 0;
    }
    return static_cast<int>(groups_[group]->size());
}
