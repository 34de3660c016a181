// Opt-in tracing: with GX_TRACE set, every failing path leaves one line on standard
// error, so a user can tell "no permission on /dev/hidraw3" from "device did not answer"
// without a debugger. Without it the library stays silent.
#pragma once

namespace gx {

bool trace_enabled();

// Writes "gx: <where>: <message>" when tracing is on.
void trace(const char *where, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Traces like trace() and returns `code`, so that every error return carries its line:
//     return fail(GX_ERR_ARG, "gx_open", "path is NULL");
int fail(int code, const char *where, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace gx
