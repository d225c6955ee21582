#pragma once

#include "platform/SettingsStore.h"

#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Writes saves into the settings store (openSettings) on a thread of its own,
// so that whoever saves never waits for the disk. Another instance of the
// program may share the file: each write reads the file again under its lock
// and changes in it only the keys that this instance's saves changed since
// the last write (or, for the first, since the file was read: startFrom),
// keeping the rest as it finds it. A write replaces the file only once the new one is whole on
// disk; one that fails (a full disk, a folder without write access) leaves
// the file as the last good write left it, and its changes go with the next.
// Saves that come quicker than `interval` after a write are merged: only the
// last of them is written, once the interval is over. So a save reaches the
// disk at most `interval` (plus a write) after it was made, and a burst of
// saves costs a few writes a second.
class SettingsWriter {
public:
    static constexpr std::chrono::milliseconds interval{250};

    // Called on the writer's thread with the file and the reason when a
    // write fails after one that did not (or the first write fails): a run of
    // failures is one report.
    using FailureReport = std::function<void(const QString &file, const QString &reason)>;

    explicit SettingsWriter(FailureReport failed = {});
    // Finishes, as finish() does.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter &) = delete;
    SettingsWriter &operator=(const SettingsWriter &) = delete;

    // What the store held when it was read, before the first store.
    void startFrom(SettingsSnapshot asRead);
    // Returns at once; the snapshot (every key of the program's state)
    // replaces any that is still pending. A key whose value differs from the
    // snapshot stored before counts as changed, even if it goes back to the
    // value read later on: the user chose it last.
    void store(SettingsSnapshot snapshot);
    // Returns once the last snapshot stored is written and synced, writing
    // it now if it waits for its interval.
    void flush();
    // Writes what is still pending and ends the thread: after it returns
    // nothing of the writer runs any more. Stores after it are not written.
    void finish();

private:
    void run();

    FailureReport failed;
    bool failing = false; // writer's thread only
    SettingsSnapshot lastStored; // the saving thread's only

    // Threads: store, flush and finish on the saving thread (the GUI
    // thread), run on the writer's own. They meet only at the members below,
    // under `mutex`, which the writer never holds while it writes: a store
    // waits at most for the writer to copy a snapshot, never for the disk.
    std::mutex mutex;
    std::condition_variable wake;    // the writer: something to write, flush or stop
    std::condition_variable written; // flush: the writer has written
    SettingsSnapshot pending;
    QSet<QString> pendingChanges; // the keys changed by the saves not yet written
    std::uint64_t stored = 0;       // snapshots stored so far
    std::uint64_t writtenUpTo = 0;  // the last of them written (or failed) and synced
    std::uint64_t flushUpTo = 0;    // flush waits for this one: no interval for it
    bool stopping = false;
    bool ended = false; // the thread has ended: nothing more is written
    std::chrono::steady_clock::time_point lastWrite; // the epoch: the first write waits for nothing

    std::thread thread;
};
