#pragma once

#include <QLockFile>
#include <QString>

// Takes the lock at `lockPath` (QLockFile's format and rules), first
// breaking a stale one at once and saying so in the log: one that nobody
// holds and that cannot be read, names a process of this host that is gone,
// or names another host (a home folder shared over NFS) and is more than a
// few seconds old. A lock its owner holds is honoured however old: this
// waits for it, saying so once. False when the lock cannot be made at all
// (a folder without write access).
bool takeSettingsLock(QLockFile &lock, const QString &lockPath);

// Breaks the lock at `lockPath` if it is stale, as above.
void breakStaleLock(const QString &lockPath);
