#include "peer/send_batch.h"

#include <cstring>

void SendBatch::add(const std::uint8_t* bytes, int byteCount, PeerAddress remote) {
    if (!storage_) {
        // Not zeroed, so that only the pages datagrams use take memory.
        storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(MaxBytes);
    }
    std::uint8_t* copy = storage_.get() + used_;
    std::memcpy(copy, bytes, static_cast<std::size_t>(byteCount));
    entries_[count_++] = OutgoingDatagram{copy, byteCount, remote.binaryAddress, remote.port};
    used_ += byteCount;
}
