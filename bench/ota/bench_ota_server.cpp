// The OTA engine the window and gxtool serve run, as a bare server for the benchmark,
// serving one file from memory (not a container, so the same file can go to nginx).
//   bench_ota_server --port N --cert C.pem --key K.pem --user U --pass P --file F
//                    [--max-sessions N] [--max-sessions-per-address N]
// Prints the caps in force, then "ready" once listening on 127.0.0.1; runs until killed.
// The caps default to the settings file's; every benchmark client comes from 127.0.0.1,
// so the script gives one address as many places as there are in all.
#include "ota_engine.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString port_text, cert_path, key_path, user, pass, file_path;
    OtaLimits limits;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString &k = args[i];
        const QString &v = args[i + 1];
        if (k == QLatin1String("--port"))
            port_text = v;
        else if (k == QLatin1String("--cert"))
            cert_path = v;
        else if (k == QLatin1String("--key"))
            key_path = v;
        else if (k == QLatin1String("--user"))
            user = v;
        else if (k == QLatin1String("--pass"))
            pass = v;
        else if (k == QLatin1String("--file"))
            file_path = v;
        else if (k == QLatin1String("--max-sessions"))
            limits.max_sessions = qMax(1, v.toInt());
        else if (k == QLatin1String("--max-sessions-per-address"))
            limits.max_sessions_per_address = qMax(1, v.toInt());
    }
    QFile cf(cert_path), kf(key_path), ff(file_path);
    if (port_text.isEmpty() || !cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly) ||
        !ff.open(QIODevice::ReadOnly)) {
        fprintf(stderr,
                "usage: bench_ota_server --port N --cert C.pem --key K.pem --user U --pass P --file F\n");
        return 2;
    }

    OtaEngine engine;
    QObject::connect(&engine, &OtaEngine::message, [](const QString &text) {
        // Session lines would cost the benchmark a write each; only trouble is shown.
        if (!text.contains(QLatin1String("Started Success!")) &&
            !text.contains(QLatin1String("Finished success!")))
            fprintf(stderr, "%s\n", qPrintable(text));
    });
    OtaCredentials credentials;
    credentials.certificate = cf.readAll();
    credentials.private_key = kf.readAll();
    credentials.user = user.toUtf8();
    credentials.password = pass.toUtf8();
    if (engine.set_credentials(credentials, limits) != OtaEngine::SETTINGS_OK)
        return 1;
    credentials.wipe();

    const QByteArray image = ff.readAll();
    if (engine.start_image(image, QFileInfo(file_path).fileName(),
                           QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port_text.toInt(),
                           QHostAddress::LocalHost) != OtaEngine::START_OK)
        return 1;
    printf("caps: max_sessions=%d max_sessions_per_address=%d\nready\n", limits.max_sessions,
           limits.max_sessions_per_address);
    fflush(stdout);
    return app.exec();
}
