/*
 * Implements each system-dependent call twice, with _WIN32 choosing the half that is compiled, so
 * a changed contract has to be carried into both halves. The functions keep no state of their own.
 * On Windows, sockets_startup() has to succeed before the socket calls can work.
 */
#include "platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

int sockets_startup()
{
    WSADATA data;
    // WSAStartup returns its error code directly, so a failure's reason is this result.
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void sockets_cleanup() { WSACleanup(); }

void console_add_mode(unsigned flags)
{
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD id : ids) {
        HANDLE h = GetStdHandle(id);
        DWORD mode = 0;
        // GetConsoleMode fails for a stream redirected to a file or pipe, which is thus skipped;
        // the OR keeps modes already set.
        if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
            SetConsoleMode(h, mode | flags);
    }
}

void time_of_day(int64_t *seconds, int32_t *microseconds)
{
    // FILETIME counts 100 ns ticks since 1601-01-01; 11644473600 s separate that from 1970.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // For example, 116444736000000025 ticks give 0 seconds and, from the remainder 25, 2
    // microseconds.
    uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    *seconds = int64_t(ticks / 10000000ULL) - 11644473600LL;
    *microseconds = int32_t((ticks % 10000000ULL) / 10);
}

void socket_send_at_once(intptr_t fd)
{
    const BOOL on = TRUE;
    setsockopt(SOCKET(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

void socket_ack_now(intptr_t) {}

void socket_listen_queue_max(intptr_t fd) { listen(SOCKET(fd), SOMAXCONN); }

#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

int sockets_startup() { return 0; }

void sockets_cleanup() {}

void console_add_mode(unsigned) {}

void time_of_day(int64_t *seconds, int32_t *microseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *microseconds = int32_t(ts.tv_nsec / 1000);
}

void socket_send_at_once(intptr_t fd)
{
    const int on = 1;
    setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void socket_ack_now(intptr_t fd)
{
#ifdef TCP_QUICKACK
    // Linux does not keep this setting permanently: later traffic can bring delayed
    // acknowledgements back.
    const int on = 1;
    setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

// Listening again on a listening socket only changes its queue length.
void socket_listen_queue_max(intptr_t fd) { listen(int(fd), SOMAXCONN); }
#endif
