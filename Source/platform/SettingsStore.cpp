/*
 * Typed reads of a QSettings store through QVariant, falling back to zero or empty text, and a
 * copy of its whole contents as a list.
 */
#include "platform/SettingsStore.h"

#include <cmath>

QSettings openSettings()
{
    return QSettings("Tonvista", "Tonvista");
}

int readInt(const QSettings &store, const char *key)
{
    bool ok = false;
    const int value = store.value(key).toInt(&ok);
    // Text such as "12abc" clears ok and gives 0.
    return ok ? value : 0;
}

float readFloat(const QSettings &store, const char *key)
{
    bool ok = false;
    const float value = store.value(key).toFloat(&ok);
    // The text "nan" converts with ok true, so it needs its own test.
    return ok && !std::isnan(value) ? value : 0.0f;
}

QString readString(const QSettings &store, const char *key)
{
    const QVariant value = store.value(key);
    // An INI value with unquoted commas reads as a string list, so it gives an empty string here.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

SettingsSnapshot storeContents(const QSettings &store)
{
    SettingsSnapshot contents;
    for (const QString &key : store.allKeys())
        contents.push_back({key, store.value(key)});
    return contents;
}
