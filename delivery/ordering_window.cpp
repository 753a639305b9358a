/*
 * Limits how far a channel's sends may run ahead of its oldest unfinished message. open gives a
 * message the next place with its envelope count, finish takes one off, and maySend compares a
 * place with oldest.
 */
#include "delivery/ordering_window.h"

std::uint32_t OrderingWindow::open(std::uint8_t channel, int envelopeCount) {
    Channel& state = channels_[channel % ChannelCount];
    state.remaining.push_back(static_cast<std::uint32_t>(envelopeCount));
    return state.next++;
}

void OrderingWindow::addEnvelopes(std::uint8_t channel, std::uint32_t place, int envelopeCount) {
    Channel& state = channels_[channel % ChannelCount];
    // A place before oldest wraps to a huge unsigned index and fails the bounds check.
    const std::uint32_t index = place - state.oldest;
    if (index < state.remaining.size()) {
        state.remaining[index] += static_cast<std::uint32_t>(envelopeCount);
    }
}

bool OrderingWindow::maySend(std::uint8_t channel, std::uint32_t place) const {
    return place - channels_[channel % ChannelCount].oldest < span_;
}

void OrderingWindow::finish(std::uint8_t channel, std::uint32_t place) {
    Channel& state = channels_[channel % ChannelCount];
    const std::uint32_t index = place - state.oldest;
    if (index >= state.remaining.size() || state.remaining[index] == 0) {
        return;
    }
    --state.remaining[index];
    // If places 4, 5 and 6 have 0, 0 and 2 left at this point, oldest moves from 4 to 6.
    while (!state.remaining.empty() && state.remaining.front() == 0) {
        state.remaining.pop_front();
        ++state.oldest;
    }
}

void OrderingWindow::reset() {
    for (Channel& state : channels_) {
        state = Channel();
    }
}
