// gxtool flash as a user runs it: the real program on the slave side of a pseudo-terminal
// whose master is the simulated boot loader; containers packed by the real gxtool.
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include "bootloadersim.h"
#include "programrun.h"
#include "testbytes.h"

namespace {

constexpr int RUN_MS = 60000;

// Runs gxtool to its end while this thread stays free (the simulator has its own).
ProgramRun gxtool(const QStringList &args, const std::function<void(RunningProgram &)> &meanwhile = {})
{
    ProgramOptions options;
    options.limit_ms = RUN_MS;
    options.meanwhile = meanwhile;
    return run_program(QStringLiteral(GXTOOL_PROGRAM), args, options);
}

// The lines of a --record file, each parsed; a line that is not a whole JSON object fails.
QList<QJsonObject> record_lines(const QString &path)
{
    QFile f(path);
    QList<QJsonObject> lines;
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    const QByteArray all = f.readAll();
    if (!all.isEmpty() && !all.endsWith('\n'))
        qWarning("the record does not end with a line end");
    for (const QByteArray &line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning("not a JSON object: %s", line.constData());
            lines << QJsonObject{{"unreadable", true}};
            continue;
        }
        lines << doc.object();
    }
    return lines;
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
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
        const ProgramRun r = gxtool({"pack", "--key", key, bin, gxf});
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
        const ProgramRun r = gxtool({"flash", "--port", sim.portName(), container(image)});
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
        const ProgramRun r = gxtool({"flash", "--verify", "--port", sim.portName(), container(image)});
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
                                     << QByteArray("the device erased 3072 bytes but the image has 5000 "
                                                   "bytes; nothing was written");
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
        const ProgramRun r = gxtool(args);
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
        if (fault == "short-ok") {
            QCOMPARE(sim.written().left(3072), image.left(3072));
            QCOMPARE(sim.requestCount(0x08), 1);
        }
        if (fault == "short") { // no cut image boots: no block and no end command
            QCOMPARE(sim.requestCount(0x04), 1);
            QCOMPARE(sim.requestCount(0x05), 0);
            QCOMPARE(sim.requestCount(0x08), 0);
        }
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
        const ProgramRun r = gxtool({"flash", "--port", sim.portName(), file}, [&](RunningProgram &p) {
            QVERIFY(QTest::qWaitFor([&] { return sim.frames().size() >= 3; }, RUN_MS));
            sim.holdAnswers(true); // the write cannot end before the signal does
            p.signal(signo);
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
    // Four boards in one run, one of them failing: the other three get the whole image,
    // the summary names the one that failed, and the run says so in its status.
    void four_ports_one_fails_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("line gone mid-write") << "hangup";
        QTest::newRow("silent device") << "silent";
    }
    void four_ports_one_fails()
    {
        QFETCH(QString, fault);
        const QByteArray image = pattern(20000, 5);
        const QString file = container(image);
        std::vector<std::unique_ptr<BootloaderSim>> sims;
        QStringList args{"flash", "--wait", "2", "--record", m_dir.filePath("four-" + fault + ".jsonl")};
        for (int i = 0; i < 4; ++i) {
            sims.push_back(std::make_unique<BootloaderSim>());
            sims.back()->setEraseCount(20);
            args << "--port" << sims.back()->portName();
        }
        BootloaderSim &bad = *sims[2];
        if (fault == "hangup")
            bad.setHangupAfterWriteBytes(5000);
        else
            bad.setSilent(true);
        const ProgramRun r = gxtool(args << file);
        QVERIFY2(r.status == 1, r.err.constData());
        for (const auto &sim : sims) {
            if (sim.get() == &bad)
                continue;
            QCOMPARE(sim->written().left(image.size()), image);
            QCOMPARE(sim->requestCount(0x08), 1);
        }
        QCOMPARE(bad.requestCount(0x08), 0);
        // One summary line per port on standard output, in the order given.
        const QList<QByteArray> summary = r.out.trimmed().split('\n');
        QCOMPARE(summary.size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QByteArray start = sims[i]->portName().toUtf8() + (i == 2 ? ": FAILED, " : ": passed, ");
            QVERIFY2(summary[i].startsWith(start), summary[i].constData());
        }
        QVERIFY2(r.err.contains("gxtool flash: 1 of 4 boards failed: " + bad.portName().toUtf8() + "\n"),
                 r.err.constData());
        // On a pipe every progress line begins with its port.
        for (const QByteArray &line : r.err.split('\n')) {
            if (line.isEmpty() || line.startsWith("gxtool flash: "))
                continue;
            QVERIFY2(std::any_of(
                         sims.begin(), sims.end(),
                         [&](const auto &sim) { return line.startsWith(sim->portName().toUtf8() + ": "); }),
                     line.constData());
        }
        const QList<QJsonObject> records = record_lines(m_dir.filePath("four-" + fault + ".jsonl"));
        QCOMPARE(records.size(), 4);
        for (const QJsonObject &o : records) {
            const bool is_bad = o["port"].toString() == bad.portName();
            QCOMPARE(o["outcome"].toString(),
                     is_bad ? (fault == "silent" ? "timed_out" : "write_failed") : "success");
            QCOMPARE(o["bytes_written"].toInt(), is_bad ? (fault == "silent" ? 0 : 4096) : image.size());
        }
    }

    // The record: one whole JSON line per board and run, appended run after run, naming the
    // image by the hash of the bytes the device received; a run killed mid-way leaves the
    // lines before it whole.
    void record()
    {
        const QByteArray image = pattern(9000, 6);
        const QString file = container(image);
        const QString rec = m_dir.filePath("boards.jsonl");
        {
            BootloaderSim sim;
            sim.setEraseCount(9);
            const ProgramRun r =
                gxtool({"flash", "--verify", "--record", rec, "--port", sim.portName(), file});
            QVERIFY2(r.status == 0, r.err.constData());
            QCOMPARE(sim.written().left(image.size()), image);
        }
        {
            BootloaderSim a, b;
            b.setReadCorruption(100);
            const ProgramRun r = gxtool(
                {"flash", "--verify", "--record", rec, "--port", a.portName(), "--port", b.portName(), file});
            QVERIFY2(r.status == 1, r.err.constData());
        }
        QList<QJsonObject> lines = record_lines(rec);
        QCOMPARE(lines.size(), 3);
        const QString hash = sha256(image);
        for (const QJsonObject &o : lines) {
            QCOMPARE(o["image_sha256"].toString(), hash);
            QCOMPARE(o["container"].toString(), QFileInfo(file).fileName());
            QCOMPARE(o["image_bytes"].toInt(), image.size());
            QCOMPARE(o["bytes_written"].toInt(), image.size());
            QVERIFY(QDateTime::fromString(o["time"].toString(), Qt::ISODateWithMs).isValid());
            QVERIFY(o["device"].toString().startsWith("/dev/pts/"));
            QVERIFY(o["usb_serial"].isNull()); // a pseudo-terminal has no USB details
            QVERIFY(o["read_back"].toBool());
            const QJsonObject steps = o["steps_ms"].toObject();
            for (const char *step : {"open", "enter", "erase", "write", "verify", "close"})
                QVERIFY2(steps.contains(step), step);
        }
        QCOMPARE(lines[0]["outcome"].toString(), "success");
        QCOMPARE(lines[0]["read_back_matched"].toBool(), true);
        QVERIFY(lines[0]["text"].toString().contains("written and verified"));
        int differed = 0;
        for (int i = 1; i < 3; ++i)
            differed +=
                lines[i]["outcome"].toString() == "verify_failed" && !lines[i]["read_back_matched"].toBool();
        QCOMPARE(differed, 1);

        // Killed outright mid-write: what was recorded before stays whole.
        BootloaderSim slow;
        slow.setAnswerDelay(20);
        const ProgramRun killed =
            gxtool({"flash", "--record", rec, "--port", slow.portName(), file}, [&](RunningProgram &p) {
                QVERIFY(QTest::qWaitFor([&] { return slow.frames().size() >= 2; }, RUN_MS));
                slow.holdAnswers(true); // still mid-write when it is killed
                p.kill();
            });
        QCOMPARE(killed.status, -1);
        lines = record_lines(rec);
        QCOMPARE(lines.size(), 3);
        for (const QJsonObject &o : lines)
            QVERIFY(!o.contains("unreadable"));

        // A record that cannot be written stops the run before any board is touched.
        BootloaderSim untouched;
        const ProgramRun r = gxtool({"flash", "--record", m_dir.filePath("no/such/folder/r.jsonl"), "--port",
                                     untouched.portName(), file});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("cannot open the record file"), r.err.constData());
        QVERIFY(untouched.received().isEmpty());
    }

    // A record that stops taking lines (a full disk: /dev/full) fails the run, and a station
    // starts no further board and ends by itself: a board nobody can account for is a fault.
    void record_cannot_be_written()
    {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("no /dev/full here");
        const QByteArray image = pattern(3000, 9);
        const QString file = container(image);
        BootloaderSim one;
        const ProgramRun r = gxtool({"flash", "--record", "/dev/full", "--port", one.portName(), file});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("cannot write the record file /dev/full"), r.err.constData());
        QCOMPARE(one.requestCount(0x08), 1);

        QTemporaryDir hub;
        BootloaderSim a, b;
        QVERIFY(QFile::link(a.portName(), hub.filePath("ttyA")));
        const ProgramRun station =
            gxtool({"flash", "--watch", "--match", hub.filePath("tty*"), "--record", "/dev/full", file},
                   [&](RunningProgram &) {
                       QVERIFY(QTest::qWaitFor([&] { return a.requestCount(0x08) == 1; }, RUN_MS));
                       QVERIFY(QFile::link(b.portName(), hub.filePath("ttyB")));
                   });
        QVERIFY2(station.status == 1, station.err.constData());
        QVERIFY2(station.err.contains("no further board is started"), station.err.constData());
        QCOMPARE(b.requestCount(0x08), 0);
    }

    // Station mode: boards plugged in (links made in a folder of the test's own) are each
    // flashed once; one plugged back after unplugging is flashed again, one left plugged is
    // not; Ctrl-C lets the running board finish.
    void station()
    {
        const QByteArray image = pattern(30000, 7);
        const QString file = container(image);
        QTemporaryDir hub;
        const QString rec = m_dir.filePath("station.jsonl");
        BootloaderSim a, b, c, d;
        const auto plug = [&](const char *name, BootloaderSim &sim) {
            QVERIFY(QFile::link(sim.portName(), hub.filePath(name)));
        };
        const ProgramRun r = gxtool(
            {"flash", "--watch", "--match", hub.filePath("board-*"), "--record", rec, file},
            [&](RunningProgram &p) {
                plug("board-a", a);
                plug("board-b", b);
                QFile::link(a.portName(), hub.filePath("other-a")); // does not match
                QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 2; }, RUN_MS));
                QCOMPARE(a.requestCount(0x08), 1);
                QCOMPARE(b.requestCount(0x08), 1);
                QCOMPARE(a.written().left(image.size()), image);
                QCOMPARE(b.written().left(image.size()), image);

                // A board plugged in after board-a was pulled is flashed by a scan that came
                // after the pull: the station has seen board-a gone by then.
                QVERIFY(QFile::remove(hub.filePath("board-a")));
                plug("board-d", d);
                QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 3; }, RUN_MS));
                QCOMPARE(d.requestCount(0x08), 1);
                plug("board-a", a);
                QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 4; }, RUN_MS));
                QCOMPARE(a.requestCount(0x08), 2);

                // Ctrl-C while board-c writes: its answers are held until the station has
                // said it is stopping, so the board is surely still running then.
                plug("board-c", c);
                QVERIFY(QTest::qWaitFor([&] { return c.frames().size() >= 3; }, RUN_MS));
                c.holdAnswers(true);
                p.signal(SIGINT);
                QVERIFY2(p.wait_for_err("gxtool flash: stopping: waiting up to", RUN_MS), p.err_so_far());
                c.holdAnswers(false);
            });
        QVERIFY2(r.status == 0, r.err.constData());
        QCOMPARE(c.requestCount(0x08), 1); // finished, not cut off
        QCOMPARE(c.written().left(image.size()), image);
        QCOMPARE(b.requestCount(0x08), 1); // left plugged: flashed once only
        QVERIFY2(r.out.endsWith("passed 5, failed 0\n"), r.out.constData());
        const QList<QJsonObject> lines = record_lines(rec);
        QCOMPARE(lines.size(), 5);
        for (const QJsonObject &o : lines)
            QCOMPARE(o["outcome"].toString(), "success");
        QCOMPARE(lines[4]["port"].toString(), hub.filePath("board-c"));
        QCOMPARE(lines[4]["device"].toString(), c.portName());
    }

    // How a station's board can end early: its device unplugged, the grace time after
    // Ctrl-C running out, or a second Ctrl-C ending the program at once. The board's answers
    // are held from the third frame on, so it is still running whatever the machine's pace.
    void station_endings_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("outcome"); // of the board in the record; empty: none written
        QTest::newRow("unplugged mid-run") << "unplug" << 1 << "unplugged";
        QTest::newRow("grace runs out") << "grace" << 1 << "grace_ran_out";
        QTest::newRow("second Ctrl-C") << "twice" << 130 << "";
    }
    void station_endings()
    {
        QFETCH(QString, ending);
        QFETCH(int, status);
        QFETCH(QString, outcome);
        const QString file = container(pattern(60000, 8));
        QTemporaryDir hub;
        const QString rec = m_dir.filePath("endings-" + ending + ".jsonl");
        BootloaderSim slow;
        slow.setAnswerDelay(40);
        const ProgramRun r = gxtool(
            {"flash", "--watch", "--match", hub.filePath("tty*"), "--grace", "1", "--record", rec, file},
            [&](RunningProgram &p) {
                QVERIFY(QFile::link(slow.portName(), hub.filePath("ttyA")));
                QVERIFY(QTest::qWaitFor([&] { return slow.frames().size() >= 3; }, RUN_MS));
                slow.holdAnswers(true);
                if (ending == "unplug") {
                    QVERIFY(QFile::remove(hub.filePath("ttyA")));
                    QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 1; }, RUN_MS));
                    p.signal(SIGTERM);
                } else {
                    p.signal(SIGINT);
                    if (ending == "twice") {
                        // Two signals sent before the first is handled would be one.
                        QVERIFY2(p.wait_for_err("Ctrl-C again ends at once", RUN_MS), p.err_so_far());
                        p.signal(SIGINT);
                    }
                }
            });
        QVERIFY2(r.status == status, r.err.constData());
        QCOMPARE(slow.requestCount(0x08), 0);
        const QList<QJsonObject> lines = record_lines(rec);
        if (outcome.isEmpty()) {
            QVERIFY2(r.err.contains("ended at once"), r.err.constData());
            QCOMPARE(lines.size(), 0);
            return;
        }
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0]["outcome"].toString(), outcome);
        QVERIFY(lines[0]["bytes_written"].toInt() < 60000);
    }

    // Command lines that cannot work are refused before anything is sent.
    void station_usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("--watch without --match")
            << QStringList{"--watch"} << QByteArray("--watch needs --match");
        QTest::newRow("--watch with --port")
            << QStringList{"--watch", "--match", "/dev/ttyUSB*", "--port", "/dev/ttyUSB0"}
            << QByteArray("give no --port with it");
        QTest::newRow("wildcard in a folder")
            << QStringList{"--watch", "--match", "/dev/*/ttyUSB*"} << QByteArray("in the file name only");
        QTest::newRow("--grace without --watch") << QStringList{"--port", "/dev/ttyUSB0", "--grace", "5"}
                                                 << QByteArray("--grace goes with --watch");
        QTest::newRow("a port twice") << QStringList{"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB0"}
                                      << QByteArray("--port /dev/ttyUSB0 is given twice");
    }
    void station_usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, says);
        const ProgramRun r = gxtool(QStringList{"flash"} << args << "firmware.gxf");
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(says), r.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestGxtoolFlash)
#include "tst_gxtool_flash.moc"
