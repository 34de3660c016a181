// For tests that need something this machine may lack (a program, root): they skip with
// the reason elsewhere, but must not pass silently in CI (CI=true), where it is installed.
#pragma once

#include <QtTest>

#define SKIP_OR_FAIL(reason) \
    do { \
        if (qgetenv("CI") == "true") \
            QFAIL((QByteArrayLiteral("cannot run in CI: ") + (reason)).constData()); \
        QSKIP(reason); \
    } while (0)
