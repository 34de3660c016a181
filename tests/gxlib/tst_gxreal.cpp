// The library linked with the real libserialport and hidapi, on whatever this machine
// has: enumeration must run and come back cleanly, and opening what is not there fails.
// And the real hidapi and libserialport answer as the tests' stand-ins for them do: hidapi
// where no device is needed to ask, libserialport on a pseudo-terminal.
#include "gx.h"
#include "hidrawanswers.h"
#include "serialanswers.h"
#include "skip_or_fail.h"

#include <QtTest>

#include <cstdarg>
#include <cstring>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

// A pty has no modem lines: the kernel answers TIOCMGET with ENOTTY, and the real
// sp_open gives up there. While set, this process answers the modem-line requests itself,
// as a port whose lines are all low would; every other request goes to the kernel.
bool fakeModemLines = false;

} // namespace

// The library calls ioctl through its import table, so this definition is the one it
// reaches.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (fakeModemLines &&
        (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)) {
        if (request == TIOCMGET)
            *static_cast<int *>(arg) = 0;
        return 0;
    }
    return int(syscall(SYS_ioctl, fd, request, arg));
}

class TestGxReal : public QObject
{
    Q_OBJECT

private slots:
    void enumeration();
    void opening_what_is_not_there();
    void hidraw_answers();
    void serial_answers();
};

void TestGxReal::enumeration()
{
    const int ports = gx_init();
    QVERIFY(ports >= 0 && ports <= GX_MAX_DEVICES);
    gx_dev list[GX_MAX_LIST];
    const int n = gx_dev_list(list);
    QVERIFY(n >= 0 && n <= GX_MAX_LIST);
    int serial = 0;
    for (int i = 0; i < n; ++i) {
        QVERIFY(std::memchr(list[i].name, 0, sizeof list[i].name));
        QVERIFY(list[i].kind == GX_SERIAL || list[i].kind == GX_HID);
        serial += list[i].kind == GX_SERIAL;
        qInfo("%s: %s", list[i].kind == GX_HID ? "HID" : "serial", list[i].name);
    }
    QVERIFY(serial <= ports);
    // A second enumeration starts afresh and finds the same.
    QCOMPARE(gx_init(), ports);
    QCOMPARE(gx_dev_list(list), n);
    gx_deinit();
    QCOMPARE(gx_dev_list(list), 0);
}

void TestGxReal::opening_what_is_not_there()
{
    gx_init();
    QCOMPARE(gx_open(GX_SERIAL, "/dev/ttyNONE-gx"), -1);
    QCOMPARE(gx_open(GX_HID, "no such serial number"), -1);
    gx_param param;
    QCOMPARE(gx_r_param(0, &param), GX_ERR_CLOSED);
    gx_deinit();
}

void TestGxReal::hidraw_answers()
{
    const QStringList wrong = gxtest::hidrawAnswersWithoutDevice();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

// The real library's lookup wants the port in /sys/class/tty: a child process gets a
// mount namespace of its own whose /sys/class/tty lists the pty, and asks there.
void TestGxReal::serial_answers()
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("a private /sys/class/tty needs root");
    int out[2];
    QVERIFY(pipe(out) == 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(out[0]);
        QByteArray report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/sys/class/tty", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0 ||
            mkdir("/sys/class/tty/pts", 0755) != 0) {
            report = "no private /sys/class/tty: " + QByteArray(std::strerror(errno));
        } else {
            fakeModemLines = true;
            // The lookup reads the entry's link; where it leads only tells USB and
            // Bluetooth ports from the rest.
            const auto listed = [](const char *path) {
                const QByteArray entry = QByteArray("/sys/class/tty/") + (path + std::strlen("/dev/"));
                return std::strncmp(path, "/dev/pts/", 9) == 0 &&
                       symlink("../../devices/virtual/tty/gx-test", entry.constData()) == 0;
            };
            report = gxtest::serialAnswersOnPty(listed).join('\n').toUtf8();
        }
        for (qsizetype done = 0; done < report.size();) {
            const ssize_t n = write(out[1], report.constData() + done, size_t(report.size() - done));
            if (n <= 0)
                _exit(2);
            done += n;
        }
        _exit(0);
    }
    close(out[1]);
    QByteArray report;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        report.append(buffer, int(n));
    }
    close(out[0]);
    int status = -1;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY2(report.isEmpty(), report.constData());
}

QTEST_GUILESS_MAIN(TestGxReal)
#include "tst_gxreal.moc"
