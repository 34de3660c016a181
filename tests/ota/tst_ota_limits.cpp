// The OTA engine against peers that try to wear it down, with real sockets on loopback (and
// on an IPv6 link between network namespaces):
// the caps on sessions at once, a system limit on descriptors or threads reached, and
// settings whose credentials cannot serve. After each, the next correct download works.
#include "ota_engine.h"
#include "ota_settings.h"
#include "netlab.h"
#include "selfsigned.h"
#include "skip_or_fail.h"
#include "tls_client.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

const QByteArray ota_user = "device";
const QByteArray ota_pass = "s3cret-pass-1234";

quint32 loopback(int last_octet) { return 0x7f000000u | quint32(last_octet); }

// The IPv6 link of the caps' lab: the server's end has an address in each of two /64
// networks, the devices' end three addresses of the first and one of the second.
const char lab_server[] = "fd6e:1::1";
const std::vector<std::string> lab_devices = {"fd6e:1::a/64 nodad", "fd6e:1::b/64 nodad",
                                              "fd6e:1::c/64 nodad", "fd6e:2::a/64 nodad"};

// A plain connection from `peer` to the server on `port`: from a loopback address here,
// from an address of the lab (fd6e:...) inside its devices' namespace. -1 on failure.
int connect_peer(mcsim::NetLab *lab, const QString &peer, quint16 port)
{
    if (!peer.startsWith(QLatin1String("fd6e:")))
        return tcp_connect_address(port, peer);
    int fd = -1;
    if (lab)
        lab->in_network(0, [&] { fd = tcp_connect_address(port, peer, QLatin1String(lab_server)); });
    return fd;
}

QByteArray request()
{
    return "GET /firmware.gxf HTTP/1.1\r\nmalloc: " + ota_user.toBase64() +
           "\r\nfree: " + ota_pass.toBase64() + "\r\n\r\n";
}

// True when the server closes `fd` within `ms` without sending a byte. The engine lives in
// this thread, so its events go on being served meanwhile.
bool closed_unanswered(int fd, int ms)
{
    QElapsedTimer t;
    t.start();
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 0) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    char c;
    return recv(fd, &c, 1, 0) <= 0;
}

// The counts N of the "Refused N connection(s)" lines.
QList<int> refused_counts(const QStringList &log)
{
    static const QRegularExpression line(
        QStringLiteral("^Refused (\\d+) connection\\(s\\) beyond the session caps"));
    QList<int> counts;
    for (const QString &l : log) {
        const auto m = line.match(l);
        if (m.hasMatch())
            counts << m.captured(1).toInt();
    }
    return counts;
}

} // namespace

class TestOtaLimits : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_cert, m_key, m_other_key;
    QByteArray m_image;

    OtaCredentials credentials(const QByteArray &key) const
    {
        OtaCredentials c;
        c.certificate = m_cert;
        c.private_key = key;
        c.user = ota_user;
        c.password = ota_pass;
        return c;
    }

    // Serves m_image on `address` (127.0.0.1 unless said) with `limits`; the engine's lines
    // go to *log.
    quint16 serve(OtaEngine &engine, const OtaLimits &limits, QStringList *log,
                  const QHostAddress &address = QHostAddress::LocalHost)
    {
        QObject::connect(&engine, &OtaEngine::message, [log](const QString &text) { *log << text; });
        if (engine.set_credentials(credentials(m_key), limits) != OtaEngine::SETTINGS_OK)
            return 0;
        const quint16 port = free_port();
        return engine.start_image(m_image, QStringLiteral("firmware.gxf"),
                                  QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port,
                                  address) == OtaEngine::START_OK
                   ? port
                   : 0;
    }

    bool downloads(quint16 port)
    {
        TlsClientOptions o;
        o.trust_pem = m_cert;
        const QByteArray req = request();
        const TlsClientResult r = in_background([&] { return tls_fetch(port, req, o); });
        return r.handshake && r.received.startsWith("HTTP/1.0 200 OK\r\n") && r.received.endsWith(m_image);
    }

    QString settings_file(const QString &name, const OtaCredentials &values, bool damage_certificate)
    {
        OtaSettings s;
        if (!ota_credentials_seal(values, QByteArray(32, '\x5a'), &s))
            return QString();
        // One enciphered block in the middle of the PEM: the record still opens, its text
        // no longer parses.
        if (damage_certificate)
            for (int i = 0; i < 16; ++i)
                s.certificate[4 + 16 * 20 + i] = char(s.certificate[4 + 16 * 20 + i] ^ 0x5a);
        const QString path = m_dir.filePath(name);
        return ota_settings_write(path, s, nullptr) == OTA_SETTINGS_OK ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(make_self_signed({0x7f000001}, {}, 2, &m_cert, &m_key), 0);
        QByteArray unused_cert;
        QCOMPARE(make_self_signed({0x7f000001}, {}, 2, &unused_cert, &m_other_key), 0);
        m_image.resize(70000);
        for (int i = 0; i < m_image.size(); ++i)
            m_image[i] = char(i * 13 + i / 241);
    }

    // A connection beyond a cap is closed at once, unanswered and without a thread, while
    // others go on being admitted where the caps leave room; once the holders go, their
    // places serve again. Also on the listener the window and gxtool serve use by default,
    // on both stacks, where an IPv4 device arrives as ::ffff:a.b.c.d and must still count
    // as an address of its own, apart from the other IPv4 devices and from IPv6 ones; and
    // with IPv6 devices, which count by their /64 network.
    void caps_data()
    {
        QTest::addColumn<QString>("listener"); // 127.0.0.1, or "any" (both stacks), or "lab" (both
                                               // stacks, in a namespace with an IPv6 link)
        QTest::addColumn<int>("max_sessions");
        QTest::addColumn<int>("per_address");
        QTest::addColumn<QStringList>("held");       // the peers holding a place each
        QTest::addColumn<QString>("refused");        // the one turned away
        QTest::addColumn<QString>("still_admitted"); // one let in afterwards (empty: none)
        const QString v4 = QStringLiteral("127.0.0.1"), other_v4 = QStringLiteral("127.0.0.2"),
                      v6 = QStringLiteral("::1");
        QTest::newRow("127.0.0.1: one address at its cap")
            << v4 << 8 << 3 << QStringList{v4, v4, v4} << v4 << other_v4;
        QTest::newRow("127.0.0.1: all places taken")
            << v4 << 4 << 3 << QStringList{v4, v4, other_v4, other_v4} << QStringLiteral("127.0.0.3")
            << QString();
        QTest::newRow("both stacks: an IPv4 address at its cap, another let in")
            << "any" << 8 << 3 << QStringList{v4, v4, v4} << v4 << other_v4;
        QTest::newRow("both stacks: IPv4 at its cap, IPv6 let in")
            << "any" << 8 << 3 << QStringList{v4, v4, v4} << v4 << v6;
        QTest::newRow("both stacks: IPv6 at its cap, IPv4 let in")
            << "any" << 8 << 3 << QStringList{v6, v6, v6} << v6 << v4;
        QTest::newRow("both stacks: all places taken") << "any" << 4 << 3 << QStringList{v4, other_v4, v6, v6}
                                                       << QStringLiteral("127.0.0.3") << QString();
        // Three addresses of one /64 fill its two places; another /64 has places of its own.
        QTest::newRow("IPv6: a /64 network at its cap")
            << "lab" << 8 << 2 << QStringList{"fd6e:1::a", "fd6e:1::b"} << "fd6e:1::c"
            << "fd6e:2::a";
    }
    void caps()
    {
        QFETCH(QString, listener);
        QFETCH(int, max_sessions);
        QFETCH(int, per_address);
        QFETCH(QStringList, held);
        QFETCH(QString, refused);
        QFETCH(QString, still_admitted);
        // The lab goes after the engine, which listens inside it.
        std::unique_ptr<mcsim::NetLab> lab;
        if (listener == QLatin1String("lab")) {
            const std::string why = mcsim::NetLab::unavailable_reason();
            if (!why.empty())
                SKIP_OR_FAIL(why.c_str());
            lab = std::make_unique<mcsim::NetLab>("otacaps");
            QVERIFY2(lab->add_network("ota0", {"fd6e:1::1/64 nodad", "fd6e:2::1/64 nodad"}, lab_devices) == 0,
                     lab->error().c_str());
            QVERIFY2(lab->enter_host(), lab->error().c_str());
        }
        OtaEngine engine;
        QStringList log;
        OtaLimits limits;
        limits.max_sessions = max_sessions;
        limits.max_sessions_per_address = per_address;
        const quint16 port =
            serve(engine, limits, &log,
                  listener == QLatin1String("127.0.0.1") ? QHostAddress::LocalHost : QHostAddress::Any);
        QVERIFY(port);

        std::vector<int> holders;
        for (const QString &peer : held) {
            holders.push_back(connect_peer(lab.get(), peer, port));
            QVERIFY2(holders.back() >= 0, qPrintable(peer));
        }
        QTRY_COMPARE(engine.session_count(), held.size());
        QCOMPARE(engine.thread_count(), held.size());

        const int turned_away = connect_peer(lab.get(), refused, port);
        QVERIFY(turned_away >= 0);
        QVERIFY(closed_unanswered(turned_away, 5000));
        close(turned_away);
        QCOMPARE(engine.refused_connections(), quint64(1));
        QCOMPARE(engine.session_count(), held.size());
        QCOMPARE(engine.thread_count(), held.size());
        QTRY_COMPARE(refused_counts(log), QList<int>{1});
        QVERIFY(log.contains(
            QStringLiteral("Refused 1 connection(s) beyond the session caps (%1 at once, %2 from "
                           "one address)")
                .arg(max_sessions)
                .arg(per_address)));

        if (!still_admitted.isEmpty()) {
            const int other = connect_peer(lab.get(), still_admitted, port);
            QVERIFY(other >= 0);
            QTRY_COMPARE(engine.session_count(), held.size() + 1);
            QVERIFY(!closed_unanswered(other, 300));
            close(other);
        }
        for (int fd : holders)
            close(fd);
        QTRY_COMPARE(engine.session_count(), 0);
        QVERIFY(downloads(port));
        QCOMPARE(engine.refused_connections(), quint64(1));
    }

    // A flood beyond the caps is said once a second at most, with every connection
    // counted: the first refusal at once in a line of its own, the rest in lines at least
    // a second apart, however the flood spreads over time.
    void refusals_said_once_a_second()
    {
        OtaEngine engine;
        QStringList log;
        QElapsedTimer clock;
        clock.start();
        QList<qint64> said_at; // when each line about refusals came
        QObject::connect(&engine, &OtaEngine::message, [&](const QString &text) {
            if (text.startsWith(QLatin1String("Refused ")))
                said_at << clock.elapsed();
        });
        OtaLimits limits;
        limits.max_sessions = 1;
        const quint16 port = serve(engine, limits, &log);
        QVERIFY(port);
        const int holder = tcp_connect(port);
        QTRY_COMPARE(engine.session_count(), 1);
        for (int i = 0; i < 40; ++i) {
            const int fd = tcp_connect(port);
            QVERIFY(fd >= 0);
            QVERIFY(closed_unanswered(fd, 5000));
            close(fd);
        }
        QTRY_COMPARE(engine.refused_connections(), quint64(40));
        const auto said = [&log] {
            int n = 0;
            for (int count : refused_counts(log))
                n += count;
            return n;
        };
        QTRY_COMPARE(said(), 40);
        const QList<int> counts = refused_counts(log);
        QCOMPARE(counts.first(), 1);
        QCOMPARE(said_at.size(), counts.size());
        for (int i = 1; i < said_at.size(); ++i)
            QVERIFY2(said_at[i] - said_at[i - 1] >= 1000,
                     qPrintable(QStringLiteral("line %1 came %2 ms after the one before")
                                    .arg(i + 1)
                                    .arg(said_at[i] - said_at[i - 1])));
        close(holder);
    }

    // No thread for a session: it ends at once with -12, its descriptor closed and its entry
    // gone; accepting pauses and comes back, and nothing is left for a stop to wait for.
    void thread_start_failure()
    {
        OtaEngine engine;
        QStringList log;
        std::atomic<bool> fail{true};
        engine.set_thread_starter([&](QThread &thread) {
            if (fail)
                return false;
            thread.start();
            return thread.isRunning() || thread.isFinished();
        });
        QSignalSpy started(&engine, &OtaEngine::session_started);
        QSignalSpy ended(&engine, &OtaEngine::session_ended);
        const quint16 port = serve(engine, OtaLimits(), &log);
        QVERIFY(port);
        const int fds = open_descriptor_count();

        const int fd = tcp_connect(port);
        QVERIFY(fd >= 0);
        QVERIFY(closed_unanswered(fd, 5000));
        close(fd);
        QTRY_COMPARE(ended.count(), 1);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().at(1).toInt(), -12);
        QCOMPARE(ended.first().at(1).toInt(), -12);
        QCOMPARE(engine.session_count(), 0);
        QCOMPARE(engine.thread_count(), 0);
        QCOMPARE(open_descriptor_count(), fds);
        QVERIFY(log.contains(QStringLiteral("Client:%1 Started Fail! -12").arg(ended.first().at(0).toInt())));
        QCOMPARE(
            log.filter(QStringLiteral("Not accepting connections for a moment: no thread could be started "
                                      "for a session"))
                .size(),
            1);

        fail = false;
        QVERIFY(downloads(port));
        QVERIFY(log.contains(QStringLiteral("Accepting connections again after 1 failure(s)")));
        // A place held by the failed start would keep this waiting for ever.
        engine.end_sessions_and_wait();
        QVERIFY(engine.stop());
    }

    // Out of descriptors: accepting pauses and is tried again, said once for the whole
    // episode; when the pressure ends the next download is served.
    void descriptors_run_out()
    {
        OtaEngine engine;
        QStringList log;
        const quint16 port = serve(engine, OtaLimits(), &log);
        QVERIFY(port);

        // The flood's own sockets are made first: the limit is for the server's accepts.
        std::vector<int> flood;
        for (int i = 0; i < 40; ++i) {
            flood.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            QVERIFY(flood.back() >= 0);
        }
        rlimit old = {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low = old;
        low.rlim_cur = rlim_t(open_descriptor_count() + 8);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(loopback(1));
        for (int fd : flood)
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        QTRY_VERIFY(!log.filter(QStringLiteral("Not accepting connections for a moment")).isEmpty());
        // Several tries go by (one each 500 ms) without another line.
        QTest::qWait(1600);
        QCOMPARE(log.filter(QStringLiteral("Not accepting connections for a moment")).size(), 1);
        QVERIFY(engine.session_count() < int(flood.size()));

        for (int fd : flood)
            close(fd);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &old), 0);
        QVERIFY(downloads(port));
        QVERIFY(!log.filter(QStringLiteral("Accepting connections again after")).isEmpty());
        QTRY_COMPARE(engine.session_count(), 0);
    }

    // Credentials that cannot serve are found when the settings load, named with the fix,
    // and no start listens with them; a good file serves again.
    void unusable_credentials_data()
    {
        QTest::addColumn<bool>("damage_certificate");
        QTest::addColumn<bool>("other_key");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("certificate record damaged")
            << true << false << int(OtaEngine::SETTINGS_DAMAGED)
            << "entry credentials/certificate is missing or damaged. Make the file again with: gxtool creds";
        QTest::newRow("key of another pair")
            << false << true << int(OtaEngine::SETTINGS_KEY_MISMATCH)
            << "the private key does not belong to the certificate. Make the file again with: gxtool creds";
    }
    void unusable_credentials()
    {
        QFETCH(bool, damage_certificate);
        QFETCH(bool, other_key);
        QFETCH(int, result);
        QFETCH(QString, line);
        const QString bad = settings_file(QStringLiteral("bad.ini"),
                                          credentials(other_key ? m_other_key : m_key), damage_certificate);
        const QString good = settings_file(QStringLiteral("good.ini"), credentials(m_key), false);
        QVERIFY(!bad.isEmpty() && !good.isEmpty());

        OtaEngine engine;
        QStringList log;
        QObject::connect(&engine, &OtaEngine::message, [&](const QString &text) { log << text; });
        QCOMPARE(engine.load_settings(bad), result);
        QVERIFY2(log.contains(QStringLiteral("OTA settings file %1: ").arg(bad) + line),
                 qPrintable(log.join('\n')));

        const quint16 port = free_port();
        QCOMPARE(engine.start_image(m_image, QStringLiteral("firmware.gxf"), QString(), port,
                                    QHostAddress::LocalHost),
                 int(OtaEngine::START_SETTINGS));
        QVERIFY(log.contains(
            QStringLiteral(
                "Cannot start: the OTA settings file %1 is damaged. Make it again with: gxtool creds")
                .arg(bad)));
        QVERIFY(!engine.running());
        QCOMPARE(engine.port(), quint16(0));
        const int fd = tcp_connect(port);
        QCOMPARE(fd, -1);

        QCOMPARE(engine.load_settings(good), int(OtaEngine::SETTINGS_OK));
        QCOMPARE(engine.start_image(m_image, QStringLiteral("firmware.gxf"), QString(), port,
                                    QHostAddress::LocalHost),
                 int(OtaEngine::START_OK));
        QVERIFY(downloads(port));
    }
};

QTEST_GUILESS_MAIN(TestOtaLimits)
#include "tst_ota_limits.moc"
