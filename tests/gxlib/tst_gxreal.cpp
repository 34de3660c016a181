// The library linked with the real libserialport and hidapi, on whatever this machine
// has: enumeration must run and come back cleanly, and opening what is not there fails.
// And the real hidapi answers as the tests' stand-in for it does, where no device is
// needed to ask.
#include "gx.h"
#include "hidrawanswers.h"

#include <QtTest>

#include <cstring>

class TestGxReal : public QObject
{
    Q_OBJECT

private slots:
    void enumeration();
    void opening_what_is_not_there();
    void hidraw_answers();
};

void TestGxReal::enumeration()
{
    const int ports = gx_init();
    QVERIFY(ports >= 0 && ports <= GX_MAX_DEVICES);
    gx_dev list[GX_MAX_LIST];
    const int n = gx_dev_list(list);
    QVERIFY(n >= 0 && n <= GX_MAX_LIST);
    int serial = 0;
    for (int i = 0; i < n; ++i) {
        QVERIFY(std::memchr(list[i].name, 0, sizeof list[i].name));
        QVERIFY(list[i].kind == GX_SERIAL || list[i].kind == GX_HID);
        serial += list[i].kind == GX_SERIAL;
        qInfo("%s: %s", list[i].kind == GX_HID ? "HID" : "serial", list[i].name);
    }
    QVERIFY(serial <= ports);
    // A second enumeration starts afresh and finds the same.
    QCOMPARE(gx_init(), ports);
    QCOMPARE(gx_dev_list(list), n);
    gx_deinit();
    QCOMPARE(gx_dev_list(list), 0);
}

void TestGxReal::opening_what_is_not_there()
{
    gx_init();
    QCOMPARE(gx_open(GX_SERIAL, "/dev/ttyNONE-gx"), -1);
    QCOMPARE(gx_open(GX_HID, "no such serial number"), -1);
    gx_param param;
    QCOMPARE(gx_r_param(0, &param), GX_ERR_CLOSED);
    gx_deinit();
}

void TestGxReal::hidraw_answers()
{
    const QStringList wrong = gxtest::hidrawAnswersWithoutDevice();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

QTEST_GUILESS_MAIN(TestGxReal)
#include "tst_gxreal.moc"
