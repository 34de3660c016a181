// The few calls that differ between Windows and POSIX systems, kept in one place so the
// rest of the code never needs an #ifdef for them.
#pragma once

#include <cstdint>

// Starts the socket layer (Windows Sockets 2.2). POSIX sockets need no start-up, so
// elsewhere this does nothing. Returns 0 on success. Every successful call is paired
// with one sockets_cleanup().
int sockets_startup();
void sockets_cleanup();

// Adds `flags` to the console mode of the standard input, output and error handles
// (on Windows, 0x0004 turns on virtual-terminal processing of colour sequences).
// Terminals elsewhere interpret colour sequences already, so this does nothing.
void console_add_mode(unsigned flags);

// UTC wall clock: seconds since 1970-01-01 00:00:00 and the microseconds within them.
void time_of_day(int64_t *seconds, int32_t *microseconds);

// TCP tuning for a server that writes whole TLS records, on a connected socket (a socket
// descriptor, or a SOCKET on Windows). Failures are ignored: each is an optimisation.
// Sends each record at once instead of holding a short one back for the peer's
// acknowledgement (Nagle's rule).
void socket_send_at_once(intptr_t fd);
// Acknowledges what has arrived now rather than after the delayed-acknowledgement timer,
// where the system offers that (Linux); elsewhere nothing.
void socket_ack_now(intptr_t fd);
// Lets a listening socket queue as many connections as the system allows, not the few
// a library chose.
void socket_listen_queue_max(intptr_t fd);
