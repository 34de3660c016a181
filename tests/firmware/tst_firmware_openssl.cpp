// Cross-checks of the container format with the openssl command line, which knows nothing
// of our code: containers made by openssl alone must load, and containers made by
// `gxtool pack` must come apart with openssl alone.
#include "firmware_fixture.h"
#include "programrun.h"

#include <QtTest>

namespace {

// Checks the container format in both directions against the openssl command line. One test builds
// a header by hand, lets openssl make the RSA block and the AES payload, and gives the joined file
// to firmware_load. Another packs with gxtool and lets openssl recover the header and then, with
// the key found in it, the payload. A third packs one image twice and compares the payload keys.
// Steps pass their data on through files in one temporary directory, so each program's exit status
// is checked before its output is used.
ProgramRun openssl(const QStringList &args) { return run_program(QStringLiteral(OPENSSL_PROGRAM), args); }

// The plain header written field by field from the format's own description, not with the
// library's header writer, so that a wrong offset on either side shows.
QByteArray plain_header_by_hand(const QByteArray &image, const QByteArray &key, int hlen)
{
    // The fields end with the key at bytes 20 to 51, so the buffer is at least 52 bytes long even
    // when hlen is 2; an hlen of 64 adds 12 zero bytes behind the key.
    QByteArray h(qMax(52, hlen), '\0');
    auto put16 = [&h](int at, quint16 v) { qToLittleEndian(v, h.data() + at); };
    auto put32 = [&h](int at, quint32 v) { qToLittleEndian(v, h.data() + at); };
    quint32 image_sum = 0;
    for (char c : image)
        image_sum += uchar(c);
    put16(2, 0x0916);
    h[5] = char(hlen);
    put16(6, quint16(image_sum));
    put32(12, quint32(image.size()));
    put32(16, quint32(image.size()));
    h.replace(20, 32, key);
    // Summed last, because it covers the fields written above, and from byte 2, so that the
    // checksum leaves out its own two bytes. With hlen 2 the loop does not run and the checksum is
    // 0.
    quint32 header_sum = 0;
    for (int i = 2; i < hlen; ++i)
        header_sum += uchar(h[i]);
    put16(0, quint16(header_sum));
    return h;
}

} // namespace

class TestFirmwareOpenssl : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void openssl_made_container_loads_data()
    {
        QTest::addColumn<int>("image_size");
        QTest::addColumn<int>("hlen");
        QTest::addColumn<bool>("fresh_key"); // a key pair made by openssl genpkey
        QTest::newRow("small image, sample key") << 54 << 52 << false;
        QTest::newRow("one byte") << 1 << 52 << false;
        QTest::newRow("17 bytes") << 17 << 52 << false;
        // 768 bytes and the 256 of the RSA block make 1024, so no fill is appended.
        QTest::newRow("fills 1024 bytes exactly") << 768 << 52 << false;
        QTest::newRow("larger than the minimum") << 70001 << 52 << false;
        // pkeyutl signs at most 64 bytes (the longest digest), so a longer header cannot
        // be made this way.
        QTest::newRow("hlen 64") << 300 << 64 << false;
        // The header checksum then covers no bytes, while the block still holds all 52.
        QTest::newRow("hlen 2") << 300 << 2 << false;
        QTest::newRow("key pair from openssl genpkey") << 5000 << 52 << true;
    }

    void openssl_made_container_loads()
    {
        QFETCH(int, image_size);
        QFETCH(int, hlen);
        QFETCH(bool, fresh_key);

        QString private_pem = QStringLiteral(SAMPLE_PRIVATE_KEY);
        QString public_pem = QStringLiteral(SAMPLE_PUBLIC_KEY);
        if (fresh_key) {
            private_pem = path("genpkey-private.pem");
            public_pem = path("genpkey-public.pem");
            ProgramRun r = openssl(
                {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", private_pem});
            QVERIFY2(r.status == 0, r.err.constData());
            r = openssl({"pkey", "-in", private_pem, "-pubout", "-out", public_pem});
            QVERIFY2(r.status == 0, r.err.constData());
        }

        const QByteArray image = qbytes(pattern(size_t(image_size), 11));
        const QByteArray key =
            QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        QVERIFY(write_bytes(path("plain.bin"), plain_header_by_hand(image, key, hlen)));
        // The outer remainder leaves a whole number of blocks as it is: 17 bytes get 15 zeros, 768
        // get none. Under -nopad openssl adds no padding of its own and rejects a partial block.
        QVERIFY(write_bytes(path("image.bin"), image + QByteArray((16 - image.size() % 16) % 16, '\0')));

        // PKCS#1 v1.5 type-1 padding and the private-key operation over the raw plain
        // header (no digest, no DigestInfo).
        ProgramRun r =
            openssl({"pkeyutl", "-sign", "-inkey", private_pem, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
                     path("plain.bin"), "-out", path("block.bin")});
        QVERIFY2(r.status == 0, r.err.constData());
        r = openssl({"enc", "-aes-256-ecb", "-nopad", "-K", QString::fromLatin1(key.toHex()), "-in",
                     path("image.bin"), "-out", path("payload.bin")});
        QVERIFY2(r.status == 0, r.err.constData());

        QByteArray file = read_all(path("block.bin")) + read_all(path("payload.bin"));
        // A 2048-bit RSA key gives a 256-byte block whatever the header length, and the payload is
        // the image rounded up to 16, so 17 bytes give 256 + 32 = 288.
        QCOMPARE(file.size(), 256 + (image_size + 15) / 16 * 16);
        if (file.size() < 1024)
            file.append(QByteArray(1024 - file.size(), '\0'));
        const QString container = path("openssl.gxf");
        QVERIFY(write_bytes(container, file));

        PublicKeyRecord rsa(QFile::encodeName(public_pem).constData());
        QVERIFY(rsa.ok());
        static const unsigned char zero[32] = {};
        aes_key_t aes;
        aes_key_init(&aes, zero);
        unsigned char *buffer = nullptr, *loaded = nullptr;
        int size = 0, len = 0;
        const int result = firmware_load(rsa.get(), &aes, QFile::encodeName(container).constData(), &buffer,
                                         &size, &loaded, &len);
        aes_key_free(&aes);
        QCOMPARE(result, 0);
        // QByteArray copies the bytes, so `got` stays valid after `buffer` is freed. The copy has
        // to come first, as `loaded` gets no free of its own.
        const QByteArray got(reinterpret_cast<const char *>(loaded), len);
        free(buffer);
        // `size` counts the whole file with its fill, `len` only the image: for the 17-byte row
        // they are 1024 and 17.
        QCOMPARE(size, file.size());
        QCOMPARE(len, image_size);
        QVERIFY(got == image);
    }

    void gxtool_pack_comes_apart_with_openssl_data()
    {
        QTest::addColumn<int>("image_size");
        QTest::addColumn<int>("hlen");
        QTest::newRow("one byte") << 1 << 52;
        QTest::newRow("16 bytes") << 16 << 52;
        QTest::newRow("769 bytes") << 769 << 52;
        QTest::newRow("70000 bytes") << 70000 << 52;
        QTest::newRow("hlen 2") << 100 << 2;
        // Longer than pkeyutl could sign, but possible here, since gxtool does the private-key
        // operation and openssl only recovers the result.
        QTest::newRow("hlen 120") << 100 << 120;
    }

    void gxtool_pack_comes_apart_with_openssl()
    {
        QFETCH(int, image_size);
        QFETCH(int, hlen);
        const QByteArray image = qbytes(pattern(size_t(image_size), 12));
        QVERIFY(write_bytes(path("gx-image.bin"), image));
        ProgramRun r = run_program(QStringLiteral(GXTOOL_PROGRAM),
                                   {"pack", "--key", SAMPLE_PRIVATE_KEY, "--hlen", QString::number(hlen),
                                    path("gx-image.bin"), path("gx.gxf")});
        QVERIFY2(r.status == 0, r.err.constData());
        const QByteArray file = read_all(path("gx.gxf"));
        const int payload_size = (image_size + 15) / 16 * 16;
        QCOMPARE(file.size(), qMax(1024, 256 + payload_size));
        QVERIFY(write_bytes(path("gx-block.bin"), file.left(256)));
        // Cut to the payload's own length, or the fill would be decrypted too: an image of 100
        // bytes has 112 payload bytes, and bytes 368 to 1023 are fill.
        QVERIFY(write_bytes(path("gx-payload.bin"), file.mid(256, payload_size)));

        // The public-key operation with the type-1 padding removed gives back the bare header,
        // since no digest was wrapped round it.
        r = openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", SAMPLE_PUBLIC_KEY, "-pkeyopt",
                     "rsa_padding_mode:pkcs1", "-in", path("gx-block.bin"), "-out", path("gx-plain.bin")});
        QVERIFY2(r.status == 0, r.err.constData());
        const QByteArray plain = read_all(path("gx-plain.bin"));
        QCOMPARE(plain.size(), qMax(52, hlen));
        const auto u16 = [&plain](int at) { return int(qFromLittleEndian<quint16>(plain.constData() + at)); };
        const auto u32 = [&plain](int at) { return qFromLittleEndian<quint32>(plain.constData() + at); };
        QCOMPARE(u16(2), 0x0916);
        QCOMPARE(int(uchar(plain[5])), hlen);
        quint32 header_sum = 0;
        for (int i = 2; i < hlen; ++i)
            header_sum += uchar(plain[i]);
        QCOMPARE(u16(0), int(quint16(header_sum)));
        quint32 image_sum = 0;
        for (char c : image)
            image_sum += uchar(c);
        QCOMPARE(u16(6), int(quint16(image_sum)));
        QCOMPARE(u32(12), quint32(image_size));
        QCOMPARE(u32(16), quint32(image_size));
        const QByteArray key = plain.mid(20, 32);
        QVERIFY(key != QByteArray(32, '\0'));
        QVERIFY(file.mid(256 + payload_size) == QByteArray(file.size() - 256 - payload_size, '\0'));

        r = openssl({"enc", "-d", "-aes-256-ecb", "-nopad", "-K", QString::fromLatin1(key.toHex()), "-in",
                     path("gx-payload.bin"), "-out", path("gx-clear.bin")});
        QVERIFY2(r.status == 0, r.err.constData());
        const QByteArray clear = read_all(path("gx-clear.bin"));
        // -nopad also leaves the zero padding in the output, so the 769-byte image comes back as
        // 784 bytes, the last 15 of them zero.
        QVERIFY(clear.left(image_size) == image);
        QVERIFY(clear.mid(image_size) == QByteArray(payload_size - image_size, '\0'));
    }

    // ECB takes no initialisation vector, so equal images under one key give equal payloads; it is
    // the fresh key that makes two packs of one image differ.
    void every_pack_draws_a_new_payload_key()
    {
        QVERIFY(write_bytes(path("same.bin"), "same image"));
        QByteArray keys[2];
        for (QByteArray &key : keys) {
            ProgramRun r = run_program(QStringLiteral(GXTOOL_PROGRAM), {"pack", "--key", SAMPLE_PRIVATE_KEY,
                                                                        path("same.bin"), path("same.gxf")});
            QVERIFY2(r.status == 0, r.err.constData());
            QVERIFY(write_bytes(path("same-block.bin"), read_all(path("same.gxf")).left(256)));
            // Without -out the recovered header arrives on standard output, so the key is taken
            // from `r.out`.
            r = openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", SAMPLE_PUBLIC_KEY, "-pkeyopt",
                         "rsa_padding_mode:pkcs1", "-in", path("same-block.bin")});
            QVERIFY2(r.status == 0, r.err.constData());
            key = r.out.mid(20, 32);
            // mid() returns fewer bytes when the output is short, so the length is checked before
            // the keys are compared.
            QCOMPARE(key.size(), 32);
        }
        QVERIFY(keys[0] != keys[1]);
    }
};

QTEST_GUILESS_MAIN(TestFirmwareOpenssl)
#include "tst_firmware_openssl.moc"
