/*
 * Builds the inputs of the container tests and captures the loader's console output for exact
 * comparison. A capture redirects the console stream, clock and hook, which are process-wide, so
 * one capture has to end before the next begins. Containers are made in two independent steps, a
 * signed header block and a payload laid out beside it, so that the two can be made to disagree.
 */
#include "firmware_fixture.h"

#include "console.h"
#include "keyfile.h"

#include <QFile>
#include <QtGlobal>

#include <cstdlib>
#include <string>

namespace {

// The 7999 microseconds appear as .007 in console_line(): the milliseconds are cut off, where
// rounding would give .008.
void fixed_clock(int64_t *seconds, int32_t *microseconds)
{
    *seconds = 1767344703; // 2026-01-02 09:05:03 UTC
    *microseconds = 7999;
}

} // namespace

const unsigned char kPayloadKey[32] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa,
                                       0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5,
                                       0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

ConsoleCapture::ConsoleCapture()
{
    m_stream = open_memstream(&m_data, &m_size);
    if (!m_stream)
        qFatal("open_memstream failed");
    console_set_clock(fixed_clock);
    console_set_stream(m_stream);
    firmware_set_console(console_loader_line);
}

ConsoleCapture::~ConsoleCapture()
{
    // Closing the stream first settles m_data, which open_memstream leaves to the caller to free.
    text();
    free(m_data);
}

QByteArray ConsoleCapture::text()
{
    if (m_stream) {
        // The hook, stream and clock are detached before fclose(), so nothing can write to a
        // closed stream. A second call skips this and returns the same bytes.
        firmware_set_console(nullptr);
        console_set_stream(nullptr);
        console_set_clock(nullptr);
        fclose(m_stream);
        m_stream = nullptr;
    }
    return QByteArray(m_data, int(m_size));
}

QByteArray console_line(const char *message)
{
    if (!*message)
        return QByteArray();
    return QByteArray("\033[92mSYS: 2026-01-02 09:05:03.007:") + message + "\033[0m\r\n";
}

PublicKeyRecord::PublicKeyRecord(const char *pem_path)
{
    unsigned char modulus[256];
    unsigned char exponent[3];
    std::string error;
    const bool read = public_key_file_bytes(pem_path, modulus, exponent, &error);
    if (!read)
        qWarning("%s", error.c_str());
    // After a failed read the arrays hold no usable key, so zero lengths are passed with them.
    m_key = std::make_unique<FirmwareKey>(modulus, read ? 256 : 0, exponent, read ? 3 : 0);
    m_ok = read && m_key->ok();
}

byte_vector pattern(size_t size, unsigned seed)
{
    byte_vector v(size);
    // The xorshift steps below would stay at zero forever from a zero state, so a seed must not
    // equal this constant.
    uint32_t x = 2463534242u ^ seed;
    for (unsigned char &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

QByteArray qbytes(const byte_vector &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), int(v.size()));
}

QByteArray make_container(EVP_PKEY *key, const firmware_header &header, const byte_vector &payload,
                          const firmware_header *layout, const std::function<void(byte_vector &)> &tweak)
{
    byte_vector plain = container_plain_header(header);
    if (tweak)
        tweak(plain);
    unsigned char block[256];
    std::string error;
    if (!container_sign_header(key, plain, block, &error))
        qFatal("fixture: %s", error.c_str());
    // With a separate layout, the signed header can claim lengths that the stored payload does not
    // have.
    return qbytes(container_assemble(block, layout ? *layout : header, payload));
}

bool write_bytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size() && f.flush();
}

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
