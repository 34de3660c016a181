// What the OTA tab is configured from: host addresses and upgrade URLs, the settings file
// (lookup, permissions, records), the TLS installers and the self-signed certificate
// (cross-checked with the openssl command line).
#include "adapters.h"
#include "firmware.h"
#include "ota_settings.h"
#include "ota_tls.h"
#include "selfsigned.h"

#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(InterfaceDescription)

namespace {

InterfaceDescription::Entry entry(const char *ip, const char *mask)
{
    return {QHostAddress(QLatin1String(ip)), mask ? QHostAddress(QLatin1String(mask)) : QHostAddress()};
}

InterfaceDescription iface(const char *name, QNetworkInterface::InterfaceFlags flags,
                           QList<InterfaceDescription::Entry> entries, bool valid = true)
{
    InterfaceDescription d;
    d.name = QLatin1String(name);
    d.valid = valid;
    d.flags = flags;
    d.entries = entries;
    return d;
}

const QNetworkInterface::InterfaceFlags up_running = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;

QList<InterfaceDescription> g_fed;
QList<InterfaceDescription> fed() { return g_fed; }

OtaSettings sample_settings(aes_key_t *aes, const QByteArray &key32)
{
    OtaSettings s;
    s.cred_key = key32;
    s.certificate = credential_blob_seal(QByteArray(1139, 'C'), aes);
    s.private_key = credential_blob_seal(QByteArray(1704, 'K'), aes);
    s.user = credential_blob_seal("device", aes);
    s.password = credential_blob_seal("s3cret-pass-1234", aes);
    return s;
}

} // namespace

class TestOtaConfig : public QObject
{
    Q_OBJECT

private slots:
    void adapters_data()
    {
        QTest::addColumn<QList<InterfaceDescription>>("interfaces");
        QTest::addColumn<QStringList>("expected"); // "name ip/mask"
        const QNetworkInterface::InterfaceFlags up_only = QNetworkInterface::IsUp;
        QTest::newRow("usable interface")
            << QList<InterfaceDescription>{iface("eth0", up_running, {entry("192.168.1.9", "255.255.255.0")})}
            << QStringList{"eth0 192.168.1.9/255.255.255.0"};
        QTest::newRow("up but not running")
            << QList<InterfaceDescription>{iface("eth0", up_only, {entry("192.168.1.9", "255.255.255.0")})}
            << QStringList{};
        QTest::newRow("down") << QList<InterfaceDescription>{iface("eth0", {},
                                                                   {entry("192.168.1.9", "255.255.255.0")})}
                              << QStringList{};
        QTest::newRow("loopback") << QList<InterfaceDescription>{iface(
                                         "lo", up_running | QNetworkInterface::IsLoopBack,
                                         {entry("127.0.0.1", "255.0.0.0")})}
                                  << QStringList{};
        QTest::newRow("IPv6 only") << QList<InterfaceDescription>{iface(
                                          "eth1", up_running,
                                          {entry("fd00::2", nullptr), entry("fe80::1", nullptr)})}
                                   << QStringList{};
        QTest::newRow("0.0.0.0 and invalid")
            << QList<InterfaceDescription>{iface("eth2", up_running, {entry("0.0.0.0", "0.0.0.0")}),
                                           iface("", up_running, {entry("10.0.0.1", "255.0.0.0")}, false)}
            << QStringList{};
        QTest::newRow("two addresses, mixed entries, list order")
            << QList<InterfaceDescription>{iface("wlan0", up_running,
                                                 {entry("10.0.0.5", "255.0.0.0"), entry("fd00::5", nullptr),
                                                  entry("172.16.0.7", "255.255.0.0")}),
                                           iface("eth0", up_running, {entry("192.168.1.9", "255.255.255.0")})}
            << QStringList{"wlan0 10.0.0.5/255.0.0.0", "wlan0 172.16.0.7/255.255.0.0",
                           "eth0 192.168.1.9/255.255.255.0"};
    }
    void adapters()
    {
        QFETCH(QList<InterfaceDescription>, interfaces);
        QFETCH(QStringList, expected);
        g_fed = interfaces;
        set_interface_source(fed);
        QList<AdapterAddress> list;
        list_adapter_addresses(list);
        set_interface_source(nullptr);
        QStringList got;
        for (const AdapterAddress &a : list)
            got << a.name + QLatin1Char(' ') + QHostAddress(a.ip).toString() + QLatin1Char('/') +
                       QHostAddress(a.netmask).toString();
        QCOMPARE(got, expected);
    }

    void system_interfaces_listed()
    {
        // Whatever this machine has: loopback never appears.
        QList<AdapterAddress> list;
        list_adapter_addresses(list);
        for (const AdapterAddress &a : list)
            QVERIFY(a.ip >> 24 != 127);
    }

    void urls_data()
    {
        QTest::addColumn<QString>("port_text");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two addresses, two lines")
            << "8070"
            << "/home/me/firmware.gxf"
            << "https://192.168.1.9:8070/firmware.gxf\nhttps://10.0.0.5:8070/firmware.gxf";
        QTest::newRow("backslash path")
            << "8070"
            << "C:\\fw\\firmware.gxf"
            << "https://192.168.1.9:8070/firmware.gxf\nhttps://10.0.0.5:8070/firmware.gxf";
        QTest::newRow("port text abc") << "abc"
                                       << "fw.gxf"
                                       << "https://192.168.1.9:0/fw.gxf\nhttps://10.0.0.5:0/fw.gxf";
        QTest::newRow("no percent-encoding, no range check")
            << "99999"
            << "a/my fw%.gxf"
            << "https://192.168.1.9:99999/my fw%.gxf\nhttps://10.0.0.5:99999/my fw%.gxf";
        QTest::newRow("name without folder")
            << "1"
            << "firmware.gxf"
            << "https://192.168.1.9:1/firmware.gxf\nhttps://10.0.0.5:1/firmware.gxf";
    }
    void urls()
    {
        QFETCH(QString, port_text);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QList<AdapterAddress> a;
        a << AdapterAddress{QStringLiteral("eth0"), 0xC0A80109, 0xFFFFFF00}
          << AdapterAddress{QStringLiteral("eth1"), 0x0A000005, 0xFF000000};
        QCOMPARE(ota_upgrade_urls(a, ota_port_from_text(port_text), ota_served_file_name(path)), expected);
        QCOMPARE(ota_upgrade_urls({}, 8070, QStringLiteral("x")), QString());
    }

    // Records are enciphered over their length rounded up to 16 and give back exactly
    // `length` bytes.
    void credential_blobs_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("stored");
        QTest::newRow("1139 bytes over 1152") << 1139 << 4 + 1152;
        QTest::newRow("1152 bytes over exactly 1152") << 1152 << 4 + 1152;
        QTest::newRow("16 bytes, one block") << 16 << 4 + 16;
        QTest::newRow("7 bytes from one block") << 7 << 4 + 16;
    }
    void credential_blobs()
    {
        QFETCH(int, length);
        QFETCH(int, stored);
        const QByteArray key32(32, '\x5a');
        aes_key_t aes;
        aes_key_init(&aes, reinterpret_cast<const unsigned char *>(key32.constData()));
        QByteArray value(length, '\0');
        for (int i = 0; i < length; ++i)
            value[i] = char('A' + i % 26);
        const QByteArray record = credential_blob_seal(value, &aes);
        QCOMPARE(record.size(), stored);
        QVERIFY(!record.contains(value.left(16))); // not in the clear
        QCOMPARE(quint8(record[0]) | quint8(record[1]) << 8, length);

        // Cross-check: the same AES-256-ECB from the openssl command line.
        QProcess enc;
        enc.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-ecb"),
                   QStringLiteral("-nopad"), QStringLiteral("-K"), QString::fromLatin1(key32.toHex())});
        QVERIFY(enc.waitForStarted());
        enc.write(record.mid(4));
        enc.closeWriteChannel();
        QVERIFY(enc.waitForFinished());
        QCOMPARE(enc.readAllStandardOutput().left(length), value);

        QByteArray back;
        QCOMPARE(credential_blob_open(record, &aes, &back), 0);
        QCOMPARE(back, value);
        QCOMPARE(credential_blob_open(record.left(record.size() - 1), &aes, &back), -1);
        QCOMPARE(credential_blob_open(QByteArray(3, '\0'), &aes, &back), -1);
        aes_key_free(&aes);
    }

    // Written 0600 whatever the umask, read back the same; limits optional.
    void settings_round_trip()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/sub/flashpost-ota.ini");
        const QByteArray key32(32, '\x11');
        aes_key_t aes;
        aes_key_init(&aes, reinterpret_cast<const unsigned char *>(key32.constData()));
        OtaSettings s = sample_settings(&aes, key32);
        s.limits = {1500, 2500, 3500};
        const mode_t old = umask(0);
        QString error;
        const int written = ota_settings_write(path, s, &error);
        umask(old);
        QCOMPARE(written, 0);
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QVERIFY(ota_settings_private(path));
        QCOMPARE(QDir(dir.path() + QStringLiteral("/sub")).entryList(QDir::Files | QDir::Hidden).size(), 1);

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(!text.contains("s3cret") && !text.contains("device"));

        OtaSettings r;
        QCOMPARE(ota_settings_read(path, &r, nullptr), 0);
        QCOMPARE(r.cred_key.view(), key32);
        QCOMPARE(r.certificate, s.certificate);
        QCOMPARE(r.private_key, s.private_key);
        QCOMPARE(r.user, s.user);
        QCOMPARE(r.password, s.password);
        QCOMPARE(r.limits.handshake_ms, 1500);
        QCOMPARE(r.limits.request_ms, 2500);
        QCOMPARE(r.limits.write_stall_ms, 3500);

        chmod(QFile::encodeName(path).constData(), 0644);
        QVERIFY(!ota_settings_private(path));
        aes_key_free(&aes);
    }

    void settings_faults_data()
    {
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("with");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("entry");
        QTest::newRow("key missing") << QByteArray("key=") << QByteArray("nokey=")
                                     << int(OTA_SETTINGS_BAD_ENTRY) << "credentials/key";
        QTest::newRow("key too short") << QByteArray("key=") << QByteArray("key=AAAA\nx=")
                                       << int(OTA_SETTINGS_BAD_ENTRY) << "credentials/key";
        QTest::newRow("record not Base64") << QByteArray("password=") << QByteArray("password=%%%")
                                           << int(OTA_SETTINGS_BAD_ENTRY) << "credentials/password";
        QTest::newRow("limit not a number") << QByteArray("request_ms=10000") << QByteArray("request_ms=soon")
                                            << int(OTA_SETTINGS_BAD_ENTRY) << "limits/request_ms";
        QTest::newRow("limit zero") << QByteArray("handshake_ms=10000") << QByteArray("handshake_ms=0")
                                    << int(OTA_SETTINGS_BAD_ENTRY) << "limits/handshake_ms";
        QTest::newRow("limits left out") << QByteArray("[limits]") << QByteArray("[other]") << 0 << "";
    }
    void settings_faults()
    {
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, with);
        QFETCH(int, status);
        QFETCH(QString, entry);
        QTemporaryDir dir;
        const QByteArray key32(32, '\x22');
        aes_key_t aes;
        aes_key_init(&aes, reinterpret_cast<const unsigned char *>(key32.constData()));
        QByteArray text = ota_settings_text(sample_settings(&aes, key32));
        aes_key_free(&aes);
        QVERIFY(text.contains(replace));
        text.replace(replace, with);
        const QString path = dir.path() + QStringLiteral("/s.ini");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        OtaSettings r;
        QString bad;
        QCOMPARE(ota_settings_read(path, &r, &bad), status);
        QCOMPARE(bad, entry);
        if (status == 0)
            QCOMPARE(r.limits.request_ms, OtaLimits().request_ms);
    }

    void settings_missing_or_unreadable()
    {
        QTemporaryDir dir;
        OtaSettings r;
        QCOMPARE(ota_settings_read(dir.path() + QStringLiteral("/none.ini"), &r, nullptr),
                 int(OTA_SETTINGS_MISSING));
        QCOMPARE(ota_settings_read(dir.path(), &r, nullptr), int(OTA_SETTINGS_MISSING));
        if (geteuid() != 0) { // root reads everything
            const QString path = dir.path() + QStringLiteral("/locked.ini");
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            chmod(QFile::encodeName(path).constData(), 0);
            QCOMPARE(ota_settings_read(path, &r, nullptr), int(OTA_SETTINGS_UNREADABLE));
        }
    }

    // The variable alone when set; else beside the program, then the user's folder.
    void settings_lookup()
    {
        QTemporaryDir dir;
        const QByteArray old_env = qgetenv(ota_settings_env);
        const QByteArray old_xdg = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
        qunsetenv(ota_settings_env);
        const QString user_path = dir.path() + QStringLiteral("/mirelo/flashpost-ota.ini");
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/flashpost-ota.ini");
        QCOMPARE(ota_settings_user_path(), user_path);
        QCOMPARE(ota_settings_candidates(), (QStringList{beside, user_path}));
        QCOMPARE(ota_settings_locate(), QString());
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/mirelo")));
        QFile(user_path).open(QIODevice::WriteOnly);
        QCOMPARE(ota_settings_locate(), user_path);

        const QString explicit_path = dir.path() + QStringLiteral("/elsewhere.ini");
        qputenv(ota_settings_env, QFile::encodeName(explicit_path));
        QCOMPARE(ota_settings_candidates(), QStringList{explicit_path});
        QCOMPARE(ota_settings_locate(), QString()); // named but missing: no fallback
        QFile(explicit_path).open(QIODevice::WriteOnly);
        QCOMPARE(ota_settings_locate(), explicit_path);

        if (old_env.isNull())
            qunsetenv(ota_settings_env);
        else
            qputenv(ota_settings_env, old_env);
        if (old_xdg.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", old_xdg);
    }

    void installers_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("cert_status");
        QTest::addColumn<int>("key_status");
        QTest::newRow("matching pair") << "good" << 0 << 0;
        QTest::newRow("not PEM") << "garbage" << int(TLS_BAD_PEM) << int(TLS_BAD_PEM);
        QTest::newRow("empty text") << "empty" << int(TLS_NO_STREAM) << int(TLS_NO_STREAM);
        QTest::newRow("key of another certificate") << "mismatch" << 0 << int(TLS_REFUSED);
    }
    void installers()
    {
        QFETCH(QString, what);
        QFETCH(int, cert_status);
        QFETCH(int, key_status);
        QByteArray cert, key, other_cert, other_key;
        QCOMPARE(make_self_signed({0x7f000001}, {}, 1, &cert, &key), 0);
        if (what == "mismatch")
            QCOMPARE(make_self_signed({0x7f000001}, {}, 1, &other_cert, &other_key), 0);
        if (what == "garbage")
            cert = key = "-----BEGIN NOTHING-----\nxx\n";
        if (what == "empty")
            cert = key = QByteArray();
        init_openssl();
        SSL_CTX *ctx = create_context();
        QVERIFY(ctx);
        auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
        QCOMPARE(use_certificate_pem(ctx, u(cert), cert.size()), cert_status);
        const QByteArray &k = what == "mismatch" ? other_key : key;
        QCOMPARE(use_private_key_pem(ctx, u(k), k.size()), key_status);
        SSL_CTX_free(ctx);
    }

    // The openssl command line reads our certificate, finds the addresses and trusts it
    // as its own anchor (what curl --cacert does).
    void self_signed_cross_check()
    {
        QByteArray cert, key;
        QCOMPARE(make_self_signed({0x7f000001, 0xC0A80109}, {QStringLiteral("localhost")}, 30, &cert, &key),
                 0);
        QTemporaryDir dir;
        const QString cert_path = dir.path() + QStringLiteral("/c.pem");
        QFile f(cert_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(cert);
        f.close();
        QProcess text;
        text.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), cert_path,
                                               QStringLiteral("-noout"), QStringLiteral("-text")});
        QVERIFY(text.waitForFinished());
        const QByteArray out = text.readAllStandardOutput();
        QVERIFY2(out.contains("IP Address:127.0.0.1") && out.contains("IP Address:192.168.1.9") &&
                     out.contains("DNS:localhost"),
                 out.constData());
        QVERIFY(out.contains("Public-Key: (2048 bit)"));
        QProcess verify;
        verify.start(QStringLiteral("openssl"),
                     {QStringLiteral("verify"), QStringLiteral("-CAfile"), cert_path,
                      QStringLiteral("-verify_ip"), QStringLiteral("127.0.0.1"), cert_path});
        QVERIFY(verify.waitForFinished());
        QVERIFY2(verify.exitCode() == 0, verify.readAllStandardError().constData());
        QVERIFY(key.startsWith("-----BEGIN PRIVATE KEY-----"));
    }
};

QTEST_MAIN(TestOtaConfig)
#include "tst_ota_config.moc"
