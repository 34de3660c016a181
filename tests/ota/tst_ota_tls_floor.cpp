// The oldest TLS version the OTA server accepts: the [tls] min_version setting, gxtool
// creds --tls-min, and the server context it yields, tried by the openssl command line's
// own client at each protocol version.
#include "ota_engine.h"
#include "ota_settings.h"
#include "ota_tls.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// Settings text as gxtool creds writes it, with [tls] min_version replaced by `floor`
// (the whole section left out when `floor` is null).
QByteArray settings_text(const QByteArray &cert, const QByteArray &key, const char *floor)
{
    // Builds credentials and passes them through the same seal and text functions the tests check.
    // An empty array means a step failed, so the [tls] part is swapped only in text that was
    // really produced.
    OtaCredentials values;
    values.certificate = cert;
    values.private_key = key;
    values.user = "device";
    values.password = "s3cret-pass-1234";
    OtaSettings s;
    if (!ota_credentials_seal(values, QByteArray(32, '\x33'), &s))
        return QByteArray();
    QByteArray text = ota_settings_text(s);
    // The leading newline makes the match a section header at the start of a line. Cutting at tls
    // + 1 keeps that newline, so the text before it still ends in a whole line. Whatever follows
    // the header goes too, so this relies on [tls] being the last section.
    const int tls = text.indexOf("\n[tls]\n");
    if (tls < 0)
        return QByteArray();
    text.truncate(tls + 1);
    // A null pointer and an empty string differ here: null leaves the section out, while "" yields
    // the entry "min_version=" with nothing after it, which the tests expect to be rejected.
    if (floor)
        text += QByteArray("[tls]\nmin_version=") + floor + '\n';
    return text;
}

// Takes the text through a real file, because the reader wants a path. Returns the reader's
// status, or -100 when the file could not be written in full. The directory goes away on return.
int read_settings(const QByteArray &text, OtaSettings *s, QString *bad)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("flashpost-ota.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return -100;
    // Closing flushes QFile's buffer. The reader opens the file by name, so without this it could
    // see a short or empty file.
    f.close();
    return ota_settings_read(path, s, bad);
}

// One TLS server connection on 127.0.0.1, run in its own thread: the handshake, then a
// line for the client to show, then the close.
class OneShotServer
{
public:
    // On any failure the constructor returns with port() still 0 and no thread running, so a
    // caller must check the port before starting a client. The context is borrowed: it has to stay
    // valid while the thread runs.
    explicit OneShotServer(SSL_CTX *ctx) : m_ctx(ctx)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address was zeroed, so it asks for port 0 and the kernel picks a free one, which
        // getsockname then reads back. Listening begins before the thread starts, so a client that
        // connects before accept is reached waits in the queue instead of being refused.
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            listen(m_listener, 1) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutdown, join and close must stay in this order. Closing the listener while the thread may
    // still be in accept would free its descriptor number for reuse by something else in the
    // process.
    ~OneShotServer()
    {
        // Wakes an accept that no client came to (a test that stopped early).
        if (m_listener >= 0)
            shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }
    quint16 port() const { return m_port; }
    // After the client has finished: the version agreed on, 0 when the handshake failed.
    int agreed_version()
    {
        // The join is what makes reading m_version sound without a lock, as the thread has ended
        // by then. It blocks until serve() returns, so calling it before a client has connected
        // would wait in accept. A second call skips the join.
        if (m_thread.joinable())
            m_thread.join();
        return m_version;
    }

private:
    // Runs on the server thread and handles a single connection. m_version is set after a
    // completed handshake and otherwise keeps its 0, which is how a refusal is reported.
    void serve()
    {
        const int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        SSL *ssl = SSL_new(m_ctx);
        if (ssl && ssl_attach_socket(ssl, fd) && SSL_accept(ssl) == 1) {
            m_version = SSL_version(ssl);
            static const char line[] = "floor test: served\n";
            // The size less one leaves out the string's terminating zero.
            SSL_write(ssl, line, int(sizeof line - 1));
            // Sends the TLS close notice, so the client sees a proper end of the session rather
            // than a cut connection. The handshake test also checks the client's exit code.
            SSL_shutdown(ssl);
        }
        // Also reached when SSL_new gave null or the handshake failed; SSL_free accepts null, so
        // one path cleans up after each outcome.
        SSL_free(ssl);
        close(fd);
    }

    SSL_CTX *m_ctx;
    int m_listener = -1;
    quint16 m_port = 0;
    int m_version = 0;
    std::thread m_thread;
};

} // namespace

// Qt Test runs initTestCase first, so the certificate and key made there are shared by the later
// tests. A slot ending in _data fills the table for the slot of the same name, which then runs
// once per row.
class TestOtaTlsFloor : public QObject
{
    Q_OBJECT

    QByteArray m_cert;
    QByteArray m_key;
    int m_default_level = -1; // a fresh context's security level on this system

private slots:
    void initTestCase()
    {
        init_openssl();
        QCOMPARE(make_self_signed({0x7f000001}, {QStringLiteral("localhost")}, 2, &m_cert, &m_key), 0);
        SSL_CTX *fresh = create_context();
        QVERIFY(fresh);
        m_default_level = SSL_CTX_get_security_level(fresh);
        SSL_CTX_free(fresh);
        // handshake() tells a lowered context from an untouched one by level 0 against this
        // default. If the default were 0 as well, that check would prove nothing.
        QVERIFY(m_default_level > 0);
    }

    void setting_data()
    {
        QTest::addColumn<QByteArray>("line"); // null: no [tls] section
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("version");
        QTest::newRow("absent") << QByteArray() << 0 << TLS1_2_VERSION;
        QTest::newRow("1.0") << QByteArray("1.0") << 0 << TLS1_VERSION;
        QTest::newRow("1.1") << QByteArray("1.1") << 0 << TLS1_1_VERSION;
        QTest::newRow("1.2") << QByteArray("1.2") << 0 << TLS1_2_VERSION;
        QTest::newRow("1.3 with spaces") << QByteArray(" 1.3 ") << 0 << TLS1_3_VERSION;
        QTest::newRow("1.4") << QByteArray("1.4") << int(OTA_SETTINGS_BAD_ENTRY) << 0;
        QTest::newRow("the protocol's own name") << QByteArray("TLSv1.2") << int(OTA_SETTINGS_BAD_ENTRY) << 0;
        QTest::newRow("a bare 1") << QByteArray("1") << int(OTA_SETTINGS_BAD_ENTRY) << 0;
        QTest::newRow("SSL 3.0") << QByteArray("3.0") << int(OTA_SETTINGS_BAD_ENTRY) << 0;
        // QByteArray("") is empty but not null, so this row writes an entry without a value,
        // unlike "absent", which writes no section.
        QTest::newRow("empty") << QByteArray("") << int(OTA_SETTINGS_BAD_ENTRY) << 0;
    }
    void setting()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, status);
        QFETCH(int, version);
        // The null test is needed because constData() of a null array still returns a valid
        // pointer to an empty string, which would turn "absent" into the "empty" case.
        const QByteArray text = settings_text(m_cert, m_key, line.isNull() ? nullptr : line.constData());
        QVERIFY(!text.isEmpty());
        OtaSettings s;
        QString bad;
        QCOMPARE(read_settings(text, &s, &bad), status);
        if (status != 0) {
            // A refused value must be reported by section and key, so the user can find the entry
            // to correct.
            QCOMPARE(bad, QStringLiteral("tls/min_version"));
            return;
        }
        QCOMPARE(s.tls_min_version, version);
        // What is read is written back the same way.
        OtaSettings again;
        QCOMPARE(read_settings(ota_settings_text(s), &again, nullptr), 0);
        QCOMPARE(again.tls_min_version, version);
    }

    void writer_refuses_unknown_version()
    {
        QTemporaryDir dir;
        OtaSettings s;
        s.tls_min_version = 0x0300; // SSL 3.0
        QString error;
        QCOMPARE(ota_settings_write(dir.filePath(QStringLiteral("s.ini")), s, &error),
                 int(OTA_SETTINGS_WRITE));
        QVERIFY2(error.contains(QStringLiteral("1.0, 1.1, 1.2 or 1.3")), qPrintable(error));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("s.ini"))));
    }

    void creds_option_data()
    {
        QTest::addColumn<QStringList>("option");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("text"); // in standard output or error
        QTest::newRow("not given") << QStringList() << 0 << TLS1_2_VERSION << QByteArray("settings:");
        QTest::newRow("1.0") << QStringList{"--tls-min", "1.0"} << 0 << TLS1_VERSION
                             << QByteArray("TLS minimum: 1.0");
        // This row uses the joined --tls-min=1.3 form and the 1.0 row the two-argument form, so
        // both spellings are covered.
        QTest::newRow("1.3") << QStringList{"--tls-min=1.3"} << 0 << TLS1_3_VERSION
                             << QByteArray("settings:");
        QTest::newRow("2.0") << QStringList{"--tls-min", "2.0"} << 2 << 0
                             << QByteArray("--tls-min wants 1.0, 1.1, 1.2 or 1.3");
    }
    void creds_option()
    {
        QFETCH(QStringList, option);
        QFETCH(int, status);
        QFETCH(int, version);
        QFETCH(QByteArray, text);
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("flashpost-ota.ini"));
        QProcess p;
        p.start(QStringLiteral(GXTOOL_PROGRAM),
                QStringList{"creds", "--out", out, "--self-signed", "--random-user", "--random-password"} +
                    option);
        QVERIFY(p.waitForFinished(60000));
        const QByteArray output = p.readAllStandardOutput() + p.readAllStandardError();
        // QVERIFY2 rather than QCOMPARE, so that a wrong exit code shows what the tool printed.
        QVERIFY2(p.exitCode() == status, output.constData());
        QVERIFY2(output.contains(text), output.constData());
        if (status != 0) {
            QVERIFY(!QFileInfo::exists(out));
            return;
        }
        // The notice must appear exactly when the floor is below 1.2. The constants rise with the
        // version: 1.0 is 0x0301 and 1.2 is 0x0303, so the 1.0 row expects it, while the default
        // and 1.3 rows expect none.
        QVERIFY2(output.contains("TLS minimum:") == (version < TLS1_2_VERSION), output.constData());
        OtaSettings s;
        QCOMPARE(ota_settings_read(out, &s, nullptr), 0);
        QCOMPARE(s.tls_min_version, version);
    }

    void null_context()
    {
        // The old text shows that the note is cleared even when the call fails.
        QString note = QStringLiteral("stale");
        QVERIFY(!ota_apply_tls_floor(nullptr, OtaSettings(), &note));
        QVERIFY(note.isEmpty());
    }

    // The same through the engine the window and gxtool serve run, from a settings file:
    // the floor reaches the server it starts, a device at that version gets its image, and
    // the start says so exactly when the floor is lowered.
    void through_the_engine_data()
    {
        QTest::addColumn<QByteArray>("floor"); // null: no [tls] section
        QTest::addColumn<bool>("served");
        QTest::newRow("default refuses TLS 1.0") << QByteArray() << false;
        QTest::newRow("1.0 serves TLS 1.0") << QByteArray("1.0") << true;
    }
    void through_the_engine()
    {
        QFETCH(QByteArray, floor);
        QFETCH(bool, served);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("flashpost-ota.ini"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(settings_text(m_cert, m_key, floor.isNull() ? nullptr : floor.constData()));
        f.close();

        OtaEngine engine;
        QStringList log;
        // Connected before loading and starting, so that a message sent during either call is
        // caught in the log.
        connect(&engine, &OtaEngine::message, [&](const QString &text) { log << text; });
        QCOMPARE(engine.load_settings(path), int(OtaEngine::SETTINGS_OK));
        const quint16 port = free_port();
        const QByteArray image(3000, 'i');
        QCOMPARE(engine.start_image(image, QStringLiteral("firmware.gxf"),
                                    QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port,
                                    QHostAddress::LocalHost),
                 int(OtaEngine::START_OK));
        const QStringList notes = log.filter(QStringLiteral("TLS floor lowered to 1.0 for older devices"));
        QCOMPARE(notes.size(), served ? 1 : 0);

        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // With -ign_eof the client keeps reading after its input ends. Without it, closing the
        // write channel below would make it quit before the response came.
        p.start(QStringLiteral(OPENSSL_PROGRAM),
                {QStringLiteral("s_client"), QStringLiteral("-connect"),
                 QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-tls1"), QStringLiteral("-cipher"),
                 QStringLiteral("DEFAULT:@SECLEVEL=0"), QStringLiteral("-ign_eof")});
        QVERIFY(p.waitForStarted(10000));
        // The two header values are the user and password from settings_text() in base64, "device"
        // becoming "ZGV2aWNl". They must be changed together with the values there, or the image
        // would no longer be served.
        p.write("GET /firmware.gxf HTTP/1.0\r\nmalloc: " + QByteArray("device").toBase64() +
                "\r\nfree: " + QByteArray("s3cret-pass-1234").toBase64() + "\r\n\r\n");
        p.closeWriteChannel();
        // The engine answers from this thread's event loop.
        QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, 30000);
        const QByteArray output = p.readAll();
        QVERIFY2(output.contains("HTTP/1.0 200 OK\r\n") == served, output.constData());
        // The 3000 bytes must appear in one unbroken run, so a truncated image fails the row that
        // expects service.
        QCOMPARE(output.contains(image), served);
        if (served)
            QVERIFY2(output.contains("Protocol  : TLSv1\n"), output.constData());
    }

    // The server context from the settings, and `openssl s_client` forced to one version.
    // The client runs at security level 0 itself, so any refusal is the server's.
    void handshake_data()
    {
        QTest::addColumn<QByteArray>("floor"); // null: no [tls] section
        QTest::addColumn<QString>("client");   // s_client's version option
        QTest::addColumn<int>("agreed");       // 0: refused
        QTest::newRow("default refuses TLS 1.0") << QByteArray() << "-tls1" << 0;
        QTest::newRow("default refuses TLS 1.1") << QByteArray() << "-tls1_1" << 0;
        QTest::newRow("default serves TLS 1.2") << QByteArray() << "-tls1_2" << TLS1_2_VERSION;
        QTest::newRow("1.2 refuses TLS 1.0") << QByteArray("1.2") << "-tls1" << 0;
        QTest::newRow("1.0 serves TLS 1.0") << QByteArray("1.0") << "-tls1" << TLS1_VERSION;
        QTest::newRow("1.0 serves TLS 1.1") << QByteArray("1.0") << "-tls1_1" << TLS1_1_VERSION;
        // A floor is a lower bound and does not pin the version: with 1.0 set, a client offering
        // 1.3 still gets 1.3.
        QTest::newRow("1.0 serves TLS 1.3") << QByteArray("1.0") << "-tls1_3" << TLS1_3_VERSION;
        QTest::newRow("1.1 refuses TLS 1.0") << QByteArray("1.1") << "-tls1" << 0;
        QTest::newRow("1.1 serves TLS 1.1") << QByteArray("1.1") << "-tls1_1" << TLS1_1_VERSION;
        QTest::newRow("1.3 refuses TLS 1.2") << QByteArray("1.3") << "-tls1_2" << 0;
        QTest::newRow("1.3 serves TLS 1.3") << QByteArray("1.3") << "-tls1_3" << TLS1_3_VERSION;
    }
    void handshake()
    {
        QFETCH(QByteArray, floor);
        QFETCH(QString, client);
        QFETCH(int, agreed);
        OtaSettings s;
        QCOMPARE(read_settings(settings_text(m_cert, m_key, floor.isNull() ? nullptr : floor.constData()), &s,
                               nullptr),
                 0);
        OtaCredentials values;
        QCOMPARE(ota_credentials_open(s, &values, nullptr), int(OTA_SETTINGS_OK));
        const QByteArray &cert = values.certificate;
        const QByteArray key = values.private_key.view();

        SSL_CTX *ctx = create_context();
        QVERIFY(ctx);
        // Starts with old text so that the isEmpty() check below proves the note was cleared when
        // nothing was lowered.
        QString note = QStringLiteral("stale");
        QVERIFY(ota_apply_tls_floor(ctx, s, &note));
        configure_context(ctx, reinterpret_cast<const unsigned char *>(cert.constData()), cert.size(),
                          reinterpret_cast<const unsigned char *>(key.constData()), key.size());
        // Lowered only as far as the version needs, and said so exactly then.
        const bool lowered = s.tls_min_version < TLS1_2_VERSION;
        // Read after configure_context, so a change of level made there would show too. A floor of
        // 1.0 or 1.1 expects level 0; 1.2 or 1.3 expects the level a fresh context had.
        QCOMPARE(SSL_CTX_get_security_level(ctx), lowered ? 0 : m_default_level);
        QCOMPARE(note.isEmpty(), !lowered);
        if (lowered)
            QVERIFY2(note.contains(ota_tls_version_name(s.tls_min_version)), qPrintable(note));

        // -1 is neither a refusal (0) nor a version, so it cannot pass for a result.
        int agreed_here = -1;
        QByteArray output;
        {
            // The inner block ends the server, and with it the thread using ctx, before the
            // context is freed below.
            OneShotServer server(ctx);
            QVERIFY(server.port() != 0);
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral(OPENSSL_PROGRAM),
                    {QStringLiteral("s_client"), QStringLiteral("-connect"),
                     QStringLiteral("127.0.0.1:%1").arg(server.port()), client, QStringLiteral("-cipher"),
                     QStringLiteral("DEFAULT:@SECLEVEL=0"), QStringLiteral("-ign_eof")});
            QVERIFY(p.waitForStarted(10000));
            p.closeWriteChannel();
            // Blocking is fine here because the server answers from its own thread. The engine
            // test has to keep its event loop running instead.
            QVERIFY(p.waitForFinished(30000));
            output = p.readAll();
            // Asked for once the client has exited.
            agreed_here = server.agreed_version();
            QCOMPARE(p.exitCode() == 0, agreed != 0);
        }
        SSL_CTX_free(ctx);
        QVERIFY2(agreed_here == agreed, output.constData());
        // Checks the client's side as well: the version comes from the server, while this line
        // shows that data really crossed the agreed connection.
        QCOMPARE(output.contains("floor test: served"), agreed != 0);
    }
};

// Supplies a main() with a QCoreApplication, which gives the engine and QProcess an event loop
// without needing a display. The .moc include follows because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(TestOtaTlsFloor)
#include "tst_ota_tls_floor.moc"
