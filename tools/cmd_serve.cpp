// gxtool serve: the OTA tab's server without a window, through the same engine, for a
// shell or a service unit; or, with --export-nginx, the files that hand the same serving
// over to nginx.
#include "cli.h"
#include "commands.h"
#include "interactive.h"
#include "nginx_export.h"

#include "adapters.h"
#include "console.h"
#include "firmware.h"
#include "ota_engine.h"
#include "timestamp.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

const char kName[] = "serve";
const char kUsage[] =
    "usage: gxtool serve [--port N] [--settings FILE] [--bind ADDRESS] [--grace SECONDS] FILE.gxf\n"
    "       gxtool serve --export-nginx DIR [--port N] [--settings FILE] FILE.gxf";

const char kHelp[] = "\n"
                     "Serves one firmware container to devices over HTTPS, as flashpost's OTA Upgrade tab\n"
                     "does after Start: the container is opened and checked with the key built into\n"
                     "flashpost, and each device that connects gets its own session, which checks the\n"
                     "requested name and the credential headers and sends the deciphered image.\n"
                     "\n"
                     "  --port N          the port to listen on, 1 to 65535 (default 8070)\n"
                     "  --settings FILE   the OTA settings file made by 'gxtool creds' (certificate, key,\n"
                     "                    user name, password, time limits). Default: the file named by\n"
                     "                    $FLASHPOST_OTA_SETTINGS if set, else flashpost-ota.ini beside the\n"
                     "                    program, else ~/.config/mirelo/flashpost-ota.ini\n"
                     "  --bind ADDRESS    listen on this IPv4 address only, and name it in the upgrade URL.\n"
                     "                    Default: every address, with one URL per network address of the\n"
                     "                    host (as the window shows them)\n"
                     "  --grace SECONDS   on SIGINT or SIGTERM, how long running downloads may go on before\n"
                     "                    they are cut (0 to 86400, default 10)\n"
                     "  --export-nginx DIR\n"
                     "                    serve nothing: write the deciphered image, an nginx server block\n"
                     "                    for --port and the settings' certificate and key into DIR, for a\n"
                     "                    site that serves firmware from nginx\n"
                     "\n"
                     "Standard output: the upgrade URLs, one a line, then one time-stamped line per session\n"
                     "start and end in the window's own words (\"Client:7 Started Success!\", \"Client:7\n"
                     "Finished success!\", \"Client:7 Finished fail! -7\"; -1 the device did not get the\n"
                     "whole image, -7 the request was refused, -12 no TLS handshake), and a line for each\n"
                     "refused request. Success means that the device's TCP acknowledged every byte of the\n"
                     "image. Credentials never appear. Standard error: warnings and failures.\n"
                     "\n"
                     "SIGINT or SIGTERM: stop accepting connections, let running downloads finish for at\n"
                     "most --grace seconds, then cut those still running, and exit.\n"
                     "\n"
                     "Exit status: 0 served until stopped by a signal (or exported); 1 the settings file is\n"
                     "missing or damaged, the container does not open, or the port cannot be listened on\n"
                     "(one line says which and what to do); 2 wrong command line.\n";

constexpr int kDefaultPort = 8070; // the window's default
constexpr int kDefaultGrace = 10;
constexpr int kMaxGrace = 86400;

// One output line: stamped, and flushed at once so a pipe or the journal sees it when it
// happens, not when a buffer fills.
void stamped(const QString &text)
{
    const QString stamp = time_stamp(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    fprintf(stdout, "%s %s\n", stamp.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    fflush(stdout);
}

// What the command line asks for.
struct ServeOptions {
    std::string path;
    int port = kDefaultPort;
    int grace = kDefaultGrace;
    QHostAddress address = QHostAddress::Any;
    const std::string *settings = nullptr;
    const std::string *export_dir = nullptr;
};

// Returns nothing to go on, or the exit status.
std::optional<int> parse_options(const CommandLine &cl, ServeOptions *o)
{
    if (cl.positional().size() != 1)
        return cl.usage_error("expected one container file");
    o->path = cl.positional()[0];
    if (const std::string *p = cl.value("port"))
        if (!number_in_range(*p, 1, 65535, &o->port))
            return cl.usage_error("--port wants a port number from 1 to 65535");
    if (const std::string *g = cl.value("grace"))
        if (!number_in_range(*g, 0, kMaxGrace, &o->grace))
            return cl.usage_error("--grace wants a number of seconds from 0 to 86400");
    if (const std::string *b = cl.value("bind")) {
        if (!o->address.setAddress(QString::fromStdString(*b)) ||
            o->address.protocol() != QAbstractSocket::IPv4Protocol)
            return cl.usage_error("--bind wants an IPv4 address such as 192.168.1.9");
    }
    o->settings = cl.value("settings");
    if (o->settings && o->settings->empty())
        return cl.usage_error("--settings wants a file name");
    o->export_dir = cl.value("export-nginx");
    if (o->export_dir && (cl.value("bind") || cl.value("grace")))
        return cl.usage_error("--export-nginx serves nothing: --bind and --grace do not apply");
    return std::nullopt;
}

int export_nginx(const CommandLine &cl, const ServeOptions &o)
{
    std::string error;
    if (nginx_export(*o.export_dir, o.path, o.settings ? *o.settings : std::string(), o.port, &error) != 0)
        return cl.fail(error);
    printf("exported to %s\n", o.export_dir->c_str());
    return GXTOOL_OK;
}

// Settings, container and port, as the window's Start has them; nothing to go on (the
// engine serves), or the exit status after saying what to do.
std::optional<int> start_serving(const CommandLine &cl, OtaEngine &engine, const ServeOptions &o)
{
    // What the engine says while it sets up: a failure's own line names the fix; the rest
    // (a file others may read, a lowered TLS floor) are warnings.
    // The collecting ends with this function, whichever way it returns.
    QStringList setup_lines;
    QObject collecting;
    QObject::connect(&engine, &OtaEngine::message, &collecting,
                     [&setup_lines](const QString &text) { setup_lines << text; });
    const int settings_result =
        engine.load_settings(o.settings ? QFile::decodeName(o.settings->c_str()) : QString());
    if (settings_result != OtaEngine::SETTINGS_OK)
        return cl.fail(setup_lines.isEmpty() ? std::string("the OTA settings could not be used")
                                             : setup_lines.last().toLocal8Bit().toStdString());

    QList<AdapterAddress> adapters;
    list_adapter_addresses(adapters);
    engine.set_adapters(adapters);
    switch (engine.start(QFile::decodeName(o.path.c_str()), o.port, o.address)) {
    case OtaEngine::START_OK: break;
    case OtaEngine::START_CONTAINER:
        return cl.fail(o.path +
                       ": the container does not open: " + std::to_string(engine.container_result()) + " (" +
                       firmware_result_text(engine.container_result()) +
                       "); check the path, or pack the image again with gxtool pack and flashpost's key");
    case OtaEngine::START_NO_ADAPTER:
        return cl.fail("this host has no network address to offer devices (error Computer No Ethernet/WiFi "
                       "Adapter!); give the address to serve on with --bind ADDRESS");
    case OtaEngine::START_LISTEN:
        return cl.fail("cannot listen on " + o.address.toString().toStdString() + " port " +
                       std::to_string(o.port) + ": " + engine.listen_error().toStdString() +
                       "; choose another --port, or stop what listens there");
    default: return cl.fail("cannot listen on port " + std::to_string(o.port) + "; choose another --port");
    }
    for (const QString &line : qAsConst(setup_lines))
        if (!line.endsWith(QLatin1String("firmware load success!")))
            fprintf(stderr, "gxtool serve: warning: %s\n", line.toLocal8Bit().constData());
    return std::nullopt;
}

// The URLs, then a stamped line per session event; the loop ends when the engine stops.
void report_serving(OtaEngine &engine, QCoreApplication &app)
{
    fprintf(stdout, "%s\n", engine.urls().toLocal8Bit().constData());
    fflush(stdout);
    QObject::connect(&engine, &OtaEngine::message, &stamped);
    QObject::connect(&engine, &OtaEngine::session_refused, [](sock_t fd, quint64) {
        stamped(
            QStringLiteral("Client:%1 refused: wrong file name, credential headers missing or wrong, or no "
                           "request; nothing was sent")
                .arg(fd));
    });
    QObject::connect(&engine, &OtaEngine::state_changed, &app, [&app](OtaEngine::State state) {
        if (state == OtaEngine::State::Stopped)
            app.exit(GXTOOL_OK);
    });
}

// SIGINT or SIGTERM: no new connections, running downloads get `grace` seconds (timed by
// `grace_timer`), then are cut.
void stop_on_signals(OtaEngine &engine, QCoreApplication &app, QTimer &grace_timer, int grace)
{
    grace_timer.setSingleShot(true);
    // A coarse timer may fire up to 5% early, and cut a download the grace time promised.
    grace_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&grace_timer, &QTimer::timeout, &engine, [&engine] {
        if (engine.state() != OtaEngine::State::Draining)
            return;
        stamped(QStringLiteral("grace time over: cutting %1 running session(s)").arg(engine.session_count()));
        engine.end_sessions();
    });
    watch_stop_signals(&app, [&engine, &grace_timer, grace](int) {
        const int running = engine.session_count();
        if (running == 0) {
            stamped(QStringLiteral("stopping: no session running"));
        } else {
            stamped(
                QStringLiteral("stopping: no new connections; %1 running session(s) may finish within %2 s")
                    .arg(running)
                    .arg(grace));
            grace_timer.start(grace * 1000);
        }
        // May stop the engine at once, which ends the event loop.
        engine.stop_accepting();
    });
}

} // namespace

int cmd_serve(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    cl.value_option("port").path_option("settings").value_option("bind").value_option("grace");
    cl.path_option("export-nginx");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    ServeOptions options;
    if (const std::optional<int> done = parse_options(cl, &options))
        return *done;

    // Standard output carries the URLs and the session lines; the loader's own console
    // line is a message.
    console_set_stream(stderr);
    if (options.export_dir)
        return export_nginx(cl, options);

    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QCoreApplication app(app_argc, app_argv);
    // A reader of standard output that goes away must not end the serving; sessions
    // already write to their peers without the signal.
    ignore_broken_pipe();
    OtaEngine engine;
    // Watched from before the set-up, so that a stop signal is a clean stop whenever it
    // comes, also while the container loads or just as the URLs are out (a script that
    // stops it once it has read them); the event loop acts on it once it runs.
    QTimer grace_timer;
    stop_on_signals(engine, app, grace_timer, options.grace);
    if (const std::optional<int> failed = start_serving(cl, engine, options))
        return *failed;
    report_serving(engine, app);
    // The engine waits for every session thread before it goes.
    return app.exec();
}
