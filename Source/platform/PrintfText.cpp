#include "platform/PrintfText.h"

#include <QByteArray>

#include <cstdarg>
#include <cstdio>
#include <locale.h>

QString printfText(const char *format, ...)
{
    // glibc hands out its built-in C locale object here without allocating,
    // and uselocale only swaps the calling thread's pointer: the global
    // locale, and every other thread, are left alone.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const locale_t previous = uselocale(cLocale);

    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    char text[256];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    QString result;
    if (length >= 0 && std::size_t(length) < sizeof text) {
        result = QString::fromUtf8(text, length);
    } else if (length > 0) {
        // A long device description in a log line.
        QByteArray longer(length, Qt::Uninitialized);
        std::vsnprintf(longer.data(), std::size_t(length) + 1, format, again);
        result = QString::fromUtf8(longer);
    }
    va_end(again);
    va_end(arguments);

    uselocale(previous);
    return result;
}
