/*
 * Plays the device's side of a connection for the tests: plain TCP connections, one whole TLS
 * session, and counts of this process's descriptors and threads. The functions that connect build
 * socket addresses and hand them to connect_between, which returns a blocking descriptor that the
 * caller must close, or -1. tls_fetch owns its connection from start to end: it sets up a context,
 * connects, shakes hands, sends the request, reads at the pace the options set, and then leaves
 * politely, by a reset, or by silence followed by a reset. What happened on the way comes back in
 * the result.
 */
#include "tls_client.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace {

// `text` (IPv4 or IPv6) as a socket address with `port`; false when it is neither.
bool socket_address(const QString &text, quint16 port, sockaddr_storage *out, socklen_t *len)
{
    *out = {};
    const QByteArray t = text.toLatin1();
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, t.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof *v4;
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, t.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof *v6;
        return true;
    }
    return false;
}

// A null `from` lets the kernel choose the source address. On failure the socket is closed here,
// so -1 leaves the caller nothing to clean up.
int connect_between(const sockaddr_storage *from, socklen_t from_len, const sockaddr_storage &to,
                    socklen_t to_len, int receive_buffer)
{
    const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Must come before connect: the window scale is settled in the opening segments, so a later
    // change would not limit the peer in the same way.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if ((from && bind(fd, reinterpret_cast<const sockaddr *>(from), from_len) != 0) ||
        connect(fd, reinterpret_cast<const sockaddr *>(&to), to_len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether `port` can be bound on every address of `family`; for IPv6 with IPv4 mapped in,
// which fails where either stack has the port taken.
bool port_free(int family, quint16 port)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_storage a{};
    socklen_t len = 0;
    // Has to be set before bind, because the system default may restrict the socket to IPv6 and
    // miss a port taken on IPv4.
    if (family == AF_INET6) {
        const int only_v6 = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    }
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0;
    close(fd);
    return free;
}

} // namespace

// Picks below the range the kernel uses for outgoing connections, so that none of those takes the
// port between this probe and the caller's own bind.
quint16 free_port()
{
    int low = 32768; // the kernel's default start of the range
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    // A line such as "32768 60999" gives 32768. Text that is not a number gives 0, which the lower
    // bound lifts to 2048, so the range drawn from below is never empty.
    if (range.open(QIODevice::ReadOnly))
        low = qBound(2048, range.readAll().simplified().split(' ').value(0).toInt(), 65536);
    // A host without IPv6 can only be asked about IPv4.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int family = probe >= 0 ? AF_INET6 : AF_INET;
    if (probe >= 0)
        close(probe);
    for (int tries = 0; tries < 1000; ++tries) {
        // The upper end is exclusive: with low at 32768 the draw gives 1024 to 32767.
        const quint16 port = quint16(QRandomGenerator::global()->bounded(1024, low));
        if (port_free(family, port))
            return port;
    }
    qFatal("free_port: no free port below %d", low);
}

int tcp_connect(quint16 port, int receive_buffer, quint32 source)
{
    sockaddr_storage to{}, from{};
    auto *t = reinterpret_cast<sockaddr_in *>(&to);
    t->sin_family = AF_INET;
    t->sin_port = htons(port);
    t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto *f = reinterpret_cast<sockaddr_in *>(&from);
    f->sin_family = AF_INET;
    f->sin_addr.s_addr = htonl(source);
    return connect_between(source ? &from : nullptr, sizeof *f, to, sizeof *t, receive_buffer);
}

int tcp_connect_address(quint16 port, const QString &source, const QString &destination)
{
    sockaddr_storage from{}, to{};
    socklen_t from_len = 0, to_len = 0;
    if (!source.isEmpty() && !socket_address(source, 0, &from, &from_len))
        return -1;
    QString target = destination;
    // With an empty source the family is still 0, so the target falls to the IPv4 loopback
    // address.
    if (target.isEmpty())
        target = from.ss_family == AF_INET6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
    if (!socket_address(target, port, &to, &to_len))
        return -1;
    return connect_between(source.isEmpty() ? nullptr : &from, from_len, to, to_len, 0);
}

// `ms` limits each wait, not the whole call, so a peer that keeps sending keeps this reading.
// Silence, a close and an error all end it alike, with the bytes received so far.
QByteArray tcp_read_all(int fd, int ms)
{
    QByteArray got;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, int(n));
    }
    return got;
}

void tcp_reset(int fd)
{
    // Linger switched on with a time of 0 makes close drop unsent data and send a reset instead of
    // an orderly end.
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

namespace {

// The certificate goes in first, so that setting the key fails when the two do not match. The
// context takes its own references, which is why both objects are freed here either way.
bool use_pem(SSL_CTX *ctx, const QByteArray &cert, const QByteArray &key)
{
    BIO *cb = BIO_new_mem_buf(cert.constData(), cert.size());
    BIO *kb = BIO_new_mem_buf(key.constData(), key.size());
    X509 *x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    const bool ok = x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    return ok;
}

bool trust(SSL_CTX *ctx, const QByteArray &pem)
{
    BIO *b = BIO_new_mem_buf(pem.constData(), pem.size());
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    const bool ok = x && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x) == 1;
    X509_free(x);
    BIO_free(b);
    return ok;
}

} // namespace

// Blocks SIGPIPE for the calling thread only, so the object must be destroyed on the thread that
// made it.
QuietPipe::QuietPipe()
{
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
}

QuietPipe::~QuietPipe()
{
    // A SIGPIPE raised meanwhile is still pending and would be delivered once the old mask
    // returns, so it is taken off first. The zero timeout makes this a poll that ends when none is
    // left.
    const timespec none = {0, 0};
    while (sigtimedwait(&m_pipe, nullptr, &none) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

TlsClientResult tls_fetch(quint16 port, const QByteArray &request, const TlsClientOptions &o)
{
    QuietPipe quiet;
    TlsClientResult r;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (o.max_version)
        SSL_CTX_set_max_proto_version(ctx, o.max_version);
    if (!o.client_cert_pem.isEmpty() && !use_pem(ctx, o.client_cert_pem, o.client_key_pem)) {
        r.error = QStringLiteral("client certificate not usable");
        SSL_CTX_free(ctx);
        return r;
    }
    // Without a certificate to trust, OpenSSL's client default stays and the handshake accepts any
    // server certificate.
    if (!o.trust_pem.isEmpty()) {
        trust(ctx, o.trust_pem);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    int fd = -1;
    // The `source` option takes effect only on this branch. A destination that does not parse
    // leaves fd at -1 and is reported as a failed connect.
    if (o.destination.isEmpty()) {
        fd = tcp_connect(port, o.receive_buffer, o.source);
    } else {
        sockaddr_storage to{};
        socklen_t to_len = 0;
        if (socket_address(o.destination, port, &to, &to_len))
            fd = connect_between(nullptr, 0, to, to_len, o.receive_buffer);
    }
    r.connected = fd >= 0;
    if (fd < 0) {
        r.error = QStringLiteral("connect failed");
        SSL_CTX_free(ctx);
        return r;
    }
    SSL *ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, so each way
    // out below closes it itself.
    SSL_set_fd(ssl, fd);
    // The server only learns that its certificate request was refused (TLS 1.3) when it
    // reads the client's second flight, so the result shows in the first read.
    r.handshake = SSL_connect(ssl) == 1;
    if (r.handshake) {
        X509 *peer = SSL_get1_peer_certificate(ssl);
        BIO *pem = BIO_new(BIO_s_mem());
        if (peer && pem && PEM_write_bio_X509(pem, peer) == 1) {
            char *data = nullptr;
            // The pointer refers to the BIO's own memory, so the bytes are copied before BIO_free.
            const long n = BIO_get_mem_data(pem, &data);
            r.peer_certificate = QByteArray(data, int(n));
        }
        BIO_free(pem);
        X509_free(peer);
    }
    if (r.handshake && o.send_request) {
        SSL_write(ssl, request.constData(), request.size());
    }
    if (r.handshake) {
        char buf[16384];
        for (;;) {
            // With a chunk of 4096 and a limit of 10000, full reads ask for 4096, 4096 and 1808
            // bytes, then the loop ends. A limit of 0 reads nothing, and a negative one reads
            // until the connection ends or fails.
            int want = o.read_chunk > 0 ? qMin(o.read_chunk, int(sizeof buf)) : int(sizeof buf);
            if (o.read_limit >= 0)
                want = qMin(want, o.read_limit - r.received.size());
            if (want <= 0)
                break;
            const int n = SSL_read(ssl, buf, want);
            if (n <= 0)
                break;
            r.received.append(buf, n);
            // Chunk and pause together cap the speed: 4096 bytes every 125 ms is at most 32 KiB/s.
            if (o.read_pause_ms > 0)
                usleep(useconds_t(o.read_pause_ms) * 1000);
        }
    } else {
        r.error = QString::fromLatin1(ERR_error_string(ERR_get_error(), nullptr));
    }
    // The connection stays open but unread, so a server with more to send fills the buffers and
    // stalls until the reset.
    if (o.read_limit >= 0 && o.silent_ms > 0) {
        usleep(useconds_t(o.silent_ms) * 1000);
        SSL_free(ssl);
        tcp_reset(fd);
    } else if (o.read_limit >= 0) {
        // Leave as a device that loses power does, seen from the server: first its end of
        // the stream closes, then its next segment meets a reset. A server that writes on
        // after that gets EPIPE, which raises SIGPIPE unless the send asked it not to.
        shutdown(fd, SHUT_WR);
        // Gives the server time to see the end of the stream before the reset arrives.
        usleep(100 * 1000);
        SSL_free(ssl);
        tcp_reset(fd);
    } else {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    // Errors are queued per thread and the oldest is reported first, so a leftover would show up
    // as the next fetch's handshake error.
    ERR_clear_error();
    return r;
}

// Includes the descriptor that the listing itself opens, so compare two counts rather than read
// one alone. The System filter keeps entries for sockets and pipes, whose links point to no real
// path.
int open_descriptor_count()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
        .size();
}

int thread_count()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}
