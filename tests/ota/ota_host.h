// A server on 127.0.0.1 that runs one QOtaClient per connection in its own thread, wired
// as the window wires them, and records each session's reports in the order they came.
#pragma once

#include "ota_gate.h"
#include "qotaclient.h"
#include "qotaserver.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

class OtaHost : public QObject
{
    Q_OBJECT

public:
    struct Session {
        sock_t fd = -1;
        QStringList events; // "start 0", "procent 50", "stop -7", in arrival order
        qint64 started_ms = 0;
        qint64 stopped_ms = -1;
        std::shared_ptr<OtaSessionControl> control;
    };

    OtaHost(SSL_CTX *ctx, const QByteArray &image) : m_ctx(ctx), m_image(image)
    {
        connect(&m_server, &QOtaServer::do_new_client, this, &OtaHost::on_new_client);
        m_server.listen(QHostAddress::LocalHost, 0);
        m_clock.start();
    }
    ~OtaHost() override { end_all(); }

    quint16 port() const { return m_server.serverPort(); }

    QString file = QStringLiteral("firmware.gxf");
    QString user = QStringLiteral("device");
    QString pass = QStringLiteral("s3cret-pass-1234");
    QString last_modified = QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT");
    OtaLimits limits;
    bool give_no_ssl = false;
    int len_override = -2;                  // >= -1: report this length instead of the image's
    std::shared_ptr<OtaHandshakeGate> gate; // handed to every session when set
    // SO_SNDBUF of each accepted connection when > 0: a small, fixed one keeps the system
    // from hiding a slow reader behind megabytes of buffer.
    int send_buffer = 0;

    QList<Session> sessions;

    int stopped() const
    {
        int n = 0;
        for (const Session &s : sessions)
            n += s.stopped_ms >= 0;
        return n;
    }

    // Ends all sessions at once, as the window does when it closes.
    void end_all()
    {
        for (const Session &s : sessions)
            if (s.control)
                s.control->interrupt();
        for (QThread *t : findChildren<QThread *>())
            t->wait();
    }

private slots:
    void on_new_client(sock_t fd)
    {
        if (send_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        auto *client = new QOtaClient(fd);
        client->set_time_limits(limits);
        client->set_handshake_gate(gate);
        auto *thread = new QThread(this);
        const int index = sessions.size();
        Session s;
        s.fd = fd;
        s.started_ms = m_clock.elapsed();
        s.control = client->control();
        sessions << s;
        connect(client, &QOtaClient::do_ota_start_ack, this, [this, index](sock_t, int r) {
            sessions[index].events << QStringLiteral("start %1").arg(r);
        });
        connect(client, &QOtaClient::do_procent, this, [this, index](sock_t, int p) {
            sessions[index].events << QStringLiteral("procent %1").arg(p);
        });
        connect(client, &QOtaClient::do_ota_stop_ack, this, [this, index](sock_t, int r) {
            sessions[index].events << QStringLiteral("stop %1").arg(r);
            sessions[index].stopped_ms = m_clock.elapsed();
        });
        connect(client, &QOtaClient::finished, thread, &QThread::quit, Qt::DirectConnection);
        // As the engine's session threads do before they end: OpenSSL would free this
        // thread's state only in its exit handlers, after wait() has returned.
        connect(
            client, &QOtaClient::finished, thread, [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
        connect(client, &QOtaClient::finished, client, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        client->moveToThread(thread);
        SSL *ssl = give_no_ssl ? nullptr : SSL_new(m_ctx);
        const int len = len_override >= -1 ? len_override : m_image.size();
        // The password's bytes are copied into the queued call, where the engine lends a view.
        const bool invoked = QMetaObject::invokeMethod(
            client, "on_ota_start", Qt::QueuedConnection, Q_ARG(void *, ssl), Q_ARG(QString, last_modified),
            Q_ARG(QString, file), Q_ARG(QString, user), Q_ARG(QByteArray, pass.toUtf8()), Q_ARG(sock_t, fd),
            Q_ARG(void *, const_cast<char *>(m_image.constData())), Q_ARG(int, len));
        // A session that never starts would only show as a test waiting for its limit.
        if (!invoked)
            qFatal("QOtaClient::on_ota_start cannot be invoked with these arguments");
        thread->start();
    }

private:
    QOtaServer m_server;
    SSL_CTX *m_ctx;
    QByteArray m_image;
    QElapsedTimer m_clock;
};
