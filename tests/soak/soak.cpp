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
// request on the TLS port. Exit status 0 when every check held, 1 otherwise.
#include "discovery.h"
#include "ota_engine.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

quint16 free_port()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Waits for `done` while the event loop keeps serving (the servers live on this thread).
void serve_until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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
    const quint16 port = free_port();
    if (ota.start_image(image, QStringLiteral("firmware.gxf"),
                        QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port,
                        QHostAddress::LocalHost) != OtaEngine::START_OK) {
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
        joined = true;
    });
    serve_until([&] { return joined.load(); }, 60000);
    joiner.join();
    serve_until([&] { return handled >= datagrams; }, 10000);
    // Sessions end on their own (the stalled ones by their time limits); then their
    // threads go.
    serve_until([&] { return ota.session_count() == 0; }, 30000);
    serve_until([&] { return thread_count() <= threads_before && open_descriptor_count() <= fds_before; },
                10000);
    const int threads_after = thread_count();
    const int fds_after = open_descriptor_count();
    const int sessions_after = ota.session_count();

    int done = 0, wrong = 0;
    printf("soak: %d s, %d clients at a time, OTA on 127.0.0.1:%d\n", seconds, clients, port);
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
    printf("  threads            %7d before, %d after\n", threads_before, threads_after);
    printf("  descriptors        %7d before, %d after\n", fds_before, fds_after);
    // Flat: the last part of the run against the first, each a fifth of it (a minute on
    // runs of five minutes and more), after the first ten seconds of warming up.
    const size_t n = rss.size();
    const size_t part = qMax<size_t>(1, qMin<size_t>(60, (n > 10 ? n - 10 : n) / 5));
    const double first = average(rss, qMin(n, size_t(10)), qMin(n, size_t(10) + part));
    const double last = average(rss, n - qMin(n, part), n);
    bool ok = wrong == 0 && tally.done[0] > 0 && sessions_after == 0 && threads_after <= threads_before &&
              fds_after <= fds_before && handled == datagrams;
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
