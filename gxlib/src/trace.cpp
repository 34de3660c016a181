/*
 * Builds one bounded line per trace and passes it to the installed handler, or else to standard
 * error, provided the environment switch is on.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gx {

namespace {

trace_handler g_handler = nullptr;
void *g_context = nullptr;

bool read_switch()
{
    const char *v = std::getenv("GX_TRACE");
    // Unset, empty and exactly "0" mean off; any other text, even "00", means on.
    return v && *v && std::strcmp(v, "0") != 0;
}

void vtrace(const char *where, const int *code, const char *fmt, va_list ap)
{
    // One buffer, one write: lines from two processes sharing stderr stay whole.
    char line[512];
    int n = std::snprintf(line, sizeof line, "gx: %s: ", where);
    if (n < 0)
        return;
    if (size_t(n) < sizeof line)
        n += std::vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
    // snprintf returns the untruncated length, so a prefix and message totalling 512 or more skip
    // the code suffix.
    if (code && n >= 0 && size_t(n) < sizeof line)
        std::snprintf(line + n, sizeof line - size_t(n), " -> %d", *code);
    if (g_handler)
        g_handler(line, g_context);
    else
        std::fprintf(stderr, "%s\n", line);
}

} // namespace

void set_trace_handler(trace_handler handler, void *context)
{
    g_handler = handler;
    g_context = context;
}

bool trace_enabled()
{
    // Read once, at the first call; later changes to the environment have no effect.
    static const bool on = read_switch();
    return on;
}

void trace(const char *where, const char *fmt, ...)
{
    if (!trace_enabled())
        return;
    va_list ap;
    va_start(ap, fmt);
    vtrace(where, nullptr, fmt, ap);
    va_end(ap);
}

int fail(int code, const char *where, const char *fmt, ...)
{
    if (trace_enabled()) {
        va_list ap;
        va_start(ap, fmt);
        // A pointer lets vtrace tell code 0 from no code.
        vtrace(where, &code, fmt, ap);
        va_end(ap);
    }
    return code;
}

} // namespace gx
