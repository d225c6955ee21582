#pragma once

#include <functional>
#include <mutex>

// A view's copy of what a producer thread hands it, with the new-data flag
// isOk: the producer copies in and raises the flag; the GUI thread's redraw
// takes what waits into its own buffers, dropping the flag, and draws from
// those.
//
// Threads: the producer (the pass thread for the spectrum views, the I/O
// thread for the oscilloscope) and the GUI thread meet here, and only here;
// one lock keeps each copy-in apart from each take. The lock is held for a
// copy of the part of the payload that is used and never for a draw, so a
// producer waits at most for one such copy. The I/O thread uses tryCopyIn
// only: it never waits at all.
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

    // Producer that must not wait: while a take holds the lock the payload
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

    // GUI thread: when something waits that has not been drawn, copyOut
    // (payload) copies it out, the flag drops and true comes back.
    template <typename CopyOut>
    bool takeFresh(CopyOut copyOut)
    {
        {
            std::lock_guard guard(lock);
            if (!isOk)
                return false;
            copyOut(static_cast<const Payload &>(payload));
            isOk = 0;
        }
        if (drawStarts)
            drawStarts();
        return true;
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
    // Tests: run on the GUI thread after a take, with the lock free, where
    // the draw begins; it stands for a paint that takes long.
    std::function<void()> drawStarts;
};
