// The devices a download must be judged by, for every view that serves one: a device with
// a small receive buffer that takes part of a 256 KiB image (4 KiB, half, all but the last
// 16 KiB record), then resets or falls silent; and honest ones that read on to the end,
// at once or at 32 KiB/s.
#pragma once

#include <QtTest>

inline void add_delivery_rows()
{
    QTest::addColumn<int>("taken"); // image bytes before the device stops; -1 reads on
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("pause_ms");
    const int size = 256 * 1024;
    const struct {
        const char *name;
        int taken;
    } amounts[] = {{"4 KiB", 4096}, {"half", size / 2}, {"all but the last record", size - 16384}};
    for (const auto &a : amounts) {
        QTest::addRow("%s, then a reset", a.name) << a.taken << true << 0;
        QTest::addRow("%s, then silence", a.name) << a.taken << false << 0;
    }
    QTest::newRow("honest") << -1 << false << 0;
    QTest::newRow("honest, 32 KiB/s") << -1 << false << 125;
}
