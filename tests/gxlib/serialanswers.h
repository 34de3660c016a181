// What Debian 12's libserialport (libserialport0 0.1.1) answers when one port is opened
// twice, opened again while open, and closed twice, on a pseudo-terminal. tst_gxreal asks
// the real library, tst_gxserial the stand-in, so the stand-in cannot drift from what
// ships. The real library refuses a pty at its lookup (/sys/class/tty) and at the modem
// lines (TIOCMGET): its caller makes up for both, `prepare` is called with the pty's path
// before the first lookup.
#pragma once

#include <libserialport.h>

#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace gxtest {

// Runs the calls in order; returns the answers that differ from the real library's.
inline QStringList serialAnswersOnPty(const std::function<bool(const char *path)> &prepare)
{
    QStringList wrong;
    const auto expect = [&wrong](const char *step, long got, long want) {
        if (got != want)
            wrong << QStringLiteral("%1: %2, Debian's library gives %3").arg(step).arg(got).arg(want);
    };
    const auto handle = [](const sp_port *port) {
        int fd = -2;
        return sp_get_port_handle(port, &fd) == SP_OK ? fd : -2;
    };
    int master = -1, slave = -1;
    char path[128] = {};
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0)
        return {QStringLiteral("openpty: %1").arg(std::strerror(errno))};
    // Where a terminal starts: cooked, echoing, software flow control on output.
    termios start{};
    tcgetattr(slave, &start);
    start.c_iflag = ICRNL | IXON;
    start.c_oflag = OPOST | ONLCR;
    start.c_cflag = (start.c_cflag & CBAUD) | CS8 | CREAD;
    start.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    start.c_cc[VMIN] = 1;
    start.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &start);
    if (!prepare(path)) {
        close(slave);
        close(master);
        return {QStringLiteral("cannot make %1 known to the library").arg(path)};
    }

    sp_port *a = nullptr, *b = nullptr;
    expect("lookup", sp_get_port_by_name(path, &a), SP_OK);
    expect("second lookup", sp_get_port_by_name(path, &b), SP_OK);
    if (!a || !b) {
        sp_free_port(a);
        sp_free_port(b);
        close(slave);
        close(master);
        return wrong;
    }
    expect("handle of a closed port", handle(a), -1);

    expect("open", sp_open(a, SP_MODE_READ_WRITE), SP_OK);
    const int first = handle(a);
    expect("open: read and write", fcntl(first, F_GETFL) & O_ACCMODE, O_RDWR);
    expect("open: non-blocking", (fcntl(first, F_GETFL) & O_NONBLOCK) != 0, 1);
    expect("open: kept across exec", fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    termios t{};
    tcgetattr(slave, &t);
    expect("open: input flags", long(t.c_iflag), long(IXON | IXANY));
    expect("open: output flags", long(t.c_oflag), 0);
    expect("open: control flags", long(t.c_cflag),
           long((start.c_cflag & CBAUD) | CS8 | CREAD | CLOCAL | HUPCL));
    expect("open: local flags", long(t.c_lflag), long(ECHOE | ECHOK | ECHOCTL | ECHOKE));
    expect("open: VMIN", t.c_cc[VMIN], 0);
    expect("open: VTIME", t.c_cc[VTIME], 0);

    // No port is exclusive: the same port opens again, with a descriptor of its own.
    expect("second open of the same port", sp_open(b, SP_MODE_READ_WRITE), SP_OK);
    const int second = handle(b);
    expect("second open: a descriptor of its own", second >= 0 && second != first, 1);
    // An open port opened again: a new descriptor, the earlier one dropped but open.
    expect("open again while open", sp_open(a, SP_MODE_READ_WRITE), SP_OK);
    const int again = handle(a);
    expect("open again: a new descriptor", again >= 0 && again != first, 1);
    expect("open again: the earlier descriptor still open", fcntl(first, F_GETFD) != -1, 1);
    close(first);

    expect("close", sp_close(a), SP_OK);
    expect("close: handle", handle(a), -1);
    expect("close again", sp_close(a), SP_ERR_ARG);
    expect("close the second", sp_close(b), SP_OK);
    expect("close NULL", sp_close(nullptr), SP_ERR_ARG);
    expect("open NULL", sp_open(nullptr, SP_MODE_READ_WRITE), SP_ERR_ARG);
    expect("open with an unknown mode", sp_open(a, sp_mode(4)), SP_ERR_ARG);
    expect("open with an unknown mode: handle", handle(a), -1);
    const struct {
        const char *step;
        int mode, access;
    } modes[] = {{"open for reading", SP_MODE_READ, O_RDONLY},
                 {"open for writing", SP_MODE_WRITE, O_WRONLY},
                 {"open with no mode", 0, O_RDONLY}};
    for (const auto &mode : modes) {
        expect(mode.step, sp_open(a, sp_mode(mode.mode)), SP_OK);
        expect(mode.step, fcntl(handle(a), F_GETFL) & O_ACCMODE, mode.access);
        expect(mode.step, sp_close(a), SP_OK);
    }

    // The pty goes away with its master: the next open fails with the system's reason.
    close(slave);
    close(master);
    expect("open of a port gone", sp_open(a, SP_MODE_READ_WRITE), SP_ERR_FAIL);
    char *message = sp_last_error_message();
    if (!message || QString::fromLocal8Bit(message) != QString::fromLocal8Bit(std::strerror(ENOENT)))
        wrong << QStringLiteral("open of a port gone: \"%1\"").arg(message ? message : "(null)");
    sp_free_error_message(message);
    expect("open of a port gone: handle", handle(a), -1);
    sp_free_port(a);
    sp_free_port(b);
    return wrong;
}

} // namespace gxtest
