#pragma once
// First-in first-out queue on a growable ring. Never rests full: the append that fills it doubles
// the storage at once, so it holds at most capacity - 1 elements between operations. Holds
// pointers or small records by value; no locking (its owner guards it).

#include <memory>
#include <utility>

template <typename T>
class RingQueue {
public:
    RingQueue() : storage(std::make_unique<T[]>(1)), capacity_(1) {}
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    int size() const { return tail >= head ? tail - head : tail + capacity_ - head; }
    bool isEmpty() const { return head == tail; }
    int capacity() const { return capacity_; }

    void push(T value) {
        if (capacity_ == 0) {
            restart();
        }
        storage[tail] = std::move(value);
        tail = tail + 1 == capacity_ ? 0 : tail + 1;
        growIfFull();
    }

    // Puts an element at the head, to be taken before everything already queued.
    void pushFront(T value) {
        if (capacity_ == 0) {
            restart();
            push(std::move(value));
            return;
        }
        head = head == 0 ? capacity_ - 1 : head - 1;
        storage[head] = std::move(value);
        growIfFull();
    }

    // The element at the head, or T{} when empty.
    T pop() {
        if (isEmpty()) {
            return T{};
        }
        T value = std::move(storage[head]);
        storage[head] = T{};
        head = head + 1 == capacity_ ? 0 : head + 1;
        return value;
    }

    // Entry at a position counted from the head; position must be below size().
    T& operator[](int position) { return storage[slotOf(position)]; }
    const T& operator[](int position) const { return storage[slotOf(position)]; }
    T& peek() { return storage[head]; }

    // Removes the entry at a position; later entries move one place towards the head.
    void removeAt(int position) {
        if (position < 0 || position >= size()) {
            return;
        }
        for (int i = position; i + 1 < size(); ++i) {
            storage[slotOf(i)] = std::move(storage[slotOf(i + 1)]);
        }
        tail = tail == 0 ? capacity_ - 1 : tail - 1;
        storage[tail] = T{};
    }

    // Drops every element and keeps the storage.
    void clear() {
        while (!isEmpty()) {
            pop();
        }
        head = tail = 0;
    }

    // Exchanges contents and storage with other in constant time.
    void swap(RingQueue& other) noexcept {
        std::swap(storage, other.storage);
        std::swap(capacity_, other.capacity_);
        std::swap(head, other.head);
        std::swap(tail, other.tail);
    }

    // Releases the storage; the next push allocates again.
    void freeStorage() {
        storage.reset();
        capacity_ = head = tail = 0;
    }

private:
    int slotOf(int position) const {
        const int slot = head + position;
        return slot >= capacity_ ? slot - capacity_ : slot;
    }

    void restart() {
        storage = std::make_unique<T[]>(2);
        capacity_ = 2;
        head = tail = 0;
    }

    void growIfFull() {
        if (tail != head) {
            return;
        }
        auto grown = std::make_unique<T[]>(2 * static_cast<std::size_t>(capacity_));
        for (int i = 0; i < capacity_; ++i) {
            grown[i] = std::move(storage[slotOf(i)]);
        }
        storage = std::move(grown);
        head = 0;
        tail = capacity_;
        capacity_ *= 2;
    }

    std::unique_ptr<T[]> storage;
    int capacity_ = 0;
    int head = 0;
    int tail = 0;
};
