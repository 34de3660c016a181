// One OTA session: serves one accepted connection in a thread of its own. Handshake, one
// request, the 200 header and the image, the close alert, then the wait until the device's
// TCP has acknowledged the image, then close; every report carries the descriptor.
//
// The session owns the bare descriptor and closes it itself. A socket object would watch
// the descriptor from the event loop of whichever thread it lives in, and could read the
// device's first handshake bytes there before the session's TLS does.
#pragma once

#include "ota_types.h"

#include <QAbstractSocket>
#include <QObject>

#include <memory>
#include <mutex>

class OtaHandshakeGate;
struct ssl_st;

// Lets another thread end a session early (the window closing): interrupt() marks the
// session and shuts its connection down, which wakes any wait on it. The descriptor is
// only shut down while the session still owns it, so a number reused after the session
// closed its connection is never touched.
class OtaSessionControl
{
public:
    void interrupt();
    bool interrupted() const;

    // Session side: the descriptor it waits on, and its release just before closing it.
    void attach(int fd);
    void release();

private:
    mutable std::mutex m_lock;
    int m_fd = -1;
    bool m_interrupted = false;
};

class QOtaClient : public QObject
{
    Q_OBJECT

public:
    // Takes the accepted descriptor over: from here on the session closes it, whether it
    // runs or not.
    explicit QOtaClient(sock_t socket_descriptor, QObject *parent = nullptr);
    ~QOtaClient() override;

    // The two setters are called before the session is started (before it is moved to its
    // thread); the session only reads the values afterwards.
    void set_time_limits(const OtaLimits &limits);
    // Sessions sharing a gate take turns for the costly first handshake step; without
    // one (the default) the session does not wait for a turn.
    void set_handshake_gate(std::shared_ptr<OtaHandshakeGate> gate) { m_gate = std::move(gate); }
    std::shared_ptr<OtaSessionControl> control() const { return m_control; }
    // The owner's identity for this session, carried by its stop report. Neither the
    // descriptor (reused once the connection is closed) nor the object's address (reused
    // once the session has deleted itself) can tell a late report of an ended session
    // from a report of the session now holding them; an identity the owner never gives
    // out twice can. 0 until set.
    void set_session_id(quint64 session_id);
    quint64 session_id() const { return m_session_id; }

signals:
    void error(QAbstractSocket::SocketError socketError);
    void do_procent(sock_t socket_descriptor, int procent);
    // `result` is an OtaResult; OTA_RESULT_OK once the device's TCP has acknowledged the
    // whole image. `delivery` says how it ended and how much of the image the device
    // has; a report made by hand may leave it out. moc reads a default as a second signal
    // of three arguments, which it then cannot define, so only the compiler sees it.
#ifdef Q_MOC_RUN
    void do_ota_stop_ack(sock_t socket_descriptor, int result, quint64 session_id,
                         const OtaDelivery &delivery);
#else
    void do_ota_stop_ack(sock_t socket_descriptor, int result, quint64 session_id,
                         const OtaDelivery &delivery = OtaDelivery());
#endif
    void do_ota_start_ack(sock_t socket_descriptor, int result);
    void do_ota_unknown_msg(sock_t socket_descriptor, QString msg);
    void finished();

public slots:
    // Runs the whole session and returns once the connection is closed. `ssl` (an SSL*)
    // belongs to the session from the first line on, also when it is null. `firmware` is
    // read only and must outlive the session, as must the bytes of `pass` (the password,
    // lent by the SecretBytes that holds it, never copied).
    void on_ota_start(void *ssl, QString f_last_modified, QString file, QString user, const QByteArray &pass,
                      sock_t sock_client, void *firmware, int len);

private:
    int serve(ssl_st *ssl, const QByteArray &date, const QByteArray &last_modified, const QString &file,
              const QString &user, const QByteArray &pass, sock_t sock_client, const char *firmware, int len,
              bool *may_alert, OtaDelivery *delivery);
    void close_socket();

    sock_t m_descriptor; // -1 once closed, or when there was none to take over
    OtaLimits m_limits;
    std::shared_ptr<OtaSessionControl> m_control;
    std::shared_ptr<OtaHandshakeGate> m_gate;
    quint64 m_session_id = 0;
};
