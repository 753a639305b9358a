#pragma once
// Tells when a match that had players has emptied, for a server configured to stop then (so that
// a fleet replaces it with a fresh one). A server that never had a player is not empty in this
// sense: it is waiting for its first.

class EmptyMatchWatch {
public:
    // The player count after a pass; true once the count falls to 0 after having been above.
    bool emptied(int playerCount) {
        if (playerCount > 0) {
            hadPlayers = true;
            return false;
        }
        return hadPlayers;
    }

private:
    bool hadPlayers = false;
};
