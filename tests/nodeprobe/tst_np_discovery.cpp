// The discovery engine's reading of answers on its own: which datagrams list a device,
// under which key, which ones report a write or a relay operation, and which are dropped
// and why. Datagrams go in through the engine's own handling, no socket involved.
#include "deviceparam.h"
#include "discovery.h"

#include <QtTest>

namespace {

const quint32 OWN = 0x0A000001;   // 10.0.0.1, this host
const quint32 DEV_A = 0x0A000064; // 10.0.0.100
const quint32 DEV_B = 0x0A000065; // 10.0.0.101

// A block answer: code, status byte, the block of serial number `sn` (other words fixed).
QByteArray block_answer(int code, quint32 sn, int status_byte = 0xAA)
{
    // The braces zero every word, so those not set here go out as 0. The answer is 34 bytes long:
    // code, status byte and eight 32-bit words.
    gx_param p{};
    p.sn = sn;
    p.sw_ver = 0x12305;
    p.ip = 0xC0A80164;
    QByteArray out;
    out.append(char(code)).append(char(status_byte));
    return out + param_to_bytes(p);
}

// One incoming datagram and who sent it.
struct In {
    QByteArray bytes;
    quint32 from;
};

} // namespace

// Lets QList<In> serve as a test data column. The macro must stand at global scope, which is why
// the unnamed namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(In)

namespace {

// What the engine reported, one line per signal, in order.
QStringList record(Discovery &engine, const QList<In> &datagrams)
{
    // The handlers below append to this list by reference and run inside handle_datagram(), so the
    // list is complete when the loop ends. Each engine goes through record() once.
    QStringList events;
    QObject::connect(&engine, &Discovery::device_seen,
                     [&](quint64 key, quint32 from, const gx_param &p, bool is_new, bool mc) {
                         // A key holds the sender's address in its upper 32 bits and the serial
                         // number in its lower 32. The upper half is printed in hex and the lower
                         // in decimal, so 0x0A00006400000007 reads a000064:7.
                         events << QStringLiteral("seen key=%1:%2 from=%3 sn=%4 %5 %6")
                                       .arg(key >> 32, 0, 16)
                                       .arg(quint32(key))
                                       .arg(ipv4_text(from))
                                       .arg(p.sn)
                                       .arg(is_new ? "new" : "again", mc ? "mc" : "direct");
                     });
    QObject::connect(&engine, &Discovery::write_done, [&](quint32 from, int status, bool mc) {
        events << QStringLiteral("written from=%1 status=%2 %3")
                      .arg(ipv4_text(from))
                      .arg(status)
                      .arg(mc ? "mc" : "direct");
    });
    QObject::connect(&engine, &Discovery::relay_done, [&](quint32 from, int op, bool mc) {
        events << QStringLiteral("relay from=%1 op=%2 %3")
                      .arg(ipv4_text(from))
                      .arg(op)
                      .arg(mc ? "mc" : "direct");
    });
    // The reason is written as its enumerator's name, so a failed comparison shows a word such as
    // OwnEcho rather than a number.
    QObject::connect(&engine, &Discovery::dropped,
                     [&](quint32 from, int code, int length, Discovery::Drop why) {
                         events << QStringLiteral("dropped from=%1 code=%2 length=%3 %4")
                                       .arg(ipv4_text(from))
                                       .arg(code)
                                       .arg(length)
                                       .arg(QMetaEnum::fromType<Discovery::Drop>().valueToKey(int(why)));
                     });
    // Order matters: whether a device is reported as new or again depends on what the same engine
    // has been fed before.
    for (const In &in : datagrams)
        engine.handle_datagram(in.bytes, in.from);
    return events;
}

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs the datagrams with the exact list of expected lines, so an extra signal fails
    // a row just as a missing one does.
    void answers_data()
    {
        QTest::addColumn<QList<In>>("datagrams");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("search answer lists a device under its sender")
            << QList<In>{{block_answer(0x05, 7), DEV_A}}
            << QStringList{"seen key=a000064:7 from=10.0.0.100 sn=7 new mc"};
        QTest::newRow("read answer is the same, not through the group")
            << QList<In>{{block_answer(0x03, 7), DEV_A}}
            << QStringList{"seen key=a000064:7 from=10.0.0.100 sn=7 new direct"};
        QTest::newRow("one device twice: one key, seen again")
            << QList<In>{{block_answer(0x05, 7), DEV_A}, {block_answer(0x05, 7), DEV_A}}
            << QStringList{"seen key=a000064:7 from=10.0.0.100 sn=7 new mc",
                           "seen key=a000064:7 from=10.0.0.100 sn=7 again mc"};
        QTest::newRow("one serial at two addresses: two keys")
            << QList<In>{{block_answer(0x05, 7), DEV_A}, {block_answer(0x05, 7), DEV_B}}
            << QStringList{"seen key=a000064:7 from=10.0.0.100 sn=7 new mc",
                           "seen key=a000065:7 from=10.0.0.101 sn=7 new mc"};
        // Status bytes travel XORed with 0xAA, so 0x8B stands for 0x21, that is 33. The engine
        // lists the device whatever that value is.
        QTest::newRow("non-zero status is still listed")
            << QList<In>{{block_answer(0x03, 9, 0x8B), DEV_A}}
            << QStringList{"seen key=a000064:9 from=10.0.0.100 sn=9 new direct"};
        QTest::newRow("longer than a block: the block is read, the rest ignored")
            << QList<In>{{block_answer(0x05, 7) + "extra", DEV_A}}
            << QStringList{"seen key=a000064:7 from=10.0.0.100 sn=7 new mc"};
        // A whole answer needs 2 + 32 = 34 bytes; 33 leaves the last word one byte short, and
        // nothing of the block is used.
        QTest::newRow("block one byte short")
            << QList<In>{{block_answer(0x05, 7).left(33), DEV_A}}
            << QStringList{"dropped from=10.0.0.100 code=5 length=33 Incomplete"};
        QTest::newRow("code only") << QList<In>{{QByteArray(1, char(0x03)), DEV_A}}
                                   << QStringList{"dropped from=10.0.0.100 code=3 length=1 Incomplete"};
        // The sender is compared before the content is looked at, so even an empty datagram from
        // this host counts as OwnEcho, not Empty.
        QTest::newRow("own echo, before anything else")
            << QList<In>{{block_answer(0x05, 7), OWN}, {QByteArray(), OWN}}
            << QStringList{"dropped from=10.0.0.1 code=5 length=34 OwnEcho",
                           "dropped from=10.0.0.1 code=0 length=0 OwnEcho"};
        QTest::newRow("empty datagram") << QList<In>{{QByteArray(), DEV_A}}
                                        << QStringList{"dropped from=10.0.0.100 code=0 length=0 Empty"};
        // Codes are read as unsigned bytes: 0xFE is reported as 254, where a signed char would
        // give -2.
        QTest::newRow("unknown codes")
            << QList<In>{{QByteArray::fromHex("00aa"), DEV_A},
                         {QByteArray::fromHex("08aa"), DEV_A},
                         {QByteArray::fromHex("feaa0001"), DEV_A}}
            << QStringList{"dropped from=10.0.0.100 code=0 length=2 UnknownCode",
                           "dropped from=10.0.0.100 code=8 length=2 UnknownCode",
                           "dropped from=10.0.0.100 code=254 length=4 UnknownCode"};
        // The status is the second byte XOR 0xAA: 0xAA gives 0 and 0xAB gives 1. A missing byte
        // counts as 0, hence 170 for the one-byte answer, which is still reported rather than
        // dropped.
        QTest::newRow("write answers, with their status")
            << QList<In>{{QByteArray::fromHex("06aa"), DEV_A},
                         {QByteArray::fromHex("04"), DEV_B},
                         {QByteArray::fromHex("06ab"), DEV_A}}
            << QStringList{"written from=10.0.0.100 status=0 mc", "written from=10.0.0.101 status=170 direct",
                           "written from=10.0.0.100 status=1 mc"};
        // The operation is the byte at offset 3, so 0xFF there becomes -1. Code 0xFF marks a
        // direct answer and 0x07 one through the group.
        QTest::newRow("relay answers: byte 3 signed, 0 when absent")
            << QList<In>{{QByteArray::fromHex("ffaa0002"), DEV_A},
                         {QByteArray::fromHex("07aa0004"), DEV_A},
                         {QByteArray::fromHex("ffaa00ff"), DEV_A},
                         {QByteArray::fromHex("07aa"), DEV_A}}
            << QStringList{"relay from=10.0.0.100 op=2 direct", "relay from=10.0.0.100 op=4 mc",
                           "relay from=10.0.0.100 op=-1 direct", "relay from=10.0.0.100 op=0 mc"};
    }
    void answers()
    {
        QFETCH(QList<In>, datagrams);
        QFETCH(QStringList, events);
        // A fresh engine for each row, so no device remembered from an earlier row can turn a
        // "new" into an "again".
        Discovery engine;
        engine.set_own_addresses({OWN});
        QCOMPARE(record(engine, datagrams), events);
    }

    void devices_are_kept_by_key()
    {
        Discovery engine;
        record(engine, {{block_answer(0x05, 7), DEV_A},
                        {block_answer(0x05, 7), DEV_B},
                        {block_answer(0x03, 8), DEV_A},
                        {block_answer(0x05, 9).left(20), DEV_A}});
        QCOMPARE(engine.devices().keys(),
                 (QList<quint64>{device_key(7, DEV_A), device_key(8, DEV_A), device_key(7, DEV_B)}));
        QCOMPARE(engine.device(device_key(8, DEV_A)).sw_ver, 0x12305u);
        // Asking for a key that is not kept yields a block with serial number 0, which is how
        // absence is checked here.
        QCOMPARE(engine.device(device_key(9, DEV_A)).sn, 0u); // cut short: not kept
        engine.forget_all();
        QVERIFY(engine.devices().isEmpty());
    }

    void write_answer_files_the_written_block()
    {
        // The block a write answer files is the one the last write request carried, even
        // when other devices' answers came in between.
        Discovery engine;
        gx_param written{};
        written.sn = 42;
        written.ip = 0x0A000099;
        engine.write(written); // the socket is not bound: nothing leaves, the block is kept
        // The write answer is two bytes long and names no serial number, so the engine can only
        // take the block from what it kept at write(). The answer from DEV_B in between must not
        // replace that block.
        record(engine, {{block_answer(0x05, 7), DEV_B}, {QByteArray::fromHex("06aa"), DEV_A}});
        QCOMPARE(engine.device(device_key(42, DEV_A)).ip, 0x0A000099u);
        QCOMPARE(engine.device(device_key(7, DEV_A)).sn, 0u);
    }
};

// The engine needs no window, so a plain core application is enough. The moc output is included
// below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_np_discovery.moc"
