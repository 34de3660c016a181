// The window against simulated devices on real multicast networks: the test process moves
// into a host namespace of its own with two adapters (lan0 with two addresses, lan1), each
// a veth pair to a device namespace where a farm of simulated devices answers.
#include "nptest.h"

#include "deviceparam.h"
#include "mcdevicefarm.h"
#include "netlab.h"
#include "ptygxdevice.h"
#include "skip_or_fail.h"
#include "spstandin.h"

#include <QFile>
#include <QScopeGuard>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace mcsim;
using namespace nptest;

namespace {

const uint32_t LAN0_HOST = 0x0A3D0001;   // 10.61.0.1
const uint32_t LAN0_SECOND = 0x0A3D0009; // 10.61.0.9, a second address of the same adapter
const uint32_t LAN0_DEVICE = 0x0A3D0100; // devices from 10.61.1.0 on
const uint32_t LAN1_HOST = 0x0A3E0001;   // 10.62.0.1
const uint32_t LAN1_DEVICE = 0x0A3E0100;

SimDevice make_device(uint32_t address, uint32_t sn, uint32_t model = 3)
{
    SimDevice d;
    d.address = address;
    make_param(d.param, sn, 0x12305, 0x102, model, address, 0xFFFF0000, 0x0A3D0001, 0x08080808);
    return d;
}

QStringList expected_panels(const SimDevice &d)
{
    const ParamTexts t = param_texts(param_from_bytes(reinterpret_cast<const char *>(d.param)));
    return {t.sn, t.sw_ver, t.hw_ver, t.model, t.ip, t.netmask, t.gateway, t.dns};
}

Bytes bytes(std::initializer_list<int> list)
{
    Bytes b;
    for (int v : list)
        b.push_back(uint8_t(v));
    return b;
}

// Groups this host has joined per interface, from the kernel's own table.
QStringList joined_interfaces()
{
    QFile f("/proc/net/igmp");
    if (!f.open(QIODevice::ReadOnly))
        return {"<no /proc/net/igmp>"};
    QStringList out;
    QString iface;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromLatin1(raw);
        if (!line.startsWith('\t') && !line.startsWith(' ') && line.contains(':')) {
            iface = line.section(':', 0, 0).section('\t', 1).trimmed();
            if (iface.isEmpty())
                iface = line.simplified().section(' ', 1, 1);
        } else if (line.trimmed().startsWith("0B0200E0")) {
            out << iface;
        }
    }
    return out;
}

} // namespace

class TestMulticast : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startup_lists_host_addresses();
    void search_lists_three_devices();
    void duplicate_answer_gives_one_row();
    void same_serial_at_two_addresses_gives_two_rows();
    void status_is_traced_and_still_listed();
    void relay_answers_data();
    void relay_answers();
    void own_echo_is_dropped();
    void one_byte_write_answer();
    void short_answer_is_not_listed_data();
    void short_answer_is_not_listed();
    void read_ip_searches_again();
    void write_ip_sends_remembered_block();
    void local_read_stays_with_its_device();
    void port_held_elsewhere_is_logged();
    void refused_join_is_logged();
    void adapter_switch_leaves_and_rejoins();
    void drains_a_burst_of_answers();

private:
    std::unique_ptr<Widget> make_widget();
    bool wait_rows(Widget &w, int n, int ms = 5000);

    std::unique_ptr<NetLab> m_lab;
    std::unique_ptr<McDeviceFarm> m_lan0;
    std::unique_ptr<McDeviceFarm> m_lan1;
    QFile m_rmem_max{"/proc/sys/net/core/rmem_max"}; // opened in the first namespace
};

void TestMulticast::initTestCase()
{
    const std::string reason = NetLab::unavailable_reason();
    if (!reason.empty())
        SKIP_OR_FAIL(reason.c_str());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    gxsim::spSetPortList({});
    // Only the first network namespace may change it.
    m_rmem_max.open(QIODevice::ReadWrite);

    m_lab.reset(new NetLab("mc"));
    QVERIFY2(m_lab->ok(), m_lab->error().c_str());
    const int net0 =
        m_lab->add_network("lan0", {"10.61.0.1/16", "10.61.0.9/16"},
                           {"10.61.1.0/16", "10.61.1.1/16", "10.61.1.2/16", "10.61.1.3/16", "10.61.1.4/16"});
    QVERIFY2(net0 == 0, m_lab->error().c_str());
    const int net1 = m_lab->add_network("lan1", {"10.62.0.1/16"}, {"10.62.1.0/16", "10.62.1.1/16"});
    QVERIFY2(net1 == 1, m_lab->error().c_str());

    m_lan0.reset(new McDeviceFarm);
    m_lan1.reset(new McDeviceFarm);
    bool opened = false;
    QVERIFY(m_lab->in_network(net0, [&] { opened = m_lan0->open(); }));
    QVERIFY2(opened, m_lan0->error().c_str());
    QVERIFY(m_lab->in_network(net1, [&] { opened = m_lan1->open(); }));
    QVERIFY2(opened, m_lan1->error().c_str());
    m_lan0->start();
    m_lan1->start();
    // From here on this thread, and the window it builds, lives on the lab's host.
    QVERIFY2(m_lab->enter_host(), m_lab->error().c_str());
}

void TestMulticast::cleanupTestCase()
{
    m_lan0.reset();
    m_lan1.reset();
    m_lab.reset();
}

void TestMulticast::init()
{
    for (McDeviceFarm *farm : {m_lan0.get(), m_lan1.get()}) {
        farm->clear_devices();
        farm->clear_requests();
        farm->set_spread_ms(0);
        farm->set_answer_to_group(false);
    }
}

void TestMulticast::cleanup() {}

std::unique_ptr<Widget> TestMulticast::make_widget() { return std::unique_ptr<Widget>(new Widget); }

bool TestMulticast::wait_rows(Widget &w, int n, int ms)
{
    QElapsedTimer t;
    t.start();
    while (rows(w).size() < n && t.elapsed() < ms)
        QTest::qWait(10);
    // Anything that would wrongly add a row arrives in the same burst; give it a moment.
    QTest::qWait(100);
    return rows(w).size() == n;
}

void TestMulticast::startup_lists_host_addresses()
{
    auto w = make_widget();
    auto *box = w->findChild<QComboBox *>("comboBox_device");
    QCOMPARE(box->count(), 3);
    QCOMPARE(box->currentIndex(), 0);
    const QStringList texts{"10.61.0.1", "10.61.0.9", "10.62.0.1"};
    const QList<uint> ips{LAN0_HOST, LAN0_SECOND, LAN1_HOST};
    const QList<int> positions{w->host_addresses().at(0).iface_index, w->host_addresses().at(0).iface_index,
                               w->host_addresses().at(2).iface_index};
    QVERIFY(positions.at(0) != positions.at(2));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(box->itemText(i), texts.at(i));
        QCOMPARE(box->itemData(i, Qt::UserRole).toInt(), 2);
        QCOMPARE(box->itemData(i, Qt::UserRole + 1).toUInt(), 0xFFFF0000u);
        QCOMPARE(box->itemData(i, Qt::UserRole + 2).toInt(), positions.at(i));
        QCOMPARE(box->itemData(i, Qt::UserRole + 3).toUInt(), ips.at(i));
    }
    QCOMPARE(w->multicast_interface().name, QString("lan0"));
    QCOMPARE(joined_interfaces().join(QLatin1Char(',')), QString("lan0"));
    QVERIFY(w->receive_buffer_size() > 0);
}

void TestMulticast::search_lists_three_devices()
{
    for (int i = 0; i < 3; ++i)
        m_lan0->add(make_device(LAN0_DEVICE + 1 + i, 101 + i, 10 + i));
    auto w = make_widget();
    click(*w, "pushButton_search");
    QVERIFY(m_lan0->wait_requests(1, 3000));
    const Datagram request = m_lan0->requests().at(0);
    QCOMPARE(request.bytes, bytes({0x05, 0xAA}));
    QCOMPARE(request.from, LAN0_HOST);
    QCOMPARE(request.port, quint16(60000));

    QVERIFY(wait_rows(*w, 3));
    QCOMPARE(rows(*w), (QStringList{"10.61.1.1:101", "10.61.1.2:102", "10.61.1.3:103"}));
    QCOMPARE(row_key(*w, 1), device_key(102, LAN0_DEVICE + 2));
    QCOMPARE(log_messages(*w), (QStringList{"interface:lan0 multicast r param success",
                                            "interface:lan0 multicast r param success",
                                            "interface:lan0 multicast r param success"}));
    QCOMPARE(panels(*w), expected_panels(m_lan0->device(2)));

    // Selecting a row shows that device's remembered block.
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(0);
    QCOMPARE(panels(*w), expected_panels(m_lan0->device(0)));

    // A new search starts the list afresh.
    m_lan0->clear_devices();
    m_lan0->add(make_device(LAN0_DEVICE + 4, 104));
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 1));
    QCOMPARE(rows(*w), QStringList{"10.61.1.4:104"});
}

void TestMulticast::duplicate_answer_gives_one_row()
{
    SimDevice d = make_device(LAN0_DEVICE + 1, 7);
    d.copies = 2;
    m_lan0->add(d);
    auto w = make_widget();
    click(*w, "pushButton_search");
    QTRY_COMPARE(log_messages(*w).size(), 2);
    QVERIFY(wait_rows(*w, 1));
    QCOMPARE(rows(*w), QStringList{"10.61.1.1:7"});
}

void TestMulticast::same_serial_at_two_addresses_gives_two_rows()
{
    m_lan0->add(make_device(LAN0_DEVICE + 1, 7));
    m_lan0->add(make_device(LAN0_DEVICE + 2, 7));
    auto w = make_widget();
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 2));
    QCOMPARE(rows(*w), (QStringList{"10.61.1.1:7", "10.61.1.2:7"}));
    QVERIFY(row_key(*w, 0) != row_key(*w, 1));
}

void TestMulticast::status_is_traced_and_still_listed()
{
    SimDevice d = make_device(LAN0_DEVICE + 1, 9);
    d.status = 0x21; // 0x8B on the wire
    m_lan0->add(d);
    MessageCapture capture;
    auto w = make_widget();
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 1));
    QVERIFY2(capture.lines("nodeprobe.discovery").contains("result: 33 !=ERR_SUCCESS"),
             qPrintable(capture.lines("nodeprobe.discovery").join('|')));
    QVERIFY(capture.lines("nodeprobe.discovery").contains("recv 10.61.1.1:60000:34"));
    QCOMPARE(log_messages(*w), QStringList{"interface:lan0 multicast r param success"});
}

void TestMulticast::relay_answers_data()
{
    QTest::addColumn<Bytes>("datagram");
    QTest::addColumn<QString>("logged");
    const QString p = "interface:lan0 multicast ";
    QTest::newRow("read") << bytes({0xFF, 0xAA, 0x00, 0x00}) << "read relay status success";
    QTest::newRow("write") << bytes({0xFF, 0xAA, 0x00, 0x01}) << "write relay success";
    QTest::newRow("delay") << bytes({0xFF, 0xAA, 0x00, 0x02}) << "relay delay success";
    QTest::newRow("momentary") << bytes({0xFF, 0xAA, 0x00, 0x03}) << "relay momentary success";
    QTest::newRow("keep alive") << bytes({0xFF, 0xAA, 0x00, 0x04}) << "relay keep alive";
    QTest::newRow("other") << bytes({0xFF, 0xAA, 0x00, 0x05}) << "";
    QTest::newRow("negative") << bytes({0xFF, 0xAA, 0x00, 0x82}) << "";
    QTest::newRow("no operation byte") << bytes({0xFF, 0xAA, 0x00}) << "read relay status success";
    QTest::newRow("mc keep alive") << bytes({0x07, 0xAA, 0x00, 0x04}) << p + "relay keep alive";
    QTest::newRow("mc delay") << bytes({0x07, 0xAA, 0x00, 0x02}) << p + "relay delay success";
    QTest::newRow("mc other") << bytes({0x07, 0xAA, 0x00, 0x09}) << p;
}

void TestMulticast::relay_answers()
{
    QFETCH(Bytes, datagram);
    QFETCH(QString, logged);
    m_lan0->add(make_device(LAN0_DEVICE + 1, 5));
    auto w = make_widget();
    QVERIFY(m_lan0->send_from(0, datagram, LAN0_HOST));
    QTRY_COMPARE(log_messages(*w).size(), 1);
    QCOMPARE(log_messages(*w).at(0), logged);
    QVERIFY(rows(*w).isEmpty());
}

void TestMulticast::own_echo_is_dropped()
{
    m_lan0->add(make_device(LAN0_DEVICE + 1, 5));
    MessageCapture capture;
    auto w = make_widget();
    // An answer-shaped datagram from the host's own address, as another program on this
    // host might send it.
    QUdpSocket own;
    QVERIFY(own.bind(QHostAddress(LAN0_SECOND), 0));
    QByteArray answer = QByteArray::fromHex("05aa");
    answer += param_to_bytes(gx_param{77, 0, 0, 0, LAN0_SECOND, 0, 0, 0});
    QCOMPARE(own.writeDatagram(answer, QHostAddress(LAN0_HOST), 60000), qint64(34));
    QTRY_VERIFY(capture.lines("nodeprobe.discovery")
                    .filter(QRegularExpression("^recv 10\\.61\\.0\\.9:\\d+:34$"))
                    .size() == 1);
    // A device's answer after it is handled; the echo before it left nothing behind.
    QVERIFY(m_lan0->send_from(0, bytes({0xFF, 0xAA, 0x00, 0x01}), LAN0_HOST));
    QTRY_COMPARE(log_messages(*w).size(), 1);
    QCOMPARE(log_messages(*w), QStringList{"write relay success"});
    QVERIFY(rows(*w).isEmpty());
    QCOMPARE(text(*w, "label_sn"), QString());
}

void TestMulticast::one_byte_write_answer()
{
    m_lan0->add(make_device(LAN0_DEVICE + 1, 5));
    MessageCapture capture;
    auto w = make_widget();
    QVERIFY(m_lan0->send_from(0, bytes({0x04}), LAN0_HOST));
    QTRY_COMPARE(log_messages(*w).size(), 1);
    QCOMPARE(log_messages(*w), QStringList{"w param success"});
    QVERIFY(capture.lines("nodeprobe.discovery").contains("result: 170 !=ERR_SUCCESS"));
    // An empty datagram has no code: traced, nothing else.
    QVERIFY(m_lan0->send_from(0, Bytes(), LAN0_HOST));
    QTRY_VERIFY(capture.lines("nodeprobe.discovery").contains("recv 10.61.1.1:60000:0"));
    QCOMPARE(log_messages(*w).size(), 1);
}

void TestMulticast::short_answer_is_not_listed_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("code only") << 1;
    QTest::newRow("no block") << 2;
    QTest::newRow("half a block") << 18;
    QTest::newRow("one byte short") << 33;
}

void TestMulticast::short_answer_is_not_listed()
{
    QFETCH(int, length);
    SimDevice cut = make_device(LAN0_DEVICE + 1, 5);
    cut.truncate_to = length;
    m_lan0->add(cut);
    m_lan0->add(make_device(LAN0_DEVICE + 2, 6));
    auto w = make_widget();
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 1));
    QCOMPARE(rows(*w), QStringList{"10.61.1.2:6"});
    QCOMPARE(
        log_messages(*w),
        (QStringList{
            QString("interface:lan0 multicast r param incomplete: %1 of 34 bytes, not listed").arg(length),
            "interface:lan0 multicast r param success"}));
    QCOMPARE(panels(*w), expected_panels(m_lan0->device(1)));
}

void TestMulticast::read_ip_searches_again()
{
    m_lan0->add(make_device(LAN0_DEVICE + 1, 21));
    m_lan0->add(make_device(LAN0_DEVICE + 2, 22));
    auto w = make_widget();
    click(*w, "pushButton_r_param");
    QCOMPARE(log_messages(*w), QStringList{"no device"});
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 2));
    clear_log(*w);
    click(*w, "pushButton_r_param");
    QCOMPARE(log_messages(*w), QStringList{"please select device"});
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(0);
    clear_log(*w);

    // A device changed meanwhile: the answers refresh the list's blocks, add no rows.
    SimDevice changed = m_lan0->device(0);
    make_param(changed.param, 21, 0x10000, 0x300, 4, LAN0_DEVICE + 1, 0xFFFFFF00, 0x0A3D0002, 0x01010101);
    m_lan0->set(0, changed);
    click(*w, "pushButton_r_param");
    QVERIFY(m_lan0->wait_requests(2, 3000));
    QTRY_COMPARE(log_messages(*w).size(), 2);
    QVERIFY(wait_rows(*w, 2));
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(1);
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(0);
    QCOMPARE(panels(*w), expected_panels(changed));
}

void TestMulticast::write_ip_sends_remembered_block()
{
    m_lan0->add(make_device(LAN0_DEVICE + 1, 31, 40));
    m_lan0->add(make_device(LAN0_DEVICE + 2, 32, 41));
    auto w = make_widget();
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 2));
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(1);
    w->findChild<QLineEdit *>("lineEdit_ip")->setText("10.61.2.32");
    w->findChild<QLineEdit *>("lineEdit_netmask")->setText("255.255.255.0");
    w->findChild<QLineEdit *>("lineEdit_gateway")->setText("abc");
    w->findChild<QLineEdit *>("lineEdit_dns")->setText("9.9.9.9");
    clear_log(*w);
    m_lan0->clear_requests();
    click(*w, "pushButton_w_param");

    QVERIFY(m_lan0->wait_requests(1, 3000));
    const Bytes sent = m_lan0->requests().at(0).bytes;
    QCOMPARE(int(sent.size()), 34);
    QCOMPARE(int(sent[0]), 0x06);
    QCOMPARE(int(sent[1]), 0xAA);
    const uint8_t *block = sent.data() + 2;
    const SimDevice before = make_device(LAN0_DEVICE + 2, 32, 41);
    for (int word = 0; word < 4; ++word) // serial number, versions and model as remembered
        QCOMPARE(param_word(block, word), param_word(before.param, word));
    QCOMPARE(param_word(block, 4), 0x0A3D0220u);
    QCOMPARE(param_word(block, 5), 0xFFFFFF00u);
    QCOMPARE(param_word(block, 6), 0u);
    QCOMPARE(param_word(block, 7), 0x09090909u);

    // Only the device with that serial number took it, and its answer is logged.
    QTRY_COMPARE(log_messages(*w), QStringList{"interface:lan0 multicast w param success"});
    QCOMPARE(param_word(m_lan0->device(1).param, 4), 0x0A3D0220u);
    QCOMPARE(param_word(m_lan0->device(0).param, 4), LAN0_DEVICE + 1);

    // Write IP on a row whose block is not remembered sends zeros besides the fields.
    auto *list = w->findChild<QListWidget *>("listWidget_device");
    list->addItem("stray");
    list->setCurrentRow(2);
    m_lan0->clear_requests();
    click(*w, "pushButton_w_param");
    QVERIFY(m_lan0->wait_requests(1, 3000));
    const Bytes zeros = m_lan0->requests().at(0).bytes;
    QCOMPARE(int(zeros.size()), 34);
    for (int word = 0; word < 4; ++word)
        QCOMPARE(param_word(zeros.data() + 2, word), 0u);
}

// A block read from a local device must never ride a multicast write to another device:
// search the network, select a network row, read a local device, switch back, write.
void TestMulticast::local_read_stays_with_its_device()
{
    const SimDevice network = make_device(LAN0_DEVICE + 1, 501, 12);
    m_lan0->add(network);
    gxsim::PtyGxDevice local; // serial number 1001, another model and other versions
    QVERIFY(local.ok());
    gxsim::spSetPortList({local.slavePath()});
    auto w = make_widget();
    gxsim::spSetPortList({});
    auto *box = w->findChild<QComboBox *>("comboBox_device");
    QCOMPARE(box->currentIndex(), 1); // the first address, after the local device

    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 1));
    w->findChild<QListWidget *>("listWidget_device")->setCurrentRow(0);
    box->setCurrentIndex(0);
    clear_log(*w);
    click(*w, "pushButton_r_param");
    QCOMPARE(log_messages(*w), (QStringList{"open hid success", "r_param success", "close hid success"}));
    QCOMPARE(text(*w, "label_sn"), QString("1001"));

    box->setCurrentIndex(1);
    m_lan0->clear_requests();
    click(*w, "pushButton_w_param");
    QVERIFY(m_lan0->wait_requests(1, 3000));
    const Bytes sent = m_lan0->requests().at(0).bytes;
    QCOMPARE(int(sent.size()), 34);
    for (int word = 0; word < 4; ++word) // serial number, versions, model: the network device's
        QCOMPARE(param_word(sent.data() + 2, word), param_word(network.param, word));
    QTRY_COMPARE(log_messages(*w).last(), QString("interface:lan0 multicast w param success"));
}

// A socket that holds port 60000 without sharing it keeps every answer from the window.
void TestMulticast::port_held_elsewhere_is_logged()
{
    // Closed however the test ends, or it would keep the port from the tests after it.
    const std::unique_ptr<int, void (*)(int *)> holder(new int(::socket(AF_INET, SOCK_DGRAM, 0)),
                                                       [](int *fd) {
                                                           if (*fd >= 0)
                                                               ::close(*fd);
                                                           delete fd;
                                                       });
    QVERIFY(*holder >= 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(60000);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    QVERIFY(::bind(*holder, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0);
    m_lan0->add(make_device(LAN0_DEVICE + 1, 61));

    auto w = make_widget();
    const QString cause = "cannot listen on UDP port 60000: The bound address is already in use. "
                          "Close the program that holds the port, then start nodeprobe again.";
    QCOMPARE(log_messages(*w), QStringList{cause});
    // A search says it again, where the user waits for answers that cannot come.
    clear_log(*w);
    click(*w, "pushButton_search");
    QCOMPARE(log_messages(*w), QStringList{cause});
}

// The kernel refuses a membership (here: none allowed on this host); the log says which
// adapter and what to check, and joining on an adapter later works again.
void TestMulticast::refused_join_is_logged()
{
    QFile limit("/proc/sys/net/ipv4/igmp_max_memberships");
    QVERIFY(limit.open(QIODevice::ReadWrite));
    const QByteArray saved = limit.readAll();
    auto set_limit = [&](const QByteArray &value) {
        limit.seek(0);
        return limit.write(value) == value.size() && limit.flush();
    };
    QVERIFY(set_limit("0\n"));
    auto w = make_widget();
    QVERIFY(set_limit(saved)); // before anything that can end the test
    QCOMPARE(log_messages(*w).size(), 1);
    QVERIFY2(log_messages(*w).at(0).startsWith("cannot join multicast group 224.0.2.11 on lan0: ") &&
                 log_messages(*w).at(0).endsWith(". Check that the adapter is up and allows multicast."),
             qPrintable(log_messages(*w).join('|')));

    // Once another adapter joins, a search no longer repeats the problem.
    clear_log(*w);
    w->findChild<QComboBox *>("comboBox_device")->setCurrentIndex(2);
    QCOMPARE(w->multicast_interface().name, QString("lan1"));
    click(*w, "pushButton_search");
    QCOMPARE(log_messages(*w), QStringList());
}

void TestMulticast::adapter_switch_leaves_and_rejoins()
{
    m_lan0->add(make_device(LAN0_DEVICE + 1, 41));
    m_lan1->add(make_device(LAN1_DEVICE + 1, 51));
    // The windows of earlier tests left the group when they closed, and the kernel repeats
    // such reports for a while: wait for a quiet link so every report seen below is this
    // window's.
    for (int tries = 0; tries < 6; ++tries) {
        m_lan0->clear_igmp_events();
        m_lan1->clear_igmp_events();
        QTest::qWait(1200);
        if (m_lan0->igmp_events().empty() && m_lan1->igmp_events().empty())
            break;
    }
    // Reports of earlier windows that this side reads late (a loaded machine) carry the
    // kernel's earlier receive time and are left out below.
    const int64_t since_ms = QDateTime::currentMSecsSinceEpoch();
    auto w = make_widget();
    auto *box = w->findChild<QComboBox *>("comboBox_device");
    const auto joined = [since_ms](McDeviceFarm &farm, uint32_t from, bool join) {
        for (const IgmpEvent &e : farm.igmp_events())
            if (e.at_ms >= since_ms && e.from == from && e.group == MC_GROUP && e.join == join)
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(joined(*m_lan0, LAN0_HOST, true), 5000);

    // The second address of the joined adapter: no leave, membership unchanged.
    box->setCurrentIndex(1);
    QTest::qWait(1500);
    QVERIFY(!joined(*m_lan0, LAN0_HOST, false));
    QCOMPARE(joined_interfaces().join(QLatin1Char(',')), QString("lan0"));
    QCOMPARE(w->multicast_interface().name, QString("lan0"));

    // Another adapter: leave on lan0, join on lan1.
    box->setCurrentIndex(2);
    QTRY_VERIFY_WITH_TIMEOUT(joined(*m_lan0, LAN0_HOST, false), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(joined(*m_lan1, LAN1_HOST, true), 5000);
    QCOMPARE(joined_interfaces().join(QLatin1Char(',')), QString("lan1"));
    QCOMPARE(w->multicast_interface().name, QString("lan1"));

    // Searches now go out on lan1 and its device answers.
    click(*w, "pushButton_search");
    QVERIFY(wait_rows(*w, 1));
    QCOMPARE(rows(*w), QStringList{"10.62.1.1:51"});
    QCOMPARE(log_messages(*w), QStringList{"interface:lan1 multicast r param success"});
    QCOMPARE(m_lan0->requests().size(), size_t(0));

    // A local device item leaves the membership as it is.
    box->addItem("ttyX", 0);
    box->setCurrentIndex(3);
    QCOMPARE(w->multicast_interface().name, QString("lan1"));
    QCOMPARE(joined_interfaces().join(QLatin1Char(',')), QString("lan1"));
}

void TestMulticast::drains_a_burst_of_answers()
{
    // The kernel grants a receive buffer of at most net.core.rmem_max, which is not one
    // network namespace's own: it is read and raised through the file opened before the
    // test moved to the lab's host. Below the 4 MiB the window asks for it is raised, as
    // the README tells users of large networks to, and put back after the test.
    const int request = 4 * 1024 * 1024; // what the README promises
    QVERIFY2(m_rmem_max.isOpen(), qPrintable(m_rmem_max.errorString()));
    QVERIFY(m_rmem_max.seek(0));
    const QByteArray saved = m_rmem_max.readAll().trimmed();
    const int rmem_max = saved.toInt();
    QVERIFY2(rmem_max > 0, saved.constData());
    const auto write_rmem_max = [this](const QByteArray &value) {
        return m_rmem_max.seek(0) && m_rmem_max.write(value + '\n') == value.size() + 1 && m_rmem_max.flush();
    };
    const bool raise = rmem_max < request;
    const auto restore = qScopeGuard([&] {
        if (raise)
            write_rmem_max(saved);
    });
    if (raise)
        QVERIFY2(write_rmem_max(QByteArray::number(request)), qPrintable(m_rmem_max.errorString()));

    MessageCapture quiet; // one trace line per datagram would flood the test log
    auto w = make_widget();
    // The buffer itself: with rmem_max at or above the request, at least the request, and
    // the same as the kernel grants any socket that asks for 4 MiB here (Linux doubles the
    // figure for its own bookkeeping).
    const int granted = w->receive_buffer_size();
    QVERIFY2(granted >= request, qPrintable(QString("granted %1 bytes").arg(granted)));
    const int reference = ::socket(AF_INET, SOCK_DGRAM, 0);
    QVERIFY(reference >= 0);
    int asked = request, given = 0;
    socklen_t size = sizeof given;
    const bool measured = ::setsockopt(reference, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) == 0 &&
                          ::getsockopt(reference, SOL_SOCKET, SO_RCVBUF, &given, &size) == 0;
    ::close(reference);
    QVERIFY(measured);
    QCOMPARE(granted, given);

    // Every device answering at the same instant: far more than a default receive buffer
    // holds while the window is busy, so all arrive only if the socket is sized and
    // drained.
    const int devices = 1000;
    for (int i = 0; i < devices; ++i)
        m_lan0->add(make_device(LAN0_DEVICE + 1 + uint32_t(i % 4), 1000 + uint32_t(i)));
    m_lan0->set_answer_to_group(true); // answers to the group reach the window as well
    click(*w, "pushButton_search");
    QVERIFY2(wait_rows(*w, devices, 20000),
             qPrintable(QString("%1 of %2 listed").arg(rows(*w).size()).arg(devices)));
    QCOMPARE(log_messages(*w).size(), devices);
}

QTEST_MAIN(TestMulticast)
#include "tst_np_multicast.moc"
