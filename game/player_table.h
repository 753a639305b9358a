#pragma once
// The match's 8 player slots, and beside them the address that owns each occupied slot. Every
// lookup of a sender goes through the addresses.

#include <array>
#include <memory>

#include "foundation/transport_types.h"
#include "game/player.h"

class PlayerTable {
public:
    static constexpr int SlotCount = 8;

    // The player in `slot`, or null when the slot is empty or out of range.
    Player* at(int slot) const;
    // The lowest occupied slot owned by `address`, or -1.
    int slotOf(PeerAddress address) const;
    // The lowest empty slot, or -1 when all are taken.
    int lowestFreeSlot() const;
    int playerCount() const { return count; }

    void occupy(int slot, std::unique_ptr<Player> player, PeerAddress owner);
    void release(int slot);

private:
    std::array<std::unique_ptr<Player>, SlotCount> players;
    std::array<PeerAddress, SlotCount> owners;
    int count = 0;
};
