// OtaEngine: OTA serving of one firmware image, for the window's OTA tab, gxtool serve and
// the benchmark alike. No widgets.
//
// It owns everything serving needs and the lifetimes between them: the TLS server context
// made from the settings file's credentials, the container's deciphered image, the
// listening server, and the bookkeeping of running sessions (one QOtaClient per accepted
// connection, each in a thread of its own while it runs). The image and the context go only once no session
// can read them: Stop is refused while sessions run, draining frees them after the last
// session has reported its end, and the destructor ends every session and waits for its
// thread first.
//
// Log lines are the OTA tab's own texts (translated in the window's context) and reach
// the views through message(); the structured reports carry the same events for views
// that show them otherwise (the progress bar, the Start/Stop button, a service's exit).
#pragma once

#include "adapters.h"
#include "ota_settings.h"
#include "ota_types.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class OtaAdmission;
class OtaHandshakeGate;
class QThread;
class OtaSessionControl;
class QOtaClient;
class QOtaServer;
class OtaSessionThreads;
struct ssl_ctx_st;

class OtaEngine : public QObject
{
    Q_OBJECT

public:
    // Stopped: nothing listens and no image is held. Serving: listening, with or without
    // sessions. Draining: no longer accepting; the sessions still running finish, and the
    // last one's end takes the engine to Stopped.
    enum class State { Stopped, Serving, Draining };
    Q_ENUM(State)

    // Result of load_settings.
    enum SettingsResult {
        SETTINGS_OK = 0,
        SETTINGS_NO_CONTEXT = 1,   // the TLS library gave no server context
        SETTINGS_MISSING = 2,      // no settings file where it is looked for
        SETTINGS_UNREADABLE = 3,   // the file cannot be read or parsed
        SETTINGS_DAMAGED = 4,      // an entry is missing or does not decode (settings_bad_entry())
        SETTINGS_KEY_MISMATCH = 5, // the private key does not belong to the certificate
    };

    // Result of start.
    enum StartResult {
        START_OK = 0,
        START_RUNNING = 1,    // already serving or draining
        START_CONTAINER = 2,  // the container did not load (container_result())
        START_NO_ADAPTER = 3, // listening on all addresses but the host has none to offer
        START_BAD_PORT = 4,   // not a port from 1 to 65535
        START_LISTEN = 5,     // the port cannot be listened on (listen_error())
        START_SETTINGS = 6,   // the settings file that was found is damaged: no certificate to serve with
    };

    explicit OtaEngine(QObject *parent = nullptr);
    // Ends every session, waits for the session threads, then frees image and context.
    ~OtaEngine() override;

    // ---- configuration (while stopped)

    // Reads the settings file (`path`, or the first of ota_settings_candidates() when
    // empty), opens its credentials and makes the TLS server context from them; the
    // certificate and key must load and belong together. Says what went wrong, and how to
    // mend it, by message(). Without any file the engine can still serve, but without a
    // certificate every handshake fails; a file that was found but is damaged refuses
    // every start (START_SETTINGS) until a good one is loaded.
    int load_settings(const QString &path = QString());
    // The same from values in hand (the benchmark, tests): no file involved.
    int set_credentials(const OtaCredentials &credentials, const OtaLimits &limits);
    // Replaces the limits, caps included, for sessions accepted from now on.
    void set_limits(const OtaLimits &limits);
    QString settings_path() const { return m_settings_path; }
    QString settings_bad_entry() const { return m_bad_entry; }
    bool has_context() const { return m_ctx != nullptr; }
    OtaLimits limits() const { return m_limits; }
    // The line said at each start when the settings lower the oldest TLS version served
    // below the default; empty otherwise.
    QString tls_note() const { return m_tls_note; }

    // The addresses the URLs name when listening on all addresses.
    void set_adapters(const QList<AdapterAddress> &adapters) { m_adapters = adapters; }

    // ---- the image

    // Loads and checks the container with the built-in key, replacing the held image.
    // 0, FW_ERR_NO_PATH for an empty path (the held image stays), or the loader's code
    // (the held image is gone); logs the outcome. Refused with -1 (nothing changes)
    // while sessions run: they read the image.
    int load_container(const QString &path);
    void free_image();
    bool image_loaded() const { return m_image_loaded; }
    const QByteArray &image() const { return m_image; }
    int container_result() const { return m_container_result; }

    // ---- serving

    // Loads the container, then listens on `address`:`port`. On failure nothing listens;
    // an image that loaded is kept only when there is no adapter (as the window always
    // did), else let go.
    int start(const QString &container_path, int port, const QHostAddress &address = QHostAddress::Any);
    // The same with an image already in hand, served as `file_name` (the benchmark).
    int start_image(const QByteArray &image, const QString &file_name, const QString &last_modified, int port,
                    const QHostAddress &address = QHostAddress::Any);
    // Stops listening and lets the image go. Refused (false, nothing changes) while
    // sessions run.
    bool stop();
    // Stops accepting; running sessions go on. Stopped at once when none runs, else
    // Draining until the last one ends.
    void stop_accepting();
    // Ends every running session early (their connections are shut down); each still
    // reports its end. Does not wait.
    void end_sessions();
    // end_sessions, then waits until every session has run to its end, also those whose
    // end has been reported but which are still closing their connection.
    void end_sessions_and_wait();

    State state() const { return m_state; }
    bool running() const { return m_state != State::Stopped; }
    int session_count() const { return m_sessions.size(); }
    // The session on a descriptor, null when none. It deletes itself when it has
    // finished, so the pointer is only good while its peer keeps it running.
    QOtaClient *session(sock_t socket_descriptor) const;
    quint16 port() const;
    QString file_name() const { return m_file_name; }
    // One "https://a.b.c.d:port/file" line per address; empty until the first start.
    QString urls() const { return m_urls; }
    QString listen_error() const { return m_listen_error; }
    // Connections closed at once because a cap was reached, since the engine was made.
    quint64 refused_connections() const { return m_refused_total; }
    // Session threads that exist now, running a session or waiting for the next one.
    int thread_count() const;
    // Tests only: replaces how a session thread is started (OtaSessionThreads).
    void set_thread_starter(std::function<bool(QThread &)> starter);

signals:
    // One OTA log line (the window's "OTA" texts).
    void message(const QString &text);
    void state_changed(OtaEngine::State state);
    // The number of registered sessions changed (a connection accepted, a session's own
    // end reported).
    void sessions_changed(int count);
    void session_started(sock_t socket_descriptor, int result);
    // Only for sessions started while something is connected to it.
    void session_progress(sock_t socket_descriptor, int procent);
    // After the session's entry is gone; `session_id` is its identity. `result` 0 (success)
    // means the device's TCP acknowledged the whole image; `delivery` says how far it got.
    void session_ended(sock_t socket_descriptor, int result, quint64 session_id, const OtaDelivery &delivery);
    // The session refused its request (wrong file, credentials missing or wrong, nothing
    // readable); nothing was sent. Follows session_ended.
    void session_refused(sock_t socket_descriptor, quint64 session_id);
    void session_message(sock_t socket_descriptor, QString msg);

public slots:
    // The server's and the sessions' reports; public so that a test can deliver a late
    // one by hand.
    void on_new_client(sock_t socket_descriptor);
    void on_ota_start_ack(sock_t socket_descriptor, int result);
    void on_ota_stop_ack(sock_t socket_descriptor, int result, quint64 session_id,
                         const OtaDelivery &delivery = OtaDelivery());
    void on_ota_procent(sock_t socket_descriptor, int procent);
    void on_client_unknown_msg(sock_t socket_descriptor, QString msg);

private slots:
    void on_accept_error();

private:
    // One running session. The session deletes itself once it has run; `control` ends it
    // early. `id` is its identity, the only thing its stop report is recognised by.
    struct Session {
        QOtaClient *client = nullptr;
        std::shared_ptr<OtaSessionControl> control;
        quint64 id = 0;
    };

    int read_settings(const QString &path);
    // False (and said) when the settings file found at load is damaged.
    bool settings_usable();
    int listen_and_serve(int port, const QHostAddress &address);
    void close_server();
    void release_context();
    // Releases the context held so far and makes a fresh one; false (and said) without one.
    bool new_context();
    // Certificate and key into the context, user name and password for the request check.
    int use_credentials(const OtaCredentials &credentials);
    // A system limit reached (descriptors, memory, threads): no accepting for a moment,
    // said once until a session starts again.
    void pause_accepting(const QString &reason);
    // A connection closed at once for a cap; said at most once a second, with the count.
    void refuse(sock_t socket_descriptor);
    void say_refused();
    void set_state(State state);
    void log(const QString &text) { emit message(text); }

    State m_state = State::Stopped;
    ssl_ctx_st *m_ctx = nullptr;
    QString m_user;
    // Shared with the sessions, which read it for their request check: the last owner to
    // let go wipes it.
    std::shared_ptr<const SecretBytes> m_pass;
    OtaLimits m_limits;
    QString m_settings_path;
    QString m_bad_entry;
    QString m_tls_note; // said at each start when the TLS floor is below the default
    QList<AdapterAddress> m_adapters;

    QByteArray m_image;
    bool m_image_loaded = false;
    int m_container_result = 0;
    QString m_file_name;
    QString m_last_modified;
    QString m_urls;
    QString m_listen_error;
    int m_settings_result = SETTINGS_MISSING;

    // Accepting paused after a system limit was reached, and resumed by m_accept_retry.
    QTimer m_accept_retry;
    bool m_accept_trouble = false; // said, and not yet over
    int m_accept_failures = 0;     // in the trouble now going on
    // Connections refused for a cap: all of them, and those not yet said.
    quint64 m_refused_total = 0;
    int m_refused_unsaid = 0;
    QElapsedTimer m_refused_said; // since the last line about them
    QTimer m_refused_line;

    QOtaServer *m_server = nullptr;
    // The session threads. Each runs one session at a time and is kept for the next one
    // for a while, so a connection costs no thread start.
    std::unique_ptr<OtaSessionThreads> m_threads;
    std::shared_ptr<OtaHandshakeGate> m_gate;
    QMap<sock_t, Session> m_sessions;
    // Places for sessions under the caps, taken at accept and given back once a session's
    // descriptor is closed and its thread free; shared with those threads.
    std::shared_ptr<OtaAdmission> m_admission;
    quint64 m_last_session_id = 0; // counts up from 1, never given out twice
};
