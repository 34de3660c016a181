// gxtool local, run in this process against simulated devices: a serial device on a
// pseudo-terminal and HID devices behind the hidapi stand-in, both reached through the
// device library built with stand-ins for libserialport and hidapi.
#include "commands.h"
#include "device_report.h"
#include "gx.h"
#include "hidgxdevice.h"
#include "programrun.h"
#include "ptygxdevice.h"
#include "spstandin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using namespace gxsim;

namespace {

// Runs `gxtool local <args>` in this process, against the stand-ins linked here. Arguments
// as bytes, for names that are not text in this locale.
ProgramRun run_local_raw(const QList<QByteArray> &args)
{
    // The word "local" takes the place of argv[0], so the command sees its action, such as "read",
    // at index 1. Each word is copied into this vector before pointers are taken below, and the
    // vector lives until the run is over, which keeps those pointers valid.
    std::vector<QByteArray> words{"local"};
    for (const QByteArray &a : args)
        words.push_back(a);
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    // The list ends in a null pointer as main's argv does. It is not counted: the argc passed is
    // words.size(), so "local read GX0042" gives 3 with four pointers.
    argv.push_back(nullptr);
    return run_in_process([&] { return cmd_local(int(words.size()), argv.data()); });
}

// The same run for arguments that are text: each is encoded in the locale's 8-bit encoding, as a
// shell would pass it. Names that QString cannot hold exactly have to go through run_local_raw.
ProgramRun run_local(const QStringList &args)
{
    QList<QByteArray> bytes;
    for (const QString &a : args)
        bytes << a.toLocal8Bit();
    return run_local_raw(bytes);
}

// What in `text` a terminal would act on rather than show, judged by Qt's own Unicode
// tables: control characters other than the line end, line and paragraph separators,
// direction embeddings, overrides, isolates and marks, and bytes that are not UTF-8.
QStringList terminal_hazards(const QByteArray &text)
{
    QStringList found;
    const QString decoded = QString::fromUtf8(text);
    // Decoding puts U+FFFD in place of invalid bytes, and that encodes back to other bytes than it
    // came from. A round trip that changes the text therefore means the input was not UTF-8.
    if (decoded.toUtf8() != text)
        found << QStringLiteral("bytes that are not UTF-8");
    // This walks UTF-16 units, not whole code points. That is enough here because every character
    // looked for lies below U+10000 and so fits in one unit.
    for (const QChar c : decoded) {
        // The line feed is the one control character let through. A tab or a carriage return
        // counts as a hazard, and so do DEL and the controls U+0080 to U+009F.
        const bool control = c.category() == QChar::Other_Control && c != QLatin1Char('\n');
        const bool separator =
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph;
        const bool direction = c.unicode() == 0x061C || c.unicode() == 0x200E || c.unicode() == 0x200F ||
                               (c.unicode() >= 0x202A && c.unicode() <= 0x202E) ||
                               (c.unicode() >= 0x2066 && c.unicode() <= 0x2069);
        // Four digits padded with zeros, so that an escape character is reported as "U+001b" when
        // a test prints the list.
        if (control || separator || direction)
            found << QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return found;
}

// Turns a block into printable text, so that a failed comparison shows the bytes that differ.
QByteArray hex(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size())).toHex();
}

// The block both simulated devices hold, as the library hands it over.
const gx_param kBlock{4242, 0x00012305, 0x00000102, 3, 0x0A000005, 0xFFFFFF00, 0x0A000001, 0x0A000002};

// Stores the eight words in the order of the device's 32-byte block, each with its low byte first.
// Word i starts at byte 4 * i, so the serial number is at byte 0 and the ip at byte 16.
void put_block(GxDeviceCore &core, const gx_param &p)
{
    const uint32_t words[8] = {p.sn, p.sw_ver, p.hw_ver, p.model, p.ip, p.netmask, p.gateway, p.dns};
    uint8_t block[32];
    for (int i = 0; i < 8; ++i)
        putLe32(block + 4 * i, words[i]);
    core.setParam(block);
}

// Low byte first, whatever the byte order of the machine: 0x0A000005 becomes 05 00 00 0A.
Bytes le32_bytes(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// The requests as the devices log them. The first byte is the command number that the knobs in
// device_failures use to pick the request to disturb, so the two must stay in step.
const Bytes kOpen{0x00, 0xAA}, kClose{0x01, 0xAA}, kReadInfo{0x02, 0xAA}, kReadParam{0x03, 0xAA};

// A write carries all four settings and has no way to name just one, which makes it 2 + 16 = 18
// bytes long. To change a single field the command must first read the others from the device.
Bytes write_request(uint32_t ip, uint32_t netmask, uint32_t gateway, uint32_t dns)
{
    Bytes out{0x04, 0xAA};
    const Bytes settings = le32_bytes({ip, netmask, gateway, dns});
    out.insert(out.end(), settings.begin(), settings.end());
    return out;
}

// One row's disturbance in device_failures: the values that go into the simulator's Knobs, plus a
// refusal to open the HID device, which is set on the device itself. The default command of -1
// equals no request's first byte.
struct knob_case {
    int command = -1;
    bool silent = false;
    int status = 0;
    int truncate_to = -1;
    bool open_fails = false;
};

} // namespace

// Lets QTest store a knob_case in a data column and QFETCH copy it out. The macro has to stand in
// the global namespace, after the complete type.
Q_DECLARE_METATYPE(knob_case)

class TestGxtoolLocal : public QObject
{
    Q_OBJECT

    std::unique_ptr<PtyGxDevice> m_pty;
    // Both devices are made anew by init() for each test and each data row. A test that resets one
    // must not use core() for that transport until it has made another.
    std::unique_ptr<HidGxDevice> m_hid;

    // Asked of the current device each time, since a new pseudo-terminal may get another path.
    QString pty_path() const { return QString::fromStdString(m_pty->slavePath()); }
    // The device of a case: "serial" is the pty, "hid" the HID device.
    GxDeviceCore &core(const QString &transport)
    {
        return transport == "hid" ? m_hid->core() : m_pty->core();
    }
    QString name(const QString &transport) const
    {
        // This must be the serial number init() gives the HID device, because the command finds a
        // HID device by it.
        return transport == "hid" ? QString("GX0042") : pty_path();
    }

private slots:
    void initTestCase()
    {
        // The library's trace would go into the caught error text, and the command leaves
        // out its hint about the trace while it is on.
        qunsetenv("GX_TRACE");
    }

    void init()
    {
        gx_deinit();
        spReset();
        hidReset();
        m_pty.reset(new PtyGxDevice);
        QVERIFY(m_pty->ok());
        m_hid.reset(new HidGxDevice("/dev/hidraw-sim0", L"GX0042"));
        spSetPortList({m_pty->slavePath()});
        // Both devices get the same block, so a test can run over either transport and expect the
        // same values.
        put_block(m_pty->core(), kBlock);
        put_block(m_hid->core(), kBlock);
    }

    void cleanup()
    {
        // Whatever happened, the device was closed and the library's table emptied.
        QCOMPARE(spStats().openPorts, 0);
        // Both simulated devices still exist at this point, so the zeros checked here speak for
        // what the command closed and released, not for devices that have gone away.
        QCOMPARE(hidStats().openDevices, 0);
        gx_dev list[GX_MAX_LIST];
        QCOMPARE(gx_dev_list(list), 0);
        m_hid.reset();
        m_pty.reset();
        spReset();
    }

    void list_devices()
    {
        const ProgramRun plain = run_local({"list"});
        QCOMPARE(plain.status, 0);
        // HID devices come before serial ports, and the kind is padded to eight characters: "HID"
        // with five spaces, "serial" with two.
        QCOMPARE(plain.out, QByteArray("HID     GX0042\nserial  " + pty_path().toLocal8Bit() + "\n"));
        QCOMPARE(plain.err, QByteArray());

        const ProgramRun json = run_local({"list", "--json"});
        QCOMPARE(json.status, 0);
        const QJsonArray array = QJsonDocument::fromJson(json.out).array();
        // Compared as parsed values, so the order of the keys and the white space are free to
        // change, while the order of the devices is not.
        QCOMPARE(array, (QJsonArray{QJsonObject{{"kind", "HID"}, {"name", "GX0042"}},
                                    QJsonObject{{"kind", "serial"}, {"name", pty_path()}}}));
        // Listing only enumerates: no device is spoken to.
        QVERIFY(m_pty->core().requests().empty());
        QVERIFY(m_hid->core().requests().empty());

        // With the HID device destroyed and the port list empty, nothing is left to enumerate.
        // That is a success with status 0, and the remark goes to the error stream so that a
        // script reading the output gets nothing.
        m_hid.reset();
        spSetPortList({});
        const ProgramRun none = run_local({"list"});
        QCOMPARE(none.status, 0);
        QCOMPARE(none.out, QByteArray());
        QCOMPARE(none.err, QByteArray("no devices found\n"));
        // With --json the output is an array even when it is empty, so a reader can parse it
        // without a special case. Trimming takes off the final line end.
        QCOMPARE(run_local({"list", "--json"}).out.trimmed(), QByteArray("[\n]"));
    }

    void read_block_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("serial") << "serial";
        QTest::newRow("hid") << "hid";
    }

    void read_block()
    {
        QFETCH(QString, transport);
        const ProgramRun r = run_local({"read", name(transport)});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QByteArray());
        // The expected text comes from the same device_table the tools share, so this checks which
        // name and values reach the table. The layout itself is checked in read_table_text.
        QCOMPARE(r.out, QByteArray::fromStdString(device_table({{name(transport).toStdString(), kBlock}})));
        // The whole exchange, in order: one read between open and close. It is compared before the
        // JSON run below, which talks to the device again.
        QCOMPARE(core(transport).requests(), (std::vector<Bytes>{kOpen, kReadParam, kClose}));

        const ProgramRun j = run_local({"read", "--json", name(transport)});
        QCOMPARE(j.status, 0);
        const QJsonArray array = QJsonDocument::fromJson(j.out).array();
        QCOMPARE(array.size(), 1);
        const QJsonObject o = array.at(0).toObject();
        QCOMPARE(o.value("address").toString(), name(transport));
        QCOMPARE(o.value("sn").toDouble(), 4242.0);
        QCOMPARE(o.value("model").toDouble(), 3.0);
        // From the word 0x00012305 the hex digits 3, 05 and 12 are shown as 3, 5 and 18. The
        // hardware word 0x00000102 gives 1 and 2 in the same manner.
        QCOMPARE(o.value("sw_ver").toString(), QString("V3.5.18"));
        QCOMPARE(o.value("hw_ver").toString(), QString("V1.2"));
        // The first part of an address is the word's highest byte: 0x0A000005 is 0A.00.00.05,
        // hence 10.0.0.5.
        QCOMPARE(o.value("ip").toString(), QString("10.0.0.5"));
        QCOMPARE(o.value("netmask").toString(), QString("255.255.255.0"));
        QCOMPARE(o.value("gateway").toString(), QString("10.0.0.1"));
        QCOMPARE(o.value("dns").toString(), QString("10.0.0.2"));
    }

    // The table's own layout, pinned once on a name of known length.
    void read_table_text()
    {
        const ProgramRun r = run_local({"read", "GX0042"});
        QCOMPARE(r.status, 0);
        const QList<QByteArray> lines = r.out.split('\n');
        // A heading, one device and the empty piece after the last line end make three.
        QCOMPARE(lines.size(), 3);
        // Runs of spaces are folded to one, so the heading's words are fixed here but not their
        // widths. The row below is compared with its spaces.
        QCOMPARE(lines.at(0).simplified(),
                 QByteArray("ADDRESS SERIAL MODEL SOFTWARE HARDWARE IP NETMASK GATEWAY DNS"));
        // The row is checked from both ends, with the exact padding between columns. The model,
        // which stands between the two pieces, is not compared here.
        QVERIFY2(lines.at(1).startsWith("GX0042   4242    "), lines.at(1));
        QVERIFY2(lines.at(1).endsWith("V3.5.18   V1.2      10.0.0.5  255.255.255.0  10.0.0.1  10.0.0.2"),
                 lines.at(1));
    }

    void info_fields()
    {
        // Each field's name carries its offset in the record. The words are packed without padding
        // and low byte first: word2 takes the bytes 0x12 to 0x15 and reads 0x15141312, which is
        // 353637138.
        const ProgramRun r = run_local({"info", "GX0042"});
        QCOMPARE(r.status, 0);
        // The simulated record is the bytes 0x10, 0x11, ... 0x21.
        QCOMPARE(r.out, QByteArray("byte0           16  0x10\n"
                                   "byte1           17  0x11\n"
                                   "word2    353637138  0x15141312\n"
                                   "word6    421009174  0x19181716\n"
                                   "word10   488381210  0x1D1C1B1A\n"
                                   "word14   555753246  0x21201F1E\n"));
        QCOMPARE(m_hid->core().requests(), (std::vector<Bytes>{kOpen, kReadInfo, kClose}));

        // The option stands after the name here and before it in read_block, so both orders are
        // covered. The result is a single object, where read gives an array.
        const ProgramRun j = run_local({"info", pty_path(), "--json"});
        QCOMPARE(j.status, 0);
        const QJsonObject o = QJsonDocument::fromJson(j.out).object();
        QCOMPARE(o.value("address").toString(), pty_path());
        QCOMPARE(o.value("kind").toString(), QString("serial"));
        QCOMPARE(o.value("byte1").toDouble(), 17.0);
        // JSON numbers are doubles, which hold any 32-bit value exactly.
        QCOMPARE(o.value("word14").toDouble(), double(0x21201F1E));
    }

    void write_changes_only_given_fields_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QList<uint>>("settings"); // ip, netmask, gateway, dns after the write
        QTest::newRow("serial ip") << "serial" << QStringList{"--ip", "192.168.7.20"}
                                   << QList<uint>{0xC0A80714, 0xFFFFFF00, 0x0A000001, 0x0A000002};
        // An option's value may be the next argument or follow an equals sign; this row mixes the
        // two forms in one command.
        QTest::newRow("hid netmask and dns")
            << "hid" << QStringList{"--netmask", "255.255.0.0", "--dns=1.1.1.1"}
            << QList<uint>{0x0A000005, 0xFFFF0000, 0x0A000001, 0x01010101};
        QTest::newRow("hid gateway") << "hid" << QStringList{"--gateway=10.0.0.254"}
                                     << QList<uint>{0x0A000005, 0xFFFFFF00, 0x0A0000FE, 0x0A000002};
        QTest::newRow("serial all four")
            << "serial" << QStringList{"--ip",      "172.16.0.9", "--netmask", "255.240.0.0",
                                       "--gateway", "172.16.0.1", "--dns",     "0.0.0.0"}
            << QList<uint>{0xAC100009, 0xFFF00000, 0xAC100001, 0x00000000};
    }

    void write_changes_only_given_fields()
    {
        QFETCH(QString, transport);
        QFETCH(QStringList, options);
        QFETCH(QList<uint>, settings);
        const ProgramRun r = run_local(QStringList{"write", name(transport)} + options);
        QCOMPARE(r.status, 0);
        // The confirmation goes to the error stream, which leaves the output with nothing but the
        // table compared further down.
        QVERIFY2(r.err.contains("the device confirmed the new IPv4 settings"), r.err);

        // The read has to come before the write, since it supplies the settings not given. No
        // second read follows: the confirmation rests on the device's answer to the write.
        QCOMPARE(
            core(transport).requests(),
            (std::vector<Bytes>{kOpen, kReadParam,
                                write_request(settings[0], settings[1], settings[2], settings[3]), kClose}));
        uint8_t stored[32];
        core(transport).param(stored);
        // The first four words, 16 bytes, must come through a write untouched; the written
        // settings fill the other 16.
        Bytes expected = le32_bytes({kBlock.sn, kBlock.sw_ver, kBlock.hw_ver, kBlock.model});
        const Bytes written = le32_bytes({settings[0], settings[1], settings[2], settings[3]});
        expected.insert(expected.end(), written.begin(), written.end());
        QCOMPARE(hex(Bytes(stored, stored + 32)), hex(expected));

        // The block shown is the one written.
        gx_param shown = kBlock;
        shown.ip = settings[0];
        shown.netmask = settings[1];
        shown.gateway = settings[2];
        shown.dns = settings[3];
        QCOMPARE(r.out, QByteArray::fromStdString(device_table({{name(transport).toStdString(), shown}})));
    }

    void device_failures_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QStringList>("action");
        QTest::addColumn<knob_case>("knobs");
        QTest::addColumn<QStringList>("texts"); // each must be in the message
        QTest::addColumn<bool>("opened");

        const QStringList read{"read"}, info{"info"}, write{"write", "--ip", "10.9.9.9"};
        // Each row takes a copy of k as it is at that moment, and the next rows change it step by
        // step. A knob set here stays set for later rows until it is changed back or k is
        // replaced.
        knob_case k;
        k.command = 0x03;
        k.silent = true;
        QTest::newRow("serial read silent")
            << "serial" << read << k
            << QStringList{": reading the parameter block: no answer from the device within the time-out"}
            << true;
        QTest::newRow("hid read silent") << "hid" << read << k
                                         << QStringList{"GX0042: reading the parameter block: no answer from "
                                                        "the device within the time-out"}
                                         << true;
        // The knob for silence is still on from the rows above; only the command it applies to
        // changes.
        k.command = 0x02;
        QTest::newRow("hid info silent") << "hid" << info << k
                                         << QStringList{"reading the information: no answer from the device "
                                                        "within the time-out, or an answer "
                                                        "shorter than the 20 bytes"}
                                         << true;
        k = knob_case();
        k.command = 0x03;
        k.status = 40;
        QTest::newRow("hid read refused")
            << "hid" << read << k << QStringList{"the device reported status 40"} << true;
        k.status = 0;
        // The answer to a read is 2 + 32 = 34 bytes. A count of 10 bytes and a refusal with status
        // 10 look alike to the command, so the message has to name both.
        k.truncate_to = 10;
        QTest::newRow("serial read short")
            << "serial" << read << k
            << QStringList{"the device refused with status 10, or sent only 10 of the 34 bytes asked for"}
            << true;
        k = knob_case();
        k.command = 0x04;
        // Silence after a write leaves its outcome open, so besides the time-out the message must
        // tell the user how to look at the settings.
        k.silent = true;
        QTest::newRow("hid write silent")
            << "hid" << write << k
            << QStringList{"writing the IPv4 settings: no answer from the device within the time-out",
                           "may have taken the settings all the same: check with 'gxtool local read GX0042'"}
            << true;
        k.silent = false;
        k.status = 7;
        QTest::newRow("serial write refused")
            << "serial" << write << k
            << QStringList{"writing the IPv4 settings: the device reported status 7"} << true;
        k.status = 0;
        // An answer cut to one byte gives the number 1, which could as well be a status, so again
        // both readings are named.
        k.truncate_to = 1;
        QTest::newRow("hid write one byte")
            << "hid" << write << k
            << QStringList{"the device refused with status 1, or answered with a single byte"} << true;
        k = knob_case();
        // Command 0x00 is the opening request. When it is refused the device does not count as
        // opened, and no closing request is expected.
        k.command = 0x00;
        k.status = 1;
        QTest::newRow("serial greeting refused")
            << "serial" << read << k
            << QStringList{"cannot open serial port", "'gxtool ports'", "dialout", "GX_TRACE=1"} << false;
        k = knob_case();
        // Here the HID device itself cannot be opened, so the advice is about access rules and not
        // about an answer.
        k.open_fails = true;
        QTest::newRow("hid node refused")
            << "hid" << info << k
            << QStringList{"cannot open HID device GX0042", "70-mirelo-gx.rules", "GX_TRACE=1"} << false;
    }

    void device_failures()
    {
        QFETCH(QString, transport);
        QFETCH(QStringList, action);
        QFETCH(knob_case, knobs);
        QFETCH(QStringList, texts);
        QFETCH(bool, opened);
        Knobs k;
        k.command = knobs.command;
        k.silent = knobs.silent;
        k.status = knobs.status;
        k.truncateTo = knobs.truncate_to;
        core(transport).setKnobs(k);
        // Set for the serial rows too, where it is false.
        m_hid->setOpenFails(knobs.open_fails);

        QStringList args = action;
        args.insert(1, name(transport));
        const ProgramRun r = run_local(args);
        // Status 1 is for a device that failed or was not found. A wrong command line gives 2, see
        // wrong_command_line.
        QCOMPARE(r.status, 1);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(r.err.startsWith("gxtool local: "), r.err);
        for (const QString &t : texts)
            QVERIFY2(r.err.contains(t.toLocal8Bit()), qPrintable("missing \"" + t + "\" in: " + r.err));
        // A device that was opened is told goodbye however the command failed.
        const std::vector<Bytes> seen = core(transport).requests();
        if (opened) {
            QVERIFY(!seen.empty());
            QCOMPARE(seen.back(), kClose);
        } else {
            // The log need not be empty in this case: a refused opening request may have been
            // received. What must be missing is the closing one.
            QVERIFY(std::find(seen.begin(), seen.end(), kClose) == seen.end());
        }
    }

    void unknown_device_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("read") << QStringList{"read", "/dev/ttyUSB7"};
        QTest::newRow("write") << QStringList{"write", "/dev/ttyUSB7", "--ip", "10.1.1.1"};
        // Names match exactly: case matters, as the library has it.
        QTest::newRow("other case") << QStringList{"info", "gx0042"};
    }

    void unknown_device()
    {
        QFETCH(QStringList, args);
        const ProgramRun r = run_local(args);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(r.err,
                 "gxtool local: " + args[1].toLocal8Bit() +
                     ": no such device; 'gxtool local list' shows the names of the devices found (a serial "
                     "port by its path, a HID device by its serial number)\n");
        QVERIFY(m_pty->core().requests().empty());
        QVERIFY(m_hid->core().requests().empty());
        // The name is looked up among the devices found before anything is opened, so a wrong name
        // disturbs no port.
        QCOMPARE(spStats().opens, 0);
    }

    void wrong_command_line_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("text");
        // With no arguments at all the command gets just the word "local".
        QTest::newRow("nothing") << QStringList{} << "expected list, info, read or write";
        QTest::newRow("unknown action") << QStringList{"erase", "GX0042"} << "unknown action 'erase'";
        QTest::newRow("read without device") << QStringList{"read"} << "read needs a device name";
        QTest::newRow("list with a device")
            << QStringList{"list", "GX0042"} << "unexpected argument 'GX0042'";
        QTest::newRow("write without fields")
            << QStringList{"write", "GX0042"} << "write needs at least one of";
        QTest::newRow("settings with read")
            << QStringList{"read", "GX0042", "--ip", "10.0.0.9"} << "--ip only goes with write";
        QTest::newRow("three-part address") << QStringList{"write", "GX0042", "--ip", "10.0.0"}
                                            << "--ip '10.0.0' is not a dotted IPv4 address";
        // The first address is valid, so the message must name the option that is wrong and not
        // merely the first one given.
        QTest::newRow("part above 255")
            << QStringList{"write", "GX0042", "--ip", "10.0.0.1", "--gateway", "10.0.0.256"}
            << "--gateway '10.0.0.256' is not a dotted IPv4 address";
        QTest::newRow("hexadecimal") << QStringList{"write", "GX0042", "--netmask", "0xffffff00"}
                                     << "--netmask '0xffffff00' is not a dotted IPv4 address";
        QTest::newRow("unknown option")
            << QStringList{"read", "GX0042", "--mask", "1.2.3.4"} << "unknown option --mask";
    }

    void wrong_command_line()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, text);
        const ProgramRun r = run_local(args);
        QCOMPARE(r.status, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(r.err.contains(text.toLocal8Bit()), r.err);
        // The usage text comes after the specific complaint, on the error stream. When it is asked
        // for, as in help(), it goes to the output with status 0.
        QVERIFY2(r.err.contains("usage: gxtool local list"), r.err);
        // Refused before any device was opened or sent anything.
        QVERIFY(m_pty->core().requests().empty());
        QVERIFY(m_hid->core().requests().empty());
        QCOMPARE(spStats().opens, 0);
        QCOMPARE(hidStats().writes.size(), size_t(0));
    }

    void help()
    {
        const ProgramRun r = run_local({"--help"});
        QCOMPARE(r.status, 0);
        QVERIFY(r.out.startsWith("usage: gxtool local list"));
        QVERIFY(r.out.contains("Exit status: 0 done"));
        QVERIFY(m_pty->core().requests().empty());
    }

    // A HID device is a peer that chooses its own serial number, and gxtool shows it as the
    // device's name. One that carries a clear-screen sequence, a bell, a carriage return, a
    // right-to-left override and a code point past Unicode (which the C library writes out as
    // bytes that are not UTF-8) reaches the terminal with all of them escaped, while its
    // Chinese and Arabic stay as they are; JSON keeps the name's exact value.
    void hostile_names_are_shown_escaped()
    {
        const QByteArray locale = qgetenv("LC_ALL");
        qputenv("LC_ALL", "C.UTF-8"); // the command takes the user's locale for the names
        // The guard runs on every way out, including the early return of a failed comparison. A
        // variable that was unset comes back as a null array and is unset again, while one set to
        // an empty value is put back as empty.
        const auto restore = qScopeGuard([&] {
            if (locale.isNull())
                qunsetenv("LC_ALL");
            else
                qputenv("LC_ALL", locale);
        });
        // The hex escape \x1b ends at the bracket, which is not a hex digit, so the characters are
        // escape, "[2J", bell, carriage return and the override.
        std::wstring serial = L"GX\x1b[2J\a\r\u202E";
        // One past U+10FFFF, the last code point. No character literal may name it, so it is added
        // as a number.
        serial += wchar_t(0x110000);
        serial += L"\u8BBE\u5907\u062C\u0647\u0627\u0632";
        m_hid.reset(new HidGxDevice("/dev/hidraw-sim0", serial));
        // The block init() stored went away with the device replaced above, and the read below
        // expects it.
        put_block(m_hid->core(), kBlock);
        // The name in bytes: U+202E is e2 80 ae, and 0x110000 in the four-byte pattern is f4 90 80
        // 80. UTF-16 has no form for the latter, so a QString could not carry this name and the
        // runs below pass bytes.
        const QByteArray raw("GX\x1b[2J\a\r\xe2\x80\xae\xf4\x90\x80\x80"
                             "\xe8\xae\xbe\xe5\xa4\x87\xd8\xac\xd9\x87\xd8\xa7\xd8\xb2");
        const QByteArray shown("GX\\x1b[2J\\x07\\x0d\\u202e\\xf4\\x90\\x80\\x80"
                               "\xe8\xae\xbe\xe5\xa4\x87\xd8\xac\xd9\x87\xd8\xa7\xd8\xb2");

        const ProgramRun list = run_local_raw(QList<QByteArray>{"list"});
        QCOMPARE(list.status, 0);
        QVERIFY2(terminal_hazards(list.out).isEmpty(), qPrintable(terminal_hazards(list.out).join(", ")));
        QCOMPARE(list.out, "HID     " + shown + "\nserial  " + pty_path().toLocal8Bit() + "\n");

        const ProgramRun json = run_local_raw(QList<QByteArray>{"list", "--json"});
        QCOMPARE(json.status, 0);
        QVERIFY2(terminal_hazards(json.out).isEmpty(), qPrintable(terminal_hazards(json.out).join(", ")));
        const QJsonArray array = QJsonDocument::fromJson(json.out).array();
        QCOMPARE(array.size(), 2);
        // A JSON string holds text, so the bytes are decoded before comparing. What is expected is
        // the device's name, not its escaped form.
        QCOMPARE(array.at(0).toObject().value("name").toString(), QString::fromLocal8Bit(raw));

        // The name as the device has it still reaches the device; the table shows it escaped.
        const ProgramRun read = run_local_raw(QList<QByteArray>{"read", raw});
        QCOMPARE(read.status, 0);
        QVERIFY2(terminal_hazards(read.out).isEmpty(), qPrintable(terminal_hazards(read.out).join(", ")));
        QCOMPARE(read.out, QByteArray::fromStdString(device_table({{shown.toStdString(), kBlock}})));
        QCOMPARE(m_hid->core().requests(), (std::vector<Bytes>{kOpen, kReadParam, kClose}));

        // A message that names the device shows the name as the list does.
        const ProgramRun unknown = run_local_raw(QList<QByteArray>{"info", raw + "\x1b"});
        // One more escape character makes this a name no device has, and it must come out escaped
        // in the message as well.
        QCOMPARE(unknown.status, 1);
        QVERIFY2(terminal_hazards(unknown.err).isEmpty(),
                 qPrintable(terminal_hazards(unknown.err).join(", ")));
        QVERIFY2(unknown.err.startsWith("gxtool local: " + shown + "\\x1b: no such device"), unknown.err);
    }

    // The library lists at most 31 devices, but its table holds more: a device past the list
    // is still reached, and a name in neither is refused with the reason.
    void beyond_the_list()
    {
        m_hid.reset(new HidGxDevice("/dev/hidraw-sim1", L"GX0043"));
        std::vector<std::string> ports;
        for (int i = 0; i < 31; ++i)
            ports.push_back("/dev/ttyFAKE" + std::to_string(i));
        // The pseudo-terminal comes after one HID device and 31 made-up ports, which makes it the
        // 33rd device and puts it past the limit.
        ports.push_back(m_pty->slavePath());
        spSetPortList(ports);

        const ProgramRun list = run_local({"list"});
        QCOMPARE(list.status, 0);
        // One line for each device listed: the HID device and the first 30 ports. The note about
        // the limit goes to the error stream and is not counted.
        QCOMPARE(list.out.count('\n'), 31);
        QVERIFY(!list.out.contains(pty_path().toLocal8Bit()));
        QVERIFY2(list.err.contains("lists at most 31 devices"), list.err);

        const ProgramRun read = run_local({"read", pty_path()});
        QCOMPARE(read.status, 0);
        QCOMPARE(read.out, QByteArray::fromStdString(device_table({{m_pty->slavePath(), kBlock}})));

        // With the list full, missing from it does not prove a device absent, so this message
        // differs from the one in unknown_device.
        const ProgramRun gone = run_local({"read", "/dev/ttyNONE"});
        QCOMPARE(gone.status, 1);
        QVERIFY2(gone.err.contains("/dev/ttyNONE: not among the 31 devices the library lists"), gone.err);
        QCOMPARE(spStats().opens, 1); // only the read above opened a port
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestGxtoolLocal)
#include "tst_gxtool_local.moc"
