// The UDP transport against a simulated device on loopback: the library binds
// 127.0.0.1:60000, the device listens on 127.0.0.2:60000.
#include "gxtest.h"
#include "hidgxdevice.h"
#include "spstandin.h"
#include "udpgxdevice.h"

#include <QtTest>

using namespace gxsim;
using namespace gxtest;

namespace {
// Local address, device address and netmask, separated by colons. The port is not part of the
// path.
const char *const PATH = "127.0.0.1:127.0.0.2:255.0.0.0";
}

// Every row gets a new simulated device and a new table, so request counts start at zero and the
// first handle is 0. The tests open by address, without the device having been listed.
class TestGxUdp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void open_path_data();
    void open_path();
    void round_trip();
    void answers_data();
    void answers();
    void silence();
    void slot_shared_with_listed_device();

private:
    std::unique_ptr<UdpGxDevice> m_device;
};

void TestGxUdp::init()
{
    gx_deinit();
    m_device.reset(new UdpGxDevice("127.0.0.2", 60000));
    // A failure in init makes Qt Test skip the row, so no test runs without its device.
    QVERIFY2(m_device->ok(), "cannot bind 127.0.0.2:60000");
    QCOMPARE(gx_init(), 0);
}

// The library lets go first, while the device it talks to still exists.
void TestGxUdp::cleanup()
{
    gx_deinit();
    m_device.reset();
}

// Each address needs four parts of one to three decimal digits, none above 255, and the path
// exactly three addresses with nothing before, between or after them.
void TestGxUdp::open_path_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("opens");

    QTest::newRow("three addresses") << QByteArray(PATH) << true;
    // Leading zeros are read as decimal: 000 is 0 and 001 is 1. The next but one row has the same
    // value with four digits and is refused for its length.
    QTest::newRow("leading zeros") << QByteArray("127.000.0.001:127.0.0.2:255.255.255.0") << true;
    QTest::newRow("part above 255") << QByteArray("127.0.0.256:127.0.0.2:255.0.0.0") << false;
    QTest::newRow("four digits") << QByteArray("127.0.0.0001:127.0.0.2:255.0.0.0") << false;
    QTest::newRow("negative part") << QByteArray("127.0.0.-1:127.0.0.2:255.0.0.0") << false;
    QTest::newRow("plus sign") << QByteArray("+127.0.0.1:127.0.0.2:255.0.0.0") << false;
    QTest::newRow("leading space") << QByteArray(" 127.0.0.1:127.0.0.2:255.0.0.0") << false;
    QTest::newRow("space inside") << QByteArray("127.0.0.1: 127.0.0.2:255.0.0.0") << false;
    QTest::newRow("trailing text") << QByteArray("127.0.0.1:127.0.0.2:255.0.0.0x") << false;
    QTest::newRow("trailing space") << QByteArray("127.0.0.1:127.0.0.2:255.0.0.0 ") << false;
    QTest::newRow("fourth address") << QByteArray("127.0.0.1:127.0.0.2:255.0.0.0:1.2.3.4") << false;
    QTest::newRow("netmask missing") << QByteArray("127.0.0.1:127.0.0.2") << false;
    QTest::newRow("three parts") << QByteArray("127.0.0.1:127.0.0.2:255.0.0") << false;
    QTest::newRow("empty part") << QByteArray("127..0.1:127.0.0.2:255.0.0.0") << false;
    QTest::newRow("other separator") << QByteArray("127.0.0.1;127.0.0.2;255.0.0.0") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    // Well formed, so this one passes the parser and fails when the library binds the local
    // address.
    QTest::newRow("local address not on this host")
        << QByteArray("10.255.255.254:127.0.0.2:255.0.0.0") << false;
}

void TestGxUdp::open_path()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, opens);

    const int h = gx_open(GX_UDP, path.constData());
    if (opens) {
        QCOMPARE(h, 0);
        QCOMPARE(gx_close(h), 0);
        // The greeting of the open and the goodbye of the close.
        QCOMPARE(int(m_device->core().requests().size()), 2);
    } else {
        QCOMPARE(h, -1);
        // A refused path must not have sent even the greeting.
        QVERIFY(m_device->core().requests().empty());
    }
}

void TestGxUdp::round_trip()
{
    const int h = gx_open(GX_UDP, PATH);
    QCOMPARE(h, 0);
    gx_param param;
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(param.model, 7u);
    param.ip = 0x7F000002;
    QCOMPARE(gx_w_param(h, &param), 0);
    gx_info info;
    QCOMPARE(gx_r_info(h, &info), 0);
    QCOMPARE(info.word14, 0x21201F1Eu);
    const gx_relay_req relay{0, 1, 2, 0, 0, 0};
    QCOMPARE(gx_relay(h, &relay), 0);

    // A second handle needs a local address of its own: port 60000 is fixed.
    QCOMPARE(gx_open(GX_UDP, PATH), -1);
    const int h2 = gx_open(GX_UDP, "127.0.0.3:127.0.0.2:255.0.0.0");
    QCOMPARE(h2, 1);
    QCOMPARE(gx_r_param(h2, &param), 0);
    QCOMPARE(param.ip, 0x7F000002u);

    QCOMPARE(gx_close(h), 0);
    QCOMPARE(gx_close(h2), 0);
    // The goodbye of the second handle, the last frame that the device received.
    QCOMPARE(hex(m_device->core().requests().back()), hex(bytes({0x01, 0xAA})));
    // Closing gave the address back.
    const int again = gx_open(GX_UDP, PATH);
    QCOMPARE(again, 0);
    QCOMPARE(gx_close(again), 0);
}

// One datagram is taken as the whole answer. A shorter one returns its length, as over HID, but a
// longer one is not cut: it counts as no answer.
void TestGxUdp::answers_data()
{
    QTest::addColumn<Knobs>("knobs");
    QTest::addColumn<QByteArray>("answerFrom");
    QTest::addColumn<int>("expected");

    Knobs plain;
    plain.command = 0x03;
    Knobs longer = plain;
    longer.extraBytes = 1;
    Knobs muchLonger = plain;
    muchLonger.extraBytes = 400;
    Knobs split = plain;
    split.splitAt = 17;
    split.splitDelayMs = 100;
    Knobs shortAnswer = plain;
    shortAnswer.truncateTo = 10;

    QTest::newRow("answer of 34 bytes") << plain << QByteArray() << 0;
    // The sender's address is not compared with the one in the path, so an answer from elsewhere
    // is accepted.
    QTest::newRow("answer from another address") << plain << QByteArray("127.0.0.3") << 0;
    QTest::newRow("datagram one byte longer") << longer << QByteArray() << int(GX_ERR_NO_ANSWER);
    QTest::newRow("datagram longer than the frame") << muchLonger << QByteArray() << int(GX_ERR_NO_ANSWER);
    // The first 17 of the 34 bytes end the call with the result 17; the rest, 100 ms later, is not
    // joined to them.
    QTest::newRow("answer in two datagrams") << split << QByteArray() << 17;
    QTest::newRow("10 bytes") << shortAnswer << QByteArray() << 10;
}

void TestGxUdp::answers()
{
    QFETCH(Knobs, knobs);
    QFETCH(QByteArray, answerFrom);
    QFETCH(int, expected);

    QVERIFY(m_device->setAnswerFrom(answerFrom.toStdString()));
    const int h = gx_open(GX_UDP, PATH);
    QCOMPARE(h, 0);
    // Set after the open, and only for command 0x03, so the handshake is not affected.
    m_device->core().setKnobs(knobs);
    Guarded<gx_param> param;
    QCOMPARE(gx_r_param(h, &param.value), expected);
    if (expected == 0)
        QCOMPARE(param.value.sn, 1001u);
    else
        QVERIFY(param.untouched());
    QCOMPARE(gx_close(h), 0);
}

void TestGxUdp::silence()
{
    const int h = gx_open(GX_UDP, PATH);
    QCOMPARE(h, 0);
    Knobs silent;
    silent.command = 0x02;
    silent.silent = true;
    m_device->core().setKnobs(silent);
    gx_info info;
    QElapsedTimer timer;
    timer.start();
    // The timeout is not visible in the result, so the elapsed time below is what shows that the
    // call waited.
    QCOMPARE(gx_r_info(h, &info), GX_ERR_KIND); // r_info's way of saying "no 20 bytes"
    const qint64 ms = timer.elapsed();
    QVERIFY2(ms >= 1900 && ms < 8000, QByteArray::number(ms));
    QCOMPARE(gx_close(h), 0);
}

void TestGxUdp::slot_shared_with_listed_device()
{
    // A UDP handle takes the first free slot, enumerated or not; while it is open the
    // device listed there cannot be opened.
    HidGxDevice hid("/sim/hid", L"SN1");
    // Repeated because the gx_init in init ran before the HID device existed and could not list
    // it.
    QCOMPARE(gx_init(), 0);
    const int h = gx_open(GX_UDP, PATH);
    // Slot 0 is the one where the HID device is listed, which is why opening it by name fails
    // next.
    QCOMPARE(h, 0);
    QCOMPARE(gx_open(GX_HID, "SN1"), -1);
    gx_dev list[GX_MAX_LIST];
    QCOMPARE(gx_dev_list(list), 1); // still listed
    QCOMPARE(gx_close(h), 0);
    // Once the UDP handle is closed, the slot serves its listed device again.
    const int hh = gx_open(GX_HID, "SN1");
    QCOMPARE(hh, 0);
    QCOMPARE(gx_close(hh), 0);
}

int main(int argc, char **argv)
{
    // Before any thread exists: the namespace is per thread and inherited by new ones.
    const bool isolated = gxsim::enterPrivateLoopback();
    QCoreApplication app(argc, argv);
    // The tests still run, but another program on the host may then hold the address or port they
    // need, which init reports as a failed bind.
    if (!isolated)
        qInfo("not root: sharing the host's loopback");
    TestGxUdp test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gxudp.moc"
