#pragma once

#include <mutex>

// A view's own copy of what a producer thread hands it, with the new-data
// flag isOk: the producer copies in and sets the flag; the GUI thread's
// redraw finds the flag, clears it and draws from the copy.
//
// Threads: the producer (the pass thread for the spectrum views, the I/O
// thread for the oscilloscope) and the GUI thread meet here, and only here;
// one lock keeps each copy-in apart from each read. Every access to the
// payload and the flag goes through the members below, each of which holds
// the lock for exactly its own duration. The I/O thread uses tryCopyIn only:
// it never waits for a draw.
template <typename Payload, typename Flag = unsigned>
class HandOver {
public:
    // Producer: waits for the lock, fills the payload, raises the flag.
    template <typename Fill>
    void copyIn(Fill fill)
    {
        std::lock_guard guard(lock);
        fill(payload);
        isOk = 1;
    }

    // Producer that must not wait: while a read holds the lock the payload
    // is left as it is, and false comes back.
    template <typename Fill>
    bool tryCopyIn(Fill fill)
    {
        std::unique_lock guard(lock, std::try_to_lock);
        if (!guard.owns_lock())
            return false;
        fill(payload);
        isOk = 1;
        return true;
    }

    // GUI thread: whether something waits that has not been drawn.
    bool fresh()
    {
        std::lock_guard guard(lock);
        return isOk != 0;
    }

    // GUI thread: the same, and from now on it counts as taken.
    bool takeFresh()
    {
        std::lock_guard guard(lock);
        const bool waiting = isOk != 0;
        isOk = 0;
        return waiting;
    }

    // GUI thread: read(payload) under the lock, which no copy-in can then
    // change.
    template <typename Read>
    decltype(auto) read(Read read)
    {
        std::lock_guard guard(lock);
        return read(static_cast<const Payload &>(payload));
    }

    // GUI thread: takes what waits (the flag drops) and reads it under the
    // lock.
    template <typename Read>
    decltype(auto) take(Read read)
    {
        std::lock_guard guard(lock);
        isOk = 0;
        return read(static_cast<const Payload &>(payload));
    }

    // Start-up, before any producer runs: nothing waits, and set(payload)
    // gives the starting values.
    template <typename Set>
    void reset(Set set)
    {
        std::lock_guard guard(lock);
        isOk = 0;
        set(payload);
    }

private:
    friend struct TestAccess;
    std::mutex lock;
    Payload payload;
    Flag isOk = 0;
};
