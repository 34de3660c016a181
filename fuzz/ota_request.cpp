// Fuzz target: arbitrary request bytes, at most the 2048 that an OTA session reads in its
// one read, through the request check the session calls, with fixed credentials. Beyond
// "no crash and no read past the bytes", the answer must depend on the credentials and
// the file name as the check promises: a request accepted for one password is refused for
// another, unset credentials admit nobody, and nothing after the first zero byte counts.
#include "fuzz_support.h"

#include "ota_request.h"

#include <QString>

#include <cstring>

namespace {

// The session's one read of the request.
constexpr size_t kRequestBuffer = 2048;

const QString kFile = QStringLiteral("firmware.gxf");
const QString kUser = QStringLiteral("device");
const QByteArray kPass = QByteArrayLiteral("s3cret-pass-1234");

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kRequestBuffer)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    const int count = int(size);

    const bool accepted = check_request(text, count, kFile, kUser, kPass);
    FUZZ_CHECK_EQ(check_request(text, count, kFile, kUser, kPass), accepted);

    // Unset credentials or file name admit nobody, whatever the request says.
    FUZZ_CHECK(!check_request(text, count, QString(), kUser, kPass));
    FUZZ_CHECK(!check_request(text, count, kFile, QString(), kPass));
    FUZZ_CHECK(!check_request(text, count, kFile, kUser, QByteArray()));

    // The request ends at its first zero byte.
    const void *zero = std::memchr(data, 0, size);
    if (zero) {
        const int before = int(static_cast<const uint8_t *>(zero) - data);
        FUZZ_CHECK_EQ(check_request(text, before, kFile, kUser, kPass), accepted);
    }

    if (accepted) {
        // Every part of the secret matters, and so does the file asked for.
        FUZZ_CHECK(!check_request(text, count, kFile, kUser, kPass + 'x'));
        FUZZ_CHECK(!check_request(text, count, kFile, kUser + QLatin1Char('x'), kPass));
        FUZZ_CHECK(!check_request(text, count, kFile, kUser, kPass.left(kPass.size() - 1)));
        FUZZ_CHECK(!check_request(text, count, QStringLiteral("other.gxf"), kUser, kPass));
        // What was accepted names the headers and the file.
        const QByteArray request(text, count);
        FUZZ_CHECK(request.contains("GET") && request.contains("malloc") && request.contains("free"));
        FUZZ_CHECK(request.contains("/" + kFile.toUtf8()));
    }
    return 0;
}
