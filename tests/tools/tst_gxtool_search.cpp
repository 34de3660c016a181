// gxtool search and set-ip: the real program, run inside a host namespace with one adapter
// (lan0) whose network is a farm of simulated devices in a namespace of its own.
#include "mcdevicefarm.h"
#include "netlab.h"
#include "programrun.h"
#include "skip_or_fail.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace mcsim;

namespace {

const uint32_t HOST = 0x0A410001;   // 10.65.0.1
const uint32_t DEVICE = 0x0A410100; // devices from 10.65.1.0 on

SimDevice make_device(uint32_t address, uint32_t sn, uint32_t model = 3)
{
    SimDevice d;
    d.address = address;
    make_param(d.param, sn, 0x12305, 0x102, model, address, 0xFFFF0000, HOST, 0x08080808);
    return d;
}

ProgramRun gxtool(const QStringList &args) { return run_program(GXTOOL_PROGRAM, args); }

QJsonArray json_of(const ProgramRun &r)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        qWarning("not a JSON array: %s", r.out.constData());
    return doc.array();
}

QJsonObject object_for(const QJsonArray &devices, double sn)
{
    for (const QJsonValue &v : devices)
        if (v.toObject().value("sn").toDouble() == sn)
            return v.toObject();
    return {};
}

} // namespace

class TestGxtoolSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const std::string reason = NetLab::unavailable_reason();
        if (!reason.empty())
            SKIP_OR_FAIL(reason.c_str());
        m_lab.reset(new NetLab("gxs"));
        QVERIFY2(m_lab->ok(), m_lab->error().c_str());
        std::vector<std::string> addresses;
        for (uint32_t i = 0; i < 30; ++i)
            addresses.push_back(dotted(DEVICE + i) + "/16");
        QCOMPARE(m_lab->add_network("lan0", {"10.65.0.1/16"}, addresses), 0);
        // A second network, for searches of every adapter.
        QCOMPARE(m_lab->add_network("lan1", {"10.66.0.1/16"}, {"10.66.1.1/16", "10.66.1.2/16"}), 1);
        m_farm.reset(new McDeviceFarm);
        m_farm2.reset(new McDeviceFarm);
        bool opened = false, opened2 = false;
        QVERIFY(m_lab->in_network(0, [&] { opened = m_farm->open(); }));
        QVERIFY(m_lab->in_network(1, [&] { opened2 = m_farm2->open(); }));
        QVERIFY2(opened, m_farm->error().c_str());
        QVERIFY2(opened2, m_farm2->error().c_str());
        m_farm->start();
        m_farm2->start();
        // gxtool is started from this thread, so it runs on the lab's host.
        QVERIFY2(m_lab->enter_host(), m_lab->error().c_str());
    }

    void cleanupTestCase()
    {
        m_farm.reset();
        m_farm2.reset();
        m_lab.reset();
    }

    void init()
    {
        if (!m_farm)
            return;
        // A test that stops half way leaves no knob set and no answer on its way for the
        // next.
        for (McDeviceFarm *farm : {m_farm.get(), m_farm2.get()}) {
            QVERIFY(farm->wait_idle(30000));
            farm->clear_devices();
            farm->clear_requests();
            farm->set_spread_ms(0);
            farm->set_answer_to_group(false);
        }
    }

    void lists_each_device_once()
    {
        m_farm->add(make_device(DEVICE + 1, 11, 0));
        SimDevice twice = make_device(DEVICE + 2, 12, 50);
        twice.copies = 2;
        m_farm->add(twice);
        SimDevice odd = make_device(DEVICE + 3, 13, 77); // past the model table
        odd.status = 0x21;                               // a non-zero status is still listed
        m_farm->add(odd);

        const ProgramRun r = gxtool({"search", "--iface", "lan0", "--wait", "700", "--json"});
        QCOMPARE(r.status, 0);
        const QJsonArray devices = json_of(r);
        QCOMPARE(devices.size(), 3);
        const QJsonObject first = object_for(devices, 11);
        const QStringList keys{"address", "dns",        "gateway", "hw_ver", "ip",
                               "model",   "model_name", "netmask", "sn",     "sw_ver"};
        QCOMPARE(first.keys(), keys);
        QCOMPARE(first.value("address").toString(), QString("10.65.1.1"));
        QCOMPARE(first.value("model").toDouble(), 0.0);
        QVERIFY(!first.value("model_name").toString().isEmpty());
        QCOMPARE(first.value("sw_ver").toString(),
                 QString("V3.5.18")); // 0x12305: minor 3, patch 5, major 0x12
        QCOMPARE(first.value("hw_ver").toString(), QString("V1.2"));
        QCOMPARE(first.value("ip").toString(), QString("10.65.1.1"));
        QCOMPARE(first.value("netmask").toString(), QString("255.255.0.0"));
        QCOMPARE(first.value("gateway").toString(), QString("10.65.0.1"));
        QCOMPARE(first.value("dns").toString(), QString("8.8.8.8"));
        QCOMPARE(object_for(devices, 12).value("address").toString(), QString("10.65.1.2"));
        QCOMPARE(object_for(devices, 13).value("model").toDouble(), 77.0);
        QCOMPARE(object_for(devices, 13).value("model_name").toString(), QString("Unknown Model"));

        // The table: a header and one line per device, the same texts.
        const ProgramRun table = gxtool({"search", "--addr", "10.65.0.1", "--wait", "700"});
        QCOMPARE(table.status, 0);
        const QList<QByteArray> lines = table.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[0].simplified().startsWith(
            "ADDRESS SERIAL MODEL SOFTWARE HARDWARE IP NETMASK GATEWAY DNS"));
        QVERIFY(table.out.contains("10.65.1.1  11"));
        QVERIFY(table.out.contains("Unknown Model"));
    }

    void cut_answers_are_not_listed()
    {
        for (int length : {2, 20, 33}) {
            SimDevice cut = make_device(DEVICE + 1 + uint32_t(length % 3), uint32_t(100 + length));
            cut.truncate_to = length;
            m_farm->add(cut);
        }
        ProgramRun r = gxtool({"search", "--iface", "lan0", "--wait", "500", "--json"});
        QCOMPARE(r.status, 1); // nobody answered whole
        QCOMPARE(json_of(r).size(), 0);
        QVERIFY(r.err.contains("no device answered on lan0"));

        m_farm->add(make_device(DEVICE + 4, 7));
        r = gxtool({"search", "--iface", "lan0", "--wait", "500", "--json"});
        QCOMPARE(r.status, 0);
        const QJsonArray devices = json_of(r);
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].toObject().value("sn").toDouble(), 7.0);
    }

    void set_ip_writes_the_found_block()
    {
        m_farm->add(make_device(DEVICE + 1, 31, 40));
        m_farm->add(make_device(DEVICE + 2, 32, 41));
        const ProgramRun r = gxtool({"set-ip", "--iface", "lan0", "--sn", "32", "--ip", "10.65.2.32", "--dns",
                                     "9.9.9.9", "--wait", "700"});
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains("device 32 at 10.65.1.2 took ip 10.65.2.32"), r.out.constData());

        // A search first, then exactly the device's block with the two fields changed.
        const std::vector<Datagram> sent = m_farm->requests();
        QCOMPARE(int(sent.size()), 2);
        QCOMPARE(sent[0].bytes, (Bytes{0x05, 0xAA}));
        QCOMPARE(int(sent[1].bytes.size()), 34);
        QCOMPARE(int(sent[1].bytes[0]), 0x06);
        QCOMPARE(int(sent[1].bytes[1]), 0xAA);
        SimDevice expected = make_device(DEVICE + 2, 32, 41);
        make_param(expected.param, 32, 0x12305, 0x102, 41, 0x0A410220, 0xFFFF0000, HOST, 0x09090909);
        QCOMPARE(Bytes(sent[1].bytes.begin() + 2, sent[1].bytes.end()),
                 Bytes(expected.param, expected.param + 32));
        // Only that device took it.
        QCOMPARE(param_word(m_farm->device(1).param, 4), 0x0A410220u);
        QCOMPARE(param_word(m_farm->device(0).param, 4), DEVICE + 1);
    }

    void set_ip_writes_nothing_without_its_device_data()
    {
        QTest::addColumn<QList<uint>>("serials"); // devices on the network, at consecutive addresses
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("unknown serial")
            << QList<uint>{31} << QByteArray("no device with serial number 32 answered");
        QTest::newRow("serial twice")
            << QList<uint>{32, 32} << QByteArray("2 devices answer with serial number 32");
    }
    void set_ip_writes_nothing_without_its_device()
    {
        QFETCH(QList<uint>, serials);
        QFETCH(QByteArray, said);
        for (int i = 0; i < serials.size(); ++i)
            m_farm->add(make_device(DEVICE + 1 + uint32_t(i), serials[i]));
        const ProgramRun r =
            gxtool({"set-ip", "--iface", "lan0", "--sn", "32", "--ip", "10.65.2.32", "--wait", "500"});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(said), r.err.constData());
        QVERIFY(r.err.contains("nothing was written"));
        const std::vector<Datagram> sent = m_farm->requests();
        QCOMPARE(int(sent.size()), 1);
        QCOMPARE(sent[0].bytes, (Bytes{0x05, 0xAA}));
    }

    void wrong_command_lines_send_nothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no adapter") << QStringList{"search"};
        QTest::newRow("two adapters") << QStringList{"search", "--iface", "lan0", "--addr", "10.65.0.1"};
        QTest::newRow("bad wait") << QStringList{"search", "--iface", "lan0", "--wait", "-1"};
        QTest::newRow("bad addr") << QStringList{"search", "--addr", "10.65.0"};
        QTest::newRow("no serial") << QStringList{"set-ip", "--iface", "lan0", "--ip", "10.65.2.1"};
        QTest::newRow("bad serial") << QStringList{"set-ip",     "--iface", "lan0",     "--sn",
                                                   "4294967296", "--ip",    "10.65.2.1"};
        QTest::newRow("nothing to change") << QStringList{"set-ip", "--iface", "lan0", "--sn", "1"};
        QTest::newRow("short address")
            << QStringList{"set-ip", "--iface", "lan0", "--sn", "1", "--ip", "10.65.2"};
        QTest::newRow("part too big")
            << QStringList{"set-ip", "--iface", "lan0", "--sn", "1", "--netmask", "255.255.256.0"};
        QTest::newRow("hexadecimal") << QStringList{"set-ip", "--iface",   "lan0",      "--sn",
                                                    "1",      "--gateway", "0x0a.1.1.1"};
        QTest::newRow("trailing space")
            << QStringList{"set-ip", "--iface", "lan0", "--sn", "1", "--dns", "9.9.9.9 "};
        QTest::newRow("expect none") << QStringList{"search", "--iface", "lan0", "--expect", "0"};
        QTest::newRow("expect words") << QStringList{"search", "--iface", "lan0", "--expect", "two"};
    }
    void wrong_command_lines_send_nothing()
    {
        QFETCH(QStringList, args);
        m_farm->add(make_device(DEVICE + 1, 1));
        const ProgramRun r = gxtool(args);
        QCOMPARE(r.status, 2);
        QVERIFY(r.err.contains("usage: gxtool"));
        QVERIFY(m_farm->requests().empty());
    }

    void missing_adapter_fails()
    {
        const ProgramRun r = gxtool({"search", "--iface", "nosuch0"});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("no network adapter named 'nosuch0'") && r.err.contains("lan0"),
                 r.err.constData());
    }

    void port_held_elsewhere()
    {
        // A socket that holds the port without sharing it, as another program might.
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(MC_PORT);
        QCOMPARE(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        m_farm->add(make_device(DEVICE + 1, 1));
        const ProgramRun r = gxtool({"search", "--iface", "lan0", "--wait", "300"});
        close(s);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("cannot listen on UDP port 60000"), r.err.constData());
        QVERIFY(m_farm->requests().empty());
    }

    // Every adapter at once: each device shows the adapter it answered on, whether its
    // answer came to this host's address (lan0) or to the group (lan1).
    void search_all_adapters()
    {
        m_farm->add(make_device(DEVICE + 1, 41));
        m_farm->add(make_device(DEVICE + 2, 42));
        SimDevice far = make_device(0x0A420101, 43); // 10.66.1.1
        m_farm2->add(far);
        m_farm2->set_answer_to_group(true);
        const ProgramRun r = gxtool({"search", "--all", "--wait", "700", "--json"});
        m_farm2->set_answer_to_group(false);
        QVERIFY2(r.status == 0, r.err.constData());
        const QJsonArray devices = json_of(r);
        QVERIFY2(devices.size() == 3, r.out + r.err); // each once, though every socket shares the port
        QCOMPARE(object_for(devices, 41).value("adapter").toString(), QString("lan0"));
        QCOMPARE(object_for(devices, 42).value("adapter").toString(), QString("lan0"));
        QCOMPARE(object_for(devices, 43).value("adapter").toString(), QString("lan1"));
        QCOMPARE(object_for(devices, 43).value("address").toString(), QString("10.66.1.1"));
        QCOMPARE(int(m_farm->requests().size()), 1);
        QCOMPARE(int(m_farm2->requests().size()), 1);

        const ProgramRun table = gxtool({"search", "--all", "--wait", "500"});
        QCOMPARE(table.status, 0);
        QVERIFY2(table.out.split('\n')[0].simplified().endsWith("DNS ADAPTER"), table.out.constData());
        QVERIFY(table.out.contains("  lan1\n"));
        QCOMPARE(gxtool({"search", "--all", "--iface", "lan0"}).status, 2);
    }

    // --expect N: the listing is out as soon as N devices have answered, each counted once
    // however often it answers; with fewer, the whole wait is taken.
    void search_expect()
    {
        SimDevice twice = make_device(DEVICE + 1, 61);
        twice.copies = 2;
        m_farm->add(twice);
        m_farm->add(make_device(DEVICE + 2, 62));
        m_farm->add(make_device(DEVICE + 3, 63));
        // 61, 61, 62 and 63, 300 ms apart: a count of answers would stop before 62.
        m_farm->set_spread_ms(900);
        QElapsedTimer clock;
        clock.start();
        ProgramRun r = gxtool({"search", "--iface", "lan0", "--wait", "60000", "--expect", "2", "--json"});
        const qint64 took_ms = clock.elapsed();
        QVERIFY2(r.status == 0, r.err.constData());
        const QJsonArray two = json_of(r);
        QVERIFY2(!object_for(two, 61).isEmpty() && !object_for(two, 62).isEmpty(), r.out.constData());
        // Not the minute it was given (a generous bound: the answers take under a second).
        QVERIFY2(took_ms < 30000, qPrintable(QString("%1 ms").arg(took_ms)));

        // 63 may still be on its way to the listing that stopped.
        QVERIFY(m_farm->wait_idle(30000));
        m_farm->set_spread_ms(300);
        r = gxtool({"search", "--iface", "lan0", "--wait", "1500", "--expect", "4", "--json"});
        QVERIFY2(r.status == 0, r.err.constData());
        QCOMPARE(json_of(r).size(), 3);
    }

    // An adapter that cannot be searched is named, with the reason, and the others are
    // searched. The system refuses for real: under a limit on open files that lets gxtool
    // take one adapter's socket and join but not the next adapter's.
    void search_all_past_a_refused_adapter()
    {
        const QString prlimit = QStandardPaths::findExecutable("prlimit");
        if (prlimit.isEmpty())
            SKIP_OR_FAIL("util-linux's prlimit is not installed");
        m_farm->add(make_device(DEVICE + 1, 71));
        m_farm2->add(make_device(0x0A420101, 72)); // 10.66.1.1
        // UndefinedBehaviorSanitizer's check of an object's type probes memory through a
        // pipe: without a free descriptor it takes every object for a wrong one. Off for
        // these runs, where descriptors run out on purpose (no effect in a plain build).
        const QString suppressions = m_dir.filePath("vptr.supp");
        QFile file(suppressions);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("vptr:*\n") > 0);
        file.close();
        const QString ubsan = qEnvironmentVariable("UBSAN_OPTIONS");
        ProgramOptions options;
        options.environment = QStringList{"UBSAN_OPTIONS=" + ubsan + (ubsan.isEmpty() ? "" : ":") +
                                          "suppressions=" + suppressions};
        // The lowest limit under which anything is found; each adapter takes more files.
        ProgramRun r;
        for (int files = 4; files <= 64 && r.status != 0; ++files) {
            QVERIFY(m_farm->wait_idle(30000) && m_farm2->wait_idle(30000));
            m_farm->clear_requests();
            m_farm2->clear_requests();
            r = run_program(prlimit,
                            {QString("--nofile=%1:%1").arg(files), GXTOOL_PROGRAM, "search", "--all",
                             "--wait", "500", "--json"},
                            options);
        }
        QVERIFY2(r.status == 0, r.err.constData());
        QList<QByteArray> warnings;
        for (const QByteArray &line : r.err.split('\n'))
            if (line.contains("cannot be searched"))
                warnings << line;
        QVERIFY2(warnings.size() == 1, r.err.constData());
        const bool lan1_refused = warnings[0].contains(" lan1 ");
        QVERIFY2(lan1_refused || warnings[0].contains(" lan0 "), r.err.constData());
        // A reason follows the adapter's name.
        const QByteArray reason = warnings[0].mid(warnings[0].indexOf("cannot be searched: ") + 20).trimmed();
        QVERIFY2(!reason.isEmpty() && !reason.endsWith(':'), r.err.constData());

        const QJsonArray devices = json_of(r);
        QCOMPARE(devices.size(), 1);
        const QJsonObject found = devices[0].toObject();
        QCOMPARE(found.value("sn").toDouble(), lan1_refused ? 71.0 : 72.0);
        QCOMPARE(found.value("adapter").toString(), QString(lan1_refused ? "lan0" : "lan1"));
        // Nothing was sent through the adapter refused.
        QVERIFY((lan1_refused ? m_farm2 : m_farm)->requests().empty());
    }

    // Two devices that report one address are named on standard error, with or without
    // --all; the listing itself is unchanged.
    void address_clash_warned()
    {
        SimDevice a = make_device(DEVICE + 1, 51);
        SimDevice b = make_device(DEVICE + 2, 52);
        make_param(b.param, 52, 0x12305, 0x102, 3, DEVICE + 1, 0xFFFF0000, HOST, 0x08080808);
        m_farm->add(a);
        m_farm->add(b);
        m_farm->add(make_device(DEVICE + 3, 53));
        for (const QStringList &args : {QStringList{"search", "--iface", "lan0", "--wait", "500", "--json"},
                                        QStringList{"search", "--all", "--wait", "500", "--json"}}) {
            const ProgramRun r = gxtool(args);
            QCOMPARE(r.status, 0);
            QCOMPARE(json_of(r).size(), 3);
            QVERIFY2(r.err.contains("warning: 2 devices report the address 10.65.1.1: sn 51 (answering from "
                                    "10.65.1.1") &&
                         r.err.contains("sn 52 (answering from 10.65.1.2"),
                     r.err.constData());
            QVERIFY(!r.err.contains("sn 53"));
        }
    }

    // A plan of 20 devices, saved as a spreadsheet saves CSV (byte-order mark, CRLF, quoted
    // fields): 17 written, one already on its plan, one not found, one serial number
    // answered by two devices; a second search confirms each write.
    void plan_of_twenty_devices()
    {
        QByteArray csv = "\xEF\xBB\xBF# plant 7, hall B\r\n\"sn\",\"ip\",\"netmask\",\"gateway\",\"dns\"\r\n";
        for (uint32_t i = 1; i <= 17; ++i) {
            m_farm->add(make_device(DEVICE + i, 200 + i));
            csv += QByteArray::number(200 + i) + ",\"10.65.3." + QByteArray::number(i) +
                   "\",,\"10.65.0.2\",\r\n";
        }
        m_farm->add(make_device(DEVICE + 18, 218));
        csv += "218,10.65.1.18,255.255.0.0,,\r\n"; // what it has already
        csv += "219,10.65.3.19,,,\r\n";            // not on the network
        m_farm->add(make_device(DEVICE + 19, 220));
        m_farm->add(make_device(DEVICE + 20, 220));
        csv += "220,10.65.3.20,,,\r\n";
        const QString plan = write_plan("twenty.csv", csv);

        const ProgramRun r =
            gxtool({"set-ip", "--iface", "lan0", "--plan", plan, "--verify", "--wait", "700", "--json"});
        QVERIFY2(r.status == 1, r.err.constData()); // two devices did not end on their plan
        QVERIFY2(r.err.contains("2 of 20 planned device(s) did not end on their plan"), r.err.constData());
        const QJsonArray report = json_of(r);
        QCOMPARE(report.size(), 20);
        for (uint32_t i = 1; i <= 17; ++i) {
            const QJsonObject o = object_for(report, 200 + i);
            QCOMPARE(o.value("result").toString(), QString("written"));
            QCOMPARE(o.value("old").toObject().value("ip").toString(),
                     QString::fromStdString(dotted(DEVICE + i)));
            QCOMPARE(o.value("new").toObject().value("ip").toString(), QString("10.65.3.%1").arg(i));
            QCOMPARE(param_word(m_farm->device(int(i - 1)).param, 4), 0x0A410300 + i);
            QCOMPARE(param_word(m_farm->device(int(i - 1)).param, 6), 0x0A410002u); // gateway
            QCOMPARE(param_word(m_farm->device(int(i - 1)).param, 7), 0x08080808u); // dns kept
        }
        QCOMPARE(object_for(report, 218).value("result").toString(), QString("unchanged"));
        QCOMPARE(object_for(report, 219).value("result").toString(), QString("not found"));
        QCOMPARE(object_for(report, 220).value("result").toString(), QString("duplicate serial"));
        // A search, one write for each of the 17, the second search; nothing for 218-220.
        const std::vector<Datagram> sent = m_farm->requests();
        QCOMPARE(int(sent.size()), 19);
        QCOMPARE(sent.front().bytes, (Bytes{0x05, 0xAA}));
        QCOMPARE(sent.back().bytes, (Bytes{0x05, 0xAA}));
        for (size_t i = 1; i + 1 < sent.size(); ++i) {
            QCOMPARE(int(sent[i].bytes[0]), 0x06);
            QVERIFY(param_word(sent[i].bytes.data() + 2, 0) <= 217);
        }

        // The same plan again, as lines: every written device is now on its plan.
        const ProgramRun again = gxtool({"set-ip", "--iface", "lan0", "--plan", plan, "--wait", "500"});
        QCOMPARE(again.status, 1);
        QVERIFY2(again.out.contains("sn 201: ip 10.65.3.1 as planned: unchanged\n"), again.out.constData());
        QVERIFY(again.out.contains("sn 219: ip ? -> 10.65.3.19: not found\n"));
    }

    // A wrong plan is refused whole, with its line, and nothing at all is sent.
    void plan_errors_send_nothing_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QByteArray>("said");
        const QByteArray head = "sn,ip,netmask,gateway,dns\n";
        QTest::newRow("serial twice") << head + "1,10.65.3.1,,,\n1,10.65.3.2,,,\n" << QByteArray("line 3:");
        QTest::newRow("address twice") << head + "1,10.65.3.1,,,\n2,10.65.3.1,,,\n" << QByteArray("line 3:");
        QTest::newRow("not dotted") << head + "1,10.65.3,,,\n" << QByteArray("line 2:");
        QTest::newRow("netmask with a hole") << head + "1,,255.0.255.0,,\n" << QByteArray("line 2:");
        QTest::newRow("gateway elsewhere") << head + "1,10.65.3.1,255.255.255.0,10.65.4.1,\n"
                                           << QByteArray("line 2:");
    }
    void plan_errors_send_nothing()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QByteArray, said);
        m_farm->add(make_device(DEVICE + 1, 1));
        const QString plan = write_plan(QString("wrong-%1.csv").arg(QTest::currentDataTag()), csv);
        const ProgramRun r = gxtool({"set-ip", "--iface", "lan0", "--plan", plan, "--wait", "300"});
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(": " + said), r.err.constData());
        QVERIFY(r.err.contains("nothing was sent"));
        QTest::qWait(100);
        QVERIFY(m_farm->requests().empty());
    }

    // A planned address that a device outside the plan already uses: that device gets no
    // write. --dry-run sends the search alone and says what would change.
    void plan_conflict_and_dry_run()
    {
        m_farm->add(make_device(DEVICE + 5, 300)); // outside the plan, at 10.65.1.5
        m_farm->add(make_device(DEVICE + 6, 301));
        m_farm->add(make_device(DEVICE + 7, 302));
        const QString plan = write_plan("conflict.csv", "sn,ip\n301,10.65.1.5\n302,10.65.3.2\n");
        const ProgramRun dry =
            gxtool({"set-ip", "--iface", "lan0", "--plan", plan, "--dry-run", "--wait", "500"});
        QCOMPARE(dry.status, 1); // 301 would not end on its plan
        QVERIFY2(dry.out.contains("sn 302: ip 10.65.1.7 -> 10.65.3.2: would write\n"), dry.out.constData());
        QVERIFY2(dry.out.contains("sn 301: ip 10.65.1.6 -> 10.65.1.5: conflict (device 300"),
                 dry.out.constData());
        QCOMPARE(int(m_farm->requests().size()), 1);
        QCOMPARE(param_word(m_farm->device(2).param, 4), DEVICE + 7);

        m_farm->clear_requests();
        const ProgramRun r = gxtool({"set-ip", "--iface", "lan0", "--plan", plan, "--wait", "500"});
        QCOMPARE(r.status, 1);
        QVERIFY(r.out.contains("sn 302: ip 10.65.1.7 -> 10.65.3.2: written\n"));
        const std::vector<Datagram> sent = m_farm->requests();
        QCOMPARE(int(sent.size()), 2); // the search and 302's write only
        QCOMPARE(param_word(sent[1].bytes.data() + 2, 0), 302u);
        QCOMPARE(param_word(m_farm->device(1).param, 4), DEVICE + 6);
    }

private:
    QString write_plan(const QString &name, const QByteArray &csv)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(csv) != csv.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<NetLab> m_lab;
    std::unique_ptr<McDeviceFarm> m_farm;
    std::unique_ptr<McDeviceFarm> m_farm2; // on lan1
};

QTEST_GUILESS_MAIN(TestGxtoolSearch)
#include "tst_gxtool_search.moc"
