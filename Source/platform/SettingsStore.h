#pragma once

#include <QSettings>

// The program's settings: QSettings' native format, which on Linux is the
// INI file ~/.config/Tonvista/Tonvista.conf.
QSettings openSettings();

// The file is outside input: a missing key or a value that does not read as
// the key's type gives 0, as a missing key does; a float that is not a
// number gives 0 as well.
int readInt(const QSettings &store, const char *key);
float readFloat(const QSettings &store, const char *key);
// Text, or nothing for a value of another type.
QString readString(const QSettings &store, const char *key);
