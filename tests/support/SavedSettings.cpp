/*
 * Turns key-to-text maps into INI text and back, compares them, and steers native-format QSettings
 * to a temporary folder. A test can write a map out with iniText(), let a program run on that
 * file, then read it with fileStore() and pass the result to differences().
 */
#include "SavedSettings.h"

#include "Processes.h"
#include "platform/SettingsStore.h"

#include <QFile>

Store with(Store store, const Store &changes)
{
    // An entry in changes replaces one of the same key; store is a copy, so shared constants such
    // as defaults stay unchanged.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        store[it.key()] = it.value();
    return store;
}

QByteArray iniText(const Store &store)
{
    QByteArray text = "[General]\n";
    for (auto it = store.cbegin(); it != store.cend(); ++it)
        text += it.key().toUtf8() + '=' + it.value() + '\n';
    return text;
}

Store fileStore(const QString &path)
{
    Store store;
    bool general = false;
    for (const QByteArray &raw : fileBytes(path).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            // Each section header turns collecting on or off, so keys of other sections are left
            // out.
            general = line == "[General]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // Above 0 rules out lines without '=' and empty keys. The first '=' splits: a=b=c stores
        // b=c under a.
        if (general && equals > 0)
            store.insert(QString::fromUtf8(line.left(equals).trimmed()), line.mid(equals + 1).trimmed());
    }
    return store;
}

QString differences(const Store &actual, const Store &expected)
{
    QStringList wrong;
    for (const QString &key : savedKeys) {
        if (!actual.contains(key)) {
            wrong << key + " missing";
            continue;
        }
        bool ok = false;
        const double value = actual[key].toDouble(&ok);
        // Without ok, text that is no number would convert to 0 and pass where 0 is expected.
        if (!ok || value != expected[key].toDouble())
            wrong << QString("%1=%2 (expected %3)").arg(key, QString(actual[key]), QString(expected[key]));
    }
    if (expected.contains(deviceNameKey) && actual.value(deviceNameKey) != expected[deviceNameKey])
        wrong << QString("%1=%2 (expected %3)")
                     .arg(deviceNameKey, QString(actual.value(deviceNameKey)), QString(expected[deviceNameKey]));
    return wrong.join(", ");
}

QSettings programSettings()
{
    return openSettings();
}

void storeSettings(int span, int device, int plotType, int windowF)
{
    QSettings store = programSettings();
    store.setValue("bandWidth", span);
    store.setValue("centerFreq", 66.0);
    store.setValue("audioChannel", device);
    store.setValue("updateSpeed", 0);
    store.setValue("gridSwitch", 0);
    store.setValue("markerOut", 0);
    store.setValue("fftChann", 0);
    store.setValue("plotType", plotType);
    store.setValue("windowF", windowF);
    store.sync();
}

TemporarySettings::TemporarySettings()
{
    // QSettings objects that already exist keep their path, so construct this before opening any.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
}

QString TemporarySettings::filePath() const
{
    return dir.path() + "/Tonvista/Tonvista.conf";
}

void TemporarySettings::clear()
{
    QFile::remove(filePath());
}
