// The container loader and its building blocks, on fixture containers made from the
// SAMPLE private key and from a throw-away key.
#include "firmware_fixture.h"

#include "keyfile.h"

#include <QtTest>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The bare message texts; console_line() adds the colour codes, time stamp and line end around
// them.
const char kTooSmall[] = "firmware too small,please check valid?";
const char kCsumFail[] = "firmware csum fail";

// The header for `image` under the fixed payload key, hlen 52.
firmware_header header_for(const byte_vector &image)
{
    return container_header_for(image, kPayloadKey, FIRMWARE_HEADER_FIELDS);
}

// The first argument is taken by value, so the caller's vector stays as it was.
byte_vector concat(byte_vector a, const byte_vector &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sets or clears the immutable attribute: the one way to make a file read-only for root.
bool set_immutable(const QString &path, bool on)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    // The present flags are read first and only the immutable bit is changed, so the file keeps
    // its other attributes. The result is false when the file system or the user's rights do not
    // allow this, and the caller then has to do without it.
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// A header block from a raw 256-byte encoded message, with no padding added by OpenSSL,
// so the tests can hand the loader padding that is almost right.
QByteArray raw_block(EVP_PKEY *key, const byte_vector &em)
{
    // Without padding, signing is the bare private key operation, so the loader's public key
    // operation gives back exactly these bytes. The message must be 256 bytes long and, read as a
    // number, smaller than the modulus; a leading 00 byte ensures the latter.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    unsigned char block[256];
    size_t size = sizeof block;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), block, &size, em.data(), em.size()) <= 0 || size != 256)
        qFatal("raw RSA operation failed");
    return QByteArray(reinterpret_cast<const char *>(block), 256);
}

} // namespace

// The keys are set up once in initTestCase(), because they do not change between tests. The AES
// record is shared too, and a load may replace its key, so a test that looks at that key must
// first fill it with a known value. Each test writes its files under its own names in the
// temporary folder.
class TestFirmware : public QObject
{
    Q_OBJECT

    pkey_ptr m_sample;
    // A key the loader does not know, used to sign a header that must fail to decode.
    pkey_ptr m_other;
    std::unique_ptr<PublicKeyRecord> m_rsa;
    aes_key_t m_aes;
    QTemporaryDir m_dir;

    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The one call programs use gives what the loader gives: the same code and console
    // line, the same image; nothing at all on a refusal.
    void check_open(const QString &p, int code, const QByteArray &console, int image_len,
                    const QByteArray &payload)
    {
        // The capture has to exist before the call, as the console lines are written while the
        // container is opened.
        ConsoleCapture capture;
        const FirmwareImage opened = firmware_open(QFile::encodeName(p).constData(), m_rsa->key());
        QCOMPARE(capture.text(), console);
        QCOMPARE(int(opened.result()), code);
        QCOMPARE(opened.ok(), code == 0);
        if (code != 0) {
            // A refused container reports null pointers and zero sizes, unlike firmware_load(),
            // which leaves its output arguments as they were.
            QVERIFY(!opened.image());
            QVERIFY(!opened.header());
            QCOMPARE(opened.image_size(), 0);
            QCOMPARE(opened.file_size(), 0);
            return;
        }
        QCOMPARE(qint64(opened.file_size()), QFileInfo(p).size());
        QCOMPARE(opened.image_size(), image_len);
        // Header block and image lie in one buffer, the image 256 bytes after its start.
        QVERIFY(opened.image() == opened.header() + FIRMWARE_HEADER_BLOCK);
        // The comparison may run past image_size(): for enciphered length 17 the image has 17
        // bytes, but 48 payload bytes are compared, to show what happened to the bytes behind it.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(opened.image()), payload.size()), payload);
        firmware_header h;
        firmware_header_read(opened.header(), &h);
        QCOMPARE(h.magic, FIRMWARE_MAGIC);
        QCOMPARE(int(h.image_length), image_len);
    }

private slots:
    // When a check fails here, QtTest runs none of the test functions, so they can rely on both
    // keys and the folder.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        std::string error;
        m_sample = read_container_private_key(SAMPLE_PRIVATE_KEY, &error);
        QVERIFY2(m_sample, error.c_str());
        m_other = generate_rsa_key(&error);
        QVERIFY2(m_other, error.c_str());
        m_rsa = std::make_unique<PublicKeyRecord>(SAMPLE_PUBLIC_KEY);
        QVERIFY(m_rsa->ok());
        static const unsigned char zero[32] = {};
        aes_key_init(&m_aes, zero);
    }

    void cleanupTestCase()
    {
        aes_key_free(&m_aes);
        m_rsa.reset();
    }

    void sum16_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("sum");
        // 0x61 + 0x62 + 0x63 = 0x126, so the sum carries out of the low byte.
        QTest::newRow("abc") << QByteArray("abc") << 3 << 0x0126;
        QTest::newRow("empty range") << QByteArray("abc") << 0 << 0;
        QTest::newRow("negative length") << QByteArray("abc") << -5 << 0;
        // 255 + 128 = 383 = 0x17f; read as signed chars the same bytes would give -1 - 128 = -129.
        QTest::newRow("bytes above 0x7f count unsigned") << QByteArray("\xff\x80", 2) << 2 << 0x017f;
        // 300 * 255 = 76500, which leaves 10964 after one wrap at 65536.
        QTest::newRow("wraps modulo 65536") << QByteArray(300, '\xff') << 300 << (300 * 255) % 65536;
    }

    void sum16()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, length);
        QFETCH(int, sum);
        // The leading :: is needed because this slot has the same name as the function under test
        // and hides it.
        QCOMPARE(int(::sum16(bytes.constData(), length)), sum);
    }

    void aes_blocks_known_answer()
    {
        // AES-256 example vector of the standard: key 00..1f, plaintext 00112233..ff.
        unsigned char key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = uint8_t(i);
        const QByteArray plain = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        const QByteArray cipher = QByteArray::fromHex("8ea2b7ca516745bfeafc49904b496089");
        aes_key_t aes;
        aes_key_init(&aes, key);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(aes.key), 32),
                 QByteArray(reinterpret_cast<const char *>(key), 32));
        // Two equal blocks, so that any chaining would make the second cipher block differ from
        // the first.
        QByteArray data = plain + plain;
        int processed = -1;
        // Mode 0 enciphers and mode 1 deciphers, both in place and with the same key record.
        QCOMPARE(aes_blocks(0, &aes, reinterpret_cast<unsigned char *>(data.data()), 32, &processed), 1);
        QCOMPARE(processed, 32);
        QCOMPARE(data, cipher + cipher); // ECB: no chaining between blocks
        QCOMPARE(aes_blocks(1, &aes, reinterpret_cast<unsigned char *>(data.data()), 32, &processed), 1);
        QCOMPARE(data, plain + plain);
        aes_key_free(&aes);
    }

    void aes_blocks_rounding_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("processed");
        // Lengths are rounded up to whole blocks of 16 bytes, so 1 gives 16 and 17 gives 32. Zero
        // and negative lengths process nothing and still count as success.
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("negative") << -16 << 0;
        QTest::newRow("1") << 1 << 16;
        QTest::newRow("16") << 16 << 16;
        QTest::newRow("17") << 17 << 32;
    }

    void aes_blocks_rounding()
    {
        QFETCH(int, length);
        QFETCH(int, processed);
        aes_key_t aes;
        aes_key_init(&aes, kPayloadKey);
        // The buffer must be longer than the largest rounded span, 32 bytes, so that a write past
        // the span shows in the untouched rest.
        QByteArray data(64, 'x');
        const QByteArray before = data;
        int count = -1;
        QCOMPARE(aes_blocks(1, &aes, reinterpret_cast<unsigned char *>(data.data()), length, &count), 1);
        QCOMPARE(count, processed);
        // Exactly the rounded span changed; the rest is untouched.
        QVERIFY(data.left(processed) != before.left(processed) || processed == 0);
        QCOMPARE(data.mid(processed), before.mid(processed));
        aes_key_free(&aes);
    }

    void rsa_blocks_refusals()
    {
        QByteArray good = make_container(m_sample.get(), header_for(pattern(10)), pattern(10));
        auto *data = reinterpret_cast<unsigned char *>(good.data());
        int decoded = -1;
        // The refused calls must leave the data alone, because the successful call further down
        // decodes the same buffer in place.
        QCOMPARE(rsa_blocks(0, m_rsa->get(), data, 256, &decoded), 0); // only decoding exists
        QCOMPARE(rsa_blocks(1, m_rsa->get(), data, 255, &decoded), 0); // partial block
        QCOMPARE(rsa_blocks(1, m_rsa->get(), data, 300, &decoded), 0);
        QCOMPARE(rsa_blocks(1, m_rsa->get(), data, 256, &decoded), 1);
        QCOMPARE(decoded, FIRMWARE_HEADER_FIELDS);
        // The magic follows the two checksum bytes and is stored low byte first, so 0x0916 appears
        // as 16 09.
        QCOMPARE(data[2], uint8_t(0x16));
        QCOMPARE(data[3], uint8_t(0x09));
    }

    void builtin_key_is_the_configured_one()
    {
        unsigned char modulus[256];
        unsigned char exponent[3];
        std::string error;
        QVERIFY2(public_key_file_bytes(BUILTIN_PUBLIC_KEY, modulus, exponent, &error), error.c_str());
        // The key compiled into the program is compared with the PEM file it is configured from,
        // so a change to only one of them fails here.
        QCOMPARE(memcmp(builtin_key_modulus(), modulus, 256), 0);
        QCOMPARE(memcmp(builtin_key_exponent(), exponent, 3), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(exponent), 3), QByteArray::fromHex("010001"));
    }

    // Each row gives a whole file and what the loader must make of it. The keyed column shows how
    // far a refused load got: false means it stopped before the payload key was put into the AES
    // record, true means it stopped later.
    void load_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("console");
        QTest::addColumn<int>("image_len");
        // Bytes expected at buffer + 256 after a successful load.
        QTest::addColumn<QByteArray>("payload");
        // Whether the AES record's key was replaced by the payload key.
        QTest::addColumn<bool>("keyed");

        EVP_PKEY *key = m_sample.get();
        const byte_vector img100 = pattern(100);
        // The container must come out at exactly 1024 bytes, the smallest size accepted, because
        // the next row cuts one byte off to fall just below the limit.
        const QByteArray small = make_container(key, header_for(img100), img100);

        QTest::newRow("1024 bytes load") << small << 0 << QByteArray() << 100 << qbytes(img100) << true;
        QTest::newRow("1023 bytes") << small.left(1023) << int(FW_ERR_TOO_SMALL) << console_line(kTooSmall)
                                    << 0 << QByteArray() << false;
        QTest::newRow("empty file") << QByteArray() << int(FW_ERR_TOO_SMALL) << console_line(kTooSmall) << 0
                                    << QByteArray() << false;
        // The bytes behind the payload are ignored by the checks, but they still count in the
        // reported file size.
        QTest::newRow("trailing bytes after the payload")
            << small + QByteArray(3000, '\x5a') << 0 << QByteArray() << 100 << qbytes(img100) << true;

        // 256 header bytes + 768 payload bytes = 1024, and 768 is 48 whole cipher blocks, so the
        // container has no spare bytes at all.
        const byte_vector img768 = pattern(768, 2);
        QTest::newRow("payload ends exactly at the end of the file")
            << make_container(key, header_for(img768), img768) << 0 << QByteArray() << 768 << qbytes(img768)
            << true;

        firmware_header h = header_for(img100);
        h.magic = 0x1609; // bytes 09 16
        QTest::newRow("magic bytes 09 16") << make_container(key, h, img100) << int(FW_ERR_MAGIC)
                                           << QByteArray() << 0 << QByteArray() << false;

        h = header_for(img100);
        // The header checksum runs from byte 2 up to hlen, so a value of 2 leaves an empty range
        // whose sum is 0. The other fields are still read and used, and the image loads normally.
        h.hlen = 2;
        QTest::newRow("hlen 2, checksum 0")
            << make_container(key, h, img100) << 0 << QByteArray() << 100 << qbytes(img100) << true;
        // Byte 0 belongs to the stored checksum; setting it to 1 contradicts the empty range's sum
        // of 0.
        QTest::newRow("hlen 2, checksum not 0")
            << make_container(key, h, img100, nullptr, [](byte_vector &p) { p[0] = 1; })
            << int(FW_ERR_CHECKSUM) << QByteArray() << 0 << QByteArray() << false;
        // A range longer than the 52 bytes of fields is accepted as well, as long as the checksum
        // agrees with it.
        h.hlen = 200;
        QTest::newRow("hlen 200") << make_container(key, h, img100) << 0 << QByteArray() << 100
                                  << qbytes(img100) << true;

        // The tweak is applied before signing, so the block still decodes properly and only the
        // checksum comparison can refuse it.
        QTest::newRow("bad header checksum")
            << make_container(key, header_for(img100), img100, nullptr, [](byte_vector &p) { p[0] ^= 0x01; })
            << int(FW_ERR_CHECKSUM) << QByteArray() << 0 << QByteArray() << false;
        // Byte 51 is the last one inside an hlen of 52, so a range that ended one byte early would
        // miss this change.
        QTest::newRow("checksum range covers a changed byte")
            << make_container(key, header_for(img100), img100, nullptr, [](byte_vector &p) { p[51] ^= 0x80; })
            << int(FW_ERR_CHECKSUM) << QByteArray() << 0 << QByteArray() << false;

        h = header_for(img100);
        // The image can be summed only after it is deciphered, so the payload key is already in
        // the AES record when this load fails.
        h.image_checksum ^= 0x0100;
        QTest::newRow("bad image checksum") << make_container(key, h, img100) << int(FW_ERR_CHECKSUM)
                                            << console_line(kCsumFail) << 0 << QByteArray() << true;

        // The loader's public key turns this block into bytes without valid padding, so the load
        // fails at decoding, before any header field is looked at.
        QTest::newRow("header made with another private key")
            << make_container(m_other.get(), header_for(img100), img100) << int(FW_ERR_DECODE) << QByteArray()
            << 0 << QByteArray() << false;
        QByteArray garbage = small;
        garbage.replace(0, 256, qbytes(pattern(256, 9)));
        garbage[0] = 0; // below the modulus, so only the padding check can refuse it
        QTest::newRow("header block of random bytes")
            << garbage << int(FW_ERR_DECODE) << QByteArray() << 0 << QByteArray() << false;

        const byte_vector empty;
        // An empty image is valid: its checksum is 0 and the file still reaches the minimum size.
        // The payload key is put in place even though there is nothing to decipher.
        QTest::newRow("image length 0") << make_container(key, header_for(empty), empty) << 0 << QByteArray()
                                        << 0 << QByteArray() << true;

        // Enciphered length 0: the payload is used as stored, and checked as stored.
        h = header_for(img100);
        h.enciphered_length = 0;
        QTest::newRow("enciphered length 0")
            << make_container(key, h, img100) << 0 << QByteArray() << 100 << qbytes(img100) << true;

        // Enciphered length 17 deciphers two whole blocks and nothing after them.
        const byte_vector img17 = pattern(17, 3);
        const byte_vector trailer(16, 0x77);
        // 17 + 15 + 16 = 48 bytes. Enciphered length 17 rounds up to 32, so the 16 bytes of 0x77
        // are stored plain and must come back unchanged; deciphering one block too many would
        // garble them.
        const byte_vector stored = concat(concat(img17, byte_vector(15, 0)), trailer);
        firmware_header layout17 = header_for(img17); // enciphers 32 bytes of `stored`
        QTest::newRow("enciphered length 17")
            << make_container(key, layout17, stored) << 0 << QByteArray() << 17 << qbytes(stored) << true;

        // The header's lengths against the file (rejected before the payload is touched,
        // so the AES record keeps its key).
        const byte_vector img32 = pattern(32, 4);
        h = header_for(img32);
        // In these rows the header that is signed claims one thing, while the payload is laid out
        // by an honest header passed as the layout.
        firmware_header lie = h;
        // The enciphered length of 32 is already a whole number of blocks, so an image of 33 bytes
        // reaches one byte past the deciphered region.
        lie.image_length = 33;
        QTest::newRow("image longer than the deciphered region")
            << make_container(key, lie, img32, &h) << int(FW_ERR_LENGTH) << QByteArray() << 0 << QByteArray()
            << false;
        lie = header_for(img17);
        // The limit is the rounded region, not the stated 17 bytes, so an image of 32 is just
        // allowed. The checksum is recomputed because it now covers the 15 zero bytes too.
        lie.image_length = 32;
        lie.image_checksum = ::sum16(stored.data(), 32);
        QTest::newRow("image up to the rounded deciphered region")
            << make_container(key, lie, stored, &layout17) << 0 << QByteArray() << 32 << qbytes(stored)
            << true;

        const firmware_header layout768 = header_for(img768);
        lie = layout768;
        // 769 rounds up to 784, and 256 + 784 = 1040 is more than the 1024 bytes of the file.
        lie.enciphered_length = 769;
        QTest::newRow("enciphered region past the end of the file")
            << make_container(key, lie, img768, &layout768) << int(FW_ERR_LENGTH) << QByteArray() << 0
            << QByteArray() << false;
        lie.enciphered_length = 0xfffffff1; // rounds up to 0 in 32-bit arithmetic
        QTest::newRow("enciphered length that wraps")
            << make_container(key, lie, img768, &layout768) << int(FW_ERR_LENGTH) << QByteArray() << 0
            << QByteArray() << false;
        // Taken as a signed int this is -1, and in 32-bit arithmetic adding 15 wraps it to 14,
        // which rounds down to 0. Either way a narrow check would let it through.
        lie.enciphered_length = 0xffffffff;
        QTest::newRow("enciphered length 0xffffffff")
            << make_container(key, lie, img768, &layout768) << int(FW_ERR_LENGTH) << QByteArray() << 0
            << QByteArray() << false;

        firmware_header plain768 = header_for(img768);
        // With nothing enciphered, the end of the file limits the image instead: 1024 - 256 = 768
        // bytes fit, and the 769 used below does not.
        plain768.enciphered_length = 0;
        QTest::newRow("enciphered length 0, image fills the file")
            << make_container(key, plain768, img768) << 0 << QByteArray() << 768 << qbytes(img768) << true;
        lie = plain768;
        lie.image_length = 769;
        QTest::newRow("enciphered length 0, image past the end of the file")
            << make_container(key, lie, img768, &plain768) << int(FW_ERR_LENGTH) << QByteArray() << 0
            << QByteArray() << false;
        lie.image_length = 0x80000000u; // negative as an int
        QTest::newRow("image length beyond an int")
            << make_container(key, lie, img768, &plain768) << int(FW_ERR_LENGTH) << QByteArray() << 0
            << QByteArray() << false;
    }

    void load()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, code);
        QFETCH(QByteArray, console);
        QFETCH(int, image_len);
        QFETCH(QByteArray, payload);
        QFETCH(bool, keyed);

        const QString p = path("load.gxf");
        QVERIFY(write_bytes(p, file));
        // A known filler, so that afterwards the record shows whether the load replaced the key or
        // left it.
        memset(m_aes.key, 0x5a, sizeof m_aes.key);

        // The outputs start at recognisable values, which lets the test tell an untouched argument
        // from one set to null or zero on a refusal.
        unsigned char sentinel_buf = 0, sentinel_img = 0;
        unsigned char *buffer = &sentinel_buf;
        int size = -123;
        unsigned char *image = &sentinel_img;
        int len = -456;
        ConsoleCapture capture;
        const int result = firmware_load(m_rsa->get(), &m_aes, QFile::encodeName(p).constData(), &buffer,
                                         &size, &image, &len);
        // Reading the text also ends this capture, which must happen before check_open() starts
        // its own on the same console.
        QCOMPARE(capture.text(), console);
        QCOMPARE(result, code);
        const QByteArray aes_key(reinterpret_cast<const char *>(m_aes.key), 32);
        QCOMPARE(aes_key, keyed ? QByteArray(reinterpret_cast<const char *>(kPayloadKey), 32)
                                : QByteArray(32, '\x5a'));
        check_open(p, code, console, image_len, payload);
        // A failed check inside check_open() returns only from that function, so the failure has
        // to be noticed here to stop this test as well.
        if (QTest::currentTestFailed())
            return;
        if (code != 0) {
            QVERIFY(buffer == &sentinel_buf);
            QCOMPARE(size, -123);
            QVERIFY(image == &sentinel_img);
            QCOMPARE(len, -456);
            return;
        }
        QCOMPARE(size, file.size());
        QVERIFY(image == buffer + 256);
        QCOMPARE(len, image_len);
        // The bytes are copied before the free, since the image points into the buffer. On success
        // the caller owns the buffer, and the image pointer must not be freed on its own.
        const QByteArray got(reinterpret_cast<const char *>(image), payload.size());
        free(buffer);
        QCOMPARE(got, payload);
    }

    // Moving an opened container hands its bytes over whole; the one left behind holds none.
    void opened_container_moves()
    {
        const byte_vector img = pattern(200, 8);
        const QString p = path("move.gxf");
        QVERIFY(write_bytes(p, make_container(m_sample.get(), header_for(img), img)));
        FirmwareImage first = firmware_open(QFile::encodeName(p).constData(), m_rsa->key());
        QVERIFY(first.ok());
        const unsigned char *bytes = first.image();
        FirmwareImage second = std::move(first);
        // The same address shows that the buffer itself was handed over, not copied, so pointers
        // taken before the move still hold.
        QVERIFY(second.image() == bytes);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(second.image()), second.image_size()),
                 qbytes(img));
        QVERIFY(!first.image()); // NOLINT(bugprone-use-after-move): what is left behind is the point
        QVERIFY(!first.header());
    }

    // Without a hook the library writes nothing anywhere; the program decides where its
    // lines go.
    void silent_without_a_console_hook()
    {
        ConsoleCapture capture;
        firmware_set_console(nullptr); // the console stays captured; only the hook goes
        // An absent file normally produces the "too small" line, so the empty capture shows that
        // the missing hook silenced it, while the result code stays the same.
        const FirmwareImage opened =
            firmware_open(QFile::encodeName(path("absent.gxf")).constData(), m_rsa->key());
        QCOMPARE(capture.text(), QByteArray());
        QCOMPARE(int(opened.result()), int(FW_ERR_TOO_SMALL));
    }

    void padding_is_strict_data()
    {
        QTest::addColumn<QByteArray>("em");
        QTest::addColumn<int>("code");
        const byte_vector img = pattern(40, 5);
        firmware_header h = header_for(img);
        // 2 leading bytes + 8 FF bytes + 1 separator + 245 header bytes = 256, which is the
        // shortest padding the loader accepts.
        h.hlen = 245; // the plain header fills the block with exactly eight FF bytes
        const byte_vector plain245 = container_plain_header(h);
        const byte_vector plain52 = container_plain_header(header_for(img));
        // Builds an encoded message from the leading bytes, a run of FF, the 00 separator and the
        // header, then fills it up with zeros to 256 bytes.
        const auto em = [](std::initializer_list<int> head, int ff, const byte_vector &tail) {
            byte_vector v;
            for (int b : head)
                v.push_back(uint8_t(b));
            v.insert(v.end(), size_t(ff), 0xff);
            v.push_back(0x00);
            v.insert(v.end(), tail.begin(), tail.end());
            v.resize(256, 0);
            return qbytes(v);
        };
        QTest::newRow("eight FF bytes") << em({0x00, 0x01}, 8, plain245) << 0;
        // One FF fewer leaves one byte free, so a zero is added to the tail: 2 + 7 + 1 + 246 =
        // 256.
        QTest::newRow("seven FF bytes") << em({0x00, 0x01}, 7, concat(plain245, {0})) << int(FW_ERR_DECODE);
        // 2 + 201 + 1 + 52 = 256, so the block is laid out correctly apart from its type byte.
        QTest::newRow("block type 2") << em({0x00, 0x02}, 201, plain52) << int(FW_ERR_DECODE);
        QByteArray no_separator = em({0x00, 0x01}, 201, plain52);
        // From byte 2 to the end everything becomes FF, so a search for the separator must stop at
        // the end of the block.
        no_separator.replace(2, 254, QByteArray(254, '\xff'));
        QTest::newRow("no 00 after the padding") << no_separator << int(FW_ERR_DECODE);
        QByteArray fe = em({0x00, 0x01}, 201, plain52);
        // The padding covers bytes 2 to 202, so byte 100 lies well inside it.
        fe[100] = '\xfe';
        QTest::newRow("FE inside the padding") << fe << int(FW_ERR_DECODE);
    }

    void padding_is_strict()
    {
        QFETCH(QByteArray, em);
        QFETCH(int, code);
        // The same size and seed as in the data function, so the payload matches the header inside
        // each block and the padding alone decides the result.
        const byte_vector img = pattern(40, 5);
        const firmware_header h = header_for(img);
        QByteArray file = make_container(m_sample.get(), h, img);
        file.replace(0, 256, raw_block(m_sample.get(), byte_vector(em.begin(), em.end())));
        const QString p = path("padding.gxf");
        QVERIFY(write_bytes(p, file));
        unsigned char *buffer = nullptr, *image = nullptr;
        int size = 0, len = 0;
        ConsoleCapture capture;
        QCOMPARE(firmware_load(m_rsa->get(), &m_aes, QFile::encodeName(p).constData(), &buffer, &size, &image,
                               &len),
                 code);
        // Decoding failures are reported by the result code only, without a console line.
        QCOMPARE(capture.text(), QByteArray());
        // The buffer is still null after a refusal, and free() accepts that, so both outcomes can
        // share this line.
        free(buffer);
    }

    // A record whose set-up imported no key, or failed, fails every load. A failed set-up
    // says so on the console, in its fixed text; a modulus longer than Mbed TLS's big
    // numbers can hold is one that cannot be read.
    void unusable_key_record_fails_every_load_data()
    {
        QTest::addColumn<int>("modulus_len");
        QTest::addColumn<int>("set_up");
        QTest::addColumn<QByteArray>("console");
        QTest::newRow("no key") << 0 << 1 << QByteArray();
        QTest::newRow("modulus too long to read")
            << int(MBEDTLS_MPI_MAX_LIMBS * sizeof(mbedtls_mpi_uint)) + 1 << 0
            << QByteArray(" failed\n  ! mbedtls_mpi_read_binary returned ") +
                   QByteArray::number(MBEDTLS_ERR_MPI_ALLOC_FAILED) + "\n\n";
    }

    void unusable_key_record_fails_every_load()
    {
        QFETCH(int, modulus_len);
        QFETCH(int, set_up);
        QFETCH(QByteArray, console);
        const byte_vector img = pattern(10);
        const QString p = path("nokey.gxf");
        // The container itself is good and signed with the sample key, so a refusal can come only
        // from the key record.
        QVERIFY(write_bytes(p, make_container(m_sample.get(), header_for(img), img)));
        const QByteArray modulus(modulus_len, '\x01');
        const auto *n = modulus_len ? reinterpret_cast<const unsigned char *>(modulus.constData()) : nullptr;
        static const unsigned char exponent[3] = {0x01, 0x00, 0x01};
        rsa_key_t record;
        // The capture starts before the key is set up, because a failed set-up writes its message
        // during that call.
        ConsoleCapture capture;
        QCOMPARE(rsa_key_init(&record, n, modulus_len, n ? exponent : nullptr, n ? 3 : 0), set_up);
        QCOMPARE(capture.text(), console);
        unsigned char *buffer = nullptr, *image = nullptr;
        int size = 0, len = 0;
        QCOMPARE(
            firmware_load(&record, &m_aes, QFile::encodeName(p).constData(), &buffer, &size, &image, &len),
            int(FW_ERR_DECODE));
        QVERIFY(!buffer);
        // The record is released after a failed set-up too, not only after a successful one.
        rsa_key_free(&record);
    }

    void missing_file_creates_nothing()
    {
        const QString p = path("absent.gxf");
        unsigned char *buffer = nullptr, *image = nullptr;
        int size = 7, len = 9;
        ConsoleCapture capture;
        QCOMPARE(firmware_load(m_rsa->get(), &m_aes, QFile::encodeName(p).constData(), &buffer, &size, &image,
                               &len),
                 int(FW_ERR_TOO_SMALL));
        QCOMPARE(capture.text(), console_line(kTooSmall));
        // Opening must not use a mode that creates the file, or a mistyped path would leave an
        // empty file behind.
        QVERIFY(!QFileInfo::exists(p));
        QVERIFY(!buffer && !image);
        QCOMPARE(size, 7);
        QCOMPARE(len, 9);
    }

    void read_only_file_loads()
    {
        const byte_vector img = pattern(300, 6);
        const QString p = path("readonly.gxf");
        const QByteArray file = make_container(m_sample.get(), header_for(img), img);
        QVERIFY(write_bytes(p, file));
        const QByteArray name = QFile::encodeName(p);
        QCOMPARE(chmod(name.constData(), 0444), 0);
        // Permission bits do not stop root; the immutable attribute does.
        const bool immutable = geteuid() == 0 && set_immutable(p, true);
        // The destructor also runs when a check fails or the test is skipped. It clears the
        // immutable attribute before the chmod, which would otherwise be refused; the temporary
        // folder could not delete the file either.
        struct Restore {
            QString p;
            bool immutable;
            ~Restore()
            {
                if (immutable)
                    set_immutable(p, false);
                chmod(QFile::encodeName(p).constData(), 0644);
            }
        } restore{p, immutable};
        // If the file still opens for writing, the protection has no effect here and the load
        // would prove nothing.
        if (FILE *probe = fopen(name.constData(), "r+b")) {
            fclose(probe);
            QSKIP("no way to make a file read-only for this user on this file system");
        }

        unsigned char *buffer = nullptr, *image = nullptr;
        int size = 0, len = 0;
        QCOMPARE(firmware_load(m_rsa->get(), &m_aes, name.constData(), &buffer, &size, &image, &len), 0);
        QCOMPARE(len, 300);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image), len), qbytes(img));
        free(buffer);
    }

    void file_helpers()
    {
        const QString p = path("helpers.bin");
        QVERIFY(write_bytes(p, "0123456789"));
        const QByteArray name = QFile::encodeName(p);

        FILE *f = file_open_rw(name.constData());
        QVERIFY(f);
        // Despite the function's name the descriptor is read-only, which is what lets
        // write-protected files load.
        QCOMPARE(fcntl(fileno(f), F_GETFL) & O_ACCMODE, O_RDONLY);
        fclose(f);
        // On Linux fopen() can open a folder for reading, so the refusal must come from a check of
        // its own.
        QVERIFY(!file_open_rw(QFile::encodeName(m_dir.path()).constData()));
        const QByteArray absent = QFile::encodeName(path("absent.bin"));
        QVERIFY(!file_open_rw(absent.constData()));
        QVERIFY(!QFileInfo::exists(path("absent.bin")));

        QCOMPARE(file_size(name.constData()), int64_t(10));
        // Size and error share one return value, so callers must test for the error codes before
        // using it as a length.
        QCOMPARE(file_size(absent.constData()), int64_t(file_error::open));
        unsigned char buf[8] = {};
        // The arguments after the buffer are offset and length: 4 bytes from offset 3 are "3456".
        QCOMPARE(file_read(name.constData(), buf, 3, 4), file_error::none);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buf), 4), QByteArray("3456"));
        // Only 2 of the 10 bytes remain after offset 8, so a request for 4 is an error, not a
        // partial success.
        QCOMPARE(file_read(name.constData(), buf, 8, 4), file_error::short_read);
        QCOMPARE(file_read(name.constData(), buf, -1, 4), file_error::seek);
        QCOMPARE(file_read(absent.constData(), buf, 0, 4), file_error::open);
    }

    void result_texts()
    {
        // A result code without a text of its own would fall through to "unknown result"; a newly
        // added code belongs in this list too.
        for (int code : {0, -10, -5, -27, -30, -31, -7, -32, -15})
            QVERIFY2(strcmp(firmware_result_text(code), "unknown result") != 0,
                     QByteArray::number(code).constData());
        QCOMPARE(firmware_result_text(-32), "header lengths do not fit the file");
        QCOMPARE(firmware_result_text(-99), "unknown result");
    }
};

// This main creates no application object, so tests added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestFirmware)
#include "tst_firmware.moc"
