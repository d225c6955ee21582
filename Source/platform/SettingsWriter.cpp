#include "platform/SettingsWriter.h"

#include "platform/SettingsStore.h"

#include <algorithm>

#include <pthread.h>

namespace {

void writeStore(const SettingsSnapshot &snapshot)
{
    QSettings store = openSettings();
    store.clear();
    for (const auto &[key, value] : snapshot)
        store.setValue(key, value);
    store.sync();
}

} // namespace

SettingsWriter::SettingsWriter() : thread(&SettingsWriter::run, this) {}

SettingsWriter::~SettingsWriter()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void SettingsWriter::store(SettingsSnapshot snapshot)
{
    {
        const std::lock_guard lock(mutex);
        pending.swap(snapshot);
        ++stored;
    }
    wake.notify_one();
    // The snapshot replaced goes here, outside the lock.
}

void SettingsWriter::flush()
{
    std::unique_lock lock(mutex);
    const std::uint64_t wanted = stored;
    flushUpTo = std::max(flushUpTo, wanted);
    wake.notify_one();
    written.wait(lock, [&] { return writtenUpTo >= wanted; });
}

void SettingsWriter::run()
{
    // Named, so that profilers and the live measurements tell it apart.
    pthread_setname_np(pthread_self(), "tonvista-save");
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || stored != writtenUpTo; });
        if (stored == writtenUpTo)
            return;
        // Saves stored while this waits replace the snapshot: they are
        // written together.
        wake.wait_until(lock, lastWrite + interval, [this] { return stopping || flushUpTo > writtenUpTo; });
        const SettingsSnapshot snapshot = pending;
        const std::uint64_t generation = stored;
        lock.unlock();
        writeStore(snapshot);
        lock.lock();
        writtenUpTo = generation;
        lastWrite = std::chrono::steady_clock::now();
        written.notify_all();
    }
}
