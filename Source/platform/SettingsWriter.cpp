#include "platform/SettingsWriter.h"

#include "platform/SettingsLock.h"
#include "platform/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <cerrno>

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

// Writes the snapshot beside the settings file, and replaces the file with it
// only once it is complete on disk: whatever goes wrong, the file holds the
// last good write. The file's path and the reason it could not be written, or
// no reason.
std::pair<QString, QString> writeStore(const SettingsSnapshot &snapshot)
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
    QFile::remove(staging);
    {
        QSettings store(staging, QSettings::IniFormat);
        store.clear();
        for (const auto &[key, value] : snapshot)
            store.setValue(key, value);
        store.sync();
    }
    if (!readsBack(staging, snapshot)) {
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
        const std::uint64_t generation = stored;
        lock.unlock();
        const auto [file, reason] = writeStore(snapshot);
        if (!reason.isEmpty() && !failing && failed)
            failed(file, reason);
        failing = !reason.isEmpty();
        lock.lock();
        writtenUpTo = generation;
        lastWrite = std::chrono::steady_clock::now();
        written.notify_all();
    }
    ended = true;
    written.notify_all();
}
