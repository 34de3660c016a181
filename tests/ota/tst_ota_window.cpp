// The OTA Upgrade tab of the window, end to end: Start/Stop, the README's curl line on the
// sample container, 200 downloads at once, peers that stall or vanish, closing the window
// while sessions run, and the start-up line when no settings file exists.
#include "widget.h"
#include "widget_test_access.h"

#include "adapters.h"
#include "delivery_rows.h"
#include "firmware.h"
#include "ota_settings.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

const QString ota_user = QStringLiteral("tech-7");
const QString ota_pass = QStringLiteral("Pz4-kq9Vw2-xLr8e");

QList<InterfaceDescription> one_test_interface()
{
    // A non-loopback interface holding 127.0.0.1, so the upgrade URL is one this test can
    // use and no traffic leaves the machine.
    InterfaceDescription d;
    d.name = QStringLiteral("test0");
    d.valid = true;
    d.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    d.entries.append({QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("255.0.0.0"))});
    return {d};
}
QList<InterfaceDescription> no_interfaces() { return {}; }

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray request_for(const QString &name)
{
    return "GET /" + name.toUtf8() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nmalloc: " + ota_user.toUtf8().toBase64() +
           "\r\nfree: " + ota_pass.toUtf8().toBase64() + "\r\nAccept: */*\r\n\r\n";
}

} // namespace

class TestOtaWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_settings;
    QString m_settings_default_limits;
    QString m_settings_load;
    QByteArray m_cert;
    QString m_big_container;
    QByteArray m_big_image;
    QString m_huge_container;    // larger than loopback buffers can swallow
    QString m_quarter_container; // 256 KiB: loopback buffers take it whole, read or not

    template <class T> T *child(Widget &w, const char *name) { return w.findChild<T *>(QLatin1String(name)); }
    QString log(Widget &w) { return child<QPlainTextEdit>(w, "plainTextEdit")->toPlainText(); }

    // Types the port and path and presses Start.
    void start(Widget &w, quint16 port, const QString &path)
    {
        child<QLineEdit>(w, "lineEdit_ota_port")->setText(QString::number(port));
        child<QLineEdit>(w, "lineEdit_ota_gxf")->setText(path);
        child<QPushButton>(w, "pushButton_ota_start")->click();
    }

    // Lines that end with `text` ("... -1" must not count "... -12").
    int log_count(Widget &w, const QString &text)
    {
        int n = 0;
        for (const QString &line : log(w).split(QLatin1Char('\n')))
            n += line.endsWith(text);
        return n;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Settings as gxtool creds makes them, with short limits so stalls end quickly.
        QByteArray key;
        QCOMPARE(make_self_signed({0x7f000001}, {}, 30, &m_cert, &key), 0);
        unsigned char key32[32];
        QCOMPARE(RAND_bytes(key32, 32), 1);
        aes_key_t aes;
        aes_key_init(&aes, key32);
        OtaSettings s;
        s.cred_key = QByteArray(reinterpret_cast<const char *>(key32), 32);
        s.certificate = credential_blob_seal(m_cert, &aes);
        s.private_key = credential_blob_seal(key, &aes);
        s.user = credential_blob_seal(ota_user.toUtf8(), &aes);
        s.password = credential_blob_seal(ota_pass.toUtf8(), &aes);
        s.limits = {500, 500, 800};
        aes_key_free(&aes);
        m_settings = m_dir.path() + QStringLiteral("/flashpost-ota.ini");
        QCOMPARE(ota_settings_write(m_settings, s, nullptr), 0);
        // The same with the default limits, for the sessions that must outlive the short ones.
        s.limits = OtaLimits();
        m_settings_default_limits = m_dir.path() + QStringLiteral("/default-limits.ini");
        QCOMPARE(ota_settings_write(m_settings_default_limits, s, nullptr), 0);
        // The default caps with generous times, for the load: 200 handshakes at once share
        // the processors, so each ends only when nearly all have, and on a sanitised build
        // with other work running that can take longer than the default 10 s.
        s.limits.handshake_ms = s.limits.request_ms = s.limits.write_stall_ms = 240000;
        m_settings_load = m_dir.path() + QStringLiteral("/load-limits.ini");
        QCOMPARE(ota_settings_write(m_settings_load, s, nullptr), 0);
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
        set_interface_source(one_test_interface);

        // A 1 MiB container packed by gxtool with the sample key the build trusts.
        m_big_image.resize(1 << 20);
        QCOMPARE(RAND_bytes(reinterpret_cast<unsigned char *>(m_big_image.data()), m_big_image.size()), 1);
        const QString image_path = m_dir.path() + QStringLiteral("/big.bin");
        QFile f(image_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(m_big_image);
        f.close();
        m_big_container = m_dir.path() + QStringLiteral("/big.gxf");
        QProcess pack;
        pack.start(QStringLiteral(GXTOOL), {QStringLiteral("pack"), QStringLiteral("--key"),
                                            QStringLiteral(SAMPLE_KEY), image_path, m_big_container});
        QVERIFY(pack.waitForFinished(60000));
        QVERIFY2(pack.exitCode() == 0, pack.readAllStandardError().constData());

        const QString huge_image = m_dir.path() + QStringLiteral("/huge.bin");
        QFile h(huge_image);
        QVERIFY(h.open(QIODevice::WriteOnly));
        for (int i = 0; i < 32; ++i)
            h.write(m_big_image);
        h.close();
        m_huge_container = m_dir.path() + QStringLiteral("/huge.gxf");
        pack.start(QStringLiteral(GXTOOL), {QStringLiteral("pack"), QStringLiteral("--key"),
                                            QStringLiteral(SAMPLE_KEY), huge_image, m_huge_container});
        QVERIFY(pack.waitForFinished(60000));
        QVERIFY2(pack.exitCode() == 0, pack.readAllStandardError().constData());

        const QString quarter_image = m_dir.path() + QStringLiteral("/quarter.bin");
        QFile q(quarter_image);
        QVERIFY(q.open(QIODevice::WriteOnly));
        q.write(m_big_image.left(256 * 1024));
        q.close();
        m_quarter_container = m_dir.path() + QStringLiteral("/quarter.gxf");
        pack.start(QStringLiteral(GXTOOL), {QStringLiteral("pack"), QStringLiteral("--key"),
                                            QStringLiteral(SAMPLE_KEY), quarter_image, m_quarter_container});
        QVERIFY(pack.waitForFinished(60000));
        QVERIFY2(pack.exitCode() == 0, pack.readAllStandardError().constData());
    }

    void start_and_stop()
    {
        Widget w;
        auto *button = child<QPushButton>(w, "pushButton_ota_start");
        // The form's example address is no address of this host: nothing until listening.
        QCOMPARE(child<QLabel>(w, "label_ota_url")->text(), QString());
        const quint16 port = free_port();
        start(w, port, QStringLiteral(SAMPLE_CONTAINER));
        QVERIFY(WidgetTestAccess::ota(w).running());
        QCOMPARE(button->text(), QStringLiteral("Stop"));
        QCOMPARE(child<QLabel>(w, "label_ota_url")->text(),
                 QStringLiteral("https://127.0.0.1:%1/sample-firmware.gxf").arg(port));
        QVERIFY(WidgetTestAccess::ota(w).image_loaded());
        QVERIFY(!log(w).contains(QStringLiteral("settings")));

        child<QProgressBar>(w, "progressBar")->setValue(42);
        button->click();
        QVERIFY(!WidgetTestAccess::ota(w).running());
        QCOMPARE(button->text(), QStringLiteral("Start"));
        QCOMPARE(child<QProgressBar>(w, "progressBar")->value(), 0);
        QVERIFY(!WidgetTestAccess::ota(w).image_loaded());
        QCOMPARE(child<QLabel>(w, "label_ota_url")->text(),
                 QStringLiteral("https://127.0.0.1:%1/sample-firmware.gxf").arg(port));
        // Nothing listens any more.
        const int fd = tcp_connect(port);
        QCOMPARE(fd, -1);

        // A second Start loads again and listens again.
        start(w, port, QStringLiteral(SAMPLE_CONTAINER));
        QVERIFY(WidgetTestAccess::ota(w).running());
        QCOMPARE(log_count(w, QStringLiteral("firmware load success!")), 2);
        const int again = tcp_connect(port);
        QVERIFY(again >= 0);
        close(again);
    }

    // Starts that cannot serve say why and leave the tab stopped, showing no URL of theirs,
    // not even after a change of language. A start that cannot listen lets its image go;
    // one without adapters keeps it, as it has always done.
    void refused_starts_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("adapters");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("image_kept");
        QTest::newRow("no adapter") << "8070" << false << "OTA: error Computer No Ethernet/WiFi Adapter!"
                                    << true;
        QTest::newRow("port text abc")
            << "abc" << true << "OTA: Cannot listen on port 0: choose a port from 1 to 65535" << false;
        QTest::newRow("port 70000") << "70000" << true
                                    << "OTA: Cannot listen on port 70000: choose a port from 1 to 65535"
                                    << false;
        QTest::newRow("port in use") << "busy" << true << "OTA: Cannot listen on port " << false;
    }
    void refused_starts()
    {
        QFETCH(QString, port);
        QFETCH(bool, adapters);
        QFETCH(QString, line);
        QFETCH(bool, image_kept);
        set_interface_source(adapters ? one_test_interface : no_interfaces);
        QTcpServer holder;
        if (port == "busy") {
            QVERIFY(holder.listen(QHostAddress::Any, 0));
            port = QString::number(holder.serverPort());
            line += port + QLatin1Char(':');
        }
        {
            Widget w;
            auto *urls = child<QLabel>(w, "label_ota_url");
            const QString example = urls->text();
            child<QLineEdit>(w, "lineEdit_ota_port")->setText(port);
            child<QLineEdit>(w, "lineEdit_ota_gxf")->setText(QStringLiteral(SAMPLE_CONTAINER));
            child<QPushButton>(w, "pushButton_ota_start")->click();
            QVERIFY2(log(w).contains(line), qPrintable(log(w)));
            QVERIFY(log(w).contains(QStringLiteral("OTA: firmware load success!")));
            QVERIFY(!WidgetTestAccess::ota(w).running());
            QCOMPARE(child<QPushButton>(w, "pushButton_ota_start")->text(), QStringLiteral("Start"));
            QCOMPARE(urls->text(), example);
            QCOMPARE(WidgetTestAccess::ota(w).image_loaded(), image_kept);
            QCOMPARE(WidgetTestAccess::ota(w).image().size() != 0, image_kept);
            if (!adapters)
                QVERIFY(log(w).contains(QStringLiteral("SYS: Warning Computer No Ethernet/WiFi Adapter!")));
            // The window puts the URLs of the last Start back after a change of language:
            // there are none yet.
            w.on_language_change(3);
            QCOMPARE(urls->text(), QString());
            w.on_language_change(0);
        }
        set_interface_source(one_test_interface);
    }

    // A change of language sets the form's texts again; while the server runs the button
    // must still offer Stop and the port field show the port in use, not the default.
    void language_change_while_serving_data()
    {
        QTest::addColumn<int>("language");
        QTest::newRow("Chinese") << 1;
        QTest::newRow("Arabic") << 2;
        QTest::newRow("Italian") << 3;
    }
    void language_change_while_serving()
    {
        QFETCH(int, language);
        Widget w;
        auto *button = child<QPushButton>(w, "pushButton_ota_start");
        auto *port_field = child<QLineEdit>(w, "lineEdit_ota_port");
        const quint16 port = free_port();
        start(w, port, QStringLiteral(SAMPLE_CONTAINER));
        QVERIFY(WidgetTestAccess::ota(w).running());
        port_field->setText(QStringLiteral("9")); // typed, but not what the server uses

        w.on_language_change(language);
        QCOMPARE(button->text(), QCoreApplication::translate("Widget", "Stop"));
        QVERIFY(button->text() != QCoreApplication::translate("Widget", "Start"));
        QCOMPARE(port_field->text(), QString::number(port));
        QCOMPARE(child<QLabel>(w, "label_ota_url")->text(),
                 QStringLiteral("https://127.0.0.1:%1/sample-firmware.gxf").arg(port));
        QVERIFY(WidgetTestAccess::ota(w).running());

        // The button does what it shows.
        button->click();
        QVERIFY(!WidgetTestAccess::ota(w).running());
        QVERIFY(!WidgetTestAccess::ota(w).image_loaded());
        QCOMPARE(tcp_connect(port), -1);
        // Stopped, the form's own texts come back.
        w.on_language_change(language);
        QCOMPARE(button->text(), QCoreApplication::translate("Widget", "Start"));
        QCOMPARE(port_field->text(), QCoreApplication::translate("Widget", "8070"));
        w.on_language_change(0);
    }

    // The README's own command line downloads the sample image.
    void curl_from_readme()
    {
        QString line;
        for (const QString &l : QString::fromUtf8(read_file(QStringLiteral(README))).split(QLatin1Char('\n')))
            if (l.trimmed().startsWith(QStringLiteral("curl ")) && l.contains(QStringLiteral("-k")))
                line = l.trimmed();
        QVERIFY2(line.contains(QStringLiteral(":8070/sample-firmware.gxf")), qPrintable(line));
        Widget w;
        const quint16 port = free_port();
        start(w, port, QStringLiteral(SAMPLE_CONTAINER));
        QVERIFY(WidgetTestAccess::ota(w).running());
        line.replace(QStringLiteral(":8070/"), QStringLiteral(":%1/").arg(port));

        QProcess curl;
        curl.setWorkingDirectory(m_dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OTA_USER"), ota_user);
        env.insert(QStringLiteral("OTA_PASS"), ota_pass);
        curl.setProcessEnvironment(env);
        QFile::remove(m_dir.path() + QStringLiteral("/fw.bin"));
        curl.start(QStringLiteral("bash"),
                   {QStringLiteral("-c"), line + QStringLiteral(" --silent --show-error --include")});
        QVERIFY(curl.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
        QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
        const QByteArray got = read_file(m_dir.path() + QStringLiteral("/fw.bin"));
        const QByteArray image = read_file(QStringLiteral(SAMPLE_IMAGE));
        QVERIFY(!image.isEmpty());
        QVERIFY(got.startsWith("HTTP/1.0 200 OK\r\nServer: Velkaris OTA Server/3.0\r\n"));
        QVERIFY(got.endsWith("\r\n\r\n" + image));
        QTRY_VERIFY(log(w).contains(QStringLiteral("Finished success!")));
        QVERIFY(log(w).contains(QStringLiteral("Started Success!")));
        QCOMPARE(child<QProgressBar>(w, "progressBar")->value(), 100);
        QTRY_VERIFY(child<QPushButton>(w, "pushButton_ota_start")->isEnabled());

        // Without the credentials curl gets nothing, and the log says -7.
        QProcess bare;
        bare.start(QStringLiteral("curl"),
                   {QStringLiteral("-k"), QStringLiteral("-s"),
                    QStringLiteral("https://127.0.0.1:%1/sample-firmware.gxf").arg(port)});
        QTRY_VERIFY_WITH_TIMEOUT(bare.state() == QProcess::NotRunning, 30000);
        QVERIFY(bare.readAllStandardOutput().isEmpty());
        QTRY_VERIFY(log(w).contains(QStringLiteral("Finished fail! -7")));
    }

    // The newcomer's path: gxtool creds makes the settings (owner-only, password shown only
    // when asked), flashpost serves with them, and curl pins the written certificate in
    // place of -k.
    void gxtool_creds_and_pinned_curl()
    {
        const QString dir = m_dir.path() + QStringLiteral("/creds");
        const QString settings = dir + QStringLiteral("/flashpost-ota.ini");
        QProcess tool;
        tool.start(QStringLiteral(GXTOOL), {QStringLiteral("creds"), QStringLiteral("--out"), settings,
                                            QStringLiteral("--self-signed"), QStringLiteral("--random-user"),
                                            QStringLiteral("--random-password"),
                                            QStringLiteral("--request-ms"), QStringLiteral("700")});
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        const QString quiet = QString::fromUtf8(tool.readAllStandardOutput());
        QVERIFY(quiet.contains(QStringLiteral("OTA_USER='dev-")));
        QVERIFY(!quiet.contains(QStringLiteral("OTA_PASS")));
        // Owner read and write, nothing for group and others (Qt's owner bits are 0x7000).
        QCOMPARE(int(QFileInfo(settings).permissions() & 0x7077), 0x6000);

        // Refuses to replace it; --force does, and shows the password this time.
        tool.start(QStringLiteral(GXTOOL),
                   {QStringLiteral("creds"), QStringLiteral("--out"), settings,
                    QStringLiteral("--self-signed"), QStringLiteral("--random-user"),
                    QStringLiteral("--random-password"), QStringLiteral("--show-password")});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 1);
        tool.start(QStringLiteral(GXTOOL),
                   {QStringLiteral("creds"), QStringLiteral("--out"), settings, QStringLiteral("--force"),
                    QStringLiteral("--self-signed"), QStringLiteral("--random-user"),
                    QStringLiteral("--random-password"), QStringLiteral("--show-password")});
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QString user, pass;
        for (const QString &line : QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("OTA_USER='")))
                user = line.mid(10).chopped(1);
            if (line.startsWith(QStringLiteral("OTA_PASS='")))
                pass = line.mid(10).chopped(1);
        }
        QVERIFY(!user.isEmpty() && pass.size() == 20);
        QVERIFY(!read_file(settings).contains(pass.toUtf8()));

        qputenv(ota_settings_env, QFile::encodeName(settings));
        {
            Widget w;
            QVERIFY2(!log(w).contains(QStringLiteral("OTA settings")), qPrintable(log(w)));
            const quint16 port = free_port();
            start(w, port, QStringLiteral(SAMPLE_CONTAINER));
            QProcess curl;
            curl.setWorkingDirectory(dir);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("OTA_USER"), user);
            env.insert(QStringLiteral("OTA_PASS"), pass);
            curl.setProcessEnvironment(env);
            const QString line = QStringLiteral("curl --cacert flashpost-ota-cert.pem -s -S -H \"malloc: "
                                                "$(printf %s \"$OTA_USER\" | base64)\" "
                                                "-H \"free: $(printf %s \"$OTA_PASS\" | base64)\" -o fw.bin "
                                                "https://127.0.0.1:%1/sample-firmware.gxf")
                                     .arg(port);
            curl.start(QStringLiteral("bash"), {QStringLiteral("-c"), line});
            QVERIFY(curl.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
            QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
            QCOMPARE(read_file(dir + QStringLiteral("/fw.bin")), read_file(QStringLiteral(SAMPLE_IMAGE)));
            QTRY_COMPARE(log_count(w, QStringLiteral("Finished success!")), 1);
            QVERIFY(!log(w).contains(pass));
        }
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
    }

    // 200 devices at once each get the exact image; afterwards the button is back and no
    // thread or descriptor is left over.
    void concurrent_downloads()
    {
        qputenv(ota_settings_env, QFile::encodeName(m_settings_load));
        Widget w;
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
        const quint16 port = free_port();
        start(w, port, m_big_container);
        QVERIFY(WidgetTestAccess::ota(w).running());
        QCOMPARE(WidgetTestAccess::ota(w).image().size(), m_big_image.size());
        const int threads = thread_count();
        const int fds = open_descriptor_count();

        constexpr int clients = 200;
        const QByteArray req = request_for(QStringLiteral("big.gxf"));
        std::atomic<int> exact{0};
        std::atomic<int> finished{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < clients; ++i)
            pool.emplace_back([&] {
                const TlsClientResult r = tls_fetch(port, req);
                const int end = r.received.indexOf("\r\n\r\n");
                if (end > 0 && r.received.size() - end - 4 == m_big_image.size() &&
                    r.received.mid(end + 4) == m_big_image)
                    ++exact;
                ++finished;
            });
        QTRY_VERIFY_WITH_TIMEOUT(finished == clients, 240000);
        for (std::thread &t : pool)
            t.join();
        QCOMPARE(exact.load(), clients);
        QTRY_COMPARE_WITH_TIMEOUT(log_count(w, QStringLiteral("Finished success!")), clients, 30000);
        QCOMPARE(log_count(w, QStringLiteral("Finished fail!")), 0);
        QCOMPARE(log_count(w, QStringLiteral("Started Success!")), clients);
        QTRY_VERIFY(child<QPushButton>(w, "pushButton_ota_start")->isEnabled());
        QCOMPARE(WidgetTestAccess::ota(w).session_count(), 0);
        // At most as many: a thread of an earlier test may still have been on its way out
        // when the count was taken (Qt detaches its threads, so a waited-for one can linger).
        QTRY_VERIFY2(thread_count() <= threads,
                     qPrintable(QString("%1 threads, %2 before").arg(thread_count()).arg(threads)));
        QTRY_COMPARE(open_descriptor_count(), fds);
    }

    // Peers that stall or vanish end with their step's code within the (shortened) limits.
    void faults()
    {
        Widget w;
        const quint16 port = free_port();
        start(w, port, m_huge_container);
        const int threads = thread_count();
        const int fds = open_descriptor_count();

        QElapsedTimer clock;
        clock.start();
        const int silent = tcp_connect(port); // never starts the handshake
        std::thread no_request([&] {
            TlsClientOptions o;
            o.send_request = false;
            tls_fetch(port, QByteArray(), o);
        });
        std::thread vanishing([&] {
            TlsClientOptions o;
            o.read_limit = 200000;
            tls_fetch(port, request_for(QStringLiteral("huge.gxf")), o);
        });
        // The clients end by themselves (the server gives up on them); a failed check
        // below must still wait for them.
        struct Join {
            std::thread &a, &b;
            ~Join()
            {
                if (a.joinable())
                    a.join();
                if (b.joinable())
                    b.join();
            }
        } join_on_exit{no_request, vanishing};
        QTRY_COMPARE_WITH_TIMEOUT(log_count(w, QStringLiteral("Finished fail! -12")), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(log_count(w, QStringLiteral("Finished fail! -7")), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(log_count(w, QStringLiteral("Finished fail! -1")), 1, 15000);
        QVERIFY(clock.elapsed() < 10000); // the default 10 s limits were not used
        no_request.join();
        vanishing.join();
        close(silent);
        QTRY_VERIFY(child<QPushButton>(w, "pushButton_ota_start")->isEnabled());
        // At most as many: a thread of an earlier test may still have been on its way out
        // when the count was taken (Qt detaches its threads, so a waited-for one can linger).
        QTRY_VERIFY2(thread_count() <= threads,
                     qPrintable(QString("%1 threads, %2 before").arg(thread_count()).arg(threads)));
        QTRY_COMPARE(open_descriptor_count(), fds);
    }

    // "Finished success!" means the device has the image: a device with a small receive
    // buffer that takes part of it (4 KiB, half, all but the last 16 KiB record) and then
    // resets or falls silent past the (shortened) stall limit is "Finished fail! -1", though
    // the whole image fits the send queue at once; one that reads on to the end, at once or
    // at 32 KiB/s, is "Finished success!".
    void delivery_data() { add_delivery_rows(); }
    void delivery()
    {
        QFETCH(int, taken);
        QFETCH(bool, reset);
        QFETCH(int, pause_ms);
        Widget w;
        const quint16 port = free_port();
        start(w, port, m_quarter_container);
        QVERIFY(WidgetTestAccess::ota(w).running());
        const QByteArray request = request_for(QStringLiteral("quarter.gxf"));
        TlsClientOptions o;
        o.receive_buffer = 4096;
        o.read_chunk = 4096;
        o.read_pause_ms = pause_ms;
        if (taken >= 0) {
            // The response header's size, from a whole download first.
            const TlsClientResult whole = in_background([&] { return tls_fetch(port, request); });
            const int header = whole.received.indexOf("\r\n\r\n") + 4;
            QVERIFY(header > 4);
            QTRY_COMPARE(log_count(w, QStringLiteral(" Finished success!")), 1);
            o.read_limit = header + taken;
            o.silent_ms = reset ? 0 : 2000; // past the 800 ms stall limit
        }
        const TlsClientResult r = in_background([&] { return tls_fetch(port, request, o); });
        QVERIFY2(r.handshake, qPrintable(r.error));
        if (taken < 0) {
            QTRY_COMPARE(log_count(w, QStringLiteral(" Finished success!")), 1);
            QCOMPARE(log_count(w, QStringLiteral(" Finished fail! -1")), 0);
        } else {
            QTRY_COMPARE(log_count(w, QStringLiteral(" Finished fail! -1")), 1);
            QCOMPARE(log_count(w, QStringLiteral(" Finished success!")), 1);
        }
        QTRY_VERIFY(child<QPushButton>(w, "pushButton_ota_start")->isEnabled());
    }

    // Closing the window while sessions are blocked ends them at once: no crash, no leak,
    // no wait for the peers.
    void close_while_serving()
    {
        const int threads = thread_count();
        const int fds = open_descriptor_count();
        std::atomic<bool> release{false};
        std::thread reader_stalled;
        // A failed check returns early: the client thread is still let go and joined.
        struct Release {
            std::atomic<bool> &flag;
            std::thread &thread;
            ~Release()
            {
                flag = true;
                if (thread.joinable())
                    thread.join();
            }
        } release_on_exit{release, reader_stalled};
        int silent = -1;
        {
            // Default limits (10 s, 30 s): only the interruption can end these sessions soon.
            qputenv(ota_settings_env, QFile::encodeName(m_settings_default_limits));
            auto *w = new Widget;
            qputenv(ota_settings_env, QFile::encodeName(m_settings));
            const quint16 port = free_port();
            start(*w, port, m_huge_container);
            silent = tcp_connect(port);
            reader_stalled = std::thread([&] {
                QuietPipe quiet;
                SSL_CTX *c = SSL_CTX_new(TLS_client_method());
                const int fd = tcp_connect(port, 4096);
                SSL *s = SSL_new(c);
                SSL_set_fd(s, fd);
                if (SSL_connect(s) == 1) {
                    const QByteArray req = request_for(QStringLiteral("huge.gxf"));
                    SSL_write(s, req.constData(), req.size());
                }
                while (!release)
                    QThread::msleep(10);
                SSL_free(s);
                close(fd);
                SSL_CTX_free(c);
            });
            QTRY_COMPARE(WidgetTestAccess::ota(*w).session_count(), 2);
            QTest::qWait(100);
            QCOMPARE(WidgetTestAccess::ota(*w).session_count(), 2);
            QElapsedTimer t;
            t.start();
            delete w;
            QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
        }
        release = true;
        reader_stalled.join();
        close(silent);
        // At most as many: a thread of an earlier test may still have been on its way out
        // when the count was taken (Qt detaches its threads, so a waited-for one can linger).
        QTRY_VERIFY2(thread_count() <= threads,
                     qPrintable(QString("%1 threads, %2 before").arg(thread_count()).arg(threads)));
        QTRY_COMPARE(open_descriptor_count(), fds);
    }

    // Once a session has closed its connection its descriptor number is reused, possibly
    // before its stop report arrives, and once it has deleted itself so may its address.
    // A late report that carries both must not drop the entry of the session now using
    // them: the button would come back, and Stop would free the image that session reads.
    void stale_stop_report_data()
    {
        QTest::addColumn<QString>("from");
        QTest::newRow("another object") << "other";
        QTest::newRow("the live session's object") << "live";
        QTest::newRow("no sender") << "none";
    }
    void stale_stop_report()
    {
        QFETCH(QString, from);
        // Default limits: the held session waits 10 s for its handshake, so it is still
        // there while the test speaks as it.
        qputenv(ota_settings_env, QFile::encodeName(m_settings_default_limits));
        Widget w;
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
        auto *button = child<QPushButton>(w, "pushButton_ota_start");
        const quint16 port = free_port();
        start(w, port, QStringLiteral(SAMPLE_CONTAINER));
        const QRegularExpression started(QStringLiteral("Client:(\\d+) Started Success!"));

        // An earlier session, ended by its peer: its own report removes its entry.
        const int earlier_peer = tcp_connect(port);
        QTRY_COMPARE(WidgetTestAccess::ota(w).session_count(), 1);
        QTRY_VERIFY(log(w).contains(QStringLiteral("Started Success!")));
        const int earlier_fd = started.match(log(w)).captured(1).toInt();
        QVERIFY(WidgetTestAccess::ota(w).session(earlier_fd));
        const quint64 earlier_id = WidgetTestAccess::ota(w).session(earlier_fd)->session_id();
        close(earlier_peer);
        QTRY_COMPARE(WidgetTestAccess::ota(w).session_count(), 0);
        QVERIFY(button->isEnabled());

        // The live session, held in its handshake. A failed check lets it go before the
        // window waits for it.
        struct Peer {
            int fd;
            ~Peer()
            {
                if (fd >= 0)
                    close(fd);
            }
        } live_peer{tcp_connect(port)};
        QTRY_COMPARE(WidgetTestAccess::ota(w).session_count(), 1);
        QTRY_COMPARE(log_count(w, QStringLiteral("Started Success!")), 2);
        auto matches = started.globalMatch(log(w));
        matches.next();
        const int fd = matches.next().captured(1).toInt();
        QOtaClient *live = WidgetTestAccess::ota(w).session(fd);
        QVERIFY(live);
        QVERIFY(live->session_id() != earlier_id);
        QVERIFY(!button->isEnabled());

        // The earlier session's report, on the live descriptor.
        const int logged = log_count(w, QStringLiteral("Client:%1 Finished success!").arg(fd));
        if (from == "other") {
            QOtaClient other(-1);
            connect(&other, &QOtaClient::do_ota_stop_ack, &WidgetTestAccess::ota(w),
                    &OtaEngine::on_ota_stop_ack);
            emit other.do_ota_stop_ack(fd, 0, earlier_id);
        } else if (from == "live") {
            // Emitted in the window's thread, so it is delivered at once with this very
            // object as the sender.
            emit live->do_ota_stop_ack(fd, 0, earlier_id);
        } else {
            WidgetTestAccess::ota(w).on_ota_stop_ack(fd, 0, earlier_id);
        }
        QCOMPARE(log_count(w, QStringLiteral("Client:%1 Finished success!").arg(fd)), logged + 1);
        QCOMPARE(WidgetTestAccess::ota(w).session_count(), 1);
        QCOMPARE(WidgetTestAccess::ota(w).session(fd), live);
        QVERIFY(!button->isEnabled());
        // Stop is refused while the session runs.
        button->setEnabled(true);
        button->click();
        QVERIFY(WidgetTestAccess::ota(w).running());
        QVERIFY(WidgetTestAccess::ota(w).image_loaded());
        button->setEnabled(false);

        // The live session's own report, once its peer goes.
        const int failed = log_count(w, QStringLiteral("Client:%1 Finished fail! -12").arg(fd));
        close(live_peer.fd);
        live_peer.fd = -1;
        QTRY_COMPARE(WidgetTestAccess::ota(w).session_count(), 0);
        QCOMPARE(log_count(w, QStringLiteral("Client:%1 Finished fail! -12").arg(fd)), failed + 1);
        QVERIFY(button->isEnabled());
        button->click();
        QVERIFY(!WidgetTestAccess::ota(w).running());
        QVERIFY(!WidgetTestAccess::ota(w).image_loaded());
    }

    // A damaged record: one line naming the entry, and Start fails with a line that says
    // how to mend it, listening nowhere.
    void settings_damaged()
    {
        QByteArray text = read_file(m_settings);
        const int at = text.indexOf("password=");
        QVERIFY(at > 0);
        text.insert(at + 9, "AAAA"); // a length that promises more than the record holds
        const QString damaged = m_dir.path() + QStringLiteral("/damaged.ini");
        QFile f(damaged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        qputenv(ota_settings_env, QFile::encodeName(damaged));
        {
            Widget w;
            QVERIFY2(
                log(w).contains(
                    QStringLiteral("OTA settings file %1: entry credentials/password is missing or damaged")
                        .arg(damaged)),
                qPrintable(log(w)));
            const quint16 port = free_port();
            start(w, port, QStringLiteral(SAMPLE_CONTAINER));
            QVERIFY(!WidgetTestAccess::ota(w).running());
            QCOMPARE(child<QPushButton>(w, "pushButton_ota_start")->text(), QStringLiteral("Start"));
            QVERIFY2(
                log(w).contains(QStringLiteral("OTA: Cannot start: the OTA settings file %1 is damaged. Make "
                                               "it again with: gxtool creds")
                                    .arg(damaged)),
                qPrintable(log(w)));
            QCOMPARE(tcp_connect(port), -1);
            QCOMPARE(child<QLabel>(w, "label_ota_url")->text(), QString());
        }
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
    }

    // No settings file: one line that says what to do; the window still works.
    void settings_missing()
    {
        qputenv(ota_settings_env, QFile::encodeName(m_dir.path() + QStringLiteral("/absent.ini")));
        {
            Widget w;
            const QString text = log(w);
            QCOMPARE(text.count(QStringLiteral("OTA: ")), 1);
            QVERIFY2(text.contains(QStringLiteral("OTA: No OTA settings file")) &&
                         text.contains(QStringLiteral("gxtool creds")),
                     qPrintable(text));
            const quint16 port = free_port();
            start(w, port, QStringLiteral(SAMPLE_CONTAINER));
            QVERIFY(WidgetTestAccess::ota(w).running());
            // Without a certificate no handshake succeeds.
            const TlsClientResult r = in_background(
                [&] { return tls_fetch(port, request_for(QStringLiteral("sample-firmware.gxf"))); });
            QVERIFY(!r.handshake);
            QTRY_VERIFY(log(w).contains(QStringLiteral("Finished fail! -12")));
        }
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
    }

    // A settings file others may read still works, with a line that says how to fix it.
    void settings_readable_by_others()
    {
        const QString copy = m_dir.path() + QStringLiteral("/open.ini");
        QFile::remove(copy);
        QVERIFY(QFile::copy(m_settings, copy));
        QFile::setPermissions(copy,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        qputenv(ota_settings_env, QFile::encodeName(copy));
        {
            Widget w;
            QVERIFY2(log(w).contains(
                         QStringLiteral("can be read by other users; restrict it with: chmod 600 ") + copy),
                     qPrintable(log(w)));
            QVERIFY(!log(w).contains(ota_pass));
        }
        qputenv(ota_settings_env, QFile::encodeName(m_settings));
    }
};

QTEST_MAIN(TestOtaWindow)
#include "tst_ota_window.moc"
