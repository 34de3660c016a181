// gxtool flash as a user runs it: the real program on the slave side of a pseudo-terminal
// whose master is the simulated boot loader; containers packed by the real gxtool.
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "bootloadersim.h"
#include "flash_board.h"
#include "flash_station.h"
#include "programrun.h"
#include "skip_or_fail.h"
#include "testbytes.h"

namespace {

constexpr int RUN_MS = 60000;
// How long the station lets a device it has just seen settle before opening it.
constexpr int SETTLE_MS = 400;

// Runs gxtool to its end while this thread stays free (the simulator has its own).
ProgramRun gxtool(const QStringList &args, const std::function<void(RunningProgram &)> &meanwhile = {})
{
    ProgramOptions options;
    options.limit_ms = RUN_MS;
    options.meanwhile = meanwhile;
    return run_program(QStringLiteral(GXTOOL_PROGRAM), args, options);
}

// The whole records among `text`'s lines, each parsed. A line that does not parse (a record
// cut short by a full disk) is skipped and counted in *broken; an empty one is skipped.
QList<QJsonObject> records_in(const QByteArray &text, int *broken = nullptr)
{
    QList<QJsonObject> lines;
    if (broken)
        *broken = 0;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error == QJsonParseError::NoError && doc.isObject())
            lines << doc.object();
        else if (broken)
            ++*broken;
    }
    return lines;
}

// The same for a --record file.
QList<QJsonObject> record_lines(const QString &path, int *broken = nullptr)
{
    QFile f(path);
    return records_in(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), broken);
}

// A block device number no driver has taken (from those kept for local use), or -1.
int unused_block_major()
{
    QFile devices(QStringLiteral("/proc/devices"));
    if (!devices.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray all = devices.readAll();
    const QList<QByteArray> block = all.mid(all.indexOf("Block devices:")).split('\n');
    for (int major = 240; major <= 252; ++major) {
        const bool taken = std::any_of(block.begin(), block.end(), [&](const QByteArray &line) {
            return line.trimmed().startsWith(QByteArray::number(major) + ' ');
        });
        if (!taken)
            return major;
    }
    return -1;
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A terminal `columns` wide that a program writes to: the master side of a pseudo-terminal,
// read whenever bytes come (so the program never waits on a full line), and what its
// screen shows. It knows what gxtool may use: line ends, cursor up (ESC [ n A), erase to
// the end of the screen (ESC [ J), and lines wrapping at the right edge; any other
// control is kept in unknown(). The screen has no bottom: nothing scrolls off. Each byte
// takes a column: the lines checked here are ASCII.
class TerminalScreen
{
public:
    explicit TerminalScreen(int columns) : m_columns(columns)
    {
        winsize size{};
        size.ws_col = ushort(columns);
        size.ws_row = 50;
        char name[128] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, &size) != 0)
            return;
        m_slave_path = QString::fromLocal8Bit(name);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { read(); });
    }
    ~TerminalScreen()
    {
        m_notifier.reset();
        close_slave();
        if (m_master >= 0)
            close(m_master);
    }

    QString slave_path() const { return m_slave_path; }
    // Once the program has the terminal open: then its end ends the line.
    void close_slave()
    {
        if (m_slave >= 0)
            close(m_slave);
        m_slave = -1;
    }

    // Takes whatever has come; on_screen is called each time the program has just ended
    // a line, with the screen as it stands then.
    void read()
    {
        char buffer[4096];
        ssize_t n;
        while (m_master >= 0 && (n = ::read(m_master, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                take(buffer[i]);
        }
    }
    std::function<void()> on_screen;

    // The screen's lines, each line that wrapped joined up again, without the empty row
    // the cursor waits on.
    QStringList lines() const
    {
        QStringList out;
        for (const Row &row : m_rows) {
            if (row.continued && !out.isEmpty())
                out.last() += QString::fromUtf8(row.text);
            else
                out << QString::fromUtf8(row.text);
        }
        while (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        return out;
    }
    int cursor_ups() const { return m_ups; }
    QByteArray unknown() const { return m_unknown; }

private:
    struct Row {
        QByteArray text;
        bool continued = false; // the line above ran on into it
    };

    Row &row()
    {
        while (m_rows.size() <= m_row)
            m_rows.append(Row());
        return m_rows[m_row];
    }

    void take(char c)
    {
        if (!m_escape.isEmpty()) {
            m_escape += c;
            if (m_escape.size() == 2 && c != '[') {
                m_unknown += m_escape;
                m_escape.clear();
            } else if (m_escape.size() > 2 && (c < '0' || c > '9')) {
                control(m_escape);
                m_escape.clear();
            }
            return;
        }
        if (c == '\x1b') {
            m_escape = QByteArray(1, c);
        } else if (c == '\r') {
            m_column = 0;
        } else if (c == '\n') {
            ++m_row;
            row();
            if (on_screen && m_column == 0)
                on_screen();
        } else if (quint8(c) < 0x20 || c == 0x7f) {
            m_unknown += c;
        } else {
            if (m_column >= m_columns) { // the terminal wraps
                ++m_row;
                m_column = 0;
                row().continued = true;
            }
            QByteArray &text = row().text;
            if (text.size() < m_column)
                text.append(QByteArray(m_column - text.size(), ' '));
            if (m_column < text.size())
                text[m_column] = c;
            else
                text.append(c);
            ++m_column;
        }
    }

    void control(const QByteArray &sequence)
    {
        const char final = sequence.back();
        const int count = sequence.mid(2, sequence.size() - 3).toInt();
        if (final == 'A') {
            m_row = std::max(0, m_row - std::max(count, 1));
            ++m_ups;
        } else if (final == 'J' && sequence.size() == 3) {
            Row &r = row();
            r.text.truncate(m_column);
            if (m_column == 0)
                r.continued = false;
            while (m_rows.size() > m_row + 1)
                m_rows.removeLast();
        } else {
            m_unknown += sequence;
        }
    }

    int m_columns;
    int m_master = -1;
    int m_slave = -1;
    QString m_slave_path;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QList<Row> m_rows;
    int m_row = 0;
    int m_column = 0;
    int m_ups = 0;
    QByteArray m_escape;
    QByteArray m_unknown;
};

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
        int broken = -1;
        lines = record_lines(rec, &broken);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(broken, 0);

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

    // What a record may be: a regular file (one left without a line end by a writer that
    // came up short included), a pipe or a character device, which take the line and let a
    // passed board pass; anything else, or a pipe nobody reads, stops the run before any
    // board is touched; a reader that goes away fails the run once the board is done.
    void record_targets_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says"); // on standard error
        QTest::newRow("a file ending without a line end") << "cut" << 0 << QByteArray();
        QTest::newRow("/dev/stdout into a pipe") << "stdout" << 0 << QByteArray();
        QTest::newRow("a named pipe a program reads") << "fifo" << 0 << QByteArray();
        QTest::newRow("a named pipe whose reader goes away")
            << "fifo-gone" << 1 << QByteArray("cannot write the record file");
        QTest::newRow("a named pipe nobody reads")
            << "fifo-unread" << 1 << QByteArray("no program reads that named pipe; nothing was sent");
        QTest::newRow("a folder") << "folder" << 1
                                  << QByteArray("it is not a file, a pipe or a terminal; nothing was sent");
        QTest::newRow("a block device")
            << "block" << 1 << QByteArray("it is not a file, a pipe or a terminal; nothing was sent");
    }
    void record_targets()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        const QByteArray image = pattern(4000, 10);
        const QString file = container(image);
        QTemporaryDir here;
        QString rec = here.filePath("r.jsonl");
        int reader = -1;
        if (target == "cut") {
            QFile cut(rec);
            QVERIFY(cut.open(QIODevice::WriteOnly));
            const QByteArray fragment = "{\"time\":\"2026-12-15T21:37:27.680Z\",\"station\":\"be";
            QVERIFY(cut.write(fragment) == fragment.size());
        } else if (target == "stdout") {
            rec = "/dev/stdout";
        } else if (target.startsWith("fifo")) {
            QCOMPARE(mkfifo(QFile::encodeName(rec).constData(), 0600), 0);
            if (target != "fifo-unread")
                reader = open(QFile::encodeName(rec).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(target == "fifo-unread" || reader >= 0);
        } else if (target == "folder") {
            rec = here.path();
        } else if (target == "block") {
            // A node of a block device no driver has: nothing is written anywhere even by a
            // writer that took it.
            const int major = unused_block_major();
            if (geteuid() != 0 || major < 0)
                SKIP_OR_FAIL("needs root to make a device node, and a free block device number");
            QCOMPARE(mknod(QFile::encodeName(rec).constData(), S_IFBLK | 0600, makedev(major, 0)), 0);
        }
        BootloaderSim sim;
        const ProgramRun r =
            gxtool({"flash", "--record", rec, "--port", sim.portName(), file}, [&](RunningProgram &p) {
                if (target != "fifo-gone")
                    return;
                // The record is open once the port is being opened; its only reader goes.
                QVERIFY2(p.wait_for_err("opening the port", RUN_MS), p.err_so_far());
                close(reader);
                reader = -1;
            });
        QByteArray piped;
        if (reader >= 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(reader, buffer, sizeof buffer)) > 0)
                piped.append(buffer, int(n));
            close(reader);
        }
        QVERIFY2(r.status == status, r.err.constData());
        QVERIFY2(r.err.contains(says), r.err.constData());
        if (status != 0) {
            QCOMPARE(sim.requestCount(0x08), target == "fifo-gone" ? 1 : 0);
            if (target != "fifo-gone")
                QVERIFY(sim.received().isEmpty());
            return;
        }
        QCOMPARE(sim.requestCount(0x08), 1);
        int broken = -1;
        const QList<QJsonObject> lines = target == "stdout" ? records_in(r.out, &broken)
                                         : target == "fifo" ? records_in(piped, &broken)
                                                            : record_lines(rec, &broken);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0]["outcome"].toString(), "success");
        QCOMPARE(lines[0]["image_sha256"].toString(), sha256(image));
        // The cut line stays a line of its own, which a reader skips; so does the result
        // line that shares standard output with the record.
        QCOMPARE(broken, target == "cut" || target == "stdout" ? 1 : 0);
        if (target == "stdout")
            QVERIFY2(r.out.contains("\n" + QFile::encodeName(file) + ": 4000 bytes written to ") ||
                         r.out.startsWith(QFile::encodeName(file) + ": 4000 bytes written to "),
                     r.out.constData());
    }

    // A disk that fills up mid-line: the record's fragment keeps a line of its own, so a
    // later board's line, written once there is room again, is whole. A small tmpfs in a
    // private mount namespace, as root: its last page is taken but for a few bytes.
    void record_on_a_full_disk()
    {
        const QString unshare = QStandardPaths::findExecutable("unshare");
        if (geteuid() != 0 || unshare.isEmpty())
            SKIP_OR_FAIL("needs root and unshare (util-linux) for a tmpfs in a mount namespace of its own");
        const QByteArray image = pattern(4000, 11);
        const QString file = container(image);
        QTemporaryDir here;
        QVERIFY(QDir(here.path()).mkdir("disk"));
        const QString kept = here.filePath("kept.jsonl");
        BootloaderSim first, second;
        // 16 KiB: three pages of filler, and a record file whose earlier line leaves 96
        // bytes of the fourth, far less than a board's line.
        const QString script =
            QStringLiteral("set -u\n"
                           "disk=$1 gxtool=$2 file=$3 kept=$6\n"
                           "mount -t tmpfs -o size=16k,mode=0755 tmpfs \"$disk\" || exit 20\n"
                           "head -c 12288 /dev/zero > \"$disk/filler\" || exit 21\n"
                           "printf '{\"earlier\":\"%s\"}\\n' \"$(head -c 3985 /dev/zero | tr '\\0' x)\" > "
                           "\"$disk/r.jsonl\" || exit 22\n"
                           "\"$gxtool\" flash --record \"$disk/r.jsonl\" --port \"$4\" \"$file\"\n"
                           "echo \"first run: $?\" >&2\n"
                           "rm \"$disk/filler\"\n"
                           "\"$gxtool\" flash --record \"$disk/r.jsonl\" --port \"$5\" \"$file\"\n"
                           "echo \"second run: $?\" >&2\n"
                           "cp \"$disk/r.jsonl\" \"$kept\"\n");
        ProgramOptions options;
        options.limit_ms = 2 * RUN_MS;
        const ProgramRun r = run_program(unshare,
                                         {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                          "sh", here.filePath("disk"), GXTOOL_PROGRAM, file, first.portName(),
                                          second.portName(), kept},
                                         options);
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY2(r.err.contains("cannot write the record file " + QFile::encodeName(here.filePath("disk")) +
                                "/r.jsonl: No space left on device"),
                 r.err.constData());
        QVERIFY2(r.err.contains("first run: 1\n") && r.err.contains("second run: 0\n"), r.err.constData());
        QCOMPARE(first.requestCount(0x08), 1);
        QCOMPARE(second.requestCount(0x08), 1);
        int broken = -1;
        const QList<QJsonObject> lines = record_lines(kept, &broken);
        QCOMPARE(broken, 1); // the first board's fragment
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].contains("earlier"));
        QCOMPARE(lines[1]["port"].toString(), second.portName());
        QCOMPARE(lines[1]["outcome"].toString(), "success");
    }

    // One device named by two paths gets one engine: two --port values for it are refused
    // before anything is sent, naming both, and a station flashes it through one path only.
    void one_device_two_paths_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::newRow("a link to it") << "link";
        QTest::newRow("a second node of it") << "node";
    }
    void one_device_two_paths()
    {
        QFETCH(QString, alias);
        const QString file = container(pattern(20000, 12));
        QTemporaryDir hub;
        BootloaderSim sim;
        const QString other = hub.filePath("tty-b");
        if (alias == "link") {
            QVERIFY(QFile::link(sim.portName(), other));
        } else {
            if (geteuid() != 0)
                SKIP_OR_FAIL("needs root to make a device node");
            struct stat st {};
            QCOMPARE(stat(QFile::encodeName(sim.portName()).constData(), &st), 0);
            QCOMPARE(mknod(QFile::encodeName(other).constData(), S_IFCHR | 0600, st.st_rdev), 0);
        }
        const ProgramRun twice = gxtool({"flash", "--port", sim.portName(), "--port", other, file});
        QVERIFY2(twice.status == 2, twice.err.constData());
        QVERIFY2(twice.err.contains("--port " + sim.portName().toUtf8() + " and --port " + other.toUtf8() +
                                    " lead to one device"),
                 twice.err.constData());
        QVERIFY(sim.received().isEmpty());

        if (alias != "link")
            return; // a station meets links: udev makes them
        // Both links are there at the first look: one is flashed, the other skipped.
        QVERIFY(QFile::link(sim.portName(), hub.filePath("tty-a")));
        const QString rec = m_dir.filePath("two-paths.jsonl");
        const ProgramRun station =
            gxtool({"flash", "--watch", "--match", hub.filePath("tty-*"), "--record", rec, file},
                   [&](RunningProgram &p) {
                       QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 1; }, RUN_MS));
                       // Long enough for the other path to have been looked at many times.
                       QTest::qWait(1000);
                       p.signal(SIGINT);
                   });
        QVERIFY2(station.status == 0, station.err.constData());
        QVERIFY2(station.err.contains("tty-b: not flashed, as its device " + sim.portName().toUtf8() +
                                      " is being flashed through " + hub.filePath("tty-a").toUtf8()),
                 station.err.constData());
        QCOMPARE(sim.requestCount(0x04), 1);
        QCOMPARE(sim.requestCount(0x08), 1);
        QCOMPARE(record_lines(rec).size(), 1);
        QVERIFY2(station.out.endsWith("passed 1, failed 0\n"), station.out.constData());
    }

    // A stop (Ctrl-C, an unplugged device, the grace time) that comes after the end answer,
    // while the port closes, leaves the board passed: the text, the summary, the record and
    // stopped_by() agree. One that comes mid-write still cuts the run short. In this
    // process, so the stop lands in that moment whatever the machine's pace.
    void stop_after_the_end_answer_data()
    {
        QTest::addColumn<int>("why");
        QTest::addColumn<bool>("after_end"); // else while writing
        QTest::addColumn<QString>("outcome");
        QTest::newRow("Ctrl-C while closing") << int(BoardStop::Signal) << true << "success";
        QTest::newRow("unplugged while closing") << int(BoardStop::Unplugged) << true << "success";
        QTest::newRow("grace over while closing") << int(BoardStop::Grace) << true << "success";
        QTest::newRow("Ctrl-C while writing") << int(BoardStop::Signal) << false << "interrupted";
        QTest::newRow("unplugged while writing") << int(BoardStop::Unplugged) << false << "unplugged";
    }
    void stop_after_the_end_answer()
    {
        QFETCH(int, why);
        QFETCH(bool, after_end);
        QFETCH(QString, outcome);
        FlashImage image;
        image.bytes = pattern(6000, 13);
        image.container = "fw.gxf";
        BootloaderSim sim;
        FlashSettings settings;
        settings.verify = true;
        FlashBoard board(sim.portName().toStdString(), image, settings);
        bool stopped = false, done = false;
        board.on_step = [&](SerialUpgrade::Step step) {
            if (stopped || step != (after_end ? SerialUpgrade::Step::Closing : SerialUpgrade::Step::Writing))
                return;
            stopped = true;
            board.stop(BoardStop(why));
        };
        board.on_finished = [&] { done = true; };
        QVERIFY(board.start());
        QVERIFY(QTest::qWaitFor([&] { return done; }, RUN_MS));
        QVERIFY(stopped);
        QCOMPARE(sim.requestCount(0x08), after_end ? 1 : 0);
        const QJsonObject record = records_in(QByteArray::fromStdString(board.record_json())).value(0);
        QCOMPARE(record["outcome"].toString(), outcome);
        QCOMPARE(record["text"].toString(), QString::fromStdString(board.result_text()));
        QCOMPARE(board.passed(), after_end);
        const std::string summary = board.summary_line();
        QVERIFY2(summary.rfind(board.port() +
                                   (after_end ? ": passed, 6000 bytes written and verified" : ": FAILED, "),
                               0) == 0,
                 summary.c_str());
        QCOMPARE(board.stopped_by(), after_end ? BoardStop::None : BoardStop(why));
    }

    // An option's value that is another option (an empty shell variable before it) is a
    // wrong command line: nothing is sent, no file of that name made, the option not lost.
    void option_value_that_is_an_option()
    {
        const QString file = container(pattern(3000, 14));
        QTemporaryDir here;
        BootloaderSim sim;
        ProgramOptions options;
        options.limit_ms = RUN_MS;
        options.directory = here.path();
        const ProgramRun r =
            run_program(QStringLiteral(GXTOOL_PROGRAM),
                        {"flash", "--port", sim.portName(), "--record", "--verify", file}, options);
        QVERIFY2(r.status == 2, r.err.constData());
        QVERIFY2(r.err.contains(
                     "--record needs a file, not --verify; write ./--verify to mean a file of that name"),
                 r.err.constData());
        QVERIFY(sim.received().isEmpty());
        QVERIFY(
            QDir(here.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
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

    // A device node is usable only once udev has given it its group and permissions, a
    // moment after it appears: the station opens a new device no sooner than its settle
    // time after it appeared. The time is a lower bound, which a busy machine only
    // lengthens.
    void station_lets_a_new_device_settle()
    {
        const QString file = container(pattern(3000, 15));
        BootloaderSim sim;
        QTemporaryDir hub; // its links go before the simulator does
        const QString rec = hub.filePath("record.jsonl");
        qint64 waited_ms = -1;
        const ProgramRun r =
            gxtool({"flash", "--watch", "--match", hub.filePath("tty*"), "--record", rec, file},
                   [&](RunningProgram &p) {
                       // Plugged in once the station watches, so its own start-up is not counted.
                       QVERIFY2(p.wait_for_err("gxtool flash: watching", RUN_MS), p.err_so_far());
                       QElapsedTimer clock;
                       clock.start();
                       QVERIFY(QFile::link(sim.portName(), hub.filePath("ttyA")));
                       QVERIFY(QTest::qWaitFor([&] { return !sim.received().isEmpty(); }, RUN_MS));
                       waited_ms = clock.elapsed();
                       QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 1; }, RUN_MS));
                       p.signal(SIGINT);
                   });
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY2(waited_ms >= SETTLE_MS,
                 qPrintable(QString("the device was written to %1 ms after it appeared").arg(waited_ms)));
        QCOMPARE(sim.requestCount(0x08), 1);
    }

    // At most FLASH_MAX_BOARDS boards run at once; the devices beyond wait in a queue, in
    // the order of their names, and each starts when a running board is done. The boards
    // appear all at once (a folder renamed into place), so one scan finds every one; each
    // then waits at its erase, without retrying, until the test lets it go on.
    void station_limit_and_queue()
    {
        const int boards = FLASH_MAX_BOARDS + 2;
        const QString file = container(pattern(2000, 16));
        std::vector<std::unique_ptr<BootloaderSim>> sims;
        QTemporaryDir hub; // its links go before the simulators do
        QVERIFY(QDir(hub.path()).mkdir("stage"));
        const QString rec = hub.filePath("record.jsonl");
        QStringList paths;
        for (int i = 0; i < boards; ++i) {
            sims.push_back(std::make_unique<BootloaderSim>());
            sims.back()->setEraseCount(2);
            sims.back()->holdAnswersFrom(0x04);
            paths << hub.filePath(QString::asprintf("live/board-%02d", i));
            QVERIFY(
                QFile::link(sims.back()->portName(), hub.filePath(QString::asprintf("stage/board-%02d", i))));
        }
        const auto erasing = [&] {
            return int(std::count_if(sims.begin(), sims.end(),
                                     [](const auto &sim) { return sim->requestCount(0x04) > 0; }));
        };
        const ProgramRun r =
            gxtool({"flash", "--watch", "--match", hub.filePath("live/board-*"), "--record", rec, file},
                   [&](RunningProgram &p) {
                       QVERIFY2(p.wait_for_err("gxtool flash: watching", RUN_MS), p.err_so_far());
                       QVERIFY(QDir(hub.path()).rename("stage", "live"));
                       QVERIFY2(QTest::qWaitFor([&] { return erasing() >= FLASH_MAX_BOARDS; }, RUN_MS),
                                qPrintable(QString::number(erasing())));
                       // One scan started the boards, each saying so as it did; the steps after
                       // the open come only once that scan is over.
                       QVERIFY2(p.wait_for_err("entering the boot loader", RUN_MS), p.err_so_far());
                       QCOMPARE(p.err_so_far().count(": plugged in\n"), FLASH_MAX_BOARDS);
                       QVERIFY(sims[FLASH_MAX_BOARDS]->received().isEmpty());
                       QVERIFY(sims[FLASH_MAX_BOARDS + 1]->received().isEmpty());

                       // One board done: the first in the queue takes its place, the other waits.
                       sims[0]->holdAnswers(false);
                       QVERIFY(QTest::qWaitFor([&] { return sims[FLASH_MAX_BOARDS]->requestCount(0x04) > 0; },
                                               RUN_MS));
                       QCOMPARE(record_lines(rec).size(), 1);
                       QVERIFY(sims[FLASH_MAX_BOARDS + 1]->received().isEmpty());

                       for (const auto &sim : sims) {
                           sim->holdAnswersFrom(-1);
                           sim->holdAnswers(false);
                       }
                       QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == boards; }, RUN_MS));
                       p.signal(SIGINT);
                   });
        QVERIFY2(r.status == 0, r.err.constData());
        QVERIFY2(r.out.endsWith(QString("passed %1, failed 0\n").arg(boards).toUtf8()), r.out.constData());
        for (int i = 0; i < boards; ++i) {
            QCOMPARE(sims[i]->requestCount(0x04), 1);
            QCOMPARE(sims[i]->requestCount(0x08), 1);
        }
        // Each queued board started only after another was done: the one after the first
        // board's end, the other after the second's.
        const auto at = [&](const QString &line) { return r.err.indexOf(line.toUtf8()); };
        QVERIFY2(at(paths[boards - 2] + ": plugged in\n") > at("passed 1, failed 0\n"), r.err.constData());
        QVERIFY2(at(paths[boards - 1] + ": plugged in\n") > at("passed 2, failed 0\n"), r.err.constData());
        QVERIFY(at("passed 1, failed 0\n") > 0);
    }

    // On a terminal the station keeps a block of live lines below the lines that stay:
    // one per running board and a status line, redrawn in place. A terminal 40 columns
    // wide is read as gxtool writes to it; every whole screen (one that ends with the
    // status line) shows the lines that stay, then each running board once, then one
    // status line, none of them wrapped (a wrapped line throws the redraw off). Once the
    // station ends only the lines that stay are left.
    void station_live_lines_on_a_terminal()
    {
        const QString file = container(pattern(40 * 1024, 17));
        BootloaderSim a, b;
        for (BootloaderSim *sim : {&a, &b}) {
            sim->setEraseCount(40);
            sim->setAnswerDelay(20); // the write lasts many redraws
        }
        // Short paths, so that the percent fits in 40 columns; its links go before the
        // simulators do.
        QTemporaryDir hub(QStringLiteral("/tmp/XXXXXX"));
        const QString rec = hub.filePath("record.jsonl");
        const QStringList ports{hub.filePath("board-a"), hub.filePath("board-b")};
        const int columns = 40;
        TerminalScreen screen(columns);
        QVERIFY(!screen.slave_path().isEmpty());

        QStringList wrong; // what whole screens showed that they should not have
        int both_writing = 0;
        screen.on_screen = [&] {
            const QStringList lines = screen.lines();
            if (lines.isEmpty() || !lines.last().contains(", running "))
                return;
            const QString status = lines.last();
            QStringList live;
            bool stays = true; // still among the lines that stay
            for (int i = 0; i < lines.size() - 1; ++i) {
                const QString &line = lines[i];
                const bool is_live = std::any_of(ports.begin(), ports.end(), [&](const QString &port) {
                    return line.startsWith(port + "  ");
                });
                // A Ctrl-C that finds a board not yet cleared away says that it waits for it.
                const bool is_kept =
                    i == 0 ? line.startsWith("gxtool flash: watching ")
                           : line.startsWith("gxtool flash: stopping") ||
                                 std::any_of(ports.begin(), ports.end(), [&](const QString &port) {
                                     return line.startsWith(port + ": passed, ");
                                 });
                if (is_live && line.size() < columns)
                    live << line;
                else if (!is_kept || !stays)
                    wrong << line;
                stays = stays && !is_live;
            }
            if (status.size() >= columns || !status.startsWith("passed "))
                wrong << status;
            for (const QString &port : ports)
                if (live.filter(QRegularExpression("^" + QRegularExpression::escape(port) + "  ")).size() > 1)
                    wrong << "twice: " + port;
            if (live.size() == 2 && live.filter(QRegularExpression("  writing +\\d+%")).size() == 2)
                ++both_writing;
        };

        QProcess p;
        p.setStandardOutputFile(screen.slave_path());
        p.setStandardErrorFile(screen.slave_path());
        p.start(GXTOOL_PROGRAM,
                {"flash", "--watch", "--match", hub.filePath("board-*"), "--record", rec, file});
        QVERIFY(p.waitForStarted(RUN_MS));
        screen.close_slave();
        QVERIFY2(QTest::qWaitFor([&] { return screen.lines().value(0).startsWith("gxtool flash: watching"); },
                                 RUN_MS),
                 qPrintable(screen.lines().join('\n')));
        QVERIFY(QFile::link(a.portName(), ports[0]));
        QVERIFY(QFile::link(b.portName(), ports[1]));
        QVERIFY(QTest::qWaitFor([&] { return record_lines(rec).size() == 2; }, RUN_MS));
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, RUN_MS));
        screen.read();
        const QStringList lines = screen.lines();
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, qPrintable(lines.join('\n')));

        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
        // Whole screens with both boards writing, each one block: redrawn in place.
        QVERIFY2(both_writing >= 2, qPrintable(QString::number(both_writing)));
        QVERIFY2(screen.unknown().isEmpty(), screen.unknown().toHex().constData());
        // What stays: the watching line, each board's result, the count; no live line.
        QVERIFY2(lines.size() >= 4 && lines.first().startsWith("gxtool flash: watching ") &&
                     lines.last() == "passed 2, failed 0",
                 qPrintable(lines.join('\n')));
        for (const QString &port : ports)
            QVERIFY2(lines.filter(QRegularExpression("^" + QRegularExpression::escape(port))).size() == 1 &&
                         !lines.filter(port + ": passed, 40960 bytes written").isEmpty(),
                     qPrintable(lines.join('\n')));
        for (const QString &line : lines.mid(1, lines.size() - 2))
            QVERIFY2(line.startsWith(ports[0] + ": ") || line.startsWith(ports[1] + ": ") ||
                         line.startsWith("gxtool flash: stopping"),
                     qPrintable(lines.join('\n')));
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
