// The nginx export (gxtool serve --export-nginx): the files it writes, the exports it
// refuses, and the exported configuration run by the real nginx on 127.0.0.1 against a
// real TLS client.
#include "programrun.h"
#include "skip_or_fail.h"
#include "nginx_export.h"

#include "../ota/tls_client.h"

#include "firmware.h"
#include "ota_settings.h"
#include "selfsigned.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One name stands for three things: the container in the test folder, the plain image in the
// export folder and the target devices request. The export keeps the container's file name, so a
// single constant serves for all of them.
const char kContainerName[] = "sample-firmware.gxf";
// The password's Base64 holds '+' and '/', the user name's is mixed case, so a map that
// ignores case or reads '+' as a regular-expression operator lets a wrong value in.
const QByteArray kUser = "Field-Tech";
// "Fw~" encodes to "Rnd+" and "~~u" to "fn51", so the encoded value has "d+f" across its first two
// groups. The row "password read as a pattern" replaces just that with "ddf". Another password
// must keep "d+f" in its encoding, or that row would send the right value and be served.
const QByteArray kPass = "Fw~~~upd>?pass";

// A file that cannot be examined gives -1, which equals no mode, so a missing file fails a
// comparison. The mask keeps the set-id and sticky bits: an expected 0600 also says that none of
// these are set.
int file_mode(const QString &path)
{
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A file that cannot be opened reads like an empty one. Where that would let a check pass for
// nothing, the caller has to test for emptiness first, as initTestCase does for the sample image.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A short write counts as a failure. Truncating matters because export_refuses writes its altered
// settings again for each row, and nothing of a longer earlier text may stay behind.
bool write_all(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Settings as gxtool creds makes them, with a self-signed certificate for 127.0.0.1.
bool make_settings(const QString &path, int tls_min_version, QByteArray *cert_pem)
{
    QByteArray cert, key;
    if (make_self_signed({0x7f000001}, {QStringLiteral("localhost")}, 2, &cert, &key) != 0)
        return false;
    OtaCredentials values;
    values.certificate = cert;
    values.private_key = key;
    values.user = kUser;
    values.password = kPass;
    OtaSettings s;
    // The floor is the caller's choice: ota_tls_default_min_version for the main export,
    // TLS1_VERSION for the lowered one. The credentials are the same in both, and each call makes
    // a certificate of its own.
    s.tls_min_version = tls_min_version;
    *cert_pem = cert;
    // The settings are written only once sealing has succeeded. The certificate is handed out
    // before that, so a caller may use it only when the result is true.
    return ota_credentials_seal(values, QByteArray(32, '\x5a'), &s) &&
           ota_settings_write(path, s, nullptr) == 0;
}

// gxtool serve --export-nginx as a user or a script runs it.
ProgramRun export_command(const QString &dir, const QString &container, const QString &settings, int port)
{
    // The port is an int and not a quint16 so that 65536 reaches the command line as typed; a
    // 16-bit type would turn it into 0 and the out-of-range row would test something else.
    return run_program(QStringLiteral(GXTOOL_PROGRAM),
                       {QStringLiteral("serve"), QStringLiteral("--export-nginx"), dir,
                        QStringLiteral("--port"), QString::number(port), QStringLiteral("--settings"),
                        settings, container});
}

} // namespace

// Exercises the export at three levels: the files written, the inputs refused, and nginx answering
// real TLS clients. initTestCase makes two settings files, exports each with the command and
// starts one nginx for both; the tests then share these and leave them unchanged. The tests of
// files and refusals need no nginx, so its absence or failure is kept as text and acted on only by
// the tests that connect to it.
class TestNginxExport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_container; // the sample container, under the name devices ask for
    // The plain image the container was made from. Both the exported file and the body nginx sends
    // are compared with it.
    QByteArray m_image;
    QString m_settings;
    // The certificate of the default-floor settings only. It is compared with the exported file
    // and is what the client in nginx_serves trusts; the lowered export has a different one.
    QByteArray m_cert;
    QString m_nginx_program;
    // Started once by start_nginx and left running for all tests until cleanupTestCase stops it.
    QProcess m_nginx;
    quint16 m_port = 0;       // the export of settings with the default TLS floor
    quint16 m_port_tls10 = 0; // the export of settings with [tls] min_version=1.0
    QString m_nginx_absent;   // why nginx cannot be run here, when it cannot
    // Set only when nginx was found. The tests look at m_nginx_absent first, and when both strings
    // are empty nginx accepts connections.
    QString m_nginx_failure;  // why nginx is not serving the exports, when it is not

    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Looks in the default-floor export only; the lowered one is in a folder of its own,
    // "export-tls10".
    QString exported(const char *name) const { return path(QStringLiteral("export/")) + QLatin1String(name); }

    // Builds a raw request in which the "malloc" header carries the user and "free" the password.
    // Callers pass them already in Base64, so a row can alter the encoded text itself. A null
    // value leaves its header out, while an empty but non-null one would send the header without a
    // value.
    QByteArray request(const QByteArray &target, const QByteArray &user_b64, const QByteArray &pass_b64,
                       const QByteArray &method = "GET") const
    {
        QByteArray r = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!user_b64.isNull())
            r += "malloc: " + user_b64 + "\r\n";
        if (!pass_b64.isNull())
            r += "free: " + pass_b64 + "\r\n";
        return r + "\r\n";
    }

    // nginx on 127.0.0.1 with its own prefix, running two exported configurations side by
    // side in one http context, as a site serving two fleets would. Each export listens on
    // every address of its port, as a site wants; the test's copies bind the loopback
    // address only and are otherwise the exported text byte for byte.
    QString start_nginx(const QList<QPair<QString, quint16>> &exports)
    {
        const QString prefix = path(QStringLiteral("nginx"));
        if (!QDir().mkpath(prefix))
            return QStringLiteral("cannot make the nginx prefix");
        QByteArray includes;
        for (const auto &e : exports) {
            QByteArray config =
                read_all(e.first + QLatin1Char('/') + QLatin1String(nginx_export_config_name));
            // The line breaks and the indent are part of the text searched for, so only a whole
            // line matches. It must occur exactly once: with none, the copy would still listen on
            // every address, and with several, the replacement would change more than the one line
            // meant.
            const QByteArray listen = "\n    listen " + QByteArray::number(e.second) + " ssl;\n";
            if (config.count(listen) != 1)
                return QStringLiteral("the exported configuration has no single listen line for the port");
            config.replace(listen, "\n    listen 127.0.0.1:" + QByteArray::number(e.second) + " ssl;\n");
            // The port tells the two copies apart, which is one reason why the two exports must
            // not share a port.
            const QString loopback = prefix + QStringLiteral("/ota-loopback-%1.conf").arg(e.second);
            if (!write_all(loopback, config))
                return QStringLiteral("cannot write the nginx configuration");
            includes += "    include " + QFile::encodeName(loopback) + ";\n";
        }
        const QByteArray p = QFile::encodeName(prefix);
        // With "daemon off" nginx stays the direct child of this test, so the state and the
        // signals of m_nginx concern the real server. The pid file, the logs and the temporary
        // folders are moved under the prefix because the built-in places are often not writable
        // for an ordinary user.
        const QByteArray main_config = "daemon off;\n"
                                       "worker_processes 1;\n"
                                       "pid " +
                                       p +
                                       "/nginx.pid;\n"
                                       "error_log " +
                                       p +
                                       "/error.log info;\n"
                                       "events { worker_connections 64; }\n"
                                       "http {\n"
                                       "    access_log " +
                                       p +
                                       "/access.log;\n"
                                       "    client_body_temp_path " +
                                       p +
                                       "/body;\n"
                                       "    proxy_temp_path " +
                                       p +
                                       "/proxy;\n"
                                       "    fastcgi_temp_path " +
                                       p +
                                       "/fastcgi;\n"
                                       "    uwsgi_temp_path " +
                                       p +
                                       "/uwsgi;\n"
                                       "    scgi_temp_path " +
                                       p + "/scgi;\n" + includes + "}\n";
        if (!write_all(prefix + QStringLiteral("/nginx.conf"), main_config))
            return QStringLiteral("cannot write the nginx configuration");
        // "-e" names the error log for the time before the configuration is read; without it nginx
        // would first try its built-in log path.
        const QStringList args{QStringLiteral("-p"), prefix + QLatin1Char('/'),
                               QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf"),
                               QStringLiteral("-e"), prefix + QStringLiteral("/error.log")};
        // The dry run gives the reason for a bad configuration before anything is started. "-t"
        // goes on a copy of the arguments, since the real start below uses them without it.
        const ProgramRun check = run_program(m_nginx_program, QStringList(args) << QStringLiteral("-t"));
        if (check.status != 0)
            return QStringLiteral("nginx -t refused the configuration: ") +
                   QString::fromLocal8Bit(check.err + read_all(prefix + QStringLiteral("/error.log")));
        // Nothing here reads nginx's output, so it goes straight to the test's own instead of
        // collecting in QProcess.
        m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        m_nginx.start(m_nginx_program, args);
        if (!m_nginx.waitForStarted(10000))
            return QStringLiteral("nginx did not start: ") + m_nginx.errorString();
        // Tries up to 200 times with 50 ms between, so about 10 s. A plain TCP connection is
        // enough to show that nginx listens; it is closed at once without a handshake.
        for (int i = 0; i < 200; ++i) {
            const int fd = tcp_connect(exports.last().second);
            if (fd >= 0) {
                close(fd);
                return QString();
            }
            // An nginx that has exited, for instance because its port was taken, ends the wait
            // early and its error log becomes the reason. The qWait below runs the event loop,
            // through which QProcess notices the exit.
            if (m_nginx.state() != QProcess::Running)
                break;
            QTest::qWait(50);
        }
        return QStringLiteral("nginx does not listen: ") +
               QString::fromLocal8Bit(read_all(prefix + QStringLiteral("/error.log")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Run as root, nginx's workers read the image as an unprivileged user: they must be
        // able to reach it, as in a real deployment.
        QVERIFY(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                        QFile::ReadGroup | QFile::ExeGroup |
                                                        QFile::ReadOther | QFile::ExeOther));
        m_container = path(QLatin1String(kContainerName));
        QVERIFY(QFile::copy(QStringLiteral(SAMPLE_CONTAINER), m_container));
        m_image = read_all(QStringLiteral(SAMPLE_IMAGE));
        // An empty image would make later checks worthless: nginx_tls_floor searches the output
        // for the image's first bytes, and an empty text is found in any output.
        QVERIFY(!m_image.isEmpty());
        m_settings = path(QStringLiteral("flashpost-ota.ini"));
        QVERIFY(make_settings(m_settings, ota_tls_default_min_version, &m_cert));

        // Exported by the command, as users make them.
        m_port = free_port();
        const QString dir = path(QStringLiteral("export"));
        const ProgramRun made = export_command(dir, m_container, m_settings, m_port);
        // This one failure is a skip, any other falls through to the check below. Skipping in
        // initTestCase leaves out all tests of the class.
        if (made.status != 0 && made.err.contains(firmware_result_text(FW_ERR_DECODE)))
            QSKIP("this build carries a maker's key, not the sample key the sample container is signed with");
        QVERIFY2(made.status == 0, made.err.constData());
        // Compared in full, with the line end, so scripts can rely on this exact output.
        QCOMPARE(made.out, "exported to " + QFile::encodeName(dir) + '\n');
        QVERIFY2(made.err.isEmpty(), made.err.constData());

        QByteArray cert_tls10;
        QVERIFY(make_settings(path(QStringLiteral("tls10.ini")), TLS1_VERSION, &cert_tls10));
        do
            m_port_tls10 = free_port();
        while (m_port_tls10 == m_port);
        const ProgramRun made_tls10 = export_command(path(QStringLiteral("export-tls10")), m_container,
                                                     path(QStringLiteral("tls10.ini")), m_port_tls10);
        QVERIFY2(made_tls10.status == 0, made_tls10.err.constData());

        // The PATH is searched first, then the sbin folders, which an ordinary user's PATH often
        // leaves out.
        m_nginx_program = QStandardPaths::findExecutable(QStringLiteral("nginx"));
        if (m_nginx_program.isEmpty())
            m_nginx_program = QStandardPaths::findExecutable(
                QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
        // Only a missing nginx is a reason to skip; an export it will not run is a failure.
        if (m_nginx_program.isEmpty())
            m_nginx_absent =
                QStringLiteral("nginx is not installed (Debian package nginx; scripts/deps installs it)");
        else
            m_nginx_failure = start_nginx({{path(QStringLiteral("export")), m_port},
                                           {path(QStringLiteral("export-tls10")), m_port_tls10}});
    }

    void cleanupTestCase()
    {
        // Also the way out when nginx was missing, refused its configuration or has already ended.
        if (m_nginx.state() == QProcess::NotRunning)
            return;
        // nginx gets 10 s to end on SIGTERM before it is killed. It has to be gone before m_dir
        // removes the folder that holds its logs and pid file.
        m_nginx.terminate();
        if (!m_nginx.waitForFinished(10000)) {
            m_nginx.kill();
            m_nginx.waitForFinished(5000);
        }
    }

    // The image byte for byte under the served name, the PEM pair, and the configuration;
    // what holds secrets is readable by its owner alone.
    void export_writes_the_files()
    {
        QCOMPARE(read_all(exported(kContainerName)), m_image);
        QCOMPARE(file_mode(exported(kContainerName)), 0644);
        QCOMPARE(read_all(exported(nginx_export_cert_name)), m_cert);
        QCOMPARE(file_mode(exported(nginx_export_cert_name)), 0644);
        QVERIFY(read_all(exported(nginx_export_key_name)).contains("PRIVATE KEY-----"));
        // Owner-only access does not hinder nginx: its master process reads the key and the
        // configuration before the workers take over. The image is read by the workers and
        // therefore needs 0644.
        QCOMPARE(file_mode(exported(nginx_export_key_name)), 0600);
        QCOMPARE(file_mode(exported(nginx_export_config_name)), 0600);
        // nginx sends the file's time as Last-Modified; the OTA sessions send the container's.
        QCOMPARE(QFileInfo(exported(kContainerName)).lastModified(), QFileInfo(m_container).lastModified());
        const QByteArray config = read_all(exported(nginx_export_config_name));
        // Rules out the plain text of both values; what devices send, and nginx has to compare, is
        // their Base64 form.
        QVERIFY(!config.contains(kUser) && !config.contains(kPass));
        // The default floor is TLS 1.2, so the cipher security level must stay untouched. Newer
        // OpenSSL needs it lowered only for TLS 1.0 and 1.1.
        QVERIFY(config.contains("ssl_protocols TLSv1.2 TLSv1.3;"));
        QVERIFY(!config.contains("SECLEVEL"));
    }

    // Exports that cannot work, refused with a one-line reason and nothing written: by the
    // function, and by the command, which says it on standard error with exit status 1 (2
    // where its command line is wrong already).
    void export_refuses_data()
    {
        QTest::addColumn<QString>("container"); // relative to the test folder
        QTest::addColumn<QString>("settings");  // relative to the test folder
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("reason"); // part of the one-line reason
        QTest::addColumn<int>("status");        // the command's exit status
        QTest::newRow("no settings file")
            << kContainerName << "none.ini" << 8443 << QByteArray("make one with: gxtool creds") << 1;
        QTest::newRow("damaged settings")
            << kContainerName << "damaged.ini" << 8443
            << QByteArray("entry credentials/password is missing or damaged") << 1;
        QTest::newRow("bad TLS floor") << kContainerName << "bad-floor.ini" << 8443
                                       << QByteArray("entry tls/min_version is missing or damaged") << 1;
        QTest::newRow("not a container")
            << "broken.gxf"
            << "flashpost-ota.ini" << 8443 << QByteArray(firmware_result_text(FW_ERR_TOO_SMALL)) << 1;
        // A space ends the target in an HTTP request line, so no device could ask for this name.
        QTest::newRow("name devices cannot ask for")
            << "my firmware.gxf"
            << "flashpost-ota.ini" << 8443 << QByteArray("rename the container") << 1;
        // One above the highest port, 65535. The command turns it down while reading its options,
        // hence status 2 and a wording of its own; the function called directly gives the reason
        // named here.
        QTest::newRow("port out of range")
            << kContainerName << "flashpost-ota.ini" << 65536 << QByteArray("not a port number") << 2;
    }
    void export_refuses()
    {
        QFETCH(QString, container);
        QFETCH(QString, settings);
        QFETCH(int, port);
        QFETCH(QByteArray, reason);
        QFETCH(int, status);
        // The altered files are made afresh for each row, so a single row can be run alone. Each
        // change is made on a copy because replace() works in place. Should the searched text be
        // absent, the copy stays valid, the export succeeds and the row fails, so a changed
        // settings format does not go unnoticed.
        QByteArray text = read_all(m_settings);
        QVERIFY(write_all(path(QStringLiteral("damaged.ini")),
                          QByteArray(text).replace("password=", "password=%%")));
        QVERIFY(write_all(path(QStringLiteral("bad-floor.ini")),
                          QByteArray(text).replace("min_version=1.2", "min_version=1.9")));
        QVERIFY(write_all(path(QStringLiteral("broken.gxf")), "not a container"));
        // QFile::copy does not overwrite an existing file, and an earlier row may have made this
        // one already.
        if (!QFileInfo::exists(path(QStringLiteral("my firmware.gxf"))))
            QVERIFY(QFile::copy(m_container, path(QStringLiteral("my firmware.gxf"))));
        const QString out = path(QStringLiteral("refused"));
        const QString config = out + QLatin1Char('/') + QLatin1String(nginx_export_config_name);
        std::string error;
        QCOMPARE(nginx_export(QFile::encodeName(out).toStdString(),
                              QFile::encodeName(path(container)).toStdString(),
                              QFile::encodeName(path(settings)).toStdString(), port, &error),
                 1);
        QVERIFY2(error.find(reason.constData()) != std::string::npos, error.c_str());
        QVERIFY(error.find('\n') == std::string::npos);
        QVERIFY(error.find(kUser.constData()) == std::string::npos &&
                error.find(kPass.constData()) == std::string::npos);
        // Checked before the command runs, so that a configuration found later can only come from
        // the command.
        QVERIFY(!QFileInfo::exists(config));

        const ProgramRun r = export_command(out, path(container), path(settings), port);
        QCOMPARE(r.status, status);
        QVERIFY2(r.out.isEmpty(), r.out.constData());
        // One line of its own; the container loader's console line may come before it.
        QList<QByteArray> said;
        for (const QByteArray &line : r.err.split('\n'))
            if (line.startsWith("gxtool serve: "))
                said << line;
        QCOMPARE(said.size(), 1);
        // With status 1 the command must pass on the function's reason word for word. With status
        // 2 the text is the command's own, so the row's reason applies to the function only.
        if (status == 1)
            QCOMPARE(said.first(), "gxtool serve: " + QByteArray::fromStdString(error));
        else
            QCOMPARE(said.first(), QByteArray("gxtool serve: --port wants a port number from 1 to 65535"));
        QVERIFY(!r.err.contains(kUser) && !r.err.contains(kPass));
        QVERIFY(!QFileInfo::exists(config));
    }

    void nginx_serves_data()
    {
        const QByteArray user = kUser.toBase64();
        const QByteArray pass = kPass.toBase64();
        const QByteArray file = QByteArray("/") + kContainerName;
        // Null and not just empty, which is what makes request() leave the header out.
        const QByteArray none; // header left out
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("served");
        QTest::newRow("right credentials") << request(file, user, pass) << true;
        QTest::newRow("HTTP/1.0 request")
            << QByteArray("GET " + file + " HTTP/1.0\r\nmalloc: " + user + "\r\nfree: " + pass + "\r\n\r\n")
            << true;
        // Only the last letter differs, so the encoded values part only near their end: "aA==" for
        // the right user, "ag==" for this one. A comparison that stops early would let it in.
        QTest::newRow("wrong user") << request(file, QByteArray("Field-Tecj").toBase64(), pass) << false;
        QTest::newRow("wrong password")
            << request(file, user, QByteArray("Fw~~~upd>?pasS").toBase64()) << false;
        QTest::newRow("user missing") << request(file, none, pass) << false;
        QTest::newRow("password missing") << request(file, user, none) << false;
        QTest::newRow("no credentials") << request(file, none, none) << false;
        QTest::newRow("user upper-cased") << request(file, user.toUpper(), pass) << false;
        QTest::newRow("user lower-cased") << request(file, user.toLower(), pass) << false;
        QTest::newRow("password upper-cased") << request(file, user, pass.toUpper()) << false;
        QTest::newRow("password lower-cased") << request(file, user, pass.toLower()) << false;
        // '+' taken as a regular-expression operator would admit "ddf" for "d+f".
        QTest::newRow("password read as a pattern")
            << request(file, user, QByteArray(pass).replace("d+f", "ddf")) << false;
        // Would be served if the two headers were joined and compared as one text, since the
        // joined text is the same.
        QTest::newRow("both values in one header") << request(file, user + pass, none) << false;
        QTest::newRow("another file") << request("/other.gxf", user, pass) << false;
        QTest::newRow("the name upper-cased") << request(file.toUpper(), user, pass) << false;
        QTest::newRow("a query string") << request(file + "?x=1", user, pass) << false;
        QTest::newRow("a folder part") << request("/dir" + file, user, pass) << false;
        // nginx resolves dot segments, merges doubled slashes and decodes percent signs before it
        // picks a location, so this row and the next two all come down to the served path. They
        // are refused only if the target is compared as the device sent it.
        QTest::newRow("a dot segment") << request("/dir/.." + file, user, pass) << false;
        QTest::newRow("a doubled slash") << request("/" + file, user, pass) << false;
        QTest::newRow("percent-encoded")
            << request(QByteArray(file).replace(".gxf", "%2Egxf"), user, pass) << false;
        // The key and the configuration lie in the same folder as the image, so serving that
        // folder as a whole would give them to anyone with the right credentials.
        QTest::newRow("the private key")
            << request(QByteArray("/") + nginx_export_key_name, user, pass) << false;
        QTest::newRow("the configuration")
            << request(QByteArray("/") + nginx_export_config_name, user, pass) << false;
        QTest::newRow("the folder") << request("/", user, pass) << false;
        QTest::newRow("HEAD") << request(file, user, pass, "HEAD") << false;
    }
    void nginx_serves()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, served);
        if (!m_nginx_absent.isEmpty())
            SKIP_OR_FAIL(qPrintable(m_nginx_absent));
        QVERIFY2(m_nginx_failure.isEmpty(), qPrintable(m_nginx_failure));
        TlsClientOptions options;
        options.trust_pem = m_cert; // the settings' certificate is the one nginx presents
        const TlsClientResult r = tls_fetch(m_port, request, options);
        // The handshake must succeed in the refused rows too. Otherwise a TLS failure, which also
        // leaves nothing received, would pass for a refusal.
        QVERIFY2(r.handshake, qPrintable(r.error));
        if (!served) {
            // 444: the connection closes without a status line, as the OTA sessions refuse.
            QVERIFY2(r.received.isEmpty(), r.received.left(200).constData());
            return;
        }
        const int end = r.received.indexOf("\r\n\r\n");
        QVERIFY2(end > 0, r.received.left(200).constData());
        const QByteArray header = r.received.left(end);
        // This holds for the HTTP/1.0 row as well: nginx states HTTP/1.1 in its status line
        // whatever version the request names.
        QVERIFY2(header.startsWith("HTTP/1.1 200 OK\r\n"), header.constData());
        QVERIFY2(header.contains("\r\nContent-Type: application/octet-stream\r\n"), header.constData());
        QVERIFY2(header.contains("\r\nContent-Length: " + QByteArray::number(m_image.size()) + "\r\n"),
                 header.constData());
        // No line end is asked for after "close": the header was cut before its final blank line,
        // so this may be its last field.
        QVERIFY2(header.contains("\r\nConnection: close"), header.constData());
        QCOMPARE(r.received.mid(end + 4), m_image);
    }

    // The settings' TLS floor carried into nginx: `openssl s_client` forced to one version
    // (and at security level 0 itself, so any refusal is nginx's).
    void nginx_tls_floor_data()
    {
        QTest::addColumn<bool>("lowered"); // the export of [tls] min_version=1.0
        QTest::addColumn<QString>("client");
        QTest::addColumn<bool>("served");
        QTest::newRow("default floor refuses TLS 1.0") << false << "-tls1" << false;
        QTest::newRow("default floor refuses TLS 1.1") << false << "-tls1_1" << false;
        QTest::newRow("default floor serves TLS 1.2") << false << "-tls1_2" << true;
        QTest::newRow("floor 1.0 serves TLS 1.0") << true << "-tls1" << true;
        QTest::newRow("floor 1.0 serves TLS 1.1") << true << "-tls1_1" << true;
    }
    void nginx_tls_floor()
    {
        QFETCH(bool, lowered);
        QFETCH(QString, client);
        QFETCH(bool, served);
        if (!m_nginx_absent.isEmpty())
            SKIP_OR_FAIL(qPrintable(m_nginx_absent));
        QVERIFY2(m_nginx_failure.isEmpty(), qPrintable(m_nginx_failure));
        ProgramOptions options;
        // The request goes to s_client on standard input, which ends right after it. "-ign_eof"
        // keeps the client connected until the server closes; without it the client could quit
        // before the answer arrives.
        options.input = request(QByteArray("/") + kContainerName, kUser.toBase64(), kPass.toBase64());
        options.limit_ms = 30000;
        const ProgramRun r = run_program(QStringLiteral(OPENSSL_PROGRAM),
                                         {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                          QStringLiteral("127.0.0.1:%1").arg(lowered ? m_port_tls10 : m_port),
                                          client, QStringLiteral("-cipher"),
                                          QStringLiteral("DEFAULT:@SECLEVEL=0"), QStringLiteral("-ign_eof")},
                                         options);
        // A refused handshake makes s_client exit with an error, which is the expected outcome in
        // some rows, so only a negative status is a failure here.
        QVERIFY2(r.status >= 0, r.err.constData());
        const QByteArray output = r.out + r.err;
        // Works in both directions: a served row must show the status line and the start of the
        // image, a refused one must show neither. s_client prints its own text around the answer,
        // so the output is searched and not compared as a whole.
        QVERIFY2(output.contains("HTTP/1.1 200 OK\r\n") == served, output.constData());
        QVERIFY2(output.contains(m_image.left(64)) == served, output.constData());
    }
};

// No display is needed, but QProcess and qWait rely on the application object and event loop this
// main sets up.
QTEST_GUILESS_MAIN(TestNginxExport)
#include "tst_nginx_export.moc"
