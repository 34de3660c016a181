// gxtool serve as a real program against real TLS clients on 127.0.0.1: the exact response,
// the sessions' request table through the command line, stopping by SIGTERM with and
// without the grace time running out, and the starts that cannot serve.
#include "firmware.h"
#include "ota_request.h"
#include "ota_request_cases.h"
#include "ota_settings.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

const QString ota_user = QStringLiteral("device");
const QString ota_pass = QStringLiteral("s3cret-pass-1234");

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint16 free_port()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

QByteArray request_for(const QString &name)
{
    return "GET /" + name.toUtf8() + " HTTP/1.1\r\nmalloc: " + ota_user.toUtf8().toBase64() +
           "\r\nfree: " + ota_pass.toUtf8().toBase64() + "\r\n\r\n";
}

const QRegularExpression
    stamped_line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));

// One run of gxtool serve; its output lines as they come.
class Serve
{
public:
    ~Serve()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts and waits until the URL line is out (true) or the program has ended.
    bool start(const QStringList &args)
    {
        m_process.start(QStringLiteral(GXTOOL_PROGRAM), QStringList{QStringLiteral("serve")} + args);
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            if (!lines().isEmpty())
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(10);
        }
        return false;
    }

    QStringList lines()
    {
        m_out += m_process.readAllStandardOutput();
        QStringList l = QString::fromUtf8(m_out).split(QLatin1Char('\n'));
        l.removeLast(); // the part after the last line feed
        return l;
    }
    QString out()
    {
        lines();
        return QString::fromUtf8(m_out);
    }
    // The texts of the stamped lines, stamps checked and removed.
    QStringList events()
    {
        QStringList e;
        const QStringList l = lines();
        for (int i = 1; i < l.size(); ++i) {
            const auto m = stamped_line.match(l[i]);
            e << (m.hasMatch() ? m.captured(1) : QStringLiteral("UNSTAMPED ") + l[i]);
        }
        return e;
    }
    int count(const QString &text)
    {
        int n = 0;
        for (const QString &e : events())
            n += e.endsWith(text);
        return n;
    }

    void terminate() { ::kill(pid_t(m_process.processId()), SIGTERM); }
    bool finished(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (m_process.state() != QProcess::NotRunning && t.elapsed() < ms)
            QTest::qWait(10);
        return m_process.state() == QProcess::NotRunning;
    }
    int exit_code() const
    {
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QString err() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QByteArray m_out;
};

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

    QString settings_for(const QString &name, const QString &user, const QString &pass,
                         const OtaLimits &limits)
    {
        OtaCredentials c;
        c.certificate = m_cert;
        c.private_key = m_key;
        c.user = user.toUtf8();
        c.password = pass.toUtf8();
        unsigned char key32[32];
        RAND_bytes(key32, sizeof key32);
        OtaSettings s;
        s.limits = limits;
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
        QCOMPARE(serve.count(QStringLiteral("Started Success!")), 1);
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

    // Starts that cannot serve: exit 1, nothing on standard output, one line on standard
    // error that names what to do.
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
        if (what == "busy") {
            QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
            port = holder.serverPort();
        } else if (what == "no settings") {
            settings = m_dir.filePath(QStringLiteral("absent.ini"));
        } else if (what == "damaged") {
            QByteArray text = read_file(m_settings);
            text.replace("certificate=", "certificate=AAAA");
            settings = m_dir.filePath(QStringLiteral("damaged.ini"));
            QFile f(settings);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
            f.close();
        } else if (what == "garbage") {
            container = m_dir.filePath(QStringLiteral("garbage.gxf"));
            QFile f(container);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(m_image); // the image, not a container of it
            f.close();
        } else {
            container = m_dir.filePath(QStringLiteral("absent.gxf"));
        }
        Serve serve;
        QVERIFY(!serve.start(serve_args(settings, port, container)));
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 1);
        QCOMPARE(serve.out(), QString());
        const QStringList err = serve.err().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(err.filter(QStringLiteral("gxtool serve: ")).size(), 1);
        QVERIFY2(err.filter(QStringLiteral("gxtool serve: ")).first().contains(line),
                 qPrintable(err.join('\n')));
    }
};

QTEST_MAIN(TestOtaServe)
#include "tst_ota_serve.moc"
