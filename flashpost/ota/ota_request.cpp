#include "ota_request.h"

#include "secret.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>

#include <mbedtls/base64.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace {

// Decoded credentials are at most this long; a longer value is refused.
constexpr size_t decoded_max = 32;
// Configured credentials may be up to this long (their record's work buffer); the
// comparison always runs over this many bytes so its time says nothing about either value.
constexpr size_t compare_width = 64;

// The request is read where it lies, in the session's buffer: a line or a value is a view
// of it, never a copy, since a copy of the password's Base64 freed unwiped would outlive
// the check.
bool has(std::string_view line, std::string_view name) { return line.find(name) != std::string_view::npos; }

// Everything after the line's first ':' (the whole line when it has none).
std::string_view header_value(std::string_view line)
{
    const size_t colon = line.find(':');
    return colon == std::string_view::npos ? line : line.substr(colon + 1);
}

// The path of a request line: from after its first '/' to the space before "HTTP". Counted
// in the line's characters, as the devices' server always has; the line holds no secret.
QString request_path(std::string_view line_bytes)
{
    const QString line = QString::fromUtf8(line_bytes.data(), int(line_bytes.size()));
    const int slash = line.indexOf(QLatin1Char('/'));
    const int end = line.indexOf(QLatin1String("HTTP")) - 1;
    return (slash >= 0 && end > slash) ? line.mid(slash + 1, end - slash - 1) : QString();
}

// A credential as the devices write it: Base64, spaces anywhere ignored, up to its first
// zero byte once decoded. The decoded bytes go to `out`, which the caller wipes. False when
// it does not decode or decodes to more than decoded_max bytes.
bool decode_value(std::string_view value, unsigned char (&out)[decoded_max], size_t *len)
{
    // The value without its spaces, where it is wiped as it goes.
    SecretBytes text(value.data(), int(value.size()));
    int kept = 0;
    for (const char c : value)
        if (c != ' ')
            text.data()[kept++] = c;
    text.chop(text.size() - kept);
    size_t decoded = 0;
    if (mbedtls_base64_decode(out, sizeof out, &decoded,
                              reinterpret_cast<const unsigned char *>(text.constData()),
                              size_t(text.size())) != 0)
        return false;
    *len = strnlen(reinterpret_cast<const char *>(out), decoded);
    return true;
}

// Wipes this much of the stack below its caller's frame: the depth the check's frames
// reach, with room for a sanitizer's larger frames.
constexpr size_t check_stack_depth = 32 * 1024;

// The request's bytes, the decoded credentials and the vector registers that held them
// (which the dynamic linker saves on the stack when a call is first resolved) all pass
// through the check's stack frames, and a returning frame leaves its bytes behind.
Q_NEVER_INLINE void wipe_stack_below()
{
    unsigned char area[check_stack_depth];
    OPENSSL_cleanse(area, sizeof area);
}

// Equal-length, zero-padded comparison: returns 1 when the two values are the same. The
// values end at their first zero byte, so padding cannot make two different values equal.
unsigned same_secret(const unsigned char *given, size_t given_len, const QByteArray &wanted)
{
    unsigned char a[compare_width] = {};
    unsigned char b[compare_width] = {};
    const size_t wanted_len = size_t(wanted.size());
    memcpy(a, given, qMin(given_len, compare_width));
    memcpy(b, wanted.constData(), qMin(wanted_len, compare_width));
    unsigned differ = CRYPTO_memcmp(a, b, compare_width) != 0;
    differ |= given_len != wanted_len;
    differ |= wanted_len > compare_width;
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    return differ ^ 1u;
}

// The check proper: check_request runs it and then wipes the stack it used.
Q_NEVER_INLINE bool check(const char *data, int count, const QString &file, const QString &user,
                          const QByteArray &pass)
{
    const size_t used = (data && count > 0) ? strnlen(data, size_t(count)) : 0;
    const std::string_view text(used > 0 ? data : "", used);

    QString path;
    int hits = 0;
    std::string_view user_value;
    std::string_view pass_value;
    for (size_t start = 0;;) {
        const size_t end = text.find("\r\n", start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (has(line, "GET")) {
            path = request_path(line);
        } else {
            // A name is recognised anywhere in the line: devices and their firmware name the
            // headers this way, and one line may count for both.
            if (has(line, "malloc")) {
                user_value = header_value(line);
                ++hits;
            }
            if (has(line, "free")) {
                pass_value = header_value(line);
                ++hits;
            }
            if (hits >= 2)
                break;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 2;
    }

    // Unset credentials admit nobody, not everyone who sends empty values.
    if (file.isEmpty() || user.isEmpty() || pass.isEmpty() || path != file || hits < 2)
        return false;
    unsigned char given_user[decoded_max] = {};
    unsigned char given_pass[decoded_max] = {};
    size_t user_len = 0;
    size_t pass_len = 0;
    bool ok =
        decode_value(user_value, given_user, &user_len) && decode_value(pass_value, given_pass, &pass_len);
    // Both comparisons always run, so the time taken does not tell which one failed.
    if (ok)
        ok = (same_secret(given_user, user_len, user.toUtf8()) & same_secret(given_pass, pass_len, pass)) ==
             1u;
    OPENSSL_cleanse(given_user, sizeof given_user);
    OPENSSL_cleanse(given_pass, sizeof given_pass);
    return ok;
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
    const bool ok = check(data, count, file, user, pass);
    wipe_stack_below();
    return ok;
}

QString current_gmt_date() { return http_date(QDateTime::currentDateTimeUtc()); }

QString file_gmt_date(const QString &path) { return http_date(QFileInfo(path).lastModified()); }
