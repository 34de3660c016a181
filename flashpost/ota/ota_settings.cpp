/*
 * Finds, reads, writes and makes the INI file that holds the OTA credentials, limits and TLS
 * floor. The credentials lie in it as Base64 records enciphered with a key from the same file, so
 * reading takes two steps: ota_settings_read checks and decodes the entries, then
 * ota_credentials_open deciphers them. Making a file goes the other way, through
 * ota_credentials_seal, ota_settings_text and ota_settings_write. A failure caused by one entry
 * gives that entry's INI name, so the user can be told which one to mend.
 */
#include "ota_settings.h"

#include "adapters.h"
#include "byteorder.h"
#include "firmware.h"
#include "ota_tls.h"
#include "platform.h"
#include "selfsigned.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>


const char *const ota_settings_env = "FLASHPOST_OTA_SETTINGS";
const char *const ota_settings_file_name = "flashpost-ota.ini";

namespace {

// In the order of the records array in ota_settings_read, which is matched to this one by index.
const char *const credential_entries[] = {"credentials/certificate", "credentials/private_key",
                                          "credentials/user", "credentials/password"};

// Ties an INI name to the OtaLimits member it sets, so one loop can check every limit alike. A new
// limit needs a row in the table below and a line in ota_settings_text.
struct LimitEntry {
    const char *name;
    int OtaLimits::*field;
};
const LimitEntry limit_entries[] = {
    {"limits/handshake_ms", &OtaLimits::handshake_ms},
    {"limits/request_ms", &OtaLimits::request_ms},
    {"limits/write_stall_ms", &OtaLimits::write_stall_ms},
    {"limits/max_sessions", &OtaLimits::max_sessions},
    {"limits/max_sessions_per_address", &OtaLimits::max_sessions_per_address},
};

static_assert(ota_tls_default_min_version == TLS1_2_VERSION, "the default floor is TLS 1.2");

struct TlsVersionName {
    int version;
    const char *name;
};
const TlsVersionName tls_version_names[] = {
    {TLS1_VERSION, "1.0"},
    {TLS1_1_VERSION, "1.1"},
    {TLS1_2_VERSION, "1.2"},
    {TLS1_3_VERSION, "1.3"},
};

// Rounds up to whole 16-byte cipher blocks: 0 stays 0, 1 and 16 give 16, 17 gives 32.
int round16(int n) { return (n + 15) / 16 * 16; }

// An entry that is absent or blank counts as a failure, and so does one with any character outside
// the Base64 alphabet; `out` is then left as it was.
bool base64_entry(const QSettings &ini, const char *name, QByteArray *out)
{
    const QByteArray text = ini.value(QLatin1String(name)).toString().toLatin1().trimmed();
    if (text.isEmpty())
        return false;
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = *result;
    return true;
}

} // namespace

// An unknown version gives an empty string, which ota_settings_write uses to refuse it.
QString ota_tls_version_name(int version)
{
    for (const TlsVersionName &v : tls_version_names)
        if (v.version == version)
            return QLatin1String(v.name);
    return QString();
}

// Only the exact spellings of the table match, apart from spaces around them: " 1.2 " is found,
// "1.20" or "TLS 1.2" gives 0.
int ota_tls_version_from_name(const QString &name)
{
    const QString n = name.trimmed();
    for (const TlsVersionName &v : tls_version_names)
        if (n == QLatin1String(v.name))
            return v.version;
    return 0;
}

QStringList ota_settings_candidates()
{
    // The variable replaces the whole list instead of heading it, so a wrong path there does not
    // fall back silently to another file.
    const QByteArray explicit_path = qgetenv(ota_settings_env);
    if (!explicit_path.isEmpty())
        return {QFile::decodeName(explicit_path)};
    QStringList list;
    // applicationDirPath needs an application object; without one only the user's path is offered.
    if (QCoreApplication::instance())
        list << QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                    QLatin1String(ota_settings_file_name);
    list << ota_settings_user_path();
    return list;
}

QString ota_settings_locate()
{
    for (const QString &path : ota_settings_candidates())
        if (QFileInfo(path).isFile())
            return path;
    return QString();
}

QString ota_settings_user_path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/mirelo/") + QLatin1String(ota_settings_file_name);
}

// Everything is gathered in a local OtaSettings and moved out at the end, so `settings` is
// unchanged on any failure. The credentials stay enciphered here; only their encoding and least
// size are checked.
int ota_settings_read(const QString &path, OtaSettings *settings, QString *bad_entry)
{
    if (!QFileInfo(path).isFile())
        return OTA_SETTINGS_MISSING;
    {
        // QSettings reads an unreadable file as an empty one; ask first.
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly))
            return OTA_SETTINGS_UNREADABLE;
    }
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return OTA_SETTINGS_UNREADABLE;

    OtaSettings s;
    auto bad = [&](const char *name) {
        if (bad_entry)
            *bad_entry = QLatin1String(name);
        return OTA_SETTINGS_BAD_ENTRY;
    };
    QByteArray cred_key;
    const bool key_read = base64_entry(ini, "credentials/key", &cred_key);
    // Taken over before the checks, so that a key of the wrong length is also held by a
    // SecretBytes when the function returns early.
    s.cred_key = SecretBytes::take(std::move(cred_key));
    if (!key_read || s.cred_key.size() != 32)
        return bad("credentials/key");
    QByteArray *records[] = {&s.certificate, &s.private_key, &s.user, &s.password};
    // Four bytes is the length prefix alone, the shortest record credential_blob_seal makes.
    for (int i = 0; i < 4; ++i)
        if (!base64_entry(ini, credential_entries[i], records[i]) || records[i]->size() < 4)
            return bad(credential_entries[i]);
    for (const LimitEntry &e : limit_entries) {
        const QVariant v = ini.value(QLatin1String(e.name));
        // An absent limit keeps the default from OtaLimits. One that is present must be a whole
        // number above zero: max_sessions=0 is reported as a bad entry, not read as "no limit".
        if (!v.isValid())
            continue;
        bool ok = false;
        const int ms = v.toString().trimmed().toInt(&ok);
        if (!ok || ms <= 0)
            return bad(e.name);
        s.limits.*e.field = ms;
    }
    const QVariant floor = ini.value(QStringLiteral("tls/min_version"));
    if (floor.isValid()) {
        s.tls_min_version = ota_tls_version_from_name(floor.toString());
        if (s.tls_min_version == 0)
            return bad("tls/min_version");
    }
    *settings = std::move(s);
    return OTA_SETTINGS_OK;
}

// The section and key names must stay those ota_settings_read asks for: "key" under [credentials]
// is its "credentials/key".
QByteArray ota_settings_text(const OtaSettings &s)
{
    QByteArray t;
    t += "# flashpost OTA settings, made by gxtool creds. Keep this file readable by its\n"
         "# owner alone: the key that deciphers the values below is in it too.\n";
    t += "[credentials]\n";
    t += "key=" + s.cred_key.view().toBase64() + '\n';
    t += "certificate=" + s.certificate.toBase64() + '\n';
    t += "private_key=" + s.private_key.toBase64() + '\n';
    t += "user=" + s.user.toBase64() + '\n';
    t += "password=" + s.password.toBase64() + '\n';
    t += "\n[limits]\n";
    t += "handshake_ms=" + QByteArray::number(s.limits.handshake_ms) + '\n';
    t += "request_ms=" + QByteArray::number(s.limits.request_ms) + '\n';
    t += "write_stall_ms=" + QByteArray::number(s.limits.write_stall_ms) + '\n';
    t += "# Sessions at once (one thread and one descriptor each), in all and from one\n"
         "# address; connections beyond them are closed at once.\n";
    t += "max_sessions=" + QByteArray::number(s.limits.max_sessions) + '\n';
    t += "max_sessions_per_address=" + QByteArray::number(s.limits.max_sessions_per_address) + '\n';
    t += "\n[tls]\n";
    t += "# Oldest TLS version accepted (1.0, 1.1, 1.2, 1.3). Below 1.2 every connection runs\n"
         "# at OpenSSL security level 0: only for fleets that cannot do better.\n";
    t += "min_version=" + ota_tls_version_name(s.tls_min_version).toLatin1() + '\n';
    return t;
}

int ota_settings_write(const QString &path, const OtaSettings &settings, QString *error)
{
    // Reads errno, so it must be called before anything else can change it.
    auto fail = [&](const QString &what) {
        if (error)
            *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
        return OTA_SETTINGS_WRITE;
    };
    // Without this check the file would get an empty min_version, which ota_settings_read rejects.
    if (ota_tls_version_name(settings.tls_min_version).isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: the oldest TLS version must be 1.0, 1.1, 1.2 or 1.3").arg(path);
        return OTA_SETTINGS_WRITE;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        if (!QDir().mkpath(folder))
            return fail(folder);
        // Reached only for a folder made just now; one that was already there is left as it is.
        make_private_folder(QFile::encodeName(folder).constData());
    }
    const QByteArray text = ota_settings_text(settings);
    const int written = write_file_atomic(QFile::encodeName(path).constData(), text.constData(),
                                          size_t(text.size()), 0600, true);
    if (written != 0) {
        // write_file_atomic returns its error number, while fail takes the reason from errno.
        errno = written;
        return fail(path);
    }
    return OTA_SETTINGS_OK;
}

bool ota_settings_private(const QString &path)
{
    return file_is_private(QFile::encodeName(path).constData());
}

// A record is the value's length as four little-endian bytes, in the clear, then the value
// enciphered in a zero-padded area of whole blocks. A 5-byte value gives 4 + 16 = 20 bytes, a
// 20-byte one 4 + 32 = 36. An empty value still gives 4 bytes, so an empty result can only mean
// failure.
QByteArray credential_blob_seal(const QByteArray &value, aes_key_t *key)
{
    const int len = value.size();
    QByteArray record(4 + round16(len), '\0');
    unsigned char *r = reinterpret_cast<unsigned char *>(record.data());
    put_le32(r, quint32(len));
    memcpy(r + 4, value.constData(), size_t(len));
    int processed = 0;
    if (len > 0 && !aes_blocks(0, key, r + 4, len, &processed))
        return QByteArray();
    return record;
}

int credential_blob_open(const QByteArray &record, aes_key_t *key, QByteArray *value)
{
    if (record.size() < 4)
        return -1;
    const unsigned char *r = reinterpret_cast<const unsigned char *>(record.constData());
    const quint32 len = get_le32(r);
    // The length comes from the file. Comparing it unsigned first keeps a huge one from turning
    // negative in the cast; the rounded length must then fit too. With 10 bytes after the prefix,
    // a length of 10 passes the first test but needs 16 and is refused.
    if (len > quint32(record.size() - 4) || round16(int(len)) > record.size() - 4)
        return -1;
    QByteArray plain = record.mid(4, round16(int(len)));
    int processed = 0;
    if (len > 0 &&
        !aes_blocks(1, key, reinterpret_cast<unsigned char *>(plain.data()), int(len), &processed)) {
        OPENSSL_cleanse(plain.data(), size_t(plain.size()));
        return -1;
    }
    *value = plain.left(int(len));
    // For a whole number of blocks, such as 32 bytes, left() shares the buffer of `plain`. data()
    // detaches before the wipe, so the result keeps its bytes.
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return 0;
}

void OtaCredentials::wipe()
{
    // Clearing a plain QByteArray does not zero its bytes, so these two are overwritten first.
    OPENSSL_cleanse(certificate.data(), size_t(certificate.size()));
    OPENSSL_cleanse(user.data(), size_t(user.size()));
    certificate.clear();
    user.clear();
    private_key.clear();
    password.clear();
}

// Fills in only the key and the four records, and only once all four are sealed; the limits and
// TLS floor in `settings` stay as the caller set them.
bool ota_credentials_seal(const OtaCredentials &values, const QByteArray &cred_key, OtaSettings *settings)
{
    if (cred_key.size() != 32)
        return false;
    aes_key_t aes;
    aes_key_init(&aes, reinterpret_cast<const unsigned char *>(cred_key.constData()));
    QByteArray records[] = {
        credential_blob_seal(values.certificate, &aes), credential_blob_seal(values.private_key.view(), &aes),
        credential_blob_seal(values.user, &aes), credential_blob_seal(values.password.view(), &aes)};
    OPENSSL_cleanse(aes.key, sizeof aes.key);
    aes_key_free(&aes);
    for (const QByteArray &record : records)
        if (record.isEmpty())
            return false;
    settings->cred_key = SecretBytes(cred_key);
    settings->certificate = records[0];
    settings->private_key = records[1];
    settings->user = records[2];
    settings->password = records[3];
    return true;
}

// All or nothing: on any failure `values` is wiped, including entries that had already opened.
int ota_credentials_open(const OtaSettings &settings, OtaCredentials *values, QString *bad_entry)
{
    auto bad = [&](const char *name) {
        if (bad_entry)
            *bad_entry = QLatin1String(name);
        values->wipe();
        return OTA_SETTINGS_BAD_ENTRY;
    };
    if (settings.cred_key.size() != 32)
        return bad("credentials/key");
    aes_key_t aes;
    aes_key_init(&aes, reinterpret_cast<const unsigned char *>(settings.cred_key.constData()));
    // Text values end at their first zero byte.
    auto text = [&aes](const QByteArray &record, QByteArray *value) {
        if (credential_blob_open(record, &aes, value) != 0)
            return false;
        // "ab", a zero byte and "cd" become "ab". The tail is zeroed first because truncate only
        // shortens the array and leaves the bytes in its buffer. A text with nothing before its
        // first zero byte fails, so user and password are never empty after success.
        const int len = int(strnlen(value->constData(), size_t(value->size())));
        OPENSSL_cleanse(value->data() + len, size_t(value->size() - len));
        value->truncate(len);
        return len > 0;
    };
    // The secret ones pass through a plain QByteArray only for the opening itself.
    auto secret = [](bool opened, QByteArray &plain, SecretBytes *value) {
        *value = SecretBytes::take(std::move(plain));
        // The bytes are taken over whether or not the opening succeeded, so a rejected password
        // does not stay behind in the plain array.
        return opened;
    };
    QByteArray private_key;
    QByteArray password;
    // The first failure is only noted, and ends the chain, so that the cipher key below is wiped
    // and freed on every path before bad() returns.
    const char *failed = nullptr;
    if (credential_blob_open(settings.certificate, &aes, &values->certificate) != 0)
        failed = "credentials/certificate";
    else if (!secret(credential_blob_open(settings.private_key, &aes, &private_key) == 0, private_key,
                     &values->private_key))
        failed = "credentials/private_key";
    else if (!text(settings.user, &values->user))
        failed = "credentials/user";
    else if (!secret(text(settings.password, &password), password, &values->password))
        failed = "credentials/password";
    OPENSSL_cleanse(aes.key, sizeof aes.key);
    aes_key_free(&aes);
    if (failed)
        return bad(failed);
    return OTA_SETTINGS_OK;
}

QStringList OtaHostNames::all() const
{
    QStringList names;
    for (quint32 ip : ips)
        names << QHostAddress(ip).toString();
    return names + dns;
}

OtaHostNames ota_host_names()
{
    OtaHostNames names;
    names.ips << 0x7f000001;
    QList<AdapterAddress> adapters;
    list_adapter_addresses(adapters);
    for (const AdapterAddress &a : adapters)
        if (!names.ips.contains(a.ip))
            names.ips << a.ip;
    names.dns << QStringLiteral("localhost");
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty() && host != QLatin1String("localhost"))
        names.dns << host;
    return names;
}

// An empty certificate in the plan asks for a self-signed pair, which replaces any private key
// given and stays in `plan` for the caller. `names` is filled only in that case.
int ota_settings_make(const QString &path, OtaSettingsPlan *plan, QStringList *names, QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return OTA_SETTINGS_WRITE;
    };
    OtaCredentials &values = plan->values;
    if (values.certificate.isEmpty()) {
        const OtaHostNames host = ota_host_names();
        QByteArray key;
        const int made = make_self_signed(host.ips, host.dns, plan->days, &values.certificate, &key);
        values.private_key = SecretBytes::take(std::move(key));
        if (made != 0)
            return fail(QStringLiteral("could not make the self-signed certificate"));
        if (names)
            *names = host.all();
    }
    // A pair just made is checked like one supplied, before anything is written, so an unusable
    // pair leaves an existing file alone.
    if (!tls_credentials_usable(values.certificate, values.private_key.view()))
        return fail(QStringLiteral("the certificate and private key are not a usable PEM pair"));

    SecretBytes cred_key(QByteArray(32, '\0'));
    // Each file gets a key of its own, so records cannot be moved from one settings file to
    // another without their key.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(cred_key.data()), cred_key.size()) != 1)
        return fail(QStringLiteral("no random numbers"));
    OtaSettings settings;
    settings.limits = plan->limits;
    settings.tls_min_version = plan->tls_min_version;
    if (!ota_credentials_seal(values, cred_key.view(), &settings))
        return fail(QStringLiteral("the credentials could not be enciphered"));
    return ota_settings_write(path, settings, error);
}
