#include "qotaclient.h"

#include "ota_gate.h"
#include "ota_request.h"
#include "ota_tls.h"
#include "platform.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace {

constexpr int request_buffer_size = 2048;
// Progress is counted in pieces of this size, whatever size the writes have: a device's
// progress bar shows the same percentages as it always has.
constexpr int progress_piece_size = 4096;
// One TLS record carries at most 16 KiB of data. Writing that much at a time makes one
// record and one send per call; smaller writes pay the record, the system call and the
// signal for every piece.
constexpr int write_size = 16384;

// The wait for the device's acknowledgement looks again after this long at first, then
// twice as long each time up to the longest. The system has no event for an
// acknowledgement (writable means room, and stays true), so the wait is timed: the first
// look comes soon enough for a device on a local network, and the longest keeps a device
// still reading megabytes from the queue, or a silent one, from costing a processor
// anything. Progress does not start the series again: a device reading steadily would
// then wake its session every millisecond for as long as it reads.
constexpr int first_look_ms = 1;
constexpr int longest_look_ms = 50;

const char *const response_format = "HTTP/1.0 200 OK\r\n"
                                    "Server: Velkaris OTA Server/3.0\r\n"
                                    "Date: %s\r\n"
                                    "Content-type: application/octet-stream\r\n"
                                    "Content-Length: %d\r\n"
                                    "Last-Modified: %s\r\n"
                                    "\r\n";

// Drives one TLS operation on a non-blocking socket. Waiting is bounded by a fixed deadline
// per operation, so a silent peer cannot hold the session, nor can one that takes a byte
// now and then: for the answer, each operation is one whole TLS record, and the deadline
// runs from the end of the record before.
class TlsStep
{
public:
    TlsStep(SSL *ssl, int fd, const OtaSessionControl &control) : m_ssl(ssl), m_fd(fd), m_control(control) {}

    // Result of `op` once it stops asking to wait: > 0 success, <= 0 failure or time out.
    // With a gate, the first call waits for the peer's first bytes and then for a turn at
    // the gate, both within the time limit.
    template <class Op> int run(Op op, int limit_ms, OtaHandshakeGate *gate = nullptr)
    {
        QDeadlineTimer deadline(qMax(limit_ms, 0));
        // A device still sending its first bytes takes no turn from the others.
        if (gate && !wait(SOCKET_READABLE, deadline))
            return -1;
        for (;;) {
            ERR_clear_error();
            int r;
            if (gate) {
                if (!gate->acquire(m_control, deadline))
                    return -1;
                r = op();
                gate->release();
                gate = nullptr;
            } else {
                r = op();
            }
            if (r > 0)
                return r;
            const int error = SSL_get_error(m_ssl, r);
            int events;
            if (error == SSL_ERROR_WANT_READ) {
                events = SOCKET_READABLE;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                events = SOCKET_WRITABLE;
            } else {
                // After these OpenSSL forbids a close alert on the connection.
                if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL)
                    m_fatal = true;
                ERR_clear_error();
                return r < 0 ? r : 0;
            }
            if (!wait(events, deadline))
                return -1;
        }
    }

    bool fatal() const { return m_fatal; }

private:
    bool wait(int events, const QDeadlineTimer &deadline)
    {
        for (;;) {
            if (m_control.interrupted())
                return false;
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                return false;
            const int r = socket_wait(m_fd, events, left < 0 || left > INT_MAX ? INT_MAX : int(left));
            if (r < 0 && socket_interrupted())
                continue;
            // Readiness, a hang-up or an error: the next TLS call finds out which.
            return r > 0 && !m_control.interrupted();
        }
    }

    SSL *m_ssl;
    int m_fd;
    const OtaSessionControl &m_control;
    bool m_fatal = false;
};

// What of the image has gone onto the connection: the connection's byte count after each
// record, with the image bytes sent by then. The device's TCP acknowledges connection
// bytes (handshake and header included); this turns them back into image bytes.
class SentRecords
{
public:
    void add(uint64_t connection_bytes, qint64 image_bytes)
    {
        m_records.push_back({connection_bytes, image_bytes});
    }

    // The image bytes in the records wholly within the first `acknowledged` connection
    // bytes: a part of a record cannot be checked, so it is of no use to the device.
    qint64 image_bytes_within(uint64_t acknowledged) const
    {
        const auto after =
            std::upper_bound(m_records.begin(), m_records.end(), acknowledged,
                             [](uint64_t a, const Record &r) { return a < r.connection_bytes; });
        return after == m_records.begin() ? 0 : std::prev(after)->image_bytes;
    }

private:
    struct Record {
        uint64_t connection_bytes;
        qint64 image_bytes;
    };
    std::vector<Record> m_records;
};

// Waits until the device's TCP has acknowledged `sent` bytes of the connection (true), for
// as long as it acknowledges more within each `stall_ms`; false when it stalls, when the
// connection can acknowledge no more (reset, timed out), when the system cannot tell, and
// on a stop. *acknowledged is how far it got. The device's end or reset wakes the wait at
// once; so does a stop, which shuts the connection down.
bool wait_acknowledged(int fd, uint64_t sent, int stall_ms, const OtaSessionControl &control,
                       uint64_t *acknowledged)
{
    *acknowledged = 0;
    QElapsedTimer since_progress;
    since_progress.start();
    uint64_t before = 0;
    int look_ms = first_look_ms;
    // What the device sends now (its close alert, its end) only wakes the wait: once it
    // has ended its side, or the connection is broken, readiness would stay and spin it.
    bool watch_device = true;
    for (;;) {
        bool open = false;
        if (socket_acknowledged(fd, acknowledged, &open) != 0)
            return false;
        if (*acknowledged >= sent)
            return true;
        if (control.interrupted() || !open)
            return false;
        if (*acknowledged > before) {
            before = *acknowledged;
            since_progress.restart();
        }
        const qint64 left = stall_ms - since_progress.elapsed();
        if (left <= 0)
            return false;
        const int wait_ms = int(qMin<qint64>(left, look_ms));
        look_ms = qMin(look_ms * 2, longest_look_ms);
        if (!watch_device) {
            QThread::msleep(ulong(wait_ms));
            continue;
        }
        const int ready = socket_wait(fd, SOCKET_READABLE, wait_ms);
        if (ready > 0 && (ready & SOCKET_BROKEN)) {
            watch_device = false;
        } else if (ready > 0) {
            // Nothing the device says now matters; taken off so that its end can be seen.
            char scrap[4096];
            const int n = socket_receive(fd, scrap, sizeof scrap);
            if (n == 0 || (n < 0 && !socket_would_block()))
                watch_device = false;
        }
    }
}

} // namespace

void OtaSessionControl::interrupt()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_interrupted = true;
    if (m_fd >= 0)
        socket_shutdown(m_fd);
}

bool OtaSessionControl::interrupted() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_interrupted;
}

void OtaSessionControl::attach(int fd)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_fd = fd;
}

void OtaSessionControl::release()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_fd = -1;
}

QOtaClient::QOtaClient(sock_t socket_descriptor, QObject *parent)
    : QObject(parent), m_descriptor(-1), m_control(std::make_shared<OtaSessionControl>())
{
    if (socket_descriptor >= 0) {
        // TLS runs on the descriptor directly. It is non-blocking so that every wait has a
        // time limit.
        socket_set_blocking(socket_descriptor, false);
        m_descriptor = socket_descriptor;
        m_control->attach(socket_descriptor);
    } else {
        emit error(QAbstractSocket::UnsupportedSocketOperationError);
    }
}

QOtaClient::~QOtaClient() { close_socket(); }

void QOtaClient::set_time_limits(const OtaLimits &limits) { m_limits = limits; }

void QOtaClient::set_session_id(quint64 session_id) { m_session_id = session_id; }

void QOtaClient::close_socket()
{
    if (m_descriptor < 0)
        return;
    m_control->release();
    socket_close(m_descriptor);
    m_descriptor = -1;
}

void QOtaClient::on_ota_start(void *ssl, QString f_last_modified, QString file, QString user,
                              const QByteArray &pass, sock_t sock_client, void *firmware, int len)
{
    const QByteArray date = current_gmt_date().toLatin1();
    const QByteArray last_modified = f_last_modified.toLatin1();
    emit do_ota_start_ack(sock_client, 0);

    SSL *connection = static_cast<SSL *>(ssl);
    bool may_alert = false;
    OtaDelivery delivery;
    const int result = serve(connection, date, last_modified, file, user, pass, sock_client,
                             static_cast<const char *>(firmware), len, &may_alert, &delivery);
    if (result != OTA_RESULT_OK && m_control->interrupted())
        delivery.end = OtaDelivery::End::stopped;
    emit do_ota_stop_ack(sock_client, result, m_session_id, delivery);

    if (connection) {
        // A session that ends early sends one close alert, not waited for. OpenSSL forbids
        // it after a fatal error and before the handshake has finished.
        if (may_alert)
            SSL_shutdown(connection);
        ERR_clear_error();
        SSL_free(connection);
    }
    close_socket();
    // OpenSSL's per-thread state (random generators, error queue) stays for the thread's
    // next session: made again for each one, it cost every connection a generator's
    // seeding, and held the session's place for that long after its device had gone. The
    // thread frees it before it ends (OtaSessionThreads).
    emit finished();
}

int QOtaClient::serve(SSL *ssl, const QByteArray &date, const QByteArray &last_modified, const QString &file,
                      const QString &user, const QByteArray &pass, sock_t sock_client, const char *firmware,
                      int len, bool *may_alert, OtaDelivery *delivery)
{
    delivery->acknowledged = 0;
    delivery->end = OtaDelivery::End::no_handshake;
    // No connection object (no TLS context) or no descriptor: nothing to speak TLS with.
    if (!ssl || m_descriptor < 0 || !ssl_attach_socket(ssl, m_descriptor))
        return OTA_RESULT_HANDSHAKE;

    TlsStep step(ssl, m_descriptor, *m_control);
    if (step.run([&] { return SSL_accept(ssl); }, m_limits.handshake_ms, m_gate.get()) <= 0)
        return OTA_RESULT_HANDSHAKE;
    // The device's last handshake flight is unanswered by data (the server sends no session
    // tickets), so its acknowledgement would wait for the delayed-ACK timer, and a device
    // whose stack holds its request back until then (Nagle's rule) loses 40 ms. Acknowledge
    // it now.
    socket_ack_now(m_descriptor);

    // One read is the whole request: devices send it in one piece, and a request split
    // over several records is judged without its later part.
    char buffer[request_buffer_size] = {};
    const int got = step.run([&] { return SSL_read(ssl, buffer, sizeof buffer); }, m_limits.request_ms);
    const bool accepted = check_request(buffer, got > 0 ? got : 0, file, user, pass);
    OPENSSL_cleanse(buffer, sizeof buffer);
    *may_alert = !step.fatal();
    if (!accepted) {
        delivery->end = OtaDelivery::End::refused;
        return OTA_RESULT_REFUSED;
    }
    delivery->end = OtaDelivery::End::write_failed;
    // Every byte TLS puts on the connection passes this stream, handshake included.
    BIO *const stream = SSL_get_wbio(ssl);
    SentRecords sent;

    int header_len =
        snprintf(buffer, sizeof buffer, response_format, date.constData(), len, last_modified.constData());
    header_len = qBound(0, header_len, int(sizeof buffer) - 1);
    const int header_sent =
        step.run([&] { return SSL_write(ssl, buffer, header_len); }, m_limits.write_stall_ms);
    *may_alert = !step.fatal();
    // Without its header the image would mean nothing to the device: that is a failed
    // download even when the image is empty.
    if (header_sent <= 0 || len < 0)
        return OTA_RESULT_WRITE_FAILED;

    // The image is written straight from the shared buffer. Progress is 100 x completed
    // pieces / pieces, reported once per value: each value a piece-by-piece count would
    // reach, in order, without its repeats (a 1 MiB image: 101 reports, not 256).
    const int pieces = int((qint64(len) + progress_piece_size - 1) / progress_piece_size);
    int remaining = len;
    int pieces_done = 0;
    int reported = -1;
    const char *position = firmware;
    while (remaining > 0) {
        const int n = qMin(remaining, write_size);
        const int written = step.run([&] { return SSL_write(ssl, position, n); }, m_limits.write_stall_ms);
        if (written <= 0)
            break;
        position += written;
        remaining -= written;
        sent.add(BIO_number_written(stream), position - firmware);
        const int now_done = remaining == 0 ? pieces : int((position - firmware) / progress_piece_size);
        for (; pieces_done < now_done; ++pieces_done) {
            const int procent = int(qint64(100) * (pieces_done + 1) / pieces);
            if (procent != reported) {
                reported = procent;
                emit do_procent(sock_client, procent);
            }
        }
    }
    uint64_t bytes = 0;
    bool open = false;
    if (remaining > 0) {
        *may_alert = !step.fatal();
        if (socket_acknowledged(m_descriptor, &bytes, &open) == 0)
            delivery->acknowledged = sent.image_bytes_within(bytes);
        return OTA_RESULT_WRITE_FAILED;
    }

    // Written is not received: the last records may still be in this host's send queue,
    // megabytes of it, when the device drops off. The close alert goes first, so that a
    // device reading up to it is done at once, then the session waits for the device's
    // TCP to acknowledge the image, header and handshake before it. Not the alert: a device
    // that closes as soon as it has Content-Length bytes answers an alert that arrives
    // after its close with a reset, and has the whole image all the same.
    // Nor does an alert that cannot be sent (that device has reset already) say anything
    // of the image.
    const uint64_t image_end = BIO_number_written(stream);
    step.run(
        [&] {
            const int r = SSL_shutdown(ssl);
            return r >= 0 ? 1 : r;
        },
        m_limits.write_stall_ms);
    *may_alert = false; // sent, or impossible now
    const bool received =
        wait_acknowledged(m_descriptor, image_end, m_limits.write_stall_ms, *m_control, &bytes);
    delivery->acknowledged = sent.image_bytes_within(bytes);
    if (!received) {
        delivery->end = OtaDelivery::End::not_acknowledged;
        return OTA_RESULT_WRITE_FAILED;
    }
    delivery->end = OtaDelivery::End::delivered;
    return OTA_RESULT_OK;
}
