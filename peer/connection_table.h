#pragma once
// The core's fixed table of connection slots: which remote system holds which slot, how slots
// are handed out and taken back, and who may take over a slot whose joiner never confirmed.

#include <cstdint>
#include <memory>
#include <vector>

#include "delivery/timing_rules.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "peer/remote_connection.h"

class ConnectionTable {
public:
    // A system that joined must send an envelope within this time of its acceptance, or its slot
    // is freed. With no slot free, a joiner may take over a slot whose joiner has not confirmed
    // yet (see takeOverUnconfirmed).
    static constexpr std::uint32_t UnconfirmedLifetimeMs = 5000;
    static constexpr std::int32_t TakeOverAfterMs = 1000;

    explicit ConnectionTable(const TimeSource& timeSource) : time_(timeSource) {}

    // A fresh table of slotCount free slots; the incoming limit is held to it.
    void make(std::uint16_t slotCount);
    void clear() { slots_.clear(); }
    std::uint16_t size() const { return static_cast<std::uint16_t>(slots_.size()); }
    RemoteConnection& operator[](std::uint16_t index) { return *slots_[index]; }
    const RemoteConnection& operator[](std::uint16_t index) const { return *slots_[index]; }

    void setMaxIncoming(std::uint16_t value) { maxIncoming_ = value; }
    std::uint16_t getMaxIncoming() const { return maxIncoming_; }

    // The slot whose address is the given one; null for the unassigned address or when none.
    RemoteConnection* find(PeerAddress address);
    // Its index, -1 when none.
    std::int32_t indexOf(PeerAddress address) const;
    std::int32_t countIncoming() const;
    bool hasFree() const;
    bool incomingFull() const { return countIncoming() >= maxIncoming_; }

    // A free slot opened for address under rules; null when none is free.
    RemoteConnection* assign(PeerAddress address, bool outgoing, const TimingRules& rules);
    // The slot for a new connection of address: samples, timers and handshake marks start over.
    void open(RemoteConnection& slot, PeerAddress address, bool outgoing, const TimingRules& rules);
    // What a slot knows of the remote system starts over (its delivery layer aside).
    void reset(RemoteConnection& slot, bool outgoing);
    // A slot whose joiner has not confirmed, now given to address; null when none may be taken.
    // An address's share is the incoming slots divided evenly among the addresses that hold
    // them and the asker (at least one). A slot of an address that holds fewer than its share
    // is never taken, nor, by an asker that holds its share already, one of another address.
    // One of an address that holds more than its share goes at once; any other only once it has
    // waited TakeOverAfterMs (for another address's asker, since its address took it, however
    // often it went from port to port), the one that has waited longest first.
    RemoteConnection* takeOverUnconfirmed(PeerAddress address, const TimingRules& rules);
    // Frees the slot, without a word, when its joiner let UnconfirmedLifetimeMs pass unconfirmed.
    bool expireUnconfirmed(RemoteConnection& slot);
    // Frees the slot: its delivery layer forgets everything.
    static void free(RemoteConnection& slot);

private:
    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(time_.nowMs()); }

    const TimeSource& time_;
    std::vector<std::unique_ptr<RemoteConnection>> slots_;
    std::uint16_t maxIncoming_ = 0;
    // takeOverUnconfirmed's storage for the addresses of the incoming slots.
    std::vector<std::uint32_t> incomingAddresses_;
};
