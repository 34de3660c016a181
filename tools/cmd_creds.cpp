// gxtool creds: makes flashpost's OTA settings file (credential key, enciphered
// certificate, private key, user name and password, time limits).
#include "cli.h"
#include "commands.h"
#include "keys.h"

#include "adapters.h"
#include "firmware.h"
#include "ota_settings.h"
#include "ota_tls.h"
#include "selfsigned.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSysInfo>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

const char kName[] = "creds";
const char kUsage[] = "usage: gxtool creds [--out FILE] [--force]\n"
                      "                    (--self-signed [--days N] | --cert CERT.pem --key KEY.pem)\n"
                      "                    (--user NAME | --random-user)\n"
                      "                    (--password-stdin | --random-password) [--show-password]\n"
                      "                    [--handshake-ms N] [--request-ms N] [--write-stall-ms N]\n"
                      "                    [--max-sessions N] [--max-sessions-per-address N]\n"
                      "                    [--tls-min VERSION]";

const char kHelp[] =
    "\n"
    "Makes the settings file flashpost's OTA server reads at start-up: the TLS certificate\n"
    "and private key devices see, and the user name and password they must send. Each value\n"
    "is stored enciphered (AES-256) under a fresh random credential key kept in the same\n"
    "file, so the file is created readable by its owner only (mode 0600); that permission is\n"
    "what protects it.\n"
    "\n"
    "  --out FILE          where to write; default: $FLASHPOST_OTA_SETTINGS if set, else\n"
    "                      ~/.config/mirelo/flashpost-ota.ini\n"
    "  --force             replace an existing file\n"
    "  --self-signed       make a new RSA-2048 key and a certificate for 127.0.0.1, this\n"
    "                      host's IPv4 addresses, localhost and the host name; its PEM is also\n"
    "                      written beside the settings as flashpost-ota-cert.pem (public) so\n"
    "                      clients can pin it (curl --cacert)\n"
    "  --days N            validity of the self-signed certificate (default 825)\n"
    "  --cert, --key       use this PEM certificate and private key instead\n"
    "  --user NAME         the user name devices send (at most 32 bytes)\n"
    "  --random-user       make one up\n"
    "  --password-stdin    read the password from the first line of standard input\n"
    "  --random-password   make one up (20 letters and digits)\n"
    "  --show-password     print the password (otherwise it is never shown)\n"
    "  --handshake-ms, --request-ms, --write-stall-ms\n"
    "                      session time limits in milliseconds (default 10000, 10000, 30000);\n"
    "                      the write stall limit applies to each 16 KiB record of the image\n"
    "  --max-sessions N    devices served at once, one thread and one descriptor each\n"
    "                      (default 1024); connections beyond it are closed at once\n"
    "  --max-sessions-per-address N\n"
    "                      devices served at once from one network address (default 256)\n"
    "  --tls-min VERSION   oldest TLS version devices may use: 1.0, 1.1, 1.2 (default) or\n"
    "                      1.3. Below 1.2 the server runs at OpenSSL security level 0 for\n"
    "                      every connection; only for devices that cannot do TLS 1.2\n";

const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Random text from kAlphabet without modulo bias.
bool random_text(int length, std::string *out)
{
    const unsigned n = sizeof kAlphabet - 1;
    out->clear();
    while (int(out->size()) < length) {
        unsigned char b;
        if (RAND_bytes(&b, 1) != 1)
            return false;
        if (b < 256 / n * n)
            out->push_back(kAlphabet[b % n]);
    }
    return true;
}

bool read_pem(const std::string &path, QByteArray *pem, std::string *error)
{
    std::vector<unsigned char> data;
    if (!read_file(path, 1 << 20, &data, error))
        return false;
    *pem = QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size()));
    OPENSSL_cleanse(data.data(), data.size());
    return true;
}

bool positive(const command_line &cl, const char *option, int *value, std::string *error)
{
    const std::string *text = cl.value(option);
    if (!text)
        return true;
    bool ok = false;
    const int v = QString::fromStdString(*text).toInt(&ok);
    if (!ok || v <= 0) {
        const std::string name(option);
        const bool ms = name.size() > 3 && name.compare(name.size() - 3, 3, "-ms") == 0;
        *error = "--" + name + (ms ? " wants a positive number of milliseconds" : " wants a positive number");
        return false;
    }
    *value = v;
    return true;
}

// Single quotes keep a shell from expanding anything in a value.
std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

int cmd_creds(int argc, char **argv)
{
    command_line cl(kName, kUsage, kHelp);
    cl.value_option("out").value_option("cert").value_option("key").value_option("user");
    cl.value_option("days").value_option("handshake-ms").value_option("request-ms");
    cl.value_option("write-stall-ms").value_option("tls-min");
    cl.value_option("max-sessions").value_option("max-sessions-per-address");
    cl.flag("force").flag("self-signed").flag("random-user").flag("password-stdin");
    cl.flag("random-password").flag("show-password");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (!cl.positional().empty())
        return cl.usage_error("takes no file names; use --out");
    const bool self_signed = cl.has("self-signed");
    if (self_signed == bool(cl.value("cert")) || bool(cl.value("cert")) != bool(cl.value("key")))
        return cl.usage_error("give either --self-signed or both --cert and --key");
    if (cl.has("random-user") == bool(cl.value("user")))
        return cl.usage_error("give either --user or --random-user");
    if (cl.has("random-password") == cl.has("password-stdin"))
        return cl.usage_error("give either --password-stdin or --random-password");

    std::string error;
    OtaSettings settings;
    if (!positive(cl, "handshake-ms", &settings.limits.handshake_ms, &error) ||
        !positive(cl, "request-ms", &settings.limits.request_ms, &error) ||
        !positive(cl, "write-stall-ms", &settings.limits.write_stall_ms, &error) ||
        !positive(cl, "max-sessions", &settings.limits.max_sessions, &error) ||
        !positive(cl, "max-sessions-per-address", &settings.limits.max_sessions_per_address, &error))
        return cl.usage_error(error);
    if (const std::string *v = cl.value("tls-min")) {
        settings.tls_min_version = ota_tls_version_from_name(QString::fromStdString(*v));
        if (settings.tls_min_version == 0)
            return cl.usage_error("--tls-min wants 1.0, 1.1, 1.2 or 1.3");
    }
    int days = 825;
    if (const std::string *d = cl.value("days")) {
        bool ok = false;
        days = QString::fromStdString(*d).toInt(&ok);
        if (!ok || days <= 0)
            return cl.usage_error("--days wants a positive number");
    }

    QString out;
    if (const std::string *o = cl.value("out"))
        out = QString::fromStdString(*o);
    else if (!qEnvironmentVariableIsEmpty(ota_settings_env))
        out = QFile::decodeName(qgetenv(ota_settings_env));
    else
        out = ota_settings_user_path();
    if (!cl.has("force") && QFileInfo::exists(out))
        return cl.fail(out.toStdString() + ": already exists (use --force to replace it)");

    std::string user;
    if (const std::string *u = cl.value("user"))
        user = *u;
    else if (!random_text(6, &user))
        return cl.fail("no random numbers");
    else
        user = "dev-" + user;
    std::string password;
    if (cl.has("random-password")) {
        if (!random_text(20, &password))
            return cl.fail("no random numbers");
    } else {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
    }
    // Devices decode at most 32 bytes, and a zero byte would end the value early.
    for (const std::string *v : {&user, &password}) {
        if (v->empty() || v->size() > 32 || v->find('\0') != std::string::npos) {
            OPENSSL_cleanse(&password[0], password.size());
            return cl.usage_error("user name and password need 1 to 32 bytes each");
        }
    }

    QByteArray cert;
    QByteArray key;
    QStringList names;
    if (self_signed) {
        QList<quint32> ips{0x7f000001};
        QList<AdapterAddress> adapters;
        list_adapter_addresses(adapters);
        for (const AdapterAddress &a : adapters)
            if (!ips.contains(a.ip))
                ips << a.ip;
        QStringList dns{QStringLiteral("localhost")};
        const QString host = QSysInfo::machineHostName();
        if (!host.isEmpty() && host != QLatin1String("localhost"))
            dns << host;
        for (quint32 ip : ips)
            names << QHostAddress(ip).toString();
        names << dns;
        if (make_self_signed(ips, dns, days, &cert, &key) != 0)
            return cl.fail("could not make the self-signed certificate");
    } else if (!read_pem(*cl.value("cert"), &cert, &error) || !read_pem(*cl.value("key"), &key, &error)) {
        OPENSSL_cleanse(&password[0], password.size());
        return cl.fail(error);
    }

    // A pair flashpost could not install would only show later as failed handshakes.
    if (!tls_credentials_usable(cert, key)) {
        OPENSSL_cleanse(&password[0], password.size());
        return cl.fail("the certificate and private key are not a usable PEM pair");
    }

    unsigned char cred_key[32];
    if (RAND_bytes(cred_key, sizeof cred_key) != 1)
        return cl.fail("no random numbers");
    OtaCredentials values;
    values.certificate = cert;
    values.private_key = key;
    values.user = QByteArray::fromStdString(user);
    values.password = QByteArray::fromStdString(password);
    const bool sealed = ota_credentials_seal(
        values, QByteArray(reinterpret_cast<const char *>(cred_key), sizeof cred_key), &settings);
    values.wipe();
    OPENSSL_cleanse(cred_key, sizeof cred_key);
    if (!sealed) {
        OPENSSL_cleanse(&password[0], password.size());
        return cl.fail("the credentials could not be enciphered");
    }
    OPENSSL_cleanse(key.data(), size_t(key.size()));

    QString write_error;
    if (ota_settings_write(out, settings, &write_error) != 0) {
        OPENSSL_cleanse(&password[0], password.size());
        return cl.fail(write_error.toStdString());
    }
    OPENSSL_cleanse(settings.cred_key.data(), size_t(settings.cred_key.size()));

    printf("settings:    %s (mode 0600)\n", QFile::encodeName(out).constData());
    if (settings.tls_min_version < ota_tls_default_min_version)
        printf("TLS minimum: %s (below 1.2: OpenSSL security level 0 for every connection)\n",
               ota_tls_version_name(settings.tls_min_version).toLatin1().constData());
    if (self_signed) {
        const QString cert_path = QFileInfo(out).absolutePath() + QStringLiteral("/flashpost-ota-cert.pem");
        std::string cert_error;
        if (!write_file(QFile::encodeName(cert_path).toStdString(), cert.constData(), size_t(cert.size()),
                        0644, true, &cert_error))
            fprintf(stderr, "gxtool creds: %s (the settings are complete without it)\n", cert_error.c_str());
        else
            printf("certificate: %s (self-signed for %s; pin it with curl --cacert)\n",
                   QFile::encodeName(cert_path).constData(),
                   names.join(QStringLiteral(", ")).toUtf8().constData());
    }
    printf("OTA_USER=%s\n", shell_quoted(user).c_str());
    if (cl.has("show-password"))
        printf("OTA_PASS=%s\n", shell_quoted(password).c_str());
    else
        printf(
            "password:    not shown (it was given on standard input or --show-password was not asked for)\n");
    OPENSSL_cleanse(&password[0], password.size());
    return GXTOOL_OK;
}
