// gxtool flash as a user runs it: the real program on the slave side of a pseudo-terminal
// whose master is the simulated boot loader; containers packed by the real gxtool.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "bootloadersim.h"
#include "testbytes.h"

namespace {

constexpr int RUN_MS = 60000;

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs gxtool to its end while this thread stays free (the simulator has its own).
Run gxtool(const QStringList &args, const std::function<void(QProcess &)> &meanwhile = {})
{
    QProcess p;
    p.start(QStringLiteral(GXTOOL_PROGRAM), args);
    Run r;
    if (!p.waitForStarted())
        return r;
    if (meanwhile)
        meanwhile(p);
    if (!p.waitForFinished(RUN_MS)) {
        p.kill();
        p.waitForFinished();
        r.err = "did not end within the test's limit";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

class TestGxtoolFlash : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_containers = 0;

    // `image` packed with the sample key (the key built into this build) or another one.
    QString container(const QByteArray &image, const QString &key = QStringLiteral(SAMPLE_PRIVATE_KEY))
    {
        const QString bin = m_dir.filePath(QStringLiteral("image%1.bin").arg(++m_containers));
        const QString gxf = m_dir.filePath(QStringLiteral("image%1.gxf").arg(m_containers));
        QFile f(bin);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size())
            qFatal("cannot write %s", qPrintable(bin));
        f.close();
        const Run r = gxtool({"pack", "--key", key, bin, gxf});
        if (r.status != 0)
            qFatal("pack failed: %s", r.err.constData());
        return gxf;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The whole sequence on the wire: enter, one erase, the frames in order, one end.
    void image_arrives_byte_for_byte()
    {
        const QByteArray image = pattern(70001, 1);
        BootloaderSim sim;
        sim.setEraseCount(69);
        const Run r = gxtool({"flash", "--port", sim.portName(), container(image)});
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY(r.out.contains("70001 bytes written"));
        const QByteArray written = sim.written();
        QCOMPARE(written.size(), 70004); // the last frame padded to a multiple of 4
        QCOMPARE(written.left(70001), image);
        const QList<BootloaderSim::Frame> frames = sim.frames();
        QCOMPARE(frames.size(), 69);
        for (int i = 0; i < frames.size(); ++i) {
            QVERIFY(frames[i].checksumOk);
            QCOMPARE(frames[i].code, quint8(0x05));
            QCOMPARE(int(frames[i].length), i < 68 ? 1024 : 70004 - 68 * 1024);
        }
        QVERIFY(sim.received().startsWith('\x03'));
        QCOMPARE(sim.requestCount(0x04), 1);
        QCOMPARE(sim.requestCount(0x08), 1);
        QCOMPARE(sim.requestCount(0x06), 0); // no read-back unless asked
        // Plain step lines on a pipe, no bar.
        QVERIFY2(r.err.contains("erasing\n") && r.err.contains("writing 70001 bytes\n") &&
                     !r.err.contains('\r'),
                 r.err.constData());
    }

    void verify_data()
    {
        QTest::addColumn<int>("corrupt"); // offset of the flash byte that reads back wrong; -1 none
        QTest::newRow("flash holds the image") << -1;
        QTest::newRow("one byte differs") << 40000;
    }
    void verify()
    {
        QFETCH(int, corrupt);
        const QByteArray image = pattern(50000, 2);
        BootloaderSim sim;
        sim.setEraseCount(49);
        if (corrupt >= 0)
            sim.setReadCorruption(corrupt);
        const Run r = gxtool({"flash", "--verify", "--port", sim.portName(), container(image)});
        QCOMPARE(sim.requestCount(0x06), 49); // one request a block, as many as were written
        if (corrupt < 0) {
            QVERIFY2(r.status == 0, r.err.constData());
            QVERIFY(r.out.contains("written and verified"));
            QCOMPARE(sim.requestCount(0x08), 1);
        } else {
            QCOMPARE(r.status, 1);
            QVERIFY2(
                r.err.contains(QByteArray("differs from the image at offset ") + QByteArray::number(corrupt)),
                r.err.constData());
            QCOMPARE(sim.requestCount(0x08), 0);
        }
    }

    // Runs that fail: the status, the line that says why, and what reached the device.
    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("silent device")
            << "silent" << 1 << QByteArray("timed out entering the boot loader: no answer within 1 s");
        QTest::newRow("another key") << "key" << 1 << QByteArray("the container does not open: -30");
        QTest::newRow("line gone mid-write") << "hangup" << 1 << QByteArray("writing the image failed");
        QTest::newRow("erased less") << "short" << 1
                                     << QByteArray(
                                            "the device erased 3072 bytes but the image has 5000 bytes");
        QTest::newRow("erased less, accepted") << "short-ok" << 0 << QByteArray("only the first 3072 bytes");
        QTest::newRow("no port") << "noport" << 1 << QByteArray("cannot open /nonexistent/ttyGX0");
        QTest::newRow("--wait 0") << "wait0" << 2 << QByteArray("--wait must be a number of seconds");
        QTest::newRow("no --port") << "noportopt" << 2 << QByteArray("--port <device> is required");
    }
    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        BootloaderSim sim;
        const QByteArray image = pattern(5000, 3);
        QString file = container(image);
        QStringList args{"flash", "--port", sim.portName(), "--wait", "1"};
        if (fault == "silent") {
            sim.setSilent(true);
        } else if (fault == "key") {
            const QString priv = m_dir.filePath("other-private.pem");
            const QString pub = m_dir.filePath("other-public.pem");
            QCOMPARE(gxtool({"keygen", "--force", priv, pub}).status, 0);
            file = container(image, priv);
        } else if (fault == "hangup") {
            sim.setHangupAfterWriteBytes(2500);
        } else if (fault.startsWith("short")) {
            sim.setEraseCount(3);
            if (fault == "short-ok")
                args << "--allow-truncate";
        } else if (fault == "noport") {
            args[2] = "/nonexistent/ttyGX0";
        } else if (fault == "wait0") {
            args[4] = "0";
        } else if (fault == "noportopt") {
            args = QStringList{"flash", file};
        }
        args << file;
        QElapsedTimer clock;
        clock.start();
        const Run r = gxtool(args);
        QVERIFY2(r.status == status, r.err.constData());
        QVERIFY2(r.err.contains(says), r.err.constData());
        if (fault == "silent") {
            QVERIFY(sim.requestCount(0x03) > 0);
            QCOMPARE(sim.requestCount(0x04), 0);
        }
        if (fault == "key" || fault == "noport" || status == 2)
            QVERIFY(sim.received().isEmpty());
        if (fault == "hangup")
            QCOMPARE(sim.requestCount(0x08), 0);
        if (fault.startsWith("short"))
            QCOMPARE(sim.written().left(3072), image.left(3072));
    }

    // SIGTERM (or Ctrl-C) mid-write stops like the window's Stop: the port is closed, a
    // line says so, and the status names the signal.
    void signal_mid_write_data()
    {
        QTest::addColumn<int>("signo");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
    }
    void signal_mid_write()
    {
        QFETCH(int, signo);
        QFETCH(int, status);
        BootloaderSim sim;
        sim.setEraseCount(200);
        sim.setAnswerDelay(20); // a slow device, so the write is still running
        const QString file = container(pattern(200 * 1024, 4));
        const Run r = gxtool({"flash", "--port", sim.portName(), file}, [&](QProcess &p) {
            QVERIFY(QTest::qWaitFor([&] { return sim.frames().size() >= 3; }, RUN_MS));
            ::kill(pid_t(p.processId()), signo);
        });
        QVERIFY2(r.status == status, r.err.constData());
        QVERIFY2(r.err.contains("upgrade interrupted; the port is closed"), r.err.constData());
        QVERIFY(sim.frames().size() < 200);
        QCOMPARE(sim.requestCount(0x08), 0);
        // The port is closed: the process is gone and nothing more arrives.
        const int frames = sim.frames().size();
        QTest::qWait(200);
        QCOMPARE(sim.frames().size(), frames);
    }
};

QTEST_GUILESS_MAIN(TestGxtoolFlash)
#include "tst_gxtool_flash.moc"
