#include "interactive.h"

#include <QAbstractEventDispatcher>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <memory>
#include <csignal>

namespace {

// Where there is no descriptor to wake the loop with, the handler only records the
// signal and the loop looks at it each time it wakes.
std::atomic<int> g_signal{0};
std::atomic<int> g_signals{0};
const char *g_at_once_message = nullptr;

extern "C" void on_signal(int signo)
{
    // The console runs handlers in a thread of their own, so ending from here is safe.
    if (g_signals.fetch_add(1) > 0 && g_at_once_message) {
        std::fputs(g_at_once_message, stderr);
        std::_Exit(128 + signo);
    }
    g_signal.store(signo);
    // The C library resets the handler before each call.
    std::signal(signo, on_signal);
}

} // namespace

void watch_stop_signals(QObject *parent, std::function<void(int exit_status)> on_stop)
{
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    auto *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return;
    auto delivered = std::make_shared<bool>(false);
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, parent, [on_stop, delivered] {
        const int signo = g_signal.load();
        if (signo == 0 || *delivered)
            return;
        *delivered = true;
        on_stop(128 + signo);
    });
}

void end_at_once_on_second_signal(const char *message) { g_at_once_message = message; }

int terminal_columns() { return 80; }

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void ignore_broken_pipe() {}
