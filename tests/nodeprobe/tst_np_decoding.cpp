// Decoding of a device's parameter block into the panel texts, and the multicast frames
// built from and read into blocks.
#include "deviceparam.h"
#include "mcmessage.h"

#include <QtTest>

// Feeds fixed byte strings and numbers to the free functions of the two headers and compares the
// results with values worked out by hand, so no device, socket or window is needed. Slots ending
// in _data fill tables, and Qt Test runs the slot of the same name once per row, fetching columns
// by name and type. The slots share no state and can run in any order. The decoding tests start
// from raw bytes, the frame tests build their blocks with param_to_bytes, and block_round_trip
// pins that function to literal bytes, which ties the two groups together.
Q_DECLARE_METATYPE(gx_param)

namespace {

// Two digits make one byte, in the order written, so a little-endian word reads backwards:
// "6401A8C0" is 0xC0A80164, or 192.168.1.100. Upper and lower case digits both work.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

} // namespace

class TestDeviceParam : public QObject
{
    Q_OBJECT

private slots:
    void texts_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QStringList>("expected"); // sn, sw, hw, model, ip, netmask, gateway, dns
        const QString zero = "0.0.0.0";
        const QString first = QString::fromLatin1("MR-ER1 1-ch Ethernet relay");
        const QString last = QString::fromLatin1("MR-X1 evaluation board");
        // Model number 0 is a real table entry, so a blank block shows the first model name and
        // not "Unknown Model".
        QTest::newRow("all zero") << QByteArray(32, '\0')
                                  << QStringList{"0", "V0.0.0", "V0.0", first, zero, zero, zero, zero};
        // sn, sw_ver, hw_ver, model, ip, netmask, gateway, dns: little-endian words.
        QTest::newRow("versions a") << hex("07000000"
                                           "05230100"
                                           "02010000"
                                           "32000000"
                                           "6401A8C0"
                                           "00FFFFFF"
                                           "0101A8C0"
                                           "08080808")
                                    << QStringList{"7",           "V3.5.18",       "V1.2",
                                                   last,          "192.168.1.100", "255.255.255.0",
                                                   "192.168.1.1", "8.8.8.8"};
        // The software word is 0xF102: bits 8 to 11 give 1, the low byte gives 2 and the bits from
        // 12 up give 15, hence V1.2.15. In the row above, 0x12305 gives 3, 5 and 0x12 = 18 the
        // same way. The hardware word 0x10000 splits into everything above the low byte, 256, and
        // the low byte, 0. Model 0x33 = 51 is the first number past the table.
        QTest::newRow("versions b") << hex("FFFFFFFF"
                                           "02F10000"
                                           "00000100"
                                           "33000000"
                                           "0101A8C0"
                                           "00000000"
                                           "00000000"
                                           "FFFFFFFF")
                                    << QStringList{"4294967295",  "V1.2.15", "V256.0", "Unknown Model",
                                                   "192.168.1.1", zero,      zero,     "255.255.255.255"};
        // As a signed number this model would be -1, so a bounds check done in signed arithmetic
        // could let it through to the table.
        QTest::newRow("largest model")
            << hex("01000000"
                   "00000000"
                   "00000000"
                   "FFFFFFFF"
                   "00000000"
                   "00000000"
                   "00000000"
                   "00000000")
            << QStringList{"1", "V0.0.0", "V0.0", "Unknown Model", zero, zero, zero, zero};
    }

    // param_from_bytes gets a bare pointer and no length, so a row's block must hold all 32 bytes.
    void texts()
    {
        QFETCH(QByteArray, block);
        QFETCH(QStringList, expected);
        const ParamTexts t = param_texts(param_from_bytes(block.constData()));
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments. The order must match that of the expected column.
        QCOMPARE((QStringList{t.sn, t.sw_ver, t.hw_ver, t.model, t.ip, t.netmask, t.gateway, t.dns}),
                 expected);
    }

    // Numbers 0 to 50 must each have a name; a duplicate would collapse in the set and leave fewer
    // than 51.
    void model_table_has_51_distinct_names()
    {
        QSet<QString> names;
        for (uint32_t i = 0; i < 51; ++i) {
            const QString name = model_name(i);
            QVERIFY2(name != "Unknown Model" && !name.isEmpty(), qPrintable(QString::number(i)));
            names.insert(name);
        }
        QCOMPARE(names.size(), 51);
        QCOMPARE(model_name(51), QString("Unknown Model"));
    }

    // Comparing with literal bytes first fixes the byte order; a round trip alone would also pass
    // if both directions swapped bytes the same way.
    void block_round_trip()
    {
        const gx_param p{0x01020304, 0x12305, 0x102, 9, 0xC0A80164, 0xFFFFFF00, 0xC0A80101, 0x08080404};
        const QByteArray bytes = param_to_bytes(p);
        QCOMPARE(bytes.toHex(), QByteArray("04030201"
                                           "05230100"
                                           "02010000"
                                           "09000000"
                                           "6401a8c0"
                                           "00ffffff"
                                           "0101a8c0"
                                           "04040808"));
        const gx_param back = param_from_bytes(bytes.constData());
        // Compares the raw memory of both structs, which relies on gx_param being eight 32-bit
        // words with no padding.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&back), 32),
                 QByteArray(reinterpret_cast<const char *>(&p), 32));
    }

    void address_fields_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("number");
        QTest::newRow("dotted") << "192.168.1.1" << 0xC0A80101u;
        QTest::newRow("letters") << "abc" << 0u;
        QTest::newRow("empty") << "" << 0u;
        QTest::newRow("ipv6") << "::1" << 0u;
        QTest::newRow("too large") << "300.1.1.1" << 0u;
    }

    void address_fields()
    {
        QFETCH(QString, text);
        QFETCH(uint, number);
        QCOMPARE(ipv4_number(text), number);
    }

    // A write request is the two bytes 06 aa followed by the 32-byte block, 34 bytes in all; a
    // search request is two bytes with no block.
    void requests()
    {
        QCOMPARE(mc::search_request().toHex(), QByteArray("05aa"));
        gx_param p{7, 1, 2, 3, 0xC0A80164, 0xFFFFFF00, 0, 0x01020304};
        const QByteArray w = mc::write_request(p);
        QCOMPARE(w.size(), 34);
        QCOMPARE(w.left(2).toHex(), QByteArray("06aa"));
        QCOMPARE(w.mid(2), param_to_bytes(p));
    }

    // The expected status equals the second byte XOR 0xAA: 0xAA gives 0 and 0x8B gives 0x21 = 33.
    // A datagram too short to have that byte reports 0xAA, as if the byte were 0.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("has_param");
        QTest::addColumn<int>("relay_op");
        const QByteArray block = param_to_bytes(gx_param{7, 0, 0, 0, 0xC0A80164, 0, 0, 0});
        QTest::newRow("empty") << QByteArray() << true << 0 << 0xAA << false << 0;
        QTest::newRow("one byte 04") << hex("04") << false << 4 << 0xAA << false << 0;
        QTest::newRow("search answer") << hex("05aa") + block << false << 5 << 0 << true << 0;
        QTest::newRow("status 0x8B") << hex("038b") + block << false << 3 << 33 << true << 0;
        QTest::newRow("short search answer") << hex("05aa") + block.left(8) << false << 5 << 0 << false << 0;
        // The block counts only when whole: 2 + 31 = 33 bytes is one too few for has_param, while
        // the next row shows that bytes after the 34th do no harm.
        QTest::newRow("one byte short") << hex("03aa") + block.left(31) << false << 3 << 0 << false << 0;
        QTest::newRow("longer answer") << hex("05aa") + block + "xyz" << false << 5 << 0 << true << 0;
        QTest::newRow("relay delay") << hex("ffaa0002") << false << 0xFF << 0 << false << 2;
        // The operation is the fourth byte read as signed, so 0xF0 is -16. With only three bytes,
        // as in the next row, it stays 0.
        QTest::newRow("relay negative") << hex("07aa00f0") << false << 7 << 0 << false << -16;
        QTest::newRow("relay without op") << hex("ffaa00") << false << 0xFF << 0 << false << 0;
    }

    void answers()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, empty);
        QFETCH(int, code);
        QFETCH(int, status);
        QFETCH(bool, has_param);
        QFETCH(int, relay_op);
        const mc::Answer a = mc::read_answer(datagram);
        QCOMPARE(a.empty, empty);
        QCOMPARE(int(a.code), code);
        QCOMPARE(a.status, status);
        QCOMPARE(a.has_param, has_param);
        QCOMPARE(a.relay_op, relay_op);
        // The length is that of the whole datagram, surplus bytes included: 37 for the "longer
        // answer" row.
        QCOMPARE(a.length, datagram.size());
        // These two values are the non-zero fields of the block built in answers_data, so they
        // show that decoding starts right after the two header bytes.
        if (has_param) {
            QCOMPARE(a.param.sn, 7u);
            QCOMPARE(a.param.ip, 0xC0A80164u);
        }
    }

    // The address fills the upper 32 bits and the serial number the lower 32, so the same serial
    // number at another address gives another key.
    void device_key_halves()
    {
        QCOMPARE(device_key(7, 0xC0A80164), Q_UINT64_C(0xC0A8016400000007));
        QVERIFY(device_key(7, 0xC0A80164) != device_key(7, 0xC0A80165));
    }
};

// Runs the slots without creating an application object, so a test added here cannot rely on an
// event loop.
QTEST_APPLESS_MAIN(TestDeviceParam)
#include "tst_np_decoding.moc"
