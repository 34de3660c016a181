// USB HID: the hidapi stand-in answering as Debian's hidraw backend; the report
// descriptor parser on descriptor files (descriptors/*.hid, written out item by item from
// the HID usage tables, as this machine has no HID device to record from) and on the
// limits it holds descriptors to; and the transport's writes padded to the length a
// device declares, through the stand-in and its simulated sysfs.
#include "gxtest.h"
#include "hiddescriptor.h"
#include "hidgxdevice.h"
#include "hidrawanswers.h"

#include <QtTest>

#include <algorithm>

using namespace gxsim;
using namespace gxtest;

namespace {

const int MALFORMED = int(gx::DESCRIPTOR_MALFORMED);

// A descriptor file: hex bytes, '#' starts a comment, and lines
// "expect output <report ID> = <bytes>|malformed" give what the parser must find.
struct DescriptorFile {
    bool readable = false;
    Bytes bytes;
    QMap<int, int> expected;
};

DescriptorFile readDescriptorFile(const QString &name)
{
    DescriptorFile r;
    QFile file(QStringLiteral(DESCRIPTOR_DIR "/%1.hid").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return r;
    const QRegularExpression expect(QStringLiteral("^expect output (\\d+) = (\\d+|malformed)$"));
    for (const QString &raw : QString::fromUtf8(file.readAll()).split('\n')) {
        const QString line = raw.section('#', 0, 0).trimmed();
        const QRegularExpressionMatch m = expect.match(line);
        if (m.hasMatch()) {
            r.expected[m.captured(1).toInt()] =
                m.captured(2) == QLatin1String("malformed") ? MALFORMED : m.captured(2).toInt();
            continue;
        }
        for (const QString &token : line.split(' ', Qt::SkipEmptyParts)) {
            bool ok = false;
            const uint value = token.toUInt(&ok, 16);
            if (!ok || token.size() != 2)
                return r;
            r.bytes.push_back(uint8_t(value));
        }
    }
    r.readable = true;
    return r;
}

int parse(const Bytes &descriptor, int reportId)
{
    return int(gx::hid_output_report_length(descriptor.data(), descriptor.size(), unsigned(reportId)));
}

} // namespace

class TestGxHid : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void stand_in_answers_as_hidraw();
    void descriptor_file_data();
    void descriptor_file();
    void limits_data();
    void limits();
    void padded_writes_data();
    void padded_writes();
    void descriptor_read_at_open();
};

void TestGxHid::initTestCase()
{
    QVERIFY(!hidSysfsRoot().empty());
    gx::hid_set_sysfs_root(hidSysfsRoot().c_str());
}

void TestGxHid::cleanupTestCase() { gx::hid_set_sysfs_root(nullptr); }

void TestGxHid::init()
{
    gx_deinit();
    hidReset();
}

void TestGxHid::cleanup()
{
    gx_deinit();
    QCOMPARE(hidStats().openDevices, 0);
}

void TestGxHid::stand_in_answers_as_hidraw()
{
    // Without a device: the answers tst_gxreal gets from the real library.
    QStringList wrong = hidrawAnswersWithoutDevice();

    // With one: what the real library answered on a handle over a socket pair, and what
    // its code does with the record udev keeps of a device.
    HidGxDevice device("/dev/hidraw5", L"SN5");
    hid_device *dev = hid_open_path("/dev/hidraw5");
    QVERIFY(dev);
    const QString unsupported = "hid_get_indexed_string: not supported by hidraw";
    wchar_t text[256];
    expectHid(wrong, "fresh handle", 0, 0, "Success", dev);
    expectHid(wrong, "hid_get_indexed_string", hid_get_indexed_string(dev, 1, text, 255), -1, unsupported,
              dev);
    expectHid(wrong, "hid_set_nonblocking keeps the error", hid_set_nonblocking(dev, 1), 0, unsupported, dev);
    expectHid(wrong, "string into no room", hid_get_manufacturer_string(dev, text, 0), -1,
              "Zero buffer/length", dev);
    // The first string read makes the record and clears the error; later ones only copy.
    expectHid(wrong, "manufacturer string", hid_get_manufacturer_string(dev, text, 255), 0, "Success", dev);
    expectHid(wrong, "hid_get_indexed_string again", hid_get_indexed_string(dev, 1, text, 255), -1,
              unsupported, dev);
    expectHid(wrong, "serial number keeps the error", hid_get_serial_number_string(dev, text, 255), 0,
              unsupported, dev);
    const QString serial = QString::fromWCharArray(text);
    const unsigned char greeting[] = {0x00, 0x00, 0xAA};
    expectHid(wrong, "hid_write", hid_write(dev, greeting, 3), 3, "Success", dev);
    expectHid(wrong, "hid_write of nothing", hid_write(dev, greeting, 0), -1, std::strerror(EINVAL), dev);
    unsigned char answer[64];
    expectHid(wrong, "hid_read_timeout, the answer", hid_read_timeout(dev, answer, 64, 1000), 2, "Success",
              dev);
    expectHid(wrong, "hid_read_timeout, nothing more", hid_read_timeout(dev, answer, 64, 0), 0, "Success",
              dev);
    hid_close(dev);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QCOMPARE(serial, QString("SN5"));
    // Exactly the bytes given went out, less report ID 0.
    QCOMPARE(device.core().requests().size(), size_t(1));
    QCOMPARE(hex(device.core().requests().front()), hex(bytes({0x00, 0xAA})));
}

void TestGxHid::descriptor_file_data()
{
    QTest::addColumn<QString>("name");
    const QStringList files =
        QDir(QStringLiteral(DESCRIPTOR_DIR)).entryList({"*.hid"}, QDir::Files, QDir::Name);
    QVERIFY(!files.isEmpty());
    for (const QString &file : files) {
        const QString name = QFileInfo(file).completeBaseName();
        QTest::newRow(qPrintable(name)) << name;
    }
}

void TestGxHid::descriptor_file()
{
    QFETCH(QString, name);
    const DescriptorFile r = readDescriptorFile(name);
    QVERIFY2(r.readable, "not hex bytes, comments and expect lines");
    QVERIFY2(!r.expected.isEmpty(), "no expect line");
    for (auto it = r.expected.cbegin(); it != r.expected.cend(); ++it)
        QVERIFY2(parse(r.bytes, it.key()) == it.value(), qPrintable(QString("report %1: %2, expected %3")
                                                                        .arg(it.key())
                                                                        .arg(parse(r.bytes, it.key()))
                                                                        .arg(it.value())));
}

void TestGxHid::limits_data()
{
    QTest::addColumn<Bytes>("descriptor");
    QTest::addColumn<int>("reportId");
    QTest::addColumn<int>("expected");

    // Report Size 8, Report Count n, Output.
    auto output = [](int count) { return bytes({0x75, 0x08, 0x96, count & 0xFF, count >> 8, 0x91, 0x02}); };
    auto join = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    QTest::newRow("bits round up to a byte") << bytes({0x75, 0x01, 0x95, 0x09, 0x91, 0x02}) << 0 << 2;
    QTest::newRow("input and feature only")
        << bytes({0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xB1, 0x02}) << 0 << 0;
    QTest::newRow("longest report, 16383 bytes") << join(output(12288), output(4095)) << 0 << 16383;
    QTest::newRow("16384 bytes") << join(output(12288), output(4096)) << 0 << MALFORMED;
    QTest::newRow("four Pushes") << join(bytes({0xA4, 0xA4, 0xA4, 0xA4}), output(3)) << 0 << 3;
    QTest::newRow("five Pushes") << join(bytes({0xA4, 0xA4, 0xA4, 0xA4, 0xA4}), output(3)) << 0 << MALFORMED;
    QTest::newRow("Pop without Push") << join(bytes({0xB4}), output(3)) << 0 << MALFORMED;
    QTest::newRow("report ID 0") << join(bytes({0x85, 0x00}), output(3)) << 0 << MALFORMED;
    QTest::newRow("report ID 256") << join(bytes({0x86, 0x00, 0x01}), output(3)) << 0 << MALFORMED;
    QTest::newRow("report ID asked above 255") << output(3) << 256 << MALFORMED;
    QTest::newRow("report size 257 bits")
        << bytes({0x76, 0x01, 0x01, 0x95, 0x01, 0x91, 0x02}) << 0 << MALFORMED;
    QTest::newRow("report count 12289") << output(12289) << 0 << MALFORMED;
    QTest::newRow("long item cut short")
        << join(output(3), bytes({0xFE, 0x05, 0x00, 0x01, 0x02})) << 0 << MALFORMED;
    QTest::newRow("collection left open") << join(bytes({0xA1, 0x01}), output(3)) << 0 << MALFORMED;
    QTest::newRow("empty") << Bytes() << 0 << MALFORMED;
}

void TestGxHid::limits()
{
    QFETCH(Bytes, descriptor);
    QFETCH(int, reportId);
    QFETCH(int, expected);
    QCOMPARE(parse(descriptor, reportId), expected);
}

void TestGxHid::padded_writes_data()
{
    QTest::addColumn<QString>("descriptor"); // a descriptor file, or none
    QTest::addColumn<int>("declared");       // what the writes are padded to, 0 for nothing

    QTest::newRow("64-byte output report") << "vendor-64" << 64;
    QTest::newRow("1-byte report, longer requests whole") << "keyboard-leds" << 1;
    QTest::newRow("numbered reports only") << "report-ids" << 0;
    QTest::newRow("descriptor cut short") << "truncated" << 0;
    QTest::newRow("no descriptor") << QString() << 0;
}

void TestGxHid::padded_writes()
{
    QFETCH(QString, descriptor);
    QFETCH(int, declared);

    HidGxDevice device("/dev/hidraw3", L"SN1");
    if (!descriptor.isEmpty()) {
        const DescriptorFile r = readDescriptorFile(descriptor);
        QVERIFY(r.readable);
        device.setReportDescriptor(r.bytes);
    }
    gx_init();
    const int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    gx_param param;
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(param.sn, 1001u);
    param.ip = 0x0A000002;
    QCOMPARE(gx_w_param(h, &param), 0);
    QCOMPARE(gx_close(h), 0);

    // Greeting, read, write, goodbye: report ID 0, the request, zeros up to the declared
    // length; the device receives all but the report ID.
    const Bytes sent[] = {
        bytes({0x00, 0xAA}),
        bytes({0x03, 0xAA}),
        bytes({0x04, 0xAA, 0x02, 0x00, 0x00, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0xA8, 0xC0, 0x01, 0x01,
               0xA8, 0xC0}),
        bytes({0x01, 0xAA}),
    };
    const std::vector<Bytes> writes = hidStats().writes;
    const std::vector<Bytes> received = device.core().requests();
    QCOMPARE(writes.size(), size_t(4));
    QCOMPARE(received.size(), size_t(4));
    for (size_t i = 0; i < 4; ++i) {
        Bytes report{0x00};
        report.insert(report.end(), sent[i].begin(), sent[i].end());
        report.resize(1 + std::max(sent[i].size(), size_t(declared)), 0x00);
        QCOMPARE(hex(writes[i]), hex(report));
        QCOMPARE(hex(received[i]), hex(Bytes(report.begin() + 1, report.end())));
    }
}

void TestGxHid::descriptor_read_at_open()
{
    // Read once per open: a descriptor that changes under an open handle changes nothing
    // until the next open.
    HidGxDevice device("/dev/hidraw4", L"SN1");
    device.setReportDescriptor(readDescriptorFile("vendor-64").bytes);
    gx_init();
    int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    device.setReportDescriptor(readDescriptorFile("keyboard-leds").bytes);
    gx_param param;
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(hidStats().writes.back().size(), size_t(1 + 64));
    QCOMPARE(gx_close(h), 0);

    h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(hidStats().writes.back().size(), size_t(1 + 2));
    QCOMPARE(gx_close(h), 0);
}

QTEST_GUILESS_MAIN(TestGxHid)
#include "tst_gxhid.moc"
