// The window with local devices: a serial device on a pseudo-terminal and simulated HID
// devices, reached through the device library (built with stand-ins for libserialport and
// hidapi); and start-up on hosts described through the window's host seam.
#include "nptest.h"

#include "deviceparam.h"
#include "hidgxdevice.h"
#include "ptygxdevice.h"
#include "spstandin.h"
#include "udpgxdevice.h"

#include <memory>

using namespace gxsim;
using namespace nptest;

namespace {

// The three log lines of an operation whose session opened, with its own result in the middle. The
// window says "open hid" for serial ports too, so the serial tests use this as well.
const QStringList opened_and_closed(const QString &middle)
{
    return {"open hid success", middle, "close hid success"};
}

// Describes an adapter without touching the host. Each entry is an address and its netmask as
// text; IPv4 and IPv6 can be mixed.
NetIface iface(int index, const QString &name, QNetworkInterface::InterfaceFlags flags,
               const QList<QPair<QString, QString>> &entries)
{
    NetIface n;
    n.valid = true;
    n.index = index;
    n.name = name;
    n.human_name = name;
    n.flags = flags;
    for (const auto &e : entries)
        n.entries.append({QHostAddress(e.first), QHostAddress(e.second)});
    return n;
}

// Made-up interfaces carry indexes no host has, so the window never joins a real adapter.
HostSources host(const QList<NetIface> &ifaces)
{
    HostSources s;
    // The list is captured by value, because the window may call this function after the argument
    // of host() is gone.
    s.interfaces = [ifaces] { return ifaces; };
    return s;
}

// The flags of an adapter that the address scan accepts. Tests leave some out, or add IsLoopBack,
// to have one skipped.
const auto UP_RUNNING =
    QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanMulticast;

} // namespace

class TestLocal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void empty_host();
    void two_devices_and_two_addresses();
    void skipped_interfaces();
    void serial_search_read_write();
    void read_stores_under_selected_row();
    void device_refusals_data();
    void device_refusals();
    void open_fails_data();
    void open_fails();
    void buttons_need_a_selected_row_data();
    void buttons_need_a_selected_row();
    void hid_device();
    void library_traces_reach_the_log();

private:
    std::unique_ptr<Widget> serial_window();
    // The simulated serial device, replaced by init() before each test. Tests reach its settings,
    // its stored block and the requests it received through core().
    std::unique_ptr<PtyGxDevice> m_pty;
};

void TestLocal::initTestCase()
{
    // As root the window's port-60000 socket goes into a namespace of its own, away from
    // the machine's network; elsewhere CTest's lock keeps the port to one test at a time.
    enterPrivateLoopback();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestLocal::init()
{
    gx_deinit();
    spReset();
    hidReset();
    m_pty.reset(new PtyGxDevice);
    QVERIFY(m_pty->ok());
}

void TestLocal::cleanup()
{
    // The counters must be read before spReset() below clears them.
    QCOMPARE(spStats().openPorts, 0); // every operation closes what it opened
    m_pty.reset();
    spReset();
}

// The port list has to be set before the window is built, since the window fills its device box on
// construction. With no interfaces and no HID device, the serial port is the only item and is
// selected at index 0.
std::unique_ptr<Widget> TestLocal::serial_window()
{
    spSetPortList({m_pty->slavePath()});
    return std::unique_ptr<Widget>(new Widget(host({})));
}

void TestLocal::empty_host()
{
    spSetPortList({});
    Widget w(host({}));
    auto *box = w.findChild<QComboBox *>("comboBox_device");
    QCOMPARE(box->count(), 0);
    QCOMPARE(w.host_addresses().size(), 0);
    QVERIFY(!w.multicast_interface().valid);
    // The empty box reads as a serial port with an empty name.
    click(w, "pushButton_search");
    QCOMPARE(log_messages(w), (QStringList{"open hid fail", "open fail"}));
    clear_log(w);
    // Read and write look for a row before they open anything, so with an empty list they log "no
    // device" and no open attempt.
    click(w, "pushButton_r_param");
    click(w, "pushButton_w_param");
    QCOMPARE(log_messages(w), (QStringList{"no device", "no device"}));
}

void TestLocal::two_devices_and_two_addresses()
{
    // The simulated HID device must exist before the window is built, or it would be missing from
    // the box.
    HidGxDevice hid("/dev/hidraw-sim0", L"NP0042");
    spSetPortList({m_pty->slavePath()});
    const auto flags = UP_RUNNING;
    Widget w(host({iface(9001, "lo", flags | QNetworkInterface::IsLoopBack, {{"127.0.0.1", "255.0.0.0"}}),
                   iface(9002, "eth9", flags,
                         {{"192.168.5.10", "255.255.255.0"},
                          {"fe80::1", "ffff:ffff:ffff:ffff::"},
                          {"10.0.0.7", "255.0.0.0"}})}));
    auto *box = w.findChild<QComboBox *>("comboBox_device");
    // The box lists HID devices first, then serial ports, then host addresses. The first address
    // is preselected when there is one, hence index 2 here.
    QCOMPARE(box->count(), 4);
    QCOMPARE(box->currentIndex(), 2);
    QCOMPARE(box->itemText(0), QString("NP0042"));
    // The first data role tells the kinds apart: 1 for HID, 0 for a serial port, 2 for a host
    // address. Address items also carry the netmask, the adapter's position in the list and the
    // address in the three roles that follow.
    QCOMPARE(box->itemData(0, Qt::UserRole).toInt(), 1);
    QCOMPARE(box->itemText(1), QString::fromStdString(m_pty->slavePath()));
    QCOMPARE(box->itemData(1, Qt::UserRole).toInt(), 0);
    QCOMPARE(box->itemText(2), QString("192.168.5.10"));
    QCOMPARE(box->itemText(3), QString("10.0.0.7"));
    for (int i = 2; i < 4; ++i) {
        QCOMPARE(box->itemData(i, Qt::UserRole).toInt(), 2);
        QCOMPARE(box->itemData(i, Qt::UserRole + 2).toInt(), 1); // position of eth9 in the list
    }
    QCOMPARE(box->itemData(2, Qt::UserRole + 1).toUInt(), 0xFFFFFF00u);
    QCOMPARE(box->itemData(2, Qt::UserRole + 3).toUInt(), 0xC0A8050Au);
    QCOMPARE(box->itemData(3, Qt::UserRole + 1).toUInt(), 0xFF000000u);
    QCOMPARE(box->itemData(3, Qt::UserRole + 3).toUInt(), 0x0A000007u);
    QCOMPARE(w.multicast_interface().name, QString("eth9"));
}

void TestLocal::skipped_interfaces()
{
    const auto up = QNetworkInterface::IsUp;
    // Each adapter but the last fails for one reason: the first is not up, the second is up but
    // not running, and the third has only an all-zero IPv4 address and an IPv6 one.
    const QList<NetIface> ifaces{
        iface(9001, "down0", QNetworkInterface::InterfaceFlags(), {{"10.1.0.1", "255.255.0.0"}}),
        iface(9002, "norun0", up, {{"10.2.0.1", "255.255.0.0"}}),
        iface(9003, "zero0", UP_RUNNING, {{"0.0.0.0", "0.0.0.0"}, {"::1", "::"}}),
        iface(9004, "ok0", UP_RUNNING, {{"10.4.0.1", "255.255.0.0"}}),
    };
    // Its flags and address would be accepted, so the valid flag alone must keep it out.
    NetIface invalid = iface(9005, "gone0", UP_RUNNING, {{"10.5.0.1", "255.255.0.0"}});
    invalid.valid = false;
    const QList<HostAddr> found = scan_host_addresses(QList<NetIface>(ifaces) << invalid);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.at(0).name, QString("ok0"));
    // This is the position in the list that was passed in, counting the skipped entries, and not
    // the system index 9004.
    QCOMPARE(found.at(0).iface_index, 3);
    QCOMPARE(found.at(0).ip, 0x0A040001u);
    QCOMPARE(found.at(0).netmask, 0xFFFF0000u);
}

void TestLocal::serial_search_read_write()
{
    auto w = serial_window();
    QCOMPARE(w->findChild<QComboBox *>("comboBox_device")->currentIndex(), 0);
    click(*w, "pushButton_search");
    QCOMPARE(log_messages(*w), opened_and_closed("search device success"));
    QCOMPARE(rows(*w), QStringList{"1001"});
    // A serial device has no sender address, so the key takes the address from the block it
    // returned.
    QCOMPARE(row_key(*w, 0), device_key(1001, 0xC0A80132)); // the simulator's 192.168.1.50
    QCOMPARE(text(*w, "label_sn"), QString());              // a search lists; it does not show

    auto *list = w->findChild<QListWidget *>("listWidget_device");
    list->setCurrentRow(0);
    QCOMPARE(text(*w, "label_sn"), QString("1001"));
    QCOMPARE(text(*w, "lineEdit_ip"), QString("192.168.1.50"));

    clear_log(*w);
    click(*w, "pushButton_r_param");
    QCOMPARE(log_messages(*w), opened_and_closed("r_param success"));
    QCOMPARE(panels(*w), (QStringList{"1001", "V2.3.16", "V1.2", model_name(7), "192.168.1.50",
                                      "255.255.255.0", "192.168.1.1", "192.168.1.1"}));

    w->findChild<QLineEdit *>("lineEdit_ip")->setText("192.168.1.100");
    w->findChild<QLineEdit *>("lineEdit_gateway")->setText("abc");
    w->findChild<QLineEdit *>("lineEdit_dns")->setText("8.8.4.4");
    // Forgets the requests of the search and the read, so that the positions below count from this
    // write's own open request.
    m_pty->core().clearRequests();
    clear_log(*w);
    click(*w, "pushButton_w_param");
    QCOMPARE(log_messages(*w), opened_and_closed("w_param success"));
    std::vector<Bytes> requests = m_pty->core().requests();
    QCOMPARE(int(requests.size()), 3); // open, write, close
    const Bytes &write = requests.at(1);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(write.data()), int(write.size())).toHex(),
             QByteArray("04aa"
                        "6401a8c0"
                        "00ffffff"
                        "00000000"
                        "04040808"));
    uint8_t stored[32];
    m_pty->core().param(stored);
    // The device itself must have taken the zero gateway, not just been sent it.
    QCOMPARE(param_from_bytes(reinterpret_cast<const char *>(stored)).gateway, 0u);

    // The written settings are remembered for the row.
    list->setCurrentRow(-1);
    // Selecting a row that is already current changes nothing, so the selection is first taken
    // away. The panels are then filled again from the remembered block and not from what was
    // typed.
    list->setCurrentRow(0);
    QCOMPARE(text(*w, "lineEdit_ip"), QString("192.168.1.100"));
    QCOMPARE(text(*w, "lineEdit_gateway"), QString("0.0.0.0"));
    QCOMPARE(text(*w, "label_sn"), QString("1001"));
    QCOMPARE(spStats().opens, 3); // search, read, write: one open each
}

void TestLocal::read_stores_under_selected_row()
{
    auto w = serial_window();
    click(*w, "pushButton_search");
    auto *list = w->findChild<QListWidget *>("listWidget_device");
    list->setCurrentRow(0);
    // The device changed since the search (another tool gave it a new address).
    uint8_t block[32];
    m_pty->core().param(block);
    putLe32(block + 16, 0xC0A80177);
    putLe32(block + 4, 0x12305);
    m_pty->core().setParam(block);
    click(*w, "pushButton_r_param");
    QCOMPARE(text(*w, "lineEdit_ip"), QString("192.168.1.119"));
    // Selecting the row again shows what was read, not what the search found.
    list->setCurrentRow(-1);
    list->setCurrentRow(0);
    QCOMPARE(text(*w, "lineEdit_ip"), QString("192.168.1.119"));
    // 0x12305 splits into 3 (bits 8 to 11), 5 (the low byte) and 0x12, or 18 (bits 12 and up).
    QCOMPARE(text(*w, "label_sw_ver"), QString("V3.5.18"));
    // The address in the block no longer matches the one the row was listed under, yet the read
    // updates the selected row instead of adding a second one.
    QCOMPARE(rows(*w), QStringList{"1001"});
}

// Search and read both send command 0x03 to a local device and differ only in what the window
// logs; a write sends 0x04.
void TestLocal::device_refusals_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("search") << QByteArray("pushButton_search") << 0x03
                            << opened_and_closed("search device fail");
    QTest::newRow("read") << QByteArray("pushButton_r_param") << 0x03 << opened_and_closed("r_param fail");
    QTest::newRow("write") << QByteArray("pushButton_w_param") << 0x04 << opened_and_closed("w_param fail");
}

void TestLocal::device_refusals()
{
    QFETCH(QByteArray, button);
    QFETCH(int, command);
    QFETCH(QStringList, logged);
    auto w = serial_window();
    // This search has to succeed before the device is told to refuse, because read and write need
    // a listed and selected row to get as far as the device.
    click(*w, "pushButton_search");
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(0);
    clear_log(*w);
    Knobs k;
    // Only this one command is refused. Opening and closing still work, so the log must show the
    // session closed after the failure.
    k.command = command;
    k.status = 5;
    m_pty->core().setKnobs(k);
    click(*w, button.constData());
    QCOMPARE(log_messages(*w), logged);
    // A search empties the list before it asks the device, so a refused one leaves no rows. A
    // failed read or write leaves the list alone.
    if (button == "pushButton_search")
        QCOMPARE(rows(*w), QStringList());
    else
        QCOMPARE(rows(*w), QStringList{"1001"});
}

void TestLocal::open_fails_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::newRow("search") << QByteArray("pushButton_search");
    QTest::newRow("read") << QByteArray("pushButton_r_param");
    QTest::newRow("write") << QByteArray("pushButton_w_param");
}

void TestLocal::open_fails()
{
    QFETCH(QByteArray, button);
    auto w = serial_window();
    click(*w, "pushButton_search");
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(0);
    clear_log(*w);
    Knobs k;
    // Set after the first search for the same reason as in device_refusals(): the row must already
    // be there.
    k.command = 0x00; // the device refuses the greeting
    k.status = 1;
    m_pty->core().setKnobs(k);
    click(*w, button.constData());
    // No close line follows, because no session was opened; cleanup() checks that the port was
    // closed all the same.
    QCOMPARE(log_messages(*w), (QStringList{"open hid fail", "open fail"}));
}

void TestLocal::buttons_need_a_selected_row_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::newRow("read") << QByteArray("pushButton_r_param");
    QTest::newRow("write") << QByteArray("pushButton_w_param");
}

// Covers two separate refusals: an empty list gives "no device", while a filled list without a
// current row gives "please select device".
void TestLocal::buttons_need_a_selected_row()
{
    QFETCH(QByteArray, button);
    auto w = serial_window();
    click(*w, button.constData());
    QCOMPARE(log_messages(*w), QStringList{"no device"});
    click(*w, "pushButton_search");
    auto *list = w->findChild<QListWidget *>("listWidget_device");
    list->setCurrentRow(-1);
    clear_log(*w);
    // Clears what the search sent, so the zero below proves that the button press alone reached no
    // device.
    m_pty->core().clearRequests();
    click(*w, button.constData());
    QCOMPARE(log_messages(*w), QStringList{"please select device"});
    QCOMPARE(int(m_pty->core().requests().size()), 0);
}

void TestLocal::hid_device()
{
    HidGxDevice good("/dev/hidraw-sim1", L"NP7");
    HidGxDevice broken("/dev/hidraw-sim2", L"NP8");
    // The device is still found and listed; only opening it fails.
    broken.setOpenFails(true);
    spSetPortList({});
    Widget w(host({}));
    auto *box = w.findChild<QComboBox *>("comboBox_device");
    QCOMPARE(box->count(), 2);
    QCOMPARE(box->currentText(), QString("NP7"));
    click(w, "pushButton_search");
    QCOMPARE(log_messages(w), opened_and_closed("search device success"));
    QCOMPARE(rows(w), QStringList{"1001"});
    // Checked while the window is still alive, so the operation itself must have closed the
    // device.
    QCOMPARE(hidStats().openDevices, 0);

    box->setCurrentIndex(1);
    clear_log(w);
    click(w, "pushButton_search");
    QCOMPARE(log_messages(w), (QStringList{"open hid fail", "open fail"}));
    // The row found on the first device is gone: a search clears the list even when the newly
    // chosen device cannot be opened.
    QCOMPARE(rows(w), QStringList());
}

// The tests build real widgets, so this needs a full application object, unlike a main for
// core-only tests.
QTEST_MAIN(TestLocal)
#include "tst_np_local.moc"

// Run by the CTest case tst_np_local_traced, which sets GX_TRACE=1 (the library reads it
// once, at its first trace).
void TestLocal::library_traces_reach_the_log()
{
    // In an ordinary run this test is skipped. Setting the variable from inside the test could
    // come too late, as earlier tests may already have made the library read it.
    if (qEnvironmentVariableIsEmpty("GX_TRACE"))
        QSKIP("runs with GX_TRACE=1 (CTest case tst_np_local_traced)");
    auto w = serial_window();
    Knobs k;
    k.command = 0x00; // the device refuses the greeting
    k.status = 1;
    m_pty->core().setKnobs(k);
    // Drops whatever was logged while the window was built, so the first line checked below
    // belongs to this search.
    clear_log(*w);
    click(*w, "pushButton_search");
    const QStringList logged = log_messages(*w);
    // The library's own account comes first, then the window's words, unchanged.
    QVERIFY2(logged.size() >= 3, qPrintable(logged.join('|')));
    // Taken from the end, because the number of trace lines before the window's two is not fixed.
    // The check for at least three lines makes sure there is a trace to look at.
    QCOMPARE(logged.mid(logged.size() - 2), (QStringList{"open hid fail", "open fail"}));
    QVERIFY2(logged.first().startsWith("gx: gx_open: ") &&
                 logged.first().contains("refused the session with status 1"),
             qPrintable(logged.join('|')));
}
