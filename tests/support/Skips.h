#pragma once

#include <QtTest>

// Skips a test that needs the services of ./test.sh when they are not
// running (the variables are those that test-services.sh exports).

#define SKIP_WITHOUT_SERVER()                                                                      \
    do {                                                                                           \
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))                                           \
            QSKIP("needs the PulseAudio server of ./test.sh (PULSE_SERVER is not set)");           \
    } while (false)

// The display, and the server that the program on it records from.
#define SKIP_WITHOUT_DISPLAY()                                                                     \
    do {                                                                                           \
        SKIP_WITHOUT_SERVER();                                                                     \
        if (qEnvironmentVariableIsEmpty("TONVISTA_TEST_DISPLAY"))                                  \
            QSKIP("needs the test display of ./test.sh (TONVISTA_TEST_DISPLAY is not set)");       \
    } while (false)
