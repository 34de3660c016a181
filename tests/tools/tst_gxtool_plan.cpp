// gxtool set-ip --plan against what already holds an address: the real program, run inside
// a host namespace with one adapter (lan0) whose network is a farm of simulated devices in
// a namespace of its own. Whatever the plan, no two devices may ever hold one address.
#include "address_plan.h"
#include "mcdevicefarm.h"
#include "netlab.h"
#include "programrun.h"
#include "skip_or_fail.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <map>
#include <memory>

using namespace mcsim;

namespace {

const uint32_t NET = 0x0A430100;    // 10.67.1.0/24: the devices, their gateway at .254
const uint32_t GATEWAY = NET + 254; // 10.67.1.254
const uint32_t DNS = 0x0A430001;    // 10.67.0.1, also the host
const uint32_t REFUSING = 0x21;     // the status a device answers a write with when it refuses it

ProgramRun gxtool(const QStringList &args) { return run_program(GXTOOL_PROGRAM, args); }

// "1@5 2@6! 3@7=11": sn 1 at 10.67.1.5, sn 2 at 10.67.1.6 refusing writes, sn 3 answering
// from 10.67.1.7 with the ip 10.67.1.11 (as one that lost its settings may). Without "=",
// a device's ip is the address it answers from. What a device does with a write, by the
// mark after it: none, it takes it and answers from where it was; ">" it takes it and
// answers from its new ip, where it stays; "." it takes nothing and answers nothing; "!"
// it refuses with status 33; "~" it says yes but keeps its settings.
std::vector<SimDevice> devices_of(const QString &spec)
{
    std::vector<SimDevice> out;
    for (QString item : spec.split(' ', Qt::SkipEmptyParts)) {
        SimDevice d;
        if (item.endsWith('!'))
            d.write_status = REFUSING;
        else if (item.endsWith('>'))
            d.on_write = OnWrite::Move;
        else if (item.endsWith('.'))
            d.on_write = OnWrite::Ignore;
        else if (item.endsWith('~'))
            d.on_write = OnWrite::Forget;
        if (!item.back().isDigit())
            item.chop(1);
        const uint32_t sn = item.section('@', 0, 0).toUInt();
        const QString at = item.section('@', 1, 1);
        d.address = NET + at.section('=', 0, 0).toUInt();
        const uint32_t ip = at.contains('=') ? NET + at.section('=', 1, 1).toUInt() : d.address;
        make_param(d.param, sn, 0x12305, 0x102, 3, ip, 0xFFFFFF00, GATEWAY, DNS);
        out.push_back(d);
    }
    return out;
}

uint32_t ip_of(const SimDevice &d) { return param_word(d.param, 4); }

// "5 6 7=11": each device as devices_of writes it, in the farm's order: the address it
// answers from, and its ip where that differs.
QString ips_of(const std::vector<SimDevice> &devices)
{
    const auto text = [](uint32_t a) {
        return a >> 8 == NET >> 8 ? QString::number(a - NET) : QString::fromStdString(dotted(a));
    };
    QStringList parts;
    for (const SimDevice &d : devices)
        parts << (d.address == ip_of(d) ? text(d.address) : text(d.address) + "=" + text(ip_of(d)));
    return parts.join(' ');
}

// Replays the writes the farm received on the devices as they were: no write may put a
// device on an ip another device holds at that moment. Returns what went wrong, if anything.
QString first_double_address(std::vector<SimDevice> devices, const std::vector<Datagram> &requests)
{
    for (const Datagram &r : requests) {
        if (r.bytes.size() < 34 || r.bytes[0] != 0x06)
            continue;
        const uint32_t sn = param_word(r.bytes.data() + 2, 0);
        const uint32_t ip = param_word(r.bytes.data() + 2, 4);
        for (SimDevice &d : devices) {
            if (write_meant_for(d, r.bytes)) {
                take_write(d, r.bytes);
                continue;
            }
            if (ip_of(d) == ip)
                return QString("sn %1 was written to %2, which sn %3 held")
                    .arg(sn)
                    .arg(QString::fromStdString(dotted(ip)))
                    .arg(param_word(d.param, 0));
        }
    }
    std::map<uint32_t, uint32_t> on; // ip -> serial number
    for (const SimDevice &d : devices) {
        const auto [other, first] = on.emplace(ip_of(d), param_word(d.param, 0));
        if (!first)
            return QString("sn %1 and sn %2 both end on %3")
                .arg(other->second)
                .arg(param_word(d.param, 0))
                .arg(QString::fromStdString(dotted(ip_of(d))));
    }
    return {};
}

// Each device's "result" in a JSON report, and the field beside it that names a status or
// another device: "refused status=33", "skipped held_by_sn=2", "written". The fields every
// object has are left out; any other would show.
QStringList json_results(const QJsonArray &outcomes)
{
    const QStringList every{"address", "found", "line", "new", "old", "result", "sn", "text"};
    QStringList out;
    for (const QJsonValue &v : outcomes) {
        const QJsonObject o = v.toObject();
        QString text = o.value("result").toString();
        for (const QString &key : o.keys())
            if (!every.contains(key))
                text += QString(" %1=%2").arg(key, o.value(key).toVariant().toString());
        out << text;
    }
    return out;
}

// The most a plan's errors may make gxtool take. AddressSanitizer holds freed memory back
// (256 MiB by default) to catch its use, so the errors made and dropped count there too.
#ifdef __SANITIZE_ADDRESS__
constexpr long kMaxRssKb = 768 * 1024;
#else
constexpr long kMaxRssKb = 256 * 1024;
#endif

// A program run to its end with its peak memory, which run_program cannot see.
struct MeasuredRun {
    int status = -1;
    long max_rss_kb = 0;
    QByteArray err;
};

MeasuredRun run_measured(const QStringList &args, const QString &err_path)
{
    MeasuredRun m;
    std::vector<QByteArray> storage{QByteArray(GXTOOL_PROGRAM)};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray err_file = err_path.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 2, err_file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return m;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
        m.status = WEXITSTATUS(status);
    m.max_rss_kb = usage.ru_maxrss;
    QFile err(err_path);
    if (err.open(QIODevice::ReadOnly))
        m.err = err.readAll();
    return m;
}

} // namespace

class TestGxtoolPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const std::string reason = NetLab::unavailable_reason();
        if (!reason.empty())
            SKIP_OR_FAIL(reason.c_str());
        m_lab.reset(new NetLab("gxp"));
        QVERIFY2(m_lab->ok(), m_lab->error().c_str());
        std::vector<std::string> addresses;
        for (uint32_t i = 1; i <= 20; ++i)
            addresses.push_back(dotted(NET + i) + "/16");
        QCOMPARE(m_lab->add_network("lan0", {dotted(DNS) + "/16"}, addresses), 0);
        m_farm.reset(new McDeviceFarm);
        bool opened = false;
        QVERIFY(m_lab->in_network(0, [&] { opened = m_farm->open(); }));
        QVERIFY2(opened, m_farm->error().c_str());
        m_farm->start();
        // gxtool is started from this thread, so it runs on the lab's host.
        QVERIFY2(m_lab->enter_host(), m_lab->error().c_str());
    }

    void cleanupTestCase()
    {
        m_farm.reset();
        m_lab.reset();
    }

    void init()
    {
        if (!m_farm)
            return;
        // Answers the last program did not wait for would reach the next.
        QVERIFY(m_farm->wait_idle(30000));
        m_farm->clear_devices();
        m_farm->clear_requests();
    }

    // Each plan against devices that already hold addresses and deal with writes in their
    // own ways: the report (each device's line, as the JSON's "text", and its result with
    // the field that names a status or another device), the exit status, where the devices
    // end. Whatever happens, the writes never put a device where another still is, and no
    // two devices end on one address.
    void plan_results_data()
    {
        QTest::addColumn<QString>("devices"); // see devices_of
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<QStringList>("args"); // beside --plan
        QTest::addColumn<QStringList>("report");
        QTest::addColumn<QStringList>("results"); // "result" or "result field=value", see json_results
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("ends"); // see ips_of

        QTest::newRow("an address held outside the plan")
            << "300@5 301@6 302@7" << QByteArray("sn,ip\n301,10.67.1.5\n302,10.67.1.9\n") << QStringList()
            << QStringList{"sn 301: ip 10.67.1.6 -> 10.67.1.5: conflict (device 300, outside the plan, uses "
                           "10.67.1.5)",
                           "sn 302: ip 10.67.1.7 -> 10.67.1.9: written"}
            << QStringList{"conflict conflict_sn=300", "written"} << 1 << "5 6 7=9";
        // The row that leaves ip empty keeps the device where it is.
        QTest::newRow("a planned device keeping its address")
            << "1@5 2@6" << QByteArray("sn,ip,netmask\n1,10.67.1.6,\n2,,255.255.0.0\n") << QStringList()
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: conflict (device 2, in the plan, would also end "
                           "on 10.67.1.6)",
                           "sn 2: netmask 255.255.255.0 -> 255.255.0.0: conflict (device 1, in the plan, "
                           "would also end on 10.67.1.6)"}
            << QStringList{"conflict conflict_sn=2", "conflict conflict_sn=1"} << 1 << "5 6";
        QTest::newRow("a planned device already on its plan")
            << "1@5 2@6" << QByteArray("sn,ip,netmask\n1,10.67.1.6,\n2,,255.255.255.0\n") << QStringList()
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: conflict (device 2, in the plan, would also end "
                           "on 10.67.1.6)",
                           "sn 2: ip 10.67.1.6 as planned: conflict (device 1, in the plan, would also end "
                           "on 10.67.1.6)"}
            << QStringList{"conflict conflict_sn=2", "conflict conflict_sn=1"} << 1 << "5 6";
        QTest::newRow("a device found twice")
            << "1@5 2@6 2@7" << QByteArray("sn,ip\n1,10.67.1.7\n2,10.67.1.9\n") << QStringList()
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.7: conflict (device 2, in the plan, would also end "
                           "on 10.67.1.7)",
                           "sn 2: ip ? -> 10.67.1.9: duplicate serial (2 devices answer with it)"}
            << QStringList{"conflict conflict_sn=2", "duplicate serial"} << 1 << "5 6 7";
        // Written last first, so that each goes to an address already left; each device
        // answers from its new address, and the second search finds it there.
        QTest::newRow("a shift, answered from the new addresses")
            << "1@5> 2@6> 3@7>" << QByteArray("sn,ip\n1,10.67.1.6\n2,10.67.1.7\n3,10.67.1.8\n")
            << QStringList{"--verify"}
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: written",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.7: written",
                           "sn 3: ip 10.67.1.7 -> 10.67.1.8: written"}
            << QStringList{"written", "written", "written"} << 0 << "6 7 8";
        QTest::newRow("a shift whose first write is refused")
            << "1@5 2@6 3@7!" << QByteArray("sn,ip\n1,10.67.1.6\n2,10.67.1.7\n3,10.67.1.8\n") << QStringList()
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: skipped: address 10.67.1.6 is still held by sn "
                           "2",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.7: skipped: address 10.67.1.7 is still held by sn "
                           "3",
                           "sn 3: ip 10.67.1.7 -> 10.67.1.8: refused with status 33"}
            << QStringList{"skipped held_by_sn=2", "skipped held_by_sn=3", "refused status=33"} << 1
            << "5 6 7";
        // The device may have taken the settings or not: nothing goes to its address.
        QTest::newRow("a shift whose first write goes unanswered")
            << "1@5 2@6." << QByteArray("sn,ip\n1,10.67.1.6\n2,10.67.1.7\n") << QStringList()
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: skipped: address 10.67.1.6 is still held by sn "
                           "2",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.7: no answer"}
            << QStringList{"skipped held_by_sn=2", "no answer"} << 1 << "5 6";
        QTest::newRow("a write answered but not kept")
            << "1@5~ 2@6>" << QByteArray("sn,ip\n1,10.67.1.9\n2,10.67.1.10\n") << QStringList{"--verify"}
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.9: not confirmed (the second search shows other "
                           "settings or no answer)",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.10: written"}
            << QStringList{"not confirmed", "written"} << 1 << "5 10";
        QTest::newRow("a swap beside a move")
            << "1@5 2@6 3@7" << QByteArray("sn,ip\n1,10.67.1.6\n2,10.67.1.5\n3,10.67.1.9\n") << QStringList()
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: cycle with sn 2: each waits for an address "
                           "another "
                           "holds; one of them needs a free address in between",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.5: cycle with sn 1: each waits for an address "
                           "another "
                           "holds; one of them needs a free address in between",
                           "sn 3: ip 10.67.1.7 -> 10.67.1.9: written"}
            << QStringList{"cycle", "cycle", "written"} << 1 << "5 6 7=9";
        QTest::newRow("a rotation beside a move, tried dry")
            << "1@5 2@6 3@7 4@8" << QByteArray("sn,ip\n1,10.67.1.6\n2,10.67.1.7\n3,10.67.1.5\n4,10.67.1.9\n")
            << QStringList{"--dry-run"}
            << QStringList{"sn 1: ip 10.67.1.5 -> 10.67.1.6: cycle with sn 2 and sn 3: each waits for an "
                           "address "
                           "another holds; one of them needs a free address in between",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.7: cycle with sn 1 and sn 3: each waits for an "
                           "address "
                           "another holds; one of them needs a free address in between",
                           "sn 3: ip 10.67.1.7 -> 10.67.1.5: cycle with sn 1 and sn 2: each waits for an "
                           "address "
                           "another holds; one of them needs a free address in between",
                           "sn 4: ip 10.67.1.8 -> 10.67.1.9: would write"}
            << QStringList{"cycle", "cycle", "cycle", "would write"} << 1 << "5 6 7 8";
        // sn 1 holds 10.67.1.8 as well: sn 3 waits for it, and cannot go either.
        QTest::newRow("a swap, and a device waiting for it")
            << "1@8=11 2@6 3@7" << QByteArray("sn,ip\n1,10.67.1.6\n2,10.67.1.11\n3,10.67.1.8\n")
            << QStringList()
            << QStringList{"sn 1: ip 10.67.1.11 -> 10.67.1.6: cycle with sn 2: each waits for an address "
                           "another "
                           "holds; one of them needs a free address in between",
                           "sn 2: ip 10.67.1.6 -> 10.67.1.11: cycle with sn 1: each waits for an address "
                           "another "
                           "holds; one of them needs a free address in between",
                           "sn 3: ip 10.67.1.7 -> 10.67.1.8: skipped: address 10.67.1.8 is still held by sn "
                           "1"}
            << QStringList{"cycle", "cycle", "skipped held_by_sn=1"} << 1 << "8=11 6 7";
    }
    void plan_results()
    {
        QFETCH(QString, devices);
        QFETCH(QByteArray, plan);
        QFETCH(QStringList, args);
        QFETCH(QStringList, report);
        QFETCH(QStringList, results);
        QFETCH(int, status);
        QFETCH(QString, ends);
        const std::vector<SimDevice> before = devices_of(devices);
        for (const SimDevice &d : before)
            m_farm->add(d);
        const QString path = write_plan(QString("%1.csv").arg(QTest::currentDataTag()), plan);
        const ProgramRun r = gxtool(
            QStringList{"set-ip", "--iface", "lan0", "--plan", path, "--wait", "500", "--json"} + args);
        QJsonParseError error{};
        const QJsonArray outcomes = QJsonDocument::fromJson(r.out, &error).array();
        QVERIFY2(error.error == QJsonParseError::NoError, r.out.constData());
        QStringList texts;
        for (const QJsonValue &o : outcomes)
            texts << o.toObject().value("text").toString();
        QCOMPARE(texts, report);
        QCOMPARE(json_results(outcomes), results);
        QVERIFY2(r.status == status, r.err.constData());

        std::vector<SimDevice> after;
        for (int i = 0; i < m_farm->count(); ++i)
            after.push_back(m_farm->device(i));
        QCOMPARE(ips_of(after), ends);
        const QString doubled = first_double_address(before, m_farm->requests());
        QVERIFY2(doubled.isEmpty(), qPrintable(doubled));
    }

    // Each device's own values merged with its row are checked before any write: a device
    // whose result would be wrong is not written; the others are.
    void checks_the_settings_it_would_write()
    {
        std::vector<SimDevice> devices = devices_of("1@5 2@6 3@7 4@8 5@9 6@10");
        make_param(devices[5].param, 6, 0x12305, 0x102, 3, NET + 10, 0xFFFFFF00, 0, 0); // none of either
        for (const SimDevice &d : devices)
            m_farm->add(d);
        const QString path = write_plan("merged.csv", "sn,ip,netmask,gateway,dns\n"
                                                      "1,10.67.2.5\n"
                                                      "2,10.67.1.6,255.255.255.252\n"
                                                      "3,,255.255.255.252,10.67.1.5\n"
                                                      "4,,,,0.0.0.0\n"
                                                      "5,10.67.2.9,,10.67.2.254\n"
                                                      "6,10.67.3.6\n");
        const ProgramRun r = gxtool({"set-ip", "--iface", "lan0", "--plan", path, "--wait", "500"});
        QCOMPARE(
            QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts),
            (QStringList{
                "sn 1: ip 10.67.1.5 -> 10.67.2.5: not written: gateway 10.67.1.254 is outside 10.67.2.0/24, "
                "the subnet of ip 10.67.2.5 and netmask 255.255.255.0",
                "sn 2: netmask 255.255.255.0 -> 255.255.255.252: not written: gateway 10.67.1.254 is outside "
                "10.67.1.4/30, the subnet of ip 10.67.1.6 and netmask 255.255.255.252",
                "sn 3: netmask 255.255.255.0 -> 255.255.255.252, gateway 10.67.1.254 -> 10.67.1.5: not "
                "written: ip 10.67.1.7 is the broadcast address of 10.67.1.4/30, not a host's",
                "sn 4: dns 10.67.0.1 -> 0.0.0.0: not written: dns 0.0.0.0 would take away the device's DNS "
                "server 10.67.0.1",
                "sn 5: ip 10.67.1.9 -> 10.67.2.9, gateway 10.67.1.254 -> 10.67.2.254: written",
                "sn 6: ip 10.67.1.10 -> 10.67.3.6: written"}));
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("4 of 6 planned device(s) did not end on their plan"), r.err.constData());
        std::vector<SimDevice> after;
        for (int i = 0; i < m_farm->count(); ++i)
            after.push_back(m_farm->device(i));
        QCOMPARE(ips_of(after), QString("5 6 7 8 9=10.67.2.9 10=10.67.3.6"));
        QCOMPARE(int(m_farm->requests().size()), 3); // the search and two writes
    }

    // A plan wrong on its own is refused whole before anything is sent, with the first
    // errors named and the rest counted, whatever the file holds.
    void wrong_plans_send_nothing_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QByteArrayList>("said");
        QTest::addColumn<int>("lines"); // errors named with their line

        QTest::newRow("no address, the broadcast address")
            << QByteArray("sn,ip\n1,0.0.0.0\n2,255.255.255.255\n")
            << QByteArrayList{": line 2: ip \"0.0.0.0\" is not a host's address",
                              ": line 3: ip \"255.255.255.255\" is not a host's address",
                              "the plan has 2 mistake(s); nothing was sent"}
            << 2;
        QByteArray many = "sn,ip\n";
        while (many.size() < 16 * 1024 * 1024 - 16)
            many += "x,1\n";
        const QByteArray rows = QByteArray::number((many.size() - 6) / 4);
        QTest::newRow("16 MiB of bad rows")
            << many
            << QByteArrayList{": line 2: serial number \"x\" is not",
                              ": line 51: ip \"1\" is not a dotted IPv4 address\n",
                              ": and " + QByteArray::number(rows.toLongLong() * 2 - 100) + " more errors\n",
                              "the plan has " + QByteArray::number(rows.toLongLong() * 2) + " mistake(s)"}
            << int(kPlanErrorsKept);
    }
    void wrong_plans_send_nothing()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QByteArrayList, said);
        QFETCH(int, lines);
        m_farm->add(devices_of("1@5").front());
        const QString path = write_plan(QString("wrong %1.csv").arg(QTest::currentDataTag()), csv);
        const MeasuredRun r = run_measured({"set-ip", "--iface", "lan0", "--plan", path, "--wait", "300"},
                                           m_dir.filePath("wrong.err"));
        QCOMPARE(r.status, 2);
        // The file itself is read whole; what the errors take on top stays small.
        QVERIFY2(r.max_rss_kb < kMaxRssKb, qPrintable(QString("%1 KiB").arg(r.max_rss_kb)));
        for (const QByteArray &text : said)
            QVERIFY2(r.err.contains(text), r.err.left(4000).constData());
        QCOMPARE(int(r.err.count(": line ")), lines);
        QTest::qWait(100);
        QVERIFY(m_farm->requests().empty());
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
};

QTEST_GUILESS_MAIN(TestGxtoolPlan)
#include "tst_gxtool_plan.moc"
