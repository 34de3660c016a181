// The device table, the command frames and the result codes of the nine calls, driven
// through simulated HID devices (the fastest transport to fake) and listed serial ports.
#include "gxtest.h"
#include "hidgxdevice.h"
#include "spstandin.h"
#include "transport.h"

#include <QtTest>

#include <climits>
#include <clocale>
#include <memory>
#include <vector>

using namespace gxsim;
using namespace gxtest;

namespace {

// Test arrays are filled with this before a call, so a byte that still reads 0xEE afterwards was
// not written.
const uint8_t KEEP = 0xEE; // fill of records that must stay untouched

// Lets data rows name a call instead of repeating it. A record left out is replaced by a zeroed
// local, so closed_handle and the bad-handle rows pass valid pointers and only the handle can be
// at fault. For the same reason a null record cannot be tested through here; bad_arguments makes
// those calls itself.
int runCall(Call call, int handle, gx_param *param = nullptr, gx_info *info = nullptr,
            const gx_relay_req *relay = nullptr)
{
    gx_param p{};
    gx_info i{};
    gx_relay_req r{};
    switch (call) {
    // The handle is ignored here; the result is the new handle, or -1.
    case Call::Open: return gx_open(GX_HID, "SN1");
    case Call::Close: return gx_close(handle);
    case Call::RInfo: return gx_r_info(handle, info ? info : &i);
    case Call::RParam: return gx_r_param(handle, param ? param : &p);
    case Call::WParam: return gx_w_param(handle, param ? param : &p);
    case Call::Relay: return gx_relay(handle, relay ? relay : &r);
    }
    // Reached only with a value outside the enum. INT_MIN is a result that no row expects, so it
    // fails the comparison.
    return INT_MIN;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. init and cleanup run around every row, so each row starts with an empty table, no
// listed ports and fresh HID counters. That is why tests can compare handles with fixed numbers
// such as 0 and 1.
class TestGxTable : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void enumeration_data();
    void enumeration();
    void listed_names_data();
    void listed_names();
    void open_rules_data();
    void open_rules();
    void open_twice();
    void request_bytes_data();
    void request_bytes();
    void relay_unknown_operation_data();
    void relay_unknown_operation();
    void answers_data();
    void answers();
    void closed_handle_data();
    void closed_handle();
    void bad_arguments_data();
    void bad_arguments();
    void hid_layer_outlives_one_device();
    void restart_closes_open_handles_data();
    void restart_closes_open_handles();
    void hid_open_checks_data();
    void hid_open_checks();
    void hid_silence();
};

void TestGxTable::init()
{
    // Comes before the resets, so that whatever the library still holds is released before the
    // simulated layers under it start over.
    gx_deinit();
    spReset();
    hidReset();
}

// A failing QCOMPARE returns from the test at once and skips its gx_close, so the table is emptied
// here for the next row. hidReset is left to init, because the last check needs the counters of
// the row that has just run.
void TestGxTable::cleanup()
{
    gx_deinit();
    spReset();
    QCOMPARE(hidStats().openDevices, 0);
}

// gx_init returns the number of serial ports it entered, not the number of devices, while
// gx_dev_list returns how many entries it wrote, 31 at most. The two expected columns therefore
// differ in most rows.
void TestGxTable::enumeration_data()
{
    QTest::addColumn<int>("hidDevices"); // vendor/product match, interface 1
    QTest::addColumn<int>("otherHid");   // interface 0, and another product
    QTest::addColumn<int>("ports");
    QTest::addColumn<bool>("listingFails");
    QTest::addColumn<int>("expectInit");
    QTest::addColumn<int>("expectListed");

    QTest::newRow("nothing") << 0 << 0 << 0 << false << 0 << 0;
    QTest::newRow("40 ports, 31 listed") << 0 << 0 << 40 << false << 40 << 31;
    // Here otherHid = 1 creates two devices, and neither may show up: 2 HID + 3 ports = 5 listed,
    // where accepting both would give 7.
    QTest::newRow("HID first, other interfaces skipped") << 2 << 1 << 3 << false << 3 << 5;
    // The 10 HID devices leave 48 - 10 = 38 slots for 45 ports, so gx_init returns 38. The list
    // then holds the 10 HID names and ttyS0 to ttyS20.
    QTest::newRow("table full after 48") << 10 << 0 << 45 << false << 38 << 31;
    // HID devices are entered first, so 50 of them take all 48 slots and neither port gets in.
    QTest::newRow("HID fills the table") << 50 << 0 << 2 << false << 0 << 31;
    // A failed port listing counts as no ports, even with five names set, and does not cost the
    // HID device its entry.
    QTest::newRow("port listing fails") << 1 << 0 << 5 << true << 0 << 1;
}

void TestGxTable::enumeration()
{
    QFETCH(int, hidDevices);
    QFETCH(int, otherHid);
    QFETCH(int, ports);
    QFETCH(bool, listingFails);
    QFETCH(int, expectInit);
    QFETCH(int, expectListed);

    // Held by pointer, so growing the vector does not move a device that already exists. They must
    // live until the end of the test, past both gx_init calls.
    std::vector<std::unique_ptr<HidGxDevice>> devices;
    for (int i = 0; i < otherHid; ++i) {
        devices.emplace_back(new HidGxDevice("/sim/if0-" + std::to_string(i), L"IF0", 0));
        devices.emplace_back(new HidGxDevice("/sim/other-" + std::to_string(i), L"OTHER", 1, 0x2D28, 0x1234));
    }
    for (int i = 0; i < hidDevices; ++i)
        devices.emplace_back(new HidGxDevice("/sim/hid" + std::to_string(i), L"SN" + std::to_wstring(i)));
    std::vector<std::string> names;
    for (int i = 0; i < ports; ++i)
        names.push_back("/dev/ttyS" + std::to_string(i));
    spSetPortList(names, listingFails);

    // Twice: a second gx_init starts from an empty table instead of adding to it.
    QCOMPARE(gx_init(), expectInit);
    QCOMPARE(gx_init(), expectInit);

    // Two records more than the limit, so that writing past the end of the list lands in the fill
    // and is found below.
    gx_dev list[GX_MAX_LIST + 2];
    std::memset(list, KEEP, sizeof list);
    QCOMPARE(gx_dev_list(list), expectListed);
    // How many entries at the front of the list are HID. With 50 devices this is min(50, min(31,
    // 48)) = 31, so the whole list is HID; with 10 devices and 45 ports it is 10, and entry 10
    // must be ttyS0.
    const int hidListed = qMin(hidDevices, qMin(expectListed, GX_MAX_DEVICES));
    for (int i = 0; i < expectListed; ++i) {
        const bool hid = i < hidListed;
        QCOMPARE(int(list[i].kind), int(hid ? GX_HID : GX_SERIAL));
        const std::string want = hid ? "SN" + std::to_string(i) : "/dev/ttyS" + std::to_string(i - hidListed);
        // QByteArray reads up to the first zero byte, so fill behind the terminator does not
        // disturb the comparison.
        QCOMPARE(QByteArray(list[i].name), QByteArray(want.c_str()));
    }
    // Nothing past what was listed, and never past the 31 entries promised.
    const auto *p = reinterpret_cast<const uint8_t *>(list + expectListed);
    for (size_t i = 0; i < sizeof list - expectListed * sizeof(gx_dev); ++i)
        QCOMPARE(p[i], KEEP);

    // The enumeration gave the HID layer back.
    QCOMPARE(hidStats().exitCalls, hidStats().initCalls);
}

// Names are cut to 31 bytes of text. Port names are taken as bytes, while HID serial numbers are
// wide strings converted in the current LC_CTYPE locale, which is why the HID rows choose one.
void TestGxTable::listed_names_data()
{
    QTest::addColumn<bool>("hid");
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("found");
    QTest::addColumn<QByteArray>("listed");

    const QString longName = QStringLiteral("/dev/serial/by-id/usb-Mirelo_Converter_0123456789");
    const QString wide = QString(20, QChar(0x4e2d));
    QTest::newRow("port name cut to 31 bytes")
        << false << QByteArray("C") << longName << longName.toUtf8().left(31);
    // The 36 characters shrink to the 26 letters and five digits, 26 + 5 = 31.
    QTest::newRow("serial number cut to 31 bytes")
        << true << QByteArray("C") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    // One question mark stands for each character, not for each of its UTF-8 bytes, and the
    // convertible letters around it survive.
    QTest::newRow("characters the C locale lacks")
        << true << QByteArray("C") << QStringLiteral("\u00c4B\u4e2dC") << QByteArray("?B?C");
    QTest::newRow("UTF-8 locale") << true << QByteArray("C.UTF-8") << QStringLiteral("\u00c4B\u4e2dC")
                                  << QString("\u00c4B\u4e2dC").toUtf8();
    // 3 bytes a character: ten fit in 31 bytes, the eleventh is not cut in half.
    QTest::newRow("cut between characters")
        << true << QByteArray("C.UTF-8") << wide << wide.left(10).toUtf8();
    QTest::newRow("empty serial number") << true << QByteArray("C") << QString() << QByteArray();
}

void TestGxTable::listed_names()
{
    QFETCH(bool, hid);
    QFETCH(QByteArray, locale);
    QFETCH(QString, found);
    QFETCH(QByteArray, listed);

    // Copied, because the string setlocale returns may be overwritten by the next call to it.
    const QByteArray saved = setlocale(LC_CTYPE, nullptr);
    // A setlocale that fails changes nothing, so skipping before the restore object exists leaves
    // the locale as it was.
    if (!setlocale(LC_CTYPE, locale.constData()))
        QSKIP("locale not available");
    // Puts the locale back from a destructor, since a failing QCOMPARE leaves the function early
    // and the locale applies to the whole process.
    struct Restore {
        QByteArray name;
        ~Restore() { setlocale(LC_CTYPE, name.constData()); }
    } restore{saved};

    // Declared outside the branch so that the device still exists when the table is built and
    // listed.
    std::unique_ptr<HidGxDevice> device;
    if (hid)
        device.reset(new HidGxDevice("/sim/hid", found.toStdWString()));
    else
        spSetPortList({found.toStdString()});
    // The result is not compared, as it depends on the row: 0 for an HID device, 1 for a port.
    gx_init();
    gx_dev list[GX_MAX_LIST];
    QCOMPARE(gx_dev_list(list), 1);
    QCOMPARE(QByteArray(list[0].name), listed);
    // The terminator has to lie inside the field itself, also when the name was cut.
    QVERIFY(std::memchr(list[0].name, 0, sizeof list[0].name));
}

// framesSent tells at which stage an open is refused. It is 0 when the kind and name match no
// entry, so the device hears nothing, and 1 when the greeting went out and its answer was not
// accepted. A match needs the right kind and the exact name, including case and length.
void TestGxTable::open_rules_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Knobs>("knobs");
    QTest::addColumn<int>("expected"); // >= 0: a handle
    QTest::addColumn<int>("framesSent");

    Knobs fine;
    Knobs refusing;
    // Command 0x00 is the greeting, so this knob changes only the answer given during gx_open.
    refusing.command = 0x00;
    refusing.raw = bytes({0x00, 0xAB}); // status 1
    Knobs oneByte;
    oneByte.command = 0x00;
    oneByte.truncateTo = 1;

    QTest::newRow("listed serial number") << int(GX_HID) << QByteArray("SN1") << fine << 0 << 1;
    QTest::newRow("greeting with status byte 0xAB")
        << int(GX_HID) << QByteArray("SN1") << refusing << -1 << 1;
    QTest::newRow("one-byte greeting") << int(GX_HID) << QByteArray("SN1") << oneByte << -1 << 1;
    QTest::newRow("name not listed") << int(GX_HID) << QByteArray("SN2") << fine << -1 << 0;
    QTest::newRow("case differs") << int(GX_HID) << QByteArray("sn1") << fine << -1 << 0;
    QTest::newRow("prefix only") << int(GX_HID) << QByteArray("SN") << fine << -1 << 0;
    QTest::newRow("HID name opened as serial port") << int(GX_SERIAL) << QByteArray("SN1") << fine << -1 << 0;
    QTest::newRow("unknown kind 3") << 3 << QByteArray("SN1") << fine << -1 << 0;
    QTest::newRow("negative kind") << -1 << QByteArray("SN1") << fine << -1 << 0;
}

void TestGxTable::open_rules()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, path);
    QFETCH(Knobs, knobs);
    QFETCH(int, expected);
    QFETCH(int, framesSent);

    HidGxDevice device("/sim/hid1", L"SN1");
    device.core().setKnobs(knobs);
    // Zero although a device is present, because gx_init counts only serial ports.
    QCOMPARE(gx_init(), 0);
    const int h = gx_open(kind, path.constData());
    QCOMPARE(h, expected);
    // A failed open sends nothing after the greeting (no goodbye) and leaves nothing open.
    QCOMPARE(int(device.core().requests().size()), framesSent);
    if (h < 0) {
        QCOMPARE(hidStats().openDevices, 0);
        QCOMPARE(hidStats().exitCalls, hidStats().initCalls);
    } else {
        QCOMPARE(gx_close(h), 0);
    }
    // The slot is free again: with a device that greets properly the open succeeds.
    device.core().setKnobs(Knobs());
    const int again = gx_open(GX_HID, "SN1");
    QCOMPARE(again, 0);
    QCOMPARE(gx_close(again), 0);
}

// A handle is the index of the device's slot in the table: A is 0 and B is 1. Closing A while B
// stays open frees slot 0 alone, so the next open of A gets 0 again.
void TestGxTable::open_twice()
{
    HidGxDevice a("/sim/a", L"A");
    HidGxDevice b("/sim/b", L"B");
    gx_init();
    const int ha = gx_open(GX_HID, "A");
    QCOMPARE(ha, 0);
    QCOMPARE(gx_open(GX_HID, "A"), -1); // its only slot is taken
    QCOMPARE(gx_open(GX_HID, "B"), 1);
    // The refused second open of A must neither open the device again nor close the one in use.
    QCOMPARE(hidStats().openDevices, 2);
    QCOMPARE(gx_close(ha), 0);
    QCOMPARE(gx_open(GX_HID, "A"), 0);
    QCOMPARE(gx_close(0), 0);
    QCOMPARE(gx_close(1), 0);
}

// Each request is a command byte, 0xAA and the payload, with multi-byte values low byte first.
// Fields that an operation does not use carry odd values, such as 0x9999 in the relay write, so
// that sending them by mistake would show.
void TestGxTable::request_bytes_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<gx_relay_req>("relay");
    QTest::addColumn<gxsim::Bytes>("request");

    const gx_relay_req none{};
    QTest::newRow("close") << Call::Close << none << bytes({0x01, 0xAA});
    QTest::newRow("read information") << Call::RInfo << none << bytes({0x02, 0xAA});
    QTest::newRow("read parameters") << Call::RParam << none << bytes({0x03, 0xAA});
    QTest::newRow("write 192.168.1.100/24 gw .1 dns 8.8.8.8")
        << Call::WParam << none
        << bytes({0x04, 0xAA, 0x64, 0x01, 0xA8, 0xC0, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0xA8, 0xC0, 0x08,
                  0x08, 0x08, 0x08});
    // The second field of the record goes out before the first, the operation: 07 00, then 0xBEEF
    // as EF BE. A read ends there and drops the last three fields.
    QTest::newRow("relay read") << Call::Relay << gx_relay_req{0, 7, 0xBEEF, 9, 9, 0x1234}
                                << bytes({0xFF, 0xAA, 0x07, 0x00, 0xEF, 0xBE});
    // A write adds the fourth and fifth fields as a byte each, 01 00, and drops the last one.
    QTest::newRow("relay write") << Call::Relay << gx_relay_req{1, 5, 0x1234, 1, 0, 0x9999}
                                 << bytes({0xFF, 0xAA, 0x05, 0x01, 0x34, 0x12, 0x01, 0x00});
    // Delay and momentary pack the fourth and fifth fields into one byte, (fourth << 1) | fifth: 1
    // and 0 give 02. Only the delay adds the last field, 500 = 0x01F4, sent as F4 01.
    QTest::newRow("relay delay") << Call::Relay << gx_relay_req{2, 1, 0x0003, 1, 0, 500}
                                 << bytes({0xFF, 0xAA, 0x01, 0x02, 0x03, 0x00, 0x02, 0xF4, 0x01});
    QTest::newRow("relay momentary") << Call::Relay << gx_relay_req{3, 2, 0x0001, 1, 1, 0x7777}
                                     << bytes({0xFF, 0xAA, 0x02, 0x03, 0x01, 0x00, 0x03});
    // (0x81 << 1) | 1 = 0x103, of which the low byte 03 is sent.
    QTest::newRow("relay mode kept to 8 bits") << Call::Relay << gx_relay_req{3, 0, 0, 0x81, 1, 0}
                                               << bytes({0xFF, 0xAA, 0x00, 0x03, 0x00, 0x00, 0x03});
}

void TestGxTable::request_bytes()
{
    QFETCH(Call, call);
    QFETCH(gx_relay_req, relay);
    QFETCH(gxsim::Bytes, request);

    HidGxDevice device("/sim/hid1", L"SN1");
    gx_init();
    const int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    // The greeting, as the first report: ID 0, then 00 AA.
    QCOMPARE(hex(hidStats().writes.back()), hex(bytes({0x00, 0x00, 0xAA})));

    gx_param param{};
    // These two are given recognisable values because they must not turn up in the frame.
    param.sn = 0x11111111; // not sent
    param.model = 0x22222222;
    param.ip = 0xC0A80164;
    param.netmask = 0xFFFFFF00;
    param.gateway = 0xC0A80101;
    param.dns = 0x08080808;
    // All records are passed whatever the call, and runCall picks the one it needs. The result is
    // ignored, since only the bytes sent matter here.
    runCall(call, h, &param, nullptr, &relay);

    // Every report is report ID 0 followed by the request, request length + 1 bytes.
    Bytes report{0x00};
    report.insert(report.end(), request.begin(), request.end());
    QCOMPARE(hex(hidStats().writes.back()), hex(report));
    // The device sees the request without the report ID, which belongs to the HID write and not to
    // the frame.
    QCOMPARE(hex(device.core().requests().back()), hex(request));
    // In the close row the call under test has already closed the handle.
    if (call != Call::Close)
        gx_close(h);
}

// Operations 0 to 3 are the known ones, so 4 is the first value outside and 255 the largest that
// the one-byte field can hold.
void TestGxTable::relay_unknown_operation_data()
{
    QTest::addColumn<int>("op");
    QTest::newRow("4") << 4;
    QTest::newRow("5") << 5;
    QTest::newRow("255") << 255;
}

void TestGxTable::relay_unknown_operation()
{
    QFETCH(int, op);
    HidGxDevice device("/sim/hid1", L"SN1");
    gx_init();
    const int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    // Counted after the open, so the greeting is already included.
    const size_t before = device.core().requests().size();
    gx_relay_req req{uint8_t(op), 1, 2, 3, 4, 5};
    QCOMPARE(gx_relay(h, &req), GX_ERR_RELAY_OP);
    QCOMPARE(device.core().requests().size(), before); // nothing sent
    gx_close(h);
}

// A positive result is either the status the device sent or, for an answer that is too short, the
// number of bytes received. gx_r_info differs on short answers and returns GX_ERR_KIND. The knobs
// name a single command, so the greeting and the goodbye around the call are answered normally.
void TestGxTable::answers_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<Knobs>("knobs");
    QTest::addColumn<int>("expected");

    auto k = [](int cmd, int status, int truncate = -1, int extra = 0) {
        Knobs kn;
        kn.command = cmd;
        kn.status = status;
        kn.truncateTo = truncate;
        kn.extraBytes = extra;
        return kn;
    };
    QTest::newRow("r_param ok") << Call::RParam << Knobs() << 0;
    QTest::newRow("r_param 10 bytes") << Call::RParam << k(3, 0, 10) << 10;
    // One byte short of the full answer of 34, a 2-byte header and 32 bytes of parameters.
    QTest::newRow("r_param 33 bytes") << Call::RParam << k(3, 0, 33) << 33;
    QTest::newRow("r_param 1 byte") << Call::RParam << k(3, 0, 1) << 1;
    QTest::newRow("r_param status 5") << Call::RParam << k(3, 5) << 5;
    QTest::newRow("r_param status 255") << Call::RParam << k(3, 255) << 255;
    // An HID report may be longer than the answer: the 20 extra bytes are dropped and the call
    // succeeds. Over UDP a single extra byte makes the same call fail.
    QTest::newRow("r_param longer report, cut") << Call::RParam << k(3, 0, -1, 20) << 0;
    QTest::newRow("r_info ok") << Call::RInfo << Knobs() << 0;
    // An information answer has 20 bytes, a 2-byte header and 18 of data, so 19 is the longest
    // that is still refused.
    QTest::newRow("r_info 19 bytes") << Call::RInfo << k(2, 0, 19) << int(GX_ERR_KIND);
    QTest::newRow("r_info 2 bytes") << Call::RInfo << k(2, 0, 2) << int(GX_ERR_KIND);
    QTest::newRow("r_info status 3") << Call::RInfo << k(2, 3) << 3;
    QTest::newRow("w_param ok") << Call::WParam << Knobs() << 0;
    QTest::newRow("w_param status 7") << Call::WParam << k(4, 7) << 7;
    QTest::newRow("w_param 1 byte") << Call::WParam << k(4, 0, 1) << 1;
    QTest::newRow("relay ok") << Call::Relay << Knobs() << 0;
    // The two header bytes are all that a relay call needs, even for a write.
    QTest::newRow("relay 2 bytes") << Call::Relay << k(0xFF, 0, 2) << 0;
    QTest::newRow("relay 1 byte") << Call::Relay << k(0xFF, 0, 1) << 1;
    QTest::newRow("relay status 2") << Call::Relay << k(0xFF, 2) << 2;
    // gx_close reports success and releases the handle whatever status the device answers.
    QTest::newRow("close, device refuses") << Call::Close << k(1, 9) << 0;
}

// Makes one call against the configured answer, then checks the record as well as the result:
// filled completely on success, not touched at all on failure. A caller can therefore keep using
// its old values after an error.
void TestGxTable::answers()
{
    QFETCH(Call, call);
    QFETCH(Knobs, knobs);
    QFETCH(int, expected);

    HidGxDevice device("/sim/hid1", L"SN1");
    gx_init();
    const int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    device.core().setKnobs(knobs);

    Guarded<gx_param> param;
    Guarded<gx_info> info;
    gx_param written{};
    written.ip = 0x0A000002;
    written.netmask = 0xFF000000;
    written.gateway = 0x0A000001;
    written.dns = 0x0A000001;
    const gx_relay_req relay{1, 1, 1, 0, 1, 0};
    int result = INT_MIN;
    switch (call) {
    case Call::RParam: result = gx_r_param(h, &param.value); break;
    case Call::RInfo: result = gx_r_info(h, &info.value); break;
    case Call::WParam: result = gx_w_param(h, &written); break;
    default: result = runCall(call, h, nullptr, nullptr, &relay); break;
    }
    QCOMPARE(result, expected);
    QVERIFY(param.intact());
    QVERIFY(info.intact());

    // Read from the device after the call, so for gx_w_param it shows what the device has stored.
    uint8_t block[32];
    device.core().param(block);
    if (call == Call::RParam && result == 0) {
        gx_param want;
        std::memcpy(&want, block, sizeof want); // little-endian host
        QCOMPARE(param.value.sn, 1001u);
        QCOMPARE(param.value.ip, 0xC0A80132u);
        QCOMPARE(std::memcmp(&param.value, &want, sizeof want), 0);
    } else if (call == Call::RParam) {
        QVERIFY(param.untouched());
    }
    if (call == Call::RInfo && result == 0) {
        // The 18 data bytes count up from 0x10, so each value shows where it was read. word2 takes
        // the bytes 12 13 14 15 at offset 2, low byte first, giving 0x15141312, and word14 ends
        // with the last byte, 0x21.
        QCOMPARE(int(info.value.byte0), 0x10);
        QCOMPARE(int(info.value.byte1), 0x11);
        QCOMPARE(info.value.word2, 0x15141312u);
        QCOMPARE(info.value.word6, 0x19181716u);
        QCOMPARE(info.value.word10, 0x1D1C1B1Au);
        QCOMPARE(info.value.word14, 0x21201F1Eu);
    } else if (call == Call::RInfo) {
        QVERIFY(info.untouched());
    }
    if (call == Call::WParam && result == 0) {
        gx_param stored;
        std::memcpy(&stored, block, sizeof stored);
        QCOMPARE(stored.ip, written.ip);
        QCOMPARE(stored.dns, written.dns);
        QCOMPARE(stored.sn, 1001u); // not sent, not changed
    }
    if (call != Call::Close)
        QCOMPARE(gx_close(h), 0);
    // Also holds for the close that the device refused.
    QCOMPARE(hidStats().openDevices, 0);
}

// Covers handles in range whose slot is not open. It makes no difference whether the slot was in
// use before. gx_r_info answers GX_ERR_KIND where the others answer GX_ERR_CLOSED, and closing
// again is no error.
void TestGxTable::closed_handle_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<bool>("everOpened");
    QTest::addColumn<int>("expected");

    for (bool opened : {true, false}) {
        const char *how = opened ? "closed" : "never opened";
        QTest::addRow("r_info, %s", how) << Call::RInfo << opened << int(GX_ERR_KIND);
        QTest::addRow("r_param, %s", how) << Call::RParam << opened << int(GX_ERR_CLOSED);
        QTest::addRow("w_param, %s", how) << Call::WParam << opened << int(GX_ERR_CLOSED);
        QTest::addRow("relay, %s", how) << Call::Relay << opened << int(GX_ERR_CLOSED);
        QTest::addRow("close, %s", how) << Call::Close << opened << 0;
    }
}

void TestGxTable::closed_handle()
{
    QFETCH(Call, call);
    QFETCH(bool, everOpened);
    QFETCH(int, expected);

    HidGxDevice device("/sim/hid1", L"SN1");
    gx_init();
    // The last of the 48 slots: a valid index, so the result is about the slot being closed and
    // not about a bad argument.
    int h = 47;
    if (everOpened) {
        h = gx_open(GX_HID, "SN1");
        QCOMPARE(h, 0);
        QCOMPARE(gx_close(h), 0);
    }
    const size_t sent = hidStats().writes.size();
    QCOMPARE(runCall(call, h), expected);
    // Nothing goes out on a closed handle, not even a second goodbye.
    QCOMPARE(hidStats().writes.size(), sent);
}

// The handles lie just outside the table on both sides, -1 (also what a failed gx_open returns)
// and 48, and at the limits of int. In the null rows the handle column is unused, as the test
// passes the handle it opened.
void TestGxTable::bad_arguments_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("handle");
    QTest::addColumn<bool>("nullRecord");

    const Call calls[] = {Call::Close, Call::RInfo, Call::RParam, Call::WParam, Call::Relay};
    const char *names[] = {"close", "r_info", "r_param", "w_param", "relay"};
    for (int i = 0; i < 5; ++i) {
        for (int h : {-1, GX_MAX_DEVICES, 1000, INT_MIN, INT_MAX})
            QTest::addRow("%s, handle %d", names[i], h) << calls[i] << h << false;
        if (calls[i] != Call::Close)
            QTest::addRow("%s, null record", names[i]) << calls[i] << 0 << true;
    }
}

void TestGxTable::bad_arguments()
{
    QFETCH(Call, call);
    QFETCH(int, handle);
    QFETCH(bool, nullRecord);

    HidGxDevice device("/sim/hid1", L"SN1");
    gx_init();
    const int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    const size_t sent = hidStats().writes.size();
    int result = INT_MIN;
    // Null records go to the functions directly, with an open handle, because runCall would
    // replace them with a zeroed one.
    if (!nullRecord) {
        result = runCall(call, handle);
    } else if (call == Call::RInfo) {
        result = gx_r_info(h, nullptr);
    } else if (call == Call::RParam) {
        result = gx_r_param(h, nullptr);
    } else if (call == Call::WParam) {
        result = gx_w_param(h, nullptr);
    } else if (call == Call::Relay) {
        result = gx_relay(h, nullptr);
    }
    QCOMPARE(result, int(GX_ERR_ARG));
    QCOMPARE(hidStats().writes.size(), sent);
    // The rejected call must leave the open device usable and closable.
    QCOMPARE(gx_close(h), 0);
}

void TestGxTable::hid_layer_outlives_one_device()
{
    // A backend whose hid_exit pulls the layer from under open devices shows an early end.
    HidBackend backend;
    backend.exitEndsOpenDevices = true;
    hidSetBackend(backend);
    HidGxDevice a("/sim/a", L"A");
    HidGxDevice b("/sim/b", L"B");
    gx_init();
    const int ha = gx_open(GX_HID, "A");
    const int hb = gx_open(GX_HID, "B");
    QVERIFY(ha >= 0 && hb >= 0);
    // Taken after the opens, because gx_init has already entered and left the HID layer once for
    // its enumeration.
    const int exitsBefore = hidStats().exitCalls;
    QCOMPARE(gx_close(ha), 0);
    QCOMPARE(hidStats().exitCalls, exitsBefore); // B still uses the layer

    gx_param param;
    // A real exchange on B, which would fail if closing A had shut the layer down.
    QCOMPARE(gx_r_param(hb, &param), 0);
    QCOMPARE(param.sn, 1001u);

    QCOMPARE(gx_close(hb), 0);
    // The last device to close is the one that ends the layer, exactly once.
    QCOMPARE(hidStats().exitCalls, exitsBefore + 1);
    QCOMPARE(hidStats().openDevices, 0);
    QVERIFY(hidStats().nonblockingSet >= 2);
}

void TestGxTable::restart_closes_open_handles_data()
{
    QTest::addColumn<bool>("deinit"); // else gx_init again
    QTest::newRow("gx_deinit") << true;
    QTest::newRow("gx_init") << false;
}

void TestGxTable::restart_closes_open_handles()
{
    // Emptying the table must not strand what its slots held open.
    QFETCH(bool, deinit);
    HidGxDevice a("/sim/a", L"A");
    gx_init();
    const int h = gx_open(GX_HID, "A");
    QCOMPARE(h, 0);
    const size_t frames = a.core().requests().size();
    if (deinit)
        gx_deinit();
    else
        QCOMPARE(gx_init(), 0);
    QCOMPARE(hidStats().openDevices, 0);
    QCOMPARE(hidStats().exitCalls, hidStats().initCalls);
    QCOMPARE(a.core().requests().size(), frames); // no goodbye: callers close first
    gx_param param;
    // The old handle is still in range but its slot is closed, both with an empty table and with A
    // listed there again.
    QCOMPARE(gx_r_param(h, &param), int(GX_ERR_CLOSED));
}

// failingString selects the string that goes unanswered: 0 for none, 1 manufacturer, 2 product, 3
// serial number, 4 string 1. When strings come from the device, one unanswered string is enough to
// refuse the open; string 1 counts only if readString1 asks for it.
void TestGxTable::hid_open_checks_data()
{
    QTest::addColumn<bool>("stringsFromDevice"); // else hidraw, the default
    QTest::addColumn<bool>("readString1");       // open as for a backend that reads it
    QTest::addColumn<bool>("openFails");
    QTest::addColumn<bool>("recordGone");
    QTest::addColumn<int>("failingString");
    QTest::addColumn<bool>("opens");

    QTest::newRow("hidraw: device fine, string 1 not supported")
        << false << false << false << false << 0 << true;
    QTest::newRow("hidraw: device does not open") << false << false << true << false << 0 << false;
    QTest::newRow("hidraw: udev lost the device") << false << false << false << true << 0 << false;
    QTest::newRow("device strings: manufacturer unanswered") << true << false << false << false << 1 << false;
    QTest::newRow("device strings: product unanswered") << true << false << false << false << 2 << false;
    QTest::newRow("device strings: serial number unanswered")
        << true << false << false << false << 3 << false;
    QTest::newRow("device strings: string 1 answered") << true << true << false << false << 0 << true;
    QTest::newRow("device strings: string 1 unanswered") << true << true << false << false << 4 << false;
}

void TestGxTable::hid_open_checks()
{
    QFETCH(bool, stringsFromDevice);
    QFETCH(bool, readString1);
    QFETCH(bool, openFails);
    QFETCH(bool, recordGone);
    QFETCH(int, failingString);
    QFETCH(bool, opens);

    HidBackend backend;
    backend.stringsFromDevice = stringsFromDevice;
    hidSetBackend(backend);
    HidGxDevice device("/sim/hid1", L"SN1");
    device.setOpenFails(openFails);
    device.setUdevRecordGone(recordGone);
    device.setFailingString(failingString);
    gx_init();
    if (readString1) {
        // What a build on a backend that reads string 1 does at open.
        gx::HidLink *link = gx::hid_open_device_checked(device.path().c_str(), true);
        // The result is kept and the link closed before comparing, so that a failed comparison
        // does not leave the device open. In the unanswered row the link is null, and
        // hid_close_device gets it all the same.
        const bool opened = link != nullptr;
        gx::hid_close_device(link);
        QCOMPARE(opened, opens);
    } else {
        const int h = gx_open(GX_HID, "SN1");
        QCOMPARE(h, opens ? 0 : -1);
        // The checks come before the greeting, so a refused device receives no frame.
        QCOMPARE(int(device.core().requests().size()), opens ? 1 : 0); // the greeting
        if (h >= 0)
            QCOMPARE(gx_close(h), 0);
    }
    QCOMPARE(hidStats().openDevices, 0);
    QCOMPARE(hidStats().exitCalls, hidStats().initCalls);
}

void TestGxTable::hid_silence()
{
    HidGxDevice device("/sim/hid1", L"SN1");
    gx_init();
    const int h = gx_open(GX_HID, "SN1");
    QCOMPARE(h, 0);
    Knobs silent;
    // Only the parameter read goes unanswered; the greeting has passed and the goodbye will still
    // be answered.
    silent.command = 0x03;
    silent.silent = true;
    device.core().setKnobs(silent);

    gx_param param;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(gx_r_param(h, &param), GX_ERR_NO_ANSWER);
    const qint64 ms = timer.elapsed();
    QCOMPARE(hidStats().lastReadTimeout, 2000);
    // The lower bound allows for timer inaccuracy around the 2000 ms timeout. The upper one is
    // four timeouts, enough for a slow machine but not for a wait that does not end.
    QVERIFY2(ms >= 1900 && ms < 8000, QByteArray::number(ms));
    QCOMPARE(gx_close(h), 0);
}

QTEST_GUILESS_MAIN(TestGxTable)
#include "tst_gxtable.moc"
