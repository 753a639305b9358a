#pragma once
// Growable array of pointers or records held by value. Owns only its storage; no locking.

#include <memory>
#include <utility>

template <typename T>
class ArrayList {
public:
    // Room for one element; ArrayList(0) starts with no storage.
    explicit ArrayList(int initialCapacity = 1) {
        if (initialCapacity > 0) {
            resize(initialCapacity);
        }
    }
    ArrayList(const ArrayList&) = delete;
    ArrayList& operator=(const ArrayList&) = delete;
    ArrayList(ArrayList&&) noexcept = default;
    ArrayList& operator=(ArrayList&&) noexcept = default;

    int size() const { return count; }
    int capacity() const { return capacity_; }
    bool isEmpty() const { return count == 0; }
    T& operator[](int index) { return storage[index]; }
    const T& operator[](int index) const { return storage[index]; }

    // Doubles the storage when full (1 when there was none).
    void append(T value) {
        if (count == capacity_) {
            resize(capacity_ == 0 ? 1 : 2 * capacity_);
        }
        storage[count++] = std::move(value);
    }

    // Replaces element index, or extends the list to index + 1 elements with filler in the gap;
    // growth is exact here, not doubled. A negative index is ignored.
    void setAt(int index, T value, const T& filler) {
        if (index < 0) {
            return;
        }
        if (index < count) {
            storage[index] = std::move(value);
            return;
        }
        if (index >= capacity_) {
            resize(index + 1);
        }
        for (int i = count; i < index; ++i) {
            storage[i] = filler;
        }
        storage[index] = std::move(value);
        count = index + 1;
    }

    // Removes element index (when present); later elements move down by one.
    void removeAt(int index) {
        if (index < 0 || index >= count) {
            return;
        }
        for (int i = index; i + 1 < count; ++i) {
            storage[i] = std::move(storage[i + 1]);
        }
        storage[--count] = T{};
    }

    void clear() {
        for (int i = 0; i < count; ++i) {
            storage[i] = T{};
        }
        count = 0;
    }

    void freeStorage() {
        storage.reset();
        count = capacity_ = 0;
    }

private:
    void resize(int newCapacity) {
        auto grown = std::make_unique<T[]>(static_cast<std::size_t>(newCapacity));
        for (int i = 0; i < count; ++i) {
            grown[i] = std::move(storage[i]);
        }
        storage = std::move(grown);
        capacity_ = newCapacity;
    }

    std::unique_ptr<T[]> storage;
    int count = 0;
    int capacity_ = 0;
};
