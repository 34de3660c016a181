// gxtool serve as a real program against real TLS clients on 127.0.0.1: the exact response,
// the sessions' request table through the command line, stopping by SIGTERM or SIGINT with
// and without the grace time running out, the default port and binding (in a network
// namespace), the starts that cannot serve, the session caps, the system's own limits
// (descriptors, tasks) reached under a flood of idle connections, and the TLS floor as the
// openssl command line's client meets it.
#include "delivery_rows.h"
#include "firmware.h"
#include "netlab.h"
#include "ota_request.h"
#include "ota_request_cases.h"
#include "ota_settings.h"
#include "selfsigned.h"
#include "serve_run.h"
#include "skip_or_fail.h"
#include "tls_client.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

const QString ota_user = QStringLiteral("device");
const QString ota_pass = QStringLiteral("s3cret-pass-1234");

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray request_for(const QString &name) { return ota_request(name, ota_user, ota_pass); }

// A whole download over a connection already made (from whatever address): what arrived,
// empty when the handshake failed.
QByteArray fetch_on(int fd, const QByteArray &request, const QByteArray &trust_pem)
{
    QuietPipe quiet;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    BIO *b = BIO_new_mem_buf(trust_pem.constData(), trust_pem.size());
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x);
    X509_free(x);
    BIO_free(b);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    QByteArray got;
    if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, request.constData(), request.size());
        char buf[16384];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            got.append(buf, n);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return got;
}

// How long after the grace time a stop may take: a second, as promised. A sanitizer build
// runs every thread's end several times slower, so it gets more; the promise is the
// shipped build's.
#ifdef MIRELO_SANITIZED
constexpr int stop_slack_ms = 3000;
#else
constexpr int stop_slack_ms = 1000;
#endif

} // namespace

class TestOtaServe : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_cert;
    QByteArray m_key;
    QString m_settings;  // ota_user / ota_pass, short request limit
    QString m_container; // firmware.gxf, a few KiB
    QByteArray m_image;
    QString m_huge; // larger than loopback buffers can swallow
    QByteArray m_huge_image;
    QString m_quarter; // 256 KiB: loopback buffers take it whole, read or not
    QByteArray m_quarter_image;

    QString settings_for(const QString &name, const QString &user, const QString &pass,
                         const OtaLimits &limits, int tls_min_version = ota_tls_default_min_version,
                         const QByteArray &cert = QByteArray(), const QByteArray &key = QByteArray())
    {
        OtaCredentials c;
        c.certificate = cert.isEmpty() ? m_cert : cert;
        c.private_key = key.isEmpty() ? m_key : key;
        c.user = user.toUtf8();
        c.password = pass.toUtf8();
        unsigned char key32[32];
        RAND_bytes(key32, sizeof key32);
        OtaSettings s;
        s.limits = limits;
        s.tls_min_version = tls_min_version;
        if (!ota_credentials_seal(c, QByteArray(reinterpret_cast<const char *>(key32), 32), &s))
            return QString();
        const QString path = m_dir.filePath(name);
        return ota_settings_write(path, s, nullptr) == 0 ? path : QString();
    }

    QString pack(const QByteArray &image, const QString &name)
    {
        const QString bin = m_dir.filePath(name + QStringLiteral(".bin"));
        QFile f(bin);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(image);
        f.close();
        const QString out = m_dir.filePath(name);
        QProcess p;
        p.start(QStringLiteral(GXTOOL_PROGRAM), {QStringLiteral("pack"), QStringLiteral("--key"),
                                                 QStringLiteral(SAMPLE_PRIVATE_KEY), bin, out});
        return p.waitForFinished(120000) && p.exitCode() == 0 ? out : QString();
    }

    QStringList serve_args(const QString &settings, quint16 port, const QString &container)
    {
        return {QStringLiteral("--settings"),
                settings,
                QStringLiteral("--bind"),
                QStringLiteral("127.0.0.1"),
                QStringLiteral("--port"),
                QString::number(port),
                container};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(make_self_signed({0x7f000001}, {}, 30, &m_cert, &m_key), 0);
        m_settings = settings_for(QStringLiteral("ota.ini"), ota_user, ota_pass, {5000, 500, 30000});
        QVERIFY(!m_settings.isEmpty());
        m_image.resize(5000);
        QCOMPARE(RAND_bytes(reinterpret_cast<unsigned char *>(m_image.data()), m_image.size()), 1);
        m_container = pack(m_image, QStringLiteral("firmware.gxf"));
        QVERIFY(!m_container.isEmpty());
        m_huge_image.resize(32 << 20);
        QCOMPARE(RAND_bytes(reinterpret_cast<unsigned char *>(m_huge_image.data()), m_huge_image.size()), 1);
        m_huge = pack(m_huge_image, QStringLiteral("huge.gxf"));
        QVERIFY(!m_huge.isEmpty());
        m_quarter_image = m_huge_image.left(256 * 1024);
        m_quarter = pack(m_quarter_image, QStringLiteral("quarter.gxf"));
        QVERIFY(!m_quarter.isEmpty());
    }

    // The URL, then the exact 200 header and image to a client that pins the settings'
    // certificate, one stamped line each for start and end, and exit 0 on SIGTERM.
    void serves_the_exact_image()
    {
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(m_settings, port, m_container)), qPrintable(serve.err()));
        QCOMPARE(serve.lines().first(), QStringLiteral("https://127.0.0.1:%1/firmware.gxf").arg(port));

        TlsClientOptions o;
        o.trust_pem = m_cert;
        const TlsClientResult r =
            in_background([&] { return tls_fetch(port, request_for(QStringLiteral("firmware.gxf")), o); });
        QVERIFY2(r.handshake, qPrintable(r.error));
        const int end = r.received.indexOf("\r\n\r\n");
        QVERIFY(end > 0);
        const QRegularExpression shape(
            QStringLiteral(
                "^HTTP/1\\.0 200 OK\r\nServer: Velkaris OTA Server/3\\.0\r\nDate: [A-Z][a-z]{2}, \\d\\d "
                "[A-Z][a-z]{2} \\d{4} "
                "\\d\\d:\\d\\d:\\d\\d GMT\r\nContent-type: application/octet-stream\r\nContent-Length: %1\r\n"
                "Last-Modified: %2\r\n\r\n$")
                .arg(m_image.size())
                .arg(QRegularExpression::escape(file_gmt_date(m_container))));
        QVERIFY2(shape.match(QString::fromLatin1(r.received.left(end + 4))).hasMatch(),
                 r.received.left(end + 4).constData());
        QCOMPARE(r.received.mid(end + 4), m_image);

        QTRY_COMPARE(serve.count(QStringLiteral("Finished success!")), 1);
        const QStringList events = serve.events();
        QCOMPARE(events.size(), 2);
        const QRegularExpression client(QStringLiteral("^Client:(\\d+) Started Success!$"));
        const auto m = client.match(events[0]);
        QVERIFY2(m.hasMatch(), qPrintable(events[0]));
        QCOMPARE(events[1], QStringLiteral("Client:%1 Finished success!").arg(m.captured(1)));

        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
        QVERIFY(!serve.out().contains(ota_pass) &&
                !serve.out().contains(QString::fromLatin1(ota_pass.toUtf8().toBase64())));
    }

    // The sessions' own request table through the program: one server per configured
    // user name and password, every case against it in turn. A settings file cannot hold
    // an empty user name at all (the program refuses it), which is what "unset
    // credentials never match" comes to here.
    void request_table()
    {
        QMap<QString, QList<OtaRequestCase>> by_credentials;
        for (const OtaRequestCase &c : ota_request_cases())
            by_credentials[c.user + QLatin1Char('\n') + c.pass] << c;
        int n = 0;
        for (auto it = by_credentials.cbegin(); it != by_credentials.cend(); ++it, ++n) {
            const OtaRequestCase &first = it.value().first();
            const QString settings = settings_for(QStringLiteral("table-%1.ini").arg(n), first.user,
                                                  first.pass, {5000, 500, 30000});
            QVERIFY(!settings.isEmpty());
            Serve serve;
            const quint16 port = free_port();
            const bool started = serve.start(serve_args(settings, port, m_container));
            if (first.user.isEmpty()) {
                QVERIFY(!started);
                QVERIFY(serve.finished(10000));
                QCOMPARE(serve.exit_code(), 1);
                QVERIFY(serve.err().contains(QStringLiteral("entry credentials/user is missing or damaged")));
                continue;
            }
            QVERIFY2(started, qPrintable(serve.err()));
            int ended = 0;
            int refused = 0;
            for (const OtaRequestCase &c : it.value()) {
                TlsClientOptions o;
                o.send_request = !c.request.isEmpty();
                const TlsClientResult r = in_background([&] { return tls_fetch(port, c.request, o); });
                QVERIFY2(r.handshake, c.name);
                ++ended;
                QTRY_COMPARE_WITH_TIMEOUT(serve.count(QStringLiteral(" Finished success!")) +
                                              serve.count(QStringLiteral(" Finished fail! -7")),
                                          ended, 10000);
                const QString last_end = serve.events().filter(QStringLiteral("Finished")).last();
                if (c.result == 0) {
                    QVERIFY2(last_end.endsWith(QStringLiteral(" Finished success!")), c.name);
                    QVERIFY2(r.received.startsWith("HTTP/1.0 200 OK\r\n") && r.received.endsWith(m_image),
                             c.name);
                } else {
                    QVERIFY2(last_end.endsWith(QStringLiteral(" Finished fail! -7")), c.name);
                    QVERIFY2(r.received.isEmpty(), c.name);
                    ++refused;
                }
                QTRY_COMPARE(serve.count(QStringLiteral("nothing was sent")), refused);
            }
            serve.terminate();
            QVERIFY(serve.finished(10000));
            QCOMPARE(serve.exit_code(), 0);
            const QString out = serve.out();
            QVERIFY(!out.contains(first.pass) &&
                    !out.contains(QString::fromLatin1(first.pass.toUtf8().toBase64())));
        }
    }

    // SIGTERM while a device is half way through its download: no new connection is
    // taken; the download finishes if it can within the grace time, and is cut when the
    // grace time is over. Exit 0 either way.
    void stop_during_download_data()
    {
        QTest::addColumn<bool>("resume");
        QTest::addColumn<int>("grace");
        QTest::newRow("finishes within the grace time") << true << 20;
        QTest::newRow("cut at the end of the grace time") << false << 1;
    }
    void stop_during_download()
    {
        QFETCH(bool, resume);
        QFETCH(int, grace);
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(m_settings, port, m_huge) +
                             QStringList{QStringLiteral("--grace"), QString::number(grace)}),
                 qPrintable(serve.err()));

        // A device that reads the header and a little, then stops reading until let go.
        std::atomic<bool> go_on{false};
        std::atomic<bool> holding{false};
        std::atomic<qint64> body{-1};
        std::thread device([&] {
            QuietPipe quiet;
            SSL_CTX *c = SSL_CTX_new(TLS_client_method());
            const int fd = tcp_connect(port, 4096);
            SSL *s = SSL_new(c);
            SSL_set_fd(s, fd);
            QByteArray got;
            if (SSL_connect(s) == 1) {
                const QByteArray req = request_for(QStringLiteral("huge.gxf"));
                SSL_write(s, req.constData(), req.size());
                char buf[16384];
                bool held = false;
                for (;;) {
                    if (!held && got.size() > 65536) {
                        held = true;
                        holding = true;
                        while (!go_on)
                            QThread::msleep(10);
                    }
                    const int n = SSL_read(s, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, n);
                }
            }
            // The body's length when it is the image or the start of it, else -1.
            const int end = got.indexOf("\r\n\r\n");
            const QByteArray b = end < 0 ? QByteArray() : got.mid(end + 4);
            body = end >= 0 && m_huge_image.startsWith(b) ? b.size() : -1;
            SSL_free(s);
            close(fd);
            SSL_CTX_free(c);
        });
        struct Join {
            std::atomic<bool> &go;
            std::thread &t;
            ~Join()
            {
                go = true;
                if (t.joinable())
                    t.join();
            }
        } join_on_exit{go_on, device};

        QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 20000);
        // serve says so from its main thread, which a loaded machine may run after the device has its bytes.
        QTRY_COMPARE_WITH_TIMEOUT(serve.count(QStringLiteral("Started Success!")), 1, 10000);
        QElapsedTimer since_term;
        since_term.start();
        serve.terminate();
        QTRY_COMPARE(serve.count(QStringLiteral("running session(s) may finish within %1 s").arg(grace)), 1);
        // No longer accepting.
        auto accepts = [port] {
            const int fd = tcp_connect(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!accepts(), 5000);

        if (resume) {
            go_on = true;
            QTRY_VERIFY_WITH_TIMEOUT(serve.finished(0), 30000);
            QCOMPARE(serve.count(QStringLiteral("Finished success!")), 1);
            QVERIFY(since_term.elapsed() < grace * 1000);
            device.join();
            QCOMPARE(body.load(), qint64(m_huge_image.size()));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(serve.finished(0), 30000);
            // Cut at the end of the grace time, not before it and not by the 30 s write limit.
            QVERIFY2(since_term.elapsed() >= grace * 1000 - 100,
                     qPrintable(QString::number(since_term.elapsed())));
            QVERIFY2(since_term.elapsed() < 20000, qPrintable(QString::number(since_term.elapsed())));
            QCOMPARE(serve.count(QStringLiteral("grace time over: cutting 1 running session(s)")), 1);
            QCOMPARE(serve.count(QStringLiteral("Finished fail! -1")), 1);
            go_on = true;
            device.join();
            QVERIFY(body.load() >= 0 && body.load() < m_huge_image.size());
        }
        QCOMPARE(serve.exit_code(), 0);
    }

    // A download is served when the device has it, not when the last byte is in this
    // host's send queue: a device with a small receive buffer that takes the header and
    // part of the image (4 KiB, half, all but the last 16 KiB record), then resets or falls
    // silent, fails with -1, though the whole image fits the queue at once. A reset ends it
    // at once, silence at the write stall limit (1.5 s). A device that reads on to the end
    // is served, also one at 32 KiB/s, which takes several stall limits in all.
    void delivery_data() { add_delivery_rows(); }
    void delivery()
    {
        QFETCH(int, taken);
        QFETCH(bool, reset);
        QFETCH(int, pause_ms);
        constexpr int stall_ms = 1500;
        const QString settings =
            settings_for(QStringLiteral("stall.ini"), ota_user, ota_pass, {5000, 500, stall_ms});
        QVERIFY(!settings.isEmpty());
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(settings, port, m_quarter)), qPrintable(serve.err()));

        const QByteArray request = request_for(QStringLiteral("quarter.gxf"));
        // The response header's size, from a whole download first.
        TlsClientOptions o;
        o.receive_buffer = 4096;
        o.read_chunk = 4096;
        o.read_pause_ms = pause_ms;
        if (taken >= 0) {
            const TlsClientResult whole = in_background([&] { return tls_fetch(port, request); });
            const int header = whole.received.indexOf("\r\n\r\n") + 4;
            QVERIFY(header > 4);
            QTRY_COMPARE(serve.count(QStringLiteral(" Finished success!")), 1);
            o.read_limit = header + taken;
            // Silent past the stall limit: the device's reset must not be what ends it.
            o.silent_ms = reset ? 0 : stall_ms + 1500;
        }
        const int ended_before = serve.events().filter(QStringLiteral(" Finished ")).size();
        std::atomic<int> body{-2};
        QElapsedTimer since;
        since.start();
        std::thread device([&] {
            const QByteArray got = tls_fetch(port, request, o).received;
            const int end = got.indexOf("\r\n\r\n");
            body = end < 0 ? -1 : got.size() - end - 4;
        });
        struct Join {
            std::thread &t;
            ~Join() { t.join(); }
        } join_on_exit{device};
        QTRY_COMPARE_WITH_TIMEOUT(serve.events().filter(QStringLiteral(" Finished ")).size(),
                                  ended_before + 1, 15000);
        const qint64 after = since.elapsed();
        const QString last = serve.events().filter(QStringLiteral(" Finished ")).last();
        QTRY_VERIFY_WITH_TIMEOUT(body.load() != -2, 15000);
        if (taken < 0) {
            QVERIFY2(last.endsWith(QStringLiteral(" Finished success!")), qPrintable(last));
            QCOMPARE(body.load(), m_quarter_image.size());
        } else {
            QVERIFY2(last.endsWith(QStringLiteral(" Finished fail! -1")), qPrintable(last));
            QCOMPARE(body.load(), taken);
            if (reset)
                QVERIFY2(after < stall_ms, qPrintable(QString::number(after)));
            else
                QVERIFY2(after >= stall_ms - 50, qPrintable(QString::number(after)));
        }
        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
    }

    // SIGTERM while a device that has taken 4 KiB is silent and the whole image waits in
    // the send queue for its acknowledgement (30 s stall limit): the session is not over,
    // and is cut at the end of the grace time.
    void stop_while_unacknowledged()
    {
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(m_settings, port, m_quarter) + QStringList{"--grace", "1"}),
                 qPrintable(serve.err()));
        std::thread device([&] {
            TlsClientOptions o;
            o.receive_buffer = 4096;
            o.read_limit = 4096;
            o.silent_ms = 5000;
            tls_fetch(port, request_for(QStringLiteral("quarter.gxf")), o);
        });
        struct Join {
            std::thread &t;
            ~Join() { t.join(); }
        } join_on_exit{device};
        QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), 1);
        QTest::qWait(500);
        QCOMPARE(serve.events().filter(QStringLiteral(" Finished ")).size(), 0);
        QElapsedTimer since_term;
        since_term.start();
        serve.terminate();
        QVERIFY(serve.finished(1000 + stop_slack_ms + 2000));
        QVERIFY2(since_term.elapsed() >= 1000 - 100 && since_term.elapsed() <= 1000 + stop_slack_ms,
                 qPrintable(QString::number(since_term.elapsed())));
        QCOMPARE(serve.exit_code(), 0);
        QCOMPARE(serve.count(QStringLiteral("grace time over: cutting 1 running session(s)")), 1);
        QCOMPARE(serve.count(QStringLiteral(" Finished fail! -1")), 1);
    }

    // SIGINT (Ctrl+C in a terminal) stops it as SIGTERM (a service manager) does, and a
    // signal that comes as soon as the URLs are out is a clean stop too: at once with
    // nothing running, after the grace time with a session still running. Exit 0 either way.
    void stop_signals_data()
    {
        QTest::addColumn<int>("signo");
        QTest::addColumn<bool>("session"); // an idle device holds a session when the signal comes
        QTest::newRow("SIGINT, nothing running") << int(SIGINT) << false;
        QTest::newRow("SIGTERM, nothing running") << int(SIGTERM) << false;
        QTest::newRow("SIGINT, a session running") << int(SIGINT) << true;
        QTest::newRow("SIGTERM, a session running") << int(SIGTERM) << true;
    }
    void stop_signals()
    {
        QFETCH(int, signo);
        QFETCH(bool, session);
        // The idle session waits out a 30 s handshake limit: only the grace time ends it.
        const QString settings =
            settings_for(QStringLiteral("signals.ini"), ota_user, ota_pass, {30000, 5000, 30000});
        QVERIFY(!settings.isEmpty());
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(settings, port, m_container) + QStringList{"--grace", "1"}),
                 qPrintable(serve.err()));
        Flood idle(port, session ? 1 : 0);
        if (session)
            QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), 1);
        serve.signal(signo);
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
        if (session) {
            QCOMPARE(serve.count(QStringLiteral(
                         "stopping: no new connections; 1 running session(s) may finish within 1 s")),
                     1);
            QCOMPARE(serve.count(QStringLiteral("grace time over: cutting 1 running session(s)")), 1);
            QCOMPARE(serve.count(QStringLiteral(" Finished fail! -12")), 1);
        } else {
            QCOMPARE(serve.events(), QStringList{QStringLiteral("stopping: no session running")});
        }
    }

    // As the service unit and most users run it, without --port and --bind: port 8070 on
    // every address, IPv4 and IPv6, and one URL per IPv4 address of the host, in the order
    // of its adapters. In a network namespace of its own (root only), whose adapters the
    // test makes, two addresses on one and one on another, and where 8070 is surely free.
    void default_port_and_binding()
    {
        const std::string why = mcsim::NetLab::unavailable_reason();
        if (!why.empty())
            SKIP_OR_FAIL(why.c_str());
        mcsim::NetLab lab("otaserve");
        QVERIFY2(lab.add_network("ota0", {"10.71.0.1/24", "10.71.0.2/24"}, {"10.71.0.10/24"}) == 0,
                 lab.error().c_str());
        QVERIFY2(lab.add_network("ota1", {"10.71.1.1/24"}, {"10.71.1.10/24"}) == 1, lab.error().c_str());
        Serve serve;
        // Started from this thread while it is in the lab, the program runs there.
        QVERIFY2(lab.enter_host(), lab.error().c_str());
        const bool started = serve.start({QStringLiteral("--settings"), m_settings, m_container});
        lab.leave();
        QVERIFY2(started, qPrintable(serve.err()));
        QCOMPARE(serve.urls(), (QStringList{QStringLiteral("https://10.71.0.1:8070/firmware.gxf"),
                                            QStringLiteral("https://10.71.0.2:8070/firmware.gxf"),
                                            QStringLiteral("https://10.71.1.1:8070/firmware.gxf")}));

        // Each URL's address serves the devices of its network; the host's own loopback
        // addresses are served too, on both stacks.
        const QList<QPair<int, QString>> ways = {{0, QStringLiteral("10.71.0.1")},
                                                 {0, QStringLiteral("10.71.0.2")},
                                                 {1, QStringLiteral("10.71.1.1")},
                                                 {-1, QStringLiteral("127.0.0.1")},
                                                 {-1, QStringLiteral("::1")}};
        for (const auto &way : ways) {
            TlsClientOptions o;
            o.trust_pem = m_cert;
            o.destination = way.second;
            const TlsClientResult r = in_background([&] {
                TlsClientResult got;
                const auto fetch = [&] {
                    got = tls_fetch(8070, request_for(QStringLiteral("firmware.gxf")), o);
                };
                if (way.first < 0)
                    lab.in_host(fetch);
                else
                    lab.in_network(way.first, fetch);
                return got;
            });
            QVERIFY2(r.handshake, qPrintable(way.second + QLatin1String(": ") + r.error));
            QCOMPARE(r.received.mid(r.received.indexOf("\r\n\r\n") + 4), m_image);
        }
        QTRY_COMPARE(serve.count(QStringLiteral(" Finished success!")), ways.size());
        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
    }

    // Starts that cannot serve: exit 1, nothing on standard output, one line on standard
    // error that names what to do, and nothing left listening. <settings> in a line stands
    // for the settings file's path.
    void refused_starts_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("line");
        QTest::newRow("busy port") << "busy"
                                   << "; choose another --port, or stop what listens there";
        QTest::newRow("no settings") << "no settings"
                                     << "Devices cannot be served until one is made with: gxtool creds";
        QTest::newRow("damaged settings") << "damaged"
                                          << "is missing or damaged. Make the file again with: gxtool creds";
        QTest::newRow("certificate record opens to garbage")
            << "garbled certificate"
            << "gxtool serve: OTA settings file <settings>: entry credentials/certificate is missing or "
               "damaged. "
               "Make the file again with: gxtool creds";
        QTest::newRow("key of another certificate") << "foreign key"
                                                    << "gxtool serve: OTA settings file <settings>: the "
                                                       "private key does not belong to the certificate. "
                                                       "Make the file again with: gxtool creds";
        QTest::newRow("not a container") << "garbage"
                                         << "the container does not open";
        QTest::newRow("no such container") << "absent"
                                           << "the container does not open: -10";
    }
    void refused_starts()
    {
        QFETCH(QString, what);
        QFETCH(QString, line);
        QTcpServer holder;
        quint16 port = free_port();
        QString settings = m_settings;
        QString container = m_container;
        auto write = [&](const QString &name, const QByteArray &text) {
            settings = m_dir.filePath(name);
            QFile f(settings);
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        if (what == "busy") {
            QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
            port = holder.serverPort();
        } else if (what == "no settings") {
            settings = m_dir.filePath(QStringLiteral("absent.ini"));
        } else if (what == "damaged") {
            QByteArray text = read_file(m_settings);
            text.replace("certificate=", "certificate=AAAA");
            QVERIFY(write(QStringLiteral("damaged.ini"), text));
        } else if (what == "garbled certificate") {
            // Other Base64 characters in the middle of the record: its length and the
            // other blocks stay, so it still opens, to a PEM text with garbage inside.
            QByteArray text = read_file(m_settings);
            const int from = text.indexOf("\ncertificate=") + 13;
            const int to = text.indexOf('\n', from);
            QVERIFY(from > 13 && to > from + 40);
            for (int i = (from + to) / 2; i < (from + to) / 2 + 8; ++i)
                text[i] = text[i] == 'A' ? 'B' : 'A';
            QVERIFY(write(QStringLiteral("garbled.ini"), text));
            OtaSettings s;
            QCOMPARE(ota_settings_read(settings, &s, nullptr), int(OTA_SETTINGS_OK));
            OtaCredentials opened;
            QCOMPARE(ota_credentials_open(s, &opened, nullptr), int(OTA_SETTINGS_OK));
            QVERIFY(opened.certificate != m_cert && opened.certificate.size() == m_cert.size());
        } else if (what == "foreign key") {
            QByteArray other_cert, other_key;
            QCOMPARE(make_self_signed({0x7f000001}, {}, 30, &other_cert, &other_key), 0);
            settings = settings_for(QStringLiteral("foreign.ini"), ota_user, ota_pass, {},
                                    ota_tls_default_min_version, m_cert, other_key);
            QVERIFY(!settings.isEmpty());
        } else if (what == "garbage") {
            container = m_dir.filePath(QStringLiteral("garbage.gxf"));
            QFile f(container);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(m_image); // the image, not a container of it
            f.close();
        } else {
            container = m_dir.filePath(QStringLiteral("absent.gxf"));
        }
        line.replace(QStringLiteral("<settings>"), settings);
        Serve serve;
        QVERIFY(!serve.start(serve_args(settings, port, container)));
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 1);
        QCOMPARE(serve.out(), QString());
        const QStringList err = serve.err().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(err.filter(QStringLiteral("gxtool serve: ")).size(), 1);
        QVERIFY2(err.filter(QStringLiteral("gxtool serve: ")).first().contains(line),
                 qPrintable(err.join('\n')));
        if (what != "busy") {
            const int fd = tcp_connect(port);
            if (fd >= 0)
                close(fd);
            QVERIFY(fd < 0);
        }
    }

    // The caps: a connection beyond the per-address cap, or beyond the cap on all
    // sessions, is closed at once (no thread, no handshake, nothing sent) while other
    // addresses are still served; the refusals are said; places come back when sessions end.
    void session_caps()
    {
        const QString settings =
            settings_for(QStringLiteral("caps.ini"), ota_user, ota_pass, {30000, 5000, 30000, 6, 4});
        QVERIFY(!settings.isEmpty());
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(settings, port, m_container)), qPrintable(serve.err()));
        // The URLs are said once the set-up is over: the threads there are now are the
        // program's own, and each session adds one.
        const int base = threads_of(serve.pid());
        QVERIFY(base > 0);

        // Idle sessions wait out a 30 s handshake limit: whatever closes sooner is the caps.
        Flood first(port, 4);
        QCOMPARE(first.size(), 4);
        QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), 4);
        QTRY_COMPARE(threads_of(serve.pid()), base + 4);

        const int fifth = tcp_connect_address(port, QStringLiteral("127.0.0.1"));
        QVERIFY(fifth >= 0);
        QCOMPARE(peer_end(fifth, 5000), PeerEnd::Closed);
        close(fifth);
        QTRY_COMPARE(serve.refused(), 1);
        QCOMPARE(threads_of(serve.pid()), base + 4);
        QCOMPARE(serve.count(QStringLiteral(" Started Success!")), 4);
        for (int i = 0; i < first.size(); ++i)
            QCOMPARE(peer_end(first.fd(i), 0), PeerEnd::Open);

        // Another address has places of its own: a whole download.
        const int other = tcp_connect_address(port, QStringLiteral("127.0.0.2"));
        QVERIFY(other >= 0);
        const QByteArray got = in_background(
            [&] { return fetch_on(other, request_for(QStringLiteral("firmware.gxf")), m_cert); });
        close(other);
        QVERIFY(got.startsWith("HTTP/1.0 200 OK\r\n"));
        QCOMPARE(got.mid(got.indexOf("\r\n\r\n") + 4), m_image);
        QTRY_COMPARE(serve.count(QStringLiteral(" Finished success!")), 1);
        // The download's place is given back after its last line, when its thread has closed
        // the connection; the thread then idles out. Counted once it has gone, the place is
        // surely free, however long a busy machine kept that thread from running.
        QTRY_COMPARE_WITH_TIMEOUT(threads_of(serve.pid()), base + 4, 30000);

        // Six at once in all: two more from 127.0.0.2 fill it, and 127.0.0.3 is refused.
        Flood second(port, 2, QStringLiteral("127.0.0.2"));
        QCOMPARE(second.size(), 2);
        QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), 7);
        const int third = tcp_connect_address(port, QStringLiteral("127.0.0.3"));
        QVERIFY(third >= 0);
        QCOMPARE(peer_end(third, 5000), PeerEnd::Closed);
        close(third);
        // Said at most once a second, so the second refusal may come in a later line.
        QTRY_COMPARE_WITH_TIMEOUT(serve.refused(), 2, 5000);
        QCOMPARE(serve.events().filter(QStringLiteral("(6 at once, 4 from one address)")).size(),
                 serve.events().filter(QStringLiteral("Refused ")).size());
        QCOMPARE(serve.count(QStringLiteral(" Started Success!")), 7);

        // The idle ones go (their sessions end without a handshake), and a device is served.
        first.close_all();
        second.close_all();
        QTRY_COMPARE(serve.count(QStringLiteral(" Finished fail! -12")), 6);
        TlsClientOptions o;
        o.trust_pem = m_cert;
        const TlsClientResult r =
            in_background([&] { return tls_fetch(port, request_for(QStringLiteral("firmware.gxf")), o); });
        QVERIFY2(r.handshake, qPrintable(r.error));
        QCOMPARE(r.received.mid(r.received.indexOf("\r\n\r\n") + 4), m_image);
        QCOMPARE(serve.refused(), 2);
        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
    }

    // Out of descriptors under a flood of idle connections: accepting pauses and says so
    // once for the whole episode, not once per failed accept; once the flood is gone it
    // says it accepts again, and the next device is served whole on its first try.
    void descriptor_limit()
    {
#ifdef MIRELO_SANITIZED
        // UndefinedBehaviorSanitizer's type check proves a vtable readable by writing it into
        // a pipe; a process out of descriptors cannot make one, so every virtual call is
        // reported as on an object of the wrong type and the run halts. tst_ota_limits
        // covers the same pause in-process in this build.
        QSKIP("the sanitizers' type check needs descriptors of its own");
#endif
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            SKIP_OR_FAIL("needs prlimit");
        // Idle sessions hold their descriptors for the whole flood.
        const QString settings =
            settings_for(QStringLiteral("nofile.ini"), ota_user, ota_pass, {30000, 5000, 30000});
        QVERIFY(!settings.isEmpty());
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(
            serve.start(serve_args(settings, port, m_container), {prlimit, QStringLiteral("--nofile=64:64")}),
            qPrintable(serve.err()));
        const QString paused = QStringLiteral("Trying again every 500 ms");
        const QString resumed = QStringLiteral("Accepting connections again after ");
        {
            Flood flood(port, 200);
            QCOMPARE(flood.size(), 200);
            // What serve said goes with a failure: this has failed once under load.
            QVERIFY2(QTest::qWaitFor([&] { return serve.count(paused) == 1; }, 10000),
                     qPrintable(
                         QStringLiteral("serve said:\n%1\n%2\n(%3)")
                             .arg(serve.events().join('\n'), serve.err(),
                                  serve.finished(0) ? QStringLiteral("ended") : QStringLiteral("running"))));
            // Retries every 500 ms go on failing while the flood lasts, all one episode.
            QTest::qWait(2500);
            QCOMPARE(serve.count(paused), 1);
            QCOMPARE(serve.events().filter(resumed).size(), 0);
            const QString line = serve.events().filter(paused).first();
            QVERIFY2(line.startsWith(QStringLiteral("Not accepting connections for a moment: ")) &&
                         line.endsWith(QStringLiteral(". Trying again every 500 ms")),
                     qPrintable(line));
            QVERIFY(serve.count(QStringLiteral(" Started Success!")) < 64);
        }
        QTRY_VERIFY_WITH_TIMEOUT(serve.events().filter(resumed).size() >= 1, 10000);
        const QRegularExpression again(
            QStringLiteral("^Accepting connections again after (\\d+) failure\\(s\\)$"));
        const auto m = again.match(serve.events().filter(resumed).first());
        QVERIFY2(m.hasMatch() && m.captured(1).toInt() >= 1, qPrintable(serve.events().join('\n')));

        TlsClientOptions o;
        o.trust_pem = m_cert;
        const TlsClientResult r =
            in_background([&] { return tls_fetch(port, request_for(QStringLiteral("firmware.gxf")), o); });
        QVERIFY2(r.handshake, qPrintable(r.error + QLatin1Char('\n') + serve.events().join('\n')));
        QVERIFY(r.received.startsWith("HTTP/1.0 200 OK\r\n"));
        QCOMPARE(r.received.mid(r.received.indexOf("\r\n\r\n") + 4), m_image);
        QTRY_COMPARE(serve.count(QStringLiteral(" Finished success!")), 1);
        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
    }

    // Out of tasks as an unprivileged user (root is not held to the task limit): a session
    // whose thread cannot start ends at once with -12, accepting pauses and resumes, the
    // next device is served, and SIGTERM still ends the program within the grace time.
    void task_limit()
    {
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (geteuid() != 0 || prlimit.isEmpty() || setpriv.isEmpty())
            SKIP_OR_FAIL("needs root, prlimit and setpriv");
        // The task limit counts every task of the user, system-wide: `nobody` also runs other
        // tests' programs (nginx's workers, gxtool ports), whose coming and going would move
        // the limit under this test. A user id of its own that nothing else runs as keeps it
        // still. setpriv needs no account for it.
        const uid_t uid = 64917;
        const gid_t gid = 64917;
        QVERIFY2(!getpwuid(uid), "the test's own user id belongs to an account here");

        // The files in a folder of that user's own, the settings readable by it alone.
        QCOMPARE(chmod(QFile::encodeName(m_dir.path()).constData(), 0711), 0);
        const QString home = m_dir.filePath(QStringLiteral("unprivileged"));
        QVERIFY(QDir().mkpath(home));
        const QString settings =
            settings_for(QStringLiteral("unprivileged/nproc.ini"), ota_user, ota_pass, {30000, 5000, 30000});
        QVERIFY(!settings.isEmpty());
        const QString container = home + QStringLiteral("/firmware.gxf");
        QFile::remove(container);
        QVERIFY(QFile::copy(m_container, container));
        for (const QString &path : {home, settings, container})
            QCOMPARE(chown(QFile::encodeName(path).constData(), uid, gid), 0);
        QCOMPARE(chmod(QFile::encodeName(home).constData(), 0700), 0);
        QCOMPARE(chmod(QFile::encodeName(settings).constData(), 0600), 0);

        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(settings, port, container) + QStringList{"--grace", "2"},
                             {prlimit, QStringLiteral("--nproc=48:48"), setpriv,
                              QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                              QStringLiteral("--clear-groups")}),
                 qPrintable(serve.err()));
        {
            Flood flood(port, 150);
            QCOMPARE(flood.size(), 150);
            QTRY_COMPARE_WITH_TIMEOUT(
                serve.count(
                    QStringLiteral("Not accepting connections for a moment: no thread could be started "
                                   "for a session. Trying again every 500 ms")),
                1, 10000);
            QTRY_VERIFY(serve.count(QStringLiteral(" Started Fail! -12")) >= 1);
            // Such a session ends as soon as it is said to start, with the same code.
            const QStringList events = serve.events();
            const int failed =
                events.indexOf(QRegularExpression(QStringLiteral("^Client:\\d+ Started Fail! -12$")));
            QVERIFY(failed >= 0 && failed + 1 < events.size());
            QCOMPARE(events[failed + 1],
                     QString(events[failed])
                         .replace(QStringLiteral("Started Fail!"), QStringLiteral("Finished fail!")));
            QVERIFY(serve.count(QStringLiteral(" Started Success!")) < 48);
            // Devices keep coming while the tasks are still taken: retries meet the limit
            // again, all within the one episode.
            std::vector<int> later;
            for (int i = 0; i < 6; ++i) {
                QTest::qWait(300);
                later.push_back(tcp_connect(port));
            }
            const int fails = serve.count(QStringLiteral(" Started Fail! -12"));
            for (int fd : later)
                close(fd);
            QVERIFY2(fails >= 2, qPrintable(serve.events().join('\n')));
            QCOMPARE(serve.count(QStringLiteral("Trying again every 500 ms")), 1);
            QCOMPARE(serve.events().filter(QStringLiteral("Accepting connections again")).size(), 0);
        }
        TlsClientOptions o;
        o.trust_pem = m_cert;
        const TlsClientResult r =
            in_background([&] { return tls_fetch(port, request_for(QStringLiteral("firmware.gxf")), o); });
        QVERIFY2(r.handshake, qPrintable(r.error + QLatin1Char('\n') + serve.events().join('\n')));
        QCOMPARE(r.received.mid(r.received.indexOf("\r\n\r\n") + 4), m_image);
        QTRY_COMPARE(serve.count(QStringLiteral(" Finished success!")), 1);
        // Every episode said has been said to end: the download was accepted.
        QCOMPARE(serve.events().filter(QStringLiteral("Accepting connections again after ")).size(),
                 serve.count(QStringLiteral("Trying again every 500 ms")));
        // Qt warns once for each thread that would not start, and each was one session.
        QCOMPARE(serve.err().count(QStringLiteral("QThread::start: Thread creation error")),
                 serve.count(QStringLiteral(" Started Fail! -12")));

        // Stopped with sessions running: cut after the grace time, and exit 0.
        const int started = serve.count(QStringLiteral(" Started Success!"));
        Flood idle(port, 3);
        QCOMPARE(idle.size(), 3);
        QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), started + 3);
        QElapsedTimer since_term;
        since_term.start();
        serve.terminate();
        QVERIFY(serve.finished(2000 + stop_slack_ms + 500));
        QVERIFY2(since_term.elapsed() <= 2000 + stop_slack_ms,
                 qPrintable(QString::number(since_term.elapsed())));
        QCOMPARE(serve.exit_code(), 0);
        QCOMPARE(serve.count(QStringLiteral("grace time over: cutting 3 running session(s)")), 1);
    }

    // SIGTERM with a flood of idle connections open, more than one address may hold: the
    // sessions are cut when the grace time is over and the program ends with 0 within a
    // second of that, whatever the peers do.
    void stop_with_a_flood()
    {
        const QString settings =
            settings_for(QStringLiteral("flood.ini"), ota_user, ota_pass, {30000, 5000, 30000});
        QVERIFY(!settings.isEmpty());
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(settings, port, m_container) + QStringList{"--grace", "2"}),
                 qPrintable(serve.err()));
        Flood flood(port, 300);
        QCOMPARE(flood.size(), 300);
        const int cap = OtaLimits().max_sessions_per_address;
        QTRY_COMPARE_WITH_TIMEOUT(serve.count(QStringLiteral(" Started Success!")), cap, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(serve.refused(), 300 - cap, 5000);
        QElapsedTimer since_term;
        since_term.start();
        serve.terminate();
        QVERIFY(serve.finished(2000 + stop_slack_ms + 2000));
        QVERIFY2(since_term.elapsed() <= 2000 + stop_slack_ms,
                 qPrintable(QString::number(since_term.elapsed())));
        QCOMPARE(serve.exit_code(), 0);
        QCOMPARE(serve.count(QStringLiteral("grace time over: cutting %1 running session(s)").arg(cap)), 1);
    }

    // The TLS floor through the program: the openssl command line's client at TLS 1.0 is
    // refused by default and served with [tls] min_version=1.0, which is warned about. The
    // client runs at security level 0 itself, so a refusal is the server's.
    void tls_floor_data()
    {
        QTest::addColumn<int>("floor");
        QTest::addColumn<bool>("served");
        QTest::newRow("default") << ota_tls_default_min_version << false;
        QTest::newRow("1.0") << int(TLS1_VERSION) << true;
    }
    void tls_floor()
    {
        QFETCH(int, floor);
        QFETCH(bool, served);
        const QString settings = settings_for(QStringLiteral("floor-%1.ini").arg(floor), ota_user, ota_pass,
                                              {5000, 500, 30000}, floor);
        QVERIFY(!settings.isEmpty());
        Serve serve;
        const quint16 port = free_port();
        QVERIFY2(serve.start(serve_args(settings, port, m_container)), qPrintable(serve.err()));
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(QStringLiteral(OPENSSL_PROGRAM),
                     {QStringLiteral("s_client"), QStringLiteral("-connect"),
                      QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-tls1"),
                      QStringLiteral("-cipher"), QStringLiteral("DEFAULT:@SECLEVEL=0"),
                      QStringLiteral("-ign_eof")});
        QVERIFY(client.waitForStarted(10000));
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(30000));
        const QString output = QString::fromUtf8(client.readAll());
        QVERIFY2((client.exitCode() == 0) == served, qPrintable(output));
        // A failed handshake also prints a session, with "(NONE)" in place of the version.
        QCOMPARE(output.contains(QStringLiteral("New, TLSv1.0, Cipher is ")), served);
        // The server's side: a handshake and then no request (-7), or no handshake (-12).
        QTRY_COMPARE(serve.events().filter(QStringLiteral(" Finished ")).size(), 1);
        QCOMPARE(serve.count(served ? QStringLiteral(" Finished fail! -7")
                                    : QStringLiteral(" Finished fail! -12")),
                 1);
        const QString warning = QStringLiteral(
            "gxtool serve: warning: TLS floor lowered to 1.0 for older devices ([tls] min_version): OpenSSL "
            "security level 0 applies to every connection");
        QCOMPARE(serve.err().contains(warning), served);
        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
    }
};

QTEST_MAIN(TestOtaServe)
#include "tst_ota_serve.moc"
