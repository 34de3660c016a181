// Small helpers the tests share (every test finds this folder on its include path).
#pragma once

#include <QByteArray>

#include <ctime>

// Bytes that are neither a constant run nor a plain counter, and that differ between seeds:
// a block sent twice, dropped or out of order shows in a comparison.
inline QByteArray pattern(int size, int seed = 3)
{
    QByteArray bytes(size > 0 ? size : 0, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(quint8(i * 7 + seed + i / 251));
    return bytes;
}

// CPU time this process has used, in seconds: for "the wait did not spin" checks.
inline double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
