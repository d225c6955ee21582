#pragma once

// A German user's locale for the tests of the printed numbers: QApplication
// takes LC_NUMERIC from the environment, and there the C library writes a
// decimal comma.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <clocale>
#include <cstdio>
#include <cstring>

// While it lives, the whole process (LC_ALL) is in de_DE.UTF-8: the
// installed one, or else one that localedef compiles, once per test program,
// into a temporary folder from the sources of Debian's locales package. Does
// nothing when not wanted; missing() tells that one was wanted and none could
// be had.
class DecimalCommaLocale {
public:
    static constexpr const char *unavailable =
        "no locale with a decimal comma: de_DE.UTF-8 is not installed and localedef "
        "could not compile it (the locales package has its sources)";

    explicit DecimalCommaLocale(bool wanted = true) : wanted(wanted)
    {
        if (!wanted)
            return;
        previousLocale = std::setlocale(LC_ALL, nullptr);
        hadLocalePath = qEnvironmentVariableIsSet("LOCPATH");
        previousLocalePath = qgetenv("LOCPATH");
        bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (!set && !compiledFolder().isEmpty()) {
            // Kept set while the locale is in use: glibc finds the locale by
            // its folder whenever a category is set again by name.
            qputenv("LOCPATH", QFile::encodeName(compiledFolder()));
            set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
        active = set && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    }
    ~DecimalCommaLocale()
    {
        if (!wanted)
            return;
        if (hadLocalePath)
            qputenv("LOCPATH", previousLocalePath);
        else
            qunsetenv("LOCPATH");
        std::setlocale(LC_ALL, previousLocale.constData());
    }
    DecimalCommaLocale(const DecimalCommaLocale &) = delete;
    DecimalCommaLocale &operator=(const DecimalCommaLocale &) = delete;

    bool missing() const { return wanted && !active; }

private:
    static QString compiledFolder()
    {
        static QTemporaryDir folder;
        static const QString path = [] {
            if (!folder.isValid())
                return QString();
            QProcess localedef;
            localedef.start("localedef", {"-i", "de_DE", "-f", "UTF-8", folder.filePath("de_DE.UTF-8")});
            if (!localedef.waitForFinished(60000)) {
                localedef.kill();
                localedef.waitForFinished();
                return QString();
            }
            // Warnings give a nonzero status with a usable locale: setlocale
            // is what decides.
            return folder.path();
        }();
        return path;
    }

    bool wanted;
    bool active = false;
    QByteArray previousLocale;
    bool hadLocalePath = false;
    QByteArray previousLocalePath;
};

// The C library's own text for a format, as the reference for what the
// program shows: std::snprintf with LC_NUMERIC at "C" for the call.
template <typename... Arguments>
QString cLibraryText(const char *format, Arguments... arguments)
{
    const QByteArray numeric = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "C");
    char text[128];
    std::snprintf(text, sizeof text, format, arguments...);
    std::setlocale(LC_NUMERIC, numeric.constData());
    return QString::fromLatin1(text);
}
