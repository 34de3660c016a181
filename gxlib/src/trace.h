// Opt-in tracing: with GX_TRACE set, every failing path leaves one line on standard
// error, so a user can tell "no permission on /dev/hidraw3" from "device did not answer"
// without a debugger. Without it the library stays silent.
#pragma once

namespace gx {

bool trace_enabled();

// Where trace lines go: standard error, unless a handler is set. A program that builds the
// library in (nodeprobe) sets one to show the lines in its own log. `line` is one whole
// line without its newline, good only during the call. Null restores standard error.
using trace_handler = void (*)(const char *line, void *context);
void set_trace_handler(trace_handler handler, void *context);

// Writes "gx: <where>: <message>" when tracing is on.
void trace(const char *where, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Traces like trace() and returns `code`, so that every error return carries its line:
//     return fail(GX_ERR_ARG, "gx_open", "path is NULL");
int fail(int code, const char *where, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace gx
