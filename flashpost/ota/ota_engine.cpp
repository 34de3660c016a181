#include "ota_engine.h"

#include "platform.h"

#include "firmware.h"
#include "ota_admission.h"
#include "ota_gate.h"
#include "ota_request.h"
#include "ota_threads.h"
#include "ota_tls.h"
#include "qotaclient.h"
#include "qotaserver.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QThread>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>

namespace {

// The engine speaks the window's texts, so they belong to the window's translation
// context (and the translation tools find them there).
struct WindowText {
    Q_DECLARE_TR_FUNCTIONS(Widget)
};

// Room for the TLS handshake and the session loop, with a margin for sanitizer builds.
constexpr uint session_stack_size = 512 * 1024;
// How long a session thread waits for the next session before it ends: long enough to
// carry a busy server from one connection to the next, short enough that an idle one soon
// holds no thread.
constexpr int idle_thread_ms = 2000;
// From this many running sessions on, handshakes take turns (OtaHandshakeGate).
constexpr int crowd_sessions = 128;
// How long accepting pauses after a system limit was reached: long enough that a busy
// loop of failing accepts cannot take a processor, short enough that a device retrying
// its connection hardly notices.
constexpr int accept_retry_ms = 500;
// Refused connections are said at most this often.
constexpr int refused_line_ms = 1000;

// Listening on every address: the URLs then name the host's adapters.
bool all_addresses(const QHostAddress &address)
{
    return address == QHostAddress::Any || address == QHostAddress::AnyIPv4 ||
           address == QHostAddress::AnyIPv6;
}

// The URL lines for a start: one per adapter, or the one address listened on.
QString urls_for(const QList<AdapterAddress> &adapters, const QHostAddress &address, int port,
                 const QString &file)
{
    if (all_addresses(address))
        return ota_upgrade_urls(adapters, port, file);
    return ota_upgrade_urls({AdapterAddress{QString(), address.toIPv4Address(), 0}}, port, file);
}

} // namespace

OtaEngine::OtaEngine(QObject *parent)
    : QObject(parent), m_threads(std::make_unique<OtaSessionThreads>(session_stack_size, idle_thread_ms)),
      // One turn per processor: more at once would only share them.
      m_gate(std::make_shared<OtaHandshakeGate>(QThread::idealThreadCount())),
      m_admission(std::make_shared<OtaAdmission>())
{
    // Sessions report by queued signals that carry their descriptor.
    register_sock_t_metatype();
    set_limits(m_limits);
    m_accept_retry.setSingleShot(true);
    m_accept_retry.setInterval(accept_retry_ms);
    connect(&m_accept_retry, &QTimer::timeout, this, [this] {
        if (m_server)
            m_server->resumeAccepting();
    });
    m_refused_line.setSingleShot(true);
    // A coarse timer may fire up to 5% early, and say refusals sooner than once a second.
    m_refused_line.setTimerType(Qt::PreciseTimer);
    connect(&m_refused_line, &QTimer::timeout, this, &OtaEngine::say_refused);
}

OtaEngine::~OtaEngine()
{
    // Sessions read the image and hold connection objects made from the context, so they
    // end (and their threads are waited for) before either goes.
    end_sessions_and_wait();
    close_server();
    free_image();
    release_context();
}

// ---- configuration

bool OtaEngine::new_context()
{
    release_context();
    init_openssl();
    m_ctx = create_context();
    if (!m_ctx)
        log(QStringLiteral("Create TLS Context Fail"));
    return m_ctx != nullptr;
}

int OtaEngine::load_settings(const QString &path)
{
    m_settings_result = read_settings(path);
    return m_settings_result;
}

int OtaEngine::read_settings(const QString &path)
{
    // The context is made before the file is looked at: without one nothing could be
    // served whatever the file says.
    if (!new_context())
        return SETTINGS_NO_CONTEXT;

    m_bad_entry.clear();
    m_settings_path = path.isEmpty() ? ota_settings_locate() : path;
    auto missing = [&](const QString &looked_for) {
        log(WindowText::tr("No OTA settings file (looked for %1). Devices cannot be served until one "
                           "is made with: gxtool creds")
                .arg(looked_for));
        return SETTINGS_MISSING;
    };
    if (m_settings_path.isEmpty())
        return missing(ota_settings_candidates().join(QStringLiteral(", ")));
    auto damaged = [&](const QString &entry) {
        m_bad_entry = entry;
        log(WindowText::tr("OTA settings file %1: entry %2 is missing or damaged. Make the file again "
                           "with: gxtool creds")
                .arg(m_settings_path, entry));
        return SETTINGS_DAMAGED;
    };
    OtaSettings settings;
    QString bad_entry;
    const int status = ota_settings_read(m_settings_path, &settings, &bad_entry);
    if (status == OTA_SETTINGS_BAD_ENTRY)
        return damaged(bad_entry);
    if (status == OTA_SETTINGS_MISSING)
        return missing(m_settings_path);
    if (status != OTA_SETTINGS_OK) {
        log(WindowText::tr("OTA settings file %1 cannot be read. Make it again with: gxtool creds")
                .arg(m_settings_path));
        return SETTINGS_UNREADABLE;
    }
    if (!ota_settings_private(m_settings_path))
        log(WindowText::tr("OTA settings file %1 can be read by other users; restrict it with: chmod 600 %1")
                .arg(m_settings_path));

    OtaCredentials credentials;
    const int opened = ota_credentials_open(settings, &credentials, &bad_entry);
    settings.cred_key.clear();
    if (opened != OTA_SETTINGS_OK)
        return damaged(bad_entry);
    set_limits(settings.limits);
    // The floor goes on before the certificate and key, so they are checked at the level
    // that will be in force.
    ota_apply_tls_floor(m_ctx, settings, &m_tls_note);
    switch (use_credentials(credentials)) {
    case TLS_CONFIGURED: return SETTINGS_OK;
    case TLS_CERTIFICATE_UNUSABLE: return damaged(QStringLiteral("credentials/certificate"));
    case TLS_KEY_UNUSABLE: return damaged(QStringLiteral("credentials/private_key"));
    default:
        log(WindowText::tr("OTA settings file %1: the private key does not belong to the certificate. Make "
                           "the file again with: gxtool creds")
                .arg(m_settings_path));
        return SETTINGS_KEY_MISMATCH;
    }
}

int OtaEngine::use_credentials(const OtaCredentials &credentials)
{
    const int configured =
        configure_context(m_ctx, reinterpret_cast<const unsigned char *>(credentials.certificate.constData()),
                          credentials.certificate.size(),
                          reinterpret_cast<const unsigned char *>(credentials.private_key.constData()),
                          credentials.private_key.size());
    // A context without its certificate would only fail every handshake.
    if (configured != TLS_CONFIGURED) {
        release_context();
        return configured;
    }
    m_user = QString::fromUtf8(credentials.user);
    m_pass =
        std::make_shared<const SecretBytes>(credentials.password.constData(), credentials.password.size());
    return configured;
}

int OtaEngine::set_credentials(const OtaCredentials &credentials, const OtaLimits &limits)
{
    if (!new_context())
        return SETTINGS_NO_CONTEXT;
    set_limits(limits);
    m_settings_result = use_credentials(credentials) == TLS_CONFIGURED ? SETTINGS_OK : SETTINGS_DAMAGED;
    return m_settings_result;
}

void OtaEngine::set_limits(const OtaLimits &limits)
{
    m_limits = limits;
    m_admission->set_caps(limits.max_sessions, limits.max_sessions_per_address);
}

void OtaEngine::release_context()
{
    m_tls_note.clear();
    // Connection objects made from the context keep their own reference to it, so a
    // session still running would be safe; the engine only swaps contexts while stopped.
    if (m_ctx) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    m_user.clear();
    m_pass.reset();
}

// ---- the image

int OtaEngine::load_container(const QString &path)
{
    if (!m_sessions.isEmpty())
        return -1;
    if (path.isEmpty()) {
        log(WindowText::tr("please input firmware path!"));
        return FW_ERR_NO_PATH;
    }
    // Every load reads the file again, so a container rebuilt on disk is picked up.
    free_image();
    const FirmwareImage loaded = firmware_open(path.toLocal8Bit().constData());
    m_container_result = loaded.result();
    if (!loaded.ok()) {
        log(WindowText::tr("firmware load fail=%1").arg(m_container_result));
        return m_container_result;
    }
    m_image = QByteArray(reinterpret_cast<const char *>(loaded.image()), loaded.image_size());
    m_image_loaded = true;
    log(WindowText::tr("firmware load success!"));
    return FW_OK;
}

void OtaEngine::free_image()
{
    m_image.clear();
    m_image_loaded = false;
}

// ---- serving

int OtaEngine::start(const QString &container_path, int port, const QHostAddress &address)
{
    if (running())
        return START_RUNNING;
    if (!settings_usable())
        return START_SETTINGS;
    const QString last_modified = file_gmt_date(container_path);
    if (load_container(container_path) != FW_OK)
        return START_CONTAINER;
    if (all_addresses(address) && m_adapters.isEmpty()) {
        log(QStringLiteral("error Computer No Ethernet/WiFi Adapter!"));
        return START_NO_ADAPTER;
    }
    const int result = listen_and_serve(port, address);
    if (result != START_OK) {
        // Nothing will serve the image.
        free_image();
        return result;
    }
    m_last_modified = last_modified;
    m_file_name = ota_served_file_name(container_path);
    m_urls = urls_for(m_adapters, address, port, m_file_name);
    set_state(State::Serving);
    return START_OK;
}

int OtaEngine::start_image(const QByteArray &image, const QString &file_name, const QString &last_modified,
                           int port, const QHostAddress &address)
{
    if (running())
        return START_RUNNING;
    if (!settings_usable())
        return START_SETTINGS;
    const int result = listen_and_serve(port, address);
    if (result != START_OK)
        return result;
    m_image = image;
    m_image_loaded = true;
    m_last_modified = last_modified;
    m_file_name = file_name;
    m_urls = urls_for(m_adapters, address, port, m_file_name);
    set_state(State::Serving);
    return START_OK;
}

int OtaEngine::listen_and_serve(int port, const QHostAddress &address)
{
    m_listen_error.clear();
    // Port 0 would make the system pick a port the URLs do not show, and a number above
    // 65535 would be cut to another port: neither can reach a device, so say so.
    if (port < 1 || port > 65535) {
        log(WindowText::tr("Cannot listen on port %1: choose a port from 1 to 65535").arg(port));
        return START_BAD_PORT;
    }
    auto *server = new QOtaServer;
    if (!server->listen(address, quint16(port))) {
        m_listen_error = server->errorString();
        log(WindowText::tr("Cannot listen on port %1: %2").arg(port).arg(m_listen_error));
        delete server;
        return START_LISTEN;
    }
    // Qt listens with a queue of 50: hundreds of devices starting at once would wait out
    // their connection retries (or give up) while the queue is full.
    socket_listen_queue_max(intptr_t(server->socketDescriptor()));
    m_server = server;
    connect(m_server, &QOtaServer::do_new_client, this, &OtaEngine::on_new_client);
    connect(m_server, &QTcpServer::acceptError, this, &OtaEngine::on_accept_error);
    if (!m_tls_note.isEmpty())
        log(m_tls_note);
    return START_OK;
}

bool OtaEngine::stop()
{
    if (m_state != State::Serving || !m_sessions.isEmpty())
        return false;
    close_server();
    free_image();
    set_state(State::Stopped);
    return true;
}

void OtaEngine::stop_accepting()
{
    if (m_state != State::Serving)
        return;
    close_server();
    if (m_sessions.isEmpty()) {
        free_image();
        set_state(State::Stopped);
    } else {
        set_state(State::Draining);
    }
}

void OtaEngine::end_sessions()
{
    for (const Session &s : qAsConst(m_sessions))
        if (s.control)
            s.control->interrupt();
}

void OtaEngine::end_sessions_and_wait()
{
    end_sessions();
    // Also sessions whose stop report has already arrived: they may still be closing their
    // connection.
    m_threads->wait_for_done();
    if (!m_sessions.isEmpty()) {
        m_sessions.clear();
        emit sessions_changed(0);
    }
    if (m_state == State::Draining) {
        free_image();
        set_state(State::Stopped);
    }
}

void OtaEngine::close_server()
{
    m_accept_retry.stop();
    m_accept_trouble = false;
    m_accept_failures = 0;
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}

void OtaEngine::set_state(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit state_changed(state);
}

QOtaClient *OtaEngine::session(sock_t socket_descriptor) const
{
    return m_sessions.value(socket_descriptor).client;
}

quint16 OtaEngine::port() const { return m_server ? m_server->serverPort() : 0; }

int OtaEngine::thread_count() const { return m_threads->thread_count(); }

void OtaEngine::set_thread_starter(std::function<bool(QThread &)> starter)
{
    m_threads->set_thread_starter(std::move(starter));
}

bool OtaEngine::settings_usable()
{
    // A missing file keeps the window's old way: it serves, and says at start-up that
    // handshakes will fail. A file that is there but damaged is a mistake to mend first.
    if (m_settings_result != SETTINGS_DAMAGED && m_settings_result != SETTINGS_UNREADABLE &&
        m_settings_result != SETTINGS_KEY_MISMATCH)
        return true;
    if (m_settings_path.isEmpty()) // credentials given in hand, not from a file
        log(QStringLiteral("Cannot start: the certificate and private key cannot be used"));
    else
        log(WindowText::tr(
                "Cannot start: the OTA settings file %1 is damaged. Make it again with: gxtool creds")
                .arg(m_settings_path));
    return false;
}

// ---- limits reached

void OtaEngine::on_accept_error()
{
    if (!m_server)
        return;
    // QTcpServer stops accepting after any failed accept but "try again". A connection the
    // peer reset before it was accepted is only that one gone: carry on at once. Anything
    // else (no descriptors, no memory) is the system's limit: wait a moment, then try again.
    if (m_server->serverError() == QAbstractSocket::NetworkError) {
        m_server->resumeAccepting();
        return;
    }
    pause_accepting(m_server->errorString());
}

void OtaEngine::pause_accepting(const QString &reason)
{
    ++m_accept_failures;
    if (m_server)
        m_server->pauseAccepting();
    if (!m_accept_retry.isActive())
        m_accept_retry.start();
    if (m_accept_trouble)
        return;
    m_accept_trouble = true;
    log(WindowText::tr("Not accepting connections for a moment: %1. Trying again every %2 ms")
            .arg(reason)
            .arg(accept_retry_ms));
}

void OtaEngine::refuse(sock_t socket_descriptor)
{
    // Closed before it costs a thread, a handshake or a byte sent.
    socket_close(socket_descriptor);
    ++m_refused_total;
    ++m_refused_unsaid;
    if (!m_refused_said.isValid() || m_refused_said.elapsed() >= refused_line_ms)
        say_refused();
    else if (!m_refused_line.isActive())
        m_refused_line.start(int(refused_line_ms - m_refused_said.elapsed()));
}

void OtaEngine::say_refused()
{
    if (m_refused_unsaid == 0)
        return;
    log(WindowText::tr("Refused %1 connection(s) beyond the session caps (%2 at once, %3 from one address)")
            .arg(m_refused_unsaid)
            .arg(m_limits.max_sessions)
            .arg(m_limits.max_sessions_per_address));
    m_refused_unsaid = 0;
    m_refused_said.start();
}

// ---- sessions

void OtaEngine::on_new_client(sock_t socket_descriptor)
{
    // Qt goes on accepting what is already queued after a pause; while paused for a system
    // limit, those are closed unserved, as part of the same trouble.
    if (m_accept_retry.isActive()) {
        socket_close(socket_descriptor);
        ++m_accept_failures;
        return;
    }
    const QByteArray peer = OtaAdmission::address_key(socket_descriptor);
    if (!m_admission->enter(peer)) {
        refuse(socket_descriptor);
        return;
    }

    // A child of the engine, so that a session whose deletion is still pending when the
    // engine goes is deleted with it.
    auto *client = new QOtaClient(socket_descriptor, this);
    client->set_time_limits(m_limits);
    // Handshakes take turns only in a crowd. With fewer sessions their buffers are a few
    // MiB, and queueing would cost the handshakes' time: every hand-over of a turn waits
    // for a thread to be woken.
    if (m_sessions.size() >= crowd_sessions)
        client->set_handshake_gate(m_gate);
    client->set_session_id(++m_last_session_id);
    m_sessions.insert(socket_descriptor, Session{client, client->control(), client->session_id()});
    emit sessions_changed(m_sessions.size());

    // The session lives in this thread and runs in a session thread: its reports cross to
    // this thread as queued calls.
    connect(client, &QOtaClient::do_ota_start_ack, this, &OtaEngine::on_ota_start_ack);
    connect(client, &QOtaClient::do_ota_stop_ack, this, &OtaEngine::on_ota_stop_ack);
    connect(client, &QOtaClient::do_ota_unknown_msg, this, &OtaEngine::on_client_unknown_msg);
    // A download makes a hundred progress reports, and each one crossing to this thread
    // costs an event and a lock every session shares; without a view showing progress
    // (gxtool serve) they are not sent at all.
    if (isSignalConnected(QMetaMethod::fromSignal(&OtaEngine::session_progress)))
        connect(client, &QOtaClient::do_procent, this, &OtaEngine::on_ota_procent);

    SSL_CTX *const ctx = m_ctx;
    const QString last_modified = m_last_modified, file = m_file_name, user = m_user;
    const std::shared_ptr<const SecretBytes> pass = m_pass;
    char *const image = const_cast<char *>(m_image.constData());
    const int len = m_image.size();
    const std::shared_ptr<OtaAdmission> admission = m_admission;
    const bool started = m_threads->start(
        [=] {
            // The connection object is made in the session's thread, which also frees it:
            // the memory allocator then keeps both in that thread's arena, and this thread
            // (which accepts every connection) is spared the work.
            SSL *const ssl = ctx ? SSL_new(ctx) : nullptr;
            client->on_ota_start(ssl, last_modified, file, user, pass ? pass->view() : QByteArray(),
                                 socket_descriptor, image, len);
            // Deleted in the engine's thread, after the reports it has queued there.
            client->deleteLater();
        },
        // The descriptor is closed and the thread free for the next session.
        [admission, peer] { admission->leave(peer); });
    if (started) {
        // A session runs again: whatever stopped the accepting before is over. Not at the
        // accept itself: while threads are short, accepts succeed and starts still fail.
        if (m_accept_trouble) {
            log(WindowText::tr("Accepting connections again after %1 failure(s)").arg(m_accept_failures));
            m_accept_trouble = false;
            m_accept_failures = 0;
        }
        return;
    }
    // No thread: the session ends here, as one whose handshake never came, and its place,
    // descriptor and entry go at once. The system is short of threads for a moment, so
    // accepting pauses too.
    const quint64 id = client->session_id();
    delete client;
    m_admission->leave(peer);
    on_ota_start_ack(socket_descriptor, OTA_RESULT_HANDSHAKE);
    on_ota_stop_ack(socket_descriptor, OTA_RESULT_HANDSHAKE, id,
                    OtaDelivery{OtaDelivery::End::no_handshake, 0});
    pause_accepting(WindowText::tr("no thread could be started for a session"));
}

void OtaEngine::on_ota_start_ack(sock_t socket_descriptor, int result)
{
    QString text = WindowText::tr("Client:%1 Started Success!").arg(socket_descriptor);
    if (result != 0)
        text = WindowText::tr("Client:%1 Started Fail! %2").arg(socket_descriptor).arg(result);
    emit session_started(socket_descriptor, result);
    log(text);
}

void OtaEngine::on_ota_stop_ack(sock_t socket_descriptor, int result, quint64 session_id,
                                const OtaDelivery &delivery)
{
    if (result == 0)
        log(WindowText::tr("Client:%1 Finished success!").arg(socket_descriptor));
    else
        log(WindowText::tr("Client:%1 Finished fail! %2").arg(socket_descriptor).arg(result));

    // A descriptor number is reused as soon as a session has closed its connection, which
    // can be before this report arrives, and a new session object can take the address of
    // one that has deleted itself; the entry may then already belong to the next session
    // and must stay. Only the identity tells them apart.
    auto it = m_sessions.find(socket_descriptor);
    if (it != m_sessions.end() && it->id == session_id)
        m_sessions.erase(it);
    emit sessions_changed(m_sessions.size());
    emit session_ended(socket_descriptor, result, session_id, delivery);
    if (result == OTA_RESULT_REFUSED)
        emit session_refused(socket_descriptor, session_id);
    if (m_state == State::Draining && m_sessions.isEmpty()) {
        free_image();
        set_state(State::Stopped);
    }
}

void OtaEngine::on_ota_procent(sock_t socket_descriptor, int procent)
{
    emit session_progress(socket_descriptor, procent);
}

void OtaEngine::on_client_unknown_msg(sock_t socket_descriptor, QString msg)
{
    log(WindowText::tr("Client:%1 msg:").arg(socket_descriptor) + msg);
    emit session_message(socket_descriptor, msg);
}
