/*
 * Turns the first SIGINT or SIGTERM into a call in the event loop and answers questions about
 * standard error. The handler writes the signal number as one byte to a pipe; a socket notifier
 * reads it in the loop and passes on 128 plus that number, so SIGINT (2) arrives as 130. Once a
 * message is set, a second signal bypasses the loop and exits from the handler.
 */
#include "interactive.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a descriptor: the event loop reads the other end.
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signals = 0;
const char *g_at_once_message = nullptr;
size_t g_at_once_length = 0;

void on_signal(int signo)
{
    if (g_signals++ > 0 && g_at_once_message) {
        const ssize_t ignored = write(STDERR_FILENO, g_at_once_message, g_at_once_length);
        (void)ignored;
        _exit(128 + signo);
    }
    const unsigned char code = static_cast<unsigned char>(signo);
    const ssize_t ignored = write(g_pipe[1], &code, 1);
    (void)ignored;
}

} // namespace

void watch_stop_signals(QObject *parent, std::function<void(int exit_status)> on_stop)
{
    if (g_pipe[0] < 0) {
        if (pipe(g_pipe) != 0)
            return;
        for (int fd : g_pipe)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        // A full pipe then drops the byte instead of blocking inside the handler.
        fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    }
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, on_stop] {
        unsigned char code = 0;
        if (read(g_pipe[0], &code, 1) != 1)
            return;
        notifier->setEnabled(false);
        on_stop(128 + code);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void end_at_once_on_second_signal(const char *message)
{
    // The length goes in before the pointer, because the handler tests the pointer: a signal in
    // between finds no message yet.
    g_at_once_length = strlen(message);
    g_at_once_message = message;
}

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }
