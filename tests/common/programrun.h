// Running a program, or a command's function in this process, to its end and keeping what
// it did: its exit status and both output streams.
//
// run_program: a real program with its arguments, optionally fed standard input (which is
// closed either way, so nothing waits for a terminal), within a time limit, with a callback
// that acts while it runs (send it a signal, plug in a device). The test's event loop turns
// meanwhile, so objects of this thread keep working.
// run_in_process: a command's entry function called here with standard output and error
// caught in files, for tests that link the command with stand-ins for its libraries.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

struct ProgramRun {
    int status = -1; // exit code; -1 when it did not exit normally (did not start, crashed,
                     // killed by a signal, or stopped at the time limit)
    QByteArray out;
    QByteArray err; // with a line saying so when it did not start or ran out of time
};

class RunningProgram;

struct ProgramOptions {
    std::optional<QByteArray> input;                 // written to standard input before it is closed
    int limit_ms = 120000;                           // then it is killed and the run reports status -1
    QString directory;                               // working directory; empty: this process's
    QStringList environment;                         // NAME=value entries over this process's environment
    std::function<void(RunningProgram &)> meanwhile; // called once it has started
};

// The program while it runs, as the callback of run_program sees it.
class RunningProgram
{
public:
    explicit RunningProgram(QProcess &process) : m_process(process) {}

    pid_t pid() const { return pid_t(m_process.processId()); }
    void signal(int signo) const { ::kill(pid(), signo); }
    void kill() { m_process.kill(); }
    // Waits until its standard error so far contains `text`: true once it does; false when
    // it ends or `ms` pass first.
    bool wait_for_err(const QByteArray &text, int ms)
    {
        (void)QTest::qWaitFor(
            [&] {
                m_err += m_process.readAllStandardError();
                return m_err.contains(text) || m_process.state() == QProcess::NotRunning;
            },
            ms);
        m_err += m_process.readAllStandardError();
        return m_err.contains(text);
    }
    // The standard error the waits above have read; the rest follows in the result.
    QByteArray err_so_far() const { return m_err; }

private:
    QProcess &m_process;
    QByteArray m_err;
};

inline ProgramRun run_program(const QString &program, const QStringList &args,
                              const ProgramOptions &options = {})
{
    QProcess p;
    if (!options.directory.isEmpty())
        p.setWorkingDirectory(options.directory);
    if (!options.environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : options.environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(env);
    }
    ProgramRun r;
    p.start(program, args);
    if (!p.waitForStarted(30000)) {
        r.err = "cannot start " + program.toLocal8Bit() + ": " + p.errorString().toLocal8Bit();
        return r;
    }
    if (options.input)
        p.write(*options.input);
    p.closeWriteChannel();
    RunningProgram running(p);
    if (options.meanwhile)
        options.meanwhile(running);
    // Waited for with the event loop turning: a callback's objects may still need it.
    const bool ended = p.state() == QProcess::NotRunning ||
                       QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, options.limit_ms);
    if (!ended) {
        p.kill();
        p.waitForFinished(30000);
        r.out = p.readAllStandardOutput();
        r.err = running.err_so_far() + p.readAllStandardError() + "\n" + program.toLocal8Bit() +
                " did not end within " + QByteArray::number(options.limit_ms) + " ms and was killed\n";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = running.err_so_far() + p.readAllStandardError();
    return r;
}

// Calls `command` (a command's entry function, with its arguments bound) with this
// process's standard output and error going to files, and returns its result and both.
inline ProgramRun run_in_process(const std::function<int()> &command)
{
    ProgramRun r;
    QTemporaryFile out, err;
    if (!out.open() || !err.open()) {
        r.err = "cannot make the files that catch the output";
        return r;
    }
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(out.handle(), 1);
    dup2(err.handle(), 2);
    r.status = command();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    // Read through names of their own: the command moved the shared file offsets.
    QFile out_again(out.fileName()), err_again(err.fileName());
    r.out = out_again.open(QIODevice::ReadOnly) ? out_again.readAll() : QByteArray("<unreadable>");
    r.err = err_again.open(QIODevice::ReadOnly) ? err_again.readAll() : QByteArray("<unreadable>");
    return r;
}
