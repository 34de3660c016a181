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
