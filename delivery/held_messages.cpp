/*
 * Parks out-of-turn messages in one list per channel until take asks for their sequence value.
 * hold and take move ownership in and out, and both totals must change with the lists, because the
 * limits are checked against them alone.
 */
#include "delivery/held_messages.h"

#include "delivery/envelope_pool.h"

bool HeldMessages::hold(Envelope* message) {
    const auto messageBytes = static_cast<std::size_t>(message->dataBytes());
    if (count_ + 1 > MaxHeldMessages || bytes_ + messageBytes > MaxHeldBytes) {
        ++dropped_;
        envelopePool().give(message);
        return false;
    }
    channels_[message->channel % ChannelCount].push_back(message);
    ++count_;
    bytes_ += messageBytes;
    return true;
}

Envelope* HeldMessages::take(std::uint8_t channel, std::uint8_t channelSeq) {
    std::vector<Envelope*>& held = channels_[channel % ChannelCount];
    for (auto it = held.rbegin(); it != held.rend(); ++it) {  // most recently held first
        Envelope* message = *it;
        if (message->channelSeq != channelSeq) {
            continue;
        }
        // base() of a reverse iterator points one past its element, so stepping once more gives
        // the forward iterator of this message.
        held.erase(std::next(it).base());
        --count_;
        bytes_ -= static_cast<std::size_t>(message->dataBytes());
        return message;
    }
    return nullptr;
}

void HeldMessages::clear() {
    for (std::vector<Envelope*>& held : channels_) {
        for (Envelope* message : held) {
            envelopePool().give(message);
        }
        held.clear();
        held.shrink_to_fit();
    }
    count_ = 0;
    bytes_ = 0;
}
