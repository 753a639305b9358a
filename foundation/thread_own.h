#pragma once
// An object of the calling thread's own, made on the thread's first call and destroyed when the
// thread ends. From then on the call answers null: a destructor that runs later in the thread's
// or the process's exit (a peer's, a pool's) must do without the object rather than reach one
// already gone. The object is marked gone before its destructor runs.

template <typename T>
T* ownOfThisThread() {
    thread_local bool ended = false;  // plain data: still readable after the object is gone
    if (ended) {
        return nullptr;
    }
    struct Owned {
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() { ended = true; }
        T value;
    };
    thread_local Owned owned;
    return &owned.value;
}
