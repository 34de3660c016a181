// Both servers under a mixed, hostile load at once, for minutes: the OTA engine (the one the
// window and gxtool serve run) with a steady crowd of TLS clients, and the discovery engine
// with bursts of random datagrams. At the end every session must have ended, the thread and
// descriptor counts must be back where they started, resident memory must be flat between
// the start and the end of the run, and every download that should be whole must have
// been byte-exact.
//
//   soak [--seconds N] [--clients N]     (defaults 180 and 200)
//
// Clients, each in turn: a correct download; a TCP connection that never starts its
// handshake; a handshake and then no request; a download reset partway; a plain HTTP
// request on the TLS port. In the middle of the run a flood of idle connections from
// another address (127.0.0.2), well beyond the per-address cap, is held for a few seconds:
// the server must close those beyond the cap at once and go on serving 127.0.0.1 all the
// while. The same flood comes once during the warming up too, so that the memory the
// allocator keeps after one is in both parts of the memory comparison: what it compares
// is then whether another flood costs more. Exit status 0 when every check held, 1
// otherwise.
#include "discovery.h"
#include "ota_engine.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QByteArray kUser = "device";
const QByteArray kPass = "soak-pass-5678";
const char *const kKinds[] = {"correct download", "stalled handshake", "silent request", "reset mid-transfer",
                              "plain HTTP"};
constexpr int kKindCount = 5;

struct Tally {
    std::atomic<int> done[kKindCount] = {};
    std::atomic<int> wrong[kKindCount] = {};
    std::mutex mutex;
    QString first_wrong; // what the first unexpected outcome was
};

void note_wrong(Tally &t, int kind, const QString &what)
{
    ++t.wrong[kind];
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.first_wrong.isEmpty())
        t.first_wrong = QStringLiteral("%1: %2").arg(QLatin1String(kKinds[kind]), what);
}

QByteArray request()
{
    return "GET /firmware.gxf HTTP/1.1\r\nmalloc: " + kUser.toBase64() + "\r\nfree: " + kPass.toBase64() +
           "\r\n\r\n";
}

// True when the peer closes (or resets) the connection within `ms`; what it sent is counted.
bool closed_by_peer(int fd, int ms, qint64 *bytes)
{
    QElapsedTimer t;
    t.start();
    char buf[4096];
    while (t.elapsed() < ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        *bytes += n;
    }
    return false;
}

// One client's turn of kind `kind`.
void client_turn(int kind, quint16 port, const QByteArray &image, const QByteArray &trust, Tally &tally)
{
    TlsClientOptions o;
    o.trust_pem = trust;
    switch (kind) {
    case 0: { // correct download: the exact header end and the exact image
        const TlsClientResult r = tls_fetch(port, request(), o);
        const int end = r.received.indexOf("\r\n\r\n");
        if (!r.handshake || end < 0 || !r.received.startsWith("HTTP/1.0 200 OK\r\n"))
            return note_wrong(tally, kind, r.error.isEmpty() ? QStringLiteral("no 200 answer") : r.error);
        if (r.received.mid(end + 4) != image)
            return note_wrong(tally, kind,
                              QStringLiteral("image differs (%1 bytes)").arg(r.received.size() - end - 4));
        break;
    }
    case 1: { // connects, never says hello: the server must give up on the handshake
        const int fd = tcp_connect(port);
        qint64 got = 0;
        const bool closed = fd >= 0 && closed_by_peer(fd, 15000, &got);
        if (fd >= 0)
            ::close(fd);
        if (!closed || got != 0)
            return note_wrong(tally, kind,
                              QStringLiteral("not closed by the server, or it sent %1 bytes").arg(got));
        break;
    }
    case 2: { // handshake, then silence: the server must give up on the request, sending nothing
        o.send_request = false;
        const TlsClientResult r = tls_fetch(port, QByteArray(), o);
        if (!r.handshake || !r.received.isEmpty())
            return note_wrong(
                tally, kind,
                QStringLiteral("handshake %1, %2 bytes").arg(r.handshake).arg(r.received.size()));
        break;
    }
    case 3: { // a download cut off by a reset partway
        o.read_limit = int(QRandomGenerator::global()->bounded(1, image.size()));
        const TlsClientResult r = tls_fetch(port, request(), o);
        if (!r.handshake)
            return note_wrong(tally, kind, r.error);
        break;
    }
    case 4: { // plain HTTP on the TLS port: no handshake, so nothing but a close
        const int fd = tcp_connect(port);
        const QByteArray plain = request();
        qint64 got = 0;
        const bool sent =
            fd >= 0 && ::send(fd, plain.constData(), size_t(plain.size()), MSG_NOSIGNAL) == plain.size();
        const bool closed = sent && closed_by_peer(fd, 15000, &got);
        if (fd >= 0)
            ::close(fd);
        // The server may answer the broken hello with a TLS alert, never with the image.
        if (!closed || got > 64)
            return note_wrong(tally, kind, QStringLiteral("not closed, or %1 bytes sent back").arg(got));
        break;
    }
    }
    ++tally.done[kind];
}

qint64 rss_kib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Waits for `done` while the event loop keeps serving (the servers live on this thread).
void serve_until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The flood: idle connections from 127.0.0.2 that never send a byte.
constexpr int kFloodConnections = 600;
constexpr int kFloodHoldMs = 5000;

struct FloodReport {
    std::atomic<bool> ran{false};
    int connected = 0;
    int closed_by_server = 0; // while held: the ones beyond the cap
    int downloads_during = 0; // byte-exact downloads from 127.0.0.1 while the flood was held
    QString problem;
};

// Opens the flood, holds it, counts those the server closed, then closes the rest. While
// it is held, correct downloads one after another from 127.0.0.1: the regular clients go
// in waves set by their time limits and may have none in flight just then.
void flood(quint16 port, const QByteArray &image, const QByteArray &trust, Tally &tally, FloodReport *report)
{
    std::vector<int> fds;
    for (int i = 0; i < kFloodConnections; ++i) {
        const int fd = tcp_connect(port, 0, INADDR_LOOPBACK + 1);
        if (fd < 0) {
            report->problem =
                QStringLiteral("connection %1 of the flood failed: %2").arg(i).arg(strerror(errno));
            break;
        }
        fds.push_back(fd);
    }
    report->connected = int(fds.size());
    std::atomic<bool> holding{true};
    std::thread downloads([&] {
        while (holding) {
            const int wrong_before = tally.wrong[0];
            client_turn(0, port, image, trust, tally);
            report->downloads_during += tally.wrong[0] == wrong_before;
            // A device now and then, not a second crowd.
            usleep(200 * 1000);
        }
    });
    QElapsedTimer held;
    held.start();
    std::vector<bool> closed(fds.size(), false);
    while (held.elapsed() < kFloodHoldMs) {
        std::vector<pollfd> open;
        for (size_t i = 0; i < fds.size(); ++i)
            if (!closed[i])
                open.push_back(pollfd{fds[i], POLLIN, 0});
        if (poll(open.data(), open.size(), 100) <= 0)
            continue;
        for (const pollfd &p : open) {
            if (!p.revents)
                continue;
            char c;
            const ssize_t n = recv(p.fd, &c, 1, MSG_DONTWAIT);
            if (n > 0 && report->problem.isEmpty())
                report->problem = QStringLiteral("the server sent bytes to an idle connection");
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i] == p.fd)
                    closed[i] = true;
        }
    }
    holding = false;
    downloads.join();
    for (size_t i = 0; i < fds.size(); ++i) {
        report->closed_by_server += closed[i];
        ::close(fds[i]);
    }
    report->ran = true;
}

// The names of this process's threads, as the system keeps them (Qt names its threads after
// their objects), for a report that has to say which thread stayed.
QStringList thread_names()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        names << (comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : task);
    }
    return names;
}

double average(const std::vector<qint64> &v, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(v[i]);
    return to > from ? sum / double(to - from) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The flood alone is 600 descriptors here and up to the cap in the server, beyond the
    // usual soft limit of 1024 with the regular clients: the hard limit is what counts.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int seconds = 180, clients = 200;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = qBound(10, args[i + 1].toInt(), 86400);
        else if (args[i] == QLatin1String("--clients"))
            clients = qBound(1, args[i + 1].toInt(), 2000);
    }

    QByteArray cert, key;
    if (make_self_signed({0x7f000001}, {}, 30, &cert, &key) != 0) {
        fprintf(stderr, "soak: no certificate\n");
        return 1;
    }
    QByteArray image(256 * 1024, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(QRandomGenerator::global()->generate());

    OtaEngine ota;
    OtaCredentials credentials;
    credentials.certificate = cert;
    credentials.private_key = key;
    credentials.user = kUser;
    credentials.password = kPass;
    // Shorter limits than the defaults, so the stalled and silent clients come round many
    // times in a run; long enough that a correct download's handshake finishes on a loaded
    // machine (or under the sanitizers).
    if (ota.set_credentials(credentials, OtaLimits{8000, 3000, 10000}) != OtaEngine::SETTINGS_OK) {
        fprintf(stderr, "soak: credentials refused\n");
        return 1;
    }
    // On every address, IPv4 and IPv6 at once, as the window and gxtool serve listen by
    // default: 127.0.0.1 and the flood's 127.0.0.2 arrive as ::ffff:127.0.0.x there, and
    // must still be counted apart.
    const quint16 port = free_port();
    if (ota.start_image(image, QStringLiteral("firmware.gxf"),
                        QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port,
                        QHostAddress::Any) != OtaEngine::START_OK) {
        fprintf(stderr, "soak: cannot listen on %d: %s\n", port, qPrintable(ota.listen_error()));
        return 1;
    }

    Discovery discovery;
    if (!discovery.open()) {
        fprintf(stderr, "soak: discovery cannot bind: %s\n", qPrintable(discovery.listen_problem().error));
        return 1;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("nodeprobe.discovery.debug=false"));
    std::atomic<qint64> handled{0};
    QObject::connect(&discovery, &Discovery::device_seen, [&] { ++handled; });
    QObject::connect(&discovery, &Discovery::write_done, [&] { ++handled; });
    QObject::connect(&discovery, &Discovery::relay_done, [&] { ++handled; });
    QObject::connect(&discovery, &Discovery::dropped, [&] { ++handled; });

    // Everything is set up: what the process holds now is what it must hold at the end.
    serve_until([] { return false; }, 200);
    const int threads_before = thread_count();
    const int fds_before = open_descriptor_count();

    std::atomic<bool> stop{false};
    Tally tally;
    std::vector<std::thread> workers;
    for (int c = 0; c < clients; ++c) {
        workers.emplace_back([&, c] {
            for (int turn = c; !stop; ++turn)
                client_turn(turn % kKindCount, port, image, cert, tally);
        });
    }
    // Bursts of random datagrams, each given time to be handled before the next, so the
    // kernel's queue does not overflow and every datagram must reach the engine.
    std::atomic<qint64> datagrams{0};
    std::atomic<qint64> late{0};
    std::thread sender([&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(60000);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QRandomGenerator random(20261215);
        while (!stop) {
            const qint64 before = handled;
            for (int i = 0; i < 200; ++i) {
                char bytes[80];
                const int length = int(random.bounded(0, int(sizeof bytes)));
                for (int b = 0; b < length; ++b)
                    bytes[b] = char(random.generate());
                // Half of them look like answers: a known code and the right status byte.
                static const char codes[] = {0x03, 0x04, 0x05, 0x06, 0x07, char(0xFF)};
                if (length >= 2 && random.bounded(2) == 0) {
                    bytes[0] = codes[random.bounded(int(sizeof codes))];
                    bytes[1] = char(0xAA);
                }
                sendto(s, bytes, size_t(length), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
                ++datagrams;
            }
            for (int wait = 0; wait < 200 && handled < before + 200; ++wait)
                usleep(5000);
            late += qMax<qint64>(0, before + 200 - handled);
            usleep(200000);
        }
        ::close(s);
    });

    // The floods: one in the warming up (the memory comparison leaves out the first ten
    // seconds), one halfway.
    FloodReport flood_reports[2];
    const int flood_at_ms[2] = {1000, qMax(1000 + kFloodHoldMs + 2000, seconds * 1000 / 2)};
    std::thread flooder([&] {
        QElapsedTimer since;
        since.start();
        for (int f = 0; f < 2; ++f) {
            while (since.elapsed() < flood_at_ms[f] && !stop)
                usleep(100 * 1000);
            if (!stop)
                flood(port, image, cert, tally, &flood_reports[f]);
        }
    });

    // Resident memory once a second.
    std::vector<qint64> rss;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { rss.push_back(rss_kib()); });
    sampler.start(1000);
    QElapsedTimer clock;
    clock.start();
    serve_until([&] { return clock.elapsed() >= qint64(seconds) * 1000; }, seconds * 1000 + 1000);
    sampler.stop();

    stop = true;
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        for (std::thread &w : workers)
            w.join();
        sender.join();
        flooder.join();
        joined = true;
    });
    serve_until([&] { return joined.load(); }, 60000);
    joiner.join();
    serve_until([&] { return handled >= datagrams; }, 10000);
    // Sessions end on their own (the stalled ones by their time limits); then their
    // threads go.
    serve_until([&] { return ota.session_count() == 0; }, 30000);
    // A session's thread idles out 2 s after its last job; a busy machine can hold its end
    // back for a while. What is still there after half a minute has stayed.
    serve_until([&] { return thread_count() <= threads_before && open_descriptor_count() <= fds_before; },
                30000);
    const int threads_after = thread_count();
    const int fds_after = open_descriptor_count();
    const int sessions_after = ota.session_count();

    int done = 0, wrong = 0;
    printf("soak: %d s, %d clients at a time, OTA on every address, port %d\n", seconds, clients, port);
    for (int k = 0; k < kKindCount; ++k) {
        printf("  %-20s %7d as expected, %d not\n", kKinds[k], tally.done[k].load(), tally.wrong[k].load());
        done += tally.done[k];
        wrong += tally.wrong[k];
    }
    if (!tally.first_wrong.isEmpty())
        printf("  first unexpected: %s\n", qPrintable(tally.first_wrong));
    printf("  datagrams          %7lld sent, %lld handled (%lld of them more than 1 s after their burst)\n",
           static_cast<long long>(datagrams.load()), static_cast<long long>(handled.load()),
           static_cast<long long>(late.load()));
    // Those the server closed while held are exactly those beyond the cap: the flood's own
    // sessions wait out the handshake limit, longer than the flood is held.
    const int cap = ota.limits().max_sessions_per_address;
    bool flood_ok = true;
    int closed_in_floods = 0;
    for (const FloodReport &f : flood_reports) {
        const int beyond = qMax(0, f.connected - cap);
        printf("  flood              %7d idle from 127.0.0.2, %d closed by the server at once (%d beyond the "
               "cap), %d correct downloads meanwhile\n",
               f.connected, f.closed_by_server, beyond, f.downloads_during);
        if (!f.problem.isEmpty())
            printf("  flood problem: %s\n", qPrintable(f.problem));
        flood_ok = flood_ok && f.ran && f.problem.isEmpty() && f.connected == kFloodConnections &&
                   f.closed_by_server == beyond && f.downloads_during > 0;
        closed_in_floods += f.closed_by_server;
    }
    printf("  refused            %7llu in all\n", static_cast<unsigned long long>(ota.refused_connections()));
    flood_ok = flood_ok && ota.refused_connections() >= quint64(closed_in_floods);
    printf("  threads            %7d before, %d after\n", threads_before, threads_after);
    if (threads_after > threads_before)
        printf("  threads now        %s\n", qPrintable(thread_names().join(QStringLiteral(", "))));
    printf("  descriptors        %7d before, %d after\n", fds_before, fds_after);
    // Flat: the last part of the run against the first, each a fifth of it (a minute on
    // runs of five minutes and more), after the first ten seconds of warming up.
    const size_t n = rss.size();
    const size_t part = qMax<size_t>(1, qMin<size_t>(60, (n > 10 ? n - 10 : n) / 5));
    const double first = average(rss, qMin(n, size_t(10)), qMin(n, size_t(10) + part));
    const double last = average(rss, n - qMin(n, part), n);
    bool ok = wrong == 0 && tally.done[0] > 0 && sessions_after == 0 && threads_after <= threads_before &&
              fds_after <= fds_before && handled == datagrams && flood_ok;
#ifndef MIRELO_SANITIZED
    printf("  resident memory    %7.0f KiB early, %.0f KiB late (averages of %zu s)\n", first, last, part);
    ok = ok && last <= first * 1.10 + 8 * 1024;
#else
    // Sanitizer builds hold freed memory back on purpose; there only the counts tell.
    Q_UNUSED(first)
    printf("  resident memory    not compared under the sanitizers (%.0f KiB at the end)\n", last);
#endif
    printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
