#include "ota_request.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>

#include <mbedtls/base64.h>
#include <openssl/crypto.h>

#include <cstring>

namespace {

// Decoded credentials are at most this long; a longer value is refused.
constexpr size_t decoded_max = 32;
// Configured credentials may be up to this long (their record's work buffer); the
// comparison always runs over this many bytes so its time says nothing about either value.
constexpr size_t compare_width = 64;

// Everything after the line's first ':' (the whole line when it has none), spaces removed.
QString header_value(const QString &line)
{
    const int colon = line.indexOf(QLatin1Char(':'));
    QString value = colon < 0 ? line : line.mid(colon + 1);
    value.remove(QLatin1Char(' '));
    return value;
}

// Base64 as the devices write it, up to its first zero byte. False when it does not decode
// or decodes to more than decoded_max bytes.
bool decode_value(const QString &value, QByteArray *decoded)
{
    const QByteArray text = value.toUtf8();
    unsigned char buf[decoded_max] = {};
    size_t len = 0;
    if (mbedtls_base64_decode(buf, sizeof buf, &len,
                              reinterpret_cast<const unsigned char *>(text.constData()),
                              size_t(text.size())) != 0)
        return false;
    *decoded =
        QByteArray(reinterpret_cast<const char *>(buf), int(strnlen(reinterpret_cast<char *>(buf), len)));
    return true;
}

// Equal-length, zero-padded comparison: returns 1 when the two values are the same. The
// values end at their first zero byte, so padding cannot make two different values equal.
unsigned same_secret(const QByteArray &given, const QByteArray &wanted)
{
    unsigned char a[compare_width] = {};
    unsigned char b[compare_width] = {};
    const size_t given_len = size_t(given.size());
    const size_t wanted_len = size_t(wanted.size());
    memcpy(a, given.constData(), qMin(given_len, compare_width));
    memcpy(b, wanted.constData(), qMin(wanted_len, compare_width));
    unsigned differ = CRYPTO_memcmp(a, b, compare_width) != 0;
    differ |= given_len != wanted_len;
    differ |= wanted_len > compare_width;
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    return differ ^ 1u;
}

const char *const http_date_pattern = "ddd, dd MMM yyyy hh:mm:ss";

QString http_date(const QDateTime &when)
{
    return QLocale(QLocale::English).toString(when.toUTC(), QLatin1String(http_date_pattern)) +
           QLatin1String(" GMT");
}

} // namespace

bool check_request(const char *data, int count, const QString &file, const QString &user,
                   const QByteArray &pass)
{
    const int used = (data && count > 0) ? int(strnlen(data, size_t(count))) : 0;
    const QString text = QString::fromUtf8(data, used);

    QString path;
    int hits = 0;
    QString user_value;
    QString pass_value;
    for (const QString &line : text.split(QStringLiteral("\r\n"), Qt::KeepEmptyParts)) {
        if (line.contains(QLatin1String("GET"))) {
            // The path runs from after the first '/' to the space before "HTTP".
            const int slash = line.indexOf(QLatin1Char('/'));
            const int end = line.indexOf(QLatin1String("HTTP")) - 1;
            path = (slash >= 0 && end > slash) ? line.mid(slash + 1, end - slash - 1) : QString();
            continue;
        }
        // A name is recognised anywhere in the line: devices and their firmware name the
        // headers this way, and one line may count for both.
        if (line.contains(QLatin1String("malloc"))) {
            user_value = header_value(line);
            ++hits;
        }
        if (line.contains(QLatin1String("free"))) {
            pass_value = header_value(line);
            ++hits;
        }
        if (hits >= 2)
            break;
    }

    // Unset credentials admit nobody, not everyone who sends empty values.
    if (file.isEmpty() || user.isEmpty() || pass.isEmpty() || path != file || hits < 2)
        return false;
    QByteArray given_user;
    QByteArray given_pass;
    if (!decode_value(user_value, &given_user) || !decode_value(pass_value, &given_pass))
        return false;
    // Both comparisons always run, so the time taken does not tell which one failed.
    const unsigned ok = same_secret(given_user, user.toUtf8()) & same_secret(given_pass, pass);
    return ok == 1u;
}

QString current_gmt_date() { return http_date(QDateTime::currentDateTimeUtc()); }

QString file_gmt_date(const QString &path) { return http_date(QFileInfo(path).lastModified()); }
