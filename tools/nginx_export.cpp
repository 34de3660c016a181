#include "nginx_export.h"

#include "keys.h"

#include "adapters.h"
#include "firmware.h"
#include "ota_settings.h"
#include "ota_tls.h"
#include "platform.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>


const char *const nginx_export_config_name = "ota-nginx.conf";
const char *const nginx_export_cert_name = "ota-cert.pem";
const char *const nginx_export_key_name = "ota-key.pem";

namespace {

// A device decodes each credential into 32 bytes; a longer configured value can never be
// presented, so exporting it would only make a server that admits nobody.
const int max_credential_bytes = 32;

// The served name goes into the configuration three times and is compared with the raw
// request line, so it is kept to characters that need neither URI escaping nor nginx
// quoting ('$' would be read as a variable; nginx has no escape for it).
bool servable_name(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '.' || u == '_' || u == '-' || u == '~' || u == '+';
        if (!ok)
            return false;
    }
    return true;
}

// A folder name nginx can read back from a double-quoted string.
bool quotable_path(const QByteArray &path)
{
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '$')
            return false;
    }
    return true;
}

// A case-sensitive regular expression that matches exactly this Base64 text. Plain map
// strings are compared without regard to case, which would let "ZGV2aWNl" admit
// "zgv2awnl" too; '+' is the only Base64 character with a meaning in a regular expression.
QByteArray exact_regex(const QByteArray &b64)
{
    QByteArray r = "\"~^";
    for (char c : b64)
        r += c == '+' ? QByteArray("[+]") : QByteArray(1, c);
    return r + "$\"";
}

QByteArray nginx_protocols(int min_version)
{
    QByteArray list;
    for (int v : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION})
        if (v >= min_version)
            list += (list.isEmpty() ? "TLSv" : " TLSv") +
                    (v == TLS1_VERSION ? QByteArray("1") : ota_tls_version_name(v).toLatin1());
    return list;
}

// The comment that opens the configuration: how to include it and what it admits.
QByteArray config_preamble(const QByteArray &dir, const QByteArray &name)
{
    return "# OTA firmware serving by nginx, made by: gxtool serve --export-nginx\n"
           "# Include it in nginx's http context:  http { include " +
           dir + "/" + nginx_export_config_name +
           "; }\n"
           "# It holds the devices' user name and password (their Base64 forms below): keep it\n"
           "# readable by root alone (mode 0600), like " +
           nginx_export_key_name +
           ".\n"
           "#\n"
           "# Devices are admitted as flashpost's OTA server admits them: GET /" +
           name +
           " exactly\n"
           "# (no query, no other spelling of the path), the header \"malloc\" carrying the Base64 of\n"
           "# the user name and \"free\" that of the password. Base64 is case-sensitive while plain\n"
           "# map strings are not, so each value is matched by an anchored case-sensitive regular\n"
           "# expression. Only the canonical Base64 text is admitted: values with spaces inside or\n"
           "# with unused bits set are refused here, and so are header names that merely contain\n"
           "# \"malloc\" or \"free\". An HTTP/1.1 request must also carry a Host header: nginx\n"
           "# answers one without it with 400 Bad Request before this configuration is consulted\n"
           "# (HTTP/1.0 requests need none).\n"
           "#\n"
           "# Refusals use 444, nginx's \"close the connection without any response\". flashpost's\n"
           "# server sends no HTTP response to a refused request either, only the TLS close and\n"
           "# the end of the connection; a status such as 401, 403 or 404 would tell a prober which\n"
           "# part of its request was wrong, which the device protocol never does.\n"
           "\n";
}

// One map per credential header: 1 for exactly the configured Base64 text, else 0.
QByteArray config_maps(const QByteArray &user_var, const QByteArray &pass_var, const QByteArray &user_b64,
                       const QByteArray &pass_b64)
{
    return "map $http_malloc " + user_var +
           " {\n"
           "    default 0;\n"
           "    " +
           exact_regex(user_b64) +
           " 1;\n"
           "}\n"
           "map $http_free " +
           pass_var +
           " {\n"
           "    default 0;\n"
           "    " +
           exact_regex(pass_b64) +
           " 1;\n"
           "}\n"
           "\n";
}

// The server block's opening: the port, the certificate and key, the TLS versions.
QByteArray config_tls(const QByteArray &dir, const OtaSettings &s, const QByteArray &p)
{
    const QByteArray floor = ota_tls_version_name(s.tls_min_version).toLatin1();
    QByteArray t;
    t += "server {\n"
         "    listen " +
         p +
         " ssl;\n"
         "    ssl_certificate \"" +
         dir + "/" + nginx_export_cert_name +
         "\";\n"
         "    ssl_certificate_key \"" +
         dir + "/" + nginx_export_key_name +
         "\";\n"
         "    # Oldest TLS version from the OTA settings ([tls] min_version " +
         floor +
         ").\n"
         "    ssl_protocols " +
         nginx_protocols(s.tls_min_version) + ";\n";
    if (s.tls_min_version < TLS1_2_VERSION)
        t += "    # OpenSSL 3 admits TLS 1.0 and 1.1 at security level 0 only; it applies to every\n"
             "    # connection of this server.\n"
             "    ssl_ciphers \"HIGH:!aNULL:!MD5:@SECLEVEL=0\";\n";
    return t;
}

QByteArray config_text(const QByteArray &dir, const QByteArray &name, const QByteArray &user_b64,
                       const QByteArray &pass_b64, const OtaSettings &s, int port)
{
    const QByteArray p = QByteArray::number(port);
    const QByteArray user_var = "$mirelo_ota_" + p + "_user";
    const QByteArray pass_var = "$mirelo_ota_" + p + "_password";
    const QByteArray header_ms = QByteArray::number(std::max(s.limits.handshake_ms, s.limits.request_ms));
    QByteArray t = config_preamble(dir, name) + config_maps(user_var, pass_var, user_b64, pass_b64) +
                   config_tls(dir, s, p);
    t += "    server_tokens off;\n"
         "    # One request per connection, as the OTA sessions serve.\n"
         "    keepalive_timeout 0;\n"
         "    # The session limits of the OTA settings: handshake and request, a stalled write.\n"
         "    client_header_timeout " +
         header_ms +
         "ms;\n"
         "    send_timeout " +
         QByteArray::number(s.limits.write_stall_ms) +
         "ms;\n"
         "\n"
         "    location = /" +
         name +
         " {\n"
         "        # The location matches the normalised path; the request line must be the\n"
         "        # path itself.\n"
         "        if ($request_uri != \"/" +
         name +
         "\") { return 444; }\n"
         "        if ($request_method != GET) { return 444; }\n"
         "        if (" +
         user_var +
         " = 0) { return 444; }\n"
         "        if (" +
         pass_var +
         " = 0) { return 444; }\n"
         "        alias \"" +
         dir + "/" + name +
         "\";\n"
         "        types { }\n"
         "        default_type application/octet-stream;\n"
         "        # Always the whole image, as the OTA sessions send it.\n"
         "        max_ranges 0;\n"
         "        if_modified_since off;\n"
         "        etag off;\n"
         "    }\n"
         "    location / {\n"
         "        return 444;\n"
         "    }\n"
         "}\n";
    return t;
}

int failed(std::string *error, const QString &reason)
{
    if (error)
        *error = reason.toStdString();
    return 1;
}

// Why the export cannot serve the container under its name; empty when it can.
QString unservable(const QString &container, const QString &name)
{
    if (!servable_name(name))
        return QStringLiteral("%1: nginx can serve this name only escaped, which devices do not send; rename "
                              "the container to letters, digits and . _ - ~ +")
            .arg(container);
    for (const char *own : {nginx_export_config_name, nginx_export_cert_name, nginx_export_key_name})
        if (name == QLatin1String(own))
            return QStringLiteral("%1: the export writes a file of this name itself; rename the container")
                .arg(container);
    return QString();
}

// The settings and their opened values, checked as nginx will need them: empty, or why
// they cannot be used.
QString open_settings(const std::string &settings_path, OtaSettings *settings, OtaCredentials *values)
{
    QString file = QFile::decodeName(QByteArray::fromStdString(settings_path));
    if (file.isEmpty()) {
        file = ota_settings_locate();
        if (file.isEmpty())
            return QStringLiteral("no OTA settings file (looked for %1); make one with: gxtool creds")
                .arg(ota_settings_candidates().join(QStringLiteral(", ")));
    }
    const QString damaged =
        QStringLiteral("OTA settings file %1: entry %2 is missing or damaged; make the file "
                       "again with: gxtool creds");
    QString bad_entry;
    switch (ota_settings_read(file, settings, &bad_entry)) {
    case OTA_SETTINGS_OK: break;
    case OTA_SETTINGS_MISSING:
        return QStringLiteral("%1: no such OTA settings file; make one with: gxtool creds").arg(file);
    case OTA_SETTINGS_BAD_ENTRY: return damaged.arg(file, bad_entry);
    default: return QStringLiteral("OTA settings file %1 cannot be read").arg(file);
    }
    const int opened = ota_credentials_open(*settings, values, &bad_entry);
    settings->cred_key.clear();
    if (opened != OTA_SETTINGS_OK)
        return damaged.arg(file, bad_entry);
    if (values->user.size() > max_credential_bytes || values->password.size() > max_credential_bytes)
        return QStringLiteral("OTA settings file %1: the user name or password is longer than the %2 bytes "
                              "devices can send; make the file again with: gxtool creds")
            .arg(file)
            .arg(max_credential_bytes);
    // nginx would only say so when it starts; say it now.
    if (!tls_credentials_usable(values->certificate, values->private_key.view()))
        return QStringLiteral("OTA settings file %1: the certificate and private key are not a usable pair; "
                              "make the file again with: gxtool creds")
            .arg(file);
    return QString();
}

// The export folder, made when missing, as the absolute path nginx is given (it resolves
// relative names against its own prefix); empty with *reason set when it cannot serve.
QByteArray export_folder(const std::string &dir, QString *reason)
{
    const QString given = QFile::decodeName(QByteArray::fromStdString(dir));
    if (given.isEmpty()) {
        *reason = QStringLiteral("no folder given for the export");
        return QByteArray();
    }
    if (!QFileInfo(given).isDir()) {
        if (!QDir().mkpath(given)) {
            *reason = QStringLiteral("%1: the folder cannot be made").arg(given);
            return QByteArray();
        }
        QFile::setPermissions(given, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::ExeOther);
    }
    const QString folder = QFileInfo(given).canonicalFilePath();
    const QByteArray bytes = QFile::encodeName(folder);
    if (!quotable_path(bytes)) {
        *reason = QStringLiteral("%1: nginx cannot name a folder whose path holds $, \", \\ or control "
                                 "characters; choose another folder")
                      .arg(folder);
        return QByteArray();
    }
    return bytes;
}

// The image, the certificate and key, and the configuration, written last: an nginx that
// reloads while the export runs finds every file it names. Empty, or what failed.
QString write_export(const QByteArray &folder, const QByteArray &name, const FirmwareImage &image,
                     const std::string &container_path, const OtaCredentials &values,
                     const OtaSettings &settings, int port)
{
    const std::string base = folder.toStdString() + "/";
    std::string write_error;
    const std::string image_path = base + name.toStdString();
    if (!write_file(image_path, image.image(), size_t(image.image_size()), 0644, true, &write_error))
        return QString::fromStdString(write_error);
    // The sessions send the container's time as Last-Modified; nginx sends the file's.
    copy_file_times(container_path.c_str(), image_path.c_str());
    if (!write_file(base + nginx_export_cert_name, values.certificate.constData(),
                    size_t(values.certificate.size()), 0644, true, &write_error) ||
        !write_file(base + nginx_export_key_name, values.private_key.constData(),
                    size_t(values.private_key.size()), 0600, true, &write_error))
        return QString::fromStdString(write_error);
    // The configuration carries the credentials (as Base64, which hides nothing), so its
    // texts are held as secrets like the values themselves.
    const SecretBytes user_b64 = SecretBytes::take(values.user.toBase64());
    const SecretBytes pass_b64 = SecretBytes::take(values.password.view().toBase64());
    const SecretBytes config =
        SecretBytes::take(config_text(folder, name, user_b64.view(), pass_b64.view(), settings, port));
    if (!write_file(base + nginx_export_config_name, config.constData(), size_t(config.size()), 0600, true,
                    &write_error))
        return QString::fromStdString(write_error);
    return QString();
}

} // namespace

int nginx_export(const std::string &dir, const std::string &container_path, const std::string &settings_path,
                 int port, std::string *error)
{
    if (port < 1 || port > 65535)
        return failed(error, QStringLiteral("port %1 is not a port number (1 to 65535)").arg(port));
    const QString container = QFile::decodeName(QByteArray::fromStdString(container_path));
    const QString name = ota_served_file_name(container);
    QString reason = unservable(container, name);
    OtaSettings settings;
    OtaCredentials values;
    if (reason.isEmpty())
        reason = open_settings(settings_path, &settings, &values);
    if (!reason.isEmpty())
        return failed(error, reason);

    const FirmwareImage loaded = firmware_open(container_path.c_str());
    if (!loaded.ok())
        return failed(error, QStringLiteral("%1: %2 (result %3)")
                                 .arg(container, QLatin1String(firmware_result_text(loaded.result())))
                                 .arg(int(loaded.result())));
    const QByteArray folder = export_folder(dir, &reason);
    if (folder.isEmpty())
        return failed(error, reason);
    reason = write_export(folder, name.toLatin1(), loaded, container_path, values, settings, port);
    return reason.isEmpty() ? 0 : failed(error, reason);
}
