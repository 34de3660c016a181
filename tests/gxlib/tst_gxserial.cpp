// The serial transport against a simulated device on a pseudo-terminal. The sp_* calls
// are a stand-in over the real pty and termios, so bytes and timing are real.
#include "gxtest.h"
#include "ptygxdevice.h"
#include "serialanswers.h"
#include "spstandin.h"

#include <libserialport.h>

#include "skip_or_fail.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gxsim;
using namespace gxtest;

class TestGxSerial : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void round_trip();
    void open_twice();
    void refusing_greeting();
    void answer_timing_data();
    void answer_timing();
    void silence();
    void refused_configuration();
    void standin_answers_as_debian();
    void port_held_elsewhere_data();
    void port_held_elsewhere();
    void others_kept_off_while_open();

private:
    int openDevice();
    std::unique_ptr<PtyGxDevice> m_device;
};

void TestGxSerial::init()
{
    gx_deinit();
    spReset();
    m_device.reset(new PtyGxDevice);
    QVERIFY(m_device->ok());
    spSetPortList({"/dev/ttyS0", m_device->slavePath()});
}

void TestGxSerial::cleanup()
{
    gx_deinit();
    QCOMPARE(spStats().openPorts, 0);
    m_device.reset();
    spReset();
}

int TestGxSerial::openDevice()
{
    if (gx_init() != 2)
        return -100;
    return gx_open(GX_SERIAL, m_device->slavePath().c_str());
}

void TestGxSerial::round_trip()
{
    const int h = openDevice();
    QCOMPARE(h, 1); // slot 0 holds /dev/ttyS0
    const SpStats s = spStats();
    QCOMPARE(s.baudrate, 115200);
    QCOMPARE(s.bits, 8);
    QCOMPARE(s.stopbits, 1);
    QCOMPARE(s.parity, int(SP_PARITY_NONE));
    QCOMPARE(s.flowcontrol, int(SP_FLOWCONTROL_NONE));
    QCOMPARE(s.lastWriteTimeout, 2000u);
    QCOMPARE(s.lastWaitTimeout, 2000u);
    QCOMPARE(s.lastReadTimeout, 500u);

    gx_param param;
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(param.sn, 1001u);
    QCOMPARE(param.ip, 0xC0A80132u);

    param.ip = 0xC0A80164;
    QCOMPARE(gx_w_param(h, &param), 0);
    gx_param again;
    QCOMPARE(gx_r_param(h, &again), 0);
    QCOMPARE(again.ip, 0xC0A80164u);

    gx_info info;
    QCOMPARE(gx_r_info(h, &info), 0);
    QCOMPARE(int(info.byte0), 0x10);
    const gx_relay_req relay{2, 1, 3, 1, 0, 500};
    QCOMPARE(gx_relay(h, &relay), 0);
    QCOMPARE(gx_close(h), 0);
    QCOMPARE(spStats().openPorts, 0);

    // What crossed the line, frame by frame.
    const std::vector<Bytes> seen = m_device->core().requests();
    QCOMPARE(int(seen.size()), 7);
    QCOMPARE(hex(seen[0]), hex(bytes({0x00, 0xAA})));
    QCOMPARE(hex(seen[3]), hex(bytes({0x03, 0xAA})));
    QCOMPARE(hex(seen[5]), hex(bytes({0xFF, 0xAA, 0x01, 0x02, 0x03, 0x00, 0x02, 0xF4, 0x01})));
    QCOMPARE(hex(seen[6]), hex(bytes({0x01, 0xAA})));
}

void TestGxSerial::open_twice()
{
    const int h = openDevice();
    QCOMPARE(h, 1);
    QCOMPARE(gx_open(GX_SERIAL, m_device->slavePath().c_str()), -1);
    QCOMPARE(spStats().openPorts, 1);
    QCOMPARE(gx_close(h), 0);
    QCOMPARE(gx_open(GX_SERIAL, m_device->slavePath().c_str()), 1);
    QCOMPARE(gx_close(1), 0);
}

void TestGxSerial::refusing_greeting()
{
    Knobs refuse;
    refuse.command = 0x00;
    refuse.raw = bytes({0x00, 0xAB});
    m_device->core().setKnobs(refuse);
    QCOMPARE(openDevice(), -1);
    QCOMPARE(spStats().openPorts, 0);
    QCOMPARE(int(m_device->core().requests().size()), 1); // no goodbye after a refusal

    m_device->core().setKnobs(Knobs());
    const int h = gx_open(GX_SERIAL, m_device->slavePath().c_str());
    QCOMPARE(h, 1);
    QCOMPARE(gx_close(h), 0);
}

void TestGxSerial::answer_timing_data()
{
    QTest::addColumn<Knobs>("knobs");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("minMs"); // the read time-out that must have passed

    Knobs bursts;
    bursts.command = 0x03;
    bursts.splitAt = 17;
    bursts.splitDelayMs = 100;
    Knobs shortAnswer;
    shortAnswer.command = 0x03;
    shortAnswer.truncateTo = 10;
    Knobs status;
    status.command = 0x03;
    status.status = 0x21;

    QTest::newRow("34 bytes in two bursts 100 ms apart") << bursts << 0 << 90;
    QTest::newRow("10 of 34 bytes") << shortAnswer << 10 << 450;
    QTest::newRow("status 0x21") << status << 0x21 << 0;
}

void TestGxSerial::answer_timing()
{
    QFETCH(Knobs, knobs);
    QFETCH(int, expected);
    QFETCH(int, minMs);

    const int h = openDevice();
    QCOMPARE(h, 1);
    m_device->core().setKnobs(knobs);
    gx_param param;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(gx_r_param(h, &param), expected);
    const qint64 ms = timer.elapsed();
    QVERIFY2(ms >= minMs && ms < 4000, QByteArray::number(ms));
    if (expected == 0)
        QCOMPARE(param.dns, 0xC0A80101u); // the last field came with the second burst
    QCOMPARE(gx_close(h), 0);
}

void TestGxSerial::silence()
{
    const int h = openDevice();
    QCOMPARE(h, 1);
    Knobs silent;
    silent.command = 0x03;
    silent.silent = true;
    m_device->core().setKnobs(silent);
    gx_param param;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(gx_r_param(h, &param), GX_ERR_NO_ANSWER);
    const qint64 ms = timer.elapsed();
    // 2000 ms waiting for the answer to start, then the read; at most 4500 ms in all.
    QVERIFY2(ms >= 1900 && ms < 9000, QByteArray::number(ms));

    // The device answers again: the next exchange is not confused by the last one.
    m_device->core().setKnobs(Knobs());
    QCOMPARE(gx_r_param(h, &param), 0);
    QCOMPARE(gx_close(h), 0);
}

void TestGxSerial::refused_configuration()
{
    spRefuseConfig(true);
    QCOMPARE(openDevice(), -1);
    QCOMPARE(spStats().openPorts, 0); // closed again, not left busy
    QVERIFY(m_device->core().requests().empty());

    spRefuseConfig(false);
    const int h = gx_open(GX_SERIAL, m_device->slavePath().c_str());
    QCOMPARE(h, 1);
    QCOMPARE(gx_close(h), 0);
}

namespace {

// Another process: runs `hold` (which takes the port), says so, waits for the word to let
// go, then runs `release` and ends. Its exit status is 0 when `hold` succeeded.
class OtherProgram
{
public:
    OtherProgram(const std::function<bool()> &hold, const std::function<void()> &release)
    {
        if (pipe(m_said) != 0 || pipe(m_told) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const char held = hold() ? 'y' : 'n';
            char go = 0;
            if (write(m_said[1], &held, 1) != 1 || read(m_told[0], &go, 1) != 1)
                _exit(3);
            release();
            _exit(held == 'y' ? 0 : 1);
        }
    }
    ~OtherProgram() { finish(); }
    // Whether the other process holds the port now.
    bool holding()
    {
        char held = 0;
        return m_pid > 0 && read(m_said[0], &held, 1) == 1 && held == 'y';
    }
    // Lets go and waits for the end; its exit status, or -1.
    int finish()
    {
        if (m_pid <= 0)
            return -1;
        const char go = 'g';
        (void)!write(m_told[1], &go, 1);
        int status = -1;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        for (int fd : {m_said[0], m_said[1], m_told[0], m_told[1]})
            close(fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_said[2] = {-1, -1};
    int m_told[2] = {-1, -1};
};

} // namespace

// Linux lets any number of programs open one tty: a port another program is using is
// refused all the same, before a byte of ours reaches the line, whether that program uses
// this library, took the port exclusively (TIOCEXCL) as Qt's serial port does, or locked
// it with flock() as terminal programs may. Once it lets go, the port opens.
void TestGxSerial::port_held_elsewhere_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("a program on this library") << "library";
    QTest::newRow("a program that set exclusive mode") << "exclusive";
    QTest::newRow("a program that locked it") << "flock";
}

void TestGxSerial::port_held_elsewhere()
{
    QFETCH(QString, holder);
    const std::string path = m_device->slavePath();
    QCOMPARE(gx_init(), 2);
    int held = -1; // the other program's handle or descriptor
    OtherProgram other(
        [&] {
            if (holder == "library")
                return (held = gx_open(GX_SERIAL, path.c_str())) >= 0;
            held = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (holder == "flock")
                return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0;
            return held >= 0 && ioctl(held, TIOCEXCL) == 0;
        },
        [&] {
            if (holder == "library") {
                gx_close(held);
            } else {
                if (holder == "exclusive")
                    ioctl(held, TIOCNXCL); // as Qt's serial port lets go
                close(held);
            }
        });
    QVERIFY(other.holding());
    const size_t before = m_device->core().requests().size();
    QCOMPARE(gx_open(GX_SERIAL, path.c_str()), -1);
    QCOMPARE(spStats().openPorts, 0);
    // A greeting sent is waited on, and the device logs a request before it answers: one
    // of ours would be in the log by now.
    QCOMPARE(m_device->core().requests().size(), before);
    QCOMPARE(other.finish(), 0);

    const int h = gx_open(GX_SERIAL, path.c_str());
    QCOMPARE(h, 1);
    QCOMPARE(gx_close(h), 0);
}

// While the library has a port open, another program's open of it fails (EBUSY, as for
// any user but root), and no program the library's user starts inherits the port.
void TestGxSerial::others_kept_off_while_open()
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("opening the port as another user needs root");
    const std::string path = m_device->slavePath();
    QVERIFY(chmod(path.c_str(), 0666) == 0);
    // 0 when an unprivileged user's open succeeds, else its errno.
    const auto open_as_nobody = [&path] {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(255);
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            _exit(fd >= 0 ? 0 : errno);
        }
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    QCOMPARE(open_as_nobody(), 0);

    const int h = openDevice();
    QCOMPARE(h, 1);
    QCOMPARE(open_as_nobody(), EBUSY);
    // Every descriptor of the port in this process (the library's, the simulator's own
    // end) is closed on exec.
    QDir fds("/proc/self/fd");
    int ports = 0;
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(fds.filePath(name)) != QString::fromStdString(path))
            continue;
        ++ports;
        QVERIFY2(fcntl(name.toInt(), F_GETFD) & FD_CLOEXEC, qPrintable("descriptor " + name));
    }
    QCOMPARE(ports, 2);
    QCOMPARE(gx_close(h), 0);
    QCOMPARE(open_as_nobody(), 0);
}

// The stand-in's lookup takes a pty as it is.
void TestGxSerial::standin_answers_as_debian()
{
    const QStringList wrong = serialAnswersOnPty([](const char *) { return true; });
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    // The real library leaves a descriptor open when an open port is opened again; the
    // check closed it itself, behind the stand-in's count.
    spReset();
}

QTEST_GUILESS_MAIN(TestGxSerial)
#include "tst_gxserial.moc"
