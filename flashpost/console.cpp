#include "console.h"

#include "platform.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
console_clock_fn g_clock = nullptr;
FILE *g_stream = nullptr;

FILE *console_stream() { return g_stream ? g_stream : stdout; }
} // namespace

void console_enable_vt()
{
    console_add_mode(0x0004); // ENABLE_VIRTUAL_TERMINAL_PROCESSING on the output handles
}

void console_set_clock(console_clock_fn clock) { g_clock = clock; }

void console_set_stream(FILE *stream) { g_stream = stream; }

void console_log(const char *tag, const char *message)
{
    int64_t seconds = 0;
    int32_t microseconds = 0;
    (g_clock ? g_clock : time_of_day)(&seconds, &microseconds);

    struct tm utc {};
    utc_time(seconds, &utc);

    // Room for the 23-character time stamp, the colon and the terminator, as the line
    // has always been built; an allocation failure drops the line rather than the program.
    const size_t size = strlen(message) + 33;
    char *text = static_cast<char *>(malloc(size));
    if (!text)
        return;
    snprintf(text, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d:%s", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(microseconds / 1000), message);
    FILE *out = console_stream();
    fprintf(out, "\033[92m%s: %s\033[0m\r\n", tag, text);
    fflush(out);
    free(text);
}

void console_print(const char *format, ...)
{
    FILE *out = console_stream();
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

void console_loader_line(const char *tag, const char *text)
{
    if (tag)
        console_log(tag, text);
    else
        console_print("%s", text);
}
