// The serial transport against a simulated device on a pseudo-terminal. The sp_* calls
// are a stand-in over the real pty and termios, so bytes and timing are real.
#include "gxtest.h"
#include "ptygxdevice.h"
#include "serialanswers.h"
#include "spstandin.h"

#include <libserialport.h>

#include <QtTest>

using namespace gxsim;
using namespace gxtest;

class TestGxSerial : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void round_trip();
    void open_twice();
    void refusing_greeting();
    void answer_timing_data();
    void answer_timing();
    void silence();
    void refused_configuration();
    void standin_answers_as_debian();

private:
    int openDevice();
    std::unique_ptr<PtyGxDevice> m_device;
};

void TestGxSerial::init()
{
    gx_deinit();
    spReset();
    m_device.reset(new PtyGxDevice);
    QVERIFY(m_device->ok());
    spSetPortList({"/dev/ttyS0", m_device->slavePath()});
}

void TestGxSerial::cleanup()
{
    gx_deinit();
    QCOMPARE(spStats().openPorts, 0);
    m_device.reset();
    spReset();
}

int TestGxSerial::openDevice()
{
    if (gx_init() != 2)
        return -100;
    return gx_open(GX_SERIAL, m_device->slavePath().c_str());
}

void TestGxSerial::round_trip()
{
    const int h = openDevice();
    QCOMPARE(h, 1); // slot 0 holds /dev/ttyS0
    const SpStats s = spStats();
    QCOMPARE(s.baudrate, 115200);
    QCOMPARE(s.bits, 8);
    QCOMPARE(s.stopbits, 1);
    QCOMPARE(s.parity, int(SP_PARITY_NONE));
    QCOMPARE(s.flowcontrol, int(SP_FLOWCONTROL_NONE));
    QCOMPARE(s.lastWriteTimeout, 2000u);
    QCOMPARE(s.lastWaitTimeout, 2000u);
    QCOMPARE(s.lastReadTimeout, 500u);

    gx_param param;
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(param.sn, 1001u);
    QCOMPARE(param.ip, 0xC0A80132u);

    param.ip = 0xC0A80164;
    QCOMPARE(gx_w_param(h, &param), 0);
    gx_param again;
    QCOMPARE(gx_r_param(h, &again), 0);
    QCOMPARE(again.ip, 0xC0A80164u);

    gx_info info;
    QCOMPARE(gx_r_info(h, &info), 0);
    QCOMPARE(int(info.byte0), 0x10);
    const gx_relay_req relay{2, 1, 3, 1, 0, 500};
    QCOMPARE(gx_relay(h, &relay), 0);
    QCOMPARE(gx_close(h), 0);
    QCOMPARE(spStats().openPorts, 0);

    // What crossed the line, frame by frame.
    const std::vector<Bytes> seen = m_device->core().requests();
    QCOMPARE(int(seen.size()), 7);
    QCOMPARE(hex(seen[0]), hex(bytes({0x00, 0xAA})));
    QCOMPARE(hex(seen[3]), hex(bytes({0x03, 0xAA})));
    QCOMPARE(hex(seen[5]), hex(bytes({0xFF, 0xAA, 0x01, 0x02, 0x03, 0x00, 0x02, 0xF4, 0x01})));
    QCOMPARE(hex(seen[6]), hex(bytes({0x01, 0xAA})));
}

void TestGxSerial::open_twice()
{
    const int h = openDevice();
    QCOMPARE(h, 1);
    QCOMPARE(gx_open(GX_SERIAL, m_device->slavePath().c_str()), -1);
    QCOMPARE(spStats().openPorts, 1);
    QCOMPARE(gx_close(h), 0);
    QCOMPARE(gx_open(GX_SERIAL, m_device->slavePath().c_str()), 1);
    QCOMPARE(gx_close(1), 0);
}

void TestGxSerial::refusing_greeting()
{
    Knobs refuse;
    refuse.command = 0x00;
    refuse.raw = bytes({0x00, 0xAB});
    m_device->core().setKnobs(refuse);
    QCOMPARE(openDevice(), -1);
    QCOMPARE(spStats().openPorts, 0);
    QCOMPARE(int(m_device->core().requests().size()), 1); // no goodbye after a refusal

    m_device->core().setKnobs(Knobs());
    const int h = gx_open(GX_SERIAL, m_device->slavePath().c_str());
    QCOMPARE(h, 1);
    QCOMPARE(gx_close(h), 0);
}

void TestGxSerial::answer_timing_data()
{
    QTest::addColumn<Knobs>("knobs");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("minMs"); // the read time-out that must have passed

    Knobs bursts;
    bursts.command = 0x03;
    bursts.splitAt = 17;
    bursts.splitDelayMs = 100;
    Knobs shortAnswer;
    shortAnswer.command = 0x03;
    shortAnswer.truncateTo = 10;
    Knobs status;
    status.command = 0x03;
    status.status = 0x21;

    QTest::newRow("34 bytes in two bursts 100 ms apart") << bursts << 0 << 90;
    QTest::newRow("10 of 34 bytes") << shortAnswer << 10 << 450;
    QTest::newRow("status 0x21") << status << 0x21 << 0;
}

void TestGxSerial::answer_timing()
{
    QFETCH(Knobs, knobs);
    QFETCH(int, expected);
    QFETCH(int, minMs);

    const int h = openDevice();
    QCOMPARE(h, 1);
    m_device->core().setKnobs(knobs);
    gx_param param;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(gx_r_param(h, &param), expected);
    const qint64 ms = timer.elapsed();
    QVERIFY2(ms >= minMs && ms < 4000, QByteArray::number(ms));
    if (expected == 0)
        QCOMPARE(param.dns, 0xC0A80101u); // the last field came with the second burst
    QCOMPARE(gx_close(h), 0);
}

void TestGxSerial::silence()
{
    const int h = openDevice();
    QCOMPARE(h, 1);
    Knobs silent;
    silent.command = 0x03;
    silent.silent = true;
    m_device->core().setKnobs(silent);
    gx_param param;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(gx_r_param(h, &param), GX_ERR_NO_ANSWER);
    const qint64 ms = timer.elapsed();
    // 2000 ms waiting for the answer to start, then the read; at most 4500 ms in all.
    QVERIFY2(ms >= 1900 && ms < 9000, QByteArray::number(ms));

    // The device answers again: the next exchange is not confused by the last one.
    m_device->core().setKnobs(Knobs());
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(gx_close(h), 0);
}

void TestGxSerial::refused_configuration()
{
    spRefuseConfig(true);
    QCOMPARE(openDevice(), -1);
    QCOMPARE(spStats().openPorts, 0); // closed again, not left busy
    QVERIFY(m_device->core().requests().empty());

    spRefuseConfig(false);
    const int h = gx_open(GX_SERIAL, m_device->slavePath().c_str());
    QCOMPARE(h, 1);
    QCOMPARE(gx_close(h), 0);
}

// The stand-in's lookup takes a pty as it is.
void TestGxSerial::standin_answers_as_debian()
{
    const QStringList wrong = serialAnswersOnPty([](const char *) { return true; });
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    // The real library leaves a descriptor open when an open port is opened again; the
    // check closed it itself, behind the stand-in's count.
    spReset();
}

QTEST_GUILESS_MAIN(TestGxSerial)
#include "tst_gxserial.moc"
