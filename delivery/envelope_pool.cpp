#include "delivery/envelope_pool.h"

EnvelopeRecordPool EnvelopePool;

Envelope* EnvelopeRecordPool::take() {
    Envelope* envelope = nullptr;
    {
        std::lock_guard<Mutex> guard(lock_);
        if (!free_.empty()) {
            envelope = free_.back();
            free_.pop_back();
        }
    }
    if (envelope == nullptr) return new Envelope();
    *envelope = Envelope();
    return envelope;
}

void EnvelopeRecordPool::give(Envelope* envelope) {
    if (envelope == nullptr) return;
    envelope->data.reset();
    std::lock_guard<Mutex> guard(lock_);
    free_.push_back(envelope);
}

void EnvelopeRecordPool::empty() {
    std::lock_guard<Mutex> guard(lock_);
    for (Envelope* envelope : free_) delete envelope;
    free_.clear();
}

int EnvelopeRecordPool::waiting() {
    std::lock_guard<Mutex> guard(lock_);
    return static_cast<int>(free_.size());
}
