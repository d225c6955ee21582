#include "platform/SettingsWriter.h"

#include "platform/SettingsLock.h"
#include "platform/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Why a write into `folder` failed where Qt gives no reason: what the file
// system says of the folder.
QString failureReason(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    struct statvfs space {};
    if (::statvfs(name.constData(), &space) != 0)
        return qt_error_string(errno);
    if (space.f_flag & ST_RDONLY)
        return qt_error_string(EROFS);
    if (::access(name.constData(), W_OK) != 0)
        return qt_error_string(errno);
    if (space.f_bavail == 0 || space.f_favail == 0)
        return qt_error_string(ENOSPC);
    return "the file written did not read back as saved";
}

// QSettings reports success for a file that a full disk has left empty or
// cut short: a new file counts as written only when its bytes are whole (a
// line for every key, the last one ended) and it reads back as the snapshot.
// The bytes are read first: a QSettings of the same file may answer from
// its per-process cache.
bool readsBack(const QString &file, const SettingsSnapshot &snapshot)
{
    QFile bytes(file);
    if (!bytes.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = bytes.readAll();
    if (!text.endsWith('\n'))
        return false;
    const QList<QByteArray> lines = text.split('\n');
    for (const auto &entry : snapshot) {
        const QByteArray start = entry.first.toUtf8() + '=';
        if (std::none_of(lines.cbegin(), lines.cend(), [&start](const QByteArray &line) { return line.startsWith(start); }))
            return false;
    }
    const QSettings written(file, QSettings::IniFormat);
    if (written.status() != QSettings::NoError || written.allKeys().size() != snapshot.size())
        return false;
    return std::all_of(snapshot.cbegin(), snapshot.cend(), [&written](const auto &entry) {
        return written.value(entry.first).toString() == entry.second.toString();
    });
}

const QVariant *valueOf(const SettingsSnapshot &contents, const QString &key)
{
    const auto entry = std::find_if(contents.cbegin(), contents.cend(),
                                    [&key](const auto &candidate) { return candidate.first == key; });
    return entry == contents.cend() ? nullptr : &entry->second;
}

// A value as the file holds it: text, for numbers as for words; nothing for
// a key that is not there.
std::optional<QString> valueText(const SettingsSnapshot &contents, const QString &key)
{
    const QVariant *value = valueOf(contents, key);
    return value ? std::optional(value->toString()) : std::nullopt;
}

QSet<QString> changedKeys(const SettingsSnapshot &before, const SettingsSnapshot &after)
{
    QSet<QString> changed;
    for (const SettingsSnapshot *contents : {&before, &after})
        for (const auto &entry : *contents)
            if (valueText(before, entry.first) != valueText(after, entry.first))
                changed.insert(entry.first);
    return changed;
}

// The file as another instance may have left it. Read from a copy under a
// name of its own: QSettings answers a file it has read before from its
// per-process cache unless the file's size or its time to the millisecond
// differ, and a write by another instance may change neither.
SettingsSnapshot currentStore(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QTemporaryFile copy;
    const bool copied = copy.open() && copy.write(bytes) == bytes.size() && copy.flush();
    return storeContents(QSettings(copied ? copy.fileName() : path, QSettings::IniFormat));
}

// The file's contents with this instance's changes made in them: a changed
// key set to the snapshot's value, or removed when the snapshot no longer
// holds it. A file without the key that makes a store (one the reader takes
// for none) gets the whole snapshot, as a first launch's does.
SettingsSnapshot withChanges(const SettingsSnapshot &current, const SettingsSnapshot &snapshot,
                             const QSet<QString> &changes)
{
    if (!valueOf(current, wholeStoreKey))
        return snapshot;
    SettingsSnapshot merged;
    for (const auto &entry : current) {
        if (!changes.contains(entry.first))
            merged.push_back(entry);
        else if (const QVariant *ours = valueOf(snapshot, entry.first))
            merged.push_back({entry.first, *ours});
    }
    for (const auto &entry : snapshot)
        if (changes.contains(entry.first) && !valueOf(current, entry.first))
            merged.push_back(entry);
    return merged;
}

// Writes the file as it is now with the changed keys of the snapshot beside
// the settings file, and replaces the file with it only once it is complete
// on disk: whatever goes wrong, the file holds the last good write. The
// file's path and the reason it could not be written, or no reason.
std::pair<QString, QString> writeStore(const SettingsSnapshot &snapshot, const QSet<QString> &changes)
{
    const QString path = openSettings().fileName();
    const QString folder = QFileInfo(path).absolutePath();
    const QString staging = path + ".new";
    if (!QDir().mkpath(folder))
        return {path, failureReason(QFileInfo(folder).absolutePath())};
    // QSettings' own lock file, the file's name with ".lock", taken by every
    // QSettings that writes the file: another program's write does not
    // interleave with this one.
    const QString lockPath = path + ".lock";
    QLockFile lock(lockPath);
    if (!takeSettingsLock(lock, lockPath))
        return {path, failureReason(folder)};
    // The staging file's, which only a holder of the lock above makes: one
    // left by a crash would hold up QSettings.
    breakStaleLock(staging + ".lock");
    const SettingsSnapshot merged = withChanges(currentStore(path), snapshot, changes);
    QFile::remove(staging);
    {
        QSettings store(staging, QSettings::IniFormat);
        store.clear();
        for (const auto &[key, value] : merged)
            store.setValue(key, value);
        store.sync();
    }
    if (!readsBack(staging, merged)) {
        const QString reason = failureReason(folder);
        QFile::remove(staging);
        return {path, reason};
    }
    if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()) != 0) {
        const QString reason = qt_error_string(errno);
        QFile::remove(staging);
        return {path, reason};
    }
    return {path, {}};
}

} // namespace

SettingsWriter::SettingsWriter(FailureReport failed)
    : failed(std::move(failed)), thread(&SettingsWriter::run, this)
{
}

SettingsWriter::~SettingsWriter()
{
    finish();
}

void SettingsWriter::startFrom(SettingsSnapshot asRead)
{
    lastStored = std::move(asRead);
}

void SettingsWriter::store(SettingsSnapshot snapshot)
{
    const QSet<QString> changes = changedKeys(lastStored, snapshot);
    lastStored = snapshot;
    {
        const std::lock_guard lock(mutex);
        pending.swap(snapshot);
        pendingChanges.unite(changes);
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
    written.wait(lock, [&] { return writtenUpTo >= wanted || ended; });
}

void SettingsWriter::finish()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void SettingsWriter::run()
{
    // Named, so that profilers and the live measurements tell it apart.
    pthread_setname_np(pthread_self(), "tonvista-save");
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || stored != writtenUpTo; });
        if (stored == writtenUpTo)
            break;
        // Saves stored while this waits replace the snapshot: they are
        // written together.
        wake.wait_until(lock, lastWrite + interval, [this] { return stopping || flushUpTo > writtenUpTo; });
        const SettingsSnapshot snapshot = pending;
        const QSet<QString> changes = std::exchange(pendingChanges, {});
        const std::uint64_t generation = stored;
        lock.unlock();
        const auto [file, reason] = writeStore(snapshot, changes);
        if (!reason.isEmpty() && !failing && failed)
            failed(file, reason);
        failing = !reason.isEmpty();
        lock.lock();
        // Still changes, for the next write.
        if (failing)
            pendingChanges.unite(changes);
        writtenUpTo = generation;
        lastWrite = std::chrono::steady_clock::now();
        written.notify_all();
    }
    ended = true;
    written.notify_all();
}
