/*
 * Stores the players by slot, with two parallel arrays and a count that occupy and release change
 * together. Lookups scan upwards from slot 0, so the lowest match wins.
 */
#include "game/player_table.h"

Player* PlayerTable::at(int slot) const {
    if (slot < 0 || slot >= SlotCount) {
        return nullptr;
    }
    return players[slot].get();
}

int PlayerTable::slotOf(PeerAddress address) const {
    for (int slot = 0; slot < SlotCount; ++slot) {
        // A released slot is owned by UnassignedAddress, so occupancy is tested too.
        if (players[slot] && owners[slot] == address) {
            return slot;
        }
    }
    return -1;
}

int PlayerTable::lowestFreeSlot() const {
    for (int slot = 0; slot < SlotCount; ++slot) {
        if (!players[slot]) {
            return slot;
        }
    }
    return -1;
}

void PlayerTable::occupy(int slot, std::unique_ptr<Player> player, PeerAddress owner) {
    // at also returns null for a slot out of range, hence the separate range test.
    if (at(slot) != nullptr || slot < 0 || slot >= SlotCount || !player) {
        return;
    }
    players[slot] = std::move(player);
    owners[slot] = owner;
    ++count;
}

void PlayerTable::release(int slot) {
    if (at(slot) == nullptr) {
        return;
    }
    players[slot].reset();
    owners[slot] = UnassignedAddress;
    --count;
}
