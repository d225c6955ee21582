#include "platform/SettingsLock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <chrono>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A write holds the lock for milliseconds: a lock of another host that is
// older than this was left by a crash there. Either way round, for a clock
// there that runs ahead of this one.
constexpr std::chrono::seconds foreignLockAge{3};

// Between two attempts on a lock that its owner holds.
constexpr std::chrono::milliseconds lockRetry{100};

struct LockOwner {
    bool named = false;
    qint64 pid = 0;
    QString host;
};

LockOwner lockOwner(const QString &lockPath)
{
    LockOwner owner;
    QString program;
    owner.named = QLockFile(lockPath).getLockInfo(&owner.pid, &owner.host, &program) && owner.pid > 0;
    return owner;
}

QString ownerText(const LockOwner &owner)
{
    return QString("process %1 on %2").arg(owner.pid).arg(owner.host);
}

// Why a lock that nobody holds is stale, or nothing when it may still be a
// live owner's: a process of this host that runs (another program may have
// its pid by now, which QLockFile's own 30 s rule settles), or another
// host's lock too young to tell.
QString staleness(const QString &lockPath, const LockOwner &owner)
{
    if (!owner.named)
        return "it cannot be read";
    if (owner.host == QSysInfo::machineHostName())
        return ::kill(pid_t(owner.pid), 0) != 0 && errno == ESRCH ? ownerText(owner) + " is gone" : QString();
    const qint64 age = QFileInfo(lockPath).lastModified().secsTo(QDateTime::currentDateTime());
    if (std::llabs(age) <= foreignLockAge.count())
        return {};
    const QString made = age > 0 ? QString("made %1 s ago").arg(age)
                                 : QString("dated %1 s ahead of this host's clock").arg(-age);
    return ownerText(owner) + ", " + made + ", left there by a crash";
}

} // namespace

// QLockFile's owner holds an flock on the lock file for as long as it holds
// the lock (Linux maps it onto the server's locks over NFS): one that this
// can flock is nobody's, and only then is it looked at.
void breakStaleLock(const QString &lockPath)
{
    const QByteArray name = QFile::encodeName(lockPath);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const QString why = staleness(lockPath, lockOwner(lockPath));
        // Only the file flocked here: another writer may have broken it and
        // made its own meanwhile.
        struct stat opened {}, named {};
        if (!why.isEmpty() && ::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0
            && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev && ::unlink(name.constData()) == 0)
            qInfo().noquote() << QString("Broke the stale settings lock “%1”: %2.").arg(lockPath, why);
    }
    ::close(fd);
}

bool takeSettingsLock(QLockFile &lock, const QString &lockPath)
{
    bool told = false;
    for (;;) {
        breakStaleLock(lockPath);
        if (lock.tryLock(lockRetry))
            return true;
        if (lock.error() != QLockFile::LockFailedError)
            return false;
        if (!told) {
            told = true;
            const LockOwner owner = lockOwner(lockPath);
            qInfo().noquote() << QString("Waiting for the settings lock “%1”, held by %2.")
                                     .arg(lockPath, owner.named ? ownerText(owner) : QString("another writer"));
        }
    }
}
