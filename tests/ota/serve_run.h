// gxtool serve as a real program, for the tests that run it: one run and its output lines
// as they come, idle peers from chosen addresses, and how a peer sees its connection end.
// The including test defines GXTOOL_PROGRAM, the program's path.
#pragma once

#include "logstamp.h"
#include "tls_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#ifndef GXTOOL_PROGRAM
#error "GXTOOL_PROGRAM names the gxtool program under test"
#endif

// A request for `file` with the credential headers of `user` and `pass`, as devices send it.
inline QByteArray ota_request(const QString &file, const QString &user, const QString &pass)
{
    return "GET /" + file.toUtf8() + " HTTP/1.1\r\nmalloc: " + user.toUtf8().toBase64() +
           "\r\nfree: " + pass.toUtf8().toBase64() + "\r\n\r\n";
}

// How a connection that has sent nothing looks from its side after up to `ms`.
enum class PeerEnd { Open, Closed, Sent };
inline PeerEnd peer_end(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return PeerEnd::Open;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET))
        return PeerEnd::Closed;
    return n > 0 ? PeerEnd::Sent : PeerEnd::Open;
}

// Idle connections that never send a byte, all from one address (IPv4 or IPv6; the server
// is reached on the loopback address of its family); closed with the object.
class Flood
{
public:
    Flood(quint16 port, int n, const QString &source = QStringLiteral("127.0.0.1"))
    {
        for (int i = 0; i < n; ++i) {
            const int fd = tcp_connect_address(port, source);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
        }
    }
    ~Flood() { close_all(); }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;
    int size() const { return int(m_fds.size()); }
    int fd(int i) const { return m_fds[size_t(i)]; }
    void close_all()
    {
        for (int fd : m_fds)
            close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

// The number of threads of another process, -1 when it is gone.
inline int threads_of(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    return -1;
}

// One run of gxtool serve; its output lines as they come.
class Serve
{
public:
    ~Serve()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts and waits until the URL lines are out (true) or the program has ended. With a
    // `wrapper` (a program and its arguments, such as prlimit's), that runs gxtool.
    bool start(const QStringList &args, const QStringList &wrapper = {})
    {
        const QStringList serve = QStringList{QStringLiteral("serve")} + args;
        if (wrapper.isEmpty())
            m_process.start(QStringLiteral(GXTOOL_PROGRAM), serve);
        else
            m_process.start(wrapper.first(),
                            wrapper.mid(1) + QStringList{QStringLiteral(GXTOOL_PROGRAM)} + serve);
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            if (!lines().isEmpty())
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(10);
        }
        return false;
    }

    // Every whole line so far.
    QStringList lines()
    {
        take_output();
        return m_lines;
    }
    QString out()
    {
        take_output();
        return QString::fromUtf8(m_out);
    }
    // The upgrade URLs: the lines before the first stamped one.
    QStringList urls()
    {
        take_output();
        return m_lines.mid(0, m_url_lines);
    }
    // The texts of the stamped lines after the URLs, stamps checked and removed.
    QStringList events()
    {
        take_output();
        return m_events;
    }
    int count(const QString &text)
    {
        int n = 0;
        for (const QString &e : events())
            n += e.endsWith(text);
        return n;
    }

    // The sum of the counts in the lines about connections refused for the caps.
    int refused()
    {
        static const QRegularExpression line(
            QStringLiteral("^Refused (\\d+) connection\\(s\\) beyond the session caps \\(\\d+ at once, \\d+ "
                           "from one address\\)$"));
        int n = 0;
        for (const QString &e : events()) {
            const auto m = line.match(e);
            n += m.hasMatch() ? m.captured(1).toInt() : 0;
        }
        return n;
    }

    qint64 pid() const { return m_process.processId(); }
    void signal(int signo) { ::kill(pid_t(m_process.processId()), signo); }
    void terminate() { signal(SIGTERM); }
    bool finished(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (m_process.state() != QProcess::NotRunning && t.elapsed() < ms)
            QTest::qWait(10);
        return m_process.state() == QProcess::NotRunning;
    }
    // The exit status; -1 when it ended by a signal.
    int exit_code() const
    {
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    // Everything on standard error so far.
    QString err()
    {
        m_err += m_process.readAllStandardError();
        return QString::fromUtf8(m_err);
    }

private:
    // What the program has written since, into whole lines, URLs and events; a flood's
    // thousands of lines are looked at once each.
    void take_output()
    {
        static const QRegularExpression stamped_line = stamped_log_line(QStringLiteral(" (.*)"));
        const QByteArray more = m_process.readAllStandardOutput();
        m_out += more;
        m_partial += more;
        const int end = m_partial.lastIndexOf('\n');
        if (end < 0)
            return;
        QStringList whole = QString::fromUtf8(m_partial.left(end)).split(QLatin1Char('\n'));
        m_partial.remove(0, end + 1);
        for (const QString &line : qAsConst(whole)) {
            m_lines << line;
            if (m_events.isEmpty() && m_url_lines == m_lines.size() - 1 &&
                line.startsWith(QLatin1String("https://"))) {
                ++m_url_lines;
                continue;
            }
            const auto m = stamped_line.match(line);
            m_events << (m.hasMatch() ? m.captured(1) : QStringLiteral("UNSTAMPED ") + line);
        }
    }

    QProcess m_process;
    QByteArray m_out;
    QByteArray m_partial; // after the last line end
    QStringList m_lines;
    int m_url_lines = 0;
    QStringList m_events;
    QByteArray m_err;
};
