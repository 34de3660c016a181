// flashpost's coloured console line, where the firmware loader's lines go once a program
// hands console_loader_line to firmware_set_console. No Qt here: the command-line tool
// links it without a GUI.
#pragma once

#include <cstdint>
#include <cstdio>

// Turns on colour-sequence processing of the process's console (a no-op where terminals
// interpret colour sequences already). Called once by main.
void console_enable_vt();

// Writes "\033[92m<tag>: <UTC time stamp>:<message>\033[0m\r\n" to the console stream.
void console_log(const char *tag, const char *message);

// Writes `format`, expanded as printf does, to the console stream as it is: no colour, tag,
// time stamp or line end of its own. For the key set-up's failure reports, whose text
// (several lines) is fixed.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void console_print(const char *format, ...);

// The firmware loader's console hook (firmware_set_console's signature): a tagged line
// goes out as console_log writes it, an untagged text as it is.
void console_loader_line(const char *tag, const char *text);

// Seams for tests: the clock console_log reads (null restores the wall clock) and the
// stream it writes to (null restores standard output).
using console_clock_fn = void (*)(int64_t *seconds, int32_t *microseconds);
void console_set_clock(console_clock_fn clock);
void console_set_stream(FILE *stream);
