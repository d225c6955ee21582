#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <utility>

// A store's contents: keys with their values, in the order written.
using SettingsSnapshot = QList<std::pair<QString, QVariant>>;

// The program's settings: QSettings' native format, which on Linux is the
// INI file ~/.config/Tonvista/Tonvista.conf.
QSettings openSettings();

// The key whose presence makes the file a store to restore: without it, the
// file is taken for none, as at a first launch.
inline const QString wholeStoreKey = QStringLiteral("bandWidth");

// The file is outside input: a missing key or a value that does not read as
// the key's type gives 0, as a missing key does; a float that is not a
// number gives 0 as well.
int readInt(const QSettings &store, const char *key);
float readFloat(const QSettings &store, const char *key);
// Text, or nothing for a value of another type.
QString readString(const QSettings &store, const char *key);

// Every key the store holds, with its value as read.
SettingsSnapshot storeContents(const QSettings &store);
