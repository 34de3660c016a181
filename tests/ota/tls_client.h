// A real TLS client (OpenSSL) for the OTA tests, and the raw-socket peers that misbehave.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

#include <atomic>
#include <thread>

#include <signal.h>

// The client's own writes (its request or close alert to a server that has already closed)
// may raise SIGPIPE. While one of these lives it is blocked in the client's thread only, and
// discarded afterwards, so the server's threads, whose handling of vanished peers the tests
// check, stay exposed to it.
class QuietPipe
{
public:
    QuietPipe();
    ~QuietPipe();
    QuietPipe(const QuietPipe &) = delete;
    QuietPipe &operator=(const QuietPipe &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_old;
};

struct TlsClientOptions {
    int max_version = 0;        // e.g. TLS1_2_VERSION; 0 for the library's best
    QByteArray client_cert_pem; // offered to the server when not empty
    QByteArray client_key_pem;
    QByteArray trust_pem;   // verify the server against this certificate when not empty
    int receive_buffer = 0; // SO_RCVBUF before connecting, 0 to leave it
    int read_limit = -1;    // stop after this many bytes (then reset the connection)
    // With read_limit: stay connected this long without reading or sending, then reset (a
    // device that hangs, then loses power). 0: end the stream at once, reset 100 ms later.
    int silent_ms = 0;
    bool send_request = true; // false: handshake, then wait for the server to give up
    // A slow reader: at most read_chunk bytes a read, read_pause_ms after each (0: as fast
    // as it can).
    int read_chunk = 0;
    int read_pause_ms = 0;
    quint32 source = 0;  // connect from this 127.x.y.z address (host order); 0 for any
    QString destination; // connect to this address (IPv4 or IPv6 text); empty for 127.0.0.1
};

struct TlsClientResult {
    bool connected = false;
    bool handshake = false;
    QByteArray received;         // everything read until the server closed
    QByteArray peer_certificate; // the certificate the server presented (PEM), after a handshake
    QString error;
};

// Connects to 127.0.0.1:port (or options.destination), runs the handshake, sends `request`
// in one record and reads until the server closes the connection (or read_limit is reached).
TlsClientResult tls_fetch(quint16 port, const QByteArray &request, const TlsClientOptions &options = {});

// A plain TCP connection to 127.0.0.1:port, from `source` (another loopback address, host
// order) when not 0; -1 on failure. The caller closes it.
int tcp_connect(quint16 port, int receive_buffer = 0, quint32 source = 0);

// A plain TCP connection between two addresses given as text, IPv4 or IPv6: from `source`
// (empty: the system chooses) to `destination` (empty: the loopback address of the
// source's family, 127.0.0.1 when neither is given). -1 on failure. The caller closes it.
int tcp_connect_address(quint16 port, const QString &source, const QString &destination = QString());

// A TCP port nothing is bound to on either stack, for a server under test to listen on,
// on one address or on all of them (IPv4 and IPv6 at once). It is taken from below the
// system's range for outgoing connections: a port from that range (what binding port 0
// gives) can become another test's connection before the server takes it.
quint16 free_port();

// Reads from a plain socket until the peer closes it or `ms` pass; what was read.
QByteArray tcp_read_all(int fd, int ms);

// Closes with a reset instead of an orderly close, as a device losing power looks to the
// server once its next write arrives.
void tcp_reset(int fd);

// Counts of this process's open descriptors and threads.
int open_descriptor_count();
int thread_count();

// Runs a blocking client in its own thread while this thread keeps serving events (the
// server and its sessions' reports live here).
template <class F> auto in_background(F f) -> decltype(f())
{
    decltype(f()) result{};
    std::atomic<bool> done{false};
    std::thread t([&] {
        result = f();
        done = true;
    });
    while (!done)
        QTest::qWait(5);
    t.join();
    return result;
}
