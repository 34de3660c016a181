// gxtool as a user runs it: the real program, its output and its exit status.
#include "../firmware/firmware_fixture.h"

#include "keyfile.h"
#include "programrun.h"

#include <QtTest>

#include <sys/stat.h>

#include <cstring>
#include <tuple>
#include <utility>

namespace {

ProgramRun gxtool(const QStringList &args) { return run_program(QStringLiteral(GXTOOL_PROGRAM), args); }

int file_mode(const QString &path)
{
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray field(const QByteArray &out, const char *name)
{
    for (const QByteArray &line : out.split('\n'))
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(int(strlen(name)) + 1).trimmed();
    return QByteArray();
}

} // namespace

class TestGxtool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void help_and_usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("text"); // expected in standard output or error
        QTest::newRow("no command") << QStringList() << 2 << QByteArray("usage: gxtool <command>");
        QTest::newRow("--help lists the commands")
            << QStringList{"--help"} << 0 << QByteArray("  inspect   open a .gxf container");
        QTest::newRow("unknown command")
            << QStringList{"frobnicate"} << 2 << QByteArray("gxtool: unknown command 'frobnicate'");
        QTest::newRow("keygen --help")
            << QStringList{"keygen", "--help"} << 0 << QByteArray("usage: gxtool keygen [--force]");
        QTest::newRow("pack --help") << QStringList{"pack", "--help"} << 0
                                     << QByteArray("usage: gxtool pack --key <private.pem>");
        QTest::newRow("help inspect") << QStringList{"help", "inspect"} << 0
                                      << QByteArray("usage: gxtool inspect [--key <public.pem>]");
        QTest::newRow("pack without --key") << QStringList{"pack", "a", "b"} << 2
                                            << QByteArray("gxtool pack: --key <private.pem> is required");
        QTest::newRow("pack --hlen too large") << QStringList{"pack", "--key", "k", "--hlen", "246", "a", "b"}
                                               << 2 << QByteArray("--hlen must be a number from 0 to 245");
        QTest::newRow("pack --hlen not a number") << QStringList{"pack", "--key", "k", "--hlen=x", "a", "b"}
                                                  << 2 << QByteArray("--hlen must be a number from 0 to 245");
        QTest::newRow("unknown option") << QStringList{"inspect", "--verbose", "a"} << 2
                                        << QByteArray("gxtool inspect: unknown option --verbose");
        QTest::newRow("option without its value")
            << QStringList{"inspect", "a", "--key"} << 2 << QByteArray("option --key needs a value");
        QTest::newRow("keygen with one file")
            << QStringList{"keygen", "a"} << 2 << QByteArray("expected two file names");
    }

    void help_and_usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QByteArray, text);
        const ProgramRun r = gxtool(args);
        QCOMPARE(r.status, status);
        QVERIFY2((r.out + r.err).contains(text), (r.out + r.err).constData());
        // Help goes to standard output, complaints to standard error.
        QVERIFY(status == 0 ? r.err.isEmpty() : r.out.isEmpty());
    }

    void keygen_pack_inspect_round_trip()
    {
        const QString priv = path("rt-private.pem"), pub = path("rt-public.pem");
        ProgramRun r = gxtool({"keygen", priv, pub});
        QVERIFY2(r.status == 0, r.err.constData());
        QCOMPARE(file_mode(priv), 0600);
        QVERIFY(read_all(priv).startsWith("-----BEGIN PRIVATE KEY-----"));
        QVERIFY(read_all(pub).startsWith("-----BEGIN PUBLIC KEY-----"));
        unsigned char modulus[256], exponent[3];
        std::string error;
        QVERIFY2(public_key_file_bytes(QFile::encodeName(pub).constData(), modulus, exponent, &error),
                 error.c_str());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(exponent), 3), QByteArray::fromHex("010001"));

        const QByteArray image = qbytes(pattern(5000, 21));
        QVERIFY(write_bytes(path("rt-image.bin"), image));
        r = gxtool({"pack", "--key", priv, path("rt-image.bin"), path("rt.gxf")});
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY2(r.err.contains("not the one built into this program"), r.err.constData());

        r = gxtool({"inspect", "--key", pub, path("rt.gxf")});
        QVERIFY2(r.status == 0, r.out.constData());
        QCOMPARE(field(r.out, "magic"), QByteArray("0x0916"));
        QCOMPARE(field(r.out, "hlen"), QByteArray("52"));
        QCOMPARE(field(r.out, "image length"), QByteArray("5000"));
        QCOMPARE(field(r.out, "enciphered length"), QByteArray("5000"));
        QCOMPARE(field(r.out, "result"), QByteArray("0 (container loaded and checked)"));
        quint32 sum = 0;
        for (char c : image)
            sum += uchar(c);
        QCOMPARE(field(r.out, "image checksum"),
                 "0x" + QByteArray::number(sum & 0xffff, 16).rightJustified(4, '0'));

        // The payload key, as the loader recovers it, appears nowhere in the output.
        PublicKeyRecord rsa(QFile::encodeName(pub).constData());
        QVERIFY(rsa.ok());
        static const unsigned char zero[32] = {};
        aes_key_t aes;
        aes_key_init(&aes, zero);
        unsigned char *buffer = nullptr, *loaded = nullptr;
        int size = 0, len = 0;
        QCOMPARE(firmware_load(rsa.get(), &aes, QFile::encodeName(path("rt.gxf")).constData(), &buffer, &size,
                               &loaded, &len),
                 0);
        const QByteArray key(reinterpret_cast<const char *>(aes.key), 32);
        free(buffer);
        aes_key_free(&aes);
        QVERIFY(!r.out.toLower().contains(key.toHex()));
        QVERIFY(!r.out.toUpper().contains(key.toHex().toUpper()));

        // The same container against another key does not open.
        r = gxtool({"inspect", "--key", SAMPLE_PUBLIC_KEY, path("rt.gxf")});
        QCOMPARE(r.status, 1);
        QCOMPARE(field(r.out, "header"), QByteArray("not decodable with this key"));
        QVERIFY2(field(r.out, "result").startsWith("-30 (header not decodable"), r.out.constData());
    }

    void keygen_refuses_to_overwrite()
    {
        const QString priv = path("keep-private.pem"), pub = path("keep-public.pem");
        QVERIFY(write_bytes(priv, "keep me"));
        QCOMPARE(chmod(QFile::encodeName(priv).constData(), 0644), 0);
        ProgramRun r = gxtool({"keygen", priv, pub});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("already exists"), r.err.constData());
        QCOMPARE(read_all(priv), QByteArray("keep me"));
        QVERIFY(!QFileInfo::exists(pub)); // a refused run writes neither file

        QVERIFY(write_bytes(pub, "keep me too"));
        r = gxtool({"keygen", path("new-private.pem"), pub});
        QCOMPARE(r.status, 1);
        QVERIFY(!QFileInfo::exists(path("new-private.pem")));
        QCOMPARE(read_all(pub), QByteArray("keep me too"));

        r = gxtool({"keygen", "--force", priv, pub});
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY(read_all(priv).startsWith("-----BEGIN PRIVATE KEY-----"));
        QCOMPARE(file_mode(priv), 0600); // even though the old file was 0644
        QVERIFY(read_all(pub).startsWith("-----BEGIN PUBLIC KEY-----"));
        // No temporary files are left behind.
        QCOMPARE(QDir(m_dir.path()).entryList({"keep-*"}, QDir::Files).size(), 2);
    }

    void inspect_broken_container_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: no file at all
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<QByteArray>("console");

        std::string error;
        pkey_ptr key = read_container_private_key(SAMPLE_PRIVATE_KEY, &error);
        QVERIFY2(key, error.c_str());
        const byte_vector img = pattern(2000, 22);
        const firmware_header h = container_header_for(img, kPayloadKey, FIRMWARE_HEADER_FIELDS);
        const QByteArray good = make_container(key.get(), h, img);

        QByteArray flipped = good;
        // Swapping two enciphered blocks keeps the byte sum; changing one byte does not.
        flipped[600] = char(flipped[600] ^ 0x01);
        QTest::newRow("changed payload byte")
            << flipped << QByteArray("-7 (header or image checksum mismatch)")
            << QByteArray("firmware csum fail");
        QTest::newRow("1023 bytes") << good.left(1023)
                                    << QByteArray("-10 (file shorter than 1024 bytes or cannot be opened)")
                                    << QByteArray("firmware too small,please check valid?");
        firmware_header lie = h;
        lie.image_length = 2001;
        QTest::newRow("header lengths")
            << make_container(key.get(), lie, img, &h)
            << QByteArray("-32 (header lengths do not fit the file)") << QByteArray();
        lie = h;
        lie.magic = 0x1609;
        QTest::newRow("magic") << make_container(key.get(), lie, img)
                               << QByteArray("-31 (header magic is not 0x0916)") << QByteArray();
    }

    void inspect_broken_container()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, result);
        QFETCH(QByteArray, console);
        const QString p = path("broken.gxf");
        QVERIFY(write_bytes(p, file));
        const ProgramRun r = gxtool({"inspect", "--key", SAMPLE_PUBLIC_KEY, p});
        QCOMPARE(r.status, 1);
        QCOMPARE(field(r.out, "result"), result);
        if (!console.isEmpty())
            QVERIFY2(r.out.contains(console), r.out.constData());
    }

    void inspect_names_the_image_checksum_line()
    {
        std::string error;
        pkey_ptr key = read_container_private_key(SAMPLE_PRIVATE_KEY, &error);
        QVERIFY2(key, error.c_str());
        const byte_vector img = pattern(100, 23);
        firmware_header h = container_header_for(img, kPayloadKey, FIRMWARE_HEADER_FIELDS);
        h.image_checksum ^= 1;
        QVERIFY(write_bytes(path("csum.gxf"), make_container(key.get(), h, img)));
        const ProgramRun r = gxtool({"inspect", "--key", SAMPLE_PUBLIC_KEY, path("csum.gxf")});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.out.contains(":firmware csum fail\033[0m\r\n"), r.out.constData());
        QCOMPARE(field(r.out, "header checksum").right(9), QByteArray("(matches)"));
    }

    void inspect_missing_file_creates_nothing()
    {
        const QString p = path("absent.gxf");
        const ProgramRun r = gxtool({"inspect", "--key", SAMPLE_PUBLIC_KEY, p});
        QCOMPARE(r.status, 1);
        QVERIFY(field(r.out, "result").startsWith("-10 "));
        QVERIFY(!QFileInfo::exists(p));
    }

    void pack_refusals_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("missing image") << QString(SAMPLE_PRIVATE_KEY) << QString("no-such-image.bin")
                                       << QByteArray("No such file or directory");
        QTest::newRow("public key given")
            << QString(SAMPLE_PUBLIC_KEY) << QString("image.bin") << QByteArray("not a PEM private key");
        QTest::newRow("1024-bit key") << QString("rsa1024.pem") << QString("image.bin")
                                      << QByteArray("containers need an RSA-2048 private key");
        QTest::newRow("exponent over 3 bytes")
            << QString("rsa-bige.pem") << QString("image.bin") << QByteArray("exponent must fit in 3 bytes");
    }

    void pack_refusals()
    {
        QFETCH(QString, key);
        QFETCH(QString, image);
        QFETCH(QByteArray, message);
        QVERIFY(write_bytes(path("image.bin"), "image"));
        if (!QFileInfo::exists(path("rsa1024.pem"))) {
            ProgramRun made = run_program(QStringLiteral(OPENSSL_PROGRAM),
                                          {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                           "-out", path("rsa1024.pem")});
            QVERIFY2(made.status == 0, made.err.constData());
            made = run_program(QStringLiteral(OPENSSL_PROGRAM),
                               {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                "-pkeyopt", "rsa_keygen_pubexp:16777217", "-out", path("rsa-bige.pem")});
            QVERIFY2(made.status == 0, made.err.constData());
        }
        const QString key_path = QFileInfo(key).isAbsolute() ? key : path(key);
        const ProgramRun r = gxtool({"pack", "--key", key_path, path(image), path("refused.gxf")});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(message), r.err.constData());
        QVERIFY(!QFileInfo::exists(path("refused.gxf")));
    }

    void built_in_key_opens_sample_containers()
    {
        unsigned char modulus[256], exponent[3];
        std::string error;
        QVERIFY(public_key_file_bytes(SAMPLE_PUBLIC_KEY, modulus, exponent, &error));
        if (memcmp(modulus, builtin_key_modulus(), 256) != 0)
            QSKIP("this build carries a maker's key, not the sample key");
        QVERIFY(write_bytes(path("sample.bin"), "sample image"));
        ProgramRun r = gxtool({"pack", "--key", SAMPLE_PRIVATE_KEY, path("sample.bin"), path("sample.gxf")});
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY(r.err.isEmpty()); // no note: the key is the built-in one
        r = gxtool({"inspect", path("sample.gxf")});
        QCOMPARE(r.status, 0);
        QCOMPARE(field(r.out, "key"), QByteArray("built-in"));
        QCOMPARE(field(r.out, "image length"), QByteArray("12"));
    }

    // Every form of asking for help, for every command; help goes to standard output.
    void help_forms_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("start"); // standard output starts so
        QTest::addColumn<QByteArray>("also");  // and has this further on
        const QByteArray ports_help("\n\nLists the serial ports this computer has");
        QTest::newRow("ports --help")
            << QStringList{"ports", "--help"} << QByteArray("usage: gxtool ports") << ports_help;
        QTest::newRow("ports -h") << QStringList{"ports", "-h"} << QByteArray("usage: gxtool ports")
                                  << ports_help;
        QTest::newRow("help ports") << QStringList{"help", "ports"} << QByteArray("usage: gxtool ports")
                                    << ports_help;
        QTest::newRow("help creds") << QStringList{"help", "creds"}
                                    << QByteArray("usage: gxtool creds [--out FILE]")
                                    << QByteArray("\n  --password-stdin    read the password");
        QTest::newRow("help after arguments")
            << QStringList{"pack", "a", "b", "--help"} << QByteArray("usage: gxtool pack --key")
            << QByteArray("--hlen N");
        QTest::newRow("help after a value option")
            << QStringList{"inspect", "--key", "k", "-h"} << QByteArray("usage: gxtool inspect")
            << QByteArray("--key FILE");
        QTest::newRow("the command list names ports")
            << QStringList{"--help"} << QByteArray("usage: gxtool <command>")
            << QByteArray("\n  ports     list the serial ports");
    }

    void help_forms()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, also);
        const ProgramRun r = gxtool(args);
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.startsWith(start), r.out.constData());
        QVERIFY2(r.out.contains(also), r.out.constData());
        QVERIFY2(r.err.isEmpty(), r.err.constData());
    }

    // A wrong command line is named by its first wrong argument, as typed, followed by the
    // usage line and where to find help; exit status 2 and nothing on standard output.
    void command_line_mistakes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("message");
        const auto row = [](const char *name, const QStringList &args, const char *message) {
            QTest::newRow(name) << args << QByteArray(message);
        };
        row("single-dash word", {"keygen", "-x", "a", "b"}, "unknown option -x");
        row("-h twice in one word", {"keygen", "-hh"}, "unknown option -hh");
        row("-h as a long option", {"keygen", "--h"}, "unknown option --h");
        row("long name after one dash", {"keygen", "-help"}, "unknown option -help");
        row("-h with a value", {"keygen", "-h=1"}, "unknown option -h=1");
        row("flag with a value", {"keygen", "--force=1", "a", "b"}, "unknown option --force=1");
        row("unknown option with a value", {"inspect", "--verbose=3", "a"}, "unknown option --verbose=3");
        row("first of two: flag value", {"keygen", "--force=1", "--bogus"}, "unknown option --force=1");
        row("first of two: unknown", {"keygen", "--bogus", "--force=1"}, "unknown option --bogus");
        row("unknown before a missing value", {"inspect", "--verbose", "--key"}, "unknown option --verbose");
        row("help does not hide a mistake", {"inspect", "--help", "--verbose"}, "unknown option --verbose");
        row("missing value at the end", {"pack", "--hlen", "3", "--hlen"}, "option --hlen needs a value");
        // A value that begins with "--" is an option that took the place of a missing value
        // (an empty shell variable): refused, whatever follows, so the option is not lost.
        row("a file's value that is an option", {"inspect", "--key", "--verbose", "a"},
            "--key needs a file, not --verbose; write ./--verbose to mean a file of that name");
        row("a file's value that is a known option",
            {"flash", "--port", "p", "--record", "--verify", "fw.gxf"},
            "--record needs a file, not --verify; write ./--verify to mean a file of that name");
        row("a file's value after =", {"serve", "--settings=--port", "fw.gxf"},
            "--settings needs a file, not --port; write ./--port to mean a file of that name");
        row("a folder's value", {"serve", "--export-nginx", "--", "fw.gxf"},
            "--export-nginx needs a file, not --; write ./-- to mean a file of that name");
        row("another value that is an option", {"pack", "--key", "k", "--hlen", "--key", "a", "b"},
            "--hlen needs a value, not --key");
        row("the first of two such values", {"creds", "--out", "--force", "--cert", "--key"},
            "--out needs a file, not --force; write ./--force to mean a file of that name");
        row("a single dash is a value", {"inspect", "--key", "-x", "--verbose"}, "unknown option --verbose");
        row("a lone dash is an argument", {"keygen", "-", "-"}, "the two keys need two different files");
        row("after -- options are arguments", {"keygen", "--", "--force"}, "expected two file names");
        row("an empty value is a value", {"pack", "--key=", "--hlen=", "a", "b"},
            "--hlen must be a number from 0 to 245");
        row("ports takes no arguments", {"ports", "x"}, "takes no arguments");
        row("creds value check",
            {"creds", "--self-signed", "--random-user", "--random-password", "--request-ms=0"},
            "--request-ms wants a positive number of milliseconds");
    }

    void command_line_mistakes()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, message);
        const ProgramRun r = gxtool(args);
        const QByteArray command = args.first().toUtf8();
        QCOMPARE(r.status, 2);
        QVERIFY2(r.out.isEmpty(), r.out.constData());
        QVERIFY2(r.err.startsWith("gxtool " + command + ": " + message + "\nusage: gxtool " + command),
                 r.err.constData());
        QVERIFY2(r.err.endsWith("\nTry 'gxtool " + command + " --help'.\n"), r.err.constData());
    }

    // Options after arguments, --name=VALUE, the last of a repeated option, and "--" before
    // a file name that starts with a dash all reach the command.
    void option_forms_reach_the_command()
    {
        QVERIFY(write_bytes(path("forms.bin"), "image"));
        const auto run_in_dir = [this](const QStringList &args) {
            ProgramOptions in_dir;
            in_dir.directory = m_dir.path();
            const ProgramRun r = run_program(QStringLiteral(GXTOOL_PROGRAM), args, in_dir);
            return std::make_pair(r.status, r.out + r.err);
        };
        auto [status, text] = run_in_dir({"pack", "--hlen", "60", "forms.bin", "--key=" SAMPLE_PRIVATE_KEY,
                                          "--hlen=7", "--", "-forms.gxf"});
        QVERIFY2(status == 0, text.constData());
        QVERIFY2(text.startsWith("-forms.gxf: 1024 bytes, image 5 bytes, hlen 7\n"), text.constData());
        std::tie(status, text) = run_in_dir({"inspect", "--key", SAMPLE_PUBLIC_KEY, "--", "-forms.gxf"});
        QVERIFY2(status == 0, text.constData());
        QCOMPARE(field(text, "hlen"), QByteArray("7"));
        QCOMPARE(field(text, "image length"), QByteArray("5"));
        // A file whose name begins with "--" is reached as the refusal of such a value says.
        QVERIFY(QFile::copy(SAMPLE_PUBLIC_KEY, path("--forms-key.pem")));
        std::tie(status, text) = run_in_dir({"inspect", "--key", "./--forms-key.pem", "--", "-forms.gxf"});
        QVERIFY2(status == 0, text.constData());
        QCOMPARE(field(text, "key"), QByteArray("./--forms-key.pem"));
    }

    // File names are bytes: one that is not valid text in the locale reaches the file
    // system unchanged. QProcess only passes text, so a shell makes the byte.
    void file_names_pass_byte_for_byte()
    {
        QVERIFY(write_bytes(path("bytes.bin"), "image"));
        const ProgramRun r =
            run_program(QStringLiteral("/bin/sh"),
                        {"-c", "exec \"$0\" pack --key \"$1\" \"$2\" \"$3$(printf '\\377').gxf\"",
                         GXTOOL_PROGRAM, SAMPLE_PRIVATE_KEY, path("bytes.bin"), path("bytes")});
        const QByteArray &out = r.out;
        QVERIFY2(r.status == 0, r.err.constData());
        const QByteArray name = QFile::encodeName(path("bytes")) + "\xff.gxf";
        QVERIFY2(out.startsWith(name + ": 1024 bytes"), out.constData());
        struct stat st {};
        QCOMPARE(stat(name.constData(), &st), 0);
        QCOMPARE(qint64(st.st_size), qint64(1024));
    }
};

QTEST_GUILESS_MAIN(TestGxtool)
#include "tst_gxtool.moc"
