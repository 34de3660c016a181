// The OTA Upgrade tab: Start/Stop, one session and thread per accepted connection, the
// sessions' reports as log lines and progress, and the TLS credentials they use.
#include "widget.h"

#include "ota_request.h"
#include "ota_settings.h"
#include "ota_tls.h"
#include "ui_widget.h"

#include <QHostAddress>
#include <QThread>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const QString ota_tag = QStringLiteral("OTA");
// Session threads are found by this name when the window must wait for them.
const QString session_thread_name = QStringLiteral("ota_session");

// A deciphered value in a heap buffer of its length rounded up to 16, as the TLS set-up
// keeps it; null when no memory.
unsigned char *pem_buffer(const QByteArray &value)
{
    const size_t rounded = (size_t(value.size()) + 15) / 16 * 16;
    unsigned char *p = static_cast<unsigned char *>(calloc(rounded ? rounded : 16, 1));
    if (p)
        memcpy(p, value.constData(), size_t(value.size()));
    return p;
}

void wipe(QByteArray &value)
{
    OPENSSL_cleanse(value.data(), size_t(value.size()));
    value.clear();
}

void free_secret(unsigned char *&buffer, int &len)
{
    if (buffer) {
        OPENSSL_cleanse(buffer, (size_t(len) + 15) / 16 * 16);
        free(buffer);
    }
    buffer = nullptr;
    len = 0;
}

} // namespace

void Widget::on_pushButton_ota_start_clicked()
{
    if (m_ota_running)
        stop_ota();
    else
        start_ota();
}

void Widget::start_ota()
{
    const int port = ota_port_from_text(ui->lineEdit_ota_port->text());
    const QString path = ui->lineEdit_ota_gxf->text();
    const QByteArray last_modified = file_gmt_date(path).toLocal8Bit();
    if (load_ota_firmware() != 0)
        return;
    if (m_adapters.isEmpty()) {
        log_message(ota_tag, QStringLiteral("error Computer No Ethernet/WiFi Adapter!"));
        return;
    }

    // Port 0 would make the system pick a port the URLs do not show, and a number above
    // 65535 would be cut to another port: neither can reach a device, so say so.
    std::unique_ptr<QOtaServer> server;
    if (port < 1 || port > 65535) {
        log_message(ota_tag, tr("Cannot listen on port %1: choose a port from 1 to 65535").arg(port));
    } else {
        server.reset(new QOtaServer);
        if (!server->listen(QHostAddress::Any, quint16(port))) {
            log_message(ota_tag, tr("Cannot listen on port %1: %2").arg(port).arg(server->errorString()));
            server.reset();
        }
    }
    if (!server) {
        // Nothing will serve the image, and URLs would send devices to a closed port.
        free_ota_firmware();
        return;
    }

    m_ota_server = server.release();
    connect(m_ota_server, &QOtaServer::do_new_client, this, &Widget::on_new_client);
    m_ota_last_modified = last_modified;
    m_ota_file_name = ota_served_file_name(path);
    m_ota_urls = ota_upgrade_urls(m_adapters, port, m_ota_file_name);
    ui->label_ota_url->setText(m_ota_urls);
    ui->progressBar->setValue(0);
    ui->pushButton_ota_start->setText(QStringLiteral("Stop"));
    m_ota_running = true;
}

void Widget::stop_ota()
{
    if (!m_ota_sessions.isEmpty())
        return;
    if (m_ota_server) {
        m_ota_server->close();
        delete m_ota_server;
        m_ota_server = nullptr;
    }
    free_ota_firmware();
    ui->progressBar->setValue(0);
    ui->pushButton_ota_start->setText(QStringLiteral("Start"));
    m_ota_running = false;
}

void Widget::on_new_client(sock_t socket_descriptor)
{
    auto *client = new QOtaClient(socket_descriptor);
    client->set_time_limits(m_ota_limits);
    auto *thread = new QThread(this);
    thread->setObjectName(session_thread_name);
    client->set_session_id(++m_ota_last_session_id);
    m_ota_sessions.insert(socket_descriptor,
                          OtaSessionEntry{client, thread, client->control(), client->session_id()});
    ui->pushButton_ota_start->setEnabled(false);

    connect(client, &QOtaClient::do_procent, this, &Widget::on_ota_procent);
    connect(client, &QOtaClient::do_ota_start_ack, this, &Widget::on_ota_start_ack);
    connect(client, &QOtaClient::do_ota_stop_ack, this, &Widget::on_ota_stop_ack);
    connect(client, &QOtaClient::do_ota_unknown_msg, this, &Widget::on_client_unknown_msg);
    // Direct, so the thread can end while this thread is blocked waiting for it (window
    // closing); quit() is safe from any thread.
    connect(client, &QOtaClient::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(client, &QOtaClient::finished, client, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    client->moveToThread(thread);

    SSL *ssl = m_ssl_ctx ? SSL_new(m_ssl_ctx) : nullptr;
    // The start request is queued before the thread runs, so it is the first thing the
    // thread's event loop does: the socket object that owns the descriptor then never gets
    // a chance to read the client's first bytes, which belong to the TLS handshake.
    const QMetaObject::Connection start =
        connect(this, &Widget::do_ota_start, client, &QOtaClient::on_ota_start, Qt::QueuedConnection);
    emit do_ota_start(ssl, QString::fromLocal8Bit(m_ota_last_modified.constData()), m_ota_file_name,
                      m_ota_user, m_ota_pass, socket_descriptor, m_ota_fw, m_ota_fw_len);
    disconnect(start);
    thread->start(QThread::InheritPriority);
}

void Widget::on_ota_start_ack(sock_t socket_descriptor, int result)
{
    QString text = tr("Client:%1 Started Success!").arg(socket_descriptor);
    ui->progressBar->setValue(0);
    if (result != 0)
        text = tr("Client:%1 Started Fail! %2").arg(socket_descriptor).arg(result);
    log_message(ota_tag, text);
}

void Widget::on_ota_stop_ack(sock_t socket_descriptor, int result, quint64 session_id)
{
    if (result == 0)
        log_message(ota_tag, tr("Client:%1 Finished success!").arg(socket_descriptor));
    else
        log_message(ota_tag, tr("Client:%1 Finished fail! %2").arg(socket_descriptor).arg(result));

    // A descriptor number is reused as soon as a session has closed its connection, which
    // can be before this report arrives, and a new session object can take the address of
    // one that has deleted itself; the entry may then already belong to the next session
    // and must stay. Only the identity tells them apart.
    auto it = m_ota_sessions.find(socket_descriptor);
    if (it != m_ota_sessions.end() && it->id == session_id)
        m_ota_sessions.erase(it);
    if (m_ota_sessions.isEmpty())
        ui->pushButton_ota_start->setEnabled(true);
}

void Widget::on_ota_procent(sock_t socket_descriptor, int procent)
{
    Q_UNUSED(socket_descriptor);
    ui->progressBar->setValue(procent);
}

void Widget::on_client_unknown_msg(sock_t socket_descriptor, QString msg)
{
    log_message(ota_tag, tr("Client:%1 msg:").arg(socket_descriptor) + msg);
}

void Widget::end_ota_sessions()
{
    for (const OtaSessionEntry &entry : qAsConst(m_ota_sessions))
        if (entry.control)
            entry.control->interrupt();
    // Also the threads of sessions whose stop report has already arrived: they may still
    // be closing their connection.
    const auto threads = findChildren<QThread *>(session_thread_name, Qt::FindDirectChildrenOnly);
    for (QThread *thread : threads)
        thread->wait();
    m_ota_sessions.clear();
}

void Widget::setup_tls()
{
    m_ssl_ctx = nullptr;
    init_openssl();
    m_ssl_ctx = create_context();
    if (!m_ssl_ctx) {
        log_message(ota_tag, QStringLiteral("Create TLS Context Fail"));
        return;
    }

    // Nothing secret is built in: the credential key and the four records come from the
    // settings file, made by gxtool creds.
    const QString path = ota_settings_locate();
    if (path.isEmpty()) {
        log_message(ota_tag, tr("No OTA settings file (looked for %1). Devices cannot be served "
                                "until one is made with: gxtool creds")
                                 .arg(ota_settings_candidates().join(QStringLiteral(", "))));
        return;
    }
    auto damaged = [&](const QString &entry) {
        log_message(ota_tag, tr("OTA settings file %1: entry %2 is missing or damaged. Make the "
                                "file again with: gxtool creds")
                                 .arg(path, entry));
    };
    OtaSettings settings;
    QString bad_entry;
    const int status = ota_settings_read(path, &settings, &bad_entry);
    if (status == OTA_SETTINGS_BAD_ENTRY)
        return damaged(bad_entry);
    if (status != OTA_SETTINGS_OK) {
        log_message(ota_tag, tr("OTA settings file %1 cannot be read. Make it again with: gxtool creds")
                                 .arg(path));
        return;
    }
    if (!ota_settings_private(path))
        log_message(ota_tag, tr("OTA settings file %1 can be read by other users; restrict it "
                                "with: chmod 600 %1")
                                 .arg(path));
    m_ota_limits = settings.limits;

    memcpy(m_cred_key, settings.cred_key.constData(), sizeof m_cred_key);
    wipe(settings.cred_key);
    aes_key_init(&m_ota_aes, m_cred_key);

    QByteArray cert;
    QByteArray key;
    if (credential_blob_open(settings.certificate, &m_ota_aes, &cert) != 0)
        return damaged(QStringLiteral("credentials/certificate"));
    if (credential_blob_open(settings.private_key, &m_ota_aes, &key) != 0) {
        wipe(cert);
        return damaged(QStringLiteral("credentials/private_key"));
    }
    m_tls_cert = pem_buffer(cert);
    m_tls_key = pem_buffer(key);
    m_tls_cert_len = m_tls_cert ? cert.size() : 0;
    m_tls_key_len = m_tls_key ? key.size() : 0;
    wipe(cert);
    wipe(key);
    configure_context(m_ssl_ctx, m_tls_cert, m_tls_cert_len, m_tls_key, m_tls_key_len);

    QByteArray user;
    QByteArray pass;
    const bool user_ok = credential_blob_open(settings.user, &m_ota_aes, &user) == 0;
    const bool pass_ok = user_ok && credential_blob_open(settings.password, &m_ota_aes, &pass) == 0;
    // Values end at their first zero byte, as the devices' side compares them.
    m_ota_user = user_ok ? QString::fromUtf8(user.constData(), int(strnlen(user.constData(), size_t(user.size())))) : QString();
    m_ota_pass = pass_ok ? QString::fromUtf8(pass.constData(), int(strnlen(pass.constData(), size_t(pass.size())))) : QString();
    wipe(user);
    wipe(pass);
    if (m_ota_user.isEmpty())
        return damaged(QStringLiteral("credentials/user"));
    if (m_ota_pass.isEmpty())
        return damaged(QStringLiteral("credentials/password"));
}

void Widget::release_tls()
{
    if (m_ssl_ctx) {
        SSL_CTX_free(m_ssl_ctx);
        m_ssl_ctx = nullptr;
    }
    free_secret(m_tls_cert, m_tls_cert_len);
    free_secret(m_tls_key, m_tls_key_len);
    OPENSSL_cleanse(m_cred_key, sizeof m_cred_key);
    m_ota_user.fill(QChar(0));
    m_ota_user.clear();
    m_ota_pass.fill(QChar(0));
    m_ota_pass.clear();
}
