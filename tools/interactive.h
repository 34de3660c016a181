// What a long-running command needs from the platform: Ctrl-C and a service manager's
// stop request turned into a call in the event loop, so the command can end its job
// cleanly (close the port, say why) instead of dying mid-way; and whether a person is
// watching standard error.
#pragma once

#include <functional>

class QObject;

// From now until the program ends, SIGINT and SIGTERM (or the console's own break events
// where there are no such signals) call `on_stop` with the conventional exit status for
// the signal (130, 143) in the thread that runs the event loop. Only the first signal is
// delivered; `parent` owns the watcher.
void watch_stop_signals(QObject *parent, std::function<void(int exit_status)> on_stop);

// From now on, a second stop signal ends the program at once, with the signal's status,
// after writing `message` (a line, kept by the caller for the program's life) to standard
// error: for commands whose clean stop may take long, such as boards finishing an upgrade.
void end_at_once_on_second_signal(const char *message);

// The width of the terminal on standard error in columns; 80 when it cannot be told.
int terminal_columns();

// A write to a pipe whose reader has gone fails (EPIPE) instead of ending the program,
// where the system has such a signal.
void ignore_broken_pipe();

// True when standard error is a terminal (progress bars), false for a pipe or a file
// (plain lines, so logs stay readable).
bool stderr_is_terminal();
