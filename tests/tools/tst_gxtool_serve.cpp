// gxtool creds as users call it, and gxtool serve on the settings it makes: each option's
// value must be what the server then does (the certificate it presents, the credentials
// it takes, the time limits it holds to, the caps it turns devices away at).
//
// The server runs as the service unit runs it, without --port and --bind, in a network
// namespace of its own where port 8070 is free (root only); elsewhere on 127.0.0.1 and a
// free port.
#include "netlab.h"
#include "programrun.h"
#include "skip_or_fail.h"

#include "../ota/serve_run.h"
#include "../ota/tls_client.h"

#include "ota_types.h"

#include <QDateTime>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/ssl.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// What a row checks the server for.
enum class Check {
    Certificate, // the certificate given is the one presented
    Validity,    // the self-signed certificate is valid for the days asked
    Credentials, // these credentials are served, a near miss is refused
    Handshake,   // a device that never starts its handshake is let go after the limit
    Request,     // a device that sends no request is let go after the limit
    WriteStall,  // a device that stops reading is let go after the limit
    CapAtOnce,   // sessions beyond the cap on all of them are turned away
    CapPerPeer,  // sessions beyond the cap for one address are turned away
};

int file_mode(const QString &path)
{
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The body after the response header; empty without one.
QByteArray body_of(const QByteArray &response)
{
    const int end = response.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : response.mid(end + 4);
}

} // namespace

Q_DECLARE_METATYPE(Check)

class TestGxtoolServe : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<mcsim::NetLab> m_lab;
    QStringList m_where; // serve's options for where it listens: none in the lab
    quint16 m_port = 0;
    QString m_container; // a few KiB
    QByteArray m_image;
    QString m_huge; // more than the loopback buffers hold
    QByteArray m_huge_image;
    QString m_cert, m_key; // a pair made by the openssl command line

    QString path(const QString &name) const { return m_dir.filePath(name); }

    QString pack(const QByteArray &image, const QString &name)
    {
        const QString bin = path(name + QStringLiteral(".bin"));
        QFile f(bin);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size())
            return QString();
        f.close();
        const ProgramRun r = run_program(QStringLiteral(GXTOOL_PROGRAM),
                                         {QStringLiteral("pack"), QStringLiteral("--key"),
                                          QStringLiteral(SAMPLE_PRIVATE_KEY), bin, path(name)});
        return r.status == 0 ? path(name) : QString();
    }

    TlsClientResult fetch(const QString &file, const QString &user, const QString &pass,
                          const TlsClientOptions &options = {})
    {
        const QByteArray request = ota_request(file, user, pass);
        return in_background([&] { return tls_fetch(m_port, request, options); });
    }

    // The time from `since` until the program says `line` once more than `before` times; -1
    // when it does not within 30 s.
    qint64 said_after(Serve &serve, const QString &line, int before, const QElapsedTimer &since)
    {
        if (!QTest::qWaitFor([&] { return serve.count(line) > before; }, 30000))
            return -1;
        return since.elapsed();
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Check>();
        QVERIFY(m_dir.isValid());
        if (mcsim::NetLab::unavailable_reason().empty()) {
            m_lab = std::make_unique<mcsim::NetLab>("creds");
            QVERIFY2(m_lab->add_network("ota0", {"10.72.0.1/24"}, {"10.72.0.10/24"}) == 0,
                     m_lab->error().c_str());
            // This thread stays in the lab: the programs it starts and the sockets it and its
            // clients' threads make are the lab's.
            QVERIFY2(m_lab->enter_host(), m_lab->error().c_str());
            m_port = 8070;
        } else {
            m_port = free_port();
            m_where = QStringList{QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                  QStringLiteral("--port"), QString::number(m_port)};
        }

        m_image = QByteArray(5000, 'f');
        for (int i = 0; i < m_image.size(); ++i)
            m_image[i] = char(i * 31 + i / 97);
        m_container = pack(m_image, QStringLiteral("firmware.gxf"));
        QVERIFY(!m_container.isEmpty());
        m_huge_image = QByteArray(16 << 20, 'h');
        for (int i = 0; i < m_huge_image.size(); i += 4096)
            m_huge_image[i] = char(i >> 12);
        m_huge = pack(m_huge_image, QStringLiteral("huge.gxf"));
        QVERIFY(!m_huge.isEmpty());

        m_cert = path(QStringLiteral("server-cert.pem"));
        m_key = path(QStringLiteral("server-key.pem"));
        const ProgramRun made =
            run_program(QStringLiteral(OPENSSL_PROGRAM),
                        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                         m_key, QStringLiteral("-out"), m_cert, QStringLiteral("-days"), QStringLiteral("30"),
                         QStringLiteral("-subj"), QStringLiteral("/CN=ota.example")});
        QVERIFY2(made.status == 0, made.err.constData());
    }

    void cleanupTestCase()
    {
        if (m_lab)
            m_lab->leave();
        m_lab.reset();
    }

    // Settings made with each option, then served: what the option says is what happens.
    // `user` and `pass` are what a device sends to be served.
    void settings_reach_the_server_data()
    {
        QTest::addColumn<QStringList>("options"); // gxtool creds' (--out and --force added)
        QTest::addColumn<QByteArray>("input");    // its standard input
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<Check>("check");
        QTest::addColumn<int>("value");             // the option's number, for the checks that take one
        QTest::addColumn<QStringList>("near_miss"); // credentials to be refused (Check::Credentials)
        const QStringList self_signed{"--self-signed", "--user", "device", "--password-stdin"};
        const QByteArray line = "s3cret-pass-1234\n";
        const QString user = QStringLiteral("device"), pass = QStringLiteral("s3cret-pass-1234");
        const auto row = [&](const char *name, const QStringList &options, const QByteArray &input,
                             const QString &user, const QString &pass, Check check, int value,
                             const QStringList &near_miss = {}) {
            QTest::newRow(name) << options << input << user << pass << check << value << near_miss;
        };
        row("--cert and --key", {"--cert", "@cert", "--key", "@key", "--user", "device", "--password-stdin"},
            line, user, pass, Check::Certificate, 0);
        row("--self-signed --days", self_signed + QStringList{"--days", "3"}, line, user, pass,
            Check::Validity, 3);
        row("--user", {"--self-signed", "--user", "Field-Tech", "--password-stdin"}, line, "Field-Tech", pass,
            Check::Credentials, 0, {"field-tech", pass});
        // The password as typed, without the line end it was typed with; all of it when it
        // has none.
        row("--password-stdin, line end", self_signed, "pass-word-1\n", user, "pass-word-1",
            Check::Credentials, 0, {user, "pass-word-1\n"});
        row("--password-stdin, no line end", self_signed, "pass-word-2", user, "pass-word-2",
            Check::Credentials, 0, {user, "pass-word-"});
        row("--password-stdin, CR LF", self_signed, "pass-word-3\r\n", user, "pass-word-3",
            Check::Credentials, 0, {user, "pass-word-3\r"});
        row("--handshake-ms", self_signed + QStringList{"--handshake-ms", "1000"}, line, user, pass,
            Check::Handshake, 1000);
        row("--request-ms", self_signed + QStringList{"--request-ms", "1000"}, line, user, pass,
            Check::Request, 1000);
        row("--write-stall-ms", self_signed + QStringList{"--write-stall-ms", "1000"}, line, user, pass,
            Check::WriteStall, 1000);
        row("--max-sessions", self_signed + QStringList{"--max-sessions", "2"}, line, user, pass,
            Check::CapAtOnce, 2);
        row("--max-sessions-per-address", self_signed + QStringList{"--max-sessions-per-address", "1"}, line,
            user, pass, Check::CapPerPeer, 1);
    }
    void settings_reach_the_server()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, input);
        QFETCH(QString, user);
        QFETCH(QString, pass);
        QFETCH(Check, check);
        QFETCH(int, value);
        QFETCH(QStringList, near_miss);
        const QString settings = path(QStringLiteral("flashpost-ota.ini"));
        options.replaceInStrings(QStringLiteral("@cert"), m_cert);
        options.replaceInStrings(QStringLiteral("@key"), m_key);
        ProgramOptions with_input;
        with_input.input = input;
        const ProgramRun made = run_program(QStringLiteral(GXTOOL_PROGRAM),
                                            QStringList{QStringLiteral("creds"), QStringLiteral("--out"),
                                                        settings, QStringLiteral("--force")} +
                                                options,
                                            with_input);
        QVERIFY2(made.status == 0, made.err.constData());
        QCOMPARE(file_mode(settings), 0600);
        QVERIFY2(!made.out.contains(pass.toUtf8()), made.out.constData());

        Serve serve;
        const QString container = check == Check::WriteStall ? m_huge : m_container;
        QVERIFY2(serve.start(m_where + QStringList{QStringLiteral("--settings"), settings, container}),
                 qPrintable(serve.err()));
        const QString file = QFileInfo(container).fileName();
        TlsClientOptions pinned;
        pinned.trust_pem = check == Check::Certificate ? read_all(m_cert) : QByteArray();

        int downloads = 0; // whole ones so far
        switch (check) {
        case Check::Certificate: {
            // Only the given certificate passes the client's check, which trusts it alone.
            const TlsClientResult r = fetch(file, user, pass, pinned);
            QVERIFY2(r.handshake, qPrintable(r.error));
            QCOMPARE(QSslCertificate(r.peer_certificate), QSslCertificate(read_all(m_cert)));
            ++downloads;
            break;
        }
        case Check::Validity: {
            const TlsClientResult r = fetch(file, user, pass);
            QVERIFY2(r.handshake, qPrintable(r.error));
            // Made a minute in the past, valid for the days asked from then.
            const QSslCertificate served(r.peer_certificate);
            QVERIFY(!served.isNull());
            const qint64 left = QDateTime::currentDateTimeUtc().secsTo(served.expiryDate());
            QVERIFY2(qAbs(left - qint64(value) * 86400) < 3600, qPrintable(served.expiryDate().toString()));
            ++downloads;
            break;
        }
        case Check::Credentials: {
            const TlsClientResult refused = fetch(file, near_miss.value(0), near_miss.value(1));
            QVERIFY(refused.handshake);
            QVERIFY2(refused.received.isEmpty(), refused.received.left(100).constData());
            QTRY_COMPARE(serve.count(QStringLiteral(" Finished fail! -7")), 1);
            break;
        }
        case Check::Handshake:
        case Check::Request: {
            // Let go after the limit, not before it, and long before the default one (10 s).
            QElapsedTimer since;
            since.start();
            qint64 after = -1;
            if (check == Check::Handshake) {
                Flood idle(m_port, 1);
                QCOMPARE(idle.size(), 1);
                QCOMPARE(peer_end(idle.fd(0), 20000), PeerEnd::Closed);
                after = said_after(serve, QStringLiteral(" Finished fail! -12"), 0, since);
            } else {
                TlsClientOptions silent;
                silent.send_request = false;
                const TlsClientResult r = fetch(file, user, pass, silent);
                QVERIFY(r.handshake && r.received.isEmpty());
                after = said_after(serve, QStringLiteral(" Finished fail! -7"), 0, since);
            }
            QVERIFY2(after >= value - 50 && after < 6000, qPrintable(QString::number(after)));
            break;
        }
        case Check::WriteStall: {
            // A device that reads the start of the image, then nothing more: the rest of
            // the image cannot be sent, and the session ends after the limit (the default is
            // 30 s).
            std::atomic<bool> holding{false}, go_on{false};
            std::thread device([&] {
                QuietPipe quiet;
                SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
                const int fd = tcp_connect(m_port, 4096);
                SSL *ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1) {
                    const QByteArray request = ota_request(file, user, pass);
                    SSL_write(ssl, request.constData(), request.size());
                    char buf[16384];
                    for (int got = 0; got < 65536;) {
                        const int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0)
                            break;
                        got += n;
                    }
                }
                holding = true;
                while (!go_on)
                    QThread::msleep(10);
                SSL_free(ssl);
                close(fd);
                SSL_CTX_free(ctx);
            });
            struct Join {
                std::atomic<bool> &go;
                std::thread &t;
                ~Join()
                {
                    go = true;
                    t.join();
                }
            } join_on_exit{go_on, device};
            QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 20000);
            QElapsedTimer since;
            since.start();
            const qint64 after = said_after(serve, QStringLiteral(" Finished fail! -1"), 0, since);
            QVERIFY2(after >= 0 && after < 15000, qPrintable(QString::number(after)));
            break;
        }
        case Check::CapAtOnce:
        case Check::CapPerPeer: {
            // Idle devices hold the places (10 s handshake limit); one more is closed at once
            // and said, where the caps are the settings'.
            const bool at_once = check == Check::CapAtOnce;
            Flood held(m_port, value);
            QCOMPARE(held.size(), value);
            QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), value);
            const int beyond = tcp_connect_address(m_port, at_once ? QStringLiteral("127.0.0.3")
                                                                   : QStringLiteral("127.0.0.1"));
            QVERIFY(beyond >= 0);
            QCOMPARE(peer_end(beyond, 5000), PeerEnd::Closed);
            close(beyond);
            QTRY_COMPARE(serve.refused(), 1);
            const OtaLimits defaults;
            QCOMPARE(
                serve.events().filter(QStringLiteral("Refused 1 connection(s) beyond the session caps")),
                QStringList{QStringLiteral("Refused 1 connection(s) beyond the session caps (%1 at once, "
                                           "%2 from one address)")
                                .arg(at_once ? value : defaults.max_sessions)
                                .arg(at_once ? defaults.max_sessions_per_address : value)});
            if (!at_once) {
                // Another address has a place of its own.
                Flood other(m_port, 1, QStringLiteral("127.0.0.2"));
                QCOMPARE(other.size(), 1);
                QTRY_COMPARE(serve.count(QStringLiteral(" Started Success!")), value + 1);
                QCOMPARE(peer_end(other.fd(0), 300), PeerEnd::Open);
            }
            held.close_all();
            QTRY_COMPARE(serve.count(QStringLiteral(" Finished fail! -12")), value + (at_once ? 0 : 1));
            break;
        }
        }

        // And the settings serve a device that sends what they say.
        const TlsClientResult r = fetch(file, user, pass, pinned);
        QVERIFY2(r.handshake, qPrintable(r.error));
        QCOMPARE(body_of(r.received), check == Check::WriteStall ? m_huge_image : m_image);
        QTRY_COMPARE(serve.count(QStringLiteral(" Finished success!")), downloads + 1);
        serve.terminate();
        QVERIFY(serve.finished(10000));
        QCOMPARE(serve.exit_code(), 0);
        QVERIFY(!serve.out().contains(pass));
    }
};

QTEST_GUILESS_MAIN(TestGxtoolServe)
#include "tst_gxtool_serve.moc"
