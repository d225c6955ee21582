#pragma once

#include <QByteArray>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The nine saved settings as the tests write and read them: keys with their
// values as the settings file holds them.

using Store = QMap<QString, QByteArray>;

inline const QStringList savedKeys = {"bandWidth", "centerFreq", "audioChannel", "updateSpeed", "gridSwitch",
                                      "markerOut", "fftChann", "plotType", "windowF"};

// Saved besides them: the name of the device that audioChannel indexes.
inline const QString deviceNameKey = "audioDeviceName";

// What a first launch saves.
inline const Store defaults = {
    {"bandWidth", "3"}, {"centerFreq", "66"}, {"audioChannel", "0"},
    {"updateSpeed", "0"}, {"gridSwitch", "0"}, {"markerOut", "0"},
    {"fftChann", "0"}, {"plotType", "0"}, {"windowF", "1"},
};

// What a start-up saves from a file that holds bandWidth alone: every key
// missing reads as 0 (windowF's default 1 is only for a first launch).
inline const Store zeros = {
    {"bandWidth", "0"}, {"centerFreq", "0"}, {"audioChannel", "0"},
    {"updateSpeed", "0"}, {"gridSwitch", "0"}, {"markerOut", "0"},
    {"fftChann", "0"}, {"plotType", "0"}, {"windowF", "0"},
};

// The store with some keys changed or added.
Store with(Store store, const Store &changes);

// The file's text for a store.
QByteArray iniText(const Store &store);

// The [General] keys as the file at `path` holds them, read as text: what
// the program wrote, not what a QSettings (with its per-process cache)
// would make of it.
Store fileStore(const QString &path);

// What differs between two stores: the nine keys compared by value (the
// file writes 66 or 66.0 as it likes), and the device's name when one is
// expected; empty when nothing does.
QString differences(const Store &actual, const Store &expected);

// Three complete stores for the tests of what a save writes and what a
// start-up restores, made so that a value written or read under another
// key's name shows: over the three, no two keys hold the same values.
//   - bandWidth, centerFreq and windowF never hold 0 or 1 and differ from
//     each other in every store.
//   - The keys that can only hold 0 or 1 (the three check boxes, the two
//     two-item pop-ups, and the device: the test server has two sources)
//     each have a pattern of their own over the three stores:
//         updateSpeed 1 0 0   gridSwitch 0 1 0   markerOut 0 0 1
//         fftChann    1 1 0   plotType   0 1 1   audioChannel 1 0 1
//     and each is on in one store and off in another.
// No span is the default 3, so selecting the stored span is a change.
struct NamedStore {
    const char *name;
    Store store;
};
inline const NamedStore distinctStores[] = {
    {"span 4, updateSpeed, fftChann and device 1",
     {{"bandWidth", "4"}, {"centerFreq", "300.5"}, {"audioChannel", "1"},
      {"updateSpeed", "1"}, {"gridSwitch", "0"}, {"markerOut", "0"},
      {"fftChann", "1"}, {"plotType", "0"}, {"windowF", "2"}}},
    {"span 5, gridSwitch, fftChann and plotType",
     {{"bandWidth", "5"}, {"centerFreq", "1234.5"}, {"audioChannel", "0"},
      {"updateSpeed", "0"}, {"gridSwitch", "1"}, {"markerOut", "0"},
      {"fftChann", "1"}, {"plotType", "1"}, {"windowF", "3"}}},
    {"span 6, markerOut, plotType and device 1",
     {{"bandWidth", "6"}, {"centerFreq", "20000.5"}, {"audioChannel", "1"},
      {"updateSpeed", "0"}, {"gridSwitch", "0"}, {"markerOut", "1"},
      {"fftChann", "0"}, {"plotType", "1"}, {"windowF", "2"}}},
};

// The settings store as the program opens it.
QSettings programSettings();

// Saves a state for the next start-up: the span, device, level scale and
// window wanted, the other keys as a first launch leaves them.
void storeSettings(int span, int device, int plotType = 0, int windowF = 1);

// Points the settings store (QSettings, native format: an INI file) at a fresh
// temporary folder for the life of the object.
class TemporarySettings {
public:
    TemporarySettings();
    QString filePath() const; // the settings file the program writes
    void clear();             // removes the file: a first launch again
private:
    QTemporaryDir dir;
};
