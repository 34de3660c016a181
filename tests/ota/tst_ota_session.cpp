// OTA sessions against real TLS clients on 127.0.0.1: what is served, what is refused and
// with which result, time limits, dropped peers, and the order of the reports.
#include "ota_host.h"
#include "ota_request_cases.h"
#include "ota_request.h"
#include "ota_tls.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QtTest>

#include <openssl/err.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

QByteArray b64(const QString &s) { return s.toUtf8().toBase64(); }

// OtaHost's session threads (plain QThreads, which Qt names after their class) that are
// blocked in poll() now: sessions waiting for their peer.
int sessions_waiting_in_poll()
{
    int n = 0;
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + task + QStringLiteral("/comm"));
        QFile call(tasks + task + QStringLiteral("/syscall"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "QThread" ||
            !call.open(QIODevice::ReadOnly))
            continue;
        // The number of the system call it is blocked in, or "running".
        const long number = call.readAll().split(' ').value(0).toLong();
#ifdef SYS_poll
        n += number == SYS_poll;
#endif
        n += number == SYS_ppoll;
    }
    return n;
}

QByteArray image_of(int len)
{
    QByteArray image(len, '\0');
    for (int i = 0; i < len; ++i)
        image[i] = char((i * 7 + i / 251) & 0xff);
    return image;
}

} // namespace

class TestOtaSession : public QObject
{
    Q_OBJECT

    QByteArray m_cert, m_key;
    QByteArray m_client_cert, m_client_key;
    SSL_CTX *m_ctx = nullptr;

    QByteArray request(const QString &user, const QString &pass,
                       const QString &path = QStringLiteral("/firmware.gxf"))
    {
        return "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: device\r\nmalloc: " + b64(user) +
               "\r\nfree: " + b64(pass) + "\r\n\r\n";
    }

private slots:
    void initTestCase()
    {
        register_sock_t_metatype();
        init_openssl();
        QCOMPARE(make_self_signed({0x7f000001}, {QStringLiteral("localhost")}, 30, &m_cert, &m_key), 0);
        QCOMPARE(make_self_signed({0x7f000001}, {}, 30, &m_client_cert, &m_client_key), 0);
        m_ctx = create_context();
        QVERIFY(m_ctx);
        configure_context(m_ctx, reinterpret_cast<const unsigned char *>(m_cert.constData()), m_cert.size(),
                          reinterpret_cast<const unsigned char *>(m_key.constData()), m_key.size());
    }

    void cleanupTestCase() { SSL_CTX_free(m_ctx); }

    // The accepted request gets the 200 header and exactly `len` bytes, also for sizes on
    // either side of a TLS record's 16 KiB. Progress counts 4096-byte pieces and reports
    // each percentage once.
    void download_data()
    {
        QTest::addColumn<int>("len");
        QTest::addColumn<QStringList>("progress");
        const QStringList quarters{"procent 25", "procent 50", "procent 75", "procent 100"};
        QTest::newRow("5000: two pieces") << 5000 << QStringList{"procent 50", "procent 100"};
        QTest::newRow("4096: one piece") << 4096 << QStringList{"procent 100"};
        QTest::newRow("0: header only") << 0 << QStringList{};
        QTest::newRow("1") << 1 << QStringList{"procent 100"};
        QTest::newRow("12289: four pieces") << 12289 << quarters;
        QTest::newRow("16383") << 16383 << quarters;
        QTest::newRow("16384") << 16384 << quarters;
        QTest::newRow("16385: five pieces")
            << 16385 << QStringList{"procent 20", "procent 40", "procent 60", "procent 80", "procent 100"};
        // 257 pieces: every value from 0 to 100 once, not 257 reports.
        QStringList every;
        for (int p = 0; p <= 100; ++p)
            every << QStringLiteral("procent %1").arg(p);
        QTest::newRow("1 MiB + 1") << (1 << 20) + 1 << every;
    }
    void download()
    {
        QFETCH(int, len);
        QFETCH(QStringList, progress);
        const QByteArray image = image_of(len);
        OtaHost host(m_ctx, image);
        const QByteArray req = request(host.user, host.pass);
        const quint16 port = host.port();
        TlsClientOptions o;
        o.trust_pem = m_cert;
        const TlsClientResult r = in_background([&] { return tls_fetch(port, req, o); });
        QVERIFY2(r.handshake, qPrintable(r.error));
        QTRY_COMPARE(host.stopped(), 1);

        const int end = r.received.indexOf("\r\n\r\n");
        QVERIFY(end > 0);
        const QByteArray header = r.received.left(end + 4);
        const QRegularExpression shape(
            QStringLiteral("^HTTP/1\\.0 200 OK\r\nServer: Velkaris OTA Server/3\\.0\r\nDate: (.+) GMT\r\n"
                           "Content-type: application/octet-stream\r\nContent-Length: %1\r\n"
                           "Last-Modified: Mon, 14 Dec 2026 18:10:42 GMT\r\n\r\n$")
                .arg(len));
        const auto m = shape.match(QString::fromLatin1(header));
        QVERIFY2(m.hasMatch(), header.constData());
        QDateTime date =
            QLocale(QLocale::English).toDateTime(m.captured(1), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
        date.setTimeSpec(Qt::UTC);
        QVERIFY(date.isValid());
        QVERIFY(qAbs(date.secsTo(QDateTime::currentDateTimeUtc())) < 120);
        QCOMPARE(r.received.mid(end + 4), image);

        QCOMPARE(host.sessions.first().events, QStringList{"start 0"} + progress + QStringList{"stop 0"});
    }

    // Refused requests get nothing but the close (-7); accepted variants get the image.
    void requests_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("result");
        for (const OtaRequestCase &c : ota_request_cases())
            QTest::newRow(c.name) << c.user << c.pass << c.request << c.result;
    }
    void requests()
    {
        QFETCH(QString, user);
        QFETCH(QString, pass);
        QFETCH(QByteArray, request);
        QFETCH(int, result);
        const QByteArray image = image_of(5000);
        OtaHost host(m_ctx, image);
        host.user = user;
        host.pass = pass;
        host.limits.request_ms = 500; // the empty request only ends by the time limit
        const quint16 port = host.port();
        TlsClientOptions o;
        o.send_request = !request.isEmpty();
        const TlsClientResult r = in_background([&] { return tls_fetch(port, request, o); });
        QVERIFY2(r.handshake, qPrintable(r.error));
        QTRY_COMPARE(host.stopped(), 1);
        QCOMPARE(host.sessions.first().events.last(), QStringLiteral("stop %1").arg(result));
        if (result == 0)
            QVERIFY(r.received.endsWith(image) && r.received.startsWith("HTTP/1.0 200 OK\r\n"));
        else
            QCOMPARE(r.received, QByteArray());
    }

    // A device that offers the session of its previous connection (a retry) gets a full
    // handshake and its image, never a failed handshake.
    void offered_sessions_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("TLS 1.2") << int(TLS1_2_VERSION);
        QTest::newRow("TLS 1.3") << int(TLS1_3_VERSION);
    }
    void offered_sessions()
    {
        QFETCH(int, version);
        const QByteArray image = image_of(3000);
        OtaHost host(m_ctx, image);
        const quint16 port = host.port();
        const QByteArray req = request(host.user, host.pass);
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(c, version);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT);
        SSL_SESSION *previous = nullptr;
        // One download, offering `previous` when there is one; what arrived, or an error.
        auto fetch = [&] {
            QuietPipe quiet;
            const int fd = tcp_connect(port);
            SSL *s = SSL_new(c);
            SSL_set_fd(s, fd);
            if (previous)
                SSL_set_session(s, previous);
            QByteArray got;
            if (SSL_connect(s) == 1 && SSL_write(s, req.constData(), req.size()) > 0) {
                char buf[4096];
                for (int n; (n = SSL_read(s, buf, sizeof buf)) > 0;)
                    got.append(buf, n);
            } else {
                got = "handshake failed";
            }
            // Closed as far as this client cares, without a close alert to a server that
            // has gone: otherwise freeing the connection would spoil its session.
            SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            SSL_SESSION_free(previous);
            previous = SSL_get1_session(s);
            SSL_free(s);
            close(fd);
            ERR_clear_error();
            return got;
        };
        for (int i = 0; i < 2; ++i) {
            const QByteArray got = in_background(fetch);
            QTRY_COMPARE(host.stopped(), i + 1);
            QCOMPARE(host.sessions.at(i).events.last(), QStringLiteral("stop 0"));
            QVERIFY2(got.endsWith(image), got.left(40).constData());
        }
        SSL_SESSION_free(previous);
        SSL_CTX_free(c);
    }

    // Handshakes that fail: -12, and the start report still comes first.
    void handshake_failures_data()
    {
        QTest::addColumn<bool>("give_ssl");
        QTest::newRow("plain HTTP") << true;
        QTest::newRow("no connection object") << false;
    }
    void handshake_failures()
    {
        QFETCH(bool, give_ssl);
        OtaHost host(m_ctx, image_of(100));
        host.give_no_ssl = !give_ssl;
        const quint16 port = host.port();
        const QByteArray received = in_background([&] {
            const int fd = tcp_connect(port);
            const QByteArray r("GET /firmware.gxf HTTP/1.1\r\n\r\n");
            send(fd, r.constData(), size_t(r.size()), MSG_NOSIGNAL);
            QByteArray got = tcp_read_all(fd, 5000);
            close(fd);
            return got;
        });
        QVERIFY(!received.contains("HTTP/1.0"));
        QTRY_COMPARE(host.stopped(), 1);
        QCOMPARE(host.sessions.first().events, (QStringList{"start 0", "stop -12"}));
    }

    // No client certificate is trusted: one offered in a TLS 1.2 handshake fails it. TLS 1.3
    // asks for certificates only after the handshake, which the server never does, so there
    // a client never gets to offer one; a client without one is served either way.
    void client_certificates_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("offer");
        QTest::addColumn<int>("result");
        QTest::newRow("TLS 1.2, certificate offered") << int(TLS1_2_VERSION) << true << -12;
        QTest::newRow("TLS 1.2, none") << int(TLS1_2_VERSION) << false << 0;
        QTest::newRow("TLS 1.3, not asked for") << int(TLS1_3_VERSION) << true << 0;
    }
    void client_certificates()
    {
        QFETCH(int, version);
        QFETCH(bool, offer);
        QFETCH(int, result);
        const QByteArray image = image_of(10);
        OtaHost host(m_ctx, image);
        const quint16 port = host.port();
        const QByteArray req = request(host.user, host.pass);
        TlsClientOptions o;
        o.max_version = version;
        if (offer) {
            o.client_cert_pem = m_client_cert;
            o.client_key_pem = m_client_key;
        }
        const TlsClientResult r = in_background([&] { return tls_fetch(port, req, o); });
        QTRY_COMPARE(host.stopped(), 1);
        QCOMPARE(host.sessions.first().events.first(), QStringLiteral("start 0"));
        QCOMPARE(host.sessions.first().events.last(), QStringLiteral("stop %1").arg(result));
        QCOMPARE(r.received.endsWith(image), result == 0);
    }

    // Peers that stall or vanish cost one session with that step's code, within its limit,
    // and leave no thread or descriptor behind. A vanished peer must not raise SIGPIPE
    // (which would end this test program).
    void faults_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("limit_ms");
        QTest::newRow("handshake never starts") << "silent" << -12 << 400;
        QTest::newRow("handshake stops half way") << "half-hello" << -12 << 400;
        QTest::newRow("request never sent") << "no-request" << -7 << 400;
        QTest::newRow("stops reading") << "no-read" << -1 << 600;
        QTest::newRow("resets mid-transfer") << "reset" << -1 << 600;
    }
    void faults()
    {
        QFETCH(QString, peer);
        QFETCH(int, result);
        QFETCH(int, limit_ms);
        const int fds = open_descriptor_count();
        const int threads = thread_count();
        {
            // Large enough that loopback buffers cannot swallow it.
            const QByteArray image = image_of(peer == "no-read" || peer == "reset" ? 32 << 20 : 1000);
            OtaHost host(m_ctx, image);
            host.limits = {400, 400, 600};
            const quint16 port = host.port();
            const QByteArray req = request(host.user, host.pass);
            int held = -1;
            if (peer == "silent") {
                held = tcp_connect(port);
            } else if (peer == "half-hello") {
                held = tcp_connect(port);
                // A handshake record header announcing more bytes than ever come.
                const char part[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
                send(held, part, sizeof part, MSG_NOSIGNAL);
            } else if (peer == "no-request") {
                TlsClientOptions o;
                o.send_request = false;
                in_background([&] { return tls_fetch(port, req, o); });
            } else if (peer == "no-read") {
                TlsClientOptions o;
                o.receive_buffer = 4096;
                o.read_limit = 0; // holds the connection open below, reading nothing
                std::atomic<bool> stop{false};
                std::thread t([&] {
                    QuietPipe quiet;
                    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
                    const int fd = tcp_connect(port, 4096);
                    SSL *s = SSL_new(c);
                    SSL_set_fd(s, fd);
                    if (SSL_connect(s) == 1)
                        SSL_write(s, req.constData(), req.size());
                    while (!stop)
                        QThread::msleep(10);
                    SSL_free(s);
                    close(fd);
                    SSL_CTX_free(c);
                });
                QTRY_COMPARE_WITH_TIMEOUT(host.stopped(), 1, 15000);
                stop = true;
                t.join();
            } else if (peer == "reset") {
                TlsClientOptions o;
                o.read_limit = 100000;
                const TlsClientResult r = in_background([&] { return tls_fetch(port, req, o); });
                QVERIFY(r.received.size() >= 100000 - 16384);
            }
            QTRY_COMPARE_WITH_TIMEOUT(host.stopped(), 1, 15000);
            const OtaHost::Session &s = host.sessions.first();
            QCOMPARE(s.events.first(), QStringLiteral("start 0"));
            QCOMPARE(s.events.last(), QStringLiteral("stop %1").arg(result));
            const qint64 took = s.stopped_ms - s.started_ms;
            if (peer != "reset") {
                QVERIFY2(took >= limit_ms * 9 / 10, qPrintable(QString::number(took)));
                QVERIFY2(took < limit_ms + 10000, qPrintable(QString::number(took)));
            }
            if (held >= 0)
                close(held);
        }
        // At most as many: a thread of an earlier test may still have been on its way out
        // when the count was taken.
        QTRY_VERIFY2(thread_count() <= threads,
                     qPrintable(QString("%1 threads, %2 before").arg(thread_count()).arg(threads)));
        QTRY_COMPARE(open_descriptor_count(), fds);
    }

    // The stall limit holds each TLS record of the answer, counted from the end of the one
    // before, not any progress within it: a device that takes a little now and then is
    // ended by it, while one on a slow but steady link (a 16 KiB record in a fifth of the
    // limit) gets the whole image. The server's buffer is kept small, as on a slow link,
    // so the trickle shows as many small steps within each record.
    void stall_counts_whole_records_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<int>("result");
        // Progress every 300 ms, a record every 2.4 s.
        QTest::newRow("2 KiB every 300 ms") << 2048 << 300 << -1;
        QTest::newRow("4 KiB every 50 ms") << 4096 << 50 << 0;
    }
    void stall_counts_whole_records()
    {
        QFETCH(int, chunk);
        QFETCH(int, pause_ms);
        QFETCH(int, result);
        const QByteArray image = image_of(400 << 10);
        OtaHost host(m_ctx, image);
        host.limits = {2000, 2000, 1500};
        host.send_buffer = 4096;
        const quint16 port = host.port();
        const QByteArray req = request(host.user, host.pass);
        // Reads until the server ends the session, or until told to stop: a trickling
        // reader would still be reading what its own buffers hold long after that.
        std::atomic<bool> stop{false};
        QByteArray received;
        std::thread reader([&] {
            QuietPipe quiet;
            SSL_CTX *c = SSL_CTX_new(TLS_client_method());
            const int fd = tcp_connect(port, 4096);
            SSL *ssl = SSL_new(c);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1 && SSL_write(ssl, req.constData(), req.size()) > 0) {
                char buf[4096];
                int n;
                // The trickle takes bytes off the connection itself, below TLS, so each
                // read is that much progress for the server.
                while (!stop && (n = result == 0 ? SSL_read(ssl, buf, chunk)
                                                 : int(recv(fd, buf, size_t(chunk), 0))) > 0) {
                    received.append(buf, n);
                    QThread::msleep(ulong(pause_ms));
                }
            }
            SSL_free(ssl);
            close(fd);
            SSL_CTX_free(c);
        });
        QTRY_COMPARE_WITH_TIMEOUT(host.stopped(), 1, 30000);
        // A steady reader ends when the server closes; a trickling one would not for hours.
        stop = result != 0;
        reader.join();
        const OtaHost::Session &s = host.sessions.first();
        QCOMPARE(s.events.last(), QStringLiteral("stop %1").arg(result));
        if (result == 0)
            QVERIFY(received.endsWith(image));
    }

    // Sessions in a crowd take turns for their handshake. A device that has not sent its
    // first bytes yet takes no turn from the others, and a session whose turn does not
    // come within the handshake limit ends as a failed handshake.
    void gated_handshakes()
    {
        const QByteArray image = image_of(5000);
        OtaHost host(m_ctx, image);
        host.gate = std::make_shared<OtaHandshakeGate>(1);
        host.limits.handshake_ms = 500;
        const QByteArray req = request(host.user, host.pass);
        const quint16 port = host.port();
        TlsClientOptions o;
        o.trust_pem = m_cert;

        const int silent = tcp_connect(port);
        QTRY_COMPARE(host.sessions.size(), 1);
        TlsClientResult r = in_background([&] { return tls_fetch(port, req, o); });
        QVERIFY2(r.handshake, qPrintable(r.error));
        QVERIFY(r.received.endsWith(image));

        // The only turn held elsewhere.
        OtaSessionControl holder;
        QVERIFY(host.gate->acquire(holder, QDeadlineTimer(0)));
        r = in_background([&] { return tls_fetch(port, req, o); });
        QVERIFY(!r.handshake);
        QTRY_COMPARE(host.stopped(), 3);
        QCOMPARE(host.sessions[2].events, (QStringList{"start 0", "stop -12"}));
        host.gate->release();
        close(silent);
    }

    // The window closing: sessions blocked in every step end at once when interrupted.
    void interrupted_sessions_end()
    {
        const int fds = open_descriptor_count();
        const int threads = thread_count();
        {
            OtaHost host(m_ctx, image_of(1000));
            const quint16 port = host.port();
            const int a = tcp_connect(port); // stuck in the handshake
            const int b = tcp_connect(port);
            QTRY_COMPARE(host.sessions.size(), 2);
            QTRY_COMPARE(sessions_waiting_in_poll(), 2);
            QElapsedTimer t;
            t.start();
            host.end_all();
            QVERIFY(t.elapsed() < 5000); // the limits are the default 10 s
            QTRY_COMPARE(host.stopped(), 2);
            for (const OtaHost::Session &s : host.sessions)
                QCOMPARE(s.events, (QStringList{"start 0", "stop -12"}));
            close(a);
            close(b);
        }
        // At most as many: a thread of an earlier test may still have been on its way out
        // when the count was taken.
        QTRY_VERIFY2(thread_count() <= threads,
                     qPrintable(QString("%1 threads, %2 before").arg(thread_count()).arg(threads)));
        QTRY_COMPARE(open_descriptor_count(), fds);
    }

    // A descriptor that cannot be taken over: the session still reports start and -12,
    // and the stop report names the session.
    void descriptor_not_taken_over()
    {
        QOtaClient client(-1);
        client.set_session_id(7);
        QSignalSpy start(&client, &QOtaClient::do_ota_start_ack);
        QSignalSpy stop(&client, &QOtaClient::do_ota_stop_ack);
        QSignalSpy finished(&client, &QOtaClient::finished);
        client.on_ota_start(SSL_new(m_ctx), QString(), QStringLiteral("f"), QStringLiteral("u"),
                            QByteArrayLiteral("p"), -1, nullptr, 0);
        QCOMPARE(start.count(), 1);
        QCOMPARE(stop.count(), 1);
        QCOMPARE(stop.first().at(1).toInt(), -12);
        QCOMPARE(stop.first().at(2).toULongLong(), quint64(7));
        QCOMPARE(finished.count(), 1);
    }

    void gmt_dates()
    {
        const QRegularExpression shape(
            QStringLiteral("^[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT$"));
        QVERIFY(shape.match(current_gmt_date()).hasMatch());
        QTemporaryFile f;
        QVERIFY(f.open());
        const QDateTime when(QDate(2026, 1, 2), QTime(9, 5, 3), Qt::UTC);
        QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
        QCOMPARE(file_gmt_date(f.fileName()), QStringLiteral("Fri, 02 Jan 2026 09:05:03 GMT"));
    }
};

QTEST_MAIN(TestOtaSession)
#include "tst_ota_session.moc"
