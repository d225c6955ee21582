#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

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

// The file's text for a store.
inline QByteArray iniText(const Store &store)
{
    QByteArray text = "[General]\n";
    for (auto it = store.cbegin(); it != store.cend(); ++it)
        text += it.key().toUtf8() + '=' + it.value() + '\n';
    return text;
}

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
