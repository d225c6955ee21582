#pragma once

#include <QString>

// The text the C library's printf makes of a format and its arguments,
// always in the C locale: a decimal point whatever LC_NUMERIC the user's
// environment set (QApplication reads it at start-up), and exact halves
// rounded as C rounds them, the exact binary value to even (1.25 gives
// "1.2" with "%3.1f"), which QString::asprintf does not do.
//
// Safe on any thread; no allocation but the QString's own for texts under
// 256 bytes.
QString printfText(const char *format, ...) __attribute__((format(printf, 1, 2)));
